// The link's shared cap on a simulated clock, against a scheduler that asks
// its channels always in the same order and lets each start all it may
// before asking the next (the order least kind to fairness): the sum as the
// benchmarks measure it (throughput, busiest second after the first) and
// each channel against its max-min fair share, which the test works out
// from the demands on its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/link_share.h"
#include "rate_simulation.h"

namespace {

using namespace rate_sim;

constexpr double run_s = 60;
constexpr double endless = 0;

struct Demand {
    double per_second; // endless: always a body waiting
    double body;
    double until = run_s; // wants nothing from then on
    bool leaves = false;  // and leaves the link then
    double from = 0;      // wants nothing before
};

struct LinkRow {
    std::string name;
    double rate;
    std::vector<Demand> channels;
    double measure_from = 5;
};

std::ostream &operator<<(std::ostream &os, const LinkRow &row) { return os << row.name; }

// Max-min fair shares of `rate` among the channels that still want
// something at `at`.
std::vector<double> FairShares(const LinkRow &row, double at)
{
    std::vector<double> share(row.channels.size(), 0);
    std::vector<size_t> open;
    for (size_t i = 0; i < row.channels.size(); i++)
        if (row.channels[i].from <= at && row.channels[i].until > at) open.push_back(i);
    double left = row.rate;
    while (!open.empty()) {
        const double even = left / static_cast<double>(open.size());
        auto light = std::find_if(open.begin(), open.end(), [&](size_t i) {
            return row.channels[i].per_second != endless && row.channels[i].per_second < even;
        });
        if (light == open.end()) {
            for (size_t i : open) share[i] = even;
            break;
        }
        share[*light] = row.channels[*light].per_second;
        left -= share[*light];
        open.erase(light);
    }
    return share;
}

std::vector<Start> DriveLink(const LinkRow &row)
{
    htsLinkShare link(row.rate, At(0));
    struct Channel {
        htsLinkShare::Member member;
        uint64_t arrived = 0, started = 0;
        bool present = true;
    };
    std::vector<Channel> channels;
    for (size_t i = 0; i < row.channels.size(); i++) channels.push_back({ link.Join(At(0)) });
    std::vector<Start> starts;
    Clock::time_point now = At(0);
    for (int steps = 0; now < At(run_s) && steps < 10'000'000; steps++) {
        Clock::time_point wake = At(run_s);
        for (size_t i = 0; i < channels.size(); i++) {
            const Demand &demand = row.channels[i];
            Channel &channel = channels[i];
            if (now < At(demand.from)) {
                wake = std::min(wake, At(demand.from));
                continue;
            }
            if (now >= At(demand.until)) {
                if (demand.leaves && channel.present) link.Leave(channel.member);
                channel.present = !demand.leaves;
                continue;
            }
            // Bodies of a channel with a demand arrive evenly.
            if (demand.per_second != endless) {
                const double every = demand.body / demand.per_second;
                channel.arrived = static_cast<uint64_t>((SecondsOf(now) - demand.from) / every) + 1;
                wake = std::min(wake, At(demand.from + static_cast<double>(channel.arrived) * every));
            }
            while (demand.per_second == endless || channel.started < channel.arrived) {
                const auto bytes = static_cast<uint64_t>(demand.body);
                const Clock::time_point ready = link.ReadyAt(channel.member, now);
                if (ready > now) {
                    wake = std::min(wake, ready);
                    break;
                }
                link.Take(channel.member, bytes, now);
                starts.push_back({ now, demand.body, static_cast<int>(i) });
                channel.started++;
            }
        }
        now = WakeAt(std::max(wake, now + Clock::duration(1)));
    }
    return starts;
}

class LinkShareRun : public testing::TestWithParam<LinkRow> {};

TEST_P(LinkShareRun, SumWithinTheCapAndEachItsFairShare)
{
    const LinkRow &row = GetParam();
    const std::vector<Start> starts = DriveLink(row);
    double body = 0;
    double demand = 0;
    for (const Demand &d : row.channels) {
        body = std::max(body, d.body);
        demand += (d.per_second == endless || d.until < run_s || d.from > 0) ? row.rate : d.per_second;
    }
    const double expected = std::min(row.rate, demand);
    EXPECT_GE(Total(starts, 0, run_s), 0.95 * expected * run_s);
    EXPECT_LE(BusiestSecond(starts, 0, 1), 2 * row.rate + body);
    EXPECT_LE(BusiestSecond(starts, 1, run_s), 1.05 * row.rate + body);

    const std::vector<double> share = FairShares(row, row.measure_from);
    const double span = run_s - row.measure_from;
    for (size_t i = 0; i < row.channels.size(); i++) {
        const double got = Total(starts, row.measure_from, run_s, static_cast<int>(i)) / span;
        if (share[i] == 0) {
            EXPECT_EQ(got, 0) << "channel " << i;
            continue;
        }
        EXPECT_GE(got, 0.8 * share[i]) << "channel " << i;
        EXPECT_LE(got, 1.25 * share[i]) << "channel " << i;
    }
}

std::vector<Demand> Endless(size_t count, double body)
{
    return std::vector<Demand>(count, Demand{ endless, body });
}

std::vector<Demand> Join(std::vector<Demand> a, const std::vector<Demand> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkShareRun,
    testing::Values(LinkRow{ "one", 1e6, Endless(1, 64e3) },
        LinkRow{ "two", 1e6, Endless(2, 64e3) },
        LinkRow{ "four", 4e6, Endless(4, 64e3) },
        // Four bodies at once would pass the bound here if the channels
        // moved in step.
        LinkRow{ "four_on_a_slow_link", 1e6, Endless(4, 64e3) },
        LinkRow{ "four_body_sizes", 2e6,
            { { endless, 1e3 }, { endless, 16e3 }, { endless, 64e3 }, { endless, 256e3 } } },
        LinkRow{ "bodies_above_a_share", 200e3, Endless(4, 100e3) },
        LinkRow{ "two_one_light", 1e6, Join({ { 300e3, 32e3 } }, Endless(1, 64e3)) },
        LinkRow{ "four_one_light", 2e6, Join({ { 100e3, 16e3 } }, Endless(3, 64e3)) },
        LinkRow{ "four_two_light", 4e6, Join({ { 600e3, 64e3 }, { 200e3, 8e3 } }, Endless(2, 64e3)) },
        LinkRow{ "light_ones_ask_last", 4e6, Join(Endless(2, 64e3), { { 600e3, 64e3 }, { 200e3, 8e3 } }) },
        LinkRow{ "ten_mixed", 5e6,
            Join({ { 50e3, 8e3 }, { 100e3, 16e3 }, { 150e3, 32e3 }, { 200e3, 64e3 }, { 250e3, 64e3 } },
                Endless(5, 64e3)) },
        LinkRow{ "one_stops", 3e6, Join(Endless(2, 64e3), { { endless, 64e3, 20 } }), 25 },
        // Back after half a minute with a full credit: first in line, but
        // no burst past the link's bucket.
        LinkRow{ "one_comes_back", 3e6, Join(Endless(2, 64e3), { { endless, 64e3, run_s, false, 30 } }), 35 },
        // Eight channels that send nothing yet, then one of them.
        LinkRow{ "many_quiet", 3e6,
            Join(Join(Endless(2, 64e3), std::vector<Demand>(7, Demand{ endless, 64e3, run_s, false, run_s })),
                { { endless, 64e3, run_s, false, 30 } }),
            35 },
        // A post every other second: full in between, for longer than a
        // full credit holds a claim.
        LinkRow{ "slow_poster", 2e6, Join({ { 32e3, 64e3 } }, Endless(3, 64e3)) },
        LinkRow{ "eight_bodies_above_a_share", 400e3, Endless(8, 100e3) },
        LinkRow{ "one_leaves", 3e6, Join({ { endless, 64e3, 20, true } }, Endless(2, 64e3)), 25 }),
    [](const testing::TestParamInfo<LinkRow> &info) { return info.param.name; });

TEST(LinkShare, NumbersAreReusedWithAFullCredit)
{
    htsLinkShare link(1e6, At(0));
    const htsLinkShare::Member a = link.Join(At(0));
    const htsLinkShare::Member b = link.Join(At(0));
    EXPECT_NE(a, b);
    // The bucket's second's worth is nobody's credit: only what goes past
    // it is charged.
    for (int i = 0; i < 10; i++) link.Take(a, 100'000, At(0));
    EXPECT_EQ(link.Credit(a), link.Cap());
    for (int i = 0; i < 2; i++) link.Take(a, 100'000, At(0));
    EXPECT_NEAR(link.Credit(a), -link.Cap(), 1);
    link.Leave(a);
    EXPECT_EQ(link.Members(), 1u);
    const htsLinkShare::Member c = link.Join(At(0));
    EXPECT_EQ(c, a);
    EXPECT_EQ(link.Credit(c), link.Cap());
    // The link's bucket still holds the debt of the one that left: a full
    // credit goes as soon as that is paid.
    EXPECT_NEAR(SecondsOf(link.ReadyAt(c, At(0))), 0.2, 1e-6);
}

// A channel that asked, then found something else to do: it stops waiting
// once its time and the grace have passed, and the credit it gathered
// beyond the cap goes.
TEST(LinkShare, AChannelThatStopsAskingStopsWaiting)
{
    htsLinkShare link(1e6, At(0));
    const htsLinkShare::Member quiet = link.Join(At(0));
    const htsLinkShare::Member busy = link.Join(At(0));
    link.Take(busy, 1'100'000, At(0));
    const Clock::time_point told = link.ReadyAt(quiet, At(0));
    EXPECT_GT(told, At(0));
    EXPECT_TRUE(link.Waiting(quiet));
    std::vector<Start> starts;
    for (Clock::time_point now = At(0); now < At(5);) {
        const Clock::time_point ready = link.ReadyAt(busy, now);
        if (ready > now) {
            now = WakeAt(ready);
            continue;
        }
        link.Take(busy, 10'000, now);
        starts.push_back({ now, 10e3 });
        if (now < told) {
            EXPECT_TRUE(link.Waiting(quiet));
        }
    }
    EXPECT_FALSE(link.Waiting(quiet));
    EXPECT_LE(link.Credit(quiet), link.Cap());
    EXPECT_GE(Total(starts, 1, 5) / 4, 0.95e6);
}

// A channel that asks all the time but never starts (held back by
// something else, against the rule), then stops asking: however much
// credit it gathered, the others go on at the link's rate, and without a
// burst when it stops.
TEST(LinkShare, AChannelThatNeverStartsDoesNotHoldTheLink)
{
    htsLinkShare link(1e6, At(0));
    const htsLinkShare::Member stuck = link.Join(At(0));
    const htsLinkShare::Member busy = link.Join(At(0));
    std::vector<Start> starts;
    for (Clock::time_point now = At(0); now < At(30);) {
        if (now < At(15)) link.ReadyAt(stuck, now);
        const Clock::time_point ready = link.ReadyAt(busy, now);
        if (ready > now) {
            now = std::min(WakeAt(ready), now + std::chrono::milliseconds(10));
            continue;
        }
        link.Take(busy, 10'000, now);
        starts.push_back({ now, 10e3 });
    }
    EXPECT_GE(Total(starts, 1, 30) / 29, 0.95e6);
    EXPECT_LE(BusiestSecond(starts, 1, 30), 1.05e6 + 10e3);
}

TEST(LinkShare, NoCap)
{
    htsLinkShare link;
    const htsLinkShare::Member a = link.Join(At(0));
    for (int i = 0; i < 100; i++) link.Take(a, 1'000'000'000, At(0));
    EXPECT_EQ(link.ReadyAt(a, At(0)), At(0));
}

} // namespace
