/*
 * Defines the one table of channel record keys, with their choice lists and numeric bounds, and a
 * lookup of a member in a JSON object. Each row ties a key name to a member of htsChannelConfig
 * and says how its value is checked: strict rows refuse a wrong type, check asks for a readable
 * file, folder or pin list, choices map texts to enum values, and range or real_range bound
 * numbers. The rows and the bounds they point at are constexpr objects with static storage, so the
 * pointers and the span that ChannelKeys returns stay valid for the whole program.
 */
#include "config/channel_keys.h"

namespace htsKeyTable {

namespace {

// Each choice's value is its enum cast to uint8_t, so the text "1.3" stands for
// htsTlsMinVersion::Tls1_3.
constexpr Choice tls_min_versions[] = {
    { "1.2", static_cast<uint8_t>(htsTlsMinVersion::Tls1_2) },
    { "1.3", static_cast<uint8_t>(htsTlsMinVersion::Tls1_3) },
};

constexpr Choice http_versions[] = {
    { "1.1", static_cast<uint8_t>(htsHttpVersion::Http1_1) },
    { "2", static_cast<uint8_t>(htsHttpVersion::Http2) },
    { "2-prior-knowledge", static_cast<uint8_t>(htsHttpVersion::Http2PriorKnowledge) },
};

// "none" is the encoding for which CheckCompressionLevel accepts any level.
constexpr Choice compressions[] = {
    { "none", static_cast<uint8_t>(htsCompression::None) },
    { "gzip", static_cast<uint8_t>(htsCompression::Gzip) },
    { "zstd", static_cast<uint8_t>(htsCompression::Zstd) },
};

// The floor of 1 means StrictNumber refuses 0 for both max_in_flight and max_in_flight_limit,
// which share this bound.
constexpr Range in_flight_range{ 1, htsMaxInFlightLimit };
constexpr Range any_unsigned{ 0, UINT64_MAX };
// Keys given this bound refuse anything past 32 bits: 4294967296 fails StrictNumber's maximum
// test.
constexpr Range any_unsigned32{ 0, UINT32_MAX };
// A day: a longer wait is a mistake, and doubling stays far from overflow.
constexpr Range backoff_range{ 1, 86400000 };
// Each encoding narrows this further; the loader checks the pair.
constexpr Range level_range{ 0, htsMaxCompressionLevel };
// Up to a day as well; 0 is no limit.
constexpr Range age_range{ 0, 86400000 };
// A drain's floor of 0 would let a channel without live input never drain.
constexpr Range drain_floor_range{ 1, UINT64_MAX };
// With zero false, 0 still passes RealNumber, since 0.0 is not below the minimum of 0.0. Negatives
// are refused, and 0.5 is accepted.
constexpr RealRange any_real{ 0.0, false };
// A pace below 1 would drain slower than payloads come in: the spool would
// only grow. 0 is no pace.
constexpr RealRange pace_range{ 1.0, true };

// The one text a number key may take instead of a number, where it has one.
constexpr Choice auto_choice[] = {
    { "auto", 1 },
};

// Fields a row leaves out keep the header's defaults: not strict, no check, no choices, no secret,
// null ranges. The first six rows are the only ones without strict, so a wrongly typed value there
// is skipped with a warning rather than refused. url and headers are the only rows not inherited.
// max_in_flight is the one row with both choices and a range, and it also names max_in_flight_auto
// to record whether the file said "auto". Row order is the order in which bad values are reported.
constexpr ChannelKey channel_keys[] = {
    { .name = "timeout_connect", .inherited = true, .member = &htsChannelConfig::timeout_connect },
    { .name = "timeout_transfer", .inherited = true, .member = &htsChannelConfig::timeout_transfer },
    { .name = "tls_verify", .inherited = true, .member = &htsChannelConfig::tls_verify },
    { .name = "tls_version1", .inherited = true, .member = &htsChannelConfig::tls_version1 },
    { .name = "url", .inherited = false, .member = &htsChannelConfig::url },
    { .name = "headers", .inherited = false, .member = &htsChannelConfig::headers },
    { .name = "tls_ca_file", .inherited = true, .member = &htsChannelConfig::tls_ca_file,
        .strict = true, .check = Check::File },
    { .name = "tls_ca_path", .inherited = true, .member = &htsChannelConfig::tls_ca_path,
        .strict = true, .check = Check::Folder },
    { .name = "tls_client_cert", .inherited = true, .member = &htsChannelConfig::tls_client_cert,
        .strict = true, .check = Check::File },
    { .name = "tls_client_key", .inherited = true, .member = &htsChannelConfig::tls_client_key,
        .strict = true, .check = Check::File },
    { .name = "tls_client_key_password", .inherited = true, .member = &htsChannelConfig::tls_client_key_password,
        .strict = true, .secret = true },
    { .name = "tls_min_version", .inherited = true, .member = &htsChannelConfig::tls_min_version,
        .strict = true, .choices = tls_min_versions },
    { .name = "tls_pinned_public_key", .inherited = true, .member = &htsChannelConfig::tls_pinned_public_key,
        .strict = true, .check = Check::PinnedKey },
    { .name = "proxy", .inherited = true, .member = &htsChannelConfig::proxy, .strict = true },
    { .name = "http_version", .inherited = true, .member = &htsChannelConfig::http_version,
        .strict = true, .choices = http_versions },
    { .name = "success_codes", .inherited = true, .member = &htsChannelConfig::success_codes, .strict = true },
    { .name = "max_in_flight", .inherited = true, .member = &htsChannelConfig::max_in_flight,
        .strict = true, .choices = auto_choice, .range = &in_flight_range,
        .automatic = &htsChannelConfig::max_in_flight_auto },
    { .name = "max_in_flight_limit", .inherited = true, .member = &htsChannelConfig::max_in_flight_limit,
        .strict = true, .range = &in_flight_range },
    { .name = "max_backlog_bytes", .inherited = true, .member = &htsChannelConfig::max_backlog_bytes,
        .strict = true, .range = &any_unsigned },
    { .name = "retries", .inherited = true, .member = &htsChannelConfig::retries,
        .strict = true, .range = &any_unsigned32 },
    { .name = "retry_backoff_ms", .inherited = true, .member = &htsChannelConfig::retry_backoff_ms,
        .strict = true, .range = &backoff_range },
    { .name = "retry_backoff_max_ms", .inherited = true, .member = &htsChannelConfig::retry_backoff_max_ms,
        .strict = true, .range = &backoff_range },
    // Made by the plug-in at load (one that cannot be made is a warning):
    // delivery goes on without it.
    { .name = "spool_dir", .inherited = true, .member = &htsChannelConfig::spool_dir, .strict = true },
    { .name = "spool_max_bytes", .inherited = true, .member = &htsChannelConfig::spool_max_bytes,
        .strict = true, .range = &any_unsigned },
    { .name = "spool_drain", .inherited = true, .member = &htsChannelConfig::spool_drain, .strict = true },
    { .name = "aws_sigv4", .inherited = true, .member = &htsChannelConfig::aws_sigv4, .strict = true },
    { .name = "aws_access_key_id", .inherited = true, .member = &htsChannelConfig::aws_access_key_id,
        .strict = true },
    { .name = "aws_secret_access_key", .inherited = true, .member = &htsChannelConfig::aws_secret_access_key,
        .strict = true, .secret = true },
    { .name = "bearer_token_file", .inherited = true, .member = &htsChannelConfig::bearer_token_file,
        .strict = true, .check = Check::File },
    { .name = "compression", .inherited = true, .member = &htsChannelConfig::compression,
        .strict = true, .choices = compressions },
    { .name = "compression_level", .inherited = true, .member = &htsChannelConfig::compression_level,
        .strict = true, .range = &level_range },
    { .name = "fallback_urls", .inherited = true, .member = &htsChannelConfig::fallback_urls, .strict = true },
    { .name = "connection_max_age_ms", .inherited = true, .member = &htsChannelConfig::connection_max_age_ms,
        .strict = true, .range = &age_range },
    { .name = "connection_max_requests", .inherited = true,
        .member = &htsChannelConfig::connection_max_requests, .strict = true, .range = &any_unsigned32 },
    { .name = "max_bytes_per_second", .inherited = true, .member = &htsChannelConfig::max_bytes_per_second,
        .strict = true, .range = &any_unsigned },
    { .name = "max_posts_per_second", .inherited = true, .member = &htsChannelConfig::max_posts_per_second,
        .strict = true, .real_range = &any_real },
    { .name = "drain_pace", .inherited = true, .member = &htsChannelConfig::drain_pace, .strict = true,
        .real_range = &pace_range },
    { .name = "drain_min_bytes_per_second", .inherited = true,
        .member = &htsChannelConfig::drain_min_bytes_per_second, .strict = true, .range = &drain_floor_range },
};

} // namespace

// The array converts to a span over the static table, in declared order.
std::span<const ChannelKey> ChannelKeys() { return channel_keys; }

// Testing is_object first lets a caller pass any value, such as a channel written as a string, and
// get null back.
const nlohmann::json *Find(const nlohmann::json &j, const char *key)
{
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    // The pointer refers into j itself, so it is only good while j lives unchanged.
    return (it == j.end()) ? nullptr : &(*it);
}

} // namespace htsKeyTable
