/*
 * Shared tools for the benchmark commands: argument parsing, process and heap memory figures, a
 * scope holding fixed agent settings and the plug-in's log lines, and two ways to post identical
 * payloads. The plug-in path queues payloads on a started instance and times them by counting
 * released references through ReleaseCounter. The bare path posts them through BareLoop, one
 * libcurl handle set up by the same hts option functions. PayloadPool builds its bodies once with
 * MakeBody, so both paths send the same bytes round after round.
 */
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench_support.h"
#include "transfer/transfer_callbacks.h"
#include "transfer/transfer_options.h"
#include "vxconfig.h"
#include "vxlog.h"
#include "vxutils.h"

namespace vxbench {

const char *const bench_channel = "bench";

double SecondsSince(Clock::time_point start)
{
    // Elapsed steady-clock time as a fraction, e.g. 1500 ms gives 1.5.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Args::Args(int argc, char **argv, int first)
{
    for (int i = first; i < argc; ++i) {
        std::string name(argv[i]);
        // Every option must start with "--" and have a following argument. A trailing "--rounds"
        // throws here instead of reading past argv.
        if (name.rfind("--", 0) != 0 || i + 1 >= argc)
            throw std::runtime_error("expected --name value pairs, got: " + name);
        // Stored without the dashes, so Get("url") finds "--url". A repeated name keeps its last
        // value.
        values[name.substr(2)] = argv[++i];
    }
}

std::string Args::Get(const std::string &name, const std::string &fallback) const
{
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

long Args::GetLong(const std::string &name, long fallback) const
{
    auto it = values.find(name);
    // std::stol throws on text that is not a number, which reaches main's catch. Trailing text is
    // ignored, so "12x" reads as 12.
    return it == values.end() ? fallback : std::stol(it->second);
}

double Args::GetDouble(const std::string &name, double fallback) const
{
    auto it = values.find(name);
    return it == values.end() ? fallback : std::stod(it->second);
}

std::string Args::Require(const std::string &name) const
{
    auto it = values.find(name);
    // Produces e.g. "missing --url".
    if (it == values.end()) throw std::runtime_error("missing --" + name);
    return it->second;
}

MemoryStatus ReadMemoryStatus()
{
    MemoryStatus status;
    std::ifstream in("/proc/self/status");
    std::string line;
    // Lines read like "VmRSS:  12345 kB". stol skips the leading blanks and stops at " kB", so
    // substr(6) yields the KiB count. A field that is absent leaves its 0.
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) status.rss_kib = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) status.hwm_kib = std::stol(line.substr(6));
    }
    return status;
}

size_t HeapInUse()
{
    // glibc's mallinfo2: uordblks counts bytes in use in arena chunks, and hblkhd counts bytes in
    // mmap'd blocks. Large bodies are usually served by mmap and would be missed without the
    // second term.
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

AgentScope::AgentScope()
{
    // Fixed values, the same on every run, held in the published config for as long as the scope
    // lives.
    global.config.SetUUID(UUID_AGENT, "0f5c1e2a-6a57-4d3c-9a51-3b8f0c1d2e3f");
    global.config.SetUUID(UUID_SITE, "7d2b9c4e-1f08-4b6a-8e3d-5a6c7b8d9e0f");
    global.config.SetUUID(UUID_SERIAL, "VX-BENCH-0001");
    // The sink runs on whichever thread logs, hence the mutex. The version banner is dropped so
    // TakeLog returns only lines that posts produced.
    vx_log_set_sink([this](const std::string &text) {
        if (text.find(": Vornix Agent HTTP Sink Plugin v") != std::string::npos) return;
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(text);
    });
}

AgentScope::~AgentScope()
{
    // Cleared first, while lock and lines still exist, so the sink's captured this is never used
    // on a scope being destroyed.
    vx_log_set_sink({});
}

std::vector<std::string> AgentScope::TakeLog()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> taken;
    // Swapping leaves the member empty, so each line is returned exactly once.
    taken.swap(lines);
    return taken;
}

std::string ChannelConfigText(const std::string &url)
{
    // The URL is the operator's or ours; quotes and backslashes would need
    // escaping, which URLs given on a command line do not carry.
    if (url.find_first_of("\"\\") != std::string::npos)
        throw std::runtime_error("URL must not contain quotes or backslashes");
    return std::string("{\n  \"channels\": {\n    \"") + bench_channel + "\": { \"url\": \"" +
        url + "\" }\n  }\n}\n";
}

PluginPtr PluginLibrary::Start(const std::string &tag,
    const std::string &conf_filename) const
{
    // The configuration file name is the only option passed. Create starts the instance's thread
    // before the owner is returned.
    PluginPtr owned = library.CreateSink(tag, { { "conf_filename", conf_filename } });
    owned->Create();
    return owned;
}

void ReleaseCounter::Reset(uint64_t count)
{
    std::lock_guard<std::mutex> guard(lock);
    // Must run before any counted reference is dropped, or an early release would be lost by this
    // reset.
    released = 0;
    expected = count;
    completed_at = Clock::time_point();
}

void ReleaseCounter::Released()
{
    // Only the release that makes the count exactly equal to expected records the time. With
    // expected 3, the third release stamps it, and any fourth leaves it alone.
    const uint64_t now_released = released.fetch_add(1) + 1;
    if (now_released == expected.load()) {
        const Clock::time_point now = Clock::now();
        // Taken so the notification cannot fall between the waiter's check
        // and its sleep.
        std::lock_guard<std::mutex> guard(lock);
        completed_at = now;
        cond.notify_all();
    }
}

bool ReleaseCounter::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate uses >=, so a wait begun after completion returns at once, and spurious
    // wakeups are checked again.
    return cond.wait_for(guard, timeout, [&] { return released.load() >= expected.load(); });
}

Clock::time_point ReleaseCounter::CompletedAt()
{
    std::lock_guard<std::mutex> guard(lock);
    return completed_at;
}

std::unique_ptr<uint8_t[]> MakeBody(size_t size, unsigned seed)
{
    // The bytes start uninitialised, and every one of them is written below.
    auto body = std::make_unique_for_overwrite<uint8_t[]>(size);
    size_t pos = 0;
    // Distinct starting flow numbers per seed: seed 0 starts at 0, seed 1 at 7919.
    unsigned n = seed * 7919u;
    char record[64];
    // Records fill only the first block of about 4 KiB, the last record may run past 4096, and
    // small bodies are cut off at size. A 64-byte body holds one record truncated at 64 bytes.
    while (pos < size && pos < 4096) {
        int len = snprintf(record, sizeof(record), "{\"flow\":%u,\"bytes\":%u,\"proto\":\"tcp\"},",
            n, (n * 2654435761u) % 1000000u);
        size_t take = std::min(size - pos, static_cast<size_t>(len));
        memcpy(body.get() + pos, record, take);
        pos += take;
        ++n;
    }
    // The rest repeats the first block; every page is still written.
    const size_t block = pos;
    // Copies of the first block fill the rest. With a 4100-byte block and size 10000, this copies
    // 4100 bytes and then 1800.
    while (pos < size) {
        size_t take = std::min(block, size - pos);
        memcpy(body.get() + pos, body.get(), take);
        pos += take;
    }
    return body;
}

vxFlags<vxPlugin::DispatchFlags> BenchFlags() { return vxFlags(vxPlugin::FORMAT_JSON); }

PayloadPool::PayloadPool(size_t body_size, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        // Payload i gets its own body from seed i and names only the bench channel, with the JSON
        // format flag.
        payloads.push_back(std::make_unique<vxPluginSinkPayload>(body_size,
            MakeBody(body_size, static_cast<unsigned>(i)),
            std::set<std::string>{ bench_channel }, BenchFlags()));
    }
}

BareLoop::BareLoop(const std::string &url)
{
    handle.reset(curl_easy_init());
    if (!handle) throw std::runtime_error("curl_easy_init failed");

    htsHandleCallbacks callbacks;
    callbacks.error_buffer = error;
    callbacks.write_function = Sink;
    callbacks.write_data = this;
    callbacks.progress_function = htsProgressCheck;
    callbacks.progress_data = &stop;
    // Throws rather than post with a handle that is only partly set up.
    if (!htsSetHandleOptions(handle.get(), callbacks))
        throw std::runtime_error("libcurl refused a handle option");

    channel.channel = bench_channel;
    channel.url = url;
}

size_t BareLoop::Sink(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    // Keeps as much of the answer as the plug-in does.
    auto *self = static_cast<BareLoop *>(userdata);
    size_t length = size * nmemb;
    // Room left under htsResponseMax: with 10 bytes of room, a 50-byte chunk keeps 10. The full
    // length is still returned, because returning less makes libcurl abort the transfer with a
    // write error.
    size_t room = self->response.size() < htsResponseMax ? htsResponseMax - self->response.size() : 0;
    self->response.append(ptr, std::min(length, room));
    return length;
}

bool BareLoop::Post(const vxPluginSinkPayload &payload)
{
    CURL *ch = handle.get();
    curl_slist *headers = channel.GetHeaders(payload.flags);
    // A null header list means the channel could not build headers for these flags, so the post
    // counts as failed without touching the network.
    if (headers == nullptr || !htsSetPostOptions(ch, channel, headers, payload)) return false;
    // Reset before each perform, so the response and LastError describe this post only.
    response.clear();
    error[0] = '\0';
    if (curl_easy_perform(ch) != CURLE_OK) return false;
    long code = 0;
    if (curl_easy_getinfo(ch, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return false;
    // Only 200 counts as success; any other status, 2xx included, returns false.
    return code == 200;
}

curl_off_t BareLoop::LastUploaded() const
{
    curl_off_t bytes = -1;
    // Stays -1 if libcurl cannot report the size.
    curl_easy_getinfo(handle.get(), CURLINFO_SIZE_UPLOAD_T, &bytes);
    return bytes;
}

bool BareLoop::LastReusedConnection() const
{
    long connects = -1;
    curl_easy_getinfo(handle.get(), CURLINFO_NUM_CONNECTS, &connects);
    // CURLINFO_NUM_CONNECTS counts the new connections the last transfer opened, so 0 means it
    // reused one.
    return connects == 0;
}

double TimePluginPosts(vxPluginSink &plugin, PayloadPool &pool, size_t count,
    ReleaseCounter &counter, std::chrono::milliseconds timeout)
{
    // References made beforehand, so the clock covers queueing and posting
    // only; each one counts when the plug-in drops it after its post.
    std::vector<std::shared_ptr<vxPluginSinkPayload>> refs;
    refs.reserve(count);
    // Each reference wraps a pool payload with a deleter that only counts, so the pool keeps
    // ownership. The counter is reset after the references exist and before any is dropped.
    for (size_t i = 0; i < count; ++i) refs.emplace_back(pool.Mutable(i), CountRelease{ &counter });
    counter.Reset(count);

    Clock::time_point start = Clock::now();
    for (auto &ref : refs) {
        plugin.QueuePayload(ref);
        // Dropping the benchmark's own reference leaves the plug-in's copy as the last one, so the
        // count rises only when the plug-in lets go.
        ref.reset();
    }
    if (!counter.Wait(timeout)) throw std::runtime_error("plug-in did not post every payload in time");
    // Measured to the moment the last release happened, not to when this thread woke.
    return std::chrono::duration<double>(counter.CompletedAt() - start).count();
}

double TimeBarePosts(BareLoop &bare, const PayloadPool &pool, size_t count)
{
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        // The pool index wraps, so a count larger than the pool reposts the same bodies.
        if (!bare.Post(pool[i]))
            throw std::runtime_error(std::string("bare loop post failed: ") + bare.LastError());
    }
    return SecondsSince(start);
}

double Median(std::vector<double> values)
{
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    // {3,1,2} gives 2. {4,1,3,2} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

std::string Fixed(double value, int decimals)
{
    char text[64];
    // Fixed(3.14159, 2) gives "3.14".
    snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

} // namespace vxbench
