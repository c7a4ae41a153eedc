#ifndef HTS_SPOOL_FILE_H
#define HTS_SPOOL_FILE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One spooled payload on disk: a first line of JSON and then the body.
//
//   {"channel":"a","crc32":978998696,"error":"HTTP: 503","flags":1,"length":12,"when":1700000000000}
//   {"x":"abcd"}
//
// "id" (a string) and "rejected" (true) are written only when set, so a file
// of a payload without them reads exactly as files always have; a reader
// ignores fields it does not know. "crc32" is the body's CRC-32, written for
// every file: a power loss can leave a file of the right length with zeroed
// blocks, which the length alone does not tell. Files from before it have
// none, and their body is taken as it is.
struct htsSpoolHead {
    std::string channel;
    uint32_t flags = 0;
    int64_t when_ms = 0;
    std::string error;
    uint64_t length = 0;
    std::string id;
    bool rejected = false;
    std::optional<uint32_t> crc32;
};

// The checksum a head records for a body.
uint32_t htsSpoolBodyChecksum(const uint8_t *body, size_t size);

// The head line, its newline included.
std::string htsSpoolHeadLine(const htsSpoolHead &head);

// Parses a head line, without its newline; false with the reason in `why`.
bool htsParseSpoolHead(std::string_view line, htsSpoolHead &head, std::string &why);

// A whole file held in memory, checked as htsReadSpoolFile checks one on
// disk; `body` points into `text`.
bool htsParseSpoolFile(std::string_view text, htsSpoolHead &head, std::string_view &body, std::string &why);

// Reads the head of the file `name` in the folder open as `dir_fd` and checks
// that "length" is the number of bytes after it (not "crc32", which takes
// the whole body); false with the reason in `why` otherwise, errno 0 when
// the file was read and is not one (as for htsReadSpoolFile). `file_size` is
// the file's whole size.
bool htsReadSpoolHead(int dir_fd, const std::string &name, htsSpoolHead &head, uint64_t &file_size,
    std::string &why);

// Reads the whole file: the head and the body, checked against "length" and
// "crc32". errno is 0 after a refusal of a file that was read but is not
// whole, so that a caller tells it from one that went away.
bool htsReadSpoolFile(int dir_fd, const std::string &name, htsSpoolHead &head, std::unique_ptr<uint8_t[]> &body,
    std::string &why);

// Renames a file that is not a whole spool file to a name that says so
// (NAME.broken, neither hidden nor ending in .spool: kept for an operator,
// never counted as a payload); returns the new name, empty when it could not
// be moved.
std::string htsMoveSpoolFileAside(int dir_fd, const std::string &name);

// What a crash left in a spool folder, put right.
struct htsSpoolRecovery {
    unsigned recovered = 0; // whole files renamed to their final names
    unsigned broken = 0;    // moved aside
    // One line per file moved aside or left as it is (and per folder that
    // could not be read or flushed), for the caller to log.
    std::vector<std::string> lines;
};

// A hidden `.NAME.tmp` whose head parses and whose body checks out (its
// length, and its checksum when the head has one) was written whole and only
// its rename was lost: it gets its final name NAME. One that cannot be read,
// or whose flush or rename fails, is left as it is (with a line) for the next
// start: a failing disk or a want of descriptors makes no broken file. Any
// other leftover is moved aside (see htsMoveSpoolFileAside). Safe to run
// while nothing else writes the folder; the spool's thread runs it the first
// time it uses a folder, and the replay tool may run it before reading one.
htsSpoolRecovery htsRecoverSpoolFolder(const std::string &dir);

// Makes the spool folder `dir` when it is missing, its missing parents too,
// each with mode 0700 (the payloads may be private). False with a line of
// text in `error` when it cannot; an existing folder is left as it is.
bool htsMakeSpoolFolder(const std::string &dir, std::string &error);

#endif
