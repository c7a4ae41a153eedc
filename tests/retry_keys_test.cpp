// How the retry and spool keys load: refused under serial delivery or with
// a bad value, inherited from the top level, and zero retries allowed
// anywhere.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "vxexception.h"

namespace {

// A configuration text that the loader must refuse, with the exact message it must give; `name`
// only labels the case in test output.
struct LoadErrorCase {
    const char *name;
    const char *text;
    const char *error;
};

// Makes a failing case print as its name alone rather than as the struct's raw bytes.
void PrintTo(const LoadErrorCase &c, std::ostream *os) { *os << c.name; }

class RetryKeys : public testing::TestWithParam<LoadErrorCase> { };

TEST_P(RetryKeys, RefusedAtLoad)
{
    std::istringstream in(GetParam().text);
    htsExpansionVariables vars;
    // The case passes only when the load throws vxException: a load that returns is reported as a
    // failure, and any other exception escapes to gtest.
    try {
        htsReadConfiguration("t", "f.json", in, vars);
        ADD_FAILURE() << "loaded";
    }
    catch (const vxException &e) {
        // The whole text is compared, so each expected message carries the "t: " that starts it,
        // matching the first argument given to the loader.
        EXPECT_STREQ(e.what(), GetParam().error);
    }
}

// The first and third cases give no "delivery" key and are refused as serial, so serial is what a
// missing key means; 4294967296 is 2^32, one past what 32 bits hold.
INSTANTIATE_TEST_SUITE_P(Cases, RetryKeys,
    testing::Values(LoadErrorCase{ "retries_serial", R"({"retries":1,"channels":{"a":{"url":"u"}}})",
                        "t: retries needs \"delivery\": \"parallel\"" },
        LoadErrorCase{ "retries_serial_channel", R"({"delivery":"serial","channels":{"a":{"url":"u","retries":2}}})",
            "t: retries needs \"delivery\": \"parallel\"" },
        LoadErrorCase{ "spool_serial", R"({"channels":{"a":{"url":"u","spool_dir":"/tmp"}}})",
            "t: spool_dir needs \"delivery\": \"parallel\"" },
        LoadErrorCase{ "retries_negative", R"({"delivery":"parallel","retries":-1})",
            "t: invalid value for retries: -1" },
        LoadErrorCase{ "retries_text", R"({"delivery":"parallel","retries":"3"})",
            "t: invalid value for retries: \"3\"" },
        LoadErrorCase{ "retries_wide", R"({"delivery":"parallel","retries":4294967296})",
            "t: invalid value for retries: 4294967296" },
        LoadErrorCase{ "backoff_zero", R"({"delivery":"parallel","retry_backoff_ms":0})",
            "t: invalid value for retry_backoff_ms: 0" },
        LoadErrorCase{ "spool_max_text", R"({"delivery":"parallel","spool_max_bytes":"1G"})",
            "t: invalid value for spool_max_bytes: \"1G\"" },
        LoadErrorCase{ "spool_drain_text", R"({"delivery":"parallel","channels":{"a":{"url":"u","spool_drain":"no"}}})",
            "t: invalid value for spool_drain: \"no\"" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RetryKeysLoad, DefaultsInheritanceAndZeroUnderSerial)
{
    htsExpansionVariables vars{ { "${d}", "/var/spool/x" } };
    std::istringstream in(R"({"delivery":"parallel","retries":4,"retry_backoff_ms":10,"spool_dir":"${d}",
        "channels":{"a":{"url":"u"},"b":{"url":"u","retries":0,"retry_backoff_max_ms":99,"spool_max_bytes":5}}})");
    htsConfiguration c = htsReadConfiguration("t", "f.json", in, vars);
    const htsChannelConfig &a = c.channels.at("a"), &b = c.channels.at("b");
    EXPECT_EQ(a.retries, 4u);
    EXPECT_EQ(a.retry_backoff_ms, 10u);
    // Neither level sets retry_backoff_max_ms or spool_max_bytes for channel a, so 30000 ms and 1
    // GiB are the loader's defaults.
    EXPECT_EQ(a.retry_backoff_max_ms, 30000u);
    EXPECT_EQ(a.spool_dir, "/var/spool/x");
    EXPECT_EQ(a.spool_max_bytes, uint64_t{ 1 } << 30);
    // Channel b's own 0 replaces the inherited 4, so an explicit zero is kept rather than taken as
    // unset.
    EXPECT_EQ(b.retries, 0u);
    EXPECT_EQ(b.retry_backoff_max_ms, 99u);
    EXPECT_EQ(b.spool_max_bytes, 5u);

    // Zero retries is what serial delivery does anyway.
    std::istringstream serial(R"({"retries":0,"channels":{"a":{"url":"u"}}})");
    // Without "delivery" the load is serial, yet zero retries pass where one is refused.
    EXPECT_NO_THROW(htsReadConfiguration("t", "f.json", serial, vars));
}

} // namespace
