#ifndef HTS_SPOOL_PORT_H
#define HTS_SPOOL_PORT_H

// What the delivery engine asks of a spool, and the values it trades with
// it. The engine holds its spool through htsSpoolPort only, so a test can
// hand it a spool whose answers it scripts one by one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vxplugin.h"

// A payload that could not be delivered, on its way to a channel's spool
// folder.
struct htsSpoolEntry {
    std::shared_ptr<vxPluginSinkPayload> payload;
    std::string channel;
    std::string url; // masked, for the log
    std::string dir;
    uint64_t max_bytes = 0;
    std::string error; // why it was not delivered
    std::string id;    // the payload's own id, when it has one; kept as "id"
    // The collector refused it for good: read back only on request.
    bool rejected = false;
    // Put while the collector answers, only to keep the channel's order: a
    // folder that turns it away (full, or cannot be written) hands it back
    // through TakeReturned() rather than losing it, with nothing counted or
    // logged, and refuses from then on until it has room again.
    bool return_if_refused = false;
};

// What Put() does with a payload while the queue to the disk is past
// htsSpool::queue_bytes_max.
enum class htsSpoolPut {
    drop,   // drops it, logged once per episode ("spool behind, dropping payloads")
    refuse, // leaves it with the caller: Put() returns false, nothing logged or counted
    always, // queues it anyway: for a stop, where the memory is held already
};

// Figures of one channel's use of the spool. Files and bytes are the channel's
// files in its folder: those found when the folder was first used (counted
// in while the spool's thread is idle, so they may lag just after the first
// use of a folder with many files) plus those written, less those drained
// or found gone at a rescan.
struct htsSpoolFigures {
    unsigned long long spooled = 0;         // payloads written to a file
    unsigned long long files = 0;
    unsigned long long bytes = 0;
    unsigned long long lost_behind = 0;     // dropped for the queue to the disk
    unsigned long long lost_full = 0;       // the folder at its bound
    unsigned long long lost_unwritable = 0; // the folder could not be written
    unsigned long long lost_writer = 0;     // the writer failed (no memory)
    unsigned long long drained = 0;         // read back, delivered and deleted
    unsigned long long broken = 0;          // files of the channel moved aside
    unsigned long long rejected = 0;        // of `files`, those kept as refused for good
};

struct htsSpoolSnapshot {
    std::map<std::string, htsSpoolFigures> channels;
    // Whole scans of folders, those at first use included: a full folder is
    // scanned again at most once per htsSpool::rescan_interval.
    unsigned long long scans = 0;
    // Files moved aside whose channel could not be told.
    unsigned long long broken_unknown = 0;
};

// A payload read back from the spool.
struct htsSpooled {
    std::shared_ptr<vxPluginSinkPayload> payload; // addressed to its channel, with the file's flags
    std::string handle; // the file, for Delivered() or Released()
    std::string id;     // "id" of the file, empty when it has none
    std::string error;  // the error it was spooled with
    bool rejected = false;
    int64_t when_ms = 0;
};

struct htsSpoolRead {
    std::string channel;
    std::string dir;
    size_t max_payloads = 64;
    uint64_t max_bytes = 16u << 20; // at least one payload is read, however large
    bool rejected_too = false;
};

// The answer to one Read(): the channel's oldest payloads not handed out yet,
// oldest first; empty when there are none left.
struct htsSpoolReadResult {
    std::string channel;
    std::vector<htsSpooled> payloads;
};

// The spool as the engine sees it; htsSpool (spool.h) keeps it on disk.
// Every call comes from the delivery thread and never waits for the disk,
// but Finish(); Snapshot() may come from any thread.
class htsSpoolPort
{
public:
    virtual ~htsSpoolPort() = default;

    // Queues a payload for its folder: true when taken (`entry` is moved
    // from); false when turned away, which under htsSpoolPut::refuse leaves
    // `entry` untouched for the caller.
    virtual bool Put(htsSpoolEntry &&entry, htsSpoolPut mode = htsSpoolPut::drop) = 0;
    // Asks for a channel's oldest payloads not handed out yet; the answer
    // comes through TakeReadResults(), announced by the wake (SetWake).
    virtual void Read(htsSpoolRead request) = 0;
    virtual std::vector<htsSpoolReadResult> TakeReadResults() = 0;
    // Entries put with return_if_refused that the folder turned away, oldest
    // first; announced by the wake, as read answers are.
    virtual std::vector<htsSpoolEntry> TakeReturned() = 0;
    virtual void SetWake(std::function<void()> wake) = 0;
    // A payload handed out was delivered (its file goes) or stays spooled
    // (it may be read again).
    virtual void Delivered(const std::string &handle) = 0;
    virtual void Released(const std::string &handle) = 0;
    // A payload handed out that the collector refused for good is kept as
    // rejected, in one step: its file is written again (the head with the
    // flag, `error` and the time now, the same body) and renamed over the
    // old, so it keeps its name and place. When that fails the file stays
    // as it was and is let go as by Released(), and its channel is told
    // through TakeRejectFailures(), announced by the wake.
    virtual void Reject(const std::string &handle, const std::string &error) = 0;
    // The channel of each reject that failed since the last call; never waits.
    virtual std::vector<std::string> TakeRejectFailures() = 0;
    // Whether the folder `dir` turns payloads away now (full, or cannot be
    // written): a channel that spools instead of posting must not count on it.
    virtual bool Refuses(const std::string &dir) const = 0;
    // Waits until everything queued so far is done.
    virtual void Finish() = 0;
    virtual htsSpoolSnapshot Snapshot() const = 0;
};

#endif
