// The frame recorder, the input overrides, the cycle watch and the dirty break.
#include "debug/traces/debug_hooks.h"
#include "debug/traces/frame_recorder.h"
#include "runtime/core/clock.h"
#include "runtime/core/debug_tap.h"
#include "tests/debug/debug_fixture.h"
#include "tests/support/switch_env.h"

namespace {

using debug_test::TracesTest;

TEST_F(TracesTest, RecordingNeedsTheRingAndTheContextAndNeverCountsTheFrame) {
    s_frame_count = 3;
    // Ring and context are both preconditions. A refused call returns 0 and leaves the history
    // count alone, so 0 by itself does not tell a refusal from frame 0.
    EXPECT_EQ(debug_server_record_frame(), 0u);  // no ring yet
    frame_history_alloc();
    EXPECT_EQ(debug_server_record_frame(), 0u);  // no context yet
    EXPECT_EQ(s_history_count, 0u);
    debug_server_set_cpu(&cpu);
    cpu.gpr[4] = 0x1234;
    kv_test::ScopedSwitch noring("PSX_DISPLAY_RING", "0");
    // The result is the number of the recorded frame, and the history count becomes that number
    // plus one, here 3 and 4. The frame counter stays put, so advancing it is left to the caller.
    EXPECT_EQ(debug_server_record_frame(), 3u);
    EXPECT_EQ(s_frame_count, 3u);
    EXPECT_EQ(s_history_count, 4u);
    const FrameHistoryRecord* r = frame_history_get(3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->gpr[4], 0x1234u);
    EXPECT_EQ(r->verify, -1);
    EXPECT_STREQ(r->last_func, "(no tracking)");
    EXPECT_EQ(s_fp_total, 1u);
    // Nothing was folded into this hash during the test, so it still equals its seed.
    EXPECT_EQ(s_fp_ring[0].wr_hash, kFingerprintSeed);
    // Both frame numbers lead to the same slot, so the getter has to compare the stored number
    // before handing out a record.
    EXPECT_EQ(frame_history_get(36003), nullptr);  // the slot holds frame 3, not 36003
}

TEST_F(TracesTest, MovieQuietOnlyCountsTheFrame) {
    frame_history_alloc();
    debug_server_set_cpu(&cpu);
    debug_server_set_fmv_quiet(1);
    s_frame_count = 10;
    debug_server_record_frame();
    debug_server_set_fmv_quiet(0);
    // The count moves to 10 + 1 although no record was stored. A frame below the count can
    // therefore be absent, and readers must check for null.
    EXPECT_EQ(s_history_count, 11u);
    EXPECT_EQ(frame_history_get(10), nullptr);
    EXPECT_EQ(s_fp_total, 0u);
}

TEST_F(TracesTest, OverrideHoldsForItsFrames) {
    EXPECT_EQ(debug_server_get_input_override(), -1);
    s_input_override = 0xFFBF;
    // Each read uses up one frame of the override, so the getter is meant to be called once per
    // frame. The second read already finds nothing and returns -1.
    s_input_frames = 1;
    EXPECT_EQ(debug_server_get_input_override(), 0xFFBF);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    s_input_override = 0x1234;
    s_input_frames = 0;  // held until cleared
    for (int i = 0; i < 5; ++i) EXPECT_EQ(debug_server_get_input_override(), 0x1234);
}

TEST_F(TracesTest, RoutePlaysEachStepForItsFramesThenFallsBack) {
    // This plain override lies beneath the route and shows again on the seventh read, after three
    // steps of two frames.
    s_input_override = 0x7777;
    s_input_route[0] = {2, 0x1111};
    s_input_route[1] = {2, 0x2222};
    s_input_route[2] = {2, 0x3333};
    s_input_route_count = 3;
    s_input_route_index = 0;
    // The remaining count is seeded by hand with the frames of the first step.
    s_input_route_remaining = 2;
    s_input_route_active = 1;
    const int expected[] = {0x1111, 0x1111, 0x2222, 0x2222, 0x3333, 0x3333, 0x7777};
    for (int want : expected) EXPECT_EQ(debug_server_get_input_override(), want);
    // A step of 0 frames holds.
    s_input_route[0] = {0, 0x4444};
    s_input_route_count = 1;
    s_input_route_index = 0;
    // The finished route has changed its own state, so index, remaining frames and the active flag
    // are all set up again.
    s_input_route_remaining = 0;
    s_input_route_active = 1;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(debug_server_get_input_override(), 0x4444);
}

TEST_F(TracesTest, CycleWatchTimesRegionsAndDisarmsAtItsMaximum) {
    s_cyc_watch_armed = 1;
    s_cyc_watch_anchor_phys = 0x10000;
    // The watch holds physical addresses, while the calls below pass 0x80010000 and 0x80010100, so
    // the segment bits are ignored here.
    s_cyc_watch_end_phys = 0x10100;
    s_cyc_watch_max_hits = 2;
    debug_server_dirty_break_maybe_pause(0x80010100u, nullptr);  // end before start: nothing
    EXPECT_EQ(s_cyc_watch_hits, 0u);
    for (int i = 0; i < 2; ++i) {
        debug_server_dirty_break_maybe_pause(0x80010000u, nullptr);
        psx_advance_cycles(100);
        debug_server_dirty_break_maybe_pause(0x80010100u, nullptr);
        // These cycles pass after the end address and must stay out of the region. The result is
        // 100, not 107.
        psx_advance_cycles(7);
    }
    EXPECT_EQ(s_cyc_watch_hits, 2u);
    // The second hit reached the maximum of 2, which disarmed the watch.
    EXPECT_EQ(s_cyc_watch_armed, 0);
    EXPECT_EQ(s_cyc_watch_ring[1].cycles, 100u);

    // Point mode, and the same dispatch seen twice counts once.
    s_cyc_watch_armed = 1;
    // An end of 0 selects point mode, where reaching the anchor is a hit by itself.
    s_cyc_watch_end_phys = 0;
    s_cyc_watch_hits = 0;
    s_cyc_watch_max_hits = 3;
    psx_advance_cycles(1);
    // No cycles pass between these two calls, and both addresses have the physical part 0x10000,
    // so they count as a single hit.
    debug_server_dirty_break_maybe_pause(0x00010000u, nullptr);
    debug_server_dirty_break_maybe_pause(0x80010000u, nullptr);
    EXPECT_EQ(s_cyc_watch_hits, 1u);
}

TEST_F(TracesTest, DirtyBreakFiresOncePerArmingOnFullAddresses) {
    s_dirty_break_active = 1;
    s_dirty_break_lo = 0x80100000u;
    s_dirty_break_hi = 0x80101000u;
    cpu.gpr[4] = 0xA0;
    cpu.gpr[29] = 0x801FF000u;
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x00100010u, &cpu), 0);  // KUSEG: not in range
    // The upper bound is exclusive: 0x80101000 itself lies outside the range.
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80101000u, &cpu), 0);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80100010u, &cpu), 1);
    // Registers 4 and 29 are a0 and sp in the MIPS convention. Their values are captured at the
    // moment of the hit.
    EXPECT_EQ(s_dirty_break_a0, 0xA0u);
    EXPECT_EQ(s_dirty_break_sp, 0x801FF000u);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80100010u, &cpu), 0);
    EXPECT_EQ(s_dirty_break_hits, 1u);
}

}  // namespace
