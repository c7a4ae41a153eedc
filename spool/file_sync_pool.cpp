/*
 * Flushes a batch of descriptors side by side. Sync publishes the batch under the lock, then
 * helper threads and the caller each claim the next index through FlushNext. The caller then waits
 * on done until every flush has stored its errno.
 */
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "spool/file_ops.h"
#include "spool/file_sync_pool.h"

htsFileSyncPool::htsFileSyncPool(size_t threads) : wanted(threads) { }

htsFileSyncPool::~htsFileSyncPool()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock so that no helper can check its wait condition, miss the flag, and
        // sleep for ever.
        ending = true;
    }
    work.notify_all();
    for (std::thread &t : threads) t.join();
}

bool htsFileSyncPool::FlushNext(std::unique_lock<std::mutex> &guard)
{
    if (batch == nullptr || next >= batch->size()) return false;
    const size_t i = next++;
    const int fd = (*batch)[i];
    // Unlocked during fdatasync so that other threads can claim and flush their descriptors at the
    // same time.
    guard.unlock();
    const int error = htsFileOps::FlushFile(fd) == 0 ? 0 : errno;
    guard.lock();
    (*errors)[i] = error;
    if (++finished == batch->size()) done.notify_all();
    return true;
}

void htsFileSyncPool::Run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        work.wait(guard, [this] { return ending || (batch != nullptr && next < batch->size()); });
        if (ending) return;
        FlushNext(guard);
    }
}

std::vector<int> htsFileSyncPool::Sync(const std::vector<int> &fds)
{
    std::vector<int> result(fds.size(), 0);
    if (fds.empty()) return result;
    std::unique_lock<std::mutex> guard(lock);
    // One fewer helper than descriptors, since the caller flushes too: 3 descriptors with 8 wanted
    // start 2 helpers.
    while (threads.size() < wanted && threads.size() + 1 < fds.size()) {
        try {
            threads.emplace_back([this] { Run(); });
        }
        catch (const std::system_error &) {
            break; // the calling thread does the rest
        }
    }
    batch = &fds;
    errors = &result;
    next = 0;
    finished = 0;
    work.notify_all();
    while (FlushNext(guard)) { }
    // Helpers may still be flushing what they claimed after the caller runs out. batch and errors
    // point at the caller's vectors, so they are cleared only once all have finished.
    done.wait(guard, [&] { return finished == fds.size(); });
    batch = nullptr;
    errors = nullptr;
    return result;
}
