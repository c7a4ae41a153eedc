// A channel's spool across runs of the plug-in: what one run left is sent by
// the next as soon as it has loaded (also after a kill), kept while the drain
// is off, and replayed with the ids it was spooled with.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "child_process.h"
#include "loopback_server.h"
#include "running_plugin.h"
#include "spool_drain.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace vxtest::drain;

namespace {

class SpoolDrainRuns : public vxtest::PluginFixture<> { };

} // namespace

// Files an earlier run left are sent by the next one as soon as it has
// loaded, oldest first, with the ids they were spooled with; files kept as
// rejected wait until a reload changes the channel.
TEST_F(SpoolDrainRuns, StartUpDrainAndRejectedAfterAChange)
{
    vxtest::TempDir spool;
    Collector collector;
    std::map<std::string, std::string> ids;
    {
        // 401: refused for good, kept as rejected; then 503 until the end.
        collector.Answer(401);
        vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), spool.Path()), "p");
        plugin.Start();
        // Until its first read of the folder answers, a channel with one
        // place sends what it is given through the spool, behind what the
        // folder may hold: counted by the files, not by the puts.
        for (int i = 0; i < 3; i++) plugin.Queue(Body(i), { "a" });
        ASSERT_TRUE(vxtest::WaitUntil([&] { return ChannelStatus(plugin)["spool"]["rejected"] == 3; }));
        collector.Answer(503);
        for (int i = 3; i < 30; i++) plugin.Queue(Body(i), { "a" });
        ASSERT_TRUE(vxtest::WaitUntil([&] { return ChannelStatus(plugin)["spool"]["files"] == 30; }));
        plugin.Terminate();
        EXPECT_EQ(ChannelStatus(plugin)["spool"]["rejected"], 3) << ChannelStatus(plugin).dump();
        EXPECT_EQ(ChannelStatus(plugin)["state"], "down");
        ids = SpooledIds(spool.Path());
        ASSERT_EQ(ids.size(), 30u);
    }

    collector.Answer(200);
    const size_t before = collector.Posts().size();
    vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), spool.Path()), "q");
    plugin.Start();
    ASSERT_TRUE(collector.WaitForAccepted(Bodies(3, 30))) << log.Text();
    ASSERT_TRUE(vxtest::WaitUntil([&] { return ChannelStatus(plugin)["spool"]["files"] == 3; }))
        << ChannelStatus(plugin).dump();
    EXPECT_EQ(ChannelStatus(plugin)["spool"]["rejected"], 3) << ChannelStatus(plugin).dump();
    const std::vector<Collector::Post> posts = collector.Posts();
    std::vector<std::string> drained;
    for (size_t i = before; i < posts.size(); i++) {
        drained.push_back(posts[i].body);
        EXPECT_EQ(posts[i].id, ids[posts[i].body]) << posts[i].body;
    }
    const std::set<std::string> expected = Bodies(3, 30);
    EXPECT_EQ(drained, std::vector<std::string>(expected.begin(), expected.end()));

    // Rejected files stay through a reload that changes nothing.
    plugin.Reload();
    ASSERT_TRUE(vxtest::WaitUntil([&] {
        nlohmann::json status;
        plugin.Sink().GetStatus(status);
        return status["configuration"]["loads"] == 2;
    }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(collector.Posts().size(), posts.size());

    plugin.WriteConfig(DrainConfig(collector.Url(), spool.Path(), ", \"timeout_transfer\": 20"));
    plugin.Reload();
    ASSERT_TRUE(collector.WaitForAccepted(Bodies(0, 30))) << log.Text();
    ASSERT_TRUE(vxtest::WaitUntil([&] { return Settled(plugin); }));
    plugin.Terminate();
    const std::vector<std::string> accepted = collector.Accepted();
    EXPECT_EQ(accepted.size(), 30u);
    ExpectOneIdPerPayload(collector.Posts());
    EXPECT_EQ(ChannelStatus(plugin)["spool"]["drained"], 30) << ChannelStatus(plugin).dump();
    EXPECT_EQ(ChannelStatus(plugin)["spool"]["rejected"], 0);
}

// A second run with "spool_drain": false leaves the files to a replay.
TEST_F(SpoolDrainRuns, DrainOffKeepsTheFiles)
{
    vxtest::TempDir spool;
    Collector collector;
    collector.Answer(503);
    {
        vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), spool.Path()), "p");
        plugin.Start();
        for (int i = 0; i < 5; i++) plugin.Queue(Body(i), { "a" });
        ASSERT_TRUE(vxtest::WaitUntil([&] { return ChannelStatus(plugin)["spool"]["spooled"] == 5; }));
        plugin.Terminate();
    }
    collector.Answer(200);
    const size_t before = collector.Posts().size();
    vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), spool.Path(), ", \"spool_drain\": false"), "q");
    plugin.Start();
    plugin.Queue(Body(5), { "a" });
    ASSERT_TRUE(collector.WaitForAccepted({ Body(5) }));
    std::this_thread::sleep_for(200ms);
    plugin.Terminate();
    EXPECT_EQ(collector.Posts().size(), before + 1);
    EXPECT_EQ(SpoolFileCount(spool.Path()), 5u);
}

#ifdef VX_VXSINK_PATH

// vxsink killed with SIGKILL during an outage, then started again with the
// collector back: every payload that reached the spool is delivered, each
// with the id it was spooled with, and what is missing is only what the
// killed process had not written to disk yet: with one post in flight,
// payloads later than every file. A payload sent twice carries one id.
TEST(SpoolDrainKill, EverythingOnDiskIsDeliveredAfterAKill)
{
    Collector collector;
    collector.Answer(503);
    vxtest::TempDir dir;
    const fs::path spool = dir.Path() / "spool";
    const std::string conf = dir.Write("sink.json", DrainConfig(collector.Url(), spool));
    constexpr int fed = 600;
    std::map<std::string, std::string> ids;
    {
        vxtest::ChildProcess sink({ VX_VXSINK_PATH, "--plugin", VX_PLUGIN_PATH, "--config", conf, "--channel", "a",
            "--tag", "k" });
        std::string first;
        for (int i = 0; i < 100; i++) first += Body(i) + "\n";
        ASSERT_TRUE(sink.Write(first));
        ASSERT_TRUE(sink.WaitForStderr("k: a: " + collector.Url() + ": down, spooling payloads\n")) << sink.Stderr();
        // Killed while the rest still comes in.
        for (int i = 100; i < fed; i++) {
            ASSERT_TRUE(sink.Write(Body(i) + "\n"));
            if (i == 400) {
                ASSERT_TRUE(vxtest::WaitUntil([&] { return SpoolFileCount(spool) >= 200; }, 20s));
                sink.Signal(SIGKILL);
                break;
            }
        }
        EXPECT_EQ(sink.Wait(10s), 128 + SIGKILL);
        ids = SpooledIds(spool);
    }
    ASSERT_GE(ids.size(), 200u);
    const std::string last_on_disk = ids.rbegin()->first;
    std::set<std::string> accepted_before;
    for (const Collector::Post &p : collector.Posts())
        if (p.answer == 200) accepted_before.insert(p.body);

    collector.Answer(200);
    vxtest::ChildProcess sink({ VX_VXSINK_PATH, "--plugin", VX_PLUGIN_PATH, "--config", conf, "--channel", "a",
        "--tag", "k" });
    std::set<std::string> on_disk;
    for (const auto &[body, id] : ids) on_disk.insert(body);
    EXPECT_TRUE(collector.WaitForAccepted(on_disk)) << sink.Stderr();
    ASSERT_TRUE(vxtest::WaitUntil([&] { return SpoolFileCount(spool) == 0; }, 20s)) << sink.Stderr();
    sink.CloseInput();
    EXPECT_EQ(sink.Wait(20s), 0) << sink.Stderr();

    for (const Collector::Post &p : collector.Posts())
        if (ids.count(p.body) != 0 && p.answer == 200) {
            EXPECT_EQ(p.id, ids[p.body]) << p.body;
        }
    ExpectOneIdPerPayload(collector.Posts());
    const std::vector<std::string> accepted = collector.Accepted();
    const std::set<std::string> delivered(accepted.begin(), accepted.end());
    for (int i = 0; i < fed; i++) {
        const std::string body = Body(i);
        if (delivered.count(body) == 0) {
            EXPECT_GT(body, last_on_disk) << "lost from before the last file";
        }
    }
    EXPECT_GE(delivered.size(), ids.size());
}

#endif

#ifdef VX_VXSINK_PATH

// vxsink --replay sends each file with the id it was spooled with, and puts
// right what a crash left as the plug-in's start-up does: a whole hidden file
// is sent, a cut one is moved aside with a line.
TEST_F(SpoolDrainRuns, ReplaySendsTheStoredIdsAndRecoversLeftovers)
{
    vxtest::TempDir spool;
    Collector collector;
    collector.Answer(503);
    {
        vxtest::RunningPlugin plugin(DrainConfig(collector.Url(), spool.Path(), ", \"spool_drain\": false"), "p");
        plugin.Start();
        for (int i = 0; i < 4; i++) plugin.Queue(Body(i), { "a" });
        ASSERT_TRUE(vxtest::WaitUntil([&] { return ChannelStatus(plugin)["spool"]["spooled"] == 4; }));
        plugin.Terminate();
    }
    const std::map<std::string, std::string> ids = SpooledIds(spool.Path());
    ASSERT_EQ(ids.size(), 4u);
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(spool.Path())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    // The last file's rename was lost; another was cut short while written.
    const fs::path hidden = spool.Path() / ("." + files.back().filename().string() + ".tmp");
    fs::rename(files.back(), hidden);
    const std::string cut_name = ".99999999999999999999-0000000000.spool.tmp";
    { std::ofstream(spool.Path() / cut_name) << "{\"channel\":\"a\",\"flags\":1,\"length\":50}\nshort"; }

    collector.Answer(200);
    const size_t before = collector.Posts().size();
    vxtest::TempDir dir;
    const std::string config = dir.Write("replay.json", DrainConfig(collector.Url(), spool.Path()));
    vxtest::ChildProcess child({ VX_VXSINK_PATH, "--replay", spool.Path().string(), "--plugin", VX_PLUGIN_PATH,
        "--config", config, "--tag", "r" });
    child.CloseInput();
    EXPECT_EQ(child.Wait(30s), 0) << child.Stderr();
    // The file moved aside waits for an operator.
    EXPECT_EQ(child.StderrCount("vxsink: replay: 4 sent, 0 kept, 1 skipped\n"), 1u) << child.Stderr();
    EXPECT_EQ(child.StderrCount(cut_name + " moved aside as "), 1u) << child.Stderr();

    const std::vector<Collector::Post> posts = collector.Posts();
    ASSERT_EQ(posts.size(), before + 4);
    for (size_t i = before; i < posts.size(); i++) EXPECT_EQ(posts[i].id, ids.at(posts[i].body)) << posts[i].body;
    ExpectOneIdPerPayload(posts);
}

#endif

// Serial delivery gives each payload an id too: one for all of its
// channels, another for the next payload; a channel without the variable
// sends its cached headers unchanged.
TEST_F(SpoolDrainRuns, PayloadIdInSerialDelivery)
{
    Collector collector;
    auto channel = [&](const char *name, const std::string &value) {
        return std::string("\"") + name + "\": { \"url\": \"" + collector.server.Url(std::string("/") + name) +
            "\", \"headers\": { \"X-Payload-Id\": \"" + value + "\" } }";
    };
    vxtest::RunningPlugin plugin("{ \"channels\": { " + channel("a", "${payload_id}") + ", " +
        channel("b", "id-${payload_id}") + ", " + channel("c", "fixed") + " } }", "s");
    plugin.Start();
    plugin.Queue("one", { "a", "b", "c" });
    plugin.Queue("two", { "a", "b", "c" });
    ASSERT_TRUE(collector.WaitForAccepted({ "one", "two" }));
    ASSERT_TRUE(vxtest::WaitUntil([&] { return collector.Posts().size() == 6; }));
    plugin.Terminate();
    std::map<std::string, std::vector<std::string>> ids;
    for (const Collector::Post &p : collector.Posts()) ids[p.body].push_back(p.id);
    for (const char *body : { "one", "two" }) {
        // Channels are posted in name order.
        ASSERT_EQ(ids[body].size(), 3u);
        EXPECT_EQ(ids[body][0].size(), 33u) << ids[body][0];
        EXPECT_EQ(ids[body][1], "id-" + ids[body][0]);
        EXPECT_EQ(ids[body][2], "fixed");
    }
    EXPECT_NE(ids["one"][0], ids["two"][0]);
}
