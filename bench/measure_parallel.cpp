/*
 * Compares the plug-in's parallel delivery with a bare multi loop posting the same pooled bodies,
 * and writes per-round and summary records. ParallelAgainstBare builds one set-up per measure: an
 * agent scope, a plug-in started from a written config, and a BareMulti on the same URL. It warms
 * both and hands them to CompareRounds, which swaps their order each round, and it may add the
 * rate of a separately started serial plug-in. The three Measure entry points differ in collector
 * and run length: a loopback collector with a delay, an outside URL with a count calibrated from
 * the bare loop, and HTTP/2 with a CA file. RunParallelCpuWorkload makes the posts of one side
 * only.
 */
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "loopback_collector.h"
#include "measure_parallel.h"
#include "parallel_bench.h"

namespace vxbench {

namespace {

using namespace parallel;
using namespace std::chrono_literals;

// Per-round posts per second for each side, and each round's plug-in/bare ratio; every round
// appends to all three, so they stay the same length.
struct Comparison {
    std::vector<double> plugin, bare, ratio;
};

// Plug-in (parallel) against the bare multi loop in rounds of `count` posts,
// the order turned every round so a drift in the machine's load favours
// neither; per-round records on the way.
Comparison CompareRounds(const char *measure, vxPluginSink &plugin, BareMulti &bare, PayloadPool &pool,
    size_t count, long rounds, AgentScope &agent)
{
    Comparison c;
    ReleaseCounter counter;
    for (long round = 1; round <= rounds; ++round) {
        double a = 0, b = 0;
        auto run_plugin = [&] {
            // Rate is posts over the seconds TimePluginPosts returns, so 3000 posts in 0.5 s give
            // 6000/s; the agent check that follows lies outside that timing.
            a = static_cast<double>(count) / TimePluginPosts(plugin, pool, count, counter, 120s);
            RequireOnly(agent, measure);
        };
        auto run_bare = [&] { b = static_cast<double>(count) / bare.Post(pool, count); };
        // Odd rounds run the plug-in first and even rounds the bare loop first, so round 1 is
        // plug-in then bare and round 2 is bare then plug-in.
        if (round % 2) {
            run_plugin();
            run_bare();
        }
        else {
            run_bare();
            run_plugin();
        }
        c.plugin.push_back(a);
        c.bare.push_back(b);
        // Above 1 means the plug-in outpaced the bare loop in that round; the summary takes the
        // median of these ratios, which need not equal the ratio of the two median rates.
        c.ratio.push_back(a / b);
        Emit({ { "measure", measure }, { "round", round }, { "posts", count },
            { "plugin_posts_per_s", a }, { "bare_multi_posts_per_s", b }, { "ratio", a / b } });
        fprintf(stderr, "  %s round %ld: plug-in %.0f/s, bare multi %.0f/s, ratio %.3f\n", measure, round, a, b, a / b);
    }
    return c;
}

// Starts a separate plug-in with serial delivery on the same URL and warms it with a tenth of the
// count, but never fewer than 2 posts (100 gives 10, 15 gives 2). It then times the full count
// with a 300 s limit and is stopped before the agent check.
double SerialRate(const PluginLibrary &library, const std::string &url, PayloadPool &pool, size_t count,
    AgentScope &agent, const char *measure)
{
    TempDir dir;
    PluginPtr serial = library.Start("serial", dir.Write("serial.json", ChannelConfigText(url)));
    ReleaseCounter counter;
    TimePluginPosts(*serial, pool, std::max<size_t>(count / 10, 2), counter, 120s);
    double rate = static_cast<double>(count) / TimePluginPosts(*serial, pool, count, counter, 300s);
    serial.reset();
    RequireOnly(agent, measure);
    fprintf(stderr, "  %s serial: %.0f/s\n", measure, rate);
    return rate;
}

// Returns 0 whether or not the targets are met; the outcome is only the summary's met field. The
// median plug-in/bare ratio is held to bare_target, and when serial_count is above zero the median
// plug-in rate over the serial rate is held to serial_target as well. The extra fields are merged
// last, so they replace any summary key of the same name.
int ParallelAgainstBare(const char *measure, const std::string &plugin_path, const std::string &url, size_t size, long in_flight, long rounds,
    size_t count, size_t serial_count, double bare_target, double serial_target, json extra, const Http2Tls &h2 = {})
{
    AgentScope agent;
    TempDir dir;
    PluginLibrary library(plugin_path);
    PayloadPool pool(size, 64);
    BareMulti bare(url, static_cast<size_t>(in_flight), h2);
    PluginPtr plugin = library.Start("parallel", dir.Write("parallel.json", ParallelConfigText(url, in_flight, h2)));

    // Warm-up: connections opened, handles made, on both sides.
    ReleaseCounter warm;
    // The warm-up is a quarter of the count plus one: 3000 gives 751, and a count below 4 still
    // gives one post.
    TimePluginPosts(*plugin, pool, count / 4 + 1, warm, 120s);
    bare.Post(pool, count / 4 + 1);
    RequireOnly(agent, measure);

    Comparison c = CompareRounds(measure, *plugin, bare, pool, count, rounds, agent);
    // Stopping the plug-in before the second check lets that check come after its stop; the serial
    // run then starts its own plug-in from the same library.
    plugin.reset();
    RequireOnly(agent, measure);
    const double plugin_rate = Median(c.plugin);
    const double ratio = Median(c.ratio);
    json summary = { { "measure", measure }, { "summary", true }, { "body_bytes", size },
        { "max_in_flight", in_flight }, { "rounds", rounds }, { "posts_per_round", count },
        { "plugin_posts_per_s", plugin_rate }, { "bare_multi_posts_per_s", Median(c.bare) },
        { "ratio_to_bare_multi", ratio }, { "target_ratio_to_bare_multi", bare_target }, { "met", ratio >= bare_target } };
    // Serial delivery's rate beside it, where the comparison means something
    // (serial posts are HTTP/1.1 here).
    if (serial_count > 0) {
        const double serial = SerialRate(library, url, pool, serial_count, agent, measure);
        summary["serial_posts_per_s"] = serial;
        summary["ratio_to_serial"] = plugin_rate / serial;
        summary["target_ratio_to_serial"] = serial_target;
        // met is rewritten so that both bounds must hold: medians of 0.97 of bare and 30 times
        // serial, against 0.95 and 25, give true, while 0.97 and 20 give false.
        summary["met"] = ratio >= bare_target && plugin_rate / serial >= serial_target;
    }
    summary.update(extra);
    Emit(summary);
    return 0;
}

} // namespace

int MeasureParallelDelay(const Args &args)
{
    // Defaults are a collector made with a 10 ms delay, 32 in flight, and 6 rounds of 3000 posts
    // with 100 serial posts; bodies are always 1024 bytes.
    const long delay_ms = args.GetLong("delay-ms", 10);
    const long in_flight = args.GetLong("in-flight", 32);
    LoopbackCollector collector{ std::chrono::milliseconds(delay_ms) };
    const std::string url = collector.Url("/ingest");
    // The targets are 0.95 of the bare loop and 25 times serial delivery. The connection record is
    // emitted once ParallelAgainstBare has returned and its plug-in and bare loop are gone, while
    // the collector still stands.
    const int rc = ParallelAgainstBare("parallel_delayed_collector", args.Get("plugin", VX_PLUGIN_PATH), url, 1024, in_flight, args.GetLong("rounds", 6),
        static_cast<size_t>(args.GetLong("posts", 3000)), static_cast<size_t>(args.GetLong("serial-posts", 100)),
        0.95, 25.0, { { "collector_delay_ms", delay_ms } });
    // Each plug-in or bare-loop post held one connection: the limit kept.
    Emit({ { "measure", "parallel_delayed_collector" }, { "collector_connections", collector.Connections() } });
    return rc;
}

int MeasureParallelThroughput(const Args &args)
{
    const std::string url = args.Require("url");
    const size_t size = static_cast<size_t>(args.GetLong("size", 1024));
    const long in_flight = args.GetLong("in-flight", 8);
    const double seconds = args.GetDouble("seconds", 0.3);

    // The run length follows the machine: as many posts as the bare multi
    // loop makes in about `seconds`.
    size_t count = 0;
    {
        PayloadPool pool(size, 64);
        BareMulti bare(url, static_cast<size_t>(in_flight));
        // 200 untimed posts come first, then 2000 timed posts give the rate. The count is that
        // rate times --seconds, at least 200, so 20000/s over 0.3 s gives 6000 posts.
        bare.Post(pool, 200);
        const double rate = 2000.0 / bare.Post(pool, 2000);
        count = std::max<size_t>(200, static_cast<size_t>(rate * seconds));
    }
    // Serial delivery gets a quarter of the count, at least 200 (6000 gives 1500), and the plug-in
    // must reach 0.95 of the bare loop and 2.5 times serial.
    return ParallelAgainstBare("parallel_nginx", args.Get("plugin", VX_PLUGIN_PATH), url, size, in_flight, args.GetLong("rounds", 10), count,
        std::max<size_t>(200, count / 4), 0.95, 2.5, { { "url", url } });
}

// Uses the same calibration as the throughput measure, over HTTP/2 with the given CA, 0.5 s and a
// floor of 500 posts. A serial_count of 0 leaves out the serial run, so the serial target of 0 is
// never read.
int MeasureParallelHttp2(const Args &args)
{
    const std::string url = args.Require("url");
    const Http2Tls h2{ args.Require("ca") };
    const long in_flight = args.GetLong("in-flight", 32);
    const size_t size = static_cast<size_t>(args.GetLong("size", 1024));
    const double seconds = args.GetDouble("seconds", 0.5);
    size_t count = 0;
    {
        PayloadPool pool(size, 64);
        BareMulti bare(url, static_cast<size_t>(in_flight), h2);
        bare.Post(pool, 200);
        const double rate = 2000.0 / bare.Post(pool, 2000);
        count = std::max<size_t>(500, static_cast<size_t>(rate * seconds));
    }
    return ParallelAgainstBare("parallel_http2", args.Get("plugin", VX_PLUGIN_PATH), url, size, in_flight,
        args.GetLong("rounds", 10), count, 0, 0.95, 0, { { "url", url }, { "http_version", "2" } }, h2);
}

int RunParallelCpuWorkload(const Args &args)
{
    const std::string mode = args.Require("mode");
    const std::string url = args.Require("url");
    const size_t count = static_cast<size_t>(args.GetLong("count", 1000));
    const size_t size = static_cast<size_t>(args.GetLong("size", 1024));
    const long in_flight = args.GetLong("in-flight", 8);
    // The mode is checked before anything is set up.
    if (mode != "plugin" && mode != "bare") throw std::runtime_error("--mode must be plugin or bare");

    // Both sides load and start the plug-in, so that its start-up is the
    // same in both counts and only the posts differ.
    AgentScope agent;
    TempDir dir;
    PayloadPool pool(size, 64);
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    PluginPtr plugin = library.Start("cpu", dir.Write("cpu.json", ParallelConfigText(url, in_flight)));
    const size_t warm = static_cast<size_t>(in_flight);
    // The plug-in is loaded and started in both modes but posted to only in plugin mode. Either
    // side first makes in_flight untimed posts and then count posts, and the plug-in is stopped
    // before the agent check.
    if (mode == "plugin") {
        ReleaseCounter counter;
        TimePluginPosts(*plugin, pool, warm, counter, 600s);
        TimePluginPosts(*plugin, pool, count, counter, 600s);
    }
    else {
        BareMulti bare(url, static_cast<size_t>(in_flight));
        bare.Post(pool, warm);
        bare.Post(pool, count);
    }
    plugin.reset();
    RequireOnly(agent, "parallel-cpu-run");
    return 0;
}

} // namespace vxbench
