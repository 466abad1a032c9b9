// What a follower does with the peer's BEGIN (join, tie-break, zombies, busy stash, refusals),
// the ready handshake's budget, the round-trip estimate, the refusal line summaries and the
// load-tick choice of a new episode.
#include <gtest/gtest.h>

#include <set>

#include "netplay/rollback/rb_proto.h"
#include "netplay/rollback/rbe_history.h"

namespace {

// An idle peer that holds the load tick.
RbFollowView idle() {
    // Value-initialisation zeroes the rest: no active episode, no watermark, no last commit or
    // run. The snapshot flag has to be raised by hand, because a BEGIN whose load tick is not in
    // the ring ends as "snap missing" and would hide the rule a case is after.
    RbFollowView v{};
    v.ring_has_load = true;
    return v;
}

// Our own episode as initiator from seat `slot`, in `phase`.
RbFollowView ours(uint32_t slot, uint32_t phase) {
    // Starts from the idle view so that the snapshot is present, then puts an episode on top. With
    // slot 1 the epoch is (4 + 1) * 8 + 1 = 41. The phase stays a parameter because the tie-break
    // depends on it: seat 1 yields in phases 1 and 2 but stashes in phase 3.
    RbFollowView v = idle();
    v.active = true;
    v.initiator = true;
    v.epoch = rb_epoch_id(4, slot);
    v.load = 32;
    v.target = 40;
    v.phase = phase;
    return v;
}

// The expected ids fit (counter + 1) * 8 + seat: 5 and 3 give 6 * 8 + 3 = 51. The added one makes
// the first id 8 rather than 0, which leaves 0 free to mean "no episode" in the later tests.
TEST(RbProto, EpochIdCarriesTheOpeningSeat) {
    EXPECT_EQ(rb_epoch_id(0, 0), 8u);
    EXPECT_EQ(rb_epoch_id(0, 1), 9u);
    EXPECT_EQ(rb_epoch_id(5, 3), 51u);
    // Seat 11 is binary 1011, and its low three bits give 3. A seat above 7 therefore reads back
    // as another seat, so seats must stay in 0..7 for the tie-break to compare the right ones.
    EXPECT_EQ(rb_epoch_id(5, 11) & 7, 3u);  // only the low three bits hold the seat
}

TEST(RbProto, FollowerDecidesEachBegin) {
    // These are 64 and 65: the same counter, differing just in the seat bits, so a crossing pair
    // is told apart by seat and not by which id is newer.
    const uint32_t peer0 = rb_epoch_id(7, 0), peer1 = rb_epoch_id(7, 1);
    struct Case {
        const char* name;
        RbFollowView v;
        RbBeginMsg m;
        RbFollowAction want;
        const char* reason;
    };
    // Sets both marks, while `ran` below sets just the last run. The pair fixes the order of the
    // checks: a committed epoch must be refused even though it also matches the last run, which
    // alone would get it silently ignored.
    RbFollowView committed = idle();
    committed.last_commit_epoch = peer1;
    committed.last_run_epoch = peer1;
    RbFollowView ran = idle();
    ran.last_run_epoch = peer1;
    // The agreed tip is 48. A load of 32 lies below it and is refused, since replaying from there
    // would reopen ticks both sides have settled; a load of exactly 48 is still accepted.
    RbFollowView behind = idle();
    behind.watermark_valid = true;
    behind.watermark = 48;
    RbFollowView no_snap = idle();
    no_snap.ring_has_load = false;
    // Initiator stays false here, so this peer is replaying someone else's episode in phase 3. A
    // different epoch then has to wait in the stash, while a repeat of epoch 64 is dropped.
    RbFollowView following = idle();
    following.active = true;
    following.epoch = peer0;
    following.phase = 3;
    // Losing the tie-break is not enough to join: this view would yield in phase 2, but without
    // the snapshot the answer must turn into a refusal, or the follower would drop its own episode
    // for one it cannot load.
    RbFollowView yield_no_snap = ours(1, 2);
    yield_no_snap.ring_has_load = false;
    RbFollowView won = idle();  // our crossing episode won; the peer yielded and aborted its own
    won.peer_aborted_epoch = peer1;
    // The message values start with epoch, mismatch, load and target, and end with the flags. In
    // {peer1, 40, 32, 44, 1, 0} the wrong tick is 40, the replay loads 32 and runs to 44.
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
        {"late copy of one its initiator gave up", won, {peer1, 40, 32, 44, 1, 0}, RB_FOLLOW_IGNORE, nullptr},
        {"the next one after it", won, {rb_epoch_id(8, 1), 40, 32, 44, 1, 0}, RB_FOLLOW_JOIN, nullptr},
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
        // Rows that expect no refusal carry a null reason and skip this comparison. The text is
        // compared by content and includes the raw "%u", because the decision hands out a format
        // string and keeps its number apart in `arg`.
        if (c.reason) {
            EXPECT_STREQ(d.reason, c.reason) << c.name;
        }
    }
    // Index 11 is the row "load below the agreed tip", counted from zero. The lookup is by
    // position, so a row inserted above it means this index has to move as well.
    const RbFollowDecision b = rb_follow_decide(&behind, &cases[11].m);
    EXPECT_EQ(b.arg, 48u) << "the refusal names the agreed tip";
}

// A BEGIN that waited in the stash (or arrives late) is followed only while its episode is not
// over here: any earlier episode of the same seat is over too, whichever way it ended.
TEST(RbProto, LateBeginOfAnEpisodeOverIsNeverFollowed) {
    // Divided by 8 with the remainder as seat, 121, 129 and 137 are three successive episodes of
    // seat 1, and 128 belongs to seat 0. Since 128 lies numerically below 129, a plain comparison
    // across seats would wrongly call it over.
    const uint32_t e121 = 121, e129 = 129, e137 = 137, ours128 = 128;  // seat 1 ..., seat 0
    // Holds one mark per seat, the highest epoch known to be over. After the four notes seat 1
    // stands at 129 and seat 0 has no mark, so both aborted and committed episodes are covered by
    // the same comparison.
    RbEpochsOver over{};
    rb_epoch_over_note(&over, e121);  // committed
    rb_epoch_over_note(&over, e129);  // aborted later on
    rb_epoch_over_note(&over, 0);     // no episode: nothing noted
    // If this note replaced the mark with 121, the aborted 129 would count as live again in the
    // row "an aborted one", where the last commit is just 121 and cannot rule it out.
    rb_epoch_over_note(&over, e121);  // an older note never lowers the seat's mark
    struct Case {
        const char* name;
        uint32_t last_commit, epoch;
        bool live;
    };
    // Two sources are combined: the per-seat marks and the last commit. Epoch 113 was never noted,
    // yet it is over because it is older than seat 1's mark of 129. Epoch 137 is newer than both
    // the mark and the last commit 129, so it is still followed.
    const Case cases[] = {
        {"the one last committed", e129, e129, false},
        {"an earlier committed one, last commit newer", e137, e121, false},
        {"an aborted one", e121, e129, false},
        {"an older one of the seat never seen", e137, 113, false},
        {"the seat's next episode", e129, e137, true},
        {"another seat's episode", e129, ours128, true},
        {"no episode", 0, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(rb_stashed_begin_live(&over, c.last_commit, c.epoch), c.live) << c.name;
    EXPECT_TRUE(rb_stashed_begin_live(nullptr, 0, e121)) << "nothing over: followed";

    // The same rule when the BEGIN reaches the follower: a late copy is dropped, the newest
    // commit is still refused as a zombie (its initiator waits for the NACK).
    RbFollowView idle_v = idle();
    // The view stores a pointer to the marks, not a copy, so `over` has to outlive it and the
    // copies of it made in the table below.
    idle_v.over = &over;
    idle_v.last_commit_epoch = e129;
    idle_v.last_run_epoch = e129;
    // Copied after the marks and commits are filled in, so the busy view differs from the idle one
    // just by its running episode. That isolates the question of whether an old BEGIN is dropped
    // before it can reach the stash.
    RbFollowView running = idle_v;  // following the next one
    running.active = true;
    running.epoch = e137;
    running.phase = 3;
    struct FollowCase {
        const char* name;
        RbFollowView v;
        uint32_t epoch;
        RbFollowAction want;
    };
    // The epoch 129 is both the newest commit and seat 1's mark. It must be refused rather than
    // ignored, which means the commit check has to win over the per-seat mark; 121 falls to the
    // mark and is dropped. Epoch 145 is the episode after 137.
    const FollowCase fcases[] = {
        {"idle: an earlier committed one", idle_v, e121, RB_FOLLOW_IGNORE},
        {"idle: the newest commit", idle_v, e129, RB_FOLLOW_REFUSE},
        {"idle: the next one", idle_v, e137, RB_FOLLOW_JOIN},
        {"busy: an earlier one is not stashed", running, e121, RB_FOLLOW_IGNORE},
        {"busy: the running one", running, e137, RB_FOLLOW_IGNORE},
        {"busy: a newer one is stashed", running, 145, RB_FOLLOW_STASH},
    };
    for (const FollowCase& c : fcases) {
        // Apart from the epoch the message is the same for each row, and its load of 32 is in the
        // ring with no watermark set. A differing action can therefore come just from the epoch
        // and the view.
        const RbBeginMsg m{c.epoch, 40, 32, 44, 1, 0};
        EXPECT_EQ(rb_follow_decide(&c.v, &m).action, c.want) << c.name;
    }
}

// The initiator's BEGIN reaches a follower holding the tip of its episode (tip 100).
TEST(RbProto, HeldFollowerDefersTheGrownSpanAndFlushesOnTheInitiatorsReReplay) {
    const uint32_t ep = rb_epoch_id(9, 0);
    const uint8_t rr = RB_SYNC_F_REREPLAY;
    struct Case {
        const char* name;
        RbHeldFollowView v;
        RbBeginMsg m;
        RbHeldFollowAction want;
        uint32_t from, mismatch;
    };
    // The view lists the held tip, the current target, whether the wider span fits, whether a
    // re-replay is already owed, and that debt's start and mismatch. A higher target in the
    // message defers or hits the cap; an equal one with the flag flushes if something is owed and
    // is skipped if not; an equal one without the flag, or a lower one, does nothing. Coalescing
    // keeps the lower mismatch: 104 and 102 give 102, 104 and 109 stay at 104.
    const Case cases[] = {
        {"grown span: owed from the held tip", {100, 100, true, false, 0, 0}, {ep, 104, 90, 108, 1, rr}, RB_HELD_FOLLOW_DEFER,
         100, 104},
        {"grown again: a lower mismatch coalesces", {100, 108, true, true, 100, 104}, {ep, 102, 90, 112, 1, rr},
         RB_HELD_FOLLOW_DEFER, 100, 102},
        {"grown again: a higher one keeps the lowest", {100, 108, true, true, 100, 104}, {ep, 109, 90, 112, 1, rr},
         RB_HELD_FOLLOW_DEFER, 100, 104},
        {"a mismatch inside the verified span starts no earlier", {100, 100, true, false, 0, 0}, {ep, 95, 90, 104, 1, rr},
         RB_HELD_FOLLOW_DEFER, 100, 95},
        {"span cap", {100, 100, false, false, 0, 0}, {ep, 104, 90, 200, 1, rr}, RB_HELD_FOLLOW_SPAN_CAP, 0, 0},
        {"the initiator flushes first", {100, 108, true, true, 100, 104}, {ep, 106, 90, 108, 1, rr}, RB_HELD_FOLLOW_FLUSH,
         100, 104},
        {"its flush BEGIN without a mismatch", {100, 108, true, true, 100, 0}, {ep, 0, 90, 108, 1, rr},
         RB_HELD_FOLLOW_FLUSH, 100, 0},
        // Our span was replayed already: a copy of its BEGIN, or a re-replay BEGIN of a span no
        // larger than ours, has nothing to repair here (the re-replay one is said).
        {"same target, nothing owed", {100, 108, true, false, 0, 0}, {ep, 106, 90, 108, 1, rr}, RB_HELD_FOLLOW_SKIP, 0, 0},
        {"same target, nothing owed, no mismatch", {100, 100, true, false, 0, 0}, {ep, 0, 90, 100, 1, rr},
         RB_HELD_FOLLOW_SKIP, 0, 0},
        {"same target without the flag", {100, 108, true, true, 100, 104}, {ep, 106, 90, 108, 1, 0}, RB_HELD_FOLLOW_NONE,
         0, 0},
        {"an older, lower target", {100, 108, true, true, 100, 104}, {ep, 104, 90, 104, 1, rr}, RB_HELD_FOLLOW_NONE, 0, 0},
    };
    for (const Case& c : cases) {
        const RbHeldFollowPlan p = rb_held_follow_plan(&c.v, &c.m);
        EXPECT_EQ(p.action, c.want) << c.name;
        // Start and mismatch mean something just for a plan that owes or performs a re-replay. In
        // the other rows the two zeros are filler and are not compared.
        if (c.want == RB_HELD_FOLLOW_DEFER || c.want == RB_HELD_FOLLOW_FLUSH) {
            EXPECT_EQ(p.from, c.from) << c.name;
            EXPECT_EQ(p.mismatch, c.mismatch) << c.name;
        }
    }
}

// Snapshots of this pass at the load (90) and at 96..99; none at 91..95.
int follow_snaps(const void*, uint32_t lo, uint32_t hi) {
    // Both ends are inclusive, and an empty range with lo above hi finds nothing. The gap matters:
    // 91..95 answers 0, while 90..96 answers 1 through either end.
    for (uint32_t t = lo; t <= hi; ++t)
        if (t == 90 || (t >= 96 && t <= 99)) return 1;
    return 0;
}

// The initiator's re-replay BEGIN reaches a follower replaying or verifying its span (old tip
// 100, load 90): from the mismatch where this pass can, else after the old tip.
TEST(RbProto, FollowerReplaysAgainFromTheMismatchOnlyWhereThisPassHoldsItsSnapshot) {
    struct Case {
        const char* name;
        uint32_t seal_base, played;
        bool posted;
        uint32_t post_tick, mismatch;
        int (*snaps)(const void*, uint32_t, uint32_t);
        uint32_t prefer;
        RbFollowRereplayWhy why;
    };
    // Replaying from the mismatch needs all of these: it lies above the load, at or above the
    // first sealed row, above a POSTed tick, at most one past what was played, and has a snapshot
    // of this pass before it. Otherwise the start is the tick after the last one played: played 95
    // gives 96, played 100 gives 101. The reason code tells which condition failed.
    const Case cases[] = {
        {"verifying: from the mismatch", 90, 100, false, 0, 97, follow_snaps, 97, RB_FOLLOW_RR_MISMATCH},
        {"only the load below it: still from the mismatch", 90, 100, false, 0, 93, follow_snaps, 93, RB_FOLLOW_RR_MISMATCH},
        {"right after the load", 90, 100, false, 0, 91, follow_snaps, 91, RB_FOLLOW_RR_MISMATCH},
        {"replaying, the mismatch just played", 90, 98, false, 0, 99, follow_snaps, 99, RB_FOLLOW_RR_MISMATCH},
        {"no mismatch named", 90, 100, false, 0, 0, follow_snaps, 101, RB_FOLLOW_RR_NONE_NAMED},
        {"at the load", 90, 100, false, 0, 90, follow_snaps, 101, RB_FOLLOW_RR_BELOW_LOAD},
        {"below the load", 90, 100, false, 0, 80, follow_snaps, 101, RB_FOLLOW_RR_BELOW_LOAD},
        {"before the first sealed row", 95, 100, false, 0, 93, follow_snaps, 101, RB_FOLLOW_RR_NO_ROWS},
        {"inside our POSTed span", 90, 100, true, 100, 97, follow_snaps, 101, RB_FOLLOW_RR_POSTED},
        {"past a POST of a lower tick", 90, 100, true, 95, 97, follow_snaps, 97, RB_FOLLOW_RR_MISMATCH},
        {"past what the replay has played", 90, 95, false, 0, 98, follow_snaps, 96, RB_FOLLOW_RR_NOT_PLAYED},
        {"replaying, none named: after what it played", 90, 95, false, 0, 0, follow_snaps, 96, RB_FOLLOW_RR_NONE_NAMED},
        {"past the old tip", 90, 100, false, 0, 104, follow_snaps, 101, RB_FOLLOW_RR_NOT_PLAYED},
        {"the ring lost every snapshot of the pass", 90, 100, false, 0, 97, nullptr, 101, RB_FOLLOW_RR_NO_SNAP},
    };
    for (const Case& c : cases) {
        // Zeroed for each row so nothing leaks from the one before. `has_snap_in` may be null, as
        // in the last row, and then counts as a ring without any usable snapshot instead of being
        // called.
        RbFollowRereplayView v{};
        v.tip = 100;
        v.load = 90;
        v.seal_base = c.seal_base;
        v.posted = c.posted;
        v.post_tick = c.post_tick;
        v.played = c.played;
        v.has_snap_in = c.snaps;
        const RbFollowRereplayPlan p = rb_follow_rereplay_from(&v, c.mismatch);
        EXPECT_EQ(p.prefer, c.prefer) << c.name;
        EXPECT_EQ(p.why, c.why) << c.name;
    }
    // The snapshot looked for lies at or below the tick before the mismatch, not above it.
    RbFollowRereplayView v{100, 90, 90, false, 0, 100, nullptr, follow_snaps};
    // Mismatch 91 leaves the single tick 90 to search, the load itself, and that one snapshot is
    // enough.
    EXPECT_EQ(rb_follow_rereplay_from(&v, 91).why, RB_FOLLOW_RR_MISMATCH);
    // Raising the load to 91 takes tick 90 out of reach. For mismatch 95 the search covers 91..94
    // and finds nothing; the snapshots at 96..99 lie above the wrong tick and already contain its
    // error, so they must not count.
    v.load = 91;
    EXPECT_EQ(rb_follow_rereplay_from(&v, 95).why, RB_FOLLOW_RR_NO_SNAP);
}

TEST(RbProto, BeginWhileOurEpisodeIsHeldAtItsTip) {
    // The ids are 64 and 65 for our episodes, 80 and 81 for the peer's. The peer's are higher in
    // each pairing, so the outcomes cannot rest on which epoch number is larger; the seat bits
    // decide.
    const uint32_t ours0 = rb_epoch_id(7, 0), ours1 = rb_epoch_id(7, 1);
    const uint32_t peer0 = rb_epoch_id(9, 0), peer1 = rb_epoch_id(9, 1);
    struct Case {
        const char* name;
        bool held, tip_hold, initiator;
        uint32_t ours, theirs;
        bool answered, committed;
        RbHeldBeginAction want;
    };
    // `held` with `tip_hold` false is the verify stage. Until the peer has answered, the lower
    // seat wins the crossing. Once it has answered, a higher seat's BEGIN is stale and we wait,
    // unless the peer committed ours, which makes it a new episode and lets us commit. A lower
    // seat's new BEGIN commits a tip hold, but during verification it gets no special treatment,
    // as nothing is ready to commit yet.
    const Case cases[] = {
        {"live: decided as usual", false, false, true, ours0, peer1, false, false, RB_HELD_NONE},
        {"a copy of our own BEGIN", true, true, true, ours0, ours0, false, false, RB_HELD_NONE},
        {"crossing, our seat is lower", true, true, true, ours0, peer1, false, false, RB_HELD_WIN},
        {"crossing while we verify", true, false, true, ours0, peer1, false, false, RB_HELD_WIN},
        {"crossing, the peer's seat is lower", true, true, true, ours1, peer0, false, false, RB_HELD_YIELD},
        {"crossing while we verify, the peer's seat is lower", true, false, true, ours1, peer0, false, false,
         RB_HELD_YIELD},
        // The peer follows ours: a higher seat's BEGIN is the crossing one it gave up.
        {"the peer's given-up crossing BEGIN", true, true, true, ours0, peer1, true, false, RB_HELD_WAIT},
        {"the same while we verify", true, false, true, ours0, peer1, true, false, RB_HELD_WAIT},
        {"the peer committed ours: its next episode", true, true, true, ours0, peer1, true, true, RB_HELD_COMMIT},
        {"a lower seat opens a new one", true, true, true, ours1, peer0, true, false, RB_HELD_COMMIT},
        {"a lower seat's new one while we verify", true, false, true, ours1, peer0, true, false, RB_HELD_NONE},
        {"we followed the held episode", true, true, false, peer0, peer1, true, false, RB_HELD_COMMIT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rb_held_begin_decide(c.held, c.tip_hold, c.initiator, c.ours, c.theirs, c.answered, c.committed), c.want)
            << c.name;
}

TEST(RbProto, ReadyBudgetFollowsTheRoundTrip) {
    // The budget is ten round trips, held between 4000 and 12000 ms. 400 ms sits exactly on the
    // floor, 401 gives 4010, and 2000 would give 20000 but is cut to 12000. A round trip of 0,
    // meaning no estimate yet, also gets the floor.
    const struct {
        uint32_t rtt, budget;
    } cases[] = {{0, 4000}, {120, 4000}, {400, 4000}, {401, 4010}, {500, 5000}, {1200, 12000}, {2000, 12000}};
    for (const auto& c : cases) EXPECT_EQ(rb_ready_budget_ms(c.rtt), c.budget) << c.rtt;
}

TEST(RbProto, RoundTripEstimate) {
    // A stored 0 means "no estimate yet", so the sample is taken whole. Averaging it with the zero
    // would start the estimate at 30 and shrink everything derived from it.
    EXPECT_EQ(rb_rtt_update(0, 120), 120u) << "the first sample replaces nothing";
    // Old value and sample are weighted three to one: (3 * 120 + 200) / 4 = 140.
    EXPECT_EQ(rb_rtt_update(120, 200), 140u);
    EXPECT_EQ(rb_rtt_update(120, 2001), 120u) << "a sample above 2 s is not counted";
    // The outlier limit applies to the first sample too, so one bad measurement cannot seed the
    // estimate.
    EXPECT_EQ(rb_rtt_update(0, 2001), 0u);
    // (3 * 3 + 0) / 4 is 2.25 and is cut to 2. Rounding the change instead of the sum could leave
    // a small estimate stuck at 3.
    EXPECT_EQ(rb_rtt_update(3, 0), 2u) << "integer floor";
}

// The shared tick goes to the peer again every 100 ms for as long as the peer's resolved tick
// stays below it.
TEST(RbProto, SharedTickIsAdvertisedAgainWhileThePeerLags) {
    struct Case {
        // The wait is measured from `last` to `now` and 100 ms is inclusive: 500 - 401 = 99 is too
        // early, 500 - 400 = 100 is due. With the stamp at 600 the unsigned difference would wrap
        // to a huge value and look overdue, so a clock below its stamp must answer no.
        const char* name;
        uint32_t advertised, peer;
        uint64_t last, now;
        bool due;
    } cases[] = {
        {"nothing advertised", 0, 0, 0, 500, false},
        {"peer lags, never sent", 40, 20, 0, 500, true},
        {"peer lags, 99 ms ago", 40, 20, 401, 500, false},
        {"peer lags, 100 ms ago", 40, 20, 400, 500, true},
        {"peer took it up", 40, 40, 0, 500, false},
        {"peer beyond it", 40, 48, 100, 500, false},
        {"clock below the stamp", 40, 20, 600, 500, false},
    };
    for (const Case& c : cases) EXPECT_EQ(rb_readvertise_due(c.advertised, c.peer, c.last, c.now), c.due) << c.name;
}

TEST(RbProto, RepeatedRefusalPrintsOnceThenItsSummary) {
    RbRepeatLog log{};
    uint32_t summary = 7;
    int lines = 0;
    // The first call prints and the other 99 repeat the same pair, so the returned values add up
    // to one line.
    for (int i = 0; i < 100; ++i) lines += rb_repeat_note(&log, 9, 32, &summary);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(log.repeats, 99u);
    // Changing just the second value is enough to count as another pair. This call hands out the
    // count of the pair it replaces, so the summary has to be printed before the new line.
    EXPECT_EQ(rb_repeat_note(&log, 9, 48, &summary), 1) << "another pair prints";
    EXPECT_EQ(summary, 99u) << "after the summary of the previous one";
    // This time just the first value changes. The pair 9/48 was seen once, so the summary must be
    // written as 0; leaving it alone would keep the 99 of the previous call and report repeats
    // that did not happen.
    EXPECT_EQ(rb_repeat_note(&log, 17, 48, &summary), 1);
    EXPECT_EQ(summary, 0u) << "no repeats: no summary";
}

// A ring of snapshot ticks and digest confirmation through a tick.
struct LoadFixture {
    // The ring is an ordered set, so its oldest and newest ticks are simply its ends, and a table
    // row can list ticks in whatever order reads best.
    std::set<uint32_t> snaps;
    uint32_t confirmed = 0;  // digest confirmation resolved through (0: not primed)
    std::set<uint32_t> media;

    // Turns the fixture into the callback view the load choice reads. The view keeps a pointer to
    // this object, which therefore has to outlive it and stay where it is. Ring count, oldest and
    // newest are taken once here: changing `snaps` afterwards would leave them out of step with
    // what `has_snap` answers.
    RbLoadView view() const {
        RbLoadView v{};
        v.user = this;
        // The callbacks capture nothing and reach the fixture through the user pointer, as a plain
        // C function pointer would require.
        v.has_snap = [](const void* u, uint32_t t) { return int(static_cast<const LoadFixture*>(u)->snaps.count(t)); };
        v.hc_confirms = [](const void* u, uint32_t t) {
            const auto* f = static_cast<const LoadFixture*>(u);
            // The first test keeps an unprimed fixture from confirming tick 0, for which `t <=
            // confirmed` alone would hold.
            return f->confirmed && t <= f->confirmed ? 1 : 0;
        };
        v.media_listed = [](const void* u, uint32_t t) { return int(static_cast<const LoadFixture*>(u)->media.count(t)); };
        v.ring_count = uint32_t(snaps.size());
        // The begin and rbegin iterators of an empty set must not be dereferenced, so an empty
        // ring reports 0 for both ends.
        v.oldest = snaps.empty() ? 0 : *snaps.begin();
        v.newest = snaps.empty() ? 0 : *snaps.rbegin();
        // Interval snapshots fall on multiples of 16, which is why the tables list 0, 16, 32 and
        // 48 apart from the dense run of ticks.
        v.iv = 16;
        v.dense = 8;
        v.hc_resolved = confirmed;
        v.hc_resolved_confirmed = confirmed != 0;
        // The gate starts open so that rows about other rules are not capped by the peer's tick.
        // Those testing the cap set it to false in their tweak.
        v.peer_gate_expired = true;
        return v;
    }
};

// Builds the inclusive run lo..hi on top of `more`, which is taken by value and serves as the
// result. range(33, 45, {0, 16, 32}) gives three interval ticks plus 33 to 45, and duplicates
// collapse in the set.
std::set<uint32_t> range(uint32_t lo, uint32_t hi, std::set<uint32_t> more = {}) {
    for (uint32_t t = lo; t <= hi; ++t) more.insert(t);
    return more;
}

TEST(RbProto, LoadTickChoice) {
    struct Case {
        const char* name;
        LoadFixture f;
        // A plain function pointer, so each tweak must be a lambda without captures. It edits the
        // finished view, which lets a row override a default such as the open gate or the dense
        // step.
        void (*tweak)(RbLoadView*);
        uint32_t mismatch;
        bool ok;
        uint32_t load;
        uint32_t path;
    };
    const auto none = [](RbLoadView*) {};
    // Each row gives ring, confirmed tick and media ticks, then the tweak, mismatch and result. In
    // the second row digests confirm through 40, but the peer has resolved nothing, so the dense
    // ticks 33..40 are passed over for the interval tick 32. Once the peer resolved 40, the next
    // row picks 40. The path separates a load found by the walk from the fallbacks.
    const Case cases[] = {
        {"empty ring", {{}, 40, {}}, none, 50, false, 0, RB_LOAD_NONE},
        {"newest confirmed interval snapshot", {range(33, 45, {0, 16, 32}), 40, {}}, none, 45, true, 32, RB_LOAD_WALK},
        {"the peer resolved the dense proof tick", {range(33, 45, {0, 16, 32}), 40, {}},
         [](RbLoadView* v) { v->peer_resolved = 40; }, 45, true, 40, RB_LOAD_WALK},
        {"dense proof off", {range(33, 45, {0, 16, 32}), 40, {}},
         [](RbLoadView* v) { v->peer_resolved = 40; v->dense = 0; }, 45, true, 40, RB_LOAD_WALK},
        {"never at or above the mismatch", {range(33, 45, {0, 16, 32}), 44, {}},
         [](RbLoadView* v) { v->peer_resolved = 44; }, 41, true, 40, RB_LOAD_WALK},
        {"inside the agreed span without digests", {{32, 41, 44, 46}, 0, {}},
         [](RbLoadView* v) { v->agreed_valid = true; v->agreed_span_lo = 40; v->agreed_through = 48; }, 46, true, 44,
         RB_LOAD_WALK},
        {"holdoff clamps to the commit frontier", {range(33, 50, {16, 32, 48}), 48, {}},
         [](RbLoadView* v) { v->agreed_valid = true; v->agreed_span_lo = v->agreed_through = 48; v->holdoff = true;
                             // Watermark and digests both reach 48, yet during the holdoff the
                             // load may not pass this frontier, so 36 is chosen although the ring
                             // also holds 37 through 48.
                             v->ctl_resolved = 36; }, 50, true, 36, RB_LOAD_WALK},
        {"peer gate caps a commit above the peer's tick", {range(33, 47, {16, 32}), 48, {}},
         [](RbLoadView* v) { v->agreed_valid = true; v->agreed_span_lo = v->agreed_through = 44;
                             // With the gate closed the watermark 44 is above what the peer
                             // resolved and is lowered to 37, a tick the dense part of the ring
                             // holds.
                             v->peer_gate_expired = false; v->peer_resolved = 37; }, 50, true, 37, RB_LOAD_WALK},
        {"the gate open after its wait", {range(33, 47, {16, 32}), 48, {}},
         [](RbLoadView* v) { v->agreed_valid = true; v->agreed_span_lo = v->agreed_through = 44;
                             // Same ring and same lagging peer, but the gate keeps its expired
                             // default, so the cap no longer applies and 44 stands.
                             v->peer_resolved = 37; }, 50, true, 44, RB_LOAD_WALK},
        {"a peer that never advertised caps nothing", {range(33, 47, {16, 32}), 48, {}},
         [](RbLoadView* v) { v->agreed_valid = true; v->agreed_span_lo = v->agreed_through = 44;
                             // A resolved tick of 0 means nothing was advertised. Used as a cap it
                             // would push the load down to the start, so it has to be left out
                             // even while the gate is closed.
                             v->peer_gate_expired = false; v->peer_resolved = 0; }, 50, true, 44, RB_LOAD_WALK},
        {"watermark and nothing provable", {{90, 101, 102}, 0, {}},
         [](RbLoadView* v) { v->agreed_valid = true; v->agreed_span_lo = v->agreed_through = 100; }, 105, false, 0,
         RB_LOAD_NO_PROOF},
        {"a media key frame falls back", {{90, 101, 102}, 0, {}},
         [](RbLoadView* v) { v->agreed_valid = true; v->agreed_span_lo = v->agreed_through = 100; v->media_kf = true;
                             // The ring has no snapshot at the watermark 100, and neither 101 nor
                             // 102 is proven, which fails the row before. A media key frame
                             // accepts 102, a multiple of `fiv`; 101 is not one.
                             v->fiv = 2; }, 105, true, 102, RB_LOAD_WALK},
        {"interval tick passes without digests", {{16, 20}, 0, {}}, [](RbLoadView* v) { v->peer_resolved = 16; }, 30,
         true, 16, RB_LOAD_WALK},
        {"no base: plain fallback on the interval", {{0, 16, 20, 24}, 0, {}}, none, 40, true, 0, RB_LOAD_PLAIN},
        {"no base: last fallback below the mismatch", {{5}, 0, {}}, none, 6, true, 5, RB_LOAD_LAST},
        {"the mismatch's own snapshot is never the load", {{6}, 0, {}}, none, 6, false, 0, RB_LOAD_NONE},
        {"media fallback prefers a logged tick", {{8, 10, 12}, 0, {10}},
         [](RbLoadView* v) { v->media_kf = true; v->fiv = 2; }, 13, true, 10, RB_LOAD_MEDIA},
    };
    for (const Case& c : cases) {
        // The user pointer refers to the fixture inside the table row, which lives until the test
        // ends, so the view stays valid through the call.
        RbLoadView v = c.f.view();
        c.tweak(&v);
        RbLoadTrace tr{};
        // An unlikely starting value makes a write on failure visible: a caller may go on using
        // its old load when the choice returns false.
        uint32_t load = 7777;
        EXPECT_EQ(rb_choose_load(&v, c.mismatch, &tr, &load), c.ok) << c.name;
        EXPECT_EQ(load, c.ok ? c.load : 7777u) << c.name << ": a failure leaves the load untouched";
        // Compared for failures as well, since an empty result (RB_LOAD_NONE) and snapshots that
        // are there but unproven (RB_LOAD_NO_PROOF) are different answers.
        EXPECT_EQ(tr.path, c.path) << c.name;
    }
}

TEST(RbProto, RefusalNamesATickTheFollowerStillHolds) {
    struct Case {
        const char* name;
        bool agreed_valid;
        uint32_t agreed, oldest, hc;
        bool hc_confirmed;
        uint32_t want;
    };
    // The watermark is taken if it is valid and not older than the ring, next the digest tick
    // under the same age test if it is confirmed, and otherwise 0. With the oldest snapshot at 16,
    // a watermark of 8 gives way to 60, and a digest tick of 12 is too old as well. An empty ring
    // has oldest 0, which rules nothing out, so 30 stays.
    const Case cases[] = {
        {"the watermark first, even below a newer confirmed tick", true, 48, 16, 60, true, 48},
        {"a watermark the ring no longer reaches gives way to digests", true, 8, 16, 60, true, 60},
        {"no watermark: the confirmed tick", false, 0, 16, 40, true, 40},
        {"an unconfirmed tick is no frontier", false, 0, 16, 40, false, 0},
        {"a confirmed tick older than the ring is no frontier", true, 8, 16, 12, true, 0},
        {"an empty ring keeps the watermark", true, 30, 0, 0, false, 30},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rb_nack_frontier(c.agreed_valid, c.agreed, c.oldest, c.hc, c.hc_confirmed), c.want) << c.name;
}

TEST(RbProto, BeginWaitsOutTheRewindCooldown) {
    struct Case {
        const char* name;
        uint32_t sim, until;
        bool chain, heal, nondet, blocks;
    };
    // The end tick is exclusive: with until 124 a BEGIN is held back at 123 and let through at
    // 124, and until 0 means no cooldown. Each of the three exceptions lifts the block by itself,
    // as the last rows show inside the same window.
    const Case cases[] = {
        {"no cooldown", 100, 0, false, false, false, false},
        {"inside it", 100, 124, false, false, false, true},
        {"its last tick", 123, 124, false, false, false, true},
        {"over at its tick", 124, 124, false, false, false, false},
        {"an ownership chain's hop", 100, 124, true, false, false, false},
        {"a requested post-media heal", 100, 124, false, true, false, false},
        {"the platform's own divergence", 100, 124, false, false, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rb_begin_cooldown_blocks(c.sim, c.until, c.chain, c.heal, c.nondet), c.blocks) << c.name;
}

TEST(RbProto, PeerResolvedGateWaitsAtMostHalfASecond) {
    uint64_t t0 = 0, waited = 0;
    bool expired = false;
    // The arguments after the two state pointers are the peer's resolved tick, the load and the
    // clock. With the peer at 0 there is nothing to wait for.
    EXPECT_EQ(rb_peer_gate_step(&t0, &expired, 0, 50, 1000, &waited), RB_GATE_OPEN) << "the peer never advertised";
    EXPECT_EQ(rb_peer_gate_step(&t0, &expired, 50, 50, 1000, &waited), RB_GATE_OPEN) << "the peer reached the load";
    // An open gate must leave the stamp at 0, or a later wait would be measured from the wrong
    // moment.
    EXPECT_EQ(t0, 0u);
    // The first step that has to wait stores the clock as its start, so the half second runs from
    // 1000.
    EXPECT_EQ(rb_peer_gate_step(&t0, &expired, 40, 50, 1000, &waited), RB_GATE_WAIT);
    EXPECT_EQ(t0, 1000u);
    EXPECT_EQ(rb_peer_gate_step(&t0, &expired, 40, 50, 1499, &waited), RB_GATE_WAIT);
    // 900 - 1000 in unsigned arithmetic would wrap and exceed the limit at once; a clock that
    // stepped back must keep waiting.
    EXPECT_EQ(rb_peer_gate_step(&t0, &expired, 40, 50, 900, &waited), RB_GATE_WAIT) << "a clock below its stamp";
    // 1500 - 1000 reaches exactly 500, so the limit is inclusive; one millisecond earlier the gate
    // still waited.
    EXPECT_EQ(rb_peer_gate_step(&t0, &expired, 40, 50, 1500, &waited), RB_GATE_FORCED);
    EXPECT_EQ(waited, 500u);
    EXPECT_TRUE(expired);
    // The load has moved from 50 to 60 and the peer is still short of it. The expired flag alone
    // keeps the gate open, so a later load does not cost another half second.
    EXPECT_EQ(rb_peer_gate_step(&t0, &expired, 40, 60, 1600, &waited), RB_GATE_OPEN) << "stays open once forced";
    expired = false;  // the peer advertised a newer tick
    // Clearing the flag must start a fresh wait. If the stamp from 1000 still counted, 700 ms
    // would have passed and this step would be forced.
    EXPECT_EQ(rb_peer_gate_step(&t0, &expired, 45, 60, 1700, &waited), RB_GATE_WAIT);
    t0 = 0;
    EXPECT_EQ(rb_peer_gate_step(&t0, &expired, 45, 60, 0, &waited), RB_GATE_WAIT);
    // A stored 0 means "not waiting", so a wait begun at clock 0 would restart on each step and
    // not run out. Storing 1 costs a millisecond and keeps the two apart.
    EXPECT_EQ(t0, 1u) << "a stamp taken at time 0 is stored as 1";
}

TEST(RbProto, LoadChoiceTraceNamesItsRaiseAndClamps) {
    LoadFixture f{range(33, 50, {16, 32, 48}), 40, {}};
    RbLoadView v = f.view();
    // The watermark is 16 while digests and the peer both reach 40, so the choice starts at 16 and
    // is raised to 40. The trace has to record both ends of that step.
    v.agreed_valid = true;
    v.agreed_span_lo = v.agreed_through = 16;
    v.peer_resolved = 40;
    RbLoadTrace tr{};
    uint32_t load = 0;
    // Asserted rather than expected, because a failed choice leaves `load` untouched and the
    // checks below would then compare a stale value.
    ASSERT_TRUE(rb_choose_load(&v, 50, &tr, &load));
    EXPECT_EQ(load, 40u);
    EXPECT_EQ(tr.raise_from, 16u);
    EXPECT_EQ(tr.raise_to, 40u);
    EXPECT_EQ(tr.dense_proof, 40u);
    v.holdoff = true;  // no raise during the holdoff: the watermark itself
    // The trace is passed in again without being cleared. `raise_to` must come back as 0, which
    // shows that the choice resets it and does not leave the 40 of the first call.
    ASSERT_TRUE(rb_choose_load(&v, 50, &tr, &load));
    EXPECT_EQ(load, 16u);
    EXPECT_EQ(tr.raise_to, 0u);
}

TEST(RbProto, OnlyAProvenTickSkipsTheBaselineWait) {
    // Digests confirm through 32 and the committed span is 36..40, so there is a gap between the
    // two proofs. Tick 38 is not in this ring: whether a tick is proven is a separate question
    // from whether a snapshot of it exists.
    LoadFixture f{{16, 32, 40}, 32, {}};
    RbLoadView v = f.view();
    v.agreed_valid = true;
    v.agreed_span_lo = 36;
    v.agreed_through = 40;
    EXPECT_TRUE(rb_load_proven(&v, true, 32)) << "confirmed by digests";
    EXPECT_TRUE(rb_load_proven(&v, true, 38)) << "inside a committed span";
    // Same tick as the line before; just the flag differs. The committed span counts as proof
    // solely when the load did not come from a guess.
    EXPECT_FALSE(rb_load_proven(&v, false, 38)) << "a bootstrap guess proves nothing";
    // One past the span and above the digest tick, so neither source covers it.
    EXPECT_FALSE(rb_load_proven(&v, true, 41));
}

TEST(RbProto, ConfirmedFrontier) {
    // Seat 0 is confirmed below tick `a`, seat 1 below `b` (0xFFFFFFFF: every tick).
    struct Through {
        uint32_t a, b;
    };
    // Answers for one seat and one tick. The limits are exclusive, so a seat with limit 15 is
    // confirmed through 14, and the all-ones value needs its own test because `t < lim` would miss
    // the last tick.
    const auto confirmed = [](const void* u, uint32_t seat, uint32_t t) {
        const auto* th = static_cast<const Through*>(u);
        const uint32_t lim = seat == 0 ? th->a : th->b;
        return int(lim == 0xFFFFFFFFu || t < lim);
    };
    // The frontier is the last tick through which all seats are confirmed without a gap, starting
    // one below `first`. Limits 41 and 15 end it at 14. With all confirmed it covers 128 ticks, 10
    // through 137. From tick 0 with nothing confirmed it stays 0 instead of wrapping, and near the
    // top of the range it stops at 0xFFFFFFFF.
    const struct {
        const char* name;
        uint32_t first;
        Through th;
        uint32_t frontier;
    } cases[] = {
        {"nothing confirmed from tick 0", 0, {0, 0}, 0},
        {"first tick unconfirmed", 10, {10, 40}, 9},
        {"the slower seat ends it", 10, {41, 15}, 14},
        {"at most 128 ticks ahead", 10, {0xFFFFFFFFu, 0xFFFFFFFFu}, 137},
        {"the tick count wraps", 0xFFFFFFF0u, {0xFFFFFFFFu, 0xFFFFFFFFu}, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        const Through th = c.th;
        EXPECT_EQ(rb_confirmed_frontier(c.first, 2, confirmed, &th), c.frontier) << c.name;
    }
    // Seat 1 has limit 0 and would hold the frontier at 9 if it were asked, so the result 30 shows
    // that the seat count is respected.
    const Through one{31, 0};
    EXPECT_EQ(rb_confirmed_frontier(10, 1, confirmed, &one), 30u) << "one seat";
}

TEST(RbProto, TipHoldCommitDecision) {
    // A hold at tick 100 (runway 24, slack 2) with nothing held and the peer not ahead.
    RbTipHoldView base{};
    base.through = 100;
    base.sim = 102;
    base.remote_tip = 100;
    base.runway = 24;
    base.slack = 2;
    base.until = 124;
    base.quiet_started = true;
    struct Case {
        const char* name;
        void (*tweak)(RbTipHoldView*);
        RbTipHoldAction action;
        RbTipHoldWhy why;
        RbTipHoldDefer defer;
        const char* cap;
    };
    // Quiet for 150 ms commits. Otherwise the cap depends on what holds the tip: 250 ms for
    // nothing, 400 ms for a peer ahead with a correction pending, 500 ms for a remote button and
    // 2000 ms for a local one. A peer just ahead still defers at 260 ms, past the plain cap.
    // Deferring also clears the quiet window, so it has to run again in full.
    const Case cases[] = {
        {"quiet window passed", [](RbTipHoldView* v) { v->quiet_ms = 150; v->elapsed_ms = 160; }, RB_HOLD_COMMIT,
         RB_HOLD_WHY_QUIET, RB_DEFER_NONE, nullptr},
        {"quiet window running", [](RbTipHoldView* v) { v->quiet_ms = 149; v->elapsed_ms = 160; }, RB_HOLD_WAIT,
         RB_HOLD_WHY_NONE, RB_DEFER_NONE, nullptr},
        {"quiet starts", [](RbTipHoldView* v) { v->quiet_started = false; }, RB_HOLD_QUIET_START, RB_HOLD_WHY_NONE,
         RB_DEFER_NONE, nullptr},
        {"sim short of tip + slack", [](RbTipHoldView* v) { v->sim = 101; v->quiet_ms = 500; }, RB_HOLD_QUIET_CLEAR,
         RB_HOLD_WHY_NONE, RB_DEFER_NONE, nullptr},
        {"remote button held: deferred", [](RbTipHoldView* v) { v->held_remote = true; v->elapsed_ms = 499; },
         RB_HOLD_QUIET_CLEAR, RB_HOLD_WHY_NONE, RB_DEFER_SAFETY, nullptr},
        {"remote button held: 500 ms cap", [](RbTipHoldView* v) { v->held_remote = true; v->elapsed_ms = 500; },
         RB_HOLD_COMMIT, RB_HOLD_WHY_CAP, RB_DEFER_NONE, "REMOTE-HELD"},
        {"local button held: deferred", [](RbTipHoldView* v) { v->held_local = true; v->elapsed_ms = 1999; },
         RB_HOLD_QUIET_CLEAR, RB_HOLD_WHY_NONE, RB_DEFER_SAFETY, nullptr},
        {"local button held: 2000 ms cap", [](RbTipHoldView* v) { v->held_local = true; v->elapsed_ms = 2000; },
         RB_HOLD_COMMIT, RB_HOLD_WHY_CAP, RB_DEFER_NONE, "ABSOLUTE"},
        {"peer 30 ahead, correction pending", [](RbTipHoldView* v) { v->remote_tip = 130; v->rereplay_pending = true;
                                                                       // 130 is 30 ticks past the tip and beyond the runway
                                                                       // of 24. Together with the owed correction this
                                                                       // makes it a race, which outlasts the 250 ms cap and
                                                                       // here still waits at 300 ms.
                                                                       v->elapsed_ms = 300; },
         RB_HOLD_QUIET_CLEAR, RB_HOLD_WHY_NONE, RB_DEFER_RACE, nullptr},
        {"peer 30 ahead at 400 ms", [](RbTipHoldView* v) { v->remote_tip = 130; v->rereplay_pending = true;
                                                             v->elapsed_ms = 400; },
         RB_HOLD_COMMIT, RB_HOLD_WHY_CAP, RB_DEFER_NONE, "DEFER-PEER"},
        {"peer just ahead", [](RbTipHoldView* v) { v->remote_tip = 105; v->elapsed_ms = 260; }, RB_HOLD_QUIET_CLEAR,
         RB_HOLD_WHY_NONE, RB_DEFER_PEER_BARE, nullptr},
        {"nothing holds it at 250 ms", [](RbTipHoldView* v) { v->sim = 101; v->elapsed_ms = 250; }, RB_HOLD_COMMIT,
         RB_HOLD_WHY_CAP, RB_DEFER_NONE, "SAFETY"},
        {"two corrections absorbed in 100 ms", [](RbTipHoldView* v) { v->coalesce_n = 2; v->elapsed_ms = 100;
                                                                        // Sim 101 is short of tip plus slack, so the quiet
                                                                        // rule cannot fire and 100 ms is below each time
                                                                        // cap. The commit can then come just from the two
                                                                        // absorbed corrections.
                                                                        v->sim = 101; },
         RB_HOLD_COMMIT, RB_HOLD_WHY_THRASH, RB_DEFER_NONE, nullptr},
        {"played past the runway", [](RbTipHoldView* v) { v->sim = 125; v->quiet_started = false; }, RB_HOLD_COMMIT,
         RB_HOLD_WHY_DEADLINE, RB_DEFER_NONE, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row keeps one tweak from carrying over into the next.
        RbTipHoldView v = base;
        c.tweak(&v);
        const RbTipHoldDecision d = rb_tip_hold_decide(&v);
        EXPECT_EQ(d.action, c.action) << c.name;
        EXPECT_EQ(d.why, c.why) << c.name;
        EXPECT_EQ(d.defer, c.defer) << c.name;
        // Null marks rows that end without a cap; for them the text is not compared.
        if (c.cap) {
            EXPECT_STREQ(d.cap, c.cap) << c.name;
        }
    }
}

// A correction of our own span while its tip (100) is held: live play ran some ticks past it.
TEST(RbProto, HeldTipTakesCorrectionsIntoItsSpan) {
    // Stands for the seal limit: a span may end at 110 but not at 111. The unused first argument
    // is the user pointer, which is why the call below can pass null.
    const auto cap_at_110 = [](void*, uint32_t to) { return to <= 110; };
    // The wanted end is the later of the mismatch and the last tick that ran. Mismatch 102 with
    // 106 run gives 106; mismatch 99 with 104 run gives 104, since those live ticks were played on
    // the wrong input. If neither passes the tip of 100, nothing is owed. The wanted end is
    // reported even when it exceeds the cap.
    const struct {
        const char* name;
        uint32_t mismatch, ran;
        RbHoldExtendAction action;
        uint32_t want;
    } cases[] = {
        {"parked at the tip, correction inside the span: only absorbed", 98, 100, RB_HOLD_EXT_ABSORB, 100},
        {"correction past the tip: grows to it, re-replay owed", 103, 101, RB_HOLD_EXT_DEFER, 103},
        {"live play ran further: grows over what ran", 102, 106, RB_HOLD_EXT_DEFER, 106},
        {"correction inside the span after live ticks: those are replayed", 99, 104, RB_HOLD_EXT_DEFER, 104},
        {"seal span would exceed its cap", 111, 105, RB_HOLD_EXT_SPAN_CAP, 111},
        {"at the cap exactly", 110, 108, RB_HOLD_EXT_DEFER, 110},
    };
    for (const auto& c : cases) {
        const RbHoldExtendDecision d = rb_hold_extend_decide(100, c.mismatch, c.ran, cap_at_110, nullptr);
        EXPECT_EQ(d.action, c.action) << c.name;
        EXPECT_EQ(d.want, c.want) << c.name;
    }
    // Without the callback no growth can be approved, so the answer is the cap, although 103 would
    // fit the limit used above.
    EXPECT_EQ(rb_hold_extend_decide(100, 103, 101, nullptr, nullptr).action, RB_HOLD_EXT_SPAN_CAP) << "no controller";
}

TEST(RbProto, HeldTipYieldsOnlyToAnotherSeatsCorrection) {
    // The first argument is the seat the new correction blames, the second the seat the held
    // episode corrected. Yielding needs both known and different, so -1 on either side means wait.
    EXPECT_FALSE(rb_hold_yields_to_seat(1, 1)) << "the seat the episode corrected: wait";
    EXPECT_FALSE(rb_hold_yields_to_seat(-1, 1)) << "no seat to blame (a digest fork)";
    EXPECT_FALSE(rb_hold_yields_to_seat(0, -1)) << "the episode blamed no seat";
    EXPECT_TRUE(rb_hold_yields_to_seat(0, 1));
}

// The re-replay a hold at 100 owes, its span grown to 110. Seat 1's sealed rows hold its button
// of the tip (0xffef) through 104 and change at 105; seat 0 is ours.
TEST(RbProto, DeferredRereplayStartsAfterTheLastRightTick) {
    struct Rows {
        uint32_t change, missing;
    };
    // Returns 1 with buttons and flags filled in, or 0 with both outputs left alone. Seat 0 has no
    // rows here, so the plan has to skip the local seat and not take its absence for a gap. A
    // `missing` of 0 hides no tick that these cases use.
    const auto sealed = [](const void* u, uint32_t seat, uint32_t tick, uint16_t* b, uint8_t* f) -> int {
        const Rows* r = static_cast<const Rows*>(u);
        if (seat != 1 || tick == r->missing) return 0;
        *b = tick >= r->change ? 0xffff : 0xffef;
        *f = 2;
        return 1;
    };
    // The run starts after the tip and lasts while the sealed rows equal the tip's row, ending at
    // the first change, gap or recorded mismatch. With a change at 105 and mismatch 108 the first
    // bad tick is 105; with mismatch 104 it is 104. No row at the tip means nothing to compare
    // with, so 101. A parked machine ran nothing past the tip and prefers 101 even though 105 is
    // the first bad tick. Without a start it is target + 1 = 111.
    const struct {
        const char* name;
        uint32_t from, mismatch;
        bool parked;
        Rows rows;
        uint32_t first_bad, prefer;
    } cases[] = {
        {"correction beyond the span: from the tick after the tip", 100, 115, false, {105, 0}, 101, 101},
        {"correction inside the span, rows unchanged up to it", 100, 104, false, {105, 0}, 104, 104},
        {"rows change before the correction: from the change", 100, 108, false, {105, 0}, 105, 105},
        {"no sealed row at the tip: from the tick after it", 100, 108, false, {105, 100}, 101, 101},
        {"a missing row ends the run", 100, 108, false, {109, 103}, 103, 103},
        {"no correction recorded", 100, 0, false, {105, 0}, 101, 101},
        {"parked at the tip: right after it", 100, 108, true, {105, 0}, 105, 101},
        {"no start recorded: from the target", 0, 0, false, {105, 0}, 111, 111},
    };
    for (const auto& c : cases) {
        RbRereplayFlushView v{};
        v.from = c.from;
        v.target = 110;
        v.mismatch = c.mismatch;
        v.parked = c.parked;
        v.seats = 2;
        v.local_seat = 0;
        v.user = &c.rows;
        v.sealed = sealed;
        const RbRereplayFlushPlan p = rb_rereplay_flush_plan(&v);
        EXPECT_EQ(p.first_bad, c.first_bad) << c.name;
        EXPECT_EQ(p.prefer, c.prefer) << c.name;
    }
}

TEST(RbProto, KeepLiveOnlyWhereTheMachineStandsAtTheAuditedTick) {
    // Keeping the live machine instead of reloading needs a valid audit of this very tick, equal
    // core values, and a sim that is either one past the tick or still on it with no advance owed.
    // At 103 live play has run on, so the audited state is no longer the one that stands here.
    const struct {
        const char* name;
        bool valid;
        uint32_t audit_sim, audit_core, live_core, tick, sim;
        bool needs_advance, keep;
    } cases[] = {
        {"the tick after the audited one is next", true, 100, 0xabc, 0xabc, 100, 101, false, true},
        {"still at the audited tick, not advanced yet", true, 100, 0xabc, 0xabc, 100, 100, false, true},
        {"at the tick but owed an advance", true, 100, 0xabc, 0xabc, 100, 100, true, false},
        {"live play moved on", true, 100, 0xabc, 0xabc, 100, 103, false, false},
        {"the machine differs from the audit", true, 100, 0xabc, 0xabd, 100, 101, false, false},
        {"the audit is of another tick", true, 99, 0xabc, 0xabc, 100, 101, false, false},
        {"no audit", false, 100, 0xabc, 0xabc, 100, 101, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rb_keep_live_ok(c.valid, c.audit_sim, c.audit_core, c.live_core, c.tick, c.sim, c.needs_advance), c.keep)
            << c.name;
}

TEST(RbProto, ExtendedSpanStopsAtFrontierSealCapAndReplayEnd) {
    // The limit is the lowest of the frontier, the cap and the last row of a 24-row seal, 33 + 23
    // = 56. A result not past the target becomes 0, meaning no extension. The frontier 0xFFFFFFFF
    // is what 0 - 1 gives, so it must be rejected; taken as a number it would extend the span to
    // the cap of 50.
    const struct {
        const char* name;
        uint32_t target, frontier, seal_base, cap, limit;
    } cases[] = {
        {"grows to the frontier", 40, 45, 33, 50, 45},
        {"at most 24 sealed rows", 40, 70, 33, 90, 56},
        {"never past the catch-up cap", 40, 45, 33, 43, 43},
        {"frontier not past the target", 40, 40, 33, 50, 0},
        {"span already full", 56, 60, 33, 90, 0},
        {"wrapped frontier", 40, 0xFFFFFFFFu, 33, 50, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rb_extend_limit(c.target, c.frontier, c.seal_base, c.cap), c.limit) << c.name;
}

TEST(RbProto, RereplayLoadsTheNewestSnapshotBeforeTheWrongTick) {
    struct Ring {
        std::set<uint32_t> ticks;
    };
    const auto has = [](const void* u, uint32_t t) { return int(static_cast<const Ring*>(u)->ticks.count(t)); };
    // Finds the newest tick at or below t: upper_bound gives the first one above it, and the step
    // back lands on the answer.
    const auto newest = [](const void* u, uint32_t t) -> uint32_t {
        const auto& s = static_cast<const Ring*>(u)->ticks;
        auto it = s.upper_bound(t);
        // Equality with begin covers both an empty ring and one whose ticks all lie above t.
        // Stepping back from begin would be undefined, so 0 is returned for "none".
        return it == s.begin() ? 0 : *--it;
    };
    // For wrong tick 50 the ideal snapshot is 49, and `has_prefer` tells whether that one was
    // found. The episode's load at 40 is the floor: a lone snapshot at 38 is passed over and 40 is
    // used. A pin helps between load and tick, as 45 does, but not past the tick. Prefer 0 means
    // no tick is named, so the load itself is what was asked for.
    const struct {
        const char* name;
        std::set<uint32_t> ring;
        bool pin_valid;
        uint32_t pin_tick, prefer, load;
        bool has_prefer;
    } cases[] = {
        {"the tick before it", {40, 44, 49}, false, 0, 50, 49, true},
        {"the newest older one", {40, 44}, false, 0, 50, 44, false},
        {"the episode's load", {40}, false, 0, 50, 40, false},
        {"a snapshot below the load never", {38}, false, 0, 50, 40, false},
        {"the pin between load and tick", {}, true, 45, 50, 45, false},
        {"not a pin past the tick", {}, true, 52, 50, 40, false},
        {"a wrong tick at the load replays from it", {40}, false, 0, 40, 40, true},
        {"no tick: from the load", {40, 44}, false, 0, 0, 40, true},
    };
    for (const auto& c : cases) {
        Ring r{c.ring};
        const RbRereplayView v{&r, has, newest, 40, c.pin_valid, c.pin_tick};
        // Starts as the opposite of the expected value, so a call that forgets to write the flag
        // fails the row.
        bool has_prefer = !c.has_prefer;
        EXPECT_EQ(rb_rereplay_load(&v, c.prefer, &has_prefer), c.load) << c.name;
        EXPECT_EQ(has_prefer, c.has_prefer) << c.name;
    }
}

TEST(RbProto, PeerCommitIsNewsOncePerEpochAndTick) {
    EXPECT_FALSE(rb_peer_commit_news(0, 0, 16, 0)) << "tick 0 commits nothing";
    // The first pair is what was last seen, the second what has just arrived. With nothing seen
    // yet, a non-zero tick counts as news.
    EXPECT_TRUE(rb_peer_commit_news(0, 0, 16, 40));
    EXPECT_FALSE(rb_peer_commit_news(16, 40, 16, 40)) << "a repeat";
    // Commit ticks within an epoch move forward, so a lower one is a late message and must not
    // take back what was already learned.
    EXPECT_FALSE(rb_peer_commit_news(16, 40, 16, 38)) << "lower, same epoch";
    EXPECT_TRUE(rb_peer_commit_news(16, 40, 16, 44));
    // Tick 30 is below 40 but belongs to epoch 25, so ticks are compared within one epoch and not
    // across two.
    EXPECT_TRUE(rb_peer_commit_news(16, 40, 25, 30)) << "another epoch";
}

TEST(RbProto, PeerCommitBelowOurExtensionAbandonsIt) {
    // Our span was extended from 40 to 46 (POST at 46 once sent).
    const struct {
        const char* name;
        RbAbandonView v;
        RbAbandonAction want;
    } cases[] = {
        {"no commit", {false, 46, 40, true, 46, 0, false}, RB_ABANDON_NONE},
        {"not extended", {false, 46, 0, true, 46, 40, false}, RB_ABANDON_NONE},
        {"peer committed the old target", {false, 46, 40, false, 0, 40, false}, RB_ABANDON_REALIGN},
        {"peer committed inside the extension", {false, 46, 40, true, 46, 43, false}, RB_ABANDON_REALIGN},
        {"peer followed to the tip", {false, 46, 40, true, 46, 46, false}, RB_ABANDON_NONE},
        {"peer committed below the extension", {false, 46, 40, false, 0, 38, false}, RB_ABANDON_NONE},
        {"held, peer left the episode", {true, 46, 0, true, 46, 46, false}, RB_ABANDON_FINALIZE},
        {"held, peer lower without extension", {true, 46, 0, true, 46, 44, false}, RB_ABANDON_NONE},
        {"held with an extension: clamp", {true, 46, 40, true, 46, 42, false}, RB_ABANDON_HOLD_CLAMP},
        {"held, peer beyond the tip", {true, 46, 40, true, 46, 50, false}, RB_ABANDON_NONE},
        // The peer's commit can come before this peer acted on its own matched POSTs: it acts first.
        {"held undecided, peer left the episode", {true, 46, 0, true, 46, 46, true}, RB_ABANDON_DECIDE},
        {"held undecided, peer beyond the tip", {true, 46, 0, true, 46, 50, true}, RB_ABANDON_DECIDE},
        {"held undecided, peer lower", {true, 46, 0, true, 46, 44, true}, RB_ABANDON_NONE},
        {"held undecided with an extension: clamp", {true, 46, 40, true, 46, 42, true}, RB_ABANDON_HOLD_CLAMP},
    };
    for (const auto& c : cases) EXPECT_EQ(rb_abandon_decide(&c.v), c.want) << c.name;
}

// A session input becomes a confirmed history row only when it is flagged and carries the whole
// pad; its sticks are normalised like every decoded pad.
TEST(RbProto, SessionInputBecomesAConfirmedRow) {
    // Sticks are stored as the byte minus 128. Offsets up to 23 snap to the centre: 105 gives -23
    // and 151 gives +23, both 0, while 104 and 152 give -24 and +24 and are kept. A digital pad
    // has its stick bytes ignored, so even 0x00 and 0xFF come out centred.
    const struct {
        const char* name;
        uint16_t len;
        uint8_t valid;
        uint8_t sx, sy, analog;
        int ok;
        int8_t want_x, want_y;
    } cases[] = {
        {"analog pad, sticks kept", 8, 1, 0x20, 0xF0, 1, 1, 0x20 - 128, 0xF0 - 128},
        {"analog pad near the centre snaps", 8, 1, 105, 151, 1, 1, 0, 0},
        {"analog pad just outside the dead zone", 8, 1, 104, 152, 1, 1, 104 - 128, 152 - 128},
        {"digital pad centres its sticks", 8, 1, 0x00, 0xFF, 0, 1, 0, 0},
        {"seven bytes are not a pad", 7, 1, 0x20, 0x20, 1, 0, 0, 0},
        {"the delay prefix (unflagged) is not an input", 8, 0, 0x20, 0x20, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        RNetInput in{};
        in.len = c.len;
        in.valid = c.valid;
        // Buttons travel low byte first, so 0xEF followed by 0xFF is read as 0xFFEF. Bytes 4 and 5
        // stay zero, and byte 6 carries the analog flag that decides whether the sticks count.
        in.payload[0] = 0xEF;
        in.payload[1] = 0xFF;
        in.payload[2] = c.sx;
        in.payload[3] = c.sy;
        in.payload[6] = c.analog;
        RbeInputFrame f{};
        // An old tick in the row makes a partial write visible when the input is rejected.
        f.tick = 999;
        ASSERT_EQ(rb_input_row(&in, 77, &f), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(f.tick, 999u) << c.name << ": untouched";
            continue;
        }
        // The tick comes from the argument, not from the input, so the caller is responsible for
        // passing the tick this input belongs to.
        EXPECT_EQ(f.tick, 77u) << c.name;
        EXPECT_EQ(f.buttons, 0xFFEF) << c.name;
        EXPECT_EQ(f.stick_x, c.want_x) << c.name;
        EXPECT_EQ(f.stick_y, c.want_y) << c.name;
        EXPECT_EQ(f.analog, c.analog) << c.name;
        // Present and not predicted together mark the row as confirmed.
        EXPECT_EQ(f.present, 1) << c.name;
        EXPECT_EQ(f.predicted, 0) << c.name;
    }
}

// A replay reads the rows of load + 1 on: a load more than 128 ticks behind the newest row
// finds the first of them overwritten, and the guard must say so exactly then.
TEST(RbProto, ReplayFromALoadPastTheHistoryWindowIsRefused) {
    // The history keeps 128 rows per seat. With the newest at 300 these are 173..300, so load 172
    // still finds its first row 173, while load 171 needs 172, which is gone. `first` and `last`
    // bound the lost rows: load 100 lacks 101..172. A row promoted to 302 moves the window to
    // 175..302 and turns load 173 from fine into refused.
    const struct {
        const char* name;
        uint32_t newest;  // the newest row admitted for both seats (0: none)
        uint32_t ahead;   // one row of seat 1 promoted past it (0: none)
        uint32_t load;
        bool aged;
        uint32_t first, last;
    } cases[] = {
        {"127 behind", 300, 0, 173, false, 0, 0},
        {"128 behind", 300, 0, 172, false, 0, 0},
        {"129 behind", 300, 0, 171, true, 172, 172},
        {"200 behind", 300, 0, 100, true, 101, 172},
        {"a row promoted ahead counts", 300, 302, 173, true, 174, 174},
        {"a load at the newest row", 300, 0, 300, false, 0, 0},
        {"a load past the newest row", 300, 0, 310, false, 0, 0},
        {"early in the match", 90, 0, 0, false, 0, 0},
        {"an empty history", 0, 0, 5, false, 0, 0},
    };
    for (const auto& c : cases) {
        RbeInputHistory ih{};
        rbe_ih_reset(&ih, 2);
        // The test on `newest` leaves the history empty for 0, where the loop would otherwise
        // still admit tick 0. Rows go in from tick 0 upwards, so the old ones are overwritten as
        // they would be in play.
        for (uint32_t t = 0; c.newest && t <= c.newest; ++t)
            for (int seat = 0; seat < 2; ++seat) {
                RbeInputFrame f{};
                f.tick = t;
                // Buttons vary with the tick, so rows that share a slot in the ring do not look
                // alike.
                f.buttons = uint16_t(0xFFFF ^ t);
                f.present = 1;
                ASSERT_EQ(rbe_ih_put(&ih, seat, &f), 1);
            }
        // Promotion adds a single row to seat 1 and leaves 301 empty. The guard must go by the
        // newest row of whichever seat is furthest, not by the last tick both have.
        if (c.ahead) {
            RbeInputFrame f{};
            f.tick = c.ahead;
            f.buttons = 0xFFFF;
            f.present = 1;
            ASSERT_EQ(rbe_ih_promote(&ih, 1, &f), 1);
        }
        uint32_t first = 0, last = 0, newest = 0;
        EXPECT_EQ(rb_replay_rows_aged(&ih, c.load, &first, &last, &newest) != 0, c.aged) << c.name;
        EXPECT_EQ(newest, c.ahead ? c.ahead : c.newest) << c.name;
        if (c.aged) {
            EXPECT_EQ(first, c.first) << c.name;
            EXPECT_EQ(last, c.last) << c.name;
        }
        // The guard says what the history holds: the replay's first row is there exactly when
        // it is not refused (for every seat when nothing was promoted ahead).
        if (c.newest && c.load < c.newest) {
            // Restricted to loads below the newest row: at load 300 the row 301 does not exist
            // yet, so it is absent although nothing has aged out.
            RbeInputFrame f{};
            // With a promoted row the question goes to seat 1, whose slots moved on. Seat 0
            // received nothing past 300, so it could still hold a row that the guard rightly
            // counts as lost.
            const bool held = rbe_ih_get(&ih, c.ahead ? 1 : 0, c.load + 1, &f) == 1;
            EXPECT_EQ(held, !c.aged) << c.name;
        }
    }
    uint32_t first = 7;
    // A missing history is reported as not aged, the outputs may be null, and `first` keeps its
    // value, so a caller must not read the range unless the result is non-zero.
    EXPECT_EQ(rb_replay_rows_aged(nullptr, 0, &first, nullptr, nullptr), 0);
    EXPECT_EQ(first, 7u);
}

}  // namespace
