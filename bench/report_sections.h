#ifndef VX_BENCH_REPORT_SECTIONS_H
#define VX_BENCH_REPORT_SECTIONS_H

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "records.h"

// The report's sections and what they share; WriteReport (report.cpp) runs
// them in order.
namespace vxbench::reporting {

std::string SizeText(size_t bytes);
// The q-quantile with linear interpolation between neighbours.
double Quantile(std::vector<double> values, double q);
std::string Verdict(bool pass);
// Thousands separated by a comma.
std::string Group(double value);

// A row of the table at the top, the verdict against the target.
struct Summary {
    std::string measure, target, result, verdict;
};

// What the sections add up: rows for the table at the top, and the text
// below it, in the order the sections run.
struct Report {
    std::vector<Summary> summary;
    std::ostringstream body;
};

// The facts about the run the script recorded, from every meta record;
// a field written again later wins.
class Meta
{
public:
    explicit Meta(const Records &records)
    {
        for (const Record &record : records.Of("meta"))
            for (const auto &[name, value] : record.items())
                if (name != "kind") fields[name] = value;
    }

    bool Empty() const { return fields.empty(); }
    bool Has(const std::string &name) const { return fields.count(name) != 0; }

    // The field as it reads in a sentence; empty when it is missing.
    std::string Get(const std::string &name) const
    {
        auto it = fields.find(name);
        if (it == fields.end()) return "";
        return it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
    }

private:
    std::map<std::string, Record> fields;
};

// Speed and cost of a post (report_posting.cpp).
void ThroughputSection(const Records &records, const Meta &meta, const std::string &plot_path, Report &report);
// vxsink replaying a file against the bare loop with the same bodies.
void ReplaySection(const Records &records, Report &report);
// Instructions per post, from the median count of each side and post count.
void InstructionsSection(const Records &records, Report &report);
void MemorySection(const Records &records, Report &report);

// Stopping and reloading (report_stop_reload.cpp).
void StopSection(const Records &records, Report &report);
void ReloadSection(const Records &records, Report &report);

} // namespace vxbench::reporting

#endif
