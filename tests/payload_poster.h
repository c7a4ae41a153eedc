#ifndef VX_PAYLOAD_POSTER_H
#define VX_PAYLOAD_POSTER_H

// What the tests of posting over the plug-in's one handle share: the
// payload flags, a fixture with the log captured and a global
// configuration, and matchers for log lines.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "plugin/hts_plugin.h"
#include "test_support.h"

namespace vxtest::poster {

using Lines = std::vector<std::string>;

inline const uint32_t kJson = vxPlugin::FORMAT_JSON;
inline const uint32_t kMsgpack = vxPlugin::FORMAT_MSGPACK;
inline const uint32_t kGzip = vxPlugin::COMPRESS_GZIP;

inline const std::string kTag = "tag";

// Every test logs through a capture (operator lines only) and has a global
// configuration. Servers are declared in each test before the plug-in, so
// the plug-in and its kept-alive connections go first.
class Poster : public testing::Test
{
protected:
    LogCapture log{ false };
    GlobalConfigScope global;
};

inline std::string RequestLine(const RawHttpServer::Request &r) { return r.head.substr(0, r.head.find("\r\n")); }

inline bool HasLine(const Lines &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// `line` is `prefix`, a decimal number, then `suffix`.
inline bool MatchesAroundNumber(const std::string &line, const std::string &prefix, const std::string &suffix)
{
    if (line.size() <= prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return std::all_of(line.begin() + prefix.size(), line.end() - suffix.size(),
        [](unsigned char ch) { return std::isdigit(ch) != 0; });
}

} // namespace vxtest::poster

#endif
