// The spool of parallel delivery: what an outage, a stop or a full or
// unwritable folder leaves in it, and that a replay delivers each payload in
// it once.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include <gtest/gtest.h>

#include "parallel_retry.h"
#include "running_plugin.h"
#include "spool/folder_lock.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using namespace vxtest::retry;

// The spool's files: whole ones under their final names, in the order the
// payloads were given up.
std::vector<fs::path> SpoolFiles(const fs::path &dir)
{
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename() != htsFolderLock::name) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An outage with a spool: every payload given up lands there whole, with
// its channel, flags and error, in order; the sibling channel is served on.
TEST_F(ParallelRetry, OutageFillsTheSpoolInOrder)
{
    ScriptedServer down({ { "*", std::vector<std::string>(10, ScriptedServer::Status(503)) } });
    vxtest::HttpServer sibling;
    sibling.Start();
    vxtest::TempDir spool;
    // Without the drain, so that every payload is given up in turn rather
    // than spooled once the channel is down.
    vxtest::RunningPlugin plugin(Config(Channel("a", down.server.Url("/a"),
        "\"retries\": 1, \"retry_backoff_ms\": 1, \"spool_drain\": false, \"spool_dir\": \"" +
            spool.Path().string() + "\"") + ", " +
        Channel("s", sibling.Url("/s"))), "p");
    plugin.Start();

    for (int i = 0; i < 20; i++) plugin.Queue(std::to_string(i), { "a", "s" }, vxPlugin::FORMAT_MSGPACK);
    ASSERT_TRUE(log.WaitFor("giving up", 20));
    ASSERT_TRUE(sibling.WaitForRequests(20));
    plugin.Terminate();

    auto files = SpoolFiles(spool.Path());
    ASSERT_EQ(files.size(), 20u);
    for (int i = 0; i < 20; i++) {
        const std::string text = ReadFile(files[static_cast<size_t>(i)]);
        const size_t eol = text.find('\n');
        ASSERT_NE(eol, std::string::npos);
        auto head = nlohmann::json::parse(text.substr(0, eol));
        EXPECT_EQ(head["channel"], "a");
        EXPECT_EQ(head["flags"], static_cast<uint32_t>(vxPlugin::FORMAT_MSGPACK));
        EXPECT_EQ(head["error"], "HTTP: 503");
        EXPECT_EQ(text.substr(eol + 1), std::to_string(i));
    }
    EXPECT_EQ(log.Count("spool full") + log.Count("cannot write spool"), 0u) << log.Text();
}

// What an outage spooled comes back through a replay exactly once: a post
// that fails again stays for the next run, and the retries and spool of the
// file do not apply to the replay's own posts.
TEST_F(ParallelRetry, ReplayDeliversEverySpooledPayloadOnce)
{
    vxtest::TempDir spool;
    const std::string spool_key = "\"spool_dir\": \"" + spool.Path().string() + "\"";
    {
        // The files wait for the replay: no drain of the plug-in's own.
        ScriptedServer down({ { "*", std::vector<std::string>(10, ScriptedServer::Status(503)) } });
        vxtest::RunningPlugin plugin(Config(Channel("a", down.server.Url("/a"),
            "\"retries\": 1, \"retry_backoff_ms\": 1, \"spool_drain\": false, " + spool_key) + ", " +
            Channel("b", down.server.Url("/b"), "\"spool_drain\": false, " + spool_key)), "p");
        plugin.Start();
        for (int i = 0; i < 30; i++) plugin.Queue(std::to_string(i), { i % 3 == 0 ? "b" : "a" });
        ASSERT_TRUE(log.WaitFor("giving up", 30));
        plugin.Terminate();
    }
    ASSERT_EQ(SpoolFiles(spool.Path()).size(), 30u);

    // "5" and "12" fail once more on the first replay.
    ScriptedServer up({ { "5", { ScriptedServer::Status(503) } }, { "12", { ScriptedServer::Status(500) } } });
    vxtest::TempDir dir;
    const std::string config = dir.Write("sink.json", "// replayed\n" + Config(Channel("a", up.server.Url("/a"),
        "\"retries\": 5, " + spool_key) + ", " + Channel("b", up.server.Url("/b"))));
    auto replay = [&] {
        vxtest::ChildProcess child({ VX_VXSINK_PATH, "--replay", spool.Path().string(), "--plugin",
            VX_PLUGIN_PATH, "--config", config, "--tag", "r" });
        child.CloseInput();
        auto status = child.Wait(30s);
        return std::make_pair(status, child.Stderr());
    };
    auto [first, first_log] = replay();
    EXPECT_EQ(first, 1) << first_log;
    EXPECT_NE(first_log.find("vxsink: replay: 28 sent, 2 kept, 0 skipped\n"), std::string::npos) << first_log;
    EXPECT_EQ(SpoolFiles(spool.Path()).size(), 2u);
    EXPECT_EQ(up.server.RequestCount(), 30u);

    auto [second, second_log] = replay();
    EXPECT_EQ(second, 0) << second_log;
    EXPECT_NE(second_log.find("vxsink: replay: 2 sent, 0 kept, 0 skipped\n"), std::string::npos) << second_log;
    EXPECT_TRUE(SpoolFiles(spool.Path()).empty());

    // Every payload arrived once, and each channel's in the order it was
    // spooled: those that failed again came last.
    std::vector<std::string> delivered = up.Delivered();
    ASSERT_EQ(delivered.size(), 30u);
    // They belong to different channels, whose give-ups (and so their
    // places in the spool) may come in either order.
    EXPECT_EQ((std::set<std::string>{ delivered[28], delivered[29] }), (std::set<std::string>{ "5", "12" }));
    for (int channel = 0; channel < 2; channel++) {
        std::vector<int> seen;
        for (size_t i = 0; i < 28; i++) {
            const int n = std::stoi(delivered[i]);
            if ((n % 3 == 0) == (channel == 0)) seen.push_back(n);
        }
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    }
    std::sort(delivered.begin(), delivered.end());
    std::vector<std::string> expected = Numbered(0, 30);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(delivered, expected);
}

// A stop spools what waits and what was cut off in flight. The spool is not
// drained: a draining channel with one place would put the payloads on disk
// behind the folder's first read and post them from there, each failed one
// again at once, rather than keep them waiting in memory.
TEST_F(ParallelRetry, StopSpoolsWhatWaits)
{
    ScriptedServer slow({ { "*", { ScriptedServer::Status(503, "Retry-After: 60\r\n") } } });
    vxtest::TempDir spool;
    vxtest::RunningPlugin plugin(Config(Channel("a", slow.server.Url("/a"),
        "\"retries\": 1, \"retry_backoff_max_ms\": 60000, \"spool_drain\": false, \"spool_dir\": \"" +
            spool.Path().string() + "\"")), "p");
    plugin.Start();
    for (int i = 0; i < 4; i++) plugin.Queue(std::to_string(i), { "a" });
    ASSERT_TRUE(log.WaitFor(HttpLine(503)));
    std::this_thread::sleep_for(50ms);
    plugin.Terminate();
    auto files = SpoolFiles(spool.Path());
    ASSERT_EQ(files.size(), 4u) << log.Text();
    for (int i = 0; i < 4; i++) {
        const std::string text = ReadFile(files[static_cast<size_t>(i)]);
        EXPECT_EQ(text.substr(text.find('\n') + 1), std::to_string(i));
    }
}

// A spool at its bound, or one that cannot be written, loses the payload
// with one line per episode, and delivery goes on.
TEST_F(ParallelRetry, FullOrUnwritableSpool)
{
    vxtest::TempDir dir;
    const std::string file = dir.Write("plain", "x");
    fs::create_directory(dir.Path() / "small");
    ScriptedServer down({ { "*", std::vector<std::string>(100, ScriptedServer::Status(500)) } });
    vxtest::HttpServer sibling;
    sibling.Start();
    vxtest::RunningPlugin plugin(Config(
        Channel("full", down.server.Url("/f"), "\"retries\": 0, \"spool_drain\": false, \"spool_max_bytes\": 400, "
            "\"spool_dir\": \"" + (dir.Path() / "small").string() + "\"") + ", " +
        Channel("broken", down.server.Url("/b"), "\"spool_drain\": false, \"spool_dir\": \"" + file + "/sub\"") + ", " +
        Channel("s", sibling.Url("/s"))), "p");
    plugin.Start();

    const std::string body(99, 'b');
    for (int i = 0; i < 10; i++) plugin.Queue(body, { "full", "broken", "s" });
    ASSERT_TRUE(sibling.WaitForRequests(10));
    ASSERT_TRUE(log.WaitFor("giving up", 20));
    plugin.Terminate();

    EXPECT_EQ(log.Count("p: full: " + down.server.Url("/f") + ": spool full, dropping payloads\n"), 1u) << log.Text();
    EXPECT_EQ(log.Count("p: broken: cannot write spool " + file + "/sub: "), 1u) << log.Text();
    // Each file holds a head of about 80 bytes and the body.
    const auto files = SpoolFiles(dir.Path() / "small");
    EXPECT_GE(files.size(), 1u);
    EXPECT_LE(files.size(), 3u);
    uint64_t total = 0;
    for (const auto &f : files) total += fs::file_size(f);
    EXPECT_LE(total, 400u);
}

} // namespace
