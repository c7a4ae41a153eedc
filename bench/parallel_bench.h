#ifndef VX_BENCH_PARALLEL_BENCH_H
#define VX_BENCH_PARALLEL_BENCH_H

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "config/channel_config.h"
#include "engine/parallel_delivery.h"
#include "transfer/curl_ptr.h"

// What the parallel delivery measures share: their output, their checks of
// the log, and the bare multi loop they compare the plug-in with.
namespace vxbench::parallel {

using json = nlohmann::json;

// One record on standard output.
void Emit(const json &record);

// Fails the measure when the plug-in logged a line other than the expected
// ones: a failed post is logged, never thrown.
void RequireOnly(AgentScope &agent, const char *what, std::initializer_list<const char *> allowed = {});

// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds();

// HTTP/2 over TLS, negotiated, trusting `ca_file`; empty for the defaults.
struct Http2Tls {
    std::string ca_file;
    bool On() const { return !ca_file.empty(); }
};

// A parallel configuration of one channel.
std::string ParallelConfigText(const std::string &url, long in_flight, const Http2Tls &h2 = {});

// The ceiling for parallel delivery: a libcurl multi loop on one thread
// keeping `in_flight` posts going, each handle set up by the same option
// functions as the plug-in's, with none of its queue, backlog or logging.
class BareMulti
{
public:
    BareMulti(const std::string &url, size_t in_flight, const Http2Tls &h2 = {});

    // Posts `count` payloads of the pool; the seconds taken. Throws on the
    // first post that did not get its 200.
    double Post(const PayloadPool &pool, size_t count);

private:
    struct Slot {
        htsCurlEasyPtr handle;
        char error[CURL_ERROR_SIZE] = {};
        std::string response;
    };

    static size_t Sink(char *ptr, size_t size, size_t nmemb, void *userdata);
    // Takes the posts that ended; throws on one without its 200.
    bool Reap(std::vector<Slot *> &idle, size_t &done);

    std::vector<std::unique_ptr<Slot>> slots;
    htsCurlMultiPtr multi;
    htsChannelConfig channel;
    std::atomic<bool> stop{ false };
};

} // namespace vxbench::parallel

#endif
