// vxsink with fewer descriptors than it has posts to make, beside a slow
// collector: the posts that find no descriptor for their socket wait for one
// rather than fail, so every payload arrives once, nothing is given up or
// spooled, and the cause is logged once per episode. Built with the
// sanitizers this run is also their check of that path (the waits, the
// spool it no longer needs, the payloads' tags).
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "loopback_server.h"
#include "test_support.h"

#ifdef VX_VXSINK_PATH

using namespace std::chrono_literals;

namespace {

constexpr int payload_count = 100;

// Answers each post a second after it came, on a thread of its own: the
// posts in flight hold their descriptors that long.
void AnswerAfterASecond(vxtest::RawHttpServer::Connection &c, const vxtest::RawHttpServer::Request &)
{
    const auto due = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < due && !c.Stopping()) std::this_thread::sleep_for(10ms);
    c.Write(vxtest::RawHttpServer::Ok());
}

size_t SpoolFiles(const std::string &dir)
{
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".spool") files++;
    return files;
}

struct Limit {
    const char *name;
    int limit;
    // Descriptors the agent holds at the top of its range before the
    // sink starts (opened while lower numbers were in use): the sink's
    // sockets get low numbers, yet those above are not free.
    int held_at_top;
};

// Each leaves the sink fewer sockets than posts: 64 about half as many, 90
// a few short, 64 with its top 16 taken about a third.
const Limit limits[] = {
    { "Of64", 64, 0 },
    { "Of90", 90, 0 },
    { "Of64TopHeld", 64, 16 },
};

class DescriptorLimit : public ::testing::TestWithParam<Limit>
{
};

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimit, ::testing::ValuesIn(limits),
    [](const auto &info) { return std::string(info.param.name); });

// The shell line that sets the limit, opens the held descriptors (left
// open across exec) and runs the sink in its place.
std::string LimitedStart(const Limit &l)
{
    std::string line = "ulimit -n " + std::to_string(l.limit);
    for (int fd = l.limit - l.held_at_top; fd < l.limit; fd++) line += " && exec " + std::to_string(fd) + "</dev/null";
    return line + " && exec \"$0\" \"$@\"";
}

TEST_P(DescriptorLimit, PostsWaitForDescriptorsAndEveryPayloadArrivesOnce)
{
    vxtest::RawHttpServer collector;
    collector.SetResponder(AnswerAfterASecond);
    collector.Start();

    vxtest::TempDir dir;
    const std::string spool = (dir.Path() / "spool").string();
    std::filesystem::create_directory(spool);
    const std::string conf = dir.Write("sink.json",
        "{ \"delivery\": \"parallel\", \"max_in_flight\": 100, \"retries\": 3, \"spool_dir\": \"" + spool +
            "\", \"channels\": { \"c\": { \"url\": \"" + collector.Url("/c") + "\" } } }");

    // bash for descriptor numbers past 9.
    vxtest::ChildProcess sink({ "/bin/bash", "-c", LimitedStart(GetParam()), VX_VXSINK_PATH, "--plugin",
        VX_PLUGIN_PATH, "--config", conf, "--channel", "c" });
    std::string input;
    for (int i = 0; i < payload_count; i++) input += "{\"id\":" + std::to_string(i) + "}\n";
    ASSERT_TRUE(sink.Write(input));
    sink.CloseInput();

    // Three to six rounds of a second each, in theory; the end of input
    // waits for the last answer.
    ASSERT_EQ(sink.Wait(60s), 0) << sink.Stderr();
    const std::string log = sink.Stderr();

    std::map<std::string, int> arrived;
    for (const auto &r : collector.Requests()) arrived[r.body]++;
    for (int i = 0; i < payload_count; i++)
        EXPECT_EQ(arrived["{\"id\":" + std::to_string(i) + "}"], 1) << "payload " << i << "\n" << log;
    EXPECT_EQ(collector.RequestCount(), static_cast<size_t>(payload_count)) << log;

    // The shortage did happen, and was told once per episode, each episode
    // closed by its end; no post was logged as failed, given up or spooled.
    const size_t episodes = sink.StderrCount("out of file descriptors: ");
    EXPECT_GE(episodes, 1u) << log;
    EXPECT_LE(episodes, 5u) << log;
    EXPECT_EQ(sink.StderrCount("file descriptors available again, "), episodes) << log;
    EXPECT_EQ(sink.StderrCount(" [7]\n"), 0u) << log;
    EXPECT_EQ(sink.StderrCount("giving up after"), 0u) << log;
    EXPECT_EQ(SpoolFiles(spool), 0u) << log;
}

} // namespace

#endif
