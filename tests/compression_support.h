#ifndef VX_COMPRESSION_SUPPORT_H
#define VX_COMPRESSION_SUPPORT_H

// What the tests of channel compression share: decoders that are
// independent of the unit under test, bodies that carry their id, and the
// decoding collector of tests/support/decoding_collector.py.
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "delivery_support.h"
#include "test_support.h"

namespace vxtest::compression {

using namespace std::chrono_literals;

inline std::string Gunzip(const std::vector<uint8_t> &bytes)
{
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    s.next_in = const_cast<Bytef *>(bytes.data());
    s.avail_in = static_cast<uInt>(bytes.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s, Z_FINISH);
    out.resize(s.total_out);
    inflateEnd(&s);
    return rc == Z_STREAM_END ? out : "<not gzip>";
}

inline std::string Unzstd(const std::vector<uint8_t> &bytes)
{
    std::string out(1 << 20, '\0');
    const size_t n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) return "<not zstd>";
    out.resize(n);
    return out;
}

inline std::string Gzip(const std::string &text)
{
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&s, text.size()), '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// A body of `size` bytes or so that begins with its id: random bytes as hex
// (compressible by half) and a run of one letter.
inline std::string Body(int id, size_t size)
{
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (char byte : BinaryBytes(size / 4, static_cast<uint32_t>(id) + 7)) {
        hex.push_back(digits[static_cast<uint8_t>(byte) >> 4]);
        hex.push_back(digits[static_cast<uint8_t>(byte) & 15]);
    }
    return "{\"id\":" + std::to_string(id) + ",\"data\":\"" + hex + "\",\"fill\":\"" +
        std::string(size / 2, static_cast<char>('a' + id % 26)) + "\"}";
}

inline int IdOf(const std::string &body)
{
    if (body.rfind("{\"id\":", 0) != 0) return -1;
    return std::atoi(body.c_str() + 6);
}

// What the decoding collector recorded of one request.
struct Received {
    std::string path;
    std::vector<std::string> encodings;
    std::string raw;
    std::string body;
    std::string error;
};

inline std::string FromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The collector of tests/support/decoding_collector.py, on a loopback port.
class DecodingCollector
{
public:
    DecodingCollector()
        : process({ "/usr/bin/python3", VX_SOURCE_DIR "/tests/support/decoding_collector.py" })
    {
    }

    // False when it did not come up.
    bool Started()
    {
        if (!process.WaitForStderr("port ", 1, 20s)) return false;
        const std::string said = process.Stderr();
        port = std::stoi(said.substr(said.find("port ") + 5));
        return true;
    }
    std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Each record's line ends with its "done": a count of them is a count
    // of whole lines.
    bool WaitFor(size_t requests) const { return process.WaitForStderr("\"done\": true}", requests, 60s); }
    std::string Said() const { return process.Stderr(); }

    std::vector<Received> Requests() const
    {
        std::vector<Received> found;
        std::istringstream lines(process.Stderr());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("{", 0) != 0 || line.find("\"done\": true}") == std::string::npos) continue;
            const nlohmann::json j = nlohmann::json::parse(line);
            Received r;
            r.path = j["path"];
            r.encodings = j["encodings"].get<std::vector<std::string>>();
            r.raw = FromHex(j["raw"]);
            if (!j["body"].is_null()) r.body = FromHex(j["body"]);
            if (!j["error"].is_null()) r.error = j["error"];
            found.push_back(std::move(r));
        }
        return found;
    }

private:
    ChildProcess process;
    int port = 0;
};

inline bool HaveZstandard() { return std::system("/usr/bin/python3 -c 'import zstandard' >/dev/null 2>&1") == 0; }

inline std::string Mode(bool parallel) { return parallel ? R"("delivery": "parallel", "max_in_flight": 4, )" : ""; }

} // namespace vxtest::compression

#endif
