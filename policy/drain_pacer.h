#ifndef HTS_DRAIN_PACER_H
#define HTS_DRAIN_PACER_H

#include <chrono>
#include <cstdint>

#include "policy/token_bucket.h"

// The pace of a channel's drain ("drain_pace"): while it has spooled
// payloads to send again, its whole output, live and drained, stays within
// an allowance of `pace` times its live input rate, and at least `floor`
// bytes per second so that a channel with no live input still drains.
//
// The input rate is the bytes of live payloads coming in, smoothed with an
// exponential weight over input_time_constant_s; it is fed all the time,
// not only while draining, so that it is already known when a drain begins.
//
// Live posts go first: they never wait for the pacer, but what they send is
// charged to its bucket, and a drained post waits until that bucket is out
// of debt. The drain thus gets what the allowance leaves after live output,
// and none of it while live output alone fills the allowance. What live
// output sends beyond the allowance is held against the drain for at most
// one second's worth, so that a burst of live traffic delays the drain
// without stopping it for long.
//
// Back-pressure from the collector (429, 503, an answer with Retry-After, a
// time-out) halves the allowance at once; later back-pressure within
// pressure_hold_s of that halving is taken as the same episode, since the
// posts already in flight answer alike. It comes back by growth_step of the
// target for each good second: a second with an answer and no
// back-pressure, so from one halving the pace is whole again after five
// such seconds. The floor gives way to back-pressure: a collector that asks
// for less gets less, down to min_factor of the target.
//
// Pure bookkeeping on the caller's clock; no locks, no I/O.
class htsDrainPacer
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double input_time_constant_s = 10.0;
    static constexpr double growth_step = 0.1;
    static constexpr double min_factor = 1.0 / 64;
    static constexpr double pressure_hold_s = 1.0;
    static constexpr double default_floor = 65536;

    // Off: nothing paced.
    htsDrainPacer() = default;
    // `pace` 0 is off, otherwise at least 1; `floor` in bytes per second.
    htsDrainPacer(double pace, double floor, Clock::time_point now) noexcept;
    // A reload: the input rate and the back-pressure state are kept.
    void Configure(double pace, double floor, Clock::time_point now) noexcept;

    bool Enabled() const noexcept { return pace > 0; }
    double Pace() const noexcept { return pace; }
    double Floor() const noexcept { return floor; }

    // A live payload of `bytes` (as it will go on the wire) came in.
    void NoteInput(uint64_t bytes, Clock::time_point now) noexcept;
    // Bytes per second, smoothed.
    double InputRate(Clock::time_point now) const noexcept;
    // What the drain aims at without back-pressure: max(floor, pace * input).
    double Target(Clock::time_point now) const noexcept;
    // The fraction of the target in force, 1 without back-pressure.
    double Factor() const noexcept { return factor; }
    // Bytes per second the channel's whole output may reach while draining.
    double Allowance(Clock::time_point now) const noexcept { return Target(now) * factor; }

    // The earliest time at which a drained post may start: `now`, or when
    // the live output and the drained posts before it are paid for.
    // Everything may start at once when the pacer is off.
    Clock::time_point DrainReadyAt(Clock::time_point now) noexcept;
    // A post of `bytes` started, live or drained: both count as output.
    void NoteOutput(uint64_t bytes, bool drained, Clock::time_point now) noexcept;

    // A post ended with back-pressure, or with another answer; told while
    // the channel drains (told before, the drain would start slowed down).
    void NoteBackPressure(Clock::time_point now) noexcept;
    void NoteAnswer(Clock::time_point now) noexcept;

private:
    // Brings the bucket's rate to the allowance at `now`.
    void Follow(Clock::time_point now) noexcept;

    double pace = 0;
    double floor = default_floor;
    double factor = 1.0;

    // The smoothed input rate as of input_at.
    double input_rate = 0;
    Clock::time_point input_at{};

    // When the factor last changed or back-pressure last came, and when it
    // last went down.
    Clock::time_point step_at{};
    Clock::time_point halved_at{};
    bool halved = false;

    htsTokenBucket output;
};

#endif
