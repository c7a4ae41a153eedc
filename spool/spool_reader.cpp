#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <queue>
#include <vector>

#include "config/log_text.h"
#include "spool/file_ops.h"
#include "spool/spool.h"
#include "spool/spool_file.h"
#include "spool/spool_internal.h"
#include "vxlog.h"

using htsSpoolDetail::EndsWith;
using htsSpoolDetail::Fd;
using htsSpoolDetail::Less;

namespace {

// The oldest `window_size` payload names of the folder open as `dir_fd` that
// sort after `after` (all of them when it is empty), oldest first; `more`
// tells whether the folder holds later ones. False when it cannot be listed.
bool ListOldest(int dir_fd, const std::string &after, size_t window_size, std::vector<std::string> &names,
    bool &more)
{
    std::priority_queue<std::string> window; // the latest on top
    more = false;
    {
        htsFolderListing listing(dir_fd);
        while (const char *entry = listing.Next()) {
            if (entry[0] == '.' || !EndsWith(entry, ".spool")) continue;
            std::string name = entry;
            if (!after.empty() && name <= after) continue;
            if (window.size() < window_size) {
                window.push(std::move(name));
                continue;
            }
            more = true;
            if (name < window.top()) {
                window.pop();
                window.push(std::move(name));
            }
        }
        if (listing.Error() != 0) {
            errno = listing.Error();
            return false;
        }
    }
    names.reserve(window.size());
    for (; !window.empty(); window.pop()) names.push_back(window.top());
    std::reverse(names.begin(), names.end());
    return true;
}

} // namespace

struct htsSpool::ReadPass {
    const htsSpoolRead &request;
    Folder &folder;
    int dir_fd;
    // Names handed out before this read began.
    std::set<std::string> taken;
    htsSpoolReadResult &result;
    uint64_t bytes = 0;
    // A file could not be read (not one read and found broken): the disk or
    // the descriptors are failing, and the rest waits for a later read.
    bool failed = false;
};

std::vector<htsSpoolReadResult> htsSpool::ReadAndDelete()
{
    std::vector<htsSpoolReadResult> answers;
    try {
        for (const std::string &handle : deleting) DoDelete(handle);
        answers.reserve(reading.size());
        for (const htsSpoolRead &r : reading) answers.push_back(DoRead(r));
    }
    catch (...) {
        // An answer still goes to every read, so the caller is not left
        // waiting; what it did not get it asks for again.
        try {
            vx_printf("%s: spool reader failed, %zu reads answered empty\n", tag.c_str(), reading.size());
            answers.clear();
            for (htsSpoolRead &r : reading) answers.push_back({ std::move(r.channel), {} });
        }
        catch (...) {
            answers.clear();
        }
    }
    deleting.clear();
    reading.clear();
    return answers;
}

htsSpoolReadResult htsSpool::DoRead(const htsSpoolRead &request)
{
    htsSpoolReadResult result;
    result.channel = request.channel;
    int error = 0;
    Folder &folder = Use(request.dir, error);
    if (error != 0) {
        CannotList(folder, request.dir, error);
        return result;
    }
    Fd dir_fd(htsFileOps::Open(request.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.Get() < 0) {
        CannotList(folder, request.dir, errno);
        return result;
    }

    ReadPass pass{ request, folder, dir_fd.Get(), HandedOut(request.dir), result };
    // The folder is listed a window of its oldest names at a time, so that
    // a read holds a few hundred KiB of names however many files there are;
    // a read that passes a whole window (other channels' files, say) lists
    // the next.
    std::string after;
    for (;;) {
        std::vector<std::string> names;
        bool more = false;
        if (!ListOldest(dir_fd.Get(), after, listing_window, names, more)) {
            CannotList(folder, request.dir, errno);
            return result;
        }
        folder.unreadable = false;
        for (const std::string &name : names)
            if (!Visit(pass, name)) return result;
        if (!more || names.empty()) return result;
        after = names.back();
    }
}

std::set<std::string> htsSpool::HandedOut(const std::string &dir) const
{
    std::set<std::string> taken;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto &[handle, o] : outstanding)
        if (o.dir == dir) taken.insert(o.name);
    return taken;
}

bool htsSpool::Visit(ReadPass &pass, const std::string &name)
{
    if (pass.result.payloads.size() >= pass.request.max_payloads) return false;
    if (pass.taken.count(name) != 0) return true;
    const std::optional<htsSpoolIndex::File> known = Identify(pass, name);
    if (!known) return !pass.failed;
    const htsSpoolIndex::File &k = *known;
    if (k.channel != pass.request.channel || (k.rejected && !pass.request.rejected_too)) return true;
    if (!pass.result.payloads.empty() && pass.bytes + k.size > pass.request.max_bytes) return false;
    HandOut(pass, name, k);
    return !pass.failed;
}

void htsSpool::CannotList(Folder &folder, const std::string &dir, int error)
{
    // The engine asks again and again while the folder holds payloads: one
    // line tells of the failing disk.
    if (folder.unreadable) return;
    folder.unreadable = true;
    char buffer[256];
    vx_printf("%s: cannot read spool %s: %s\n", tag.c_str(), dir.c_str(), strerror_r(error, buffer, sizeof(buffer)));
}

void htsSpool::CannotRead(ReadPass &pass, const std::string &name, const std::string &why)
{
    // A whole file that a failing disk or a want of descriptors keeps from
    // being read is no broken one: it stays, for a later read.
    pass.failed = true;
    vx_printf("%s: spool %s: %s left for a later read: %s\n", tag.c_str(), pass.request.dir.c_str(), name.c_str(),
        why.c_str());
}

std::optional<htsSpoolIndex::File> htsSpool::Identify(ReadPass &pass, const std::string &name)
{
    Folder &folder = pass.folder;
    std::optional<htsSpoolIndex::File> known = folder.known.Find(name);
    if (known) return known;
    htsSpoolHead head;
    uint64_t size = 0;
    std::string why;
    if (!htsReadSpoolHead(pass.dir_fd, name, head, size, why)) {
        const int read_error = errno; // 0 when what was read is no spool file
        if (faccessat(pass.dir_fd, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            Vanished(folder, name);
        else if (read_error != 0)
            CannotRead(pass, name, why);
        else
            MoveAside(pass.dir_fd, pass.request.dir, folder, name, why);
        return std::nullopt;
    }
    // Found at first use and not counted yet, or written by someone
    // else: counted from now on. Once the index could not take
    // every file, one it does not hold is taken for one this spool
    // wrote (and counted then).
    const bool count = folder.unattributed.Take(name) || !folder.unindexed;
    known = htsSpoolIndex::File{ head.channel, head.rejected, size };
    if (!folder.known.Set(name, *known)) folder.unindexed = true;
    if (count) CountFound(head.channel, size, head.rejected);
    return known;
}

void htsSpool::HandOut(ReadPass &pass, const std::string &name, const htsSpoolIndex::File &k)
{
    const htsSpoolRead &request = pass.request;
    htsSpoolHead head;
    std::unique_ptr<uint8_t[]> body;
    std::string why;
    if (!htsReadSpoolFile(pass.dir_fd, name, head, body, why)) {
        if (errno == ENOENT) {
            Vanished(pass.folder, name);
            return;
        }
        if (errno != 0) {
            CannotRead(pass, name, why);
            return;
        }
        MoveAside(pass.dir_fd, request.dir, pass.folder, name, why);
        return;
    }
    htsSpooled s;
    s.payload = std::make_shared<vxPluginSinkPayload>(static_cast<size_t>(head.length), std::move(body),
        std::set<std::string>{ head.channel }, vxFlags<vxPlugin::DispatchFlags>(head.flags));
    s.handle = request.dir + "/" + name;
    s.id = head.id;
    s.error = head.error;
    s.rejected = head.rejected;
    s.when_ms = head.when_ms;
    pass.bytes += k.size;
    {
        std::lock_guard<std::mutex> guard(lock);
        outstanding[s.handle] = { k.channel, request.dir, name, k.size, k.rejected };
    }
    pass.result.payloads.push_back(std::move(s));
}

void htsSpool::DoDelete(const std::string &handle)
{
    Outstanding o;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = outstanding.find(handle);
        if (it == outstanding.end()) return;
        o = it->second;
    }
    if (htsFileOps::Unlink(handle.c_str()) != 0 && errno != ENOENT) {
        // Delivered all the same: it stays handed out, so that no read of
        // this process sends it again; the next start does, with its id.
        char buffer[256];
        vx_printf("%s: %s: cannot delete %s: %s, kept until the next start\n", tag.c_str(),
            htsEscapeControl(o.channel).c_str(), handle.c_str(), strerror_r(errno, buffer, sizeof(buffer)));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        outstanding.erase(handle);
    }
    Folder &folder = folders[o.dir];
    // A file a rescan found gone is uncounted already.
    const bool counted = folder.known.Erase(o.name).has_value() || folder.unindexed;
    if (counted) folder.size = (folder.size > o.size) ? folder.size - o.size : 0;
    const bool rejected = o.rejected;
    const uint64_t size = counted ? o.size : 0;
    Count(o.channel, [size, rejected, counted](htsSpoolFigures &f) {
        f.drained++;
        if (!counted) return;
        Less(f.files, 1);
        Less(f.bytes, size);
        if (rejected) Less(f.rejected, 1);
    });
    EndRefusal(o.dir, folder, false);
}

void htsSpool::Vanished(Folder &folder, const std::string &name)
{
    folder.unattributed.Take(name); // not counted yet
    const std::optional<htsSpoolIndex::File> known = folder.known.Erase(name);
    if (!known) return;
    folder.size = (folder.size > known->size) ? folder.size - known->size : 0;
    const uint64_t size = known->size;
    const bool rejected = known->rejected;
    Count(known->channel, [size, rejected](htsSpoolFigures &f) {
        Less(f.files, 1);
        Less(f.bytes, size);
        if (rejected) Less(f.rejected, 1);
    });
}
