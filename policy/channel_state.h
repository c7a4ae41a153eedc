#ifndef HTS_CHANNEL_STATE_H
#define HTS_CHANNEL_STATE_H

#include <cstddef>

// Where a channel with a drained spool stands. A channel without one is
// always `up`.
enum class htsChannelState {
    up,       // posting what it is given; nothing waits for it on disk
    draining, // posting, and sending again what its spool holds (or may hold)
    down,     // its collector is away: what it is given goes to disk, and a
              // probe waits for its time
    probing,  // down, with one post out to find whether the collector is back
};

// What happens to a channel, as far as its state goes.
enum class htsChannelEvent {
    spooled,       // something went to its spool, or its folder may hold files not read
    drained,       // its spool was read empty, and nothing of it is left in memory or in flight
    failed_enough, // posts failed in a row often enough (htsDownAfterFailures)
    probe_started,
    probe_failed,
    delivered,     // a post got through
};

// The state `event` leads to from `from`; the one place that says how a
// channel moves. Being back from down (down or probing to up or draining)
// and going down are the moves that the log shows.
htsChannelState htsNextState(htsChannelState from, htsChannelEvent event) noexcept;

inline bool htsIsDown(htsChannelState state) noexcept
{
    return state == htsChannelState::down || state == htsChannelState::probing;
}

// The word the status and the metrics show: "down" or "up".
const char *htsStatusWord(htsChannelState state) noexcept;

// Consecutive posts failed for a reason that may pass after which a channel
// with one post in flight counts as down.
constexpr unsigned htsDownAfterFailures = 3;

// Whether `failures` posts failed in a row (the last of which used up a
// payload's tries when `gave_up`) say the collector is away, for a channel
// with `places` posts in flight at most.
bool htsDownAfter(unsigned failures, size_t places, bool gave_up) noexcept;

#endif
