/*
 * Shared helpers for the parallel delivery measures: one JSON record per output line, a check that
 * fails a measure on unexpected log lines, the process's CPU time, a one-channel parallel
 * configuration, and a bare libcurl multi loop to compare with. BareMulti's constructor makes one
 * easy handle per post in flight, each set up by the plug-in's own handle-option function and
 * carrying its Slot through CURLOPT_PRIVATE. Post hands payloads to idle slots and drives the
 * multi handle, Reap puts finished slots back on the idle list, and Sink keeps a capped copy of
 * each answer in its slot.
 */
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "parallel_bench.h"
#include "transfer/transfer_callbacks.h"
#include "transfer/transfer_options.h"

namespace vxbench::parallel {

void Emit(const json &record) { printf("%s\n", record.dump().c_str()); }

void RequireOnly(AgentScope &agent, const char *what, std::initializer_list<const char *> allowed)
{
    // A log line is kept as unexpected only if it contains none of the allowed substrings, so an
    // empty allowed list rejects every line.
    std::string text;
    for (const std::string &line : agent.TakeLog()) {
        bool ok = false;
        for (const char *a : allowed) ok = ok || line.find(a) != std::string::npos;
        if (!ok) text += "  " + line;
    }
    // All unexpected lines go into one exception, each indented by two spaces, so a single failure
    // shows everything the plug-in logged.
    if (!text.empty()) throw std::runtime_error(std::string(what) + ": the plug-in reported:\n" + text);
}

double ProcessCpuSeconds()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // User and system seconds and microseconds are summed apart; a microsecond sum above one
    // million still becomes the right fraction once divided by 1e6.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string ParallelConfigText(const std::string &url, long in_flight, const Http2Tls &h2)
{
    // HTTP/2 and the CA file are added only when a CA file is given; json(...).dump() quotes and
    // escapes the path as a JSON string.
    const std::string extra =
        h2.On() ? ", \"http_version\": \"2\", \"tls_ca_file\": " + json(h2.ca_file).dump() : std::string();
    return "{ \"delivery\": \"parallel\", \"max_in_flight\": " + std::to_string(in_flight) +
        ", \"channels\": { \"" + bench_channel + "\": { \"url\": \"" + url + "\"" + extra + " } } }";
}

BareMulti::BareMulti(const std::string &url, size_t in_flight, const Http2Tls &h2)
{
    multi.reset(curl_multi_init());
    if (!multi) throw std::runtime_error("curl_multi_init failed");
    // Multiplexing lets HTTP/2 posts share one connection instead of needing one each.
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // One kept connection per post in flight, whatever is attached.
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(in_flight));
    channel.channel = bench_channel;
    channel.url = url;
    if (h2.On()) {
        channel.http_version = htsHttpVersion::Http2;
        channel.tls_ca_file = h2.ca_file;
    }
    // One slot per post in flight, and every handle gets the same stop flag as its progress data.
    for (size_t i = 0; i < in_flight; i++) {
        auto slot = std::make_unique<Slot>();
        slot->handle.reset(curl_easy_init());
        if (!slot->handle) throw std::runtime_error("curl_easy_init failed");
        htsHandleCallbacks callbacks;
        callbacks.error_buffer = slot->error;
        callbacks.write_function = Sink;
        callbacks.write_data = slot.get();
        callbacks.progress_function = htsProgressCheck;
        callbacks.progress_data = &stop;
        if (!htsSetHandleOptions(slot->handle.get(), callbacks))
            throw std::runtime_error("libcurl refused a handle option");
        // Stores the slot's address so that Reap can get back from the easy handle libcurl reports
        // as done to the slot that owns it.
        curl_easy_setopt(slot->handle.get(), CURLOPT_PRIVATE, slot.get());
        slots.push_back(std::move(slot));
    }
}

double BareMulti::Post(const PayloadPool &pool, size_t count)
{
    std::vector<Slot *> idle;
    for (auto &s : slots) idle.push_back(s.get());
    size_t next = 0, done = 0;
    const Clock::time_point start = Clock::now();
    while (done < count) {
        // Each idle slot gets the next payload in pool order before transfers are driven, so up to
        // in_flight posts run at once while count may be far larger.
        while (!idle.empty() && next < count) {
            Slot *slot = idle.back();
            idle.pop_back();
            const vxPluginSinkPayload &payload = pool[next++];
            if (!htsSetPostOptions(slot->handle.get(), channel, channel.GetHeaders(payload.flags), payload))
                throw std::runtime_error("libcurl refused a post option");
            // Clears a reused slot so it holds only this post's answer.
            slot->response.clear();
            curl_multi_add_handle(multi.get(), slot->handle.get());
        }
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        const bool reaped = Reap(idle, done);
        // Waits only when nothing ended in this pass; if a post ended, the loop goes straight back
        // to refill its slot. The poll returns on socket activity or after at most 1000 ms.
        if (!reaped && done < count) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    return SecondsSince(start);
}

bool BareMulti::Reap(std::vector<Slot *> &idle, size_t &done)
{
    int left = 0;
    bool reaped = false;
    // Drains every queued message; messages other than CURLMSG_DONE are skipped.
    while (CURLMsg *msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL *handle = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        char *address = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, &address);
        auto *slot = reinterpret_cast<Slot *>(address);
        // The handle leaves the multi handle before its slot goes back to idle, so Post can add it
        // again.
        curl_multi_remove_handle(multi.get(), handle);
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        // A transport error or any status but 200 throws; slot->error holds libcurl's message
        // through the error buffer set up in the constructor.
        if (rc != CURLE_OK || code != 200)
            throw std::runtime_error("bare multi loop post failed: code " + std::to_string(code) + ", libcurl [" +
                std::to_string(static_cast<int>(rc)) + "] " + slot->error);
        idle.push_back(slot);
        done++;
        reaped = true;
    }
    return reaped;
}

size_t BareMulti::Sink(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *slot = static_cast<Slot *>(userdata);
    size_t length = size * nmemb;
    // Room is what still fits under htsResponseMax. Returning the full length tells libcurl
    // everything was taken, so the transfer goes on while the excess is dropped.
    size_t room = slot->response.size() < htsResponseMax ? htsResponseMax - slot->response.size() : 0;
    slot->response.append(ptr, std::min(length, room));
    return length;
}

} // namespace vxbench::parallel
