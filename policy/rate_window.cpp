/*
 * Keeps a ring of per-second sums, each slot chosen by the second modulo the ring size, and
 * averages the sums still inside the window over the time they cover.
 */
#include <algorithm>

#include "policy/rate_window.h"

int64_t htsRateWindow::SecondOf(Clock::time_point t) noexcept
{
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

void htsRateWindow::MoveTo(int64_t second) noexcept
{
    if (second <= current) return;
    const int64_t size = static_cast<int64_t>(slots.size());
    // Clears only the seconds skipped since current, and at most one full ring: after a gap of 100
    // seconds with six slots, s runs from second - 5 to second and zeroes each slot once.
    for (int64_t s = std::max(current + 1, second - size + 1); s <= second; s++)
        slots[static_cast<size_t>(((s % size) + size) % size)] = 0;
    current = second;
}

void htsRateWindow::Add(double amount, Clock::time_point now) noexcept
{
    const int64_t second = SecondOf(now);
    if (!started) {
        started = true;
        first = now;
        current = second;
        slots.fill(0);
    }
    MoveTo(second);
    // An amount from before the current second goes to the current one
    // rather than being lost.
    const int64_t size = static_cast<int64_t>(slots.size());
    slots[static_cast<size_t>(((current % size) + size) % size)] += amount;
}

double htsRateWindow::PerSecond(Clock::time_point now) const noexcept
{
    if (!started) return 0;
    const int64_t second = SecondOf(now);
    const int64_t size = static_cast<int64_t>(slots.size());
    double sum = 0;
    // The slots still in the window at `now`: seconds second - window .. second.
    for (int64_t s = std::max(second - window_seconds, current - size + 1); s <= std::min(second, current); s++)
        sum += slots[static_cast<size_t>(((s % size) + size) % size)];
    const Clock::time_point window_start{ std::chrono::seconds(second - window_seconds) };
    const Clock::time_point from = std::max(window_start, first);
    // At now = 12.4 s the slots for 7..12 are summed over 5.4 s; a first amount 0.3 s old is
    // divided by 1, not 0.3.
    const double span = std::max(1.0, std::chrono::duration<double>(now - from).count());
    return sum / span;
}
