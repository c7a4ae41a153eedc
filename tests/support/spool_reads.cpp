/*
 * Turns the spool's asynchronous read into a blocking call: the wake callback sets a flag under
 * the mutex, and Read checks TakeReadResults after each wake or every 100 ms until a result comes
 * or 20 s pass.
 */
#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "spool_reads.h"

namespace vxtest {

SpoolReader::SpoolReader(htsSpool &spool) : spool(spool)
{
    spool.SetWake([this] {
        std::lock_guard<std::mutex> guard(lock);
        woken = true;
        cond.notify_all();
    });
}

std::vector<htsSpooled> SpoolReader::Read(const std::filesystem::path &dir, bool rejected_too)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // The flag is cleared before the request goes out, so a wake caused by this read is not
        // lost.
        woken = false;
    }
    htsSpoolRead request;
    request.channel = "a";
    request.dir = dir.string();
    request.rejected_too = rejected_too;
    spool.Read(std::move(request));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::unique_lock<std::mutex> guard(lock);
        cond.wait_for(guard, std::chrono::milliseconds(100), [this] { return woken; });
        woken = false;
        guard.unlock();
        std::vector<htsSpoolReadResult> results = spool.TakeReadResults();
        // Only the first result's payloads are returned; any further results from this take are
        // dropped.
        if (!results.empty()) return std::move(results[0].payloads);
    }
    ADD_FAILURE() << "no answer to a read of " << dir;
    return {};
}

} // namespace vxtest
