#include "policy/post_decision.h"

namespace {

using A = htsPostAction;
using R = htsPostResult;

htsPostDecision Event(htsPostDecision decision, htsChannelEvent event)
{
    decision.has_event = true;
    decision.event = event;
    return decision;
}

// A payload read back from the spool is never retried in memory: it stays
// in its file, first in line, until it goes or the collector refuses it.
htsPostDecision FromSpool(const htsPostEnd &end)
{
    htsPostDecision d;
    d.failures = end.failures;
    const bool counted = end.drain && end.active;
    if (end.result == R::delivered) {
        d.action = A::delete_file;
        if (counted) {
            d.failures = 0;
            d = Event(d, htsChannelEvent::delivered);
        }
        return d;
    }
    // Stopped, removed or no longer drained: the file stays for later.
    if (end.result == R::stopped || !counted || (end.result == R::no_descriptor && end.stopping)) {
        d.action = A::keep_file;
        return d;
    }
    // Back to its file like a failed post, but no failure of the collector:
    // neither counted nor a failed probe.
    if (end.result == R::no_descriptor) {
        d.action = A::hand_back;
        return d;
    }
    if (end.result == R::refused) {
        d.action = A::reject_file;
        d.give_up = true;
        d.failures = 0; // the collector answered
        return d;
    }
    d.action = A::hand_back;
    if (htsIsDown(end.state)) return Event(d, htsChannelEvent::probe_failed);
    // Counted as a live post's failure is: with several in flight, one
    // failure beside successes does not send the stream to disk.
    d.failures = end.failures + 1;
    if (!end.spool_refuses && htsDownAfter(d.failures, end.places, false))
        d = Event(d, htsChannelEvent::failed_enough);
    return d;
}

// A live payload that may be tried again.
htsPostDecision Failed(const htsPostEnd &end)
{
    htsPostDecision d;
    d.failures = end.failures;
    const bool may_retry = end.attempt <= end.retries && end.active && !end.stopping;
    if (end.drain && end.active) {
        d.failures = end.failures + 1;
        const bool give_up = end.attempt > end.retries || end.stopping;
        // A channel goes down (and skips attempts) only while its spool
        // takes what it is given.
        const bool takes = !end.spool_refuses;
        const bool go_down = takes && !htsIsDown(end.state) && htsDownAfter(d.failures, end.places, give_up);
        if (go_down) d = Event(d, htsChannelEvent::failed_enough);
        if ((takes && htsIsDown(end.state)) || go_down || give_up) {
            // A down channel keeps what it cannot deliver on disk, not in
            // memory.
            d.action = A::spool;
            d.give_up = give_up;
            return d;
        }
    }
    if (may_retry) {
        d.action = A::retry;
        return d;
    }
    // Without retries or a spool there is nothing to give up: the failure
    // line said it all.
    if (end.retries == 0 && !end.spool) return d;
    d.action = end.spool ? A::spool : A::settle;
    d.give_up = true;
    return d;
}

} // namespace

htsPostDecision htsDecidePostEnd(const htsPostEnd &end) noexcept
{
    if (end.from_spool) return FromSpool(end);
    htsPostDecision d;
    d.failures = end.failures;
    switch (end.result) {
    case R::delivered:
        if (end.drain && end.active) {
            d.failures = 0;
            d = Event(d, htsChannelEvent::delivered);
        }
        return d;
    case R::stopped:
        // Cut off before its answer: the collector may or may not have it,
        // and a duplicate beats a loss.
        d.action = end.spool ? A::spool : A::settle;
        return d;
    case R::refused:
        // Kept rather than thrown away, marked so that it is not sent again
        // as if nothing had changed.
        if (end.drain && end.active) d.failures = 0;
        if (!end.spool) return d;
        d.action = A::spool_rejected;
        d.give_up = true;
        return d;
    case R::failed:
        return Failed(end);
    case R::no_descriptor:
        // No try was made: it waits for a descriptor however many tries are
        // left, unless the stop or a removal ends its wait (then it goes as
        // a stopped post does).
        if (end.active && !end.stopping)
            d.action = A::wait_for_descriptor;
        else
            d.action = end.spool ? A::spool : A::settle;
        return d;
    }
    return d;
}
