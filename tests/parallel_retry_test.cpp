// Retries of parallel delivery against loopback collectors that fail on
// purpose: which failures are tried again, how long the engine waits, what a
// stop or a reload does to a waiting retry.
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <gtest/gtest.h>

#include "parallel_retry.h"
#include "running_plugin.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

using namespace vxtest::retry;

// Two 503s, then the payload goes through: three requests, two lines, no
// giving up, and the waits stay under their doubling ceilings.
TEST_F(ParallelRetry, TwoFailuresThenDelivered)
{
    ScriptedServer collector({ { "*", { ScriptedServer::Status(503), ScriptedServer::Status(503) } } });
    vxtest::RunningPlugin plugin(Config(Channel("a", collector.server.Url("/a"),
        "\"retries\": 3, \"retry_backoff_ms\": 200, \"retry_backoff_max_ms\": 400")), "p");
    plugin.Start();

    plugin.Queue("x", { "a" });
    ASSERT_TRUE(collector.server.WaitForRequests(3, 5s));
    ASSERT_TRUE(vxtest::WaitUntil([&] { return collector.Delivered().size() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector.Times().size(), 3u);
    EXPECT_EQ(log.Count("p: a: " + collector.server.Url("/a") + ": " + HttpLine(503)), 2u) << log.Text();
    EXPECT_EQ(log.Count("giving up"), 0u);

    auto times = collector.Times();
    ASSERT_EQ(times.size(), 3u);
    // Full jitter may wait no time at all; the ceilings themselves (200 ms,
    // then 400 ms) are checked in retry_policy_test.cpp. Here only that the
    // channel's back-off is the one used, with room for a loaded machine.
    EXPECT_LT(times[1] - times[0], 200ms + 2s);
    EXPECT_LT(times[2] - times[1], 400ms + 2s);
}

struct RetryAfterCase {
    const char *name;
    std::string header;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
};

void PrintTo(const RetryAfterCase &c, std::ostream *os) { *os << c.name; }

class RetryAfter : public ParallelRetry, public testing::WithParamInterface<RetryAfterCase> { };

// A collector's Retry-After is waited out instead of the back-off, but never
// past the channel's maximum.
TEST_P(RetryAfter, HonouredUpToTheMaximum)
{
    const RetryAfterCase &c = GetParam();
    ScriptedServer collector({ { "*", { ScriptedServer::Status(503, "Retry-After: " + c.header + "\r\n") } } });
    vxtest::RunningPlugin plugin(Config(Channel("a", collector.server.Url("/a"),
        "\"retries\": 1, \"retry_backoff_ms\": 1, \"retry_backoff_max_ms\": 4000")), "p");
    plugin.Start();

    plugin.Queue("x", { "a" });
    ASSERT_TRUE(vxtest::WaitUntil([&] { return collector.Times().size() >= 2; }));
    auto times = collector.Times();
    EXPECT_GE(times[1] - times[0], c.at_least);
    EXPECT_LT(times[1] - times[0], c.below);
    EXPECT_TRUE(vxtest::WaitUntil([&] { return collector.Delivered().size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Values, RetryAfter,
    // The windows stay below the next longer wait (the maximum, or 120 s)
    // with room for a loaded machine.
    testing::Values(RetryAfterCase{ "seconds", "1", 900ms, 3500ms },
        RetryAfterCase{ "beyond_maximum", "120", 3900ms, 4000ms + 2500ms },
        RetryAfterCase{ "date_past", "Thu, 01 Jan 2015 00:00:00 GMT", 0ms, 2500ms }),
    [](const auto &info) { return std::string(info.param.name); });

struct NoRetryCase {
    const char *name;
    int status;
    const char *extra; // more channel keys
    bool logged;
};

void PrintTo(const NoRetryCase &c, std::ostream *os) { *os << c.name; }

class NotRetried : public ParallelRetry, public testing::WithParamInterface<NoRetryCase> { };

// Answers that say the request itself is wrong, and successes, are tried
// once whatever "retries" says.
TEST_P(NotRetried, TriedOnce)
{
    const NoRetryCase &c = GetParam();
    ScriptedServer collector({ { "*", { ScriptedServer::Status(c.status) } } });
    std::string extra = "\"retries\": 5, \"retry_backoff_ms\": 1";
    if (*c.extra) extra += std::string(", ") + c.extra;
    vxtest::RunningPlugin plugin(Config(Channel("a", collector.server.Url("/a"), extra)), "p");
    plugin.Start();

    auto sent = plugin.Queue("x", { "a" });
    ASSERT_TRUE(vxtest::WaitUntil([&] { return sent.expired(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector.server.RequestCount(), 1u);
    EXPECT_EQ(log.Count(HttpLine(c.status)), c.logged ? 1u : 0u) << log.Text();
    EXPECT_EQ(log.Count("giving up"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, NotRetried,
    testing::Values(NoRetryCase{ "bad_request", 400, "", true }, NoRetryCase{ "created", 201, "", true },
        NoRetryCase{ "not_implemented", 501, "", true },
        NoRetryCase{ "success_code", 503, "\"success_codes\": [200, 503]", false }),
    [](const auto &info) { return std::string(info.param.name); });

// A certificate that does not verify is not tried again either.
TEST_F(ParallelRetry, VerificationFailureNotRetried)
{
    vxtest::HttpServer tls(true);
    tls.Start();
    vxtest::RunningPlugin plugin(Config(Channel("a", tls.Url("/a"), "\"retries\": 3, \"retry_backoff_ms\": 1")), "p");
    plugin.Start();
    auto sent = plugin.Queue("x", { "a" });
    ASSERT_TRUE(vxtest::WaitUntil([&] { return sent.expired(); }));
    EXPECT_EQ(log.Count(" [" + std::to_string(CURLE_PEER_FAILED_VERIFICATION) + "]\n"), 1u) << log.Text();
    EXPECT_EQ(log.Count("giving up"), 0u);
}

// A collector that refuses connections until it comes up gets the payload
// once it listens; the refusals are logged like any failed post.
TEST_F(ParallelRetry, RefusedThenUp)
{
    vxtest::LoopbackSocket socket; // bound, not listening: refused
    const std::string url = "http://127.0.0.1:" + std::to_string(socket.Port()) + "/a";
    vxtest::RunningPlugin plugin(Config(Channel("a", url,
        "\"retries\": 20, \"retry_backoff_ms\": 20, \"retry_backoff_max_ms\": 50")), "p");
    plugin.Start();

    auto sent = plugin.Queue("x", { "a" });
    const std::string refused = "p: a: " + url + ": ";
    ASSERT_TRUE(log.WaitFor(" [" + std::to_string(CURLE_COULDNT_CONNECT) + "]\n", 2));
    socket.Listen(4);

    // Serve one request by hand: read its head and body, answer 200.
    pollfd p{ socket.Fd(), POLLIN, 0 };
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    const int fd = accept(socket.Fd(), nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string request;
    char buffer[1024];
    const auto deadline = Clock::now() + 5s;
    while (request.find("\r\n\r\nx") == std::string::npos && Clock::now() < deadline) {
        pollfd q{ fd, POLLIN, 0 };
        if (poll(&q, 1, 100) != 1) continue;
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    const std::string ok = RawHttpServer::Ok();
    ASSERT_EQ(write(fd, ok.data(), ok.size()), static_cast<ssize_t>(ok.size()));
    EXPECT_TRUE(vxtest::WaitUntil([&] { return sent.expired(); }));
    close(fd);
    EXPECT_NE(request.find("\r\n\r\nx"), std::string::npos);
    EXPECT_EQ(log.Count("giving up"), 0u) << log.Text();
    EXPECT_GE(log.Count(refused), 2u);
}

// After the last retry the payload is given up with one more line, its URL
// masked as on every other line.
TEST_F(ParallelRetry, GivingUpAfterEveryAttempt)
{
    ScriptedServer collector({ { "*", std::vector<std::string>(10, ScriptedServer::Status(502)) } });
    const std::string url = "http://u:secret@127.0.0.1:" + std::to_string(collector.server.Port()) + "/a";
    vxtest::RunningPlugin plugin(Config(Channel("a", url, "\"retries\": 2, \"retry_backoff_ms\": 1")), "p");
    plugin.Start();

    auto sent = plugin.Queue("x", { "a" });
    ASSERT_TRUE(log.WaitFor("giving up"));
    EXPECT_TRUE(vxtest::WaitUntil([&] { return sent.expired(); }));
    const std::string masked = "http://u:***@127.0.0.1:" + std::to_string(collector.server.Port()) + "/a";
    EXPECT_EQ(log.Count("p: a: " + masked + ": giving up after 3 attempts\n"), 1u) << log.Text();
    EXPECT_EQ(log.Count("p: a: " + masked + ": " + HttpLine(502)), 3u);
    EXPECT_EQ(collector.server.RequestCount(), 3u);
    EXPECT_EQ(log.Count("secret"), 0u);
}

// With one post in flight nothing overtakes a payload waiting for its
// retry, while a sibling channel is not held up at all.
TEST_F(ParallelRetry, OrderKeptBehindARetry)
{
    std::map<std::string, std::vector<std::string>> script;
    for (int i = 0; i < 30; i += 4) script[std::to_string(i)] = { ScriptedServer::Status(503), ScriptedServer::Status(429) };
    ScriptedServer collector(script);
    vxtest::HttpServer sibling;
    sibling.Start();
    vxtest::RunningPlugin plugin(Config(Channel("a", collector.server.Url("/a"),
        "\"retries\": 5, \"retry_backoff_ms\": 5, \"retry_backoff_max_ms\": 20") + ", " +
        Channel("s", sibling.Url("/s"))), "p");
    plugin.Start();

    for (int i = 0; i < 30; i++) plugin.Queue(std::to_string(i), { "a", "s" });
    ASSERT_TRUE(sibling.WaitForRequests(30, 5s));
    ASSERT_TRUE(vxtest::WaitUntil([&] { return collector.Delivered().size() == 30; }));
    EXPECT_EQ(collector.Delivered(), Numbered(0, 30));
    EXPECT_EQ(collector.server.RequestCount(), 30u + 2u * 8u);
}

// A stop releases a waiting retry like the backlog behind it, counted in the
// same line, and does not wait for the back-off.
TEST_F(ParallelRetry, StopWhileARetryWaits)
{
    ScriptedServer collector({ { "*", { ScriptedServer::Status(503, "Retry-After: 60\r\n") } } });
    vxtest::RunningPlugin plugin(Config(Channel("a", collector.server.Url("/a"),
        "\"retries\": 3, \"retry_backoff_max_ms\": 60000")), "p");
    plugin.Start();

    std::vector<std::weak_ptr<vxPluginSinkPayload>> sent;
    for (int i = 0; i < 3; i++) sent.push_back(plugin.Queue(std::to_string(i), { "a" }));
    ASSERT_TRUE(log.WaitFor(HttpLine(503)));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector.server.RequestCount(), 1u);

    EXPECT_LT(plugin.Terminate(), 3s);
    EXPECT_EQ(log.Count("p: a: " + collector.server.Url("/a") + ": stopped, 3 payloads not sent\n"), 1u)
        << log.Text();
    for (const auto &w : sent) EXPECT_TRUE(w.expired());
}

// A reload keeps a kept channel's waiting retry; it goes to the new URL.
TEST_F(ParallelRetry, ReloadKeepsAWaitingRetry)
{
    ScriptedServer old_collector({ { "*", { ScriptedServer::Status(503, "Retry-After: 1\r\n") } } });
    vxtest::HttpServer new_collector;
    new_collector.Start();
    const std::string keys = "\"retries\": 2, \"retry_backoff_ms\": 1";
    vxtest::RunningPlugin plugin(Config(Channel("a", old_collector.server.Url("/a"), keys)), "p");
    plugin.Start();
    plugin.Queue("x", { "a" });
    ASSERT_TRUE(log.WaitFor(HttpLine(503)));
    plugin.WriteConfig(Config(Channel("a", new_collector.Url("/b"), keys)));
    plugin.Reload();
    ASSERT_TRUE(new_collector.WaitForRequests(1, 5s));
    EXPECT_EQ(new_collector.Requests()[0].body, "x");
    EXPECT_EQ(log.Count("not sent"), 0u) << log.Text();
}

} // namespace
