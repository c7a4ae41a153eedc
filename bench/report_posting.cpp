/*
 * Writes the report sections for throughput, vxsink replay, instruction counts and peak memory.
 * Each takes its records by kind, groups them in ordered maps so rows come out by ascending size
 * or count, appends a Markdown table to report.body and pushes a summary row whose verdict
 * compares the result with a fixed threshold. ThroughputSection writes the intro, one table per
 * placement with a row per body size from ThroughputRow, an optional plot data file built from the
 * medians those rows return, and then ThroughputChecks.
 */
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "bench_support.h"
#include "report_sections.h"

namespace vxbench::reporting {

namespace {

// Points map body size to placement label to the plug-in's and the bare loop's median posts per
// second.
void WriteThroughputPlot(const std::string &path,
    const std::map<size_t, std::map<std::string, std::pair<double, double>>> &points)
{
    std::ofstream plot(path);
    plot << "# body_bytes plugin_pinned bare_pinned plugin_free bare_free (posts per second)\n";
    // One line per body size in ascending order; a placement with no runs at that size writes "NaN
    // NaN" so the columns stay aligned with the header.
    for (const auto &[size, by_label] : points) {
        plot << size;
        for (const char *label : { "pinned", "free" }) {
            auto it = by_label.find(label);
            if (it == by_label.end())
                plot << " NaN NaN";
            else
                plot << " " << Fixed(it->second.first, 1) << " " << Fixed(it->second.second, 1);
        }
        plot << "\n";
    }
    if (!plot) throw std::runtime_error("cannot write " + path);
}

// The probe post before each run, the posts made over the whole step
// against the collector's own count, and the machine's load.
void ThroughputChecks(const Records &records, const Meta &meta, Report &report)
{
    std::ostringstream &body = report.body;
    const std::vector<Record> &probes = records.Of("probe");
    uint64_t posts = 0;
    // Posts are summed over every throughput_posts record, to compare with the collector's single
    // count for the whole step.
    for (const Record &r : records.Of("throughput_posts")) posts += Count(r, "posts");

    if (!probes.empty()) {
        // Only the last probe record is described.
        const Record &probe = probes.back();
        body << "Before each run a " << SizeText(Count(probe, "body_bytes")) << " probe post sent "
             << Group(Number(probe, "uploaded_bytes")) << " of " << Group(Number(probe, "body_bytes"))
             << " body bytes and got its 200";
    }
    // The collector's counts appear only when the metadata has them, which the section elsewhere
    // takes as a collector the script started.
    if (meta.Has("server_requests") && records.Has("throughput_posts")) {
        body << "; over the whole throughput step the benchmark made " << Group(static_cast<double>(posts))
             << " posts and the collector counted " << Group(std::stod(meta.Get("server_requests")))
             << " requests on " << meta.Get("server_connections") << " connections";
    }
    // The period closes the probe sentence only when that sentence was begun.
    if (!probes.empty()) body << ".";
    body << " Load average when the run began: " << meta.Get("load") << ".";
    // Busy means a load average above the CPU count, for example 3.2 on 2 CPUs.
    if (meta.Has("load") && meta.Has("cpus") && std::stod(meta.Get("load")) > std::stod(meta.Get("cpus"))) {
        body << " The machine was busy with other work (more runnable tasks than CPUs), so single "
                "rounds scatter widely; the medians of alternating rounds still compare like with "
                "like, and the instruction counts below do not depend on load.";
    }
    body << "\n\n";
}

// What the section says before its tables.
void ThroughputIntro(std::ostringstream &body)
{
    body << "## Throughput\n\n"
         << "Posts per second over one kept-alive connection, the plug-in (loaded with `dlopen`, "
            "its own queue and thread) against a bare libcurl loop with the same options, headers "
            "and bodies. Each round runs both, the plug-in first in odd rounds and the bare loop "
            "first in even ones. The posts/s columns are each side's median over its own runs. "
            "The comparison is made over pairs of rounds (one in each order): each side's time "
            "for the same posts, summed over the pair, so that running first or second favours "
            "neither; the per-round ratios are shown as measured. CPU time is the whole "
            "process's, per post.\n\n"
            "The step runs twice. Over loopback the collector shares the machine, and where the "
            "scheduler puts the posting thread against the collector's worker matters more than "
            "anything either side does: on the same CPU a post hands over in cache, across two "
            "CPUs it can take several times the CPU and wall time (on a small virtual machine "
            "especially), and a thread can stay in either state for seconds. The first run pins "
            "the benchmark (and a collector started by scripts/bench) to one CPU, so both sides "
            "always post the same way; the second leaves placement to the scheduler, as an agent "
            "would.\n\n";
}

// One body size's row of a placement's table, and its line in the summary;
// returns each side's median posts/s, for the plot.
std::pair<double, double> ThroughputRow(size_t size, const std::vector<Record> &rounds, const char *title,
    Report &report)
{
    std::vector<double> a, b, ratio, cpu_ratio;
    std::string per_round;
    for (const Record &r : rounds) {
        a.push_back(Number(r, "plugin_posts_per_s"));
        b.push_back(Number(r, "bare_posts_per_s"));
        // Per-round ratio of plug-in to bare posts per second, for example 950 against 1000 gives
        // 0.95.
        ratio.push_back(a.back() / b.back());
        cpu_ratio.push_back(Number(r, "plugin_cpu_us_per_post") / Number(r, "bare_cpu_us_per_post"));
        if (!per_round.empty()) per_round += ' ';
        per_round += Fixed(ratio.back(), 3);
    }
    // Rounds 2k-1 and 2k run the two sides in both orders; pooling
    // each side's time over such a pair cancels what running first
    // or second does to a run (on a small machine the scheduler can
    // flip between a fast and a slow state from one run to the next).
    std::vector<double> pair_ratio;
    // Inverting a rate gives seconds per post, so summing over rounds 1 and 2 weighs both orders
    // alike. Plug-in 1000 and 800, bare 900 and 900 posts/s give 0.00225 against 0.002222 s and a
    // pair ratio of about 0.988. With an odd count the last round joins no pair.
    for (size_t i = 1; i < a.size(); i += 2) {
        const double time_a = 1 / a[i - 1] + 1 / a[i], time_b = 1 / b[i - 1] + 1 / b[i];
        pair_ratio.push_back(time_b / time_a);
    }
    // A single round makes no pair, so its per-round ratio stands in.
    if (pair_ratio.empty()) pair_ratio = ratio;
    const double ma = Median(a), mb = Median(b), mr = Median(pair_ratio);
    // The MiB/s column is median posts per second times body bytes over 2^20: 1000 posts/s of 64
    // KiB bodies gives 62.5.
    report.body << "| " << SizeText(size) << " | " << Group(Number(rounds.front(), "posts")) << " | "
                << Group(ma) << " | " << Group(mb) << " | "
                << Fixed(ma * static_cast<double>(size) / (1 << 20), 1) << " | " << per_round << " | "
                << Fixed(mr, 3) << " | " << Fixed(Quantile(pair_ratio, 0.25), 3) << " – "
                << Fixed(Quantile(pair_ratio, 0.75), 3) << " | " << Fixed(Median(cpu_ratio), 3) << " |\n";
    // The row passes at a pair ratio of 0.95 or more.
    report.summary.push_back({ "plug-in / bare loop posts/s, " + SizeText(size) + " bodies, " + title,
        "≥ 0.95", Fixed(mr, 3), Verdict(mr >= 0.95) });
    return { ma, mb };
}

} // namespace

void ThroughputSection(const Records &records, const Meta &meta, const std::string &plot_path, Report &report)
{
    if (!records.Has("throughput")) return;
    // Placement, then body size, then the rounds in the order they ran.
    std::map<std::string, std::map<size_t, std::vector<Record>>> runs;
    // Records are grouped by placement, then body size, keeping their order within each size.
    for (const Record &r : records.Of("throughput"))
        runs[Text(r, "placement")][Count(r, "body_bytes")].push_back(r);

    std::ostringstream &body = report.body;
    ThroughputIntro(body);
    std::map<size_t, std::map<std::string, std::pair<double, double>>> plot_points;
    // Only a collector the script started itself is pinned with the
    // benchmark; someone else's stays where it is.
    const bool own_collector = meta.Has("server_requests");
    const std::pair<const char *, const char *> placements[] = {
        { "pinned", own_collector ? "collector and benchmark on one CPU" : "benchmark on one CPU" },
        { "free", "placed by the scheduler" },
    };
    // Pinned is written before free whatever the map order; a placement with no runs gets no
    // table.
    for (const auto &[label, title] : placements) {
        if (!runs.count(label)) continue;
        body << "### " << title << "\n\n"
             << "| body | posts per run | plug-in posts/s | bare loop posts/s | plug-in MiB/s | "
                "plug-in / bare, per round | median ratio, pairs of rounds | middle half of the pair ratios | "
                "CPU time per post, plug-in / bare |\n"
             << "|---:|---:|---:|---:|---:|---|---:|---:|---:|\n";
        for (const auto &[size, rounds] : runs[label])
            plot_points[size][label] = ThroughputRow(size, rounds, title, report);
        body << "\n";
    }
    // The plot file is written only when a path was given, after every placement has added its
    // points.
    if (!plot_path.empty()) WriteThroughputPlot(plot_path, plot_points);
    ThroughputChecks(records, meta, report);
}

// vxsink replaying a file against the bare loop with the same bodies.
void ReplaySection(const Records &records, Report &report)
{
    if (!records.Has("replay")) return;
    std::map<size_t, std::vector<Record>> runs;
    // Rounds are grouped by body size so each size gets one table row.
    for (const Record &r : records.Of("replay")) runs[Count(r, "body_bytes")].push_back(r);

    std::ostringstream &body = report.body;
    body << "## Replay with vxsink\n\n"
         << "`vxsink --status < FILE` replaying a file of JSON lines, against the bare loop posting "
            "the same bodies from memory, both with the collector on one CPU and alternating, "
            "vxsink first in odd rounds. vxsink's rate is the posts over the time from its "
            "configuration load to its last success, as its status reports them: starting the "
            "process and loading the plug-in are left out; reading and queueing the input are in, "
            "on the same CPU as the posts. The whole run's ratio counts from starting vxsink to its exit; "
            "CPU time is each process's, every thread, per post (the collector's is in neither).\n\n"
         << "| line | lines | vxsink posts/s | bare loop posts/s | vxsink / bare, per round | median ratio | "
            "whole run, median ratio | CPU time per post, vxsink / bare |\n"
         << "|---:|---:|---:|---:|---|---:|---:|---:|\n";
    for (const auto &[size, rounds] : runs) {
        std::vector<double> a, b, ratio, whole, cpu;
        std::string per_round;
        for (const Record &r : rounds) {
            a.push_back(Number(r, "vxsink_posts_per_s"));
            b.push_back(Number(r, "bare_posts_per_s"));
            ratio.push_back(a.back() / b.back());
            // The whole-run ratio divides vxsink's start-to-exit rate by the same round's bare
            // rate.
            whole.push_back(Number(r, "vxsink_whole_run_posts_per_s") / b.back());
            cpu.push_back(Number(r, "vxsink_cpu_us_per_post") / Number(r, "bare_cpu_us_per_post"));
            if (!per_round.empty()) per_round += ' ';
            per_round += Fixed(ratio.back(), 3);
        }
        // Unlike throughput, the summary here uses the median of per-round ratios, not pooled
        // pairs.
        const double mr = Median(ratio);
        body << "| " << SizeText(size) << " | " << Group(Number(rounds.front(), "lines")) << " | "
             << Group(Median(a)) << " | " << Group(Median(b)) << " | " << per_round << " | " << Fixed(mr, 3)
             << " | " << Fixed(Median(whole), 3) << " | " << Fixed(Median(cpu), 3) << " |\n";
        report.summary.push_back({ "vxsink replay / bare loop posts/s, " + Group(Number(rounds.front(), "lines")) +
                " lines of " + SizeText(size) + ", collector and both on one CPU",
            "≥ 0.95", Fixed(mr, 3), Verdict(mr >= 0.95) });
    }
    body << "\n";
}

// Instructions per post, from the median count of each side and post count.
void InstructionsSection(const Records &records, Report &report)
{
    // Side, then post count, then the counts of each repetition.
    std::map<std::string, std::map<uint64_t, std::vector<double>>> runs;
    std::string tool;
    for (const Record &r : records.Of("instructions")) {
        runs[Text(r, "side")][Count(r, "posts")].push_back(Number(r, "instructions"));
        // The tool named in the text is the one in the last instructions record.
        tool = Text(r, "tool");
    }
    std::map<std::string, std::map<uint64_t, double>> medians;
    for (const auto &[side, counts] : runs)
        for (const auto &[n, counted] : counts) medians[side][n] = Median(counted);
    // A per-post figure needs at least two post counts on each side; otherwise the section is
    // skipped.
    if (medians["plugin"].size() < 2 || medians["bare"].size() < 2) return;

    // Uses only the lowest and highest count: plug-in medians of 5.0e6 instructions at 1,000 posts
    // and 45.0e6 at 11,000 give 40e6 / 10,000 = 4,000 per post, the start-up cost cancelling.
    auto per_post = [](const std::map<uint64_t, double> &counts) {
        auto lo = counts.begin();
        auto hi = std::prev(counts.end());
        return (hi->second - lo->second) / static_cast<double>(hi->first - lo->first);
    };
    const double pp = per_post(medians["plugin"]), bp = per_post(medians["bare"]);
    std::ostringstream &body = report.body;
    body << "## Instructions per post\n\n"
         << "1 KiB bodies, counted by " << tool << " over the whole process, all threads. "
         << "Each side runs with two post counts, each count " << runs["plugin"].begin()->second.size()
         << " times (the table shows the median); the difference divided by the difference in "
            "posts leaves out start-up. Both processes load the plug-in and start "
            "its thread, which stays idle while the bare loop posts, so both run the allocator's "
            "multi-threaded paths as the agent always does; the last row is the bare loop alone "
            "in a single-threaded process.\n\n"
         << "| | ";
    // Column headings are the bare loop's post counts.
    for (const auto &entry : medians["bare"]) body << entry.first << " posts | ";
    body << "per post | against the bare loop |\n|---|";
    for (size_t i = 0; i < medians["bare"].size(); ++i) body << "---:|";
    body << "---:|---:|\n";
    const std::pair<const char *, const char *> sides[] = {
        { "plugin", "plug-in" },
        { "bare", "bare loop" },
        { "bare-single", "bare loop, single-threaded process" },
    };
    // The single-threaded bare row is written only when it has two or more counts.
    for (const auto &[key, label] : sides) {
        if (medians[key].size() < 2) continue;
        body << "| " << label << " | ";
        for (const auto &entry : medians[key]) body << Group(entry.second) << " | ";
        // The last column divides each side's per-post figure by the bare loop's, so the bare row
        // reads 1.000.
        body << Group(per_post(medians[key])) << " | " << Fixed(per_post(medians[key]) / bp, 3) << " |\n";
    }
    body << "\n";
    // Passes when the plug-in needs at most 5 % more instructions per post.
    report.summary.push_back({ "instructions per post, plug-in / bare loop", "≤ 1.05", Fixed(pp / bp, 3),
        Verdict(pp / bp <= 1.05) });
}

void MemorySection(const Records &records, Report &report)
{
    // The last run of each mode.
    std::map<std::string, Record> runs;
    // A later record of the same mode replaces an earlier one, so the last run of each mode is
    // kept.
    for (const Record &r : records.Of("memory")) runs[Text(r, "mode")] = r;
    // Both modes are needed for the difference; otherwise the section is skipped.
    if (!runs.count("post") || !runs.count("build")) return;

    const Record &post = runs["post"];
    const double post_kib = Number(post, "peak_kib"), build_kib = Number(runs["build"], "peak_kib");
    // Peaks are in KiB, so 80,000 KiB posting against 40,000 KiB building is 39.1 MiB extra.
    const double extra = (post_kib - build_kib) / 1024.0;
    const std::string payload = SizeText(Count(post, "payload_bytes"));
    report.body << "## Peak memory\n\n"
                << "Peak resident set (VmHWM) of a process that starts the plug-in and builds one " << payload
                << " payload; one hands it to the plug-in and waits until it is posted, the other only "
                   "builds it.\n\n"
                << "| process | peak | posting took |\n|---|---:|---:|\n"
                << "| builds only | " << Fixed(build_kib / 1024.0, 1) << " MiB | |\n"
                << "| builds and posts | " << Fixed(post_kib / 1024.0, 1) << " MiB | "
                << Fixed(Number(post, "seconds"), 3) << " s |\n\nPosting added " << Fixed(extra, 1)
                << " MiB.\n\n";
    // Passes when posting adds at most 32 MiB over building the payload.
    report.summary.push_back({ "peak memory posting a " + payload + " payload, above building it", "≤ 32 MiB",
        Fixed(extra, 1) + " MiB", Verdict(extra <= 32.0) });
}

} // namespace vxbench::reporting
