// Every post's duration counted by bucket, as the status shows it and the
// metrics file exports it: a histogram that a fleet's figures add up in.
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/metrics_text.h"
#include "transfer/channel_stats.h"

namespace {

// Durations at, just past and far beyond the bounds, and the bucket each
// counts in (17: above the last bound, "+Inf").
struct Known {
    int64_t us;
    size_t bucket;
};

constexpr Known known[] = {
    { 0, 0 },
    // A negative duration (a clock that stepped back) counts as none.
    { -5, 0 },
    // A bound is "at or below" it.
    { 1000, 0 },
    { 1001, 1 },
    { 2500, 1 },
    { 99999, 6 },
    { 100000, 6 },
    { 1000000, 9 },
    { 1000001, 10 },
    { 299999999, 16 },
    { 300000000, 16 },
    { 300000001, 17 },
    // Past what the ring of recent durations holds (32 bits): counted and
    // summed whole all the same.
    { 7200000000, 17 },
};

TEST(LatencyHistogram, CountsEveryPostInItsBucketAndSumsThem)
{
    htsChannelStats stats;
    htsPostOutcome ok;
    ok.status = 200;
    uint64_t sum_us = 0;
    std::vector<uint64_t> expected(htsLatencyBuckets, 0);
    for (const Known &k : known) {
        SCOPED_TRACE(k.us);
        EXPECT_EQ(htsLatencyBucket(static_cast<uint64_t>(std::max<int64_t>(k.us, 0))), k.bucket);
        stats.RecordPost(ok, 10, std::chrono::microseconds(k.us));
        expected[k.bucket]++;
        sum_us += static_cast<uint64_t>(std::max<int64_t>(k.us, 0));
    }
    // More posts than the ring of recent durations keeps: the histogram
    // counts them all.
    for (size_t i = 0; i < htsChannelStats::latency_window; i++) {
        stats.RecordPost(ok, 10, std::chrono::microseconds(3000));
        expected[2]++;
        sum_us += 3000;
    }
    const htsChannelFigures f = stats.Read();
    EXPECT_EQ(std::vector<uint64_t>(f.latency_buckets.begin(), f.latency_buckets.end()), expected);
    EXPECT_EQ(f.latency_sum_us, sum_us);

    const nlohmann::json h = f.ToJson({})["latency_histogram_ms"];
    ASSERT_EQ(h["le"].size(), htsLatencyBucketBoundsUs.size());
    EXPECT_EQ(h["le"].front(), 1.0);
    EXPECT_EQ(h["le"][1], 2.5);
    EXPECT_EQ(h["le"].back(), 300000.0);
    // Cumulative, as a histogram's buckets are.
    uint64_t below = 0;
    for (size_t i = 0; i < htsLatencyBucketBoundsUs.size(); i++) {
        below += expected[i];
        EXPECT_EQ(h["counts"][i], below) << "bucket " << i;
    }
    EXPECT_EQ(h["count"], std::size(known) + htsChannelStats::latency_window);
    EXPECT_DOUBLE_EQ(h["sum"].get<double>(), static_cast<double>(sum_us) / 1000.0);
}

TEST(LatencyHistogram, AChannelThatNeverPostedCountsNothing)
{
    htsChannelStats stats;
    // A refusal has no duration.
    stats.RecordRefusal(CURLE_OUT_OF_MEMORY, "no header list");
    const nlohmann::json h = stats.Read().ToJson({})["latency_histogram_ms"];
    EXPECT_EQ(h["count"], 0);
    EXPECT_EQ(h["sum"], 0.0);
    EXPECT_EQ(h["counts"], nlohmann::json(std::vector<int>(htsLatencyBucketBoundsUs.size(), 0)));
}

// The lines of `text` that start with `start`.
std::vector<std::string> LinesStarting(const std::string &text, const std::string &start)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
}

TEST(LatencyHistogram, MetricsExportItInSecondsWithAllItsSeries)
{
    htsChannelStats stats;
    htsPostOutcome ok;
    ok.status = 200;
    for (int64_t us : { 800, 1500, 1500, 40000, 400000000 }) stats.RecordPost(ok, 1, std::chrono::microseconds(us));
    nlohmann::json status = { { "tag", "t" }, { "channels", { { "c", stats.Read().ToJson({}) } } } };
    const std::string text = htsMetricsText(status);

    const std::string name = "vornix_sink_http_post_latency_seconds";
    EXPECT_EQ(LinesStarting(text, "# TYPE " + name + " "), std::vector<std::string>{ "# TYPE " + name + " histogram" });
    const std::vector<std::string> buckets = LinesStarting(text, name + "_bucket{");
    ASSERT_EQ(buckets.size(), htsLatencyBuckets) << text;
    for (const std::string &line : {
             name + R"(_bucket{channel="c",tag="t",le="0.001"} 1)",
             name + R"(_bucket{channel="c",tag="t",le="0.0025"} 3)",
             name + R"(_bucket{channel="c",tag="t",le="0.025"} 3)",
             name + R"(_bucket{channel="c",tag="t",le="0.05"} 4)",
             name + R"(_bucket{channel="c",tag="t",le="1"} 4)",
             name + R"(_bucket{channel="c",tag="t",le="300"} 4)",
             name + R"(_bucket{channel="c",tag="t",le="+Inf"} 5)",
             name + R"(_count{channel="c",tag="t"} 5)",
         })
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\nin:\n" << text;
    EXPECT_EQ(buckets.back(), name + R"(_bucket{channel="c",tag="t",le="+Inf"} 5)");
    const std::string sum = name + R"(_sum{channel="c",tag="t"} )";
    const std::vector<std::string> sums = LinesStarting(text, sum);
    ASSERT_EQ(sums.size(), 1u) << text;
    EXPECT_DOUBLE_EQ(std::stod(sums[0].substr(sum.size())), 400.0438);
    // The gauges of the recent posts stay beside it.
    EXPECT_EQ(LinesStarting(text, "vornix_sink_http_post_latency_median_seconds{").size(), 1u);

    // A histogram that is not whole is left out, never shown in part.
    status["channels"]["c"]["latency_histogram_ms"]["counts"].erase(0);
    EXPECT_EQ(htsMetricsText(status).find(name), std::string::npos);
}

} // namespace
