// Wait states, the load-delay scoreboard and the timed loads.
#include <cstring>

#include "runtime/core/hot.h"
#include "runtime/core/memory.h"
#include "tests/core/clock_fixture.h"
#include "tests/support/switch_env.h"

namespace {

// Checks what loads cost by memory region and how later instructions overlap them. A load charges
// its cycles at once and leaves its latency pending. The next step moves that latency to the
// scoreboard as credit, which following steps use up instead of advancing the clock. Charges are
// kept in the batch, and now() counts them together with the committed clock. Several tests call
// SetUp() again to compare cases from the same starting state.
class ClockMemTiming : public ClockTest {
protected:
    void SetUp() override {
        ClockTest::SetUp();
        settle(1u << 30);
        g_psx_cyc_bb_defer = 1;  // keep every charge visible in the batch
        ram = memory_get_ram_ptr();
    }
    void TearDown() override {
        g_psx_cyc_bb_defer = 0;
        // The batched cycles are dropped here rather than committed, before the base class tears
        // down.
        g_psx_cyc_batch = 0;
        ClockTest::TearDown();
    }
    uint64_t now() const { return psx_get_cycle_count(); }
    void put_word(uint32_t off, uint32_t v) { std::memcpy(ram + off, &v, 4); }
    uint8_t* ram = nullptr;
};

TEST_F(ClockMemTiming, WaitStatesByRegion) {
    struct Case {
        uint32_t phys, size;
        int wait;
    };
    // The result is in wait cycles, and -1 means that the access has no load timing at all. RAM
    // waits 3 whatever the size, while the CD-ROM waits 6 per byte (6, 12, 24). Addresses on both
    // sides of a range, such as 0x1F801020 and 0x1F801024, fix where its wait ends.
    const Case cases[] = {
        {0x1F800000, 4, -1}, {0x1F8003FC, 4, -1},            // scratchpad: free
        {0x00000000, 4, 3},  {0x007FFFFC, 1, 3},             // RAM and its mirrors
        {0x1FC00000, 4, 0},  {0x1FC7FFFC, 2, 0},             // ROM
        {0x1F000000, 4, 0},  {0x1F7FFFFC, 4, 0},             // expansion 1, mod arena
        {0x00800000, 4, 0},  {0x1F803000, 4, 0},             // outside the I/O wait range
        {0x1F801C00, 4, 36}, {0x1F801DAA, 2, 16}, {0x1F801FFF, 1, 16},  // SPU
        {0x1F801800, 4, 24}, {0x1F801802, 2, 12}, {0x1F801803, 1, 6},   // CD-ROM
        {0x1F801000, 4, 1},  {0x1F801020, 4, 1},  {0x1F801024, 4, 0},   // memory control
        {0x1F801040, 4, 1},  {0x1F80105F, 1, 1},  {0x1F801060, 4, 0},   // SIO, RAM size
        {0x1F801070, 4, 1},  {0x1F801077, 1, 1},                        // interrupt controller
        {0x1F801080, 4, 1},  {0x1F8010FC, 4, 1},                        // DMA
        {0x1F801100, 4, 1},  {0x1F80113C, 4, 1},  {0x1F801140, 4, 0},   // root counters
        {0x1F801810, 4, 1},  {0x1F801814, 4, 1},                        // GPU
        {0x1F801820, 4, 1},  {0x1F801824, 4, 1},  {0x1F801828, 4, 0},   // MDEC
        {0x1F802000, 1, 0},  {0x1F802FFF, 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(psx_mem_wait_states(c.phys, c.size), c.wait) << std::hex << c.phys;

    // With the switch off, I/O registers drop to 0 waits.
    g_psx_mmio_wait = 0;
    for (uint32_t p : {0x1F801C00u, 0x1F801800u, 0x1F801814u, 0x1F801070u})
        EXPECT_EQ(psx_mem_wait_states(p, 4), 0) << std::hex << p;
    EXPECT_EQ(psx_mem_wait_states(0x100, 4), 3) << "RAM keeps its wait states";
}

TEST_F(ClockMemTiming, FirstRamLoadCostsItsCycleAndSeven) {
    put_word(0x1230, 0xCAFEF00D);
    for (int fast = 0; fast < 2; ++fast) {
        SetUp();
        put_word(0x1230, 0xCAFEF00D);
        uint32_t v = fast ? psx_cyc_load_word(&cpu, 0x80001230, 5, 1u << 29)
                          : psx_cyc_load_word_slow(&cpu, 0x80001230, 5, 1u << 29);
        EXPECT_EQ(v, 0xCAFEF00Du);
        // The 8 cycles are 1 for the instruction, 5 for the access (3 waits + 2) and 2 more
        // because no load came just before. Only the 5 become the pending latency.
        EXPECT_EQ(now(), 8u) << (fast ? "fast" : "slow");
        EXPECT_EQ(cpu.load_latency, 5u);
        EXPECT_EQ(cpu.load_dest, 5u);
        EXPECT_EQ(cpu.load_inflight_reg, 0u);
    }
}

// The fast path and the timed-load entry point leave the same state behind.
TEST_F(ClockMemTiming, FastAndSlowRamLoadsAgree) {
    struct Op {
        uint32_t addr, rt, mask;
        bool half;
    };
    // The program mixes address segments and sizes. Its second and fourth loads name the register
    // loaded just before them, and its last two share a destination, so dependent and repeated
    // loads are compared too.
    const Op program[] = {{0x80000100, 4, 1u << 29, false}, {0x80000104, 4, 1u << 4, false},
                          {0x00000108, 6, 1u << 8, true},   {0xA000010C, 7, 1u << 6, false},
                          {0x80000110, 7, 0, true}};
    CPUState fast_cpu{}, slow_cpu{};
    uint64_t fast_cycles[5], slow_cycles[5];
    for (int pass = 0; pass < 2; ++pass) {
        SetUp();
        for (uint32_t i = 0; i < 0x20; i += 4) put_word(0x100 + i, 0x11111111u * i);
        for (int i = 0; i < 5; ++i) {
            const Op& o = program[i];
            if (pass == 0)
                o.half ? psx_cyc_load_half(&cpu, o.addr, o.rt, o.mask) : psx_cyc_load_word(&cpu, o.addr, o.rt, o.mask);
            else
                o.half ? psx_cyc_load_half_slow(&cpu, o.addr, o.rt, o.mask)
                       : psx_cyc_load_word_slow(&cpu, o.addr, o.rt, o.mask);
            // This step commits the pending load, so the next load starts with credit on the
            // scoreboard. The clock is stored after each pair to show where the two paths would
            // first differ.
            psx_cyc_step(&cpu, 0);
            (pass == 0 ? fast_cycles : slow_cycles)[i] = now();
        }
        (pass == 0 ? fast_cpu : slow_cpu) = cpu;
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fast_cycles[i], slow_cycles[i]) << i;
    EXPECT_EQ(std::memcmp(fast_cpu.load_scoreboard, slow_cpu.load_scoreboard, 33), 0);
    EXPECT_EQ(fast_cpu.load_dest, slow_cpu.load_dest);
    EXPECT_EQ(fast_cpu.load_prev_dest, slow_cpu.load_prev_dest);
    EXPECT_EQ(fast_cpu.load_inflight_reg, slow_cpu.load_inflight_reg);
}

TEST_F(ClockMemTiming, LoadThenIndependentInstructionsAbsorbTheLatency) {
    psx_cyc_load_word(&cpu, 0x80000000, 8, 0);  // 1 + 7
    ASSERT_EQ(now(), 8u);
    psx_cyc_step(&cpu, 0);  // commits the load (latency 5) and charges its own cycle
    EXPECT_EQ(now(), 9u);
    EXPECT_EQ(cpu.load_scoreboard[8], 5u);
    EXPECT_EQ(cpu.load_inflight_reg, 8u);
    // Register 3 has no credit of its own. Each step spends one of the 5 cycles left for register
    // 8, so the clock stands still until the sixth step pays again.
    for (int i = 0; i < 5; ++i) psx_cyc_step(&cpu, 1u << 3);
    EXPECT_EQ(now(), 9u) << "five independent instructions overlap the load";
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(now(), 10u);
}

TEST_F(ClockMemTiming, UsingTheLoadedRegisterEndsTheOverlap) {
    psx_cyc_load_word(&cpu, 0x80000000, 8, 0);
    psx_cyc_step(&cpu, 0);
    // One of the 5 cycles absorbs this step. The other 4 are lost because the instruction uses
    // register 8, so the next step pays in full.
    psx_cyc_step(&cpu, 1u << 8);  // absorbed, then reg 8 cleared
    EXPECT_EQ(now(), 9u);
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(now(), 10u);
}

TEST_F(ClockMemTiming, BackToBackLoadsToTheSameRegister) {
    psx_cyc_load_word_slow(&cpu, 0x80000000, 3, 0);
    EXPECT_EQ(now(), 8u);
    cpu.load_scoreboard[0] = 0;
    // The destination is the same as that of the load still pending. This leaves 0 as the previous
    // destination, where a different register would leave 3.
    psx_cyc_load_word_slow(&cpu, 0x80000004, 3, 0);
    // The first load's latency went to entry 0, the read cleared it, and no surcharge.
    EXPECT_EQ(cpu.load_prev_dest, 0u);
    EXPECT_EQ(cpu.load_scoreboard[0], 0u);
    EXPECT_EQ(now(), 8u + 1 + 5);
}

TEST_F(ClockMemTiming, LoadFollowingAnotherLoadPaysNoSurcharge) {
    psx_cyc_load_word(&cpu, 0x80000000, 3, 0);
    // This load costs 1 + 5 = 6 instead of 8, because the extra 2 cycles apply only when no load
    // came just before.
    psx_cyc_load_word(&cpu, 0x80000004, 4, 0);
    EXPECT_EQ(cpu.load_prev_dest, 3u);
    EXPECT_EQ(now(), 8u + 1 + 5);
}

TEST_F(ClockMemTiming, ScratchpadLoadCostsOnlyItsOwnCycle) {
    // Scratchpad has no load timing, so there is neither latency nor surcharge. The destination is
    // still noted as pending.
    psx_cyc_load_word_slow(&cpu, 0x1F800010, 9, 0);
    EXPECT_EQ(now(), 1u);
    EXPECT_EQ(cpu.load_latency, 0u);
    EXPECT_EQ(cpu.load_dest, 9u);
}

TEST_F(ClockMemTiming, IoLoadCosts) {
    struct Case {
        uint32_t addr, size, cost;  // own cycle excluded
    };
    // The cost is the wait states, plus 2 for the access, plus 2 because no load came before. The
    // CD-ROM byte read gives 6 + 2 + 2 = 10, or 11 with its own cycle.
    const Case cases[] = {{0x1F801C00, 4, 36 + 2 + 2}, {0x1F801C02, 2, 16 + 2 + 2}, {0x1F801801, 1, 6 + 2 + 2},
                          {0xBFC00000, 4, 0 + 2 + 2},  {0x1F801814, 4, 1 + 2 + 2},  {0x1F803000, 4, 0 + 2 + 2}};
    for (const Case& c : cases) {
        SetUp();
        psx_cyc_load_timing(&cpu, c.addr, c.size, 2, 0);
        EXPECT_EQ(now(), 1u + c.cost) << std::hex << c.addr;
    }
    SetUp();
    g_psx_mmio_wait = 0;
    psx_cyc_load_timing(&cpu, 0x1F801814, 4, 2, 0);
    EXPECT_EQ(now(), 1u + 2 + 2) << "GPU status read without I/O waits";
}

TEST_F(ClockMemTiming, LoadDelayOff) {
    // With the switch off, CPU loads only return their value: the clock stays at 0 and load_dest
    // at 32, which means no pending register.
    g_psx_load_delay = 0;
    put_word(0x40, 0x01020304);
    EXPECT_EQ(psx_cyc_load_word(&cpu, 0x80000040, 5, 0), 0x01020304u);
    EXPECT_EQ(psx_cyc_load_word_slow(&cpu, 0x80000040, 5, 0), 0x01020304u);
    EXPECT_EQ(psx_cyc_load_byte(&cpu, 0x80000041, 5, 0), 0x03u);
    EXPECT_EQ(now(), 0u);
    EXPECT_EQ(cpu.load_dest, 32u);
    // LWC2 still pays its wait states: 3 + 1, +2 with no load before.
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x80000040), 0x01020304u);
    EXPECT_EQ(now(), 6u);
}

TEST_F(ClockMemTiming, PollProofChargesRamLoadsOnly) {
    g_psx_poll_proof = 100;
    // The setting adds its 100 cycles to the usual 8, on the fast path as well as on the slow one
    // below.
    psx_cyc_load_word(&cpu, 0x80000000, 5, 0);
    EXPECT_EQ(now(), 108u);
    SetUp();
    g_psx_poll_proof = 100;
    psx_cyc_load_word_slow(&cpu, 0x80000000, 5, 0);
    EXPECT_EQ(now(), 108u);
    SetUp();
    g_psx_poll_proof = 100;
    psx_cyc_load_timing(&cpu, 0xBFC00000, 4, 5, 0);
    EXPECT_EQ(now(), 5u) << "ROM loads are not charged";
}

TEST_F(ClockMemTiming, SwitchesFromTheEnvironment) {
    struct Case {
        const char* value;
        int delay, poll;
    };
    // Load delay and I/O waits go off when the text begins with 0, so "07" disables them as well.
    // The poll count is the leading decimal number: "07" gives 7 and "x" gives 0.
    const Case cases[] = {{nullptr, 1, 0}, {"", 1, 0}, {"0", 0, 0}, {"07", 0, 7}, {"100", 1, 100}, {"x", 1, 0}};
    for (const Case& c : cases) {
        for (const char* name : {"PSX_LOAD_DELAY", "PSX_POLL_PROOF", "PSX_MMIO_WAIT"}) {
            if (c.value)
                kv_test::set_switch(name, c.value);
            else
                kv_test::set_switch(name, nullptr);
        }
        // -1 means not read yet. Without it, the getters would keep the values from the previous
        // case.
        g_psx_load_delay = g_psx_poll_proof = g_psx_mmio_wait = -1;
        EXPECT_EQ(psx_load_delay_enabled(), c.delay) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(psx_mmio_wait_enabled(), c.delay);
        EXPECT_EQ(psx_poll_proof_count(), c.poll);
    }
    for (const char* name : {"PSX_LOAD_DELAY", "PSX_POLL_PROOF", "PSX_MMIO_WAIT"}) kv_test::set_switch(name, nullptr);
}

TEST_F(ClockMemTiming, ValuesComeFromRamWithMirrors) {
    // This is the last word of the 2 MB RAM. 0x7FFFFC wraps to the same offset 0x1FFFFC, and with
    // the low byte stored first, the byte at 0x1FFFFD is 0xC3.
    put_word(0x1FFFFC, 0xA1B2C3D4);
    EXPECT_EQ(psx_cyc_load_word(&cpu, 0x807FFFFC, 1, 0), 0xA1B2C3D4u);  // last mirror
    EXPECT_EQ(psx_cyc_load_half(&cpu, 0x001FFFFE, 1, 0), 0xA1B2u);
    EXPECT_EQ(psx_cyc_load_byte(&cpu, 0xA01FFFFD, 1, 0), 0xC3u);
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x801FFFFC), 0xA1B2C3D4u);
}

TEST_F(ClockMemTiming, NonRamLoadsGoThroughTheBus) {
    uint8_t* pad = memory_get_scratchpad_ptr();
    const uint32_t v = 0x55667788;
    std::memcpy(pad + 0x20, &v, 4);
    // Word, halfword and byte reads must pick the right part of the value outside RAM too: offset
    // 0x22 holds the upper half 0x5566, and offset 0x21 the byte 0x77.
    EXPECT_EQ(psx_cyc_load_word(&cpu, 0x1F800020, 1, 0), 0x55667788u);
    EXPECT_EQ(psx_cyc_load_half(&cpu, 0x1F800022, 1, 0), 0x5566u);
    EXPECT_EQ(psx_cyc_load_byte(&cpu, 0x1F800021, 1, 0), 0x77u);
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x1F800020), 0x55667788u);
}

TEST_F(ClockMemTiming, LwcTwoReadTiming) {
    psx_cyc_lwc2_read(&cpu, 0x80000000);
    // Unlike the CPU loads, LWC2 charges no cycle of its own: 3 waits + 1, and 2 more with no load
    // before it. Only the 4 are kept as latency, and the destination stays 32 because no CPU
    // register receives the value.
    EXPECT_EQ(now(), 3u + 1 + 2);
    EXPECT_EQ(cpu.load_dest, 32u);
    EXPECT_EQ(cpu.load_latency, 4u);
    SetUp();
    psx_cyc_lwc2_read(&cpu, 0x1F800000);
    // A scratchpad read costs nothing, not even the surcharge.
    EXPECT_EQ(now(), 0u);
}

TEST_F(ClockMemTiming, TimingOnlyChargesWithoutReading) {
    psx_cyc_load_word_timing_only(&cpu, 0x80000000, 4, 0);
    // The charge and the pending destination are the same as for a real word load from RAM, though
    // no value is returned.
    EXPECT_EQ(now(), 8u);
    EXPECT_EQ(cpu.load_dest, 4u);
}

}  // namespace
