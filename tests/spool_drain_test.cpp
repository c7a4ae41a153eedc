// A channel with a spool through an outage: down after failed posts, every
// payload kept on disk meanwhile, sent again by the plug-in itself once the
// collector answers, each with its own "${payload_id}" on every try.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "loopback_server.h"
#include "running_plugin.h"
#include "spool_drain.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace vxtest::drain;

namespace {

class SpoolDrain : public vxtest::PluginFixture<testing::TestWithParam<int>> { };

} // namespace

// The collector fails: the channel goes down once a payload has used its
// tries, and what comes meanwhile goes straight to disk. Once it answers
// again the spool drains while new payloads keep coming, each payload
// accepted exactly once with one id on every try; with one post in flight
// they arrive in the order they were queued.
TEST_P(SpoolDrain, DownThenDrainedExactlyOnce)
{
    const int max_in_flight = GetParam();
    Collector collector;
    collector.Answer(503);
    vxtest::TempDir spool;
    vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), spool.Path(),
        ", \"max_in_flight\": " + std::to_string(max_in_flight)), "p");
    plugin.Start();

    for (int i = 0; i < 40; i++) plugin.Queue(Body(i), { "a" });
    ASSERT_TRUE(log.WaitFor("p: a: " + collector.Url() + ": down, spooling payloads\n")) << log.Text();
    ASSERT_TRUE(vxtest::WaitUntil([&] { return ChannelStatus(plugin)["state"] == "down"; }));
    for (int i = 40; i < 80; i++) plugin.Queue(Body(i), { "a" });
    // Everything is on disk or being probed with: nothing waits in memory.
    ASSERT_TRUE(vxtest::WaitUntil([&] { return ChannelStatus(plugin)["spool"]["spooled"] == 80; }, 10s))
        << ChannelStatus(plugin).dump();
    EXPECT_EQ(ChannelStatus(plugin)["backlog_payloads"], 0);

    collector.Answer(200);
    // The live stream goes on while the spool drains.
    for (int i = 80; i < 160; i++) {
        plugin.Queue(Body(i), { "a" });
        if (i % 20 == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(collector.WaitForAccepted(Bodies(0, 160))) << log.Text();
    ASSERT_TRUE(vxtest::WaitUntil([&] { return Settled(plugin); }, 10s))
        << ChannelStatus(plugin).dump();
    plugin.Terminate();

    const std::vector<std::string> accepted = collector.Accepted();
    EXPECT_EQ(accepted.size(), 160u) << "accepted more than once";
    EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()), Bodies(0, 160));
    if (max_in_flight == 1) {
        EXPECT_TRUE(std::is_sorted(accepted.begin(), accepted.end()));
    }
    ExpectOneIdPerPayload(collector.Posts());
    EXPECT_EQ(log.Count(": down, spooling payloads\n"), 1u) << log.Text();
    EXPECT_EQ(log.Count("p: a: " + collector.Url() + ": up again, "), 1u) << log.Text();
    EXPECT_EQ(ChannelStatus(plugin)["state"], "up");
    EXPECT_EQ(Listing(spool.Path()), "") << log.Text();
}

// A collector that refuses a quarter of the posts at random: payloads that
// used up their tries go to the spool (and, one post at a time, the channel
// goes down and up again many times), the drain's reads and the failures of
// its posts interleave every way, and still every payload arrives exactly
// once and none is left on disk.
TEST_P(SpoolDrain, FlakyCollectorEverythingOnce)
{
    const int max_in_flight = GetParam();
    Collector collector;
    collector.FailShare(0.25);
    vxtest::TempDir spool;
    vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), spool.Path(),
        ", \"max_in_flight\": " + std::to_string(max_in_flight)), "p");
    plugin.Start();
    constexpr int payloads = 1500;
    for (int i = 0; i < payloads; i++) {
        plugin.Queue(Body(i), { "a" });
        if (i % 100 == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(collector.WaitForAccepted(Bodies(0, payloads), 60s))
        << collector.Accepted().size() << " accepted\n" << ChannelStatus(plugin).dump();
    ASSERT_TRUE(vxtest::WaitUntil([&] { return Settled(plugin); }, 10s))
        << ChannelStatus(plugin).dump();
    plugin.Terminate();
    const std::vector<std::string> accepted = collector.Accepted();
    EXPECT_EQ(accepted.size(), static_cast<size_t>(payloads)) << "accepted more than once";
    ExpectOneIdPerPayload(collector.Posts());
    // One post at a time goes down at each payload that used up its tries.
    if (max_in_flight == 1) {
        EXPECT_GT(log.Count(": down, spooling payloads\n"), 0u) << "the spool was not used";
    }
    EXPECT_EQ(Listing(spool.Path()), "") << log.Text();
}

INSTANTIATE_TEST_SUITE_P(InFlight, SpoolDrain, testing::Values(1, 4),
    [](const testing::TestParamInfo<int> &info) { return "max_in_flight_" + std::to_string(info.param); });
