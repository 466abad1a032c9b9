// Interrupt checks as translated code and the dispatchers make them.
#include "tests/core/clock_fixture.h"

#include "runtime/core/hot.h"
#include "runtime/core/scheduler.h"

namespace {

class ClockChecks : public ClockTest {
protected:
    void SetUp() override {
        ClockTest::SetUp();
        psx_irq_clear_resume_latches();
        // Bit 0 is IEc and bit 10 is IM2. With both set, a check may deliver as soon as i_stat and
        // i_mask share a bit.
        cpu.cop0[PSX_COP0_SR] = 0x401;
    }
};

TEST_F(ClockChecks, CheckCommitsTheBatchFirst) {
    settle(20);
    g_psx_cyc_bb_defer = 1;
    // The batch runs 10 cycles past the deadline at 20 without a commit, because the defer count
    // is set. The check is the point where the late deadline is noticed.
    for (int i = 0; i < 30; ++i) psx_cyc_charge(1);
    psx_check_interrupts_at(&cpu, 0x80010000);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, 30u);
    EXPECT_EQ(s_devices_synced_cycle, 30u) << "the deadline was passed, so the devices ran";
    g_psx_cyc_bb_defer = 0;
}

// The checks below keep clear of a delivery into a guest handler: either nothing can be
// delivered, or a handler is open at the nesting limit so the check services and refuses.
TEST_F(ClockChecks, FastPathsLatchNothing) {
    struct Case {
        uint32_t sr, stat, mask;
        uint64_t fast_sr, fast_none;
    };
    // The status register decides only when an enabled line is pending. If i_stat & i_mask is 0
    // the check counts as fast_none; if a line is pending but IEc or IM2 is clear it counts as
    // fast_sr. Neither path adds to total_checks.
    const Case cases[] = {
        {0x401, 0x0, 0x0, 0, 1},  // nothing pending
        {0x401, 0x1, 0x0, 0, 1},  // raised but not enabled
        {0x400, 0x1, 0x1, 1, 0},  // IEc clear
        {0x001, 0x1, 0x1, 1, 0},  // IM2 clear
    };
    for (const Case& c : cases) {
        SetUp();
        cpu.cop0[PSX_COP0_SR] = c.sr;
        i_stat = c.stat;
        i_mask = c.mask;
        // Counters are read before the check and compared as differences, so the test does not
        // depend on their starting values.
        const uint64_t sr0 = s_irq_path_fast_sr, none0 = s_irq_path_fast_none, total0 = total_checks;
        psx_check_interrupts_at(&cpu, 0x80010000);
        EXPECT_EQ(s_irq_path_fast_sr - sr0, c.fast_sr) << std::hex << c.sr << " " << c.stat << " " << c.mask;
        EXPECT_EQ(s_irq_path_fast_none - none0, c.fast_none);
        EXPECT_EQ(total_checks, total0);
        EXPECT_EQ(psx_last_irq_check_pc(), 0u);
        EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u) << "the resume address lives only for the check";
    }
}

// The gate of translated code's checks: a check that found nothing lets the next ones pass
// while nothing they read changes, and the counters come out as if every one had run.
TEST_F(ClockChecks, GatePassesOnlyWhatAFullCheckWouldFindNothingIn) {
    settle(1000);
    struct Counts {
        uint64_t entry, none;
        int32_t maintenance;
    };
    auto counts = [] {
        // Settling first brings the checks that went through the gate into the counters; a plain
        // read could miss them.
        psx_irq_gate_settle();
        return Counts{s_irq_path_entry, s_irq_path_fast_none, s_fast_maintenance};
    };
    const Counts c0 = counts();
    psx_check_interrupts_gated(&cpu, 0x80010000);
    int passed = 0;
    for (int i = 0; i < 4; ++i) passed += kv::hot::irq_gate_pass() ? 1 : 0;
    EXPECT_EQ(passed, 4);
    const Counts c1 = counts();
    // One full check plus four passes make 5 in each counter.
    EXPECT_EQ(c1.entry - c0.entry, 5u);
    EXPECT_EQ(c1.none - c0.none, 5u);
    EXPECT_EQ(c1.maintenance - c0.maintenance, 5);

    struct Change {
        const char* what;
        void (*apply)(CPUState*);
    };
    // Each row alters one thing the gate depends on. The clock row fills only the open batch, with
    // the 1000 cycles up to the deadline, and leaves psx_cycle_count alone, so the gate has to
    // take uncommitted cycles into account.
    const Change changes[] = {
        {"a line raised", [](CPUState*) { psx_irq_raise(2, 0); }},
        {"the mask written", [](CPUState*) { interrupt_write_mask_masked(4, 0xFFFF, 2); }},
        {"the clock at the service deadline", [](CPUState*) { g_psx_cyc_batch = uint32_t(psx_next_service_cycle - psx_cycle_count); }},
        {"a full check", [](CPUState* c) { psx_check_interrupts(c); }},
        {"the run's stop cycle", [](CPUState*) { psx_scheduler_set_stop_cycle(psx_cycle_count + 1); }},
    };
    for (const Change& ch : changes) {
        SCOPED_TRACE(ch.what);
        SetUp();
        settle(1000);
        g_psx_cyc_bb_defer = 1;
        psx_check_interrupts_gated(&cpu, 0x80010000);
        // This pass proves the gate was open, so the refusal after the change can only come from
        // the change.
        ASSERT_TRUE(kv::hot::irq_gate_pass());
        ch.apply(&cpu);
        EXPECT_FALSE(kv::hot::irq_gate_pass());
        g_psx_cyc_bb_defer = 0;
        psx_scheduler_set_stop_cycle(0);
    }
}

TEST_F(ClockChecks, GateLetsThePollingCheckRunInFull) {
    settle(1000);
    // Every 16384th check polls. The counter starts at 32765; the gated check makes it 32766 and
    // the pass 32767. The next would reach 32768, a multiple of 16384, so the gate refuses and the
    // full check takes that step.
    s_fast_maintenance = 2 * 16384 - 3;
    psx_check_interrupts_gated(&cpu, 0x80010000);  // the 16382nd of its round
    EXPECT_TRUE(kv::hot::irq_gate_pass());
    EXPECT_FALSE(kv::hot::irq_gate_pass()) << "the next one polls";
    psx_check_interrupts_gated(&cpu, 0x80010000);
    EXPECT_EQ(psx_interrupt_fast_maintenance(), 2 * 16384);
}

TEST_F(ClockChecks, GateStaysShutWhereAFullCheckDoesMore) {
    settle(1000);
    i_stat = i_mask = 1;  // deliverable: the check services and delivers
    in_exception = 1;
    exception_nest_depth = 2;  // ...but the nesting gate refuses it
    psx_check_interrupts_gated(&cpu, 0x80010000);
    // A refused delivery is not the same as finding nothing: the line is still pending, so the
    // following check must run in full too.
    EXPECT_FALSE(kv::hot::irq_gate_pass());
    in_exception = 0;
    exception_nest_depth = 0;
}

class ClockChecksInHandler : public ClockChecks {
protected:
    void SetUp() override {
        ClockChecks::SetUp();
        in_exception = 1;
        exception_nest_depth = 2;  // no further delivery
        i_stat = i_mask = 4;
    }
    void TearDown() override {
        // The handler state is cleared before the base class tears down, so the modules are reset
        // with no handler open.
        in_exception = 0;
        exception_nest_depth = 0;
        ClockChecks::TearDown();
    }
};

TEST_F(ClockChecksInHandler, ResumeAddressIsSetOnlyForTheCheck) {
    psx_irq_arm_compiled_resume_pc(0x80020000);
    psx_check_interrupts_at(&cpu, 0x80030000);
    EXPECT_EQ(psx_last_irq_check_pc(), 0x80030000u);
    // The check uses its own address while it runs and then puts back the armed one. In the fast
    // path test nothing was armed, so the value there returns to 0.
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0x80020000u);
}

TEST_F(ClockChecksInHandler, DispatchEntrySkipsASecondCheckAtTheSameCycleAndAddress) {
    psx_check_interrupts_dispatch_entry(&cpu, 0x80040000);
    const uint64_t total = total_checks;
    EXPECT_TRUE(psx_interrupts_checked_at_current_cycle(0x00040000)) << "compared on the low 29 bits";
    // 0xA0040000 and 0x80040000 both reduce to 0x00040000 in the low 29 bits, and the clock has
    // not moved, so this entry adds no check.
    psx_check_interrupts_dispatch_entry(&cpu, 0xA0040000);
    EXPECT_EQ(total_checks, total);
    // One cycle is enough to make the remembered check stale, and the same address is then checked
    // again.
    psx_advance_cycles(1);
    EXPECT_FALSE(psx_interrupts_checked_at_current_cycle(0x80040000));
    psx_check_interrupts_dispatch_entry(&cpu, 0x80040000);
    EXPECT_EQ(total_checks, total + 1);
}

TEST_F(ClockChecksInHandler, NoVerticalBlankWhileTheHandlerRuns) {
    // The blank is due exactly now. With the handler open it is held back, and the distance stays
    // at 0 without wrapping or starting a new period.
    cycles_since_vblank = vblank_cycles;
    psx_check_interrupts_at(&cpu, 0x80060000);
    EXPECT_EQ(g_vblank_raise_count, 0u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 0u);
}

TEST_F(ClockChecks, ArmAndClearTheLatches) {
    // The address must be a multiple of 4, and this one leaves a remainder of 2. A rejected
    // address leaves the latch as it was.
    psx_irq_arm_compiled_resume_pc(0x80050002);  // misaligned: ignored
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u);
    psx_irq_arm_compiled_resume_pc(0x80050000);
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0x80050000u);
    EXPECT_EQ(psx_last_irq_check_pc(), 0x80050000u);
    psx_irq_clear_resume_latches();
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u);
    EXPECT_EQ(psx_last_irq_check_pc(), 0u);
    // The cleared cycle is all ones and not 0, since 0 is a real clock value and could pass for a
    // check already made at boot.
    EXPECT_EQ(psx_last_irq_check_cycle(), ~0ull);
}

}  // namespace
