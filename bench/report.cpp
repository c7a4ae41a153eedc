/*
 * Builds the Markdown benchmark report from the raw records. Each section function appends rows to
 * a shared summary table and text to the report body, and a section whose records are absent adds
 * nothing. WriteReport writes the run's header, then the summary table, then the body, so every
 * section's summary row appears above all the section text. JsonLinesSection turns the summary
 * records of separate JSON-line files into summary rows.
 */
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "measures.h"
#include "records.h"
#include "report_sections.h"

namespace vxbench {

namespace {

using reporting::Meta;
using reporting::Report;
using reporting::Summary;
using reporting::Verdict;

// The summaries of measures that write JSON lines of their own (parallel
// delivery, retries): one row each, every "target_X" beside its "X".
void JsonLinesSection(const std::string &path, const std::string &title, Report &report)
{
    // With no path or an unreadable file the section adds nothing.
    if (path.empty()) return;
    std::ifstream in(path);
    if (!in) return;
    size_t rows = 0;
    for (std::string line; std::getline(in, line);) {
        // Parsing does not throw; malformed lines come back discarded and are skipped, as are
        // records without "summary": true.
        Record r = Record::parse(line, nullptr, false);
        if (r.is_discarded() || !r.value("summary", false)) continue;
        std::string targets, results;
        for (const auto &[name, value] : r.items()) {
            if (!name.starts_with("target_") || !value.is_number()) continue;
            // Dropping the seven characters of "target_" pairs, say, "target_cpu_s_per_s" with
            // "cpu_s_per_s"; a target whose measured key is absent is left out of both columns.
            const std::string measured = name.substr(7);
            if (!r.contains(measured)) continue;
            if (!targets.empty()) {
                targets += ", ";
                results += ", ";
            }
            targets += measured + " " + Fixed(value.get<double>(), 2);
            results += measured + " " + Fixed(Number(r, measured.c_str()), 3);
        }
        // The flag adds a label to both columns; the result column marks a failure in bold.
        if (r.contains("every_payload_once")) {
            targets += ", every payload once";
            results += r["every_payload_once"].get<bool>() ? ", every payload once" : ", **not** every payload once";
        }
        const std::string measure = r.value("measure", "?");
        rows++;
        // A record without "met" counts as not met.
        report.summary.push_back({ measure, targets, results, Verdict(r.value("met", false)) });
    }
    // The heading and its note are written only when at least one summary row came from the file.
    if (rows == 0) return;
    report.body << "## " << title << "\n\nIts " << rows << " rows in the table at the top are the summary records of `"
                << std::filesystem::path(path).filename().string() << "`, which holds every record of the run.\n\n";
}

} // namespace

int WriteReport(const Args &args)
{
    const Records records(args.Require("raw"));
    const std::string out_path = args.Require("out");
    const Meta meta(records);

    Report report;
    // The order of these calls fixes both the order of sections in the body and the order of rows
    // in the summary table.
    reporting::ThroughputSection(records, meta, args.Get("plot-data", ""), report);
    reporting::ReplaySection(records, report);
    reporting::InstructionsSection(records, report);
    reporting::MemorySection(records, report);
    reporting::StopSection(records, report);
    reporting::ReloadSection(records, report);
    JsonLinesSection(args.Get("parallel", ""), "Parallel delivery", report);
    JsonLinesSection(args.Get("retry", ""), "Retries and the spool", report);
    JsonLinesSection(args.Get("compression", ""), "Body compression", report);
    JsonLinesSection(args.Get("adaptive", ""), "Adaptive limit and fallback URLs", report);
    JsonLinesSection(args.Get("rate", ""), "Rate caps and the paced drain", report);

    std::ofstream out(out_path, std::ios::trunc);
    out << "# Benchmark results\n\n";
    // The run line is written only when there is metadata.
    if (!meta.Empty()) {
        out << "Run " << meta.Get("date") << " on " << meta.Get("machine") << ", libcurl " << meta.Get("curl")
            << ", posting to " << meta.Get("target") << ". Figures are medians of " << meta.Get("rounds")
            << " rounds unless marked otherwise.\n\n";
    }
    out << "| measure | target | result | |\n|---|---|---:|---|\n";
    for (const Summary &s : report.summary)
        out << "| " << s.measure << " | " << s.target << " | " << s.result << " | " << s.verdict << " |\n";
    out << "\n" << report.body.str();
    // Checked once after all writes: a stream that failed at any point throws here.
    if (!out) throw std::runtime_error("cannot write " + out_path);
    return 0;
}

} // namespace vxbench
