// Admission pacing: the wire tick of a guest tick, the delay from the session, timesync debt and
// its pauses, the mispredict debt and its peg rule, the cushion after episodes, the host's auto
// delay, and the wait-or-invent decision for a missing remote input. A fake gate table with a
// settable clock drives it; a session pair on the in-process link answers delay requests.
#include <gtest/gtest.h>

#include <string>

#include "netplay/rollback/rbe_sched.h"
#include "tests/netplay/netplay_test.h"
#include "tests/support/switch_env.h"

namespace {

struct SchedFakeGates {
    uint32_t now = 10000;
    uint32_t rtt = 0;
    int episode = 0, holding = 0, no_invent = 0, media = 0, hold = 0;
    uint32_t episodes = 0;
};
SchedFakeGates g_sf;

RbeSchedGates sched_fake_gates() {
    RbeSchedGates gt{};
    gt.now_ms = [](void*) { return g_sf.now; };
    gt.rtt_ms = [](void*) { return g_sf.rtt; };
    gt.episode_active = [](void*) { return g_sf.episode; };
    gt.tip_holding = [](void*) { return g_sf.holding; };
    gt.lockstep_no_invent = [](void*) { return g_sf.no_invent; };
    gt.media_active = [](void*) { return g_sf.media; };
    gt.pre_admit_hold = [](void*, uint32_t, uint32_t, const char** why) {
        if (g_sf.hold) *why = "boot_dig0_wait";
        return g_sf.hold;
    };
    gt.episode_count = [](void*) { return g_sf.episodes; };
    return gt;
}

class RbSched : public ::testing::Test {
protected:
    int32_t delay = 6, prediction = 3, slot = 0, floor_flag = 0;
    RNetSession* session = nullptr;
    RbeSchedBinding b{};

    void SetUp() override {
        g_sf = SchedFakeGates{};
        rbe_sched_forget_process_state();
        bind();
    }
    void TearDown() override {
        rbe_sched_bind(nullptr);
        rbe_sched_forget_process_state();
    }
    void bind(bool with_floor = false) {
        b = RbeSchedBinding{};
        b.session = &session;
        b.delay = &delay;
        b.prediction = &prediction;
        b.local_slot = &slot;
        b.rollback_floor = with_floor ? &floor_flag : nullptr;
        b.gates = sched_fake_gates();
        rbe_sched_bind(&b);
    }
    static RNetSessionStats stats(uint32_t sim, uint32_t tip) {
        RNetSessionStats st{};
        st.sim_tick = sim;
        st.remote_tip = tip;
        st.remote_lead = int32_t(tip - sim);
        return st;
    }
    // One miss of seat 1 at wire tick `wire` with the remote tip at `tip`: 1 waits.
    static int miss(uint32_t wire, uint32_t tip, const char** why, int plim = 4) {
        const RNetSessionStats st = stats(wire, tip);
        return rbe_sched_on_remote_miss(1, wire, wire, &st, plim, why);
    }
    static int pre(uint32_t sim, uint32_t tip) {
        const RNetSessionStats st = stats(sim, tip);
        return rbe_sched_pre_admit(sim, sim, &st);
    }
    static RbeSchedCounters counters() {
        RbeSchedCounters c{};
        rbe_sched_counters(&c);
        return c;
    }
    // Milliseconds a miss keeps waiting (bounded), the reason it ends with.
    static uint32_t wait_ms(uint32_t wire, uint32_t tip, std::string* last, uint32_t limit = 20000) {
        const char* why = nullptr;
        const uint32_t t0 = g_sf.now;
        while (miss(wire, tip, &why) && g_sf.now - t0 < limit) ++g_sf.now;
        if (last) *last = why ? why : "(null)";
        return g_sf.now - t0;
    }
};

size_t lines_with(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(RbSched, WireTickOfAGuestTick) {
    EXPECT_EQ(rbe_sched_wire_for_sim(100), 100u);
    struct Case {
        int32_t d;
        uint32_t want;
    } cases[] = {{6, 106}, {300, 355}, {-4, 100}};
    kv_test::ScopedSwitch zero("PSX_RB_ZERO_DELAY", "1");
    for (const Case& c : cases) {
        rbe_sched_forget_process_state();
        delay = c.d;
        EXPECT_EQ(rbe_sched_wire_for_sim(100), c.want) << c.d;
        EXPECT_EQ(rbe_sched_real_delay_enabled(), 0);
    }
}

TEST_F(RbSched, MissingStatisticsWaitWithoutAReason) {
    const char* why = "x";
    EXPECT_EQ(rbe_sched_on_remote_miss(1, 10, 10, nullptr, 4, &why), 1);
    EXPECT_EQ(why, nullptr);
    EXPECT_EQ(rbe_sched_pre_admit(10, 10, nullptr), 0);
}

TEST_F(RbSched, PreAdmitHoldNamesTheGateReason) {
    g_sf.hold = 1;
    EXPECT_EQ(pre(1, 6), 1);
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "boot_dig0_wait");
    g_sf.hold = 0;
    EXPECT_EQ(pre(1, 6), 0);
    rbe_sched_post_admit(0);
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "");
}

TEST_F(RbSched, DebtIsPaidSixMillisecondsPerTick) {
    // No tick EMA yet: one late mispredict owes 20 ms.
    rbe_sched_note_mispredict(1);
    ASSERT_EQ(counters().debt_ms, 20u);
    testing::internal::CaptureStderr();
    std::vector<uint32_t> pauses;
    for (uint32_t wire = 50; wire < 56; ++wire) {
        const uint32_t t0 = g_sf.now;
        while (pre(wire, wire + 6) && g_sf.now - t0 < 100) ++g_sf.now;
        pauses.push_back(g_sf.now - t0);
        g_sf.now += 300;  // no EMA sample from these gaps
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pauses, (std::vector<uint32_t>{6, 6, 6, 2, 0, 0}));
    EXPECT_EQ(lines_with(err, "rbe: timesync pacing (debt=20 ms"), 1u) << err;
    EXPECT_EQ(lines_with(err, "rbe: timesync pacing (debt=2 ms"), 1u) << err;
    EXPECT_EQ(lines_with(err, "rbe: timesync pacing"), 2u) << err;
    EXPECT_EQ(counters().tick_ema_ms, 0u);
}

TEST_F(RbSched, TickAverageIgnoresGapsOutsideOneTo250Ms) {
    struct Case {
        uint32_t dt;
        uint32_t want;
    } cases[] = {{16, 16}, {251, 0}, {0, 0}, {250, 250}};
    for (const Case& c : cases) {
        rbe_sched_bind(&b);
        pre(1, 9);
        g_sf.now += c.dt;
        pre(2, 10);
        EXPECT_EQ(counters().tick_ema_ms, c.want) << c.dt;
    }
}

TEST_F(RbSched, MispredictDebtGrowsWithAgeUpToTheCap) {
    delay = 2;
    pre(1, 5);
    g_sf.now += 16;
    pre(2, 6);
    ASSERT_EQ(counters().tick_ema_ms, 16u);
    rbe_sched_note_mispredict(3);  // 16 + 4 = 20, plus (3 - 2) x 20 / 4
    EXPECT_EQ(counters().debt_ms, 25u);
    rbe_sched_note_mispredict(3);
    EXPECT_EQ(counters().debt_ms, 48u);
    EXPECT_EQ(counters().note_late_applied, 2u);
    // An open episode or a held tip only counts a suppression.
    g_sf.episode = 1;
    rbe_sched_note_mispredict(9);
    g_sf.episode = 0;
    g_sf.holding = 1;
    rbe_sched_note_mispredict(9);
    EXPECT_EQ(counters().debt_ms, 48u);
    EXPECT_EQ(counters().suppressed_rb, 2u);
    EXPECT_EQ(counters().mispredicts, 4u);
}

TEST_F(RbSched, PeggedDebtSwitchesTimesyncOffForTenSeconds) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) rbe_sched_note_mispredict(1);  // 50: the cap without an EMA
    for (int i = 0; i < 17; ++i) rbe_sched_note_mispredict(1);
    EXPECT_EQ(counters().timesync_off, 0);
    rbe_sched_note_mispredict(1);  // the 18th at the cap
    EXPECT_EQ(counters().timesync_off, 1);
    EXPECT_EQ(counters().debt_ms, 0u);
    rbe_sched_note_mispredict(1);
    EXPECT_EQ(counters().suppressed_off, 1u);
    EXPECT_EQ(counters().debt_ms, 0u);
    g_sf.now += 10000;
    rbe_sched_note_mispredict(1);
    EXPECT_EQ(counters().debt_ms, 20u);
    EXPECT_EQ(lines_with(testing::internal::GetCapturedStderr(), "rbe: timesync OFF 10s"), 1u);
}

TEST_F(RbSched, TimesyncSwitchedOffOwesNothing) {
    kv_test::ScopedSwitch off("RBE_RB_TIMESYNC", "0");
    rbe_sched_forget_process_state();
    rbe_sched_note_mispredict(5);
    for (uint32_t t = 1; t < 40; ++t) EXPECT_EQ(pre(t, t - 1), 0);  // running ahead every tick
    EXPECT_EQ(counters().debt_ms, 0u);
}

TEST_F(RbSched, RunningAheadAddsDebtEveryFourthTickAfterEight) {
    // Each tick admitted once its pause is over, far enough apart to leave the tick EMA empty.
    auto admit = [](uint32_t sim, uint32_t tip) {
        const uint32_t t0 = g_sf.now;
        while (pre(sim, tip) && g_sf.now - t0 < 100) ++g_sf.now;
        pre(sim, tip);  // a retry of the same tick counts once
        g_sf.now += 300;
    };
    std::vector<uint32_t> debt;
    for (uint32_t t = 100; t < 113; ++t) {
        admit(t, t - 2);
        debt.push_back(counters().debt_added_ms);
    }
    EXPECT_EQ(debt, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 16, 16}));
    // A tick with the peer ahead ends the streak.
    admit(113, 120);
    for (uint32_t t = 114; t < 121; ++t) admit(t, t - 1);
    EXPECT_EQ(counters().debt_added_ms, 16u);
}

TEST_F(RbSched, BootTipWaitsUntilThePeerIsPastItsDelay) {
    delay = 6;
    testing::internal::CaptureStderr();
    const char* why = nullptr;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(miss(8, 6, &why), 1);
        EXPECT_STREQ(why, "boot_tip_wait");
        g_sf.now += 500;
    }
    EXPECT_EQ(lines_with(testing::internal::GetCapturedStderr(), "rbe: boot tip wait"), 1u);
    miss(8, 7, &why);
    EXPECT_STRNE(why, "boot_tip_wait");
}

TEST_F(RbSched, PredictionCapFreezesOneTickPastTheLimit) {
    const char* why = nullptr;
    miss(24, 20, &why, 4);
    EXPECT_STRNE(why, "pcap_freeze");
    EXPECT_EQ(miss(25, 20, &why, 4), 1);
    EXPECT_STREQ(why, "pcap_freeze");
    EXPECT_EQ(counters().frozen, 1);
    rbe_sched_post_admit(0);
    EXPECT_EQ(counters().frozen, 0);
    EXPECT_EQ(counters().pcap_enters, 1u);
}

TEST_F(RbSched, CushionRebuildWaitsUntilTheLeadIsBack) {
    delay = 6;
    prediction = 3;
    rbe_sched_note_episode_boundary();
    std::string last;
    // However long it lasts, a miss waits while the cushion is rebuilt.
    EXPECT_EQ(wait_ms(31, 30, &last, 20000), 20000u);
    EXPECT_EQ(last, "cushion_rebuild");
    // An open episode checks nothing.
    g_sf.episode = 1;
    pre(31, 37);
    EXPECT_EQ(counters().cushion_rebuild, 1);
    g_sf.episode = 0;
    testing::internal::CaptureStderr();
    pre(31, 41);  // lead 10 > D + P: absurd, kept
    EXPECT_EQ(counters().cushion_rebuild, 1);
    pre(31, 40);  // lead D + P: rebuilt
    EXPECT_EQ(counters().cushion_rebuild, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rbe: cushion KEEP (absurd lead=10 > 9"), std::string::npos) << err;
    EXPECT_NE(err.find("rbe: cushion rebuilt FULL remote_lead=9 D=6"), std::string::npos) << err;
}

TEST_F(RbSched, CushionRebuiltWhenAchievableAfter400Ms) {
    delay = 6;
    rbe_sched_note_episode_boundary();
    pre(40, 45);  // lead 5 = D - 1, too early
    EXPECT_EQ(counters().cushion_rebuild, 1);
    g_sf.now += 400;
    pre(41, 46);
    EXPECT_EQ(counters().cushion_rebuild, 0);
}

TEST_F(RbSched, AbsurdCatchupLetsInventionThrough) {
    delay = 6;
    prediction = 3;
    rbe_sched_note_episode_boundary();
    rbe_sched_arm_absurd_invent_catchup();
    // A hole below an absurd lead: invented after the grace, not held for the cushion.
    std::string last;
    wait_ms(40, 60, &last);
    EXPECT_EQ(last, "RUNWAY_EMPTY");
    // Once the window has run out the rebuild holds again.
    g_sf.now += 2500;
    EXPECT_EQ(wait_ms(41, 60, &last, 3000), 3000u);
    EXPECT_EQ(last, "cushion_rebuild");
}

TEST_F(RbSched, WaitOrInventByDepth) {
    struct Case {
        const char* name;
        const char* gap1_grace;
        const char* floor;
        int32_t d;
        uint32_t rtt;
        uint32_t wire, tip;
        uint32_t want_ms;
        const char* want;
    } cases[] = {
        // Adaptive gap 1: RTT in use 24 gives 36 ms, cut to 20 / 2 + 4.
        {"gap1 adaptive", nullptr, nullptr, 6, 20, 31, 30, 14, "GAP1_LEGACY"},
        {"gap1 flat 0", "0", nullptr, 6, 20, 31, 30, 0, "GAP1_LEGACY"},
        {"gap1 flat 30", "30", nullptr, 6, 20, 31, 30, 30, "GAP1_LEGACY"},
        // Gap 3: 40 ms stale depth, then the runway grace of at most 12 ms.
        {"gap3", nullptr, nullptr, 6, 0, 33, 30, 52, "RUNWAY_EMPTY"},
        {"gap3 long rtt", nullptr, nullptr, 6, 60, 33, 30, 72, "RUNWAY_EMPTY"},
        {"gap3 no grace", nullptr, "0", 6, 0, 33, 30, 40, "RUNWAY_EMPTY"},
        {"hole", nullptr, nullptr, 6, 0, 28, 30, 12, "RUNWAY_EMPTY"},
    };
    for (const Case& c : cases) {
        kv_test::ScopedSwitch grace("RBE_RB_GAP1_GRACE_MS", c.gap1_grace);
        kv_test::ScopedSwitch floor("RBE_RB_INVENT_GRACE_MS", c.floor);
        rbe_sched_forget_process_state();
        delay = c.d;
        g_sf.rtt = c.rtt;
        rbe_sched_bind(&b);
        std::string last;
        EXPECT_EQ(wait_ms(c.wire, c.tip, &last), c.want_ms) << c.name;
        EXPECT_EQ(last, c.want) << c.name;
        EXPECT_EQ(counters().invented, 1u) << c.name;
    }
}

TEST_F(RbSched, WaitsRunAcrossTheClockWrap) {
    g_sf.now = 0xFFFFFFF0u;
    pre(30, 30);
    std::string last;
    EXPECT_EQ(wait_ms(33, 30, &last), 52u);
    EXPECT_EQ(last, "RUNWAY_EMPTY");
    // A grace switched off just before the wrap comes back 5 s later, not 49 days later.
    for (uint32_t w = 100; w < 115; ++w) wait_ms(w + 3, w, &last);
    g_sf.now = 0xFFFFFFF0u;
    rbe_sched_forget_process_state();
    for (uint32_t w = 200; w < 215; ++w) wait_ms(w + 3, w, &last);
    EXPECT_EQ(wait_ms(300, 297, &last), 40u);  // off: invented after the depth wait only
    g_sf.now += 5000;
    EXPECT_EQ(wait_ms(301, 298, &last), 52u);
}

TEST_F(RbSched, Gap1PhaseCaseWhileTheTipMovesOnTime) {
    g_sf.rtt = 20;
    // Zero-delay consumption: the wire runs D ahead of the guest tick, so a gap of one comes
    // with the peer ahead.
    for (uint32_t t = 20; t < 30; ++t) {
        pre(t, t + 7);
        g_sf.now += 16;
    }
    RNetSessionStats st = stats(30, 37);  // the tip advanced just now
    rbe_sched_pre_admit(30, 38, &st);
    const char* why = nullptr;
    const uint32_t t0 = g_sf.now;
    while (rbe_sched_on_remote_miss(1, 30, 38, &st, 4, &why) && g_sf.now - t0 < 100) ++g_sf.now;
    EXPECT_STREQ(why, "GAP1_PHASE");
    EXPECT_EQ(g_sf.now - t0, 14u);
    EXPECT_EQ(counters().gap1_case_a, 1u);
    EXPECT_EQ(counters().gap1_grace, 1u);
    EXPECT_EQ(counters().tip_ema_ms, 16u);
}

TEST_F(RbSched, RepeatedExpiredRunwayGraceSwitchesItOff) {
    testing::internal::CaptureStderr();
    std::string last;
    for (uint32_t w = 100; w < 115; ++w) wait_ms(w + 3, w, &last);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rbe: invent grace OFF 5s"), std::string::npos);
    // Past the depth wait the next miss invents at once.
    EXPECT_EQ(wait_ms(200, 197, &last), 40u);
    EXPECT_EQ(last, "RUNWAY_EMPTY");
    g_sf.now += 5000;
    EXPECT_EQ(wait_ms(201, 198, &last), 52u);
}

TEST_F(RbSched, TipStaleRuleWhenGap1InventionIsOff) {
    kv_test::ScopedSwitch off("PSX_RB_GAP1_INVENT", "0");
    rbe_sched_forget_process_state();
    std::string last;
    // A hole with the peer ahead: 4 x the RTT in use, at least 150 ms.
    EXPECT_EQ(wait_ms(28, 30, &last), 150u);
    EXPECT_EQ(last, "TIP_STALE");
    EXPECT_EQ(counters().invent_tip_stale, 1u);
    EXPECT_EQ(counters().cushion_wait, 1u);
}

TEST_F(RbSched, MediaLockstepNeverInvents) {
    g_sf.no_invent = 1;
    g_sf.media = 1;
    std::string last;
    EXPECT_EQ(wait_ms(33, 30, &last, 3000), 3000u);
    EXPECT_EQ(last, "media");
    EXPECT_EQ(counters().invented, 0u);
}

TEST_F(RbSched, InventedTickLeavesTheArrivalSample) {
    std::string last;
    wait_ms(33, 30, &last);
    EXPECT_EQ(counters().ad_miss, 0u);
    // A miss whose input then arrives is a late arrival.
    const char* why = nullptr;
    miss(40, 38, &why);
    g_sf.now += 30;
    rbe_sched_note_remote_hit();
    EXPECT_EQ(counters().ad_miss, 1u);
    EXPECT_EQ(counters().ad_late_n, 1u);
    EXPECT_EQ(counters().ad_late_max_ms, 30u);
}

// A host and a guest session on the in-process link, running.
class RbSchedSession : public RbSched {
protected:
    netplay_test::Link link;
    void SetUp() override {
        RbSched::SetUp();
        link.add(netplay_test::config(2, 0, 8));
        link.add(netplay_test::config(2, 1, 8));
        ASSERT_TRUE(link.run_until([&] { return link.all_running(); }, 2000, false));
        session = link.peers[0]->s;
    }
    std::vector<uint8_t> requested() const {
        std::vector<uint8_t> out;
        for (const RNetMessage& m : link.sent_of(0, RNET_MSG_DELAY_SYNC)) out.push_back(m.delay);
        return out;
    }
    // One 5 s auto-delay window of `n` ticks with the given lead, `misses` of them late by `late`
    // ms; the window's end evaluates it.
    void window(uint32_t n, int32_t lead, uint32_t misses = 0, uint32_t late = 0) {
        const uint32_t t0 = g_sf.now;
        for (uint32_t i = 0; i < n; ++i) {
            ++tick;
            const RNetSessionStats st = stats(tick, uint32_t(int32_t(tick) + lead));
            rbe_sched_pre_admit(tick, tick, &st);
            if (i < misses) {
                const char* why = nullptr;
                rbe_sched_on_remote_miss(1, tick, tick, &st, 16, &why);
                g_sf.now += late;
                rbe_sched_note_remote_hit();
            }
        }
        g_sf.now = t0 + 5000;
        pre(tick, uint32_t(int32_t(tick) + lead));
    }
    // The first evaluation, with nothing sampled.
    void start() {
        pre(tick, tick - 40);
        g_sf.now += 5000;
    }
    uint32_t tick = 100;
};

TEST_F(RbSchedSession, CommittedDelayIsFollowed) {
    rbe_sched_sync_delay_from_session();
    EXPECT_EQ(delay, 8);
    delay = 3;
    rbe_sched_sync_delay_from_session();
    EXPECT_EQ(delay, 8);
}

TEST_F(RbSchedSession, AutoDelayLowersOnlyAfterThreeAgreeingWindows) {
    delay = 8;
    start();
    window(119, 3);
    EXPECT_TRUE(requested().empty());
    window(120, 3);
    window(120, 3);
    EXPECT_TRUE(requested().empty());
    window(120, 3);
    EXPECT_EQ(requested(), (std::vector<uint8_t>{7}));
    // Not again within 30 s of that change.
    for (int i = 0; i < 4; ++i) window(120, 3);
    EXPECT_EQ(requested().size(), 1u);
    for (int i = 0; i < 3; ++i) window(120, 3);
    EXPECT_EQ(requested().size(), 2u);
}

TEST_F(RbSchedSession, AutoDelayRaisesAtOnceOnLateMisses) {
    struct Case {
        int32_t d;
        uint32_t relay;
        int32_t seat;
        int want;  // -1: nothing requested
        const char* auto_delay;
    } cases[] = {{8, 0, 0, 10, nullptr}, {3, 0, 0, 5, nullptr}, {3, 1, 0, 6, nullptr},
                 {16, 0, 0, -1, nullptr}, {8, 0, 1, -1, nullptr}, {8, 0, 0, -1, "0"}};
    for (const Case& c : cases) {
        kv_test::ScopedSwitch sw("PSX_RB_AUTO_DELAY", c.auto_delay);
        link.sent.clear();
        rbe_sched_forget_process_state();
        delay = c.d;
        slot = c.seat;
        b.relay_forced = c.relay;
        rbe_sched_bind(&b);
        start();
        // 3 of 120 (25 per mille) arrive 300 ms late: more than two ticks of lateness.
        window(120, 1, 3, 300);
        const std::vector<uint8_t> got = requested();
        if (c.want < 0) {
            EXPECT_TRUE(got.empty()) << c.d << " seat " << c.seat;
        } else {
            ASSERT_EQ(got.size(), 1u) << c.d;
            EXPECT_EQ(got[0], c.want) << c.d;
        }
    }
}

TEST_F(RbSchedSession, ThreeFreezesInFiveSecondsBumpTheDelay) {
    struct Case {
        int32_t d;
        int32_t seat;
        size_t want;
        const char* adapt;
    } cases[] = {{8, 0, 1, nullptr}, {16, 0, 0, nullptr}, {8, 1, 0, nullptr}, {8, 0, 0, "0"}};
    for (const Case& c : cases) {
        kv_test::ScopedSwitch sw("RBE_RB_ADAPT_DELAY", c.adapt);
        rbe_sched_forget_process_state();
        link.sent.clear();
        delay = c.d;
        slot = c.seat;
        rbe_sched_bind(&b);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) {
            const char* why = nullptr;
            miss(40 + 30, 40, &why, 4);
            rbe_sched_post_admit(0);
            g_sf.now += 1000;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(requested().size(), c.want) << c.d << " seat " << c.seat << err;
        if (c.want) {
            EXPECT_EQ(requested()[0], 9);
            EXPECT_NE(err.find("rbe: adaptive delay bump 8 → 9"), std::string::npos) << err;
        }
    }
}

TEST_F(RbSchedSession, WireHoleIsReported) {
    testing::internal::CaptureStderr();
    const char* why = nullptr;
    // Nothing of seat 1 is held here: every tick from the need to the tip is missing.
    EXPECT_EQ(miss(20, 30, &why), 1);
    EXPECT_STREQ(why, "runway_grace");
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "wire_hole");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rbe: WIRE_HOLE slot=1 sim=20 need=20 tip=30 hole_end=30 hole_span=11 first_present=-1"),
              std::string::npos)
        << err;
}

}  // namespace
