// The configuration's JSON Schema, the loader and the example agree: every
// key the loader reads is in the schema with its type, and nothing else is;
// the example validates against it with a validator from the system.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_loader.h"
#include "test_support.h"

namespace {

// These are the same schema and example that the reference test reads.
const std::string schema_path = std::string(VX_SOURCE_DIR) + "/examples/sink-http.schema.json";
const std::string example_path = std::string(VX_SOURCE_DIR) + "/examples/sink-http.json";

nlohmann::json ReadJson(const std::string &path)
{
    std::ifstream in(path);
    // The third argument lets a parse error throw. The fourth skips comments, so the commented
    // example reads as plain JSON.
    return nlohmann::json::parse(in, nullptr, true, true);
}

// The schema's keys with where they stand.
std::map<std::string, std::pair<htsKeyScope, nlohmann::json>> SchemaKeys(const nlohmann::json &schema)
{
    std::map<std::string, std::pair<htsKeyScope, nlohmann::json>> keys;
    // A name found in more than one place is reported as a failure, and the later place's scope
    // then overwrites it.
    const std::pair<const nlohmann::json *, htsKeyScope> places[] = {
        { &schema["$defs"]["settings"]["properties"], htsKeyScope::Both },
        { &schema["properties"], htsKeyScope::TopLevel },
        { &schema["$defs"]["channel"]["properties"], htsKeyScope::Channel },
    };
    for (const auto &[properties, scope] : places) {
        for (const auto &[name, definition] : properties->items()) {
            EXPECT_EQ(keys.count(name), 0u) << name << " is in the schema twice";
            keys[name] = { scope, definition };
        }
    }
    return keys;
}

TEST(ConfigSchema, HoldsEveryKeyTheLoaderReadsAndNoOther)
{
    const nlohmann::json schema = ReadJson(schema_path);
    auto keys = SchemaKeys(schema);
    // Each loader key is checked and erased, so the names left at the end are schema keys the
    // loader never reads.
    for (const htsConfigKey &key : htsConfigurationKeys()) {
        SCOPED_TRACE(key.name);
        auto it = keys.find(key.name);
        if (it == keys.end()) {
            ADD_FAILURE() << "missing from the schema";
            continue;
        }
        const auto &[scope, definition] = it->second;
        EXPECT_EQ(scope, key.scope);
        EXPECT_TRUE(definition.contains("description"));
        if (definition["type"].is_array()) {
            // A number that also takes a text: its one text, as the loader's
            // choices say.
            EXPECT_EQ(definition["type"], nlohmann::json({ key.type, "string" }));
            nlohmann::json texts = nlohmann::json::array();
            for (const auto &option : definition["oneOf"])
                if (option.contains("const")) texts.push_back(option["const"]);
            // The const texts of the oneOf options, in schema order, must equal the loader's
            // choices.
            EXPECT_EQ(texts, key.choices);
            keys.erase(it);
            continue;
        }
        // value() gives "" for a definition with no type, so such a definition fails against any
        // loader type.
        EXPECT_EQ(definition.value("type", ""), key.type);
        if (!key.choices.empty()) {
            // The enum is compared as JSON with the choices, so order matters here, unlike in the
            // reference test.
            EXPECT_EQ(definition.value("enum", nlohmann::json()), key.choices);
        }
        keys.erase(it);
    }
    for (const auto &[name, unused] : keys) ADD_FAILURE() << name << " is in the schema, but the loader reads no such key";
}

// Runs Debian's python3-jsonschema over `documents` (comments removed) and
// returns one word per document: "valid" or "invalid".
std::string Validate(const std::vector<nlohmann::json> &documents)
{
    vxtest::TempDir dir;
    std::string args;
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly) about
    // a literal prefixed to a temporary string.
    for (size_t i = 0; i < documents.size(); i++) {
        std::string name = "doc";
        name.append(std::to_string(i)).append(".json");
        // Each document is written as docN.json. Its path is appended in order, so the Nth printed
        // word belongs to the Nth document.
        args.append(" ").append(dir.Write(name, documents[i].dump()));
    }
    // The script first checks the schema itself against draft 2020-12. A malformed schema makes it
    // exit with an error before any document is judged. Each document's word is followed by a
    // space.
    const std::string script = dir.Write("validate.py",
        "import json, sys\n"
        "import jsonschema\n"
        "schema = json.load(open(sys.argv[1]))\n"
        "jsonschema.Draft202012Validator.check_schema(schema)\n"
        "validator = jsonschema.Draft202012Validator(schema)\n"
        "for path in sys.argv[2:]:\n"
        "    print('valid' if validator.is_valid(json.load(open(path))) else 'invalid', end=' ')\n");
    const std::string out = (dir.Path() / "out.txt").string();
    std::string command = "/usr/bin/python3 ";
    // Both stdout and stderr go to out.txt. A Python error such as a missing module therefore
    // shows up in the failure message.
    command.append(script).append(" ").append(schema_path).append(args).append(" >").append(out).append(" 2>&1");
    const int status = std::system(command.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << "python3-jsonschema (scripts/setup installs it): " << text;
    return text;
}

TEST(ConfigSchema, TheExampleValidatesAndMistakesDoNot)
{
    const nlohmann::json example = ReadJson(example_path);
    // This sets the value at a JSON pointer in a copy of the example, creating the member if it is
    // absent. "/timout_connect" thus adds a misspelled key.
    auto with = [&](const std::string &pointer, const nlohmann::json &value) {
        nlohmann::json changed = example;
        changed[nlohmann::json::json_pointer(pointer)] = value;
        return changed;
    };
    nlohmann::json no_url = example;
    no_url["channels"]["flows"].erase("url");
    // The expected words require a missing url to be invalid when the channel is enabled, and
    // valid once "enable" is false.
    nlohmann::json disabled_without_url = example;
    disabled_without_url["channels"]["flows"].erase("url");
    disabled_without_url["channels"]["flows"]["enable"] = false;

    // There is one expected word per document, in this order. For example, drain_pace 0 is valid
    // at the top level, and link_max_bytes_per_second is valid at the top level but invalid in a
    // channel.
    EXPECT_EQ(Validate({
                  example,
                  disabled_without_url,
                  with("/timout_connect", 5),
                  with("/channels/flows/colour", "red"),
                  with("/timeout_connect", "30"),
                  with("/channels/flows/tls_min_version", "1.1"),
                  with("/channels/flows/enable", "no"),
                  no_url,
                  with("/channels/flows/success_codes", nlohmann::json::array()),
                  with("/channels/flows/max_in_flight", "auto"),
                  with("/channels/flows/max_in_flight", "fast"),
                  with("/channels/flows/fallback_urls", nlohmann::json::array({ "http://b/", "" })),
                  with("/drain_pace", 0),
                  with("/channels/flows/drain_pace", 1.5),
                  with("/channels/flows/drain_pace", 0.5),
                  with("/max_posts_per_second", 0.25),
                  with("/channels/flows/max_bytes_per_second", 1.5),
                  with("/link_max_bytes_per_second", 1000000),
                  with("/channels/flows/link_max_bytes_per_second", 1000000),
              }),
        "valid valid invalid invalid invalid invalid invalid invalid invalid valid invalid invalid "
        "valid valid invalid valid invalid valid invalid ");
}

} // namespace
