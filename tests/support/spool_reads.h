#ifndef VX_SPOOL_READS_H
#define VX_SPOOL_READS_H

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "spool/spool.h"

namespace vxtest {

// Reads channel "a" of a folder through a spool's thread, waiting (at most
// 20 s) for each answer; a read that gets none fails the test.
class SpoolReader
{
public:
    explicit SpoolReader(htsSpool &spool);
    SpoolReader(const SpoolReader &) = delete;
    SpoolReader &operator=(const SpoolReader &) = delete;

    std::vector<htsSpooled> Read(const std::filesystem::path &dir, bool rejected_too = false);

private:
    htsSpool &spool;
    std::mutex lock;
    std::condition_variable cond;
    bool woken = false;
};

} // namespace vxtest

#endif
