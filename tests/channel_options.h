#ifndef VX_CHANNEL_OPTIONS_H
#define VX_CHANNEL_OPTIONS_H

// What the tests of the channel options share: a channel record loaded from
// its options, the result line of a failed post, and a fixture that posts
// through one plug-in with its log captured.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/channel_config.h"
#include "config/log_text.h"
#include "plugin/hts_plugin.h"
#include "test_support.h"

namespace vxtest::options {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

inline const std::string kTag = "tag";

// libcurl's codes for the outcomes asserted here.
constexpr int kPeerFailedVerification = 60; // CURLE_PEER_FAILED_VERIFICATION
constexpr int kSslConnectError = 35;        // CURLE_SSL_CONNECT_ERROR
constexpr int kSslCertProblem = 58;         // CURLE_SSL_CERTPROBLEM
constexpr int kPinMismatch = 90;            // CURLE_SSL_PINNEDPUBKEYNOTMATCH

inline std::string Reason(int error) { return std::strerror(error); }

// A channel record as the loader makes it from `options`, with short limits.
inline htsChannelConfig Channel(const std::string &name, const std::string &url, json options = json::object())
{
    htsChannelConfig c;
    c.timeout_connect = 2;
    c.timeout_transfer = 10;
    options["url"] = url;
    std::map<std::string, std::string> vars;
    c.Load(vars, name, options);
    return c;
}

// The result line of a failed post, whatever libcurl's text: our prefix,
// then libcurl's code.
inline bool IsFailureLine(const std::string &line, const htsChannelConfig &c, int code)
{
    const std::string prefix = kTag + ": " + c.channel + ": " + htsMaskUrl(c.url) + ": ";
    const std::string suffix = " [" + std::to_string(code) + "]\n";
    return line.size() > prefix.size() + suffix.size() && line.rfind(prefix, 0) == 0 &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline std::string Dump(const Lines &lines)
{
    std::string text;
    for (const auto &l : lines) text += l;
    return text;
}

// Every post logs through a capture (operator lines only) and has a global
// configuration. Servers are declared in each test before the plug-in, so
// the plug-in and its kept-alive connections go first.
class ChannelOptions : public testing::Test
{
protected:
    // Posts once and returns what the post logged.
    Lines Post(htsPlugin &plugin, htsChannelConfig &channel, const std::string &body = "{}")
    {
        log.Clear();
        plugin.PostPayload(channel, MakePayload(body));
        return log.Lines();
    }

    // Posts once and expects the one failure line with `code`.
    void ExpectFailure(htsPlugin &plugin, htsChannelConfig &channel, int code)
    {
        Lines lines = Post(plugin, channel);
        ASSERT_EQ(lines.size(), 1u) << Dump(lines);
        EXPECT_TRUE(IsFailureLine(lines[0], channel, code)) << lines[0];
    }

    LogCapture log{ false };
    GlobalConfigScope global;
};

} // namespace vxtest::options

#endif
