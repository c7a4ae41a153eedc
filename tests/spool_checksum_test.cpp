// The body's checksum in each spool file: written for every file, a body that
// does not match it moved aside like any broken file, and files from before
// it read as they always were.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "spool/spool.h"
#include "spool/spool_file.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

uint32_t Crc(std::string_view body)
{
    return static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size())));
}

// A head line of the fields an earlier version wrote, and `extra` ones.
std::string HeadText(const std::string &body, const nlohmann::json &extra = nlohmann::json::object())
{
    nlohmann::json head = { { "channel", "a" }, { "error", "x" }, { "flags", 1 }, { "length", body.size() },
        { "when", 5 } };
    head.update(extra);
    return head.dump() + "\n" + body;
}

// What the parser makes of a whole file: its body, or the reason it refuses.
struct ParseCase {
    const char *name;
    std::string text;
    std::string why; // empty when the file is whole
};

void PrintTo(const ParseCase &c, std::ostream *out) { *out << c.name; }

class SpoolChecksumParse : public testing::TestWithParam<ParseCase> { };

TEST_P(SpoolChecksumParse, RefusesWhatDoesNotMatch)
{
    const ParseCase &c = GetParam();
    htsSpoolHead head;
    std::string_view body;
    std::string why;
    const bool whole = htsParseSpoolFile(c.text, head, body, why);
    EXPECT_EQ(whole, c.why.empty()) << why;
    if (!whole) {
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        return;
    }
    EXPECT_EQ(body, "{\"x\":1}");
    // Written again, the head keeps its checksum or its lack of one.
    htsSpoolHead again;
    const std::string line = htsSpoolHeadLine(head);
    ASSERT_TRUE(htsParseSpoolHead(std::string_view(line).substr(0, line.size() - 1), again, why)) << why;
    EXPECT_EQ(again.crc32, head.crc32);
}

const std::string body = "{\"x\":1}";

INSTANTIATE_TEST_SUITE_P(Heads, SpoolChecksumParse,
    testing::Values(ParseCase{ "without_checksum", HeadText(body), "" },
        ParseCase{ "matching", HeadText(body, { { "crc32", Crc(body) } }), "" },
        ParseCase{ "other_body", HeadText(body, { { "crc32", Crc("{\"x\":2}") } }), "body checksum differs" },
        ParseCase{ "checksum_of_nothing", HeadText(body, { { "crc32", 0 } }), "body checksum differs" },
        // Taken modulo 2^32 these would name the right checksum.
        ParseCase{ "past_32_bits", HeadText(body, { { "crc32", (uint64_t{ 1 } << 32) + Crc(body) } }),
            "bad head: " },
        ParseCase{ "negative", HeadText(body, { { "crc32", static_cast<int64_t>(Crc(body)) - (int64_t{ 1 } << 32) } }),
            "bad head: " },
        ParseCase{ "text", HeadText(body, { { "crc32", std::to_string(Crc(body)) } }), "bad head: " },
        ParseCase{ "fraction", HeadText(body, { { "crc32", Crc(body) + 0.5 } }), "bad head: " }),
    [](const testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

htsSpoolEntry Entry(const fs::path &dir, const std::string &body)
{
    htsSpoolEntry e;
    e.payload = vxtest::MakePayload(body, vxPlugin::FORMAT_JSON, { "a" });
    e.channel = "a";
    e.url = "http://127.0.0.1:1/a";
    e.dir = dir.string();
    e.max_bytes = uint64_t{ 1 } << 30;
    e.error = "HTTP: 503";
    return e;
}

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Names in the folder, sorted; hidden ones only when a crash leaves them
// (the spool's own hidden files are not what is tested here).
std::vector<std::string> Names(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name[0] != '.' || name.ends_with(".tmp")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One read of channel "a", waited for (bounded).
std::vector<htsSpooled> ReadOnce(htsSpool &spool, const fs::path &dir)
{
    std::mutex lock;
    std::condition_variable cond;
    bool woken = false;
    spool.SetWake([&] {
        std::lock_guard<std::mutex> guard(lock);
        woken = true;
        cond.notify_all();
    });
    spool.Read({ "a", dir.string(), 10 });
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(cond.wait_for(guard, 20s, [&] { return woken; }));
    }
    spool.SetWake({}); // the wake-up refers to this frame
    std::vector<htsSpoolReadResult> results = spool.TakeReadResults();
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? std::vector<htsSpooled>{} : std::move(results[0].payloads);
}

// A file the spool wrote, changed on the disk as a power loss or a bad block
// leaves it, and read by the next start of the spool; `leftover` puts it
// under the hidden name of a file whose rename was lost.
struct DiskCase {
    const char *name;
    std::string (*change)(const std::string &text, const std::string &body);
    bool leftover;
    std::string why; // empty when it is delivered
    // Where it is counted: for its channel (the status's "moved_aside") when
    // the read knew whose it was, else as a file of no known channel.
    bool for_channel;
};

void PrintTo(const DiskCase &c, std::ostream *out) { *out << c.name; }

class SpoolChecksumOnDisk : public testing::TestWithParam<DiskCase> { };

TEST_P(SpoolChecksumOnDisk, MovedAsideCountedAndLogged)
{
    const DiskCase &c = GetParam();
    const std::string payload = "{\"flow\":1234,\"bytes\":56789}";
    vxtest::TempDir written, dir;
    {
        htsSpool writer("t");
        EXPECT_TRUE(writer.Put(Entry(written.Path(), payload)));
        writer.Finish();
    }
    const std::vector<std::string> files = Names(written.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0];
    const std::string text = ReadFile(written.Path() / name);
    // Every file carries the checksum of its body.
    htsSpoolHead head;
    std::string why;
    ASSERT_TRUE(htsParseSpoolHead(std::string_view(text).substr(0, text.find('\n')), head, why)) << why;
    EXPECT_EQ(head.crc32, Crc(payload));

    const std::string on_disk = c.leftover ? "." + name + ".tmp" : name;
    WriteFile(dir.Path() / on_disk, c.change(text, payload));
    // A whole file beside it is still read.
    const std::string later = "99999999999999999999-0000000000.spool";
    WriteFile(dir.Path() / later, text);

    vxtest::LogCapture log;
    htsSpool spool("t");
    const std::vector<htsSpooled> got = ReadOnce(spool, dir.Path());
    const htsSpoolSnapshot s = spool.Snapshot();
    const std::string line = "t: spool " + dir.Path().string() + ": " + on_disk + " moved aside as " + name +
        ".broken: " + c.why + "\n";
    if (c.why.empty()) {
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].payload->data.get()), got[0].payload->length),
            payload);
        EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{ name, later }));
        EXPECT_EQ(s.channels.at("a").broken + s.broken_unknown, 0u);
        EXPECT_EQ(log.Count("moved aside"), 0u) << log.Text();
        return;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handle, (dir.Path() / later).string());
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{ name + ".broken", later }));
    EXPECT_EQ(log.Count(line), 1u) << log.Text();
    EXPECT_EQ(s.channels.at("a").broken, c.for_channel ? 1u : 0u);
    EXPECT_EQ(s.broken_unknown, c.for_channel ? 0u : 1u);
    EXPECT_EQ(s.channels.at("a").files, 1u);
    EXPECT_EQ(s.channels.at("a").bytes, text.size());
}

std::string Head(const std::string &text) { return text.substr(0, text.find('\n') + 1); }

INSTANTIATE_TEST_SUITE_P(Files, SpoolChecksumOnDisk,
    testing::Values(
        DiskCase{ "intact", [](const std::string &text, const std::string &) { return text; }, false, "", false },
        DiskCase{ "flipped_byte",
            [](const std::string &text, const std::string &) {
                std::string changed = text;
                changed[Head(text).size() + 7] ^= 0x04;
                return changed;
            },
            false, "body checksum differs", true },
        DiskCase{ "zeroed_body",
            [](const std::string &text, const std::string &body) {
                return Head(text) + std::string(body.size(), '\0');
            },
            false, "body checksum differs", true },
        // Its head is read before its channel is counted, and refused there.
        DiskCase{ "truncated",
            [](const std::string &text, const std::string &) { return text.substr(0, text.size() - 5); }, false,
            "body length differs", false },
        DiskCase{ "zeroed_leftover",
            [](const std::string &text, const std::string &body) {
                return Head(text) + std::string(body.size(), '\0');
            },
            true, "body checksum differs", false },
        DiskCase{ "intact_leftover", [](const std::string &text, const std::string &) { return text; }, true, "",
            false },
        // As an earlier version wrote it: no checksum, taken as it is.
        DiskCase{ "without_checksum",
            [](const std::string &, const std::string &body) {
                return "{\"channel\":\"a\",\"error\":\"HTTP: 503\",\"flags\":1,\"length\":" +
                    std::to_string(body.size()) + ",\"when\":1700000000000}\n" + body;
            },
            false, "", false }),
    [](const testing::TestParamInfo<DiskCase> &i) { return std::string(i.param.name); });

} // namespace
