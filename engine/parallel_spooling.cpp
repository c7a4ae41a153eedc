// The parallel engine's hand-off to the spool: payloads it cannot deliver
// (given up, dropped, released at a stop or a removal) go to disk.
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "config/log_text.h"
#include "transfer/curl_ptr.h"
#include "engine/parallel_delivery.h"
#include "transfer/payload_id.h"
#include "transfer/post_result.h"
#include "transfer/post_setup.h"
#include "policy/retry_policy.h"
#include "spool/spool.h"
#include "transfer/transfer_callbacks.h"
#include "transfer/transfer_options.h"
#include "vxconfig.h"
#include "vxexception.h"
#include "vxlog.h"

#include "engine/parallel_channel.h"

void htsParallelDelivery::ReleaseBacklog(Channel &channel, const char *why, bool keep)
{
    const unsigned long long count = channel.Backlog().size() + channel.Retrying().size();
    if (count == 0) return;
    vx_printf("%s%s, %llu payloads not sent\n", htsChannelLinePrefix(tag, channel.name, channel.record->url).c_str(),
        why, count);
    // Those that waited longest (the retries) go first, so a replay keeps the
    // channel's order.
    for (const auto &payload : channel.TakeWaiting())
        if (keep) SpoolPayload(*channel.record, payload, why);
    ShowLevels(channel);
}

bool htsParallelDelivery::SpoolPayload(const htsChannelConfig &record, const std::shared_ptr<vxPluginSinkPayload> &payload,
    const std::string &error, bool rejected, bool in_order)
{
    if (record.spool_dir.empty()) return false;
    htsSpoolEntry entry;
    entry.payload = payload;
    entry.channel = record.channel;
    entry.url = htsMaskUrl(record.url);
    entry.dir = record.spool_dir;
    entry.max_bytes = record.spool_max_bytes;
    entry.error = error;
    entry.rejected = rejected;
    entry.return_if_refused = in_order;
    if (const std::string *id = htsPayloadIdOf(payload)) entry.id = *id;
    NoteSpooled(record.channel, rejected);
    // At a stop nothing is turned away for the writer's queue: the bodies
    // are in memory anyway, and the stop waits for the disk.
    const htsSpoolPut mode = stop.load() ? htsSpoolPut::always : in_order ? htsSpoolPut::refuse : htsSpoolPut::drop;
    return spool->Put(std::move(entry), mode);
}

void htsParallelDelivery::SpoolQueued(const std::shared_ptr<vxPluginSinkPayload> &payload)
{
    for (const std::string &name : payload->channel_names) {
        auto it = channels.find(name);
        if (it == channels.end() || !it->second->active || it->second->record->spool_dir.empty()) continue;
        SpoolPayload(*it->second->record, payload, "stopped");
        it->second->queued_spooled++;
    }
}

void htsParallelDelivery::FinishSpool()
{
    for (auto &[name, channel] : channels) {
        if (channel->queued_spooled == 0) continue;
        vx_printf("%sstopped, %llu queued payloads spooled\n",
            htsChannelLinePrefix(tag, channel->name, channel->record->url).c_str(), channel->queued_spooled);
        channel->queued_spooled = 0;
    }
    if (spool) spool->Finish();
}
