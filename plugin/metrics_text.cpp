/*
 * Turns the plug-in's status JSON into Prometheus text exposition lines. htsMetricsText takes the
 * status's tag as a label that every sample shares. Families::AddInstance reads the configuration
 * figures and AddChannel reads each channel's figures into fixed families. Text then writes the
 * families in one fixed order. A figure that is missing or of the wrong JSON type adds no sample
 * rather than failing, and a family left without samples writes nothing at all.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "plugin/metrics_text.h"

namespace {

// Put before every family name in Write, so "posts_total" is written as
// "vornix_sink_http_posts_total".
constexpr const char *prefix = "vornix_sink_http_";

// One sample: its labels already written as `name="value",...`, and what
// follows the family's name in a histogram ("_bucket", "_sum", "_count").
struct Sample {
    // Holds the labels without braces; Write adds the braces, so an empty string gives "{}".
    std::string labels;
    double value;
    // Stays empty for counters and gauges; only AddHistogram sets it.
    const char *suffix = "";
};

// One metric family and its samples, written together as the format asks.
struct Family {
    const char *name;
    const char *type; // "counter", "gauge" or "histogram"
    const char *help;
    std::vector<Sample> samples;
};

// NaN and the infinities get the spellings the text format uses, since to_chars would write "nan"
// or "inf". Otherwise 3.0 gives "3" and 0.25 gives "0.25"; 64 chars are more than any shortest
// double needs.
std::string Number(double value)
{
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // The shortest text that reads back as the same number: counts stay
    // integers, times keep their fraction.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

// A quote or backslash in the value is escaped, so Label("channel", "a\"b") gives channel="a\"b"
// with the quote still escaped.
std::string Label(const char *name, const std::string &value)
{
    return std::string(name) + "=\"" + htsMetricsEscape(value, true) + "\"";
}

// A number of the status, or nothing when it is missing or not a number.
bool Get(const nlohmann::json &j, const char *key, double &out)
{
    // Takes any subtree, so callers can pass a child that may be absent or not an object without
    // checking it first.
    if (!j.is_object()) return false;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return false;
    // Integers in the JSON convert as well; most counters in the status are integers.
    out = it->get<double>();
    return true;
}

// "2026-12-10T15:20:47.700192Z" as seconds since the epoch.
bool Seconds(const nlohmann::json &j, const char *key, double &out)
{
    if (!j.is_object()) return false;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    const std::string &text = it->get_ref<const std::string &>();
    // Zero-filled so that fields sscanf does not set, such as tm_isdst, do not hold garbage;
    // timegm reads the fields as UTC.
    std::tm tm{};
    int consumed = 0;
    // %n is not counted in the return value, so 6 means all six fields matched. For the commented
    // form, consumed is 19, and anything after the seconds except a fraction (the trailing "Z") is
    // ignored.
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
            &tm.tm_min, &tm.tm_sec, &consumed) != 6)
        return false;
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    double fraction = 0;
    // When the seconds end the string, consumed equals its size and operator[] gives the
    // terminating '\0', so no fraction is read. Otherwise strtod parses ".700192Z" as 0.700192 and
    // stops at the 'Z'.
    if (text[static_cast<size_t>(consumed)] == '.') fraction = std::strtod(text.c_str() + consumed, nullptr);
    out = static_cast<double>(timegm(&tm)) + fraction;
    return true;
}

void Write(std::string &out, const Family &family)
{
    // Without this a family with no samples would still print its HELP and TYPE lines.
    if (family.samples.empty()) return;
    const std::string name = std::string(prefix) + family.name;
    // Help text escapes only backslashes and newlines; quotes stay as they are.
    out += "# HELP " + name + " " + htsMetricsEscape(family.help, false) + "\n";
    out += "# TYPE " + name + " " + family.type + "\n";
    // For example: vornix_sink_http_post_latency_seconds_bucket{channel="a",tag="x",le="0.25"} 12.
    for (const Sample &s : family.samples) out += name + s.suffix + "{" + s.labels + "} " + Number(s.value) + "\n";
}

} // namespace

// Backslash and newline are escaped everywhere. A double quote is escaped only when `label` is
// true, since only label values are quoted.
std::string htsMetricsEscape(const std::string &text, bool label)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && label)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

namespace {

// The status's histogram of a channel's post durations (milliseconds) as the
// samples of a histogram in seconds: cumulative buckets, the last "+Inf",
// then the sum and the count. Nothing unless the whole of it is there, as a
// histogram without its "+Inf" bucket is no histogram. "le" goes last, where
// a collector that re-reads the file puts it.
void AddHistogram(Family &family, const nlohmann::json &h, const std::string &channel, const std::string &instance)
{
    // Both arrays must be present and pair up one bound to one count.
    if (!h.is_object() || !h.contains("le") || !h.contains("counts") || !h["le"].is_array() ||
        !h["counts"].is_array() || h["le"].size() != h["counts"].size())
        return;
    double count = 0, sum = 0;
    // Needed for the "+Inf" bucket and for the "_sum" and "_count" samples.
    if (!Get(h, "count", count) || !Get(h, "sum", sum)) return;
    // Every pair is checked before any sample is pushed, so a bad entry leaves the family
    // untouched rather than half filled.
    for (size_t i = 0; i < h["le"].size(); i++)
        if (!h["le"][i].is_number() || !h["counts"][i].is_number()) return;
    const std::string labels = Label("channel", channel) + "," + instance;
    for (size_t i = 0; i < h["le"].size(); i++)
        family.samples.push_back({ labels + "," + Label("le", Number(h["le"][i].get<double>() / 1000.0)),
            h["counts"][i].get<double>(), "_bucket" });
    // The "+Inf" bucket holds the total count, as every post falls under it.
    family.samples.push_back({ labels + "," + Label("le", "+Inf"), count, "_bucket" });
    // The sum goes from milliseconds to seconds, like the bounds.
    family.samples.push_back({ labels, sum / 1000.0, "_sum" });
    family.samples.push_back({ labels, count, "_count" });
}

// Per channel: the figure's key in the status, its family, and the factor
// to the family's unit.
struct PerChannel {
    const char *key;
    Family family;
    // Multiplies the status value; only "waited_ms" uses 0.001, to write seconds.
    double scale = 1;
};

void AddEach(std::vector<PerChannel> &families, const nlohmann::json &figures, const std::string &labels)
{
    // A family whose key is absent for this channel gets no sample from it, so channels without a
    // spool or a rate add nothing to those families.
    double v = 0;
    for (PerChannel &p : families)
        if (Get(figures, p.key, v)) p.family.samples.push_back({ labels, v * p.scale });
}

// Every family the text holds, filled from the status and written in this
// order.
struct Families {
    // The plug-in's own figures.
    void AddInstance(const nlohmann::json &status, const std::string &instance)
    {
        if (status.is_object() && status.contains("configuration")) {
            const nlohmann::json &c = status["configuration"];
            double v = 0;
            if (Get(c, "loads", v)) loads.samples.push_back({ instance, v });
            if (Get(c, "failed_loads", v)) failed.samples.push_back({ instance, v });
            if (Seconds(c, "loaded_at", v)) loaded.samples.push_back({ instance, v });
        }
        // Any delivery word other than "parallel" counts as 0.
        if (status.is_object() && status.contains("delivery") && status["delivery"].is_string())
            parallel.samples.push_back({ instance, status["delivery"] == "parallel" ? 1.0 : 0.0 });
    }

    void AddChannel(const std::string &name, const nlohmann::json &figures, const std::string &instance)
    {
        // Labels in name order, as a collector that re-reads the file
        // writes them.
        const std::string labels = Label("channel", name) + "," + instance;
        double v = 0;
        AddEach(per_channel, figures, labels);
        // Each pair names the status object and the family it fills; both objects are keyed by
        // code.
        for (auto [key, family] : { std::pair{ "answers", &answers }, std::pair{ "errors", &errors } }) {
            if (!figures.is_object() || !figures.contains(key) || !figures[key].is_object()) continue;
            for (const auto &[code, count] : figures[key].items())
                if (count.is_number())
                    family->samples.push_back(
                        { Label("channel", name) + "," + Label("code", code) + "," + instance, count.get<double>() });
        }
        if (figures.is_object() && figures.contains("latency_ms")) {
            const nlohmann::json &latency = figures["latency_ms"];
            // Latencies are in milliseconds in the status and in seconds in the families.
            if (Get(latency, "median", v)) median.samples.push_back({ labels, v / 1000.0 });
            if (Get(latency, "p99", v)) p99.samples.push_back({ labels, v / 1000.0 });
        }
        if (figures.is_object() && figures.contains("latency_histogram_ms"))
            AddHistogram(latency_histogram, figures["latency_histogram_ms"], name, instance);
        if (Seconds(figures, "last_success_time", v)) last_success.samples.push_back({ labels, v });
        if (figures.is_object() && figures.contains("max_in_flight")) {
            const nlohmann::json &limit = figures["max_in_flight"];
            if (Get(limit, "current", v)) in_flight_limit.samples.push_back({ labels, v });
            // The baseline goes from milliseconds to seconds like the other latencies.
            if (Get(limit, "baseline_ms", v)) latency_baseline.samples.push_back({ labels, v / 1000.0 });
        }
        // Any state word other than "down" gives 0.
        if (figures.is_object() && figures.contains("state") && figures["state"].is_string())
            down.samples.push_back({ labels, figures["state"] == "down" ? 1.0 : 0.0 });
        // Only the keys listed in per_spool are read from the spool object; other keys in it are
        // ignored.
        if (figures.is_object() && figures.contains("spool")) AddEach(per_spool, figures["spool"], labels);
        // Channels with a rate cap or a drain pace.
        if (figures.is_object() && figures.contains("rate")) AddEach(per_rate, figures["rate"], labels);
    }

    std::string Text() const
    {
        std::string out;
        // The write order is fixed here, not by the order the families are declared in or filled.
        for (const Family *f : { &loads, &failed, &loaded, &parallel }) Write(out, *f);
        for (const PerChannel &p : per_channel) Write(out, p.family);
        for (const Family *f :
            { &answers, &errors, &median, &p99, &latency_histogram, &last_success, &in_flight_limit,
                &latency_baseline, &down })
            Write(out, *f);
        for (const PerChannel &p : per_spool) Write(out, p.family);
        for (const PerChannel &p : per_rate) Write(out, p.family);
        return out;
    }

    Family loads{ "configuration_loads_total", "counter", "Configuration loads put in force.", {} };
    Family failed{ "configuration_failed_loads_total", "counter", "Configuration loads that failed.", {} };
    Family loaded{ "configuration_loaded_timestamp_seconds", "gauge",
        "When the configuration in force was loaded, in seconds since the epoch.", {} };
    Family parallel{ "parallel_delivery", "gauge", "1 when each channel delivers on its own, 0 for serial delivery.",
        {} };
    std::vector<PerChannel> per_channel = {
        { "posts", { "posts_total", "counter", "Posts made, each try counted.", {} } },
        { "succeeded", { "successes_total", "counter", "Posts answered with one of the channel's success codes.",
                           {} } },
        { "body_bytes", { "body_bytes_total", "counter", "Body bytes sent.", {} } },
        { "backlog_payloads", { "backlog_payloads", "gauge", "Payloads waiting, those waiting for a retry included.",
                                  {} } },
        { "backlog_bytes", { "backlog_bytes", "gauge", "Body bytes of the payloads waiting.", {} } },
        { "in_flight", { "in_flight", "gauge", "Posts in flight.", {} } },
        { "dropped", { "dropped_total", "counter", "Payloads dropped for a full backlog.", {} } },
        { "retried", { "retried_total", "counter", "Failed posts scheduled to be tried again.", {} } },
        { "given_up", { "given_up_total", "counter", "Payloads that ran out of tries.", {} } },
    };
    Family answers{ "answers_total", "counter", "Answers other than a success code, by HTTP status.", {} };
    Family errors{ "errors_total", "counter", "Posts that failed without an answer, by libcurl code.", {} };
    Family median{ "post_latency_median_seconds", "gauge", "Median duration of the last posts.", {} };
    Family p99{ "post_latency_p99_seconds", "gauge", "99th percentile duration of the last posts.", {} };
    Family latency_histogram{ "post_latency_seconds", "histogram",
        "Duration of every post, from its start to its end.", {} };
    Family last_success{ "last_success_timestamp_seconds", "gauge", "When the last post succeeded.", {} };
    Family in_flight_limit{ "in_flight_limit", "gauge", "The in-flight limit an adaptive channel found.", {} };
    Family latency_baseline{ "latency_baseline_seconds", "gauge",
        "The latency an adaptive channel's limit goes by.", {} };
    // Channels with a spool.
    Family down{ "channel_down", "gauge", "1 while the channel is down and spools what it is given, else 0.", {} };
    // The keys match those the spool object carries for each channel.
    std::vector<PerChannel> per_spool = {
        { "files", { "spool_files", "gauge", "Files the channel holds in its spool.", {} } },
        { "bytes", { "spool_bytes", "gauge", "Bytes of the channel's spool files.", {} } },
        { "rejected", { "spool_rejected_files", "gauge", "Spool files kept as refused for good.", {} } },
        { "spooled", { "spool_spooled_total", "counter", "Payloads written to the spool.", {} } },
        { "drained", { "spool_drained_total", "counter", "Spooled payloads sent again and deleted.", {} } },
    };
    // Every entry is optional per channel; a channel that reports only caps gets only the cap
    // families.
    std::vector<PerChannel> per_rate = {
        { "max_bytes_per_second", { "rate_max_bytes_per_second", "gauge",
                                      "The channel's cap on body bytes sent per second.", {} } },
        { "max_posts_per_second", { "rate_max_posts_per_second", "gauge",
                                      "The channel's cap on posts started per second.", {} } },
        { "bytes_per_second", { "rate_bytes_per_second", "gauge",
                                  "Body bytes per second the channel sent over the last seconds.", {} } },
        { "posts_per_second", { "rate_posts_per_second", "gauge",
                                  "Posts per second the channel started over the last seconds.", {} } },
        { "waited_ms", { "cap_wait_seconds_total", "counter", "Time posts waited for a rate cap.", {} }, 0.001 },
        { "drain_allowance_bytes_per_second", { "drain_allowance_bytes_per_second", "gauge",
                                                  "While the channel drains at a pace: the body bytes per second "
                                                  "its whole output may take.",
                                                  {} } },
        { "spool_bytes_left", { "drain_spool_bytes_left", "gauge",
                                  "While the channel drains at a pace: the bytes its spool still holds.", {} } },
        { "drain_eta_seconds", { "drain_eta_seconds", "gauge",
                                   "While the channel drains at a pace: the time its spool will take to empty.",
                                   {} } },
    };
};

} // namespace

// The status is read as it is; a null or non-object status yields an empty string, because every
// family stays empty.
std::string htsMetricsText(const nlohmann::json &status)
{
    // A missing or non-string tag gives tag="" on every sample rather than leaving the label out.
    const std::string tag = status.is_object() && status.contains("tag") && status["tag"].is_string()
        ? status["tag"].get<std::string>()
        : std::string();
    const std::string instance = Label("tag", tag);

    Families families;
    families.AddInstance(status, instance);
    // nlohmann::json objects iterate in key order, so channels come out sorted by name within each
    // family.
    if (status.is_object() && status.contains("channels") && status["channels"].is_object())
        for (const auto &[name, figures] : status["channels"].items()) families.AddChannel(name, figures, instance);
    return families.Text();
}
