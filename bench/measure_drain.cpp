/*
 * Simulates a collector outage on one of two spooling channels, restarting the plug-in host
 * halfway through the outage, then measures how fast the spool drains once the collector is back.
 * DrainOutage reads its settings from the arguments, and Run writes a config naming both channels
 * and their spool folders. Stream then queues numbered payloads to both channels on a clock, with
 * Phase switching outage, restart and recovery at fixed times and Sample tracking peak RSS. Run
 * waits for the down channel's spool folder to empty and the healthy collector to catch up.
 * Summarize emits one JSON summary that judges drain speed, the healthy channel's rate, RSS growth
 * and exactly-once delivery.
 */
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "loopback_collector.h"
#include "measure_drain.h"

namespace vxbench {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The body is "seq=<id>\n" padded with 'x' to `size`, and is never cut shorter. Size 512 gives 512
// bytes, while size 4 with id 12 keeps all 7 bytes of "seq=12\n".
std::shared_ptr<vxPluginSinkPayload> Numbered(uint64_t id, size_t size, const std::set<std::string> &channels)
{
    std::string text = "seq=" + std::to_string(id) + "\n";
    text.resize(std::max(size, text.size()), 'x');
    return std::make_shared<vxPluginSinkPayload>(text.size(), reinterpret_cast<const uint8_t *>(text.data()),
        channels, BenchFlags());
}

// Counts only ".spool" files directly in the folder. std::filesystem::directory_iterator throws
// filesystem_error if the folder does not exist.
size_t FileCount(const std::filesystem::path &dir)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".spool") n++;
    return n;
}

// One run: a stream of payloads for a channel whose collector goes down and
// a healthy one beside it, the host restarted in the middle of the outage,
// then the drain once the collector is back.
class DrainOutage
{
public:
    // The initializers depend on member order: around_s reads outage_s, and both spool paths read
    // dir, which is declared before them. around_s defaults to max(3, outage/4), so 15 s for a 60
    // s outage and 3 s for an 8 s one.
    explicit DrainOutage(const Args &args)
        : rate(args.GetDouble("rate", 2000)), outage_s(args.GetDouble("outage-s", 60)),
          around_s(args.GetDouble("around-s", std::max(3.0, outage_s / 4))),
          size(static_cast<size_t>(args.GetLong("size", 512))), in_flight(args.GetLong("in-flight", 4)),
          down_spool(dir.Path() / "down"), ok_spool(dir.Path() / "ok"),
          library(args.Get("plugin", VX_PLUGIN_PATH))
    { }

    int Run()
    {
        // The config path is kept in a member because the restart in Phase starts the new instance
        // from the same file.
        config = dir.Write("drain.json", "{ \"delivery\": \"parallel\", \"channels\": { " +
            Channel("down", down.Url("/d"), down_spool) + ", " + Channel("ok", healthy.Url("/o"), ok_spool) + " } }");
        plugin = library.Start("drain", config);
        Stream();
        // The drain runs on after the stream; it is done once the folder is empty.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(static_cast<long>(outage_s * 4 + 60));
        while (FileCount(down_spool) > 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        // Timed from recovery, so the drain time includes the around_s of streaming that Stream
        // keeps up after recovery.
        const double drain_s = SecondsSince(recovery_time);
        down.WaitAnswered(1, 1s);
        // The healthy collector must have answered every queued payload before the instance is
        // stopped, or the tally would count late ones as missing.
        healthy.WaitAnswered(queued, 30s);
        std::this_thread::sleep_for(500ms);
        plugin.reset();
        const std::vector<std::string> lines = agent.TakeLog();
        // The plug-in's own lines (down, up, spool episodes) show what happened.
        for (size_t i = 0; i < lines.size() && i < 40; i++) fprintf(stderr, "  | %s", lines[i].c_str());
        Summarize(drain_s, lines.size());
        return 0;
    }

private:
    // Both channels spool, so that the restart loses nothing of either.
    std::string Channel(const char *name, const std::string &url, const std::filesystem::path &spool) const
    {
        // Both channels get the same in-flight limit and retry settings; only the URL and spool
        // folder differ.
        return std::string("\"") + name + "\": { \"url\": \"" + url + "\", \"max_in_flight\": " +
            std::to_string(in_flight) + ", \"retries\": 2, \"retry_backoff_ms\": 100, " +
            "\"retry_backoff_max_ms\": 1000, \"spool_dir\": \"" + spool.string() + "\" }";
    }

    // Queues at `rate` through the phases. A stop during the outage writes
    // what waits for the disk first, and may take a while: the phases after
    // it start late rather than short.
    void Stream()
    {
        const Clock::time_point start = Clock::now();
        ok_at_start = healthy.Answered();
        next_sample = start;
        // The stream lasts around_s before the outage, then outage_s, then around_s after
        // recovery: 15 + 60 + 15 s with the defaults.
        while (!recovered || SecondsSince(recovery_time) < around_s) {
            const double t = SecondsSince(start);
            Phase(t);
            if (Clock::now() >= next_sample) Sample();
            // Due is computed from elapsed time, so after a slow restart the loop queues the whole
            // backlog at once. At t = 1.5 s and 2000/s, 3000 payloads are due.
            const uint64_t due = static_cast<uint64_t>(t * rate);
            while (queued < due) plugin->QueuePayload(Numbered(queued++, size, { "down", "ok" }));
            std::this_thread::sleep_for(1ms);
        }
    }

    // The collector goes down, the host restarts, the collector comes back.
    void Phase(double t)
    {
        if (!in_outage && t >= around_s) {
            in_outage = true;
            ok_at_outage = healthy.Answered();
            outage_time = Clock::now();
            down.SetDown(true);
        }
        // The restart falls at the outage's midpoint, while the down channel's posts are failing
        // and spooling.
        if (in_outage && !restarted && t >= around_s + outage_s / 2) {
            // The host restarts: a stop spools what waits, a new instance
            // starts on the same folders.
            restarted = true;
            const Clock::time_point before = Clock::now();
            plugin.reset();
            plugin = library.Start("drain", config);
            // Measures the old instance's stop, including its spooling of what waits, plus the new
            // instance's start.
            restart_ms = SecondsSince(before) * 1000;
        }
        if (!recovered && t >= around_s + outage_s) {
            recovered = true;
            ok_at_recovery = healthy.Answered();
            // The number of spool files at recovery is the backlog the drain rate is computed
            // from.
            files_at_recovery = FileCount(down_spool);
            recovery_time = Clock::now();
            down.SetDown(false);
        }
    }

    void Sample()
    {
        // Advancing from the previous deadline rather than from now means that, after a stall,
        // samples are taken on every loop pass until they catch up.
        next_sample += 100ms;
        const long rss = ReadMemoryStatus().rss_kib;
        // Samples after recovery are dropped, so only the peak RSS before the outage and the peak
        // during it are compared.
        if (!in_outage)
            rss_before_kib = std::max(rss_before_kib, rss);
        else if (!recovered)
            rss_outage_kib = std::max(rss_outage_kib, rss);
    }

    void Summarize(double drain_s, size_t log_lines) const
    {
        // The healthy rate before the outage is divided by around_s, and the rate during it by the
        // measured outage duration, which includes any time the restart took.
        const double before_rate = static_cast<double>(ok_at_outage - ok_at_start) / around_s;
        const double during_rate =
            static_cast<double>(ok_at_recovery - ok_at_outage) / std::chrono::duration<double>(recovery_time - outage_time).count();
        const double drain_rate = static_cast<double>(files_at_recovery) / drain_s;
        const IdTally t = down.Tally(queued);
        const IdTally h = healthy.Tally(queued);
        const double drain_ratio = drain_rate / rate;
        const double healthy_ratio = during_rate / before_rate;
        const double rss_above_mib = static_cast<double>(rss_outage_kib - rss_before_kib) / 1024.0;
        // A payload in flight at the restart may arrive twice; no other.
        const bool once = t.missing == 0 && h.missing == 0 && t.duplicated + h.duplicated <= 2 * static_cast<uint64_t>(in_flight);
        printf("%s\n",
            json({ { "measure", "drain_outage_restart" }, { "summary", true }, { "posts", queued }, { "rate", rate },
                { "outage_s", outage_s }, { "restart_ms", restart_ms }, { "files_at_recovery", files_at_recovery },
                { "drain_s", drain_s }, { "drain_posts_per_s", drain_rate }, { "drain_ratio", drain_ratio },
                { "target_drain_ratio", 0.8 }, { "down_once", t.once }, { "down_duplicated", t.duplicated },
                { "down_missing", t.missing }, { "healthy_once", h.once }, { "healthy_duplicated", h.duplicated },
                { "healthy_missing", h.missing }, { "healthy_posts_per_s_before", before_rate },
                { "healthy_posts_per_s_during", during_rate }, { "healthy_ratio", healthy_ratio },
                { "target_healthy_ratio", 0.95 }, { "rss_before_kib", rss_before_kib },
                { "rss_outage_kib", rss_outage_kib }, { "rss_above_mib", rss_above_mib }, { "target_rss_above_mib", 32 },
                { "log_lines", log_lines }, { "every_payload_once", once },
                { "met", once && drain_ratio >= 0.8 && healthy_ratio >= 0.95 && rss_above_mib <= 32 } })
                .dump()
                .c_str());
        fprintf(stderr,
            "  drain: %llu posts, %zu files at recovery drained in %.1f s (%.0f/s, %.2f of the live rate); "
            "down once %llu dup %llu missing %llu; healthy %.0f/s before, %.0f/s during; RSS +%.1f MiB\n",
            static_cast<unsigned long long>(queued), files_at_recovery, drain_s, drain_rate, drain_ratio,
            static_cast<unsigned long long>(t.once), static_cast<unsigned long long>(t.duplicated),
            static_cast<unsigned long long>(t.missing), before_rate, during_rate, rss_above_mib);
    }

    const double rate;
    const double outage_s;
    const double around_s;
    const size_t size;
    const long in_flight;

    // Declared before dir and the collectors so that members are constructed in this order and
    // destroyed in reverse.
    AgentScope agent;
    TempDir dir;
    const std::filesystem::path down_spool;
    const std::filesystem::path ok_spool;
    PluginLibrary library;
    // Both collectors answer with no added delay, so the drain rate reflects the plug-in rather
    // than the collector.
    LoopbackCollector down{ std::chrono::microseconds(0) };
    LoopbackCollector healthy{ std::chrono::microseconds(0) };
    std::string config;
    PluginPtr plugin;

    uint64_t queued = 0;
    uint64_t ok_at_start = 0, ok_at_outage = 0, ok_at_recovery = 0;
    bool in_outage = false, restarted = false, recovered = false;
    long rss_before_kib = 0, rss_outage_kib = 0;
    double restart_ms = 0;
    size_t files_at_recovery = 0;
    Clock::time_point outage_time, recovery_time, next_sample;
};

} // namespace

// Each call builds a fresh DrainOutage, with its own temporary folders and collectors, and runs it
// once.
int MeasureDrainOutage(const Args &args) { return DrainOutage(args).Run(); }

} // namespace vxbench
