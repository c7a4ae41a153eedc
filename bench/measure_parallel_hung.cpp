/*
 * Measures two things about a hung channel that shares a parallel plug-in with a healthy one: the
 * healthy channel's rate and CPU per post, and how soon a new healthy post reaches its collector.
 * MeasureParallelHung starts one plug-in with both channels and one with the healthy channel
 * alone, both posting to the same healthy collector. It fills the hung channel's backlog, warms
 * both plug-ins, then RunHungRounds alternates them round by round, with each batch timed by
 * HealthyRun. MeasureParallelLatency occupies the hung channel's four transfers and times single
 * posts. Both emit medians against targets as JSON.
 */
#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

#include "loopback_collector.h"
#include "measure_parallel.h"
#include "parallel_bench.h"

namespace vxbench {

namespace {

using namespace parallel;
using namespace std::chrono_literals;

// Healthy posts per second: from the first payload queued to the
// collector's answer to the last. The process's CPU time per post goes
// with it: on a shared machine it shows the work a hung channel adds
// more steadily than the rate does.
struct HealthyRun {
    LoopbackCollector &healthy;
    size_t count;
    size_t size;
    // Of the last run.
    double cpu_us = 0;

    // Bodies are built before the clock starts, so only queueing and delivery are timed. The run
    // ends when the collector's answered count has risen by count from its value at the start, and
    // it throws if that takes over 120 s. cpu_us is the process's CPU time over the run per post,
    // in microseconds: 0.4 s over 20000 posts gives 20.
    double operator()(vxPluginSink &plugin, const std::set<std::string> &channels)
    {
        std::vector<std::shared_ptr<vxPluginSinkPayload>> payloads;
        payloads.reserve(count);
        for (size_t i = 0; i < count; i++)
            payloads.push_back(std::make_shared<vxPluginSinkPayload>(size, MakeBody(size, static_cast<unsigned>(i)),
                channels, BenchFlags()));
        // The collector's counts run on across runs, and both plug-ins post to it, so the wait is
        // measured from this baseline.
        const uint64_t before = healthy.Answered();
        const double cpu = ProcessCpuSeconds();
        const Clock::time_point start = Clock::now();
        for (auto &p : payloads) {
            plugin.QueuePayload(p);
            // Dropping the bench's reference leaves the plug-in holding the payload's last one.
            p.reset();
        }
        if (!healthy.WaitAnswered(before + count, 120s)) throw std::runtime_error("healthy channel fell behind");
        const double rate = static_cast<double>(count) / SecondsSince(start);
        cpu_us = (ProcessCpuSeconds() - cpu) / static_cast<double>(count) * 1e6;
        return rate;
    }
};

// Log lines passed to RequireOnly wherever the hung channel is configured.
const std::initializer_list<const char *> hung_lines = { "backlog full", "accepting again" };

// Each round's healthy rate and CPU time per post, with the hung channel
// beside and without it.
struct HungRounds {
    // Each vector gets one entry per round; ratio is the rate with the hung channel over the rate
    // without it.
    std::vector<double> with, without, ratio, cpu_with, cpu_without;
};

HungRounds RunHungRounds(long rounds, HealthyRun &run, vxPluginSink &beside, vxPluginSink &alone,
    AgentScope &agent)
{
    HungRounds h;
    for (long round = 1; round <= rounds; ++round) {
        double a = 0, b = 0;
        // Odd rounds time the plug-in with the hung channel first, even rounds the one without it.
        // cpu_us is read straight after each call because the next call overwrites it.
        if (round % 2) {
            a = run(beside, { "ok", "hung" });
            h.cpu_with.push_back(run.cpu_us);
            b = run(alone, { "ok" });
            h.cpu_without.push_back(run.cpu_us);
        }
        else {
            b = run(alone, { "ok" });
            h.cpu_without.push_back(run.cpu_us);
            a = run(beside, { "ok", "hung" });
            h.cpu_with.push_back(run.cpu_us);
        }
        RequireOnly(agent, "parallel_hung_beside_healthy", hung_lines);
        h.with.push_back(a);
        h.without.push_back(b);
        h.ratio.push_back(a / b);
        Emit({ { "measure", "parallel_hung_beside_healthy" }, { "round", round }, { "posts", run.count },
            { "healthy_posts_per_s_with_hung", a }, { "healthy_posts_per_s_alone", b }, { "ratio", a / b },
            { "cpu_us_per_post_with_hung", h.cpu_with.back() }, { "cpu_us_per_post_alone", h.cpu_without.back() } });
        fprintf(stderr, "  hung beside healthy, round %ld: %.0f/s with, %.0f/s without, ratio %.3f, CPU us/post %.1f %.1f\n",
            round, a, b, a / b, h.cpu_with.back(), h.cpu_without.back());
    }
    return h;
}

} // namespace

int MeasureParallelHung(const Args &args)
{
    // Defaults are 6 rounds of 20000 posts, 8 in flight and no collector delay; bodies are 1024
    // bytes.
    const long rounds = args.GetLong("rounds", 6);
    const size_t count = static_cast<size_t>(args.GetLong("posts", 20000));
    const long in_flight = args.GetLong("in-flight", 8);
    const long delay_ms = args.GetLong("delay-ms", 0);
    const size_t size = 1024;

    AgentScope agent;
    TempDir dir;
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    LoopbackCollector healthy{ std::chrono::milliseconds(delay_ms) };
    LoopbackCollector hung(std::chrono::microseconds(0), true);
    // flags closes each channel's object, so both channels get the same in-flight limit; ok reads
    // as the "ok" name, its url, and "max_in_flight": 8 inside braces.
    const std::string flags = ", \"max_in_flight\": " + std::to_string(in_flight) + " }";
    const std::string ok = "\"ok\": { \"url\": \"" + healthy.Url("/ok") + "\"" + flags;
    PluginPtr beside = library.Start("beside", dir.Write("beside.json",
        "{ \"delivery\": \"parallel\", \"channels\": { " + ok + ", \"hung\": { \"url\": \"" + hung.Url("/hung") +
            "\"" + flags + " } }"));
    PluginPtr alone = library.Start("alone", dir.Write("alone.json",
        "{ \"delivery\": \"parallel\", \"channels\": { " + ok + " } }"));

    HealthyRun run{ healthy, count, size };
    // The hung channel's backlog filled first, so every round sees it in
    // its steady state (dropping); while it still takes payloads it holds
    // them, and the bodies it spares the worker from freeing would flatter
    // the rounds with it.
    for (size_t filled = 0; filled < ((64u << 20) / size) + 1000; filled++)
        beside->QueuePayload(std::make_shared<vxPluginSinkPayload>(size, MakeBody(size, 7),
            std::set<std::string>{ "hung" }, BenchFlags()));
    // The fill loop above queues 64 MiB worth of 1024-byte bodies plus 1000, which is 66536
    // payloads, for the hung channel alone; one untimed run on each plug-in then warms it before
    // the rounds.
    run(*alone, { "ok" });
    run(*beside, { "ok", "hung" });
    RequireOnly(agent, "parallel_hung_beside_healthy", hung_lines);

    const HungRounds h = RunHungRounds(rounds, run, *beside, *alone, agent);
    // The median ratio, healthy rate with the hung channel over the rate without it, must reach
    // 0.95.
    const double r = Median(h.ratio);
    Emit({ { "measure", "parallel_hung_beside_healthy" }, { "summary", true }, { "body_bytes", size },
        { "max_in_flight", in_flight }, { "collector_delay_ms", delay_ms }, { "healthy_posts_per_s_with_hung", Median(h.with) },
        { "healthy_posts_per_s_alone", Median(h.without) }, { "ratio", r }, { "target_ratio", 0.95 },
        { "cpu_us_per_post_with_hung", Median(h.cpu_with) }, { "cpu_us_per_post_alone", Median(h.cpu_without) },
        { "met", r >= 0.95 } });
    beside.reset();
    alone.reset();
    agent.TakeLog(); // the stop's "not sent" and aborted lines for the hung channel
    return 0;
}

int MeasureParallelLatency(const Args &args)
{
    const long samples = args.GetLong("samples", 200);
    AgentScope agent;
    TempDir dir;
    PluginLibrary library(args.Get("plugin", VX_PLUGIN_PATH));
    LoopbackCollector healthy{ std::chrono::microseconds(0) };
    LoopbackCollector hung(std::chrono::microseconds(0), true);
    PluginPtr plugin = library.Start("latency", dir.Write("latency.json",
        "{ \"delivery\": \"parallel\", \"channels\": { \"ok\": { \"url\": \"" + healthy.Url("/ok") +
            "\" }, \"hung\": { \"url\": \"" + hung.Url("/hung") + "\", \"max_in_flight\": 4 } } }"));
    auto payload = [](const char *channel) {
        return std::make_shared<vxPluginSinkPayload>(1024, MakeBody(1024, 1), std::set<std::string>{ channel },
            BenchFlags());
    };
    // Transfers that never end keep the worker asleep on their sockets.
    for (int i = 0; i < 4; i++) plugin->QueuePayload(payload("hung"));
    // Four hung payloads fill the hung channel's limit of 4, and sampling starts only once a
    // healthy post has been answered, within 10 s.
    plugin->QueuePayload(payload("ok"));
    if (!healthy.WaitAnswered(1, 10s)) throw std::runtime_error("the healthy collector got nothing");

    std::vector<double> ms;
    // There are 200 samples by default. Each sample waits 5 ms, queues one payload to the healthy
    // channel, and polls every 20 µs until the collector's received count moves, giving up after 5
    // s. The time is counted to receipt, not to the answer.
    for (long i = 0; i < samples; i++) {
        std::this_thread::sleep_for(5ms);
        auto p = payload("ok");
        const uint64_t before = healthy.Received();
        const Clock::time_point start = Clock::now();
        plugin->QueuePayload(p);
        p.reset();
        while (healthy.Received() == before) {
            if (SecondsSince(start) > 5) throw std::runtime_error("a payload did not start");
            std::this_thread::sleep_for(20us);
        }
        ms.push_back(SecondsSince(start) * 1000.0);
    }
    // The samples are sorted for the 90th percentile, taken at index size*9/10, which is 180 of
    // 200 samples; the median must be at most 1 ms.
    std::sort(ms.begin(), ms.end());
    const double median = Median(ms);
    Emit({ { "measure", "parallel_start_latency" }, { "summary", true }, { "samples", samples },
        { "median_ms", median }, { "p90_ms", ms[ms.size() * 9 / 10] }, { "max_ms", ms.back() },
        { "target_median_ms", 1.0 }, { "met", median <= 1.0 } });
    plugin.reset();
    agent.TakeLog(); // the hung channel's aborted posts
    return 0;
}

} // namespace vxbench
