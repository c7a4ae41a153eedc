#include <algorithm>
#include <cmath>
#include <limits>

#include "policy/link_share.h"

namespace {

double Seconds(htsLinkShare::Clock::duration d) noexcept
{
    return std::chrono::duration<double>(d).count();
}

htsLinkShare::Clock::duration Duration(double seconds) noexcept
{
    return std::chrono::ceil<htsLinkShare::Clock::duration>(std::chrono::duration<double>(seconds));
}

// Short by less than this counts as there: the level a wait was worked out
// for and the level reached by advancing through other members' posts
// differ by rounding only.
constexpr double slack_bytes = 1.0;

// Longer waits are reported as this; the caller asks again long before.
constexpr double longest_wait_s = 1e6;

// Past this level the keys are counted again from 0 (see Rebase).
constexpr double rebase_level = 1e12;

} // namespace

htsLinkShare::htsLinkShare(double rate, Clock::time_point now) noexcept
    : link(rate, now), level_at(now), period_at(now)
{
    cap = link.Rate() * cap_s;
}

void htsLinkShare::SetRate(double rate, Clock::time_point now)
{
    Advance(now);
    link.SetRate(rate, now);
    SetCap(std::max({ link.Rate() * cap_s, body_now, body_before }));
}

htsLinkShare::Member htsLinkShare::Join(Clock::time_point now)
{
    Advance(now);
    Member member;
    if (!free.empty()) {
        member = free.back();
        free.pop_back();
    } else {
        member = slots.size();
        slots.emplace_back();
    }
    slots[member] = Slot{};
    slots[member].used = true;
    return member;
}

void htsLinkShare::Leave(Member member) noexcept
{
    if (member >= slots.size() || !slots[member].used) return;
    Detach(member);
    slots[member] = Slot{};
    free.push_back(member);
}

double htsLinkShare::Credit(Member member) const noexcept
{
    const Slot &slot = slots[member];
    return slot.state == State::Full ? cap : level - slot.key;
}

double htsLinkShare::Unclaimed() const noexcept
{
    const double count = static_cast<double>(filling.size() + waiting.size());
    return link.Tokens(level_at) - (count * level - key_sum);
}

void htsLinkShare::Detach(Member member) noexcept
{
    Slot &slot = slots[member];
    if (slot.state == State::Full) return;
    (slot.state == State::Waiting ? waiting : filling).erase({ slot.key, member });
    if (slot.state == State::Waiting) lapses.erase({ slot.until, member });
    key_sum -= slot.key;
    slot.state = State::Full;
    // With every member full, no credit refers to the level any more:
    // starting it over keeps its figures small and exact.
    if (filling.empty() && waiting.empty()) level = key_sum = 0;
}

void htsLinkShare::Attach(Member member, State state, double credit)
{
    Slot &slot = slots[member];
    if (state == State::Full || (state == State::Filling && credit >= cap)) return;
    slot.state = state;
    slot.key = level - credit;
    (state == State::Waiting ? waiting : filling).insert({ slot.key, member });
    if (state == State::Waiting) lapses.insert({ slot.until, member });
    key_sum += slot.key;
}

void htsLinkShare::WaitUntil(Member member, Clock::time_point until)
{
    Slot &slot = slots[member];
    lapses.erase({ slot.until, member });
    slot.until = until;
    lapses.insert({ until, member });
}

void htsLinkShare::Lapse(Clock::time_point now)
{
    while (!lapses.empty() && lapses.begin()->first < now) {
        const Member member = lapses.begin()->second;
        const double credit = std::min(Credit(member), cap);
        Detach(member);
        Attach(member, State::Filling, credit);
    }
}

void htsLinkShare::Advance(Clock::time_point now)
{
    Lapse(now);
    if (now <= level_at) return;
    double seconds = Seconds(now - level_at);
    level_at = now;
    if (!Limited()) return;
    // The rate goes in equal parts to the members not full; as each fills
    // up, the others' parts grow.
    while (seconds > 0 && !(filling.empty() && waiting.empty())) {
        const double count = static_cast<double>(filling.size() + waiting.size());
        const double to_full = filling.empty()
            ? std::numeric_limits<double>::infinity()
            : std::max(0.0, filling.begin()->first + cap - level) * count / link.Rate();
        if (to_full > seconds) {
            level += seconds * link.Rate() / count;
            break;
        }
        level = std::max(level, filling.begin()->first + cap);
        seconds -= to_full;
        Detach(filling.begin()->second);
    }
}

void htsLinkShare::SetCap(double value) noexcept
{
    cap = value;
    // A lower cap fills whoever holds more at once; a higher one leaves the
    // full members full, their credit the new cap.
    while (!filling.empty() && filling.begin()->first + cap <= level) Detach(filling.begin()->second);
}

void htsLinkShare::NoteBody(uint64_t bytes, Clock::time_point now) noexcept
{
    if (Seconds(now - period_at) >= body_period_s) {
        body_before = Seconds(now - period_at) >= 2 * body_period_s ? 0 : body_now;
        body_now = 0;
        period_at = now;
    }
    body_now = std::max(body_now, static_cast<double>(bytes));
    const double next = std::max({ link.Rate() * cap_s, body_now, body_before });
    if (next != cap) SetCap(next);
}

void htsLinkShare::Rebase()
{
    key_sum = 0;
    for (Keys *keys : { &filling, &waiting }) {
        Keys moved;
        for (const auto &[key, member] : *keys) {
            slots[member].key = key - level;
            moved.insert({ slots[member].key, member });
            key_sum += slots[member].key;
        }
        keys->swap(moved);
    }
    level = 0;
}

double htsLinkShare::SecondsUntil(Member member) const noexcept
{
    // The member needs the bucket to hold `want`: the gap between its credit
    // and the cap, or the highest credit of those waiting if higher, at
    // most twice the cap (and what the bucket can hold). Everyone waiting
    // gathers credit alike, so the gap to the highest stays as it is while
    // the gap to the cap closes; the bucket grows until full. Walked from
    // one change of pace to the next: the bucket full, the gap to the cap
    // past a bound, another member full (which speeds up everyone else's
    // credit).
    const double rate = link.Rate();
    const double capacity = link.Capacity();
    const double most = std::min(2 * cap, capacity);
    double tokens = link.Tokens(level_at);
    double credit = Credit(member);
    const double highest = waiting.empty() ? credit : level - waiting.begin()->first;
    const double ahead = std::min(most, std::max(0.0, highest - credit));
    double at = level;
    double count = static_cast<double>(filling.size() + waiting.size());
    auto next = filling.begin();
    double seconds = 0;
    for (size_t steps = 0; steps < filling.size() + 8 && seconds < longest_wait_s; steps++) {
        const double to_cap = cap - credit;
        const double want = std::clamp(to_cap, ahead, most);
        if (want - tokens <= slack_bytes) break;
        const double credit_rate = rate / count;
        const double tokens_rate = tokens < capacity ? rate : 0;
        double step = tokens_rate > 0 ? (capacity - tokens) / rate : longest_wait_s;
        const bool closing = to_cap > ahead && to_cap < most;
        if (to_cap >= most) step = std::min(step, (to_cap - most) / credit_rate);
        if (closing) step = std::min(step, (to_cap - ahead) / credit_rate);
        const bool other_fills = next != filling.end() && (next->first + cap - at) / credit_rate < step;
        if (other_fills) step = std::max(0.0, (next->first + cap - at) / credit_rate);
        const double falling = tokens_rate + (closing ? credit_rate : 0);
        if (falling > 0 && (want - tokens) / falling <= step) return seconds + (want - tokens) / falling;
        seconds += step;
        tokens = std::min(capacity, tokens + tokens_rate * step);
        credit += credit_rate * step;
        at += credit_rate * step;
        if (other_fills) {
            ++next;
            count -= 1;
        }
    }
    // Ready, or so many changes on the way that an early answer, which the
    // caller asks again about, is the better one.
    return std::min(seconds, longest_wait_s);
}

htsLinkShare::Clock::time_point htsLinkShare::ReadyAt(Member member, Clock::time_point now)
{
    if (!Limited()) return now;
    Advance(now);
    if (slots[member].state != State::Waiting) {
        const double credit = Credit(member);
        Detach(member);
        slots[member].until = now;
        Attach(member, State::Waiting, credit);
    }
    const double wait_s = SecondsUntil(member);
    const Clock::time_point ready = wait_s <= 0 ? now : now + Duration(wait_s);
    WaitUntil(member, ready + Duration(wait_grace_s));
    return ready;
}

void htsLinkShare::Take(Member member, uint64_t bytes, Clock::time_point now)
{
    if (!Limited()) return;
    Advance(now);
    NoteBody(bytes, now);
    const double cost = static_cast<double>(bytes);
    const double charged = cost - std::clamp(Unclaimed(), 0.0, cost);
    const double credit = Credit(member) - charged;
    link.Take(cost, now);
    Detach(member);
    Attach(member, State::Filling, credit);
    if (level > rebase_level) Rebase();
}
