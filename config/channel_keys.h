#ifndef HTS_CHANNEL_KEYS_H
#define HTS_CHANNEL_KEYS_H

// The table of a channel record's configuration keys, which loading,
// inheriting, describing and the key listings walk, and the readers of the
// values it holds. Not for use outside config/.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/channel_config.h"

namespace htsKeyTable {

// What a text value must name beyond being a text.
enum class Check : uint8_t {
    None,
    File,       // a file that can be read
    Folder,     // a folder that can be read
    PinnedKey,  // "sha256//" hashes, or else a file that can be read
};

// One text a choice key accepts, and the member value it stands for.
struct Choice {
    const char *text;
    uint8_t value;
};

// The numbers a strict number key takes.
struct Range {
    uint64_t minimum;
    uint64_t maximum;
};

// The numbers a key of fractional numbers takes: `minimum` and above, and
// also 0 where `zero` says so (0 then switches the setting off).
struct RealRange {
    double minimum;
    bool zero;
};

// One configuration key of a record.
struct ChannelKey {
    const char *name;
    // Also read at the top level as the default that every channel takes.
    bool inherited;
    std::variant<uint32_t htsChannelConfig::*, uint64_t htsChannelConfig::*, double htsChannelConfig::*,
        bool htsChannelConfig::*, std::string htsChannelConfig::*,
        std::map<std::string, std::string> htsChannelConfig::*,
        std::optional<std::string> htsChannelConfig::*, htsTlsMinVersion htsChannelConfig::*,
        htsHttpVersion htsChannelConfig::*, htsCompression htsChannelConfig::*,
        std::vector<long> htsChannelConfig::*, std::vector<std::string> htsChannelConfig::*>
        member;
    // The keys of the first release skip a value of another type without a
    // word, as they always have; every later key refuses it like any other
    // bad value, so a mistake never passes for the default.
    bool strict = false;
    Check check = Check::None;
    std::span<const Choice> choices = {};
    // Never printed, not even in a refusal.
    bool secret = false;
    // For a strict number key: the values it takes.
    const Range *range = nullptr;
    // For a key of fractional numbers (always strict): the values it takes.
    const RealRange *real_range = nullptr;
    // For a number key that also takes "auto" (its `choices`): the member
    // that says which of the two the file gave.
    bool htsChannelConfig::*automatic = nullptr;
};

// Every key of a record (channel_keys.cpp). Rows are read in table order,
// which is also the order in which a bad value is reported.
std::span<const ChannelKey> ChannelKeys();

// The member `key` of the object `j`; null when `j` is no object or lacks it.
const nlohmann::json *Find(const nlohmann::json &j, const char *key);

// Reading and checking values (channel_values.cpp); each throws htsKeyError
// naming the key for a value it refuses.
[[noreturn]] void ThrowInvalid(const ChannelKey &key, const nlohmann::json &value);
// Applies the check of `key` to an expanded text; an empty text means "not
// set" and names nothing.
void CheckText(const ChannelKey &key, const std::string &channel, const std::string &text,
    const nlohmann::json &value);
// The number a strict key takes, or the refusal of anything else.
uint64_t StrictNumber(const ChannelKey &key, const nlohmann::json &value);
// The same for a key of fractional numbers; an integer is taken too.
double RealNumber(const ChannelKey &key, const nlohmann::json &value);
// Each URL expanded; a list that is no list, or holds anything but a
// non-empty text, is refused naming that element alone, so that the
// password of another URL is never printed.
std::vector<std::string> UrlList(const ChannelKey &key, const nlohmann::json &value,
    std::map<std::string, std::string> &vars);
std::vector<long> StatusCodes(const ChannelKey &key, const nlohmann::json &value);
// Adds each of the object's headers, expanded, that the record does not hold
// yet. The conversion throws the library's type error for a value that is
// not a string, before any header is taken.
void LoadHeaders(std::map<std::string, std::string> &headers,
    std::map<std::string, std::string> &vars, const std::string &name, const nlohmann::json &value);

} // namespace htsKeyTable

#endif
