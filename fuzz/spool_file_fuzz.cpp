// Spool files of arbitrary bytes, as a power loss, a bad disk or a hand edit
// may leave them.
//
// Input: the whole file, head line and body.
//
// Properties:
// - the file is refused with one of the reader's reasons, or its payload is
//   consistent: the body is every byte after the head line, as long as the
//   head says, and matches the head's checksum when it has one;
// - read from the disk (as the spool reads it) it gets the same verdict,
//   reason, head and body as read from memory (as the replay reads it), and
//   a refusal of what was read leaves errno at 0, so that the spool does not
//   take a broken file for one that went away;
// - the head alone (what the spool's count reads) is accepted exactly when
//   the file is whole or only its checksum differs;
// - a head line that parses survives writing and parsing again unchanged,
//   and written twice gives the same line;
// - an accepted payload written again with the checksum of its body reads
//   back the same.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "spool/spool_file.h"

namespace {

// A private folder for the one file under test, gone at exit.
struct Folder {
    std::string path;
    int fd = -1;

    Folder()
    {
        const char *tmp = getenv("TMPDIR");
        std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vx-fuzz-spool-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) vxfuzz::Fail("cannot make a folder", strerror(errno));
        path = name;
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) vxfuzz::Fail("cannot open the folder", strerror(errno));
    }
    ~Folder()
    {
        unlinkat(fd, file, 0);
        close(fd);
        rmdir(path.c_str());
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    static constexpr const char *file = "00000000000000000001-0000000000.spool";

    void Write(const uint8_t *data, size_t size) const
    {
        const int out = openat(fd, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) vxfuzz::Fail("cannot write the file", strerror(errno));
        for (size_t at = 0; at < size;) {
            const ssize_t n = write(out, data + at, size - at);
            if (n <= 0) vxfuzz::Fail("cannot write the file", strerror(errno));
            at += static_cast<size_t>(n);
        }
        close(out);
    }
};

bool Same(const htsSpoolHead &a, const htsSpoolHead &b)
{
    return a.channel == b.channel && a.flags == b.flags && a.when_ms == b.when_ms && a.error == b.error &&
        a.length == b.length && a.id == b.id && a.rejected == b.rejected && a.crc32 == b.crc32;
}

bool Starts(const std::string &text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

void CheckReason(const std::string &why)
{
    vxfuzz::Check(why == "no head line" || why == "body length differs" || why == "body checksum differs" ||
            Starts(why, "bad head: "),
        "a refusal without one of the reader's reasons", why);
}

// Parse, write, parse: the same head, and the same line written again.
void CheckRoundTrip(const htsSpoolHead &head)
{
    const std::string line = htsSpoolHeadLine(head);
    vxfuzz::Check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
        "a head line not ending at its one newline", line);
    htsSpoolHead again;
    std::string why;
    vxfuzz::Check(htsParseSpoolHead(std::string_view(line).substr(0, line.size() - 1), again, why),
        "a written head does not parse", why + " in " + line);
    vxfuzz::Check(Same(head, again), "a head changed through writing and parsing", line);
    vxfuzz::Check(htsSpoolHeadLine(again) == line, "a head written twice differs", line);
}

// The payload with its checksum as the spool writes it now.
void CheckRewritten(htsSpoolHead head, std::string_view body)
{
    head.crc32 = htsSpoolBodyChecksum(reinterpret_cast<const uint8_t *>(body.data()), body.size());
    const std::string text = htsSpoolHeadLine(head) + std::string(body);
    htsSpoolHead read;
    std::string_view read_body;
    std::string why;
    vxfuzz::Check(htsParseSpoolFile(text, read, read_body, why), "a rewritten payload is refused", why);
    vxfuzz::Check(Same(head, read) && read_body == body, "a rewritten payload reads back otherwise");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Folder folder;
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    htsSpoolHead head;
    std::string_view body;
    std::string why;
    const bool whole = htsParseSpoolFile(text, head, body, why);
    const size_t eol = text.find('\n');
    if (whole) {
        vxfuzz::Check(body == text.substr(eol + 1), "the body is not what follows the head line");
        vxfuzz::Check(body.size() == head.length, "the body's length is not the head's");
        if (head.crc32)
            vxfuzz::Check(*head.crc32 == htsSpoolBodyChecksum(reinterpret_cast<const uint8_t *>(body.data()),
                                             body.size()),
                "a body accepted against another checksum");
        CheckRewritten(head, body);
    }
    else
        CheckReason(why);

    // From the disk, as the spool reads it.
    folder.Write(data, size);
    htsSpoolHead disk_head;
    std::unique_ptr<uint8_t[]> disk_body;
    std::string disk_why;
    errno = ENOENT; // what an earlier call on the thread may have left
    const bool disk_whole = htsReadSpoolFile(folder.fd, Folder::file, disk_head, disk_body, disk_why);
    vxfuzz::Check(disk_whole == whole, "the disk and memory readers disagree", whole ? disk_why : why);
    if (whole) {
        vxfuzz::Check(Same(head, disk_head), "the disk reader read another head");
        vxfuzz::Check(head.length == 0 || memcmp(disk_body.get(), body.data(), body.size()) == 0,
            "the disk reader read another body");
    }
    else {
        vxfuzz::Check(disk_why == why, "the disk and memory readers give other reasons", disk_why + " / " + why);
        vxfuzz::Check(errno == 0, "a refused file leaves errno set", strerror(errno));
    }

    uint64_t file_size = 0;
    std::string head_why;
    const bool head_ok = htsReadSpoolHead(folder.fd, Folder::file, disk_head, file_size, head_why);
    vxfuzz::Check(head_ok == (whole || why == "body checksum differs"), "the head check disagrees with the file's",
        head_ok ? why : head_why);
    if (head_ok) vxfuzz::Check(file_size == size, "the head check gives another size");

    if (eol != std::string_view::npos) {
        htsSpoolHead parsed;
        if (htsParseSpoolHead(text.substr(0, eol), parsed, why)) CheckRoundTrip(parsed);
    }
    return 0;
}
