// Rewind: the settings, the snapshot ring, captures at their cadence with eviction, the
// browser's navigation, and a step back that resumes from the chosen entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "savestate/rewind.h"
#include "savestate/savestate_services.h"
#include "savestate/snap_ring.h"
#include "tests/savestate/state_fixture.h"
#include "tests/support/switch_env.h"

namespace {

// Checks rewind from the bottom up: the tick-keyed snapshot ring alone, then the switches and
// setters for interval and depth, then a running machine driven one frame at a time. Each driven
// frame stamps its number into a register and a RAM byte before the poll, and the poll is where
// snapshots are taken and a chosen entry is loaded, so a restored machine can be told by the
// number it holds. Settings and history are process-wide, which is why tests reset them at both
// ends.
uint8_t* blob(uint8_t v) {
    auto* p = static_cast<uint8_t*>(std::malloc(4));
    std::memset(p, v, 4);
    return p;
}

TEST(SnapRing, StoresReplacesEvictsAndDrops) {
    RbeSnapRing* ring = rbe_snap_ring_create(3);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(rbe_snap_ring_store(ring, 10, blob(1), 4), 1);
    EXPECT_EQ(rbe_snap_ring_store(ring, 20, blob(2), 4), 1);
    EXPECT_EQ(rbe_snap_ring_store(ring, 30, blob(3), 4), 1);
    EXPECT_EQ(rbe_snap_ring_store(ring, 20, blob(4), 4), 1);  // same tick: replaced
    EXPECT_EQ(rbe_snap_ring_count(ring), 3u);
    size_t n = 0;
    // The first byte tells the images apart: 4 is the replacement, 2 would be the image first
    // stored for this tick.
    EXPECT_EQ(rbe_snap_ring_peek(ring, 20, &n)[0], 4);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(rbe_snap_ring_store(ring, 40, blob(5), 4), 1);  // full: the smallest tick goes
    EXPECT_EQ(rbe_snap_ring_peek(ring, 10, &n), nullptr);
    // A miss also clears the size, which still held 4 from the peek before.
    EXPECT_EQ(n, 0u);
    // The ring holds ticks 20, 30 and 40 here; the two later ones go and the given tick itself
    // stays.
    EXPECT_EQ(rbe_snap_ring_drop_after(ring, 20), 2u);
    EXPECT_EQ(rbe_snap_ring_count(ring), 1u);
    // A null image, a null ring and a size of zero are each refused with 0.
    EXPECT_EQ(rbe_snap_ring_store(ring, 1, nullptr, 4), 0);
    EXPECT_EQ(rbe_snap_ring_store(nullptr, 1, blob(6), 4), 0);
    EXPECT_EQ(rbe_snap_ring_store(ring, 1, blob(7), 0), 0);
    rbe_snap_ring_destroy(ring);
    // Asking for zero entries still yields a ring, not null.
    RbeSnapRing* big = rbe_snap_ring_create(0);
    ASSERT_NE(big, nullptr);
    rbe_snap_ring_destroy(big);
}

// A row sets one switch but states both results, so the other setting is seen at its default:
// interval 15 or depth 50.
struct EnvCase {
    const char* name;
    const char* value;
    uint32_t interval, depth;
};

TEST(RewindSettings, SwitchesSnapToTheOfferedValues) {
    // Values outside the range land on its ends (interval 0 gives 1, depth 500 gives 200), and a
    // depth midway between two offered ones takes the lower: 175 gives 150, 125 gives 100.
    const EnvCase cases[] = {
        {"PSX_REWIND_INTERVAL", "10", 8, 50},  {"PSX_REWIND_INTERVAL", "0", 1, 50},
        {"PSX_REWIND_INTERVAL", "100", 15, 50}, {"PSX_REWIND_INTERVAL", "14", 15, 50},
        {"PSX_REWIND_DEPTH", "3", 15, 50},     {"PSX_REWIND_DEPTH", "175", 15, 150},
        {"PSX_REWIND_DEPTH", "500", 15, 200},  {"PSX_REWIND_DEPTH", "125", 15, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        psx_rewind_reset_for_tests();
        kv_test::set_switch(c.name, c.value);
        kv_test::set_switch("PSX_REWIND", "1");
        EXPECT_EQ(rewind_wanted(), 1);
        EXPECT_EQ(psx_rewind_interval(), c.interval);
        EXPECT_EQ(psx_rewind_depth(), c.depth);
        // Removed before the next row, which may set the other switch and expects this one at its
        // default.
        kv_test::set_switch(c.name, nullptr);
    }
    // The switch wins over the setting; the setter changes the flag only without the switch.
    psx_rewind_reset_for_tests();
    kv_test::set_switch("PSX_REWIND", "0");
    psx_rewind_set_enabled(1);
    EXPECT_EQ(rewind_wanted(), 0);
    psx_rewind_set_enabled(1);
    EXPECT_EQ(rewind_wanted(), 0);
    kv_test::set_switch("PSX_REWIND", nullptr);
    // The reset puts the flag back to off, so the 1 further down comes from the setter alone.
    psx_rewind_reset_for_tests();
    EXPECT_EQ(rewind_wanted(), 0);
    psx_rewind_set_enabled(1);
    EXPECT_EQ(rewind_wanted(), 1);
    // The setter snaps in the same way as the switch does.
    psx_rewind_set_interval(10);
    EXPECT_EQ(psx_rewind_interval(), 8u);
    psx_rewind_reset_for_tests();
}

// Messages in the order they were pushed; SetUp empties the list, so back() is the latest one of
// the running test.
std::vector<std::string> g_osd;
void record_osd(const char* text, int) { g_osd.push_back(text); }

// Each test starts with rewind on, a capture every 4 frames, the default depth of 50 and no
// history.
class Rewind : public ::testing::Test {
protected:
    void SetUp() override {
        savestate_test::bring_up();
        cpu = g_psx_cpu;
        savestate_test::scribble(&cpu, 21);
        psx_rewind_reset_for_tests();
        kv_test::set_switch("PSX_REWIND", "1");
        kv_test::set_switch("PSX_REWIND_INTERVAL", "4");
        g_osd.clear();
        SavestateHostHooks hooks{};
        hooks.osd_push = record_osd;
        savestate_set_host_hooks(&hooks);
        testing::internal::CaptureStderr();
        // Comes after the switches are set, because the assertion below expects rewind to be on as
        // soon as this returns.
        psx_rewind_configure(savestate_test::kBios, savestate_test::kEntry);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(psx_rewind_enabled(), 1);
    }
    void TearDown() override {
        // The switches outlive the fixture, so they are taken away before the reset that ends the
        // test.
        kv_test::set_switch("PSX_REWIND", nullptr);
        kv_test::set_switch("PSX_REWIND_INTERVAL", nullptr);
        savestate_set_host_hooks(nullptr);
        psx_rewind_reset_for_tests();
    }
    // One frame: the vertical blank, then the interrupt check's poll with the machine changed.
    void frame(uint32_t seed) {
        psx_rewind_note_frame();
        cpu.gpr[8] = seed;
        // Just the low 8 bits of the number fit here; the tests stay at 224 or below, so it is not
        // cut.
        memory_get_ram_ptr()[0x1000] = uint8_t(seed);
        psx_rewind_poll(&cpu, cpu.pc);
    }
    CPUState cpu{};
};

TEST_F(Rewind, CapturesAtTheCadenceAndEvictsTheOldest) {
    frame(1);
    EXPECT_EQ(psx_rewind_count(), 1u) << "the first frame is captured at once";
    EXPECT_EQ(psx_rewind_tick_at(0), 1u);
    // With an interval of 4 the captures fall on frames 1, 5 and 9.
    for (uint32_t f = 2; f <= 9; ++f) frame(f);
    ASSERT_EQ(psx_rewind_count(), 3u);
    EXPECT_EQ(psx_rewind_tick_at(1), 5u);
    EXPECT_EQ(psx_rewind_tick_at(2), 9u);
    // 208 frames give 52 captures, ticks 1 to 205. Two more than the depth of 50, so ticks 1 and 5
    // are gone and 9 is the oldest.
    for (uint32_t f = 10; f <= 4 * 52; ++f) frame(f);
    EXPECT_EQ(psx_rewind_count(), 50u);
    EXPECT_EQ(psx_rewind_tick_at(0), 9u) << "the 51st and 52nd captures evicted the two oldest";
    EXPECT_EQ(psx_rewind_selected(), 49);
}

// The depth changed while rewind runs: the ring and its lists take the new size at once and
// keep the newest entries (a larger depth used to outrun the lists it was written into).
TEST_F(Rewind, DepthChangedWhileRunningResizesTheRing) {
    for (uint32_t f = 1; f <= 4 * 10; ++f) frame(f);  // ticks 1, 5, ..., 37
    ASSERT_EQ(psx_rewind_count(), 10u);
    psx_rewind_set_depth(100);
    EXPECT_EQ(psx_rewind_depth(), 100u);
    EXPECT_EQ(psx_rewind_count(), 10u) << "the history is kept";
    // 220 frames give 55 captures, the last at tick 217.
    for (uint32_t f = 4 * 10 + 1; f <= 4 * 55; ++f) frame(f);
    EXPECT_EQ(psx_rewind_count(), 55u) << "past the old depth";
    EXPECT_EQ(psx_rewind_tick_at(0), 1u);

    // Shrinking from 55 to 50 drops ticks 1, 5, 9, 13 and 17, which leaves 21 in front.
    psx_rewind_set_depth(50);
    EXPECT_EQ(psx_rewind_count(), 50u) << "the newest 50 stay";
    EXPECT_EQ(psx_rewind_tick_at(0), 21u);
    EXPECT_EQ(psx_rewind_tick_at(49), 217u);
    EXPECT_EQ(psx_rewind_selected(), 49);
    // Tick 221 is captured within these four frames and pushes out 21.
    for (uint32_t f = 4 * 55 + 1; f <= 4 * 56; ++f) frame(f);
    EXPECT_EQ(psx_rewind_count(), 50u);
    EXPECT_EQ(psx_rewind_tick_at(0), 25u);

    // Every listed entry still has its image: stepping back to the oldest loads it.
    ASSERT_EQ(psx_rewind_toggle(), 1);
    // A move past the start stops at the oldest entry, index 0.
    psx_rewind_move(-100);
    // Accepting just marks the choice; the machine changes at the poll below.
    ASSERT_EQ(psx_rewind_accept(), 1);
    testing::internal::CaptureStderr();
    psx_rewind_poll(&cpu, cpu.pc);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu.gpr[8], 25u) << "the machine of frame 25 is back";
    EXPECT_EQ(psx_rewind_frame(), 25u);
}

TEST_F(Rewind, StepBackLoadsTheEntryAndCapturesResumeFromIt) {
    for (uint32_t f = 1; f <= 37; ++f) frame(f);  // ticks 1, 5, ..., 37: 10 entries
    ASSERT_EQ(psx_rewind_count(), 10u);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(g_osd.back(), "Rewind");
    // The arguments are held states, not presses: left first, accept third, cancel fourth, then
    // the time in milliseconds. The releases between the two presses make them separate steps,
    // from index 9 to 8 to 7.
    psx_rewind_nav_held(0, 0, 0, 0, 1000);
    psx_rewind_nav_held(1, 0, 0, 0, 1010);
    psx_rewind_nav_held(0, 0, 0, 0, 1020);
    psx_rewind_nav_held(1, 0, 0, 0, 1030);
    EXPECT_EQ(psx_rewind_selected(), 7);
    psx_rewind_nav_held(0, 0, 1, 0, 1040);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    const uint32_t tick = psx_rewind_tick_at(7);
    EXPECT_EQ(tick, 29u);
    testing::internal::CaptureStderr();
    psx_rewind_poll(&cpu, cpu.pc);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu.gpr[8], 29u) << "the machine of frame 29 is back";
    EXPECT_EQ(memory_get_ram_ptr()[0x1000], 29);
    // The loaded entry stays as the newest; ticks 33 and 37 belong to the abandoned run and are
    // dropped.
    EXPECT_EQ(psx_rewind_count(), 8u);
    EXPECT_EQ(psx_rewind_selected(), 7);
    EXPECT_EQ(psx_rewind_frame(), 29u);
    EXPECT_EQ(g_osd.back(), "Rewind loaded");
    for (uint32_t f = 30; f <= 33; ++f) frame(f);
    EXPECT_EQ(psx_rewind_count(), 9u);
    EXPECT_EQ(psx_rewind_tick_at(8), 33u) << "the next capture comes one interval after the loaded tick";
}

TEST_F(Rewind, BrowserIgnoresHeldInputsAndRepeats) {
    // Frame 40 is one short of the next capture at 41, so there are still 10 entries.
    for (uint32_t f = 1; f <= 40; ++f) frame(f);
    ASSERT_EQ(psx_rewind_count(), 10u);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    // Accept already held when the browser opened: nothing until released and pressed.
    psx_rewind_nav_held(0, 0, 1, 0, 0);
    EXPECT_EQ(psx_rewind_is_open(), 1);
    psx_rewind_nav_held(0, 0, 0, 0, 10);
    // Holding left: one step at once, another after 280 ms, then every 70 ms.
    psx_rewind_nav_held(1, 0, 0, 0, 100);
    EXPECT_EQ(psx_rewind_selected(), 8);
    // 279 ms after the press is too early and 280 ms is enough; the same edge is tried for the
    // repeat, 69 and 70 ms after the step at 380.
    psx_rewind_nav_held(1, 0, 0, 0, 379);
    EXPECT_EQ(psx_rewind_selected(), 8);
    psx_rewind_nav_held(1, 0, 0, 0, 380);
    EXPECT_EQ(psx_rewind_selected(), 7);
    psx_rewind_nav_held(1, 0, 0, 0, 449);
    EXPECT_EQ(psx_rewind_selected(), 7);
    psx_rewind_nav_held(1, 0, 0, 0, 450);
    EXPECT_EQ(psx_rewind_selected(), 6);
    psx_rewind_nav_held(0, 0, 0, 1, 500);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    EXPECT_EQ(psx_rewind_count(), 10u) << "cancel loads nothing";
    // The panel slides out over 180 ms.
    psx_rewind_present_tick(1000);
    // Halfway through the slide that began at 1000, so part of the panel still shows.
    psx_rewind_present_tick(1090);
    EXPECT_GT(psx_rewind_slide(), 0.0f);
    psx_rewind_present_tick(1180);
    EXPECT_EQ(psx_rewind_slide(), 0.0f);
    EXPECT_EQ(psx_rewind_needs_present(), 0);
}

TEST_F(Rewind, OpeningEmptyOrOffSaysSo) {
    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(g_osd.back(), "Rewind (no snaps yet)");
    // With nothing to choose, accepting is refused and the browser stays open.
    EXPECT_EQ(psx_rewind_accept(), 0);
    EXPECT_EQ(psx_rewind_is_open(), 1);
    psx_rewind_shutdown();
    EXPECT_EQ(psx_rewind_toggle(), 0);
    EXPECT_EQ(g_osd.back(), "Rewind is off — enable it in Settings");
}

}  // namespace
