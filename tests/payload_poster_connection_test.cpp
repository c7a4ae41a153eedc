// The plug-in's one libcurl handle across posts and channels: TLS settings
// that never carry over, one connection shared, oversized answers cut to
// their head, and a stop that ends a post in progress.
#include <chrono>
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

// --- TLS ----------------------------------------------------------------------------

// The handle is shared, so a channel that verifies must not inherit the
// relaxed settings (or the unverified connection) of the channel before it.
TEST_F(Poster, TlsVerificationFollowsEachChannel)
{
    HttpServer server(true);
    server.Start();
    htsPlugin plugin(kTag, {});

    htsChannelConfig lenient = MakeChannel("lenient", server.Url("/lenient"));
    lenient.tls_verify = false;
    htsChannelConfig strict = MakeChannel("strict", server.Url("/strict"));
    htsChannelConfig pinned = MakeChannel("pinned", server.Url("/pinned"));
    pinned.tls_verify = false;
    pinned.tls_version1 = true;

    struct {
        htsChannelConfig *channel;
        bool delivered;
    } steps[] = { { &lenient, true }, { &strict, false }, { &lenient, true }, { &pinned, true }, { &strict, false } };

    for (const auto &s : steps) {
        SCOPED_TRACE(s.channel->channel);
        log.Clear();
        size_t before = server.RequestCount();
        plugin.PostPayload(*s.channel, MakePayload("{}"));
        EXPECT_EQ(server.RequestCount(), before + (s.delivered ? 1 : 0));
        if (s.delivered)
            EXPECT_EQ(log.Lines(), Lines());
        else
            EXPECT_TRUE(OnlyFailedPost(log.Lines(), kTag, *s.channel, CURLE_PEER_FAILED_VERIFICATION));
    }
}

// --- Connections -----------------------------------------------------------------------

TEST_F(Poster, PostsShareOneConnectionAcrossChannels)
{
    HttpServer server;
    server.Start();
    htsPlugin plugin(kTag, {});
    htsChannelConfig a = MakeChannel("a", server.Url("/a"));
    htsChannelConfig b = MakeChannel("b", server.Url("/b"));

    const int posts = 50;
    for (int i = 0; i < posts; i++)
        plugin.PostPayload(i % 2 ? b : a, MakePayload(std::to_string(i), i % 3 ? kJson : kMsgpack));

    ASSERT_EQ(server.RequestCount(), static_cast<size_t>(posts));
    auto requests = server.Requests();
    for (int i = 0; i < posts; i++) {
        EXPECT_EQ(requests[i].path, i % 2 ? "/b" : "/a");
        EXPECT_EQ(requests[i].body, std::to_string(i));
    }
    EXPECT_EQ(server.Connections(), 1u);
    EXPECT_EQ(log.Lines(), Lines());
}

// --- Oversized answers ----------------------------------------------------------------

// A server that answers with far more than anyone reads: the transfer
// completes (the rest is drained, so the connection stays usable) and only
// the head of the body is kept.
TEST_F(Poster, HugeAnswerKeepsOnlyItsHead)
{
    const size_t block_size = 1 << 20;
    const size_t blocks = 64;
    const std::string block = BinaryBytes(block_size, 9);

    RawHttpServer server;
    server.SetResponder([&](RawHttpServer::Connection &c, const RawHttpServer::Request &r) {
        const std::string path = RequestLine(r);
        if (path.find("/small") != std::string::npos) {
            c.Write(RawHttpServer::Ok("ok"));
            return;
        }
        const bool chunked = path.find("/chunked") != std::string::npos;
        c.Write(chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(block_size * blocks) + "\r\n\r\n");
        char size_line[32];
        snprintf(size_line, sizeof(size_line), "%zx\r\n", block_size);
        for (size_t i = 0; i < blocks; i++) {
            if (chunked && !c.Write(size_line)) return;
            if (!c.Write(block)) return;
            if (chunked && !c.Write("\r\n")) return;
        }
        if (chunked) c.Write("0\r\n\r\n");
    });
    server.Start();
    htsPlugin plugin(kTag, {});

    for (const char *path : { "/length", "/chunked" }) {
        SCOPED_TRACE(path);
        htsChannelConfig channel = MakeChannel("big", server.Url(path));
        plugin.PostPayload(channel, MakePayload("{}"));
        EXPECT_EQ(log.Lines(), Lines());
        ASSERT_EQ(plugin.response.size(), static_cast<size_t>(64 * 1024));
        EXPECT_TRUE(plugin.response == block.substr(0, 64 * 1024));
        EXPECT_LE(plugin.response.capacity(), static_cast<size_t>(4 * 64 * 1024));

        htsChannelConfig small = MakeChannel("small", server.Url("/small"));
        plugin.PostPayload(small, MakePayload("{}"));
        EXPECT_EQ(plugin.response, "ok");
    }
    EXPECT_EQ(server.Connections(), 1u);
    EXPECT_EQ(log.Lines(), Lines());
}

// --- Stopping -------------------------------------------------------------------------

// The agent's stop request reaches a post that waits on a silent server
// long before the channel's time limit would.
TEST_F(Poster, TerminateAbortsAPostInProgress)
{
    RawHttpServer server;
    server.SetResponder([](RawHttpServer::Connection &, const RawHttpServer::Request &) { });
    server.Start();
    htsPlugin plugin(kTag, {});
    htsChannelConfig channel = MakeChannel("slow", server.Url("/never"));
    channel.timeout_transfer = 30;

    std::chrono::steady_clock::time_point asked;
    std::thread agent([&] {
        server.WaitForRequests(1); // stop anyway if it never arrives
        asked = std::chrono::steady_clock::now();
        plugin.Terminate();
    });
    plugin.PostPayload(channel, MakePayload("{}"));
    auto returned = std::chrono::steady_clock::now();
    agent.join();

    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_TRUE(OnlyFailedPost(log.Lines(), kTag, channel, CURLE_ABORTED_BY_CALLBACK));
    EXPECT_LT(returned - asked, 10s) << "the post waited for its time limit instead";
}

} // namespace
