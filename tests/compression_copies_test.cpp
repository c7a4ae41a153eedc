// The copies of a payload that channels compress: made once per encoding
// and level, each decoding back, and the agent's gzip never compressed again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compression_support.h"
#include "delivery_support.h"
#include "test_support.h"
#include "transfer/body_compression.h"

using namespace vxtest;
using namespace std::chrono_literals;

namespace {

using namespace vxtest::compression;

// Two channels at the same encoding and level get the very same copy; a
// level or an encoding of its own makes another, once; each decodes back.
TEST(CompressionCopies, MadeOncePerEncodingAndLevel)
{
    const std::string text = Body(3, 50000);
    auto payload = MakePayload(text);
    htsChannelConfig gzip_a = MakeChannel("a", "http://127.0.0.1:1/");
    gzip_a.compression = htsCompression::Gzip;
    htsChannelConfig gzip_b = gzip_a;
    gzip_b.channel = "b";
    gzip_b.compression_level = 6; // the default, named
    htsChannelConfig gzip_1 = gzip_a;
    gzip_1.compression_level = 1;
    htsChannelConfig zstd = gzip_a;
    zstd.compression = htsCompression::Zstd;
    htsChannelConfig plain = MakeChannel("p", "http://127.0.0.1:1/");

    htsBodyCompressor compressor;
    htsPayloadBodies bodies;
    const htsPostBody a = bodies.For("t", gzip_a, *payload, compressor);
    const htsPostBody b = bodies.For("t", gzip_b, *payload, compressor);
    const htsPostBody one = bodies.For("t", gzip_1, *payload, compressor);
    const htsPostBody z = bodies.For("t", zstd, *payload, compressor);
    const htsPostBody own = bodies.For("t", plain, *payload, compressor);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.length, b.length);
    EXPECT_NE(one.data, a.data);
    EXPECT_EQ(bodies.For("t", zstd, *payload, compressor).data, z.data);
    EXPECT_EQ(own.data, payload->data.get());
    EXPECT_EQ(own.applied, htsCompression::None);

    auto bytes = [](const htsPostBody &body) {
        const auto *p = static_cast<const uint8_t *>(body.data);
        return std::vector<uint8_t>(p, p + body.length);
    };
    EXPECT_EQ(a.applied, htsCompression::Gzip);
    EXPECT_EQ(z.applied, htsCompression::Zstd);
    EXPECT_EQ(Gunzip(bytes(a)), text);
    EXPECT_EQ(Gunzip(bytes(one)), text);
    EXPECT_EQ(Unzstd(bytes(z)), text);
    EXPECT_LT(a.length, text.size() / 2);

    // The agent's gzip is never compressed again, whatever the channel asks.
    auto flagged = MakePayload(Gzip(text), vxPlugin::FORMAT_JSON | vxPlugin::COMPRESS_GZIP);
    htsPayloadBodies flagged_bodies;
    const htsPostBody as_is = flagged_bodies.For("t", zstd, *flagged, compressor);
    EXPECT_EQ(as_is.data, flagged->data.get());
    EXPECT_EQ(as_is.applied, htsCompression::None);
}

} // namespace
