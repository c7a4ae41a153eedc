#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "config/log_text.h"
#include "spool/file_ops.h"
#include "spool/spool.h"
#include "spool/spool_file.h"
#include "spool/spool_internal.h"
#include "vxlog.h"

using htsSpoolDetail::Fd;
using htsSpoolDetail::WriteAll;

namespace {

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The room a payload turned away for want of it needs, its head guessed
// generously.
uint64_t Wanted(const htsSpoolEntry &e)
{
    return e.payload->length + e.channel.size() + e.error.size() + e.id.size() + 256;
}

} // namespace

struct htsSpool::BatchWrite {
    // Each folder is opened once per batch.
    std::map<std::string, Fd> dir_fds;
    // Folders with files renamed in them, each with the first of those
    // files' channel, for the line when its flush fails.
    struct Renamed {
        std::string dir;
        std::string channel;
    };
    std::map<int, Renamed> renamed_in;
    // Files renamed to their final names, counted as spooled once their
    // folders are flushed.
    struct Committed {
        std::string channel;
        std::string name;
        uint64_t size;
        bool rejected;
    };
    std::vector<Committed> committed;

    // Files written but not flushed yet. Flushing them side by side once a
    // few are written lets the file system commit them together, many
    // times faster than a flush after each write; each file still reaches
    // the disk before its name does.
    struct Written {
        Pending *p;
        Folder *folder;
        int dir_fd;
        Fd fd;
        std::string temporary;
        uint64_t size;
    };
    std::vector<Written> unflushed;
    static constexpr size_t flush_together = 64;

    // A process out of descriptors gets them back as its posts end and
    // their connections close: an open that finds none is tried again
    // after a pause, for at most this long in all per batch, before the
    // payload is lost.
    std::chrono::milliseconds descriptor_wait{ 2000 };
    static constexpr std::chrono::milliseconds descriptor_pause{ 20 };

    // `open` once more after a pause while it finds no descriptor and the
    // batch has time left for it; its result, with errno set.
    template <typename Open> int OpenWaiting(Open open)
    {
        for (;;) {
            const int fd = open();
            if (fd >= 0 || !OutOfDescriptors(errno) || descriptor_wait < descriptor_pause) return fd;
            std::this_thread::sleep_for(descriptor_pause);
            descriptor_wait -= descriptor_pause;
        }
    }

    // The folder open, or -1 with errno set.
    int DirFd(const std::string &dir)
    {
        auto dir_it = dir_fds.find(dir);
        if (dir_it == dir_fds.end()) {
            Fd fd(OpenWaiting([&dir] { return htsFileOps::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
            if (fd.Get() < 0) return -1;
            dir_it = dir_fds.emplace(dir, std::move(fd)).first;
        }
        return dir_it->second.Get();
    }
};

uint64_t htsSpool::WriteTaken()
{
    // Nothing thrown here may end the agent: what the batch had not
    // written yet is lost, counted and logged, and the thread goes on.
    try {
        WriteBatch(writing);
    }
    catch (const std::exception &e) {
        LoseWriterFailure(writing, e.what());
    }
    catch (...) {
        LoseWriterFailure(writing, "unknown error");
    }
    uint64_t written = 0;
    for (const Pending &p : writing) written += p.entry.payload->length;
    writing.clear(); // the payloads are let go outside the lock
    return written;
}

void htsSpool::WriteBatch(std::deque<Pending> &batch)
{
    BatchWrite files;
    try {
        for (Pending &p : batch) WriteOne(files, p);
        FlushWritten(files);
    }
    catch (...) {
        // What was renamed is on disk: counted before the rest is lost.
        FlushFolders(files);
        throw;
    }
    FlushFolders(files);
}

void htsSpool::FlushFolders(BatchWrite &batch)
{
    // The names reach the disk once per folder for the whole batch; a file
    // counts as spooled from then on. One whose folder's flush failed is
    // renamed all the same, and a later flush of the folder (or the file
    // system's own) takes its name to the disk: counted too, with a line.
    for (const auto &[fd, renamed] : batch.renamed_in) {
        if (htsFileOps::FlushFolder(fd) == 0) continue;
        char buffer[256];
        vx_printf("%s: %s: cannot flush spool folder %s: %s\n", tag.c_str(),
            htsEscapeControl(renamed.channel).c_str(), renamed.dir.c_str(), strerror_r(errno, buffer, sizeof(buffer)));
    }
    batch.renamed_in.clear();
    for (const BatchWrite::Committed &c : batch.committed) {
        const uint64_t size = c.size;
        const bool rejected = c.rejected;
        Count(c.channel, [size, rejected](htsSpoolFigures &f) {
            f.spooled++;
            f.files++;
            f.bytes += size;
            if (rejected) f.rejected++;
        });
        vx_dprintf("%s: %s: spooled %s\n", tag.c_str(), htsEscapeControl(c.channel).c_str(), c.name.c_str());
    }
    batch.committed.clear();
}

void htsSpool::WriteOne(BatchWrite &batch, Pending &p)
{
    const htsSpoolEntry &e = p.entry;
    int error = 0;
    Folder &folder = Use(e.dir, error);
    if (error != 0) {
        Drop(folder, p, false, error);
        return;
    }
    NameAfterNewest(folder, p);
    folder.bound = e.max_bytes;
    const int dir_fd = batch.DirFd(e.dir);
    if (dir_fd < 0) {
        Drop(folder, p, false, errno);
        return;
    }

    // The body alone past the bound needs no head to be told: a full
    // folder turns payloads away without building one for each.
    if (folder.size + e.payload->length > e.max_bytes &&
        std::chrono::steady_clock::now() - folder.scanned < rescan_interval) {
        Drop(folder, p, true, 0);
        return;
    }
    htsSpoolHead h;
    h.channel = e.channel;
    h.flags = e.payload->flags.Bits();
    h.when_ms = p.when_ms;
    h.error = e.error;
    h.length = e.payload->length;
    h.id = e.id;
    h.rejected = e.rejected;
    h.crc32 = htsSpoolBodyChecksum(e.payload->data.get(), e.payload->length);
    const std::string head = htsSpoolHeadLine(h);
    const uint64_t size = head.size() + e.payload->length;
    // A full folder is counted again now and then: a replay may have
    // emptied it since. Files not flushed yet are on disk already and
    // counted by the scan, so they go first.
    if (folder.size + size > e.max_bytes &&
        std::chrono::steady_clock::now() - folder.scanned >= rescan_interval) {
        FlushWritten(batch);
        if (!Scan(e.dir, folder, false, error)) {
            Drop(folder, p, false, error);
            return;
        }
    }
    if (folder.size + size > e.max_bytes) {
        Drop(folder, p, true, 0);
        return;
    }
    WriteFile(batch, folder, p, dir_fd, head, size);
}

void htsSpool::NameAfterNewest(Folder &folder, Pending &p)
{
    // Named before the folder was first counted, a payload may sort before
    // files found there: named again, in the order the payloads came, since
    // each one named here is the folder's newest.
    std::optional<htsSpoolIndex::Key> key = htsSpoolIndex::ParseName(p.name);
    if (!key) return;
    if (*key <= folder.newest) {
        key = htsSpoolNameChooser::Shared().Next();
        p.name = htsSpoolIndex::NameOf(*key);
    }
    folder.newest = *key;
}

void htsSpool::WriteFile(BatchWrite &batch, Folder &folder, Pending &p, int dir_fd, const std::string &head,
    uint64_t size)
{
    const htsSpoolEntry &e = p.entry;
    std::string temporary = "." + p.name + ".tmp";
    auto open_file = [dir_fd, &temporary] {
        return htsFileOps::OpenAt(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    };
    int opened = open_file();
    if (opened < 0 && OutOfDescriptors(errno)) {
        // The batch's own files waiting for their flush hold descriptors
        // too: flushed now, they give theirs back first.
        FlushWritten(batch);
        opened = batch.OpenWaiting(open_file);
    }
    Fd fd(opened);
    if (fd.Get() < 0) {
        Drop(folder, p, false, errno);
        return;
    }
    p.state = Pending::written;
    const bool ok = WriteAll(fd.Get(), reinterpret_cast<const uint8_t *>(head.data()), head.size()) &&
        WriteAll(fd.Get(), e.payload->data.get(), e.payload->length);
    if (!ok) {
        const int error = errno;
        htsFileOps::UnlinkAt(dir_fd, temporary.c_str());
        Drop(folder, p, false, error);
        return;
    }
    folder.size += size;
    // Ends an episode here, in the order the payloads came: at the flush,
    // later payloads of the batch may have started a new one already.
    Recovered(folder, p);
    batch.unflushed.push_back({ &p, &folder, dir_fd, std::move(fd), std::move(temporary), size });
    if (batch.unflushed.size() >= BatchWrite::flush_together) FlushWritten(batch);
}

void htsSpool::FlushWritten(BatchWrite &batch)
{
    std::vector<int> fds;
    fds.reserve(batch.unflushed.size());
    for (const BatchWrite::Written &w : batch.unflushed) fds.push_back(w.fd.Get());
    const std::vector<int> sync_errors = syncs.Sync(fds);
    for (size_t i = 0; i < batch.unflushed.size(); i++) Commit(batch, i, sync_errors[i]);
    batch.unflushed.clear();
}

void htsSpool::Commit(BatchWrite &batch, size_t i, int sync_error)
{
    BatchWrite::Written &w = batch.unflushed[i];
    Pending &p = *w.p;
    const htsSpoolEntry &e = p.entry;
    int error = sync_error;
    const bool ok = error == 0;
    if (!ok || htsFileOps::RenameAt(w.dir_fd, w.temporary.c_str(), p.name.c_str()) != 0) {
        if (ok) error = errno;
        htsFileOps::UnlinkAt(w.dir_fd, w.temporary.c_str());
        // Its room was taken when it was written.
        w.folder->size = (w.folder->size > w.size) ? w.folder->size - w.size : 0;
        Drop(*w.folder, p, false, error);
        return;
    }
    p.state = Pending::done;
    if (!w.folder->known.Set(p.name, { e.channel, e.rejected, w.size })) w.folder->unindexed = true;
    batch.renamed_in.try_emplace(w.dir_fd, BatchWrite::Renamed{ e.dir, e.channel });
    batch.committed.push_back({ e.channel, p.name, w.size, e.rejected });
}

void htsSpool::LoseWriterFailure(std::deque<Pending> &batch, const char *what) noexcept
{
    // Short of memory still: whatever cannot be counted or logged now is
    // not worth ending the agent for.
    try {
        LoseBatch(batch, what);
    }
    catch (...) {
        for (Pending &p : batch) p.state = Pending::done;
    }
}

void htsSpool::LoseBatch(std::deque<Pending> &batch, const char *what)
{
    unsigned long long lost = 0;
    for (Pending &p : batch) {
        if (p.state == Pending::done) continue;
        if (p.state == Pending::written) {
            const std::string temporary = p.entry.dir + "/." + p.name + ".tmp";
            htsFileOps::Unlink(temporary.c_str());
        }
        p.state = Pending::done;
        lost++;
        Count(p.entry.channel, [](htsSpoolFigures &f) { f.lost_writer++; });
    }
    vx_printf("%s: spool writer failed: %s, %llu payloads lost\n", tag.c_str(), what, lost);
}

void htsSpool::Lose(Folder &folder, const Pending &p, bool full, int error)
{
    const htsSpoolEntry &e = p.entry;
    if (full && !folder.full) {
        folder.full = true;
        vx_printf("%sspool full, dropping payloads\n", htsChannelLinePrefix(tag, e.channel, e.url).c_str());
    }
    if (!full) {
        Unwritable(folder, e, error);
        folder.failing = true;
    }
    folder.lost++;
    folder.episode_channel = e.channel;
    if (full) folder.wanted = std::max(folder.wanted, Wanted(e));
    refusals.Refusing(e.dir);
    Count(e.channel, [full](htsSpoolFigures &f) { (full ? f.lost_full : f.lost_unwritable)++; });
}

void htsSpool::Unwritable(Folder &folder, const htsSpoolEntry &e, int error)
{
    folder.episode_channel = e.channel;
    if (folder.unwritable) return;
    folder.unwritable = true;
    char buffer[256];
    vx_printf("%s: %s: cannot write spool %s: %s\n", tag.c_str(), htsEscapeControl(e.channel).c_str(), e.dir.c_str(),
        strerror_r(error, buffer, sizeof(buffer)));
}

void htsSpool::Drop(Folder &folder, Pending &p, bool full, int error)
{
    if (p.entry.return_if_refused)
        HandBack(folder, p, full, error);
    else
        Lose(folder, p, full, error);
    p.state = Pending::done;
}

void htsSpool::HandBack(Folder &folder, const Pending &p, bool full, int error)
{
    // Nothing is lost, but a folder that cannot be written is a failing
    // disk an operator must hear of; a full one is no fault.
    if (!full) Unwritable(folder, p.entry, error);
    // A copy: the batch counts its bodies off the queue when it is done.
    handing_back.push_back(p.entry);
    handing_back.back().return_if_refused = false;
    folder.returning = true;
    folder.returning_full = full;
    if (full) folder.wanted = std::max(folder.wanted, Wanted(p.entry));
    folder.returned_at = std::chrono::steady_clock::now();
    refusals.Refusing(p.entry.dir);
}

void htsSpool::Recovered(Folder &folder, const Pending &p) { EndRefusal(p.entry.dir, folder, true); }
