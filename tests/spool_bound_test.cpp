// A folder at its bound while its files drain: one payload fits in the room
// each delivered file leaves, the next does not. The episode (or, for
// payloads put only to keep order, the refusal) lasts until the folder has a
// margin of room, rather than ending and starting again with every file.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spool/spool.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
// order: nothing lost, counted or logged, and the folder refuses.
TEST(SpoolBoundUnwritable, HandsBackWithoutALine)
{
    vxtest::TempDir tmp;
    tmp.Write("file", "x");
    const fs::path dir = tmp.Path() / "file" / "sub";
    vxtest::LogCapture log;
    htsSpool spool("t");
    Bound b(spool, dir, true);
    for (int n = 0; n < 3; n++) b.Put(1000);
    EXPECT_EQ(b.Returned(), 3u);
    EXPECT_TRUE(spool.Refuses(dir.string()));
    const htsSpoolSnapshot s = spool.Snapshot();
    if (s.channels.count("a") != 0) {
        EXPECT_EQ(s.channels.at("a").lost_unwritable, 0u);
        EXPECT_EQ(s.channels.at("a").spooled, 0u);
    }
    EXPECT_EQ(log.Count("cannot write spool"), 0u) << log.Text();
}
