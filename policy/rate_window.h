#ifndef HTS_RATE_WINDOW_H
#define HTS_RATE_WINDOW_H

#include <array>
#include <chrono>
#include <cstdint>

// How much of something per second over the last few seconds, for the
// status: the bytes a channel sent, or the seconds its posts spent waiting
// for a cap (seconds per second: the share of the time it was held back).
//
// Amounts are kept per whole second of the clock; the figure covers the
// seconds before the current one and what of the current one has passed, so
// it moves smoothly instead of jumping at each second's turn. Before the
// first amount is a window old it is the amount over the time since then
// (at least one second, so that a first burst does not read as a huge
// rate). Pure bookkeeping on the caller's clock.
class htsRateWindow
{
public:
    using Clock = std::chrono::steady_clock;

    // Whole seconds covered besides the current one.
    static constexpr int64_t window_seconds = 5;

    void Add(double amount, Clock::time_point now) noexcept;
    // Per second over the window ending at `now`; 0 before any amount.
    double PerSecond(Clock::time_point now) const noexcept;

private:
    static int64_t SecondOf(Clock::time_point t) noexcept;
    // Forgets the seconds that have left the window at `second`.
    void MoveTo(int64_t second) noexcept;

    std::array<double, window_seconds + 1> slots{};
    int64_t current = 0; // the second the last amount went to
    bool started = false;
    Clock::time_point first{};
};

#endif
