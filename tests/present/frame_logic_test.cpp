/*
 * Drives the host loop's per-frame decisions and the parsing of its settings without a window, a
 * gamepad or a running game. The step functions keep their memory in a small struct owned by the
 * caller, so a test feeds one struct a call per simulated frame, and the order of those calls is
 * part of what is checked. The window size and the parsers take plain arguments and are checked
 * value by value.
 */
#include <gtest/gtest.h>

#include "host/frame_loop.h"
#include "host/frontend.h"
#include "host/telemetry.h"

namespace {

using namespace kv::host;

TEST(FrameLogic, WindowSize) {
    // The width is settled first and the height follows from it, both rounded down. In the first
    // row 1040 * 4 / 3 gives 1386, and 1386 * 3 / 4 gives 1039, one less than the bounds allow. A
    // request of 0 leaves the choice to the function.
    struct Case {
        int req;
        bool have;
        int uw, uh, num, den, w, h;
    } cases[] = {
        {0, true, 1920, 1040, 4, 3, 1386, 1039},   // height-limited
        {600, true, 1920, 1040, 4, 3, 640, 480},   // at least 640
        {0, false, 0, 0, 4, 3, 1280, 960},         // no usable bounds
        {3000, true, 1920, 1080, 16, 9, 1920, 1080},
        {800, true, 1920, 1080, 4, 3, 800, 600},
        {500, false, 0, 0, 4, 3, 640, 480},
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        frontend_window_size(c.req, c.have, c.uw, c.uh, c.num, c.den, &w, &h);
        EXPECT_EQ(w, c.w) << c.req << " on " << c.uw << "x" << c.uh;
        EXPECT_EQ(h, c.h) << c.req << " on " << c.uw << "x" << c.uh;
    }
}

TEST(FrameLogic, FastForwardSpeedAndPresentMask) {
    // Whole numbers from 2 to 16 are taken as they are, while 0 and max in either case mean
    // unlimited, returned as 0. Other text falls back to 4, including a number with something
    // after it.
    struct Case {
        const char* text;
        int mult;
    } cases[] = {{nullptr, 4}, {"", 4},   {"max", 0}, {"MAX", 0}, {"0", 0},    {"2", 2},
                 {"16", 16},   {"1", 4},  {"17", 4},  {"3x", 4},  {"fast", 4}, {"-3", 4}};
    for (const Case& c : cases) EXPECT_EQ(parse_fast_forward_speed(c.text), c.mult) << (c.text ? c.text : "(unset)");
    // Up to 4x every second frame is shown, above that (and unlimited) every fourth.
    struct Mask {
        int mult, presented_of_8;
    } masks[] = {{2, 4}, {3, 4}, {4, 4}, {5, 2}, {16, 2}, {0, 2}};
    for (const Mask& m : masks) {
        int skip = 0, shown = 0;
        for (int i = 0; i < 8; ++i) {
            // The counter wraps through the mask and a frame is shown at 0. A mask of 1 gives 1,
            // 0, 1, 0 and shows 4 of 8; a mask of 3 gives 1, 2, 3, 0 and shows 2.
            skip = (skip + 1) & fast_forward_present_mask(m.mult);
            if (!skip) ++shown;
        }
        EXPECT_EQ(shown, m.presented_of_8) << m.mult;
    }
}

TEST(FrameLogic, LoadAccelerationStartsOnTheFourthLoadingFrameAndHoldsAfter) {
    LoadAccel s;
    std::vector<bool> got;
    for (int i = 0; i < 5; ++i) got.push_back(load_accel_step(&s, true, true, 6));
    EXPECT_EQ(got, (std::vector<bool>{false, false, false, true, true}));
    // The last argument is how many frames the acceleration outlives the load; the seventh call is
    // the first to return false.
    int held = 0;
    while (load_accel_step(&s, true, false, 6)) ++held;
    EXPECT_EQ(held, 6) << "release frames after the load";
    // Off, in netplay or disabled: nothing, and the counters reset.
    for (int i = 0; i < 5; ++i) load_accel_step(&s, true, true, 6);
    // The five loading frames before this leave a run behind, so the zeros below come from this
    // one call.
    EXPECT_FALSE(load_accel_step(&s, false, true, 6));
    EXPECT_EQ(s.load_run, 0);
    EXPECT_EQ(s.release_run, 0);
    // A very long load saturates.
    s.load_run = 0x100000;
    EXPECT_TRUE(load_accel_step(&s, true, true, 6));
    // The counter stops here instead of growing, so no load is long enough to overflow it.
    EXPECT_EQ(s.load_run, 0x100000);
}

TEST(FrameLogic, MovieSkipHoldsWhileDecodesArrive) {
    MovieSkip s;
    // The second argument is a running count of decodes. A count of 0 equals what the fresh struct
    // remembers, so nothing new has arrived.
    EXPECT_FALSE(movie_skip_step(&s, 0, true, false, 4));
    EXPECT_TRUE(movie_skip_step(&s, 1, true, false, 4)) << "a new decode with XA";
    // The hold of 4 includes the call that saw the new decode, which leaves three more.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(movie_skip_step(&s, 1, true, false, 4));
    EXPECT_FALSE(movie_skip_step(&s, 1, true, false, 4)) << "the hold ran out";
    // Without XA only when configured, with its own hold.
    EXPECT_FALSE(movie_skip_step(&s, 2, false, false, 4));
    EXPECT_TRUE(movie_skip_step(&s, 3, false, true, 2));
    EXPECT_TRUE(movie_skip_step(&s, 3, false, true, 2));
    EXPECT_FALSE(movie_skip_step(&s, 3, false, true, 2));
}

TEST(FrameLogic, RumbleSendsWhileOnAndTheStopOnce) {
    RumbleMemory m;
    uint16_t lo = 0, hi = 0;
    uint32_t d = 0;
    EXPECT_FALSE(rumble_decide(&m, true, 0, 0, &lo, &hi, &d)) << "nothing to stop yet";
    ASSERT_TRUE(rumble_decide(&m, true, 1, 0x80, &lo, &hi, &d));
    // The byte is repeated to fill 16 bits, 0x80 * 0x101 = 0x8080, while the other motor is only
    // on or off and gets full strength.
    EXPECT_EQ(lo, 0x8080);
    EXPECT_EQ(hi, 0xFFFF);
    EXPECT_EQ(d, 100u);
    EXPECT_TRUE(rumble_decide(&m, true, 1, 0x80, &lo, &hi, &d)) << "every frame while on";
    ASSERT_TRUE(rumble_decide(&m, true, 0, 0, &lo, &hi, &d)) << "the stop";
    EXPECT_EQ(d, 0u);
    EXPECT_FALSE(rumble_decide(&m, true, 0, 0, &lo, &hi, &d)) << "sent once";
    EXPECT_FALSE(rumble_decide(&m, false, 0, 0x40, &lo, &hi, &d)) << "no gamepad";
    EXPECT_EQ(m.last_large, 0x40) << "the values are remembered anyway";
}

TEST(FrameLogic, TelemetrySwitches) {
    uint32_t ms = 0;
    EXPECT_TRUE(parse_perf_interval("100", &ms));
    // Values out of range are accepted and clamped: 100 rises to 250 and 9999999 drops to 600000.
    // Only text that is not a plain number is refused.
    EXPECT_EQ(ms, 250u);
    EXPECT_TRUE(parse_perf_interval("9999999", &ms));
    EXPECT_EQ(ms, 600000u);
    EXPECT_TRUE(parse_perf_interval("1000", &ms));
    EXPECT_EQ(ms, 1000u);
    EXPECT_FALSE(parse_perf_interval("100ms", &ms));
    EXPECT_FALSE(parse_perf_interval("", &ms));
    uint64_t a = 0, b = 0;
    EXPECT_TRUE(parse_bench_window("600:1200", &a, &b));
    EXPECT_EQ(a, 600u);
    EXPECT_EQ(b, 1200u);
    // A window needs exactly two numbers, a start of at least 1 and an end above the start.
    for (const char* bad : {"0:10", "10:10", "10:5", "10", "a:b", ":5", "5:", "1:2:3"})
        EXPECT_FALSE(parse_bench_window(bad, &a, &b)) << bad;
}

}  // namespace
