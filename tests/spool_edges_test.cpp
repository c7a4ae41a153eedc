// A drained spool at its edges: a folder at its bound or that cannot be
// written, and what the lines then say. Every payload carries its own body
// as an id, counted at a real collector on loopback.
#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "running_plugin.h"
#include "spool/spool_file.h"
#include "spool_drain.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace vxtest::drain;

namespace {

class SpoolEdges : public vxtest::PluginFixture<testing::Test> { };

} // namespace

// "up again, N payloads spooled while down" counts the files written, not
// the payloads handed to the spool: a folder at its bound keeps only some.
TEST_F(SpoolEdges, UpAgainCountsTheFilesWritten)
{
    Collector collector;
    vxtest::TempDir spool;
    vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), spool.Path(), ", \"spool_max_bytes\": 3000"), "p");
    plugin.Start();
    // Up, and its folder read once: what follows is posted, not queued
    // behind files the folder might hold.
    plugin.Queue(Body(1000), { "a" });
    ASSERT_TRUE(collector.WaitForAccepted(Bodies(1000, 1001))) << log.Text();
    ASSERT_TRUE(vxtest::WaitUntil([&] { return Settled(plugin); })) << ChannelStatus(plugin).dump();
    const unsigned before = ChannelStatus(plugin)["spool"]["spooled"];
    collector.Answer(503);
    for (int i = 0; i < 60; i++) plugin.Queue(Body(i), { "a" });
    ASSERT_TRUE(vxtest::WaitUntil([&] {
        const nlohmann::json s = ChannelStatus(plugin)["spool"];
        return s["spooled"].get<unsigned>() + s["lost"]["spool_full"].get<unsigned>() >= 60;
    })) << ChannelStatus(plugin).dump();
    EXPECT_EQ(log.Count(": down, spooling payloads"), 1u) << log.Text();
    const unsigned written = ChannelStatus(plugin)["spool"]["spooled"].get<unsigned>() - before;
    ASSERT_LT(written, 40u) << "the bound kept most out";

    collector.Answer(200);
    ASSERT_TRUE(log.WaitFor("p: a: " + collector.Url() + ": up again, ")) << log.Text();
    const std::regex line("up again, ([0-9]+) payloads spooled while down");
    std::smatch match;
    const std::string text = log.Text();
    ASSERT_TRUE(std::regex_search(text, match, line)) << text;
    EXPECT_EQ(std::stoul(match[1].str()), written) << text;
}

// A spool that cannot be written (its folder under a regular file) takes
// nothing: the channel does not go down onto it, and each payload gets its
// tries as without a spool.
TEST_F(SpoolEdges, UnwritableSpoolNeverTakesAChannelDown)
{
    Collector collector;
    collector.Answer(503);
    vxtest::TempDir dir;
    const std::string file = dir.Write("file", "not a folder");
    vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), fs::path(file) / "spool"), "p");
    plugin.Start();
    for (int i = 0; i < 4; i++) plugin.Queue(Body(i), { "a" });
    // "retries": 1: two tries each.
    ASSERT_TRUE(vxtest::WaitUntil([&] { return collector.Posts().size() >= 8; })) << log.Text();
    ASSERT_TRUE(log.WaitFor("giving up after 2 attempts", 4)) << log.Text();
    EXPECT_EQ(collector.Posts().size(), 8u);
    EXPECT_EQ(log.Count("down, spooling payloads"), 0u) << log.Text();
    EXPECT_EQ(ChannelStatus(plugin)["state"], "up");
}

// A reload that moves the channel's spool to another folder drains the
// earlier folder too, oldest first, with one line when it starts and one
// when it is done; nothing is left there.
TEST_F(SpoolEdges, ReloadToAnotherFolderDrainsTheEarlierOne)
{
    Collector collector;
    collector.Answer(503);
    vxtest::TempDir first, second;
    vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), first.Path()), "p");
    plugin.Start();
    for (int i = 0; i < 20; i++) plugin.Queue(Body(i), { "a" });
    ASSERT_TRUE(vxtest::WaitUntil([&] { return SpoolFileCount(first.Path()) == 20; })) << log.Text();

    plugin.WriteConfig(DrainConfig(collector.Url(), second.Path()));
    plugin.Reload();
    ASSERT_TRUE(log.WaitFor("p: a: " + collector.Url() + ": draining the earlier spool folder " +
        first.Path().string() + "\n")) << log.Text();
    collector.Answer(200);
    for (int i = 20; i < 30; i++) plugin.Queue(Body(i), { "a" });
    ASSERT_TRUE(collector.WaitForAccepted(Bodies(0, 30))) << log.Text();
    ASSERT_TRUE(log.WaitFor("p: a: " + collector.Url() + ": earlier spool folder " + first.Path().string() +
        " drained\n")) << log.Text();
    // Files delivered go on the spool's thread, after their answers.
    EXPECT_TRUE(vxtest::WaitUntil([&] { return SpoolFileCount(first.Path()) == 0; })) << Listing(first.Path());
    const std::vector<std::string> accepted = collector.Accepted();
    EXPECT_EQ(accepted.size(), 30u) << "accepted more than once";
}

// A folder at its bound while the collector answers: with one post in flight
// the live payloads go through the spool behind the files it holds, and the
// folder that cannot take them hands them back to be sent from memory. Every
// payload arrives, none is counted lost, and the log does not flip between
// "spool full" and "accepting again" as drained files free room.
TEST_F(SpoolEdges, FullFolderInOrderLosesNothingWhileTheCollectorAnswers)
{
    constexpr int on_disk = 140, live = 300;
    constexpr uint64_t bound = 150000;
    const std::string pad(1000, 'x');
    auto body = [&pad](int n) { return Body(n) + pad; };
    Collector collector;
    vxtest::TempDir spool;
    uint64_t used = 0;
    for (int n = 0; n < on_disk; n++) {
        htsSpoolHead h;
        h.channel = "a";
        h.flags = vxPlugin::FORMAT_JSON;
        h.when_ms = 1;
        h.length = body(n).size();
        const std::string text = htsSpoolHeadLine(h) + body(n);
        char name[64];
        snprintf(name, sizeof(name), "%020d-%010d.spool", 1, n);
        std::ofstream(spool.Path() / name, std::ios::binary) << text;
        used += text.size();
    }
    ASSERT_GT(used + 20 * body(0).size(), bound) << "the live payloads cannot all fit";
    vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), spool.Path(),
        ", \"spool_max_bytes\": " + std::to_string(bound) + ", \"max_in_flight\": 1"), "p");
    plugin.Start();
    for (int n = on_disk; n < on_disk + live; n++) {
        plugin.Queue(body(n), { "a" });
        if (n % 50 == 0) std::this_thread::sleep_for(20ms);
    }
    std::set<std::string> wanted;
    for (int n = 0; n < on_disk + live; n++) wanted.insert(body(n));
    EXPECT_TRUE(collector.WaitForAccepted(wanted, 60s)) << log.Text();
    const std::vector<std::string> got = collector.Accepted();
    size_t missing = 0;
    for (const std::string &b : wanted)
        if (std::find(got.begin(), got.end(), b) == got.end()) missing++;
    EXPECT_EQ(missing, 0u) << "of " << wanted.size();
    ExpectOneIdPerPayload(collector.Posts());
    const nlohmann::json figures = ChannelStatus(plugin)["spool"];
    EXPECT_EQ(figures["lost"]["spool_full"], 0u) << figures.dump();
    EXPECT_LE(log.Count("spool full"), 1u) << log.Text();
    EXPECT_LE(log.Count("accepting again"), 1u) << log.Text();
    EXPECT_TRUE(vxtest::WaitUntil([&] { return Settled(plugin); })) << ChannelStatus(plugin).dump();
}
