// Rate caps measured where they matter, at the collector: when each post
// arrived and how many body bytes it carried. The caps hold at the plug-in,
// when a post starts; the network and the collector's scheduling only move
// arrivals by a few milliseconds, which the 5% margin covers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "measure_rate.h"
#include "measures.h"

namespace vxbench {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A channel kept busy: always `ahead` posts queued beyond what its
// collector has received.
struct Busy {
    // queued is both the count of payloads handed to the plug-in and the next sequence number; the
    // collector is not owned.
    std::string channel;
    LoopbackCollector *collector;
    size_t size;
    uint64_t queued = 0;
};

// Feeds every channel for `seconds`; returns when feeding stopped, once the
// collectors have answered everything queued.
Clock::time_point KeepBusy(vxPluginSink &plugin, std::vector<Busy> &busy, double seconds, uint64_t ahead)
{
    // Each pass tops every channel up to ahead posts beyond what its collector has received, then
    // sleeps 2 ms; with 64 ahead and 100 received, it queues up to number 163. The returned time
    // is taken before the wait for answers, so the drain stays out of the measured stretch. A
    // channel not fully answered within 60 s throws with its counts.
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < seconds) {
        for (Busy &b : busy)
            while (b.queued < b.collector->Received() + ahead)
                plugin.QueuePayload(NumberedPayload(b.queued, b.size, { b.channel })), b.queued++;
        std::this_thread::sleep_for(2ms);
    }
    const Clock::time_point stopped = Clock::now();
    for (Busy &b : busy)
        if (!b.collector->WaitAnswered(b.queued, 60s))
            throw std::runtime_error(b.channel + ": " + std::to_string(b.collector->Answered()) + " of the " +
                std::to_string(b.queued) + " posts queued answered");
    return stopped;
}

// The figures of a capped stretch against its bounds, in units of the cap:
// what it carried after its first second, and its heaviest windows.
json CapFigures(const RateWindows &w, double cap, double one)
{
    // one is the weight of one post: 1 when posts are capped, the body size when bytes are. The
    // heaviest window after the first second may exceed the cap by 5% plus one post, and the first
    // second may carry one cap more. With a 2,000,000 byte cap and 8192-byte bodies, the bounds
    // are 1.0541 and 2.0541. Gaps, stalls and the unstalled peak are reported but do not decide
    // met.
    const double ratio = w.steady_per_s / cap;
    const double peak = w.peak_after / cap, first = w.peak_first / cap;
    const double peak_bound = (1.05 * cap + one) / cap, first_bound = peak_bound + 1.0;
    return { { "posts", w.posts }, { "seconds", w.last_s - w.first_s }, { "steady_per_s", w.steady_per_s },
        { "ratio", ratio }, { "target_ratio", 0.95 }, { "peak_ratio", peak }, { "target_peak_ratio", peak_bound },
        { "first_peak_ratio", first }, { "target_first_peak_ratio", first_bound },
        { "longest_gap_ms", w.longest_gap_s * 1000 }, { "gaps_over_50_ms", w.stalls },
        { "unstalled_peak_ratio", w.peak_unstalled / cap },
        { "met", ratio >= 0.95 && peak <= peak_bound && first <= first_bound } };
}

// Reads back the keys CapFigures writes, so both must keep the same names and types.
void PrintCap(const char *what, const json &r)
{
    fprintf(stderr, "  %s: %.0f/s steady (%.3f of the cap), heaviest window %.3f of the cap (bound %.3f), "
                    "first second %.3f (bound %.3f), longest gap between arrivals %.0f ms, %llu gaps over 50 ms, "
                    "heaviest window away from them %.3f: %s\n",
        what, r["steady_per_s"].get<double>(), r["ratio"].get<double>(), r["peak_ratio"].get<double>(),
        r["target_peak_ratio"].get<double>(), r["first_peak_ratio"].get<double>(),
        r["target_first_peak_ratio"].get<double>(), r["longest_gap_ms"].get<double>(),
        static_cast<unsigned long long>(r["gaps_over_50_ms"].get<uint64_t>()), r["unstalled_peak_ratio"].get<double>(), r["met"].get<bool>() ? "PASS" : "FAIL");
}

// One channel with `key` set to `cap`, bodies of `size` bytes.
json CapRun(AgentScope &agent, const PluginLibrary &library, const TempDir &dir, const char *key, double cap,
    size_t size, double seconds)
{
    LoopbackCollector collector{ std::chrono::microseconds(0) };
    collector.RecordArrivals();
    char value[64];
    // Whole numbers as integers: the byte caps take nothing else.
    snprintf(value, sizeof(value), cap == static_cast<double>(static_cast<uint64_t>(cap)) ? "%.0f" : "%.6g", cap);
    const std::string config = dir.Write(std::string(key) + ".json",
        "{ \"delivery\": \"parallel\", \"channels\": { \"capped\": { \"url\": \"" + collector.Url("/c") +
            "\", \"max_in_flight\": 4, \"" + key + "\": " + value + " } } }");
    PluginPtr plugin = library.Start("rate", config);
    std::vector<Busy> busy{ { "capped", &collector, size } };
    const Clock::time_point start = Clock::now();
    Clock::time_point stopped;
    try {
        stopped = KeepBusy(*plugin, busy, seconds, 64);
    }
    catch (const std::exception &) {
        // A failed feed first copies the agent's log to stderr, each line prefixed, then rethrows.
        for (const std::string &line : agent.TakeLog()) fprintf(stderr, "  | %s", line.c_str());
        throw;
    }
    // Every post answered 200 logs nothing; a stop may log the end of a
    // connection, which says nothing about the caps.
    RequireQuietLog(agent, key);
    // The plug-in is stopped only after the quiet-log check, and the lines from its stop are
    // drained and dropped.
    plugin.reset();
    agent.TakeLog();
    const bool by_posts = std::string(key) == "max_posts_per_second";
    const std::vector<Arrival> arrivals = collector.Arrivals();
    DumpArrivals(arrivals, start, key);
    // Only arrivals from the start until feeding stopped are weighed, so answers during the drain
    // fall outside.
    const RateWindows w = Weigh(arrivals, by_posts, start, stopped);
    // A post weighs 1 under the posts cap and size bytes under the bytes cap.
    json r = CapFigures(w, cap, by_posts ? 1.0 : static_cast<double>(size));
    r["cap"] = cap;
    r["body_bytes"] = size;
    return r;
}

// Each collector's body bytes from `from` until `until`, as a ratio to
// `share` per second.
json Shares(const std::vector<std::unique_ptr<LoopbackCollector>> &collectors, Clock::time_point from,
    Clock::time_point until, double share)
{
    // Gives the bytes that arrived in [from, until), per second, over share. With a 4,000,000 byte
    // link cap over 4 channels the share is 1,000,000, and 9,000,000 bytes in 9 s gives 1.0.
    json shares = json::array();
    for (const auto &c : collectors) {
        double bytes = 0;
        for (const Arrival &a : c->Arrivals())
            if (a.at >= from && a.at < until) bytes += static_cast<double>(a.bytes);
        shares.push_back(bytes / Seconds(until - from) / share);
    }
    return shares;
}

} // namespace

std::shared_ptr<vxPluginSinkPayload> NumberedPayload(uint64_t id, size_t size, const std::set<std::string> &channels)
{
    // The body opens with seq=<id> and a newline and is padded with 'x' to size. A size shorter
    // than that prefix keeps the whole prefix: id 12 with size 8 is seq=12, a newline and one x,
    // while with size 4 it stays 7 bytes.
    std::string text = "seq=" + std::to_string(id) + "\n";
    text.resize(std::max(size, text.size()), 'x');
    return std::make_shared<vxPluginSinkPayload>(text.size(), reinterpret_cast<const uint8_t *>(text.data()),
        channels, BenchFlags());
}

void DumpArrivals(const std::vector<Arrival> &arrivals, Clock::time_point origin, const std::string &name)
{
    // Writes nothing unless VX_BENCH_ARRIVALS is set. The file name is the prefix, a dot and the
    // name, with one line per arrival: seconds since origin, body bytes, and the id or -1.
    const char *prefix = getenv("VX_BENCH_ARRIVALS");
    if (prefix == nullptr) return;
    const std::string path = std::string(prefix) + "." + name;
    std::unique_ptr<FILE, int (*)(FILE *)> out(fopen(path.c_str(), "w"), fclose);
    if (!out) throw std::runtime_error("cannot write " + path);
    for (const Arrival &a : arrivals)
        fprintf(out.get(), "%.6f %llu %lld\n", Seconds(a.at - origin), static_cast<unsigned long long>(a.bytes),
            a.has_id ? static_cast<long long>(a.id) : -1LL);
}

RateWindows Weigh(std::vector<Arrival> arrivals, bool by_posts, Clock::time_point from, Clock::time_point until)
{
    // Takes arrivals by value, so filtering to [from, until) and sorting leave the caller's copy
    // alone.
    std::erase_if(arrivals, [&](const Arrival &a) { return a.at < from || a.at >= until; });
    std::sort(arrivals.begin(), arrivals.end(), [](const Arrival &a, const Arrival &b) { return a.at < b.at; });
    RateWindows w;
    if (arrivals.empty()) return w;
    const size_t n = arrivals.size();
    std::vector<double> t(n), sum(n + 1, 0.0);
    // t is each arrival's time since the first kept arrival, so the first second runs from that
    // arrival; sum[i] is the weight of the first i arrivals.
    for (size_t i = 0; i < n; i++) {
        t[i] = Seconds(arrivals[i].at - arrivals.front().at);
        sum[i + 1] = sum[i] + (by_posts ? 1.0 : static_cast<double>(arrivals[i].bytes));
    }
    // With until at the clock's maximum, the stretch ends at the last arrival.
    const double end = until == Clock::time_point::max() ? t.back() : Seconds(until - arrivals.front().at);
    w.posts = n;
    w.last_s = t.back();
    // What arrived from `s` to `s` + 1: a window's heaviest start is at an
    // arrival, or at the end of the first second.
    auto window = [&](double s) {
        // The half-open window [s, s+1) comes from two binary searches: arrivals at 0, 0.4, 0.9
        // and 1.3 give window(0.4) = 3 posts.
        const size_t a = static_cast<size_t>(std::lower_bound(t.begin(), t.end(), s) - t.begin());
        const size_t b = static_cast<size_t>(std::lower_bound(t.begin(), t.end(), s + 1.0) - t.begin());
        return sum[b] - sum[a];
    };
    // Gaps longer than stall_s, by the time they ended: a window within a
    // second of one may carry the bucket's catching up.
    constexpr double stall_s = 0.05;
    std::vector<double> stalls;
    // t is sorted, so stalls comes out sorted for near_stall's binary search; a stall counts when
    // it ended within a second either side of s.
    for (size_t i = 1; i < n; i++)
        if (t[i] - t[i - 1] > stall_s) stalls.push_back(t[i]);
    w.stalls = stalls.size();
    auto near_stall = [&](double s) {
        auto it = std::lower_bound(stalls.begin(), stalls.end(), s - 1.0);
        return it != stalls.end() && *it < s + 1.0;
    };
    // The peak after the first second starts from the window at exactly 1 s, and then each arrival
    // from 1 s on is tried; arrivals before 1 s feed only peak_first.
    w.peak_after = window(1.0);
    for (size_t i = 0; i < n; i++) {
        const double v = window(t[i]);
        if (t[i] < 1.0)
            w.peak_first = std::max(w.peak_first, v);
        else {
            w.peak_after = std::max(w.peak_after, v);
            if (!near_stall(t[i])) w.peak_unstalled = std::max(w.peak_unstalled, v);
        }
    }
    // The steady rate is the weight after the first second over the time left: 2200 posts, 400 of
    // them in the first second, over 10 s give 1800 / 9 = 200/s. With end at or before 1 s, it
    // keeps the value RateWindows starts with.
    if (end > 1.0) w.steady_per_s = (sum[n] - window(0.0)) / (end - 1.0);
    // Only gaps that begin at or after 1 s count toward the longest.
    for (size_t i = 1; i < n; i++)
        if (t[i - 1] >= 1.0) w.longest_gap_s = std::max(w.longest_gap_s, t[i] - t[i - 1]);
    return w;
}

int MeasureRateCap(const Args &args)
{
    // The two capped runs share the agent, library and directory: bytes first, then posts with
    // 1024-byte bodies. Each config file is named by its key.
    const double seconds = args.GetDouble("seconds", 10);
    AgentScope agent;
    TempDir dir;
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));

    const double bytes_cap = args.GetDouble("bytes", 2000000);
    const size_t bytes_body = static_cast<size_t>(args.GetLong("bytes-body", 8192));
    json r = CapRun(agent, library, dir, "max_bytes_per_second", bytes_cap, bytes_body, seconds);
    PrintCap("bytes", r);
    r["measure"] = "rate_cap_bytes";
    r["summary"] = true;
    printf("%s\n", r.dump().c_str());

    const double posts_cap = args.GetDouble("posts", 200);
    json p = CapRun(agent, library, dir, "max_posts_per_second", posts_cap, 1024, seconds);
    PrintCap("posts", p);
    p["measure"] = "rate_cap_posts";
    p["summary"] = true;
    printf("%s\n", p.dump().c_str());
    return 0;
}

int MeasureRateLink(const Args &args)
{
    const double seconds = args.GetDouble("seconds", 10);
    const double cap = args.GetDouble("bytes", 4000000);
    const size_t size = static_cast<size_t>(args.GetLong("body", 8192));
    constexpr size_t count = 4;
    AgentScope agent;
    TempDir dir;
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    std::vector<std::unique_ptr<LoopbackCollector>> collectors;
    std::vector<Busy> busy;
    std::string channels;
    for (size_t i = 0; i < count; i++) {
        // Collectors are held by unique_ptr so that the raw pointers in busy stay valid as the
        // vector grows.
        collectors.push_back(std::make_unique<LoopbackCollector>(std::chrono::microseconds(0)));
        collectors.back()->RecordArrivals();
        const std::string name = "c" + std::to_string(i);
        busy.push_back({ name, collectors.back().get(), size });
        channels += std::string(i ? ", " : "") + "\"" + name + "\": { \"url\": \"" + collectors.back()->Url("/" + name) +
            "\", \"max_in_flight\": 4 }";
    }
    char value[64];
    // The link cap is written with no decimals, so 4000000 stays 4000000 and a fractional cap is
    // rounded.
    snprintf(value, sizeof(value), "%.0f", cap);
    PluginPtr plugin = library.Start("link", dir.Write("link.json",
        std::string("{ \"delivery\": \"parallel\", \"link_max_bytes_per_second\": ") + value +
            ", \"channels\": { " + channels + " } }"));
    const Clock::time_point start = Clock::now();
    const Clock::time_point stopped = KeepBusy(*plugin, busy, seconds, 64);
    RequireQuietLog(agent, "rate-link");
    plugin.reset();
    agent.TakeLog();

    std::vector<Arrival> all;
    for (const auto &c : collectors) {
        const std::vector<Arrival> some = c->Arrivals();
        all.insert(all.end(), some.begin(), some.end());
    }
    // The arrivals of all four channels are weighed together, by bytes, against the one link cap.
    const RateWindows w = Weigh(all, false, start, stopped);
    json r = CapFigures(w, cap, static_cast<double>(size));
    // Each channel over the same stretch: from the end of the sum's first
    // second until feeding stopped.
    const Clock::time_point first = std::min_element(all.begin(), all.end(), [](const Arrival &a, const Arrival &b) {
        return a.at < b.at;
    })->at;
    // Shares run from one second after the earliest arrival on any channel until feeding stopped,
    // each measured against a fourth of the cap.
    const json shares = Shares(collectors, first + std::chrono::seconds(1), stopped, cap / count);
    const double low = *std::min_element(shares.begin(), shares.end());
    const double high = *std::max_element(shares.begin(), shares.end());
    PrintCap("link, sum of 4 channels", r);
    fprintf(stderr, "  link shares of a fourth: %s (bounds 0.8 to 1.25)\n", shares.dump().c_str());
    // A fair result means every channel carried between 0.8 and 1.25 of its fourth, and met needs
    // both the cap figures and fairness.
    const bool fair = low >= 0.8 && high <= 1.25;
    r["measure"] = "rate_link_share";
    r["summary"] = true;
    r["cap"] = cap;
    r["body_bytes"] = size;
    r["channels"] = count;
    r["shares"] = shares;
    r["share_min"] = low;
    r["target_share_min"] = 0.8;
    r["share_max"] = high;
    r["target_share_max"] = 1.25;
    r["met"] = r["met"].get<bool>() && fair;
    printf("%s\n", r.dump().c_str());
    return 0;
}

} // namespace vxbench
