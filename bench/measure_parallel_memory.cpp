/*
 * Measures how much peak resident memory a parallel plug-in's backlog for a hung channel adds to
 * the process. MeasureParallelMemory calls PeakInChild twice, once with nothing offered and once
 * with the full offer. Each call forks, runs PeakWithOffer in the child and reads its peak back
 * through a pipe. PeakWithOffer queues payloads whose deleter counts frees, paces the queueing by
 * that count, and reads the high-water mark once the frees settle. The difference between the two
 * peaks is held to 96 MiB.
 */
#include <sys/wait.h>
#include <unistd.h>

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

// One process's peak resident memory, in KiB, with `offer_bytes` offered to
// a hung channel (0: the same set-up with nothing offered).
long PeakWithOffer(const std::string &plugin_path, size_t offer_bytes, size_t payload_bytes)
{
    AgentScope agent;
    TempDir dir;
    PluginLibrary library(plugin_path);
    LoopbackCollector hung(std::chrono::microseconds(0), true);
    PluginPtr plugin = library.Start("memory", dir.Write("memory.json",
        "{ \"delivery\": \"parallel\", \"channels\": { \"hung\": { \"url\": \"" + hung.Url("/hung") + "\" } } }"));

    ReleaseCounter counter;
    // 1024 MiB offered in 1024 KiB payloads makes 1024 payloads; offering nothing gives 0, and
    // both waiting loops below are then skipped.
    const size_t count = offer_bytes / payload_bytes;
    counter.Reset(count);
    // A deleter that frees a payload and then counts it, so Count() is the number freed.
    struct Free {
        ReleaseCounter *counter;
        void operator()(vxPluginSinkPayload *p) const
        {
            delete p;
            counter->Released();
        }
    };
    // The agent hands over each payload and keeps none; the plug-in keeps
    // what its backlog takes. Paced so the agent's queue stays short.
    const uint64_t held = (64u << 20) / payload_bytes + 1;
    // held is 64 MiB in payloads plus one, which is 65 for 1 MiB bodies. After queueing i+1
    // payloads, the loop waits in 100 µs steps, for at most 10 s, while more than held+8 (73)
    // remain unfreed; the first 73 payloads never wait.
    for (size_t i = 0; i < count; i++) {
        std::shared_ptr<vxPluginSinkPayload> p(new vxPluginSinkPayload(payload_bytes,
                                                   MakeBody(payload_bytes, static_cast<unsigned>(i)),
                                                   std::set<std::string>{ "hung" }, BenchFlags()),
            Free{ &counter });
        plugin->QueuePayload(p);
        p.reset();
        const Clock::time_point deadline = Clock::now() + 10s;
        while (i + 1 > held + 8 && counter.Count() + held + 8 < i + 1 && Clock::now() < deadline)
            std::this_thread::sleep_for(100us);
    }
    const Clock::time_point deadline = Clock::now() + 10s;
    // It then waits, up to 10 s in 1 ms steps, until no more than held payloads remain unfreed.
    while (count > held && counter.Count() + held < count && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    const long hwm = ReadMemoryStatus().hwm_kib;
    fprintf(stderr, "  offered %zu MiB: %lu released, peak %ld KiB\n", offer_bytes >> 20,
        static_cast<unsigned long>(counter.Count()), hwm);
    plugin.reset();
    return hwm;
}

long PeakInChild(const std::string &plugin_path, size_t offer_bytes, size_t payload_bytes)
{
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Buffered output is flushed before fork so that the child cannot write it a second time.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        long hwm = -1;
        try {
            hwm = PeakWithOffer(plugin_path, offer_bytes, payload_bytes);
        }
        catch (const std::exception &e) {
            fprintf(stderr, "parallel-memory: %s\n", e.what());
        }
        // The child sends its peak, or -1 if the measure threw. It leaves with _exit, so inherited
        // stdio buffers and static destructors do not run in it.
        if (write(fds[1], &hwm, sizeof(hwm)) != sizeof(hwm)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long hwm = -1;
    // A short read, as when the child died before writing, counts as failure; the child's exit
    // status is not examined.
    if (read(fds[0], &hwm, sizeof(hwm)) != sizeof(hwm)) hwm = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (hwm < 0) throw std::runtime_error("the measuring process failed");
    return hwm;
}

} // namespace

int MeasureParallelMemory(const Args &args)
{
    // Each run in a process of its own, started before this one has any
    // thread, so neither inherits the other's peak.
    const size_t offer = static_cast<size_t>(args.GetLong("offer-mib", 1024)) << 20;
    const size_t payload = static_cast<size_t>(args.GetLong("payload-kib", 1024)) << 10;
    const std::string plugin_path = args.Get("plugin", VX_PLUGIN_PATH);
    const long idle = PeakInChild(plugin_path, 0, payload);
    const long offered = PeakInChild(plugin_path, offer, payload);
    // Converts KiB to MiB: peaks of 90000 and 180000 KiB give 87.9 MiB, within the 96 MiB bound.
    const double above_mib = static_cast<double>(offered - idle) / 1024.0;
    Emit({ { "measure", "parallel_backlog_memory" }, { "summary", true }, { "offered_mib", offer >> 20 },
        { "payload_bytes", payload }, { "peak_rss_kib_nothing_offered", idle }, { "peak_rss_kib_offered", offered },
        { "above_mib", above_mib }, { "target_above_mib", 96 }, { "met", above_mib <= 96.0 } });
    return 0;
}

} // namespace vxbench
