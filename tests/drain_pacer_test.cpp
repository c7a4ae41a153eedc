// The drain's pace on a simulated clock: the allowance it follows from the
// live input (smoothed over about ten seconds, never below the floor), and
// how back-pressure halves it at once and good seconds bring it back, both
// as figures and as what a drain driven by it actually sends.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/drain_pacer.h"
#include "rate_simulation.h"

namespace {

using namespace rate_sim;

// Live input of `per_second` in tenths of a second over [from, to).
void Feed(htsDrainPacer &pacer, double per_second, double from, double to)
{
    for (int k = static_cast<int>(std::lround(from * 10)); k < std::lround(to * 10); k++)
        pacer.NoteInput(static_cast<uint64_t>(per_second / 10), At(k / 10.0));
}

struct AllowanceRow {
    std::string name;
    double pace;
    double floor;
    double input;
    double expected;
};

std::ostream &operator<<(std::ostream &os, const AllowanceRow &row) { return os << row.name; }

class DrainPacerAllowance : public testing::TestWithParam<AllowanceRow> {};

TEST_P(DrainPacerAllowance, PaceTimesInputAndAtLeastTheFloor)
{
    const AllowanceRow &row = GetParam();
    htsDrainPacer pacer(row.pace, row.floor, At(0));
    Feed(pacer, row.input, 0, 60);
    EXPECT_NEAR(pacer.Allowance(At(60)), row.expected, 0.01 * row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, DrainPacerAllowance,
    testing::Values(AllowanceRow{ "twice_the_input", 2, 65536, 1e6, 2e6 },
        AllowanceRow{ "pace_one", 1, 65536, 500e3, 500e3 },
        AllowanceRow{ "floor_without_input", 2, 65536, 0, 65536 },
        AllowanceRow{ "floor_above_the_pace", 1.5, 65536, 10e3, 65536 },
        AllowanceRow{ "default_floor", 3, 0, 0, htsDrainPacer::default_floor },
        AllowanceRow{ "pace_below_one_is_one", 0.5, 65536, 1e6, 1e6 }),
    [](const testing::TestParamInfo<AllowanceRow> &info) { return info.param.name; });

TEST(DrainPacer, InputRateSmoothedOverAboutTenSeconds)
{
    htsDrainPacer pacer(2, 1, At(0));
    Feed(pacer, 1e6, 0, 10);
    EXPECT_NEAR(pacer.InputRate(At(10)), 1e6 * (1 - std::exp(-1.0)), 0.03e6);
    Feed(pacer, 1e6, 10, 100);
    EXPECT_NEAR(pacer.InputRate(At(100)), 1e6, 0.01e6);
    // The input stops: the allowance comes down with it, as smoothly.
    EXPECT_NEAR(pacer.InputRate(At(110)), 1e6 * std::exp(-1.0), 0.03e6);
    EXPECT_NEAR(pacer.Allowance(At(400)), 1, 0.01);
}

// What the pacer hears, and the fraction of its target in force after.
struct Step {
    double at;
    bool back_pressure; // or an answer
    double factor;
};

TEST(DrainPacer, BackPressureHalvesAndGoodSecondsGrowBack)
{
    htsDrainPacer pacer(2, 65536, At(0));
    Feed(pacer, 1e6, 0, 80);
    // Answers a little over a second apart: one good second each.
    const std::vector<Step> steps = {
        { 60.0, true, 0.5 },
        { 60.5, true, 0.5 },  // the same episode
        { 61.0, false, 0.5 }, // no good second yet since the last back-pressure
        { 61.6, false, 0.6 },
        { 62.0, false, 0.6 }, // one step a second
        { 62.7, false, 0.7 },
        { 63.8, false, 0.8 },
        { 64.9, false, 0.9 },
        { 66.0, false, 1.0 },
        { 67.1, false, 1.0 },
        { 70.0, true, 0.5 },
        { 71.2, true, 0.25 }, // a new episode
        { 72.0, false, 0.25 },
        { 72.3, false, 0.35 },
    };
    for (const Step &step : steps) {
        if (step.back_pressure)
            pacer.NoteBackPressure(At(step.at));
        else
            pacer.NoteAnswer(At(step.at));
        EXPECT_NEAR(pacer.Factor(), step.factor, 1e-9) << "at " << step.at;
        EXPECT_NEAR(pacer.Allowance(At(step.at)), step.factor * pacer.Target(At(step.at)), 1.0);
    }
    EXPECT_NEAR(pacer.Target(At(72.3)), 2e6, 0.05e6);

    // Back-pressure without end bottoms out instead of stopping the drain.
    for (int i = 0; i < 20; i++) pacer.NoteBackPressure(At(80 + 1.5 * i));
    EXPECT_DOUBLE_EQ(pacer.Factor(), htsDrainPacer::min_factor);
}

// A drain with no live input at its floor; the collector pushes back at
// 20 s and answers well from 21 s on.
TEST(DrainPacer, DrainFollowsTheAllowanceAtOnce)
{
    constexpr double floor = 1e6;
    constexpr double body = 16e3;
    htsDrainPacer pacer(2, floor, At(0));
    std::vector<Start> starts;
    Clock::time_point now = At(0);
    bool pushed = false;
    for (int steps = 0; now < At(40) && steps < 1'000'000; steps++) {
        if (!pushed && now >= At(20)) {
            pacer.NoteBackPressure(At(20));
            pushed = true;
        }
        if (now >= At(21)) pacer.NoteAnswer(now);
        const Clock::time_point ready = pacer.DrainReadyAt(now);
        if (ready > now) {
            // Wakes at every tenth of a second too, as answers come in.
            using tenths = std::chrono::duration<int64_t, std::deci>;
            now = std::min(WakeAt(ready), At(0) + std::chrono::floor<tenths>(now - At(0)) + tenths(1));
            continue;
        }
        pacer.NoteOutput(static_cast<uint64_t>(body), true, now);
        starts.push_back({ now, body });
    }
    EXPECT_NEAR(Total(starts, 15, 20) / 5, floor, 0.02 * floor);
    // Halved at once: the second after the back-pressure carries half.
    EXPECT_NEAR(Total(starts, 20, 21), floor / 2, 0.02 * floor + body);
    // Five good seconds later it is whole again.
    EXPECT_NEAR(Total(starts, 27, 40) / 13, floor, 0.02 * floor);
    EXPECT_LE(BusiestSecond(starts, 1, 40), 1.05 * floor + body);
}

} // namespace
