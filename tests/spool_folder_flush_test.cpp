// The flush of a spool folder after a batch's renames: the batch's files
// count as spooled only once it is done, and one that fails says so, the
// files (renamed, on disk) counted all the same.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "spool/file_ops.h"
#include "spool/folder_lock.h"
#include "spool/spool.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// What the hook sees at each flush of a folder; set before the hook is.
htsSpool *watched = nullptr;
vxtest::LogCapture *watched_log = nullptr;
int flush_error = 0;
std::atomic<int> flushes{ 0 };
std::atomic<long> spooled_at_flush{ -1 };
std::atomic<long> lines_at_flush{ -1 };

int Hook(htsFileOp op, const char *)
{
    if (op != htsFileOp::flush_folder) return 0;
    if (flushes.fetch_add(1) == 0) {
        const htsSpoolSnapshot s = watched->Snapshot();
        auto it = s.channels.find("a");
        spooled_at_flush = it == s.channels.end() ? 0 : static_cast<long>(it->second.spooled);
        lines_at_flush = static_cast<long>(watched_log->Count(": spooled "));
    }
    return flush_error;
}

class HookScope
{
public:
    HookScope() { htsSetFileOpHook(Hook); }
    ~HookScope() { htsSetFileOpHook(nullptr); }
};

size_t SpoolFiles(const fs::path &dir)
{
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".spool" && e.path().filename().string()[0] != '.') n++;
    return n;
}

} // namespace

TEST(SpoolFolderFlush, BatchCountsOnceItsFolderIsFlushed)
{
    for (const int error : { 0, EIO }) {
        SCOPED_TRACE(error == 0 ? "flushed" : "flush fails");
        vxtest::TempDir dir;
        vxtest::LogCapture log;
        htsSpool spool("t");
        watched = &spool;
        watched_log = &log;
        flush_error = error;
        flushes = 0;
        spooled_at_flush = -1;
        lines_at_flush = -1;
        {
            HookScope hook;
            for (int n = 0; n < 3; n++) {
                htsSpoolEntry e;
                e.payload = vxtest::MakePayload("{\"n\":" + std::to_string(n) + "}");
                e.channel = "a";
                e.dir = dir.Path().string();
                e.max_bytes = 1 << 20;
                EXPECT_TRUE(spool.Put(std::move(e), htsSpoolPut::always));
            }
            spool.Finish();
        }
        ASSERT_GE(flushes.load(), 1);
        EXPECT_EQ(spooled_at_flush.load(), 0) << "counted before its folder was flushed";
        EXPECT_EQ(lines_at_flush.load(), 0) << log.Text();
        EXPECT_EQ(SpoolFiles(dir.Path()), 3u);
        const htsSpoolFigures f = spool.Snapshot().channels.at("a");
        EXPECT_EQ(f.spooled, 3u);
        EXPECT_EQ(f.files, 3u);
        EXPECT_EQ(f.lost_unwritable, 0u);
        EXPECT_EQ(log.Count(": spooled "), 3u) << log.Text();
        // One line for each flush that failed: the puts may have come in
        // more than one batch.
        EXPECT_EQ(log.Count("t: a: cannot flush spool folder " + dir.Path().string() + ": "),
            error ? static_cast<size_t>(flushes.load()) : 0u)
            << log.Text();
        watched = nullptr;
        watched_log = nullptr;
    }
}
