/*
 * Installs a process-wide hook on the spool's file operations that counts each call and, at the
 * planned call number, either returns an error code in place of the operation or writes a line to
 * standard error and ends the process. The constructor claims the single active slot, copies the
 * plan and zeroes the counters before it sets the hook, and the destructor clears the hook before
 * it frees the slot. Hook records which operation and name the failure hit, then publishes them
 * with a release store. Fired() pairs that store with an acquire load, and Describe() reads them
 * only after Fired() is true.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "file_faults.h"

namespace vxtest {

namespace {

// The hook is a plain function: its state lives here, written before it is
// set and read-only while it is (but the counts and what the failure hit).
FileFaults::Plan plan;
std::atomic<bool> active{ false };
std::atomic<unsigned long> calls{ 0 };
std::array<std::atomic<unsigned long>, htsFileOpKinds> kinds{};
std::atomic<bool> fired{ false };
htsFileOp fired_op = htsFileOp::open;
char fired_name[256];

int Hook(htsFileOp op, const char *name)
{
    // Calls of other kinds are neither counted nor numbered, so with `only` set, `at` counts calls
    // of that kind alone.
    if (plan.only && *plan.only != op) return 0;
    kinds[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
    // Exactly one thread gets the number `at`.
    const unsigned long n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    // In count mode, and on every call but the `at`-th, the operation goes ahead (0); with at = 0
    // nothing ever fires, because n starts at 1.
    if (plan.action == FileFaults::Action::count || n != plan.at) return 0;
    if (plan.action == FileFaults::Action::exit) {
        char line[400];
        const int length = snprintf(line, sizeof(line), "file faults: ending the process at call %lu (%s of %s)\n",
            n, htsFileOpName(op), name != nullptr ? name : "a descriptor");
        // A negative length means snprintf failed, and then nothing is written; a raw write()
        // leaves stdio buffers out of it before _exit skips destructors.
        if (length > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
        _exit(FileFaults::crash_status);
    }
    fired_op = op;
    snprintf(fired_name, sizeof(fired_name), "%s", name != nullptr ? name : "a descriptor");
    // fired_op and fired_name are written before this store, so a reader that sees Fired() true
    // also sees them.
    fired.store(true, std::memory_order_release);
    return plan.error;
}

} // namespace

FileFaults::FileFaults(const Plan &p)
{
    // exchange both tests and claims the slot, so a second live FileFaults throws before it can
    // rewrite the plan the first one's hook reads.
    if (active.exchange(true)) throw std::logic_error("one FileFaults at a time");
    plan = p;
    calls.store(0);
    for (auto &k : kinds) k.store(0);
    fired.store(false);
    htsSetFileOpHook(Hook);
}

FileFaults::~FileFaults()
{
    htsSetFileOpHook(nullptr);
    active.store(false);
}

unsigned long FileFaults::Calls() const { return calls.load(); }

unsigned long FileFaults::Calls(htsFileOp op) const { return kinds[static_cast<size_t>(op)].load(); }

bool FileFaults::Fired() const { return fired.load(std::memory_order_acquire); }

htsFileOp FileFaults::FiredOp() const { return fired_op; }

std::string FileFaults::Describe() const
{
    if (!Fired()) return "call " + std::to_string(plan.at) + " never came";
    return "call " + std::to_string(plan.at) + " (" + htsFileOpName(fired_op) + " of " + fired_name +
        ") failed with " + ErrorName(plan.error);
}

std::string FileFaults::Tally() const
{
    std::string text;
    for (int k = 0; k < htsFileOpKinds; k++) {
        if (!text.empty()) text += ", ";
        text += std::string(htsFileOpName(static_cast<htsFileOp>(k))) + " " + std::to_string(kinds[k].load());
    }
    return text;
}

std::string ErrorName(int error)
{
    switch (error) {
    case EIO:
        return "EIO";
    case ENOSPC:
        return "ENOSPC";
    case EMFILE:
        return "EMFILE";
    default:
        return std::to_string(error);
    }
}

} // namespace vxtest
