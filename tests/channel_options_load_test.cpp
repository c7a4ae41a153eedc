// How the channel options load: absent keys leave each choice to libcurl,
// defaults are inherited and expanded, and a bad value or an unreadable file
// fails the load with one line naming the key.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "channel_options.h"
#include "config/config_loader.h"
#include "tls_fixtures.h"
#include "vxexception.h"

namespace {

using namespace vxtest;
using namespace vxtest::options;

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

} // namespace
