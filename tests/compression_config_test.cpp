// The two compression keys as the loader takes or refuses them.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "vxexception.h"

namespace {

// One loader input and what it must yield; the name doubles as the gtest case name through the
// lambda at the end, so it must stay unique and made of letters, digits and underscores.
struct KeyCase {
    const char *name;
    const char *text;
    // Null when the file loads; the load's text otherwise.
    const char *refusal;
    // Read only when refusal is null; refusing cases leave both at their defaults.
    htsCompression compression = htsCompression::None;
    // The level channel "c" compresses at.
    uint32_t level = 0;
};

// gtest prints a failing parameter through PrintTo, so a failure names the case instead of dumping
// the struct's bytes.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class CompressionConfig : public testing::TestWithParam<KeyCase> { };

TEST_P(CompressionConfig, LoadsOrFailsWithItsLine)
{
    const KeyCase &c = GetParam();
    std::istringstream in(c.text);
    // ${enc} expands to a known encoding and loads as Zstd; ${odd} expands to one the loader
    // refuses, and that case expects the refusal to quote the value as written in the file, not
    // its expansion.
    htsExpansionVariables vars{ { "${enc}", "zstd" }, { "${odd}", "lz4" } };
    if (c.refusal != nullptr) {
        try {
            // Only the throw matters here; a load that returns at all is a failure.
            htsReadConfiguration("cmp", "sink.json", in, vars);
            FAIL() << "loaded: " << c.text;
        }
        catch (const vxException &e) {
            // An exact match: any change of wording in the loader's message fails the case.
            EXPECT_EQ(std::string(e.what()), c.refusal);
        }
        return;
    }
    const htsConfiguration config = htsReadConfiguration("cmp", "sink.json", in, vars);
    // at() throws if channel "c" is missing, which gtest reports as an error of the test.
    const htsChannelConfig &channel = config.channels.at("c");
    EXPECT_EQ(channel.compression, c.compression);
    // CompressionLevel() gives the level the channel will use: 0 means the encoding's default, so
    // zero_is_the_default expects 6 despite a top-level 4, while a channel set to none still
    // reports its inherited 12.
    EXPECT_EQ(channel.CompressionLevel(), c.level);
}

// The cases fix where each check happens: 20, above what zstd takes, is refused without a channel
// name, while a level fit for zstd but not gzip is refused per channel after inheritance, so an
// inherited 12 passes for "a" and fails for "c".
INSTANTIATE_TEST_SUITE_P(Values, CompressionConfig,
    testing::Values(
        KeyCase{ "absent", R"({"channels":{"c":{"url":"u"}}})", nullptr, htsCompression::None, 0 },
        KeyCase{ "none", R"({"channels":{"c":{"url":"u","compression":"none"}}})", nullptr, htsCompression::None, 0 },
        KeyCase{ "gzip_default", R"({"channels":{"c":{"url":"u","compression":"gzip"}}})", nullptr,
            htsCompression::Gzip, 6 },
        KeyCase{ "zstd_default", R"({"channels":{"c":{"url":"u","compression":"zstd"}}})", nullptr,
            htsCompression::Zstd, 3 },
        KeyCase{ "gzip_bounds", R"({"compression_level":9,"channels":{"c":{"url":"u","compression":"gzip"}}})",
            nullptr, htsCompression::Gzip, 9 },
        KeyCase{ "zstd_highest", R"({"channels":{"c":{"url":"u","compression":"zstd","compression_level":19}}})",
            nullptr, htsCompression::Zstd, 19 },
        KeyCase{ "zero_is_the_default",
            R"({"compression_level":4,"channels":{"c":{"url":"u","compression":"gzip","compression_level":0}}})",
            nullptr, htsCompression::Gzip, 6 },
        KeyCase{ "inherited_both", R"({"compression":"zstd","compression_level":12,"channels":{"c":{"url":"u"}}})",
            nullptr, htsCompression::Zstd, 12 },
        KeyCase{ "channel_turns_it_off",
            R"({"compression":"zstd","compression_level":12,"channels":{"c":{"url":"u","compression":"none"}}})",
            nullptr, htsCompression::None, 12 },
        KeyCase{ "variable", R"({"channels":{"c":{"url":"u","compression":"${enc}"}}})", nullptr,
            htsCompression::Zstd, 3 },
        KeyCase{ "unknown_encoding", R"({"channels":{"c":{"url":"u","compression":"brotli"}}})",
            "cmp: invalid value for compression: \"brotli\"" },
        KeyCase{ "case_matters", R"({"compression":"GZIP"})", "cmp: invalid value for compression: \"GZIP\"" },
        KeyCase{ "variable_to_unknown", R"({"channels":{"c":{"url":"u","compression":"${odd}"}}})",
            "cmp: invalid value for compression: \"${odd}\"" },
        KeyCase{ "encoding_not_text", R"({"channels":{"c":{"url":"u","compression":true}}})",
            "cmp: invalid value for compression: true" },
        KeyCase{ "encoding_null", R"({"compression":null})", "cmp: invalid value for compression: null" },
        KeyCase{ "level_text", R"({"channels":{"c":{"url":"u","compression_level":"5"}}})",
            "cmp: invalid value for compression_level: \"5\"" },
        KeyCase{ "level_negative", R"({"compression_level":-1})", "cmp: invalid value for compression_level: -1" },
        KeyCase{ "level_fraction", R"({"channels":{"c":{"url":"u","compression_level":2.5}}})",
            "cmp: invalid value for compression_level: 2.5" },
        KeyCase{ "level_above_all", R"({"channels":{"c":{"url":"u","compression":"zstd","compression_level":20}}})",
            "cmp: invalid value for compression_level: 20" },
        KeyCase{ "level_above_gzip", R"({"channels":{"c":{"url":"u","compression":"gzip","compression_level":10}}})",
            "cmp: c: invalid value for compression_level: 10 (gzip takes 1 to 9)" },
        KeyCase{ "inherited_level_above_gzip",
            R"({"compression_level":12,"channels":{"a":{"url":"u","compression":"zstd"},"c":{"url":"u","compression":"gzip"}}})",
            "cmp: c: invalid value for compression_level: 12 (gzip takes 1 to 9)" }),
    [](const testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.name); });

} // namespace
