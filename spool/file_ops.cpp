/*
 * Routes each file system call that keeps or loses a payload through a process-wide hook. The hook
 * can fail the call with a chosen errno before the system is touched. htsFolderListing lists a
 * folder through a duplicated descriptor of its own.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "spool/file_ops.h"

namespace {

// Atomic because a test sets it while spool threads read it. The release store in htsSetFileOpHook
// pairs with the acquire load below.
std::atomic<htsFileOpHook> hook{ nullptr };

// The error the hook asks for, 0 to go ahead.
inline int Injected(htsFileOp op, const char *name)
{
    const htsFileOpHook h = hook.load(std::memory_order_acquire);
    if (h == nullptr) [[likely]]
        return 0;
    return h(op, name);
}

// Sets errno and returns -1, as the real call would, so callers handle an injected failure like a
// real one.
template <typename T> T Failed(int error)
{
    errno = error;
    return T(-1);
}

} // namespace

const char *htsFileOpName(htsFileOp op)
{
    switch (op) {
    case htsFileOp::open:
        return "open";
    case htsFileOp::write:
        return "write";
    case htsFileOp::flush_file:
        return "flush_file";
    case htsFileOp::flush_folder:
        return "flush_folder";
    case htsFileOp::rename:
        return "rename";
    case htsFileOp::unlink:
        return "unlink";
    case htsFileOp::list:
        return "list";
    }
    // Reached only for a value outside the enumerators, such as one cast from an int.
    return "?";
}

void htsSetFileOpHook(htsFileOpHook h) { hook.store(h, std::memory_order_release); }

namespace htsFileOps {

int Open(const char *path, int flags, mode_t mode)
{
    if (const int e = Injected(htsFileOp::open, path)) return Failed<int>(e);
    return open(path, flags, mode);
}

int OpenAt(int dir_fd, const char *name, int flags, mode_t mode)
{
    if (const int e = Injected(htsFileOp::open, name)) return Failed<int>(e);
    return openat(dir_fd, name, flags, mode);
}

ssize_t Write(int fd, const void *data, size_t size)
{
    if (const int e = Injected(htsFileOp::write, nullptr)) return Failed<ssize_t>(e);
    return write(fd, data, size);
}

int FlushFile(int fd)
{
    if (const int e = Injected(htsFileOp::flush_file, nullptr)) return Failed<int>(e);
    return fdatasync(fd);
}

int FlushFolder(int dir_fd)
{
    if (const int e = Injected(htsFileOp::flush_folder, nullptr)) return Failed<int>(e);
    return fsync(dir_fd);
}

int RenameAt(int dir_fd, const char *from, const char *to)
{
    // The hook sees the destination name. Both names are resolved in the same folder.
    if (const int e = Injected(htsFileOp::rename, to)) return Failed<int>(e);
    return renameat(dir_fd, from, dir_fd, to);
}

int Unlink(const char *path)
{
    if (const int e = Injected(htsFileOp::unlink, path)) return Failed<int>(e);
    return unlink(path);
}

int UnlinkAt(int dir_fd, const char *name)
{
    if (const int e = Injected(htsFileOp::unlink, name)) return Failed<int>(e);
    return unlinkat(dir_fd, name, 0);
}

} // namespace htsFileOps

htsFolderListing::htsFolderListing(int dir_fd)
{
    // An injected failure leaves dir null, so Next() returns null at once and Error() holds the
    // errno.
    if ((error = Injected(htsFileOp::list, nullptr)) != 0) return;
    // Duplicated because closedir closes the descriptor given to fdopendir, and the caller's
    // dir_fd must stay open.
    const int copy = dup(dir_fd);
    if (copy < 0) {
        error = errno;
        return;
    }
    dir = fdopendir(copy);
    if (dir == nullptr) {
        error = errno;
        // fdopendir failed, so the copy was not taken over and is still ours to close.
        close(copy);
        return;
    }
    // The copy shares its position with every other descriptor of the
    // folder, an earlier listing's included.
    rewinddir(dir);
}

htsFolderListing::~htsFolderListing()
{
    if (dir != nullptr) closedir(dir);
}

const char *htsFolderListing::Next()
{
    if (dir == nullptr) return nullptr;
    // readdir returns null both at the end and on failure; clearing errno first tells the two
    // apart, with 0 meaning the end.
    errno = 0;
    const dirent *e = readdir(dir);
    if (e != nullptr) return e->d_name;
    error = errno;
    return nullptr;
}
