/*
 * Maps each key of the record table to a JSON Schema type and a type test. These serve two uses:
 * describing the keys, and warning about values the loader passes over. htsChannelKeys turns every
 * table row into an htsConfigKey carrying that schema type and the row's choice texts.
 * htsSkippedValues checks a parsed object against the same rows and returns one warning text for
 * each non-strict key whose value fails its test. Both go through TypeOf, which picks the type
 * from the row's member pointer at compile time.
 */
#include <type_traits>

#include "config/channel_keys.h"

using htsKeyTable::ChannelKey;
using htsKeyTable::ChannelKeys;
using htsKeyTable::Choice;

namespace {

// The JSON Schema type of a member, what Load accepts of it, and how a
// warning names what it expected.
struct MemberType {
    const char *schema;
    // Captureless lambdas convert to this plain function pointer, so each MemberType stays a
    // simple aggregate.
    bool (*accepts)(const nlohmann::json &);
    const char *expected;
};

// Only the member's type picks the result. Every type not named below falls to "string", and that
// includes std::optional<std::string> and the three enum members, which take text.
template <typename T>
MemberType TypeOf(T htsChannelConfig::*)
{
    if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>)
        return { "integer", [](const nlohmann::json &v) { return v.is_number_unsigned(); },
            "a non-negative integer" };
    else if constexpr (std::is_same_v<T, double>)
        return { "number", [](const nlohmann::json &v) { return v.is_number(); }, "a number" };
    else if constexpr (std::is_same_v<T, bool>)
        return { "boolean", [](const nlohmann::json &v) { return v.is_boolean(); }, "true or false" };
    else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>)
        return { "object", [](const nlohmann::json &v) { return v.is_object(); }, "an object" };
    else if constexpr (std::is_same_v<T, std::vector<long>> || std::is_same_v<T, std::vector<std::string>>)
        return { "array", [](const nlohmann::json &v) { return v.is_array(); }, "an array" };
    else
        return { "string", [](const nlohmann::json &v) { return v.is_string(); }, "a text" };
}

MemberType TypeOf(const ChannelKey &key)
{
    // std::visit hands the active member pointer to the template, and the overload for that
    // pointer type is chosen at compile time.
    return std::visit([](auto m) { return TypeOf(m); }, key.member);
}

const char *TypeText(const nlohmann::json &v)
{
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    // A parsed non-negative integer is stored as number_unsigned, so this case only meets negative
    // values.
    case nlohmann::json::value_t::number_integer: return "a negative integer";
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a fractional number";
    default: return "not a plain value";
    }
}

} // namespace

std::vector<htsConfigKey> htsChannelKeys()
{
    std::vector<htsConfigKey> keys;
    for (const ChannelKey &key : ChannelKeys()) {
        // Every row gets scope Both, even url and headers whose inherited is false, so Warnings
        // counts each of them as known at the top level as well as in a channel.
        htsConfigKey k{ key.name, htsKeyScope::Both, TypeOf(key).schema, {} };
        for (const Choice &c : key.choices) k.choices.emplace_back(c.text);
        keys.push_back(std::move(k));
    }
    return keys;
}

std::vector<std::string> htsSkippedValues(const nlohmann::json &j)
{
    std::vector<std::string> found;
    for (const ChannelKey &key : ChannelKeys()) {
        // A strict key refuses a value of another type: the load fails.
        if (key.strict) continue;
        const nlohmann::json *value = htsKeyTable::Find(j, key.name);
        if (value == nullptr) continue;
        const MemberType type = TypeOf(key);
        // For example, "timeout_connect": "30" fails the unsigned test and yields:
        // "timeout_connect" is a string, expected a non-negative integer.
        if (!type.accepts(*value))
            found.push_back(std::string("\"") + key.name + "\" is " + TypeText(*value) + ", expected " + type.expected);
    }
    return found;
}
