#ifndef HTS_LINK_SHARE_H
#define HTS_LINK_SHARE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "policy/token_bucket.h"

// One cap shared by every channel of an instance ("link_max_bytes_per_second",
// the site's uplink), split fairly among the channels that want more than
// their share: each gets at least 1/N of it when all N want more, and a
// channel that wants less leaves the rest to the others.
//
// The link has its own bucket (see htsTokenBucket), which every post takes
// from, so that the sum keeps to the cap. Who goes first as it refills is
// decided by credit: the link's rate is poured, in equal parts, into the
// credit of every channel that is waiting for the link or not yet full, and
// each post takes its cost from its channel's credit, into debt if need be.
//   - A channel that is not waiting fills up to Cap() and stops there:
//     what it would have had goes to the others, in equal parts. So shares
//     are max-min fair, found without measuring anyone's demand.
//   - A channel that waits gathers credit beyond the cap, so that the one
//     that waited longest, or had least, goes first: a channel may start a
//     post once the bucket holds the difference between the highest credit
//     of those waiting (at least the cap) and its own, and at most twice
//     the cap. The one with most credit starts as soon as the bucket is out
//     of debt; the bound lets a channel far behind go when nobody ahead of
//     it is there to, so the link is never held back for long.
// This does not depend on the order in which the caller asks (a scheduler
// that looks at its channels always in the same order still shares fairly),
// nor on the size of the post about to start: the largest bodies are not
// shut out by small ones.
//
// A channel counts as waiting from its question until wait_grace_s past the
// time it was given, or until its post starts. So it asks only for a post
// that nothing else holds back (its own caps, its in-flight limit), and asks
// again when the time comes; one that stops asking stops waiting.
//
// In any second after the first the link carries at most the cap, one body
// and what the bucket held back when the second began, at most twice Cap().
// So the cap is small: the largest recent body (less, and a channel that
// waited behind one body of another would stop gathering credit before its
// turn) and at least cap_s of the link's second. What the bucket gathered
// beyond all credits (the link idle, or every channel wanting less than its
// share) is nobody's: posts take it first, without charge, so that after a
// pause the link catches up by one second's worth, as a channel's own cap
// does, and none of it lingers to come out later in a burst.
//
// Live posts before drained ones is the channel's own business (see
// htsChannelRate); here every post of a channel counts alike.
//
// Members are numbered by Join(). Pure bookkeeping on the caller's clock,
// with no lock: one caller at a time. Each question and each post costs
// O(log N) in the number of members, besides the members that fill up
// meanwhile.
class htsLinkShare
{
public:
    using Clock = std::chrono::steady_clock;
    using Member = size_t;

    // The least credit cap, in seconds of the link's rate; bodies count for
    // it during one to two periods of body_period_s.
    static constexpr double cap_s = 0.02;
    static constexpr double body_period_s = 10.0;
    static constexpr double wait_grace_s = 0.1;

    // No cap.
    htsLinkShare() = default;
    htsLinkShare(double rate, Clock::time_point now) noexcept;
    void SetRate(double rate, Clock::time_point now);
    bool Limited() const noexcept { return link.Limited(); }
    double Rate() const noexcept { return link.Rate(); }

    // A channel joins, with a full credit; its number is used until it
    // leaves, then given to the next to join.
    Member Join(Clock::time_point now);
    void Leave(Member member) noexcept;
    size_t Members() const noexcept { return slots.size() - free.size(); }

    // The earliest time at which a post of `member` may start: `now` when it
    // may at once. Posts of other members meanwhile can move it, so the
    // caller asks again when the time comes.
    Clock::time_point ReadyAt(Member member, Clock::time_point now);
    // A post of `member` started.
    void Take(Member member, uint64_t bytes, Clock::time_point now);

    // The credit a member that does not wait fills up to, in bytes.
    double Cap() const noexcept { return cap; }
    // `member`'s credit as of the last question or post; negative in debt.
    double Credit(Member member) const noexcept;
    bool Waiting(Member member) const noexcept { return slots[member].state == State::Waiting; }
    // What the link's bucket holds beyond all credits, as of the last
    // question or post.
    double Unclaimed() const noexcept;

private:
    enum class State : uint8_t { Full, Filling, Waiting };
    struct Slot {
        bool used = false;
        State state = State::Full;
        // Unless full, the credit is level - key.
        double key = 0;
        // While waiting: when it stops.
        Clock::time_point until{};
    };
    using Keys = std::set<std::pair<double, Member>>;

    // Out of its set, full.
    void Detach(Member member) noexcept;
    // From full into `state` with `credit` (a member filling up to the cap
    // or past it is full).
    void Attach(Member member, State state, double credit);
    void WaitUntil(Member member, Clock::time_point until);
    void Advance(Clock::time_point now);
    // Ends the waits that have run out by `now`.
    void Lapse(Clock::time_point now);
    void SetCap(double value) noexcept;
    void NoteBody(uint64_t bytes, Clock::time_point now) noexcept;
    // Counts the level again from 0, before it grows so large that
    // credits lose their last bytes to rounding.
    void Rebase();
    // Seconds from the last advance until `member`, waiting, may start.
    double SecondsUntil(Member member) const noexcept;

    htsTokenBucket link;
    // How much credit each member that is not full has been given since
    // the level was last 0, as of level_at.
    double level = 0;
    Clock::time_point level_at{};
    double cap = 0;
    // The largest bodies of the current period and of the one before.
    double body_now = 0;
    double body_before = 0;
    Clock::time_point period_at{};

    std::vector<Slot> slots;
    std::vector<Member> free;
    // The members filling up, in the order they fill, and those waiting,
    // the one with most credit first; the sum of both sets' keys.
    Keys filling;
    Keys waiting;
    double key_sum = 0;
    std::set<std::pair<Clock::time_point, Member>> lapses;
};

#endif
