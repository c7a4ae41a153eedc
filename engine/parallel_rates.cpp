// The parallel engine's rate caps and paced drain: before a post starts,
// its channel's caps (policy/rate_limit.h) and the link's shared cap
// (policy/link_share.h) say whether it may; a channel held back keeps what
// waits and is started again when its time comes, which ends the engine's
// wait like a retry's back-off does. A channel without caps is never asked.
#include <algorithm>
#include <chrono>

#include "engine/parallel_delivery.h"
#include "policy/retry_policy.h"
#include "transfer/payload_id.h"

#include "engine/parallel_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

htsChannelRate::Settings SettingsOf(const htsChannelConfig &record)
{
    htsChannelRate::Settings s;
    s.max_bytes_per_second = static_cast<double>(record.max_bytes_per_second);
    s.max_posts_per_second = record.max_posts_per_second;
    s.drain_pace = record.drain_pace;
    s.drain_min_bytes_per_second = static_cast<double>(record.drain_min_bytes_per_second);
    return s;
}

// Answers that ask a drain to slow down: "later", "too many", or none in
// time.
bool BackPressure(const htsPostOutcome &outcome, bool retry_after)
{
    if (retry_after) return true;
    if (outcome.code == CURLE_OPERATION_TIMEDOUT) return true;
    return outcome.code == CURLE_OK && (outcome.status == 429 || outcome.status == 503);
}

} // namespace

void htsParallelDelivery::ConfigureLink(uint64_t link_max_bytes_per_second)
{
    const auto now = Clock::now();
    if (link_max_bytes_per_second == 0) {
        link.reset();
        for (auto &[name, channel] : channels) channel->link_member.reset();
        return;
    }
    if (!link)
        link.emplace(static_cast<double>(link_max_bytes_per_second), now);
    else
        link->SetRate(static_cast<double>(link_max_bytes_per_second), now);
}

void htsParallelDelivery::ConfigureRate(Channel &channel)
{
    const auto now = Clock::now();
    channel.rate.Configure(SettingsOf(*channel.record), now);
    if (link && !channel.link_member) channel.link_member = link->Join(now);
    if (!channel.rate.Limited() && !link) channel.rate_due.reset();
}

void htsParallelDelivery::ReleaseRate(Channel &channel)
{
    if (link && channel.link_member) link->Leave(*channel.link_member);
    channel.link_member.reset();
    channel.rate_due.reset();
}

bool htsParallelDelivery::MayStart(Channel &channel, bool drained, uint64_t body)
{
    if (!channel.rate.Limited() && !link) return true;
    const auto now = Clock::now();
    Clock::time_point at = drained ? channel.rate.DrainReadyAt(body, now) : channel.rate.LiveReadyAt(now);
    // The link is asked last: a question there counts as waiting for it.
    if (at <= now && link && channel.link_member) at = link->ReadyAt(*channel.link_member, now);
    if (at <= now) {
        if (channel.rate_due) {
            channel.waited += now - channel.held_since;
            channel.rate_due.reset();
        }
        return true;
    }
    if (!channel.rate_due) channel.held_since = now;
    channel.rate_due = at;
    return false;
}

void htsParallelDelivery::RateStarted(Channel &channel, bool drained, uint64_t bytes)
{
    if (!channel.rate.Limited() && !link) return;
    const auto now = Clock::now();
    channel.rate.Started(bytes, drained, now);
    if (link && channel.link_member) link->Take(*channel.link_member, bytes, now);
    channel.sent.Add(static_cast<double>(bytes), now);
    channel.posted.Add(1, now);
}

void htsParallelDelivery::ShowRate(Channel &channel)
{
    if (!channel.stats || (!channel.rate.Limited() && !link)) return;
    const auto now = Clock::now();
    // The status is read a few times a minute: a few figures a second are
    // plenty, and the spool's figures cost a copy.
    if (now - channel.rate_shown < std::chrono::milliseconds(250)) return;
    channel.rate_shown = now;
    const htsChannelConfig &record = *channel.record;
    htsRateFigures f;
    f.max_bytes_per_second = record.max_bytes_per_second;
    f.max_posts_per_second = record.max_posts_per_second;
    f.bytes_per_second = channel.sent.PerSecond(now);
    f.posts_per_second = channel.posted.PerSecond(now);
    auto waited = channel.waited;
    if (channel.rate_due) waited += now - channel.held_since;
    f.waited_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    if (channel.rate.Pacer().Enabled() && channel.drain.state == htsChannelState::draining) {
        const htsSpoolSnapshot figures = spool->Snapshot();
        auto it = figures.channels.find(channel.name);
        f.draining = true;
        f.drain_allowance_bytes_per_second = channel.rate.Pacer().Allowance(now);
        f.spool_bytes_left = it == figures.channels.end() ? 0 : it->second.bytes;
        // At the allowance, less the live output it also covers.
        const double drain_rate = f.drain_allowance_bytes_per_second - channel.rate.Pacer().InputRate(now);
        f.drain_eta_seconds = drain_rate > 0 ? static_cast<double>(f.spool_bytes_left) / drain_rate : -1;
    }
    channel.stats->SetRate(f);
}

void htsParallelDelivery::RateInput(Channel &channel, uint64_t bytes)
{
    if (channel.rate.Pacer().Enabled()) channel.rate.NoteInput(bytes, Clock::now());
}

void htsParallelDelivery::RateAnswer(Channel &channel, const htsPostOutcome &outcome, bool retry_after)
{
    if (!channel.rate.Pacer().Enabled() || !channel.drain.enabled) return;
    if (channel.drain.state != htsChannelState::draining) return;
    if (BackPressure(outcome, retry_after))
        channel.rate.NoteBackPressure(Clock::now());
    else if (outcome.code == CURLE_OK)
        channel.rate.NoteAnswer(Clock::now());
}

void htsParallelDelivery::StartRateDue()
{
    const auto now = Clock::now();
    for (auto &[name, channel] : channels)
        if (channel->rate_due && *channel->rate_due <= now && channel->active) StartBacklog(*channel);
}

long htsParallelDelivery::NextRateMs() const
{
    if (stop.load()) return -1;
    const auto now = Clock::now();
    long next = -1;
    for (const auto &[name, channel] : channels) {
        // A channel held back without a free place waits for a post's end,
        // which wakes the wait by itself.
        if (!channel->rate_due || !channel->HasRoomForRetry()) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*channel->rate_due - now).count();
        const long ms = std::max<long>(0, static_cast<long>(left));
        if (next < 0 || ms < next) next = ms;
    }
    return next;
}
