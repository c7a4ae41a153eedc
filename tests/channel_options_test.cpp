// The channel options beyond TLS: proxies, HTTP versions and success codes,
// each post carrying its own channel's choices, and no credential reaching
// the log or the trace.
#include <cstdlib>
#include <optional>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "channel_options.h"
#include "delivery_support.h"
#include "loopback_server.h"
#include "tls_fixtures.h"

namespace {

using namespace vxtest;
using namespace vxtest::options;

// --- Proxy ------------------------------------------------------------------------------

// Sets environment variables for its scope and puts the old values back.
class EnvironmentScope
{
public:
    EnvironmentScope(std::initializer_list<std::pair<const char *, const char *>> values)
    {
        for (const auto &[name, value] : values) {
            const char *old = getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~EnvironmentScope()
    {
        for (const auto &[name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    EnvironmentScope(const EnvironmentScope &) = delete;
    EnvironmentScope &operator=(const EnvironmentScope &) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

size_t Tunnels(const ConnectProxy &proxy, int port)
{
    size_t n = 0;
    for (const auto &head : proxy.Heads())
        if (head.rfind("CONNECT 127.0.0.1:" + std::to_string(port) + " ", 0) == 0) n++;
    return n;
}

TEST_F(ChannelOptions, ProxyPerChannelAndEmptyMeansDirect)
{
    const TlsMaterials &m = GetTlsMaterials();
    ConnectProxy proxy;
    proxy.Start();
    ConnectProxy environment_proxy;
    environment_proxy.Start();
    TlsServer server;
    server.Start();
    HttpServer plain;
    plain.Start();
    const std::string env_proxy = environment_proxy.Url();
    EnvironmentScope env({ { "http_proxy", env_proxy.c_str() }, { "HTTPS_PROXY", env_proxy.c_str() },
        { "https_proxy", nullptr }, { "all_proxy", nullptr }, { "ALL_PROXY", nullptr }, { "no_proxy", nullptr },
        { "NO_PROXY", nullptr } });
    htsPlugin plugin(kTag, {});

    const json trust = { { "tls_ca_file", m.ca_cert } };
    json via_proxy = trust;
    via_proxy["proxy"] = proxy.Url();
    json direct = trust;
    direct["proxy"] = "";
    htsChannelConfig proxied = Channel("proxied", server.Url("/proxied"), via_proxy);
    htsChannelConfig direct_tls = Channel("direct_tls", server.Url("/direct"), direct);
    htsChannelConfig direct_plain = Channel("direct_plain", plain.Url("/direct"), { { "proxy", "" } });
    htsChannelConfig from_environment = Channel("from_environment", server.Url("/env"), trust);

    for (int round = 0; round < 2; round++) {
        for (htsChannelConfig *c : { &proxied, &direct_tls, &direct_plain }) {
            SCOPED_TRACE(c->channel);
            EXPECT_EQ(Post(plugin, *c), Lines());
        }
    }
    // The tunnel stays open for the proxied channel; the direct channel never
    // rides in it.
    EXPECT_EQ(Tunnels(proxy, server.Port()), 1u);
    EXPECT_EQ(proxy.Heads().size(), 1u);
    EXPECT_TRUE(environment_proxy.Heads().empty());
    EXPECT_EQ(server.RequestCount(), 4u);
    EXPECT_EQ(server.Connections(), 2u);
    EXPECT_EQ(plain.RequestCount(), 2u);

    // Without the key, libcurl's own choice stands: the environment's proxy.
    EXPECT_EQ(Post(plugin, from_environment), Lines());
    EXPECT_EQ(Tunnels(environment_proxy, server.Port()), 1u);
    EXPECT_EQ(server.RequestCount(), 5u);
}

// --- HTTP version -----------------------------------------------------------------------

TEST_F(ChannelOptions, HttpVersionAskedForAndNotCarriedOver)
{
    RawHttpServer server;
    server.Start();
    htsPlugin plugin(kTag, {});
    htsChannelConfig prior = Channel("prior", server.Url("/prior"), { { "http_version", "2-prior-knowledge" } });
    htsChannelConfig one_one = Channel("one_one", server.Url("/one_one"), { { "http_version", "1.1" } });
    htsChannelConfig tls_only = Channel("tls_only", server.Url("/tls_only"), { { "http_version", "2" } });
    htsChannelConfig plain = Channel("plain", server.Url("/plain"));

    // The server speaks HTTP/1.1 only: the prior-knowledge post fails, but
    // its opening shows what was asked for.
    Lines lines = Post(plugin, prior);
    ASSERT_EQ(lines.size(), 1u) << Dump(lines);
    EXPECT_EQ(lines[0].rfind("tag: prior: " + prior.url + ": ", 0), 0u) << lines[0];
    EXPECT_EQ(Post(plugin, plain), Lines());
    EXPECT_EQ(Post(plugin, one_one), Lines());
    EXPECT_EQ(Post(plugin, tls_only), Lines());

    // What follows the HTTP/2 preface on its connection is no request; only
    // the first line of each connection and the posts count.
    std::vector<std::string> posts;
    for (const auto &r : server.Requests()) {
        const std::string line = r.head.substr(0, r.head.find("\r\n"));
        if (r.connection == 1) {
            if (line.rfind("PRI ", 0) == 0) posts.push_back(line);
        }
        else
            posts.push_back(line);
    }
    EXPECT_EQ(posts, (std::vector<std::string>{ "PRI * HTTP/2.0", "POST /plain HTTP/1.1", "POST /one_one HTTP/1.1",
                         "POST /tls_only HTTP/1.1" }));
}

// --- Success codes ----------------------------------------------------------------------

TEST_F(ChannelOptions, SuccessCodesEndAPostSilently)
{
    RawHttpServer server;
    server.SetResponder([](RawHttpServer::Connection &c, const RawHttpServer::Request &r) {
        const bool created = r.head.find(" /created ") != std::string::npos;
        c.Write(created ? RawHttpServer::Ok("", 204, "No Content") : RawHttpServer::Ok());
    });
    server.Start();
    htsPlugin plugin(kTag, {});

    const struct {
        const char *path;
        std::optional<json> codes;
        int logged; // the status in the line, 0 for none
    } cases[] = {
        { "/created", std::nullopt, 204 },
        { "/created", json{ 200, 204 }, 0 },
        { "/created", json{ 204 }, 0 },
        { "/ok", json{ 204 }, 200 },
        { "/ok", json{ 200, 204 }, 0 },
        { "/ok", std::nullopt, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.codes ? c.codes->dump() : "default"));
        json options = json::object();
        if (c.codes) options["success_codes"] = *c.codes;
        htsChannelConfig channel = Channel("c", server.Url(c.path), options);
        EXPECT_EQ(Post(plugin, channel), c.logged ? Lines{ HttpLine(kTag, channel, c.logged) } : Lines());
    }
    EXPECT_EQ(server.RequestCount(), std::size(cases));
}

// --- Credentials in the log -----------------------------------------------------------

TEST_F(ChannelOptions, ResultLinesMaskUrlPasswords)
{
    RawHttpServer server;
    server.SetResponder([](RawHttpServer::Connection &c, const RawHttpServer::Request &) {
        c.Write(RawHttpServer::Ok("", 500, "Internal Server Error"));
    });
    server.Start();
    htsPlugin plugin(kTag, {});

    const std::string at = "127.0.0.1:" + std::to_string(server.Port());
    htsChannelConfig answered = Channel("answered", "http://agent:s3cr3t-pw@" + at + "/x?y=1");
    EXPECT_EQ(Post(plugin, answered), Lines{ "tag: answered: http://agent:***@" + at + "/x?y=1: HTTP: 500\n" });

    const std::string dead_at = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
    htsChannelConfig unreachable = Channel("unreachable", "http://agent:s3cr3t-pw@" + dead_at + "/");
    Lines lines = Post(plugin, unreachable);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("tag: unreachable: http://agent:***@" + dead_at + "/: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("s3cr3t-pw"), std::string::npos);
}

std::string Base64(const std::string &text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
        reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// With the libcurl trace on, a post through an authenticating proxy with
// credentials in URL, headers and key shows none of them.
TEST(ChannelOptionsTrace, NoCredentialInTheTrace)
{
    const TlsMaterials &m = GetTlsMaterials();
    LogCapture log(true);
    GlobalConfigScope global;
    global.config.flags.Set(vxGlobalConfig::DEBUG_CURL);
    ConnectProxy proxy;
    proxy.Start();
    TlsServer server({ .client_cert = ClientCertMode::Required });
    server.Start();
    htsPlugin plugin(kTag, {});

    const std::string proxy_url = "http://proxy-user:pr0xy-pw@127.0.0.1:" + std::to_string(proxy.Port());
    htsChannelConfig channel = Channel("traced",
        "https://agent:s3cr3t-pw@127.0.0.1:" + std::to_string(server.Port()) + "/t",
        { { "tls_ca_file", m.ca_cert }, { "tls_client_cert", m.client_cert },
            { "tls_client_key", m.client_key_encrypted }, { "tls_client_key_password", m.client_key_password },
            { "proxy", proxy_url } });
    channel.headers = { { "Cookie", "session=c00kie-value" }, { "X-Visible", "shown" } };

    plugin.PostPayload(channel, MakePayload("{}"));
    ASSERT_EQ(server.RequestCount(), 1u) << log.Text();

    const std::string text = log.Text();
    for (const std::string &secret : { std::string("s3cr3t-pw"), std::string("pr0xy-pw"),
             std::string("c00kie-value"), m.client_key_password, Base64("agent:s3cr3t-pw"),
             Base64("proxy-user:pr0xy-pw") }) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    }
    // The credentials were sent, and their lines are there, masked.
    ASSERT_EQ(proxy.Heads().size(), 1u);
    EXPECT_NE(proxy.Heads()[0].find("\r\nProxy-Authorization: Basic "), std::string::npos);
    EXPECT_NE(text.find("\r\nProxy-Authorization: ***\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nAuthorization: ***\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nCookie: ***\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nX-Visible: shown\r\n"), std::string::npos) << text;
}

} // namespace
