#ifndef HTS_SPOOL_REFUSALS_H
#define HTS_SPOOL_REFUSALS_H

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Which spool folders turn payloads away now: those the writer found full or
// could not write (until a payload is written there again), and those that
// are not a folder this process can write, looked at no more than once a
// second. Asked from the delivery thread, kept up to date by the spool's.
class htsSpoolRefusals
{
public:
    // The writer lost a payload for `dir`, or wrote one there again.
    void Refusing(const std::string &dir);
    void Accepting(const std::string &dir);
    bool Refuses(const std::string &dir) const;

private:
    struct Look {
        bool writable = true;
        std::chrono::steady_clock::time_point at;
    };
    mutable std::mutex lock;
    std::set<std::string> refusing;
    mutable std::map<std::string, Look> looks;
};

#endif
