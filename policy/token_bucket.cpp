#include <algorithm>
#include <cmath>

#include "policy/token_bucket.h"

namespace {

// Longer waits than this are reported as this: a rate so small is a wait
// the caller re-asks about long before, and the conversion cannot overflow.
constexpr double longest_wait_s = 1e6;

double Seconds(htsTokenBucket::Clock::duration d) noexcept
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

htsTokenBucket::htsTokenBucket(double rate, Clock::time_point now) noexcept
    : rate(std::max(rate, 0.0)), tokens(this->rate), last(now)
{
}

void htsTokenBucket::Refill(Clock::time_point now) noexcept
{
    // A time before the last one adds nothing rather than taking back.
    if (now <= last) return;
    tokens = std::min(rate, tokens + rate * Seconds(now - last));
    last = now;
}

void htsTokenBucket::SetRate(double value, Clock::time_point now) noexcept
{
    Refill(now);
    last = std::max(last, now);
    rate = std::max(value, 0.0);
    tokens = std::min(tokens, rate);
}

double htsTokenBucket::Tokens(Clock::time_point now) const noexcept
{
    if (now <= last) return tokens;
    return std::min(rate, tokens + rate * Seconds(now - last));
}

htsTokenBucket::Clock::time_point htsTokenBucket::ReadyAt(Clock::time_point now, double level) const noexcept
{
    if (!Limited()) return now;
    level = std::min(level, rate);
    if (tokens >= level) return now;
    // Counted from the last refill, not from `now`, so that every question
    // before the time returned gets the same answer and the time itself is
    // ready: rounded up to whole clock ticks.
    const double wait_s = std::min((level - tokens) / rate, longest_wait_s);
    const auto wait = std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(wait_s));
    return std::max(now, last + wait);
}

void htsTokenBucket::Take(double cost, Clock::time_point now, double max_debt) noexcept
{
    if (!Limited()) return;
    Refill(now);
    // A debt already deeper than `max_debt` stays as it is.
    tokens = std::max(tokens - cost, std::min(tokens, -max_debt));
}
