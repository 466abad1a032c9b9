// The video-media rules driven tick by tick through a small fake of the engine around them:
// the lockstep window after media (release by confirmation streak or at the cap), the desync
// hold and its expiry, the denser snapshot cadence, the begin gates, the heal-loop storm and
// the key-frame bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/switches.h"
#include "netplay/rnet/rnet_proto.h"
#include "netplay/rollback/rb_media.h"
#include "savestate/snap_ring.h"

namespace {

struct Fake {
    uint32_t sim = 0;
    bool media = false;
    // The confirmation watermark follows sim - 1 - lag once that reaches confirm_from; before,
    // it stays where media ended.
    uint32_t confirm_from = 0xFFFFFFFFu;
    uint32_t lag = 0;
    bool mismatch = false;
    bool session = true;
    int32_t lead = 0;
    uint32_t cooldown_until = 0;
    std::vector<std::string> cooldowns, aborts;
    RbeSnapRing* ring = nullptr;
    uint32_t load = 0;
    // The first tick whose digests differ (0: none), episodes opened, fork recoveries cleared.
    uint32_t first_mismatch = 0;
    std::vector<std::pair<uint32_t, int>> begins;
    int recovery_clears = 0;
    std::vector<uint32_t> primed;
    // A verified tip held at `held_through` (0: none) and the commits asked of it.
    uint32_t held_through = 0;
    std::vector<std::string> hold_commits;
};
Fake f;

void probe(RbMediaProbe* out) { *out = RbMediaProbe{0, f.media ? 1 : 0, 0}; }
int has_session() { return f.session; }
uint32_t sim() { return f.sim; }
uint32_t resolved() {
    const uint32_t w = f.sim > f.lag ? f.sim - 1 - f.lag : 0;
    return w >= f.confirm_from ? w : 1000;
}
int pending() { return f.mismatch; }
int32_t lead() { return f.lead; }
void arm(uint32_t ticks, const char* why) {
    f.cooldown_until = std::max(f.cooldown_until, f.sim + ticks);
    f.cooldowns.push_back(why);
}
void clear(const char*) { f.cooldown_until = 0; }
RbeSnapRing* ring() { return f.ring; }
uint32_t integrity() { return 0x1234u; }
uint32_t load() { return f.load; }
void abort_episode(const char* why) { f.aborts.push_back(why); }
int first_mismatch(uint32_t* tick) {
    if (!f.first_mismatch) return 0;
    *tick = f.first_mismatch;
    return 1;
}
void recovery_clear() { ++f.recovery_clears; }
int begin(uint32_t mismatch, int seat) {
    f.begins.push_back({mismatch, seat});
    return 1;
}
void prime(uint32_t tick) { f.primed.push_back(tick); }
int tip_held(uint32_t* through) {
    if (!f.held_through) return 0;
    *through = f.held_through;
    return 1;
}
void commit_hold(const char* why) {
    f.hold_commits.push_back(why);
    f.held_through = 0;
}

class RbMedia : public ::testing::Test {
protected:
    void SetUp() override {
        f = Fake{};
        kv::switch_set(kv::Switch::NetFmvMediaKf, nullptr);
        kv::switch_set(kv::Switch::NetFmvSnapInterval, nullptr);
        RbMediaBinding b{};
        b.has_session = has_session;
        b.sim = sim;
        b.probe = probe;
        b.hc_resolved_through = resolved;
        b.hc_mismatch_pending = pending;
        b.remote_lead = lead;
        b.arm_cooldown = arm;
        b.clear_cooldown = clear;
        b.ring = ring;
        b.bios_checksum = integrity;
        b.entry_pc = integrity;
        b.episode_load = load;
        b.abort_episode = abort_episode;
        b.hc_first_mismatch = first_mismatch;
        b.fork_recovery_clear = recovery_clear;
        b.begin_rewind = begin;
        b.hc_prime_after = prime;
        b.tip_held = tip_held;
        b.commit_tip_hold = commit_hold;
        rb_media_bind(&b);
        rb_media_reset();
    }
    void TearDown() override {
        rb_media_bind(nullptr);
        rb_media_reset();
        if (f.ring) rbe_snap_ring_destroy(f.ring);
        kv::switch_set(kv::Switch::NetFmvMediaKf, nullptr);
        kv::switch_set(kv::Switch::NetFmvSnapInterval, nullptr);
    }
    // Media plays over 900..999 and ends at 1000.
    void play_media() {
        f.media = true;
        for (f.sim = 900; f.sim < 1000; ++f.sim) rb_fmv_tick_settle();
        f.media = false;
        f.sim = 1000;
        rb_fmv_tick_settle();
    }
    RbMediaView view() {
        RbMediaView v{};
        rb_media_view(&v);
        return v;
    }
};

TEST_F(RbMedia, LockstepAfterMediaReleasesByStreakOrAtTheCap) {
    struct Case {
        const char* name;
        uint32_t confirm_from;  // first tick whose digests confirm
        uint32_t lag;           // how far confirmation trails the tick
        bool mismatch;          // the digests part after media
        uint32_t release;       // tick at which the window is released
        bool desync;
        uint32_t invent_from;   // first tick at which inventing is allowed again
    } cases[] = {
        // Confirmed at once: released at the lockstep minimum, then the unlock grace.
        {"confirmed", 1000, 0, false, 1180, false, 1244},
        // Confirmation a round trip behind the tick still counts.
        {"lagging", 1000, 8, false, 1180, false, 1244},
        // Nothing confirmed until 1250: the window extends tick by tick until then.
        {"late", 1250, 0, false, 1251, false, 1315},
        // Never: released at the cap into the desync hold, which expires 600 ticks on.
        {"never", 0xFFFFFFFFu, 0, false, 1300, true, 1900},
        // Digests that differ keep the streak at 0 however far confirmation got.
        {"parted", 1000, 0, true, 1300, true, 1900},
    };
    for (const Case& c : cases) {
        SetUp();
        f.confirm_from = c.confirm_from;
        f.lag = c.lag;
        f.mismatch = c.mismatch;
        play_media();
        EXPECT_EQ(view().media_end, 1000u) << c.name;
        EXPECT_EQ(view().settle_until, 1024u) << c.name;
        uint32_t released = 0, invent_from = 0;
        for (f.sim = 1001; f.sim < 2100 && !invent_from; ++f.sim) {
            const int window = rb_in_fmv_lockstep_window();
            if (!released && view().released) released = f.sim;
            if (!window) invent_from = f.sim;
            if (f.sim < 1180) {
                ASSERT_TRUE(window) << c.name << " sim " << f.sim;
            }
        }
        EXPECT_EQ(released, c.release) << c.name;
        EXPECT_EQ(invent_from, c.invent_from) << c.name;
        if (c.desync) {
            ASSERT_EQ(f.cooldowns.size(), 1u) << c.name;
            EXPECT_EQ(f.cooldowns[0], "FMV lockstep MAX unmatched (cores never confirmed)");
            EXPECT_FALSE(psx_netplay_rb_fmv_desync_hold()) << "the hold expired";
        } else {
            EXPECT_TRUE(f.cooldowns.empty()) << c.name;
        }
        TearDown();
    }
}

// Media that starts while a verified tip is held commits the hold at once, on its first tick only.
TEST_F(RbMedia, MediaStartCommitsAHeldTip) {
    f.held_through = 880;
    f.sim = 890;
    rb_fmv_tick_settle();
    EXPECT_TRUE(f.hold_commits.empty()) << "no media yet";
    f.media = true;
    for (f.sim = 900; f.sim < 910; ++f.sim) {
        if (f.sim == 905) f.held_through = 904;  // a later hold while media plays is left alone
        rb_fmv_tick_settle();
    }
    ASSERT_EQ(f.hold_commits.size(), 1u);
    EXPECT_EQ(f.hold_commits[0], "FMV mid TipHold");
    EXPECT_EQ(f.held_through, 904u);
}

// A replay runs ticks again that the windows have tracked: its media start and end are not new.
TEST_F(RbMedia, ReplayedTicksStartNoNewMediaPassage) {
    f.confirm_from = 1000;
    play_media();
    for (f.sim = 1001; f.sim <= 1190; ++f.sim) rb_in_fmv_lockstep_window();
    ASSERT_TRUE(view().released);
    const RbMediaView before = view();
    const size_t primes = f.primed.size();
    // An episode loads 990 (media plays in the loaded state) and replays to the tip.
    for (f.sim = 991; f.sim <= 1190; ++f.sim) {
        f.media = f.sim < 1000;
        rb_in_fmv_lockstep_window();
        rb_media_snap_decide(f.sim);
    }
    EXPECT_TRUE(view().released);
    EXPECT_FALSE(view().was_in_fmv);
    EXPECT_EQ(view().media_end, 1000u);
    EXPECT_EQ(view().lockstep_until, before.lockstep_until);
    EXPECT_GE(view().streak, before.streak);
    EXPECT_EQ(f.primed.size(), primes) << "no digest prime in the middle of the replay";
    // Past the tracked tip the windows follow the machine again.
    f.media = true;
    f.sim = 1191;
    rb_fmv_tick_settle();
    EXPECT_TRUE(view().was_in_fmv);
}

TEST_F(RbMedia, DesyncHoldClearsOnRematchAndSurvivesExpiryUnderPlatformNondet) {
    play_media();
    for (f.sim = 1001; f.sim <= 1300; ++f.sim) rb_in_fmv_lockstep_window();
    ASSERT_TRUE(psx_netplay_rb_fmv_desync_hold());
    EXPECT_EQ(f.cooldown_until, 1900u);
    // Digests agree again from 1400: the hold and the cooldown go.
    f.confirm_from = 1400;
    uint32_t cleared = 0;
    for (f.sim = 1301; f.sim < 1500 && !cleared; ++f.sim) {
        rb_in_fmv_lockstep_window();
        if (!psx_netplay_rb_fmv_desync_hold()) cleared = f.sim;
    }
    EXPECT_EQ(cleared, 1401u);
    EXPECT_EQ(f.cooldown_until, 0u);

    // Platform non-determinism keeps the hold past 600 ticks; a synchronised load clears both.
    rb_post_fmv_platform_nondet_enter(1500, 1501, 1510, "test");
    EXPECT_TRUE(view().platform_nondet);
    EXPECT_EQ(view().heal_sticky_until, 1800u);
    f.confirm_from = 0xFFFFFFFFu;
    for (f.sim = 1510; f.sim < 2200; ++f.sim) rb_in_fmv_lockstep_window();
    EXPECT_TRUE(psx_netplay_rb_fmv_desync_hold());
    psx_netplay_rb_clear_fmv_desync_hold("netplay load sync");
    EXPECT_FALSE(psx_netplay_rb_fmv_desync_hold());
    EXPECT_FALSE(view().platform_nondet);
}

TEST_F(RbMedia, HealWindowHoldsInventionOnlyWhileTheRemoteRunsAhead) {
    rb_post_fmv_platform_nondet_enter(0, 500, 480, "test");  // no load: sticky window from the fork
    psx_netplay_rb_clear_fmv_desync_hold("rematch");         // the hold goes, the window stays
    EXPECT_EQ(view().heal_sticky_until, 800u);
    f.sim = 600;
    f.lead = 0;
    EXPECT_FALSE(rb_in_fmv_lockstep_window());
    f.lead = 3;
    EXPECT_TRUE(rb_in_fmv_lockstep_window());
    EXPECT_STREQ(rb_fmv_lockstep_stall_tag(), "heal_sticky");
    f.sim = 800;
    EXPECT_FALSE(rb_in_fmv_lockstep_window());
}

TEST_F(RbMedia, SnapshotsAreDenserDuringAndAfterMedia) {
    struct Case {
        const char* kf;        // PSX_NET_FMV_MEDIA_KF
        const char* interval;  // PSX_NET_FMV_SNAP_INTERVAL
        uint32_t media_iv;
    } cases[] = {{nullptr, nullptr, 2}, {"0", nullptr, 4}, {nullptr, "3", 3}, {nullptr, "17", 4}};
    for (const Case& c : cases) {
        SetUp();
        kv::switch_set(kv::Switch::NetFmvMediaKf, c.kf);
        kv::switch_set(kv::Switch::NetFmvSnapInterval, c.interval);
        f.confirm_from = 1000;
        f.media = true;
        for (f.sim = 900; f.sim < 1000; ++f.sim) {
            const int d = rb_media_snap_decide(f.sim);
            EXPECT_EQ(d, f.sim % c.media_iv ? RB_MEDIA_SNAP_SKIP : RB_MEDIA_SNAP_TAKE) << f.sim;
        }
        f.media = false;
        uint32_t regular = 0;
        for (f.sim = 1000; f.sim < 1400 && !regular; ++f.sim) {
            const int d = rb_media_snap_decide(f.sim);
            if (d == RB_MEDIA_SNAP_REGULAR) regular = f.sim;
            else EXPECT_EQ(d, RB_MEDIA_SNAP_TAKE) << f.sim;
        }
        // Every tick after media keeps a snapshot until the lockstep window (and its grace) is
        // 32 ticks behind, and never past media end + 332.
        EXPECT_EQ(regular, 1276u);
        EXPECT_EQ(rb_fmv_dense_through(), 1275u);
        TearDown();
    }
    // Before any media the regular rule applies.
    SetUp();
    f.sim = 10;
    EXPECT_EQ(rb_media_snap_decide(10), RB_MEDIA_SNAP_REGULAR);
}

TEST_F(RbMedia, BeginGatesFollowTheKeyFrameSwitch) {
    f.ring = rbe_snap_ring_create(8);
    ASSERT_NE(f.ring, nullptr);
    f.confirm_from = 1000;
    play_media();
    // Inside the lockstep window with nothing to heal: refused either way.
    f.sim = 1010;
    EXPECT_EQ(rb_media_begin_refused(1005, 0), 1);
    EXPECT_EQ(rb_media_begin_refused(1005, 1), 0) << "an ownership chain's hop passes the window";
    // Past the window: a load in the media range needs key frames and the load's snapshot.
    for (f.sim = 1010; f.sim < 1250; ++f.sim) rb_in_fmv_lockstep_window();
    ASSERT_FALSE(rb_in_fmv_lockstep_window());
    EXPECT_EQ(rb_media_begin_refused(1249, 0), 0);
    EXPECT_EQ(rb_media_begin_load_refused(1249, 1020, 0), 1) << "no snapshot at the load";
    EXPECT_EQ(rb_media_begin_load_refused(1249, 1020, 1), 0);
    EXPECT_EQ(rb_media_begin_load_refused(1249, 1240, 0), 0) << "outside the media range";
    EXPECT_EQ(rb_media_begin_mark(1249, 1020), 1);
    EXPECT_EQ(psx_netplay_rb_media_kf_busy(), 1);
    rb_media_episode_end();
    EXPECT_EQ(rb_media_begin_mark(1249, 1240), 0);
    EXPECT_EQ(psx_netplay_rb_fmv_episode_unsafe(1020), 0) << "key frames make the range safe";

    kv::switch_set(kv::Switch::NetFmvMediaKf, "0");
    rb_media_reset();
    play_media();
    for (f.sim = 1001; f.sim <= 1300; ++f.sim) rb_in_fmv_lockstep_window();
    f.sim = 1300;
    EXPECT_EQ(rb_media_begin_load_refused(1299, 1020, 1), 1) << "no episode into media without key frames";
    EXPECT_EQ(psx_netplay_rb_fmv_episode_unsafe(1020), 1);
    EXPECT_EQ(rb_media_begin_mark(1299, 1020), 0);
    f.media = true;
    EXPECT_EQ(rb_media_begin_refused(1299, 1), 1) << "no episode into media without key frames";
    EXPECT_EQ(rb_in_fmv_defer_rewind_window(), 1) << "rewinds deferred while media plays";
}

TEST_F(RbMedia, FourthHealOnOneForkIsAStorm) {
    f.confirm_from = 0xFFFFFFFFu;
    play_media();
    f.sim = 1100;  // lockstep not released: heal is eligible
    ASSERT_EQ(rb_post_fmv_heal_eligible(), 1);
    for (int loop = 1; loop <= 4; ++loop) {
        psx_netplay_rb_request_post_fmv_heal_kf();
        ASSERT_TRUE(view().request_heal) << loop;
        uint32_t target = 1099;
        const int ok = rb_media_begin_heal(1090, 1080, &target);
        if (loop <= 3) {
            EXPECT_EQ(ok, 1) << loop;
            EXPECT_EQ(target, 1080u) << "a heal only applies the key frame";
            EXPECT_EQ(view().heal_loop_count, uint32_t(loop));
            EXPECT_TRUE(rb_post_fmv_heal_kf());
            rb_media_episode_end();
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_TRUE(view().platform_nondet);
            EXPECT_EQ(view().platform_keep_tick, 1080u);
            EXPECT_TRUE(psx_netplay_rb_fmv_desync_hold());
            EXPECT_EQ(view().platform_kf_next_sim, 1116u);
            EXPECT_EQ(f.cooldown_until, 1700u);
        }
    }
    // A different fork starts counting again.
    psx_netplay_rb_request_post_fmv_heal_kf();
    uint32_t target = 1200;
    EXPECT_EQ(rb_media_begin_heal(1150, 1140, &target), 1);
    EXPECT_EQ(view().heal_loop_count, 1u);
}

// The host's fork recovery asks for a heal, then picks a key-frame episode or a realignment.
TEST_F(RbMedia, ForkRecoveryTakesAKeyFrameEpisodeWhereverTheForkLies) {
    struct Case {
        const char* name;
        const char* kf;      // PSX_NET_FMV_MEDIA_KF
        bool with_media;     // media played over 900..999
        uint32_t sim;        // when the recovery runs
        bool desync;         // the lockstep was released unmatched (hold from 1300)
        uint32_t fork;
        int can_load_below;  // a snapshot below the fork is held
        int realigned;       // a realignment was asked for this fork already
        int episode;
    } cases[] = {
        // Before media started, found once it ended: the host's key frame mends it.
        {"before media", nullptr, true, 1010, false, 850, 1, 0, 1},
        {"inside media", nullptr, true, 1010, false, 950, 1, 0, 1},
        {"inside media again", nullptr, true, 1010, false, 950, 1, 1, 1},
        {"after media end", nullptr, true, 1100, false, 1050, 1, 0, 1},
        // Nothing below the fork: the realignment's keep-live rule.
        {"aged out", nullptr, true, 1010, false, 850, 0, 0, 0},
        // Back after a realignment: its fork cap goes on.
        {"came back", nullptr, true, 1010, false, 850, 1, 1, 0},
        {"desync hold", nullptr, true, 1400, true, 850, 1, 0, 1},
        // Heal no longer eligible, or never media: a realignment.
        {"released", nullptr, true, 1400, false, 1390, 1, 0, 0},
        {"no media", nullptr, false, 500, false, 480, 1, 0, 0},
        {"key frames off", "0", true, 1010, false, 850, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        kv::switch_set(kv::Switch::NetFmvMediaKf, c.kf);
        f.confirm_from = c.desync ? 0xFFFFFFFFu : 1000;
        if (c.with_media) play_media();
        for (f.sim = c.with_media ? 1001 : 1; f.sim <= c.sim; ++f.sim) rb_in_fmv_lockstep_window();
        f.sim = c.sim;
        EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), c.desync ? 1 : 0) << c.name;
        psx_netplay_rb_request_post_fmv_heal_kf();
        EXPECT_EQ(rb_media_fork_kf_episode(c.fork, c.can_load_below, c.realigned), c.episode) << c.name;
        TearDown();
    }
}

uint8_t* blob_of(size_t n, uint8_t fill) {
    auto* p = static_cast<uint8_t*>(std::malloc(n));
    std::memset(p, fill, n);
    return p;
}

TEST_F(RbMedia, KeyFrameProbeSealAndInstall) {
    f.ring = rbe_snap_ring_create(8);
    ASSERT_NE(f.ring, nullptr);
    ASSERT_EQ(rbe_snap_ring_store(f.ring, 40, blob_of(64, 7), 64), 1);
    f.confirm_from = 0;
    f.media = true;
    f.sim = 41;
    ASSERT_EQ(rb_media_begin_mark(42, 40), 1);
    f.load = 40;
    ASSERT_EQ(psx_netplay_rb_media_kf_busy(), 1);

    std::vector<uint8_t> same(64, 7);
    const uint32_t hash = rnet_checksum(same.data(), same.size());
    struct Probe {
        uint32_t size, hash;
        int match;
    } probes[] = {{64, hash ^ 1u, 0}, {63, hash, 0}, {64, hash, 1}};
    for (const Probe& p : probes) EXPECT_EQ(psx_netplay_rb_media_kf_probe_match(p.size, p.hash), p.match);
    EXPECT_EQ(psx_netplay_rb_media_kf_busy(), 0);
    EXPECT_EQ(rb_media_crc_peer_match_through(), 40u);
    uint32_t size = 0, h = 0;
    ASSERT_EQ(rb_media_crc_lookup(40, &size, &h), 1);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(h, hash);
    // The pin outlives the ring's copy.
    rbe_snap_ring_drop_tick(f.ring, 40);
    size_t n = 0;
    ASSERT_NE(rb_media_kf_pin(40, &n), nullptr);
    EXPECT_EQ(n, 64u);
    rb_media_episode_end();

    // A received key frame that is not a state of this build aborts the episode.
    ASSERT_EQ(rb_media_begin_mark(42, 40), 1);
    std::vector<uint8_t> junk(128, 0xAB);
    EXPECT_EQ(psx_netplay_rb_media_kf_on_ready(junk.data(), junk.size()), 1);
    ASSERT_EQ(f.aborts.size(), 1u);
    EXPECT_EQ(f.aborts[0], "MEDIA-KF install integrity reject");
    EXPECT_EQ(rb_media_kf_ready(), 0);
    // Without a blob the local snapshot becomes the key frame.
    EXPECT_EQ(psx_netplay_rb_media_kf_on_ready(nullptr, 0), 1);
    EXPECT_EQ(rb_media_kf_ready(), 1);
    rb_media_episode_end();
    EXPECT_EQ(psx_netplay_rb_media_kf_on_ready(nullptr, 0), 0) << "only during a key-frame episode";
}

TEST_F(RbMedia, FollowerJoinsKeyFrameEpisodesAsTheBeginAsks) {
    struct Case {
        const char* name;
        const char* kf;    // PSX_NET_FMV_MEDIA_KF
        bool media;        // media plays when the BEGIN comes
        uint32_t sim;      // after media 900..999 (lockstep window until 1180 at least)
        uint32_t mismatch, load, target;
        uint8_t flags;
        const char* refused;  // the refusal's text, or null
        int skip_snap, kf_episode, heal;
    } cases[] = {
        // The initiator's key frame replaces ours, in the lockstep window too; an apply-only
        // span below the fork is a heal while heal is eligible.
        {"heal", nullptr, false, 1050, 1030, 1020, 1020, RB_SYNC_F_MEDIA_KF, nullptr, 1, 1, 1},
        {"kf span", nullptr, false, 1050, 1030, 1020, 1030, RB_SYNC_F_MEDIA_KF, nullptr, 1, 1, 0},
        {"kf in media", nullptr, true, 950, 940, 930, 930, RB_SYNC_F_MEDIA_KF, nullptr, 1, 1, 0},
        // A plain BEGIN is followed on our own snapshot, in our lockstep window too (the
        // initiator's may have closed): only the initiator's flag brings a key frame.
        {"plain lockstep", nullptr, false, 1100, 1090, 1080, 1092, 0, nullptr, 0, 0, 0},
        {"plain in range", nullptr, false, 1400, 1010, 1008, 1012, 0, nullptr, 0, 0, 0},
        {"plain outside", nullptr, false, 1400, 1390, 1380, 1392, 0, nullptr, 0, 0, 0},
        // Key frames off here: the lockstep window and what needs a key frame are refused.
        {"off lockstep", "0", false, 1100, 1090, 1080, 1092, 0, "epoch=8 load=1080 \xE2\x80\x94 FMV lockstep", 0, 0, 0},
        {"off flag", "0", false, 1400, 1390, 1380, 1392, RB_SYNC_F_MEDIA_KF,
         "epoch=8 \xE2\x80\x94 MEDIA-KF disabled but peer requested media episode", 0, 0, 0},
        {"off range", "0", false, 1400, 1010, 1008, 1012, 0,
         "epoch=8 load=1008 mismatch=1010 \xE2\x80\x94 FMV media-range (lo=900 hi=1000 settle_until=1024)", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        kv::switch_set(kv::Switch::NetFmvMediaKf, c.kf);
        f.confirm_from = 1000;
        play_media();
        for (f.sim = 1001; f.sim <= c.sim; ++f.sim) rb_in_fmv_lockstep_window();
        f.sim = c.sim;
        f.media = c.media;
        char why[192] = {0};
        const int refused = rb_media_follow_refused(8, c.mismatch, c.load, c.flags, why, sizeof why);
        EXPECT_EQ(refused, c.refused ? 1 : 0) << c.name << ": " << why;
        EXPECT_STREQ(why, c.refused ? c.refused : "") << c.name;
        EXPECT_EQ(rb_media_follow_snap_optional(c.mismatch, c.load, c.flags), c.skip_snap) << c.name;
        if (!refused) {
            EXPECT_EQ(rb_media_follow_mark(c.mismatch, c.load, c.target, c.flags), c.kf_episode) << c.name;
            EXPECT_EQ(psx_netplay_rb_media_kf_busy(), c.kf_episode) << c.name << ": waits for the key frame";
            EXPECT_EQ(rb_post_fmv_heal_kf(), c.heal) << c.name;
            EXPECT_EQ(view().heal_fork_tick, c.heal ? c.mismatch : 0u) << c.name;
        }
        TearDown();
    }
}

TEST_F(RbMedia, VerifiedHealEntersPlatformNondetThenAcceptsTheFork) {
    f.confirm_from = 0xFFFFFFFFu;
    play_media();
    f.sim = 1100;
    psx_netplay_rb_request_post_fmv_heal_kf();
    uint32_t target = 1099;
    ASSERT_EQ(rb_media_begin_heal(1090, 1080, &target), 1);
    // The first heal's tip: divergence after media is taken for the platform's from now on.
    rb_media_heal_resolve_at_tip(1080, 1090, "heal Live", "heal Live past keep");
    EXPECT_FALSE(rb_post_fmv_heal_kf());
    EXPECT_TRUE(view().platform_nondet);
    EXPECT_EQ(view().platform_keep_tick, 1080u);
    EXPECT_EQ(view().heal_sticky_until, 1380u);
    EXPECT_TRUE(psx_netplay_rb_fmv_desync_hold());
    // A later heal verified past the kept tick accepts the fork: no more heals for it.
    f.sim = 1150;
    psx_netplay_rb_request_post_fmv_heal_kf();
    ASSERT_EQ(rb_media_begin_heal(1140, 1130, &target), 1);
    rb_media_heal_resolve_at_tip(1130, 1140, "heal Live", "heal Live past keep");
    EXPECT_FALSE(view().platform_nondet);
    EXPECT_FALSE(psx_netplay_rb_fmv_desync_hold());
    EXPECT_EQ(view().heal_sticky_until, 0u);
    EXPECT_EQ(view().platform_accepted_fork, 1140u);
    EXPECT_EQ(f.recovery_clears, 1);
    ASSERT_FALSE(f.primed.empty());
    EXPECT_EQ(f.primed.back(), 1140u) << "evidence up to the fork is set aside";
    psx_netplay_rb_request_post_fmv_heal_kf();
    EXPECT_EQ(rb_media_platform_fork_refuses(1140), 1);
    EXPECT_FALSE(view().request_heal) << "the refusal drops the heal request";
    EXPECT_EQ(rb_media_platform_fork_refuses(1141), 0);
    // Without a heal nothing is resolved.
    rb_media_heal_resolve_at_tip(1200, 1201, "a", "b");
    EXPECT_FALSE(view().platform_nondet);
}

TEST_F(RbMedia, KeyFrameStreamHealsEvery16TicksUntilItsCap) {
    struct Step {
        uint32_t sim, first_mismatch;
        int episode, busy, slot;
        int begun;            // an episode opened (at `at`)
        uint32_t at;
        uint32_t count;       // stale forks counted
    };
    f.confirm_from = 0xFFFFFFFFu;
    play_media();
    f.sim = 1100;
    rb_post_fmv_platform_nondet_enter(1100, 1101, 1100, "test");  // keep tick 1100, heal fork 1101
    const Step steps[] = {
        {1110, 1105, 0, 0, 0, 0, 0, 0},      // before the next stream tick (1116)
        {1116, 0, 0, 0, 0, 0, 0, 0},         // nothing differs: the next check is 16 ticks on
        {1120, 1105, 0, 0, 0, 0, 0, 0},
        {1132, 1105, 1, 0, 0, 0, 0, 0},      // an episode runs
        {1132, 1105, 0, 1, 0, 0, 0, 0},      // a transfer runs
        {1132, 1105, 0, 0, 1, 0, 0, 0},      // only the host streams
        {1132, 1105, 0, 0, 0, 1, 1105, 0},   // a fresh fork is healed where it is
        {1148, 1101, 0, 0, 0, 1, 1148, 1},   // the healed fork still reported: ride the tip
        {1164, 1101, 0, 0, 0, 1, 1164, 2},
        {1180, 1101, 0, 0, 0, 1, 1180, 3},
        {1196, 1101, 0, 0, 0, 1, 1196, 4},
        {1212, 1101, 0, 0, 0, 1, 1212, 5},
        {1228, 1101, 0, 0, 0, 1, 1228, 6},
        {1244, 1101, 0, 0, 0, 0, 0, 0},      // the 7th: accepted as the platform's
        {1260, 1101, 0, 0, 0, 0, 0, 0},      // no stream once accepted
    };
    for (const Step& s : steps) {
        f.sim = s.sim;
        f.first_mismatch = s.first_mismatch;
        f.begins.clear();
        rb_platform_kf_stream_step(s.episode, s.busy, s.slot, 2);
        ASSERT_EQ(int(f.begins.size()), s.begun) << s.sim;
        if (s.begun) {
            EXPECT_EQ(f.begins[0].first, s.at) << s.sim;
            EXPECT_EQ(f.begins[0].second, 1) << "the other seat";
            EXPECT_TRUE(view().request_heal) << s.sim;
        }
        EXPECT_EQ(view().platform_kf_stream_count, s.count) << s.sim;
    }
    EXPECT_EQ(view().platform_accepted_fork, 1244u);
    EXPECT_FALSE(view().platform_nondet);
    EXPECT_FALSE(psx_netplay_rb_fmv_desync_hold());
}

// A fault that comes back at one tick however often the key frame below it is loaded: the
// stream's heal rides to the tip, so the next heal names the tip as its fork while the digests
// still report the old tick; that report is stale too, and the cap accepts it as the platform's.
TEST_F(RbMedia, KeyFrameStreamCapsAFaultThatComesBackBelowTheRiddenTip) {
    f.confirm_from = 0xFFFFFFFFu;
    play_media();
    f.sim = 1100;
    rb_post_fmv_platform_nondet_enter(1100, 1105, 1100, "test");  // the first heal, at the fork
    f.first_mismatch = 1105;
    int heals = 0;
    for (f.sim = 1116; f.sim < 1116 + 20 * 16 && !view().platform_accepted_fork; f.sim += 16) {
        f.begins.clear();
        rb_platform_kf_stream_step(0, 0, 0, 2);
        if (f.begins.empty()) continue;
        ++heals;
        EXPECT_EQ(f.begins[0].first, f.sim) << "rides the tip";
        // The heal is verified at the key frame's tick with the ridden fork.
        rb_post_fmv_platform_nondet_enter(1100, f.begins[0].first, f.sim, "heal");
    }
    EXPECT_EQ(heals, 6);
    EXPECT_EQ(view().platform_accepted_fork, 1116u + 6 * 16);
    EXPECT_FALSE(view().platform_nondet);
}

// An episode's snapshot that turns out to lie in video media: the passage takes the tick in,
// and only a key-frame episode (or tick 0) may go on from it.
TEST_F(RbMedia, EpisodeLoadIntoMediaIsGivenUpUnlessAKeyFrameEpisode) {
    struct Case {
        const char* name;
        bool live_media;   // media already seen on the live timeline (from tick 950)
        bool loaded_media; // the loaded machine plays media
        bool kf_episode;
        uint32_t tick;
        int give_up;
        bool on_line;      // the rewind-defer line is printed
        uint32_t lo, hi;
    } cases[] = {
        {"loaded state plays no media", false, false, false, 500, 0, false, 0, 0},
        {"media first seen by the load", false, true, false, 500, 1, true, 500, 500},
        {"media seen live: the range widens down", true, true, false, 940, 1, false, 940, 950},
        {"a key-frame episode goes on", false, true, true, 500, 0, false, 500, 501},
        {"tick 0 is never given up", false, true, false, 0, 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        rb_media_reset();
        rb_media_episode_end();
        if (c.live_media) {
            f.media = true;
            f.sim = 950;
            rb_fmv_tick_settle();
        }
        f.media = c.loaded_media;
        f.sim = c.tick + 1;
        // (The begin itself sees the media at the tip.)
        if (c.kf_episode) {
            ASSERT_EQ(rb_media_begin_mark(c.tick + 5, c.tick), 1) << c.name;
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(rb_media_episode_load_applied(c.tick), c.give_up) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = std::string("kelvaroth: rb FMV rewind-defer ON (depth24/mdec; media_kf=") +
                                 (c.kf_episode ? "1" : "0") + ")\n";
        EXPECT_EQ(err.find(line) != std::string::npos, c.on_line) << c.name << ": " << err;
        const RbMediaView v = view();
        EXPECT_EQ(v.was_in_fmv, c.loaded_media || c.live_media ? 1 : 0) << c.name;
        EXPECT_EQ(v.media_lo, c.lo) << c.name;
        EXPECT_EQ(v.media_hi, c.hi) << c.name;
    }
}

TEST_F(RbMedia, CrcLogKeepsTheNewest32AndUpdatesInPlace) {
    for (uint32_t t = 1; t <= 40; ++t) rb_media_crc_note(t, 100, t * 3);
    rb_media_crc_note(0, 100, 1);  // tick 0 and empty snapshots are not logged
    rb_media_crc_note(50, 0, 1);
    EXPECT_EQ(view().crc_n, 32u);
    EXPECT_EQ(rb_media_crc_lookup(8, nullptr, nullptr), 0);
    rb_media_crc_note(30, 200, 7);
    uint32_t size = 0, hash = 0;
    ASSERT_EQ(rb_media_crc_lookup(30, &size, &hash), 1);
    EXPECT_EQ(size, 200u);
    EXPECT_EQ(hash, 7u);
    EXPECT_EQ(view().crc_n, 32u);
}

}  // namespace
