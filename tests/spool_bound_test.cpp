// A folder at its bound while its files drain: one payload fits in the room
// each delivered file leaves, the next does not. The episode (or, for
// payloads put only to keep order, the refusal) lasts until the folder has a
// margin of room, rather than ending and starting again with every file. A
// folder that cannot be written hands back such payloads, with one pair of
// lines for the episode.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_faults.h"
#include "spool/spool.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vxtest::FileFaults;

namespace {

class SpoolBound : public testing::TestWithParam<bool> { };

struct Bound {
    explicit Bound(htsSpool &spool, const fs::path &dir, bool hand_back) : spool(spool), dir(dir), hand_back(hand_back)
    {
        spool.SetWake([this] {
            std::lock_guard<std::mutex> guard(lock);
            for (htsSpoolReadResult &r : this->spool.TakeReadResults())
                for (htsSpooled &s : r.payloads) handles.push_back(s.handle);
            for (htsSpoolEntry &e : this->spool.TakeReturned()) returned.push_back(std::move(e));
            answered = true;
            cond.notify_all();
        });
    }

    void Put(uint64_t bound)
    {
        htsSpoolEntry e;
        e.payload = vxtest::MakePayload("0123456789", vxPlugin::FORMAT_JSON, { "a" });
        e.channel = "a";
        e.url = "http://127.0.0.1:1/a";
        e.dir = dir.string();
        e.max_bytes = bound;
        e.error = "HTTP: 503";
        e.return_if_refused = hand_back;
        ASSERT_TRUE(spool.Put(std::move(e)));
        spool.Finish();
    }

    // Reads the oldest file and delivers it.
    void DeliverOldest()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            answered = false;
            handles.clear();
        }
        htsSpoolRead read{ "a", dir.string() };
        read.max_payloads = 1;
        spool.Read(read);
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(cond.wait_for(guard, 20s, [this] { return answered; }));
        ASSERT_EQ(handles.size(), 1u);
        const std::string handle = handles.front();
        guard.unlock();
        spool.Delivered(handle);
        spool.Finish();
    }

    size_t Returned()
    {
        std::lock_guard<std::mutex> guard(lock);
        return returned.size();
    }

    htsSpool &spool;
    const fs::path dir;
    const bool hand_back;
    std::mutex lock;
    std::condition_variable cond;
    bool answered = false;
    std::vector<std::string> handles;
    std::vector<htsSpoolEntry> returned;
};

} // namespace

TEST_P(SpoolBound, OneEpisodeWhileFilesDrainOneByOne)
{
    const bool hand_back = GetParam();
    vxtest::TempDir dir;
    vxtest::LogCapture log;
    htsSpool spool("t");
    Bound b(spool, dir.Path(), hand_back);
    b.Put(uint64_t{ 1 } << 30);
    uint64_t file = 0;
    for (const auto &e : fs::directory_iterator(dir.Path()))
        if (e.path().extension() == ".spool") file = e.file_size();
    ASSERT_GT(file, 0u);
    const uint64_t bound = 10 * file + file / 2; // ten files fit, not eleven
    for (int n = 0; n < 9; n++) b.Put(bound);
    b.Put(bound); // the eleventh: turned away
    for (int n = 0; n < 5; n++) {
        b.DeliverOldest();
        b.Put(bound); // fits in the room the file left
        b.Put(bound); // does not
        EXPECT_TRUE(spool.Refuses(dir.Path().string())) << n;
    }
    const htsSpoolFigures f = spool.Snapshot().channels.at("a");
    EXPECT_EQ(f.spooled, 15u);
    EXPECT_EQ(f.lost_full, hand_back ? 0u : 6u);
    EXPECT_EQ(b.Returned(), hand_back ? 6u : 0u);
    EXPECT_EQ(log.Count("spool full, dropping payloads"), hand_back ? 0u : 1u) << log.Text();
    EXPECT_EQ(log.Count("accepting again"), 0u) << log.Text();

    // Room again with files delivered, and no payload needed to find out.
    for (int n = 0; n < 6; n++) b.DeliverOldest();
    EXPECT_FALSE(spool.Refuses(dir.Path().string()));
    EXPECT_EQ(log.Count("t: a: spool " + dir.Path().string() + " accepting again, 6 payloads dropped\n"),
        hand_back ? 0u : 1u)
        << log.Text();
    EXPECT_EQ(log.Count("accepting again"), hand_back ? 0u : 1u) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Payloads, SpoolBound, testing::Values(false, true),
    [](const testing::TestParamInfo<bool> &i) { return std::string(i.param ? "handed_back" : "lost"); });

// A folder that cannot be written hands back what was put only to keep the
// order: nothing lost or counted, but the failing disk is told, once for
// the episode however many payloads it hands back and however often its
// refusal lets one try, and its end once a payload is written there again.
struct UnwritableCase {
    const char *name;
    std::optional<htsFileOp> op; // the call that fails once; none for a folder under a regular file
    unsigned long at;            // which call of that kind, after a first payload written
};

void PrintTo(const UnwritableCase &c, std::ostream *out) { *out << c.name; }

class SpoolBoundUnwritable : public testing::TestWithParam<UnwritableCase> { };

TEST_P(SpoolBoundUnwritable, HandsBackWithOneLine)
{
    const UnwritableCase &c = GetParam();
    vxtest::TempDir tmp;
    const fs::path dir = c.op ? tmp.Path() / "spool" : tmp.Path() / "file" / "sub";
    if (c.op)
        fs::create_directories(dir);
    else
        tmp.Write("file", "x");
    vxtest::LogCapture log;
    htsSpool spool("t");
    // The refusal ends after every batch: a payload tries after each.
    spool.rescan_interval = 0ms;
    Bound b(spool, dir, true);
    if (c.op) b.Put(1 << 20);
    int error = ENOTDIR;
    {
        std::optional<FileFaults> faults;
        if (c.op) faults.emplace(FileFaults::Plan{ FileFaults::Action::fail, c.at, EIO, c.op });
        for (int n = 0; n < 3; n++) b.Put(1 << 20);
        if (faults) {
            ASSERT_TRUE(faults->Fired()) << faults->Describe();
            if (*c.op == htsFileOp::open) {
                EXPECT_NE(faults->Describe().find(".tmp"), std::string::npos) << faults->Describe();
            }
            error = EIO;
        }
    }
    EXPECT_EQ(b.Returned(), c.op ? 1u : 3u);
    char buffer[256];
    const std::string cannot = "t: a: cannot write spool " + dir.string() + ": ";
    EXPECT_EQ(log.Count(cannot + strerror_r(error, buffer, sizeof(buffer)) + "\n"), 1u) << log.Text();
    EXPECT_EQ(log.Count("accepting again"), c.op ? 1u : 0u) << log.Text();

    if (!c.op) {
        fs::remove(tmp.Path() / "file");
        fs::create_directories(dir);
        b.Put(1 << 20);
    }
    EXPECT_FALSE(spool.Refuses(dir.string()));
    EXPECT_EQ(log.Count("cannot write spool"), 1u) << log.Text();
    EXPECT_EQ(log.Count("t: a: spool " + dir.string() + " accepting again, 0 payloads dropped\n"), 1u) << log.Text();
    EXPECT_EQ(log.Count("accepting again"), 1u) << log.Text();
    const htsSpoolFigures f = spool.Snapshot().channels.at("a");
    EXPECT_EQ(f.lost_unwritable, 0u);
    EXPECT_EQ(f.spooled, c.op ? 3u : 1u);
}

// The writer's calls for one payload, each failing in turn (its opens: the
// folder's lock, let go at every stop, the folder, then its file).
INSTANTIATE_TEST_SUITE_P(Calls, SpoolBoundUnwritable,
    testing::Values(UnwritableCase{ "not_a_folder", std::nullopt, 0 },
        UnwritableCase{ "open_temporary", htsFileOp::open, 3 }, UnwritableCase{ "write", htsFileOp::write, 1 },
        UnwritableCase{ "flush_file", htsFileOp::flush_file, 1 }, UnwritableCase{ "rename", htsFileOp::rename, 1 }),
    [](const testing::TestParamInfo<UnwritableCase> &i) { return std::string(i.param.name); });
