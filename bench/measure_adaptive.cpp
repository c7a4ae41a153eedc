/*
 * Measures the plug-in's "auto" in-flight setting against a sweep of fixed settings, using
 * loopback collectors. It checks throughput and median latency against a slow collector, successes
 * and 503 share against a collector that refuses above a limit, and how fast in-flight posts ramp
 * up from a backlog. A final measure kills the primary collector mid-stream and checks that the
 * fallback collector takes over within one back-off with every payload delivered once. Each
 * measure prints one JSON record per run on stdout, ending with a summary record that holds its
 * targets and "met", and progress lines on stderr.
 */
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_collector.h"
#include "measure_adaptive.h"

namespace vxbench {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

void Emit(const json &record) { printf("%s\n", record.dump().c_str()); }

// Builds the sink config by string concatenation. `in_flight` is pasted in raw, so "8" becomes a
// JSON number and "\"auto\"" a JSON string. A non-empty `extra` is pasted as further key-value
// pairs after max_in_flight. For example, Config(u, "8") gives { "delivery": "parallel",
// "max_in_flight": 8, "channels": { ... } }.
std::string Config(const std::string &url, const std::string &in_flight, const std::string &extra = "")
{
    return "{ \"delivery\": \"parallel\", \"max_in_flight\": " + in_flight + (extra.empty() ? "" : ", " + extra) +
        ", \"channels\": { \"" + bench_channel + "\": { \"url\": \"" + url + "\" } } }";
}

// nlohmann's non-const operator[] inserts null for a missing key, so this returns null instead of
// throwing while the channel has not reported yet; the ramp-up waits rely on that.
json ChannelStatus(vxPluginSink &plugin)
{
    json status;
    plugin.GetStatus(status);
    return status["channels"][bench_channel];
}

struct RunResult {
    double posts_per_s = 0;
    double median_ms = 0;
};

// One instance with `config` posting `count` payloads of the pool: its rate
// from the first queued to the last released, and the median latency of its
// last posts as its status gives it.
RunResult RunOnce(const PluginLibrary &library, const std::string &config, PayloadPool &pool, size_t count,
    AgentScope &agent)
{
    TempDir dir;
    PluginPtr plugin = library.Start("adaptive", dir.Write("sink.json", config));
    ReleaseCounter counter;
    RunResult r;
    // Rate is posts over the seconds TimePluginPosts returns; for example, 6000 posts over 2.0 s
    // gives 3000 posts/s.
    r.posts_per_s = static_cast<double>(count) / TimePluginPosts(*plugin, pool, count, counter, 300s);
    const json latency = ChannelStatus(*plugin)["latency_ms"];
    // A status without a numeric median yields -1, so a run that reports no latency still produces
    // a record.
    r.median_ms = latency["median"].is_number() ? latency["median"].get<double>() : -1;
    // The instance is stopped before its log is taken, so the next run starts on a fresh instance
    // and log.
    plugin.reset();
    agent.TakeLog();
    return r;
}

// Parses "sweep" as comma-separated integers, or returns `fallback` when the argument is empty.
// Tracing "8,16": the first pass finds the comma at 1 and takes "8", then at 2 finds none, takes
// "16" and stops. A trailing comma ends the loop cleanly, but an empty element such as "8,,16"
// makes std::stol throw std::invalid_argument.
std::vector<long> Sweep(const Args &args, std::vector<long> fallback)
{
    const std::string text = args.Get("sweep", "");
    if (text.empty()) return fallback;
    std::vector<long> values;
    for (size_t at = 0; at < text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        values.push_back(std::stol(text.substr(at, comma - at)));
        at = comma + 1;
    }
    return values;
}

} // namespace

int MeasureAdaptiveQueueing(const Args &args)
{
    const long delay_ms = args.GetLong("delay-ms", 10);
    const long servers = args.GetLong("servers", 16);
    const size_t posts = static_cast<size_t>(args.GetLong("posts", 6000));
    AgentScope agent;
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    LoopbackCollector collector{ std::chrono::milliseconds(delay_ms) };
    collector.SetServers(static_cast<size_t>(servers));
    const std::string url = collector.Url("/ingest");
    PayloadPool pool(1024, 256);

    // A short run with a single post in flight gives the unloaded median latency that the auto
    // run's latency is judged against.
    const RunResult alone = RunOnce(library, Config(url, "1"), pool, 300, agent);
    fprintf(stderr, "  adaptive-queueing alone: median %.2f ms\n", alone.median_ms);
    double best = 0;
    long best_limit = 0;
    // A strict comparison keeps the earliest limit on a tie. If every run reports 0 posts/s, best
    // stays 0 and the ratio below becomes infinite or NaN.
    for (long limit : Sweep(args, { 8, 12, 16, 20, 24, 32 })) {
        const RunResult r = RunOnce(library, Config(url, std::to_string(limit)), pool, posts, agent);
        Emit({ { "measure", "adaptive_queueing" }, { "max_in_flight", limit }, { "posts_per_s", r.posts_per_s },
            { "median_ms", r.median_ms } });
        fprintf(stderr, "  adaptive-queueing fixed %ld: %.0f/s, median %.2f ms\n", limit, r.posts_per_s, r.median_ms);
        if (r.posts_per_s > best) {
            best = r.posts_per_s;
            best_limit = limit;
        }
    }
    const RunResult automatic = RunOnce(library, Config(url, "\"auto\""), pool, posts, agent);
    fprintf(stderr, "  adaptive-queueing auto: %.0f/s, median %.2f ms\n", automatic.posts_per_s, automatic.median_ms);
    // For example, auto at 2800/s against a best fixed setting of 3000/s gives 0.933, which passes
    // the 0.90 target.
    const double ratio = automatic.posts_per_s / best;
    const double latency_ratio = automatic.median_ms / alone.median_ms;
    Emit({ { "measure", "adaptive_queueing" }, { "summary", true }, { "auto_posts_per_s", automatic.posts_per_s },
        { "best_fixed_posts_per_s", best }, { "best_fixed_max_in_flight", best_limit },
        { "auto_median_ms", automatic.median_ms }, { "alone_median_ms", alone.median_ms },
        { "ratio", ratio }, { "latency_ratio", latency_ratio },
        { "targets", { { "ratio", 0.90 }, { "latency_ratio_at_most", 1.5 } } },
        { "met", ratio >= 0.90 && latency_ratio <= 1.5 } });
    return 0;
}

int MeasureAdaptiveRefusing(const Args &args)
{
    const long delay_ms = args.GetLong("delay-ms", 10);
    const long refuse_above = args.GetLong("refuse-above", 8);
    const size_t posts = static_cast<size_t>(args.GetLong("posts", 6000));
    AgentScope agent;
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    PayloadPool pool(1024, 256);
    // The 503s are what a setting costs the collector; past its limit a
    // fixed setting is refused over and over, each refusal freeing the place
    // for the next.
    const std::string retries = "\"retries\": 20, \"retry_backoff_ms\": 10, \"retry_backoff_max_ms\": 100";

    struct Outcome {
        double successes_per_s;
        double refused_share;
    };
    // Each setting gets a fresh collector, so its Failed and Answered counts cover that run alone.
    auto run = [&](const std::string &in_flight) {
        LoopbackCollector collector{ std::chrono::milliseconds(delay_ms) };
        collector.SetRefuseAbove(static_cast<size_t>(refuse_above));
        const RunResult r = RunOnce(library, Config(collector.Url("/ingest"), in_flight, retries), pool, posts, agent);
        const double refused = static_cast<double>(collector.Failed());
        const double answered = static_cast<double>(collector.Answered());
        // A payload that ran out of tries ends the run as well: successes
        // are what the collector answered 200, over the run's time.
        const double seconds = static_cast<double>(posts) / r.posts_per_s;
        // For example, 120 refusals and 5880 answers give a refused share of 0.02, which just
        // misses the "below 0.02" target. A run with no answers at all yields NaN.
        return Outcome{ answered / seconds, refused / (refused + answered) };
    };
    double best = 0;
    long best_limit = 0;
    for (long limit : Sweep(args, { 4, 6, 8, 10, 12 })) {
        const Outcome o = run(std::to_string(limit));
        Emit({ { "measure", "adaptive_refusing" }, { "max_in_flight", limit }, { "successes_per_s", o.successes_per_s },
            { "refused_share", o.refused_share } });
        fprintf(stderr, "  adaptive-refusing fixed %ld: %.0f/s, %.2f%% 503\n", limit, o.successes_per_s,
            100 * o.refused_share);
        if (o.successes_per_s > best) {
            best = o.successes_per_s;
            best_limit = limit;
        }
    }
    const Outcome automatic = run("\"auto\"");
    fprintf(stderr, "  adaptive-refusing auto: %.0f/s, %.2f%% 503\n", automatic.successes_per_s,
        100 * automatic.refused_share);
    // The auto setting must reach 85% of the best fixed setting's successes per second while
    // keeping refusals under 2%.
    const double ratio = automatic.successes_per_s / best;
    Emit({ { "measure", "adaptive_refusing" }, { "summary", true }, { "auto_successes_per_s", automatic.successes_per_s },
        { "best_fixed_successes_per_s", best }, { "best_fixed_max_in_flight", best_limit },
        { "auto_refused_share", automatic.refused_share }, { "ratio", ratio },
        { "targets", { { "ratio", 0.85 }, { "refused_share_below", 0.02 } } },
        { "met", ratio >= 0.85 && automatic.refused_share < 0.02 } });
    return 0;
}

int MeasureAdaptiveRampUp(const Args &args)
{
    const long delay_ms = args.GetLong("delay-ms", 10);
    const uint64_t target = static_cast<uint64_t>(args.GetLong("target", 32));
    AgentScope agent;
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    LoopbackCollector collector{ std::chrono::milliseconds(delay_ms) };
    PayloadPool pool(1024, 256);
    TempDir dir;
    // Only one instance runs for the whole measure, and it is started on "auto" alone; there is no
    // sweep here.
    PluginPtr plugin = library.Start("adaptive", dir.Write("sink.json", Config(collector.Url("/ingest"), "\"auto\"")));
    // Loaded before the clock starts.
    for (int i = 0; i < 1000 && !ChannelStatus(*plugin).is_object(); i++) std::this_thread::sleep_for(2ms);
    // Each wait gives up after 1000 tries of 2 ms plus the status calls, and the clock below
    // starts either way.
    for (int i = 0; i < 1000 && !ChannelStatus(*plugin).contains("max_in_flight"); i++)
        std::this_thread::sleep_for(2ms);

    ReleaseCounter counter;
    // All 20000 payloads are queued at once before polling, so the backlog lets the auto setting
    // raise in-flight as fast as it can.
    const size_t count = 20000;
    counter.Reset(count);
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; i++) {
        std::shared_ptr<vxPluginSinkPayload> p(pool.Mutable(i), CountRelease{ &counter });
        plugin->QueuePayload(p);
    }
    double reached = -1;
    uint64_t highest = 0;
    // Polls once per millisecond for up to 10 s. If the target is never reached, reached stays -1
    // and is emitted as null, which fails "met".
    while (SecondsSince(start) < 10) {
        const json figures = ChannelStatus(*plugin);
        const uint64_t in_flight = figures.value("in_flight", uint64_t{ 0 });
        highest = std::max(highest, in_flight);
        if (in_flight >= target) {
            reached = SecondsSince(start);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    fprintf(stderr, "  adaptive-ramp-up: %llu in flight after %.3f s\n", static_cast<unsigned long long>(highest),
        reached);
    Emit({ { "measure", "adaptive_ramp_up" }, { "summary", true }, { "target_in_flight", target },
        { "seconds", reached < 0 ? json() : json(reached) }, { "highest_in_flight", highest },
        { "targets", { { "seconds_at_most", 2.0 } } }, { "met", reached >= 0 && reached <= 2.0 } });
    // Waits for every queued payload to be released before the instance is destroyed.
    counter.Wait(120s);
    plugin.reset();
    return 0;
}

namespace {

// Watches the collectors for the longest time without a delivery while
// the stream is fed, killing the first halfway through; in seconds.
double LongestGap(LoopbackCollector &first, LoopbackCollector &second, const std::atomic<bool> &fed,
    uint64_t count, long seconds)
{
    // Deliveries are detected by polling the summed Answered counts every 200 µs, so each gap is
    // measured to within roughly one poll.
    double longest_gap = 0;
    Clock::time_point last_delivery = Clock::now();
    uint64_t last_total = 0;
    const Clock::time_point start = Clock::now();
    bool killed = false;
    // Runs until the feeder has finished and every payload has been answered, or until 30 s past
    // the stream's length.
    while (!fed.load() || last_total < count) {
        if (SecondsSince(start) > seconds + 30.0) break;
        // The first collector is killed once, at half the configured stream time, while the feeder
        // is still queueing.
        if (!killed && SecondsSince(start) >= seconds / 2.0) {
            first.Kill();
            killed = true;
        }
        const uint64_t total = first.Answered() + second.Answered();
        const Clock::time_point now = Clock::now();
        if (total != last_total) {
            // Only gaps while posts were due count: the stream is steady.
            if (last_total > 0) longest_gap = std::max(longest_gap, std::chrono::duration<double>(now - last_delivery).count());
            last_total = total;
            last_delivery = now;
        }
        std::this_thread::sleep_for(200us);
    }
    return longest_gap;
}

// How the payloads numbered 0 to count - 1 arrived at the two collectors
// together.
IdTally CombinedTally(const LoopbackCollector &first, const LoopbackCollector &second, uint64_t count)
{
    // Counts for each id are summed across both collectors, so a payload delivered once to each
    // counts as duplicated.
    const auto first_accepted = first.Accepted();
    const auto accepted = second.Accepted();
    IdTally t;
    for (uint64_t id = 0; id < count; id++) {
        uint32_t n = 0;
        if (auto it = first_accepted.find(id); it != first_accepted.end()) n += it->second;
        if (auto it = accepted.find(id); it != accepted.end()) n += it->second;
        if (n == 0) t.missing++;
        else if (n == 1) t.once++;
        else t.duplicated++;
    }
    return t;
}

} // namespace

int MeasureFallbackOutage(const Args &args)
{
    const long backoff_ms = args.GetLong("backoff-ms", 200);
    const long rate = args.GetLong("rate", 2000);
    const long seconds = args.GetLong("seconds", 4);
    AgentScope agent;
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    LoopbackCollector first(1ms);
    LoopbackCollector second(1ms);
    TempDir dir;
    // Back-off minimum and maximum are equal, so every retry waits exactly backoff_ms. That fixed
    // wait is the bound the longest gap is checked against.
    const std::string config = "{ \"delivery\": \"parallel\", \"max_in_flight\": 8, \"retries\": 10, "
                               "\"retry_backoff_ms\": " + std::to_string(backoff_ms) +
        ", \"retry_backoff_max_ms\": " + std::to_string(backoff_ms) + ", \"channels\": { \"" + bench_channel +
        "\": { \"url\": \"" + first.Url("/ingest") + "\", \"fallback_urls\": [\"" + second.Url("/ingest") + "\"] } } }";
    PluginPtr plugin = library.Start("fallback", dir.Write("sink.json", config));

    // For example, 2000 payloads/s for 4 s gives 8000 payloads, numbered 0 to 7999 for
    // CombinedTally.
    const uint64_t count = static_cast<uint64_t>(rate * seconds);
    std::vector<std::string> bodies;
    ReleaseCounter counter;
    counter.Reset(count);
    // Fed at a steady rate from here; the collectors are watched for the
    // longest time without a delivery.
    std::atomic<bool> fed{ false };
    std::thread feeder([&] {
        const Clock::time_point start = Clock::now();
        for (uint64_t i = 0; i < count; i++) {
            // Deadlines come from the start time rather than the previous post, so a late wake-up
            // does not shift later posts. At 2000/s, payload 3 is due 1500 µs after start.
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
            std::string text = "seq=" + std::to_string(i) + "\n";
            // Each body starts with its sequence line and is padded with 'x' to 256 bytes.
            text.resize(256, 'x');
            auto payload = std::make_shared<vxPluginSinkPayload>(text.size(),
                reinterpret_cast<const uint8_t *>(text.data()), std::set<std::string>{ bench_channel }, BenchFlags());
            plugin->QueuePayload(payload);
        }
        fed = true;
    });
    // Watching runs on this thread while the feeder queues, and the feeder is joined only after
    // the stream is delivered or the watch gives up.
    const double longest_gap = LongestGap(first, second, fed, count, seconds);
    feeder.join();
    const IdTally t = CombinedTally(first, second, count);
    const uint64_t once = t.once, doubled = t.duplicated, missing = t.missing;
    plugin.reset();
    agent.TakeLog();
    const double backoff = static_cast<double>(backoff_ms) / 1000.0;
    fprintf(stderr, "  fallback-outage: longest gap %.1f ms (back-off %ld ms); %llu once, %llu doubled, %llu missing\n",
        longest_gap * 1000, backoff_ms, static_cast<unsigned long long>(once),
        static_cast<unsigned long long>(doubled), static_cast<unsigned long long>(missing));
    // "met" needs the longest gap to be at most one back-off and every payload to arrive exactly
    // once; a duplicate or a loss fails it.
    Emit({ { "measure", "fallback_outage" }, { "summary", true }, { "posts", count },
        { "longest_gap_ms", longest_gap * 1000 }, { "backoff_ms", backoff_ms }, { "once", once },
        { "doubled", doubled }, { "missing", missing },
        { "targets", { { "gap_at_most_backoff", true }, { "every_payload_once", true } } },
        { "met", longest_gap <= backoff && once == count } });
    return 0;
}

} // namespace vxbench
