#ifndef HTS_FOLDER_LOCK_H
#define HTS_FOLDER_LOCK_H

#include <memory>
#include <string>

// The lock on a spool folder that says one process owns it: whoever holds it
// may put right what a crash left there (htsRecoverSpoolFolder) and delete
// other processes' leftovers; anyone else may only write and read files of
// its own. A plug-in takes it when it first uses a folder and holds it while
// its spool lives; `vxsink --replay` takes it for the whole replay.
//
// It is flock(LOCK_EX) on a hidden file in the folder, htsFolderLock::name,
// which neither a listing of spool files nor the recovery ever takes for
// one: it does not end in ".spool", nor is it a hidden ".tmp". The file is
// made once and never deleted (deleting it would let two holders lock two
// different files of the same name). flock belongs to the open file, not to
// the process, so a second holder in the same process is refused too; a
// process shares its own lock through htsShareFolderLock.
class htsFolderLock
{
public:
    static constexpr const char name[] = ".lock";

    htsFolderLock() = default;
    ~htsFolderLock();
    htsFolderLock(htsFolderLock &&other) noexcept;
    htsFolderLock &operator=(htsFolderLock &&other) noexcept;
    htsFolderLock(const htsFolderLock &) = delete;
    htsFolderLock &operator=(const htsFolderLock &) = delete;

    // Takes the lock of the folder `dir` without waiting, letting go of one
    // held before. 0 when it is held now; EWOULDBLOCK when another open
    // file holds it; otherwise the error that kept the lock file from being
    // opened or made (ELOOP for a link at its name: it is never followed;
    // EINVAL when it is not a regular file).
    int Take(const std::string &dir);
    void Release();
    bool Held() const { return fd >= 0; }

private:
    friend std::shared_ptr<const htsFolderLock> htsShareFolderLock(const std::string &dir, int &error);
    // Locks the lock file open as `opened`, which it then owns either way.
    int Lock(int opened);

    int fd = -1;
};

// This process's lock on `dir`: the one another spool of the process holds
// already (the spools of a configuration and of the one reloaded after it use
// the same folders at once), or a new one. Null, with the error of
// htsFolderLock::Take in `error`, when it cannot be had; the lock goes when
// the last holder lets go of it.
std::shared_ptr<const htsFolderLock> htsShareFolderLock(const std::string &dir, int &error);

#endif
