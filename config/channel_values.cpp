#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "config/channel_keys.h"
#include "config/log_text.h"
#include "vxexception.h"
#include "vxutils.h"

namespace htsKeyTable {

namespace {

// A CR or LF would end the header line early and let the rest of the text
// be read as further header lines of every request on the channel.
bool BreaksHeaderLine(const std::string &text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

[[noreturn]] void ThrowUnreadable(const ChannelKey &key, const std::string &channel, int error)
{
    char buffer[256];
    const char *reason = strerror_r(error, buffer, sizeof(buffer));
    throw htsKeyError(key.name,
        htsEscapeControl(channel) + ": cannot read " + key.name + ": " + reason);
}

// Opening is what libcurl will do at the first post; doing it at load turns
// a typo into a refused file instead of a silent change of verification.
// Non-blocking, so a named pipe cannot hold the load.
void CheckReadable(const ChannelKey &key, const std::string &channel, const std::string &path, bool folder)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    int error = (fd < 0) ? errno : 0;
    if (fd >= 0) {
        struct stat st;
        if (!folder && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
        close(fd);
    }
    if (error != 0) ThrowUnreadable(key, channel, error);
}

bool IsBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// "sha256//" and the base64 of a 32-byte hash, any number of them joined
// by ";".
bool IsPinnedHashList(std::string_view text)
{
    constexpr std::string_view prefix = "sha256//";
    for (;;) {
        const size_t end = std::min(text.find(';'), text.size());
        std::string_view hash = text.substr(0, end);
        if (hash.substr(0, prefix.size()) != prefix) return false;
        hash.remove_prefix(prefix.size());
        if (hash.size() != 44 || hash[43] != '=' ||
            !std::all_of(hash.begin(), hash.begin() + 43, IsBase64Char))
            return false;
        if (end == text.size()) return true;
        text.remove_prefix(end + 1);
    }
}

} // namespace

void ThrowInvalid(const ChannelKey &key, const nlohmann::json &value)
{
    // The value as the file wrote it, escaped by the JSON writer, so it
    // cannot forge a line of its own.
    const std::string text =
        key.secret ? std::string(htsMasked) : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    throw htsKeyError(key.name, std::string("invalid value for ") + key.name + ": " + text);
}

void CheckText(const ChannelKey &key, const std::string &channel, const std::string &text,
    const nlohmann::json &value)
{
    if (text.empty()) return;
    switch (key.check) {
    case Check::None: break;
    case Check::File: CheckReadable(key, channel, text, false); break;
    case Check::Folder: CheckReadable(key, channel, text, true); break;
    case Check::PinnedKey:
        if (text.rfind("sha256//", 0) == 0) {
            if (!IsPinnedHashList(text)) ThrowInvalid(key, value);
        }
        else
            CheckReadable(key, channel, text, false);
        break;
    }
}

uint64_t StrictNumber(const ChannelKey &key, const nlohmann::json &value)
{
    if (!value.is_number_unsigned()) ThrowInvalid(key, value);
    const uint64_t number = value.get<uint64_t>();
    if (number < key.range->minimum || number > key.range->maximum) ThrowInvalid(key, value);
    return number;
}

double RealNumber(const ChannelKey &key, const nlohmann::json &value)
{
    if (!value.is_number()) ThrowInvalid(key, value);
    const double number = value.get<double>();
    // A literal too large for a double reads as infinity: no rate means that.
    if (!std::isfinite(number)) ThrowInvalid(key, value);
    if (number == 0.0 && key.real_range->zero) return 0.0;
    if (number < key.real_range->minimum) ThrowInvalid(key, value);
    return number;
}

std::vector<std::string> UrlList(const ChannelKey &key, const nlohmann::json &value,
    std::map<std::string, std::string> &vars)
{
    if (!value.is_array()) ThrowInvalid(key, value);
    // Bounded so that a status can show each one's state.
    if (value.size() > htsMaxFallbackUrls)
        throw htsKeyError(key.name, std::string("invalid value for ") + key.name + ": more than " +
                std::to_string(htsMaxFallbackUrls) + " URLs");
    std::vector<std::string> urls;
    for (const auto &url : value) {
        if (!url.is_string()) ThrowInvalid(key, url);
        std::string text;
        vx_expand_variables(url.get_ref<const std::string &>(), text, vars);
        if (text.empty()) ThrowInvalid(key, url);
        urls.push_back(std::move(text));
    }
    return urls;
}

std::vector<long> StatusCodes(const ChannelKey &key, const nlohmann::json &value)
{
    // An empty list would make every answer a failure: a mistake, not a wish.
    if (!value.is_array() || value.empty()) ThrowInvalid(key, value);
    std::vector<long> codes;
    for (const auto &code : value) {
        if (!code.is_number_integer()) ThrowInvalid(key, value);
        const auto number = code.get<int64_t>();
        if (number < 100 || number > 599) ThrowInvalid(key, value);
        codes.push_back(static_cast<long>(number));
    }
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

void LoadHeaders(std::map<std::string, std::string> &headers,
    std::map<std::string, std::string> &vars, const std::string &name, const nlohmann::json &value)
{
    auto entries = value.get<std::map<std::string, std::string>>();
    for (const auto &[header, text] : entries) {
        std::string expanded;
        vx_expand_variables(text, expanded, vars);
        if (expanded.empty()) expanded.push_back('-');
        if (BreaksHeaderLine(header)) {
            throw vxException("%s: invalid header name: %s", htsEscapeControl(name).c_str(),
                htsEscapeControl(header).c_str());
        }
        if (BreaksHeaderLine(expanded)) {
            throw vxException("%s: invalid header value: %s", htsEscapeControl(name).c_str(),
                htsEscapeControl(header).c_str());
        }
        headers.emplace(header, std::move(expanded));
    }
}

} // namespace htsKeyTable
