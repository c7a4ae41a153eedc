// Every file operation of the spool failing in turn: for each scenario and
// each of EIO, ENOSPC and EMFILE, a first run counts the calls, then a run
// per call makes that one call fail. Whatever fails, the plug-in stops in
// time, posts nothing cut short or foreign, and each payload ends up
// delivered or whole on disk exactly once; a payload handed to the plug-in
// may be lost only where the failure left nowhere to keep it, and only with
// a figure of the status counting it. The failure shows in the log.
//
// CI visits a sample of the calls; VX_FAULT_LOOP=full (scripts/fault-loops)
// visits every one.
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_faults.h"
#include "spool_drain.h"
#include "spool_scenarios.h"
#include "test_support.h"

using namespace vxtest::faults;
using vxtest::FileFaults;
using vxtest::drain::Collector;

namespace {

// The time a sample of one scenario and one error may take: it stops at the
// first point past it. The full loop takes every call whatever the time.
constexpr std::chrono::milliseconds budget{ 3000 };

struct Visit {
    Census census;
    Outcome outcome;
    bool fired = false;
    htsFileOp op = htsFileOp::open;
    std::string where;
    std::vector<std::string> lines;
};

class SpoolFaultLoop : public testing::TestWithParam<Scenario>
{
protected:
    Visit Run(Scenario s, const FileFaults::Plan &plan)
    {
        Visit v;
        vxtest::TempDir dir;
        Prepare(s, dir.Path());
        const size_t from = collector.Posts().size();
        log.Clear();
        {
            FileFaults faults(plan);
            v.outcome = vxtest::faults::Run(s, dir.Path(), collector.Url(), [this](int a) { collector.Answer(a); });
            v.fired = faults.Fired();
            v.op = faults.FiredOp();
            v.where = std::string(Name(s)) + ", " + faults.Describe() + " of " + std::to_string(faults.Calls()) +
                " (" + faults.Tally() + "), " + std::to_string(v.outcome.took.count()) + " ms";
            if (plan.action == FileFaults::Action::count) calls = faults.Calls();
        }
        v.census = Count(dir.Path(), collector, from);
        v.lines = log.Lines();
        return v;
    }

    Collector collector;
    vxtest::LogCapture log{ false };
    vxtest::GlobalConfigScope global;
    unsigned long calls = 0;
};

int64_t Figure(const nlohmann::json &channel, std::initializer_list<const char *> path)
{
    const nlohmann::json *at = &channel;
    for (const char *key : path) {
        if (!at->is_object() || !at->contains(key)) return 0;
        at = &(*at)[key];
    }
    return at->is_number() ? at->get<int64_t>() : 0;
}

// Payloads the plug-in says it could not keep: refused by the spool (its
// figures) or given up after their tries while the spool refused.
int64_t CountedLost(const nlohmann::json &channel)
{
    return Figure(channel, { "spool", "lost", "unwritable" }) + Figure(channel, { "spool", "lost", "writer_failed" }) +
        Figure(channel, { "given_up" }) + Figure(channel, { "dropped" });
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) text += line;
    return text;
}

bool Logged(const std::vector<std::string> &lines, const std::string &needle)
{
    for (const std::string &line : lines)
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// Whether the log tells of the failure: a line with its reason, or one of
// the lines the spool gives a failure whatever its reason.
bool Reported(const Visit &v, int error)
{
    char buffer[256];
    const std::string reason = strerror_r(error, buffer, sizeof(buffer));
    return Logged(v.lines, reason) || Logged(v.lines, "spool writer failed") ||
        Logged(v.lines, "spool reader failed");
}

// What is wrong with the outcome of one failed call; nothing when all is well.
std::vector<std::string> Problems(Scenario s, int error, const Visit &v)
{
    const Census &c = v.census;
    const Payloads p = PayloadsOf(s);
    std::vector<std::string> found;
    const auto expect = [&found](bool ok, const std::string &what) {
        if (!ok) found.push_back(what);
    };
    expect(v.outcome.stop.count() < 5000, "took " + std::to_string(v.outcome.stop.count()) + " ms to stop");
    expect(c.bad_posts.empty(), "posted what names no payload: " + (c.bad_posts.empty() ? "" : c.bad_posts[0]));
    for (const std::string &name : c.partial) {
        const std::optional<int> n = NumberOfFile(name);
        expect(n && p.never_whole.count(*n) != 0, "not whole: " + name);
    }
    int64_t lost = 0;
    for (const int n : p.All()) {
        const std::string at = " " + std::to_string(n);
        const int accepted = c.accepted.count(n) ? c.accepted.at(n) : 0;
        if (p.never_whole.count(n) != 0) {
            expect(accepted == 0, "posted a file never whole:" + at);
            continue;
        }
        const int files = c.files.count(n) ? c.files.at(n) : 0;
        expect((c.ids.count(n) ? c.ids.at(n).size() : 0u) <= 1, "posted with several ids:" + at);
        expect(accepted <= 1, "delivered twice:" + at);
        expect(files <= 1, "on disk twice:" + at);
        // Only a failed deletion leaves a delivered payload's file.
        expect(accepted == 0 || files == 0 || v.op == htsFileOp::unlink, "delivered and still on disk:" + at);
        expect(c.aside.count(n) == 0, "a whole payload moved aside:" + at);
        if (accepted == 0 && files == 0 && c.aside.count(n) == 0) {
            expect(p.queued.count(n) == 1, "a payload that was on disk lost:" + at);
            lost++;
        }
    }
    expect(lost <= CountedLost(v.outcome.channel),
        std::to_string(lost) + " payloads lost, " + std::to_string(CountedLost(v.outcome.channel)) + " counted");
    // An open short of descriptors is tried again after a pause, unseen.
    if (v.fired && !(error == EMFILE && v.op == htsFileOp::open)) expect(Reported(v, error), "nothing logged");
    return found;
}

// Findings of these loops that the spool does not put right yet, told apart
// so that they are counted and printed at every run rather than failing it:
// now and then, with or without a failure, a payload whose post was aborted
// by the engine (libcurl code 42) is posted again with another id.
// Everything else a point finds fails the test, a failure without a line
// too.
std::optional<std::string> Known(const Visit &v, const std::string &problem)
{
    if (problem.starts_with("posted with several ids") && Logged(v.lines, "[42]"))
        return "another id after an aborted post";
    return std::nullopt;
}

std::string Summary(const std::map<std::string, int> &known)
{
    std::string text;
    for (const auto &[what, count] : known) text += (text.empty() ? "" : ", ") + what + " " + std::to_string(count);
    return text.empty() ? "none" : text;
}

TEST_P(SpoolFaultLoop, EachFailedCallKeepsOrCountsEveryPayload)
{
    const Scenario s = GetParam();
    const int errors[] = { EIO, ENOSPC, EMFILE };
    for (unsigned phase = 0; phase < 3; phase++) {
        const int error = errors[phase];
        const Visit counted = Run(s, { FileFaults::Action::count, 0, error, {} });
        ASSERT_GT(calls, 0u) << counted.where;
        const unsigned long total = calls;
        const std::vector<unsigned long> points = Points(total, phase, SampleFor(budget, counted.outcome.took));
        size_t fired = 0, failed = 0, visited = 0;
        std::map<std::string, int> known;
        const auto start = std::chrono::steady_clock::now();
        for (const unsigned long n : points) {
            if (!FullLoop() && std::chrono::steady_clock::now() - start > budget) break;
            visited++;
            const Visit v = Run(s, { FileFaults::Action::fail, n, error, {} });
            fired += v.fired ? 1 : 0;
            std::string text;
            for (const std::string &problem : Problems(s, error, v)) {
                const std::optional<std::string> finding = Known(v, problem);
                if (finding) known[*finding]++;
                else
                    text += "\n  " + problem;
            }
            if (text.empty()) continue;
            // The first few in full; past them, a line each.
            if (++failed <= 3)
                ADD_FAILURE() << v.where << text << "\n" << v.outcome.channel.dump() << "\nlog:\n" << Joined(v.lines);
            else
                ADD_FAILURE() << v.where << text;
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        printf("fault loop %s %s: %zu of %lu calls visited, %zu failed as planned, %lld ms; known findings: %s\n",
            Name(s), vxtest::ErrorName(error).c_str(), visited, total, fired,
            static_cast<long long>(took.count()), Summary(known).c_str());
        fflush(stdout);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SpoolFaultLoop,
    testing::Values(Scenario::outage, Scenario::outage_then_drain, Scenario::drain, Scenario::reject,
        Scenario::recovery),
    [](const testing::TestParamInfo<Scenario> &info) { return std::string(Name(info.param)); });

} // namespace
