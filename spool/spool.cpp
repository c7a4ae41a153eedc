#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "config/log_text.h"
#include "spool/spool.h"
#include "spool/spool_internal.h"
#include "vxlog.h"

htsSpool::htsSpool(const std::string &tag) : tag(tag) { }

htsSpool::~htsSpool() { Finish(); }

void htsSpool::Start()
{
    if (!writer.joinable()) {
        ending = false;
        writer = std::thread([this] { Run(); });
    }
    cond.notify_one();
}

bool htsSpool::Put(htsSpoolEntry &&entry, htsSpoolPut mode)
{
    const uint64_t length = entry.payload->length;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (mode != htsSpoolPut::always && queued_bytes + length > queue_bytes_max && !queue.empty()) {
            if (mode == htsSpoolPut::refuse) return false; // the caller keeps it
            if (queue_behind.Drop()) {
                vx_printf("%sspool behind, dropping payloads\n",
                    htsChannelLinePrefix(tag, entry.channel, entry.url).c_str());
            }
            Count(entry.channel, [](htsSpoolFigures &f) { f.lost_behind++; });
            return false;
        }
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    Pending p;
    p.when_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Names sort in spooling order across instances and restarts; the
    // writer picks a later one if the folder turns out to hold later names.
    p.name = htsSpoolIndex::NameOf(htsSpoolNameChooser::Shared().Next());
    p.entry = std::move(entry);

    std::lock_guard<std::mutex> guard(lock);
    if (unsigned long long dropped = 0; queue_behind.End(dropped))
        vx_printf("%sspool accepting again, %llu payloads dropped\n",
            htsChannelLinePrefix(tag, p.entry.channel, p.entry.url).c_str(), dropped);
    queued_bytes += length;
    queue.push_back(std::move(p));
    Start();
    return true;
}

bool htsSpool::Behind() const
{
    std::lock_guard<std::mutex> guard(lock);
    return queued_bytes >= queue_bytes_max;
}

void htsSpool::Read(htsSpoolRead request)
{
    std::lock_guard<std::mutex> guard(lock);
    reads.push_back(std::move(request));
    Start();
}

std::vector<htsSpoolReadResult> htsSpool::TakeReadResults()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<htsSpoolReadResult> taken;
    taken.swap(results);
    return taken;
}

std::vector<htsSpoolEntry> htsSpool::TakeReturned()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<htsSpoolEntry> taken;
    taken.swap(returned);
    return taken;
}

void htsSpool::SetWake(std::function<void()> function)
{
    std::lock_guard<std::mutex> guard(lock);
    wake = std::make_shared<const std::function<void()>>(std::move(function));
}

void htsSpool::Delivered(const std::string &handle)
{
    std::lock_guard<std::mutex> guard(lock);
    deletes.push_back(handle);
    Start();
}

void htsSpool::Released(const std::string &handle)
{
    std::lock_guard<std::mutex> guard(lock);
    outstanding.erase(handle);
}

void htsSpool::Reject(const std::string &handle, const std::string &error)
{
    std::lock_guard<std::mutex> guard(lock);
    rejects.push_back({ handle, error });
    Start();
}

std::vector<std::string> htsSpool::TakeRejectFailures()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> taken;
    taken.swap(reject_failures);
    return taken;
}

void htsSpool::Finish()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ending = true;
        }
        cond.notify_one();
        if (writer.joinable()) writer.join();
        std::vector<htsSpoolEntry> left = TakeReturned();
        if (left.empty()) break;
        // Nobody takes these back after a stop: written if there is room
        // now, or lost and counted as any other payload.
        for (htsSpoolEntry &e : left) {
            e.return_if_refused = false;
            Put(std::move(e), htsSpoolPut::always);
        }
    }
    // A spool that has stopped writes nothing: it lets go of its folders'
    // locks, so that a replay may follow the stop at once. A later use takes
    // them again (without the recovery, which is once per process).
    std::lock_guard<std::mutex> guard(lock);
    if (writer.joinable()) return; // started again meanwhile
    for (auto &[dir, folder] : folders) {
        folder.lock.reset();
        folder.lock_tried = {};
    }
}

htsSpoolSnapshot htsSpool::Snapshot() const
{
    std::lock_guard<std::mutex> guard(figures_lock);
    return figures;
}

void htsSpool::Run()
{
    std::unique_lock<std::mutex> guard(lock);
    // Idle, it looks at its folders now and then, however short the rescan
    // interval a test sets.
    const auto idle_look = std::max<std::chrono::milliseconds>(rescan_interval, std::chrono::milliseconds(200));
    for (;;) {
        const bool work = cond.wait_for(guard, idle_look, [this] {
            return ending || attributing || !queue.empty() || !reads.empty() || !deletes.empty() || !rejects.empty();
        });
        if (queue.empty() && reads.empty() && deletes.empty() && rejects.empty()) {
            if (ending) return;
            guard.unlock();
            try {
                if (attributing)
                    attributing = Attribute(512);
                else if (!work)
                    Tend();
            }
            catch (...) {
                // Only figures are missing: the files are read when asked for.
                attributing = false;
            }
            guard.lock();
            continue;
        }
        // Everything queued goes in one batch: one flush per file and one
        // per folder for all of it. The swaps allocate nothing.
        writing.swap(queue);
        deleting.swap(deletes);
        rejecting.swap(rejects);
        reading.swap(reads);
        guard.unlock();

        const uint64_t written = WriteTaken();
        // Before the reads, which may then hand out a file let go.
        const bool rejects_failed = RejectTaken();
        std::vector<htsSpoolReadResult> answers = ReadAndDelete();
        try {
            Tend();
        }
        catch (...) {
            // Tried again after the next batch.
        }

        guard.lock();
        queued_bytes -= written;
        const bool handed_back = !handing_back.empty();
        for (htsSpoolEntry &e : handing_back) returned.push_back(std::move(e));
        handing_back.clear();
        if (!answers.empty() || rejects_failed || handed_back) Answer(guard, answers);
    }
}

void htsSpool::Answer(std::unique_lock<std::mutex> &guard, std::vector<htsSpoolReadResult> &answers)
{
    for (htsSpoolReadResult &a : answers) results.push_back(std::move(a));
    // Called without the lock, so that it may call TakeReadResults().
    const std::shared_ptr<const std::function<void()>> call = wake;
    guard.unlock();
    if (call && *call) (*call)();
    guard.lock();
}
