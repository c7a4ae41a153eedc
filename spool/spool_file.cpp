#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "spool/file_ops.h"
#include "spool/spool_file.h"

namespace {

// A head longer than this is not one of ours.
constexpr size_t head_max = 1u << 20;

struct Fd {
    int fd = -1;
    explicit Fd(int fd) : fd(fd) { }
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

std::string ErrorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof(buffer));
}

// The number `key` holds as a T. A fraction or a number past T's range was
// never written by the spool, and converting it would be undefined (or, for
// the checksum, taken modulo 2^32, could match a body by chance); anything
// but a number is refused by the conversion itself.
template <class T> T Whole(const nlohmann::json &j, const char *key)
{
    const nlohmann::json &value = j.at(key);
    const bool in_range = value.is_number_unsigned() ? std::in_range<T>(value.get<uint64_t>())
        : value.is_number_integer()                  ? std::in_range<T>(value.get<int64_t>())
                                                     : !value.is_number_float();
    if (!in_range) throw std::out_of_range(std::string(key) + " is not a whole number in range");
    return value.get<T>();
}

bool ParseHead(std::string_view line, htsSpoolHead &head, std::string &why)
{
    try {
        const nlohmann::json j = nlohmann::json::parse(line);
        head.channel = j.at("channel").get<std::string>();
        head.flags = Whole<uint32_t>(j, "flags");
        head.length = Whole<uint64_t>(j, "length");
        head.when_ms = j.contains("when") ? Whole<int64_t>(j, "when") : 0;
        head.error = j.value("error", std::string());
        head.id = j.value("id", std::string());
        head.rejected = j.value("rejected", false);
        head.crc32.reset();
        if (j.contains("crc32")) head.crc32 = Whole<uint32_t>(j, "crc32");
        return true;
    }
    catch (const std::exception &e) {
        why = std::string("bad head: ") + e.what();
        return false;
    }
}

bool CheckLength(const htsSpoolHead &head, uint64_t size, std::string &why)
{
    if (size != head.length) {
        why = "body length differs";
        return false;
    }
    return true;
}

// The body against the head: its length, then its checksum when the head
// has one.
bool CheckBody(const htsSpoolHead &head, const uint8_t *body, uint64_t size, std::string &why)
{
    if (!CheckLength(head, size, why)) return false;
    if (head.crc32 && *head.crc32 != htsSpoolBodyChecksum(body, static_cast<size_t>(size))) {
        why = "body checksum differs";
        return false;
    }
    return true;
}

// Reads up to the first newline; `rest` gets what was read past it.
bool ReadHeadLine(int fd, std::string &line, std::string &rest, std::string &why)
{
    line.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            why = "cannot read: " + ErrorText(errno);
            return false;
        }
        if (n == 0) {
            why = "no head line";
            return false;
        }
        const size_t before = line.size();
        line.append(buffer, static_cast<size_t>(n));
        const size_t eol = line.find('\n', before);
        if (eol != std::string::npos && eol <= head_max) {
            rest = line.substr(eol + 1);
            line.resize(eol);
            return true;
        }
        if (line.size() > head_max) {
            why = "no head line";
            return false;
        }
    }
}

} // namespace

uint32_t htsSpoolBodyChecksum(const uint8_t *body, size_t size)
{
    uLong crc = crc32(0, nullptr, 0);
    // zlib takes the length as an unsigned int.
    constexpr size_t step = size_t{ 1 } << 30;
    for (size_t at = 0; at < size; at += step)
        crc = crc32(crc, body + at, static_cast<uInt>(std::min(step, size - at)));
    return static_cast<uint32_t>(crc);
}

std::string htsSpoolHeadLine(const htsSpoolHead &head)
{
    nlohmann::json j;
    j["channel"] = head.channel;
    j["flags"] = head.flags;
    j["when"] = head.when_ms;
    j["error"] = head.error;
    j["length"] = head.length;
    if (!head.id.empty()) j["id"] = head.id;
    if (head.rejected) j["rejected"] = true;
    if (head.crc32) j["crc32"] = *head.crc32;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool htsParseSpoolHead(std::string_view line, htsSpoolHead &head, std::string &why)
{
    return ParseHead(line, head, why);
}

bool htsParseSpoolFile(std::string_view text, htsSpoolHead &head, std::string_view &body, std::string &why)
{
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos || eol > head_max) {
        why = "no head line";
        return false;
    }
    if (!ParseHead(text.substr(0, eol), head, why)) return false;
    body = text.substr(eol + 1);
    return CheckBody(head, reinterpret_cast<const uint8_t *>(body.data()), body.size(), why);
}

bool htsReadSpoolHead(int dir_fd, const std::string &name, htsSpoolHead &head, uint64_t &file_size,
    std::string &why)
{
    Fd fd(htsFileOps::OpenAt(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        why = "cannot read: " + ErrorText(errno);
        return false;
    }
    file_size = static_cast<uint64_t>(st.st_size);
    // As for htsReadSpoolFile: 0 after a refusal of what was read.
    errno = 0;
    std::string line, rest;
    if (!ReadHeadLine(fd.fd, line, rest, why)) return false;
    if (!ParseHead(line, head, why) || head.length != file_size - line.size() - 1) {
        if (why.empty()) why = "body length differs";
        errno = 0;
        return false;
    }
    return true;
}

bool htsReadSpoolFile(int dir_fd, const std::string &name, htsSpoolHead &head, std::unique_ptr<uint8_t[]> &body,
    std::string &why)
{
    Fd fd(htsFileOps::OpenAt(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        why = "cannot read: " + ErrorText(errno);
        return false;
    }
    // Left as it is by the calls that succeed; set again where what was read
    // is refused, since parsing a number may have set it.
    errno = 0;
    const auto refuse = [&why](const std::string &reason) {
        if (!reason.empty()) why = reason;
        errno = 0;
        return false;
    };
    std::string line, rest;
    if (!ReadHeadLine(fd.fd, line, rest, why)) return false;
    if (!ParseHead(line, head, why)) return refuse({});
    // More read than the size said: it grew since.
    if (!CheckLength(head, static_cast<uint64_t>(st.st_size) - line.size() - 1, why) || rest.size() > head.length)
        return refuse("body length differs");
    body = std::make_unique_for_overwrite<uint8_t[]>(head.length);
    memcpy(body.get(), rest.data(), rest.size());
    size_t have = rest.size();
    while (have < head.length) {
        const ssize_t n = read(fd.fd, body.get() + have, head.length - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot read: " + ErrorText(errno);
            return false;
        }
        if (n == 0) break; // shrunk since
        have += static_cast<size_t>(n);
    }
    if (!CheckBody(head, body.get(), have, why)) return refuse({});
    return true;
}

std::string htsMoveSpoolFileAside(int dir_fd, const std::string &name)
{
    std::string base = name;
    if (base.size() > 5 && base.compare(base.size() - 4, 4, ".tmp") == 0 && base[0] == '.')
        base = base.substr(1, base.size() - 5);
    std::string aside = base + ".broken";
    // A name taken by an earlier one gets a number rather than replacing it.
    for (unsigned n = 1; faccessat(dir_fd, aside.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 && n < 1000; n++)
        aside = base + "." + std::to_string(n) + ".broken";
    if (htsFileOps::RenameAt(dir_fd, name.c_str(), aside.c_str()) != 0) return std::string();
    return aside;
}

htsSpoolRecovery htsRecoverSpoolFolder(const std::string &dir)
{
    htsSpoolRecovery r;
    Fd dir_fd(htsFileOps::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0) {
        if (errno != ENOENT) r.lines.push_back("cannot read spool " + dir + ": " + ErrorText(errno));
        return r;
    }
    std::vector<std::string> leftovers;
    {
        htsFolderListing listing(dir_fd.fd);
        while (const char *entry = listing.Next()) {
            const std::string name = entry;
            if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
                leftovers.push_back(name);
        }
        if (listing.Error() != 0) {
            r.lines.push_back("cannot read spool " + dir + ": " + ErrorText(listing.Error()));
            return r;
        }
    }
    bool changed = false;
    for (const std::string &name : leftovers) {
        htsSpoolHead head;
        std::unique_ptr<uint8_t[]> body;
        std::string why;
        // Read whole: a power loss may have left its length and zeroed
        // blocks, which only the checksum tells.
        if (htsReadSpoolFile(dir_fd.fd, name, head, body, why)) {
            const std::string final_name = name.substr(1, name.size() - 5);
            // Whole on the disk or not, it is flushed before its name is.
            const Fd fd(htsFileOps::OpenAt(dir_fd.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (fd.fd >= 0 && htsFileOps::FlushFile(fd.fd) == 0 &&
                htsFileOps::RenameAt(dir_fd.fd, name.c_str(), final_name.c_str()) == 0) {
                r.recovered++;
                changed = true;
                continue;
            }
            why = "cannot recover: " + ErrorText(errno);
        }
        // A file that could not be read, or is whole and could not get its
        // name, is no broken one: it waits for the next start.
        if (errno != 0) {
            r.lines.push_back("spool " + dir + ": " + name + " left as it is: " + why);
            continue;
        }
        const std::string aside = htsMoveSpoolFileAside(dir_fd.fd, name);
        r.broken++;
        if (aside.empty())
            r.lines.push_back("spool " + dir + ": cannot move aside " + name + " (" + why + "): " + ErrorText(errno));
        else {
            changed = true;
            r.lines.push_back("spool " + dir + ": " + name + " moved aside as " + aside + ": " + why);
        }
    }
    // The new names may not have reached the disk: a power loss now leaves
    // the hidden files again, for the next start to recover.
    if (changed && htsFileOps::FlushFolder(dir_fd.fd) != 0)
        r.lines.push_back("cannot flush spool folder " + dir + ": " + ErrorText(errno));
    return r;
}

bool htsMakeSpoolFolder(const std::string &dir, std::string &error)
{
    if (dir.empty()) {
        error = "cannot make spool folder: empty name";
        return false;
    }
    // Each missing parent in turn, from the top.
    for (size_t pos = 1;; pos++) {
        pos = dir.find('/', pos);
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make spool folder " + part + ": " + ErrorText(errno);
            return false;
        }
        if (pos == std::string::npos) break;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        error = "cannot make spool folder " + dir + ": " + ErrorText(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "cannot make spool folder " + dir + ": " + ErrorText(ENOTDIR);
        return false;
    }
    return true;
}
