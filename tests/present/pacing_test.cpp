/*
 * Checks frame pacing, the choice between panel and guest cadence, the vsync rule and the schedule
 * of interpolated frames without waiting in real time. FakeClock replaces the host clock: its
 * sleeps and counter reads move time on, so a wait ends at a known tick. FakeWindow answers the
 * display questions and records the vsync mode applied. Both hold static state and the cadence
 * code works on globals, so the fixtures reset them before each test. The plain rules and the
 * interpolation schedule get their times as arguments and need no fixture.
 */
#include "host/pacing.h"

#include <gtest/gtest.h>

#include <string>

#include "host/startup_config.h"
#include "tests/present/fake_clock.h"

namespace {

// The host clock is shared by the whole process, so each test starts from a freshly reset fake and
// TearDown takes it out again.
class Pacing : public ::testing::Test {
protected:
    void SetUp() override { FakeClock::install(); }
    void TearDown() override { host_clock_set(nullptr); }
};

TEST(PacingRules, TwoPercentRule) {
    // The tolerance is 2% of the guest rate: 59.94 * 0.02 = 1.1988 Hz. A 61.1 Hz panel is 1.16 Hz
    // off and matches; 61.2 Hz is 1.26 Hz off and does not.
    struct Case {
        double panel, guest_hz;
        bool match;
    } cases[] = {
        {60.0, 59.94, true},   // 0.06 Hz off
        {75.0, 59.94, false},  // 15 Hz off
        {50.0, 50.0, true},    // PAL on a PAL panel
        {60.0, 50.0, false},
        {61.1, 59.94, true},   // inside 1.1988 Hz
        {61.2, 59.94, false},
        {0.0, 59.94, false},   // unknown refresh
    };
    for (const Case& c : cases)
        EXPECT_EQ(panel_matches_guest(c.panel, 1000.0 / c.guest_hz), c.match) << c.panel << " vs " << c.guest_hz;
    // A period of 0 gives no guest rate to compare with, so it matches no panel.
    EXPECT_FALSE(panel_matches_guest(60.0, 0.0));
}

TEST(PacingRules, SleepLength) {
    // The time left is capped, cut to whole milliseconds and reduced by one: 16683 ticks give 16 -
    // 1 = 15, and 1999 give 1 - 1 = 0. The row past its deadline matters because the times are
    // unsigned, and 5000 - 6000 would wrap to a huge wait.
    struct Case {
        uint64_t now, deadline, freq, cap;
        int ms;
    } cases[] = {
        {0, 16683, 1000000, 16683, 15},  // 16 whole ms, one early
        {0, 1999, 1000000, 16683, 0},    // below 2 ms: spin only
        {0, 2000, 1000000, 16683, 1},
        {5000, 5000, 1000000, 100, 0},   // at the deadline
        {6000, 5000, 1000000, 100, 0},   // past it
        {0, 100000, 1000000, 16683, 15}, // capped to one period
        {0, 100000, 0, 16683, 0},        // no frequency
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_pacing_sleep_ms(c.now, c.deadline, c.freq, c.cap), c.ms) << c.now << " " << c.deadline;
}

TEST_F(Pacing, WaitsToTheDeadlineSleepingWholeMillisecondsEarly) {
    FramePacer p{0};
    frame_pacer_wait(&p, 16.683);
    // The first call stores the deadline that the second one waits for.
    const uint64_t first = p.deadline;
    EXPECT_TRUE(FakeClock::sleeps.empty()) << "the first frame only starts the schedule";
    frame_pacer_wait(&p, 16.683);
    // 16.68 ms remain: sleep 15 ms, then less than 2 ms remain and the rest is spun.
    ASSERT_EQ(FakeClock::sleeps, (std::vector<uint32_t>{15000}));
    EXPECT_GE(FakeClock::now, first);
    // Each counter read costs one tick, so the spin can pass the deadline by no more than a few
    // reads.
    EXPECT_LT(FakeClock::now, first + 5) << "the spin ends at the deadline";
    // The next deadline is counted from the previous one, not from the moment of waking, so small
    // delays do not add up. At 1000000 ticks per second, 16.683 ms are 16683 ticks.
    EXPECT_EQ(p.deadline, first + 16683);
}

TEST_F(Pacing, OversleepingTimerIsCaughtByTheEarlyWake) {
    // The 15000 us sleep takes 15800, which still leaves nearly 900 us of the period to spin.
    FakeClock::overshoot_us = 800;  // a sloppy sleep still lands before the deadline
    FramePacer p{0};
    frame_pacer_wait(&p, 16.683);
    const uint64_t d = p.deadline;
    frame_pacer_wait(&p, 16.683);
    EXPECT_GE(FakeClock::now, d);
    EXPECT_LT(FakeClock::now, d + 5);
}

TEST_F(Pacing, LateFramesCatchUpAndLongStallsRestart) {
    FramePacer p{0};
    frame_pacer_wait(&p, 10.0);
    const uint64_t d0 = p.deadline;
    // Three periods late: no wait, the schedule keeps its phase.
    FakeClock::now = d0 + 30000;
    frame_pacer_wait(&p, 10.0);
    // The deadline moves on by a single period although the clock stands at three, so the schedule
    // is still behind.
    EXPECT_EQ(p.deadline, d0 + 10000);
    FakeClock::sleeps.clear();
    // These two calls wait for d0 + 10000 and d0 + 20000, both already past at about d0 + 30000,
    // so neither sleeps.
    frame_pacer_wait(&p, 10.0);
    frame_pacer_wait(&p, 10.0);
    EXPECT_TRUE(FakeClock::sleeps.empty()) << "the next frames are not delayed while behind";
    // A 2-second stall: start over one period from now.
    FakeClock::now = p.deadline + 2000000;
    // Catching up here would mean rushing through 200 periods of 10 ms, so the old phase is given
    // up.
    frame_pacer_wait(&p, 10.0);
    // Reading the field does not move time as counter() would, so the sum matches the pacer's own
    // last reading exactly.
    EXPECT_EQ(p.deadline, FakeClock::now + 10000 - 0) << "restart at now + period";
}

TEST_F(Pacing, HostSleeps) {
    psx_host_sleep_ms(5);
    psx_host_sleep_ms(0);
    psx_host_sleep_micros(0);
    psx_host_sleep_micros(500);
    // 5000000 ms would be 5000000000 us, more than the 32-bit argument of the sleep function can
    // hold; the cap keeps it at 1000000000.
    psx_host_sleep_ms(5000000);  // capped at 1,000 s
    // The two calls with 0 leave no entry, so they never reach the clock's sleep.
    EXPECT_EQ(FakeClock::sleeps, (std::vector<uint32_t>{5000, 500, 1000000000u}));
    FakeClock::now = 123456789;
    // The read adds one tick, and 123456790 us still round down to 123456 ms.
    EXPECT_EQ(psx_host_mono_ms(), 123456u);
}

// The display probe and the vsync rule with a fake window.
struct FakeWindow {
    static inline int has = 1, index = 0;
    static inline double hz = 60.0;
    static inline uint64_t ms = 5000;
    // A mode of -1 means that apply has not been called; the tests expect 0 or 1 from it.
    static inline int mode = -1, netplay = 0;
    static int has_window() { return has; }
    static int display_index() { return index; }
    static double refresh(int) { return hz; }
    static uint64_t ticks() { return ms; }
    static void apply(int m) { mode = m; }
    static int no() { return 0; }
    static int np() { return netplay; }
};

class Cadence : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, so that the pointer handed over stays valid after SetUp returns. The entries go
        // by position, and several share the type int(), so two swapped ones would still compile.
        static const CadenceHost host = {FakeWindow::has_window, FakeWindow::display_index, FakeWindow::refresh,
                                         FakeWindow::ticks,      FakeWindow::apply,         FakeWindow::no,
                                         FakeWindow::np};
        cadence_set_host(&host);
        FakeWindow::has = 1;
        FakeWindow::index = 0;
        FakeWindow::hz = 60.0;
        FakeWindow::ms = 5000;
        FakeWindow::mode = -1;
        FakeWindow::netplay = 0;
        g_guest_frame_period_ms = 1000.0 / 59.94;
        g_frame_period_ms = g_guest_frame_period_ms;
        g_host_refresh_hz = 0;
        // No display has the index -2 here, and the last probe at 0 lies 5000 ms before the fake
        // time, so nothing remembered holds back the first probe.
        g_host_refresh_display_idx = -2;
        g_host_refresh_last_probe_ms = 0;
        g_present_vsync_disabled = false;
        g_netplay_vsync_forced_off = false;
        g_frame_interpolation = false;
        g_video_vsync = 1;
    }
    void TearDown() override { cadence_set_host(nullptr); }
};

TEST_F(Cadence, MatchingPanelPacesToThePanelAndHandsVsyncOver) {
    testing::internal::CaptureStdout();
    refresh_host_display_cadence(1, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kelvaroth: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)"),
              std::string::npos)
        << out;
    // The period now comes from the panel, 1000 / 60 = 16.6667 ms, instead of the guest's 1000 /
    // 59.94 = 16.6834 ms.
    EXPECT_NEAR(g_frame_period_ms, 16.6667, 1e-3);
    EXPECT_EQ(FakeWindow::mode, 1);
    EXPECT_TRUE(psx_present_vsync_owns_cadence());
    EXPECT_TRUE(present_should_wall_pace()) << "the pacer still caps the cadence under vsync";
}

TEST_F(Cadence, MismatchedOrUnknownPanelKeepsGuestPacingWithoutVsync) {
    struct Case {
        double hz;
        const char* line;
    } cases[] = {
        {75.0, "kelvaroth: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing"},
        {0.0, "kelvaroth: host refresh unknown; keeping 59.94 Hz pacing"},
    };
    for (const Case& c : cases) {
        // Called again by hand because both rows share one test: the second must not see the
        // refresh rate and probe time left by the first.
        SetUp();
        FakeWindow::hz = c.hz;
        testing::internal::CaptureStdout();
        refresh_host_display_cadence(1, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NEAR(g_frame_period_ms, 1000.0 / 59.94, 1e-9);
        EXPECT_EQ(FakeWindow::mode, 0);
    }
}

TEST_F(Cadence, VsyncIsWithheldByEveryBlockingCondition) {
    // A matching panel first brings vsync to the allowed state, so that each row below can block
    // it with one condition alone.
    refresh_host_display_cadence(1, 1);
    ASSERT_EQ(present_vsync_mode(), 1);
    struct Case {
        const char* what;
        void (*set)();
        void (*undo)();
    } cases[] = {
        {"vsync setting off", [] { g_video_vsync = 0; }, [] { g_video_vsync = 1; }},
        {"slow presents", [] { g_present_vsync_disabled = true; }, [] { g_present_vsync_disabled = false; }},
        {"interpolation", [] { g_frame_interpolation = true; }, [] { g_frame_interpolation = false; }},
        {"netplay forced off", [] { g_netplay_vsync_forced_off = true; }, [] { g_netplay_vsync_forced_off = false; }},
        {"netplay", [] { FakeWindow::netplay = 1; }, [] { FakeWindow::netplay = 0; }},
        {"no pacing", [] { g_frame_period_ms = 0; }, [] { g_frame_period_ms = 1000.0 / 60.0; }},
    };
    for (const Case& c : cases) {
        c.set();
        EXPECT_EQ(present_vsync_mode(), 0) << c.what;
        c.undo();
        // Vsync coming back shows that this condition alone withheld it, and gives the next row a
        // clean start.
        EXPECT_EQ(present_vsync_mode(), 1) << c.what;
    }
}

TEST_F(Cadence, ProbesAtMostOncePerSecondUnlessTheWindowMoves) {
    testing::internal::CaptureStdout();
    refresh_host_display_cadence(1, 1);
    FakeWindow::hz = 75.0;
    FakeWindow::ms += 500;
    refresh_host_display_cadence(0, 0);
    EXPECT_DOUBLE_EQ(g_host_refresh_hz, 60.0) << "throttled within the second";
    // No time is added here, so only the changed index can get past the one-second limit.
    FakeWindow::index = 1;  // moved to another display
    refresh_host_display_cadence(0, 0);
    EXPECT_DOUBLE_EQ(g_host_refresh_hz, 75.0);
    EXPECT_EQ(g_host_refresh_display_idx, 1);
    FakeWindow::hz = 75.03;  // a wobble below 0.05 Hz is no change
    // 1500 ms are enough for a new probe, so it is the 0.05 Hz threshold that keeps 75.0 against a
    // reading 0.03 Hz higher.
    FakeWindow::ms += 1500;
    refresh_host_display_cadence(0, 0);
    EXPECT_DOUBLE_EQ(g_host_refresh_hz, 75.0);
    // The text is dropped, but the capture has to be closed because GoogleTest allows only one at
    // a time.
    testing::internal::GetCapturedStdout();
    FakeWindow::has = 0;
    FakeWindow::index = 2;
    refresh_host_display_cadence(1, 1);
    EXPECT_EQ(g_host_refresh_display_idx, 1) << "without a window nothing is probed";
}

TEST(Interpolation, ThirtyOnSixtyGivesTwoOutputsPerSourceFrame) {
    FrameInterpSchedule s{};
    const uint64_t f = 1200;  // ticks per second: 40 per source frame, 20 per output
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, f, 30.0, 60.0), 1);
    uint64_t t = 0;
    float b = 0;
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1020, &t, &b), 1);
    EXPECT_EQ(t, 1020u);
    // The blend is the output's place within the source frame: (1020 - 1000) / 40 = 0.5, and the
    // next output at 1040 gives 1.0.
    EXPECT_FLOAT_EQ(b, 0.5f);
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1040, &t, &b), 1);
    EXPECT_FLOAT_EQ(b, 1.0f);
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 1040, &t, &b), 0) << "no third frame in the interval";
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 1040u);
    // The next guest frame on time continues the interval chain.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1040, f, 30.0, 60.0), 1);
    // The new interval starts where the last one ended, so its first output is due at 1040 + 20 =
    // 1060, again halfway.
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1060, &t, &b), 1);
    EXPECT_FLOAT_EQ(b, 0.5f);
}

TEST(Interpolation, InvalidRatesClearTheSchedule) {
    FrameInterpSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, 1200, 30.0, 60.0), 1);
    // One pair asks for fewer outputs than source frames. The others have the output above the
    // source, so their refusal must come from the size of a rate itself.
    const double bad[][2] = {{0.5, 60}, {60, 30}, {2000, 3000}, {30, 1e9}};
    for (const auto& r : bad) {
        EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, 1200, r[0], r[1]), 0) << r[0] << " " << r[1];
        // The valid schedule begun above would end at 1040; the 0 after the first bad pair shows
        // that a refused begin wipes it.
        EXPECT_EQ(frame_interpolation_schedule_end(&s), 0u);
    }
    // With a tick frequency of 0 no interval can be expressed in ticks, however sound the rates
    // are.
    EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, 0, 30, 60), 0);
}

}  // namespace
