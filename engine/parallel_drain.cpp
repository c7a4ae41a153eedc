// The parallel engine's down state and drain: a channel with a spool whose
// collector keeps failing counts as down and keeps what it is given on disk
// rather than in memory; once a post succeeds again the engine sends what
// the spool holds for it, oldest first, beside the live payloads.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "config/log_text.h"
#include "engine/parallel_delivery.h"
#include "transfer/payload_id.h"
#include "transfer/post_result.h"
#include "policy/retry_policy.h"
#include "spool/spool.h"
#include "vxlog.h"

#include "engine/parallel_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Payloads asked of the spool at once (at most 16 MiB of bodies), and how
// few may be left before the next read is asked for, so that the posts do
// not wait for the disk. A read lists the whole folder, so after a long
// outage a small batch would spend its time listing.
constexpr size_t read_batch = 512;
constexpr size_t read_again_below = 128;

// Lets go of the payloads read back and not posted, which go back to the
// head of the line on disk. A read that is out may have been listed while
// older files were still handed out, and would bring newer ones ahead of
// them: its answer is let go as well, and the folder read again.
void LetGoReady(htsSpoolPort &spool, htsDrainState &d)
{
    for (const htsSpooled &s : d.ready) spool.Released(s.handle);
    d.ready.clear();
    if (d.reading) d.read_stale = true;
    d.unread = true;
    d.changes++;
}

// True when the answer is of a read asked before payloads read back went
// back to their files: let go, and the folder read again from the oldest.
bool LetGoStaleAnswer(htsSpoolPort &spool, htsDrainState &d, const htsSpoolReadResult &answer)
{
    if (!d.read_stale) return false;
    d.read_stale = false;
    for (const htsSpooled &s : answer.payloads) spool.Released(s.handle);
    d.unread = true;
    return true;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void htsParallelDelivery::ConfigureDrain(Channel &channel, const std::shared_ptr<htsChannelConfig> &before)
{
    const htsChannelConfig &record = *channel.record;
    if (!record.spool_dir.empty() || record.UsesPayloadId()) tag_payloads = true;
    htsDrainState &d = channel.drain;
    const bool enabled = !record.spool_dir.empty() && record.spool_drain;
    if (!enabled) {
        ReleaseDrain(channel);
        return;
    }
    if (!drain_wake_set) {
        // Called on the spool's thread: only flag and wake.
        spool->SetWake([this] {
            drain_answers.store(true);
            Wake();
        });
        drain_wake_set = true;
    }
    if (!d.enabled) {
        // New, or newly with a drain: what the folder holds from before
        // (an earlier run's files) is read first.
        d = htsDrainState{};
        d.enabled = true;
    }
    else if (before && before->spool_dir != record.spool_dir) {
        // The earlier folder's files are still this channel's: drained first.
        if (!before->spool_dir.empty() &&
            std::find(d.earlier_dirs.begin(), d.earlier_dirs.end(), before->spool_dir) == d.earlier_dirs.end()) {
            d.earlier_dirs.push_back(before->spool_dir);
            vx_printf("%sdraining the earlier spool folder %s\n",
                htsChannelLinePrefix(tag, channel.name, record.url).c_str(), before->spool_dir.c_str());
        }
        std::erase(d.earlier_dirs, record.spool_dir);
        LetGoReady(*spool, d);
    }
    // What the collector refused for good may pass under new settings: read
    // once more, up to this moment.
    if (before && before->Describe() != record.Describe()) {
        d.rejected_too = true;
        d.rejected_before_ms = NowMs();
        d.unread = true;
        d.changes++;
    }
    SettleDrain(channel);
    drain_attention.insert(channel.name);
}

void htsParallelDelivery::ReleaseDrain(Channel &channel)
{
    htsDrainState &d = channel.drain;
    if (!d.enabled) return;
    for (const htsSpooled &s : d.ready) spool->Released(s.handle);
    if (htsIsDown(d.state)) channels_down--;
    {
        std::lock_guard<std::mutex> guard(states_lock);
        states.erase(channel.name);
    }
    // Posts of spooled payloads still in flight settle their files as they
    // end.
    d = htsDrainState{};
}

unsigned long long htsParallelDelivery::SpooledFiles(const std::string &channel) const
{
    const htsSpoolSnapshot figures = spool->Snapshot();
    auto it = figures.channels.find(channel);
    return it == figures.channels.end() ? 0 : it->second.spooled;
}

std::map<std::string, htsChannelState> htsParallelDelivery::ChannelStates() const
{
    std::lock_guard<std::mutex> guard(states_lock);
    return states;
}

std::shared_ptr<vxPluginSinkPayload> htsParallelDelivery::TagOffered(
    const std::shared_ptr<vxPluginSinkPayload> &payload) const
{
    if (!tag_payloads || htsPayloadIdOf(payload) != nullptr) return payload;
    return htsTagPayload(payload, htsNewPayloadId());
}

bool htsParallelDelivery::SpoolInstead(Channel &channel, const std::shared_ptr<vxPluginSinkPayload> &payload)
{
    htsDrainState &d = channel.drain;
    if (!d.enabled || stop.load()) return false;
    // With one post in flight the channel keeps its order: while spooled
    // payloads wait, new ones queue behind them on disk.
    const bool down = htsIsDown(d.state);
    const bool in_order = channel.record->max_in_flight == 1 && d.HoldsSpooled();
    if (!down && !in_order) return false;
    // A folder that turns payloads away would lose them: order yields, and
    // a down channel's payloads get their tries as without a spool.
    if (spool->Refuses(channel.record->spool_dir)) return false;
    if (down && !d.HoldsSpooled() && !d.reading && Clock::now() >= d.probe_due) {
        // Nothing on disk to probe with (the spool lost it, say): this
        // payload finds out whether the collector is back.
        d.probes++;
        ScheduleProbe(channel, d.probes + 1);
        return false;
    }
    if (down) {
        SpoolPayload(*channel.record, payload, "channel down");
        return true;
    }
    return SpoolPayload(*channel.record, payload, "behind spooled payloads", false, true);
}

void htsParallelDelivery::TakeBack(htsSpoolEntry &entry)
{
    auto it = channels.find(entry.channel);
    if (it == channels.end()) return; // removed: its backlog went too
    Channel &channel = *it->second;
    if (!channel.active || stop.load()) {
        SpoolPayload(*channel.record, entry.payload, entry.error);
        return;
    }
    vx_dprintf("%s: %s: spool refused a payload kept in order, sent from memory\n", tag.c_str(),
        htsEscapeControl(channel.name).c_str());
    std::shared_ptr<htsPayloadBodies> bodies;
    OfferTo(channel, entry.payload, bodies);
}

void htsParallelDelivery::Move(Channel &channel, htsChannelEvent event)
{
    htsDrainState &d = channel.drain;
    const htsChannelState from = d.state;
    const htsChannelState to = htsNextState(from, event);
    if (to == from) return;
    d.state = to;
    {
        std::lock_guard<std::mutex> guard(states_lock);
        states[channel.name] = to;
    }
    if (htsIsDown(to) && !htsIsDown(from))
        GoneDown(channel);
    else if (!htsIsDown(to) && htsIsDown(from))
        CameUp(channel);
    // The rate's figures say whether the channel drains: shown again now,
    // not at its next post, which a down channel may not make for long.
    channel.rate_shown = {};
    ShowLevels(channel);
}

void htsParallelDelivery::GoneDown(Channel &channel)
{
    htsDrainState &d = channel.drain;
    d.probes = 0;
    d.spooled_at_down = SpooledFiles(channel.name);
    ScheduleProbe(channel, 1);
    channels_down++;
    vx_printf("%sdown, spooling payloads\n", htsChannelLinePrefix(tag, channel.name, channel.record->url).c_str());

    // What waits in memory goes to disk in the channel's order: the retries
    // waited longest.
    for (const auto &payload : channel.TakeWaiting()) SpoolPayload(*channel.record, payload, "channel down");
    // Payloads read back and not posted stay in their files.
    LetGoReady(*spool, d);
    ShowLevels(channel);
}

void htsParallelDelivery::CameUp(Channel &channel)
{
    htsDrainState &d = channel.drain;
    d.probes = 0;
    channels_down--;
    // Files written, not payloads handed over: a full folder or a writer
    // behind loses some of those.
    const unsigned long long spooled = SpooledFiles(channel.name) - d.spooled_at_down;
    vx_printf("%sup again, %llu payloads spooled while down\n",
        htsChannelLinePrefix(tag, channel.name, channel.record->url).c_str(), spooled);
    // What it spooled while down is read from the start.
    d.unread = true;
    drain_attention.insert(channel.name);
}

void htsParallelDelivery::SettleDrain(Channel &channel)
{
    htsDrainState &d = channel.drain;
    if (!d.enabled || htsIsDown(d.state)) return;
    Move(channel, d.HoldsSpooled() ? htsChannelEvent::spooled : htsChannelEvent::drained);
}

void htsParallelDelivery::HandBack(Channel &channel, const std::string &handle)
{
    spool->Released(handle);
    channel.drain.unread = true;
    channel.drain.changes++;
    // With one post in flight the payload handed back stays first in line:
    // those read after it wait on disk, to be read again behind it, rather
    // than go ahead of it from memory (a failed probe's included).
    if (channel.record->max_in_flight == 1) LetGoReady(*spool, channel.drain);
}

void htsParallelDelivery::ScheduleProbe(Channel &channel, uint32_t probe)
{
    channel.drain.probe_due = Clock::now() + std::chrono::milliseconds(htsBackoffDelay(
        channel.record->retry_backoff_ms, channel.record->retry_backoff_max_ms, probe, random));
}

void htsParallelDelivery::DrainFailed(Channel &channel, const std::string &handle)
{
    HandBack(channel, handle);
    htsDrainState &d = channel.drain;
    if (!htsIsDown(d.state)) {
        // Counted as a live post's failure is: with several in flight, one
        // failure beside successes does not send the stream to disk.
        d.failures++;
        if (htsDownAfter(d.failures, channel.Limit(), false) && !spool->Refuses(channel.record->spool_dir))
            Move(channel, htsChannelEvent::failed_enough);
    }
    else {
        d.probes++;
        ScheduleProbe(channel, d.probes + 1);
        Move(channel, htsChannelEvent::probe_failed);
    }
}

bool htsParallelDelivery::ReleaseIfDrained(const std::shared_ptr<vxPluginSinkPayload> &payload)
{
    const std::string *handle = htsSpoolHandleOf(payload);
    if (handle == nullptr) return false;
    spool->Released(*handle);
    return true;
}

void htsParallelDelivery::ReadSpool(Channel &channel, size_t payloads)
{
    htsDrainState &d = channel.drain;
    htsSpoolRead request;
    request.channel = channel.name;
    request.dir = d.earlier_dirs.empty() ? channel.record->spool_dir : d.earlier_dirs.front();
    d.reading_dir = request.dir;
    request.max_payloads = payloads;
    request.rejected_too = d.rejected_too;
    d.reading = true;
    d.changes_at_read = d.changes;
    spool->Read(std::move(request));
}

void htsParallelDelivery::StartDrain(Channel &channel)
{
    htsDrainState &d = channel.drain;
    if (!d.enabled || !channel.active || stop.load()) return;

    // Starts the oldest payload read back; false when it could not start
    // (its line is logged), which counts as the collector being away.
    auto start_one = [&]() {
        htsSpooled s = std::move(d.ready.front());
        d.ready.pop_front();
        std::string id = s.id.empty() ? htsNewPayloadId() : std::move(s.id);
        const uint64_t before = load.started;
        Start(channel, htsTagPayload(s.payload, std::move(id), s.handle), nullptr);
        if (load.started != before) {
            d.in_flight++;
            if (d.state == htsChannelState::down) Move(channel, htsChannelEvent::probe_started);
            return true;
        }
        DrainFailed(channel, s.handle);
        return false;
    };

    if (htsIsDown(d.state)) {
        // One spooled payload at a time finds out whether the collector is
        // back, once the back-off has passed.
        if (d.in_flight > 0 || Clock::now() < d.probe_due || !channel.HasRoom()) return;
        if (!d.ready.empty())
            start_one();
        else if (!d.reading && d.unread)
            ReadSpool(channel, 1);
        return;
    }
    // Spooled payloads take at most half the places (at least one) while
    // live payloads wait, and every free place while none do; an adaptive
    // channel shares the limit it has found.
    const size_t share = std::max<size_t>(1, channel.Limit() / 2);
    while (!d.ready.empty() && channel.HasRoom()) {
        if (d.in_flight >= share && !channel.Backlog().empty()) break;
        if (!MayStart(channel, true, htsBacklogCost(*d.ready.front().payload))) break;
        if (!start_one()) return;
    }
    if (!d.reading && d.unread && d.ready.size() < read_again_below) ReadSpool(channel, read_batch);
}

void htsParallelDelivery::PumpDrain()
{
    if (drain_answers.exchange(false)) {
        // Handed back first: they came before the live payloads spooled
        // after them, which the folder now turns away too.
        for (htsSpoolEntry &entry : spool->TakeReturned()) TakeBack(entry);
        for (htsSpoolReadResult &answer : spool->TakeReadResults()) {
            auto it = channels.find(answer.channel);
            Channel *channel = (it != channels.end() && it->second->active && it->second->drain.enabled)
                ? it->second.get()
                : nullptr;
            if (channel == nullptr) {
                for (const htsSpooled &s : answer.payloads) spool->Released(s.handle);
                continue;
            }
            htsDrainState &d = channel->drain;
            d.reading = false;
            if (LetGoStaleAnswer(*spool, d, answer)) {
                drain_attention.insert(channel->name);
                continue;
            }
            // Files spooled or handed back (or let through) since the read
            // was asked for may have been passed over: read again. The spool
            // writes what was put before it reads, so nothing else can hide.
            if (answer.payloads.empty() && d.changes == d.changes_at_read && !d.earlier_dirs.empty() &&
                d.reading_dir == d.earlier_dirs.front()) {
                // Nothing left there that a read can hand out; files handed
                // out from it settle on their own.
                vx_printf("%searlier spool folder %s drained\n",
                    htsChannelLinePrefix(tag, channel->name, channel->record->url).c_str(), d.reading_dir.c_str());
                d.earlier_dirs.pop_front();
                d.unread = true;
            }
            else if (answer.payloads.empty() && d.changes == d.changes_at_read) {
                // A whole pass: files refused again since are not read again.
                d.rejected_too = false;
                d.unread = false;
                // A probe that found nothing to send waits for its next turn
                // rather than asking again at once.
                if (htsIsDown(d.state)) ScheduleProbe(*channel, d.probes + 1);
            }
            else {
                d.unread = true;
            }
            for (htsSpooled &s : answer.payloads) {
                if (s.rejected && (!d.rejected_too || s.when_ms > d.rejected_before_ms)) {
                    // Refused again after the load that let it be read: it
                    // waits for the next change, as do those behind it.
                    spool->Released(s.handle);
                    d.rejected_too = false;
                    continue;
                }
                d.ready.push_back(std::move(s));
            }
            SettleDrain(*channel);
            drain_attention.insert(channel->name);
        }
        // A file that could not be kept as rejected is back in its folder,
        // as a payload handed back is: the folder holds more than a read
        // asked for before may have seen.
        for (const std::string &name : spool->TakeRejectFailures()) NoteSpooled(name, false);
    }
    if (!drain_attention.empty()) {
        std::set<std::string> names;
        names.swap(drain_attention);
        for (const std::string &name : names) {
            auto it = channels.find(name);
            if (it != channels.end()) StartDrain(*it->second);
        }
    }
    if (channels_down > 0) {
        const auto now = Clock::now();
        for (auto &[name, channel] : channels)
            if (htsIsDown(channel->drain.state) && channel->drain.probe_due <= now) StartDrain(*channel);
    }
}

long htsParallelDelivery::NextDrainMs() const
{
    if (drain_answers.load() || !drain_attention.empty()) return 0;
    if (channels_down == 0 || stop.load()) return -1;
    const auto now = Clock::now();
    long next = -1;
    for (const auto &[name, channel] : channels) {
        const htsDrainState &d = channel->drain;
        // A probe waits for its place, whose end wakes the wait by itself.
        if (!htsIsDown(d.state) || d.in_flight > 0 || d.reading || !channel->HasRoom()) continue;
        if (!d.HoldsSpooled()) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(d.probe_due - now).count();
        const long ms = std::max<long>(0, static_cast<long>(left));
        if (next < 0 || ms < next) next = ms;
    }
    return next;
}

void htsParallelDelivery::NoteSpooled(const std::string &name, bool rejected)
{
    if (rejected) return;
    auto it = channels.find(name);
    if (it == channels.end() || !it->second->drain.enabled) return;
    htsDrainState &d = it->second->drain;
    d.changes++;
    d.unread = true;
    SettleDrain(*it->second);
    drain_attention.insert(name);
}
