/*
 * Text helpers shared by the report's sections: sizes in binary units, quantiles with
 * interpolation, the verdict word, and whole numbers with thousands grouped.
 */
#include <algorithm>
#include <cstdio>

#include "report_sections.h"

namespace vxbench::reporting {

std::string SizeText(size_t bytes)
{
    // Only an exact multiple takes the larger unit: 3145728 becomes "3 MiB", but 1536 stays "1536
    // B".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

double Quantile(std::vector<double> values, double q)
{
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    // Example: four values and q 0.5 give pos 1.5, lo 1 and hi 2, so the result lies halfway
    // between the second and third sorted values.
    const double pos = q * static_cast<double>(values.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    // The clamp covers q = 1, where lo is already the last index.
    const size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
}

std::string Verdict(bool pass) { return pass ? "met" : "**missed**"; }

std::string Group(double value)
{
    char text[64];
    // The value is rounded to a whole number before grouping.
    snprintf(text, sizeof(text), "%.0f", value);
    std::string digits(text), grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the remaining digit count is a multiple of three, but never right
        // after a minus sign: -123456 becomes -123,456 and 1234567 becomes 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') grouped += ",";
        grouped += digits[i];
    }
    return grouped;
}

} // namespace vxbench::reporting
