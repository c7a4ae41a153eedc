#ifndef HTS_POST_DECISION_H
#define HTS_POST_DECISION_H

#include <cstddef>
#include <cstdint>

#include "policy/channel_state.h"

// How a post ended, as what follows sees it.
enum class htsPostResult {
    delivered,
    failed,  // may pass: no connection, no answer, an answer that says "later"
    refused, // for good: a credential, a certificate, a size
    stopped, // cut off by our own stop
    // The process had no descriptor left for the connection's socket: the
    // post never left it, so it says nothing of the collector.
    no_descriptor,
};

// What a post's end tells, with what the channel is at that moment.
struct htsPostEnd {
    htsPostResult result = htsPostResult::delivered;
    uint32_t attempt = 1;   // which try of the payload ended, from 1
    uint32_t retries = 0;   // the channel's "retries"
    bool spool = false;     // the channel has a spool folder
    bool drain = false;     // ... and drains it, so it can be down
    bool active = true;     // still configured
    bool stopping = false;  // a stop is under way
    bool from_spool = false; // the payload was read back from the spool
    // The spool turns payloads away (its folder full or unwritable), so a
    // channel that went down would lose what it is given.
    bool spool_refuses = false;
    htsChannelState state = htsChannelState::up;
    unsigned failures = 0;  // posts failed in a row before this one
    size_t places = 1;      // posts the channel may have in flight
};

// What becomes of the payload.
enum class htsPostAction {
    settle,        // nothing more: delivered, or let go as without a spool
    retry,         // try again after the back-off, holding its place
    spool,         // to the spool, to be sent again
    spool_rejected, // to the spool, kept as refused for good
    delete_file,   // read back and delivered: its file goes
    keep_file,     // read back: stays in its file for later
    hand_back,     // read back: back to its file, first in line again
    reject_file,   // read back and refused for good: its file is marked so
    // waits, holding its place, until a descriptor may be free, then goes
    // out as the same try
    wait_for_descriptor,
};

struct htsPostDecision {
    htsPostAction action = htsPostAction::settle;
    // "giving up after N attempts", counted as given up.
    bool give_up = false;
    // The channel's consecutive failures after this post.
    unsigned failures = 0;
    // The event for the channel's state, if any.
    bool has_event = false;
    htsChannelEvent event = htsChannelEvent::delivered;
};

// The one decision taken after every post that ended, live or read back
// from the spool; the engine only carries it out.
htsPostDecision htsDecidePostEnd(const htsPostEnd &end) noexcept;

#endif
