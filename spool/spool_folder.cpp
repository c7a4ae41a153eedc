#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "config/log_text.h"
#include "spool/file_ops.h"
#include "spool/spool.h"
#include "spool/spool_file.h"
#include "spool/spool_internal.h"
#include "vxlog.h"

using htsSpoolDetail::Fd;
using htsSpoolDetail::IsSpoolName;
using htsSpoolDetail::Less;

htsSpool::Folder &htsSpool::Use(const std::string &dir, int &error)
{
    Folder &folder = folders[dir];
    error = 0;
    if (folder.size_known) {
        // Not having it costs only the recovery, long past.
        int ignored = 0;
        if (!folder.lock) Lock(dir, folder, ignored);
        return folder;
    }
    if (folder.known.Size() == 0) folder.known = htsSpoolIndex(index_capacity);
    {
        // A folder that cannot be opened is the writer's episode to log.
        const Fd probe(htsFileOps::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (probe.Get() < 0) {
            error = errno;
            return folder;
        }
    }
    // First use: whole files a crash left under hidden names count as
    // spooled, the rest is moved aside, before anything is counted. Once
    // per process: after a reload, the spool of the configuration before
    // may still be writing here, and its files are not leftovers.
    static std::mutex recovered_lock;
    static std::set<std::string> recovered;
    int lock_error = 0;
    Lock(dir, folder, lock_error);
    {
        std::lock_guard<std::mutex> guard(recovered_lock);
        if (!recovered.insert(dir).second) {
            if (Scan(dir, folder, true, error)) folder.size_known = true;
            return folder;
        }
    }
    if (folder.lock)
        Recover(dir);
    else if (lock_error == EWOULDBLOCK)
        vx_printf("%s: spool %s is held by another process, leftovers not recovered\n", tag.c_str(), dir.c_str());
    else {
        char buffer[256];
        vx_printf("%s: spool %s: cannot lock: %s, leftovers not recovered\n", tag.c_str(), dir.c_str(),
            strerror_r(lock_error, buffer, sizeof(buffer)));
    }
    if (Scan(dir, folder, true, error)) folder.size_known = true;
    return folder;
}

void htsSpool::Lock(const std::string &dir, Folder &folder, int &error)
{
    const auto now = std::chrono::steady_clock::now();
    if (folder.lock_tried != std::chrono::steady_clock::time_point() && now - folder.lock_tried < lock_retry) return;
    folder.lock_tried = now;
    folder.lock = htsShareFolderLock(dir, error);
}

void htsSpool::Recover(const std::string &dir)
{
    const htsSpoolRecovery r = htsRecoverSpoolFolder(dir);
    for (const std::string &line : r.lines) vx_printf("%s: %s\n", tag.c_str(), line.c_str());
    if (r.recovered > 0)
        vx_printf("%s: spool %s: %u files left by a stop cut short recovered\n", tag.c_str(), dir.c_str(),
            r.recovered);
    if (r.broken > 0) {
        std::lock_guard<std::mutex> guard(figures_lock);
        figures.broken_unknown += r.broken;
    }
}

bool htsSpool::Scan(const std::string &dir, Folder &folder, bool first, int &error)
{
    Fd dir_fd(htsFileOps::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.Get() < 0) {
        error = errno;
        return false;
    }
    htsFolderListing listing(dir_fd.Get());
    uint64_t size = 0;
    htsSpoolNames present;
    while (const char *entry = listing.Next()) {
        const std::string name = entry;
        if (!IsSpoolName(name)) continue;
        struct stat st;
        if (fstatat(dir_fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        size += static_cast<uint64_t>(st.st_size);
        if (name[0] != '.') present.Add(name);
    }
    // A listing cut short would forget files that are there.
    if (listing.Error() != 0) {
        error = listing.Error();
        return false;
    }
    present.Seal();
    if (const std::optional<htsSpoolIndex::Key> newest = present.Newest()) {
        folder.newest = std::max(folder.newest, *newest);
        htsSpoolNameChooser::Shared().Raise(*newest);
    }
    if (first) {
        // Which channel each file is for is read later, while the thread
        // has nothing else to do: a folder of many files must not hold up
        // the first payloads (or a stop).
        if (!present.Empty()) attributing = true;
        folder.unattributed = std::move(present);
    }
    else
        ForgetGone(folder, present);
    folder.size = size;
    folder.scanned = std::chrono::steady_clock::now();
    folder.unreadable = false;
    std::lock_guard<std::mutex> guard(figures_lock);
    figures.scans++;
    return true;
}

void htsSpool::ForgetGone(Folder &folder, const htsSpoolNames &present)
{
    folder.unattributed.TakeIf([&present](const std::string &n) { return !present.Contains(n); });
    // What something else (a replay) removed meanwhile.
    folder.known.EraseIf([&present](const std::string &name) { return !present.Contains(name); },
        [this](const htsSpoolIndex::File &file) {
            const uint64_t gone = file.size;
            const bool rejected = file.rejected;
            Count(file.channel, [gone, rejected](htsSpoolFigures &f) {
                Less(f.files, 1);
                Less(f.bytes, gone);
                if (rejected) Less(f.rejected, 1);
            });
        });
}

void htsSpool::CountFound(const std::string &channel, uint64_t size, bool rejected)
{
    Count(channel, [size, rejected](htsSpoolFigures &f) {
        f.files++;
        f.bytes += size;
        if (rejected) f.rejected++;
    });
}

bool htsSpool::Attribute(size_t count)
{
    for (auto &[dir, folder] : folders) {
        if (folder.unattributed.Empty()) continue;
        const Fd dir_fd(htsFileOps::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Its files are counted when a read comes to them instead.
        if (dir_fd.Get() < 0) CannotList(folder, dir, errno);
        while (!folder.unattributed.Empty() && count > 0) {
            const std::string name = folder.unattributed.TakeLast();
            count--;
            if (dir_fd.Get() < 0 || folder.known.Contains(name)) continue;
            htsSpoolHead head;
            uint64_t size = 0;
            std::string why;
            // One that does not parse is moved aside when a read meets it.
            if (!htsReadSpoolHead(dir_fd.Get(), name, head, size, why)) continue;
            if (!folder.known.Set(name, { head.channel, head.rejected, size })) folder.unindexed = true;
            CountFound(head.channel, size, head.rejected);
        }
        // The list's memory goes with its last name.
        if (folder.unattributed.Empty()) folder.unattributed = htsSpoolNames();
        if (count == 0) return true;
    }
    return false;
}

void htsSpool::MoveAside(int dir_fd, const std::string &dir, Folder &folder, const std::string &name,
    const std::string &why)
{
    struct stat st;
    const uint64_t size =
        (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
    const std::string aside = htsMoveSpoolFileAside(dir_fd, name);
    if (aside.empty()) {
        char buffer[256];
        vx_printf("%s: spool %s: cannot move aside %s (%s): %s\n", tag.c_str(), dir.c_str(), name.c_str(),
            why.c_str(), strerror_r(errno, buffer, sizeof(buffer)));
        return;
    }
    vx_printf("%s: spool %s: %s moved aside as %s: %s\n", tag.c_str(), dir.c_str(), name.c_str(), aside.c_str(),
        why.c_str());
    folder.size = (folder.size > size) ? folder.size - size : 0;
    const std::optional<htsSpoolIndex::File> known = folder.known.Erase(name);
    std::lock_guard<std::mutex> guard(figures_lock);
    if (!known) {
        figures.broken_unknown++;
        return;
    }
    htsSpoolFigures &f = figures.channels[known->channel];
    f.broken++;
    Less(f.files, 1);
    Less(f.bytes, known->size);
    if (known->rejected) Less(f.rejected, 1);
}

void htsSpool::EndRefusal(const std::string &dir, Folder &folder, bool wrote)
{
    if (!folder.full && !folder.unwritable && !folder.returning) return;
    // After a write, the folder keeps a tenth of its bound free; otherwise it
    // has room for what it turned away and that tenth.
    const uint64_t room = folder.bound / 10 + (wrote ? 0 : folder.wanted);
    const bool roomy = folder.size + room <= folder.bound;
    if ((folder.full || (folder.returning && folder.returning_full)) && !roomy) return;
    // One that lost a payload it could not write refuses until a write
    // works; having only handed back, it lets the next payload try after a
    // while.
    if (folder.failing && !wrote) return;
    if (folder.returning && !folder.returning_full && !wrote &&
        std::chrono::steady_clock::now() - folder.returned_at < rescan_interval)
        return;
    // Its refusal ends here; an unwritable folder's episode (and the line at
    // its end) goes on until a write works, so that a folder that keeps
    // failing the payloads it lets try has one pair of lines, not a pair
    // each time.
    const bool ends = wrote || !folder.unwritable;
    if (folder.full || (ends && folder.unwritable)) {
        vx_printf("%s: %s: spool %s accepting again, %llu payloads dropped\n", tag.c_str(),
            htsEscapeControl(folder.episode_channel).c_str(), dir.c_str(), folder.lost);
        folder.lost = 0;
    }
    refusals.Accepting(dir);
    folder.full = folder.failing = folder.returning = false;
    if (ends) folder.unwritable = false;
    folder.wanted = 0;
}

void htsSpool::Tend()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto &[dir, folder] : folders) {
        // Counted again only while it holds something by the count, so an
        // idle spool of empty folders lists nothing, and a folder of very
        // many files is not listed for more than a twentieth of the time.
        const auto wait = std::max<std::chrono::steady_clock::duration>(rescan_interval, 20 * folder.recount_took);
        if (folder.size_known && folder.size > 0 && now - folder.scanned >= wait) {
            int error = 0;
            if (!Scan(dir, folder, false, error)) CannotList(folder, dir, error);
            folder.recount_took = std::chrono::steady_clock::now() - now;
        }
        EndRefusal(dir, folder, false);
    }
}
