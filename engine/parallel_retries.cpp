// The parallel engine's retries: when the payloads that wait for their next
// try start.
#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/parallel_delivery.h"

#include "engine/parallel_channel.h"

void htsParallelDelivery::StartDueRetries()
{
    for (auto &[name, state] : channels) StartDueRetries(*state);
}

void htsParallelDelivery::StartDueRetries(Channel &channel)
{
    if (channel.Retrying().empty() || !channel.active || stop.load()) return;
    const auto now = std::chrono::steady_clock::now();
    const size_t before = channel.Retrying().size();
    for (size_t i = 0; i < channel.Retrying().size();) {
        // A retry that is due waits for a free place like any post (a
        // limit lowered by a reload included), ahead of the backlog.
        if (!channel.HasRoomForRetry()) break;
        if (channel.Retrying()[i].due > now) {
            ++i;
            continue;
        }
        if (!MayStart(channel, false, htsBacklogCost(*channel.Retrying()[i].payload))) break;
        Channel::Retry retry = channel.TakeRetry(i);
        Start(channel, retry.payload, std::move(retry.bodies), retry.attempt);
    }
    if (channel.Retrying().size() != before) ShowLevels(channel);
}

long htsParallelDelivery::NextRetryMs() const
{
    if (load.awaiting_retry == 0 || stop.load()) return -1;
    const auto now = std::chrono::steady_clock::now();
    long next = -1;
    for (const auto &[name, channel] : channels) {
        // A retry due on a channel without a free place cannot start before
        // a post of the channel ends, which wakes the wait by itself.
        if (!channel->HasRoomForRetry()) continue;
        for (const Channel::Retry &r : channel->Retrying()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.due - now).count();
            const long ms = std::max<long>(0, static_cast<long>(left));
            if (next < 0 || ms < next) next = ms;
        }
    }
    return next;
}
