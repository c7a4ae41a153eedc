// The keys that tune a parallel channel to its collectors: the adaptive
// in-flight limit, fallback URLs, connection rotation, the rate caps and the
// drain's pace, with their inheritance, what each refuses, and their refusal
// under serial delivery.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "vxexception.h"

namespace {

constexpr const char *kTag = "tune";

htsConfiguration Read(const std::string &text, htsExpansionVariables vars = {})
{
    std::istringstream in(text);
    return htsReadConfiguration(kTag, "sink.json", in, vars);
}

TEST(ParallelTuningConfig, DefaultsInheritanceAndDescription)
{
    const htsChannelConfig fresh = Read(R"({"channels":{"a":{"url":"http://h/a"}}})").channels.at("a");
    EXPECT_FALSE(fresh.max_in_flight_auto);
    EXPECT_EQ(fresh.max_in_flight, 1u);
    EXPECT_EQ(fresh.max_in_flight_limit, 64u);
    EXPECT_TRUE(fresh.fallback_urls.empty());
    EXPECT_EQ(fresh.connection_max_age_ms, 0u);
    EXPECT_EQ(fresh.connection_max_requests, 0u);

    htsConfiguration c = Read(R"({
        "delivery": "parallel", "max_in_flight": "auto", "max_in_flight_limit": 20,
        "fallback_urls": ["http://${host}:81/x"], "connection_max_age_ms": 1500, "connection_max_requests": 7,
        "channels": {
            "inherits": { "url": "http://h/a" },
            "own_limit": { "url": "http://h/b", "max_in_flight_limit": 3 },
            "fixed": { "url": "http://h/c", "max_in_flight": 5 },
            "own_urls": { "url": "http://h/d", "fallback_urls": ["http://u:secret@b/d", "http://c/d"],
                          "connection_max_age_ms": 0, "connection_max_requests": 0 }
        } })",
        { { "${host}", "backup" } });
    const htsChannelConfig &inherits = c.channels.at("inherits");
    EXPECT_TRUE(inherits.max_in_flight_auto);
    // The ceiling is what the engine sizes everything else by.
    EXPECT_EQ(inherits.max_in_flight, 20u);
    EXPECT_EQ(inherits.fallback_urls, std::vector<std::string>{ "http://backup:81/x" });
    EXPECT_EQ(inherits.connection_max_age_ms, 1500u);
    EXPECT_EQ(inherits.connection_max_requests, 7u);
    EXPECT_TRUE(c.channels.at("own_limit").max_in_flight_auto);
    EXPECT_EQ(c.channels.at("own_limit").max_in_flight, 3u);
    EXPECT_FALSE(c.channels.at("fixed").max_in_flight_auto);
    EXPECT_EQ(c.channels.at("fixed").max_in_flight, 5u);
    const htsChannelConfig &own = c.channels.at("own_urls");
    EXPECT_EQ(own.fallback_urls.size(), 2u);
    EXPECT_EQ(own.connection_max_age_ms, 0u);

    // "auto" is shown as the file wrote it, passwords of every URL masked.
    EXPECT_EQ(inherits.Describe()["max_in_flight"], "auto");
    EXPECT_EQ(inherits.Describe()["max_in_flight_limit"], 20);
    EXPECT_EQ(c.channels.at("fixed").Describe()["max_in_flight"], 5);
    EXPECT_EQ(own.DescribeMasked()["fallback_urls"], nlohmann::json({ "http://u:***@b/d", "http://c/d" }));
}

TEST(RateConfig, DefaultsInheritanceAndDescription)
{
    const htsConfiguration plain = Read(R"({"channels":{"a":{"url":"http://h/a"}}})");
    const htsChannelConfig &fresh = plain.channels.at("a");
    EXPECT_EQ(fresh.max_bytes_per_second, 0u);
    EXPECT_EQ(fresh.max_posts_per_second, 0.0);
    EXPECT_EQ(fresh.drain_pace, 0.0);
    EXPECT_EQ(fresh.drain_min_bytes_per_second, 65536u);
    EXPECT_EQ(plain.link_max_bytes_per_second, 0u);
    // What an operator sees of a channel without them is what it was before
    // they existed.
    const nlohmann::json masked = fresh.DescribeMasked();
    for (const char *key : { "max_bytes_per_second", "max_posts_per_second", "drain_pace", "drain_min_bytes_per_second" })
        EXPECT_FALSE(masked.contains(key)) << key;
    EXPECT_TRUE(plain.warnings.empty());

    const htsConfiguration c = Read(R"({
        "delivery": "parallel", "max_bytes_per_second": 1048576, "max_posts_per_second": 0.5,
        "drain_pace": 2, "drain_min_bytes_per_second": 4096, "link_max_bytes_per_second": 10000000,
        "spool_dir": "/nonexistent-vx-spool",
        "channels": {
            "inherits": { "url": "http://h/a" },
            "own": { "url": "http://h/b", "max_bytes_per_second": 0, "max_posts_per_second": 20,
                     "drain_pace": 1.5 },
            "unpaced": { "url": "http://h/c", "drain_pace": 0, "spool_dir": "" },
            "no_spool": { "url": "http://h/d", "spool_dir": "" }
        } })");
    EXPECT_EQ(c.link_max_bytes_per_second, 10000000u);
    const htsChannelConfig &inherits = c.channels.at("inherits");
    EXPECT_EQ(inherits.max_bytes_per_second, 1048576u);
    EXPECT_EQ(inherits.max_posts_per_second, 0.5);
    EXPECT_EQ(inherits.drain_pace, 2.0);
    EXPECT_EQ(inherits.drain_min_bytes_per_second, 4096u);
    const htsChannelConfig &own = c.channels.at("own");
    EXPECT_EQ(own.max_bytes_per_second, 0u);
    EXPECT_EQ(own.max_posts_per_second, 20.0);
    EXPECT_EQ(own.drain_pace, 1.5);

    EXPECT_EQ(inherits.DescribeMasked()["max_bytes_per_second"], 1048576);
    EXPECT_EQ(inherits.DescribeMasked()["max_posts_per_second"], 0.5);
    EXPECT_EQ(inherits.DescribeMasked()["drain_min_bytes_per_second"], 4096);
    EXPECT_FALSE(own.DescribeMasked().contains("max_bytes_per_second"));
    // The floor shows only beside the pace it bounds.
    EXPECT_FALSE(c.channels.at("unpaced").DescribeMasked().contains("drain_min_bytes_per_second"));

    // A reload that changes nothing but a cap is a change of the channel.
    htsChannelConfig faster = own;
    faster.max_posts_per_second = 40;
    EXPECT_NE(faster.Describe(), own.Describe());

    // A pace with no spool to drain does nothing: said, not refused.
    EXPECT_EQ(c.warnings, std::vector<std::string>{ "channel \"no_spool\": drain_pace is set, but the channel "
                                                    "drains no spool (no spool_dir, or spool_drain false)" });
}

struct BadValue {
    const char *name;
    const char *text;
    const char *message;
};

void PrintTo(const BadValue &c, std::ostream *os) { *os << c.name; }

class ParallelTuningBadValue : public testing::TestWithParam<BadValue> { };

TEST_P(ParallelTuningBadValue, FailsTheLoadWithItsLine)
{
    const BadValue &c = GetParam();
    try {
        Read(c.text);
        FAIL() << "loaded: " << c.text;
    }
    catch (const vxException &e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, ParallelTuningBadValue,
    testing::Values(
        BadValue{ "auto_misspelt", R"({"delivery":"parallel","max_in_flight":"Auto"})", "tune: invalid value for max_in_flight: \"Auto\"" },
        BadValue{ "auto_empty", R"({"delivery":"parallel","max_in_flight":""})", "tune: invalid value for max_in_flight: \"\"" },
        BadValue{ "limit_zero", R"({"delivery":"parallel","max_in_flight_limit":0})", "tune: invalid value for max_in_flight_limit: 0" },
        BadValue{ "limit_above", R"({"delivery":"parallel","channels":{"a":{"url":"u","max_in_flight_limit":1025}}})", "tune: invalid value for max_in_flight_limit: 1025" },
        BadValue{ "limit_text", R"({"delivery":"parallel","max_in_flight_limit":"auto"})", "tune: invalid value for max_in_flight_limit: \"auto\"" },
        BadValue{ "fallback_text", R"({"delivery":"parallel","fallback_urls":"http://b/"})", "tune: invalid value for fallback_urls: \"http://b/\"" },
        BadValue{ "fallback_number", R"({"delivery":"parallel","channels":{"a":{"url":"u","fallback_urls":["http://b/",3]}}})", "tune: invalid value for fallback_urls: 3" },
        // An element that is refused is shown alone: the other URLs may
        // carry passwords.
        BadValue{ "fallback_empty", R"({"delivery":"parallel","fallback_urls":["http://u:pw@b/",""]})", "tune: invalid value for fallback_urls: \"\"" },
        BadValue{ "age_negative", R"({"delivery":"parallel","connection_max_age_ms":-1})", "tune: invalid value for connection_max_age_ms: -1" },
        BadValue{ "age_above_a_day", R"({"delivery":"parallel","connection_max_age_ms":86400001})", "tune: invalid value for connection_max_age_ms: 86400001" },
        BadValue{ "requests_text", R"({"delivery":"parallel","channels":{"a":{"url":"u","connection_max_requests":"10"}}})", "tune: invalid value for connection_max_requests: \"10\"" },
        BadValue{ "requests_wide", R"({"delivery":"parallel","connection_max_requests":4294967296})", "tune: invalid value for connection_max_requests: 4294967296" },
        // Serial delivery would ignore each of them.
        BadValue{ "serial_auto", R"({"max_in_flight":"auto"})", "tune: max_in_flight needs \"delivery\": \"parallel\"" },
        BadValue{ "serial_limit", R"({"channels":{"a":{"url":"u","max_in_flight_limit":8}}})", "tune: max_in_flight_limit needs \"delivery\": \"parallel\"" },
        BadValue{ "serial_fallback", R"({"delivery":"serial","channels":{"a":{"url":"u","fallback_urls":["http://b/"]}}})", "tune: fallback_urls needs \"delivery\": \"parallel\"" },
        BadValue{ "serial_age", R"({"connection_max_age_ms":1000})", "tune: connection_max_age_ms needs \"delivery\": \"parallel\"" },
        BadValue{ "serial_requests", R"({"channels":{"a":{"url":"u","connection_max_requests":1}}})", "tune: connection_max_requests needs \"delivery\": \"parallel\"" },
        BadValue{ "bytes_negative", R"({"delivery":"parallel","max_bytes_per_second":-1})", "tune: invalid value for max_bytes_per_second: -1" },
        BadValue{ "bytes_fraction", R"({"delivery":"parallel","max_bytes_per_second":1.5})", "tune: invalid value for max_bytes_per_second: 1.5" },
        BadValue{ "bytes_text", R"({"delivery":"parallel","channels":{"a":{"url":"u","max_bytes_per_second":"1000"}}})", "tune: invalid value for max_bytes_per_second: \"1000\"" },
        BadValue{ "posts_negative", R"({"delivery":"parallel","max_posts_per_second":-0.5})", "tune: invalid value for max_posts_per_second: -0.5" },
        BadValue{ "posts_text", R"({"delivery":"parallel","max_posts_per_second":"10"})", "tune: invalid value for max_posts_per_second: \"10\"" },
        BadValue{ "posts_boolean", R"({"delivery":"parallel","channels":{"a":{"url":"u","max_posts_per_second":true}}})", "tune: invalid value for max_posts_per_second: true" },
        // Below 1 the drain would fall ever further behind the input.
        BadValue{ "pace_below_one", R"({"delivery":"parallel","drain_pace":0.5})", "tune: invalid value for drain_pace: 0.5" },
        BadValue{ "pace_negative", R"({"delivery":"parallel","channels":{"a":{"url":"u","drain_pace":-2}}})", "tune: invalid value for drain_pace: -2" },
        BadValue{ "pace_text", R"({"delivery":"parallel","drain_pace":"2"})", "tune: invalid value for drain_pace: \"2\"" },
        BadValue{ "floor_zero", R"({"delivery":"parallel","drain_min_bytes_per_second":0})", "tune: invalid value for drain_min_bytes_per_second: 0" },
        BadValue{ "floor_fraction", R"({"delivery":"parallel","channels":{"a":{"url":"u","drain_min_bytes_per_second":100.5}}})", "tune: invalid value for drain_min_bytes_per_second: 100.5" },
        BadValue{ "link_negative", R"({"delivery":"parallel","link_max_bytes_per_second":-1})", "tune: invalid value for link_max_bytes_per_second: -1" },
        BadValue{ "link_text", R"({"delivery":"parallel","link_max_bytes_per_second":"1000000"})", "tune: invalid value for link_max_bytes_per_second: \"1000000\"" },
        BadValue{ "link_in_channel", R"({"delivery":"parallel","channels":{"a":{"url":"u","link_max_bytes_per_second":1000}}})", "tune: a: link_max_bytes_per_second stands at the top level only: one cap shared by every channel" },
        BadValue{ "serial_bytes", R"({"max_bytes_per_second":1000})", "tune: max_bytes_per_second needs \"delivery\": \"parallel\"" },
        BadValue{ "serial_posts", R"({"channels":{"a":{"url":"u","max_posts_per_second":0.1}}})", "tune: max_posts_per_second needs \"delivery\": \"parallel\"" },
        BadValue{ "serial_pace", R"({"delivery":"serial","drain_pace":1})", "tune: drain_pace needs \"delivery\": \"parallel\"" },
        BadValue{ "serial_floor", R"({"channels":{"a":{"url":"u","drain_min_bytes_per_second":1}}})", "tune: drain_min_bytes_per_second needs \"delivery\": \"parallel\"" },
        BadValue{ "serial_link", R"({"link_max_bytes_per_second":1000000,"channels":{"a":{"url":"u"}}})", "tune: link_max_bytes_per_second needs \"delivery\": \"parallel\"" }),
    [](const testing::TestParamInfo<BadValue> &info) { return std::string(info.param.name); });

TEST(ParallelTuningConfig, SerialDeliveryTakesTheDefaultsAndAFixedLimit)
{
    // Values equal to the defaults change nothing, so serial delivery takes
    // them as it takes "retries": 0.
    EXPECT_NO_THROW(Read(R"({"max_in_flight":4,"max_in_flight_limit":64,"fallback_urls":[],
        "connection_max_age_ms":0,"connection_max_requests":0,"max_bytes_per_second":0,"max_posts_per_second":0,
        "drain_pace":0,"drain_min_bytes_per_second":65536,"link_max_bytes_per_second":0,
        "channels":{"a":{"url":"u"}}})"));
}

} // namespace
