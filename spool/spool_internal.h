#ifndef HTS_SPOOL_INTERNAL_H
#define HTS_SPOOL_INTERNAL_H

// What the sources of htsSpool share among themselves: a descriptor that
// closes itself, file name tests, and the arithmetic of its figures. Not for
// use outside spool/.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "spool/file_ops.h"
#include "spool/spool.h"

namespace htsSpoolDetail {

inline bool EndsWith(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// A payload's file, or one being written.
inline bool IsSpoolName(const std::string &name)
{
    if (name.empty()) return false;
    if (name[0] == '.') return EndsWith(name, ".tmp");
    return EndsWith(name, ".spool");
}

class Fd
{
public:
    explicit Fd(int fd = -1) : fd(fd) { }
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    Fd(Fd &&other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd &operator=(Fd &&) = delete;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return fd; }

private:
    int fd;
};

// Writes all of it through htsFileOps, again after an interruption; false
// with errno set.
inline bool WriteAll(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = htsFileOps::Write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

inline void Less(unsigned long long &figure, unsigned long long by) { figure = (figure > by) ? figure - by : 0; }

} // namespace htsSpoolDetail

template <typename F> void htsSpool::Count(const std::string &channel, F change)
{
    std::lock_guard<std::mutex> guard(figures_lock);
    change(figures.channels[channel]);
}

#endif
