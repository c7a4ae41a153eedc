// The channel options beyond URL, headers and time limits: private
// authorities, client certificates, TLS versions, pinned keys, proxies, HTTP
// versions and success codes. How they load (and refuse), that each post
// carries exactly its own channel's choices over the one shared handle, and
// that no credential reaches the log.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "config/log_text.h"
#include "delivery_support.h"
#include "loopback_server.h"
#include "plugin/hts_plugin.h"
#include "test_support.h"
#include "tls_fixtures.h"
#include "vxexception.h"

namespace {

using namespace vxtest;
using json = nlohmann::json;
using Lines = std::vector<std::string>;

const std::string kTag = "tag";

// libcurl's codes for the outcomes asserted here.
constexpr int kPeerFailedVerification = 60; // CURLE_PEER_FAILED_VERIFICATION
constexpr int kSslConnectError = 35;        // CURLE_SSL_CONNECT_ERROR
constexpr int kSslCertProblem = 58;         // CURLE_SSL_CERTPROBLEM
constexpr int kPinMismatch = 90;            // CURLE_SSL_PINNEDPUBKEYNOTMATCH

std::string Reason(int error) { return std::strerror(error); }

// A channel record as the loader makes it from `options`, with short limits.
htsChannelConfig Channel(const std::string &name, const std::string &url, json options = json::object())
{
    htsChannelConfig c;
    c.timeout_connect = 2;
    c.timeout_transfer = 10;
    options["url"] = url;
    std::map<std::string, std::string> vars;
    c.Load(vars, name, options);
    return c;
}

// The result line of a failed post, whatever libcurl's text: our prefix,
// then libcurl's code.
bool IsFailureLine(const std::string &line, const htsChannelConfig &c, int code)
{
    const std::string prefix = kTag + ": " + c.channel + ": " + htsMaskUrl(c.url) + ": ";
    const std::string suffix = " [" + std::to_string(code) + "]\n";
    return line.size() > prefix.size() + suffix.size() && line.rfind(prefix, 0) == 0 &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Dump(const Lines &lines)
{
    std::string text;
    for (const auto &l : lines) text += l;
    return text;
}

// Every post logs through a capture (operator lines only) and has a global
// configuration. Servers are declared in each test before the plug-in, so
// the plug-in and its kept-alive connections go first.
class ChannelOptions : public testing::Test
{
protected:
    // Posts once and returns what the post logged.
    Lines Post(htsPlugin &plugin, htsChannelConfig &channel, const std::string &body = "{}")
    {
        log.Clear();
        plugin.PostPayload(channel, MakePayload(body));
        return log.Lines();
    }

    // Posts once and expects the one failure line with `code`.
    void ExpectFailure(htsPlugin &plugin, htsChannelConfig &channel, int code)
    {
        Lines lines = Post(plugin, channel);
        ASSERT_EQ(lines.size(), 1u) << Dump(lines);
        EXPECT_TRUE(IsFailureLine(lines[0], channel, code)) << lines[0];
    }

    LogCapture log{ false };
    GlobalConfigScope global;
};

// --- Log text --------------------------------------------------------------------------

TEST(LogText, MasksThePasswordOfAUrl)
{
    const struct {
        const char *url;
        const char *logged;
    } cases[] = {
        { "https://user:secret@collector.example/ingest", "https://user:***@collector.example/ingest" },
        { "http://user:secret@127.0.0.1:8080", "http://user:***@127.0.0.1:8080" },
        { "https://u:@h/", "https://u:***@h/" },
        // Without a password the user part may itself be the token.
        { "https://user@h/path", "https://***@h/path" },
        { "https://TOKEN@h/", "https://***@h/" },
        { "TOKEN@h", "***@h" },
        { "https://h:8443/a:b@c?x=u:p@q#f", "https://h:8443/a:b@c?x=u:p@q#f" },
        // A raw "@" in the password: everything up to the last one goes.
        { "https://user:p@ss@h/", "https://user:***@h/" },
        { "https://user:secret@h?q", "https://user:***@h?q" },
        { "user:secret@h/x", "user:***@h/x" },
        { "HTTPS://a:b@h", "HTTPS://a:***@h" },
        { "http://127.0.0.1:8080/ingest?site=lab", "http://127.0.0.1:8080/ingest?site=lab" },
        { "", "" },
        { "http://", "http://" },
    };
    for (const auto &c : cases) EXPECT_EQ(htsMaskUrl(c.url), c.logged) << c.url;
}

TEST(LogText, MasksUrlsQuotedInText)
{
    const struct {
        const char *text;
        const char *logged;
    } cases[] = {
        { "Uses proxy env variable https_proxy == 'http://pu:pp@127.0.0.1:3128'\n",
            "Uses proxy env variable https_proxy == 'http://pu:***@127.0.0.1:3128'\n" },
        { "Issue another request to this URL: 'https://a:b@h/x?y' and http://c:d@e\n",
            "Issue another request to this URL: 'https://a:***@h/x?y' and http://c:***@e\n" },
        { "Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)\n", "Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)\n" },
        { "no url: a:b@c", "no url: a:b@c" },
        { "://:x@y", "://:***@y" },
        { "Trying 'http://t0ken@h/x'\n", "Trying 'http://***@h/x'\n" },
    };
    for (const auto &c : cases) EXPECT_EQ(htsMaskUrlsInText(c.text), c.logged) << c.text;
}

TEST(LogText, MasksCredentialHeaderValues)
{
    const struct {
        const char *block;
        const char *logged;
    } cases[] = {
        { "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\nCookie: s=1\r\nX-A: b\r\n\r\n",
            "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: ***\r\nCookie: ***\r\nX-A: b\r\n\r\n" },
        { "CONNECT h:443 HTTP/1.1\r\nproxy-authorization: Basic dTpw\r\n\r\n",
            "CONNECT h:443 HTTP/1.1\r\nproxy-authorization: ***\r\n\r\n" },
        { "AUTHORIZATION:x\n", "AUTHORIZATION: ***\n" },
        { "Authorization : x", "Authorization : ***" },
        // A folded continuation belongs to the line above.
        { "Authorization: Basic\r\n dTpw\r\nX: y\r\n", "Authorization: ***\r\n ***\r\nX: y\r\n" },
        { "X-Authorization: keep\r\nSet-Cookie-Policy: keep\r\n", "X-Authorization: keep\r\nSet-Cookie-Policy: keep\r\n" },
        { "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n" },
        { "", "" },
    };
    for (const auto &c : cases) EXPECT_EQ(htsMaskHeaderLines(c.block), c.logged) << c.block;
}

// --- Loading ---------------------------------------------------------------------------

htsConfiguration Read(const std::string &text, htsExpansionVariables vars = {})
{
    std::istringstream in(text);
    return htsReadConfiguration(kTag, "sink-http.json", in, vars);
}

TEST(ChannelOptionsLoad, AbsentKeysLeaveEveryChoiceToLibcurl)
{
    htsConfiguration config = Read(R"({"channels": {"a": {"url": "http://h/a"}}})");
    const json described = config.channels.at("a").Describe();
    for (const char *key : { "tls_ca_file", "tls_ca_path", "tls_client_cert", "tls_client_key",
             "tls_client_key_password", "tls_pinned_public_key" })
        EXPECT_EQ(described.at(key), "") << key;
    for (const char *key : { "tls_min_version", "proxy", "http_version" })
        EXPECT_TRUE(described.at(key).is_null()) << key;
    EXPECT_EQ(described.at("success_codes"), json::array({ 200 }));
}

// Every new key is a default of the top level, which a channel takes unless
// it says otherwise; texts expand variables.
TEST(ChannelOptionsLoad, DefaultsInheritedOverriddenAndExpanded)
{
    const TlsMaterials &m = GetTlsMaterials();
    const std::string certs = std::filesystem::path(m.ca_cert).parent_path().string();
    const std::string file = R"({
        "tls_ca_file": "${certs}/ca.pem", "tls_ca_path": "${certs}/authorities",
        "tls_client_cert": "${certs}/client.pem", "tls_client_key": "${certs}/client-encrypted.key",
        "tls_client_key_password": "${key_password}", "tls_min_version": "1.3",
        "tls_pinned_public_key": "${certs}/server-public.pem", "proxy": "http://${proxy_host}:3128",
        "http_version": "2", "success_codes": [204, 200, 204, 202],
        "channels": {
            "inherits": { "url": "https://h/i" },
            "overrides": { "url": "https://h/o", "tls_ca_file": "", "tls_ca_path": "", "tls_client_cert": "",
                "tls_client_key": "", "tls_client_key_password": "", "tls_min_version": "1.2",
                "tls_pinned_public_key": ")" + m.server_pin + R"(", "proxy": "", "http_version": "2-prior-knowledge",
                "success_codes": [201] }
        }
    })";
    htsConfiguration config =
        Read(file, { { "${certs}", certs }, { "${key_password}", "pw" }, { "${proxy_host}", "127.0.0.1" } });

    const json inherited = {
        { "tls_ca_file", certs + "/ca.pem" }, { "tls_ca_path", certs + "/authorities" },
        { "tls_client_cert", certs + "/client.pem" }, { "tls_client_key", certs + "/client-encrypted.key" },
        { "tls_client_key_password", "pw" }, { "tls_min_version", "1.3" },
        { "tls_pinned_public_key", certs + "/server-public.pem" }, { "proxy", "http://127.0.0.1:3128" },
        { "http_version", "2" }, { "success_codes", { 200, 202, 204 } },
    };
    const json overridden = {
        { "tls_ca_file", "" }, { "tls_ca_path", "" }, { "tls_client_cert", "" }, { "tls_client_key", "" },
        { "tls_client_key_password", "" }, { "tls_min_version", "1.2" }, { "tls_pinned_public_key", m.server_pin },
        { "proxy", "" }, { "http_version", "2-prior-knowledge" }, { "success_codes", { 201 } },
    };
    const json defaults = config.defaults.Describe();
    const json inherits = config.channels.at("inherits").Describe();
    const json overrides = config.channels.at("overrides").Describe();
    for (const auto &[key, value] : inherited.items()) {
        EXPECT_EQ(defaults.at(key), value) << key;
        EXPECT_EQ(inherits.at(key), value) << key;
        EXPECT_EQ(overrides.at(key), overridden.at(key)) << key;
    }
}

struct RefusalCase {
    const char *name;
    std::string file; // {file}, {folder} and {missing} stand for paths
    std::string message;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class ChannelOptionsRefusal : public testing::TestWithParam<RefusalCase>
{
protected:
    static std::string Fill(std::string text, const TempDir &dir)
    {
        const std::pair<std::string, std::string> marks[] = {
            { "{file}", (dir.Path() / "file.pem").string() },
            { "{folder}", (dir.Path() / "folder").string() },
            { "{missing}", (dir.Path() / "missing.pem").string() },
        };
        for (const auto &[mark, value] : marks)
            for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
        return text;
    }
};

// A bad value fails the whole load with one line naming the key; a bad file
// is found at load, not at the first post.
TEST_P(ChannelOptionsRefusal, FailsTheLoadWithItsLine)
{
    const RefusalCase &c = GetParam();
    TempDir dir;
    dir.Write("file.pem", "not checked beyond being readable\n");
    std::filesystem::create_directory(dir.Path() / "folder");
    try {
        Read(Fill(c.file, dir), { { "${nothing}", "" } });
        ADD_FAILURE() << "loaded";
    }
    catch (const vxException &e) {
        EXPECT_EQ(e.what(), Fill(c.message, dir));
    }
}

std::string InChannel(const std::string &options)
{
    return R"({"channels": {"a": {"url": "https://h/a", )" + options + "}}}";
}

INSTANTIATE_TEST_SUITE_P(Values, ChannelOptionsRefusal,
    testing::Values(
        RefusalCase{ "min_version_1_1", R"({"tls_min_version": "1.1"})", R"(tag: invalid value for tls_min_version: "1.1")" },
        RefusalCase{ "min_version_number", InChannel(R"("tls_min_version": 1.2)"), "tag: invalid value for tls_min_version: 1.2" },
        RefusalCase{ "min_version_expands_empty", R"({"tls_min_version": "${nothing}"})",
            R"(tag: invalid value for tls_min_version: "${nothing}")" },
        RefusalCase{ "http_version_3", InChannel(R"("http_version": "3")"), R"(tag: invalid value for http_version: "3")" },
        RefusalCase{ "http_version_number", R"({"http_version": 2})", "tag: invalid value for http_version: 2" },
        RefusalCase{ "http_version_case", R"({"http_version": "2-Prior-Knowledge"})",
            R"(tag: invalid value for http_version: "2-Prior-Knowledge")" },
        RefusalCase{ "codes_out_of_range", InChannel(R"("success_codes": [200, 600])"),
            "tag: invalid value for success_codes: [200,600]" },
        RefusalCase{ "codes_below_range", R"({"success_codes": [99]})", "tag: invalid value for success_codes: [99]" },
        RefusalCase{ "codes_negative", R"({"success_codes": [-200]})", "tag: invalid value for success_codes: [-200]" },
        RefusalCase{ "codes_float", R"({"success_codes": [200.0]})", "tag: invalid value for success_codes: [200.0]" },
        RefusalCase{ "codes_text", R"({"success_codes": ["204"]})", R"(tag: invalid value for success_codes: ["204"])" },
        RefusalCase{ "codes_not_array", R"({"success_codes": 204})", "tag: invalid value for success_codes: 204" },
        RefusalCase{ "codes_empty", R"({"success_codes": []})", "tag: invalid value for success_codes: []" },
        RefusalCase{ "proxy_number", InChannel(R"("proxy": 3128)"), "tag: invalid value for proxy: 3128" },
        RefusalCase{ "proxy_null", R"({"proxy": null})", "tag: invalid value for proxy: null" },
        RefusalCase{ "ca_file_bool", R"({"tls_ca_file": true})", "tag: invalid value for tls_ca_file: true" },
        RefusalCase{ "client_cert_array", InChannel(R"("tls_client_cert": ["{file}"])"),
            "tag: invalid value for tls_client_cert: [\"{file}\"]" },
        // The escape of the JSON writer keeps a line break from starting a
        // line of its own.
        RefusalCase{ "value_with_line_break", R"({"tls_min_version": "1.2\nforged"})",
            R"(tag: invalid value for tls_min_version: "1.2\nforged")" },
        RefusalCase{ "key_password_never_shown", InChannel(R"("tls_client_key_password": 123456)"),
            "tag: invalid value for tls_client_key_password: ***" },
        RefusalCase{ "key_password_object", R"({"tls_client_key_password": {"secret": "s3cr3t"}})",
            "tag: invalid value for tls_client_key_password: ***" },
        RefusalCase{ "pin_short_hash", R"({"tls_pinned_public_key": "sha256//AAAA"})",
            R"(tag: invalid value for tls_pinned_public_key: "sha256//AAAA")" },
        RefusalCase{ "pin_second_hash_bad",
            R"({"tls_pinned_public_key": "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;sha256//x"})",
            R"(tag: invalid value for tls_pinned_public_key: "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;sha256//x")" }),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Files, ChannelOptionsRefusal,
    testing::Values(
        RefusalCase{ "ca_file_missing_in_defaults", R"({"tls_ca_file": "{missing}"})",
            "tag: defaults: cannot read tls_ca_file: " + Reason(ENOENT) },
        RefusalCase{ "ca_file_is_a_folder", InChannel(R"("tls_ca_file": "{folder}")"),
            "tag: a: cannot read tls_ca_file: " + Reason(EISDIR) },
        RefusalCase{ "ca_path_missing", InChannel(R"("tls_ca_path": "{missing}")"),
            "tag: a: cannot read tls_ca_path: " + Reason(ENOENT) },
        RefusalCase{ "ca_path_is_a_file", R"({"tls_ca_path": "{file}"})",
            "tag: defaults: cannot read tls_ca_path: " + Reason(ENOTDIR) },
        RefusalCase{ "client_cert_missing", InChannel(R"("tls_client_cert": "{missing}")"),
            "tag: a: cannot read tls_client_cert: " + Reason(ENOENT) },
        RefusalCase{ "client_key_is_a_folder", R"({"tls_client_key": "{folder}"})",
            "tag: defaults: cannot read tls_client_key: " + Reason(EISDIR) },
        RefusalCase{ "pin_file_missing", InChannel(R"("tls_pinned_public_key": "{missing}")"),
            "tag: a: cannot read tls_pinned_public_key: " + Reason(ENOENT) },
        RefusalCase{ "path_through_a_file", InChannel(R"("tls_client_key": "{file}/key.pem")"),
            "tag: a: cannot read tls_client_key: " + Reason(ENOTDIR) },
        RefusalCase{ "variable_left_as_written", InChannel(R"("tls_ca_file": "${certs}/ca.pem")"),
            "tag: a: cannot read tls_ca_file: " + Reason(ENOENT) },
        RefusalCase{ "channel_name_escaped", R"({"channels": {"a\nb": {"url": "https://h/", "tls_ca_file": "{missing}"}}})",
            "tag: a\\nb: cannot read tls_ca_file: " + Reason(ENOENT) },
        // Channels load in name order: "a" is refused before "b" is read.
        RefusalCase{ "first_channel_reported",
            R"({"channels": {"b": {"url": "https://h/", "tls_ca_path": "{missing}"},
                "a": {"url": "https://h/", "tls_client_cert": "{missing}"}}})",
            "tag: a: cannot read tls_client_cert: " + Reason(ENOENT) }),
    [](const auto &info) { return std::string(info.param.name); });

// The example's switched-off channel loads as written once switched on,
// with its files where it names them.
TEST(ChannelOptionsLoad, ExampleSecureChannelLoadsWhenEnabled)
{
    TempDir dir;
    for (const char *name : { "collector-ca.pem", "agent.pem", "agent.key" }) dir.Write(name, "-\n");
    std::ifstream in(VX_SOURCE_DIR "/examples/sink-http.json");
    std::stringstream text;
    text << in.rdbuf();
    json root = json::parse(text.str(), nullptr, true, true);
    json &secure = root["channels"]["secure"];
    secure["enable"] = true;
    for (const char *key : { "tls_ca_file", "tls_client_cert", "tls_client_key" }) {
        std::string path = secure.at(key);
        ASSERT_EQ(path.rfind("/etc/vornixd/certs/", 0), 0u) << key;
        secure[key] = (dir.Path() / std::filesystem::path(path).filename()).string();
    }

    htsConfiguration config = Read(root.dump(), { { "${uuid_site}", "site-1" }, { "${agent_key_password}", "pw" } });
    const json described = config.channels.at("secure").Describe();
    EXPECT_EQ(described.at("url"), "https://collector.example.com/ingest/site-1/flows");
    EXPECT_EQ(described.at("tls_client_key_password"), "pw");
    EXPECT_EQ(described.at("tls_min_version"), "1.2");
    EXPECT_EQ(described.at("proxy"), "http://proxy.example.com:3128");
    EXPECT_EQ(described.at("success_codes"), json({ 200, 202 }));
    EXPECT_EQ(config.channels.at("flows").Describe().at("success_codes"), json({ 200 }));
}

// Keys of the first release keep skipping a value of another type; a
// disabled channel is not read at all.
TEST(ChannelOptionsLoad, OldKeysStillSkipWrongTypesAndDisabledChannelsAreNotRead)
{
    htsConfiguration config = Read(R"({"tls_verify": "no", "timeout_connect": "5",
        "channels": {"off": {"enable": false, "tls_ca_file": "/nonexistent/ca.pem", "success_codes": 7},
                     "on": {"url": "http://h/", "tls_version1": 1}}})");
    EXPECT_EQ(config.channels.size(), 1u);
    EXPECT_TRUE(config.channels.at("on").tls_verify);
    EXPECT_FALSE(config.channels.at("on").tls_version1);
    EXPECT_EQ(config.channels.at("on").timeout_connect, 30u);
}

// Through the plug-in: the line an operator sees, and the configuration in
// force kept.
TEST(ChannelOptionsLoad, RefusedReloadKeepsTheChannelsInForce)
{
    LogCapture log(false);
    GlobalConfigScope global;
    TempDir dir;
    const std::string path = dir.Write("sink-http.json", R"({"channels": {"a": {"url": "http://h/a"}}})");
    htsPlugin plugin(kTag, { { "conf_filename", path } });
    plugin.Reload();
    ASSERT_EQ(plugin.channels.count("a"), 1u);

    dir.Write("sink-http.json", R"({"channels": {"b": {"url": "http://h/b", "http_version": "1.0"}}})");
    plugin.Reload();
    EXPECT_EQ(log.Lines(), Lines{ "tag: configuration not loaded: tag: invalid value for http_version: \"1.0\"\n" });
    EXPECT_EQ(plugin.channels.count("a"), 1u);
    EXPECT_EQ(plugin.channels.count("b"), 0u);
}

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
