// The making of the plug-in's libcurl handle: before the global
// configuration is read, by several instances at once, and whether it
// traces.
#include <chrono>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery_support.h"
#include "loopback_server.h"
#include "payload_poster.h"
#include "plugin/hts_plugin.h"
#include "test_support.h"
#include "vxexception.h"

namespace {

using namespace vxtest;
using namespace vxtest::poster;
using namespace std::chrono_literals;

// --- Handle creation -------------------------------------------------------------------

// The handle is stored before the global configuration is read, so a
// missing configuration leaves it in place and a later post uses it.
TEST(PosterHandle, MissingGlobalConfigurationThrowsAfterTheHandleIsMade)
{
    LogCapture log(false);
    HttpServer server;
    server.Start();
    htsPlugin plugin(kTag, {});
    htsChannelConfig channel = MakeChannel("c", server.Url());

    try {
        plugin.PostPayload(channel, MakePayload("{}"));
        ADD_FAILURE() << "no exception";
    }
    catch (const vxException &e) {
        EXPECT_STREQ(e.what(), "static vxGlobalConfig &vxGlobalConfig::GetInstance(): instance not found");
    }
    EXPECT_NE(plugin.curl_handle, nullptr);
    EXPECT_EQ(server.RequestCount(), 0u);

    GlobalConfigScope global;
    plugin.PostPayload(channel, MakePayload("{}"));
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(log.Lines(), Lines());
}

// Several instances make their first transfer at the same moment, each on
// its own thread. Run in a fresh process, so libcurl's global set-up really
// happens here rather than in an earlier test.
void FirstPostsInParallel()
{
    LogCapture log(false);
    GlobalConfigScope global;
    HttpServer server;
    server.Start();

    const int n = 4;
    std::vector<std::unique_ptr<htsPlugin>> plugins;
    for (int i = 0; i < n; i++) plugins.push_back(std::make_unique<htsPlugin>("tag" + std::to_string(i), std::map<std::string, std::string>{}));

    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            htsChannelConfig channel = MakeChannel("c", server.Url("/" + std::to_string(i)));
            start.arrive_and_wait();
            plugins[i]->PostPayload(channel, MakePayload(std::to_string(i)));
        });
    }
    for (auto &t : threads) t.join();

    ExitUnless(server.RequestCount() == n, "not every first post arrived");
    std::set<std::string> paths;
    for (const auto &r : server.Requests()) paths.insert(r.path + "=" + r.body);
    ExitUnless(paths == std::set<std::string>{ "/0=0", "/1=1", "/2=2", "/3=3" }, "posts mixed up");
    ExitUnless(log.Lines().empty(), "a first post failed");
    _exit(0);
}

TEST(PosterHandleDeathTest, FirstPostsOfSeveralInstancesAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Silent standard error too: the child leaves by _exit, so a sanitizer
    // report would not change its exit code.
    EXPECT_EXIT(FirstPostsInParallel(), testing::ExitedWithCode(0), "^$");
}

// --- Debug trace ----------------------------------------------------------------------

struct TraceCase {
    const char *name;
    bool at_creation; // DEBUG_CURL when the handle is made
    bool at_post;     // DEBUG_CURL during the traced post
    bool traced;
};

void PrintTo(const TraceCase &c, std::ostream *os) { *os << c.name; }

class DebugTrace : public testing::TestWithParam<TraceCase> { };

// Whether a handle traces is settled when it is made; afterwards the switch
// can only silence the trace, not start it.
TEST_P(DebugTrace, HeadersAndByteCounts)
{
    const auto &c = GetParam();
    LogCapture log(true);
    GlobalConfigScope global;
    RawHttpServer server;
    server.SetResponder([](RawHttpServer::Connection &conn, const RawHttpServer::Request &) {
        conn.Write(RawHttpServer::Ok("ok"));
    });
    server.Start();
    htsPlugin plugin(kTag, {});
    htsChannelConfig channel = MakeChannel("c", server.Url("/d"));

    if (c.at_creation) global.config.flags.Set(vxGlobalConfig::DEBUG_CURL);
    plugin.PostPayload(channel, MakePayload("first"));
    if (c.at_post)
        global.config.flags.Set(vxGlobalConfig::DEBUG_CURL);
    else
        global.config.flags.Clear(vxGlobalConfig::DEBUG_CURL);
    log.Clear();
    plugin.PostPayload(channel, MakePayload("hello"));
    ASSERT_EQ(server.RequestCount(), 2u);

    Lines lines = log.Lines();
    if (!c.traced) {
        EXPECT_EQ(lines, Lines());
        return;
    }
    auto starting = [&](const std::string &prefix) {
        return std::count_if(lines.begin(), lines.end(),
            [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    };
    // The request head goes out as one block, the answer's lines one by one.
    EXPECT_EQ(starting("tag: --> POST /d HTTP/1.1\r\nHost: 127.0.0.1:"), 1) << log.Text();
    EXPECT_TRUE(HasLine(lines, "tag: <-- HTTP/1.1 200 OK\r\n")) << log.Text();
    EXPECT_TRUE(HasLine(lines, "tag: <-- Content-Length: 2\r\n")) << log.Text();
    EXPECT_TRUE(HasLine(lines, "tag: --> 5 data bytes\n")) << log.Text();
    EXPECT_TRUE(HasLine(lines, "tag: <-- 2 data bytes\n")) << log.Text();
    EXPECT_GE(starting("tag: Re-using existing connection"), 1) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Switch, DebugTrace,
    testing::Values(TraceCase{ "on", true, true, true }, TraceCase{ "off", false, false, false },
        TraceCase{ "switched_on_later", false, true, false }, TraceCase{ "switched_off_later", true, false, false }),
    [](const testing::TestParamInfo<TraceCase> &info) { return info.param.name; });

TEST(DebugTraceTls, CountsEncryptedBytesBothWays)
{
    LogCapture log(true);
    GlobalConfigScope global;
    global.config.flags.Set(vxGlobalConfig::DEBUG_CURL);
    HttpServer server(true);
    server.Start();
    htsPlugin plugin(kTag, {});
    htsChannelConfig channel = MakeChannel("c", server.Url("/tls"));
    channel.tls_verify = false;

    plugin.PostPayload(channel, MakePayload("{}"));
    ASSERT_EQ(server.RequestCount(), 1u);
    Lines lines = log.Lines();
    for (const char *direction : { "tag: --> ", "tag: <-- " }) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
            [&](const auto &l) { return MatchesAroundNumber(l, direction, " SSL bytes\n"); }))
            << direction << log.Text();
    }
    EXPECT_TRUE(HasLine(lines, "tag: --> 2 data bytes\n")) << log.Text();
}


} // namespace
