// Our body compression against the gzip and zstd programs on the same bytes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transfer/body_compression.h"
#include "measure_compression.h"
#include "records.h"
#include "test_support.h"

extern char **environ;

namespace vxbench {

namespace {

using json = nlohmann::ordered_json;

void Emit(const json &record) { printf("%s\n", record.dump().c_str()); }

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Seconds(const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// The examples' flow records, each varied as another flow of the same kind
// would be (identifiers, times, ports, counters, addresses), one JSON line
// each, until the body holds `size` bytes.
class FlowRecords
{
public:
    FlowRecords()
    {
        for (const char *name : { "flow-dns.json", "flow-https.json" }) {
            std::ifstream in(std::string(VX_SOURCE_DIR) + "/examples/payloads/" + name);
            if (!in) throw std::runtime_error(std::string("cannot read examples/payloads/") + name);
            examples.push_back(json::parse(in));
        }
    }

    std::string Body(size_t size, uint32_t seed)
    {
        std::mt19937 random(seed);
        std::string body;
        uint64_t clock = 1733788800000ull + seed * 1000ull;
        while (body.size() < size) {
            json r = examples[random() % examples.size()];
            char id[17];
            snprintf(id, sizeof(id), "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
            r["flow_id"] = id;
            clock += random() % 50;
            r["first_seen"] = clock;
            r["last_seen"] = clock + random() % 30000;
            r["local"]["port"] = 32768 + random() % 28000;
            std::string ip = r["local"]["ip"];
            r["local"]["ip"] = ip.substr(0, ip.find_last_of(".:") + 1) + std::to_string(1 + random() % 250);
            r["packets"]["out"] = 1 + random() % 400;
            r["packets"]["in"] = 1 + random() % 400;
            r["bytes"]["out"] = 60 + random() % 500000;
            r["bytes"]["in"] = 60 + random() % 500000;
            body += r.dump();
            body += '\n';
        }
        body.resize(size);
        return body;
    }

private:
    std::vector<json> examples;
};

struct ToolRun {
    double cpu_seconds = 0;
    uint64_t output_bytes = 0;
};

// Runs `argv` on the file `input` (named, so the program knows its size and
// picks its parameters for it, as ours does from the body's length), its
// output to `output`; its CPU time (every thread) from wait4.
ToolRun RunTool(const std::vector<std::string> &argv, const std::string &input, const std::string &output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(const_cast<char *>(input.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    struct stat st{};
    stat(output.c_str(), &st);
    return { Seconds(usage.ru_utime) + Seconds(usage.ru_stime), static_cast<uint64_t>(st.st_size) };
}

std::vector<std::string> ToolCommand(htsCompression encoding, uint32_t level)
{
    // Built in place: GCC 12 at -O3 warns (-Wrestrict) about `"-" + string`.
    std::string flag = std::to_string(level);
    flag.insert(0, 1, '-');
    if (encoding == htsCompression::Gzip) return { "/usr/bin/gzip", flag, "-n", "-c" };
    // One thread, as ours: the program's default hands compression to a
    // worker of its own.
    return { "/usr/bin/zstd", flag, "-q", "-c", "--single-thread", "--no-progress" };
}

struct Row {
    htsCompression encoding;
    uint32_t level;
    size_t size;
    bool with_tool;
};

// Each encoding's rows: its default level at every size, its lowest and
// highest at 1 MiB.
std::vector<Row> Rows()
{
    const htsCompression encodings[] = { htsCompression::Gzip, htsCompression::Zstd };
    std::vector<Row> rows;
    for (htsCompression e : encodings) {
        const htsCompressionLevels levels = htsLevelsOf(e);
        // Bodies of a post or two of flows: the programs' start-up would
        // swamp their figure, so ours alone.
        rows.push_back({ e, levels.fallback, 1024, false });
        for (size_t size : { size_t{ 64 } << 10, size_t{ 1 } << 20, size_t{ 8 } << 20 })
            rows.push_back({ e, levels.fallback, size, true });
        rows.push_back({ e, levels.lowest, size_t{ 1 } << 20, true });
        rows.push_back({ e, levels.highest, size_t{ 1 } << 20, true });
    }
    return rows;
}

// One row's bodies, written to files too for the programs.
struct RowBodies {
    std::vector<std::string> texts;
    std::vector<std::string> files;
    double offered = 0; // bytes
};

// The cost of compressing a row's bodies: CPU seconds per MiB and the
// size ratio.
struct Cost {
    double cpu_per_mib = 0;
    double ratio = 0;
};

class CompressionBench
{
public:
    CompressionBench(size_t bodies, double budget) : bodies(bodies), budget(budget) { }

    void Measure(const Row &row)
    {
        const char *name = row.encoding == htsCompression::Gzip ? "gzip" : "zstd";
        const RowBodies b = Bodies(row);
        // The slowest levels get one pass: they are for the ratio.
        const bool slow = row.level == htsLevelsOf(row.encoding).highest;
        const size_t passes = slow ? 1 : static_cast<size_t>(std::max(1.0, budget / b.offered));
        const Cost ours = Ours(row, b, passes);

        json r = { { "measure", "compression" }, { "encoding", name }, { "level", row.level },
            { "body_bytes", row.size }, { "bodies", bodies }, { "passes", passes },
            { "ours_cpu_s_per_mib", Rounded(ours.cpu_per_mib, 6) }, { "ours_size_ratio", Rounded(ours.ratio, 4) } };
        if (!row.with_tool) {
            Emit(r);
            fprintf(stderr, "  %s -%u, %zu B bodies: ours %.4f s/MiB, size %.3f\n", name, row.level, row.size,
                ours.cpu_per_mib, ours.ratio);
            return;
        }
        const Cost tool = Tool(row, b);
        r["tool_cpu_s_per_mib"] = Rounded(tool.cpu_per_mib, 6);
        r["tool_size_ratio"] = Rounded(tool.ratio, 4);
        r["cpu_ratio"] = Rounded(ours.cpu_per_mib / tool.cpu_per_mib, 3);
        r["size_ratio"] = Rounded(ours.ratio / tool.ratio, 4);
        Emit(r);
        fprintf(stderr, "  %s -%u, %zu KiB bodies: ours %.4f s/MiB, size %.3f; %s %.4f s/MiB, size %.3f\n", name,
            row.level, row.size >> 10, ours.cpu_per_mib, ours.ratio, name, tool.cpu_per_mib, tool.ratio);
        if (row.size == (size_t{ 8 } << 20) && row.level == htsLevelsOf(row.encoding).fallback)
            Summary(name, row, ours, tool);
    }

private:
    RowBodies Bodies(const Row &row)
    {
        RowBodies b;
        for (size_t i = 0; i < bodies; i++) {
            b.texts.push_back(flows.Body(row.size, static_cast<uint32_t>(i + 1)));
            b.files.push_back(dir.Write("body" + std::to_string(i), b.texts.back()));
        }
        b.offered = static_cast<double>(row.size * bodies);
        return b;
    }

    Cost Ours(const Row &row, const RowBodies &b, size_t passes)
    {
        uint64_t ours_bytes = 0;
        const double start = ThreadCpuSeconds();
        for (size_t pass = 0; pass < passes; pass++) {
            for (const std::string &text : b.texts) {
                if (!compressor.Compress(row.encoding, row.level, text.data(), text.size(), out, error))
                    throw std::runtime_error(std::string("compression failed: ") + error);
                if (pass == 0) ours_bytes += out.size();
            }
        }
        const double ours_cpu = ThreadCpuSeconds() - start;
        const double mib = b.offered / 1048576.0;
        return { ours_cpu / (mib * static_cast<double>(passes)), static_cast<double>(ours_bytes) / b.offered };
    }

    Cost Tool(const Row &row, const RowBodies &b)
    {
        const std::vector<std::string> command = ToolCommand(row.encoding, row.level);
        double tool_cpu = 0, startup = 0;
        uint64_t tool_bytes = 0;
        for (const std::string &file : b.files) {
            const ToolRun run = RunTool(command, file, output);
            tool_cpu += run.cpu_seconds;
            tool_bytes += run.output_bytes;
            // The program's start-up and exit, which ours never pays.
            startup += RunTool(command, empty, output).cpu_seconds;
        }
        const double mib = b.offered / 1048576.0;
        return { std::max(tool_cpu - startup, 1e-6) / mib, static_cast<double>(tool_bytes) / b.offered };
    }

    // Ours must cost no more CPU than the program and make bodies no
    // larger, within the noise of one run. Judged on the largest bodies:
    // the program pays its start-up, its context and its file I/O once per
    // body, which ours (one context kept) does not, and smaller bodies show
    // that more than the compression itself.
    static void Summary(const char *name, const Row &row, const Cost &ours, const Cost &tool)
    {
        const double cpu_ratio = ours.cpu_per_mib / tool.cpu_per_mib, size_ratio = ours.ratio / tool.ratio;
        Emit({ { "measure", std::string("compression_") + name + "_level_" + std::to_string(row.level) +
                     "_8mib_flows_vs_" + name + "_program" },
            { "summary", true }, { "cpu_ratio", Rounded(cpu_ratio, 3) }, { "target_cpu_ratio", 1.10 },
            { "size_ratio", Rounded(size_ratio, 4) }, { "target_size_ratio", 1.02 },
            { "ours_cpu_s_per_mib", Rounded(ours.cpu_per_mib, 6) },
            { "met", cpu_ratio <= 1.10 && size_ratio <= 1.02 } });
    }

    const size_t bodies;
    const double budget;
    vxtest::TempDir dir;
    FlowRecords flows;
    htsBodyCompressor compressor;
    std::vector<uint8_t> out;
    std::string error;
    const std::string empty = dir.Write("empty", "");
    const std::string output = (dir.Path() / "out").string();
};

} // namespace

int MeasureCompression(const Args &args)
{
    const size_t bodies = static_cast<size_t>(std::max(1L, args.GetLong("bodies", 4)));
    const double budget = static_cast<double>(std::max(1L, args.GetLong("mib", 16))) * 1048576.0;
    for (const char *tool : { "/usr/bin/gzip", "/usr/bin/zstd" })
        if (access(tool, X_OK) != 0)
            throw std::runtime_error(std::string(tool) + " not installed (scripts/setup installs gzip and zstd)");

    const std::vector<Row> rows = Rows();
    CompressionBench bench(bodies, budget);
    for (const Row &row : rows) bench.Measure(row);
    return 0;
}

} // namespace vxbench
