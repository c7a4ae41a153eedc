/*
 * Implements the engine's spool port over a SpoolScript that the test shares. Each call the engine
 * makes is recorded in the script's vectors, and each answer the engine takes comes only from what
 * the test placed there with Answer or HandBack. The Take methods swap out the script's pending
 * vector and leave it empty, so each answer reaches the engine once. Answer, HandBack and failing
 * rejects call wake when it is set, so the engine looks again.
 */
#include <algorithm>
#include <utility>

#include "scripted_spool.h"
#include "test_support.h"

namespace vxtest {

void SpoolScript::Answer(const std::vector<std::string> &bodies)
{
    htsSpoolReadResult result;
    // reads.at throws std::out_of_range once every read made so far is answered, and answered
    // grows only after that check passes.
    result.channel = reads.at(answered).channel;
    answered++;
    for (const std::string &body : bodies) {
        htsSpooled s;
        s.payload = MakePayload(body, vxPlugin::FORMAT_JSON, { result.channel });
        s.handle = "file-" + body;
        s.id = "id-" + body;
        result.payloads.push_back(std::move(s));
    }
    answers.push_back(std::move(result));
    if (wake) wake();
}

void SpoolScript::HandBack()
{
    for (htsSpoolEntry &e : to_return) returned.push_back(std::move(e));
    to_return.clear();
    if (wake) wake();
}

size_t SpoolScript::Count(const std::vector<std::string> &handles, const std::string &handle) const
{
    return static_cast<size_t>(std::count(handles.begin(), handles.end(), handle));
}

bool ScriptedSpool::Put(htsSpoolEntry &&entry, htsSpoolPut mode)
{
    SpoolScript::Put put;
    put.body.assign(reinterpret_cast<const char *>(entry.payload->data.get()), entry.payload->length);
    put.id = entry.id;
    put.error = entry.error;
    put.rejected = entry.rejected;
    put.return_if_refused = entry.return_if_refused;
    const bool refused = script->refuse_puts || (entry.rejected && script->refuse_rejected);
    // Mode always takes the entry even when refused; e.g. refuse_puts with mode drop gives taken
    // false, and Put returns false.
    put.taken = !refused || mode == htsSpoolPut::always;
    script->puts.push_back(put);
    // Only taken entries are moved into to_return; in every other case the caller still holds the
    // entry.
    if (put.taken && entry.return_if_refused && script->return_puts) script->to_return.push_back(std::move(entry));
    return put.taken;
}

std::vector<htsSpoolEntry> ScriptedSpool::TakeReturned()
{
    std::vector<htsSpoolEntry> taken;
    taken.swap(script->returned);
    return taken;
}

std::vector<htsSpoolReadResult> ScriptedSpool::TakeReadResults()
{
    std::vector<htsSpoolReadResult> taken;
    taken.swap(script->answers);
    return taken;
}

void ScriptedSpool::Reject(const std::string &handle, const std::string &)
{
    script->rejected.push_back(handle);
    // The handle is recorded as rejected either way; only with fail_rejects is a failure queued
    // and the engine woken.
    if (!script->fail_rejects) return;
    // Every handle the script hands out is of the channel of the reads.
    script->reject_failures.push_back(script->reads.empty() ? std::string() : script->reads.front().channel);
    if (script->wake) script->wake();
}

std::vector<std::string> ScriptedSpool::TakeRejectFailures()
{
    std::vector<std::string> taken;
    taken.swap(script->reject_failures);
    return taken;
}

} // namespace vxtest
