#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "spool/file_ops.h"
#include "spool/folder_lock.h"

namespace {

// Opens the folder's lock file, making it when it is missing. Never through
// a link, and only a regular file: the folder may have been prepared by
// someone else, and an instance running as root must not be made to open
// what a planted name points to.
int OpenLockFile(const std::string &dir, int &opened)
{
    const std::string path = dir + "/" + htsFolderLock::name;
    // A few rounds at most: another process may make the file between our
    // two opens.
    for (int round = 0; round < 4; round++) {
        int fd = htsFileOps::Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = htsFileOps::Open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) return errno;
        struct stat st;
        const int error = (fstat(fd, &st) != 0) ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
        if (error != 0) {
            close(fd);
            return error;
        }
        opened = fd;
        return 0;
    }
    return EEXIST;
}

// The locks this process holds for its spools, by the lock file's identity
// rather than the folder's name: two spellings of one folder are one lock.
// An entry goes, closing its lock, when its last user lets go, under the
// same mutex that a new user finds it under: nobody ever meets a lock still
// held by a descriptor about to close.
struct SharedLock {
    htsFolderLock lock;
    size_t users = 0;
};
using LockKey = std::pair<dev_t, ino_t>;
std::mutex shared_mutex;
std::map<LockKey, SharedLock> shared_locks;

void LetGo(const LockKey &key)
{
    std::lock_guard<std::mutex> guard(shared_mutex);
    const auto it = shared_locks.find(key);
    if (it != shared_locks.end() && --it->second.users == 0) shared_locks.erase(it);
}

} // namespace

htsFolderLock::~htsFolderLock() { Release(); }

htsFolderLock::htsFolderLock(htsFolderLock &&other) noexcept
    : fd(std::exchange(other.fd, -1))
{
}

htsFolderLock &htsFolderLock::operator=(htsFolderLock &&other) noexcept
{
    if (this != &other) {
        Release();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

int htsFolderLock::Take(const std::string &dir)
{
    Release();
    int opened = -1;
    if (const int error = OpenLockFile(dir, opened); error != 0) return error;
    return Lock(opened);
}

int htsFolderLock::Lock(int opened)
{
    Release();
    while (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        close(opened);
        return error;
    }
    fd = opened;
    return 0;
}

void htsFolderLock::Release()
{
    // Closing the only descriptor of the open file lets go of the lock.
    if (fd >= 0) close(fd);
    fd = -1;
}

std::shared_ptr<const htsFolderLock> htsShareFolderLock(const std::string &dir, int &error)
{
    int opened = -1;
    error = OpenLockFile(dir, opened);
    if (error != 0) return nullptr;
    struct stat st;
    if (fstat(opened, &st) != 0) {
        error = errno;
        close(opened);
        return nullptr;
    }
    const LockKey key{ st.st_dev, st.st_ino };
    htsFolderLock *held = nullptr;
    {
        std::lock_guard<std::mutex> guard(shared_mutex);
        auto it = shared_locks.find(key);
        if (it != shared_locks.end())
            close(opened);
        else {
            htsFolderLock taken;
            error = taken.Lock(opened);
            if (error != 0) return nullptr;
            it = shared_locks.emplace(key, SharedLock{ std::move(taken), 0 }).first;
        }
        it->second.users++;
        held = &it->second.lock;
    }
    // Outside the mutex: should making the pointer fail, LetGo runs at once.
    return std::shared_ptr<const htsFolderLock>(held, [key](const htsFolderLock *) { LetGo(key); });
}
