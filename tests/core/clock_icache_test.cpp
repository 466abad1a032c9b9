// Instruction cache costs, multiply/divide and GTE waits, unaligned loads and stores.
#include <cstring>

#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "runtime/core/stalls.h"
#include "tests/core/clock_fixture.h"

namespace {

// Checks what instruction fetches, multiplies, divides and GTE commands add to the clock, and what
// the LWL, LWR, SWL and SWR halves read, write and charge. Each test starts with an empty, enabled
// instruction cache and measures one call through cost(), as the change in psx_get_cycle_count().
// Waits are set as an absolute ready cycle by a set call, and a later stall call pays whatever is
// still left. The unaligned tests build on the same fixture and add a known byte pattern in RAM.
class ClockStalls : public ClockTest {
protected:
    void SetUp() override {
        ClockTest::SetUp();
        settle(1u << 30);
        g_psx_icache_active = 1;
        psx_icache_reset();
        // Set again after the reset, so the tests run with the cache on whatever the reset leaves
        // in this flag.
        g_psx_icache_active = 1;
    }
    // Cycles a call commits (stalls and misses always commit).
    template <typename F>
    uint64_t cost(F f) {
        // This count already includes cycles waiting in the batch, so committing them during the
        // call does not add to the cost.
        uint64_t before = psx_get_cycle_count();
        f();
        return psx_get_cycle_count() - before;
    }
};

TEST_F(ClockStalls, InstructionCacheMissesAndHits) {
    struct Fetch {
        uint32_t addr;
        uint64_t cost;
    };
    // The rows run in order on one cache, and each depends on the tags left by the rows before it.
    // The miss costs fit 3 cycles plus one per word filled: 2 words from word 2 give 5, 4 words
    // from word 0 give 7.
    const Fetch seq[] = {
        {0x80001008, 5},  // word 2 of an invalid line: fills words 2 and 3
        {0x8000100C, 0},  // hit
        {0x80001008, 0},  // hit
        {0x80001000, 7},  // words before the miss stayed invalid: refill from word 0
        {0x80001004, 0},
        {0x00001000, 7},  // same word through KUSEG: another tag, a miss
        {0x80001000, 7},  // and that evicted the KSEG0 tag
        {0x8000100C, 0},  // the refill from word 0 filled the whole line
        {0xBFC00000, 4},  // uncached: always 4, never fills
        {0xBFC00000, 4},
        {0xA0001000, 4},
        {0x80001000, 0},  // uncached fetches left the line alone
        {0x80005000, 7},  // same index, other line: conflict miss
        {0x80001000, 7},
    };
    for (size_t i = 0; i < sizeof seq / sizeof seq[0]; ++i)
        EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, seq[i].addr); }), seq[i].cost) << i << " " << std::hex << seq[i].addr;
}

TEST_F(ClockStalls, MissEndsTheLoadOverlap) {
    // Register 6 is in flight with 4 cycles of credit that later instructions could overlap. The
    // miss must drop the credit and the in-flight register together.
    cpu.load_inflight_reg = 6;
    cpu.load_scoreboard[6] = 4;
    psx_icache_fetch(&cpu, 0x80002000);
    EXPECT_EQ(cpu.load_scoreboard[6], 0u);
    EXPECT_EQ(cpu.load_inflight_reg, 0u);
}

TEST_F(ClockStalls, InstructionCacheOffOrReplaying) {
    g_psx_icache_active = 0;
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, 0x80003000); }), 0u);
    g_psx_icache_active = 1;
    g_ls_replay_active = 1;
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, 0x80003000); }), 0u) << "shadow replay outside a cache replay";
    g_ls_replay_active = 0;
}

TEST_F(ClockStalls, ShadowRecordAndReplayOfTheTags) {
    psx_icache_fetch(&cpu, 0x80004000);
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 0) << "nothing recorded";
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    // A second record is refused while the first is still held.
    EXPECT_EQ(psx_icache_shadow_record_begin(), 0);
    // 0x80006000 shares its cache line with 0x80004000, so this fetch evicts it from the live
    // tags. The free fetch of 0x80004000 in the replay can then come only from the recorded tags.
    psx_icache_fetch(&cpu, 0x80006000);  // live state changes after the record
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    g_ls_replay_active = 1;
    ASSERT_EQ(psx_cycle_replay_begin(psx_cycle_count), 1);
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, 0x80004000); }), 0u) << "recorded state had it";
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, 0x80006000); }), 7u) << "modelled during the replay";
    psx_cycle_replay_end();
    g_ls_replay_active = 0;
    psx_icache_shadow_replay_end();
    EXPECT_EQ(s_icache_shadow_state, 0);
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, 0x80006000); }), 0u) << "live tags are back";

    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    // Abort gives up a record that was never replayed and returns the state to 0, the same idle
    // value that a finished replay leaves.
    psx_icache_shadow_abort();
    EXPECT_EQ(s_icache_shadow_state, 0);
}

TEST_F(ClockStalls, ResetInvalidatesEverything) {
    psx_icache_fetch(&cpu, 0x80000000);
    psx_icache_reset();
    // The value 1 marks an invalid entry, and the line filled just before must be back to it as
    // well.
    for (uint32_t t : g_psx_icache_tv) ASSERT_EQ(t, 1u);
}

TEST_F(ClockStalls, MultiplyLatency) {
    struct Case {
        int64_t rs;
        bool is_signed;
        uint32_t latency;
    };
    // The latency depends on the size of rs: up to 0x7FF takes 7, up to 0xFFFFF takes 10, anything
    // larger 14. Negative signed values are sized by their complement, so -0x800 counts as 0x7FF
    // (7) and -0x801 as 0x800 (10). The same bits 0xFFFFFFFF take 7 as signed -1 but 14 as
    // unsigned.
    const Case cases[] = {
        {0, true, 7},         {0x7FF, true, 7},        {0x800, true, 10},      {0xFFFFF, true, 10},
        {0x100000, true, 14}, {-0x800, true, 7},       {-0x801, true, 10},     {-1, true, 7},
        {INT32_MIN, true, 14}, {INT32_MAX, true, 14},  {0xFFFFFFFF, false, 14}, {0x7FF, false, 7},
        {0x800, false, 10},   {0xFFFFF, false, 10},    {0x100000, false, 14},  {0, false, 7},
    };
    for (const Case& c : cases) {
        uint32_t got = c.is_signed ? psx_mult_latency_s(static_cast<int32_t>(c.rs))
                                   : psx_mult_latency_u(static_cast<uint32_t>(c.rs));
        EXPECT_EQ(got, c.latency) << std::hex << c.rs << (c.is_signed ? " signed" : " unsigned");
    }
}

TEST_F(ClockStalls, MultiplyDivideWait) {
    struct Case {
        uint32_t latency;
        uint32_t cycles_between;  // committed between MULT and MFLO
        uint64_t stall;
    };
    // The stall is the latency minus the cycles already passed, never below zero: 37 - 30 = 7. A
    // remainder of exactly 1 costs nothing, which is why {7, 6} gives 0 while {10, 8} gives 2.
    const Case cases[] = {{37, 0, 37}, {37, 30, 7}, {7, 6, 0}, {7, 7, 0}, {7, 20, 0}, {10, 8, 2}};
    for (const Case& c : cases) {
        SetUp();
        // Starting at 1000 shows that the ready cycle is absolute: latency 37 gives 1037.
        psx_cycle_count = 1000;
        settle(1u << 30);
        psx_muldiv_set(&cpu, c.latency);
        EXPECT_EQ(cpu.muldiv_ready_cycle, 1000u + c.latency);
        psx_advance_cycles(c.cycles_between);
        EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu); }), c.stall) << c.latency << " after " << c.cycles_between;
    }
    // One cycle left is absorbed and moves the ready cycle back.
    SetUp();
    psx_muldiv_set(&cpu, 7);
    psx_advance_cycles(6);
    psx_muldiv_stall(&cpu);
    EXPECT_EQ(cpu.muldiv_ready_cycle, 6u);
}

TEST_F(ClockStalls, BatchedCyclesDoNotShortenTheWait) {
    g_psx_cyc_bb_defer = 1;
    // The ready cycle is counted from the committed clock, here 0 + 10. The 8 charges below stay
    // in the batch and do not count towards it.
    psx_muldiv_set(&cpu, 10);
    for (int i = 0; i < 8; ++i) psx_cyc_charge(1);
    EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu); }), 10u);  // the wait commits the 8 plus 10
    EXPECT_EQ(psx_cycle_count, 18u);
    g_psx_cyc_bb_defer = 0;
}

TEST_F(ClockStalls, DivideWaitDrainsTheLoadCredit) {
    cpu.load_inflight_reg = 5;
    cpu.load_scoreboard[5] = 5;
    psx_muldiv_set(&cpu, 3);
    psx_muldiv_stall(&cpu);
    // The 3 cycles of waiting also use up load credit: 5 - 3 = 2. The longer wait below stops at 0
    // instead of wrapping.
    EXPECT_EQ(cpu.load_scoreboard[5], 2u);
    psx_muldiv_set(&cpu, 37);
    psx_muldiv_stall(&cpu);
    EXPECT_EQ(cpu.load_scoreboard[5], 0u);
}

TEST_F(ClockStalls, GteLatencyTable) {
    const struct {
        uint32_t cmd, lat;
    } table[] = {{0x01, 14}, {0x06, 7},  {0x0C, 5},  {0x10, 7},  {0x11, 7},  {0x12, 7},  {0x13, 18}, {0x14, 12},
                 {0x16, 43}, {0x1B, 16}, {0x1C, 10}, {0x1E, 13}, {0x20, 29}, {0x28, 4},  {0x29, 7},  {0x2A, 16},
                 {0x2D, 4},  {0x2E, 4},  {0x30, 22}, {0x3D, 4},  {0x3E, 4},  {0x3F, 38}};
    for (const auto& e : table) {
        EXPECT_EQ(psx_gte_cmd_latency(e.cmd), e.lat) << std::hex << e.cmd;
        // The added bits all lie above the low six, so 0x4A180030 must still give the 22 of 0x30.
        EXPECT_EQ(psx_gte_cmd_latency(0x4A180000u | e.cmd), e.lat) << "only the low six bits count";
    }
}

TEST_F(ClockStalls, BackToBackGteCommands) {
    psx_gte_set(&cpu, 22);  // RTPT
    EXPECT_EQ(cpu.gte_ready_cycle, 22u);
    psx_advance_cycles(2);
    // A new command first waits for the running one, 22 - 2 = 20 cycles, and only then starts its
    // own 14, so it is ready at 36.
    EXPECT_EQ(cost([&] { psx_gte_set(&cpu, 14); }), 20u);
    EXPECT_EQ(cpu.gte_ready_cycle, 22u + 14);
    EXPECT_EQ(cost([&] { psx_gte_stall(&cpu); }), 14u);
    EXPECT_EQ(cost([&] { psx_gte_stall(&cpu); }), 0u);
}

TEST_F(ClockStalls, GteReadBecomesAPendingLoad) {
    psx_gte_set(&cpu, 10);
    psx_advance_cycles(4);
    // The read waits 10 - 4 = 6 cycles and then hands the same 6 on as the latency of a pending
    // load into register 12. The next step moves it to the scoreboard. With nothing left to wait
    // for, the read of register 3 gets latency 0.
    EXPECT_EQ(cost([&] { psx_gte_read(&cpu, 12); }), 6u);
    EXPECT_EQ(cpu.load_latency, 6u);
    EXPECT_EQ(cpu.load_dest, 12u);
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(cpu.load_scoreboard[12], 6u);
    psx_gte_read(&cpu, 3);
    EXPECT_EQ(cpu.load_latency, 0u);
}

class ClockUnaligned : public ClockStalls {
protected:
    void SetUp() override {
        ClockStalls::SetUp();
        cpu.read_word = psx_read_word;
        cpu.write_word = psx_write_word;
        ram = memory_get_ram_ptr();
        const uint8_t bytes[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        std::memcpy(ram + 0x2000, bytes, 8);
    }
    uint32_t word_at(uint32_t off) {
        // Copied straight from RAM, so checking a result does not go through the timed loads.
        uint32_t v;
        std::memcpy(&v, ram + off, 4);
        return v;
    }
    uint8_t* ram = nullptr;
};

TEST_F(ClockUnaligned, LoadHalvesByAlignment) {
    const uint32_t old = 0xAABBCCDD;
    struct Case {
        uint32_t offset, lwl, lwr;
    };
    // Aligned word at 0x2000 is 0x33221100.
    const Case cases[] = {
        {0, 0x00BBCCDD, 0x33221100},
        {1, 0x1100CCDD, 0xAA332211},
        {2, 0x221100DD, 0xAABB3322},
        {3, 0x33221100, 0xAABBCC33},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(psx_lwl(&cpu, 0x80002000 + c.offset, old, 4, 0), c.lwl) << c.offset;
        EXPECT_EQ(psx_lwr(&cpu, 0x80002000 + c.offset, old, 4, 0), c.lwr) << c.offset;
    }
}

TEST_F(ClockUnaligned, LwrThenLwlAssembleAnUnalignedWord) {
    for (uint32_t a = 0x80002001; a <= 0x80002003; ++a) {
        uint32_t v = psx_lwr(&cpu, a, 0xDEADBEEF, 4, 0);
        // The LWR result goes in as the old value, and the mask names register 4 because the merge
        // reads it. For 0x80002001, LWR gives 0xDE332211 and LWL at 0x80002004 puts 0x44 on top:
        // 0x44332211.
        v = psx_lwl(&cpu, a + 3, v, 4, 1u << 4);
        uint32_t expect;
        std::memcpy(&expect, ram + (a & 0x1FFFFF), 4);
        EXPECT_EQ(v, expect) << std::hex << a;
    }
}

TEST_F(ClockUnaligned, LoadHalvesAreTimedLoads) {
    EXPECT_EQ(cost([&] { psx_lwl(&cpu, 0x80002001, 0, 4, 0); }), 8u);
    EXPECT_EQ(cpu.load_dest, 4u);
}

TEST_F(ClockUnaligned, StoreHalvesByAlignment) {
    const uint32_t v = 0xA1B2C3D4;
    struct Case {
        uint32_t offset, swl, swr;
    };
    // Memory word before each store is 0x33221100.
    const Case cases[] = {
        {0, 0x332211A1, 0xA1B2C3D4},
        {1, 0x3322A1B2, 0xB2C3D400},
        {2, 0x33A1B2C3, 0xC3D41100},
        {3, 0xA1B2C3D4, 0xD4221100},
    };
    for (const Case& c : cases) {
        SetUp();
        psx_swl(&cpu, 0x80002000 + c.offset, v);
        EXPECT_EQ(word_at(0x2000), c.swl) << c.offset;
        // The memory pattern is restored, because the SWL above has changed the word that SWR must
        // merge into.
        SetUp();
        psx_swr(&cpu, 0x80002000 + c.offset, v);
        EXPECT_EQ(word_at(0x2000), c.swr) << c.offset;
        EXPECT_EQ(word_at(0x2004), 0x77665544u) << "the next word is untouched";
        EXPECT_EQ(psx_get_cycle_count(), 0u) << "stores charge nothing themselves";
    }
}

}  // namespace
