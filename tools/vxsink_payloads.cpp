#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "vxsink_input.h"

namespace vxsink {

FileDescriptor::~FileDescriptor()
{
    if (fd >= 0) close(fd);
}

void FileDescriptor::Reset(int new_fd)
{
    if (fd >= 0) close(fd);
    fd = new_fd;
}

Body Body::Own(std::unique_ptr<uint8_t[]> bytes, size_t length)
{
    Body b;
    b.data = bytes.get();
    b.length = length;
    b.owned = std::move(bytes);
    return b;
}

Body Body::Own(const std::vector<uint8_t> &bytes)
{
    auto copy = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
    if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
    return Own(std::move(copy), bytes.size());
}

// Owns one payload and reports its release. A body in an input block is the
// block's: the payload only points into it, and lets go of the pointer before
// it goes, so that only the block frees that memory.
struct ReleaseTracker::Holder {
    Holder(ReleaseTracker &tracker, Body body, const std::set<std::string> &channels,
        vxFlags<vxPlugin::DispatchFlags> flags)
        : payload(body.length,
              body.owned ? std::move(body.owned) : std::unique_ptr<uint8_t[]>(const_cast<uint8_t *>(body.data)),
              channels, flags),
          block(std::move(body.block)), tracker(tracker)
    {
        tracker.outstanding_bytes += payload.length;
        tracker.outstanding++;
    }
    ~Holder()
    {
        if (block) (void)payload.data.release();
        tracker.Released(payload.length);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    vxPluginSinkPayload payload;
    std::shared_ptr<const InputBlock> block;
    ReleaseTracker &tracker;
};

bool ReleaseTracker::Open()
{
    event.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return event.Get() >= 0;
}

std::shared_ptr<vxPluginSinkPayload> ReleaseTracker::Make(Body body,
    const std::set<std::string> &channels, vxFlags<vxPlugin::DispatchFlags> flags)
{
    auto holder = std::make_shared<Holder>(*this, std::move(body), channels, flags);
    // The agent's payload type, sharing ownership with the holder.
    return std::shared_ptr<vxPluginSinkPayload>(holder, &holder->payload);
}

bool ReleaseTracker::WakeAt(size_t payloads, size_t bytes)
{
    // Asked first, then checked: a release that happens in between sees
    // the request, or this check sees its count (both are sequentially
    // consistent), so no wake-up is lost.
    wake_bytes.store(bytes);
    wake_payloads.store(static_cast<long>(payloads));
    if (outstanding.load() <= payloads && outstanding_bytes.load() <= bytes) {
        wake_payloads.store(-1);
        return false;
    }
    return true;
}

void ReleaseTracker::Drain() const
{
    uint64_t count;
    while (read(event.Get(), &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) { }
}

void ReleaseTracker::Released(size_t length)
{
    const size_t bytes = outstanding_bytes.fetch_sub(length) - length;
    const size_t payloads = outstanding.fetch_sub(1) - 1;
    long wanted = wake_payloads.load();
    // One write per wait: whoever clears the request writes.
    if (wanted >= 0 && payloads <= static_cast<size_t>(wanted) && bytes <= wake_bytes.load() &&
        wake_payloads.compare_exchange_strong(wanted, -1)) {
        const uint64_t one = 1;
        ssize_t n = write(event.Get(), &one, sizeof(one));
        (void)n;
    }
}

} // namespace vxsink
