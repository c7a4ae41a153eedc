#ifndef VX_SCRIPTED_SPOOL_H
#define VX_SCRIPTED_SPOOL_H

// A spool whose every answer the test gives by hand, so that a test of the
// engine sets an exact interleaving of reads, hand-backs and answers rather
// than hoping a real spool's thread produces it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spool/spool_port.h"

namespace vxtest {

// What the engine asked of the spool, and how the spool answers; the test
// keeps it while the engine owns the ScriptedSpool.
struct SpoolScript {
    // Put(): what it was given, and whether it takes it.
    struct Put {
        std::string body;
        std::string id;
        std::string error;
        bool rejected = false;
        bool return_if_refused = false;
        bool taken = false;
    };
    std::vector<Put> puts;
    bool refuse_puts = false;     // turns every put away
    bool refuse_rejected = false; // turns away the rejected copies of files
    bool fail_rejects = false;    // Reject() fails: the file is let go and its channel told
    bool refuses = false;         // what Refuses() answers for every folder
    // Takes the puts made with return_if_refused, to hand them back when
    // the test calls HandBack().
    bool return_puts = false;
    std::vector<htsSpoolEntry> to_return;
    std::vector<htsSpoolEntry> returned; // not taken by the engine yet
    std::vector<htsSpoolRead> reads;
    std::vector<std::string> delivered;
    std::vector<std::string> released;
    std::vector<std::string> rejected;        // Reject() of these handles
    std::vector<std::string> reject_failures; // not taken by the engine yet
    std::function<void()> wake;
    std::vector<htsSpoolReadResult> answers; // not taken by the engine yet

    // Answers the oldest read not answered yet with `payloads` (bodies,
    // handed out under the handles "file-<body>") and wakes the engine.
    void Answer(const std::vector<std::string> &bodies);
    size_t Answered() const { return answered; }
    // Hands back what return_puts kept, as a full folder does, and wakes
    // the engine.
    void HandBack();
    size_t Count(const std::vector<std::string> &handles, const std::string &handle) const;

private:
    size_t answered = 0;
};

class ScriptedSpool : public htsSpoolPort
{
public:
    explicit ScriptedSpool(std::shared_ptr<SpoolScript> script) : script(std::move(script)) {}

    bool Put(htsSpoolEntry &&entry, htsSpoolPut mode = htsSpoolPut::drop) override;
    void Read(htsSpoolRead request) override { script->reads.push_back(std::move(request)); }
    std::vector<htsSpoolReadResult> TakeReadResults() override;
    std::vector<htsSpoolEntry> TakeReturned() override;
    void SetWake(std::function<void()> wake) override { script->wake = std::move(wake); }
    void Delivered(const std::string &handle) override { script->delivered.push_back(handle); }
    void Released(const std::string &handle) override { script->released.push_back(handle); }
    void Reject(const std::string &handle, const std::string &error) override;
    std::vector<std::string> TakeRejectFailures() override;
    bool Refuses(const std::string &) const override { return script->refuses; }
    void Finish() override {}
    htsSpoolSnapshot Snapshot() const override { return {}; }

private:
    std::shared_ptr<SpoolScript> script;
};

} // namespace vxtest

#endif
