// The lock on a spool folder: one process at a time puts right what a crash
// left there, and a replay never takes a running writer's files for
// leftovers.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "loopback_server.h"
#include "running_plugin.h"
#include "spool/folder_lock.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SpoolText(const std::string &channel, const std::string &body)
{
    const nlohmann::json head = { { "channel", channel }, { "flags", 1 }, { "length", body.size() } };
    return head.dump() + "\n" + body;
}

// Names in the folder other than the lock file, sorted.
std::vector<std::string> Names(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename() != htsFolderLock::name) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// flock belongs to the open file: a second holder is refused even in the
// same process, while the spools of one process share theirs.
TEST(FolderLock, OneHolderAtATimeAndOneLockPerProcess)
{
    vxtest::TempDir dir;
    const std::string folder = dir.Path().string();
    htsFolderLock first, second;
    ASSERT_EQ(first.Take(folder), 0);
    EXPECT_EQ(second.Take(folder), EWOULDBLOCK);
    first.Release();
    EXPECT_EQ(second.Take(folder), 0);
    second.Release();

    int error = 0;
    {
        std::shared_ptr<const htsFolderLock> a = htsShareFolderLock(folder, error);
        ASSERT_TRUE(a) << error;
        // Another spelling of the same folder is the same lock.
        const std::shared_ptr<const htsFolderLock> b = htsShareFolderLock(folder + "/.", error);
        EXPECT_EQ(a, b);
        EXPECT_EQ(first.Take(folder), EWOULDBLOCK);
        a.reset();
        EXPECT_EQ(first.Take(folder), EWOULDBLOCK) << "let go while another spool still held it";
    }
    EXPECT_EQ(first.Take(folder), 0) << "still held after its last holder let go";
    EXPECT_FALSE(htsShareFolderLock(folder, error));
    EXPECT_EQ(error, EWOULDBLOCK);
}

// The folder may have been prepared by someone else: a link at the lock's
// name is never followed, whether it points to a file or to nothing yet.
TEST(FolderLock, NeverOpensThroughALink)
{
    vxtest::TempDir dir, elsewhere;
    const fs::path existing = elsewhere.Write("precious", "untouched\n");
    const fs::path missing = elsewhere.Path() / "made-by-the-lock";
    for (const fs::path &target : { existing, missing }) {
        fs::remove(dir.Path() / htsFolderLock::name);
        fs::create_symlink(target, dir.Path() / htsFolderLock::name);
        htsFolderLock lock;
        EXPECT_EQ(lock.Take(dir.Path().string()), ELOOP) << target;
        int error = 0;
        EXPECT_FALSE(htsShareFolderLock(dir.Path().string(), error)) << target;
        EXPECT_EQ(error, ELOOP);
    }
    EXPECT_EQ(ReadFile(existing), "untouched\n");
    EXPECT_FALSE(fs::exists(missing));
}

namespace {

// A replay started on a folder whose lock is held.
struct HeldCase {
    std::string name;
    std::vector<std::string> options;
    bool let_go_when_waiting; // the holder lets go once the replay says it waits
    int exit_status;
    std::string line; // SPOOL stands for the folder
    size_t posts;
};

void PrintTo(const HeldCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReplayOfAHeldFolder : public ::testing::TestWithParam<HeldCase> { };

} // namespace

// What the holder is writing under a hidden name is not a crash's leftover
// to recover: a replay leaves the folder alone until the lock is let go.
TEST_P(ReplayOfAHeldFolder, TouchesNothingWhileHeld)
{
    const HeldCase &c = GetParam();
    vxtest::HttpServer server;
    server.Server().Post("/ok", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 200;
    }));
    server.Start();
    vxtest::TempDir spool, dir;
    const std::string folder = spool.Path().string();
    spool.Write("00000000000000000001-0000000000.spool", SpoolText("ok", "a"));
    // Whole, as a writer's file is just before its rename.
    spool.Write(".00000000000000000002-0000000000.spool.tmp", SpoolText("ok", "b"));
    const std::vector<std::string> before = Names(spool.Path());
    const std::string config = dir.Write("sink.json",
        nlohmann::json({ { "channels", { { "ok", { { "url", server.Url("/ok") } } } } } }).dump());

    htsFolderLock holder;
    ASSERT_EQ(holder.Take(folder), 0);
    std::vector<std::string> argv = { VX_VXSINK_PATH, "--replay", folder, "--plugin", VX_PLUGIN_PATH, "--config",
        config, "--tag", "r" };
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    vxtest::ChildProcess child(argv);
    child.CloseInput();
    if (c.let_go_when_waiting) {
        ASSERT_TRUE(child.WaitForStderr("vxsink: spool " + folder + " is held by another process, waiting up to",
            1, 30s)) << child.Stderr();
        EXPECT_EQ(Names(spool.Path()), before) << "touched while waiting";
        holder.Release();
    }
    const auto status = child.Wait(60s);
    const std::string log = child.Stderr();
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_EQ(*status, c.exit_status) << log;
    std::string line = c.line;
    if (const size_t at = line.find("SPOOL"); at != std::string::npos) line.replace(at, 5, folder);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(server.RequestCount(), c.posts) << log;
    if (c.posts == 0) EXPECT_EQ(Names(spool.Path()), before) << log;
    else EXPECT_TRUE(Names(spool.Path()).empty()) << log;
}

INSTANTIATE_TEST_SUITE_P(Holders, ReplayOfAHeldFolder,
    ::testing::Values(
        HeldCase { "RefusedAtOnce", {}, false, 1,
            "vxsink: spool SPOOL is held by another process (a running plug-in or replay), not replayed\n", 0 },
        HeldCase { "WaitRunsOut", { "--wait-lock", "1" }, false, 1,
            "vxsink: spool SPOOL is still held by another process after 1 s, not replayed\n", 0 },
        // Then the leftover is the holder's no more: recovered and sent.
        HeldCase { "GoesOnOnceLetGo", { "--wait-lock", "60" }, true, 0,
            "vxsink: replay: 2 sent, 0 kept, 0 skipped\n", 2 }),
    [](const ::testing::TestParamInfo<HeldCase> &info) { return info.param.name; });

namespace {

// A channel that gives every payload to its spool at once: nothing listens
// at its URL, and it neither retries nor drains.
std::string SpoolingConfig(const fs::path &spool)
{
    return nlohmann::json({ { "delivery", "parallel" },
                              { "channels",
                                  { { "c", { { "url", "http://127.0.0.1:" + std::to_string(vxtest::UnusedLoopbackPort()) + "/c" },
                                               { "retries", 0 }, { "spool_dir", spool.string() },
                                               { "spool_drain", false } } } } } })
        .dump();
}

uint64_t Spooled(vxtest::RunningPlugin &plugin)
{
    nlohmann::json status;
    plugin.Sink().GetStatus(status);
    const nlohmann::json &spooled = status["channels"]["c"]["spool"]["spooled"];
    return spooled.is_number_unsigned() ? spooled.get<uint64_t>() : 0;
}

size_t SpoolFileCount(const fs::path &dir)
{
    size_t count = 0;
    for (const std::string &name : Names(dir))
        if (name.ends_with(".spool")) count++;
    return count;
}

class SpoolFolderLock : public vxtest::PluginFixture<> { };

} // namespace

// A replay run while the plug-in spools to the folder is refused and leaves
// its files alone; once the instance has stopped, the same replay sends them.
TEST_F(SpoolFolderLock, ReplayWaitsForTheRunningPlugin)
{
    vxtest::TempDir spool, dir;
    vxtest::HttpServer collector;
    collector.Start();
    const std::string config = dir.Write("replay.json",
        nlohmann::json({ { "channels", { { "c", { { "url", collector.Url("/c") } } } } } }).dump());
    const auto replay = [&] {
        vxtest::ChildProcess child({ VX_VXSINK_PATH, "--replay", spool.Path().string(), "--plugin", VX_PLUGIN_PATH,
            "--config", config, "--tag", "r" });
        child.CloseInput();
        const auto status = child.Wait(60s);
        return std::make_pair(status.value_or(-1), child.Stderr());
    };

    vxtest::RunningPlugin plugin(SpoolingConfig(spool.Path()));
    plugin.Start();
    for (int i = 0; i < 3; i++) plugin.Queue("{\"n\":" + std::to_string(i) + "}", { "c" });
    ASSERT_TRUE(vxtest::WaitUntil([&] { return Spooled(plugin) == 3; }, 30s)) << log.Text();
    const std::vector<std::string> before = Names(spool.Path());

    const auto [refused, refused_log] = replay();
    EXPECT_EQ(refused, 1) << refused_log;
    EXPECT_NE(refused_log.find("vxsink: spool " + spool.Path().string() +
                  " is held by another process (a running plug-in or replay), not replayed\n"),
        std::string::npos)
        << refused_log;
    EXPECT_EQ(Names(spool.Path()), before);
    EXPECT_EQ(collector.RequestCount(), 0u);

    plugin.Terminate();
    const auto [sent, sent_log] = replay();
    EXPECT_EQ(sent, 0) << sent_log;
    EXPECT_NE(sent_log.find("vxsink: replay: 3 sent, 0 kept, 0 skipped\n"), std::string::npos) << sent_log;
    EXPECT_EQ(collector.RequestCount(), 3u);
    EXPECT_EQ(log.Count("cannot write spool"), 0u) << log.Text();
}

// Started on a folder another process holds, the plug-in leaves that
// process's files under hidden names where they are (they may be half
// written right now), says so once, and spools its own payloads; it takes
// the lock once the holder lets go, so a later replay is refused.
TEST_F(SpoolFolderLock, PluginLeavesAnotherHoldersFilesAlone)
{
    vxtest::TempDir spool;
    const fs::path whole = spool.Path() / ".00000000000000000001-0000000000.spool.tmp";
    const fs::path cut = spool.Path() / ".00000000000000000002-0000000000.spool.tmp";
    spool.Write(whole.filename().string(), SpoolText("c", "{}"));
    spool.Write(cut.filename().string(), "{\"channel\":\"c\",\"fla");
    htsFolderLock holder;
    ASSERT_EQ(holder.Take(spool.Path().string()), 0);

    vxtest::RunningPlugin plugin(SpoolingConfig(spool.Path()));
    plugin.Start();
    for (int i = 0; i < 2; i++) plugin.Queue("{\"n\":" + std::to_string(i) + "}", { "c" });
    ASSERT_TRUE(vxtest::WaitUntil([&] { return Spooled(plugin) == 2; }, 30s)) << log.Text();
    EXPECT_EQ(log.Count("http-test: spool " + spool.Path().string() +
                  " is held by another process, leftovers not recovered\n"),
        1u)
        << log.Text();
    EXPECT_EQ(ReadFile(whole), SpoolText("c", "{}"));
    EXPECT_EQ(ReadFile(cut), "{\"channel\":\"c\",\"fla");
    EXPECT_EQ(SpoolFileCount(spool.Path()), 2u) << testing::PrintToString(Names(spool.Path()));
    EXPECT_EQ(log.Count("moved aside"), 0u) << log.Text();
    EXPECT_EQ(log.Count("cannot write spool"), 0u) << log.Text();

    holder.Release();
    // It tries again when it next uses the folder, at most once a second.
    htsFolderLock probe;
    bool taken = false;
    for (int n = 2; n < 200 && !taken; n++) {
        plugin.Queue("{\"n\":" + std::to_string(n) + "}", { "c" });
        std::this_thread::sleep_for(100ms);
        taken = probe.Take(spool.Path().string()) == EWOULDBLOCK;
        probe.Release();
    }
    EXPECT_TRUE(taken) << "the plug-in never took the lock let go";
    plugin.Delete();
    EXPECT_EQ(probe.Take(spool.Path().string()), 0);
}
