/*
 * Records a channel's post figures from the threads that post and gives readers a consistent copy
 * of them. Every writing method takes a Writing guard, stores its figures with relaxed atomics and
 * lets the guard end. Read copies every figure between two equal even readings of the shared
 * sequence number, and copies again otherwise. The latency and rate blocks are allocated before
 * the guard, published once through atomic pointers and owned by unique pointers. The copied
 * figures become status JSON through htsChannelFigures::ToJson, LatencyHistogramJson and
 * htsRateFigures::ToJson, with times from htsWallClockNs and htsTimeJson.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "config/log_text.h"
#include "transfer/channel_stats.h"

// The sequence number is odd while a writer records. A reader copies between
// two even readings that agree; the fences order the figures against them
// (acquire after the copy, release after a writer's odd mark), which is what
// makes a copy that saw part of a write see the change of number too.
namespace {

// ThreadSanitizer supports no fences. Every figure is an atomic, so it has
// no race to find either way; there a read-modify-write of the sequence
// number, which it does understand, keeps copies consistent instead.
inline void SequenceFence([[maybe_unused]] std::atomic<uint64_t> &sequence, std::memory_order order)
{
#if defined(__SANITIZE_THREAD__)
    (void)order;
    sequence.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(order);
#endif
}

} // namespace

// Holds the sequence number odd for its own lifetime: the constructor takes it from even to odd (4
// to 5), the destructor takes it on to even (6). So all of a writer's stores fall between the two
// marks, and each write leaves a new even number behind.
class htsChannelStats::Writing
{
public:
    explicit Writing(std::atomic<uint64_t> &sequence) : sequence(sequence)
    {
        // A failed compare_exchange_weak reloads `s`, either spuriously or because another thread
        // moved the number. An even value is retried at once; an odd one is waited for with yield
        // and a fresh load.
        uint64_t s = sequence.load(std::memory_order_relaxed);
        for (;;) {
            if ((s & 1) == 0 &&
                sequence.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                break;
            if (s & 1) {
                // Another writer of the same channel is recording.
                std::this_thread::yield();
                s = sequence.load(std::memory_order_relaxed);
            }
        }
        SequenceFence(sequence, std::memory_order_release);
    }
    // The release add orders every figure stored under the guard before the new even number, so a
    // reader that acquires that number sees them all.
    ~Writing() { sequence.fetch_add(1, std::memory_order_release); }
    Writing(const Writing &) = delete;
    Writing &operator=(const Writing &) = delete;

private:
    std::atomic<uint64_t> &sequence;
};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

void Add(std::atomic<uint64_t> &counter, uint64_t n)
{
    // Writers are serialised, so a load and a store are enough.
    counter.store(counter.load(relaxed) + n, relaxed);
}

} // namespace

// Slots are claimed in order and never freed, so a free slot means no later slot holds the code.
// For example, codes 500 and 503 take slots 0 and 1. A ninth distinct code lands in the extra
// slot, whose key stays -1, and the JSON shows it as "other".
void htsChannelStats::Count(CodeTable &table, int64_t code)
{
    // The last slot sums whatever finds no slot of its own.
    for (size_t i = 0; i < code_slots; i++) {
        CodeSlot &slot = table[i];
        int64_t key = slot.key.load(relaxed);
        if (key == -1) {
            slot.key.store(code, relaxed);
            key = code;
        }
        if (key == code) {
            Add(slot.count, 1);
            return;
        }
    }
    Add(table[code_slots].count, 1);
}

// Text longer than error_text_max (240) is cut. The zeroed 240-byte buffer fills the 30 words
// whole, and the stored length tells a reader where the text ends.
void htsChannelStats::SetError(std::string_view text, int64_t now_ns)
{
    char buffer[error_word_count * 8] = {};
    const size_t length = std::min(text.size(), error_text_max);
    memcpy(buffer, text.data(), length);
    for (size_t i = 0; i < error_words.size(); i++) {
        uint64_t word;
        memcpy(&word, buffer + i * 8, 8);
        error_words[i].store(word, relaxed);
    }
    error_length.store(static_cast<uint32_t>(length), relaxed);
    last_error_ns.store(now_ns, relaxed);
}

void htsChannelStats::RecordPost(const htsPostOutcome &outcome, uint64_t bytes,
    std::chrono::microseconds latency, std::string_view reason)
{
    // The time and the texts are made before the guard, so nothing slow runs while the number is
    // odd.
    const int64_t now = htsWallClockNs();
    // A negative duration counts as 0.
    const uint64_t us = static_cast<uint64_t>(std::max<int64_t>(latency.count(), 0));
    std::string text;
    // Only failures pay for their text, outside the write.
    if (outcome.code != CURLE_OK)
        text = htsMaskUrlsInText(reason) + " [" + std::to_string(static_cast<int>(outcome.code)) + "]";
    else if (!outcome.succeeded)
        text = "HTTP: " + std::to_string(outcome.status);

    // Made before the write, so that a reader never waits for an
    // allocation; a post without memory for it only misses its duration.
    std::unique_ptr<Latencies> made;
    // Checked again under the guard below: when two writers both allocate, only the first
    // publishes, and the other block is freed with `made`.
    if (latencies.load(std::memory_order_acquire) == nullptr) {
        try {
            made = std::make_unique<Latencies>();
        }
        catch (const std::bad_alloc &) {
        }
    }

    Writing write(sequence);
    Add(posts, 1);
    Add(body_bytes, bytes);
    if (made && latencies.load(relaxed) == nullptr) {
        latencies_owned = std::move(made);
        latencies.store(latencies_owned.get(), std::memory_order_release);
    }
    // The ring is indexed by latency_count modulo latency_window; the 300th post (n = 299)
    // overwrites slot 43. The count only grows while the block exists, so count and ring stay in
    // step. A duration too large for 32 bits is capped in the ring but counted whole in the sum.
    if (Latencies *l = latencies.load(relaxed)) {
        const uint64_t n = latency_count.load(relaxed);
        l->ring[n % latency_window].store(static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX)), relaxed);
        latency_count.store(n + 1, relaxed);
        Add(l->buckets[htsLatencyBucket(us)], 1);
        Add(l->sum_us, us);
    }
    // A delivered post stops here. Any other post counts under errors when libcurl failed, else
    // under answers by its status, so posts equal successes plus answers plus errors.
    if (outcome.Delivered()) {
        Add(succeeded, 1);
        last_success_ns.store(now, relaxed);
        return;
    }
    if (outcome.code != CURLE_OK)
        Count(errors, static_cast<int64_t>(outcome.code));
    else
        Count(answers, static_cast<int64_t>(outcome.status));
    SetError(text, now);
}

// A failed getinfo leaves its figure at 0. libcurl reports CURLINFO_TOTAL_TIME_T in microseconds,
// which RecordPost takes as it is.
void htsChannelStats::RecordTransfer(CURL *handle, const htsPostOutcome &outcome, const char *error_buffer)
{
    // Both were measured by libcurl; reading them costs no system call.
    curl_off_t sent = 0, took_us = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &took_us);
    RecordPost(outcome, static_cast<uint64_t>(sent), std::chrono::microseconds(took_us),
        outcome.code != CURLE_OK ? htsTransferReason(outcome.code, error_buffer) : "");
}

// Counts a post and an error, but neither bytes nor a duration, so the latency figures cover only
// posts that ran.
void htsChannelStats::RecordRefusal(CURLcode code, std::string_view reason)
{
    const int64_t now = htsWallClockNs();
    const std::string text = std::string(reason) + " [" + std::to_string(static_cast<int>(code)) + "]";
    Writing write(sequence);
    Add(posts, 1);
    Count(errors, static_cast<int64_t>(code));
    SetError(text, now);
}

// The three levels are stored under one guard, so a reader sees them from the same moment.
void htsChannelStats::SetLevels(uint64_t payloads, uint64_t bytes, uint64_t posts)
{
    Writing write(sequence);
    backlog_payloads.store(payloads, relaxed);
    backlog_bytes.store(bytes, relaxed);
    in_flight.store(posts, relaxed);
}

void htsChannelStats::AddDropped(uint64_t n)
{
    Writing write(sequence);
    Add(dropped, n);
}

void htsChannelStats::AddRetried(uint64_t n)
{
    Writing write(sequence);
    Add(retried, n);
}

void htsChannelStats::AddGivenUp(uint64_t n)
{
    Writing write(sequence);
    Add(given_up, n);
}

void htsChannelStats::SetAdaptiveLimit(uint32_t limit, double baseline_ms)
{
    Writing write(sequence);
    in_flight_limit.store(limit, relaxed);
    latency_baseline_ms.store(baseline_ms, relaxed);
}

void htsChannelStats::SetUrlStates(uint32_t count, uint32_t in_use, uint64_t down)
{
    Writing write(sequence);
    url_count.store(count, relaxed);
    url_in_use.store(in_use, relaxed);
    urls_down.store(down, relaxed);
}

// If allocation fails the call returns before the guard, and the figures stay as they were. Past
// the guard `to` is not null: the block either existed already or was just published.
void htsChannelStats::SetRate(const htsRateFigures &r)
{
    // Made before the write, as the latencies are; without memory the rate
    // goes unshown.
    std::unique_ptr<Rate> made;
    if (rate.load(std::memory_order_acquire) == nullptr) {
        try {
            made = std::make_unique<Rate>();
        }
        catch (const std::bad_alloc &) {
            return;
        }
    }
    Writing write(sequence);
    if (made && rate.load(relaxed) == nullptr) {
        rate_owned = std::move(made);
        rate.store(rate_owned.get(), std::memory_order_release);
    }
    Rate *to = rate.load(relaxed);
    to->max_bytes_per_second.store(r.max_bytes_per_second, relaxed);
    to->max_posts_per_second.store(r.max_posts_per_second, relaxed);
    to->bytes_per_second.store(r.bytes_per_second, relaxed);
    to->posts_per_second.store(r.posts_per_second, relaxed);
    to->waited_ms.store(r.waited_ms, relaxed);
    to->draining.store(r.draining, relaxed);
    to->drain_allowance_bytes_per_second.store(r.drain_allowance_bytes_per_second, relaxed);
    to->spool_bytes_left.store(r.spool_bytes_left, relaxed);
    to->drain_eta_seconds.store(r.drain_eta_seconds, relaxed);
    has_rate.store(true, relaxed);
}

// The Rate block stays allocated; only the flag hides it, and a later SetRate fills the same
// block.
void htsChannelStats::ClearRate()
{
    Writing write(sequence);
    has_rate.store(false, relaxed);
}

// f.has_rate stays false when no block was ever made or ClearRate hid it.
void htsChannelStats::CopyRate(htsChannelFigures &f) const
{
    f.has_rate = false;
    const Rate *from = rate.load(std::memory_order_acquire);
    if (from == nullptr || !has_rate.load(relaxed)) return;
    f.has_rate = true;
    htsRateFigures &r = f.rate;
    r.max_bytes_per_second = from->max_bytes_per_second.load(relaxed);
    r.max_posts_per_second = from->max_posts_per_second.load(relaxed);
    r.bytes_per_second = from->bytes_per_second.load(relaxed);
    r.posts_per_second = from->posts_per_second.load(relaxed);
    r.waited_ms = from->waited_ms.load(relaxed);
    r.draining = from->draining.load(relaxed);
    r.drain_allowance_bytes_per_second = from->drain_allowance_bytes_per_second.load(relaxed);
    r.spool_bytes_left = from->spool_bytes_left.load(relaxed);
    r.drain_eta_seconds = from->drain_eta_seconds.load(relaxed);
}

// Empty slots (count 0) are skipped. Adding into `to` rather than assigning merges slots that
// share a key.
void htsChannelStats::CopyCodes(const CodeTable &table, std::map<long, uint64_t> &to)
{
    for (const CodeSlot &slot : table) {
        const uint64_t count = slot.count.load(relaxed);
        if (count != 0) to[static_cast<long>(slot.key.load(relaxed))] += count;
    }
}

// `f` is reused across attempts, so every container is cleared before it is refilled. A discarded
// copy leaves nothing behind.
htsChannelFigures htsChannelStats::Read() const
{
    htsChannelFigures f;
    f.latencies_us.reserve(latency_window);
    for (unsigned attempt = 0;; attempt++) {
        // A writer holds the number odd for a few stores; one that was
        // switched out meanwhile is waited for without spinning.
        if (attempt > 4) std::this_thread::yield();
        const uint64_t before = sequence.load(std::memory_order_acquire);
        // An odd number means a write is under way; the copy would be discarded anyway.
        if (before & 1) continue;

        f.posts = posts.load(relaxed);
        f.succeeded = succeeded.load(relaxed);
        f.body_bytes = body_bytes.load(relaxed);
        f.answers.clear();
        CopyCodes(answers, f.answers);
        std::map<long, uint64_t> error_codes;
        CopyCodes(errors, error_codes);
        f.errors.clear();
        // The libcurl codes are gathered with long keys like the answers, then moved to the
        // int-keyed map of the figures.
        for (const auto &[code, count] : error_codes) f.errors[static_cast<int>(code)] = count;
        f.last_error_ns = last_error_ns.load(relaxed);
        f.last_success_ns = last_success_ns.load(relaxed);
        char text[error_word_count * 8];
        for (size_t i = 0; i < error_words.size(); i++) {
            const uint64_t word = error_words[i].load(relaxed);
            memcpy(text + i * 8, &word, 8);
        }
        f.last_error.assign(text, std::min<size_t>(error_length.load(relaxed), error_text_max));
        const uint64_t count = latency_count.load(relaxed);
        // With fewer posts than the window, the copy starts at 0. With count 300 it reads i =
        // 44..299, ring slots 44..255 then 0..43, so the oldest come first.
        const uint64_t kept = std::min<uint64_t>(count, latency_window);
        f.latencies_us.clear();
        f.latency_buckets.fill(0);
        f.latency_sum_us = 0;
        if (const Latencies *l = latencies.load(std::memory_order_acquire)) {
            for (uint64_t i = count - kept; i < count; i++)
                f.latencies_us.push_back(l->ring[i % latency_window].load(relaxed));
            for (size_t i = 0; i < htsLatencyBuckets; i++) f.latency_buckets[i] = l->buckets[i].load(relaxed);
            f.latency_sum_us = l->sum_us.load(relaxed);
        }
        f.backlog_payloads = backlog_payloads.load(relaxed);
        f.backlog_bytes = backlog_bytes.load(relaxed);
        f.in_flight = in_flight.load(relaxed);
        f.dropped = dropped.load(relaxed);
        f.retried = retried.load(relaxed);
        f.given_up = given_up.load(relaxed);
        f.in_flight_limit = in_flight_limit.load(relaxed);
        f.latency_baseline_ms = latency_baseline_ms.load(relaxed);
        f.url_count = url_count.load(relaxed);
        f.url_in_use = url_in_use.load(relaxed);
        f.urls_down = urls_down.load(relaxed);
        CopyRate(f);

        // If any writer began or finished since `before`, the number differs and the whole copy is
        // made again.
        SequenceFence(sequence, std::memory_order_acquire);
        if (sequence.load(relaxed) == before) return f;
    }
}

// lower_bound finds the first bound at or above `us`: 1000 falls in bucket 0, 1001 in bucket 1,
// and anything above the last bound in bucket 17, the last.
size_t htsLatencyBucket(uint64_t us) noexcept
{
    return static_cast<size_t>(
        std::lower_bound(htsLatencyBucketBoundsUs.begin(), htsLatencyBucketBoundsUs.end(), us) -
        htsLatencyBucketBoundsUs.begin());
}

// `counts` holds running sums over the 17 bounded buckets. The last bucket has no bound, so it
// only joins "count": with buckets 2, 3 and 0 for the rest and 1 in the last, counts run 2, 5, 5,
// ... and count is 6. Bounds become milliseconds, so 2500 becomes 2.5.
nlohmann::json htsChannelFigures::LatencyHistogramJson() const
{
    nlohmann::json bounds = nlohmann::json::array(), counts = nlohmann::json::array();
    uint64_t below = 0;
    for (size_t i = 0; i < htsLatencyBucketBoundsUs.size(); i++) {
        below += latency_buckets[i];
        bounds.push_back(static_cast<double>(htsLatencyBucketBoundsUs[i]) / 1000.0);
        counts.push_back(below);
    }
    return { { "le", std::move(bounds) }, { "counts", std::move(counts) },
        { "count", below + latency_buckets.back() },
        { "sum", static_cast<double>(latency_sum_us) / 1000.0 } };
}

// Sorts a copy so the figures keep their order. rank = ceil(q*n), clamped to 1..n: with n = 256
// and q = 0.99, rank 254 gives index 253; with n = 3 and q = 0.5, rank 2 gives the middle value.
double htsChannelFigures::LatencyMs(double q) const
{
    if (latencies_us.empty()) return -1.0;
    std::vector<uint32_t> sorted = latencies_us;
    const double rank = std::ceil(q * static_cast<double>(sorted.size()));
    const size_t index = static_cast<size_t>(std::clamp(rank, 1.0, static_cast<double>(sorted.size()))) - 1;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
    return static_cast<double>(sorted[index]) / 1000.0;
}

nlohmann::json htsChannelFigures::ToJson(htsFigureSet set) const
{
    // Status codes become the JSON object's keys as text, since JSON keys are strings.
    auto codes = [](const auto &map) {
        nlohmann::json j = nlohmann::json::object();
        // -1 sums the codes beyond those kept apart.
        for (const auto &[code, count] : map) j[code < 0 ? "other" : std::to_string(code)] = count;
        return j;
    };
    // Rounds to the thousandth of a millisecond. A negative value (no samples, no baseline)
    // becomes null.
    auto ms = [](double value) {
        return value < 0 ? nlohmann::json() : nlohmann::json(std::round(value * 1000.0) / 1000.0);
    };
    nlohmann::json j = {
        { "posts", posts },
        { "succeeded", succeeded },
        { "answers", codes(answers) },
        { "errors", codes(errors) },
        { "body_bytes", body_bytes },
        { "last_error", last_error_ns != 0 ? nlohmann::json(last_error) : nlohmann::json() },
        { "last_error_time", htsTimeJson(last_error_ns) },
        { "last_success_time", htsTimeJson(last_success_ns) },
        { "latency_ms", { { "median", ms(LatencyMs(0.5)) }, { "p99", ms(LatencyMs(0.99)) },
                            { "samples", latencies_us.size() } } },
        { "latency_histogram_ms", LatencyHistogramJson() },
    };
    // Parallel-engine figures appear only with set.parallel; the retry counts need set.retries as
    // well.
    if (set.parallel) {
        j["backlog_payloads"] = backlog_payloads;
        j["backlog_bytes"] = backlog_bytes;
        j["in_flight"] = in_flight;
        j["dropped"] = dropped;
        if (set.retries) {
            j["retried"] = retried;
            j["given_up"] = given_up;
        }
        if (in_flight_limit != 0)
            j["max_in_flight"] = { { "auto", true }, { "current", in_flight_limit },
                { "baseline_ms", ms(latency_baseline_ms) } };
        // By position; the status puts each URL, masked, beside its state.
        if (url_count != 0) {
            j["url_in_use"] = url_in_use;
            nlohmann::json states = nlohmann::json::array();
            for (uint32_t i = 0; i < url_count; i++)
                states.push_back(i < 64 && (urls_down >> i) & 1 ? "down" : "up");
            j["urls"] = std::move(states);
        }
    }
    if (has_rate) j["rate"] = rate.ToJson();
    return j;
}

// A cap of 0 is left out, and the drain figures appear only while draining.
nlohmann::json htsRateFigures::ToJson() const
{
    // Rates to the byte and the thousandth of a post, the time to a tenth of
    // a second: finer is noise.
    auto rounded = [](double value, double parts) { return std::round(value * parts) / parts; };
    nlohmann::json j = nlohmann::json::object();
    if (max_bytes_per_second != 0) j["max_bytes_per_second"] = max_bytes_per_second;
    if (max_posts_per_second != 0) j["max_posts_per_second"] = max_posts_per_second;
    j["bytes_per_second"] = rounded(bytes_per_second, 1);
    j["posts_per_second"] = rounded(posts_per_second, 1000);
    j["waited_ms"] = waited_ms;
    if (draining) {
        j["drain_allowance_bytes_per_second"] = rounded(drain_allowance_bytes_per_second, 1);
        j["spool_bytes_left"] = spool_bytes_left;
        j["drain_eta_seconds"] =
            drain_eta_seconds < 0 ? nlohmann::json() : nlohmann::json(rounded(drain_eta_seconds, 10));
    }
    return j;
}

int64_t htsWallClockNs()
{
    // Wall-clock time, for display and for the last-error and last-success times; it can move when
    // the system clock is set.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Splits the nanoseconds into whole seconds and microseconds. strftime writes 19 characters and
// snprintf adds ".%06dZ", 8 more, well inside the 40 bytes.
nlohmann::json htsTimeJson(int64_t ns)
{
    if (ns == 0) return nullptr;
    const time_t seconds = static_cast<time_t>(ns / 1000000000);
    const int micros = static_cast<int>((ns % 1000000000) / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t n = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof(text) - n, ".%06dZ", micros);
    return text;
}
