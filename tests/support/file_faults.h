#ifndef VX_FILE_FAULTS_H
#define VX_FILE_FAULTS_H

// Faults at the spool's file operations (spool/file_ops.h), for the copy of
// the spool linked into this program: the shared library's copy never sees
// them. While a FileFaults lives, every call of the kinds it watches is
// counted, from every thread, and the `at`-th one fails with `error` instead
// of being made, or ends the process before it is made (a crash at that
// point, for a child process). One at a time in a process.

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "spool/file_ops.h"

namespace vxtest {

class FileFaults
{
public:
    enum class Action { count, fail, exit };
    struct Plan {
        Action action = Action::count;
        unsigned long at = 0; // 1 for the first call watched
        int error = EIO;
        std::optional<htsFileOp> only; // the one kind watched; every kind when empty
    };
    // The status a process ended by Action::exit exits with.
    static constexpr int crash_status = 86;

    explicit FileFaults(const Plan &plan);
    ~FileFaults();
    FileFaults(const FileFaults &) = delete;
    FileFaults &operator=(const FileFaults &) = delete;

    // Calls watched so far, in all and of one kind.
    unsigned long Calls() const;
    unsigned long Calls(htsFileOp op) const;
    // Whether the planned failure has happened, and which call it hit.
    bool Fired() const;
    htsFileOp FiredOp() const;
    // "call 17 (rename of NAME) failed with EIO".
    std::string Describe() const;
    // "open 12, write 16, ...": the calls of each kind so far.
    std::string Tally() const;
};

// "EIO", "ENOSPC", "EMFILE" or the number.
std::string ErrorName(int error);

} // namespace vxtest

#endif
