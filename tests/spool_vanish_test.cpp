// Files another program removes from a running spool's folder: the figures
// (files, bytes, rejected) follow the folder within a few seconds, whether a
// read finds a file gone or the idle spool counts its folder again.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "spool/file_ops.h"
#include "spool/spool.h"
#include "spool/spool_file.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

htsSpoolEntry Entry(const fs::path &dir, const std::string &body, bool rejected)
{
    htsSpoolEntry e;
    e.payload = vxtest::MakePayload(body, vxPlugin::FORMAT_JSON, { "a" });
    e.channel = "a";
    e.url = "http://127.0.0.1:1/a";
    e.dir = dir.string();
    e.max_bytes = uint64_t{ 1 } << 30;
    e.error = "HTTP: 503";
    e.rejected = rejected;
    return e;
}

void RemoveSpoolFiles(const fs::path &dir)
{
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".spool") fs::remove(e.path());
}

// Removes each payload file as the spool opens it to read it, as another
// program could just after the listing.
std::atomic<const fs::path *> removing_in{ nullptr };
int RemoveAtOpen(htsFileOp op, const char *name)
{
    const fs::path *dir = removing_in.load();
    if (op == htsFileOp::open && dir != nullptr && name != nullptr && name[0] != '.' &&
        fs::path(name).extension() == ".spool")
        unlink((*dir / name).c_str());
    return 0;
}

struct HookScope {
    explicit HookScope(const fs::path &in) : dir(in)
    {
        removing_in.store(&dir);
        htsSetFileOpHook(RemoveAtOpen);
    }
    ~HookScope()
    {
        htsSetFileOpHook(nullptr);
        removing_in.store(nullptr);
    }
    const fs::path dir;
};

// Files another program spooled for channel "a".
void WriteFiles(const fs::path &dir, int files, bool rejected)
{
    for (int n = 0; n < files; n++) {
        htsSpoolHead h;
        h.channel = "a";
        h.flags = vxPlugin::FORMAT_JSON;
        h.when_ms = 1;
        h.length = 4;
        h.rejected = rejected;
        char name[64];
        snprintf(name, sizeof(name), "%020d-%010d.spool", 1, n);
        std::ofstream(dir / name, std::ios::binary) << htsSpoolHeadLine(h) << "body";
    }
}

struct VanishCase {
    const char *name;
    bool written_here; // else found in the folder at first use
    bool rejected;
    bool by_read;      // else the idle recount
};

void PrintTo(const VanishCase &c, std::ostream *out) { *out << c.name; }

class SpoolVanish : public testing::TestWithParam<VanishCase> { };

} // namespace

TEST_P(SpoolVanish, FiguresFollowTheFolder)
{
    const VanishCase &c = GetParam();
    constexpr int files = 5;
    vxtest::TempDir dir;
    if (!c.written_here) WriteFiles(dir.Path(), files, c.rejected);
    vxtest::LogCapture log;
    htsSpool spool("t");
    // The idle recount comes quickly here; a read must not wait for it.
    spool.rescan_interval = c.by_read ? std::chrono::milliseconds(1h) : 100ms;
    std::mutex lock;
    std::condition_variable cond;
    int answers = 0;
    spool.SetWake([&] {
        std::lock_guard<std::mutex> guard(lock);
        answers += static_cast<int>(spool.TakeReadResults().size());
        cond.notify_all();
    });
    if (c.written_here) {
        for (int n = 0; n < files; n++) ASSERT_TRUE(spool.Put(Entry(dir.Path(), "body", c.rejected)));
    }
    else {
        spool.Read({ "b", dir.Path().string() }); // starts the thread and the count of the folder
    }
    auto figures = [&] {
        const htsSpoolSnapshot s = spool.Snapshot();
        auto it = s.channels.find("a");
        return it == s.channels.end() ? htsSpoolFigures{} : it->second;
    };
    ASSERT_TRUE(vxtest::WaitUntil([&] { return figures().files == files; }, 20s)) << figures().files;
    EXPECT_EQ(figures().rejected, c.rejected ? files : 0u);
    EXPECT_GT(figures().bytes, 0u);

    if (c.by_read) {
        HookScope hook(dir.Path());
        htsSpoolRead read{ "a", dir.Path().string() };
        read.rejected_too = true;
        {
            std::lock_guard<std::mutex> guard(lock);
            answers = 0;
        }
        spool.Read(read);
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(cond.wait_for(guard, 20s, [&] { return answers > 0; }));
    }
    else {
        RemoveSpoolFiles(dir.Path());
    }
    EXPECT_TRUE(vxtest::WaitUntil([&] {
        const htsSpoolFigures f = figures();
        return f.files == 0 && f.bytes == 0 && f.rejected == 0;
    }, 10s)) << figures().files << " files, " << figures().bytes << " bytes, " << figures().rejected << " rejected";
    EXPECT_EQ(log.Count("moved aside"), 0u) << log.Text();
    EXPECT_EQ(log.Count("cannot"), 0u) << log.Text();
    spool.Finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, SpoolVanish,
    testing::Values(VanishCase{ "written_idle", true, false, false },
        VanishCase{ "written_rejected_idle", true, true, false },
        VanishCase{ "found_idle", false, false, false },
        VanishCase{ "found_rejected_idle", false, true, false },
        VanishCase{ "written_read", true, false, true },
        VanishCase{ "found_read", false, false, true }),
    [](const testing::TestParamInfo<VanishCase> &i) { return std::string(i.param.name); });
