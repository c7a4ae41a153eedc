// Files refused for good by the collector, kept as rejected. The new head and
// the same body go to a hidden file beside the old, flushed, and renamed over
// it: the file is the old one or the new one whole at every moment, keeps
// its name (and so its place in the order), and is never lost on the way.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/log_text.h"
#include "spool/file_ops.h"
#include "spool/spool.h"
#include "spool/spool_file.h"
#include "spool/spool_internal.h"
#include "vxlog.h"

using htsSpoolDetail::Fd;
using htsSpoolDetail::Less;
using htsSpoolDetail::WriteAll;

bool htsSpool::RejectTaken()
{
    bool failed = false;
    for (const RejectRequest &r : rejecting) {
        try {
            if (!DoReject(r)) failed = true;
        }
        catch (...) {
            // Out of memory: the file stays as it was, let go, and its
            // channel reads it again.
            std::lock_guard<std::mutex> guard(lock);
            auto it = outstanding.find(r.handle);
            if (it != outstanding.end()) {
                try {
                    reject_failures.push_back(it->second.channel);
                    failed = true;
                }
                catch (...) {
                }
                outstanding.erase(it);
            }
        }
    }
    rejecting.clear();
    return failed;
}

bool htsSpool::DoReject(const RejectRequest &request)
{
    Outstanding o;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = outstanding.find(request.handle);
        if (it == outstanding.end()) return true;
        // Still handed out while it is rewritten: no read takes it meanwhile.
        o = it->second;
    }
    uint64_t size = 0;
    const char *step = "";
    std::string why;
    const bool ok = RewriteRejected(o, request.error, size, step, why);
    if (!ok) {
        char buffer[256];
        if (why.empty()) why = strerror_r(errno, buffer, sizeof(buffer));
        vx_printf("%s: %s: cannot rewrite spool file %s as rejected: %s: %s\n", tag.c_str(),
            htsEscapeControl(o.channel).c_str(), request.handle.c_str(), step, why.c_str());
        // The collector's word stands though the file cannot say so yet: held
        // as rejected here, it is not read and posted again and again while
        // the folder stays full or broken (a reload that lets rejected files
        // through, or a restart, tries it once more).
        Folder &folder = folders[o.dir];
        if (!folder.known.Set(o.name, { o.channel, true, o.size })) folder.unindexed = true;
        if (!o.rejected) Count(o.channel, [](htsSpoolFigures &f) { f.rejected++; });
    }
    else {
        Folder &folder = folders[o.dir];
        folder.size = (folder.size > o.size ? folder.size - o.size : 0) + size;
        if (!folder.known.Set(o.name, { o.channel, true, size })) folder.unindexed = true;
        const bool counted = o.rejected;
        const uint64_t before = o.size;
        Count(o.channel, [counted, before, size](htsSpoolFigures &f) {
            Less(f.bytes, before);
            f.bytes += size;
            if (!counted) f.rejected++;
        });
    }
    std::lock_guard<std::mutex> guard(lock);
    outstanding.erase(request.handle);
    if (!ok) reject_failures.push_back(o.channel);
    return ok;
}

bool htsSpool::RewriteRejected(const Outstanding &o, const std::string &error, uint64_t &size, const char *&step,
    std::string &why)
{
    step = "open";
    int folder_error = 0;
    Use(o.dir, folder_error);
    if (folder_error != 0) {
        errno = folder_error;
        return false;
    }
    const Fd dir_fd(htsFileOps::Open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.Get() < 0) return false;
    step = "read";
    htsSpoolHead head;
    std::unique_ptr<uint8_t[]> body;
    if (!htsReadSpoolFile(dir_fd.Get(), o.name, head, body, why)) return false;

    head.rejected = true;
    head.error = error;
    // The time it was refused: a reload lets through those refused before it.
    head.when_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                       .count();
    head.crc32 = htsSpoolBodyChecksum(body.get(), head.length);
    const std::string line = htsSpoolHeadLine(head);
    // Named as the writer names a file on its way: a crash leaves it for the
    // recovery, which renames it over the old when whole.
    const std::string temporary = "." + o.name + ".tmp";
    step = "open";
    const Fd fd(htsFileOps::OpenAt(dir_fd.Get(), temporary.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return false;
    const auto fail = [&](const char *what) {
        const int saved = errno;
        htsFileOps::UnlinkAt(dir_fd.Get(), temporary.c_str());
        step = what;
        errno = saved;
        return false;
    };
    if (!WriteAll(fd.Get(), reinterpret_cast<const uint8_t *>(line.data()), line.size()) ||
        !WriteAll(fd.Get(), body.get(), head.length))
        return fail("write");
    if (htsFileOps::FlushFile(fd.Get()) != 0) return fail("flush");
    if (htsFileOps::RenameAt(dir_fd.Get(), temporary.c_str(), o.name.c_str()) != 0) return fail("rename");
    size = line.size() + head.length;
    // Renamed: done, whatever the flush of the folder says (the old file
    // or the new one is there after a power loss, both whole).
    if (htsFileOps::FlushFolder(dir_fd.Get()) != 0) {
        char buffer[256];
        vx_printf("%s: %s: cannot flush spool folder %s: %s\n", tag.c_str(), htsEscapeControl(o.channel).c_str(),
            o.dir.c_str(), strerror_r(errno, buffer, sizeof(buffer)));
    }
    return true;
}
