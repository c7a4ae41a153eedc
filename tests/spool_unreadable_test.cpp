// A spool folder that a read cannot open or list, and a start-up recovery
// whose flush of the folder fails: the failing disk is told with a line, a
// read's once for the episode however often the engine reads again, and no
// file is lost for it.
#include <cerrno>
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
#include "spool/spool_file.h"
#include "spool_reads.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vxtest::FileFaults;

namespace {

std::string ErrorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof(buffer));
}

htsSpoolEntry Entry(const fs::path &dir)
{
    htsSpoolEntry e;
    e.payload = vxtest::MakePayload("{\"n\":1}", vxPlugin::FORMAT_JSON, { "a" });
    e.channel = "a";
    e.dir = dir.string();
    e.max_bytes = 1 << 20;
    e.error = "HTTP: 503";
    return e;
}

struct ReadCase {
    const char *name;
    std::optional<htsFileOp> op; // the call of the read that fails once; none for a folder moved away
};

void PrintTo(const ReadCase &c, std::ostream *out) { *out << c.name; }

class SpoolUnreadable : public testing::TestWithParam<ReadCase> { };

} // namespace

TEST_P(SpoolUnreadable, OneLineAnEpisode)
{
    const ReadCase &c = GetParam();
    vxtest::TempDir tmp;
    const fs::path dir = tmp.Path() / "spool";
    fs::create_directories(dir);
    vxtest::LogCapture log;
    htsSpool spool("t");
    // No recount of the folder between the reads takes the failure.
    spool.rescan_interval = std::chrono::hours(1);
    vxtest::SpoolReader reader(spool);
    ASSERT_TRUE(spool.Put(Entry(dir)));
    spool.Finish();
    // The folder's lock taken again: a read then opens the folder first.
    const std::vector<htsSpooled> first = reader.Read(dir);
    ASSERT_EQ(first.size(), 1u);
    spool.Released(first[0].handle);
    const std::string line = "t: cannot read spool " + dir.string() + ": " + ErrorText(c.op ? EIO : ENOENT) + "\n";
    // Two episodes, each ended by a read that lists the folder; a folder
    // gone is read twice while it lasts.
    for (size_t episode = 1; episode <= 2; episode++) {
        SCOPED_TRACE(episode);
        {
            std::optional<FileFaults> faults;
            if (c.op)
                faults.emplace(FileFaults::Plan{ FileFaults::Action::fail, 1, EIO, c.op });
            else
                fs::rename(dir, tmp.Path() / "away");
            EXPECT_TRUE(reader.Read(dir).empty());
            if (faults) {
                EXPECT_TRUE(faults->Fired()) << faults->Describe();
            }
            else {
                EXPECT_TRUE(reader.Read(dir).empty());
            }
        }
        EXPECT_EQ(log.Count(line), episode) << log.Text();
        if (!c.op) fs::rename(tmp.Path() / "away", dir);
        const std::vector<htsSpooled> got = reader.Read(dir);
        ASSERT_EQ(got.size(), 1u) << log.Text();
        spool.Released(got[0].handle);
    }
    EXPECT_EQ(log.Count("cannot read spool"), 2u) << log.Text();
    EXPECT_EQ(spool.Snapshot().channels.at("a").files, 1u);
}

INSTANTIATE_TEST_SUITE_P(Calls, SpoolUnreadable,
    testing::Values(ReadCase{ "folder_open", htsFileOp::open }, ReadCase{ "listing", htsFileOp::list },
        ReadCase{ "folder_gone", std::nullopt }),
    [](const testing::TestParamInfo<ReadCase> &i) { return std::string(i.param.name); });

// The recovery renamed a leftover and could not flush the folder after: the
// file has its name, and the line says that the name may not be on disk yet.
TEST(SpoolRecoveryFlush, FailedFlushHasItsLine)
{
    for (const bool through_writer : { false, true }) {
        SCOPED_TRACE(through_writer ? "first use by the writer" : "recovery function");
        vxtest::TempDir tmp;
        const std::string base = "00000000000000000001-0000000001.spool";
        htsSpoolHead h;
        h.channel = "a";
        h.flags = vxPlugin::FORMAT_JSON;
        h.when_ms = 1;
        h.length = 7;
        tmp.Write("." + base + ".tmp", htsSpoolHeadLine(h) + "{\"x\":1}");
        const std::string line =
            "cannot flush spool folder " + tmp.Path().string() + ": " + ErrorText(EIO);
        vxtest::LogCapture log;
        {
            // The recovery's flush is the folder's first.
            FileFaults faults({ FileFaults::Action::fail, 1, EIO, htsFileOp::flush_folder });
            if (through_writer) {
                htsSpool spool("t");
                EXPECT_TRUE(spool.Put(Entry(tmp.Path())));
                spool.Finish();
            }
            else {
                const htsSpoolRecovery r = htsRecoverSpoolFolder(tmp.Path().string());
                EXPECT_EQ(r.recovered, 1u);
                EXPECT_EQ(r.lines, std::vector<std::string>{ line });
            }
            EXPECT_TRUE(faults.Fired()) << faults.Describe();
        }
        EXPECT_TRUE(fs::exists(tmp.Path() / base));
        if (through_writer) {
            EXPECT_EQ(log.Count("t: " + line + "\n"), 1u) << log.Text();
        }
    }
}
