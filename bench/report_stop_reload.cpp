/*
 * Writes the report's stop-latency and reload sections from the benchmark's "stop", "first_load"
 * and "reload" records, appending table rows to the shared Report's summary and prose to its body.
 * StopSection groups stop timings by their "case" field and prints a median and a maximum for each
 * known case. Idle stops are judged against 20 ms, and the worst transfer case against 1.2 s.
 * Backlog stops go on to BacklogText, which checks whether each stop's counts add up to the
 * payloads queued. ReloadSection judges the slower of first load and median reload against 250 ms,
 * and heap growth between the first and last five reloads against 64 KiB.
 */
#include <algorithm>
#include <map>
#include <sstream>

#include "bench_support.h"
#include "report_sections.h"

namespace vxbench::reporting {

namespace {

// What became of the payloads queued when the stop came, stop by stop:
// posts the benchmark's server answered before and after the request, posts
// the plug-in logged as failed, and payloads it released unposted by its own
// count.
void BacklogText(const std::vector<Record> &runs, std::ostringstream &body)
{
    // Whether every payload is in one of the counts, and whether nothing but
    // the post in progress (finished or cut short) happened after the
    // request. The server counts a post when it answers, the plug-in when it
    // has read the answer: the post in progress can reach the server whole and
    // still be cut short, and then counts as both posted and failed.
    bool accounted = true, nothing_new = true;
    // Each stop is checked on its own, and one stop that fails clears the flag for the whole
    // table, so the extra column then appears on every row.
    for (const Record &r : runs) {
        const uint64_t after = Count(r, "posted_after_stop") + Count(r, "failed_posts");
        const uint64_t counted = Count(r, "posted_before_stop") + after + Count(r, "not_sent");
        const uint64_t queued = Count(r, "queued");
        // Example: queued 100, posted before 60, posted after 1, failed 1, not sent 39 gives
        // counted 101 = queued + 1 with a failure, which still counts as accounted for: the one
        // post reached the server and was then cut short.
        accounted = accounted && (counted == queued || (counted == queued + 1 && Count(r, "failed_posts") >= 1));
        // after holds the posts answered plus the posts failed after the request; more than one
        // means the plug-in went past the post in progress.
        nothing_new = nothing_new && after <= 1;
    }
    // The sentence quotes the queue size of the first stop. The "neither" column and its separator
    // are added together so that the header keeps the same column count as the rows.
    body << "\nWith a backlog, " << Group(Number(runs.front(), "queued"))
         << " payloads are queued at once for a loopback server of the benchmark's own, which answers 200 "
            "and counts the posts it answered, and the stop is requested right after. Once asked to stop, "
            "the plug-in is to post nothing new: it cuts short the post in progress, which it logs as a "
            "failed post, and releases the payloads still queued unposted, giving their number in one line, "
            "\"stopped, N queued payloads not sent\" (no line when there are none).\n\n"
         << "| stop | queued | posted before the stop request | posted after it | cut short or failed (logged) | "
            "released unposted (the \"stopped\" line) |"
         << (accounted ? "" : " neither posted nor reported |") << " stop took |\n|---:|---:|---:|---:|---:|---:|"
         << (accounted ? "" : "---:|") << "---:|\n";
    for (size_t i = 0; i < runs.size(); ++i) {
        const Record &r = runs[i];
        body << "| " << i + 1 << " | " << Group(Number(r, "queued")) << " | "
             << Group(Number(r, "posted_before_stop")) << " | " << Group(Number(r, "posted_after_stop")) << " | "
             << Group(Number(r, "failed_posts")) << " | " << Group(Number(r, "not_sent")) << " | ";
        if (!accounted) {
            // Computed in doubles, so a stop whose post was counted both as answered and as failed
            // shows -1 here, not a wrapped unsigned value.
            body << Group(Number(r, "queued") - Number(r, "posted_before_stop") - Number(r, "posted_after_stop") -
                        Number(r, "failed_posts") - Number(r, "not_sent"))
                 << " | ";
        }
        body << Fixed(Number(r, "ms"), 2) << " ms |\n";
    }
    // Only one closing sentence is written, and the first test that fails picks it: counts that do
    // not add up take precedence over new posts after the request.
    if (!accounted) {
        body << "\nIn some stops the counts do not add up to the payloads queued. A positive figure in the "
                "\"neither\" column is payloads the plug-in let go of without a post or a log line; a negative "
                "one, posts the server answered that the plug-in also logged as failed.\n";
    }
    else if (!nothing_new) {
        body << "\nIn every stop each queued payload was posted, failed or released unposted, but in some the "
                "plug-in went on with queued payloads after the stop request: more than the post in progress "
                "was posted or failed after it.\n";
    }
    else {
        body << "\nIn every stop each queued payload was posted, cut short, or released unposted and counted in "
                "the plug-in's line (a post cut short after the server had answered it counts as both posted and "
                "cut short), and after the request at most the post in progress finished or was cut short: "
                "nothing new was posted.\n";
    }
}

} // namespace

void StopSection(const Records &records, Report &report)
{
    // With no stop records the whole section, heading included, is left out.
    if (!records.Has("stop")) return;
    std::map<std::string, std::vector<double>> stops;
    std::vector<Record> backlog;
    // Every case value is collected, but only the four keys in the cases table below are printed.
    for (const Record &r : records.Of("stop")) {
        const std::string kind = Text(r, "case");
        stops[kind].push_back(Number(r, "ms"));
        if (kind == "backlog") backlog.push_back(r);
    }

    std::ostringstream &body = report.body;
    body << "## Stop latency\n\n"
         << "Time for `Terminate()` and destroying the instance, whose destructor joins the "
            "thread. Idle: the worker waits on an empty queue after a post. During a transfer: a "
            "loopback server of the benchmark's own that stops reading the upload, or reads the "
            "request and never answers; stop requests are spread over a second.\n\n"
         << "| case | stops | median | max |\n|---|---:|---:|---:|\n";
    // The order of this table fixes the row order; the first text of each pair is the record's
    // "case" value.
    const std::pair<const char *, const char *> cases[] = {
        { "idle", "idle" },
        { "upload", "during a transfer, upload not read" },
        { "answer", "during a transfer, answer never sent" },
        { "backlog", "with a backlog of queued payloads (no target)" },
    };
    // These stay 0 when no transfer case was recorded, and then the transfer row in the summary is
    // skipped.
    double slow_median = 0, slow_max = 0;
    for (const auto &[key, label] : cases) {
        if (!stops.count(key)) continue;
        const std::vector<double> &v = stops[key];
        // v is never empty here, because a key only enters the map through a push_back.
        const double med = Median(v), max = *std::max_element(v.begin(), v.end());
        body << "| " << label << " | " << v.size() << " | " << Fixed(med, 2) << " ms | " << Fixed(max, 2)
             << " ms |\n";
        // Backlog stops get a table row but no verdict in the summary.
        if (std::string(key) == "backlog") continue;
        if (std::string(key) == "idle") {
            report.summary.push_back({ "stop latency, idle (median; max " + Fixed(max, 2) + " ms)", "≤ 20 ms",
                Fixed(med, 2) + " ms", Verdict(med <= 20.0) });
        }
        else {
            // The worst of the upload and answer cases counts: medians of 300 and 900 ms give 900
            // ms, shown as 0.900 s and met.
            slow_median = std::max(slow_median, med);
            slow_max = std::max(slow_max, max);
        }
    }
    if (!backlog.empty()) BacklogText(backlog, body);
    if (slow_max > 0) {
        // Timings are in ms and are shown in seconds, hence the division by 1000.
        report.summary.push_back(
            { "stop latency during a transfer (worst median; max " + Fixed(slow_max / 1000, 3) + " s)", "≤ 1.2 s",
                Fixed(slow_median / 1000, 3) + " s", Verdict(slow_median <= 1200.0) });
    }
    body << "\n";
}

void ReloadSection(const Records &records, Report &report)
{
    const std::vector<Record> &firsts = records.Of("first_load");
    const std::vector<Record> &reloads = records.Of("reload");
    // Both kinds of record are needed; with either one missing the section is left out.
    if (firsts.empty() || reloads.empty()) return;

    // If several first loads were recorded, the last one is used.
    const Record &first = firsts.back();
    const double channels = Number(first, "channels");
    const double first_ms = Number(first, "ms");
    // The heap the configuration holds, converted from bytes to MiB: loaded minus before, divided
    // by 1 << 20.
    const double heap_held = (Number(first, "heap_loaded") - Number(first, "heap_before")) / (1 << 20);
    std::vector<double> times;
    for (const Record &r : reloads) times.push_back(Number(r, "ms"));
    // The allocator's caches make single readings wander by a few hundred
    // KiB either way; a leak shows as a rise from the first reloads' level
    // to the last ones', each the median of five.
    auto heap_level = [&](size_t from) {
        std::vector<double> heap;
        // The window ends at the last reload, so a start near the end, or fewer than five reloads,
        // takes fewer readings.
        for (size_t i = from; i < std::min(from + 5, reloads.size()); i++) heap.push_back(Number(reloads[i], "heap"));
        return Median(heap);
    };
    // Example: with 20 reloads last_five is 15, so reloads 16-20 are set against 1-5. With five or
    // fewer, both windows are the same and the growth is 0.
    const size_t last_five = reloads.size() > 5 ? reloads.size() - 5 : 0;
    const double heap_growth_kib = (heap_level(last_five) - heap_level(0)) / 1024.0;
    // RSS is only the difference between the first and last single readings, shown in the table
    // but given no verdict.
    const double rss_growth_kib = Number(reloads.back(), "rss_kib") - Number(reloads.front(), "rss_kib");
    const double reload_median = Median(times);
    report.body << "## Reload\n\n"
                << "The plug-in's loader reading a file of " << Group(channels) << " channels ("
                << Fixed(Number(first, "file_bytes") / (1 << 20), 1)
                << " MiB, variables in every URL and header), then reloading it " << reloads.size()
                << " times, both header lists of every channel built after each load.\n\n"
                << "| first load | reload, median | reload, max | heap held by the configuration | "
                   "heap in use, reloads 1-5 → "
                << last_five + 1 << "-" << reloads.size() << " (medians) | RSS, reload 1 → " << reloads.size()
                << " |\n|---:|---:|---:|---:|---:|---:|\n"
                << "| " << Fixed(first_ms, 1) << " ms | " << Fixed(reload_median, 1) << " ms | "
                << Fixed(*std::max_element(times.begin(), times.end()), 1) << " ms | " << Fixed(heap_held, 1)
                << " MiB | " << (heap_growth_kib >= 0 ? "+" : "") << Fixed(heap_growth_kib, 1) << " KiB | "
                << (rss_growth_kib >= 0 ? "+" : "") << Fixed(rss_growth_kib, 0) << " KiB |\n\n";
    // Example: a first load of 180 ms and a median reload of 120 ms give 180 ms, which is met.
    const double load_ms = std::max(first_ms, reload_median);
    report.summary.push_back({ "load of " + Group(channels) + " channels (slower of first load and median reload)",
        "well under 1 s (≤ 250 ms)", Fixed(load_ms, 1) + " ms", Verdict(load_ms <= 250.0) });
    // Negative growth, a heap that shrank, also passes.
    report.summary.push_back({ "heap growth over " + std::to_string(reloads.size()) +
            " reloads (median of the last five against the first five)",
        "none (≤ 64 KiB)", Fixed(heap_growth_kib, 1) + " KiB", Verdict(heap_growth_kib <= 64.0) });
}

} // namespace vxbench::reporting
