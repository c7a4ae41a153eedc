/*
 * Loads, inherits and describes a channel's settings by walking the key table from ChannelKeys(),
 * each of whose rows names a member pointer held in a variant. Load visits each key present in the
 * JSON with ValueLoader, which picks a way of reading by the member's type. InheritFrom copies the
 * members of inherited keys from the defaults record. Describe turns each member back into JSON,
 * and DescribeMasked hides secrets, header values and URL passwords in that output. The file also
 * holds the level ranges of each compression encoding and a cached check of the loaded libcurl's
 * version.
 */
#include <algorithm>
#include <type_traits>
#include <variant>

#include <curl/curl.h>

#include "config/channel_config.h"
#include "config/channel_keys.h"
#include "config/log_text.h"
#include "vxutils.h"

using htsKeyTable::ChannelKey;
using htsKeyTable::ChannelKeys;
using htsKeyTable::Choice;

namespace {

// Merges several lambdas into one visitor, so that std::visit picks the best-matching overload for
// each member pointer type.
template <typename... F>
struct Overload : F... {
    using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

// Reads the value of one key into a record, by the type of the key's member.
struct ValueLoader {
    // The fields refer to the caller's objects; a ValueLoader lives only for one std::visit call
    // in Load.
    htsChannelConfig &record;
    const ChannelKey &key;
    const nlohmann::json &value;
    std::map<std::string, std::string> &vars;
    const std::string &name;

    // The value of a text key with its variables filled in, or the refusal
    // of a value that is no text.
    std::optional<std::string> Expanded() const
    {
        // For a value that is not text, strict keys raise an error and all other keys leave their
        // member unchanged.
        if (!value.is_string()) {
            if (key.strict) htsKeyTable::ThrowInvalid(key, value);
            return std::nullopt;
        }
        std::string text;
        vx_expand_variables(value.get_ref<const std::string &>(), text, vars);
        return text;
    }

    void operator()(uint32_t htsChannelConfig::*m) const
    {
        // For a key with an automatic form, the first choice is the automatic text. Matching it
        // sets the flag and leaves the number untouched, and any other value clears the flag
        // before the number is read.
        if (key.automatic != nullptr) {
            // The type is tested first, so a numeric value of a strict key does not reach the
            // error in Expanded.
            const std::optional<std::string> text = value.is_string() ? Expanded() : std::nullopt;
            // Example: "max_in_flight": "auto" sets the flag, while "max_in_flight": 8 clears it
            // and then stores 8.
            record.*key.automatic = text && *text == key.choices.front().text;
            if (record.*key.automatic) return;
        }
        if (key.strict)
            record.*m = static_cast<uint32_t>(htsKeyTable::StrictNumber(key, value));
        // Only a non-negative integer literal counts; a wider one keeps its
        // low 32 bits.
        else if (value.is_number_unsigned())
            record.*m = static_cast<uint32_t>(value.get<uint64_t>());
    }

    void operator()(uint64_t htsChannelConfig::*m) const
    {
        if (key.strict)
            record.*m = htsKeyTable::StrictNumber(key, value);
        else if (value.is_number_unsigned())
            record.*m = value.get<uint64_t>();
    }

    // Every real-valued key goes through RealNumber, whether or not it is strict.
    void operator()(double htsChannelConfig::*m) const { record.*m = htsKeyTable::RealNumber(key, value); }

    void operator()(bool htsChannelConfig::*m) const
    {
        // A value that is not boolean leaves a non-strict key unchanged.
        if (value.is_boolean())
            record.*m = value.get<bool>();
        else if (key.strict)
            htsKeyTable::ThrowInvalid(key, value);
    }

    void operator()(std::string htsChannelConfig::*m) const
    {
        // Non-strict text keys skip CheckText and ignore values that are not text.
        if (!key.strict) {
            if (value.is_string()) vx_expand_variables(value.get_ref<const std::string &>(), record.*m, vars);
            return;
        }
        // Dereferenced without a check: for a strict key, a value that is not text goes to
        // ThrowInvalid inside Expanded.
        std::string text = *Expanded();
        htsKeyTable::CheckText(key, name, text, value);
        record.*m = std::move(text);
    }

    void operator()(std::optional<std::string> htsChannelConfig::*m) const
    {
        // A value that is not text leaves the member as it was; any text, even an empty one, sets
        // it.
        std::optional<std::string> text = Expanded();
        if (text) record.*m = std::move(*text);
    }

    template <typename E>
        requires std::is_enum_v<E>
    void operator()(E htsChannelConfig::*m) const
    {
        std::optional<std::string> text = Expanded();
        if (!text) return;
        // The expanded text must match a choice exactly, letter case included.
        auto it = std::find_if(key.choices.begin(), key.choices.end(),
            [&](const Choice &c) { return *text == c.text; });
        // An unknown choice is refused even for a key that is not strict.
        if (it == key.choices.end()) htsKeyTable::ThrowInvalid(key, value);
        record.*m = static_cast<E>(it->value);
    }

    void operator()(std::vector<long> htsChannelConfig::*m) const
    {
        record.*m = htsKeyTable::StatusCodes(key, value);
    }

    void operator()(std::vector<std::string> htsChannelConfig::*m) const
    {
        record.*m = htsKeyTable::UrlList(key, value, vars);
    }

    void operator()(std::map<std::string, std::string> htsChannelConfig::*m) const
    {
        // A value that is not an object leaves the headers as they were.
        if (value.is_object()) htsKeyTable::LoadHeaders(record.*m, vars, name, value);
    }
};

} // namespace

htsCompressionLevels htsLevelsOf(htsCompression encoding) noexcept
{
    switch (encoding) {
    // zlib's own default; 9 costs several times the CPU for a few percent.
    case htsCompression::Gzip: return { 1, 9, 6 };
    // libzstd's default; past 19 its "ultra" levels want far more memory.
    case htsCompression::Zstd: return { 1, htsMaxCompressionLevel, 3 };
    // None falls through to the zero levels below.
    case htsCompression::None: break;
    }
    return { 0, 0, 0 };
}

uint32_t htsChannelConfig::CompressionLevel() const noexcept
{
    // A level of 0 means the encoding's default: gzip with 0 gives 6, and no compression gives 0.
    return compression_level != 0 ? compression_level : htsLevelsOf(compression).fallback;
}

bool htsCurlReusesPriorKnowledge() noexcept
{
    // The static local is computed once, on the first call. libcurl's version_num packs major,
    // minor and patch as hex bytes, so 0x080000 is 8.0.0.
    static const bool reuses = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    return reuses;
}

htsChannelConfig::~htsChannelConfig() = default;

void htsChannelConfig::Load(std::map<std::string, std::string> &vars,
    const std::string &name, const nlohmann::json &j)
{
    // The name is set before the keys are read.
    channel = name;

    for (const ChannelKey &key : ChannelKeys()) {
        const nlohmann::json *value = htsKeyTable::Find(j, key.name);
        // Absent keys leave their member unchanged, so values taken earlier from the defaults
        // stay.
        if (value == nullptr) continue;
        std::visit(ValueLoader{ *this, key, *value, vars, name }, key.member);
    }
    // Taken last, so that a limit given beside "auto" in either order, or
    // inherited, is the ceiling.
    if (max_in_flight_auto) max_in_flight = max_in_flight_limit;
}

void htsChannelConfig::InheritFrom(const htsChannelConfig &defaults)
{
    for (const ChannelKey &key : ChannelKeys()) {
        if (!key.inherited) continue;
        // The automatic flag is copied along with its number, so an "auto" at the top level
        // reaches every channel.
        std::visit([&](auto m) { this->*m = defaults.*m; }, key.member);
        if (key.automatic != nullptr) this->*key.automatic = defaults.*key.automatic;
    }
}

nlohmann::json htsChannelConfig::Describe() const
{
    nlohmann::json j = nlohmann::json::object();
    j["channel"] = channel;
    for (const ChannelKey &key : ChannelKeys()) {
        std::visit(Overload{
                       [&](const auto m) { j[key.name] = this->*m; },
                       [&](std::optional<std::string> htsChannelConfig::*m) {
                           j[key.name] = (this->*m) ? nlohmann::json(*(this->*m)) : nlohmann::json();
                       },
                       [&]<typename E>(E htsChannelConfig::*m)
                           requires std::is_enum_v<E>
                       {
                           j[key.name] = nullptr;
                           for (const Choice &c : key.choices)
                               if (static_cast<E>(c.value) == this->*m) j[key.name] = c.text;
                       },
                   },
            key.member);
        // An automatic key shows its choice text, such as "auto", instead of the stored ceiling.
        if (key.automatic != nullptr && this->*key.automatic) j[key.name] = key.choices.front().text;
    }
    // A channel that does not compress shows neither key, as before they
    // existed; one that does shows the level it compresses at.
    if (compression == htsCompression::None) {
        j["compression"] = nullptr;
        j["compression_level"] = nullptr;
    }
    else
        j["compression_level"] = CompressionLevel();
    return j;
}

nlohmann::json htsChannelConfig::DescribeMasked() const
{
    nlohmann::json j = Describe();
    for (const ChannelKey &key : ChannelKeys()) {
        nlohmann::json &value = j[key.name];
        // An empty secret is left visible as an empty text, since there is nothing to hide.
        if (key.secret) {
            if (value.is_string() && !value.get_ref<const std::string &>().empty()) value = htsMasked;
        }
        else if (std::holds_alternative<std::map<std::string, std::string> htsChannelConfig::*>(key.member)) {
            // For the map-typed key, the header names are listed in the map's sorted order and
            // their values are dropped.
            nlohmann::json names = nlohmann::json::array();
            for (const auto &[name, text] : headers) names.push_back(name);
            value = std::move(names);
        }
    }
    // Shown only where set, so that a file without them shows as before they
    // existed; the drain's floor only beside the pace it bounds.
    if (max_bytes_per_second == 0) j.erase("max_bytes_per_second");
    if (max_posts_per_second == 0) j.erase("max_posts_per_second");
    // The drain floor is dropped together with the pace, because it only applies beside it.
    if (drain_pace == 0) {
        j.erase("drain_pace");
        j.erase("drain_min_bytes_per_second");
    }
    j["url"] = htsMaskUrl(url);
    if (proxy) j["proxy"] = htsMaskUrl(*proxy);
    for (auto &fallback : j["fallback_urls"]) fallback = htsMaskUrl(fallback.get<std::string>());
    return j;
}

bool htsChannelConfig::Succeeded(long status) const noexcept
{
    // A linear scan through the configured success codes.
    for (long code : success_codes)
        if (code == status) return true;
    return false;
}
