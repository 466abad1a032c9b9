// The rollback self-check's own rules, without a running guest: its settings, the window
// cadence, its end when netplay starts, the button mash and the naming of differing parts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/switches.h"
#include "netplay/rollback/selfcheck.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/session_port.h"
#include "runtime/core/threads.h"

namespace {

using kv::Switch;

// Every switch the tests below set is listed here, because SetUp and TearDown clear exactly these.
// A new test that sets another switch has to add it, or the value stays set for the tests after
// it.
const Switch kAll[] = {Switch::RbSelfcheck,     Switch::RbSelfcheckInterval, Switch::RbSelfcheckSpan,
                       Switch::RbSelfcheckFault, Switch::RbSelfcheckPrime,    Switch::RbSelfcheckMash,
                       Switch::RbSelfcheckMashRate, Switch::RbSelfcheckMashSeed};

// Kept at namespace scope because the lambda put into the port captures nothing and so can only
// read a variable with static storage. Tests flip it to 1 to play the part of a starting match.
int s_netplay = 0;

class SelfcheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The switches are cleared first and only then is the self-check turned on, so each test
        // starts from the default interval, span, prime and mash settings.
        for (Switch s : kAll) kv::switch_set(s, nullptr);
        kv::switch_set(Switch::RbSelfcheck, "1");
        g_hle_sched_mode = 1;
        g_game_start.started = 1;
        s_netplay = 0;
        SessionPort port{};
        port.netplay_active = [] { return s_netplay; };
        session_port_install(&port);
    }
    void TearDown() override {
        // The self-check is reset while its switches and port are still in place; after that the
        // globals go back to the values they hold outside these tests.
        psx_selfcheck_reset();
        for (Switch s : kAll) kv::switch_set(s, nullptr);
        session_port_install(nullptr);
        g_hle_sched_mode = -1;
        g_game_start.started = 0;
    }
    static SelfcheckStats stats() {
        SelfcheckStats s{};
        psx_selfcheck_stats(&s);
        return s;
    }
    CPUState cpu{};
};

TEST_F(SelfcheckTest, SettingsAreClampedAsDocumented) {
    struct Case {
        const char *interval, *span, *prime, *rate, *seed;
        uint32_t want_interval, want_span, want_prime;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, 600, 32, 1},
        {"50", "2", "9", "0", "0", 120, 4, 4},
        {"121", "5", "0", "100", "7", 121, 5, 0},
        {"2000000", "500", "3", "250", "1", 1000000, 120, 3},
    };
    // The rows sit on both sides of the limits: interval 50 becomes 120 and 2000000 becomes
    // 1000000, span 2 becomes 4 and 500 becomes 120, prime 9 becomes 4. The row with 121, 5 and 0
    // passes through unchanged. Rate and seed are fed in too, but the expectations do not look at
    // them.
    for (const Case& c : cases) {
        kv::switch_set(Switch::RbSelfcheckInterval, c.interval);
        kv::switch_set(Switch::RbSelfcheckSpan, c.span);
        kv::switch_set(Switch::RbSelfcheckPrime, c.prime);
        kv::switch_set(Switch::RbSelfcheckMashRate, c.rate);
        kv::switch_set(Switch::RbSelfcheckMashSeed, c.seed);
        psx_selfcheck_init(&cpu, 0, 0);
        const SelfcheckStats s = stats();
        EXPECT_EQ(s.phase, 1u);
        EXPECT_EQ(s.interval, c.want_interval) << (c.interval ? c.interval : "unset");
        EXPECT_EQ(s.span, c.want_span) << (c.span ? c.span : "unset");
        EXPECT_EQ(s.prime, c.want_prime);
        // The first window is due at frame 900 whatever the interval; the interval only spaces the
        // windows after it.
        EXPECT_EQ(s.next_window, 900u);
    }
}

TEST_F(SelfcheckTest, StaysOffWithoutItsSwitchOrTheDeterministicScheduler) {
    // An empty value, a plain zero and a hex prefix without digits must each count as off.
    for (const char* v : {"", "0", "0x"}) {
        kv::switch_set(Switch::RbSelfcheck, v);
        psx_selfcheck_init(&cpu, 0, 0);
        EXPECT_EQ(psx_selfcheck_enabled_impl(), 0) << v;
    }
    // The switch is on again here, so the refusal can come only from the scheduler mode, and it
    // has to be reported on stderr.
    kv::switch_set(Switch::RbSelfcheck, "1");
    g_hle_sched_mode = 0;
    testing::internal::CaptureStderr();
    psx_selfcheck_init(&cpu, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(psx_selfcheck_enabled_impl(), 0);
    EXPECT_NE(err.find("selfcheck disabled"), std::string::npos) << err;
}

// Without a safe point the arming window gives up after 10 frames and the next window comes
// one interval later; a hold keeps a window from starting.
TEST_F(SelfcheckTest, WindowStartsAtFrame900AndGivesUpWithoutASafePoint) {
    kv::switch_set(Switch::RbSelfcheckInterval, "200");
    psx_selfcheck_init(&cpu, 0, 0);
    // 899 calls stop one frame short of the first window. The next call is made with the hold
    // argument set, so the window that was due is put off, and the first call without the hold
    // opens it.
    for (int f = 0; f < 899; ++f) psx_selfcheck_finish_frame(0);
    EXPECT_EQ(stats().phase, 1u);
    psx_selfcheck_finish_frame(1);  // held: no window at 900
    EXPECT_EQ(stats().phase, 1u);
    psx_selfcheck_finish_frame(0);
    EXPECT_EQ(stats().phase, 2u);
    EXPECT_EQ(stats().window_no, 1u);
    // While a window is arming, the present is already deferred, but there is no replay input yet.
    EXPECT_EQ(psx_selfcheck_defer_present(), 1);
    EXPECT_EQ(psx_selfcheck_replay_input(), 0);
    testing::internal::CaptureStderr();
    for (int f = 0; f < 11; ++f) psx_selfcheck_finish_frame(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("win#1 aborted (no BB-edge save opportunity)"), std::string::npos) << err;
    const SelfcheckStats s = stats();
    EXPECT_EQ(s.phase, 1u);
    // The next window is counted from the boundary reported after the abort and not from frame
    // 900; the 200 is the interval set at the top of the test.
    EXPECT_EQ(s.next_window, s.boundary + 200);
}

TEST_F(SelfcheckTest, NetplayEndsItForGood) {
    psx_selfcheck_init(&cpu, 0, 0);
    psx_selfcheck_finish_frame(0);
    s_netplay = 1;
    testing::internal::CaptureStderr();
    psx_selfcheck_finish_frame(0);
    // Netplay is switched off again on purpose. The 1000 frames that follow run past frame 900, so
    // a self-check that had merely paused would open a window and raise window_no.
    s_netplay = 0;
    for (int f = 0; f < 1000; ++f) psx_selfcheck_finish_frame(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvaroth: selfcheck off (netplay active)"), std::string::npos);
    EXPECT_EQ(psx_selfcheck_enabled_impl(), 0);
    EXPECT_EQ(stats().window_no, 0u);
}

// The mash word changes at most once per frame; a press holds for 1 to 3 further frames; the
// words are active low over the listed buttons and Start.
TEST_F(SelfcheckTest, MashChangesOncePerFrameAndHoldsPresses) {
    kv::switch_set(Switch::RbSelfcheckMash, "1");
    psx_selfcheck_init(&cpu, 0, 0);
    uint16_t word = 0;
    ASSERT_EQ(psx_selfcheck_mash_override(&word), 1);
    uint32_t edges = 0, presses = 0;
    uint16_t last = word;
    int run = 1;
    for (int f = 0; f < 400; ++f) {
        // Finishing a frame is what allows a new choice; the two calls after it fall in the same
        // frame and must return the same word.
        psx_selfcheck_finish_frame(0);
        uint16_t a = 0, b = 0;
        ASSERT_EQ(psx_selfcheck_mash_override(&a), 1);
        ASSERT_EQ(psx_selfcheck_mash_override(&b), 1);
        ASSERT_EQ(a, b) << "a second call in one frame chose again";
        // Inverting the active-low word gives the pressed bits, and the mask leaves bits 0 to 2,
        // which may not be pressed. For example 0xFFF7 inverts to 0x0008 and passes, while 0xFFFE
        // inverts to 0x0001 and fails.
        EXPECT_EQ(uint16_t(~a) & ~uint16_t(0xFFF8), 0) << std::hex << a;
        if (a != last) {
            ++edges;
            // 0xFFFF means nothing is pressed, so only the end of a press is measured. The frame
            // of the change brings run to 1 and one further frame brings it to 2, the shortest
            // hold allowed.
            if (last != 0xFFFF) {
                EXPECT_GE(run, 2) << "a press held for fewer than 2 frames";
            }
            if (a != 0xFFFF) ++presses;
            run = 0;
        }
        ++run;
        last = a;
    }
    EXPECT_GT(presses, 50u);
    // The first choice in the test's opening call counts as well.
    EXPECT_GE(stats().mash_edges, edges);
    psx_selfcheck_reset();
    uint16_t untouched = 0x1234;
    // After a reset the override returns 0 and leaves the caller's word as it was.
    EXPECT_EQ(psx_selfcheck_mash_override(&untouched), 0);
    EXPECT_EQ(untouched, 0x1234);
}

TEST(SelfcheckDiff, NamesTheDifferingPartsInOrder) {
    SelfcheckFrame a{}, b{};
    char out[128];
    EXPECT_EQ(selfcheck_diff_parts(&a, &b, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    b.core.clk = 1;
    b.core.ram = 1;
    b.sio.pacing = 1;
    b.sio.tail = 1;     // not compared
    b.core.core = 1;    // nor the combined core digest
    // Five fields differ but only three count. The names follow the fixed order of the parts, not
    // the order of the assignments above.
    EXPECT_EQ(selfcheck_diff_parts(&a, &b, out, sizeof out), 3);
    EXPECT_STREQ(out, "clk,ram,sioT");
    // Filling b with 0xFF makes it differ from the zeroed a throughout; the pads are then copied
    // back so that they match, and 14 named parts remain.
    std::memset(&b, 0xFF, sizeof b);
    std::memcpy(b.pads, a.pads, sizeof a.pads);
    EXPECT_EQ(selfcheck_diff_parts(&a, &b, out, sizeof out), 14);
    EXPECT_STREQ(out, "cpu,clk,tim,ram,dirty,av,aux,cd,spad,dma,sioR,sioP,sioM,sioT");
    char small[8];
    // The return value still counts all 14 parts when the text does not fit. The buffer of 8 holds
    // 7 characters and the terminator.
    EXPECT_EQ(selfcheck_diff_parts(&a, &b, small, sizeof small), 14);
    EXPECT_EQ(std::strlen(small), 7u);
}

}  // namespace
