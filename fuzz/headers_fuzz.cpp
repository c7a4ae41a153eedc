// Header lists for arbitrary channel records and payload flags.
//
// Input: fields separated by NUL bytes. The first field is a run of flag
// bytes, one GetHeaders() call each; a byte less its top bit is the flag word
// (0x80 gives no flags, since a NUL would end the field). The second is
// the channel's "url". Then come name, value pairs: a name that starts with
// '$' defines an expansion variable, any other a configured header.
//
// Properties:
// - Load() either keeps every header with its expanded value ("-" for an
//   empty one) or refuses one that holds a line break, with its message;
// - each list holds, in order: "Content-Encoding: gzip" for the gzip slot
//   only, the content type chosen by the flags of the call that built it,
//   the User-Agent line, then the configured headers in name order;
// - a later call for the same slot returns the same list, whatever its
//   format bits;
// - no line holds a CR or LF;
// - a copy of the record builds lists of its own with the same lines.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "fuzz_support.h"
#include "vxexception.h"
#include "vxutils.h"

namespace {

bool HasLineBreak(const std::string &text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

std::vector<std::string> ExpectedLines(const std::map<std::string, std::string> &headers,
    uint32_t flags)
{
    std::vector<std::string> lines;
    if (flags & vxPlugin::COMPRESS_GZIP) lines.push_back("Content-Encoding: gzip");
    if (flags & vxPlugin::FORMAT_JSON)
        lines.push_back("Content-Type: application/json");
    else if (flags & vxPlugin::FORMAT_MSGPACK)
        lines.push_back("Content-Type: application/msgpack");
    else
        lines.push_back("Content-Type:");
    lines.push_back("User-Agent: " + vx_get_version_and_features(false));
    for (const auto &[name, value] : headers) lines.push_back(name + ": " + value);
    return lines;
}

// libcurl copies each line as a C string, so a line is compared up to its
// first NUL byte.
void CheckList(const curl_slist *list, const std::vector<std::string> &expected)
{
    size_t i = 0;
    for (; list != nullptr; list = list->next, i++) {
        vxfuzz::Check(i < expected.size(), "more lines than expected", list->data);
        vxfuzz::Check(strchr(list->data, '\r') == nullptr && strchr(list->data, '\n') == nullptr,
            "a header line holds a line break", list->data);
        vxfuzz::Check(strcmp(list->data, expected[i].c_str()) == 0, "line out of order or altered",
            list->data);
    }
    vxfuzz::Check(i == expected.size(), "fewer lines than expected");
}

// One input, split into its fields.
struct Input {
    std::string calls;
    std::string url;
    std::map<std::string, std::string> vars;
    nlohmann::json headers = nlohmann::json::object();
};

Input Parse(const uint8_t *data, size_t size)
{
    std::vector<std::string> fields = vxfuzz::SplitFields(data, size);
    Input in;
    in.calls = fields[0];
    in.url = fields.size() > 1 ? fields[1] : std::string();
    for (size_t i = 2; i < fields.size(); i += 2) {
        std::string value = (i + 1 < fields.size()) ? fields[i + 1] : std::string();
        if (!fields[i].empty() && fields[i][0] == '$')
            in.vars[fields[i]] = value;
        else
            in.headers[fields[i]] = value;
    }
    return in;
}

// What Load() must keep: expanded values, "-" for empty ones, in name
// order, first one of a name wins (names are unique in a JSON object).
// `refused` tells that it must refuse them instead.
std::map<std::string, std::string> ExpectedHeaders(Input &in, bool &refused)
{
    std::map<std::string, std::string> expected_headers;
    refused = false;
    for (const auto &[name, value] : in.headers.items()) {
        std::string expanded;
        vx_expand_variables(value.get<std::string>(), expanded, in.vars);
        if (expanded.empty()) expanded.assign(1, '-'); // not `= "-"`: GCC 12 at -O3 warns (-Wrestrict)
        if (HasLineBreak(name) || HasLineBreak(expanded)) {
            refused = true;
            break;
        }
        expected_headers.emplace(name, expanded);
    }
    return expected_headers;
}

// The lists built by the input's calls, one per slot, and the flags of the
// call that built each.
struct Built {
    curl_slist *list[2] = { nullptr, nullptr };
    uint32_t flags[2] = { 0, 0 };
};

Built CheckCalls(htsChannelConfig &record, const std::string &calls)
{
    Built built;
    for (size_t i = 0; i < calls.size() && i < 16; i++) {
        const uint32_t flags = static_cast<uint8_t>(calls[i]) & 0x7fu;
        const int slot = (flags & vxPlugin::COMPRESS_GZIP) ? 1 : 0;
        curl_slist *list = record.GetHeaders(vxFlags<vxPlugin::DispatchFlags>(flags));
        vxfuzz::Check(list != nullptr, "no list built");
        if (built.list[slot] == nullptr) {
            built.list[slot] = list;
            built.flags[slot] = flags;
        }
        else
            vxfuzz::Check(list == built.list[slot], "a second call built a new list");
        CheckList(list, ExpectedLines(record.headers, built.flags[slot]));
    }
    if (built.list[0] != nullptr && built.list[1] != nullptr)
        vxfuzz::Check(built.list[0] != built.list[1], "both slots share one list");
    return built;
}

// A copy owns nothing of the original: it builds (and later frees) its
// own lists, and the original's stay as they were.
void CheckCopy(htsChannelConfig &record, const Built &built)
{
    htsChannelConfig copy(record);
    for (int slot = 0; slot < 2; slot++) {
        if (built.list[slot] == nullptr) continue;
        curl_slist *list = copy.GetHeaders(vxFlags<vxPlugin::DispatchFlags>(built.flags[slot]));
        vxfuzz::Check(list != built.list[slot], "a copy shares a list with its original");
        CheckList(list, ExpectedLines(record.headers, built.flags[slot]));
        vxfuzz::Check(record.GetHeaders(vxFlags<vxPlugin::DispatchFlags>(built.flags[slot])) == built.list[slot],
            "the original's list changed");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in = Parse(data, size);
    bool refused = false;
    const std::map<std::string, std::string> expected_headers = ExpectedHeaders(in, refused);

    htsChannelConfig record;
    try {
        nlohmann::json j = { { "url", in.url }, { "headers", in.headers } };
        record.Load(in.vars, "fuzz", j);
    }
    catch (const vxException &e) {
        vxfuzz::Check(refused, "a header without a line break was refused", e.what());
        vxfuzz::Check(strncmp(e.what(), "fuzz: invalid header ", 21) == 0,
            "refusal without the channel's message", e.what());
        return 0;
    }
    vxfuzz::Check(!refused, "a header with a line break was accepted");
    vxfuzz::Check(record.headers == expected_headers, "stored headers differ");
    std::string expected_url;
    vx_expand_variables(in.url, expected_url, in.vars);
    vxfuzz::Check(record.url == expected_url, "url not expanded");

    CheckCopy(record, CheckCalls(record, in.calls));
    return 0;
}
