// The helpers as translated units see them: hot.h included first gives the inline copies.
#include "runtime/core/hot.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/devices.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/mem_timing.h"
#include "tests/core/core_reset.h"
#include "tests/support/fakes/fake_calls.h"

namespace {

static_assert(PSX_HOT_INLINE_COPIES, "this unit must see the inline copies");

class ClockHot : public ::testing::Test {
protected:
    void SetUp() override {
        core_test::reset_core_modules();
        psx_cycles_reset_for_boot();
        interrupts_init();
        g_psx_load_delay = 1;
        g_psx_poll_proof = 0;
        psx_devices_service_to_now();  // deadline 0x4000 ahead
        std::memset(&cpu, 0, sizeof cpu);
        cpu.load_dest = 32;
        cpu.load_prev_dest = 32;
        std::memcpy(memory_get_ram_ptr() + 0x4000, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    }

    // The entry and exit steps of a translated function.
    void enter() { ++g_psx_cyc_bb_defer; }
    void leave() {
        if (g_psx_cyc_bb_defer > 0 && --g_psx_cyc_bb_defer == 0) psx_cyc_batch_flush();
    }

    // A body of n instructions, one of them a word load, optionally running a nested body
    // (a fall-through call) in the middle.
    uint32_t body(int n, bool nested) {
        enter();
        uint32_t v = psx_cyc_load_word(&cpu, 0x80004000, 2, 1u << 29);
        psx_cyc_step(&cpu, 1u << 2);
        for (int i = 2; i < n; ++i) psx_cyc_step(&cpu, 0x30);
        if (nested) v += body(n, false);
        leave();
        return v;
    }

    CPUState cpu;
};

TEST_F(ClockHot, NestedBodiesCommitOnceWhenTheOutermostLeaves) {
    const uint64_t synced = s_devices_synced_cycle;
    uint64_t committed_inside = ~0ull;
    enter();
    const uint32_t v = psx_cyc_load_word(&cpu, 0x80004004, 3, 0);
    for (int i = 0; i < 20000; ++i) psx_cyc_step(&cpu, 0x6);
    committed_inside = psx_cycle_count;
    EXPECT_EQ(body(100, true), 2 * 0x44332211u);
    EXPECT_EQ(psx_cycle_count, committed_inside) << "the nested exit leaves the batch open";
    leave();
    EXPECT_EQ(v, 0x88776655u);
    EXPECT_EQ(committed_inside, 0u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    // Each load costs 1 + 7 and its latency of 5 is absorbed by the instructions after
    // it: 20,000 steps after the first, 99 in each of the two bodies.
    EXPECT_EQ(psx_cycle_count, (8u + 20000 - 5) + 2 * (8 + 99 - 5));
    EXPECT_NE(s_devices_synced_cycle, synced) << "the commit past the deadline ran the devices";
    EXPECT_EQ(s_devices_synced_cycle, psx_cycle_count);
}

// The inline loads leave the same scoreboard and cost the same cycles as the timed-load
// entry point, inside and outside translated functions.
TEST_F(ClockHot, InlineLoadsMatchTheTimedLoadEntryPoint) {
    struct Op {
        uint32_t addr, rt, mask;
        bool half, step_after;
    };
    const Op program[] = {{0x80004000, 4, 1u << 29, false, false}, {0x80004004, 4, 1u << 4, false, true},
                          {0x00004002, 6, 1u << 8, true, false},   {0xA0004004, 7, 1u << 6, false, true},
                          {0x80004000, 31, 1u << 31, false, false}, {0x80004006, 7, 0x80000000u, true, true},
                          {0x1F800010, 9, 0, false, false},         {0x80004000, 9, 1u << 9, false, false}};
    for (int defer : {1, 0}) {
        SCOPED_TRACE(defer);
        CPUState states[2];
        uint64_t clocks[2];
        uint32_t sums[2] = {0, 0};
        for (int pass = 0; pass < 2; ++pass) {
            SetUp();
            g_psx_cyc_bb_defer = defer;
            for (const Op& o : program) {
                uint32_t v;
                if (pass == 0)
                    v = o.half ? psx_cyc_load_half(&cpu, o.addr, o.rt, o.mask) : psx_cyc_load_word(&cpu, o.addr, o.rt, o.mask);
                else
                    v = o.half ? psx_cyc_load_half_slow(&cpu, o.addr, o.rt, o.mask)
                               : psx_cyc_load_word_slow(&cpu, o.addr, o.rt, o.mask);
                sums[pass] += v;
                if (o.step_after) psx_cyc_step(&cpu, 0);
            }
            states[pass] = cpu;
            clocks[pass] = psx_get_cycle_count();
            g_psx_cyc_bb_defer = 0;
            psx_cyc_batch_flush();
        }
        EXPECT_EQ(clocks[0], clocks[1]);
        EXPECT_EQ(sums[0], sums[1]);
        EXPECT_EQ(std::memcmp(states[0].load_scoreboard, states[1].load_scoreboard, 33), 0);
        EXPECT_EQ(states[0].load_dest, states[1].load_dest);
        EXPECT_EQ(states[0].load_prev_dest, states[1].load_prev_dest);
        EXPECT_EQ(states[0].load_inflight_reg, states[1].load_inflight_reg);
        EXPECT_EQ(states[0].load_latency, states[1].load_latency);
    }
}

TEST_F(ClockHot, OutsideTranslatedCodeTheDeadlineIsKept) {
    // No function in progress: charges commit no later than the deadline.
    psx_next_service_cycle = psx_cycle_count + 10;
    for (int i = 0; i < 9; ++i) psx_cyc_step(&cpu, 0);
    EXPECT_EQ(psx_cycle_count, 0u);
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(psx_cycle_count, 10u);
    EXPECT_EQ(s_devices_synced_cycle, 10u);
}

}  // namespace
