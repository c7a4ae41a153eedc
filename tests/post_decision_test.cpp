// What follows a post's end, decided in one place for live payloads and for
// payloads read back from the spool, and how a channel's state moves. Pure
// tables; the engine that carries them out is tested against real collectors
// (parallel_*_test.cpp, spool_drain*_test.cpp) and against a scripted spool
// (engine_spool_script_test.cpp).
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "policy/channel_state.h"
#include "policy/post_decision.h"

namespace {

using A = htsPostAction;
using R = htsPostResult;
using S = htsChannelState;
using E = htsChannelEvent;

// A channel: up, a spool it drains, one place, "retries": 3, no failures.
htsPostEnd Live(R result)
{
    // Every row starts from one of these three builders, and fields left unset keep htsPostEnd's
    // defaults: state, failures, places, active, stopping, spool_refuses and from_spool.
    htsPostEnd end;
    end.result = result;
    // This is the first try. With retries at 3 the last try is attempt 4, so rows that set attempt
    // to 4 reach the point where tries run out.
    end.attempt = 1;
    end.retries = 3;
    // spool and drain together switch on the down rule. Only rows built on Live or Drained expect
    // a failure to raise the count: UpFailedCountsAndRetries takes 0 to 1, while every Plain and
    // spool-only failure row expects 0.
    end.spool = true;
    end.drain = true;
    return end;
}

// Plain is built from Live, so it keeps attempt 1 and retries 3 and differs only in having no
// spool to fall back on.
htsPostEnd Plain(R result)
{
    htsPostEnd end = Live(result);
    // Without a spool, a failed post can only retry or settle, and the rows expect no failure
    // count and no event.
    end.spool = false;
    end.drain = false;
    return end;
}

// A payload read back from the spool gets file actions (delete_file, keep_file, reject_file,
// hand_back) instead of settle, retry or spool.
htsPostEnd Drained(R result)
{
    htsPostEnd end = Live(result);
    // spool and drain stay true here, and DrainedNoLongerDrainedKeepsFile clears drain to show the
    // file is kept once draining stops.
    end.from_spool = true;
    return end;
}

// The builder is taken by value, changed by the lambda and returned, so a row can adjust a few
// fields in place inside the braced table without a named variable.
template <typename F> htsPostEnd With(htsPostEnd end, F change)
{
    change(end);
    return end;
}

// One expected outcome of htsDecidePostEnd, and its name also becomes the test's name.
struct DecisionCase {
    const char *name;
    htsPostEnd end;
    A action;
    // Rows set this when tries run out, when the channel is removed or stopping with a failed
    // post, or when a refused post is kept as rejected. PlainNoRetriesNothingToGiveUp shows that
    // retries of 0 without a spool is not a give-up.
    bool give_up;
    // This is the count the decision hands back, not the one it was given: delivered and refused
    // rows end at 0, stopped and no_descriptor rows keep what they came with, and
    // UpThirdFailureGoesDown takes 2 to 3.
    unsigned failures;
    bool has_event;
    // The event to feed htsNextState. failed_enough means the down rule tripped, and probe_failed
    // means a drained post failed while the channel was probing or down.
    E event;
};

// gtest prints a failing parameter with PrintTo, so a failure names its row instead of dumping the
// struct's bytes.
void PrintTo(const DecisionCase &c, std::ostream *os) { *os << c.name; }

constexpr E none = E::delivered; // read only with has_event

// Rows are grouped by channel setup, and each name says what the row expects.
const DecisionCase decision_cases[] = {
    // Live payloads of a channel without a spool.
    { "PlainDelivered", Plain(R::delivered), A::settle, false, 0, false, none },
    { "PlainFailedRetries", Plain(R::failed), A::retry, false, 0, false, none },
    { "PlainFailedLastTryGivesUp", With(Plain(R::failed), [](auto &e) { e.attempt = 4; }), A::settle, true, 0, false,
        none },
    { "PlainNoRetriesNothingToGiveUp", With(Plain(R::failed), [](auto &e) { e.retries = 0; }), A::settle, false, 0,
        false, none },
    { "PlainRefusedLetGo", Plain(R::refused), A::settle, false, 0, false, none },
    { "PlainStoppedLetGo", Plain(R::stopped), A::settle, false, 0, false, none },
    { "PlainRemovedGivesUp", With(Plain(R::failed), [](auto &e) { e.active = false; }), A::settle, true, 0, false,
        none },
    { "PlainStoppingGivesUp", With(Plain(R::failed), [](auto &e) { e.stopping = true; }), A::settle, true, 0, false,
        none },
    // Live payloads of a channel with a spool it does not drain.
    { "SpoolNoRetriesSpools",
        With(Plain(R::failed), [](auto &e) { e.spool = true; e.retries = 0; }), A::spool, true, 0, false, none },
    { "SpoolRefusedKeptAsRejected", With(Plain(R::refused), [](auto &e) { e.spool = true; }), A::spool_rejected, true,
        0, false, none },
    { "SpoolStoppedSpooled", With(Plain(R::stopped), [](auto &e) { e.spool = true; }), A::spool, false, 0, false,
        none },
    { "SpoolFailedRetriesFirst", With(Plain(R::failed), [](auto &e) { e.spool = true; }), A::retry, false, 0, false,
        none },
    // Live payloads of a channel that drains its spool: the down rule.
    { "UpDeliveredClearsFailures", With(Live(R::delivered), [](auto &e) { e.failures = 2; }), A::settle, false, 0,
        true, E::delivered },
    { "UpFailedCountsAndRetries", Live(R::failed), A::retry, false, 1, false, none },
    { "UpSecondFailureStillRetries", With(Live(R::failed), [](auto &e) { e.failures = 1; }), A::retry, false, 2,
        false, none },
    { "UpThirdFailureGoesDown", With(Live(R::failed), [](auto &e) { e.failures = 2; }), A::spool, false, 3, true,
        E::failed_enough },
    { "UpTriesUsedUpGoDownAtOnePlace", With(Live(R::failed), [](auto &e) { e.attempt = 4; }), A::spool, true, 1, true,
        E::failed_enough },
    { "UpTriesUsedUpStayUpWithFourPlaces",
        With(Live(R::failed), [](auto &e) { e.attempt = 4; e.places = 4; }), A::spool, true, 1, false, none },
    { "FourPlacesSeventhFailureRetries",
        With(Live(R::failed), [](auto &e) { e.places = 4; e.failures = 6; }), A::retry, false, 7, false, none },
    { "FourPlacesEighthFailureGoesDown",
        With(Live(R::failed), [](auto &e) { e.places = 4; e.failures = 7; }), A::spool, false, 8, true,
        E::failed_enough },
    { "DownSpoolsWithoutTrying", With(Live(R::failed), [](auto &e) { e.state = S::down; e.failures = 5; }), A::spool,
        false, 6, false, none },
    { "DownDeliveredComesUp", With(Live(R::delivered), [](auto &e) { e.state = S::down; e.failures = 5; }), A::settle,
        false, 0, true, E::delivered },
    { "RefusedClearsFailures", With(Live(R::refused), [](auto &e) { e.failures = 2; }), A::spool_rejected, true, 0,
        false, none },
    { "StoppedKeepsFailures", With(Live(R::stopped), [](auto &e) { e.failures = 2; }), A::spool, false, 2, false,
        none },
    { "RemovedChannelGivesUpToSpool", With(Live(R::failed), [](auto &e) { e.active = false; e.failures = 2; }),
        A::spool, true, 2, false, none },
    // A spool that turns payloads away: never down, every try made.
    { "RefusingSpoolNoDown", With(Live(R::failed), [](auto &e) { e.failures = 2; e.spool_refuses = true; }), A::retry,
        false, 3, false, none },
    { "RefusingSpoolDownStillTries",
        With(Live(R::failed), [](auto &e) { e.state = S::down; e.spool_refuses = true; }), A::retry, false, 1, false,
        none },
    // Payloads read back from the spool: settled in their files, never
    // retried in memory.
    { "DrainedDeliveredDeletesFile", With(Drained(R::delivered), [](auto &e) { e.failures = 2; }), A::delete_file,
        false, 0, true, E::delivered },
    { "DrainedDeliveredRemovedDeletesFile", With(Drained(R::delivered), [](auto &e) { e.active = false; }),
        A::delete_file, false, 0, false, none },
    { "DrainedStoppedKeepsFile", Drained(R::stopped), A::keep_file, false, 0, false, none },
    { "DrainedRemovedKeepsFile", With(Drained(R::failed), [](auto &e) { e.active = false; }), A::keep_file, false, 0,
        false, none },
    { "DrainedNoLongerDrainedKeepsFile", With(Drained(R::refused), [](auto &e) { e.drain = false; }), A::keep_file,
        false, 0, false, none },
    { "DrainedRefusedRejectsFile", With(Drained(R::refused), [](auto &e) { e.failures = 2; }), A::reject_file, true,
        0, false, none },
    { "DrainedFailedHandsBack", Drained(R::failed), A::hand_back, false, 1, false, none },
    { "DrainedThirdFailureGoesDown", With(Drained(R::failed), [](auto &e) { e.failures = 2; }), A::hand_back, false, 3,
        true, E::failed_enough },
    { "DrainedProbeFailed", With(Drained(R::failed), [](auto &e) { e.state = S::probing; e.failures = 4; }),
        A::hand_back, false, 4, true, E::probe_failed },
    { "DrainedLateFailureWhileDown", With(Drained(R::failed), [](auto &e) { e.state = S::down; }), A::hand_back, false,
        0, true, E::probe_failed },
    // No descriptor for the socket: the post never left the process, so no
    // try is used, no failure counted and no state moved.
    { "NoDescriptorWaits", With(Live(R::no_descriptor), [](auto &e) { e.failures = 2; }), A::wait_for_descriptor,
        false, 2, false, none },
    { "NoDescriptorOnLastTryWaits", With(Live(R::no_descriptor), [](auto &e) { e.attempt = 4; }),
        A::wait_for_descriptor, false, 0, false, none },
    { "NoDescriptorWithoutRetriesWaits", Plain(R::no_descriptor), A::wait_for_descriptor, false, 0, false, none },
    { "NoDescriptorWhileDownWaits", With(Live(R::no_descriptor), [](auto &e) { e.state = S::down; e.failures = 5; }),
        A::wait_for_descriptor, false, 5, false, none },
    { "NoDescriptorStoppingSpools", With(Live(R::no_descriptor), [](auto &e) { e.stopping = true; e.failures = 1; }),
        A::spool, false, 1, false, none },
    { "NoDescriptorStoppingWithoutSpoolLetGo", With(Plain(R::no_descriptor), [](auto &e) { e.stopping = true; }),
        A::settle, false, 0, false, none },
    { "NoDescriptorRemovedSpools", With(Live(R::no_descriptor), [](auto &e) { e.active = false; }), A::spool, false,
        0, false, none },
    { "DrainedNoDescriptorHandsBackUncounted", With(Drained(R::no_descriptor), [](auto &e) { e.failures = 2; }),
        A::hand_back, false, 2, false, none },
    { "DrainedNoDescriptorIsNoFailedProbe",
        With(Drained(R::no_descriptor), [](auto &e) { e.state = S::probing; e.failures = 4; }), A::hand_back, false, 4,
        false, none },
    { "DrainedNoDescriptorStoppingKeepsFile", With(Drained(R::no_descriptor), [](auto &e) { e.stopping = true; }),
        A::keep_file, false, 0, false, none },
};

// An empty fixture, since all the input arrives through the row parameter.
class PostDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(PostDecision, FollowsTheTable)
{
    const DecisionCase &c = GetParam();
    // Each row builds its own htsPostEnd, so rows share no state and can run in any order.
    const htsPostDecision d = htsDecidePostEnd(c.end);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.give_up, c.give_up);
    EXPECT_EQ(d.failures, c.failures);
    EXPECT_EQ(d.has_event, c.has_event);
    // A has_event mismatch has already failed above, so the event is compared only when both sides
    // have one; this avoids a second failure that would compare a filler value.
    if (c.has_event && d.has_event) {
        EXPECT_EQ(d.event, c.event);
    }
}

// The name generator turns each row's name into the test's name, so names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, PostDecision, testing::ValuesIn(decision_cases),
    [](const testing::TestParamInfo<DecisionCase> &info) { return std::string(info.param.name); });

// ---- the channel's state ----------------------------------------------------

TEST(ChannelState, MovesFromEveryStateOnEveryEvent)
{
    // The order of both arrays matches the rows and columns of expected, so the same s and e index
    // all three.
    const S states[] = { S::up, S::draining, S::down, S::probing };
    // Reading the table: probe_started moves only down to probing, probe_failed moves only probing
    // back to down, and delivered from down or probing leads to draining rather than straight to
    // up.
    const E events[] = { E::spooled, E::drained, E::failed_enough, E::probe_started, E::probe_failed, E::delivered };
    // expected[state][event]
    const S expected[4][6] = {
        /* up       */ { S::draining, S::up, S::down, S::up, S::up, S::up },
        /* draining */ { S::draining, S::up, S::down, S::draining, S::draining, S::draining },
        /* down     */ { S::down, S::down, S::down, S::probing, S::down, S::draining },
        /* probing  */ { S::probing, S::probing, S::probing, S::probing, S::down, S::draining },
    };
    // This covers all 24 pairs. The failure message gives indices, so "state 2, event 3" means
    // down on probe_started, where probing is expected.
    for (int s = 0; s < 4; s++)
        for (int e = 0; e < 6; e++)
            EXPECT_EQ(htsNextState(states[s], events[e]), expected[s][e]) << "state " << s << ", event " << e;
}

// Draining still counts as up and probing still counts as down, so the status word follows whether
// posts go out live.
TEST(ChannelState, StatusShowsDownOrUp)
{
    EXPECT_STREQ(htsStatusWord(S::up), "up");
    EXPECT_STREQ(htsStatusWord(S::draining), "up");
    EXPECT_STREQ(htsStatusWord(S::down), "down");
    EXPECT_STREQ(htsStatusWord(S::probing), "down");
}

// failures counts failures in a row, places is the channel's number of places, and gave_up marks a
// post whose tries ran out.
TEST(ChannelState, DownRule)
{
    struct Row {
        unsigned failures;
        size_t places;
        bool gave_up;
        bool down;
    };
    // Going down takes the third failure with one place, the fourth with two and the eighth with
    // four. Running out of tries sends a one-place channel down at its first failure but leaves a
    // four-place channel up at seven, and no places with no failures stays up.
    const Row rows[] = {
        { 2, 1, false, false }, { 3, 1, false, true }, { 1, 1, true, true }, { 0, 0, false, false },
        { 3, 2, false, false }, { 4, 2, false, true }, { 7, 4, true, false }, { 8, 4, false, true },
    };
    // Each failing row is printed with its three inputs, because the table rows themselves have no
    // names.
    for (const Row &r : rows)
        EXPECT_EQ(htsDownAfter(r.failures, r.places, r.gave_up), r.down)
            << r.failures << " failures, " << r.places << " places, gave up " << r.gave_up;
}

} // namespace
