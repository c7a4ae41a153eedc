#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "spool/folder_lock.h"
#include "spool/spool_file.h"
#include "vxconfig.h"
#include "vxexception.h"
#include "vxlog.h"
#include "vxplugin_loader.h"
#include "vxsink_input.h"
#include "vxsink_replay.h"

namespace fs = std::filesystem;

namespace vxsink {

namespace {

// One spooled payload: a line of JSON about it, then the body.
struct Spooled {
    std::string channel;
    uint32_t flags = 0;
    std::string id; // the payload's own, when the file has one
    std::vector<uint8_t> body;
};

constexpr const char payload_id_variable[] = "${payload_id}";

std::optional<Spooled> ReadSpooled(const fs::path &path, std::string &why)
{
    // O_NOFOLLOW: a name swapped for a symbolic link after the listing is
    // not followed either.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot read: ") + strerror(errno);
        return std::nullopt;
    }
    FileDescriptor file(fd);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.Get(), buffer, sizeof(buffer));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            why = std::string("cannot read: ") + strerror(errno);
            return std::nullopt;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    const size_t eol = text.find('\n');
    try {
        if (eol == std::string::npos) throw std::runtime_error("no head line");
        const nlohmann::json head = nlohmann::json::parse(text.substr(0, eol));
        Spooled s;
        s.channel = head.at("channel").get<std::string>();
        // Read at full width: bits past the 32 the plug-in writes would be
        // cut off by a narrower read, and what is left could look known.
        const nlohmann::json &flags = head.at("flags");
        const uint64_t bits = flags.get<uint64_t>();
        constexpr uint64_t known = vxPlugin::FORMAT_JSON | vxPlugin::FORMAT_MSGPACK | vxPlugin::COMPRESS_GZIP;
        if (!flags.is_number_unsigned() || (bits & ~known) != 0) throw std::runtime_error("unknown flags");
        s.flags = static_cast<uint32_t>(bits);
        if (head.contains("id") && head["id"].is_string()) s.id = head["id"].get<std::string>();
        const uint64_t length = head.at("length").get<uint64_t>();
        if (length != text.size() - eol - 1) throw std::runtime_error("body length differs");
        // The body's checksum, checked as the plug-in's own reads check it.
        htsSpoolHead checked;
        std::string_view body;
        std::string refused;
        if (!htsParseSpoolFile(text, checked, body, refused)) throw std::runtime_error(refused);
        s.body.assign(text.begin() + static_cast<std::ptrdiff_t>(eol) + 1, text.end());
        return s;
    }
    catch (const std::exception &e) {
        why = std::string("not a spool file: ") + e.what();
        return std::nullopt;
    }
}

// The configuration with every retry and spool turned off, and the names of
// its enabled channels; `root` keeps it for PayloadIdConfig.
bool OneTryConfig(const std::string &path, std::set<std::string> &channels, nlohmann::json &root)
{
    std::ifstream in(path);
    if (!in.is_open()) {
        Error("cannot read " + path);
        return false;
    }
    try {
        root = nlohmann::json::parse(in, nullptr, true, true);
    }
    catch (const std::exception &e) {
        Error(path + ": " + e.what());
        return false;
    }
    if (!root.is_object()) root = nlohmann::json::object();
    auto once = [](nlohmann::json &j) {
        j["retries"] = 0;
        j.erase("spool_dir");
    };
    once(root);
    if (root.contains("channels") && root["channels"].is_object()) {
        for (auto &[name, value] : root["channels"].items()) {
            if (!value.is_object()) continue;
            auto enable = value.find("enable");
            if (enable != value.end() && enable->is_boolean() && !enable->get<bool>()) continue;
            once(value);
            channels.insert(name);
        }
    }
    return true;
}

bool WriteAll(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The configuration the replay's instance reads. It may hold credentials,
// and vxsink may run as root: each version is a new file of ours under
// $TMPDIR (default /tmp) with a name nobody can guess or plant a link at
// beforehand, made with O_EXCL and mode 0600, then renamed over the last.
class ConfigCopy
{
public:
    ConfigCopy() = default;
    ~ConfigCopy()
    {
        if (!path.empty()) unlink(path.c_str());
    }
    ConfigCopy(const ConfigCopy &) = delete;
    ConfigCopy &operator=(const ConfigCopy &) = delete;

    // Puts `text` in place; false after a line saying why it could not.
    bool Write(const std::string &text)
    {
        const std::string next = NewFile(text);
        if (next.empty()) return false;
        if (path.empty())
            path = next;
        else if (rename(next.c_str(), path.c_str()) != 0) {
            Error("cannot rename " + next + ": " + strerror(errno));
            unlink(next.c_str());
            return false;
        }
        return true;
    }
    const std::string &Path() const { return path; }

private:
    static std::string NewFile(const std::string &text)
    {
        const char *tmpdir = getenv("TMPDIR");
        std::string name = std::string((tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp") +
            "/vxsink-replay-XXXXXX";
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            Error("cannot make " + name + ": " + strerror(errno));
            return {};
        }
        const FileDescriptor file(fd);
        if (!WriteAll(file.Get(), text)) {
            Error("cannot write " + name + ": " + strerror(errno));
            unlink(name.c_str());
            return {};
        }
        return name;
    }

    std::string path;
};

// Whether `channel` sends "${payload_id}" in a header value.
bool UsesPayloadId(const nlohmann::json &root, const std::string &channel)
{
    const auto channels = root.find("channels");
    if (channels == root.end() || !channels->is_object() || !channels->contains(channel)) return false;
    const nlohmann::json &record = (*channels)[channel];
    const auto headers = record.find("headers");
    if (headers == record.end() || !headers->is_object()) return false;
    for (const auto &[name, value] : headers->items())
        if (value.is_string() && value.get<std::string>().find(payload_id_variable) != std::string::npos)
            return true;
    return false;
}

// The one-try configuration with "${payload_id}" in the headers of `channel`
// given as `id`, so that the replayed post carries the id the payload had.
std::string PayloadIdConfig(nlohmann::json root, const std::string &channel, const std::string &id)
{
    for (auto &[name, value] : root["channels"][channel]["headers"].items()) {
        if (!value.is_string()) continue;
        std::string text = value.get<std::string>();
        for (size_t at = 0; (at = text.find(payload_id_variable, at)) != std::string::npos; at += id.size())
            text.replace(at, sizeof(payload_id_variable) - 1, id);
        value = text;
    }
    return root.dump(2) + "\n";
}

// Puts `text` in force as the instance's configuration: written aside and
// renamed, then reloaded, waiting until the load is done. False (with a
// line) when it did not load in time.
bool LoadNow(vxPluginSink &plugin, ConfigCopy &copy, const std::string &text)
{
    if (!copy.Write(text)) return false;
    auto loads = [&plugin]() -> std::pair<uint64_t, uint64_t> {
        nlohmann::json status;
        plugin.GetStatus(status);
        try {
            const nlohmann::json &c = status.at("configuration");
            return { c.at("loads").get<uint64_t>(), c.at("failed_loads").get<uint64_t>() };
        }
        catch (const std::exception &) {
            return { 0, 0 };
        }
    };
    const auto before = loads();
    plugin.DispatchEvent(vxPlugin::EVENT_RELOAD);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto now = loads();
        if (now.first > before.first) return true;
        if (now.second > before.second) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Error("the configuration with the payload's id did not load");
    return false;
}

// The channel's count of successful posts, from the plug-in's own status.
std::optional<uint64_t> Succeeded(vxPluginSink &plugin, const std::string &channel)
{
    nlohmann::json status;
    plugin.GetStatus(status);
    try {
        return status.at("channels").at(channel).at("succeeded").get<uint64_t>();
    }
    catch (const std::exception &) {
        return std::nullopt;
    }
}

// The spool files of `dir`, oldest first; what is neither one nor a hidden
// leftover is counted in `skipped` with a line. False after a line when the
// folder cannot be read.
bool ListSpoolFiles(const std::string &dir, std::vector<fs::path> &files, unsigned long long &skipped)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry &e = *it;
        const std::string name = e.path().filename().string();
        // Hidden names are files a crash left half written.
        if (name.empty() || name[0] == '.') continue;
        // Only what the agent wrote itself: a link is never followed, even
        // to a spool file elsewhere.
        std::error_code stat_ec;
        const fs::file_status st = e.symlink_status(stat_ec);
        if (stat_ec) {
            Error(e.path().string() + ": " + stat_ec.message() + ", skipped");
            skipped++;
            continue;
        }
        if (fs::is_symlink(st)) {
            Error(e.path().string() + ": symbolic link, skipped");
            skipped++;
            continue;
        }
        if (!fs::is_regular_file(st)) continue;
        // Files the plug-in moved aside (".broken") wait for an operator.
        if (name.size() < 6 || name.compare(name.size() - 6, 6, ".spool") != 0) {
            Error(e.path().string() + ": not a spool file, skipped");
            skipped++;
            continue;
        }
        files.push_back(e.path());
    }
    if (ec) {
        Error("cannot read " + dir + ": " + ec.message());
        return false;
    }
    std::sort(files.begin(), files.end());
    return true;
}

// Takes the folder's lock before anything in it is touched: a running
// plug-in (or another replay) holds it while it writes there, and its files
// under hidden names are not a crash's leftovers. Waits up to --wait-lock
// for a holder to let go, ending the wait at a stop signal. exit_ok when
// held, else the status to end with, after a line.
int HoldFolder(const Options &options, int signal_fd, htsFolderLock &lock)
{
    const std::string &dir = options.replay;
    int error = lock.Take(dir);
    if (error == EWOULDBLOCK && options.wait_lock_s > 0) {
        Error("spool " + dir + " is held by another process, waiting up to " + std::to_string(options.wait_lock_s) +
            " s");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.wait_lock_s);
        while (error == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            pollfd signals = { signal_fd, POLLIN, 0 };
            signalfd_siginfo info;
            if (poll(&signals, 1, 100) > 0 && read(signal_fd, &info, sizeof(info)) == sizeof(info) &&
                info.ssi_signo != SIGHUP)
                return 128 + static_cast<int>(info.ssi_signo);
            error = lock.Take(dir);
        }
        if (error == EWOULDBLOCK) {
            Error("spool " + dir + " is still held by another process after " +
                std::to_string(options.wait_lock_s) + " s, not replayed");
            return exit_failure;
        }
    }
    // A folder that is not there holds nothing to protect: the listing says
    // so, as it always has.
    if (error == 0 || error == ENOENT || error == ENOTDIR) return exit_ok;
    if (error == EWOULDBLOCK)
        Error("spool " + dir + " is held by another process (a running plug-in or replay), not replayed");
    else
        Error("cannot lock spool " + dir + ": " + strerror(error));
    return exit_failure;
}

// Sends the files of a replay through its instance, one at a time.
struct FileSender {
    vxPluginSink &plugin;
    ReleaseTracker &tracker;
    EventLoop &loop;
    ConfigCopy &copy;
    const std::set<std::string> &channels;
    const nlohmann::json &one_try;
    // The configuration text in force, changed only for a payload whose id
    // goes into its headers.
    std::string in_force;

    // Whether the file was sent and deleted; anything else keeps it, with a
    // line. `end` tells a stop (or a failure) met while waiting for its post.
    bool Send(const fs::path &path, Wait &end)
    {
        std::string why;
        std::optional<Spooled> s = ReadSpooled(path, why);
        if (!s) {
            Error(path.string() + ": " + why + ", kept");
            return false;
        }
        if (channels.count(s->channel) == 0) {
            Error(path.string() + ": channel not defined: " + s->channel + ", kept");
            return false;
        }
        if (UsesPayloadId(one_try, s->channel)) {
            // Without an id of its own it gets a new one, as any payload.
            const std::string wanted = s->id.empty() ? one_try.dump(2) + "\n"
                                                     : PayloadIdConfig(one_try, s->channel, s->id);
            if (wanted != in_force) {
                if (!LoadNow(plugin, copy, wanted)) return false;
                in_force = wanted;
            }
        }
        // Success is the channel's own count moving, whatever was logged.
        const std::optional<uint64_t> before = Succeeded(plugin, s->channel);
        plugin.QueuePayload(tracker.Make(Body::Own(s->body), { s->channel },
            vxFlags<vxPlugin::DispatchFlags>(s->flags)));
        end = loop.Drained();
        if (end != Wait::Ready) return false;
        const std::optional<uint64_t> after = Succeeded(plugin, s->channel);
        // No figures before the first post: the configuration may still be
        // loading, and then the count starts at zero.
        const bool ok = after && *after > before.value_or(0);
        return ok && unlink(path.c_str()) == 0;
    }
};

} // namespace

int Replay(const Options &options)
{
    FileDescriptor signal_fd;
    if (!TakeSignals({ SIGHUP, SIGINT, SIGTERM }, signal_fd)) return exit_failure;
    htsFolderLock lock;
    if (const int status = HoldFolder(options, signal_fd.Get(), lock); status != exit_ok) return status;

    // What a crash of the plug-in left is put right as its own start-up
    // does: a whole file under a hidden name is replayed, anything else is
    // moved aside and reported.
    const htsSpoolRecovery recovery = htsRecoverSpoolFolder(options.replay);
    for (const std::string &line : recovery.lines) Error(line);
    if (recovery.recovered > 0)
        Error("spool " + options.replay + ": " + std::to_string(recovery.recovered) +
            " files left by a stop cut short recovered");

    std::vector<fs::path> files;
    unsigned long long skipped = 0;
    if (!ListSpoolFiles(options.replay, files, skipped)) return exit_failure;

    std::set<std::string> channels;
    nlohmann::json one_try;
    if (!OneTryConfig(options.config, channels, one_try)) return exit_failure;
    const std::string in_force = one_try.dump(2) + "\n";
    ConfigCopy copy;
    if (!copy.Write(in_force)) return exit_failure;

    std::optional<vxPluginLibrary> library;
    if (!OpenPlugin(options, library)) return exit_failure;
    vxGlobalConfigScope global;
    PublishAgentSettings(options, global.config);

    ReleaseTracker tracker;
    if (!tracker.Open()) return exit_failure;
    vxPluginSinkOwner instance;
    try {
        instance = library->CreateSink(options.tag, { { "conf_filename", copy.Path() } });
    }
    catch (const vxException &e) {
        Error(e.what());
        return exit_failure;
    }
    instance->Create();
    EventLoop loop(signal_fd.Get(), *instance, tracker);

    FileSender sender{ *instance, tracker, loop, copy, channels, one_try, in_force };
    unsigned long long sent = 0;
    Wait end = Wait::Ready;
    for (const fs::path &path : files) {
        if (sender.Send(path, end)) sent++;
        if (end != Wait::Ready) break;
    }
    instance.reset();
    // Files not reached after a stop are kept as well.
    const unsigned long long kept = files.size() - sent;
    vx_printf("vxsink: replay: %llu sent, %llu kept, %llu skipped\n", sent, kept, skipped);
    if (end == Wait::Stop) return 128 + loop.StopSignal();
    return (kept == 0) ? exit_ok : exit_failure;
}

} // namespace vxsink
