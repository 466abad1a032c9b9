// The decision a realignment takes when its fork comes back: the first request realigns
// plainly, a repeat at the same tick caps the next load below the last realign tick, the
// fourth in a row is a storm (no reload, long cooldown), and agreement past the fork clears it.
#include <gtest/gtest.h>

#include <set>

#include "netplay/rollback/rb_abort.h"
#include "netplay/rollback/rb_chain.h"
#include "netplay/rollback/rb_fork.h"

namespace {

TEST(RbFork, RepeatsCapThenStormAndAgreementClears) {
    struct Step {
        uint32_t fork, last_realign;
        int storm, cap_lowered;
        uint32_t cls, cooldown, cap, ceiling;
    } steps[] = {
        {24, 0, 0, 0, 0, 0, 0, 23},     // first: plain realignment below the fork
        {24, 16, 0, 1, 0, 0, 16, 15},   // back again: load below 16 from now on
        {24, 8, 0, 1, 0, 0, 8, 7},      // and again after a load at 8: the cap only goes down
        {24, 8, 1, 0, 2, 600, 8, 7},    // fourth in a row: storm
        {40, 8, 0, 0, 0, 0, 8, 7},      // another fork starts a new streak; the cap stays
        {40, 30, 0, 0, 0, 0, 8, 7},     // a higher last realign never raises the cap
    };
    RbForkState st{};
    int i = 0;
    for (const Step& s : steps) {
        const RbForkDecision d = rb_fork_decide(&st, s.fork, s.last_realign);
        EXPECT_EQ(d.storm, s.storm) << "step " << i;
        EXPECT_EQ(d.cap_lowered, s.cap_lowered) << "step " << i;
        EXPECT_EQ(d.cls, s.cls) << "step " << i;
        EXPECT_EQ(d.cooldown, s.cooldown) << "step " << i;
        EXPECT_EQ(st.cap, s.cap) << "step " << i;
        EXPECT_EQ(rb_fork_load_ceiling(&st, s.fork), s.ceiling) << "step " << i;
        ++i;
    }
    // Agreement below the fork mends nothing; at or past it, cap and streak go.
    EXPECT_EQ(rb_fork_agreed(&st, 39), 0);
    EXPECT_EQ(st.cap, 8u);
    EXPECT_EQ(rb_fork_agreed(&st, 40), 1);
    EXPECT_EQ(st.cap, 0u);
    EXPECT_EQ(rb_fork_load_ceiling(&st, 40), 39u);
    const RbForkDecision again = rb_fork_decide(&st, 40, 30);
    EXPECT_EQ(again.cap_lowered, 0) << "a fresh streak after agreement";
    // Edges: no state, a fork at 0.
    EXPECT_EQ(rb_fork_decide(nullptr, 5, 1).cls, 0u);
    EXPECT_EQ(rb_fork_load_ceiling(nullptr, 0), 0u);
}

// A realignment the engine queued for a fork of its own (a replayed tick that diverged, a
// baseline mismatch: the digests watched none) must still wait for agreement past it; only then
// do the cap and the streak go. Watched from both sides, agreement must pass the later one.
TEST(RbFork, RealignmentForAnEngineForkIsAgreedPastIt) {
    struct Case {
        const char* name;
        int64_t watched, engine, want;
    } cases[] = {
        {"engine fork only", -1, 2180, 2180},
        {"digest fork only", 24, -1, 24},
        {"neither", -1, -1, -1},
        {"digest fork below the engine's", 2170, 2180, 2180},
        {"digest fork above the engine's", 2190, 2180, 2190},
        {"tick 0", -1, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(rb_realign_watch_fork(c.watched, c.engine), c.want) << c.name;

    struct Watch {
        const char* name;
        RbForkState st;
        int64_t want;
    } watches[] = {
        {"nothing set", {0, 0, 0}, -1},
        {"replayed tick diverged above the cap at its load", {2175, 2180, 1}, 2180},
        {"a later abort restarted the streak below the cap", {2328, 2321, 1}, 2328},
        {"cap without a streak", {16, 0, 0}, 16},
        {"streak without a cap", {0, 24, 1}, 24},
    };
    for (const Watch& w : watches) EXPECT_EQ(rb_fork_watch(&w.st), w.want) << w.name;
    EXPECT_EQ(rb_fork_watch(nullptr), -1);

    // The engine's state after a replayed tick diverged at 2180: cap at the load 2175.
    RbForkState st{2175, 0, 0};
    EXPECT_EQ(rb_fork_decide(&st, 2180, 0).storm, 0);
    const int64_t fork = rb_realign_watch_fork(-1, rb_fork_watch(&st));
    ASSERT_EQ(fork, 2180);
    EXPECT_EQ(rb_fork_agreed(&st, uint32_t(fork) - 1), 0) << "not past the diverged tick yet";
    EXPECT_EQ(st.cap, 2175u);
    EXPECT_EQ(rb_fork_agreed(&st, uint32_t(fork)), 1);
    EXPECT_EQ(st.cap, 0u) << "the cap goes once both agree past it";
    EXPECT_EQ(rb_fork_watch(&st), -1);
    EXPECT_EQ(rb_fork_load_ceiling(&st, 2300), 2299u);
}

// Begins refused for want of a snapshot below their mismatch are told once per mismatch: after a
// fork storm the misprediction kept back by the cooldown is retried every tick with nothing held
// below it, and play goes on with one line for it; the next mismatch first tells the count.
TEST(RbFork, RefusalsForWantOfASnapshotAreToldOncePerMismatch) {
    struct Step {
        const char* what;
        uint32_t mismatch;  // RB_REFUSAL_NONE: a begin goes ahead (flush)
        int tell;
        uint32_t summary, summary_mismatch;
    } steps[] = {
        {"first refusal", 2280, 1, 0, 0},
        {"same mismatch, next tick", 2280, 0, 0, 0},
        {"and again", 2280, 0, 0, 0},
        {"another mismatch tells the count first", 2850, 1, 2, 2280},
        {"a begin goes ahead: nothing counted", RB_REFUSAL_NONE, 0, 0, 0},
        {"the old mismatch again is told anew", 2850, 1, 0, 0},
        {"counted", 2850, 0, 0, 0},
        {"a begin goes ahead: the count is told", RB_REFUSAL_NONE, 0, 1, 2850},
        {"tick 0 is a mismatch like any other", 0, 1, 0, 0},
    };
    RbRefusalLog log{RB_REFUSAL_NONE, 0};
    for (const Step& s : steps) {
        if (s.mismatch == RB_REFUSAL_NONE) {
            uint32_t m = 0;
            EXPECT_EQ(rb_refusal_flush(&log, &m), s.summary) << s.what;
            if (s.summary) {
                EXPECT_EQ(m, s.summary_mismatch) << s.what;
            }
            continue;
        }
        const RbRefusalNote n = rb_refusal_note(&log, s.mismatch);
        EXPECT_EQ(n.tell, s.tell) << s.what;
        EXPECT_EQ(n.summary, s.summary) << s.what;
        if (s.summary) {
            EXPECT_EQ(n.summary_mismatch, s.summary_mismatch) << s.what;
        }
    }
    // A hundred refusals of one mismatch: one line, then the next one first tells 99.
    RbRefusalLog many{RB_REFUSAL_NONE, 0};
    int told = 0;
    for (int i = 0; i < 100; ++i) told += rb_refusal_note(&many, 40).tell;
    EXPECT_EQ(told, 1);
    const RbRefusalNote next = rb_refusal_note(&many, 41);
    EXPECT_EQ(next.summary, 99u);
    EXPECT_EQ(next.summary_mismatch, 40u);
    EXPECT_EQ(rb_refusal_note(nullptr, 5).tell, 0);
    EXPECT_EQ(rb_refusal_flush(nullptr, nullptr), 0u);
}

// An episode's load under a fork cap and a NACK floor: chosen below the cap, refused at or
// below the floor (the peer refused that load already) and never at or above the cap.
TEST(RbFork, EpisodeLoadStaysBelowTheCapAndAboveTheNackFloor) {
    struct Case {
        const char* name;
        uint32_t cap, floor, mismatch;
        int found;
        uint32_t load;
        uint32_t limit;
        RbForkLoadVerdict verdict;
    } cases[] = {
        {"no cap, no floor", 0, 0, 40, 1, 32, 40, RB_FORK_LOAD_OK},
        {"cap below the mismatch", 32, 0, 40, 1, 16, 32, RB_FORK_LOAD_OK},
        {"cap above the mismatch", 50, 0, 40, 1, 32, 40, RB_FORK_LOAD_OK},
        {"nothing below the cap", 32, 0, 40, 0, 0, 32, RB_FORK_LOAD_NONE},
        {"a forced load at the cap", 32, 0, 40, 1, 32, 32, RB_FORK_LOAD_AT_CAP},
        {"load at the floor", 0, 16, 40, 1, 16, 40, RB_FORK_LOAD_AT_FLOOR},
        {"load just above the floor", 0, 16, 40, 1, 17, 40, RB_FORK_LOAD_OK},
        {"floor and cap", 32, 24, 40, 1, 24, 32, RB_FORK_LOAD_AT_FLOOR},
    };
    for (const Case& c : cases) {
        const RbForkState st{c.cap, 0, 0};
        EXPECT_EQ(rb_fork_choice_limit(&st, c.mismatch), c.limit) << c.name;
        EXPECT_EQ(rb_fork_load_verdict(&st, c.floor, c.found, c.load), c.verdict) << c.name;
    }
    EXPECT_EQ(rb_fork_choice_limit(nullptr, 40), 40u);
    EXPECT_EQ(rb_fork_load_verdict(nullptr, 0, 1, 7), RB_FORK_LOAD_OK);
}

// A load the peer's digests have moved past is raised to the newest held tick up to the peer's
// resolved tick and the agreed watermark, staying above the NACK floor and below the fork cap.
TEST(RbFork, ZombieLoadIsRaisedToTheNewestHeldTickThePeerResolved) {
    const std::set<uint32_t> held = {16, 20, 24, 28, 31, 32};
    const auto has = [](const void* user, uint32_t t) {
        return static_cast<const std::set<uint32_t>*>(user)->count(t) ? 1 : 0;
    };
    struct Case {
        const char* name;
        uint32_t mismatch, load, peer, agreed, floor, cap;
        int raised;
        uint32_t to;
    } cases[] = {
        {"peer resolved past the load", 40, 16, 30, 39, 0, 0, 1, 28},
        {"peer resolved tick itself held", 40, 16, 31, 39, 0, 0, 1, 31},
        {"peer not past the load", 40, 16, 16, 39, 0, 0, 0, 0},
        {"peer at or past the mismatch", 30, 16, 30, 39, 0, 0, 0, 0},
        {"no mismatch", 0, 16, 30, 39, 0, 0, 0, 0},
        {"nothing held above the load", 40, 16, 19, 39, 0, 0, 0, 0},
        {"fork cap keeps it below", 40, 16, 31, 39, 0, 25, 1, 24},
        {"fork cap just above the load", 40, 16, 31, 39, 0, 17, 0, 0},
        {"NACK floor stops the search", 40, 16, 30, 39, 28, 0, 0, 0},
        {"NACK floor below the found tick", 40, 16, 30, 39, 27, 0, 1, 28},
        {"load at the agreed tick (the peer keeps it)", 40, 32, 36, 32, 0, 0, 0, 0},
        {"raised only up to the agreed tick", 40, 16, 31, 24, 0, 0, 1, 24},
        {"no agreed tick: nothing to refuse", 40, 16, 30, 0, 0, 0, 0, 0},
        {"a media key frame is sent: no watermark bounds it", 40, 16, 31, 0xFFFFFFFFu, 0, 0, 1, 31},
    };
    for (const Case& c : cases) {
        uint32_t out = 0;
        EXPECT_EQ(rb_zombie_load_raise(c.mismatch, c.load, c.peer, c.agreed, c.floor, c.cap, has, &held, &out), c.raised) << c.name;
        if (c.raised) {
            EXPECT_EQ(out, c.to) << c.name;
        }
    }
    uint32_t out = 0;
    EXPECT_EQ(rb_zombie_load_raise(40, 16, 30, 39, 0, 0, nullptr, nullptr, &out), 0);
}

// A replayed tick that differs from the peer's again at the same tick is a storm; another tick
// starts over, and an abort of another kind (not a baseline) ends the streak.
TEST(RbFork, ResimDivergenceTwiceAtOneTickIsAStorm) {
    struct Step {
        const char* reason;
        uint32_t streak, tick;
    } steps[] = {
        {"resim core diverge sim=40 local=1 peer=2", 1, 40},
        {"resim core diverge sim=40 local=3 peer=4", 2, 40},
        {"baseline ext mismatch local=1 peer=2", 2, 40},  // a baseline mismatch keeps it
        {"resim core diverge sim=41 local=1 peer=2", 1, 41},
        {"resim core diverge local=1 peer=2", 2, 41},      // no tick: the same one
        {"post core diverge local=1 peer=2", 0, 0},
        {"resim core diverge sim=41 local=1 peer=2", 1, 41},
        {nullptr, 0, 0},
    };
    RbResimState st{};
    int i = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(rb_resim_note(&st, s.reason), s.streak) << "step " << i;
        EXPECT_EQ(st.tick, s.tick) << "step " << i;
        ++i;
    }
    EXPECT_EQ(rb_resim_note(nullptr, "resim core diverge sim=1"), 0u);
}

// A live fork after a replay diverged: the same fault back (at or before the tick the replay
// named) is replayed again; a later fork, or none diverged, is a realignment's.
TEST(RbFork, LiveForkAtOrBeforeADivergedReplayIsReplayed) {
    struct Case {
        const char* name;
        RbResimState st;
        uint32_t fork;
        int want;
    } cases[] = {
        {"the replay's tick", {40, 1}, 40, 1},
        {"before it: the replay compared late", {40, 1}, 33, 1},
        {"past it: another fork", {40, 1}, 41, 0},
        {"no replay diverged", {0, 0}, 40, 0},
        {"streak ended, tick kept", {40, 0}, 40, 0},
        {"no fork tick", {40, 1}, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(rb_resim_fork_wants_replay(&c.st, c.fork), c.want) << c.name;
    EXPECT_EQ(rb_resim_fork_wants_replay(nullptr, 40), 0);
}

// Which differing digests end a replay: only a tick this replay has run, within its span,
// alone or shared with the peer; a realignment's replay is left to the live divergence check.
TEST(RbFork, ResimEvidenceIsATickThisReplayRan) {
    // Replaying 41..50 from a load at 40, about to run 46.
    const RbResimView replay{1, 0, 40, 50, 46, 0};
    struct Case {
        const char* name;
        RbResimView v;
        uint32_t sim;
        int want;
    } cases[] = {
        {"a replayed tick", replay, 45, 1},
        {"the load itself", replay, 40, 1},
        {"not replayed yet: the undone run's digest", replay, 46, 0},
        {"below the load", replay, 39, 0},
        {"a realignment's replay", {1, 0, 40, 50, 46, 1}, 45, 0},
        {"waiting for the POSTs: the whole span", {0, 1, 40, 50, 51, 0}, 50, 1},
        {"past the target", {0, 1, 40, 50, 51, 0}, 51, 0},
        {"no replay", {0, 0, 40, 50, 46, 0}, 45, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(rb_resim_evidence(&c.v, c.sim), c.want) << c.name;
    EXPECT_EQ(rb_resim_evidence(nullptr, 45), 0);
}

// A replayed tick's divergence: the platform's while a heal runs, a key-frame heal at a new
// fork when one may still be asked, a storm the second time at one tick, else a realignment.
TEST(RbFork, ResimDivergenceRoutesByHealStateAndStreak) {
    const RbResimHeal none{0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        RbResimHeal h;
        uint32_t sim, streak;
        RbResimRoute want;
    } cases[] = {
        {"first, no media", none, 40, 1, RB_RESIM_REALIGN},
        {"second at one tick", none, 40, 2, RB_RESIM_STORM},
        {"heal key frame runs", {1, 0, 1, 0, 0}, 40, 1, RB_RESIM_DURING_HEAL},
        {"platform streamed, even a storm", {0, 1, 0, 0, 0}, 40, 3, RB_RESIM_DURING_HEAL},
        {"heal may mend a new fork", {0, 0, 1, 30, 0}, 40, 1, RB_RESIM_HEAL_ESCALATE},
        {"heal was for this fork", {0, 0, 1, 40, 0}, 40, 1, RB_RESIM_REALIGN},
        {"heals looping", {0, 0, 1, 30, 2}, 40, 1, RB_RESIM_REALIGN},
        {"heal eligible but repeated", {0, 0, 1, 30, 0}, 40, 2, RB_RESIM_STORM},
    };
    for (const Case& c : cases) EXPECT_EQ(rb_resim_route(&c.h, c.sim, c.streak), c.want) << c.name;
    EXPECT_EQ(rb_resim_route(nullptr, 40, 2), RB_RESIM_STORM);
}

// A re-replay that reloaded tick 44 rewrites our digests above it: the peer's digests there are
// dropped unless ours is held already and equal; outside a re-replay nothing is dropped.
TEST(RbFork, ReReplayDropsPeerDigestsAboveItsReload) {
    struct Case {
        const char* name;
        uint32_t prime;
        int active;
        uint32_t sim;
        int have_local;
        uint32_t local, peer;
        int want;
    } cases[] = {
        {"ours not yet rewritten", 44, 1, 45, 0, 0, 7, 1},
        {"ours differs", 44, 1, 45, 1, 6, 7, 1},
        {"ours equal", 44, 1, 45, 1, 7, 7, 0},
        {"the reloaded tick itself", 44, 1, 44, 0, 0, 7, 0},
        {"below it", 44, 1, 30, 1, 6, 7, 0},
        {"no re-replay", 0, 1, 45, 0, 0, 7, 0},
        {"episode over", 44, 0, 45, 1, 6, 7, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rb_resim_ignore_peer(c.prime, c.active, c.sim, c.have_local, c.local, c.peer), c.want) << c.name;
}

// The abort class our own abort sends, by reason and by what came before.
TEST(RbAbort, ClassesFollowTheReasonAndTheMismatchStreak) {
    struct Step {
        const char* reason;
        bool has_tick;
        uint32_t cls, cooldown, streak;
    } steps[] = {
        {"post core diverge local=1 peer=2", true, 0, 0, 0},          // mended at a shared tick
        {"baseline core mismatch local=1 peer=2", true, 1, 24, 1},    // first mismatch
        {"resim core diverge sim=40 local=1 peer=2", true, 2, 48, 2}, // second in a row
        {"episode load into FMV media (load=30)", true, 2, 48, 3},
        {"hc fork sim=24 local=1 peer=2", true, 1, 24, 0},            // plain: the streak ends
        {"baseline av mismatch local=1 peer=2", false, 3, 90, 1},     // nothing to realign to
        {"desync", true, 2, 48, 2},
        {"post av diverge local=1 peer=2", true, 0, 0, 0},
    };
    uint32_t streak = 0;
    int i = 0;
    for (const Step& s : steps) {
        const RbAbortClass c = rb_abort_class(rb_abort_kinds(s.reason), s.has_tick, &streak);
        EXPECT_EQ(c.cls, s.cls) << "step " << i;
        EXPECT_EQ(c.cooldown, s.cooldown) << "step " << i;
        EXPECT_EQ(streak, s.streak) << "step " << i;
        ++i;
    }
    EXPECT_EQ(rb_abort_kinds(nullptr), 0u);
    EXPECT_EQ(rb_abort_kinds("baseline ext mismatch"), uint32_t(RB_ABORT_BASELINE));
}

// What a peer's abort does to our rewind cooldown and mismatch streak.
TEST(RbAbort, PeerAbortArmsTheCooldownOfItsClass) {
    struct Case {
        uint32_t cls;
        bool ours, realigned;
        uint32_t streak_in;
        int clear;
        uint32_t arm, streak_out;
    } cases[] = {
        {0, true, true, 3, 1, 0, 0},     // realigned at a shared tick: all clear
        {1, true, true, 0, 0, 24, 1},
        {2, true, false, 0, 0, 48, 2},   // a repeated mismatch counts as the second at least
        {2, true, true, 4, 0, 48, 5},
        {3, true, false, 1, 0, 90, 2},
        {0, false, true, 2, 1, 0, 0},    // idle, followed
        {2, false, true, 2, 0, 48, 2},   // idle: the streak is not ours to count
        {1, false, true, 0, 0, 24, 0},
        {3, false, false, 0, 0, 90, 0},  // keep-live on the peer holds rewinds back here too
        {2, false, false, 0, 0, 48, 0},
        {1, false, false, 0, 0, 0, 0},   // a plain abort we did not follow changes nothing
        {0, false, false, 5, 0, 0, 5},
    };
    int i = 0;
    for (const Case& c : cases) {
        uint32_t streak = c.streak_in;
        const RbCooldownStep st = rb_peer_abort_cooldown(c.cls, c.ours, c.realigned, &streak);
        EXPECT_EQ(st.clear, c.clear) << "case " << i;
        EXPECT_EQ(st.arm, c.arm) << "case " << i;
        EXPECT_EQ(streak, c.streak_out) << "case " << i;
        ++i;
    }
    // Following the peer's realign tick: below our fork cap; a cap of 1 leaves nothing.
    EXPECT_EQ(rb_honor_walk_from(40, 0), 40u);
    EXPECT_EQ(rb_honor_walk_from(40, 16), 15u);
    EXPECT_EQ(rb_honor_walk_from(10, 16), 10u);
    EXPECT_EQ(rb_honor_walk_from(40, 1), 0u);
    EXPECT_EQ(rb_honor_walk_from(0, 0), 0u);
}

// Following a peer's realign tick: a watermark of ours above it was never shared and goes first;
// otherwise a loaded episode snapshot or live play past the snapshot realigns, else nothing.
// Aborts come three times; only a copy of the one handled before is dropped. The host's abort
// from live play after the peer refused its episode still names that episode.
TEST(RbAbort, PeerAbortCopiesAreDroppedAndALaterRequestIsNot) {
    const RbPeerAbort last{16, 1, 0, 0};
    struct Case {
        const char* name;
        RbPeerAbort m;
        bool repeat;
    } cases[] = {
        {"a copy", {16, 1, 0, 0}, true},
        {"same id, a realignment asked for", {16, 1, 1949, 4}, false},
        {"same id, another class", {16, 3, 0, 0}, false},
        {"same id and tick, a media key frame", {16, 1, 0, 4}, false},
        {"another episode", {24, 1, 0, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(rb_peer_abort_repeat(&last, &c.m), c.repeat) << c.name;
    const RbPeerAbort none{};
    EXPECT_FALSE(rb_peer_abort_repeat(&none, &last)) << "nothing handled yet";
}

TEST(RbAbort, PeerRealignIsHonouredFollowedOrDeclined) {
    struct Case {
        const char* name;
        uint32_t r, snap;
        bool agreed_valid;
        uint32_t agreed;
        bool applied;
        uint32_t live;
        RbHonorAction want;
    } cases[] = {
        {"our watermark above it", 16, 16, true, 30, false, 17, RB_HONOR_ROLLBACK},
        {"... even with our snapshot loaded", 16, 12, true, 30, true, 40, RB_HONOR_ROLLBACK},
        {"watermark at it", 16, 16, true, 16, false, 40, RB_HONOR_LIVE_AHEAD},
        {"stale watermark value", 16, 16, false, 30, false, 40, RB_HONOR_LIVE_AHEAD},
        {"our snapshot loaded", 16, 16, false, 0, true, 17, RB_HONOR_FOLLOW},
        {"live just past the snapshot", 16, 16, false, 0, false, 17, RB_HONOR_DECLINE},
        {"live two past it", 16, 16, false, 0, false, 18, RB_HONOR_LIVE_AHEAD},
        {"nothing held", 16, 0, true, 30, true, 40, RB_HONOR_DECLINE},
        {"no realign tick", 0, 16, true, 30, true, 40, RB_HONOR_DECLINE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rb_honor_decide(c.r, c.snap, c.agreed_valid, c.agreed, c.applied, c.live), c.want) << c.name;
}

// A small ring of held ticks and the ticks whose remote input never came.
struct NackFixture {
    std::set<uint32_t> ring, missing;
    static NackFixture* of(void* c) { return static_cast<NackFixture*>(c); }
    static uint32_t below(void* c, uint32_t at) {
        const auto& r = of(c)->ring;
        auto it = r.upper_bound(at);
        return it == r.begin() ? 0 : *--it;
    }
    static uint32_t above(void* c, uint32_t at) {
        auto it = of(c)->ring.lower_bound(at);
        return it == of(c)->ring.end() ? 0 : *it;
    }
    static uint32_t newest(void* c) { return of(c)->ring.empty() ? 0 : *of(c)->ring.rbegin(); }
    static int has(void* c, uint32_t t) { return of(c)->missing.count(t) ? 0 : 1; }
    RbNackDecision decide(const RbNackView& v) {
        const RbRingView rv{this, below, above, newest};
        return rb_nack_decide(&v, &rv, this, has);
    }
};

TEST(RbAbort, PeerNackLeadsToTheRightFallback) {
    struct Case {
        const char* what;
        std::set<uint32_t> ring, missing;
        RbNackView v;
        RbNackAction action;
        uint32_t demote, realign, hole_end, cls, cooldown;
    } cases[] = {
        {"peer ahead, loaded: realign at the newest held tick at or below its frontier",
         {96, 112, 128}, {}, {100, 120, 0, 130, true, false}, RB_NACK_PEER_AHEAD, 120, 112, 0, 1, 0},
        {"peer ahead, nothing loaded: no rewind", {96, 112}, {}, {100, 120, 0, 130, false, false}, RB_NACK_PEER_AHEAD, 120, 0, 0, 1, 0},
        {"frontier 0 demotes to the tick below the load", {96, 99}, {}, {100, 0, 0, 105, false, false}, RB_NACK_REALIGN, 99, 99, 0, 0, 0},
        {"frontier below the load demotes to it", {80, 90, 99}, {}, {100, 90, 0, 95, true, false}, RB_NACK_REALIGN, 90, 90, 0, 0, 0},
        {"a hole in the peer's input moves the realignment past it",
         {96, 100, 104, 108}, {105, 106, 107}, {101, 0, 0, 110, true, false}, RB_NACK_REALIGN, 100, 108, 107, 0, 0},
        {"hole past every held tick: the newest", {96, 100, 104}, {105, 106, 107}, {101, 0, 0, 110, true, false}, RB_NACK_REALIGN, 100,
         104, 107, 0, 0},
        {"far past the load, nothing loaded: keep live, deep", {144, 149}, {}, {150, 0, 0, 170, false, false},
         RB_NACK_KEEP_LIVE_DEEP, 149, 0, 0, 1, 0},
        {"not past the load, nothing loaded: the peer realigns, we stay", {96}, {}, {100, 0, 0, 100, false, false},
         RB_NACK_KEEP_LIVE_DEMOTE, 96, 0, 0, 0, 0},
        {"nothing held: keep live with a cooldown", {}, {}, {100, 0, 0, 104, true, false}, RB_NACK_KEEP_LIVE_NONE, 99, 0, 0, 1, 24},
        {"load 0: the frontier is the fallback", {8, 12}, {}, {0, 12, 0, 16, true, false}, RB_NACK_REALIGN, 12, 12, 0, 0, 0},
        {"load 0, frontier 0: the newest held tick", {8, 12}, {}, {0, 0, 0, 14, false, false}, RB_NACK_REALIGN, 12, 12, 0, 0, 0},
        {"load 1, frontier 0: no tick to demote to", {0}, {}, {1, 0, 0, 3, false, false}, RB_NACK_KEEP_LIVE_NONE, 0, 0, 0, 1, 24},
    };
    for (const Case& c : cases) {
        NackFixture f{c.ring, c.missing};
        const RbNackDecision d = f.decide(c.v);
        EXPECT_EQ(d.action, c.action) << c.what;
        EXPECT_EQ(d.demote, c.demote) << c.what;
        EXPECT_EQ(d.realign, c.realign) << c.what;
        EXPECT_EQ(d.hole_end, c.hole_end) << c.what;
        EXPECT_EQ(d.cls, c.cls) << c.what;
        EXPECT_EQ(d.cooldown, c.cooldown) << c.what;
    }
    // Peer ahead: the floor rises once per load; the light reopen starts past both ticks.
    NackFixture f{{96, 112}, {}};
    RbNackDecision d = f.decide({100, 120, 0, 110, false, false});
    EXPECT_TRUE(d.floor_raised);
    EXPECT_EQ(d.reopen_mismatch, 121u);
    d = f.decide({100, 120, 100, 130, false, false});
    EXPECT_FALSE(d.floor_raised);
    EXPECT_EQ(d.reopen_mismatch, 130u);
    // Keep-live deep reports the newest held tick below the refused load.
    NackFixture deep{{130, 140, 149}, {}};
    EXPECT_EQ(deep.decide({150, 0, 0, 170, false, false}).soft, 149u);
}

// A heal the peer refused before we loaded it: playing on would leave the states apart, so both
// realign on our key frame of the load at once, while it is held.
TEST(RbAbort, RefusedHealRealignsOnItsLoadAtOnce) {
    struct Case {
        const char* what;
        std::set<uint32_t> ring;
        RbNackView v;
        RbNackAction action;
        bool heal_realign;
        uint32_t realign, cls, cooldown;
    } cases[] = {
        {"heal, nothing loaded: realign at the load", {1936, 1949, 1973}, {1949, 1949, 0, 1974, false, true},
         RB_NACK_PEER_AHEAD, true, 1949, 1, 24},
        {"heal, frontier past the load: still the load", {1936, 1949, 1973}, {1949, 1960, 0, 1974, false, true},
         RB_NACK_PEER_AHEAD, true, 1949, 1, 24},
        {"heal whose load left the ring: keep live as before", {1950, 1973}, {1949, 1949, 0, 1974, false, true},
         RB_NACK_PEER_AHEAD, false, 0, 1, 0},
        {"heal already loaded: realign at the frontier like any loaded episode", {1936, 1949, 1973},
         {1949, 1960, 0, 1974, true, true}, RB_NACK_PEER_AHEAD, false, 1949, 1, 0},
        {"no heal, nothing loaded: keep live, reopen lightly", {1936, 1949, 1973}, {1949, 1949, 0, 1974, false, false},
         RB_NACK_PEER_AHEAD, false, 0, 1, 0},
        {"heal the peer is behind: its own fallback, no heal realignment", {1936, 1949}, {1950, 1940, 0, 1952, false, true},
         RB_NACK_KEEP_LIVE_DEEP, false, 0, 1, 0},
    };
    for (const Case& c : cases) {
        NackFixture f{c.ring, {}};
        const RbNackDecision d = f.decide(c.v);
        EXPECT_EQ(d.action, c.action) << c.what;
        EXPECT_EQ(d.heal_realign, c.heal_realign) << c.what;
        EXPECT_EQ(d.realign, c.realign) << c.what;
        EXPECT_EQ(d.cls, c.cls) << c.what;
        EXPECT_EQ(d.cooldown, c.cooldown) << c.what;
    }
}

TEST(RbAbort, WireHoleEndIsTheLastClosedHole) {
    NackFixture f{{}, {3, 4, 8, 12, 13}};
    EXPECT_EQ(rb_wire_hole_end(0, 10, &f, NackFixture::has), 8u) << "the hole at 12..13 is still open at 10";
    EXPECT_EQ(rb_wire_hole_end(0, 14, &f, NackFixture::has), 13u);
    EXPECT_EQ(rb_wire_hole_end(4, 7, &f, NackFixture::has), 0u) << "no hole after demote";
    EXPECT_EQ(rb_wire_hole_end(10, 10, &f, NackFixture::has), 0u);
    EXPECT_EQ(rb_wire_hole_end(0, 10, &f, nullptr), 0u);
}

// The switches' ranges and the defaults that depend on media and input delay.
TEST(RbChain, ConfigDefaultsAndRanges) {
    struct Case {
        const char *ahead, *hops, *ticks, *sup_t, *sup_ms;
        bool media;
        uint32_t delay;
        RbChainConfig want;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, false, 5, {6, 2, 48, 48, 800}},
        {nullptr, nullptr, nullptr, nullptr, nullptr, true, 10, {9, 1, 8, 48, 800}},  // delay - 1 when larger
        {"12", "0", "512", "0", "0", false, 0, {12, 0, 512, 0, 0}},
        {"0", "65", "513", "257", "5001", false, 0, {6, 2, 48, 48, 800}},  // out of range: the default
        {"", "x", "3y", "-1", "5 ", true, 0, {6, 1, 8, 48, 800}},
    };
    for (const Case& c : cases) {
        const RbChainConfig g = rb_chain_config(c.ahead, c.hops, c.ticks, c.sup_t, c.sup_ms, c.media, c.delay);
        EXPECT_EQ(g.min_ahead, c.want.min_ahead);
        EXPECT_EQ(g.max_hops, c.want.max_hops);
        EXPECT_EQ(g.max_ticks, c.want.max_ticks);
        EXPECT_EQ(g.suppress_ticks, c.want.suppress_ticks);
        EXPECT_EQ(g.suppress_ms, c.want.suppress_ms);
    }
}

// Matched POSTs in a row, as a chain sees them: hold, play on, hop, budget and the quiet window.
TEST(RbChain, HopsUntilTheBudgetThenWaitsOutTheQuietWindow) {
    const RbChainConfig cfg = rb_chain_config(nullptr, nullptr, nullptr, nullptr, nullptr, false, 5);
    struct Step {
        uint32_t tip, frontier;
        uint64_t now;
        RbChainAction want;
        int after;  // 0 nothing, 1 hop taken, 2 chain ended with the window, 3 ended without
    } steps[] = {
        {100, 100, 0, RB_CHAIN_TIP_HOLD, 3},   // nothing confirmed past the tip
        {100, 106, 0, RB_CHAIN_LIVE, 3},       // tip + 6: confirmed ahead, no chain
        {100, 107, 0, RB_CHAIN_HOP, 1},        // tip + 7: first hop
        {107, 130, 10, RB_CHAIN_HOP, 1},       // second hop
        {130, 160, 20, RB_CHAIN_BUDGET, 2},    // the third is over the hop budget (2)
        {140, 170, 30, RB_CHAIN_SUPPRESS, 0},  // inside the window (tip 130 + 48, 800 ms)
        {180, 200, 100, RB_CHAIN_SUPPRESS, 0}, // ticks passed, the time has not
        {181, 200, 900, RB_CHAIN_HOP, 1},      // both passed
    };
    RbChainState st{};
    int i = 0;
    for (const Step& s : steps) {
        const RbChainDecision d = rb_chain_decide(&st, &cfg, s.tip, s.frontier, s.now);
        EXPECT_EQ(d.action, s.want) << "step " << i;
        if (s.after == 1) rb_chain_hop(&st, s.tip);
        if (s.after >= 2) rb_chain_end(&st, &cfg, s.tip, s.now, s.after == 2);
        ++i;
    }
    EXPECT_EQ(st.suppress_until_tip, 0u) << "a window that ran out is gone";
    EXPECT_EQ(st.suppress_until_ms, 0u);
    EXPECT_EQ(st.origin_tip, 181u);
    // Without a hop limit the tick budget still ends the chain.
    const RbChainConfig unlimited = rb_chain_config(nullptr, "0", "20", nullptr, nullptr, false, 0);
    RbChainState u{};
    uint32_t tip = 10, hops = 0;
    while (rb_chain_decide(&u, &unlimited, tip, tip + 8, 0).action == RB_CHAIN_HOP && hops < 100) {
        rb_chain_hop(&u, tip);
        tip += 7;
        ++hops;
    }
    EXPECT_EQ(hops, 3u) << "origin 10: hops at 10, 17, 24; at 31 the chain spans 21 ticks";
    EXPECT_EQ(rb_chain_decide(&u, &unlimited, tip, tip + 8, 0).span, 21u);
    // Windows of 0 arm nothing.
    const RbChainConfig off = rb_chain_config(nullptr, nullptr, nullptr, "0", "0", false, 0);
    RbChainState o{};
    rb_chain_end(&o, &off, 50, 1000, true);
    EXPECT_EQ(rb_chain_decide(&o, &off, 50, 80, 1000).action, RB_CHAIN_HOP);
}

}  // namespace
