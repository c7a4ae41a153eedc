// The status an instance reports through GetStatus and DisplayStatus: its
// configuration loads and each channel's figures, held against what loopback
// servers received, read from another thread while the worker posts.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transfer/channel_stats.h"
#include "loopback_server.h"
#include "running_plugin.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

std::string Channel(const std::string &name, const std::string &url, const std::string &extra = "")
{
    return "\"" + name + "\": { \"url\": \"" + url + "\"" + extra + " }";
}

std::string Channels(const std::string &members, const std::string &delivery = "serial")
{
    return "{ \"delivery\": \"" + delivery + "\", \"timeout_connect\": 2, \"timeout_transfer\": 10, " +
        "\"channels\": { " + members + " } }";
}

nlohmann::json Status(vxtest::RunningPlugin &plugin)
{
    nlohmann::json status;
    plugin.Sink().GetStatus(status);
    return status;
}

uint64_t Sum(const nlohmann::json &counts)
{
    uint64_t total = 0;
    for (const auto &[code, count] : counts.items()) total += count.get<uint64_t>();
    return total;
}

// Waits until the worker has let every payload go: it has recorded them all.
bool AllReleased(const std::vector<std::weak_ptr<vxPluginSinkPayload>> &sent)
{
    return vxtest::WaitUntil(
        [&] {
            for (const auto &w : sent)
                if (!w.expired()) return false;
            return true;
        },
        30s);
}

// Waits until the status shows `loads` good loads and `failed` failed ones.
bool LoadsReach(vxtest::RunningPlugin &plugin, uint64_t loads, uint64_t failed = 0)
{
    return vxtest::WaitUntil([&] {
        const nlohmann::json conf = Status(plugin)["configuration"];
        return conf["loads"] == loads && conf["failed_loads"] == failed;
    });
}

class StatusTest : public vxtest::PluginFixture<> { };

// Both engines record the same figures for the same posts.
class StatusByMode : public StatusTest, public testing::WithParamInterface<std::string> { };

TEST_P(StatusByMode, FiguresMatchWhatTheServersReceived)
{
    const std::string mode = GetParam();
    vxtest::HttpServer server;
    std::atomic<int> flaky_calls{ 0 };
    server.Server().Post("/busy", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 503;
    }));
    server.Server().Post("/accepted", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 202;
    }));
    // Every third post is refused.
    server.Server().Post("/flaky", server.Recording([&](const httplib::Request &, httplib::Response &res) {
        res.status = (flaky_calls++ % 3 == 2) ? 500 : 200;
    }));
    server.Start();
    const int refused_port = vxtest::UnusedLoopbackPort();
    const std::string refused_url = "http://u:pw-secret-91@127.0.0.1:" + std::to_string(refused_port) + "/x";

    vxtest::RunningPlugin plugin(Channels(Channel("ok", server.Url("/ok")) + ", " +
        Channel("busy", server.Url("/busy")) + ", " +
        Channel("accepted", server.Url("/accepted"), ", \"success_codes\": [200, 202]") + ", " +
        Channel("flaky", server.Url("/flaky")) + ", " + Channel("refused", refused_url), mode));
    plugin.Start();

    const int n = 9;
    std::vector<std::weak_ptr<vxPluginSinkPayload>> sent;
    for (int i = 0; i < n; i++)
        sent.push_back(plugin.Queue(std::string(10 + 100 * i, 'x'), { "ok", "busy", "accepted", "flaky", "refused" }));
    ASSERT_TRUE(AllReleased(sent));
    const nlohmann::json status = Status(plugin);
    const nlohmann::json &channels = status["channels"];

    // Bytes as the servers counted them, path by path.
    std::map<std::string, uint64_t> bytes;
    for (const auto &r : server.Requests()) bytes[r.path] += r.body.size();

    const nlohmann::json &ok = channels["ok"];
    EXPECT_EQ(ok["posts"], n);
    EXPECT_EQ(ok["succeeded"], n);
    EXPECT_EQ(ok["answers"], nlohmann::json::object());
    EXPECT_EQ(ok["errors"], nlohmann::json::object());
    EXPECT_EQ(ok["body_bytes"], bytes["/ok"]);
    EXPECT_TRUE(ok["last_success_time"].is_string());
    EXPECT_TRUE(ok["last_error"].is_null());
    EXPECT_EQ(ok["latency_ms"]["samples"], n);
    EXPECT_LE(ok["latency_ms"]["median"].get<double>(), ok["latency_ms"]["p99"].get<double>());

    const nlohmann::json &busy = channels["busy"];
    EXPECT_EQ(busy["posts"], n);
    EXPECT_EQ(busy["succeeded"], 0);
    EXPECT_EQ(busy["answers"], nlohmann::json({ { "503", n } }));
    EXPECT_EQ(busy["body_bytes"], bytes["/busy"]);
    EXPECT_EQ(busy["last_error"], "HTTP: 503");
    EXPECT_TRUE(busy["last_error_time"].is_string());
    EXPECT_TRUE(busy["last_success_time"].is_null());

    // A success code of the channel's own counts as a success.
    EXPECT_EQ(channels["accepted"]["succeeded"], n);
    EXPECT_EQ(channels["accepted"]["answers"], nlohmann::json::object());

    const nlohmann::json &flaky = channels["flaky"];
    EXPECT_EQ(flaky["posts"], n);
    EXPECT_EQ(flaky["succeeded"], n - n / 3);
    EXPECT_EQ(flaky["answers"], nlohmann::json({ { "500", n / 3 } }));
    EXPECT_EQ(flaky["last_error"], "HTTP: 500");

    // No answer at all: libcurl's code, no bytes, and the password masked
    // in the URL and the error text alike.
    const nlohmann::json &refused = channels["refused"];
    EXPECT_EQ(refused["posts"], n);
    EXPECT_EQ(refused["errors"], nlohmann::json({ { "7", n } }));
    EXPECT_EQ(refused["body_bytes"], 0);
    EXPECT_EQ(refused["url"], "http://u:***@127.0.0.1:" + std::to_string(refused_port) + "/x");
    const std::string error = refused["last_error"].get<std::string>();
    EXPECT_GE(error.size(), 4u);
    EXPECT_EQ(error.substr(error.size() - 4), " [7]") << error;
    EXPECT_EQ(status.dump().find("pw-secret-91"), std::string::npos);

    EXPECT_EQ(status["delivery"], mode);
    if (mode == "serial") {
        // Serial delivery shows none of the parallel engine's figures.
        EXPECT_FALSE(ok.contains("backlog_payloads"));
        EXPECT_FALSE(ok.contains("in_flight"));
    }
    else {
        // Everything ended: nothing waits, nothing is in flight.
        for (const auto &[name, figures] : channels.items()) {
            EXPECT_EQ(figures["backlog_payloads"], 0) << name;
            EXPECT_EQ(figures["backlog_bytes"], 0) << name;
            EXPECT_EQ(figures["in_flight"], 0) << name;
            EXPECT_EQ(figures["dropped"], 0) << name;
            EXPECT_FALSE(figures.contains("retried")) << name;
        }
    }

    plugin.Delete();
}

INSTANTIATE_TEST_SUITE_P(Modes, StatusByMode, testing::Values("serial", "parallel"),
    [](const testing::TestParamInfo<std::string> &info) { return info.param; });

// The parallel engine's own figures: its levels while a collector holds a
// post, the payloads it dropped for a full backlog, and retries.
TEST_F(StatusTest, ParallelEngineShowsItsLevelsDropsAndRetries)
{
    vxtest::HttpServer server;
    std::atomic<bool> open{ false };
    server.Server().Post("/held", server.Recording([&](const httplib::Request &, httplib::Response &) {
        for (int i = 0; i < 2000 && !open.load(); i++) std::this_thread::sleep_for(5ms);
    }));
    server.Server().Post("/busy", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 503;
    }));
    server.Start();
    // Room for one waiting body of 10 bytes behind the post in flight.
    vxtest::RunningPlugin plugin(Channels(Channel("held", server.Url("/held"), ", \"max_backlog_bytes\": 15") +
        ", " +
        Channel("busy", server.Url("/busy"),
            ", \"retries\": 2, \"retry_backoff_ms\": 1, \"retry_backoff_max_ms\": 5"),
        "parallel"));
    plugin.Start();

    std::vector<std::weak_ptr<vxPluginSinkPayload>> sent;
    for (int i = 0; i < 3; i++) sent.push_back(plugin.Queue("0123456789", { "held" }));
    for (int i = 0; i < 2; i++) sent.push_back(plugin.Queue("{}", { "busy" }));
    const bool levels = vxtest::WaitUntil([&] {
        const nlohmann::json held = Status(plugin)["channels"]["held"];
        return held.is_object() && held["in_flight"] == 1 && held["backlog_payloads"] == 1 && held["dropped"] == 1;
    });
    const nlohmann::json during = Status(plugin)["channels"]["held"];
    open = true;
    ASSERT_TRUE(levels) << during.dump();
    EXPECT_EQ(during["backlog_bytes"], 10);
    EXPECT_EQ(during["posts"], 0);

    ASSERT_TRUE(AllReleased(sent));
    const nlohmann::json status = Status(plugin);
    const nlohmann::json &held = status["channels"]["held"];
    EXPECT_EQ(held["posts"], 2);
    EXPECT_EQ(held["succeeded"], 2);
    EXPECT_EQ(held["in_flight"], 0);
    EXPECT_EQ(held["backlog_payloads"], 0);
    EXPECT_EQ(held["backlog_bytes"], 0);
    EXPECT_EQ(held["dropped"], 1);

    // Each payload tried three times, every try an answer of its own.
    const nlohmann::json &busy = status["channels"]["busy"];
    EXPECT_EQ(busy["posts"], 6);
    EXPECT_EQ(busy["answers"], nlohmann::json({ { "503", 6 } }));
    EXPECT_EQ(busy["retried"], 4);
    EXPECT_EQ(busy["given_up"], 2);
    EXPECT_EQ(held["retried"], 0);
    EXPECT_EQ(log.Count(": busy: " + server.Url("/busy") + ": giving up after 3 attempts\n"), 2u) << log.Text();
}

// Read as the agent reads it: from its own thread, while the worker posts.
// Every reading holds together per channel, and no figure goes back.
TEST_F(StatusTest, SnapshotsFromAnotherThreadHoldTogether)
{
    vxtest::HttpServer server;
    server.Server().Post("/busy", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 503;
    }));
    server.Start();
    vxtest::RunningPlugin plugin(Channels(Channel("ok", server.Url("/ok")) + ", " +
        Channel("busy", server.Url("/busy")) + ", " +
        Channel("refused", "http://127.0.0.1:" + std::to_string(vxtest::UnusedLoopbackPort()) + "/")));
    plugin.Start();

    std::atomic<bool> done{ false };
    std::atomic<int> readings{ 0 };
    std::vector<std::string> faults;
    std::thread reader([&] {
        std::map<std::string, uint64_t> last_posts;
        while (!done.load()) {
            const nlohmann::json status = Status(plugin);
            for (const auto &[name, c] : status["channels"].items()) {
                const uint64_t posts = c["posts"].get<uint64_t>();
                const uint64_t parts =
                    c["succeeded"].get<uint64_t>() + Sum(c["answers"]) + Sum(c["errors"]);
                if (posts != parts) faults.push_back(name + ": " + c.dump());
                if (posts < last_posts[name]) faults.push_back(name + " went back: " + c.dump());
                last_posts[name] = posts;
            }
            readings++;
        }
    });

    const int n = 300;
    std::vector<std::weak_ptr<vxPluginSinkPayload>> sent;
    for (int i = 0; i < n; i++) sent.push_back(plugin.Queue("{\"n\":" + std::to_string(i) + "}", { "ok", "busy", "refused" }));
    const bool released = AllReleased(sent);
    done = true;
    reader.join();
    ASSERT_TRUE(released);
    EXPECT_TRUE(faults.empty()) << faults.size() << " bad readings, the first: " << faults.front();
    EXPECT_GT(readings.load(), 1);
    const nlohmann::json status = Status(plugin);
    for (const char *name : { "ok", "busy", "refused" }) EXPECT_EQ(status["channels"][name]["posts"], n) << name;
}

// Figures belong to a channel's name: a reload keeps them for the channels
// that stay, drops them with a removed channel, and a failed load changes
// nothing but its own count and text.
TEST_F(StatusTest, ReloadsKeepTheFiguresOfChannelsThatStay)
{
    vxtest::HttpServer server;
    server.Start();
    vxtest::RunningPlugin plugin(Channels(Channel("a", server.Url("/a")) + ", " + Channel("b", server.Url("/b"))));
    plugin.Start();
    ASSERT_TRUE(LoadsReach(plugin, 1));
    ASSERT_TRUE(AllReleased({ plugin.Queue("{}", { "a", "b" }), plugin.Queue("{}", { "a" }) }));

    // "b" goes, "c" comes, "a" stays.
    plugin.WriteConfig(Channels(Channel("a", server.Url("/a2")) + ", " + Channel("c", server.Url("/c"))));
    plugin.Reload();
    ASSERT_TRUE(LoadsReach(plugin, 2));
    nlohmann::json status = Status(plugin);
    EXPECT_EQ(status["channels"]["a"]["posts"], 2);
    EXPECT_EQ(status["channels"]["a"]["url"], server.Url("/a2"));
    EXPECT_EQ(status["channels"]["c"]["posts"], 0);
    EXPECT_FALSE(status["channels"].contains("b"));
    EXPECT_EQ(status["configuration"]["channels"]["a"]["url"], server.Url("/a2"));

    plugin.WriteConfig("{ broken");
    plugin.Reload();
    ASSERT_TRUE(LoadsReach(plugin, 2, 1));
    status = Status(plugin);
    EXPECT_EQ(status["channels"]["a"]["posts"], 2);
    const std::string failure = status["configuration"]["last_failure"].get<std::string>();
    EXPECT_EQ(failure.rfind("http-test: error loading configuration: " + plugin.ConfigPath() + ": JSON exception: ", 0),
        0u)
        << failure;
    EXPECT_TRUE(status["configuration"]["last_failure_time"].is_string());

    // Back again after being removed: from zero.
    plugin.WriteConfig(Channels(Channel("a", server.Url("/a")) + ", " + Channel("b", server.Url("/b"))));
    plugin.Reload();
    ASSERT_TRUE(LoadsReach(plugin, 3, 1));
    status = Status(plugin);
    EXPECT_EQ(status["channels"]["a"]["posts"], 2);
    EXPECT_EQ(status["channels"]["b"]["posts"], 0);
}

TEST_F(StatusTest, DisplayPrintsATableWithTheTag)
{
    vxtest::HttpServer server;
    server.Server().Post("/busy", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 503;
    }));
    server.Start();
    vxtest::RunningPlugin plugin("{ \"tls_verify\": false, \"channels\": { " + Channel("ok", server.Url("/ok")) +
        ", " + Channel("busy", server.Url("/busy")) + " } }", "tbl");
    plugin.Start();
    ASSERT_TRUE(AllReleased({ plugin.Queue("{}", { "ok", "busy" }) }));

    log.Clear();
    plugin.Sink().DisplayStatus(Status(plugin));
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << "one call, so that its lines stay together";
    const std::string text = lines[0];
    for (const std::string &expected : {
             std::string("tbl: vornix-sink-http 1.2.5, serial delivery\n"),
             "tbl: configuration " + plugin.ConfigPath() + ": loaded ",
             std::string(", 1 loads, 0 failed\n"),
             std::string("tbl: warning: channel \"busy\": tls_verify is false: "),
             std::string("tbl: channel  posts  ok  other answers  errors"),
             std::string("tbl:   busy: last error "),
             std::string(": HTTP: 503\n"),
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    // Each row starts with the tag and holds the channel's counts.
    EXPECT_NE(text.find("tbl: busy         1   0  503:1          -        2 B "), std::string::npos) << text;
    EXPECT_NE(text.find("tbl: ok           1   1  -              -        2 B "), std::string::npos) << text;

    // Given nothing, it shows the status of the moment.
    log.Clear();
    plugin.Sink().DisplayStatus(nlohmann::json());
    EXPECT_EQ(log.Count("tbl: vornix-sink-http 1.2.5, serial delivery\n"), 1u) << log.Text();
}

// What the parallel engine records, and codes beyond those kept apart.
TEST(ChannelStats, EngineFiguresShowOnlyWhereTheModeHasThem)
{
    htsChannelStats stats;
    stats.SetLevels(3, 3000, 2);
    stats.AddDropped();
    stats.AddRetried(4);
    stats.AddGivenUp();
    for (long code = 400; code < 420; code++) {
        htsPostOutcome answer;
        answer.status = code;
        stats.RecordPost(answer, 10, std::chrono::microseconds(code));
    }
    const htsChannelFigures f = stats.Read();

    const nlohmann::json serial = f.ToJson({});
    EXPECT_FALSE(serial.contains("backlog_payloads"));
    EXPECT_FALSE(serial.contains("retried"));
    const nlohmann::json parallel = f.ToJson({ true, false });
    EXPECT_EQ(parallel["backlog_payloads"], 3);
    EXPECT_EQ(parallel["backlog_bytes"], 3000);
    EXPECT_EQ(parallel["in_flight"], 2);
    EXPECT_EQ(parallel["dropped"], 1);
    EXPECT_FALSE(parallel.contains("retried"));
    const nlohmann::json retries = f.ToJson({ true, true });
    EXPECT_EQ(retries["retried"], 4);
    EXPECT_EQ(retries["given_up"], 1);

    // 8 codes of their own, the other 12 together.
    EXPECT_EQ(serial["posts"], 20);
    EXPECT_EQ(serial["answers"].size(), 9u);
    EXPECT_EQ(serial["answers"]["400"], 1);
    EXPECT_EQ(serial["answers"]["407"], 1);
    EXPECT_EQ(serial["answers"]["other"], 12);
    EXPECT_EQ(serial["last_error"], "HTTP: 419");
    EXPECT_EQ(serial["body_bytes"], 200);
    EXPECT_EQ(serial["latency_ms"]["median"], 0.409);
    EXPECT_EQ(serial["latency_ms"]["p99"], 0.419);
}

} // namespace
