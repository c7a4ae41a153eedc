// The names of spool files sort in the order the payloads were spooled,
// whatever the wall clock does: a clock stepped back, and files in the folder
// named later than the clock says (written before it went back, or by a
// process whose clock ran ahead).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spool/folder_lock.h"
#include "spool/spool.h"
#include "spool/spool_file.h"
#include "spool/spool_index.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The clock the chooser of a case reads, one reading per name.
std::vector<int64_t> readings;
size_t reading = 0;

int64_t ScriptedClock() { return readings.at(reading++); }

struct Step {
    int64_t clock; // what the clock says at a Next(); -1 for a Raise()
    int64_t value; // the name's first field expected, or the name raised to
};

struct NameCase {
    const char *name;
    std::vector<Step> steps;
};

void PrintTo(const NameCase &c, std::ostream *out) { *out << c.name; }

class SpoolNameChooser : public testing::TestWithParam<NameCase> { };

} // namespace

TEST_P(SpoolNameChooser, NeverSortsBeforeAnEarlierName)
{
    const NameCase &c = GetParam();
    readings.clear();
    reading = 0;
    for (const Step &s : c.steps)
        if (s.clock >= 0) readings.push_back(s.clock);
    htsSpoolNameChooser chooser(ScriptedClock);
    std::vector<std::string> names;
    for (const Step &s : c.steps) {
        if (s.clock < 0) {
            chooser.Raise({ s.value, 7 });
            continue;
        }
        const htsSpoolIndex::Key key = chooser.Next();
        EXPECT_EQ(key.when_ns, s.value) << "name " << names.size();
        names.push_back(htsSpoolIndex::NameOf(key));
        // Still the format files have always had.
        ASSERT_TRUE(htsSpoolIndex::ParseName(names.back())) << names.back();
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name twice";
}

INSTANTIATE_TEST_SUITE_P(Clocks, SpoolNameChooser,
    testing::Values(NameCase{ "steady", { { 100, 100 }, { 250, 250 }, { 900, 900 } } },
        NameCase{ "same_instant", { { 100, 100 }, { 100, 101 }, { 100, 102 } } },
        NameCase{ "steps_back", { { 1000, 1000 }, { 500, 1001 }, { 400, 1002 }, { 1200, 1200 } } },
        NameCase{ "raised_by_a_folder", { { -1, 5000 }, { 100, 5001 }, { 200, 5002 }, { 6000, 6000 } } },
        NameCase{ "raised_below_the_last", { { 1000, 1000 }, { -1, 10 }, { 900, 1001 } } },
        NameCase{ "raised_after_the_clock_went_back",
            { { 1000, 1000 }, { 10, 1001 }, { -1, 3000 }, { 20, 3001 } } }),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

std::vector<std::string> SpoolNames(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".spool") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string BodyOf(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return text.substr(text.find('\n') + 1);
}

} // namespace

// Files named an hour ahead of the clock (left before it was set back): what
// a spool puts next sorts after them, in the order it was put, the first
// puts (named before the folder was first counted) included; a spool that
// starts later (a restart) too.
TEST(SpoolNaming, NewFilesSortAfterFilesNamedInTheFuture)
{
    vxtest::TempDir dir;
    const int64_t ahead = htsSpoolNameChooser::WallClock() + int64_t{ 3600 } * 1000 * 1000 * 1000;
    for (uint64_t n = 0; n < 2; n++) {
        htsSpoolHead h;
        h.channel = "a";
        h.when_ms = 1;
        const std::string body = "{\"old\":" + std::to_string(n) + "}";
        h.length = body.size();
        dir.Write(htsSpoolIndex::NameOf({ ahead, n }), htsSpoolHeadLine(h) + body);
    }
    vxtest::LogCapture log;
    auto put = [&](htsSpool &spool, int n) {
        htsSpoolEntry e;
        e.payload = vxtest::MakePayload("{\"new\":" + std::to_string(n) + "}", vxPlugin::FORMAT_JSON, { "a" });
        e.channel = "a";
        e.dir = dir.Path().string();
        e.max_bytes = 1 << 20;
        EXPECT_TRUE(spool.Put(std::move(e), htsSpoolPut::always));
    };
    {
        htsSpool spool("t");
        for (int n = 0; n < 3; n++) put(spool, n);
        spool.Finish();
        for (int n = 3; n < 5; n++) put(spool, n);
        spool.Finish();
    }
    {
        htsSpool restarted("t");
        put(restarted, 5);
        restarted.Finish();
    }
    const std::vector<std::string> names = SpoolNames(dir.Path());
    ASSERT_EQ(names.size(), 8u) << log.Text();
    std::vector<std::string> bodies;
    for (const std::string &name : names) bodies.push_back(BodyOf(dir.Path() / name));
    const std::vector<std::string> expected = { "{\"old\":0}", "{\"old\":1}", "{\"new\":0}", "{\"new\":1}",
        "{\"new\":2}", "{\"new\":3}", "{\"new\":4}", "{\"new\":5}" };
    EXPECT_EQ(bodies, expected);
}
