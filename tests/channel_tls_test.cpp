// The TLS options of a channel over the one shared handle: private
// authorities, client certificates, minimum versions and pinned keys, each
// post carrying exactly its own channel's choices.
#include <gtest/gtest.h>

#include "channel_options.h"
#include "delivery_support.h"
#include "loopback_server.h"
#include "tls_fixtures.h"

namespace {

using namespace vxtest;
using namespace vxtest::options;

// --- Authorities -------------------------------------------------------------------------

TEST_F(ChannelOptions, PrivateAuthorityVerifiesOnlyWhereConfigured)
{
    const TlsMaterials &m = GetTlsMaterials();
    TlsServer server;
    server.Start();
    htsPlugin plugin(kTag, {});

    htsChannelConfig system = Channel("system", server.Url("/system"));
    htsChannelConfig by_file = Channel("by_file", server.Url("/file"), { { "tls_ca_file", m.ca_cert } });
    htsChannelConfig by_folder = Channel("by_folder", server.Url("/folder"), { { "tls_ca_path", m.ca_folder } });
    htsChannelConfig other = Channel("other", server.Url("/other"), { { "tls_ca_file", m.other_ca_cert } });

    // Each step follows one that used other authorities over the same handle,
    // with the verified connection still open.
    const struct {
        htsChannelConfig *channel;
        bool delivered;
    } steps[] = { { &system, false }, { &by_file, true }, { &system, false }, { &by_folder, true },
        { &other, false }, { &by_file, true }, { &other, false } };

    size_t delivered = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.channel->channel);
        if (s.delivered) {
            EXPECT_EQ(Post(plugin, *s.channel), Lines());
            delivered++;
        }
        else
            ExpectFailure(plugin, *s.channel, kPeerFailedVerification);
        EXPECT_EQ(server.RequestCount(), delivered);
    }
}

// --- Client certificates ----------------------------------------------------------------

TEST_F(ChannelOptions, ServerThatRequiresACertificate)
{
    const TlsMaterials &m = GetTlsMaterials();
    TlsServer server({ .client_cert = ClientCertMode::Required });
    server.Start();
    htsPlugin plugin(kTag, {});

    const json trust = { { "tls_ca_file", m.ca_cert } };
    json plain_key = trust;
    plain_key["tls_client_cert"] = m.client_cert;
    plain_key["tls_client_key"] = m.client_key;
    json encrypted_key = plain_key;
    encrypted_key["tls_client_key"] = m.client_key_encrypted;
    encrypted_key["tls_client_key_password"] = m.client_key_password;
    json wrong_password = encrypted_key;
    wrong_password["tls_client_key_password"] = "not-the-password";

    htsChannelConfig mutual = Channel("mutual", server.Url("/mutual"), plain_key);
    htsChannelConfig encrypted = Channel("encrypted", server.Url("/encrypted"), encrypted_key);
    htsChannelConfig wrong = Channel("wrong", server.Url("/wrong"), wrong_password);
    htsChannelConfig without = Channel("without", server.Url("/without"), trust);

    // libcurl's reuse key holds the certificate but not its key or the
    // key's password: a channel that names the same certificate with a key
    // it cannot unlock would ride on a connection of a channel that can. So
    // the refusal first, before any connection with that certificate.
    ExpectFailure(plugin, wrong, kSslCertProblem);
    EXPECT_EQ(Post(plugin, mutual), Lines());
    EXPECT_EQ(Post(plugin, encrypted), Lines());

    // The server refuses the handshake, which libcurl may notice while
    // connecting or at its first read: one failure line either way, and no
    // request.
    Lines lines = Post(plugin, without);
    ASSERT_EQ(lines.size(), 1u) << Dump(lines);
    const std::string prefix = "tag: without: " + without.url + ": ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];

    ASSERT_EQ(server.RequestCount(), 2u);
    for (const auto &r : server.Requests()) EXPECT_EQ(r.client_cn, m.client_cn) << r.path;
    EXPECT_EQ(Post(plugin, mutual), Lines());
}

// One channel's certificate never reaches another channel's server, nor
// rides along on a connection the other channel reuses.
TEST_F(ChannelOptions, ClientCertificateStaysWithItsChannel)
{
    const TlsMaterials &m = GetTlsMaterials();
    TlsServer shared({ .client_cert = ClientCertMode::Requested });
    TlsServer elsewhere({ .client_cert = ClientCertMode::Requested });
    shared.Start();
    elsewhere.Start();
    htsPlugin plugin(kTag, {});

    const json trust = { { "tls_ca_file", m.ca_cert } };
    json with_cert = trust;
    with_cert["tls_client_cert"] = m.client_cert;
    with_cert["tls_client_key"] = m.client_key;
    htsChannelConfig owner = Channel("owner", shared.Url("/owner"), with_cert);
    htsChannelConfig neighbour = Channel("neighbour", shared.Url("/neighbour"), trust);
    htsChannelConfig stranger = Channel("stranger", elsewhere.Url("/stranger"), trust);

    for (int round = 0; round < 3; round++) {
        for (htsChannelConfig *c : { &owner, &neighbour, &stranger }) {
            SCOPED_TRACE(c->channel);
            EXPECT_EQ(Post(plugin, *c), Lines());
        }
    }

    std::set<int> owner_ports, neighbour_ports;
    for (const auto &r : shared.Requests()) {
        SCOPED_TRACE(r.path);
        if (r.path == "/owner") {
            EXPECT_EQ(r.client_cn, m.client_cn);
            owner_ports.insert(r.remote_port);
        }
        else {
            EXPECT_EQ(r.client_cn, "");
            neighbour_ports.insert(r.remote_port);
        }
    }
    ASSERT_EQ(shared.RequestCount(), 6u);
    // Each channel keeps reusing its own connection; none is shared.
    EXPECT_EQ(owner_ports.size(), 1u);
    EXPECT_EQ(neighbour_ports.size(), 1u);
    EXPECT_NE(owner_ports, neighbour_ports);
    ASSERT_EQ(elsewhere.RequestCount(), 3u);
    for (const auto &r : elsewhere.Requests()) EXPECT_EQ(r.client_cn, "");
}

// Channels that trust through a file and through a folder reach the same
// server on connections of their own.
TEST_F(ChannelOptions, DifferentTlsSettingsNeverShareAConnection)
{
    const TlsMaterials &m = GetTlsMaterials();
    TlsServer server;
    server.Start();
    htsPlugin plugin(kTag, {});
    htsChannelConfig by_file = Channel("by_file", server.Url("/a"), { { "tls_ca_file", m.ca_cert } });
    htsChannelConfig by_file_too = Channel("by_file_too", server.Url("/b"), { { "tls_ca_file", m.ca_cert } });
    htsChannelConfig by_folder = Channel("by_folder", server.Url("/c"), { { "tls_ca_path", m.ca_folder } });

    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(Post(plugin, by_file), Lines());
        EXPECT_EQ(Post(plugin, by_file_too), Lines());
        EXPECT_EQ(Post(plugin, by_folder), Lines());
    }
    ASSERT_EQ(server.RequestCount(), 9u);
    // The same settings share one connection; different ones take another.
    EXPECT_EQ(server.Connections(), 2u);
}

// --- TLS versions and pins ------------------------------------------------------------------

TEST_F(ChannelOptions, MinimumTlsVersion)
{
    const TlsMaterials &m = GetTlsMaterials();
    TlsServer tls12({ .min_version = TLS1_2_VERSION, .max_version = TLS1_2_VERSION });
    TlsServer tls13({ .min_version = TLS1_3_VERSION, .max_version = TLS1_3_VERSION });
    tls12.Start();
    tls13.Start();
    htsPlugin plugin(kTag, {});

    const struct {
        const char *name;
        TlsServer *server;
        std::optional<const char *> min_version;
        bool version1;
        bool delivered;
    } cases[] = {
        { "1.2 server, no minimum", &tls12, std::nullopt, false, true },
        { "1.2 server, minimum 1.2", &tls12, "1.2", false, true },
        { "1.2 server, minimum 1.3", &tls12, "1.3", false, false },
        // Right after the refusal: the minimum went with its channel.
        { "1.2 server, no minimum again", &tls12, std::nullopt, false, true },
        // "tls_version1" asks for TLS 1.0 or later, never for the newest only.
        { "1.2 server, tls_version1", &tls12, std::nullopt, true, true },
        { "1.2 server, tls_version1 and minimum 1.3", &tls12, "1.3", true, false },
        { "1.3 server, minimum 1.2", &tls13, "1.2", false, true },
        { "1.3 server, minimum 1.3", &tls13, "1.3", false, true },
        { "1.3 server, tls_version1", &tls13, std::nullopt, true, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json options = { { "tls_ca_file", m.ca_cert }, { "tls_version1", c.version1 } };
        if (c.min_version) options["tls_min_version"] = *c.min_version;
        htsChannelConfig channel = Channel("c", c.server->Url("/v"), options);
        const size_t before = c.server->RequestCount();
        if (c.delivered)
            EXPECT_EQ(Post(plugin, channel), Lines());
        else
            ExpectFailure(plugin, channel, kSslConnectError);
        EXPECT_EQ(c.server->RequestCount(), before + (c.delivered ? 1 : 0));
    }
}

TEST_F(ChannelOptions, PinnedPublicKey)
{
    const TlsMaterials &m = GetTlsMaterials();
    TlsServer server;
    server.Start();
    htsPlugin plugin(kTag, {});

    const std::string other_pin = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    const struct {
        const char *name;
        std::string pin;
        bool delivered;
    } cases[] = {
        { "hash", m.server_pin, true },
        { "other hash", other_pin, false },
        { "file", m.server_public_key, true },
        { "either of two", other_pin + ";" + m.server_pin, true },
        { "none", "", true },
        { "other hash again", other_pin, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        htsChannelConfig channel =
            Channel("pinned", server.Url("/p"), { { "tls_ca_file", m.ca_cert }, { "tls_pinned_public_key", c.pin } });
        if (c.delivered)
            EXPECT_EQ(Post(plugin, channel), Lines());
        else
            ExpectFailure(plugin, channel, kPinMismatch);
    }
    EXPECT_EQ(server.RequestCount(), 4u);
}

} // namespace
