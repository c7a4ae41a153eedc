// vxsink's views of the plug-in's status: --check, --status, SIGUSR1, and
// the first configuration load that every run waits for.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "loopback_server.h"
#include "test_support.h"

#ifdef VX_VXSINK_PATH

using namespace std::chrono_literals;

namespace {

class VxsinkStatus : public testing::Test
{
protected:
    std::string Config(const std::string &text) { return dir.Write("sink.json", text); }

    // vxsink with the built plug-in, the configuration and `args`, its
    // standard output going to a file (Stdout()).
    std::unique_ptr<vxtest::ChildProcess> Start(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = { "/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", StdoutPath(),
            VX_VXSINK_PATH, "--plugin", VX_PLUGIN_PATH, "--config", (dir.Path() / "sink.json").string() };
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<vxtest::ChildProcess>(argv);
    }

    std::string StdoutPath() const { return (dir.Path() / "stdout.txt").string(); }
    std::string Stdout() const
    {
        std::ifstream in(StdoutPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    vxtest::TempDir dir;
};

TEST_F(VxsinkStatus, CheckPrintsTheChannelsAsLoadedWithoutSecrets)
{
    vxtest::HttpServer server;
    server.Start();
    const std::string file = Config(R"({ "timeout_connect": 7, "channels": {
        "b": { "url": "http://user:pa55word@127.0.0.1:9/in/${site}", "timeout_transfer": 0,
               "headers": { "X-Key": "header-secret", "Authorization": "Bearer token-secret" },
               "tls_client_key_password": "key-secret", "proxy": "http://p:proxy-secret@127.0.0.1:3128" },
        "a": { "url": "https://127.0.0.1:9/a", "tls_min_version": "1.3", "success_codes": [202, 200] },
        "off": { "enable": false } } })");

    auto sink = Start({ "--check", "--var", "site=lab" });
    sink->CloseInput();
    ASSERT_EQ(sink->Wait(), 0) << sink->Stderr();
    const std::string out = Stdout();
    EXPECT_EQ(out,
        file + ": loaded, 2 channels, 2 warnings\n"
               "channel a\n"
               "  url: https://127.0.0.1:9/a\n"
               "  connection_max_age_ms: 0\n"
               "  connection_max_requests: 0\n"
               "  fallback_urls: (none)\n"
               "  headers: (none)\n"
               "  max_backlog_bytes: 67108864\n"
               "  max_in_flight: 1\n"
               "  max_in_flight_limit: 64\n"
               "  retries: 0\n"
               "  retry_backoff_max_ms: 30000\n"
               "  retry_backoff_ms: 500\n"
               "  spool_drain: true\n"
               "  spool_max_bytes: 1073741824\n"
               "  success_codes: 200, 202\n"
               "  timeout_connect: 7 s\n"
               "  timeout_transfer: 300 s\n"
               "  tls_min_version: 1.3\n"
               "  tls_verify: true\n"
               "  tls_version1: false\n"
               "channel b\n"
               "  url: http://user:***@127.0.0.1:9/in/lab\n"
               "  connection_max_age_ms: 0\n"
               "  connection_max_requests: 0\n"
               "  fallback_urls: (none)\n"
               "  headers: Authorization, X-Key\n"
               "  max_backlog_bytes: 67108864\n"
               "  max_in_flight: 1\n"
               "  max_in_flight_limit: 64\n"
               "  proxy: http://p:***@127.0.0.1:3128\n"
               "  retries: 0\n"
               "  retry_backoff_max_ms: 30000\n"
               "  retry_backoff_ms: 500\n"
               "  spool_drain: true\n"
               "  spool_max_bytes: 1073741824\n"
               "  success_codes: 200\n"
               "  timeout_connect: 7 s\n"
               "  timeout_transfer: 0 (no limit)\n"
               "  tls_client_key_password: ***\n"
               "  tls_verify: true\n"
               "  tls_version1: false\n"
               "warning: channel \"b\": the Authorization header is sent in clear text over http://\n"
               "warning: channel \"b\": timeout_transfer is 0: no time limit for a post\n");
    for (const char *secret : { "pa55word", "header-secret", "token-secret", "key-secret", "proxy-secret" }) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(sink->Stderr().find(secret), std::string::npos) << secret;
    }
    // Nothing was sent.
    EXPECT_EQ(server.RequestCount(), 0u);
}

// The caps and the drain's pace show where set, and nowhere else: a
// channel that sets a cap back to 0 shows as a file without them.
TEST_F(VxsinkStatus, CheckShowsRateCapsOnlyWhereSet)
{
    const std::string spool = (dir.Path() / "spool").string();
    const std::string file = Config(R"({ "delivery": "parallel", "link_max_bytes_per_second": 10000000,
        "max_posts_per_second": 0.5, "channels": {
        "capped": { "url": "http://127.0.0.1:9/c", "max_bytes_per_second": 1048576, "drain_pace": 2,
                    "spool_dir": ")" + spool + R"(" },
        "plain": { "url": "http://127.0.0.1:9/p", "max_posts_per_second": 0 } } })");

    auto sink = Start({ "--check" });
    sink->CloseInput();
    ASSERT_EQ(sink->Wait(), 0) << sink->Stderr();
    const std::string common_head = "  connection_max_age_ms: 0\n"
                                    "  connection_max_requests: 0\n";
    const std::string common_middle = "  fallback_urls: (none)\n"
                                      "  headers: (none)\n"
                                      "  max_backlog_bytes: 67108864\n";
    const std::string common_tail = "  retries: 0\n"
                                    "  retry_backoff_max_ms: 30000\n"
                                    "  retry_backoff_ms: 500\n";
    const std::string settings_tail = "  spool_drain: true\n"
                                      "  spool_max_bytes: 1073741824\n"
                                      "  success_codes: 200\n"
                                      "  timeout_connect: 30 s\n"
                                      "  timeout_transfer: 300 s\n"
                                      "  tls_verify: true\n"
                                      "  tls_version1: false\n";
    EXPECT_EQ(Stdout(),
        file + ": loaded, 2 channels, 0 warnings\n"
               "link_max_bytes_per_second: 10000000\n"
               "channel capped\n"
               "  url: http://127.0.0.1:9/c\n" +
            common_head +
            "  drain_min_bytes_per_second: 65536\n"
            "  drain_pace: 2.0\n" +
            common_middle +
            "  max_bytes_per_second: 1048576\n"
            "  max_in_flight: 1\n"
            "  max_in_flight_limit: 64\n"
            "  max_posts_per_second: 0.5\n" +
            common_tail + "  spool_dir: " + spool + "\n" + settings_tail +
            "channel plain\n"
            "  url: http://127.0.0.1:9/p\n" +
            common_head + common_middle +
            "  max_in_flight: 1\n"
            "  max_in_flight_limit: 64\n" +
            common_tail + settings_tail);
}

TEST_F(VxsinkStatus, CheckFailsWithTheLoadersText)
{
    struct Case {
        const char *name;
        std::string text; // empty: no file at all
        std::string reason;
    };
    const std::string path = (dir.Path() / "sink.json").string();
    const std::vector<Case> cases = {
        { "syntax", "{ \"channels\": ", "http: error loading configuration: " + path + ": JSON exception: " },
        { "no_url", "{ \"channels\": { \"a\": {} } }", "http: required parameter missing: url\n" },
        { "bad_value", "{ \"tls_min_version\": \"1.1\" }", "http: invalid value for tls_min_version: \"1.1\"\n" },
        { "missing", "", "http: error opening configuration: " + path + "\n" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (!c.text.empty()) Config(c.text);
        auto sink = Start({ "--check" });
        sink->CloseInput();
        EXPECT_EQ(sink->Wait(), 1) << sink->Stderr();
        const std::string out = Stdout();
        EXPECT_EQ(out.rfind(path + ": not loaded: " + c.reason, 0), 0u) << out;
        // The plug-in's own line, as any load failure logs it.
        EXPECT_EQ(sink->StderrCount("http: configuration not loaded: " + c.reason), 1u) << sink->Stderr();
    }
}

// Input can end before the plug-in has read its file; the run still waits
// for that first load, so a broken file shows every time.
TEST_F(VxsinkStatus, RunsWithoutInputAlwaysReportTheFirstLoad)
{
    Config("{ \"channels\": { \"a\": { } } }");
    for (int run = 0; run < 10; run++) {
        SCOPED_TRACE(run);
        auto sink = Start({ "--channel", "a", "--debug" });
        sink->CloseInput();
        EXPECT_EQ(sink->Wait(), 0) << sink->Stderr();
        EXPECT_EQ(sink->StderrCount("http: Loading configuration: "), 1u) << sink->Stderr();
        EXPECT_EQ(sink->StderrCount("http: configuration not loaded: http: required parameter missing: url\n"), 1u)
            << sink->Stderr();
    }
}

TEST_F(VxsinkStatus, StatusAtTheEndCountsWhatWasPosted)
{
    vxtest::HttpServer server;
    server.Server().Post("/busy", server.Recording([](const httplib::Request &, httplib::Response &res) {
        res.status = 503;
    }));
    server.Start();
    Config("{ \"channels\": { \"ok\": { \"url\": \"" + server.Url("/ok") + "\" }, \"busy\": { \"url\": \"" +
        server.Url("/busy") + "\" } } }");

    auto sink = Start({ "--channel", "ok", "--channel", "busy", "--status" });
    sink->Write("{\"n\":1}\n{\"n\":22}\n\n{\"n\":333}\n");
    sink->CloseInput();
    ASSERT_EQ(sink->Wait(), 0) << sink->Stderr();
    nlohmann::json status;
    ASSERT_NO_THROW(status = nlohmann::json::parse(Stdout())) << Stdout();
    EXPECT_EQ(status["configuration"]["loads"], 1);
    EXPECT_EQ(status["channels"]["ok"]["posts"], 3);
    EXPECT_EQ(status["channels"]["ok"]["succeeded"], 3);
    EXPECT_EQ(status["channels"]["ok"]["body_bytes"], 7 + 8 + 9);
    EXPECT_EQ(status["channels"]["busy"]["answers"], nlohmann::json({ { "503", 3 } }));
    EXPECT_EQ(server.RequestCount(), 6u);
}

// SIGUSR1 prints the table while lines are still coming, from vxsink's main
// thread while the plug-in posts.
TEST_F(VxsinkStatus, UserSignalPrintsTheTableMidStream)
{
    vxtest::HttpServer server;
    server.Start();
    Config("{ \"channels\": { \"ok\": { \"url\": \"" + server.Url("/ok") + "\" } } }");
    const std::string heading = "http: vornix-sink-http 1.2.5, serial delivery\n";

    // The server counts a request before its answer is back and recorded:
    // signals until a table shows `row`, a bounded number of times.
    auto table_shows = [&](vxtest::ChildProcess &sink, const std::string &row) {
        for (int i = 0; i < 50; i++) {
            const size_t tables = sink.StderrCount(heading);
            sink.Signal(SIGUSR1);
            if (!sink.WaitForStderr(heading, tables + 1)) return false;
            if (sink.WaitForStderr(row, 1, 100ms)) return true;
        }
        return false;
    };

    auto sink = Start({ "--channel", "ok" });
    ASSERT_TRUE(sink->Write("{\"n\":1}\n{\"n\":2}\n"));
    ASSERT_TRUE(server.WaitForRequests(2)) << sink->Stderr();
    ASSERT_TRUE(table_shows(*sink, "http: ok           2   2  -              -       14 B ")) << sink->Stderr();
    EXPECT_NE(sink->Stderr().find("http: channel  posts  ok  other answers  errors"), std::string::npos);

    // Still running: more lines are posted, and a later signal counts them.
    ASSERT_TRUE(sink->Write("{\"n\":3}\n"));
    ASSERT_TRUE(server.WaitForRequests(3)) << sink->Stderr();
    ASSERT_TRUE(table_shows(*sink, "http: ok           3   3  -              -       21 B ")) << sink->Stderr();
    sink->CloseInput();
    EXPECT_EQ(sink->Wait(), 0) << sink->Stderr();
    EXPECT_EQ(Stdout(), "");
}

// Lines point into the blocks input is read into: a line that runs past the
// end of a block, or is longer than a whole block, still arrives whole.
TEST_F(VxsinkStatus, LinesAcrossReadBlocksArriveWhole)
{
    vxtest::HttpServer server;
    server.Start();
    Config("{ \"channels\": { \"a\": { \"url\": \"" + server.Url("/a") + "\" } } }");
    std::vector<std::string> lines;
    for (size_t size : { size_t(700) << 10, size_t(2500) << 10, size_t(10), size_t(900) << 10 }) {
        std::string line(size, 'x');
        for (size_t i = 0; i < size; i += 4093) line[i] = static_cast<char>('a' + lines.size() + i % 13);
        lines.push_back(line);
    }
    auto sink = Start({ "--channel", "a" });
    for (const std::string &line : lines) ASSERT_TRUE(sink->Write(line + "\n"));
    sink->CloseInput();
    ASSERT_EQ(sink->Wait(), 0) << sink->Stderr();
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++) EXPECT_TRUE(got[i].body == lines[i]) << "line " << i + 1;
}

} // namespace

#endif
