// Posting payloads over the plug-in's one libcurl handle to real loopback
// servers: bodies, answers, redirects, refused schemes and transfer errors.
#include <chrono>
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

// --- The request ----------------------------------------------------------------

TEST_F(Poster, BodyArrivesByteForByte)
{
    // A raw server is used here so that the head hook can see each request head before its body
    // and answer the Expect header itself.
    RawHttpServer server;
    // libcurl asks before sending a body over 1 MiB; agree at once rather
    // than let it wait out its delay.
    server.SetHeadHook([](RawHttpServer::Connection &c, const RawHttpServer::Request &r) {
        if (r.head.find("\r\nExpect: 100-continue\r\n") != std::string::npos)
            c.Write("HTTP/1.1 100 Continue\r\n\r\n");
        return true;
    });
    server.Start();
    htsPlugin plugin(kTag, {});

    std::string every_byte;
    // The char cast wraps at 256, so the string holds every byte value from 0 to 255 twice over,
    // 512 bytes in all, NULs and high bytes included.
    for (int i = 0; i < 512; i++) every_byte.push_back(static_cast<char>(i));

    // The flags change only how the payload is labelled; each case checks that the body arrives
    // exactly as given. The "3 MiB" case is 3 << 20 = 3145728 bytes, above the 1 MiB point, so it
    // is the one that goes through the 100-continue exchange.
    struct {
        const char *name;
        std::string body;
        uint32_t flags;
    } cases[] = {
        { "empty", "", kJson },
        { "json text", "{\"flow\":[1,2,3],\"note\":\"\xc3\xa9\"}", kJson },
        { "every byte value", every_byte, kMsgpack },
        { "gzip-announced binary", BinaryBytes(4096, 7), kGzip | kJson },
        { "3 MiB with NULs", BinaryBytes(3 << 20, 3), kMsgpack },
    };

    // One channel serves every case, so all five bodies go out over the same handle one after
    // another.
    htsChannelConfig channel = MakeChannel("c", server.Url("/bodies"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Taking the count first lets each case demand exactly one new request rather than a
        // running total.
        size_t before = server.RequestCount();
        plugin.PostPayload(channel, MakePayload(c.body, c.flags));
        ASSERT_EQ(server.RequestCount(), before + 1);
        auto request = server.Requests().back();
        EXPECT_EQ(RequestLine(request), "POST /bodies HTTP/1.1");
        // The declared length must match the body, so the empty case must send "Content-Length:
        // 0".
        EXPECT_TRUE(HasLine(request.HeaderLines(), "Content-Length: " + std::to_string(c.body.size())));
        // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a mismatch on a multi-megabyte body
        // prints only the size that arrived and not the bytes.
        EXPECT_TRUE(request.body == c.body) << "body differs (" << request.body.size() << " bytes arrived)";
    }
    EXPECT_EQ(log.Lines(), Lines());
}

// --- Answers --------------------------------------------------------------------

TEST_F(Poster, OnlyStatus200IsSilent)
{
    RawHttpServer server;
    // Answers with the status named by the path, "/status/NNN".
    server.SetResponder([](RawHttpServer::Connection &c, const RawHttpServer::Request &r) {
        // The code sits at a fixed offset in the request line: in "POST /status/404 HTTP/1.1" the
        // three characters after "POST /status/" are "404", so only three-digit codes work.
        int code = std::stoi(RequestLine(r).substr(std::string("POST /status/").size(), 3));
        // A 204 answer carries no body, so it gets an empty one. The odd reason phrase shows that
        // the log line depends only on the code.
        c.Write(RawHttpServer::Ok(code == 204 ? "" : "answer", code, "Whatever"));
    });
    server.Start();
    htsPlugin plugin(kTag, {});

    struct {
        int code;
        bool logged;
    } cases[] = { { 200, false }, { 201, true }, { 204, true }, { 404, true }, { 500, true }, { 200, false } };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        log.Clear();
        htsChannelConfig channel = MakeChannel("status", server.Url("/status/" + std::to_string(c.code)));
        plugin.PostPayload(channel, MakePayload("{}"));
        EXPECT_EQ(log.Lines(), c.logged ? Lines{ HttpLine(kTag, channel, c.code) } : Lines());
    }
    // All six cases reached the server, and they did so over the single connection checked next.
    EXPECT_EQ(server.RequestCount(), std::size(cases));
    EXPECT_EQ(server.Connections(), 1u) << "a non-200 answer must not cost the connection";
}

// 301 and 302 keep the POST and its body; 307 and 308 do so by definition.
// 303 asks for the target to be fetched, and libcurl does that with a GET
// without the body.
TEST_F(Poster, RedirectsFollowedAndPostKept)
{
    struct {
        int code;
        const char *method;
        bool body_resent;
    } cases[] = {
        { 301, "POST", true }, { 302, "POST", true }, { 307, "POST", true }, { 308, "POST", true },
        { 303, "GET", false },
    };

    HttpServer server;
    for (const auto &c : cases) {
        std::string code = std::to_string(c.code);
        server.Server().Post("/from/" + code,
            server.Recording([code, status = c.code](const httplib::Request &, httplib::Response &res) {
                res.set_redirect("/to/" + code, status);
            }));
    }
    server.Server().Get("/to/.*", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 200;
    }));
    server.Start();
    htsPlugin plugin(kTag, {});

    // A 1000-byte binary body makes a resent body easy to tell apart from an empty one.
    const std::string body = BinaryBytes(1000, 11);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        size_t before = server.RequestCount();
        htsChannelConfig channel = MakeChannel("r", server.Url("/from/" + std::to_string(c.code)));
        plugin.PostPayload(channel, MakePayload(body, kMsgpack));

        // Each case adds two requests: the POST that is redirected, then the request to its
        // target.
        ASSERT_EQ(server.RequestCount(), before + 2);
        auto requests = server.Requests();
        const auto &from = requests[before];
        const auto &to = requests[before + 1];
        EXPECT_EQ(from.method, "POST");
        EXPECT_TRUE(from.body == body);
        EXPECT_EQ(to.path, "/to/" + std::to_string(c.code));
        EXPECT_EQ(to.method, c.method);
        // Only the 303 case expects an empty body at the target, because its follow-up is a GET.
        EXPECT_TRUE(to.body == (c.body_resent ? body : std::string()));
    }
    EXPECT_EQ(log.Lines(), Lines());
}

TEST_F(Poster, RedirectLoopStopsAfterThirtyFollows)
{
    HttpServer server;
    server.Server().Post("/loop", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("/loop", 302);
    }));
    server.Start();
    htsPlugin plugin(kTag, {});

    htsChannelConfig channel = MakeChannel("loop", server.Url("/loop"));
    plugin.PostPayload(channel, MakePayload("{}"));
    EXPECT_TRUE(OnlyFailedPost(log.Lines(), kTag, channel, CURLE_TOO_MANY_REDIRECTS));
    // 31 requests means the first post plus 30 follows, after which libcurl stops with
    // CURLE_TOO_MANY_REDIRECTS.
    EXPECT_EQ(server.RequestCount(), 31u);
}

// --- Schemes other than http and https --------------------------------------------

// Neither a channel URL nor a server's redirect may take a payload anywhere
// but to an HTTP(S) server. The raw server stands where a service of the
// other scheme would be: it must never see a connection.
TEST_F(Poster, OtherSchemesRefusedForUrlsAndRedirects)
{
    // The file's known contents let the test check that they never appear in the stored answer.
    TempDir dir;
    const std::string secret = dir.Write("secret", "local-file-contents");

    RawHttpServer elsewhere;
    elsewhere.Start();
    // The ftp, gopher, dict and telnet targets all point at this raw server, so any connection
    // made through them would show up in its count.
    const std::string there = "127.0.0.1:" + std::to_string(elsewhere.Port());

    struct {
        const char *name;
        std::string target;
        const char *scheme;
    } cases[] = {
        { "file", "file://" + secret, "file" },
        { "ftp", "ftp://" + there + "/x", "ftp" },
        { "gopher", "gopher://" + there + "/1x", "gopher" },
        { "dict", "dict://" + there + "/d:word", "dict" },
        { "telnet", "telnet://" + there + "/", "telnet" },
    };

    // Each scheme gets its own redirect route, "/to-<name>", which answers 302 with that scheme's
    // target.
    HttpServer redirector;
    for (const auto &c : cases) {
        redirector.Server().Post(std::string("/to-") + c.name,
            redirector.Recording([target = c.target](const httplib::Request &, httplib::Response &res) {
                res.set_redirect(target, 302);
            }));
    }
    redirector.Start();
    htsPlugin plugin(kTag, {});

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each scheme is tried twice: once as the channel's own URL and once as the target of a
        // server's redirect.
        for (const std::string &url : { c.target, redirector.Url(std::string("/to-") + c.name) }) {
            SCOPED_TRACE(url);
            log.Clear();
            htsChannelConfig channel = MakeChannel("other", url);
            // A two-second limit keeps a connection that wrongly gets through from stalling the
            // test.
            channel.timeout_transfer = 2;
            plugin.PostPayload(channel, MakePayload("{}"));
            EXPECT_TRUE(OnlyFailedPost(log.Lines(), kTag, channel, CURLE_UNSUPPORTED_PROTOCOL));
            EXPECT_EQ(plugin.response.find("local-file-contents"), std::string::npos);
        }
    }
    // The redirector sees one request per case, five in all. The direct URLs never reach it.
    EXPECT_EQ(redirector.RequestCount(), std::size(cases));
    EXPECT_EQ(elsewhere.Connections(), 0u);
}

// --- Transfer errors ------------------------------------------------------------------

TEST_F(Poster, UnreachablePortLoggedAndNextPostDelivered)
{
    HttpServer server;
    server.Start();
    htsPlugin plugin(kTag, {});

    // Nothing listens on this port, so connecting fails with CURLE_COULDNT_CONNECT.
    const int port = UnusedLoopbackPort();
    htsChannelConfig dead = MakeChannel("dead", "http://127.0.0.1:" + std::to_string(port) + "/");
    plugin.PostPayload(dead, MakePayload("{}"));
    EXPECT_TRUE(OnlyFailedPost(log.Lines(), kTag, dead, CURLE_COULDNT_CONNECT));

    htsChannelConfig live = MakeChannel("live", server.Url("/after"));
    plugin.PostPayload(live, MakePayload("{\"next\":true}"));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].body, "{\"next\":true}");
    // The single line is the dead channel's failure; the delivered post adds none.
    EXPECT_EQ(log.Lines().size(), 1u);
}

// These URLs fail before libcurl writes its error buffer; the line then
// carries libcurl's text for the code instead of an empty reason.
TEST_F(Poster, EmptyErrorBufferReplacedByTheCodesText)
{
    // No server is needed, because none of these URLs gets as far as a connection.
    htsPlugin plugin(kTag, {});
    // The URLs are, in order, one with no host, one with an unclosed IPv6 bracket, one with port
    // 99999 (above 65535), and an empty one. Each is expected to give CURLE_URL_MALFORMAT.
    for (const char *url : { "http://", "http://[::1:1/", "http://127.0.0.1:99999/", "" }) {
        SCOPED_TRACE(url);
        log.Clear();
        htsChannelConfig channel = MakeChannel("bad", url);
        plugin.PostPayload(channel, MakePayload("{}"));
        // The error buffer stays empty, so the reason in the log line has to come from
        // curl_easy_strerror.
        EXPECT_STREQ(plugin.curl_error, "");
        // The 3 is the numeric value of CURLE_URL_MALFORMAT, as it appears in the failure line.
        EXPECT_EQ(log.Lines(), Lines{ FailureLine(kTag, channel, curl_easy_strerror(CURLE_URL_MALFORMAT), 3) });
    }
}

} // namespace
