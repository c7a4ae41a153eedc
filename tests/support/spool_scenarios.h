#ifndef VX_SPOOL_SCENARIOS_H
#define VX_SPOOL_SCENARIOS_H

// What the fault and crash loops over the spool's file operations share: the
// scenarios they run the plug-in through, payloads that name themselves, and
// a count of where each payload ended up (the collector, whole files on
// disk, files moved aside).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vxtest::drain {
class Collector;
}

namespace vxtest::faults {

namespace fs = std::filesystem;

// A payload's body: its number, then filler that only that number gives,
// so a body cut short, grown or zeroed names no payload.
std::string Body(int n);
// The number of a body that is exactly Body(n); nothing for any other.
std::optional<int> NumberOf(std::string_view body);

enum class Scenario {
    outage,            // the collector away: the channel goes down and spools what it is given
    outage_then_drain, // the same, then the collector back and the spool drained
    drain,             // files an earlier run left, drained at start-up
    reject,            // files an earlier run left, each refused for good and kept as rejected
    recovery,          // a folder a crash left: whole files, leftovers whole, cut and zeroed
};
const char *Name(Scenario s);
// What the collector answers while the scenario runs (it starts with).
int Answer(Scenario s);

// The payloads of a scenario: on disk whole at its start, handed to the
// plug-in while it runs, and in files that were never whole (never to be
// posted).
struct Payloads {
    std::set<int> on_disk;
    std::set<int> queued;
    std::set<int> never_whole;
    std::set<int> All() const;
};
Payloads PayloadsOf(Scenario s);
// Fills `dir` with the files the scenario starts from.
void Prepare(Scenario s, const fs::path &dir);

// The channel's configuration: channel "a" with a spool in `dir`, one retry,
// short back-offs, and its payload id in a header; `round` changes the
// record (a reload with another round reads rejected files again).
std::string Config(const std::string &url, const fs::path &dir, int round = 1);

struct Outcome {
    std::chrono::milliseconds took{ 0 };
    std::chrono::milliseconds stop{ 0 };
    // The channel's status once stopped.
    nlohmann::json channel;
};
// Runs an instance of the plug-in in this program (LocalPlugin) through the
// scenario against `url`, from start to stop; `answer` switches the
// collector where the scenario does. Each wait is bounded: a scenario that
// stops making progress is stopped there.
Outcome Run(Scenario s, const fs::path &dir, const std::string &url, const std::function<void(int)> &answer);
// A fresh instance on `dir` with the collector answering 200 until the
// folder holds no payload file (at most 15 s), with a reload to another round
// for the files kept as rejected.
Outcome Drain(const fs::path &dir, const std::string &url, const std::function<void(int)> &answer);

// Where each payload ended up.
struct Census {
    std::map<int, int> accepted;                      // posts answered 200
    std::map<int, std::set<std::string>> ids;         // their X-Payload-Id values
    std::map<int, int> files;                         // whole payload files (NAME.spool or .NAME.tmp), by final name
    std::map<int, int> rejected;                      // of those, kept as rejected
    std::map<int, int> aside;                         // whole ones among NAME.broken
    std::vector<std::string> cut_aside;               // the others among NAME.broken
    std::vector<std::string> bad_posts;               // bodies that name no payload
    std::vector<std::string> partial;                 // payload files that are not whole
    size_t posts = 0;
};
// Counts the posts the collector took from its `from`-th on, and the folder.
Census Count(const fs::path &dir, const vxtest::drain::Collector &collector, size_t from = 0);

// The number in a payload file's name (prepared files are named by theirs).
std::optional<int> NumberOfFile(const std::string &name);

// "3 5x2 9": the payload numbers in `m`, with their counts past one.
std::string Listed(const std::map<int, int> &m);

// Whether VX_FAULT_LOOP=full asks for every call of a loop.
bool FullLoop();
// The calls 1..`calls` a loop visits: all of them in the full loop or when
// there are no more than `sample`; otherwise the first and last few and an
// even spread, about `sample` in all, shifted by `phase`, in a mixed order
// (for a loop that stops when its time is up).
std::vector<unsigned long> Points(unsigned long calls, unsigned phase, unsigned long sample);
// How many runs that take `each` fit in `budget` (at least 8): the sample
// adapts to the machine and the build (a sanitizer's is several times slower).
unsigned long SampleFor(std::chrono::milliseconds budget, std::chrono::milliseconds each);

} // namespace vxtest::faults

#endif
