#ifndef HTS_RATE_LIMIT_H
#define HTS_RATE_LIMIT_H

#include <chrono>
#include <cstdint>

#include "policy/drain_pacer.h"
#include "policy/token_bucket.h"

// What a channel's own rate settings allow, asked before each post:
//   - "max_bytes_per_second": the body bytes it puts on the wire (the
//     compressed size where compressed), live posts, retries and drained
//     posts together;
//   - "max_posts_per_second": the posts it starts;
//   - "drain_pace" and "drain_min_bytes_per_second": its output while it
//     drains its spool (see htsDrainPacer).
// Each cap is a bucket of one second's worth (see htsTokenBucket); 0 is no
// cap. The link's shared cap is apart (htsLinkShare): the caller asks it
// last, once these let the post go (a question there counts as waiting for
// the link), then starts the post with Started() here and Take() there.
//
// Live posts (retries among them) go first. One may start as soon as no cap
// is in debt, whatever its size. A drained post waits for the caps to hold
// its whole cost, so that what it takes leaves them ready for the next live
// post: it never delays one beyond the cap. It also waits for the pacer,
// which leaves the drain only what the allowance leaves after live output.
// A drained body larger than a bucket's capacity waits for a full bucket,
// and so may still hold a live post back by its excess over one second.
//
// Every question returns `now` or the earliest time at which the post may
// start, so that a caller sleeps until then instead of polling; a post of
// another kind starting meanwhile can move it later, and the caller asks
// again when it wakes. Pure bookkeeping on the caller's clock.
class htsChannelRate
{
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        double max_bytes_per_second = 0;
        double max_posts_per_second = 0;
        double drain_pace = 0;
        double drain_min_bytes_per_second = htsDrainPacer::default_floor;
    };

    // Nothing capped.
    htsChannelRate() = default;
    htsChannelRate(const Settings &settings, Clock::time_point now) noexcept;
    // A reload: buckets keep what they hold, up to their new capacities,
    // and the pacer its input rate and back-pressure.
    void Configure(const Settings &settings, Clock::time_point now) noexcept;

    // Whether anything is capped or paced: a channel without cannot be held
    // back and need not be asked.
    bool Limited() const noexcept { return bytes.Limited() || posts.Limited() || pacer.Enabled(); }

    // The earliest start of a live post or a retry.
    Clock::time_point LiveReadyAt(Clock::time_point now) const noexcept;
    // The earliest start of a drained post of `body` bytes.
    Clock::time_point DrainReadyAt(uint64_t body, Clock::time_point now) noexcept;
    // A post of `body` bytes started.
    void Started(uint64_t body, bool drained, Clock::time_point now) noexcept;

    // A live payload of `body` bytes came in (the pacer's input rate).
    void NoteInput(uint64_t body, Clock::time_point now) noexcept { pacer.NoteInput(body, now); }
    // How a post of the channel ended, while it drains (the pacer's
    // back-pressure): with back-pressure or with another answer.
    void NoteBackPressure(Clock::time_point now) noexcept { pacer.NoteBackPressure(now); }
    void NoteAnswer(Clock::time_point now) noexcept { pacer.NoteAnswer(now); }

    const htsTokenBucket &Bytes() const noexcept { return bytes; }
    const htsTokenBucket &Posts() const noexcept { return posts; }
    const htsDrainPacer &Pacer() const noexcept { return pacer; }

private:
    htsTokenBucket bytes;
    htsTokenBucket posts;
    htsDrainPacer pacer;
};

#endif
