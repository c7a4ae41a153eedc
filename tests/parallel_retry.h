#ifndef VX_PARALLEL_RETRY_H
#define VX_PARALLEL_RETRY_H

// What the tests of parallel delivery's retries and spool share: a collector
// that fails each payload on a script, the configuration text, and a fixture
// with the log captured.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "test_support.h"

namespace vxtest::retry {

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

inline std::string Channel(const std::string &name, const std::string &url, const std::string &extra = "")
{
    return "\"" + name + "\": { \"url\": \"" + url + "\", \"timeout_transfer\": 60" +
        (extra.empty() ? "" : ", " + extra) + " }";
}

inline std::string Config(const std::string &channels)
{
    return "{ \"delivery\": \"parallel\", \"channels\": { " + channels + " } }";
}

inline std::vector<std::string> Numbered(int from, int to)
{
    std::vector<std::string> bodies;
    for (int i = from; i < to; i++) bodies.push_back(std::to_string(i));
    return bodies;
}

inline std::string HttpLine(int code) { return "HTTP: " + std::to_string(code) + "\n"; }

class ParallelRetry : public testing::Test
{
protected:
    vxtest::LogCapture log;
    vxtest::GlobalConfigScope global;
};

} // namespace vxtest::retry

#endif
