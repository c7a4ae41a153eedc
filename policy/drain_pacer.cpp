/*
 * Runs the header's pacing through a token bucket whose rate is kept at the allowance. Calls that
 * change the factor call Follow before and after the change, so the bucket accrues at the old rate
 * up to now and at the new rate after; reads and charges call Follow first.
 */
#include <algorithm>
#include <cmath>

#include "policy/drain_pacer.h"

namespace {

double Seconds(htsDrainPacer::Clock::duration d) noexcept
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

htsDrainPacer::htsDrainPacer(double pace, double floor, Clock::time_point now) noexcept
    : input_at(now), step_at(now)
{
    Configure(pace, floor, now);
}

void htsDrainPacer::Configure(double new_pace, double new_floor, Clock::time_point now) noexcept
{
    const bool was_enabled = Enabled();
    // A pace of 0.5 becomes 1, and zero or a negative value turns pacing off; a non-positive floor
    // falls back to the default.
    pace = new_pace > 0 ? std::max(new_pace, 1.0) : 0;
    floor = new_floor > 0 ? new_floor : default_floor;
    if (!Enabled()) return;
    if (!was_enabled)
        output = htsTokenBucket(Allowance(now), now);
    else
        Follow(now);
}

void htsDrainPacer::NoteInput(uint64_t bytes, Clock::time_point now) noexcept
{
    // Decays the old rate, then adds the bytes divided by the time constant, so a steady 1000
    // bytes per second settles at a rate of 1000.
    input_rate = InputRate(now) + static_cast<double>(bytes) / input_time_constant_s;
    input_at = std::max(input_at, now);
}

double htsDrainPacer::InputRate(Clock::time_point now) const noexcept
{
    if (now <= input_at) return input_rate;
    return input_rate * std::exp(-Seconds(now - input_at) / input_time_constant_s);
}

double htsDrainPacer::Target(Clock::time_point now) const noexcept
{
    return std::max(floor, pace * InputRate(now));
}

void htsDrainPacer::Follow(Clock::time_point now) noexcept
{
    output.SetRate(Allowance(now), now);
}

htsDrainPacer::Clock::time_point htsDrainPacer::DrainReadyAt(Clock::time_point now) noexcept
{
    if (!Enabled()) return now;
    Follow(now);
    return output.ReadyAt(now);
}

void htsDrainPacer::NoteOutput(uint64_t bytes, bool drained, Clock::time_point now) noexcept
{
    if (!Enabled()) return;
    Follow(now);
    const double cost = static_cast<double>(bytes);
    if (drained)
        output.Take(cost, now);
    else
        output.Take(cost, now, output.Capacity());
}

void htsDrainPacer::NoteBackPressure(Clock::time_point now) noexcept
{
    if (!Enabled()) return;
    step_at = std::max(step_at, now);
    // Within pressure_hold_s of the last halving only step_at moves, which still pushes the next
    // growth step a second later.
    if (halved && now < halved_at + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(pressure_hold_s)))
        return;
    // The bucket fills at the old allowance until now, at the new one after.
    Follow(now);
    // Successive halvings go 1, 0.5, 0.25 and so on, down to 1/64.
    factor = std::max(min_factor, factor / 2);
    halved = true;
    halved_at = now;
    Follow(now);
}

void htsDrainPacer::NoteAnswer(Clock::time_point now) noexcept
{
    // Grows at most one step per second after step_at; from 0.5 the factor reaches 1 after five
    // steps.
    if (!Enabled() || factor >= 1.0 || now < step_at + std::chrono::seconds(1)) return;
    Follow(now);
    factor += growth_step;
    // Steps of a tenth do not add up to 1 exactly.
    if (factor > 1.0 - 1e-9) factor = 1.0;
    step_at = now;
    Follow(now);
}
