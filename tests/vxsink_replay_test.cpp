#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "child_process.h"
#include "loopback_server.h"
#include "spool/folder_lock.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A spool folder as the replay meets it; `outside` is a folder beside it for
// what links may point to.
struct ReplayCase {
    std::string name;
    void (*arrange)(const fs::path &spool, const fs::path &outside);
    std::string summary;
    int exit_status;
    size_t posts;           // requests the collector received
    size_t left_in_spool;   // entries still in the spool folder afterwards
    std::string line = "";  // a line the log holds, when not empty
};

void PrintTo(const ReplayCase &c, std::ostream *os)
{
    *os << c.name;
}

// A channel whose name holds a NUL, beside one that works.
const std::string nul_channel = std::string("a\0b", 3);

std::string SpoolText(const std::string &channel, uint64_t flags, const std::string &body)
{
    nlohmann::json head = { { "channel", channel }, { "flags", flags }, { "length", body.size() } };
    return head.dump() + "\n" + body;
}

// As the plug-in writes it now, with the checksum of `body`; `on_disk` is what
// the disk holds after it.
std::string CheckedSpoolText(const std::string &body, const std::string &on_disk)
{
    const uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size())));
    nlohmann::json head = { { "channel", "ok" }, { "crc32", crc }, { "flags", 1 }, { "length", body.size() } };
    return head.dump() + "\n" + on_disk;
}

void Write(const fs::path &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// What the folder holds, less the lock file the replay leaves.
size_t Entries(const fs::path &dir)
{
    size_t count = 0;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename() != htsFolderLock::name) count++;
    return count;
}

class VxsinkReplay : public ::testing::TestWithParam<ReplayCase>
{
};

TEST_P(VxsinkReplay, DecidesEachFileFromTheChannelsOwnFigures)
{
    const ReplayCase &c = GetParam();
    vxtest::HttpServer server;
    server.Server().Post("/ok", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 200;
    }));
    server.Server().Post("/fail", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 503;
    }));
    server.Start();

    vxtest::TempDir spool, outside, dir;
    c.arrange(spool.Path(), outside.Path());
    std::string line = c.line;
    if (const size_t at = line.find("SPOOL"); at != std::string::npos) line.replace(at, 5, spool.Path().string());
    nlohmann::json config = { { "channels",
        { { "ok", { { "url", server.Url("/ok") } } }, { nul_channel, { { "url", server.Url("/fail") } } } } } };
    const std::string config_path = dir.Write("sink.json", config.dump());

    vxtest::ChildProcess child({ VX_VXSINK_PATH, "--replay", spool.Path().string(), "--plugin", VX_PLUGIN_PATH,
        "--config", config_path, "--tag", "r" });
    child.CloseInput();
    const auto status = child.Wait(60s);
    const std::string log = child.Stderr();
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_EQ(*status, c.exit_status) << log;
    EXPECT_NE(log.find(c.summary + "\n"), std::string::npos) << log;
    if (!line.empty()) {
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    EXPECT_EQ(server.RequestCount(), c.posts) << log;
    EXPECT_EQ(Entries(spool.Path()), c.left_in_spool) << log;
}

INSTANTIATE_TEST_SUITE_P(Folders, VxsinkReplay,
    ::testing::Values(
        // The failed post's log line is cut at the NUL; the file stays.
        ReplayCase { "FailedPostOnChannelWithNul",
            [](const fs::path &spool, const fs::path &) { Write(spool / "1.spool", SpoolText(nul_channel, 1, "x")); },
            "vxsink: replay: 0 sent, 1 kept, 0 skipped", 1, 1, 1 },
        ReplayCase { "SentFileIsDeleted",
            [](const fs::path &spool, const fs::path &) { Write(spool / "1.spool", SpoolText("ok", 1, "x")); },
            "vxsink: replay: 1 sent, 0 kept, 0 skipped", 0, 1, 0 },
        // A link loop cannot be examined: reported, skipped, the rest sent.
        ReplayCase { "SymlinkLoopIsSkipped",
            [](const fs::path &spool, const fs::path &) {
                fs::create_symlink(spool / "0.spool", spool / "0.spool");
                Write(spool / "1.spool", SpoolText("ok", 1, "x"));
            },
            "vxsink: replay: 1 sent, 0 kept, 1 skipped", 0, 1, 1 },
        // A spool-format file elsewhere is not posted through a link.
        ReplayCase { "SymlinkToSpoolFileIsNotFollowed",
            [](const fs::path &spool, const fs::path &outside) {
                Write(outside / "secret", SpoolText("ok", 1, "x"));
                fs::create_symlink(outside / "secret", spool / "1.spool");
            },
            "vxsink: replay: 0 sent, 0 kept, 1 skipped", 0, 0, 1 },
        ReplayCase { "UnknownFlagsAreKept",
            [](const fs::path &spool, const fs::path &) {
                Write(spool / "1.spool", SpoolText("ok", 0x02, "x"));
                Write(spool / "2.spool", SpoolText("ok", 0x21, "y"));
            },
            "vxsink: replay: 1 sent, 1 kept, 0 skipped", 1, 1, 1,
            "SPOOL/1.spool: not a spool file: unknown flags, kept\n" },
        // Cut to 32 bits, 2^32 + 1 would read as plain JSON.
        ReplayCase { "FlagsPast32BitsAreUnknown",
            [](const fs::path &spool, const fs::path &) {
                Write(spool / "1.spool", SpoolText("ok", (uint64_t{ 1 } << 32) | 1, "x"));
                Write(spool / "2.spool", SpoolText("ok", 1, "y"));
            },
            "vxsink: replay: 1 sent, 1 kept, 0 skipped", 1, 1, 1,
            "SPOOL/1.spool: not a spool file: unknown flags, kept\n" },
        // A file the plug-in moved aside waits for an operator.
        ReplayCase { "MovedAsideFileIsSkipped",
            [](const fs::path &spool, const fs::path &) {
                Write(spool / "1.spool.broken", SpoolText("ok", 1, "x"));
                Write(spool / "2.spool", SpoolText("ok", 1, "y"));
            },
            "vxsink: replay: 1 sent, 0 kept, 1 skipped", 0, 1, 1 },
        ReplayCase { "FileWithChecksumIsSent",
            [](const fs::path &spool, const fs::path &) { Write(spool / "1.spool", CheckedSpoolText("x", "x")); },
            "vxsink: replay: 1 sent, 0 kept, 0 skipped", 0, 1, 0 },
        // A body that is not the one written is not posted.
        ReplayCase { "ZeroedBodyIsKept",
            [](const fs::path &spool, const fs::path &) {
                Write(spool / "1.spool", CheckedSpoolText("xyz", std::string(3, '\0')));
                Write(spool / "2.spool", CheckedSpoolText("y", "y"));
            },
            "vxsink: replay: 1 sent, 1 kept, 0 skipped", 1, 1, 1,
            "SPOOL/1.spool: not a spool file: body checksum differs, kept\n" },
        // A file whose rename a power loss cut off is put right first, as the
        // plug-in's own start does: one that does not check out goes aside,
        // and is skipped as every file moved aside is.
        ReplayCase { "ZeroedLeftoverIsMovedAside",
            [](const fs::path &spool, const fs::path &) {
                Write(spool / ".1.spool.tmp", CheckedSpoolText("xyz", std::string(3, '\0')));
            },
            "vxsink: replay: 0 sent, 0 kept, 1 skipped", 0, 0, 1,
            "spool SPOOL: .1.spool.tmp moved aside as 1.spool.broken: body checksum differs\n" }),
    [](const ::testing::TestParamInfo<ReplayCase> &info) { return info.param.name; });

} // namespace

namespace {

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The replay's copy of the configuration among the files of `folders`, told
// by `url` in it; empty while there is none.
fs::path FindCopy(const std::vector<fs::path> &folders, const std::string &url)
{
    for (const fs::path &folder : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->path().filename().string().starts_with("vxsink-replay-") || !it->is_regular_file()) continue;
            if (ReadFile(it->path()).find(url) != std::string::npos) return it->path();
        }
    }
    return {};
}

} // namespace

// The replay's copies of the configuration (it may hold credentials, and
// vxsink may run as root) go under $TMPDIR, each made afresh under a name
// nobody knows beforehand: a link planted at the name a new copy once took
// (the last one's name and ".next") is never written through.
TEST(VxsinkReplayFiles, ConfigurationCopiesNeverGoThroughALink)
{
    std::mutex lock;
    std::condition_variable cond;
    bool planted = false;
    vxtest::HttpServer server;
    // The first post is held until the link is in place, before the reload
    // that puts the second payload's id in force.
    server.Server().Post("/plain", server.Recording([&](const httplib::Request &, httplib::Response &res) {
        std::unique_lock<std::mutex> guard(lock);
        cond.wait_for(guard, 20s, [&] { return planted; });
        res.status = 200;
    }));
    server.Server().Post("/id", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 200;
    }));
    server.Start();

    vxtest::TempDir spool, dir, tmpdir, elsewhere;
    const std::string target = elsewhere.Write("precious", "untouched\n");
    Write(spool.Path() / "1.spool", SpoolText("plain", 1, "a"));
    const nlohmann::json head = { { "channel", "withid" }, { "flags", 1 }, { "id", "abc-123" }, { "length", 1 } };
    Write(spool.Path() / "2.spool", head.dump() + "\nb");
    const nlohmann::json config = { { "channels",
        { { "plain", { { "url", server.Url("/plain") } } },
            { "withid", { { "url", server.Url("/id") }, { "headers", { { "X-Id", "${payload_id}" } } } } } } } };
    const std::string config_path = dir.Write("sink.json", config.dump());

    vxtest::ChildProcess child({ "/usr/bin/env", "TMPDIR=" + tmpdir.Path().string(), VX_VXSINK_PATH, "--replay",
        spool.Path().string(), "--plugin", VX_PLUGIN_PATH, "--config", config_path, "--tag", "r" });
    child.CloseInput();
    fs::path copy;
    const bool found = vxtest::WaitUntil([&] {
        copy = FindCopy({ tmpdir.Path(), "/tmp" }, server.Url("/plain"));
        return !copy.empty();
    }, 30s);
    const fs::path next = copy.string() + ".next";
    struct RemoveLink {
        fs::path path;
        ~RemoveLink()
        {
            std::error_code ec;
            if (!path.empty() && fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
        }
    } remove_link{ found ? next : fs::path() };
    if (found) fs::create_symlink(target, next);
    {
        std::lock_guard<std::mutex> guard(lock);
        planted = true;
    }
    cond.notify_all();
    ASSERT_TRUE(found) << child.Stderr();

    const auto status = child.Wait(60s);
    const std::string log = child.Stderr();
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_EQ(*status, 0) << log;
    EXPECT_NE(log.find("vxsink: replay: 2 sent, 0 kept, 0 skipped\n"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(target), "untouched\n");
    EXPECT_EQ(copy.parent_path(), tmpdir.Path());
    const std::vector<vxtest::RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << log;
    EXPECT_EQ(requests[1].Header("X-Id"), "abc-123");
    // Nothing of the replay's is left behind, only the link.
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(tmpdir.Path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{ next.filename().string() });
}
