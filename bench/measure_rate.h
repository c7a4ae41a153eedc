#ifndef VX_BENCH_MEASURE_RATE_H
#define VX_BENCH_MEASURE_RATE_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loopback_collector.h"

namespace vxbench {

// Rate caps against collectors of the benchmark's own, faster than the
// caps, that note when each post arrived and its body's bytes. JSON records
// on standard output, progress on standard error.
//
// rate-cap: one channel kept busy above its "max_bytes_per_second", then
// one above its "max_posts_per_second": over the busy stretch after its first
// second at least 0.95 of the cap, and no 1-s window starting after that
// second above 1.05 times the cap plus one body (one post); the windows that
// start in the first second may also carry the bucket's second's worth.
int MeasureRateCap(const Args &args);
// rate-link: four channels each kept busy above "link_max_bytes_per_second":
// their sum within the bounds of rate-cap, each channel 0.8 to 1.25 of a
// fourth of the cap.
int MeasureRateLink(const Args &args);
// rate-drain (measure_rate_drain.cpp): a steady live stream, an outage of
// --outage-s (60), then the drain, paced ("drain_pace": 1.5) and, for
// contrast, unpaced.
int MeasureRateDrain(const Args &args);

// The posts that arrived, weighed in 1-s windows: by body bytes or one each.
struct RateWindows {
    double first_s = 0, last_s = 0;
    // Over the stretch after its first second.
    double steady_per_s = 0;
    // The heaviest window starting in the first second, and after it.
    double peak_first = 0, peak_after = 0;
    // The longest time without an arrival after the first second: a stall
    // (of the machine, or of the plug-in) that its bucket makes up for
    // with a burst once it is over.
    double longest_gap_s = 0;
    // The heaviest window after the first second that starts more than a
    // second away from a gap of over 50 ms.
    double peak_unstalled = 0;
    uint64_t stalls = 0;
    uint64_t posts = 0;
};
// Windows of the arrivals at or after `from` (and before `until`, if set),
// the first second counted from the first of them.
RateWindows Weigh(std::vector<Arrival> arrivals, bool by_posts, Clock::time_point from,
    Clock::time_point until = Clock::time_point::max());

// With VX_BENCH_ARRIVALS=PREFIX set, writes the arrivals to PREFIX.NAME, one
// a line: seconds since `origin`, body bytes, id (-1: none), for a closer
// look at a run.
void DumpArrivals(const std::vector<Arrival> &arrivals, Clock::time_point origin, const std::string &name);

// A payload whose body begins "seq=<id>", `size` bytes in all.
std::shared_ptr<vxPluginSinkPayload> NumberedPayload(uint64_t id, size_t size, const std::set<std::string> &channels);

} // namespace vxbench

#endif
