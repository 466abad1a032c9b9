// What a follower does with the peer's BEGIN (join, tie-break, zombies, busy stash, refusals),
// the ready handshake's budget, the round-trip estimate and the refusal line summaries.
#include <gtest/gtest.h>

#include "netplay/rollback/rb_proto.h"

namespace {

// An idle peer that holds the load tick.
RbFollowView idle() {
    RbFollowView v{};
    v.ring_has_load = true;
    return v;
}

// Our own episode as initiator from seat `slot`, in `phase`.
RbFollowView ours(uint32_t slot, uint32_t phase) {
    RbFollowView v = idle();
    v.active = true;
    v.initiator = true;
    v.epoch = rb_epoch_id(4, slot);
    v.load = 32;
    v.target = 40;
    v.phase = phase;
    return v;
}

TEST(RbProto, EpochIdCarriesTheOpeningSeat) {
    EXPECT_EQ(rb_epoch_id(0, 0), 8u);
    EXPECT_EQ(rb_epoch_id(0, 1), 9u);
    EXPECT_EQ(rb_epoch_id(5, 3), 51u);
    EXPECT_EQ(rb_epoch_id(5, 11) & 7, 3u);  // only the low three bits hold the seat
}

TEST(RbProto, FollowerDecidesEachBegin) {
    const uint32_t peer0 = rb_epoch_id(7, 0), peer1 = rb_epoch_id(7, 1);
    struct Case {
        const char* name;
        RbFollowView v;
        RbBeginMsg m;
        RbFollowAction want;
        const char* reason;
    };
    RbFollowView committed = idle();
    committed.last_commit_epoch = peer1;
    committed.last_run_epoch = peer1;
    RbFollowView ran = idle();
    ran.last_run_epoch = peer1;
    RbFollowView behind = idle();
    behind.watermark_valid = true;
    behind.watermark = 48;
    RbFollowView no_snap = idle();
    no_snap.ring_has_load = false;
    RbFollowView following = idle();
    following.active = true;
    following.epoch = peer0;
    following.phase = 3;
    RbFollowView yield_no_snap = ours(1, 2);
    yield_no_snap.ring_has_load = false;
    const Case cases[] = {
        {"idle joins", idle(), {peer1, 40, 32, 44, 1, 0}, RB_FOLLOW_JOIN, nullptr},
        // Dual initiation: the lower seat wins, the other yields before its replay.
        {"seat 0 keeps its episode", ours(0, 1), {peer1, 40, 32, 44, 1, 0}, RB_FOLLOW_WIN, nullptr},
        {"seat 1 yields in seal", ours(1, 1), {peer0, 40, 32, 44, 0, 0}, RB_FOLLOW_YIELD, nullptr},
        {"seat 1 yields in baseline", ours(1, 2), {peer0, 40, 32, 44, 0, 0}, RB_FOLLOW_YIELD, nullptr},
        {"seat 1 replaying stashes", ours(1, 3), {peer0, 40, 32, 44, 0, 0}, RB_FOLLOW_STASH, nullptr},
        {"a yield still needs the snapshot", yield_no_snap, {peer0, 40, 32, 44, 0, 0}, RB_FOLLOW_REFUSE,
         "snap missing"},
        {"repeat of our own epoch", ours(1, 2), {rb_epoch_id(4, 1), 40, 32, 44, 1, 0}, RB_FOLLOW_IGNORE, nullptr},
        // Zombies: an episode that is over.
        {"committed epoch", committed, {peer1, 40, 32, 44, 1, 0}, RB_FOLLOW_REFUSE, "already committed (zombie epoch)"},
        {"late copy of the one just run", ran, {peer1, 40, 32, 44, 1, 0}, RB_FOLLOW_IGNORE, nullptr},
        {"load below the agreed tip", behind, {peer1, 40, 32, 44, 1, 0}, RB_FOLLOW_REFUSE,
         "behind agreed tip=%u (zombie load)"},
        {"load at the agreed tip", behind, {peer1, 50, 48, 52, 1, 0}, RB_FOLLOW_JOIN, nullptr},
        {"snapshot missing", no_snap, {peer1, 40, 32, 44, 1, 0}, RB_FOLLOW_REFUSE, "snap missing"},
        // Busy with the peer's previous episode: kept for later.
        {"busy following", following, {peer1, 40, 32, 44, 1, 0}, RB_FOLLOW_STASH, nullptr},
        {"busy, repeat of the running one", following, {peer0, 40, 32, 44, 0, 0}, RB_FOLLOW_IGNORE, nullptr},
    };
    for (const Case& c : cases) {
        const RbFollowDecision d = rb_follow_decide(&c.v, &c.m);
        EXPECT_EQ(d.action, c.want) << c.name;
        if (c.reason) {
            EXPECT_STREQ(d.reason, c.reason) << c.name;
        }
    }
    const RbFollowDecision b = rb_follow_decide(&behind, &cases[9].m);
    EXPECT_EQ(b.arg, 48u) << "the refusal names the agreed tip";
}

TEST(RbProto, ReadyBudgetFollowsTheRoundTrip) {
    const struct {
        uint32_t rtt, budget;
    } cases[] = {{0, 4000}, {120, 4000}, {400, 4000}, {401, 4010}, {500, 5000}, {1200, 12000}, {2000, 12000}};
    for (const auto& c : cases) EXPECT_EQ(rb_ready_budget_ms(c.rtt), c.budget) << c.rtt;
}

TEST(RbProto, RoundTripEstimate) {
    EXPECT_EQ(rb_rtt_update(0, 120), 120u) << "the first sample replaces nothing";
    EXPECT_EQ(rb_rtt_update(120, 200), 140u);
    EXPECT_EQ(rb_rtt_update(120, 2001), 120u) << "a sample above 2 s is not counted";
    EXPECT_EQ(rb_rtt_update(0, 2001), 0u);
    EXPECT_EQ(rb_rtt_update(3, 0), 2u) << "integer floor";
}

TEST(RbProto, RepeatedRefusalPrintsOnceThenItsSummary) {
    RbRepeatLog log{};
    uint32_t summary = 7;
    int lines = 0;
    for (int i = 0; i < 100; ++i) lines += rb_repeat_note(&log, 9, 32, &summary);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(log.repeats, 99u);
    EXPECT_EQ(rb_repeat_note(&log, 9, 48, &summary), 1) << "another pair prints";
    EXPECT_EQ(summary, 99u) << "after the summary of the previous one";
    EXPECT_EQ(rb_repeat_note(&log, 17, 48, &summary), 1);
    EXPECT_EQ(summary, 0u) << "no repeats: no summary";
}

}  // namespace
