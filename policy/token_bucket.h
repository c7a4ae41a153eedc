#ifndef HTS_TOKEN_BUCKET_H
#define HTS_TOKEN_BUCKET_H

#include <chrono>
#include <limits>

// A rate cap: tokens (bytes, or posts) flow in at `rate` per second up to a
// capacity of one second's worth, so a channel that was idle may catch up by
// at most one second and no more.
//
// A post may start whenever the bucket is not in debt, and then takes its
// whole cost, into debt if need be. The wait thus never depends on the size
// of the post about to start: a body larger than the capacity goes like any
// other (a bucket that had to fill up to its cost first would never let it
// go), a large body is not overtaken for ever by small ones sharing the
// bucket, and the long-run rate is the cap exactly, debts being paid back.
// The price is one body: in any second after the first, the posts that start
// carry at most what the bucket held when the second began (nothing, under
// steady demand: a post starts as soon as the debt is paid) plus the rate's
// second's worth plus the overshoot of the last one, which is below one
// body. The first second may carry the capacity on top.
//
// A caller that must not delay others sharing the bucket (a drained post
// before live ones) waits instead for a level: ReadyAt(now, cost) leaves the
// bucket out of debt after taking `cost`, so the next post of the others
// finds it ready.
//
// A rate of 0 (or below) is no cap: everything is ready at once and nothing
// is counted. Pure bookkeeping on the caller's clock.
class htsTokenBucket
{
public:
    using Clock = std::chrono::steady_clock;

    // No cap.
    htsTokenBucket() = default;
    // A cap of `rate` per second, full at `now`.
    htsTokenBucket(double rate, Clock::time_point now) noexcept;

    // A new rate (a reload, or a paced allowance that moved): what flowed in
    // until `now` at the old one is kept, up to the new capacity.
    void SetRate(double rate, Clock::time_point now) noexcept;

    bool Limited() const noexcept { return rate > 0; }
    double Rate() const noexcept { return rate; }
    double Capacity() const noexcept { return rate; }
    // What it holds at `now`; negative in debt.
    double Tokens(Clock::time_point now) const noexcept;

    // The earliest time at which it holds `level` tokens (at most its
    // capacity): `now` when it already does. A wait ending at the time
    // returned finds it ready, whatever the rounding.
    Clock::time_point ReadyAt(Clock::time_point now, double level = 0) const noexcept;
    bool Ready(Clock::time_point now, double level = 0) const noexcept { return ReadyAt(now, level) <= now; }

    // A post of `cost` starts: taken whole, but the debt goes no deeper than
    // `max_debt` (for a bucket whose debts are not all to be paid back).
    void Take(double cost, Clock::time_point now,
        double max_debt = std::numeric_limits<double>::infinity()) noexcept;

private:
    void Refill(Clock::time_point now) noexcept;

    double rate = 0;
    double tokens = 0;
    Clock::time_point last{};
};

#endif
