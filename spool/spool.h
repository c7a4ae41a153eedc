#ifndef HTS_SPOOL_H
#define HTS_SPOOL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "policy/drop_episode.h"
#include "spool/file_sync_pool.h"
#include "spool/folder_lock.h"
#include "spool/spool_index.h"
#include "spool/spool_port.h"
#include "spool/spool_refusals.h"
#include "vxplugin.h"

// Keeps undelivered payloads on disk, one file each (see spool_file.h).
// Files are named so that their order is the order they were spooled in, and
// appear whole or not at all: written under a hidden name, flushed to the
// disk and renamed, the folder flushed after the renames.
//
// The disk work happens on a thread of its own, so that a slow or full disk
// never holds up the transfers of other channels: Put(), Read(),
// Delivered() and Released() only queue. A folder that cannot be written or
// would pass its bound loses the payload with one line per episode; nothing
// thrown on the thread ends the agent (a failed batch is counted as
// lost_writer and logged: "spool writer failed: WHY, N payloads lost"). The
// first time the process uses a folder it takes the folder's lock
// (htsFolderLock, held until Finish() by every spool that uses the folder) and
// puts right what a crash left (htsRecoverSpoolFolder; each file moved aside
// is logged); when another process holds the lock, its files under hidden
// names are not leftovers, and only that recovery is skipped, with a line.
// Every spool counts the folder's bytes once; after that it accounts for
// what it writes and deletes, and counts a full folder again at most once
// per rescan_interval, in case something else (a replay) emptied it.
class htsSpool : public htsSpoolPort
{
public:
    explicit htsSpool(const std::string &tag);
    // Writes what is queued and ends the thread.
    ~htsSpool() override;

    htsSpool(const htsSpool &) = delete;
    htsSpool &operator=(const htsSpool &) = delete;

    // From the delivery thread; never waits for the disk. True when the
    // payload was queued (`entry` is moved from); false when the queue is
    // past queue_bytes_max: under htsSpoolPut::drop it is dropped, logged
    // once per episode and counted as lost_behind; under htsSpoolPut::refuse
    // `entry` is left untouched for the caller to keep and offer again
    // later (Behind() tells when). htsSpoolPut::always never refuses: a stop
    // hands over everything still held with it, since those payloads are in
    // memory anyway, and Finish() then waits until they are on disk.
    bool Put(htsSpoolEntry &&entry, htsSpoolPut mode = htsSpoolPut::drop) override;
    // Whether the queue to the disk is past its bound.
    bool Behind() const;

    // Asks the thread for a channel's oldest payloads. The answer comes
    // through TakeReadResults(), and `wake` (SetWake) is called when it is
    // there. Files handed out are not read again until Released(); a file
    // that does not parse is moved aside (as by htsRecoverSpoolFolder) and
    // logged.
    void Read(htsSpoolRead request) override;
    // Answers ready now, oldest request first; never waits.
    std::vector<htsSpoolReadResult> TakeReadResults() override;
    // Entries handed back (put with return_if_refused), oldest first.
    std::vector<htsSpoolEntry> TakeReturned() override;
    // Called on the spool's thread, without the spool's lock, whenever an
    // answer is ready: it may call TakeReadResults() but should only wake the
    // engine (the disk work waits while it runs).
    void SetWake(std::function<void()> wake) override;
    // The payload of `handle` was delivered: its file is deleted (on the
    // spool's thread) and counted as drained.
    void Delivered(const std::string &handle) override;
    // The payload of `handle` stays spooled and may be read again.
    void Released(const std::string &handle) override;
    // The payload of `handle` was refused for good: its file is written again
    // as rejected on the spool's thread (see htsSpoolPort::Reject). The
    // folder's bound does not hold it back, since the file barely changes
    // size: a full folder must not lose it.
    void Reject(const std::string &handle, const std::string &error) override;
    std::vector<std::string> TakeRejectFailures() override;

    // Waits until everything queued so far is done (written, read, deleted
    // or given up) and ends the thread; a later call starts it again. What
    // was handed back and not taken is written after all, or lost and
    // counted: nobody takes it back after a stop.
    void Finish() override;

    htsSpoolSnapshot Snapshot() const override;
    bool Refuses(const std::string &dir) const override { return refusals.Refuses(dir); }

    // Queued bodies past which Put() drops (or refuses) rather than holds
    // more memory.
    static constexpr uint64_t queue_bytes_max = 256u << 20;
    // A full folder is counted again at most this often, and so is one that
    // holds files (something else may have removed them); set before first
    // use.
    std::chrono::milliseconds rescan_interval{ 5000 };
    // A folder whose lock another process held is tried again at most this
    // often.
    static constexpr std::chrono::seconds lock_retry{ 1 };
    // Names of a folder a read lists at a time; set before first use.
    size_t listing_window = 4096;
    // Files of a folder the spool keeps track of in memory; set before first
    // use.
    size_t index_capacity = htsSpoolIndex::default_capacity;

private:
    struct Folder {
        bool size_known = false;
        uint64_t size = 0;
        std::chrono::steady_clock::time_point scanned;
        // Episodes, each logged once at the start and once at the end.
        // `unwritable` is one whose write failed, ended by a write that
        // works; `failing` marks one that lost a payload for it, so that the
        // folder refuses until then.
        bool unwritable = false;
        bool failing = false;
        bool full = false;
        unsigned long long lost = 0;
        std::string episode_channel; // for the line at its end
        // A read could not open or list the folder: logged once, until a
        // read lists it again.
        bool unreadable = false;
        // Refusing without an episode: it handed back a payload put with
        // return_if_refused, for want of room (`returning_full`) or because
        // it could not be written (tried again after rescan_interval).
        bool returning = false;
        bool returning_full = false;
        std::chrono::steady_clock::time_point returned_at;
        // The bound of the latest payload put for it, and while full, about
        // the room the largest payload turned away needs.
        uint64_t bound = 0;
        uint64_t wanted = 0;
        // How long its latest recount (Tend) took.
        std::chrono::steady_clock::duration recount_took{};
        // Channel and size of the files seen, so that a read does not parse
        // every head again.
        htsSpoolIndex known;
        // The latest name the spool made that a scan found or the writer
        // gave a file: a payload named before the folder was first
        // counted is named again when its name does not sort after it.
        htsSpoolIndex::Key newest;
        // Some file of the folder could not join the index (it was full): a
        // file a read finds neither there nor among those found at first use
        // is taken for one counted already.
        bool unindexed = false;
        // Files found at first use whose head is not read yet.
        htsSpoolNames unattributed;
        // This process's lock on the folder; null after Finish(), and while
        // another process holds it, then tried again now and then (without the
        // recovery, which only the first use may run), so that a replay
        // started later does not take this spool's files for leftovers.
        std::shared_ptr<const htsFolderLock> lock;
        std::chrono::steady_clock::time_point lock_tried;
    };

    struct Pending {
        htsSpoolEntry entry;
        std::string name; // final file name, which gives the order
        int64_t when_ms = 0;
        enum State { queued, written, done } state = queued;
    };

    struct Outstanding {
        std::string channel;
        std::string dir;
        std::string name;
        uint64_t size = 0;
        bool rejected = false;
    };

    // The thread and its queues (spool.cpp).
    void Start();
    void Run();
    // Hands the answers to the reads' callers and wakes the engine; called
    // and returns with `guard` locked.
    void Answer(std::unique_lock<std::mutex> &guard, std::vector<htsSpoolReadResult> &answers);

    // Writing a batch (spool_writer.cpp). The files of a batch being
    // written, defined there.
    struct BatchWrite;
    // Writes the batch taken from the queue; returns the bytes of body it
    // took off the queue, whatever became of them.
    uint64_t WriteTaken();
    void WriteBatch(std::deque<Pending> &batch);
    void WriteOne(BatchWrite &batch, Pending &p);
    // Names `p` again when its name does not sort after the folder's newest.
    void NameAfterNewest(Folder &folder, Pending &p);
    void WriteFile(BatchWrite &batch, Folder &folder, Pending &p, int dir_fd, const std::string &head,
        uint64_t size);
    // Flushes the files written so far and gives each its final name.
    void FlushWritten(BatchWrite &batch);
    void Commit(BatchWrite &batch, size_t i, int sync_error);
    // Flushes the folders of the files renamed so far and counts those files.
    void FlushFolders(BatchWrite &batch);
    void LoseWriterFailure(std::deque<Pending> &batch, const char *what) noexcept;
    void LoseBatch(std::deque<Pending> &batch, const char *what);
    // Drops `p` for a folder that is full or cannot be written.
    void Lose(Folder &folder, const Pending &p, bool full, int error);
    // Lose() and `p` is done with.
    void Drop(Folder &folder, Pending &p, bool full, int error);
    void Recovered(Folder &folder, const Pending &p);
    // Hands `p` back to the engine: it was put only to keep the order.
    void HandBack(Folder &folder, const Pending &p, bool full, int error);
    // Starts the episode of a folder that cannot be written, with its line.
    void Unwritable(Folder &folder, const htsSpoolEntry &e, int error);
    // Ends the folder's refusal (and its episode, with its line) once it
    // has room again; a full one needs a margin of room, so that one file
    // drained does not end the episode for the next payload to open again.
    void EndRefusal(const std::string &dir, Folder &folder, bool wrote);
    // On the thread between batches and while idle: refusals that may end,
    // and folders holding files counted again now and then (something else
    // may have removed them).
    void Tend();

    // A folder's files and figures (spool_folder.cpp).
    // The folder's state, counted (and put right) when first used.
    Folder &Use(const std::string &dir, int &error);
    // Puts right what a crash left in `dir`, the first time this process
    // uses it, when it holds the folder's lock.
    void Recover(const std::string &dir);
    // Takes the folder's lock unless held, at most once per lock_retry.
    void Lock(const std::string &dir, Folder &folder, int &error);
    bool Scan(const std::string &dir, Folder &folder, bool first, int &error);
    // Forgets (and uncounts) the known files of `folder` not in `present`.
    void ForgetGone(Folder &folder, const htsSpoolNames &present);
    // Reads the heads of up to `count` files found at first use; true while
    // some are left.
    bool Attribute(size_t count);
    void MoveAside(int dir_fd, const std::string &dir, Folder &folder, const std::string &name,
        const std::string &why);
    template <typename F> void Count(const std::string &channel, F change);
    // A file found in a folder (not written here) joins its channel's figures.
    void CountFound(const std::string &channel, uint64_t size, bool rejected);

    // Reads and deletes (spool_reader.cpp). One read's progress through
    // its folder, defined there.
    struct ReadPass;
    // Deletes and reads what was taken from the queues; an answer for
    // every read.
    std::vector<htsSpoolReadResult> ReadAndDelete();
    htsSpoolReadResult DoRead(const htsSpoolRead &request);
    // False when the read has all it may take.
    bool Visit(ReadPass &pass, const std::string &name);
    // What is known of the file, read from its head when the index does
    // not hold it; nothing when it was moved aside.
    std::optional<htsSpoolIndex::File> Identify(ReadPass &pass, const std::string &name);
    // Reads the file and hands it out.
    void HandOut(ReadPass &pass, const std::string &name, const htsSpoolIndex::File &known);
    // Ends the pass at a file that could not be read, leaving it, with a line.
    void CannotRead(ReadPass &pass, const std::string &name, const std::string &why);
    // The folder could not be opened or listed: a line, once until it is
    // listed again.
    void CannotList(Folder &folder, const std::string &dir, int error);
    // Names in `dir` handed out and not yet delivered or released.
    std::set<std::string> HandedOut(const std::string &dir) const;
    void DoDelete(const std::string &handle);
    // A file of `folder` found gone (removed by something else): uncounted.
    void Vanished(Folder &folder, const std::string &name);

    // Files refused for good, rewritten as rejected (spool_reject.cpp).
    struct RejectRequest {
        std::string handle;
        std::string error;
    };
    // True when some failed (their channels are in reject_failures).
    bool RejectTaken();
    bool DoReject(const RejectRequest &request);
    // The file rewritten and renamed over the old; false with the step that
    // failed in `step` and errno set (or `why` for a file that did not read).
    bool RewriteRejected(const Outstanding &o, const std::string &error, uint64_t &size, const char *&step,
        std::string &why);

    const std::string tag;
    mutable std::mutex lock;
    std::condition_variable cond;
    std::deque<Pending> queue;
    std::deque<htsSpoolRead> reads;
    std::deque<std::string> deletes;
    std::deque<RejectRequest> rejects;
    std::vector<std::string> reject_failures;
    std::vector<htsSpoolReadResult> results;
    std::shared_ptr<const std::function<void()>> wake; // copied without allocating
    // Handles given out by a read, not yet delivered or released.
    std::map<std::string, Outstanding> outstanding;
    uint64_t queued_bytes = 0;
    bool ending = false;
    std::vector<htsSpoolEntry> returned; // handed back, not taken yet
    htsDropEpisode queue_behind;
    std::thread writer;
    htsSpoolRefusals refusals;
    mutable std::mutex figures_lock;
    htsSpoolSnapshot figures;
    // Only the writer thread touches these.
    std::map<std::string, Folder> folders;
    htsFileSyncPool syncs{ 8 };
    std::deque<Pending> writing;
    std::deque<std::string> deleting;
    std::deque<RejectRequest> rejecting;
    std::deque<htsSpoolRead> reading;
    std::vector<htsSpoolEntry> handing_back;
    bool attributing = false;
};

#endif
