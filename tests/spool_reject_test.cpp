// A payload read back and refused for good is kept as rejected in its own
// file, rewritten in one step: the file keeps its name, a full folder does
// not lose it, and a step that fails leaves the file as it was, to be read
// again.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_faults.h"
#include "running_plugin.h"
#include "spool/folder_lock.h"
#include "spool/spool.h"
#include "spool/spool_file.h"
#include "spool_drain.h"
#include "spool_reads.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace vxtest::drain;
using vxtest::FileFaults;

namespace {

std::string ReadWhole(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder's names but its lock file, sorted.
std::vector<std::string> Names(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename() != htsFolderLock::name) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

nlohmann::json Head(const std::string &text)
{
    return nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
}

std::string BodyOf(const std::string &text) { return text.substr(text.find('\n') + 1); }

// A step of the rewrite failing, or none: the file is the old one whole, or
// the new one.
struct RejectCase {
    const char *name;
    std::optional<htsFileOp> op; // the kind that fails; none for a clean run
    unsigned long at;            // which call of that kind
    const char *step;            // the step the line names when the file stays
};

void PrintTo(const RejectCase &c, std::ostream *out) { *out << c.name; }

// One file spooled and handed out, then refused for good.
class SpoolRejectStep : public testing::TestWithParam<RejectCase>
{
protected:
    void SetUp() override
    {
        htsSpoolEntry e;
        e.payload = vxtest::MakePayload("{\"n\":1}", vxPlugin::FORMAT_JSON, { "a" });
        e.channel = "a";
        e.dir = where;
        e.max_bytes = 1 << 20;
        e.error = "HTTP: 503";
        e.id = "id-1";
        ASSERT_TRUE(spool.Put(std::move(e)));
        spool.Finish();
        names = Names(dir.Path());
        ASSERT_EQ(names.size(), 1u);
        file = dir.Path() / names[0];
        before = ReadWhole(file);
        const std::vector<htsSpooled> got = reader.Read(where);
        ASSERT_EQ(got.size(), 1u);
        handle = got[0].handle;
    }

    // Rejects the file with the case's call failing, and waits until done.
    void Reject(const RejectCase &c)
    {
        FileFaults::Plan plan;
        plan.action = c.op ? FileFaults::Action::fail : FileFaults::Action::count;
        plan.only = c.op;
        plan.at = c.at;
        FileFaults faults(plan);
        spool.Reject(handle, "HTTP: 401");
        spool.Finish();
        if (!c.op) return;
        ASSERT_TRUE(faults.Fired()) << faults.Describe();
        if (*c.op == htsFileOp::open) {
            EXPECT_NE(faults.Describe().find(".tmp"), std::string::npos) << faults.Describe();
        }
    }

    vxtest::TempDir dir;
    const std::string where = dir.Path().string();
    vxtest::LogCapture log;
    htsSpool spool{ "t" };
    vxtest::SpoolReader reader{ spool };
    std::vector<std::string> names;
    fs::path file;
    std::string before;
    std::string handle;
};

} // namespace

TEST_P(SpoolRejectStep, FileIsTheOldOrTheNewWhole)
{
    const RejectCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Reject(c));
    const bool stays = c.op && *c.op != htsFileOp::flush_folder;
    EXPECT_EQ(Names(dir.Path()), names) << "same name, nothing left beside it";
    const std::string after = ReadWhole(file);
    const htsSpoolFigures f = spool.Snapshot().channels.at("a");
    EXPECT_EQ(f.files, 1u);
    EXPECT_EQ(f.bytes, after.size());
    if (stays) {
        EXPECT_EQ(after, before) << "the old file, untouched";
        EXPECT_EQ(spool.TakeRejectFailures(), std::vector<std::string>{ "a" });
        EXPECT_EQ(log.Count("t: a: cannot rewrite spool file " + handle + " as rejected: " + c.step + ": "), 1u)
            << log.Text();
        // Held as rejected in memory, so a folder that stays broken does not
        // have it posted and refused over and over; read again, as it is on
        // disk, only when rejected files are asked for.
        EXPECT_EQ(f.rejected, 1u);
        EXPECT_TRUE(reader.Read(where).empty());
        std::vector<htsSpooled> again = reader.Read(where, true);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].handle, handle);
        EXPECT_FALSE(again[0].rejected);
        return;
    }
    EXPECT_TRUE(spool.TakeRejectFailures().empty());
    EXPECT_EQ(log.Count("cannot rewrite spool file"), 0u) << log.Text();
    EXPECT_EQ(log.Count("t: a: cannot flush spool folder " + where + ": "), c.op ? 1u : 0u) << log.Text();
    const nlohmann::json head = Head(after);
    EXPECT_EQ(head.value("rejected", false), true) << after;
    EXPECT_EQ(head.value("error", ""), "HTTP: 401");
    EXPECT_EQ(head.value("id", ""), "id-1");
    EXPECT_EQ(BodyOf(after), BodyOf(before));
    EXPECT_EQ(f.rejected, 1u);
    EXPECT_TRUE(reader.Read(where).empty()) << "rejected: read only on request";

    // Refused again after a reload let it through: still one rejected file.
    std::vector<htsSpooled> again = reader.Read(where, true);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].rejected);
    spool.Reject(again[0].handle, "HTTP: 400");
    spool.Finish();
    EXPECT_EQ(spool.Snapshot().channels.at("a").rejected, 1u);
    EXPECT_EQ(Head(ReadWhole(file)).value("error", ""), "HTTP: 400");
}

// The calls of a rewrite: the folder, the file read, the temporary file.
INSTANTIATE_TEST_SUITE_P(Steps, SpoolRejectStep,
    testing::Values(RejectCase{ "clean", std::nullopt, 0, "" },
        RejectCase{ "open_temporary", htsFileOp::open, 3, "open" },
        RejectCase{ "write", htsFileOp::write, 1, "write" },
        RejectCase{ "flush_file", htsFileOp::flush_file, 1, "flush" },
        RejectCase{ "rename", htsFileOp::rename, 1, "rename" },
        RejectCase{ "flush_folder", htsFileOp::flush_folder, 1, "" }),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

class SpoolRejectFull : public vxtest::PluginFixture<testing::Test> { };

} // namespace

// A folder at its bound, files an earlier run left, each refused for good
// (401) when drained: every one stays on disk under its name, marked
// rejected, its body as it was; none is posted twice.
TEST_F(SpoolRejectFull, RefusedFilesStayInAFullFolder)
{
    Collector collector;
    collector.Answer(401);
    vxtest::TempDir spool;
    constexpr int files = 5;
    uint64_t total = 0;
    for (int n = 0; n < files; n++) {
        htsSpoolHead h;
        h.channel = "a";
        h.flags = vxPlugin::FORMAT_JSON;
        h.when_ms = 1;
        h.length = Body(n).size();
        h.error = "HTTP: 503";
        const std::string text = htsSpoolHeadLine(h) + Body(n);
        char name[64];
        snprintf(name, sizeof(name), "%020d-%010d.spool", 1, n);
        spool.Write(name, text);
        total += text.size();
    }
    const std::vector<std::string> names = Names(spool.Path());
    vxtest::RunningPlugin plugin(
        DrainConfig(collector.Url(), spool.Path(), ", \"spool_max_bytes\": " + std::to_string(total)), "p");
    plugin.Start();
    ASSERT_TRUE(vxtest::WaitUntil([&] { return ChannelStatus(plugin)["spool"]["rejected"] == files; }, 20s))
        << ChannelStatus(plugin).dump() << log.Text();
    plugin.Terminate();

    EXPECT_EQ(collector.Posts().size(), static_cast<size_t>(files));
    EXPECT_EQ(Names(spool.Path()), names) << log.Text();
    for (int n = 0; n < files; n++) {
        const std::string text = ReadWhole(spool.Path() / names[n]);
        EXPECT_EQ(Head(text).value("rejected", false), true) << text;
        EXPECT_EQ(Head(text).value("error", ""), "HTTP: 401") << text;
        EXPECT_EQ(BodyOf(text), Body(n));
    }
    EXPECT_EQ(log.Count("spool full"), 0u) << log.Text();
}
