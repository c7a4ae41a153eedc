/*
 * Builds the fault loops' scenarios: it writes starting folders of spool files whose bodies name
 * their payload, runs a LocalPlugin through each scenario against a collector whose answer code
 * the caller switches, and then counts where every payload ended up, from the collector's posts
 * and from the files left in the folder. Because each body is Body(n) and NumberOf rebuilds it to
 * check, a post or file that holds a cut or altered body names no payload. Points and SampleFor
 * choose which call numbers a loop visits within a time budget.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <algorithm>
#include <thread>

#include "local_plugin.h"
#include "spool/spool_file.h"
#include "spool_drain.h"
#include "spool_scenarios.h"
#include "test_support.h"

namespace vxtest::faults {

using namespace std::chrono_literals;

namespace {

// Every body starts with this prefix followed by its number, and NumberOf needs both.
constexpr std::string_view body_start = "{\"payload\":";

// Prepared files sort before any the plug-in writes now, in their numbers'
// order, and their names give their numbers back.
std::string FileName(int n)
{
    char name[64];
    // The time part is zero-padded to 20 digits and n to 10; e.g. n = 3 gives
    // "01500000000000000003-0000000003.spool", which NumberOfFile reads back as 3.
    snprintf(name, sizeof(name), "%020" PRId64 "-%010d.spool", int64_t{ 1'500'000'000'000'000'000 } + n, n);
    return name;
}

std::string Id(int n)
{
    char id[40];
    // n in 16 hex digits after a fixed prefix; e.g. n = 10 ends in "000000000000000a".
    snprintf(id, sizeof(id), "00000000feedface-%016x", static_cast<unsigned>(n));
    return id;
}

std::string FileText(int n)
{
    const std::string body = Body(n);
    htsSpoolHead head;
    head.channel = "a";
    head.flags = vxPlugin::FORMAT_JSON;
    head.when_ms = 1'500'000'000'000;
    head.error = "HTTP: 503";
    head.length = body.size();
    head.id = Id(n);
    // The head carries the body's length and checksum, and the body follows the head line
    // directly.
    head.crc32 = htsSpoolBodyChecksum(reinterpret_cast<const uint8_t *>(body.data()), body.size());
    return htsSpoolHeadLine(head) + body;
}

void WriteFile(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<int> Range(int from, int to)
{
    std::set<int> numbers;
    for (int n = from; n <= to; n++) numbers.insert(n);
    return numbers;
}

int64_t Figure(const nlohmann::json &channel, std::initializer_list<const char *> path)
{
    const nlohmann::json *at = &channel;
    for (const char *key : path) {
        // A missing key, a step that is not an object, or a final value that is not a number all
        // give 0, so figures absent from a status read as zero.
        if (!at->is_object() || !at->contains(key)) return 0;
        at = &(*at)[key];
    }
    return at->is_number() ? at->get<int64_t>() : 0;
}

// The payload files (whole or not) left in the folder, and whether each of
// its .spool files is kept as rejected.
struct FolderState {
    size_t payload_files = 0;
    size_t unrejected = 0;
};

FolderState Look(const fs::path &dir)
{
    FolderState state;
    std::error_code ec;
    // With an error_code, a missing folder yields no entries instead of throwing.
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // Hidden copies count as payload files and as unrejected without being parsed, so the
        // reject wait lasts until none is left.
        const bool hidden = name[0] == '.' && name.ends_with(".tmp");
        if (!hidden && !name.ends_with(".spool")) continue;
        state.payload_files++;
        htsSpoolHead head;
        std::string_view body;
        std::string why;
        const std::string text = ReadFile(e.path());
        if (hidden || !htsParseSpoolFile(text, head, body, why) || !head.rejected) state.unrejected++;
    }
    return state;
}

bool Idle(const nlohmann::json &channel)
{
    return Figure(channel, { "in_flight" }) == 0 && Figure(channel, { "backlog_payloads" }) == 0;
}

// Every payload handed over is spooled, counted lost or given up.
bool OutageDone(const nlohmann::json &channel, size_t queued)
{
    // E.g. with 24 queued, 20 spooled plus 4 given up satisfy it once nothing is in flight or in
    // the backlog.
    const int64_t accounted = Figure(channel, { "spool", "spooled" }) +
        Figure(channel, { "spool", "lost", "unwritable" }) + Figure(channel, { "spool", "lost", "writer_failed" }) +
        Figure(channel, { "given_up" }) + Figure(channel, { "dropped" });
    return Idle(channel) && accounted >= static_cast<int64_t>(queued);
}

// Waits for the scenario's end: the time it is given when it does not come.
void Await(Scenario s, LocalPlugin &plugin, const fs::path &dir, const Payloads &p,
    const std::function<void(int)> &answer)
{
    const auto drained = [&] { return Look(dir).payload_files == 0 && Idle(plugin.Channel("a")); };
    switch (s) {
    case Scenario::outage:
        WaitUntil([&] { return OutageDone(plugin.Channel("a"), p.queued.size()); }, 3s);
        return;
    case Scenario::outage_then_drain:
        WaitUntil([&] { return OutageDone(plugin.Channel("a"), p.queued.size()); }, 3s);
        // The collector switches to 200 only after every queued payload is accounted for, so the
        // drain reads the files the outage wrote.
        answer(200);
        WaitUntil(drained, 5s);
        return;
    case Scenario::drain:
    case Scenario::recovery:
        WaitUntil(drained, 5s);
        return;
    case Scenario::reject:
        // Rejected files stay in the folder, so this waits for every file to be marked rejected
        // rather than for the folder to empty.
        WaitUntil([&] { return Look(dir).unrejected == 0 && Idle(plugin.Channel("a")); }, 5s);
        return;
    }
}

} // namespace

std::string Body(int n)
{
    std::string body = std::string(body_start) + std::to_string(n) + ",\"fill\":\"";
    // The seed depends on n, and the filler is 160 + n % 64 characters long, e.g. 163 for both n =
    // 3 and n = 67.
    uint32_t x = 2654435761u * static_cast<uint32_t>(n + 1);
    for (int i = 0; i < 160 + n % 64; i++) {
        x = x * 1664525u + 1013904223u;
        // Each step multiplies and adds, and the state's top four bits pick one hex digit.
        body += "0123456789abcdef"[x >> 28];
    }
    return body + "\"}";
}

std::optional<int> NumberOf(std::string_view body)
{
    if (!body.starts_with(body_start)) return std::nullopt;
    int n = 0;
    size_t at = body_start.size();
    // At most six digits are read, so numbers past 999999 never parse.
    for (; at < body.size() && at < body_start.size() + 6 && body[at] >= '0' && body[at] <= '9'; at++)
        n = n * 10 + (body[at] - '0');
    // Comparing with a rebuilt Body(n) turns away anything cut, grown, zeroed or written with
    // extra digits; e.g. a "01" after the prefix parses to 1 but is not Body(1).
    if (at == body_start.size() || Body(n) != body) return std::nullopt;
    return n;
}

const char *Name(Scenario s)
{
    switch (s) {
    case Scenario::outage:
        return "outage";
    case Scenario::outage_then_drain:
        return "outage_then_drain";
    case Scenario::drain:
        return "drain";
    case Scenario::reject:
        return "reject";
    case Scenario::recovery:
        return "recovery";
    }
    // Reached only for a value that is none of the named ones.
    return "?";
}

int Answer(Scenario s)
{
    switch (s) {
    case Scenario::outage:
    case Scenario::outage_then_drain:
        return 503;
    case Scenario::reject:
        return 401;
    // drain and recovery start with the collector answering 200.
    default:
        return 200;
    }
}

std::set<int> Payloads::All() const
{
    std::set<int> all = on_disk;
    all.insert(queued.begin(), queued.end());
    all.insert(never_whole.begin(), never_whole.end());
    return all;
}

Payloads PayloadsOf(Scenario s)
{
    switch (s) {
    case Scenario::outage:
    case Scenario::outage_then_drain:
        // The fields are on_disk, queued and never_whole in that order: outages start from an
        // empty folder and queue 1..24.
        return { {}, Range(1, 24), {} };
    case Scenario::drain:
        return { Range(1, 12), Range(13, 18), {} };
    case Scenario::reject:
        return { Range(1, 8), {}, {} };
    case Scenario::recovery:
        // recovery: 1..6 whole on disk, 7 and 8 in leftovers that were never whole, and 9..12
        // queued.
        return { Range(1, 6), Range(9, 12), Range(7, 8) };
    }
    return {};
}

void Prepare(Scenario s, const fs::path &dir)
{
    const Payloads p = PayloadsOf(s);
    for (const int n : p.on_disk) {
        const std::string name = FileName(n);
        // In the recovery, the last two whole ones lost only their rename.
        const bool hidden = s == Scenario::recovery && n > 4;
        WriteFile(dir / (hidden ? "." + name + ".tmp" : name), FileText(n));
    }
    if (s != Scenario::recovery) return;
    // One cut in its body, one of the right length with its body zeroed.
    const std::string cut = FileText(7);
    // Dropping the last 40 bytes leaves payload 7 shorter than the length its head gives.
    WriteFile(dir / ("." + FileName(7) + ".tmp"), cut.substr(0, cut.size() - 40));
    std::string zeroed = FileText(8);
    const size_t eol = zeroed.find('\n');
    // Everything after the head line is zeroed, which keeps the length but destroys the body.
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(eol) + 1, zeroed.end(), '\0');
    WriteFile(dir / ("." + FileName(8) + ".tmp"), zeroed);
}

std::string Config(const std::string &url, const fs::path &dir, int round)
{
    // timeout_transfer is 10 + round, so each round gives different configuration text; e.g. round
    // 3 gives 13.
    return "{ \"delivery\": \"parallel\", \"channels\": { \"a\": { \"url\": \"" + url +
        "\", \"retries\": 1, \"retry_backoff_ms\": 10, \"retry_backoff_max_ms\": 50, \"timeout_transfer\": " +
        std::to_string(10 + round) + ", \"spool_dir\": \"" + dir.string() +
        "\", \"headers\": { \"X-Payload-Id\": \"${payload_id}\" } } } }";
}

Outcome Run(Scenario s, const fs::path &dir, const std::string &url, const std::function<void(int)> &answer)
{
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    // The answer is set before the plug-in starts, so even its first posts meet it.
    answer(Answer(s));
    LocalPlugin plugin(Config(url, dir), "f");
    plugin.Start();
    const Payloads p = PayloadsOf(s);
    // Payloads are queued only after Start, in ascending order.
    for (const int n : p.queued) plugin.Queue(Body(n), "a");
    Await(s, plugin, dir, p, answer);
    o.stop = plugin.Terminate();
    o.channel = plugin.Channel("a");
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return o;
}

Outcome Drain(const fs::path &dir, const std::string &url, const std::function<void(int)> &answer)
{
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    answer(200);
    LocalPlugin plugin(Config(url, dir, 2), "g");
    plugin.Start();
    const auto loaded = [&plugin](int loads) {
        const nlohmann::json status = plugin.Status();
        return Figure(status, { "configuration", "loads" }) >= loads && Idle(status["channels"]["a"]);
    };
    // First waits for the first load, with the channel idle and every file rejected or gone.
    WaitUntil([&] { return loaded(1) && Look(dir).unrejected == 0; }, 5s);
    // Files kept as rejected wait for a change of the channel.
    if (Look(dir).payload_files != 0) {
        // The next round changes the channel's configuration, so rejected files are read again,
        // now against a collector answering 200.
        plugin.Reload(Config(url, dir, 3));
        WaitUntil([&] { return loaded(2); }, 5s);
    }
    WaitUntil([&] { return Look(dir).payload_files == 0 && Idle(plugin.Channel("a")); }, 10s);
    o.stop = plugin.Terminate();
    o.channel = plugin.Channel("a");
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return o;
}

std::optional<int> NumberOfFile(const std::string &name)
{
    // NAME.spool, .NAME.tmp, NAME.broken or NAME.K.broken, NAME being
    // TIME-NUMBER.
    const size_t dash = name.find('-');
    if (dash == std::string::npos) return std::nullopt;
    int n = 0;
    size_t at = dash + 1;
    // Reads the digits after the first dash; a leading dot or a trailing .tmp or .broken does not
    // change them, since the dash comes after the time part.
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; at++) n = n * 10 + (name[at] - '0');
    if (at == dash + 1) return std::nullopt;
    return n;
}

Census Count(const fs::path &dir, const vxtest::drain::Collector &collector, size_t from)
{
    Census c;
    const std::vector<vxtest::drain::Collector::Post> posts = collector.Posts();
    // Posts before `from` belong to earlier runs and are skipped.
    for (size_t i = from; i < posts.size(); i++) {
        c.posts++;
        const std::optional<int> n = NumberOf(posts[i].body);
        if (!n) {
            // Only the first 80 bytes of a body that names no payload are kept.
            c.bad_posts.push_back(posts[i].body.substr(0, 80));
            continue;
        }
        c.ids[*n].insert(posts[i].id);
        // ids gathers the id of every post of the payload, while accepted counts only the posts
        // answered 200.
        if (posts[i].answer == 200) c.accepted[*n]++;
    }
    std::map<int, std::set<std::string>> finals;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // The folder's lock file is neither payload nor leftover.
        if (name == htsFolderLock::name) continue;
        const bool hidden = name[0] == '.' && name.ends_with(".tmp");
        const bool aside = name.ends_with(".broken");
        htsSpoolHead head;
        std::string_view body;
        std::string why;
        const std::string text = ReadFile(e.path());
        std::optional<int> n;
        if (htsParseSpoolFile(text, head, body, why)) n = NumberOf(body);
        // Cases in order: an unknown name is partial; a .broken file that names no payload is
        // cut_aside; any other file that names none is partial; a whole .broken counts as aside; a
        // whole .spool file or hidden copy counts toward files.
        if (!hidden && !aside && !name.ends_with(".spool")) c.partial.push_back(name + " (not ours)");
        else if (!n && aside)
            c.cut_aside.push_back(name);
        else if (!n)
            c.partial.push_back(name);
        else if (aside)
            c.aside[*n]++;
        else {
            // A hidden copy is renamed over the file of its final name.
            finals[*n].insert(hidden ? name.substr(1, name.size() - 5) : name);
            // substr(1, size - 5) strips the leading dot and the trailing ".tmp", so
            // ".X.spool.tmp" and "X.spool" share one final name, and files counts it once.
            c.files[*n] = static_cast<int>(finals[*n].size());
            // One rejected copy is enough to mark the number.
            if (head.rejected) c.rejected[*n] = 1;
        }
    }
    return c;
}

std::string Listed(const std::map<int, int> &m)
{
    std::string text;
    for (const auto &[n, count] : m) {
        if (!text.empty()) text += " ";
        text += std::to_string(n);
        // E.g. {3:1, 5:2, 9:1} lists as "3 5x2 9"; an empty map gives "-".
        if (count != 1) text += "x" + std::to_string(count);
    }
    return text.empty() ? "-" : text;
}

bool FullLoop()
{
    const char *mode = getenv("VX_FAULT_LOOP");
    return mode != nullptr && std::string(mode) == "full";
}

std::vector<unsigned long> Points(unsigned long calls, unsigned phase, unsigned long sample)
{
    std::vector<unsigned long> points;
    if (FullLoop() || calls <= sample) {
        for (unsigned long n = 1; n <= calls; n++) points.push_back(n);
        // A sample may still be cut short by its time.
        if (!FullLoop()) std::shuffle(points.begin(), points.end(), std::minstd_rand(phase + 1));
        return points;
    }
    // The first and last few, where start-up and stop are, and an even
    // spread between them, shifted by `phase` so that each error meets
    // other calls.
    constexpr unsigned long ends = 3;
    // Raised to at least 8, so the even spread gets at least two slots.
    sample = std::max(sample, 2 * ends + 2);
    // This is the ceiling of (calls - 6) / (sample - 6); e.g. calls 100 and sample 20 give 107 /
    // 14 = 7.
    const unsigned long step = (calls - 2 * ends + sample - 2 * ends - 1) / (sample - 2 * ends);
    std::set<unsigned long> chosen;
    for (unsigned long n = 1; n <= ends; n++) chosen.insert(n);
    for (unsigned long n = calls - ends + 1; n <= calls; n++) chosen.insert(n);
    // The start is shifted by (phase * step) / 3 % step past call 4; e.g. step 7 and phase 1 give
    // 6, 13, ..., 97, which with 1..3 and 98..100 makes 20 points.
    for (unsigned long n = ends + 1 + (phase * step) / 3 % step; n + ends <= calls; n += step) chosen.insert(n);
    // In an order of their own, so that a loop cut short by its time still
    // visits calls from all over.
    points.assign(chosen.begin(), chosen.end());
    // Seeded from phase, so the same phase always gives the same order.
    std::shuffle(points.begin(), points.end(), std::minstd_rand(phase + 1));
    return points;
}

unsigned long SampleFor(std::chrono::milliseconds budget, std::chrono::milliseconds each)
{
    // each is floored at 1 ms so the division is never by zero; e.g. a 60 s budget with 2.5 s runs
    // gives 24, and anything below 8 becomes 8.
    return std::max<unsigned long>(8, static_cast<unsigned long>(budget / std::max(each, 1ms)));
}

} // namespace vxtest::faults
