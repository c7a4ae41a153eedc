#ifndef HTS_DRAIN_STATE_H
#define HTS_DRAIN_STATE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "policy/channel_state.h"
#include "spool/spool_port.h"

// A channel's down state and the drain of its spool, for the parallel
// engine. Only channels with a "spool_dir" and "spool_drain" use it.
struct htsDrainState {
    bool enabled = false;
    // Changed through htsParallelDelivery::Move() only, which logs the moves
    // an operator sees.
    htsChannelState state = htsChannelState::up;
    unsigned failures = 0; // consecutive posts failed for a reason that may pass
    uint32_t probes = 0;   // failed probes since the channel went down
    std::chrono::steady_clock::time_point probe_due;
    // The spool's count of files written for the channel when it went down.
    unsigned long long spooled_at_down = 0;

    // Read back and not posted yet, oldest first.
    std::deque<htsSpooled> ready;
    size_t in_flight = 0; // posts of spooled payloads
    bool reading = false; // a read is asked for and not answered yet
    // The read out was asked before payloads read back were let go: its
    // answer may pass over their files, older than what it holds.
    bool read_stale = false;
    // The folder may hold files of the channel that no read has seen: set
    // at the start, by each payload spooled or handed back, by a new folder;
    // cleared by a read that found none and was asked for after all of
    // those (`changes` is their count).
    bool unread = true;
    uint64_t changes = 0;
    uint64_t changes_at_read = 0;

    // Folders a reload moved the channel away from, oldest first: read (and
    // drained) before the folder in force until a read finds nothing there,
    // since they hold what was spooled earlier. `reading_dir` is the folder
    // of the read asked for.
    std::deque<std::string> earlier_dirs;
    std::string reading_dir;

    // Set by a load that changed the channel: files kept as rejected before
    // then are read again, once.
    bool rejected_too = false;
    int64_t rejected_before_ms = 0;

    // Whether spooled payloads may be waiting, on disk, read back or in
    // flight: with one post in flight, new payloads then go behind them
    // through the spool, so order holds.
    bool HoldsSpooled() const noexcept { return unread || !ready.empty() || in_flight > 0; }
};

#endif
