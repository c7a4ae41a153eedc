// Parallel delivery as the agent drives it: the plug-in loaded with dlopen,
// its own thread and queue, and loopback collectors that answer at once,
// slowly, or only when the test lets them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "loopback_server.h"
#include "running_plugin.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

using vxtest::RawHttpServer;

// A collector that holds every answer until the test opens it (or the
// server stops), like one that hangs.
class GatedServer
{
public:
    GatedServer()
    {
        server.SetResponder([this](RawHttpServer::Connection &c, const RawHttpServer::Request &) {
            while (!open.load() && !c.Stopping()) std::this_thread::sleep_for(2ms);
            if (open.load()) c.Write(RawHttpServer::Ok());
        });
        server.Start();
    }
    void Open() { open = true; }

private:
    // Before the server: its threads read it until the server has stopped.
    std::atomic<bool> open{ false };

public:
    RawHttpServer server;
};

// A collector that takes a while over each answer and notes how many it
// was working on at once.
class SlowServer
{
public:
    explicit SlowServer(std::chrono::milliseconds delay)
    {
        server.SetResponder([this, delay](RawHttpServer::Connection &c, const RawHttpServer::Request &) {
            int now = ++active;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) { }
            std::this_thread::sleep_for(delay);
            --active;
            c.Write(RawHttpServer::Ok());
        });
        server.Start();
    }
    // Before the server: its threads use them until the server has stopped.
    std::atomic<int> active{ 0 };
    std::atomic<int> peak{ 0 };
    RawHttpServer server;
};

std::string Channel(const std::string &name, const std::string &url, const std::string &extra = "")
{
    return "\"" + name + "\": { \"url\": \"" + url + "\", \"timeout_transfer\": 60" +
        (extra.empty() ? "" : ", " + extra) + " }";
}

std::string Config(const std::string &channels, const char *mode = "parallel")
{
    return std::string("{ \"delivery\": \"") + mode + "\", \"channels\": { " + channels + " } }";
}

std::vector<std::string> Bodies(const RawHttpServer &server)
{
    std::vector<std::string> bodies;
    for (const auto &r : server.Requests()) bodies.push_back(r.body);
    return bodies;
}

std::vector<std::string> Numbered(int from, int to)
{
    std::vector<std::string> bodies;
    for (int i = from; i < to; i++) bodies.push_back(std::to_string(i));
    return bodies;
}

bool AllReleased(const std::vector<std::weak_ptr<vxPluginSinkPayload>> &sent)
{
    return std::all_of(sent.begin(), sent.end(), [](const auto &w) { return w.expired(); });
}

class ParallelDelivery : public testing::Test
{
protected:
    vxtest::LogCapture log;
    vxtest::GlobalConfigScope global;
};

struct InFlightCase {
    unsigned max_in_flight;
};

void PrintTo(const InFlightCase &c, std::ostream *os) { *os << "max_in_flight " << c.max_in_flight; }

class ParallelInFlight : public ParallelDelivery, public testing::WithParamInterface<InFlightCase> { };

// With one post in flight a channel keeps queue order; with more, the
// collector sees several at once, never more than the limit, and no more
// connections than that.
TEST_P(ParallelInFlight, LimitHoldsAndOneKeepsQueueOrder)
{
    const unsigned limit = GetParam().max_in_flight;
    SlowServer slow(15ms);
    vxtest::RunningPlugin plugin(Config(Channel("a", slow.server.Url("/a"),
        "\"max_in_flight\": " + std::to_string(limit))), "p");
    plugin.Start();

    const int count = std::max(24, 4 * static_cast<int>(limit));
    std::vector<std::weak_ptr<vxPluginSinkPayload>> sent;
    for (int i = 0; i < count; i++) sent.push_back(plugin.Queue(std::to_string(i), { "a" }));
    ASSERT_TRUE(slow.server.WaitForRequests(count));
    EXPECT_TRUE(vxtest::WaitUntil([&] { return AllReleased(sent); }));

    EXPECT_LE(slow.peak.load(), static_cast<int>(limit));
    EXPECT_LE(slow.server.Connections(), limit);
    std::vector<std::string> bodies = Bodies(slow.server);
    if (limit == 1) {
        EXPECT_EQ(bodies, Numbered(0, count));
    }
    else {
        EXPECT_GE(slow.peak.load(), 2);
        std::sort(bodies.begin(), bodies.end());
        std::vector<std::string> expected = Numbered(0, count);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(bodies, expected);
    }
    EXPECT_EQ(log.Count("p: a:"), 0u) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Limits, ParallelInFlight, testing::Values(InFlightCase{ 1 }, InFlightCase{ 4 }, InFlightCase{ 32 }));

// Serial delivery would hold the healthy channel behind every hung post;
// here it gets everything at once, and a payload queued while the worker
// sleeps on the hung transfers starts without waiting out the sleep.
// A collector that closes every connection after its answer: each post
// opens a new socket, often under the number of one just closed. None may be
// left unwatched (it would wait for its time limit).
TEST_F(ParallelDelivery, ConnectionsClosedAfterEachAnswer)
{
    RawHttpServer server;
    server.SetResponder([](RawHttpServer::Connection &c, const RawHttpServer::Request &) {
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        c.Close();
    });
    server.Start();
    vxtest::RunningPlugin plugin(Config(Channel("a", server.Url("/a"), "\"max_in_flight\": 4")), "p");
    plugin.Start();

    const int count = 60;
    std::vector<std::weak_ptr<vxPluginSinkPayload>> sent;
    for (int i = 0; i < count; i++) sent.push_back(plugin.Queue(std::to_string(i), { "a" }));
    ASSERT_TRUE(vxtest::WaitUntil([&] { return AllReleased(sent); }, 20s)) << log.Text();
    std::vector<std::string> bodies = Bodies(server);
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> expected = Numbered(0, count);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
    EXPECT_EQ(server.Connections(), static_cast<size_t>(count));
    EXPECT_EQ(log.Count("p: a:"), 0u) << log.Text();
}

TEST_F(ParallelDelivery, HungCollectorDelaysOnlyItsOwnChannel)
{
    GatedServer hung;
    vxtest::HttpServer healthy;
    healthy.Start();
    vxtest::RunningPlugin plugin(Config(Channel("hung", hung.server.Url("/h"), "\"max_in_flight\": 2") + ", " +
        Channel("ok", healthy.Url("/ok"))), "p");
    plugin.Start();

    const int count = 100;
    for (int i = 0; i < count; i++) plugin.Queue(std::to_string(i), { "hung", "ok" });
    ASSERT_TRUE(healthy.WaitForRequests(count, 10s));
    ASSERT_TRUE(hung.server.WaitForRequests(2));

    // The worker now sleeps with the hung transfers' sockets; the next
    // payload must end that sleep, not wait for its timeout.
    std::this_thread::sleep_for(50ms);
    auto queued = std::chrono::steady_clock::now();
    plugin.Queue("late", { "ok" });
    ASSERT_TRUE(healthy.WaitForRequests(count + 1, 5s));
    auto latency = std::chrono::steady_clock::now() - queued;
    EXPECT_LT(latency, 300ms);

    EXPECT_EQ(hung.server.RequestCount(), 2u);
    EXPECT_EQ(log.Count("p: ok:"), 0u) << log.Text();
}

// A stop cuts off every transfer in flight (each reported as an aborted
// post) and releases every backlog with one line per channel that had one.
TEST_F(ParallelDelivery, StopAbortsTransfersAndReleasesBacklogs)
{
    GatedServer three, one;
    vxtest::HttpServer idle;
    idle.Start();
    vxtest::RunningPlugin plugin(Config(Channel("three", three.server.Url("/3"), "\"max_in_flight\": 3") + ", " +
        Channel("one", one.server.Url("/1")) + ", " + Channel("idle", idle.Url("/i"))), "p");
    plugin.Start();

    std::vector<std::weak_ptr<vxPluginSinkPayload>> sent;
    for (int i = 0; i < 10; i++) sent.push_back(plugin.Queue(std::to_string(i), { "three", "one" }));
    ASSERT_TRUE(three.server.WaitForRequests(3));
    ASSERT_TRUE(one.server.WaitForRequests(1));

    auto took = plugin.Terminate();
    EXPECT_LT(took, 3s);
    EXPECT_EQ(log.Count("p: three: " + three.server.Url("/3") + ": stopped, 7 payloads not sent\n"), 1u)
        << log.Text();
    EXPECT_EQ(log.Count("p: one: " + one.server.Url("/1") + ": stopped, 9 payloads not sent\n"), 1u);
    EXPECT_EQ(log.Count("stopped,"), 2u);
    EXPECT_EQ(log.Count(" [" + std::to_string(CURLE_ABORTED_BY_CALLBACK) + "]\n"), 4u) << log.Text();
    EXPECT_EQ(log.Count("p: three: " + three.server.Url("/3") + ": "), 4u);
    EXPECT_TRUE(AllReleased(sent));
    EXPECT_EQ(three.server.RequestCount(), 3u);
}

// The bound counts bytes waiting: payloads past it are not kept for that
// channel, other channels still get them, and the episode is logged once at
// each end.
TEST_F(ParallelDelivery, BacklogBoundDropsAndRecovers)
{
    GatedServer bounded;
    vxtest::HttpServer other;
    other.Start();
    vxtest::RunningPlugin plugin(Config(Channel("b", bounded.server.Url("/b"), "\"max_backlog_bytes\": 1000") +
        ", " + Channel("o", other.Url("/o"))), "p");
    plugin.Start();

    // 100 bytes each: one goes out, ten wait (1000 bytes), five do not fit.
    auto body = [](int i) { return std::string(99, 'a' + static_cast<char>(i % 26)) + "\n"; };
    for (int i = 0; i < 16; i++) plugin.Queue(body(i), { "b", "o" });
    ASSERT_TRUE(other.WaitForRequests(16));
    ASSERT_TRUE(bounded.server.WaitForRequests(1));
    const std::string prefix = "p: b: " + bounded.server.Url("/b") + ": ";
    ASSERT_TRUE(log.WaitFor(prefix + "backlog full, dropping payloads\n"));

    bounded.Open();
    ASSERT_TRUE(bounded.server.WaitForRequests(11));
    // The backlog has drained once its last payload reached the collector.
    plugin.Queue(body(16), { "b", "o" });
    ASSERT_TRUE(bounded.server.WaitForRequests(12));
    ASSERT_TRUE(log.WaitFor(prefix + "backlog accepting again, 5 payloads dropped\n"));

    std::vector<std::string> expected;
    for (int i = 0; i < 11; i++) expected.push_back(body(i));
    expected.push_back(body(16));
    EXPECT_EQ(Bodies(bounded.server), expected);
    EXPECT_EQ(log.Count("backlog"), 2u) << log.Text();
    EXPECT_TRUE(other.WaitForRequests(17));
}

// Empty bodies count against the bound too, each as one byte: with no room
// for a backlog none waits, and a bound of three bytes holds three.
TEST_F(ParallelDelivery, EmptyBodiesCountAgainstTheBound)
{
    const struct {
        unsigned bound;
        size_t posted; // the payload in flight plus those that waited
    } rows[] = { { 0, 1 }, { 3, 4 } };
    for (const auto &row : rows) {
        SCOPED_TRACE("max_backlog_bytes " + std::to_string(row.bound));
        log.Clear();
        GatedServer collector;
        vxtest::RunningPlugin plugin(Config(Channel("e", collector.server.Url("/e"),
            "\"max_backlog_bytes\": " + std::to_string(row.bound))), "p");
        plugin.Start();
        plugin.Queue("first", { "e" });
        ASSERT_TRUE(collector.server.WaitForRequests(1));
        for (int i = 0; i < 20; i++) plugin.Queue("", { "e" });
        ASSERT_TRUE(log.WaitFor("backlog full, dropping payloads\n")) << log.Text();
        collector.Open();
        ASSERT_TRUE(collector.server.WaitForRequests(row.posted));
        // Answered and counted, so the channel is idle again: "last" then
        // goes straight out whatever the bound.
        ASSERT_TRUE(vxtest::WaitUntil([&] {
            nlohmann::json status;
            plugin.Sink().GetStatus(status);
            return status["channels"]["e"]["posts"] == row.posted && status["channels"]["e"]["in_flight"] == 0;
        }));
        plugin.Queue("last", { "e" });
        ASSERT_TRUE(collector.server.WaitForRequests(row.posted + 1));
        EXPECT_EQ(collector.server.RequestCount(), row.posted + 1);
        EXPECT_EQ(log.Count("backlog accepting again, " + std::to_string(20 - (row.posted - 1)) +
                      " payloads dropped\n"), 1u) << log.Text();
    }
}

// Every line about a channel prints its URL masked and its name escaped:
// the backlog's episode lines, the release at a removal and at a stop, and
// the debug line of a payload for an unknown channel, so a password (or a
// token standing as the user) never reaches the log and a line break in a
// name cannot start a forged line.
TEST_F(ParallelDelivery, ChannelLinesMaskUrlsAndEscapeNames)
{
    GatedServer first, second;
    const auto with_user = [](const RawHttpServer &server, const std::string &user, const std::string &path) {
        return "http://" + user + "@127.0.0.1:" + std::to_string(server.Port()) + path;
    };
    const std::string url_a = with_user(first.server, "alice:URLPASS55", "/a");
    const std::string url_b = with_user(second.server, "TOKEN77", "/b");
    const std::string bound = "\"max_backlog_bytes\": 150";
    vxtest::RunningPlugin plugin(Config(Channel("a\\nforged: x", url_a, bound) + ", " +
        Channel("b\\r\\u001b", url_b, bound)), "p");
    plugin.Start();

    // 100 bytes each: one in flight, one waiting, the third dropped.
    const std::string body(100, 'x');
    for (int i = 0; i < 3; i++) plugin.Queue(body, { "a\nforged: x", "b\r\x1b" });
    plugin.Queue("0", { "new\nline" });
    ASSERT_TRUE(first.server.WaitForRequests(1));
    const std::string prefix_a = "p: a\\nforged: x: http://alice:***@127.0.0.1:" +
        std::to_string(first.server.Port()) + "/a: ";
    const std::string prefix_b = "p: b\\r\\x1b: http://***@127.0.0.1:" + std::to_string(second.server.Port()) + "/b: ";
    ASSERT_TRUE(log.WaitFor(prefix_a + "backlog full, dropping payloads\n")) << log.Text();
    ASSERT_TRUE(log.WaitFor(prefix_b + "backlog full, dropping payloads\n")) << log.Text();
    ASSERT_TRUE(log.WaitFor("p: channel not defined: new\\nline\n")) << log.Text();

    first.Open();
    ASSERT_TRUE(first.server.WaitForRequests(2));
    plugin.Queue(body, { "a\nforged: x" });
    ASSERT_TRUE(log.WaitFor(prefix_a + "backlog accepting again, 1 payloads dropped\n")) << log.Text();

    plugin.WriteConfig(Config(Channel("a\\nforged: x", url_a, bound)));
    plugin.Reload();
    ASSERT_TRUE(log.WaitFor(prefix_b + "removed, 1 payloads not sent\n")) << log.Text();

    const std::string text = log.Text();
    EXPECT_EQ(text.find("URLPASS55"), std::string::npos) << text;
    EXPECT_EQ(text.find("TOKEN77"), std::string::npos) << text;
    for (const std::string &line : log.Lines()) {
        EXPECT_EQ(line.rfind("p: ", 0), 0u) << text;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << text;
    }
}

// Time limits run on the engine's own clock, not on socket activity: a
// collector that never answers is given up on, reported as a time-out, and
// the channel's next payload goes out.
TEST_F(ParallelDelivery, TimeLimitEndsAHungPostAndTheNextStarts)
{
    GatedServer hung;
    vxtest::RunningPlugin plugin(Config("\"h\": { \"url\": \"" + hung.server.Url("/h") +
        "\", \"timeout_transfer\": 1 }"), "p");
    plugin.Start();

    auto start = std::chrono::steady_clock::now();
    plugin.Queue("0", { "h" });
    plugin.Queue("1", { "h" });
    ASSERT_TRUE(hung.server.WaitForRequests(2, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    ASSERT_TRUE(log.WaitFor(" [" + std::to_string(CURLE_OPERATION_TIMEDOUT) + "]\n"));
    EXPECT_EQ(log.Count("p: h: " + hung.server.Url("/h") + ": "), 1u) << log.Text();
    EXPECT_EQ(Bodies(hung.server), Numbered(0, 2));
}

// At a reload a kept channel keeps its backlog, whose posts take the new
// settings, while the post in flight finishes under the old record; a removed
// channel releases its backlog with one line and lets its post finish.
TEST_F(ParallelDelivery, ReloadKeepsRemovesAndRetiresRecords)
{
    GatedServer old_keep, gone;
    vxtest::HttpServer new_keep;
    new_keep.Start();
    vxtest::RunningPlugin plugin(Config(Channel("keep", old_keep.server.Url("/k"),
        "\"headers\": { \"X-Gen\": \"1\" }") + ", " + Channel("gone", gone.server.Url("/g"))), "p");
    plugin.Start();

    std::vector<std::weak_ptr<vxPluginSinkPayload>> sent;
    for (int i = 0; i < 3; i++) sent.push_back(plugin.Queue(std::to_string(i), { "keep", "gone" }));
    ASSERT_TRUE(old_keep.server.WaitForRequests(1));
    ASSERT_TRUE(gone.server.WaitForRequests(1));

    plugin.WriteConfig(Config(Channel("keep", new_keep.Url("/k2"), "\"headers\": { \"X-Gen\": \"2\" }")));
    plugin.Reload();
    ASSERT_TRUE(log.WaitFor("p: gone: " + gone.server.Url("/g") + ": removed, 2 payloads not sent\n"));

    old_keep.Open();
    gone.Open();
    ASSERT_TRUE(new_keep.WaitForRequests(2));
    auto moved = new_keep.Requests();
    EXPECT_EQ(moved[0].body, "1");
    EXPECT_EQ(moved[1].body, "2");
    EXPECT_EQ(moved[0].Header("X-Gen"), "2");

    // The posts in flight at the reload ended normally, on the old URLs and
    // headers; the record they started with outlived the reload.
    ASSERT_TRUE(vxtest::WaitUntil([&] { return AllReleased(sent); }));
    plugin.Terminate();
    ASSERT_EQ(old_keep.server.RequestCount(), 1u);
    EXPECT_NE(old_keep.server.Requests()[0].head.find("X-Gen: 1\r\n"), std::string::npos);
    EXPECT_EQ(gone.server.RequestCount(), 1u);
    EXPECT_EQ(log.Count("stopped,"), 0u) << log.Text();
    EXPECT_EQ(log.Count(" [") + log.Count("HTTP:"), 0u) << log.Text();
}

// Switching modes at a reload loses nothing and posts nothing twice: after a
// switch to serial, what the parallel side still holds goes out first.
TEST_F(ParallelDelivery, ModeSwitchesBothWaysKeepEveryPayloadOnce)
{
    GatedServer gate;
    vxtest::RunningPlugin plugin(Config(Channel("a", gate.server.Url("/a"))), "p");
    plugin.Start();

    for (int i = 0; i < 3; i++) plugin.Queue(std::to_string(i), { "a" });
    ASSERT_TRUE(gate.server.WaitForRequests(1));

    plugin.WriteConfig(Config(Channel("a", gate.server.Url("/a")), "serial"));
    plugin.Reload();
    ASSERT_TRUE(log.WaitFor("Loading configuration", 2));
    for (int i = 3; i < 5; i++) plugin.Queue(std::to_string(i), { "a" });
    gate.Open();
    ASSERT_TRUE(gate.server.WaitForRequests(5));

    plugin.WriteConfig(Config(Channel("a", gate.server.Url("/a"))));
    plugin.Reload();
    ASSERT_TRUE(log.WaitFor("Loading configuration", 3));
    for (int i = 5; i < 8; i++) plugin.Queue(std::to_string(i), { "a" });
    ASSERT_TRUE(gate.server.WaitForRequests(8));

    plugin.Terminate();
    EXPECT_EQ(Bodies(gate.server), Numbered(0, 8));
    EXPECT_EQ(log.Count("not sent"), 0u) << log.Text();
}

// Each channel posts on handles of its own: one channel's choice to skip
// certificate checks never reaches another channel's posts.
TEST_F(ParallelDelivery, TlsChoicesStayWithTheirChannel)
{
    vxtest::HttpServer tls(true);
    tls.Start();
    vxtest::RunningPlugin plugin(Config(Channel("lax", tls.Url("/lax"), "\"tls_verify\": false, \"max_in_flight\": 2") +
        ", " + Channel("strict", tls.Url("/strict"), "\"max_in_flight\": 2")), "p");
    plugin.Start();

    std::vector<std::weak_ptr<vxPluginSinkPayload>> sent;
    for (int i = 0; i < 6; i++) sent.push_back(plugin.Queue(std::to_string(i), { "lax", "strict" }));
    ASSERT_TRUE(vxtest::WaitUntil([&] { return AllReleased(sent); }));
    plugin.Terminate();

    for (const auto &r : tls.Requests()) EXPECT_EQ(r.path, "/lax");
    EXPECT_EQ(log.Count("p: strict: " + tls.Url("/strict") + ": "), 6u);
    EXPECT_EQ(log.Count(" [" + std::to_string(CURLE_PEER_FAILED_VERIFICATION) + "]\n"), 6u) << log.Text();
    EXPECT_EQ(log.Count("p: lax:"), 0u) << log.Text();
}

} // namespace
