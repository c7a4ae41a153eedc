// Bodies that real collectors decode back to the originals in both delivery
// modes (a decoding collector of our own in Python, VictoriaMetrics for
// gzip); a body the agent compressed goes out untouched.
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "compression_support.h"
#include "delivery_support.h"
#include "running_plugin.h"
#include "test_support.h"

using namespace vxtest;
using namespace std::chrono_literals;

namespace {

using namespace vxtest::compression;

// Parameterized on the delivery mode: true adds parallel delivery with up to four in flight
// through Mode(), false leaves the mode key out.
class CompressionDelivery : public PluginFixture<testing::TestWithParam<bool>> { };

// Bodies from a few bytes to a quarter of a MiB, at the default level and
// at one of the channel's own, all decode to what the agent queued, each
// once, with one Content-Encoding line.
TEST_P(CompressionDelivery, ZstdBodiesDecodeToTheOriginals)
{
    if (!HaveZstandard()) GTEST_SKIP() << "python3-zstandard not installed (scripts/setup installs it)";
    DecodingCollector collector;
    ASSERT_TRUE(collector.Started()) << collector.Said();
    // zstd is set at the top and inherited by both channels; z7 keeps the encoding but overrides
    // the level.
    RunningPlugin plugin("{ " + Mode(GetParam()) + R"("compression": "zstd", "channels": {
        "z": { "url": ")" + collector.Url("/z") + R"(" },
        "z7": { "url": ")" + collector.Url("/z7") + R"(", "compression_level": 7 } } })");
    plugin.Start();
    constexpr int payloads = 24;
    std::map<int, std::string> sent;
    for (int i = 0; i < payloads; i++) {
        // Sizes spread by i*i*997 modulo 256 KiB: i=0 gives 0, so only the JSON wrapper; i=16
        // gives 255232; i=17 wraps to 288133-262144=25989.
        sent[i] = Body(i, (static_cast<size_t>(i) * i * 997) % (256 * 1024));
        // Even ids are flagged as msgpack and odd ones as JSON, though every body is the same kind
        // of JSON text, so the format flag must not change how a channel compresses.
        plugin.Queue(sent[i], { "z", "z7" }, i % 2 ? vxPlugin::FORMAT_JSON : vxPlugin::FORMAT_MSGPACK);
    }
    // Each of the two channels gets every payload, so 48 records.
    ASSERT_TRUE(collector.WaitFor(2 * payloads)) << collector.Said();
    plugin.Terminate();

    std::map<std::string, std::set<int>> seen;
    for (const Received &r : collector.Requests()) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.encodings, std::vector<std::string>{ "zstd" });
        const int id = IdOf(r.body);
        ASSERT_TRUE(sent.count(id)) << r.body.substr(0, 40);
        EXPECT_TRUE(r.body == sent[id]) << "payload " << id << " decoded to " << r.body.size() << " bytes";
        // insert fails on a second copy of an id at the same path, catching a duplicate delivery.
        EXPECT_TRUE(seen[r.path].insert(id).second) << "payload " << id << " twice";
        // Half of each Body is random hex and half one repeated letter, so anything past 1000
        // bytes should shrink below three quarters; tiny bodies are spared, since framing can make
        // them grow.
        if (sent[id].size() > 1000) {
            EXPECT_LT(r.raw.size(), sent[id].size() * 3 / 4);
        }
    }
    EXPECT_EQ(seen["/z"].size(), static_cast<size_t>(payloads));
    EXPECT_EQ(seen["/z7"].size(), static_cast<size_t>(payloads));
    EXPECT_EQ(log.Count("cannot compress"), 0u) << log.Text();
    // Neither a compression failure nor an HTTP error may be logged.
    EXPECT_EQ(log.Count("HTTP: "), 0u) << log.Text();
}

// Two gzip channels at one level, a zstd channel and one without the key,
// with a payload the agent gzipped among plain ones: every channel gets
// every body decodable to the original, the agent's gzip byte for byte with
// one Content-Encoding line, the plain channel the bodies as they were; the
// figures count the bytes sent.
TEST_P(CompressionDelivery, ChannelsShareCopiesAndAgentGzipPassesUntouched)
{
    if (!HaveZstandard()) GTEST_SKIP() << "python3-zstandard not installed (scripts/setup installs it)";
    DecodingCollector collector;
    ASSERT_TRUE(collector.Started()) << collector.Said();
    // Level 4 at the top reaches a, b and z; p has no compression key and sends bodies as queued.
    RunningPlugin plugin("{ " + Mode(GetParam()) + R"("compression_level": 4, "channels": {
        "a": { "url": ")" + collector.Url("/a") + R"(", "compression": "gzip" },
        "b": { "url": ")" + collector.Url("/b") + R"(", "compression": "gzip" },
        "p": { "url": ")" + collector.Url("/p") + R"(" },
        "z": { "url": ")" + collector.Url("/z") + R"(", "compression": "zstd" } } })");
    plugin.Start();
    constexpr int payloads = 8;
    constexpr int flagged_id = 5;
    std::map<int, std::string> sent;
    std::string flagged;
    for (int i = 0; i < payloads; i++) {
        // Bodies from 2000 to 37000 bytes, 5000 apart.
        sent[i] = Body(i, 2000 + static_cast<size_t>(i) * 5000);
        if (i == flagged_id) {
            flagged = Gzip(sent[i]);
            // Payload 5 goes out as the test's own level-9 gzip with COMPRESS_GZIP set, to every
            // channel including p and z.
            plugin.Queue(flagged, { "a", "b", "p", "z" }, vxPlugin::FORMAT_JSON | vxPlugin::COMPRESS_GZIP);
        }
        else
            plugin.Queue(sent[i], { "a", "b", "p", "z" });
    }
    ASSERT_TRUE(collector.WaitFor(4 * payloads)) << collector.Said();
    nlohmann::json status;
    // The collector may record a request before the plugin counts its post, so the status is
    // polled until each channel shows all 8.
    ASSERT_TRUE(WaitUntil([&] {
        plugin.Sink().GetStatus(status);
        for (const char *c : { "a", "b", "p", "z" })
            if (status["channels"][c]["posts"] != payloads) return false;
        return true;
    }, 20s)) << status.dump();
    plugin.Terminate();

    const std::map<std::string, std::vector<std::string>> encoding_of = {
        { "/a", { "gzip" } }, { "/b", { "gzip" } }, { "/p", {} }, { "/z", { "zstd" } } };
    std::map<std::string, std::map<int, std::string>> raw_at;
    std::map<std::string, uint64_t> bytes_at;
    for (const Received &r : collector.Requests()) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.error, "");
        const int id = IdOf(r.body);
        ASSERT_TRUE(sent.count(id)) << r.body.substr(0, 40);
        EXPECT_TRUE(r.body == sent[id]) << "payload " << id;
        // The flagged payload arrives gzip-encoded at every path, byte for byte as queued, even at
        // the zstd and the plain channel.
        if (id == flagged_id) {
            EXPECT_EQ(r.encodings, std::vector<std::string>{ "gzip" });
            EXPECT_TRUE(r.raw == flagged) << "the agent's gzip was changed";
        }
        else
            EXPECT_EQ(r.encodings, encoding_of.at(r.path));
        EXPECT_TRUE(raw_at[r.path].emplace(id, r.raw).second) << "payload " << id << " twice";
        bytes_at[r.path] += r.raw.size();
    }
    for (const auto &[path, encodings] : encoding_of) EXPECT_EQ(raw_at[path].size(), static_cast<size_t>(payloads)) << path;
    // The same encoding and level: the same bytes at both.
    EXPECT_EQ(raw_at["/a"], raw_at["/b"]);
    for (const char *c : { "a", "b", "p", "z" }) {
        EXPECT_EQ(status["channels"][c]["succeeded"], payloads) << c;
        // body_bytes must equal the bytes on the wire, compressed where the channel compressed.
        EXPECT_EQ(status["channels"][c]["body_bytes"], bytes_at[std::string("/") + c]) << c;
    }
    // Gzip at level 4 must bring channel a under half the plain channel's total.
    EXPECT_LT(bytes_at["/a"], bytes_at["/p"] / 2);
    EXPECT_EQ(log.Count("cannot compress"), 0u) << log.Text();
}

// Cases are named parallel and serial after the boolean.
INSTANTIATE_TEST_SUITE_P(Modes, CompressionDelivery, testing::Bool(),
    [](const testing::TestParamInfo<bool> &info) { return info.param ? "parallel" : "serial"; });

constexpr const char *kVictoriaMetrics = "/usr/bin/victoria-metrics";

class CompressionVictoriaMetrics : public PluginFixture<testing::TestWithParam<bool>> { };

// JSON-line imports compressed by the channel in gzip: VictoriaMetrics
// decodes them by their Content-Encoding, and every series of every payload
// is there with its value.
TEST_P(CompressionVictoriaMetrics, GzipImportsArriveDecoded)
{
    // Skipped when the server binary is absent or not executable.
    if (access(kVictoriaMetrics, X_OK) != 0)
        GTEST_SKIP() << kVictoriaMetrics << " not installed (scripts/setup installs victoria-metrics)";
    TempDir data;
    const int port = UnusedLoopbackPort();
    // A server of its own on a free loopback port, its data in a temporary folder, logging errors
    // only.
    ChildProcess server({ kVictoriaMetrics, "-httpListenAddr=127.0.0.1:" + std::to_string(port),
        "-storageDataPath=" + (data.Path() / "vm").string(), "-retentionPeriod=1", "-loggerLevel=ERROR" });
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    // Polls /health until it answers 200, so the plugin starts only once the server is up.
    ASSERT_TRUE(WaitUntil([&] {
        auto answer = client.Get("/health");
        return answer && answer->status == 200;
    }, 30s)) << server.Stderr();

    // The import endpoint; 200 and 204 both count as success.
    RunningPlugin plugin("{ " + Mode(GetParam()) + R"("channels": {
        "vm": { "url": "http://127.0.0.1:)" + std::to_string(port) + R"(/api/v1/import",
                "compression": "gzip", "success_codes": [200, 204] } } })");
    plugin.Start();
    // Every sample carries the current time in milliseconds.
    const long long now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    constexpr int payloads = 20;
    constexpr int lines = 5;
    std::map<std::string, double> expected;
    for (int p = 0; p < payloads; p++) {
        std::string body;
        for (int l = 0; l < lines; l++) {
            const std::string id = std::to_string(p) + "-" + std::to_string(l);
            expected[id] = p * 10 + l;
            body += R"({"metric":{"__name__":"vx_compression_e2e","id":")" + id + R"("},"values":[)" +
                std::to_string(p * 10 + l) + R"(],"timestamps":[)" + std::to_string(now_ms) + "]}\n";
        }
        plugin.Queue(body, { "vm" });
    }
    nlohmann::json status;
    // Waits until all 20 posts are counted, then requires every one to have succeeded.
    ASSERT_TRUE(WaitUntil([&] {
        plugin.Sink().GetStatus(status);
        return status["channels"]["vm"]["posts"] == payloads;
    }, 30s)) << status.dump() << log.Text();
    EXPECT_EQ(status["channels"]["vm"]["succeeded"], payloads) << log.Text() << server.Stderr();
    plugin.Terminate();

    std::map<std::string, double> found;
    ASSERT_TRUE(WaitUntil([&] {
        // force_flush makes freshly imported rows visible to export; the query repeats until all
        // 100 series appear.
        client.Get("/internal/force_flush");
        auto answer = client.Get("/api/v1/export?match[]=vx_compression_e2e");
        if (!answer || answer->status != 200) return false;
        found.clear();
        std::istringstream in(answer->body);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            const nlohmann::json j = nlohmann::json::parse(line);
            // Each line of the export is one series; its first value is kept under its id.
            found[j["metric"]["id"].get<std::string>()] = j["values"].at(0).get<double>();
        }
        // Stops once enough series are found; the exact comparison after the loop catches extra
        // series or wrong values.
        return found.size() >= expected.size();
    }, 30s)) << found.size() << " series of " << expected.size() << "\n" << server.Stderr();
    EXPECT_EQ(found, expected);
    EXPECT_EQ(log.Count("cannot compress"), 0u) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Modes, CompressionVictoriaMetrics, testing::Bool(),
    [](const testing::TestParamInfo<bool> &info) { return info.param ? "parallel" : "serial"; });

} // namespace
