/*
 * Implements a channel's own caps with two token buckets, one for bytes and one for posts, plus a
 * drain pacer. Each question returns the latest time that any of the three allows, and Started
 * charges all three for the same post.
 */
#include <algorithm>

#include "policy/rate_limit.h"

namespace {

// A bucket for `rate` at `now`: a new one, full, when there was no cap
// before; the old one at its new rate otherwise.
void Follow(htsTokenBucket &bucket, double rate, htsTokenBucket::Clock::time_point now) noexcept
{
    // A bucket that had no cap is replaced by a new one, which starts holding a full second's
    // worth; one already capped keeps its tokens, cut to the new rate by SetRate.
    if (bucket.Limited())
        bucket.SetRate(rate, now);
    else
        bucket = htsTokenBucket(rate, now);
}

} // namespace

htsChannelRate::htsChannelRate(const Settings &settings, Clock::time_point now) noexcept
{
    Configure(settings, now);
}

void htsChannelRate::Configure(const Settings &settings, Clock::time_point now) noexcept
{
    Follow(bytes, settings.max_bytes_per_second, now);
    Follow(posts, settings.max_posts_per_second, now);
    pacer.Configure(settings.drain_pace, settings.drain_min_bytes_per_second, now);
}

htsChannelRate::Clock::time_point htsChannelRate::LiveReadyAt(Clock::time_point now) const noexcept
{
    return std::max(bytes.ReadyAt(now), posts.ReadyAt(now));
}

htsChannelRate::Clock::time_point htsChannelRate::DrainReadyAt(uint64_t body, Clock::time_point now) noexcept
{
    // ReadyAt lowers the level to the bucket's rate, so a body larger than one second's worth
    // waits for a full bucket rather than forever.
    return std::max({ bytes.ReadyAt(now, static_cast<double>(body)), posts.ReadyAt(now, 1.0),
        pacer.DrainReadyAt(now) });
}

void htsChannelRate::Started(uint64_t body, bool drained, Clock::time_point now) noexcept
{
    bytes.Take(static_cast<double>(body), now);
    posts.Take(1.0, now);
    pacer.NoteOutput(body, drained, now);
}
