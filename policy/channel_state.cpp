#include <algorithm>

#include "policy/channel_state.h"

htsChannelState htsNextState(htsChannelState from, htsChannelEvent event) noexcept
{
    using S = htsChannelState;
    using E = htsChannelEvent;
    switch (event) {
    case E::spooled:
        // Down stays down: what it spools is drained once it is back.
        return from == S::up ? S::draining : from;
    case E::drained:
        return from == S::draining ? S::up : from;
    case E::failed_enough:
        return htsIsDown(from) ? from : S::down;
    case E::probe_started:
        return from == S::down ? S::probing : from;
    case E::probe_failed:
        return from == S::probing ? S::down : from;
    case E::delivered:
        // Back from down with files to send again: the spool kept what it
        // was given while down.
        return htsIsDown(from) ? S::draining : from;
    }
    return from;
}

const char *htsStatusWord(htsChannelState state) noexcept
{
    return htsIsDown(state) ? "down" : "up";
}

bool htsDownAfter(unsigned failures, size_t places, bool gave_up) noexcept
{
    // One post at a time: three failed in a row, or one payload's tries
    // used up, say the collector is away. With more in flight, the posts
    // of a moment fail or pass together when it is, while one that refuses
    // posts at random still takes most: twice the places in a row.
    if (places <= 1) return failures >= htsDownAfterFailures || gave_up;
    return failures >= std::max<size_t>(htsDownAfterFailures, 2 * places);
}
