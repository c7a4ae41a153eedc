// The engine's drain against a spool whose answers the test scripts one by
// one: exact interleavings of reads, hand-backs, refused puts and a stop,
// each of which once lost or stranded a payload, against a real collector on
// loopback.
#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel_delivery.h"
#include "loopback_server.h"
#include "scripted_spool.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vxtest::SpoolScript;

// A collector that answers every post with the status the test sets (200
// until then), optionally after a delay.
class ScriptedCollector
{
public:
    ScriptedCollector()
    {
        server.Server().Post("/", server.Recording([this](const httplib::Request &, httplib::Response &res) {
            const int delay = delay_ms.load();
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            res.status = status.load();
            res.set_content("{}", "application/json");
        }));
        server.Start();
    }

    vxtest::HttpServer server;
    std::atomic<int> status{ 200 };
    std::atomic<int> delay_ms{ 0 };
};

// The engine on the test's own thread, with one channel "c" that drains a
// scripted spool.
class ScriptedEngine
{
public:
    explicit ScriptedEngine(const std::string &url, uint32_t retries = 0, uint32_t max_in_flight = 1)
        : script(std::make_shared<SpoolScript>()),
          engine(tag, stop, {}, std::make_unique<vxtest::ScriptedSpool>(script))
    {
        htsChannelConfig record;
        record.channel = "c";
        record.url = url;
        record.retries = retries;
        record.retry_backoff_ms = 1;
        record.retry_backoff_max_ms = 1;
        record.max_in_flight = max_in_flight;
        record.spool_dir = "/nonexistent/scripted";
        record.spool_drain = true;
        engine.Configure({ { "c", record } });
    }

    ~ScriptedEngine()
    {
        stop.store(true);
        engine.Stop();
    }

    // Runs the engine until `done` holds, at most 10 s.
    bool RunUntil(const std::function<bool()> &done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            engine.Perform();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            engine.Arm();
            engine.Wait(5);
        }
    }

    // Runs the engine for a while, for what must not happen.
    void RunFor(std::chrono::milliseconds span)
    {
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            engine.Perform();
            engine.Arm();
            engine.Wait(5);
        }
    }

    htsChannelState State() const
    {
        const auto states = engine.ChannelStates();
        auto it = states.find("c");
        return it == states.end() ? htsChannelState::up : it->second;
    }

    vxtest::GlobalConfigScope global; // the engine reads the agent's flags
    const std::string tag = "t";      // the engine keeps a reference
    std::atomic<bool> stop{ false };
    std::shared_ptr<SpoolScript> script;
    htsParallelDelivery engine;
};

// A read that is out while a payload goes back to its file cannot say the
// folder is empty: that read may have passed over the file. And a payload
// handed back after an empty answer makes the folder unread again. Either
// way the engine reads again and the payload goes, with one place (where the
// payload must stay first in line) or several.
TEST(EngineSpoolScript, PayloadHandedBackAroundAnEmptyAnswerIsReadAgain)
{
    for (const uint32_t places : { 1u, 4u })
    for (const bool answer_before_failure : { false, true }) {
        SCOPED_TRACE(std::to_string(places) + " places, " +
            (answer_before_failure ? "empty answer, then the failure" : "failure, then the empty answer"));
        vxtest::LogCapture log;
        ScriptedCollector collector;
        collector.status = 503;
        collector.delay_ms = 200;
        ScriptedEngine run(collector.server.Url("/"), /*retries=*/0, places);
        auto &script = *run.script;

        ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 1; })) << "the start reads the folder";
        script.Answer({ "p1" });
        // The payload goes out, and with few left a second read is asked.
        ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 2; }));
        ASSERT_EQ(collector.server.RequestCount(), 0u);
        if (answer_before_failure) {
            script.Answer({});
            run.RunFor(20ms);
        }
        ASSERT_TRUE(run.RunUntil([&] { return script.Count(script.released, "file-p1") == 1; }))
            << "the failed post hands its payload back";
        if (!answer_before_failure) script.Answer({});
        ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 3; })) << "the folder is read again";
        collector.status = 200;
        collector.delay_ms = 0;
        script.Answer({ "p1" });
        ASSERT_TRUE(run.RunUntil([&] { return script.Count(script.delivered, "file-p1") == 1; }));
    }
}

// Three posts failed in a row put a channel with one place down, not two
// and not four: the third failure spools the payload and says so.
TEST(EngineSpoolScript, ThirdFailureInARowGoesDown)
{
    vxtest::LogCapture log;
    ScriptedCollector collector;
    collector.status = 503;
    ScriptedEngine run(collector.server.Url("/"), /*retries=*/5);
    auto &script = *run.script;
    ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 1; }));
    script.Answer({});
    ASSERT_TRUE(run.RunUntil([&] { return run.State() == htsChannelState::up; }));

    run.engine.Offer(vxtest::MakePayload("live"));
    ASSERT_TRUE(run.RunUntil([&] { return !script.puts.empty(); }));
    EXPECT_EQ(collector.server.RequestCount(), 3u);
    EXPECT_EQ(log.Count("down, spooling payloads"), 1u);
    EXPECT_EQ(script.puts.front().body, "live");
    EXPECT_TRUE(htsIsDown(run.State()));
}

// A payload read back and refused for good is kept as rejected in its own
// file, in one step of the spool's. When the spool cannot rewrite the file,
// it stays as it was and the payload is read again, whether the failure comes
// before or after the empty answer of a read that was out: never lost, never
// spooled twice, never left unread.
TEST(EngineSpoolScript, FailedRejectLeavesThePayloadToBeReadAgain)
{
    for (const bool answer_before_failure : { false, true }) {
        SCOPED_TRACE(answer_before_failure ? "empty answer, then the failure" : "failure, then the empty answer");
        vxtest::LogCapture log;
        ScriptedCollector collector;
        collector.status = 400;
        collector.delay_ms = 200;
        ScriptedEngine run(collector.server.Url("/"));
        auto &script = *run.script;
        script.fail_rejects = true;
        ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 1; }));
        script.Answer({ "p1" });
        ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 2; })) << "the payload is posted";
        if (answer_before_failure) {
            script.Answer({});
            run.RunFor(20ms);
        }
        ASSERT_TRUE(run.RunUntil([&] { return script.Count(script.rejected, "file-p1") == 1; }));
        if (!answer_before_failure) script.Answer({});
        ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 3; })) << "the folder is read again";
        EXPECT_EQ(script.Count(script.delivered, "file-p1"), 0u) << "its file stays";
        EXPECT_TRUE(script.puts.empty()) << "no copy beside its file";

        // Rewritten the next time, and nothing else done with its file.
        script.fail_rejects = false;
        collector.delay_ms = 0;
        script.Answer({ "p1" });
        ASSERT_TRUE(run.RunUntil([&] { return script.Count(script.rejected, "file-p1") == 2; }));
        run.RunFor(50ms);
        EXPECT_EQ(script.Count(script.delivered, "file-p1"), 0u);
        EXPECT_EQ(script.Count(script.released, "file-p1"), 0u);
        EXPECT_TRUE(script.puts.empty());
    }
}

// A stop cuts off a post of a payload read back from the spool: it stays in
// its own file, and no second copy is spooled beside it.
TEST(EngineSpoolScript, StopKeepsADrainedPayloadInItsFileOnly)
{
    vxtest::LogCapture log;
    ScriptedCollector collector;
    collector.delay_ms = 1500;
    auto run = std::make_unique<ScriptedEngine>(collector.server.Url("/"));
    auto script = run->script;
    ASSERT_TRUE(run->RunUntil([&] { return script->reads.size() == 1; }));
    script->Answer({ "p1" });
    ASSERT_TRUE(run->RunUntil([&] { return script->reads.size() == 2; })) << "the payload is posted";
    run->RunFor(300ms);
    run.reset(); // stops
    EXPECT_EQ(script->Count(script->released, "file-p1"), 1u);
    EXPECT_EQ(script->Count(script->delivered, "file-p1"), 0u);
    for (const auto &put : script->puts) EXPECT_NE(put.body, "p1") << "spooled twice";
}

// A put taken, then its batch lost (a full folder): the reads that follow
// find nothing, and the channel settles up rather than reading for ever.
TEST(EngineSpoolScript, LostBatchLetsTheChannelSettle)
{
    vxtest::LogCapture log;
    ScriptedCollector collector;
    ScriptedEngine run(collector.server.Url("/"));
    auto &script = *run.script;
    ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 1; }));
    // Live payloads queue behind the files not read yet, one place.
    run.engine.Offer(vxtest::MakePayload("live"));
    run.RunFor(20ms);
    ASSERT_EQ(script.puts.size(), 1u) << "behind spooled payloads";
    // The first read was asked before that put: its empty answer is stale.
    script.Answer({});
    ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 2; }));
    EXPECT_EQ(run.State(), htsChannelState::draining);
    // The put's batch was lost: nothing is found, and that answer is current.
    script.Answer({});
    ASSERT_TRUE(run.RunUntil([&] { return run.State() == htsChannelState::up; }));
    run.RunFor(50ms);
    EXPECT_EQ(script.reads.size(), 2u);
}

// A read asked after a put whose batch was lost, then another put written
// before that read's empty answer: the answer is stale for the second put,
// which is read again and sent; the channel does not settle with it on disk.
TEST(EngineSpoolScript, PayloadWrittenAfterALostOneIsReadAgain)
{
    vxtest::LogCapture log;
    ScriptedCollector collector;
    ScriptedEngine run(collector.server.Url("/"));
    auto &script = *run.script;
    ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 1; }));
    run.engine.Offer(vxtest::MakePayload("lost"));
    run.RunFor(20ms);
    ASSERT_EQ(script.puts.size(), 1u) << "behind spooled payloads";
    script.Answer({}); // asked before the put: stale
    ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 2; }));
    // "lost" went with its batch; "kept" is written before the second read
    // answers, and that read was asked before it.
    run.engine.Offer(vxtest::MakePayload("kept"));
    run.RunFor(20ms);
    ASSERT_EQ(script.puts.size(), 2u);
    script.Answer({});
    ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 3; })) << "the folder is read again";
    EXPECT_EQ(run.State(), htsChannelState::draining);
    script.Answer({ "kept" });
    ASSERT_TRUE(run.RunUntil([&] { return script.Count(script.delivered, "file-kept") == 1; }));
    ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 4; }));
    script.Answer({});
    ASSERT_TRUE(run.RunUntil([&] { return run.State() == htsChannelState::up; }));
}

// Live payloads queued behind spooled ones in order that the folder hands
// back (it is full) are posted from memory, in the order they came, and the
// folder, refusing now, is not offered the payloads after them: order yields,
// nothing is lost, and nothing says the spool dropped anything.
TEST(EngineSpoolScript, PayloadsHandedBackByTheSpoolArePosted)
{
    vxtest::LogCapture log;
    ScriptedCollector collector;
    ScriptedEngine run(collector.server.Url("/"));
    auto &script = *run.script;
    script.return_puts = true;
    ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 1; }));
    for (const char *body : { "live1", "live2", "live3" }) run.engine.Offer(vxtest::MakePayload(body));
    run.RunFor(20ms);
    ASSERT_EQ(script.puts.size(), 3u) << "behind spooled payloads";
    for (const auto &put : script.puts) EXPECT_TRUE(put.return_if_refused);
    EXPECT_EQ(collector.server.RequestCount(), 0u);

    script.refuses = true;
    script.HandBack();
    ASSERT_TRUE(run.RunUntil([&] { return collector.server.RequestCount() >= 1; }));
    run.engine.Offer(vxtest::MakePayload("live4"));
    ASSERT_TRUE(run.RunUntil([&] { return collector.server.RequestCount() == 4; }));
    std::vector<std::string> bodies;
    for (const auto &r : collector.server.Requests()) bodies.push_back(r.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{ "live1", "live2", "live3", "live4" }));
    EXPECT_EQ(script.puts.size(), 3u) << "the refusing folder is not offered more";
    EXPECT_EQ(log.Count("dropping"), 0u) << log.Text();
}

// One place: a payload read back that fails goes back to its file and stays
// first in line. The payloads read after it wait on disk, and a read that
// was out while it was handed out (its answer may pass over the older file,
// whenever it comes) is read again; after three failures the channel is
// down and the failed probe is that payload too. Either way the collector
// gets it first, then the rest in order.
TEST(EngineSpoolScript, OnePlaceKeepsAFailedPayloadFirstInLine)
{
    const struct {
        const char *name;
        size_t failures;
        bool out_read_answers_first;
    } cases[] = {
        { "one failure, the read out answers after it", 1, false },
        { "one failure, the read out answers before it", 1, true },
        { "down, then a failed probe", 4, false },
    };
    const std::vector<std::string> files = { "p1", "p2", "p3", "p4" };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        ScriptedCollector collector;
        collector.status = 503;
        collector.delay_ms = 100;
        ScriptedEngine run(collector.server.Url("/"));
        auto &script = *run.script;
        ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 1; }));
        script.Answer({ "p1", "p2", "p3" });
        ASSERT_TRUE(run.RunUntil([&] { return script.reads.size() == 2; })) << "p1 goes, a read is out";
        // That read was listed while p1 to p3 were handed out: it finds p4.
        if (c.out_read_answers_first) {
            script.Answer({ "p4" });
            run.RunFor(20ms);
        }
        ASSERT_TRUE(run.RunUntil([&] { return script.Count(script.released, "file-p1") == 1; }));
        if (!c.out_read_answers_first) script.Answer({ "p4" });
        collector.delay_ms = 0;

        // From here each read finds the oldest files not handed out.
        std::map<std::string, size_t> handed = { { "p1", 1 }, { "p2", 1 }, { "p3", 1 }, { "p4", 1 } };
        auto out = [&](const std::string &body) {
            const std::string handle = "file-" + body;
            return handed[body] > script.Count(script.released, handle) + script.Count(script.delivered, handle);
        };
        ASSERT_TRUE(run.RunUntil([&] {
            if (collector.server.RequestCount() >= c.failures) collector.status = 200;
            if (script.reads.size() > script.Answered()) {
                std::vector<std::string> found;
                for (const std::string &body : files) {
                    if (found.size() >= script.reads[script.Answered()].max_payloads) break;
                    if (script.Count(script.delivered, "file-" + body) == 0 && !out(body)) found.push_back(body);
                }
                for (const std::string &body : found) handed[body]++;
                script.Answer(found);
            }
            return script.delivered.size() == files.size();
        })) << log.Text();
        std::vector<std::string> bodies;
        for (const auto &r : collector.server.Requests()) bodies.push_back(r.body);
        std::vector<std::string> expected(c.failures, "p1");
        expected.insert(expected.end(), files.begin(), files.end());
        EXPECT_EQ(bodies, expected);
        EXPECT_EQ(log.Count("down, spooling payloads"), c.failures >= 3 ? 1u : 0u);
    }
}

} // namespace
