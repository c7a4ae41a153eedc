// What the rate tests share: a simulated clock and the measures the
// benchmarks take of a run (throughput, and the busiest one-second window).
#ifndef VX_TESTS_RATE_SIMULATION_H
#define VX_TESTS_RATE_SIMULATION_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace rate_sim {

using Clock = std::chrono::steady_clock;

// `seconds` after the simulated clock's start (not its epoch, so that the
// run does not begin on a whole second by chance).
inline Clock::time_point At(double seconds)
{
    return Clock::time_point{} + std::chrono::hours(1)
        + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

inline double SecondsOf(Clock::time_point t)
{
    return std::chrono::duration<double>(t - At(0)).count();
}

// A scheduler wakes on whole milliseconds (its wait's time-out), never
// before the time it was given.
inline Clock::time_point WakeAt(Clock::time_point t)
{
    return At(0) + std::chrono::ceil<std::chrono::milliseconds>(t - At(0));
}

// One post started: when, its cost, whose.
struct Start {
    Clock::time_point at;
    double cost;
    int who = 0;
    bool drained = false;
};

// Whether a start counts for a measure: `who` -1 counts everyone's.
inline bool Counts(const Start &s, int who) { return who < 0 || s.who == who; }

// What started in [from, to).
inline double Total(const std::vector<Start> &starts, double from, double to, int who = -1)
{
    double sum = 0;
    for (const Start &s : starts) {
        const double t = SecondsOf(s.at);
        if (t >= from && t < to && Counts(s, who)) sum += s.cost;
    }
    return sum;
}

// The most that started within any one second beginning at or after
// `from` (and ending by `to`), as the benchmarks measure it: the busiest
// window begins with a start, so those are the windows tried. `starts` in
// time order.
inline double BusiestSecond(const std::vector<Start> &starts, double from, double to, int who = -1)
{
    double busiest = 0;
    double sum = 0;
    size_t head = 0;
    // The window [start i, start i + 1 s), slid from one start to the next.
    for (size_t tail = 0; tail < starts.size(); tail++) {
        const double begin = SecondsOf(starts[tail].at);
        while (head < starts.size() && SecondsOf(starts[head].at) < begin + 1.0) {
            if (Counts(starts[head], who)) sum += starts[head].cost;
            head++;
        }
        if (begin >= from && begin + 1.0 <= to) busiest = std::max(busiest, sum);
        if (Counts(starts[tail], who)) sum -= starts[tail].cost;
    }
    return busiest;
}

} // namespace rate_sim

#endif
