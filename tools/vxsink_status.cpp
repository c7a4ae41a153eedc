/*
 * Turns the plug-in's status JSON into output on stdout: a wait for the first configuration load,
 * a readable check report, or the whole status as indented JSON. AwaitFirstLoad is meant to run
 * before ReportCheck, which then tells a load that never came from one that failed. Count and Part
 * let the report read keys that are missing or of the wrong type without throwing, falling back to
 * zero or an empty object. Each report line goes through Printable.
 */
#include <cstdio>

#include "vxsink_status.h"

namespace vxsink {

namespace {

using Clock = std::chrono::steady_clock;

// Zero when the key is absent or its value is not an unsigned integer, so a negative or fractional
// count reads as 0.
uint64_t Count(const nlohmann::json &j, const char *key)
{
    return (j.is_object() && j.contains(key) && j[key].is_number_unsigned()) ? j[key].get<uint64_t>() : 0;
}

const nlohmann::json &Part(const nlohmann::json &j, const char *key)
{
    // Static, so the reference returned for a missing part stays valid and callers can chain
    // lookups on it.
    static const nlohmann::json none = nlohmann::json::object();
    return (j.is_object() && j.contains(key) && j[key].is_object()) ? j[key] : none;
}

// A value of the configuration as a line shows it; empty for one left to
// libcurl (null, or a text set to "").
std::string Shown(const std::string &key, const nlohmann::json &value)
{
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string text;
        for (const auto &item : value) text += (text.empty() ? "" : ", ") + Shown(key, item);
        // "(none)" keeps an empty list apart from the empty text that means the value is left to
        // libcurl.
        return text.empty() ? "(none)" : text;
    }
    std::string text = value.dump();
    // rfind at position 0 is a prefix test, so "timeout_connect" with 0 shows "0 (no limit)" and
    // with 5 shows "5 s".
    if (key.rfind("timeout_", 0) == 0) text += value == 0 ? " (no limit)" : " s";
    return text;
}

// Names and values come from the file: control characters are shown as
// escapes, so none can start a line of its own.
std::string Printable(const std::string &text)
{
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            // A newline, for example, becomes the four characters "\x0a", which fit the 8-byte
            // buffer with its terminator.
            snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        }
        else
            out.push_back(c);
    }
    return out;
}

void Line(const std::string &text) { fputs((Printable(text) + "\n").c_str(), stdout); }

} // namespace

bool FirstLoadDone(const nlohmann::json &status)
{
    const nlohmann::json &conf = Part(status, "configuration");
    // True once any load has been tried, whether it succeeded or failed.
    return Count(conf, "loads") + Count(conf, "failed_loads") > 0;
}

Wait AwaitFirstLoad(vxPlugin &plugin, EventLoop &loop, nlohmann::json &status, std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    for (;;) {
        status = nlohmann::json();
        plugin.GetStatus(status);
        // Also returns Ready when the limit passes with no load; ReportCheck then reports that
        // case itself.
        if (FirstLoadDone(status) || Clock::now() >= end) return Wait::Ready;
        // Sleeps up to 10 ms between readings; a stop or failure seen by the loop ends the wait
        // with that result.
        if (Wait w = loop.Poll(-1, nullptr, 10); w != Wait::Ready) return w;
    }
}

int ReportCheck(const nlohmann::json &status)
{
    const nlohmann::json &conf = Part(status, "configuration");
    const std::string file = conf.value("file", "");
    if (!FirstLoadDone(status)) {
        Line(file + ": not loaded: the plug-in reported no load within " +
            std::to_string(first_load_limit.count()) + " s");
        return exit_failure;
    }
    // Attempts were made but every one failed.
    if (Count(conf, "loads") == 0) {
        Line(file + ": not loaded: " + conf.value("last_failure", std::string("(no reason given)")));
        return exit_failure;
    }

    const nlohmann::json &channels = Part(conf, "channels");
    const size_t warnings = conf.contains("warnings") && conf["warnings"].is_array() ? conf["warnings"].size() : 0;
    Line(file + ": loaded, " + std::to_string(channels.size()) + (channels.size() == 1 ? " channel, " : " channels, ") +
        std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings"));
    if (conf.contains("link_max_bytes_per_second"))
        Line("link_max_bytes_per_second: " + Shown("link_max_bytes_per_second", conf["link_max_bytes_per_second"]));
    for (const auto &[name, described] : channels.items()) {
        Line("channel " + name);
        // The URL first, then the rest by name.
        Line("  url: " + Shown("url", described.value("url", nlohmann::json())));
        for (const auto &[key, value] : described.items()) {
            if (key == "url" || key == "channel") continue;
            const std::string shown = Shown(key, value);
            // Values left to libcurl are not printed, though the url line always is.
            if (!shown.empty()) Line("  " + key + ": " + shown);
        }
    }
    if (warnings != 0)
        for (const auto &warning : conf["warnings"]) Line("warning: " + warning.get<std::string>());
    fflush(stdout);
    return exit_ok;
}

void PrintStatus(const nlohmann::json &status)
{
    // The JSON writer escapes what needs it.
    const std::string text = status.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

} // namespace vxsink
