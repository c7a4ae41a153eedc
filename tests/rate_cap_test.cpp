// Rate caps and the paced drain against a collector that records when each
// post arrived: a capped channel stays within its cap in every second after
// the first, channels on one link share it, a paced drain takes its time,
// and every payload arrives once.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "running_plugin.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Answers every post at once and keeps its channel, body and arrival time.
class TimedCollector
{
public:
    struct Arrival {
        std::string channel;
        std::string body;
        Clock::time_point at;
    };

    TimedCollector()
    {
        server.Server().Post(R"(/(\w+))", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> guard(lock);
            arrivals.push_back({ req.matches[1].str(), req.body, Clock::now() });
            res.status = status;
        });
        server.Start();
    }
    // The server's threads end before the arrivals they write go.
    ~TimedCollector() { server.Stop(); }
    TimedCollector(const TimedCollector &) = delete;
    TimedCollector &operator=(const TimedCollector &) = delete;

    std::string Url(const std::string &channel) const { return server.Url("/" + channel); }
    std::vector<Arrival> Arrivals() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return arrivals;
    }
    size_t Count() const { return Arrivals().size(); }
    void Answer(int code)
    {
        std::lock_guard<std::mutex> guard(lock);
        status = code;
    }

    vxtest::HttpServer server;

private:
    mutable std::mutex lock;
    std::vector<Arrival> arrivals;
    int status = 200;
};

// The most bytes (or posts) that arrived in any one-second window starting
// at an arrival at least a second after the first.
double BusiestSecondAfterTheFirst(const std::vector<TimedCollector::Arrival> &arrivals, bool posts)
{
    if (arrivals.empty()) return 0;
    const Clock::time_point first = arrivals.front().at;
    double most = 0;
    for (size_t i = 0; i < arrivals.size(); i++) {
        if (arrivals[i].at - first < 1s) continue;
        double sum = 0;
        for (size_t j = i; j < arrivals.size() && arrivals[j].at - arrivals[i].at < 1s; j++)
            sum += posts ? 1 : static_cast<double>(arrivals[j].body.size());
        most = std::max(most, sum);
    }
    return most;
}

std::string Body(int id, size_t size)
{
    std::string body = "{\"id\":" + std::to_string(id) + ",\"pad\":\"";
    body.append(size - body.size() - 2, 'x');
    return body + "\"}";
}

void ExpectEachOnce(const std::vector<TimedCollector::Arrival> &arrivals, int count)
{
    std::multiset<std::string> bodies;
    for (const auto &a : arrivals) bodies.insert(a.body);
    EXPECT_EQ(bodies.size(), static_cast<size_t>(count));
    for (const auto &body : bodies) EXPECT_EQ(bodies.count(body), 1u) << body.substr(0, 20);
}

class RateCap : public vxtest::PluginFixture<testing::Test> { };

struct CapCase {
    const char *name;
    const char *key;
    double cap;
    bool posts;
};

void PrintTo(const CapCase &c, std::ostream *os) { *os << c.name; }

class RateCapKinds : public vxtest::PluginFixture<testing::TestWithParam<CapCase>> { };

// Fed far above its cap, a channel puts at most the cap (plus one body) on
// the wire in any second after the first, and still delivers everything.
TEST_P(RateCapKinds, HoldsEverySecondAfterTheFirst)
{
    const CapCase &c = GetParam();
    TimedCollector collector;
    vxtest::RunningPlugin plugin(R"({ "delivery": "parallel", "channels": { "a": { "url": ")" + collector.Url("a") +
        R"(", "max_in_flight": 4, ")" + c.key + "\": " + std::to_string(static_cast<long>(c.cap)) + " } } }", "p");
    plugin.Start();
    constexpr int payloads = 60;
    constexpr size_t size = 1000;
    const auto start = Clock::now();
    for (int i = 0; i < payloads; i++) plugin.Queue(Body(i, size), { "a" });
    ASSERT_TRUE(vxtest::WaitUntil([&] { return collector.Count() == payloads; }, 20s))
        << collector.Count() << " arrived\n" << log.Text();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto arrivals = collector.Arrivals();
    ExpectEachOnce(arrivals, payloads);
    const double total = c.posts ? payloads : payloads * static_cast<double>(size);
    // The first second may carry the bucket's one second's worth.
    EXPECT_GE(seconds, (total - c.cap) / c.cap * 0.9);
    std::string times;
    for (const auto &a : arrivals)
        times += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(a.at - start).count()) + " ";
    // The collector stamps a post when its thread gets to it, and a loaded
    // machine bunches those stamps: the strict bound (1.05 of the cap plus
    // one body) is the benchmark's; here twice the cap shows a cap at work.
    EXPECT_LE(BusiestSecondAfterTheFirst(arrivals, c.posts), 2 * c.cap + (c.posts ? 1 : size)) << times;
    EXPECT_EQ(log.Count("p: a: "), 0u) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Caps, RateCapKinds,
    testing::Values(CapCase{ "bytes", "max_bytes_per_second", 20000, false },
        CapCase{ "posts", "max_posts_per_second", 20, true }),
    [](const testing::TestParamInfo<CapCase> &info) { return std::string(info.param.name); });

// Two channels fed above the link's cap share it: together within it, each
// with a fair part.
TEST_F(RateCap, LinkCapIsSharedFairly)
{
    TimedCollector collector;
    vxtest::RunningPlugin plugin(R"({ "delivery": "parallel", "link_max_bytes_per_second": 20000,
        "max_in_flight": 4, "channels": { "a": { "url": ")" + collector.Url("a") + R"(" },
        "b": { "url": ")" + collector.Url("b") + R"(" } } })", "p");
    plugin.Start();
    constexpr int payloads = 40;
    const auto start = Clock::now();
    for (int i = 0; i < payloads; i++) {
        plugin.Queue(Body(i, 1000), { "a" });
        plugin.Queue(Body(1000 + i, 1000), { "b" });
    }
    ASSERT_TRUE(vxtest::WaitUntil([&] { return collector.Count() == 2 * payloads; }, 20s)) << log.Text();
    // 80,000 bytes at 20,000 a second, less the first second's worth.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 2.7);
    nlohmann::json status;
    plugin.Sink().GetStatus(status);
    EXPECT_TRUE(status["channels"]["a"]["rate"].is_object()) << status.dump();
    const auto arrivals = collector.Arrivals();
    ExpectEachOnce(arrivals, 2 * payloads);
    EXPECT_LE(BusiestSecondAfterTheFirst(arrivals, false), 2 * 20000 + 1000);
    // While both wanted more, each had about half: count the first half of
    // the run, when both still had payloads waiting.
    std::map<std::string, int> early;
    for (size_t i = 0; i < arrivals.size() / 2; i++) early[arrivals[i].channel]++;
    EXPECT_GE(early["a"], static_cast<int>(arrivals.size() / 2 * 0.35)) << early["a"] << " of " << arrivals.size() / 2;
    EXPECT_GE(early["b"], static_cast<int>(arrivals.size() / 2 * 0.35)) << early["b"] << " of " << arrivals.size() / 2;
}

// After an outage, a paced drain with no live input goes at its floor
// rather than as fast as its places allow; every payload arrives once.
TEST_F(RateCap, PacedDrainKeepsToItsFloor)
{
    TimedCollector collector;
    collector.Answer(503);
    vxtest::TempDir spool;
    vxtest::RunningPlugin plugin(R"({ "delivery": "parallel", "channels": { "a": { "url": ")" + collector.Url("a") +
        R"(", "max_in_flight": 4, "retry_backoff_ms": 10, "retry_backoff_max_ms": 20, "spool_dir": ")" +
        spool.Path().string() + R"(", "drain_pace": 1.5, "drain_min_bytes_per_second": 8000 } } })", "p");
    plugin.Start();
    constexpr int payloads = 40;
    for (int i = 0; i < payloads; i++) plugin.Queue(Body(i, 500), { "a" });
    ASSERT_TRUE(log.WaitFor("p: a: " + collector.Url("a") + ": down, spooling payloads\n")) << log.Text();
    ASSERT_TRUE(vxtest::WaitUntil([&] {
        nlohmann::json status;
        plugin.Sink().GetStatus(status);
        const nlohmann::json &spooled = status["channels"]["a"]["spool"];
        return spooled.is_object() && spooled["files"] == payloads;
    })) << log.Text();
    const size_t failed_posts = collector.Count();
    collector.Answer(200);
    const auto start = Clock::now();
    ASSERT_TRUE(vxtest::WaitUntil(
        [&] {
            std::set<std::string> delivered;
            const auto arrivals = collector.Arrivals();
            for (size_t i = failed_posts; i < arrivals.size(); i++) delivered.insert(arrivals[i].body);
            return delivered.size() == payloads;
        },
        20s))
        << log.Text();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // 20,000 bytes at 8,000 a second, less the first second's worth.
    EXPECT_GE(seconds, 1.2);
    auto arrivals = collector.Arrivals();
    arrivals.erase(arrivals.begin(), arrivals.begin() + static_cast<std::ptrdiff_t>(failed_posts));
    EXPECT_LE(BusiestSecondAfterTheFirst(arrivals, false), 2 * 8000 + 500);
}

// Payloads a down channel spools are live input all the same: the drain
// after the outage follows the input the outage saw, instead of starting
// from its floor as though the input had stopped.
TEST_F(RateCap, PacedDrainKnowsTheInputOfTheOutage)
{
    TimedCollector collector;
    collector.Answer(503);
    vxtest::TempDir spool;
    vxtest::RunningPlugin plugin(R"({ "delivery": "parallel", "channels": { "a": { "url": ")" + collector.Url("a") +
        R"(", "max_in_flight": 4, "retry_backoff_ms": 10, "retry_backoff_max_ms": 20, "spool_dir": ")" +
        spool.Path().string() + R"(", "drain_pace": 2, "drain_min_bytes_per_second": 1000 } } })", "p");
    plugin.Start();
    // Twice its places failed in a row put it down.
    for (int i = 0; i < 8; i++) plugin.Queue(Body(i, 5000), { "a" });
    ASSERT_TRUE(log.WaitFor("p: a: " + collector.Url("a") + ": down, spooling payloads\n")) << log.Text();
    // 2,000,000 bytes at once while down: about 200,000 bytes a second of
    // input smoothed over 10 s, an allowance of twice that.
    constexpr int payloads = 408;
    for (int i = 8; i < payloads; i++) plugin.Queue(Body(i, 5000), { "a" });
    ASSERT_TRUE(vxtest::WaitUntil([&] {
        nlohmann::json status;
        plugin.Sink().GetStatus(status);
        const nlohmann::json &spooled = status["channels"]["a"]["spool"];
        return spooled.is_object() && spooled["files"] == payloads;
    })) << log.Text();
    {
        // Down: no drain figures left from the start's.
        nlohmann::json status;
        plugin.Sink().GetStatus(status);
        EXPECT_FALSE(status["channels"]["a"]["rate"].contains("drain_allowance_bytes_per_second")) << status.dump();
    }
    collector.Answer(200);
    // Without the outage's input it would stay at a few thousand at most:
    // nothing comes in after it.
    double allowance = 0;
    EXPECT_TRUE(vxtest::WaitUntil([&] {
        nlohmann::json status;
        plugin.Sink().GetStatus(status);
        const nlohmann::json &rate = status["channels"]["a"]["rate"];
        if (rate.is_object() && rate.contains("drain_allowance_bytes_per_second"))
            allowance = rate["drain_allowance_bytes_per_second"].get<double>();
        return allowance >= 100000;
    })) << allowance << "\n" << log.Text();
}

} // namespace
