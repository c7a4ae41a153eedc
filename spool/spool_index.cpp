/*
 * Keeps a compact record of each spool file by name, and chooses new names that sort in time
 * order. Names of the fixed 37-character form are parsed into Key pairs and held in the own map.
 * Any other name goes into others, keyed by its text, and channel strings are turned into numbers
 * through a shared table. htsSpoolNameChooser hands out ever later keys through a compare-exchange
 * loop on the last time chosen. htsSpoolNames holds one listing as sorted vectors with taken
 * flags. Seal must run before the other calls, since they binary-search the vectors or index the
 * flags it sizes.
 */
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "spool/spool_index.h"

std::optional<htsSpoolIndex::Key> htsSpoolIndex::ParseName(const std::string &name)
{
    // Twenty digits, a dash, ten digits and ".spool": anything else, even
    // the same numbers written otherwise, is kept under its own name, so
    // that a name always comes back as it was.
    constexpr size_t length = 20 + 1 + 10 + 6;
    // The layout is twenty digits, the dash at 20, ten digits at 21 to 30, then ".spool" at 31. A
    // name of any other length is turned away before indexing, so the reads below stay in range.
    if (name.size() != length || name[20] != '-' || name.compare(31, 6, ".spool") != 0) return std::nullopt;
    Key key;
    uint64_t when = 0;
    for (size_t i = 0; i < 20; i++) {
        const char c = name[i];
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Turns the name away before the value could pass INT64_MAX. With when =
        // 922337203685477580 and digit 8, the limit (9223372036854775807 - 8) / 10 is
        // 922337203685477579, so the name is left to others.
        if (when > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
        when = when * 10 + digit;
    }
    for (size_t i = 21; i < 31; i++) {
        const char c = name[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Ten digits reach at most 9999999999, so the sequence cannot overflow here.
        key.sequence = key.sequence * 10 + static_cast<uint64_t>(c - '0');
    }
    key.when_ns = static_cast<int64_t>(when);
    return key;
}

std::string htsSpoolIndex::NameOf(const Key &key)
{
    char name[64];
    // For a when_ns of zero or more and a sequence under 10^10, the result is 37 characters that
    // ParseName turns back into the same key. Its text order then matches the key order.
    snprintf(name, sizeof(name), "%020" PRId64 "-%010" PRIu64 ".spool", key.when_ns, key.sequence);
    return name;
}

int64_t htsSpoolNameChooser::WallClock()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

htsSpoolIndex::Key htsSpoolNameChooser::Next()
{
    // The clock is read once, and every retry below reuses that reading.
    const int64_t now = clock();
    int64_t before = last.load(std::memory_order_relaxed);
    int64_t when = 0;
    // Each attempt takes the later of the clock and one past the last time chosen. With last at
    // 100 and the clock at 90, the key gets 101. A failed exchange reloads before and the step
    // repeats; at INT64_MAX the time stays where it is.
    do
        when = std::max(now, before < INT64_MAX ? before + 1 : before);
    while (!last.compare_exchange_weak(before, when, std::memory_order_relaxed));
    return { when, sequence.fetch_add(1, std::memory_order_relaxed) };
}

void htsSpoolNameChooser::Raise(const htsSpoolIndex::Key &newest)
{
    int64_t before = last.load(std::memory_order_relaxed);
    // Only moves last upward: the loop ends once before is at or past newest.when_ns, and each
    // failed exchange has reloaded it. The next call to Next then returns at least newest.when_ns
    // + 1.
    while (before < newest.when_ns && !last.compare_exchange_weak(before, newest.when_ns, std::memory_order_relaxed)) {
    }
}

htsSpoolNameChooser &htsSpoolNameChooser::Shared()
{
    // Built once, on the first call; the language makes that initialization thread-safe.
    static htsSpoolNameChooser shared;
    return shared;
}

uint32_t htsSpoolIndex::ChannelNumber(const std::string &channel)
{
    // A new channel takes the size of channel_names before its push, so each number is its name's
    // position in that table. Names stay in the table after their entries are erased.
    auto [it, added] = channel_numbers.emplace(channel, static_cast<uint32_t>(channel_names.size()));
    if (added) channel_names.push_back(channel);
    return it->second;
}

htsSpoolIndex::File htsSpoolIndex::FileOf(const Entry &entry) const
{
    return File{ channel_names[entry.channel], entry.rejected, entry.size };
}

std::optional<htsSpoolIndex::File> htsSpoolIndex::Find(const std::string &name) const
{
    // A name that parses is looked for only among own keys, because Set stores it there.
    if (const std::optional<Key> key = ParseName(name)) {
        auto it = own.find(*key);
        if (it != own.end()) return FileOf(it->second);
        return std::nullopt;
    }
    auto it = others.find(name);
    if (it != others.end()) return FileOf(it->second);
    return std::nullopt;
}

bool htsSpoolIndex::Contains(const std::string &name) const
{
    if (const std::optional<Key> key = ParseName(name)) return own.count(*key) != 0;
    return others.count(name) != 0;
}

bool htsSpoolIndex::Set(const std::string &name, const File &file)
{
    const std::optional<Key> key = ParseName(name);
    const bool known = key ? own.count(*key) != 0 : others.count(name) != 0;
    // A full index still replaces what it holds for a known name; only new names are turned away.
    if (!known && Size() >= capacity) return false;
    const Entry entry{ file.size, ChannelNumber(file.channel), file.rejected };
    if (key)
        own[*key] = entry;
    else
        others[name] = entry;
    return true;
}

std::optional<htsSpoolIndex::File> htsSpoolIndex::Erase(const std::string &name)
{
    std::optional<File> file;
    if (const std::optional<Key> key = ParseName(name)) {
        auto it = own.find(*key);
        if (it == own.end()) return std::nullopt;
        file = FileOf(it->second);
        own.erase(it);
        return file;
    }
    auto it = others.find(name);
    if (it == others.end()) return std::nullopt;
    file = FileOf(it->second);
    others.erase(it);
    return file;
}

void htsSpoolIndex::EraseIf(const std::function<bool(const std::string &name)> &gone,
    const std::function<void(const File &file)> &forget)
{
    for (auto it = own.begin(); it != own.end();) {
        // For an own key, gone is given the name rebuilt by NameOf.
        if (!gone(NameOf(it->first))) {
            ++it;
            continue;
        }
        // forget sees the file before its entry goes. erase returns the next iterator, so the walk
        // goes on.
        forget(FileOf(it->second));
        it = own.erase(it);
    }
    for (auto it = others.begin(); it != others.end();) {
        if (!gone(it->first)) {
            ++it;
            continue;
        }
        forget(FileOf(it->second));
        it = others.erase(it);
    }
}

void htsSpoolNames::Add(const std::string &name)
{
    if (const std::optional<htsSpoolIndex::Key> key = htsSpoolIndex::ParseName(name))
        own.push_back(*key);
    else
        others.push_back(name);
}

void htsSpoolNames::Seal()
{
    std::sort(own.begin(), own.end());
    std::sort(others.begin(), others.end());
    // Every flag, count and end is reset here, so sealing again after more Adds starts the taking
    // over.
    own_taken.assign(own.size(), false);
    others_taken.assign(others.size(), false);
    left = own.size() + others.size();
    own_end = own.size();
    others_end = others.size();
}

std::optional<htsSpoolIndex::Key> htsSpoolNames::Newest() const
{
    // Once sealed, own is sorted, so its back is the largest key, whether taken or not.
    if (own.empty()) return std::nullopt;
    return own.back();
}

bool htsSpoolNames::Take(const std::string &name)
{
    if (const std::optional<htsSpoolIndex::Key> key = htsSpoolIndex::ParseName(name)) {
        auto it = std::lower_bound(own.begin(), own.end(), *key);
        if (it == own.end() || *it != *key) return false;
        const size_t i = static_cast<size_t>(it - own.begin());
        // A name taken already gives false and leaves left as it is, so each name lowers left at
        // most once.
        if (own_taken[i]) return false;
        own_taken[i] = true;
    }
    else {
        auto it = std::lower_bound(others.begin(), others.end(), name);
        if (it == others.end() || *it != name) return false;
        const size_t i = static_cast<size_t>(it - others.begin());
        if (others_taken[i]) return false;
        others_taken[i] = true;
    }
    left--;
    return true;
}

std::string htsSpoolNames::TakeLast()
{
    while (own_end > 0 && own_taken[own_end - 1]) own_end--;
    while (others_end > 0 && others_taken[others_end - 1]) others_end--;
    // The loops above move each end down past taken names, so both ends at zero means nothing is
    // left.
    if (own_end == 0 && others_end == 0) return std::string();
    // The later of the two lists' last names: the spool's own names sort by
    // their numbers as by their text.
    std::string own_name = own_end > 0 ? htsSpoolIndex::NameOf(own[own_end - 1]) : std::string();
    // An own name never equals one in others, which never parse. With own's last
    // "00000000000000000001-0000000003.spool" and others' last "zz.spool", the latter sorts later
    // and is taken first.
    if (others_end == 0 || (own_end > 0 && own_name > others[others_end - 1])) {
        own_taken[--own_end] = true;
        left--;
        return own_name;
    }
    others_taken[--others_end] = true;
    left--;
    return others[others_end];
}

void htsSpoolNames::TakeIf(const std::function<bool(const std::string &name)> &gone)
{
    for (size_t i = 0; i < own.size(); i++) {
        // gone is asked only about names not taken yet. The ends are left for TakeLast to move
        // past these names.
        if (own_taken[i] || !gone(htsSpoolIndex::NameOf(own[i]))) continue;
        own_taken[i] = true;
        left--;
    }
    for (size_t i = 0; i < others.size(); i++) {
        if (others_taken[i] || !gone(others[i])) continue;
        others_taken[i] = true;
        left--;
    }
}

// Finds a name whether it has been taken or not.
bool htsSpoolNames::Contains(const std::string &name) const
{
    if (const std::optional<htsSpoolIndex::Key> key = htsSpoolIndex::ParseName(name))
        return std::binary_search(own.begin(), own.end(), *key);
    return std::binary_search(others.begin(), others.end(), name);
}

