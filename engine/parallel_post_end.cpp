// What follows a post's end, live or read back from the spool: the decision
// is htsDecidePostEnd's (policy/post_decision.h); here it is carried out.
#include <algorithm>
#include <chrono>
#include <string>

#include "config/log_text.h"
#include "engine/parallel_delivery.h"
#include "policy/post_decision.h"
#include "policy/retry_policy.h"
#include "transfer/payload_id.h"
#include "transfer/post_result.h"
#include "vxlog.h"

#include "engine/parallel_channel.h"

namespace {

htsPostResult Classify(const htsPostOutcome &outcome, bool stopping)
{
    if (outcome.Delivered()) return htsPostResult::delivered;
    // The stop may cut a transfer off before Stop() gets to it: a post that
    // the stop ended is kept like one Stop() ends.
    if (outcome.code == CURLE_ABORTED_BY_CALLBACK && stopping) return htsPostResult::stopped;
    return htsRetryable(outcome) ? htsPostResult::failed : htsPostResult::refused;
}

std::string FailureText(const htsPostOutcome &outcome, const char *error)
{
    return outcome.code != CURLE_OK ? std::string(htsTransferReason(outcome.code, error))
                                    : "HTTP: " + std::to_string(outcome.status);
}

} // namespace

void htsParallelDelivery::ActOnPostEnd(Channel &channel, Transfer &transfer, const htsPostOutcome &outcome,
    const std::optional<uint64_t> &retry_after, bool no_descriptor)
{
    // The record in force decides all that follows (whether to try again,
    // the wait, the spool): a reload since the post started may have
    // changed any of it. The lines still name the URL that failed.
    const htsChannelConfig &record = *channel.record;
    htsDrainState &d = channel.drain;
    const std::string *handle = htsSpoolHandleOf(transfer.payload);
    if (handle != nullptr && d.in_flight > 0) d.in_flight--;

    htsPostEnd end;
    end.stopping = stop.load();
    end.result = no_descriptor ? htsPostResult::no_descriptor : Classify(outcome, end.stopping);
    end.attempt = transfer.attempt;
    end.retries = record.retries;
    end.spool = !record.spool_dir.empty();
    end.drain = d.enabled;
    end.active = channel.active;
    end.from_spool = handle != nullptr;
    end.state = d.state;
    end.failures = d.failures;
    end.places = channel.Limit();
    end.spool_refuses = end.spool && spool->Refuses(record.spool_dir);
    const htsPostDecision decision = htsDecidePostEnd(end);

    if (d.enabled && channel.active) d.failures = decision.failures;
    if (decision.give_up) {
        vx_printf("%sgiving up after %u attempts\n",
            htsChannelLinePrefix(tag, transfer.record->channel, transfer.record->url).c_str(), transfer.attempt);
        if (channel.stats) channel.stats->AddGivenUp();
    }
    // What goes down counts the files written from here on, this payload's
    // too, whatever the spool's thread has done by the time it is down.
    const bool goes_down = decision.has_event && decision.event == htsChannelEvent::failed_enough;
    const unsigned long long spooled_before = goes_down ? SpooledFiles(channel.name) : 0;
    CarryOut(channel, transfer, decision,
        end.result == htsPostResult::stopped ? std::string("stopped")
            : no_descriptor                  ? std::string("out of file descriptors")
                                             : FailureText(outcome, transfer.error),
        retry_after);
    if (decision.has_event) {
        // A failed probe of a spooled payload sets the next one back; a live
        // payload that probed set it when it started.
        if (decision.event == htsChannelEvent::probe_failed && handle != nullptr) {
            d.probes++;
            ScheduleProbe(channel, d.probes + 1);
        }
        Move(channel, decision.event);
        if (goes_down) d.spooled_at_down = spooled_before;
    }
    if (d.enabled && channel.active) SettleDrain(channel);
}

void htsParallelDelivery::CarryOut(Channel &channel, Transfer &transfer, const htsPostDecision &decision,
    const std::string &error, const std::optional<uint64_t> &retry_after)
{
    const htsChannelConfig &record = *channel.record;
    const std::string *handle = htsSpoolHandleOf(transfer.payload);
    switch (decision.action) {
    case htsPostAction::settle:
        break;
    case htsPostAction::retry:
        ScheduleRetry(channel, transfer, retry_after);
        break;
    case htsPostAction::spool:
        SpoolPayload(record, transfer.payload, error);
        break;
    case htsPostAction::spool_rejected:
        SpoolPayload(record, transfer.payload, error, true);
        break;
    case htsPostAction::delete_file:
        spool->Delivered(*handle);
        break;
    case htsPostAction::keep_file:
        spool->Released(*handle);
        break;
    case htsPostAction::hand_back:
        HandBack(channel, *handle);
        break;
    case htsPostAction::reject_file:
        // Kept in its file as rejected; a file the spool cannot rewrite
        // stays as it was and comes back as a reject failure, then is read
        // again.
        spool->Reject(*handle, error);
        break;
    case htsPostAction::wait_for_descriptor:
        WaitForDescriptor(channel, transfer);
        break;
    }
}

void htsParallelDelivery::ScheduleRetry(Channel &channel, Transfer &transfer,
    const std::optional<uint64_t> &retry_after)
{
    const htsChannelConfig &record = *channel.record;
    const uint64_t delay = retry_after ? std::min(*retry_after, record.retry_backoff_max_ms)
                                       : htsBackoffDelay(record.retry_backoff_ms, record.retry_backoff_max_ms,
                                             transfer.attempt, random);
    channel.PushRetry({ transfer.payload, transfer.bodies, transfer.attempt + 1,
        std::chrono::steady_clock::now() + std::chrono::milliseconds(delay) });
    if (channel.stats) channel.stats->AddRetried();
}
