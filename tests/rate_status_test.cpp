// The rate of a channel with a cap or a drain pace, as the engine sets it
// into the channel's figures: the status's "rate" object and the table's
// line, and nothing of either for a channel the engine gave no rate.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/plugin_status.h"
#include "test_support.h"
#include "transfer/channel_stats.h"

namespace {

htsRateFigures Capped()
{
    htsRateFigures r;
    r.max_bytes_per_second = 2 << 20;
    r.max_posts_per_second = 20;
    r.bytes_per_second = 1048576.4;
    r.posts_per_second = 10.5;
    r.waited_ms = 1500;
    return r;
}

TEST(ChannelRate, ShowsFromTheFirstSetUntilCleared)
{
    htsChannelStats stats;
    // Whatever the mode, a channel without a rate shows as before rates
    // existed.
    for (const htsFigureSet set : { htsFigureSet{}, htsFigureSet{ true, false }, htsFigureSet{ true, true } })
        EXPECT_FALSE(stats.Read().ToJson(set).contains("rate"));

    stats.SetRate(Capped());
    EXPECT_EQ(stats.Read().ToJson({ true, false })["rate"], nlohmann::json::parse(R"({
        "max_bytes_per_second": 2097152, "max_posts_per_second": 20.0, "bytes_per_second": 1048576.0,
        "posts_per_second": 10.5, "waited_ms": 1500 })"));

    // A pace without caps: the caps are left out, the drain's figures are
    // there while it drains, and an estimate there is none of is null.
    htsRateFigures paced;
    paced.bytes_per_second = 300;
    paced.draining = true;
    paced.drain_allowance_bytes_per_second = 65536;
    paced.spool_bytes_left = 4096;
    stats.SetRate(paced);
    EXPECT_EQ(stats.Read().ToJson({ true, false })["rate"], nlohmann::json::parse(R"({
        "bytes_per_second": 300.0, "posts_per_second": 0.0, "waited_ms": 0,
        "drain_allowance_bytes_per_second": 65536.0, "spool_bytes_left": 4096, "drain_eta_seconds": null })"));
    paced.drain_eta_seconds = 12.34;
    stats.SetRate(paced);
    EXPECT_EQ(stats.Read().ToJson({ true, false })["rate"]["drain_eta_seconds"], 12.3);
    paced.draining = false;
    stats.SetRate(paced);
    EXPECT_FALSE(stats.Read().ToJson({ true, false })["rate"].contains("spool_bytes_left"));

    // A reload that left the channel with neither cap nor pace.
    stats.ClearRate();
    EXPECT_FALSE(stats.Read().ToJson({ true, false }).contains("rate"));
    EXPECT_FALSE(stats.Read().has_rate);
}

class RateTable : public testing::Test
{
protected:
    vxtest::LogCapture log;
};

TEST_F(RateTable, ALineBelowTheTableForAChannelWithARate)
{
    htsChannelStats capped, plain;
    htsRateFigures r = Capped();
    r.draining = true;
    r.drain_allowance_bytes_per_second = 524288;
    r.spool_bytes_left = 40 << 20;
    r.drain_eta_seconds = 80;
    capped.SetRate(r);
    nlohmann::json status = { { "tag", "t" }, { "delivery", "parallel" },
        { "channels", { { "c", capped.Read().ToJson({ true, false }) }, { "p", plain.Read().ToJson({ true, false }) } } } };

    htsPrintStatus("t", status);
    EXPECT_EQ(log.Count("t:   c: rate 1.0 MiB/s of 2.0 MiB/s, 10.5 posts/s of 20.0, waited 1500 ms; draining at most "
                        "512.0 KiB/s, 40.0 MiB left, about 80.0 s to empty\n"),
        1u)
        << log.Text();
    EXPECT_EQ(log.Count("t:   p: "), 0u) << log.Text();

    // Without caps or a drain, only what the channel has.
    log.Clear();
    status["channels"]["c"]["rate"] = nlohmann::json::parse(R"({"bytes_per_second": 10, "posts_per_second": 0.5,
        "waited_ms": 0})");
    htsPrintStatus("t", status);
    EXPECT_EQ(log.Count("t:   c: rate 10 B/s, 0.5 posts/s, waited 0 ms\n"), 1u) << log.Text();
}

} // namespace
