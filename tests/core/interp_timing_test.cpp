// Load delay of low-memory code, and cycle charges of interpreted code against the helpers
// translated code calls for the same instructions.
#include "tests/core/interp_fixture.h"

#include <cstring>

#include "runtime/core/hot.h"
#include "runtime/core/stalls.h"

namespace interp_test {
namespace {

TEST_F(InterpTest, LoadIsDelayedOnlyBelow64KiB) {
    struct Case {
        const char* name;
        uint32_t code;
        uint32_t seen_by_next;
    } cases[] = {
        {"kernel RAM", 0x80000400u, 1},
        {"uncached kernel RAM", 0xA0000400u, 1},
        {"game RAM", 0x80020000u, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(0x80030000u, {2});
        cpu.gpr[8] = 0x80030000u;
        cpu.gpr[2] = 1;
        put(c.code, {lw(2, 0, 8), addu(4, 2, 0), addu(5, 2, 0)});
        run(c.code, 3);
        EXPECT_EQ(cpu.gpr[4], c.seen_by_next);
        EXPECT_EQ(cpu.gpr[5], 2u);
        dirty_ram_ld_delay_discard();
    }
}

TEST_F(InterpTest, PendingLoadIsFlushedIntoTheRegisterFile) {
    put(0x80030000u, {9});
    cpu.gpr[8] = 0x80030000u;
    cpu.gpr[2] = 1;
    put(0x80000400u, {lw(2, 0, 8)});
    step(0x80000400u);
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(s_ld_pend_armed, 1);
    dirty_ram_ld_delay_flush(cpu.gpr);
    EXPECT_EQ(cpu.gpr[2], 9u);
    EXPECT_EQ(s_ld_pend_armed, 0);
}

TEST_F(InterpTest, LwlThenLwrInKernelRamMergeBothHalves) {
    put(0x80001000u, {0x44332211u, 0x88776655u});
    cpu.gpr[8] = 0x80001001u;
    cpu.gpr[2] = 0xAAAAAAAAu;
    put(0x80000400u, {lwl(2, 3, 8), lwr(2, 0, 8), kNop, addu(4, 2, 0)});
    run(0x80000400u, 4);
    EXPECT_EQ(cpu.gpr[4], 0x55443322u);
    EXPECT_EQ(cpu.gpr[2], 0x55443322u);
}

TEST_F(InterpTest, SecondDelayedLoadCommitsTheFirst) {
    put(0x80030000u, {7, 8});
    cpu.gpr[8] = 0x80030000u;
    put(0x80000400u, {lw(2, 0, 8), lw(3, 4, 8), addu(4, 2, 0), addu(5, 3, 0)});
    run(0x80000400u, 4);
    EXPECT_EQ(cpu.gpr[4], 7u);
    EXPECT_EQ(cpu.gpr[5], 8u);
}

// The same straight-line code charged through the translated-code helpers.
uint64_t translated_cycles(CPUState* cpu, uint32_t base, uint32_t code, bool icache) {
    const uint64_t start = psx_get_cycle_count();
    if (icache) psx_icache_fetch(cpu, code);
    kv::hot::step(cpu, (1u << 9));                                   // addiu r9, r0, 1
    cpu->gpr[9] = 1;
    kv::hot::load_word(cpu, base, 2, 1u << 8);                       // lw r2, 0(r8)
    kv::hot::step(cpu, (1u << 4) | (1u << 2));                       // addu r4, r2, r0
    kv::hot::step(cpu, (1u << 5) | (1u << 4) | (1u << 9));           // addu r5, r4, r9
    if (icache) psx_icache_fetch(cpu, code + 16);
    kv::hot::load_word(cpu, base + 4, 3, 1u << 8);                   // lw r3, 4(r8)
    kv::hot::step(cpu, (1u << 6) | (1u << 5));                       // addu r6, r5, r0
    kv::hot::step(cpu, (1u << 7) | (1u << 3));                       // addu r7, r3, r0
    kv::hot::batch_flush();
    return psx_get_cycle_count() - start;
}

TEST_F(InterpTest, CyclesMatchTranslatedCodeForTheSameSequence) {
    for (const int icache : {0, 1}) {
        SCOPED_TRACE(icache);
        const uint32_t code = 0x80020000u;
        put(0x80030000u, {5, 6});
        put(code, {addiu(9, 0, 1), lw(2, 0, 8), addu(4, 2, 0), addu(5, 4, 9), lw(3, 4, 8), addu(6, 5, 0),
                   addu(7, 3, 0)});

        psx_cpu_state_setup(&cpu);
        cpu.cop0[PSX_COP0_SR] = 0;
        cpu.gpr[8] = 0x80030000u;
        psx_icache_reset();
        g_psx_icache_active = icache;
        settle();
        const uint64_t start = psx_get_cycle_count();
        run(code, 7);
        const uint64_t interpreted = psx_get_cycle_count() - start;
        EXPECT_EQ(cpu.gpr[7], 6u);

        psx_cpu_state_setup(&cpu);
        cpu.cop0[PSX_COP0_SR] = 0;
        cpu.gpr[8] = 0x80030000u;
        psx_icache_reset();
        g_psx_icache_active = icache;
        settle();
        // Translated code fetches at block heads and line starts.
        const uint64_t translated = translated_cycles(&cpu, 0x80030000u, code, icache != 0);
        EXPECT_EQ(interpreted, translated);
        EXPECT_GT(interpreted, 7u);
    }
}

// Registers and the whole load-delay state of two runs that must agree.
void expect_same_registers_and_loads(const CPUState& a, const CPUState& b) {
    EXPECT_EQ(std::memcmp(a.gpr, b.gpr, sizeof a.gpr), 0);
    EXPECT_EQ(std::memcmp(a.load_scoreboard, b.load_scoreboard, sizeof a.load_scoreboard), 0);
    EXPECT_EQ(a.load_inflight_reg, b.load_inflight_reg);
    EXPECT_EQ(a.load_prev_dest, b.load_prev_dest);
    EXPECT_EQ(a.load_dest, b.load_dest);
}

// Code run again is already decoded and marked executed, and takes the short paths; it must
// come out exactly as its first run did, also when a device deadline falls inside it.
TEST_F(InterpTest, ARepeatedRunMatchesTheFirst) {
    const uint32_t code = 0x80020000u;
    put(0x80030000u, {5, 6});
    put(code, {addiu(9, 0, 1), lw(2, 0, 8), addu(4, 2, 0), addu(5, 4, 9), lw(3, 4, 8), addu(6, 5, 0),
               addu(7, 3, 0), R(0, 0, 7, 10, 3), I(15, 0, 11, 0x1234), R(0x2A, 10, 7, 12), I(13, 12, 13, 0x80)});
    struct Result {
        CPUState cpu;
        uint64_t cycles, synced;
    };
    for (const uint64_t deadline : {1000000ull, 3ull, 9ull}) {
        SCOPED_TRACE(deadline);
        auto one = [&] {
            psx_cpu_state_setup(&cpu);
            cpu.cop0[PSX_COP0_SR] = 0;
            cpu.gpr[8] = 0x80030000u;
            settle();
            psx_next_service_cycle = psx_cycle_count + deadline;
            const uint64_t start = psx_get_cycle_count();
            run(code, 11);
            kv::hot::batch_flush();
            return Result{cpu, psx_get_cycle_count() - start, s_devices_synced_cycle - start};
        };
        interp_reset();  // nothing decoded: the first run takes the full step throughout
        const Result first = one();
        const Result again = one();
        expect_same_registers_and_loads(first.cpu, again.cpu);
        EXPECT_EQ(first.cycles, again.cycles);
        EXPECT_EQ(first.synced, again.synced) << "the devices ran at the same cycle";
        EXPECT_EQ(again.cpu.gpr[13], 0x80u) << "slt of 0x30 and 6, or 0x80";
    }
}

TEST_F(InterpTest, EveryInstructionOutsideALoadCostsOneCycle) {
    put(0x80020000u, {addiu(9, 0, 1), addu(10, 9, 9), R(0, 0, 10, 11, 2), kNop});
    const uint64_t start = psx_get_cycle_count();
    run(0x80020000u, 4);
    EXPECT_EQ(psx_get_cycle_count() - start, 4u);
    // A load/store replay is charged nothing by the step.
    g_ls_replay_active = 1;
    const uint64_t mid = psx_get_cycle_count();
    run(0x80020000u, 4);
    EXPECT_EQ(psx_get_cycle_count(), mid);
    g_ls_replay_active = 0;
}

}  // namespace
}  // namespace interp_test

namespace interp_test {
namespace {

// Inside a translated function's open batch the interpreter charges each instruction's cycle at
// once, and commits the batch before a multiply and its result read as the generated code
// does, so the wait, measured against the committed clock, comes out the same.
TEST_F(InterpTest, MultiplyWaitMatchesTranslatedCodeInsideARun) {
    const uint32_t code = 0x80020000u;
    put(code, {R(0x19, 8, 9, 0), addiu(11, 0, 1), addiu(12, 0, 2), addiu(13, 0, 3), R(0x12, 0, 0, 10)});
    auto fresh = [&] {
        psx_cpu_state_setup(&cpu);
        cpu.cop0[PSX_COP0_SR] = 0;
        cpu.gpr[8] = 0x12345u;
        cpu.gpr[9] = 7;
        settle();
        g_psx_cyc_bb_defer = 1;
    };
    fresh();
    uint64_t start = psx_get_cycle_count();
    run(code, 5);
    kv::hot::batch_flush();
    const uint64_t interpreted = psx_get_cycle_count() - start;
    EXPECT_EQ(cpu.gpr[10], 0x12345u * 7);

    fresh();
    start = psx_get_cycle_count();
    // What the generator emits for the same five instructions.
    kv::hot::step(&cpu, (1u << 8) | (1u << 9));
    kv::hot::batch_flush();
    psx_muldiv_set(&cpu, psx_mult_latency_u(0x12345u));
    kv::hot::step(&cpu, 1u << 11);
    kv::hot::step(&cpu, 1u << 12);
    kv::hot::step(&cpu, 1u << 13);
    kv::hot::step(&cpu, 1u << 10);
    kv::hot::batch_flush();
    psx_muldiv_stall(&cpu);
    kv::hot::batch_flush();
    const uint64_t translated = psx_get_cycle_count() - start;
    g_psx_cyc_bb_defer = 0;
    EXPECT_EQ(interpreted, translated);
}

// A straight run of register-only instructions (and, with the instruction after it, RAM loads
// and stores) taken at once must leave exactly what the same instructions leave one call at a
// time: registers, load scoreboard, clock, the cycle the devices ran at, RAM and the store
// count, under each condition that makes the one-by-one step take its slow path.
TEST_F(InterpTest, StraightRunsMatchOneStepAtATime) {
    const uint32_t code = 0x80020000u;
    put(0x80030000u, {5, 6});
    // Every register-only kind between loads, a COP0 read (a load destination with no
    // load), a store and a branch back to the top.
    put(code, {lw(2, 0, 8),         addu(4, 2, 9),        R(0, 0, 4, 10, 3),   R(2, 0, 4, 11, 1),
               R(3, 0, 2, 12, 2),   R(4, 9, 4, 13),       R(6, 9, 4, 14),      R(7, 9, 2, 15),
               R(0x23, 4, 9, 16),   R(0x24, 4, 2, 17),    R(0x25, 4, 2, 18),   R(0x26, 4, 2, 19),
               mfc0(21, 12),        R(0x2A, 2, 4, 22),    R(0x2B, 4, 2, 23),   lw(3, 4, 8),
               I(10, 3, 24, 7),     I(11, 3, 25, 2),      I(12, 4, 26, 0xF0),  I(13, 4, 27, 0x100),
               I(14, 4, 28, 0xFF),  I(15, 0, 30, 0x1234), addiu(9, 9, 1),      sw(4, 8, 8),
               beq(0, 0, -24),      addu(5, 5, 9)});
    struct Setup {
        const char* name;
        int icache;
        uint64_t deadline;  // cycles from the start to the next device service
        int conservative;
    };
    const Setup setups[] = {
        {"plain", 0, 1000000, 0},
        {"instruction cache", 1, 1000000, 0},
        {"deadline inside a run", 0, 9, 0},
        {"deadline at the first instruction", 0, 1, 0},
        {"deadline two passes in", 0, 60, 0},
        // Near the second load: the batch it opens would reach the deadline.
        {"deadline at the second load", 0, 16, 0},
        {"deadline just after the second load", 0, 18, 0},
        {"deadline soon after the second load", 0, 21, 0},
        {"conservative stepping", 0, 1000000, 1},
    };
    struct Result {
        CPUState cpu;
        uint64_t cycles, synced, stores;
        uint32_t pc, ran_in_runs, stored;
    };
    // Four times round the loop (the first pass decodes, the others run warm), and stopping
    // inside a run: after a load, and after the COP0 read.
    for (const int total : {4 * 26, 4 * 26 + 5, 4 * 26 + 15})
    for (const Setup& st : setups) {
        SCOPED_TRACE(st.name);
        SCOPED_TRACE(total);
        auto one = [&](bool runs) {
            interp_reset();
            psx_cpu_state_setup(&cpu);
            cpu.cop0[PSX_COP0_SR] = 0;
            cpu.load_prev_dest = 32;
            cpu.gpr[8] = 0x80030000u;
            psx_icache_reset();
            g_psx_icache_active = st.icache;
            g_event_step_conservative = st.conservative;
            g_store_watch_armed = 0;  // watchers left by earlier tests would send every store to the bus
            settle();
            psx_next_service_cycle = psx_cycle_count + st.deadline;
            const uint64_t start = psx_get_cycle_count(), stores = g_guest_store_count;
            put(0x80030008u, {0});
            uint32_t pc = code, ran = 0;
            uint32_t k = 0;
            for (int left = total; left > 0;) {
                if (runs && (left & 1)) {
                    // A run and the instruction after it, as the dispatcher takes them.
                    uint32_t k = 0;
                    const int ended = exec_run_fetched(&cpu, pc, uint32_t(left - 1), &k, &next_);
                    ran += k;
                    left -= int(k);
                    pc = ended ? cpu.pc : next_;
                } else if (runs && (k = exec_plain_run(&cpu, pc, uint32_t(left))) != 0) {
                    // A run alone, as the precise slice takes it: the state it leaves is seen.
                    ran += k;
                    left -= int(k);
                    pc += 4 * k;
                    continue;
                } else {
                    pc = step(pc) ? cpu.pc : next_;
                }
                left -= 1 + (pc == code ? 1 : 0);  // the branch ran its delay slot
            }
            kv::hot::batch_flush();
            g_event_step_conservative = 0;
            uint32_t stored = 0;
            std::memcpy(&stored, memory_get_ram_ptr() + 0x30008, 4);
            return Result{cpu, psx_get_cycle_count() - start, s_devices_synced_cycle - start,
                          g_guest_store_count - stores, pc, ran, stored};
        };
        const uint32_t watch = g_store_watch_armed;
        const Result steps = one(false), runs = one(true);
        g_store_watch_armed = watch;
        expect_same_registers_and_loads(steps.cpu, runs.cpu);
        EXPECT_EQ(steps.cycles, runs.cycles);
        EXPECT_EQ(steps.synced, runs.synced) << "the devices ran at the same cycle";
        EXPECT_EQ(steps.pc, runs.pc);
        EXPECT_EQ(steps.stores, runs.stores);
        EXPECT_EQ(steps.stored, runs.stored);
        EXPECT_NE(steps.stored, 0u);
        EXPECT_GE(steps.cpu.gpr[9], 4u) << "four passes";
        if (st.conservative)
            EXPECT_EQ(runs.ran_in_runs, 0u) << "every step takes the full path";
        else
            EXPECT_GT(runs.ran_in_runs, 40u);
    }
}

}  // namespace
}  // namespace interp_test
