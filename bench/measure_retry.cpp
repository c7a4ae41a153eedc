/*
 * Measures how retries and the spool hold up against loopback collectors: a run where the
 * collector refuses a share of posts, compared with a clean run, and a run where one channel's
 * collector goes down while a healthy channel keeps receiving, followed by a spool replay through
 * vxsink. Each payload's body starts with its number, so the collectors and the spool scan can
 * tally every id as once, duplicated or missing. MeasureRetryFlaky calls FlakyRun twice with one
 * FlakySetup, clean first, and the ratio of their rates is the headline figure. MeasureRetryOutage
 * streams through the outage, stops the plug-in so what still waits is spooled, and only then
 * replays. JSON records go to standard output, progress to standard error.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_collector.h"
#include "spool/folder_lock.h"
#include "measure_retry.h"

namespace vxbench {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One record per line, so each measure's output can be read line by line as JSON.
void Emit(const json &record) { printf("%s\n", record.dump().c_str()); }

// A body that names its payload, padded to `size` bytes.
std::shared_ptr<vxPluginSinkPayload> Numbered(uint64_t id, size_t size, const std::set<std::string> &channels)
{
    // The id line comes first, which SpooledIds reads back as the second line of a spool file.
    std::string text = "seq=" + std::to_string(id) + "\n";
    // Padding never shortens the text: with id 12345 and size 4 the body stays "seq=12345\n", 10
    // bytes.
    text.resize(std::max(size, text.size()), 'x');
    return std::make_shared<vxPluginSinkPayload>(text.size(), reinterpret_cast<const uint8_t *>(text.data()),
        channels, BenchFlags());
}

// The numbers of the payloads a spool folder holds: each file's body (after
// its first line of JSON) starts with the payload's "seq=" line.
std::multiset<uint64_t> SpooledIds(const std::filesystem::path &spool)
{
    std::multiset<uint64_t> ids;
    for (const auto &entry : std::filesystem::directory_iterator(spool)) {
        // Names starting with a dot are skipped and never counted as payloads.
        if (entry.path().filename().string().starts_with(".")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string meta, first;
        // A file with fewer than two lines, or whose second line lacks "seq=", is left out rather
        // than failing the scan.
        if (std::getline(in, meta) && std::getline(in, first) && first.starts_with("seq="))
            ids.insert(std::stoull(first.substr(4)));
    }
    return ids;
}

size_t CountLines(const std::vector<std::string> &lines, const char *needle)
{
    size_t n = 0;
    // Counts lines that contain the needle at least once, not occurrences.
    for (const auto &l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

// What the flaky runs share.
struct FlakySetup {
    uint64_t count;
    double share;
    long retries;
    long in_flight;
    size_t size;
    AgentScope &agent;
    TempDir &dir;
    PluginLibrary &library;
};

// Waits until every payload is answered 200 (one given up goes to the spool,
// which sends it again by itself); the log's lines go to `log`, and the
// number of those that give a payload up is returned.
uint64_t WaitDelivered(const FlakySetup &s, LoopbackCollector &collector, const Clock::time_point start,
    std::vector<std::string> &log)
{
    const Clock::time_point deadline = start + 600s;
    uint64_t given_up = 0;
    // Ends once the collector has answered `count` posts or 600 s after `start`; on the deadline
    // it returns quietly, and the shortfall shows up later as missing ids in the tally.
    while (collector.Answered() < s.count && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        // The log is drained on every pass, so no line is lost while waiting and each "giving up"
        // line is counted once.
        for (auto &line : s.agent.TakeLog()) {
            if (line.find("giving up") != std::string::npos) given_up++;
            log.push_back(std::move(line));
        }
    }
    return given_up;
}

// Payloads kept rather than delivered: spooled once and never accepted.
// `once` tells whether every spooled payload is such a one.
uint64_t KeptOnce(const std::multiset<uint64_t> &spooled, const std::unordered_map<uint64_t, uint32_t> &accepted,
    bool &once)
{
    uint64_t kept = 0;
    once = true;
    for (uint64_t id : spooled) {
        // An id present twice in the spool fails the check at each of its copies; an id spooled
        // once but also accepted by the collector fails it too.
        if (spooled.count(id) == 1 && accepted.find(id) == accepted.end()) kept++;
        else once = false;
    }
    return kept;
}

json FlakyRun(const FlakySetup &s, bool flaky)
{
    LoopbackCollector collector{ std::chrono::microseconds(0) };
    // Only the flaky run refuses posts; the clean run is the baseline for the rate ratio.
    if (flaky) collector.FailShare(s.share);
    const std::string name = flaky ? "flaky" : "clean";
    // A payload refused six times in a row (0.2^6 of them, about six in
    // 100,000) is given up: the spool keeps it and drains it, so none is
    // lost.
    const std::filesystem::path spool = s.dir.Path() / (name + "-spool");
    // Each run gets its own spool folder named after the run, so files left by the clean run never
    // count in the flaky one.
    std::filesystem::create_directory(spool);
    // Short backoffs (1 to 50 ms) keep retries from dominating the rate, and the 1 GiB backlog
    // bound keeps the whole burst in memory.
    PluginPtr plugin = s.library.Start(name, s.dir.Write(name + ".json",
        "{ \"delivery\": \"parallel\", \"channels\": { \"c\": { \"url\": \"" + collector.Url("/c") +
            "\", \"max_in_flight\": " + std::to_string(s.in_flight) + ", \"retries\": " + std::to_string(s.retries) +
            ", \"retry_backoff_ms\": 1, \"retry_backoff_max_ms\": 50, \"max_backlog_bytes\": 1073741824, " +
            "\"spool_dir\": \"" + spool.string() + "\" } } }"));
    const Clock::time_point start = Clock::now();
    // The whole count is queued at once, unpaced, and the clock already runs, so queueing time is
    // part of the rate.
    for (uint64_t i = 0; i < s.count; i++) plugin->QueuePayload(Numbered(i, s.size, { "c" }));
    auto log = std::make_shared<std::vector<std::string>>();
    const uint64_t given_up = WaitDelivered(s, collector, start, *log);
    // The rate covers the time until every post is answered, excluding the settling wait below.
    const double seconds = SecondsSince(start);
    // The last drained file goes once its post's answer is in.
    const Clock::time_point settle = Clock::now() + 10s;
    while (!SpooledIds(spool).empty() && Clock::now() < settle) std::this_thread::sleep_for(10ms);
    // Stopping the plug-in before tallying means no posts arrive while counting.
    plugin.reset();
    const IdTally t = collector.Tally(s.count);
    const std::multiset<uint64_t> spooled = SpooledIds(spool);
    bool kept_once = true;
    // each_once needs no duplicate at the collector and the delivered-once ids plus the kept ones
    // to add up to exactly `count`.
    const uint64_t kept = KeptOnce(spooled, collector.Accepted(), kept_once);
    json r = { { "measure", "retry_flaky_collector" }, { "run", name }, { "posts", s.count },
        { "fail_share", flaky ? s.share : 0.0 }, { "retries", s.retries }, { "max_in_flight", s.in_flight },
        { "posts_per_s", static_cast<double>(s.count) / seconds }, { "answered_503", collector.Failed() },
        { "delivered_once", t.once }, { "duplicated", t.duplicated }, { "missing", t.missing },
        { "given_up", given_up }, { "spooled", spooled.size() }, { "connections", collector.Connections() },
        { "each_once", kept_once && t.duplicated == 0 && t.once + kept == s.count } };
    Emit(r);
    fprintf(stderr, "  %s: %.0f posts/s, %llu 503s, once %llu, twice+ %llu, missing %llu, given up %llu, spooled %zu\n",
        name.c_str(), r["posts_per_s"].get<double>(), static_cast<unsigned long long>(collector.Failed()),
        static_cast<unsigned long long>(t.once), static_cast<unsigned long long>(t.duplicated),
        static_cast<unsigned long long>(t.missing), static_cast<unsigned long long>(given_up), spooled.size());
    return r;
}

// The healthy channel's answers at the start of each phase of a stream
// queued at a steady pace: before, during and after the outage.
struct OutagePhases {
    uint64_t queued = 0;
    uint64_t ok_at_start = 0, ok_at_outage = 0, ok_at_recovery = 0;
};

OutagePhases StreamThroughOutage(vxPluginSink &plugin, LoopbackCollector &down, LoopbackCollector &healthy,
    double rate, double outage_s, double around_s, size_t size)
{
    OutagePhases p;
    const Clock::time_point start = Clock::now();
    // With around_s 10 and outage_s 30 the stream lasts 50 s.
    const double total_s = around_s + outage_s + around_s;
    p.ok_at_start = healthy.Answered();
    bool in_outage = false, recovered = false;
    while (SecondsSince(start) < total_s) {
        const double t = SecondsSince(start);
        // Each phase switch happens once; the healthy count is taken just before the collector's
        // state changes.
        if (!in_outage && t >= around_s) {
            in_outage = true;
            p.ok_at_outage = healthy.Answered();
            down.SetDown(true);
        }
        if (!recovered && t >= around_s + outage_s) {
            recovered = true;
            p.ok_at_recovery = healthy.Answered();
            down.SetDown(false);
        }
        // Catches up to floor(t * rate) in total: at 2000/s and t = 1.2345 s, 2469 payloads have
        // been queued, however long the last sleep took. Each one goes to both channels.
        const uint64_t due = static_cast<uint64_t>(t * rate);
        while (p.queued < due) plugin.QueuePayload(Numbered(p.queued++, size, { "down", "ok" }));
        std::this_thread::sleep_for(1ms);
    }
    return p;
}

// The replay, as an operator would run it; its exit status.
int ReplaySpool(const std::string &vxsink, const std::filesystem::path &spool, const std::string &plugin_path,
    const std::string &config)
{
    const pid_t pid = fork();
    // In the child, a failed exec exits with 127, which shows in the wait status.
    if (pid == 0) {
        execl(vxsink.c_str(), vxsink.c_str(), "--replay", spool.c_str(), "--plugin", plugin_path.c_str(), "--config",
            config.c_str(), "--tag", "replay", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    // The raw wait status is returned; the caller decodes it with WIFEXITED and WEXITSTATUS.
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

int MeasureRetryFlaky(const Args &args)
{
    const uint64_t count = static_cast<uint64_t>(args.GetLong("posts", 100000));
    const double share = args.GetDouble("fail-share", 0.2);
    const long retries = args.GetLong("retries", 5);
    const long in_flight = args.GetLong("in-flight", 8);
    const size_t size = 256;

    AgentScope agent;
    TempDir dir;
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    const FlakySetup setup{ count, share, retries, in_flight, size, agent, dir, library };
    const json clean = FlakyRun(setup, false);
    const json flaky = FlakyRun(setup, true);
    const double ratio = flaky["posts_per_s"].get<double>() / clean["posts_per_s"].get<double>();
    // Every payload reached the collector once, or (given up) the spool once.
    const bool once = flaky["each_once"].get<bool>();
    Emit({ { "measure", "retry_flaky_collector" }, { "summary", true }, { "posts", count }, { "ratio", ratio },
        { "target_ratio", 0.75 }, { "every_payload_once", once }, { "met", ratio >= 0.75 && once } });
    return 0;
}

int MeasureRetryOutage(const Args &args)
{
    const double rate = args.GetDouble("rate", 2000);
    const double outage_s = args.GetDouble("outage-s", 30);
    // Defaults to a third of the outage, but at least 2 s: 10 s for a 30 s outage.
    const double around_s = args.GetDouble("around-s", std::max(2.0, outage_s / 3));
    const std::string vxsink = args.Get("vxsink", VX_VXSINK_PATH);
    const size_t size = 512;

    AgentScope agent;
    TempDir dir;
    const std::filesystem::path spool = dir.Path() / "spool";
    std::filesystem::create_directory(spool);
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    LoopbackCollector down{ std::chrono::microseconds(0) };
    LoopbackCollector healthy{ std::chrono::microseconds(0) };
    // With "spool_drain" off, payloads spooled for the down channel stay on disk until the replay;
    // 2 retries with 1 to 20 ms backoff spool them quickly.
    const std::string channels = "\"down\": { \"url\": \"" + down.Url("/d") + "\", \"max_in_flight\": 4, " +
        "\"retries\": 2, \"retry_backoff_ms\": 1, \"retry_backoff_max_ms\": 20, \"spool_drain\": false, \"spool_dir\": \"" +
        spool.string() + "\" }, \"ok\": { \"url\": \"" + healthy.Url("/o") + "\", \"max_in_flight\": 4 }";
    const std::string config = dir.Write("outage.json", "{ \"delivery\": \"parallel\", \"channels\": { " + channels + " } }");
    PluginPtr plugin = library.Start("outage", config);

    // The stream: payloads queued at a steady pace; phases before, during
    // and after the outage.
    const OutagePhases p = StreamThroughOutage(*plugin, down, healthy, rate, outage_s, around_s, size);
    const uint64_t queued = p.queued;
    // Let the tail drain, then stop: what still waits is spooled.
    healthy.WaitAnswered(queued, 30s);
    down.WaitAnswered(1, 1s);
    std::this_thread::sleep_for(500ms);
    plugin.reset();
    const std::vector<std::string> lines = agent.TakeLog();
    size_t spooled = 0;
    for (const auto &entry : std::filesystem::directory_iterator(spool))
        if (entry.path().filename() != htsFolderLock::name) spooled++;

    // Both rates are healthy answers per second of their phase, so their ratio shows whether the
    // outage slowed the other channel.
    const double before_rate = static_cast<double>(p.ok_at_outage - p.ok_at_start) / around_s;
    const double during_rate = static_cast<double>(p.ok_at_recovery - p.ok_at_outage) / outage_s;

    // The replay, as an operator would run it.
    const Clock::time_point replay_start = Clock::now();
    // The replay reads the same configuration file the stream used.
    const int status = ReplaySpool(vxsink, spool, args.Get("plugin", VX_PLUGIN_PATH), config);
    const double replay_s = SecondsSince(replay_start);
    const IdTally t = down.Tally(queued);
    const IdTally h = healthy.Tally(queued);
    const double ratio = during_rate / before_rate;
    // Every queued id must reach both collectors exactly once, so the down side passes only if the
    // replay delivered all that the outage spooled.
    const bool once = t.once == queued && h.once == queued;
    // replay_exit is -1 when vxsink did not exit normally.
    Emit({ { "measure", "retry_outage_spool" }, { "summary", true }, { "posts", queued }, { "rate", rate },
        { "outage_s", outage_s }, { "spooled_files", spooled }, { "giving_up_lines", CountLines(lines, "giving up") },
        { "spool_lines", CountLines(lines, "spool") }, { "replay_s", replay_s },
        { "replay_exit", WIFEXITED(status) ? WEXITSTATUS(status) : -1 }, { "down_once", t.once },
        { "down_duplicated", t.duplicated }, { "down_missing", t.missing }, { "healthy_once", h.once },
        { "healthy_posts_per_s_before", before_rate }, { "healthy_posts_per_s_during", during_rate },
        { "ratio", ratio }, { "target_ratio", 0.95 }, { "every_payload_once", once },
        { "met", once && ratio >= 0.95 } });
    fprintf(stderr, "  outage: %llu posts, %zu spooled, replay %.1f s; down once %llu dup %llu missing %llu; healthy %.0f/s before, %.0f/s during\n",
        static_cast<unsigned long long>(queued), spooled, replay_s, static_cast<unsigned long long>(t.once),
        static_cast<unsigned long long>(t.duplicated), static_cast<unsigned long long>(t.missing), before_rate,
        during_rate);
    return 0;
}

} // namespace vxbench
