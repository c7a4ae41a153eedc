/*
 * Readies a handle for one post by choosing a header list, setting the channel's post options and
 * then any caller extras. Any failure logs one line, records a refusal in `stats` when given, and
 * returns false so the post never starts; htsRefusePost is the shared refusal path for option
 * failures.
 */
#include "config/log_text.h"
#include "transfer/payload_id.h"
#include "transfer/post_result.h"
#include "transfer/post_setup.h"
#include "vxlog.h"

namespace {

constexpr const char *no_header_list = "unable to build header list, payload not sent";

} // namespace

void htsRefusePost(const std::string &tag, const htsChannelConfig &channel, htsChannelStats *stats, CURLcode code)
{
    htsReportRefusal(tag, channel, code);
    if (stats != nullptr) stats->RecordRefusal(code, curl_easy_strerror(code));
}

bool htsPreparePost(const std::string &tag, htsChannelConfig &channel, CURL *handle,
    const vxPluginSinkPayload &payload, const htsPostBody &body, htsChannelStats *stats,
    htsOptionResult (*extra)(CURL *, const htsChannelConfig &), htsCurlSlistPtr *own_headers,
    const std::string &payload_id)
{
    curl_slist *headers = nullptr;
    // Without `own_headers` there is nowhere to keep a per-post list, so even a channel using
    // "${payload_id}" falls back to its cached list.
    if (own_headers != nullptr && channel.UsesPayloadId()) {
        *own_headers = channel.HeadersForPayload(payload.flags, body.applied,
            payload_id.empty() ? htsNewPayloadId() : payload_id);
        headers = own_headers->get();
    }
    else
        headers = channel.GetHeaders(payload.flags, body.applied);
    if (headers == nullptr) {
        // Sending without the content type and encoding lines would deliver
        // a body the collector cannot read.
        vx_printf("%s%s\n", htsChannelLinePrefix(tag, channel.channel, channel.url).c_str(), no_header_list);
        // A list fails to build only when memory runs out.
        if (stats != nullptr) stats->RecordRefusal(CURLE_OUT_OF_MEMORY, no_header_list);
        return false;
    }
    htsOptionResult set = htsSetPostOptions(handle, channel, headers, body.data, body.length);
    // `extra` runs only after every standard option was accepted, so the refusal reported is
    // always the first one.
    if (set && extra != nullptr) set = extra(handle, channel);
    if (!set) {
        htsRefusePost(tag, channel, stats, set.code);
        return false;
    }
    return true;
}
