// Retries and the spool of parallel delivery, against loopback collectors
// that fail on purpose: which failures are tried again, how long the engine
// waits, what a stop does to a waiting retry, and what the spool keeps.
#include <sys/socket.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <set>

#include <gtest/gtest.h>

#include "child_process.h"
#include "config/config_loader.h"
#include "loopback_server.h"
#include "running_plugin.h"
#include "test_support.h"
#include "vxexception.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using vxtest::RawHttpServer;
using Clock = std::chrono::steady_clock;

// A collector that answers each request with the next status of a script
// (then 200 for good), keyed by body so that each payload has its own, and
// notes when each request came.
class ScriptedServer
{
public:
    // `script` maps a body to the answers it gets before its 200; "*" is
    // every body's.
    explicit ScriptedServer(std::map<std::string, std::vector<std::string>> script)
        : script(std::move(script))
    {
        server.SetResponder([this](RawHttpServer::Connection &c, const RawHttpServer::Request &r) {
            std::string answer = RawHttpServer::Ok();
            {
                std::lock_guard<std::mutex> guard(lock);
                times.push_back(Clock::now());
                auto it = this->script.find(r.body);
                if (it == this->script.end()) it = this->script.find("*");
                size_t &seen = count[r.body];
                if (it != this->script.end() && seen < it->second.size()) answer = it->second[seen];
                seen++;
                if (answer.rfind("HTTP/1.1 200", 0) == 0) delivered.push_back(r.body);
            }
            c.Write(answer);
        });
        server.Start();
    }
    std::vector<std::string> Delivered() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return delivered;
    }
    std::vector<Clock::time_point> Times() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return times;
    }

    static std::string Status(int code, const std::string &extra = "")
    {
        return "HTTP/1.1 " + std::to_string(code) + " X\r\n" + extra + "Content-Length: 0\r\n\r\n";
    }

private:
    mutable std::mutex lock;
    std::map<std::string, std::vector<std::string>> script;
    std::map<std::string, size_t> count;
    std::vector<Clock::time_point> times;
    std::vector<std::string> delivered;

public:
    RawHttpServer server;
};

std::string Channel(const std::string &name, const std::string &url, const std::string &extra = "")
{
    return "\"" + name + "\": { \"url\": \"" + url + "\", \"timeout_transfer\": 60" +
        (extra.empty() ? "" : ", " + extra) + " }";
}

std::string Config(const std::string &channels)
{
    return "{ \"delivery\": \"parallel\", \"channels\": { " + channels + " } }";
}

std::vector<std::string> Numbered(int from, int to)
{
    std::vector<std::string> bodies;
    for (int i = from; i < to; i++) bodies.push_back(std::to_string(i));
    return bodies;
}

std::string HttpLine(int code) { return "HTTP: " + std::to_string(code) + "\n"; }

class ParallelRetry : public testing::Test
{
protected:
    vxtest::LogCapture log;
    vxtest::GlobalConfigScope global;
};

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

// A collector whose first request is answered by `first` (once the test
// lets it, with `gate_first`) and every later one with 200, or held while
// `hold_later` until the server stops, as a hung collector.
class FirstThenServer
{
public:
    FirstThenServer(std::string first, bool gate_first, bool hold_later)
    {
        server.SetResponder([this, first, gate_first, hold_later](RawHttpServer::Connection &c,
                                const RawHttpServer::Request &r) {
            const int n = seen++;
            if (n == 0) {
                while (gate_first && !open.load() && !c.Stopping()) std::this_thread::sleep_for(2ms);
                c.Write(first);
                return;
            }
            if (hold_later) {
                while (!c.Stopping()) std::this_thread::sleep_for(5ms);
                return;
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                delivered.push_back(r.body);
            }
            c.Write(RawHttpServer::Ok());
        });
        server.Start();
    }
    void Open() { open = true; }
    std::vector<std::string> Delivered() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return delivered;
    }

private:
    std::atomic<int> seen{ 0 };
    std::atomic<bool> open{ false };
    mutable std::mutex lock;
    std::vector<std::string> delivered;

public:
    RawHttpServer server;
};

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A retry that is due while every place of its channel is taken by a hung
// post waits for a place without spinning: the worker sleeps until a post
// ends. The process's CPU time over a second of that wait stays far below
// what a polling worker burns (nearly all of it).
TEST_F(ParallelRetry, DueRetryWithoutAPlaceDoesNotSpin)
{
    FirstThenServer collector(ScriptedServer::Status(503, "Retry-After: 1\r\n"), false, true);
    vxtest::RunningPlugin plugin(Config(Channel("a", collector.server.Url("/a"),
        "\"retries\": 3, \"max_in_flight\": 2")), "p");
    plugin.Start();
    for (int i = 0; i < 3; i++) plugin.Queue(std::to_string(i), { "a" });
    ASSERT_TRUE(log.WaitFor(HttpLine(503)));
    // The 503's place went to the third payload: two posts hang, and the
    // retry falls due after its second with nowhere to go.
    ASSERT_TRUE(collector.server.WaitForRequests(3, 5s));
    std::this_thread::sleep_for(1500ms);

    const double cpu_before = ProcessCpuSeconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(1s);
    const double cpu = ProcessCpuSeconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    EXPECT_LT(cpu, 0.25 * wall) << "cpu " << cpu << " s in " << wall << " s";
    EXPECT_EQ(collector.server.RequestCount(), 3u);
}

// Retries keep their channel going whatever a reload does to its limit:
// four waiting when "max_in_flight" drops from 4 to 1 all go out, one at a
// time, and a payload queued behind them follows.
TEST_F(ParallelRetry, RetriesStartAfterTheLimitIsLowered)
{
    ScriptedServer collector({ { "*", { ScriptedServer::Status(503, "Retry-After: 1\r\n") } } });
    const std::string keys = "\"retries\": 2, \"max_in_flight\": ";
    vxtest::RunningPlugin plugin(Config(Channel("a", collector.server.Url("/a"), keys + "4")), "p");
    plugin.Start();
    for (int i = 0; i < 4; i++) plugin.Queue(std::to_string(i), { "a" });
    ASSERT_TRUE(log.WaitFor(HttpLine(503), 4));
    plugin.WriteConfig(Config(Channel("a", collector.server.Url("/a"), keys + "1")));
    plugin.Reload();
    plugin.Queue("4", { "a" });
    ASSERT_TRUE(vxtest::WaitUntil([&] { return collector.Delivered().size() == 5; }, 15s))
        << collector.Delivered().size() << " delivered\n" << log.Text();
    std::vector<std::string> delivered = collector.Delivered();
    EXPECT_EQ(delivered.back(), "4");
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, Numbered(0, 5));
}

// A failed post is retried or given up by the record in force when it
// fails, not the one it started with: a reload that turns retries on while
// the post is in flight has it tried again.
TEST_F(ParallelRetry, FailureFollowsTheLiveRecord)
{
    FirstThenServer collector(ScriptedServer::Status(503), true, false);
    // Made before the plug-in, so that it stops after the plug-in closed its
    // kept-alive connection rather than waiting for it to time out.
    vxtest::HttpServer probe;
    probe.Start();
    vxtest::RunningPlugin plugin(Config(Channel("a", collector.server.Url("/a"))), "p");
    plugin.Start();
    plugin.Queue("x", { "a" });
    ASSERT_TRUE(collector.server.WaitForRequests(1, 5s));
    plugin.WriteConfig(Config(Channel("a", collector.server.Url("/a"),
        "\"retries\": 2, \"retry_backoff_ms\": 1, \"retry_backoff_max_ms\": 1") + ", " +
        Channel("probe", probe.Url("/p"))));
    plugin.Reload();
    // The reload is in force once the channel it adds takes a payload.
    ASSERT_TRUE(vxtest::WaitUntil([&] {
        plugin.Queue("probe", { "probe" });
        return probe.WaitForRequests(1, 50ms);
    }, 10s));
    plugin.Queue("after", { "a" });
    collector.Open();
    ASSERT_TRUE(vxtest::WaitUntil([&] { return collector.Delivered().size() == 2; }, 10s)) << log.Text();
    std::vector<std::string> delivered = collector.Delivered();
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::string>{ "after", "x" }));
}

struct LoadErrorCase {
    const char *name;
    const char *text;
    const char *error;
};

void PrintTo(const LoadErrorCase &c, std::ostream *os) { *os << c.name; }

class RetryKeys : public testing::TestWithParam<LoadErrorCase> { };

TEST_P(RetryKeys, RefusedAtLoad)
{
    std::istringstream in(GetParam().text);
    htsExpansionVariables vars;
    try {
        htsReadConfiguration("t", "f.json", in, vars);
        ADD_FAILURE() << "loaded";
    }
    catch (const vxException &e) {
        EXPECT_STREQ(e.what(), GetParam().error);
    }
}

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
    EXPECT_EQ(a.retry_backoff_max_ms, 30000u);
    EXPECT_EQ(a.spool_dir, "/var/spool/x");
    EXPECT_EQ(a.spool_max_bytes, uint64_t{ 1 } << 30);
    EXPECT_EQ(b.retries, 0u);
    EXPECT_EQ(b.retry_backoff_max_ms, 99u);
    EXPECT_EQ(b.spool_max_bytes, 5u);

    // Zero retries is what serial delivery does anyway.
    std::istringstream serial(R"({"retries":0,"channels":{"a":{"url":"u"}}})");
    EXPECT_NO_THROW(htsReadConfiguration("t", "f.json", serial, vars));
}

// The spool's files: whole ones under their final names, in the order the
// payloads were given up.
std::vector<fs::path> SpoolFiles(const fs::path &dir)
{
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An outage with a spool: every payload given up lands there whole, with
// its channel, flags and error, in order; the sibling channel is served on.
TEST_F(ParallelRetry, OutageFillsTheSpoolInOrder)
{
    ScriptedServer down({ { "*", std::vector<std::string>(10, ScriptedServer::Status(503)) } });
    vxtest::HttpServer sibling;
    sibling.Start();
    vxtest::TempDir spool;
    // Without the drain, so that every payload is given up in turn rather
    // than spooled once the channel is down.
    vxtest::RunningPlugin plugin(Config(Channel("a", down.server.Url("/a"),
        "\"retries\": 1, \"retry_backoff_ms\": 1, \"spool_drain\": false, \"spool_dir\": \"" +
            spool.Path().string() + "\"") + ", " +
        Channel("s", sibling.Url("/s"))), "p");
    plugin.Start();

    for (int i = 0; i < 20; i++) plugin.Queue(std::to_string(i), { "a", "s" }, vxPlugin::FORMAT_MSGPACK);
    ASSERT_TRUE(log.WaitFor("giving up", 20));
    ASSERT_TRUE(sibling.WaitForRequests(20));
    plugin.Terminate();

    auto files = SpoolFiles(spool.Path());
    ASSERT_EQ(files.size(), 20u);
    for (int i = 0; i < 20; i++) {
        const std::string text = ReadFile(files[static_cast<size_t>(i)]);
        const size_t eol = text.find('\n');
        ASSERT_NE(eol, std::string::npos);
        auto head = nlohmann::json::parse(text.substr(0, eol));
        EXPECT_EQ(head["channel"], "a");
        EXPECT_EQ(head["flags"], static_cast<uint32_t>(vxPlugin::FORMAT_MSGPACK));
        EXPECT_EQ(head["error"], "HTTP: 503");
        EXPECT_EQ(text.substr(eol + 1), std::to_string(i));
    }
    EXPECT_EQ(log.Count("spool full") + log.Count("cannot write spool"), 0u) << log.Text();
}

// What an outage spooled comes back through a replay exactly once: a post
// that fails again stays for the next run, and the retries and spool of the
// file do not apply to the replay's own posts.
TEST_F(ParallelRetry, ReplayDeliversEverySpooledPayloadOnce)
{
    vxtest::TempDir spool;
    const std::string spool_key = "\"spool_dir\": \"" + spool.Path().string() + "\"";
    {
        // The files wait for the replay: no drain of the plug-in's own.
        ScriptedServer down({ { "*", std::vector<std::string>(10, ScriptedServer::Status(503)) } });
        vxtest::RunningPlugin plugin(Config(Channel("a", down.server.Url("/a"),
            "\"retries\": 1, \"retry_backoff_ms\": 1, \"spool_drain\": false, " + spool_key) + ", " +
            Channel("b", down.server.Url("/b"), "\"spool_drain\": false, " + spool_key)), "p");
        plugin.Start();
        for (int i = 0; i < 30; i++) plugin.Queue(std::to_string(i), { i % 3 == 0 ? "b" : "a" });
        ASSERT_TRUE(log.WaitFor("giving up", 30));
        plugin.Terminate();
    }
    ASSERT_EQ(SpoolFiles(spool.Path()).size(), 30u);

    // "5" and "12" fail once more on the first replay.
    ScriptedServer up({ { "5", { ScriptedServer::Status(503) } }, { "12", { ScriptedServer::Status(500) } } });
    vxtest::TempDir dir;
    const std::string config = dir.Write("sink.json", "// replayed\n" + Config(Channel("a", up.server.Url("/a"),
        "\"retries\": 5, " + spool_key) + ", " + Channel("b", up.server.Url("/b"))));
    auto replay = [&] {
        vxtest::ChildProcess child({ VX_VXSINK_PATH, "--replay", spool.Path().string(), "--plugin",
            VX_PLUGIN_PATH, "--config", config, "--tag", "r" });
        child.CloseInput();
        auto status = child.Wait(30s);
        return std::make_pair(status, child.Stderr());
    };
    auto [first, first_log] = replay();
    EXPECT_EQ(first, 1) << first_log;
    EXPECT_NE(first_log.find("vxsink: replay: 28 sent, 2 kept, 0 skipped\n"), std::string::npos) << first_log;
    EXPECT_EQ(SpoolFiles(spool.Path()).size(), 2u);
    EXPECT_EQ(up.server.RequestCount(), 30u);

    auto [second, second_log] = replay();
    EXPECT_EQ(second, 0) << second_log;
    EXPECT_NE(second_log.find("vxsink: replay: 2 sent, 0 kept, 0 skipped\n"), std::string::npos) << second_log;
    EXPECT_TRUE(SpoolFiles(spool.Path()).empty());

    // Every payload arrived once, and each channel's in the order it was
    // spooled: those that failed again came last.
    std::vector<std::string> delivered = up.Delivered();
    ASSERT_EQ(delivered.size(), 30u);
    // They belong to different channels, whose give-ups (and so their
    // places in the spool) may come in either order.
    EXPECT_EQ((std::set<std::string>{ delivered[28], delivered[29] }), (std::set<std::string>{ "5", "12" }));
    for (int channel = 0; channel < 2; channel++) {
        std::vector<int> seen;
        for (size_t i = 0; i < 28; i++) {
            const int n = std::stoi(delivered[i]);
            if ((n % 3 == 0) == (channel == 0)) seen.push_back(n);
        }
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    }
    std::sort(delivered.begin(), delivered.end());
    std::vector<std::string> expected = Numbered(0, 30);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(delivered, expected);
}

// A stop spools what waits and what was cut off in flight.
TEST_F(ParallelRetry, StopSpoolsWhatWaits)
{
    ScriptedServer slow({ { "*", { ScriptedServer::Status(503, "Retry-After: 60\r\n") } } });
    vxtest::TempDir spool;
    vxtest::RunningPlugin plugin(Config(Channel("a", slow.server.Url("/a"),
        "\"retries\": 1, \"retry_backoff_max_ms\": 60000, \"spool_dir\": \"" + spool.Path().string() + "\"")), "p");
    plugin.Start();
    for (int i = 0; i < 4; i++) plugin.Queue(std::to_string(i), { "a" });
    ASSERT_TRUE(log.WaitFor(HttpLine(503)));
    std::this_thread::sleep_for(50ms);
    plugin.Terminate();
    auto files = SpoolFiles(spool.Path());
    ASSERT_EQ(files.size(), 4u) << log.Text();
    for (int i = 0; i < 4; i++) {
        const std::string text = ReadFile(files[static_cast<size_t>(i)]);
        EXPECT_EQ(text.substr(text.find('\n') + 1), std::to_string(i));
    }
}

// A spool at its bound, or one that cannot be written, loses the payload
// with one line per episode, and delivery goes on.
TEST_F(ParallelRetry, FullOrUnwritableSpool)
{
    vxtest::TempDir dir;
    const std::string file = dir.Write("plain", "x");
    fs::create_directory(dir.Path() / "small");
    ScriptedServer down({ { "*", std::vector<std::string>(100, ScriptedServer::Status(500)) } });
    vxtest::HttpServer sibling;
    sibling.Start();
    vxtest::RunningPlugin plugin(Config(
        Channel("full", down.server.Url("/f"), "\"retries\": 0, \"spool_drain\": false, \"spool_max_bytes\": 400, "
            "\"spool_dir\": \"" + (dir.Path() / "small").string() + "\"") + ", " +
        Channel("broken", down.server.Url("/b"), "\"spool_drain\": false, \"spool_dir\": \"" + file + "/sub\"") + ", " +
        Channel("s", sibling.Url("/s"))), "p");
    plugin.Start();

    const std::string body(99, 'b');
    for (int i = 0; i < 10; i++) plugin.Queue(body, { "full", "broken", "s" });
    ASSERT_TRUE(sibling.WaitForRequests(10));
    ASSERT_TRUE(log.WaitFor("giving up", 20));
    plugin.Terminate();

    EXPECT_EQ(log.Count("p: full: " + down.server.Url("/f") + ": spool full, dropping payloads\n"), 1u) << log.Text();
    EXPECT_EQ(log.Count("p: broken: cannot write spool " + file + "/sub: "), 1u) << log.Text();
    // Each file holds a head of about 80 bytes and the body.
    const auto files = SpoolFiles(dir.Path() / "small");
    EXPECT_GE(files.size(), 1u);
    EXPECT_LE(files.size(), 3u);
    uint64_t total = 0;
    for (const auto &f : files) total += fs::file_size(f);
    EXPECT_LE(total, 400u);
}

} // namespace
