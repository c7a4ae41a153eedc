#ifndef VX_SPOOL_DRAIN_H
#define VX_SPOOL_DRAIN_H

// What the tests of a channel's spool drain share: a collector the test
// switches between up, down and refusing, the payloads' bodies, the
// configuration, and what the status and the folder show.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "spool/folder_lock.h"
#include "running_plugin.h"
#include "test_support.h"

namespace vxtest::drain {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxtest::RawHttpServer;

// A collector whose answer the test switches (200 up, 503 down, 401
// refusing), noting every post with its answer and its X-Payload-Id.
class Collector
{
public:
    struct Post {
        std::string body;
        std::string id;
        int answer;
    };

    Collector()
    {
        server.SetResponder([this](RawHttpServer::Connection &c, const RawHttpServer::Request &r) {
            std::string id;
            for (const std::string &line : r.HeaderLines())
                if (line.rfind("X-Payload-Id: ", 0) == 0) id = line.substr(14, line.find('\r') - 14);
            int code = answer.load();
            {
                std::lock_guard<std::mutex> guard(lock);
                if (code == 200 && random() % 1000 < fail_per_mille.load()) code = 503;
                posts.push_back({ r.body, id, code });
            }
            c.Write(code == 200 ? RawHttpServer::Ok()
                                : "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\n\r\n");
        });
        server.Start();
    }

    void Answer(int code) { answer.store(code); }
    // Answers 503 to this share of the posts it would take, picked at random.
    void FailShare(double share) { fail_per_mille.store(static_cast<unsigned>(share * 1000)); }
    std::string Url() const { return server.Url("/a"); }

    std::vector<Post> Posts() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return posts;
    }
    // Bodies answered 200, in the order they came.
    std::vector<std::string> Accepted() const
    {
        std::vector<std::string> bodies;
        for (const Post &p : Posts())
            if (p.answer == 200) bodies.push_back(p.body);
        return bodies;
    }
    bool WaitForAccepted(const std::set<std::string> &bodies, std::chrono::milliseconds timeout = 30s) const
    {
        return vxtest::WaitUntil([&] {
            const std::vector<std::string> got = Accepted();
            const std::set<std::string> distinct(got.begin(), got.end());
            return std::includes(distinct.begin(), distinct.end(), bodies.begin(), bodies.end());
        }, timeout);
    }

private:
    std::atomic<int> answer{ 200 };
    std::atomic<unsigned> fail_per_mille{ 0 };
    std::minstd_rand random{ 12345 };
    mutable std::mutex lock;
    std::vector<Post> posts;

public:
    RawHttpServer server;
};

inline std::string Body(int n)
{
    char text[16];
    snprintf(text, sizeof(text), "p%05d", n);
    return text;
}

inline std::set<std::string> Bodies(int from, int to)
{
    std::set<std::string> bodies;
    for (int i = from; i < to; i++) bodies.insert(Body(i));
    return bodies;
}

// Short back-offs keep the outage's probes quick.
inline std::string DrainConfig(const std::string &url, const fs::path &spool, const std::string &extra = "")
{
    return "{ \"delivery\": \"parallel\", \"channels\": { \"a\": { \"url\": \"" + url +
        "\", \"retries\": 1, \"retry_backoff_ms\": 10, \"retry_backoff_max_ms\": 50, \"spool_dir\": \"" +
        spool.string() + "\", \"headers\": { \"X-Payload-Id\": \"${payload_id}\" }" + extra + " } } }";
}

// Every payload's posts carry one id, and no two payloads share one: the
// form is 16 hex digits, a dash, 16 hex digits.
inline void ExpectOneIdPerPayload(const std::vector<Collector::Post> &posts)
{
    std::map<std::string, std::set<std::string>> ids_of;
    std::map<std::string, std::set<std::string>> bodies_of;
    for (const Collector::Post &p : posts) {
        ids_of[p.body].insert(p.id);
        bodies_of[p.id].insert(p.body);
    }
    for (const auto &[body, ids] : ids_of) {
        EXPECT_EQ(ids.size(), 1u) << body;
        const std::string &id = *ids.begin();
        EXPECT_EQ(id.size(), 33u) << body << " " << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    }
    for (const auto &[id, bodies] : bodies_of) EXPECT_EQ(bodies.size(), 1u) << id;
}

inline nlohmann::json ChannelStatus(vxtest::RunningPlugin &plugin)
{
    nlohmann::json status;
    plugin.Sink().GetStatus(status);
    return status["channels"]["a"];
}

// Nothing left to send: no spool file, no post waiting for its answer. The
// collector counts a payload before the plug-in has read the answer, and a
// stop keeps such a post on disk as not known to be delivered, so a test that
// stops and then finds the folder empty waits for this first.
inline bool Settled(vxtest::RunningPlugin &plugin)
{
    const nlohmann::json status = ChannelStatus(plugin);
    return status["spool"]["files"] == 0 && status["in_flight"] == 0 && status["backlog_payloads"] == 0;
}

inline size_t SpoolFileCount(const fs::path &dir)
{
    size_t count = 0;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".spool") count++;
    return count;
}

// The folder's names but its lock file, for a failure that finds something
// left in it.
inline std::string Listing(const fs::path &dir)
{
    std::string names;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename() != htsFolderLock::name) names += e.path().filename().string() + "\n";
    return names;
}

// The "id" of each whole spool file, by body. A file a kill cut in the
// middle of its write holds no payload: the next start moves it aside.
inline std::map<std::string, std::string> SpooledIds(const fs::path &dir)
{
    std::map<std::string, std::string> ids;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        const size_t eol = text.find('\n');
        if (eol == std::string::npos) continue;
        const nlohmann::json head = nlohmann::json::parse(text.substr(0, eol), nullptr, false);
        const std::string body = text.substr(eol + 1);
        if (head.is_object() && head.value("length", uint64_t(0)) == body.size())
            ids[body] = head.value("id", "");
    }
    return ids;
}

} // namespace vxtest::drain

#endif
