#include <sys/stat.h>
#include <unistd.h>

#include "spool/spool_refusals.h"

void htsSpoolRefusals::Refusing(const std::string &dir)
{
    std::lock_guard<std::mutex> guard(lock);
    refusing.insert(dir);
}

void htsSpoolRefusals::Accepting(const std::string &dir)
{
    std::lock_guard<std::mutex> guard(lock);
    refusing.erase(dir);
}

bool htsSpoolRefusals::Refuses(const std::string &dir) const
{
    std::lock_guard<std::mutex> guard(lock);
    if (refusing.count(dir) != 0) return true;
    // A folder that cannot be made or written (under a regular file, say)
    // refuses before the writer has tried it: a channel must not go down
    // onto it and skip its posts' tries.
    const auto now = std::chrono::steady_clock::now();
    Look &look = looks[dir];
    if (look.at == std::chrono::steady_clock::time_point{} || now - look.at >= std::chrono::seconds(1)) {
        struct stat st {};
        look.writable = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0;
        look.at = now;
    }
    return !look.writable;
}
