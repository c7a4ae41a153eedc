// The rate caps on a simulated clock: a token bucket driven by a sender that
// always has a body ready, measured as the benchmarks measure a capped
// channel against a fast collector (throughput, and the busiest second
// after the first); its waits, exact to the clock's tick; the window of the
// status; and a channel's live posts going first while it drains.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/rate_limit.h"
#include "policy/rate_window.h"
#include "policy/token_bucket.h"
#include "rate_simulation.h"

namespace {

using namespace rate_sim;

constexpr double run_s = 60;

struct BucketRow {
    std::string name;
    double rate;
    // The bodies, in turn (1 for a cap on posts).
    std::vector<double> bodies;
    // Demand stops at idle_from and comes back at idle_to (0: never stops).
    double idle_from = 0;
    double idle_to = 0;
};

std::ostream &operator<<(std::ostream &os, const BucketRow &row) { return os << row.name; }

// Posts start as soon as the bucket lets them, for run_s seconds.
std::vector<Start> Drive(const BucketRow &row)
{
    htsTokenBucket bucket(row.rate, At(0));
    std::vector<Start> starts;
    Clock::time_point now = At(0);
    size_t next = 0;
    for (int steps = 0; now < At(run_s); steps++) {
        if (steps > 10'000'000) {
            ADD_FAILURE() << "the sender never got through at " << SecondsOf(now) << " s";
            break;
        }
        if (now >= At(row.idle_from) && now < At(row.idle_to)) {
            now = At(row.idle_to);
            continue;
        }
        const Clock::time_point ready = bucket.ReadyAt(now);
        if (ready > now) {
            now = WakeAt(ready);
            continue;
        }
        const double cost = row.bodies[next++ % row.bodies.size()];
        bucket.Take(cost, now);
        starts.push_back({ now, cost });
    }
    return starts;
}

class TokenBucketRun : public testing::TestWithParam<BucketRow> {};

TEST_P(TokenBucketRun, HoldsTheCapWithinOneBodyAndOneSecondOfCatchUp)
{
    const BucketRow &row = GetParam();
    const std::vector<Start> starts = Drive(row);
    const double body = *std::max_element(row.bodies.begin(), row.bodies.end());
    const double busy_s = run_s - (row.idle_to - row.idle_from);

    const double total = Total(starts, 0, run_s);
    EXPECT_GE(total, 0.95 * row.rate * busy_s);
    // Each start from idle may carry one second's worth more.
    const double starts_from_idle = row.idle_to == 0 ? 1 : 2;
    EXPECT_LE(total, row.rate * busy_s + starts_from_idle * (row.rate + body));
    // The first second may carry the bucket's one second's worth too.
    EXPECT_LE(BusiestSecond(starts, 0, 1), 2 * row.rate + body);
    if (row.idle_to == 0) {
        EXPECT_LE(BusiestSecond(starts, 1, run_s), 1.05 * row.rate + body);
        return;
    }
    // Back from idle: one second's worth at once and no more, then the cap.
    EXPECT_LE(Total(starts, row.idle_to, row.idle_to + 0.001), row.rate + body);
    EXPECT_LE(BusiestSecond(starts, 0, run_s), 2 * row.rate + body);
    EXPECT_LE(BusiestSecond(starts, 1, row.idle_from), 1.05 * row.rate + body);
    EXPECT_LE(BusiestSecond(starts, row.idle_to + 1, run_s), 1.05 * row.rate + body);
}

INSTANTIATE_TEST_SUITE_P(Rows, TokenBucketRun,
    testing::Values(BucketRow{ "bytes", 1e6, { 65536 } },
        BucketRow{ "bodies_above_capacity", 100e3, { 300e3 } },
        BucketRow{ "mixed_bodies", 500e3, { 1000, 200e3, 5000, 64e3, 150e3 } },
        BucketRow{ "small_cap", 10e3, { 1000 } },
        BucketRow{ "posts_per_second", 20, { 1 } },
        BucketRow{ "post_every_two_seconds", 0.5, { 1 } },
        BucketRow{ "idle_ten_seconds", 1e6, { 65536 }, 20, 30 }),
    [](const testing::TestParamInfo<BucketRow> &info) { return info.param.name; });

// A wait ending at the time returned finds the bucket ready, and one tick
// earlier would not: a caller neither spins nor sleeps past its turn.
TEST(TokenBucket, ReadyAtIsTheFirstTickThatIsReady)
{
    std::mt19937_64 random(7);
    for (const double rate : { 0.5, 3.0, 1e3, 1.234567e6, 1e9 }) {
        htsTokenBucket bucket(rate, At(0));
        Clock::time_point now = At(0);
        for (int i = 0; i < 2000; i++) {
            const double level = (random() % 2 == 0) ? 0 : rate * std::uniform_real_distribution<>(0, 1.5)(random);
            const Clock::time_point ready = bucket.ReadyAt(now, level);
            ASSERT_TRUE(bucket.Ready(ready, level)) << rate << " at " << SecondsOf(now);
            if (ready > now) {
                ASSERT_FALSE(bucket.Ready(ready - Clock::duration(1), level)) << rate;
                ASSERT_GE(bucket.Tokens(ready), std::min(level, rate) - rate * 1e-9);
            }
            now = ready + std::chrono::microseconds(random() % 3000);
            bucket.Take(rate * std::uniform_real_distribution<>(0, 0.7)(random), now);
        }
    }
}

TEST(TokenBucket, NoCapAndLowerCap)
{
    htsTokenBucket none;
    none.Take(1e12, At(0));
    EXPECT_EQ(none.ReadyAt(At(0), 1e12), At(0));

    // A reload to a lower cap does not let out the old capacity at once.
    htsTokenBucket bucket(1e6, At(0));
    bucket.SetRate(1e3, At(5));
    EXPECT_DOUBLE_EQ(bucket.Tokens(At(5)), 1e3);
    bucket.Take(1e3, At(5));
    EXPECT_EQ(bucket.ReadyAt(At(5)), At(5));
    bucket.Take(500, At(5));
    EXPECT_EQ(bucket.ReadyAt(At(5)), At(5.5));
}

struct WindowRow {
    std::string name;
    double per_second; // fed in steps of 10 ms
    double from, to;   // while fed
    double asked_at;
    double expected;
};

std::ostream &operator<<(std::ostream &os, const WindowRow &row) { return os << row.name; }

class RateWindowRun : public testing::TestWithParam<WindowRow> {};

TEST_P(RateWindowRun, PerSecondOverTheLastSeconds)
{
    const WindowRow &row = GetParam();
    htsRateWindow window;
    for (double t = row.from; t < row.to - 1e-9; t += 0.01)
        window.Add(row.per_second / 100, At(t));
    EXPECT_NEAR(window.PerSecond(At(row.asked_at)), row.expected, 0.03 * row.per_second + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateWindowRun,
    testing::Values(WindowRow{ "steady", 1e6, 0, 30, 30, 1e6 },
        WindowRow{ "mid_second", 1e6, 0.3, 30.6, 30.6, 1e6 },
        WindowRow{ "first_second_not_inflated", 1e6, 0, 0.25, 0.25, 0.25e6 },
        WindowRow{ "since_the_first_amount", 1e6, 0, 3, 3, 1e6 },
        WindowRow{ "stopped_a_while_ago", 1e6, 0, 20, 26.5, 0 },
        WindowRow{ "stopping", 1e6, 0, 20, 22.5, 3e6 / 5.5 },
        WindowRow{ "nothing", 1e6, 0, 0, 5, 0 }),
    [](const testing::TestParamInfo<WindowRow> &info) { return info.param.name; });

// A channel that drains its spool while live payloads keep coming: the
// scheduler asks for a live post first, then for a drained one.
struct LiveFirstRow {
    std::string name;
    htsChannelRate::Settings settings;
    double live_per_second; // in bodies of live_body every 0.1 s
    double expected_output; // live and drained, bytes per second
};

std::ostream &operator<<(std::ostream &os, const LiveFirstRow &row) { return os << row.name; }

struct LiveFirstRun {
    std::vector<Start> starts;
    double worst_live_delay_s = 0;
};

LiveFirstRun DriveLiveFirst(const LiveFirstRow &row)
{
    constexpr double drained_body = 64e3;
    const double live_body = row.live_per_second / 10;
    htsChannelRate rate(row.settings, At(0));
    LiveFirstRun run;
    std::vector<Clock::time_point> live; // arrived, not started
    double next_arrival = 0;
    Clock::time_point now = At(0);
    for (int steps = 0; now < At(run_s) && steps < 10'000'000; steps++) {
        while (live_body > 0 && At(next_arrival) <= now) {
            live.push_back(At(next_arrival));
            rate.NoteInput(static_cast<uint64_t>(live_body), At(next_arrival));
            next_arrival += 0.1;
        }
        const Clock::time_point live_ready = live.empty() ? Clock::time_point::max() : rate.LiveReadyAt(now);
        if (live_ready <= now) {
            run.worst_live_delay_s = std::max(run.worst_live_delay_s, SecondsOf(now) - SecondsOf(live.front()));
            live.erase(live.begin());
            rate.Started(static_cast<uint64_t>(live_body), false, now);
            run.starts.push_back({ now, live_body, 0, false });
            continue;
        }
        const Clock::time_point drain_ready = rate.DrainReadyAt(static_cast<uint64_t>(drained_body), now);
        if (drain_ready <= now) {
            rate.Started(static_cast<uint64_t>(drained_body), true, now);
            run.starts.push_back({ now, drained_body, 1, true });
            continue;
        }
        const Clock::time_point arrival = live_body > 0 ? At(next_arrival) : Clock::time_point::max();
        now = WakeAt(std::min({ live_ready, drain_ready, arrival }));
    }
    return run;
}

class RateLimitLiveFirst : public testing::TestWithParam<LiveFirstRow> {};

TEST_P(RateLimitLiveFirst, DrainTakesWhatLiveLeaves)
{
    const LiveFirstRow &row = GetParam();
    const LiveFirstRun run = DriveLiveFirst(row);
    // Past the pacer's warm-up (its input rate starts from nothing).
    const double from = 30;
    const double output = Total(run.starts, from, run_s) / (run_s - from);
    EXPECT_NEAR(output, row.expected_output, 0.05 * row.expected_output);
    EXPECT_LE(BusiestSecond(run.starts, from, run_s), 1.05 * row.expected_output + 64e3);
    const double live = Total(run.starts, from, run_s, 0) / (run_s - from);
    if (row.settings.max_bytes_per_second == 0 || row.live_per_second < row.settings.max_bytes_per_second) {
        // Within the scheduler's millisecond; one drained body ahead would
        // be tens of them.
        EXPECT_LE(run.worst_live_delay_s, 0.001) << "a drained post held a live one back";
        EXPECT_NEAR(live, row.live_per_second, 0.01 * row.live_per_second);
    } else {
        // Live output over the cap: the drain gets nothing once the live
        // backlog has built up.
        EXPECT_LE(Total(run.starts, from, run_s, 1), 64e3);
    }
}

htsChannelRate::Settings Caps(double bytes, double posts, double pace, double floor = 65536)
{
    return htsChannelRate::Settings{ bytes, posts, pace, floor };
}

INSTANTIATE_TEST_SUITE_P(Rates, RateLimitLiveFirst,
    testing::Values(LiveFirstRow{ "byte_cap", Caps(1e6, 0, 0), 200e3, 1e6 },
        LiveFirstRow{ "pace", Caps(0, 0, 2), 200e3, 400e3 },
        LiveFirstRow{ "pace_without_input", Caps(0, 0, 2), 0, 65536 },
        LiveFirstRow{ "pace_at_its_floor", Caps(0, 0, 1.5, 100e3), 20e3, 100e3 },
        LiveFirstRow{ "cap_below_pace", Caps(1e6, 0, 3), 500e3, 1e6 },
        LiveFirstRow{ "post_cap", Caps(0, 30, 0), 200e3, 10 * 20e3 + 20 * 64e3 },
        LiveFirstRow{ "live_over_the_cap", Caps(1e6, 0, 2), 1.5e6, 1e6 }),
    [](const testing::TestParamInfo<LiveFirstRow> &info) { return info.param.name; });

} // namespace
