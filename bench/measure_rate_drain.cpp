// A paced drain after an outage, seen at the collector: a steady live
// stream to one channel with a spool, its collector down for --outage-s,
// then the drain beside the live stream; once with "drain_pace" and once
// without, for contrast.
//
// With a pace p the whole output while draining is at most p times the live
// rate, so the backlog of an outage of T seconds drains at (p - 1) times the
// live rate, in T / (p - 1) seconds: 2T at 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "measure_rate.h"

namespace vxbench {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Asked only near the end: with the backlog on disk the folder holds a
// file per payload.
bool NoSpoolFiles(const std::filesystem::path &dir)
{
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(dir, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        if (it->path().extension() == ".spool") return false;
    return !error;
}

class DrainRun
{
public:
    DrainRun(const Args &args, double pace)
        : pace(pace), rate(args.GetDouble("rate", 1000)), outage_s(args.GetDouble("outage-s", 60)),
          before_s(args.GetDouble("before-s", 10)), size(static_cast<size_t>(args.GetLong("size", 512))),
          spool(dir.Path() / "spool"), library(args.Get("plugin", VX_PLUGIN_PATH))
    {
        collector.RecordArrivals();
    }

    json Run()
    {
        char paced[64] = "";
        if (pace > 0) snprintf(paced, sizeof(paced), ", \"drain_pace\": %.6g", pace);
        plugin = library.Start("drain", dir.Write("drain.json",
            "{ \"delivery\": \"parallel\", \"channels\": { \"d\": { \"url\": \"" + collector.Url("/d") +
                "\", \"max_in_flight\": 4, \"retries\": 2, \"retry_backoff_ms\": 100, \"retry_backoff_max_ms\": "
                "1000, \"spool_dir\": \"" + spool.string() + "\"" + paced + " } } }"));
        Stream();
        plugin.reset();
        agent.TakeLog();
        return Figures();
    }

private:
    // Live payloads at `rate` all along: before the outage, through it, and
    // until the backlog is gone and two seconds more.
    void Stream()
    {
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + std::chrono::seconds(static_cast<long>(before_s + outage_s * 5 + 60));
        Clock::time_point done{};
        while (done == Clock::time_point{} || Clock::now() < done + 2s) {
            if (Clock::now() > deadline) throw std::runtime_error("the backlog did not drain in time");
            const double t = SecondsSince(start);
            if (!down && t >= before_s) {
                down = true;
                outage_ids = queued;
                collector.SetDown(true);
            }
            if (!recovered && t >= before_s + outage_s) {
                recovered = true;
                recovery = Clock::now();
                backlog_ids = queued;
                collector.SetDown(false);
            }
            const uint64_t due = static_cast<uint64_t>(t * rate);
            while (queued < due) plugin->QueuePayload(NumberedPayload(queued++, size, { "d" }));
            // Drained once at most the places' worth is left, and the folder
            // is empty.
            if (recovered && done == Clock::time_point{} && collector.Answered() + 16 >= queued &&
                NoSpoolFiles(spool))
                done = Clock::now();
            std::this_thread::sleep_for(1ms);
        }
        if (!collector.WaitAnswered(queued, 30s)) throw std::runtime_error("the last live posts were not answered");
    }

    json Figures() const
    {
        const std::vector<Arrival> arrivals = collector.Arrivals();
        DumpArrivals(arrivals, recovery, pace > 0 ? "paced" : "unpaced");
        // The backlog is empty once the last payload queued before the
        // recovery has arrived.
        Clock::time_point end = recovery;
        for (const Arrival &a : arrivals)
            if (a.at >= recovery && a.has_id && a.id < backlog_ids) end = std::max(end, a.at);
        const double drain_s = std::chrono::duration<double>(end - recovery).count();
        const double live = rate * static_cast<double>(size);
        const RateWindows w = Weigh(arrivals, false, recovery, end + 1s);
        const double peak = w.peak_after / live, first = w.peak_first / live;
        const IdTally t = collector.Tally(queued);
        const bool once = t.missing == 0 && t.duplicated == 0;
        json r = { { "measure", pace > 0 ? "rate_drain_paced" : "rate_drain_unpaced" }, { "summary", pace > 0 },
            { "drain_pace", pace }, { "rate", rate }, { "body_bytes", size }, { "live_bytes_per_s", live },
            { "outage_s", outage_s }, { "posts", queued }, { "backlog_posts", backlog_ids - outage_ids }, { "drain_s", drain_s },
            { "peak_window_ratio", peak }, { "first_second_ratio", first },
            { "longest_gap_ms", w.longest_gap_s * 1000 }, { "gaps_over_50_ms", w.stalls },
            { "unstalled_peak_window_ratio", w.peak_unstalled / live }, { "once", t.once },
            { "duplicated", t.duplicated }, { "missing", t.missing }, { "every_payload_once", once } };
        if (pace > 0) {
            const double theory = outage_s / (pace - 1);
            r["theoretical_drain_s"] = theory;
            r["drain_ratio"] = drain_s / theory;
            r["target_drain_ratio"] = 1.15;
            r["target_peak_window_ratio"] = pace * 1.1;
            r["met"] = once && drain_s <= 1.15 * theory && peak <= pace * 1.1;
        }
        fprintf(stderr, "  %s: %llu posts, %llu in the backlog, drained in %.1f s%s; heaviest 1-s window after the "
                        "first second %.3f x the live rate (first second %.3f; away from gaps over 50 ms %.3f, longest gap %.0f ms); "
                        "once %llu dup %llu missing %llu%s\n",
            pace > 0 ? "paced" : "unpaced", static_cast<unsigned long long>(queued),
            static_cast<unsigned long long>(backlog_ids - outage_ids), drain_s,
            pace > 0 ? (" (" + Fixed(drain_s / (outage_s / (pace - 1)), 3) + " of the theory)").c_str() : "", peak,
            first, w.peak_unstalled / live, w.longest_gap_s * 1000, static_cast<unsigned long long>(t.once), static_cast<unsigned long long>(t.duplicated),
            static_cast<unsigned long long>(t.missing),
            pace > 0 ? (r["met"].get<bool>() ? ": PASS" : ": FAIL") : "");
        return r;
    }

    const double pace;
    const double rate;
    const double outage_s;
    const double before_s;
    const size_t size;
    AgentScope agent;
    TempDir dir;
    const std::filesystem::path spool;
    PluginLibrary library;
    LoopbackCollector collector{ std::chrono::microseconds(0) };
    PluginPtr plugin;
    uint64_t queued = 0, outage_ids = 0, backlog_ids = 0;
    bool down = false, recovered = false;
    Clock::time_point recovery{};
};

} // namespace

int MeasureRateDrain(const Args &args)
{
    const double pace = args.GetDouble("pace", 1.5);
    printf("%s\n", DrainRun(args, pace).Run().dump().c_str());
    printf("%s\n", DrainRun(args, 0).Run().dump().c_str());
    return 0;
}

} // namespace vxbench
