// A channel's own bookkeeping: what waits in it and what it has in flight,
// counted in one place so that the figures cannot drift apart.
#include <utility>

#include "engine/parallel_delivery.h"

#include "engine/parallel_channel.h"

void htsParallelDelivery::Channel::PushBacklog(Waiting waiting)
{
    const uint64_t cost = htsBacklogCost(*waiting.payload);
    backlog.push_back(std::move(waiting));
    backlog_bytes += cost;
    load.backlogged++;
}

htsParallelDelivery::Channel::Waiting htsParallelDelivery::Channel::PopBacklog()
{
    Waiting next = std::move(backlog.front());
    backlog.pop_front();
    backlog_bytes -= htsBacklogCost(*next.payload);
    load.backlogged--;
    return next;
}

void htsParallelDelivery::Channel::PushRetry(Retry retry)
{
    const uint64_t cost = htsBacklogCost(*retry.payload);
    retrying.push_back(std::move(retry));
    backlog_bytes += cost;
    load.awaiting_retry++;
}

htsParallelDelivery::Channel::Retry htsParallelDelivery::Channel::TakeRetry(size_t index)
{
    Retry retry = std::move(retrying[index]);
    retrying.erase(retrying.begin() + static_cast<std::ptrdiff_t>(index));
    backlog_bytes -= htsBacklogCost(*retry.payload);
    load.awaiting_retry--;
    return retry;
}

std::vector<std::shared_ptr<vxPluginSinkPayload>> htsParallelDelivery::Channel::TakeWaiting()
{
    std::vector<std::shared_ptr<vxPluginSinkPayload>> taken;
    taken.reserve(retrying.size() + backlog.size());
    for (Retry &r : retrying) taken.push_back(std::move(r.payload));
    for (Waiting &w : backlog) taken.push_back(std::move(w.payload));
    DropWaiting();
    return taken;
}

void htsParallelDelivery::Channel::DropWaiting() noexcept
{
    load.backlogged -= backlog.size();
    load.awaiting_retry -= retrying.size();
    backlog.clear();
    retrying.clear();
    backlog_bytes = 0;
}

void htsParallelDelivery::Channel::PostStarted() noexcept
{
    in_flight++;
    load.in_flight++;
    load.started++;
}

void htsParallelDelivery::Channel::PostEnded() noexcept
{
    in_flight--;
    load.in_flight--;
}
