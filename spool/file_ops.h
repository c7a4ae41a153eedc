#ifndef HTS_FILE_OPS_H
#define HTS_FILE_OPS_H

// The spool's calls to the file system that can lose or keep a payload, each
// through a thin function of its own, so that a test can count them and make
// any one of them fail (or end the process there, for a crash at that very
// point) with a hook. Without a hook each is the system call behind one
// well-predicted branch. Reads, stats and closes go straight to the system:
// what they can get wrong shows up in the opens and listings before them.

#include <dirent.h>
#include <sys/types.h>

enum class htsFileOp {
    open,         // a file or a folder, to read or to write
    write,        // part of a file's contents
    flush_file,   // fdatasync of a file
    flush_folder, // fsync of a folder, after renames in it
    rename,       // within one folder
    unlink,       // a file
    list,         // opening a folder's listing
};
inline constexpr int htsFileOpKinds = 7;
const char *htsFileOpName(htsFileOp op);

// Called before each operation with its kind and the name it works on (null
// for one on a descriptor); returns 0 for the call to go ahead, or an errno
// value for it to fail with instead, as the call itself would. It runs on
// whichever thread of the spool makes the call, and may end the process.
using htsFileOpHook = int (*)(htsFileOp op, const char *name);

// Sets the hook of the whole process; null for none. Only tests set one,
// before the spool they watch starts, and clear it once it has finished.
void htsSetFileOpHook(htsFileOpHook hook);

namespace htsFileOps {

int Open(const char *path, int flags, mode_t mode = 0);
int OpenAt(int dir_fd, const char *name, int flags, mode_t mode = 0);
ssize_t Write(int fd, const void *data, size_t size);
int FlushFile(int fd);
int FlushFolder(int dir_fd);
int RenameAt(int dir_fd, const char *from, const char *to);
int Unlink(const char *path);
int UnlinkAt(int dir_fd, const char *name);

} // namespace htsFileOps

// The names in the folder open as `dir_fd`, from its start, through a
// descriptor of the listing's own (the folder's own is left alone). A
// listing can fail on the way as well as at its start: a caller tells the
// end from a failure by Error().
class htsFolderListing
{
public:
    explicit htsFolderListing(int dir_fd);
    ~htsFolderListing();
    htsFolderListing(const htsFolderListing &) = delete;
    htsFolderListing &operator=(const htsFolderListing &) = delete;

    // The next name; null at the end, or once the listing failed.
    const char *Next();
    // 0 while all is well and at the end; the errno of the failure otherwise.
    int Error() const { return error; }

private:
    DIR *dir = nullptr;
    int error = 0;
};

#endif
