// Interrupt delivery into the guest handler: exception entry, the handler's ways out, the
// register restore, cooldowns, nesting, and delivery at the exact instruction from
// interpreted code.
#include "tests/core/interp_fixture.h"

#include <csetjmp>
#include <cstdlib>
#include <string>

#include "platform/fiber.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "tests/support/switch_env.h"

namespace interp_test {
namespace {

constexpr uint32_t kHandler = 0x80012340u;
constexpr uint32_t kResume = 0x80020000u;

struct Seen {
    uint32_t pc, sr, cause, epc, k0, depth, in_exc;
};
Seen g_seen[4];
int g_seen_count = 0;
void (*g_action)(CPUState*) = nullptr;

void handler_dispatch(CPUState* cpu, uint32_t pc) {
    const int i = g_seen_count++;
    if (i < 4)
        g_seen[i] = Seen{pc, cpu->cop0[PSX_COP0_SR], cpu->cop0[PSX_COP0_CAUSE], cpu->cop0[PSX_COP0_EPC],
                         cpu->gpr[26], static_cast<uint32_t>(exception_nest_depth), in_exception};
    if (g_action) g_action(cpu);
}
void handler_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t) { handler_dispatch(cpu, pc); }

const PsxBiosImage kImage = {0x500, 0x10000, 0, 0, 0, PSX_BIOS_ROM_SIZE, 0, 0, "", "TEST", 1};
const PsxBiosBackend kBackend = {&kImage, handler_dispatch, handler_dispatch_call, nullptr, 0};

// The kernel's way back: acknowledge, pop SR as RFE does, jump to EPC.
void ack_and_rfe(CPUState* cpu) {
    i_stat = 0;
    uint32_t& sr = cpu->cop0[PSX_COP0_SR];
    sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    psx_rfe_mark_escape();
    cpu->pc = cpu->cop0[PSX_COP0_EPC];
    psx_rfe_escape_check(cpu);
}
void clobber_and_rfe(CPUState* cpu) {
    cpu->gpr[2] = 0xBADu;
    ack_and_rfe(cpu);
}
void clobber_and_return(CPUState* cpu) { cpu->gpr[2] = 0xBADu; }

class ExceptionTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        psx_exception_delivery_reset_switches();
        psx_irq_clear_resume_latches();
        psx_bios_activate(&kBackend);
        g_seen_count = 0;
        g_action = nullptr;
        // Vector stub: lui k0, 0x8001 / addiu k0, k0, 0x2340.
        put(0x80000080u, {I(15, 0, 26, 0x8001), addiu(26, 26, 0x2340), jr(26), kNop});
        i_stat = 0;
        i_mask = 0;
    }
    void TearDown() override {
        psx_bios_active = nullptr;
        g_action = nullptr;
        kv_test::set_switch("PSX_SAME_THREAD_RESTORE", nullptr);
        psx_exception_delivery_reset_switches();
        InterpTest::TearDown();
    }
};

TEST_F(ExceptionTest, PendingEnabledInterruptIsDeliveredToTheDecodedHandler) {
    for (const bool bev : {false, true}) {
        SCOPED_TRACE(bev);
        g_seen_count = 0;
        cpu.cop0[PSX_COP0_SR] = 0x401u | (bev ? 0x00400000u : 0);
        cpu.cop0[PSX_COP0_CAUSE] = 0x7Cu;
        i_stat = 1;
        i_mask = 1;
        g_action = ack_and_rfe;
        const uint64_t delivered = g_delivery_stats.irq_deliver, vblanks = g_delivery_stats.vblank_deliver;
        psx_check_interrupts_at(&cpu, kResume);
        ASSERT_EQ(g_seen_count, 1);
        EXPECT_EQ(g_seen[0].pc, bev ? 0xBFC00180u : kHandler);
        if (!bev) {
            EXPECT_EQ(g_seen[0].k0, kHandler);
        }
        EXPECT_EQ(g_seen[0].epc, kResume);
        EXPECT_EQ(g_seen[0].cause & 0x7Cu, 0u);
        EXPECT_EQ(g_seen[0].sr & 0x3Fu, 0x04u);
        EXPECT_EQ(g_seen[0].in_exc, 1u);
        EXPECT_EQ(g_delivery_stats.irq_deliver, delivered + 1);
        EXPECT_EQ(g_delivery_stats.vblank_deliver, vblanks + 1);
        EXPECT_EQ(in_exception, 0);
        EXPECT_EQ(exception_nest_depth, 0);
        EXPECT_EQ(cpu.pc, kResume);
        EXPECT_EQ(cpu.cop0[PSX_COP0_SR] & 0x3Fu, 0x01u);
        EXPECT_EQ(g_delivery_stats.last_outcome, 0x100);
        post_exception_cooldown_until = 0;
    }
}

TEST_F(ExceptionTest, MaskedInterruptsTakeTheFastPath) {
    for (const uint32_t sr : {0x400u, 0x001u}) {
        SCOPED_TRACE(sr);
        cpu.cop0[PSX_COP0_SR] = sr;
        i_stat = i_mask = 1;
        const uint64_t fast = s_irq_path_fast_sr;
        psx_check_interrupts_at(&cpu, kResume);
        EXPECT_EQ(g_seen_count, 0);
        EXPECT_EQ(s_irq_path_fast_sr, fast + 1);
        EXPECT_EQ(psx_interrupt_delivery_needed(&cpu), 0);
    }
}

TEST_F(ExceptionTest, WithoutAResumeAddressTheHandlerReturnsToTheSentinel) {
    struct Case {
        const char* name;
        uint32_t hint;
    } cases[] = {{"no hint", 0}, {"scratchpad hint", 0x1F800010u}, {"misaligned hint", kResume + 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen_count = 0;
        put(PSX_EXC_SENTINEL, {0xFFFFFFFFu});
        cpu.cop0[PSX_COP0_SR] = 0x401u;
        cpu.gpr[2] = 0x1111u;
        cpu.hi = 0x2222u;
        i_stat = i_mask = 1;
        g_action = clobber_and_return;
        psx_check_interrupts_at(&cpu, c.hint);
        ASSERT_EQ(g_seen_count, 1);
        EXPECT_EQ(g_seen[0].epc, PSX_EXC_SENTINEL);
        EXPECT_EQ(ram_word(PSX_EXC_SENTINEL), 0u);
        EXPECT_EQ(cpu.gpr[2], 0x1111u);  // restored: there was no real resume address
        EXPECT_EQ(cpu.hi, 0x2222u);
        EXPECT_EQ(g_irqctx_ring[(g_irqctx_seq - 1) % PSX_IRQCTX_RING_SIZE].reason, 3u);
        post_exception_cooldown_until = 0;
    }
}

TEST_F(ExceptionTest, RestoreModes) {
    struct Case {
        const char* mode;
        void (*action)(CPUState*);
        uint32_t v0_after;
    } cases[] = {
        {"1", clobber_and_rfe, 0x1111u},      // returned to exactly EPC: restored
        {"0", clobber_and_rfe, 0xBADu},       // never restored with a real EPC
        {"1", clobber_and_return, 0xBADu},    // pc 0 is not the EPC
        {nullptr, clobber_and_rfe, 0x1111u},  // automatic: mode 1 without netplay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "auto");
        if (c.mode)
            kv_test::set_switch("PSX_SAME_THREAD_RESTORE", c.mode);
        else
            kv_test::set_switch("PSX_SAME_THREAD_RESTORE", nullptr);
        psx_exception_delivery_reset_switches();
        cpu.cop0[PSX_COP0_SR] = 0x401u;
        cpu.gpr[2] = 0x1111u;
        cpu.pc = 0;
        i_stat = i_mask = 1;
        g_action = c.action;
        psx_check_interrupts_at(&cpu, kResume);
        EXPECT_EQ(cpu.gpr[2], c.v0_after);
        post_exception_cooldown_until = 0;
    }
}

void leave_pending(CPUState*) {}
void ack_all(CPUState*) { i_stat = 0; }
void ack_line7(CPUState*) { i_stat &= ~0x80u; }
void ack_other_keep_line7(CPUState*) { i_stat = 0x80u; }

TEST_F(ExceptionTest, CooldownAfterTheHandler) {
    struct Case {
        const char* name;
        uint32_t stat, mask;
        void (*action)(CPUState*);
        uint64_t cooldown;  // 0 none
    } cases[] = {
        {"nothing acknowledged", 1, 1, leave_pending, 8192},
        {"all acknowledged", 1, 1, ack_all, 128},
        {"SIO line acknowledged", 0x81, 0x81, ack_line7, 0},
        {"SIO line still pending", 0x81, 0x81, ack_other_keep_line7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        post_exception_cooldown_until = 0;
        cpu.cop0[PSX_COP0_SR] = 0x401u;
        i_stat = c.stat;
        i_mask = c.mask;
        g_action = c.action;
        psx_check_interrupts_at(&cpu, kResume);
        const uint64_t now = psx_get_cycle_count();
        EXPECT_EQ(post_exception_cooldown_until, c.cooldown ? now + c.cooldown : 0u);
    }
    // An unexpired cooldown holds the next delivery back.
    post_exception_cooldown_until = psx_get_cycle_count() + 100;
    i_stat = i_mask = 1;
    g_seen_count = 0;
    psx_check_interrupts_at(&cpu, kResume);
    EXPECT_EQ(g_seen_count, 0);
    EXPECT_EQ(g_delivery_stats.last_outcome, 0x202);
    post_exception_cooldown_until = 0;
}

// Handler that re-enables interrupts, raises a second line and checks again.
void nest(CPUState* cpu) {
    cpu->cop0[PSX_COP0_SR] |= 1u;
    i_stat |= 2u;
    psx_check_interrupts_at(cpu, kResume + 4);
}

TEST_F(ExceptionTest, NestingIsAllowedOnlyAtDepthOne) {
    cpu.cop0[PSX_COP0_SR] = 0x401u;
    i_stat = 1;
    i_mask = 3;
    g_action = nest;
    const uint64_t gate = g_delivery_stats.nestgate_depth;
    psx_check_interrupts_at(&cpu, kResume);
    ASSERT_EQ(g_seen_count, 2);
    EXPECT_EQ(g_seen[0].depth, 1u);
    EXPECT_EQ(g_seen[1].depth, 2u);
    EXPECT_EQ(g_delivery_stats.nestgate_depth, gate + 1);  // the check inside the second handler was refused
    EXPECT_EQ(exception_nest_depth, 0);
    EXPECT_EQ(in_exception, 0);
    post_exception_cooldown_until = 0;
}

TEST_F(ExceptionTest, EscapesWithoutAnOpenDeliveryDoNothing) {
    // A jump point left behind in the delivery's buffer: an escape must never reach it.
    static volatile int escapes;
    escapes = 0;
    if (setjmp(exception_jmpbuf) != 0) escapes = escapes + 1;
    if (escapes == 0) {
        cpu.pc = 0x80020000u;
        psx_exception_longjmp();
        psx_restore_state_escape();
        g_rfe_escape_pending = 1;
        in_exception = 1;
        psx_rfe_escape_check(&cpu);
    }
    EXPECT_EQ(escapes, 0) << "an escape jumped to a delivery that is not open";
    EXPECT_EQ(g_rfe_escape_pending, 1) << "the pending RFE escape waits for a delivery";
    EXPECT_EQ(cpu.pc, 0x80020000u);
    in_exception = 0;
    g_rfe_escape_pending = 0;
}

TEST_F(ExceptionTest, LastVerticalBlankRecordIsLogged) {
    g_irqctx_seq = 0;
    testing::internal::CaptureStderr();
    interrupts_log_last_vblank_irqctx("x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    cpu.cop0[PSX_COP0_SR] = 0x401u;
    i_stat = i_mask = 1;
    g_action = ack_and_rfe;
    psx_check_interrupts_at(&cpu, kResume);
    testing::internal::CaptureStderr();
    interrupts_log_last_vblank_irqctx(nullptr);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("kelvaroth: rb irqctx ? vb seq=0 cyc=", 0), 0u);
    EXPECT_NE(line.find("epc=80020000"), std::string::npos);
    post_exception_cooldown_until = 0;
}

TEST_F(ExceptionTest, SnapshotSafetyBySite) {
    struct Case {
        int site;
        uint32_t safe_pc, addr;
        int want;
    } cases[] = {
        {0, 0, 0, 1},           {1, kResume, kResume, 1}, {5, kResume, kResume, 0}, {6, kResume, kResume, 1},
        {7, kResume, kResume, 0}, {1, kResume, kResume + 4, 0}, {1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        g_cosim_dirty_pump_site = c.site;
        g_dirty_safe_resume_pc = c.safe_pc;
        EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(c.addr), c.want);
    }
    g_cosim_dirty_pump_site = 0;
    g_dirty_safe_resume_pc = 0;
}

TEST_F(ExceptionTest, SliceTakesTheInterruptAtTheExactInstruction) {
    constexpr uint32_t kText = 0x80180000u;
    g_psx_precise_slice = 1;
    cpu.cop0[PSX_COP0_SR] = 0x401u;
    i_stat = 1;  // raised, not yet enabled
    cpu.gpr[8] = 0x1F801070u;
    cpu.gpr[9] = 1;
    // The second instruction enables the line: the interrupt is due from the third on.
    put(kText, {addiu(10, 0, 1), sw(9, 4, 8), addiu(11, 0, 2), addiu(12, 0, 3), jr(31), kNop});
    cpu.gpr[31] = 0x80010000u;
    g_action = ack_and_rfe;
    EXPECT_EQ(psx_slice_block_impl(&cpu, kText, 6, 1), 1);
    ASSERT_EQ(g_seen_count, 1);
    EXPECT_EQ(g_seen[0].epc, kText + 8);
    EXPECT_EQ(g_slice_last_committed, kText + 8);
    EXPECT_EQ(cpu.gpr[11], 2u);
    EXPECT_EQ(cpu.gpr[12], 3u);
    g_psx_precise_slice = 0;
    post_exception_cooldown_until = 0;
}

TEST_F(ExceptionTest, InterpretedMtc0EnablingAPendingSoftwareInterruptDeliversIt) {
    cpu.cop0[PSX_COP0_SR] = 0x101u;  // IEc and the IM bit of software interrupt 0
    cpu.gpr[9] = 0x100u;
    put(kResume, {mtc0(9, PSX_COP0_CAUSE), kNop});
    g_action = [](CPUState* c) {
        c->cop0[PSX_COP0_CAUSE] &= ~0x300u;
        uint32_t& sr = c->cop0[PSX_COP0_SR];
        sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        psx_rfe_mark_escape();
        c->pc = c->cop0[PSX_COP0_EPC];
        psx_rfe_escape_check(c);
    };
    EXPECT_EQ(step(kResume), 0);  // the handler came back to the next instruction
    ASSERT_EQ(g_seen_count, 1);
    EXPECT_EQ(g_seen[0].epc, kResume + 4);
    EXPECT_EQ(g_seen[0].cause & 0x300u, 0x100u);
    post_exception_cooldown_until = 0;
}

}  // namespace
}  // namespace interp_test

namespace interp_test {
namespace {

TEST_F(ExceptionTest, NetplayHoldsTheVerticalBlankAtTheTitlesPresentSites) {
    kv_test::fake::set_return("psx_netplay_active", 1);
    struct Case {
        uint32_t hint, stat;
        int delivered;
    } cases[] = {
        {0x8006CD54u, 1, 0},
        {0x800768C8u, 1, 0},
        {0x8006CD54u, 5, 1},  // another line pending too
        {0x80020000u, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        g_seen_count = 0;
        post_exception_cooldown_until = 0;
        cpu.cop0[PSX_COP0_SR] = 0x401u;
        i_stat = c.stat;
        i_mask = 5;
        g_action = ack_and_rfe;
        psx_check_interrupts_at(&cpu, c.hint);
        EXPECT_EQ(g_seen_count, c.delivered);
    }
    post_exception_cooldown_until = 0;
}

}  // namespace
}  // namespace interp_test

namespace interp_test {
namespace {

// Kernel scaffolding: the process block at 0x108 names the current thread's TCB.
constexpr uint32_t kPcbAddr = 0x80001000u;
constexpr uint32_t kTcbA = 0x80002000u, kTcbB = 0x800020C0u;
void set_current(uint32_t tcb) { psx_write_word(kPcbAddr, tcb); }
uint32_t current() { return psx_read_word(kPcbAddr); }

class DeliveryThreadTest : public ExceptionTest {
protected:
    void SetUp() override {
        ExceptionTest::SetUp();
        psx_write_word(0x80000108u, kPcbAddr);
        psx_write_word(0x80000110u, kTcbA);
        psx_write_word(0x80000114u, 4 * PSX_TCB_SIZE);
        set_current(kTcbA);
        cpu.cop0[PSX_COP0_SR] = 0x401u;
        cpu.gpr[2] = 0x1111u;
        i_stat = i_mask = 1;
    }
    void TearDown() override {
        g_hle_sched_mode = -1;
        g_sched_top_level_resume = 0;
        g_sched_escape = {};
        s_defer_switch_pending = 0;
        s_defer_switch_from = s_defer_switch_target = 0;
        post_exception_cooldown_until = 0;
        g_psx_dispatch_depth = 0;
        ExceptionTest::TearDown();
    }
};

// The handler switches to thread B (whose TCB is not in use unless a test marks it), clobbers
// v0 and returns to EPC through RFE.
void switch_to_b_and_rfe(CPUState* cpu) {
    set_current(kTcbB);
    clobber_and_rfe(cpu);
}
// The handler returns through RFE to an address other than EPC (the sentinel's real case).
void rfe_elsewhere(CPUState* cpu) {
    i_stat = 0;
    cpu->gpr[2] = 0xBADu;
    uint32_t& sr = cpu->cop0[PSX_COP0_SR];
    sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    psx_rfe_mark_escape();
    cpu->pc = 0x80030000u;
    psx_rfe_escape_check(cpu);
}
void switch_to_b_rfe_elsewhere(CPUState* cpu) {
    set_current(kTcbB);
    rfe_elsewhere(cpu);
}

// Restore mode 2 puts the registers back only when the handler came back to EPC on the same
// thread; mode 1 does not look at the thread.
TEST_F(DeliveryThreadTest, RestoreModeTwoChecksTheThread) {
    struct Case {
        const char* mode;
        void (*action)(CPUState*);
        uint32_t v0_after;
    } cases[] = {
        {"2", clobber_and_rfe, 0x1111u},
        {"2", switch_to_b_and_rfe, 0xBADu},
        {"1", switch_to_b_and_rfe, 0x1111u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.action == clobber_and_rfe ? " same thread" : " other thread"));
        kv_test::set_switch("PSX_SAME_THREAD_RESTORE", c.mode);
        psx_exception_delivery_reset_switches();
        set_current(kTcbA);
        cpu.cop0[PSX_COP0_SR] = 0x401u;
        cpu.gpr[2] = 0x1111u;
        i_stat = i_mask = 1;
        g_action = c.action;
        psx_check_interrupts_at(&cpu, kResume);
        EXPECT_EQ(cpu.gpr[2], c.v0_after);
        EXPECT_EQ(g_irqctx_ring[(g_irqctx_seq - 1) % PSX_IRQCTX_RING_SIZE].same_thread, c.v0_after == 0x1111u);
        post_exception_cooldown_until = 0;
    }
}

// Delivered with no real resume address (EPC is the sentinel), a handler that leaves through
// RFE on the same thread still gets the registers back, and pc goes to the interrupted code's
// resume address under the loop's top-level resume (else 0). Mode 0 restores nothing else.
TEST_F(DeliveryThreadTest, SentinelOverrideRestoresOnTheSameThreadOnly) {
    struct Case {
        const char* name;
        void (*action)(CPUState*);
        uint8_t top_level;
        uint32_t v0_after, pc_after;
    } cases[] = {
        {"same thread", rfe_elsewhere, 0, 0x1111u, 0},
        {"same thread, top-level resume", rfe_elsewhere, 1, 0x1111u, 0x1F800010u},
        {"other thread", switch_to_b_rfe_elsewhere, 0, 0xBADu, 0x80030000u},
    };
    kv_test::set_switch("PSX_SAME_THREAD_RESTORE", "0");
    psx_exception_delivery_reset_switches();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_current(kTcbA);
        cpu.cop0[PSX_COP0_SR] = 0x401u;
        cpu.gpr[2] = 0x1111u;
        cpu.pc = 0;
        i_stat = i_mask = 1;
        g_sched_top_level_resume = c.top_level;
        g_action = c.action;
        psx_check_interrupts_at(&cpu, 0x1F800010u);  // scratchpad: not a resume address
        ASSERT_EQ(g_seen_count, 1);
        EXPECT_EQ(g_seen[0].epc, PSX_EXC_SENTINEL);
        EXPECT_EQ(cpu.gpr[2], c.v0_after);
        EXPECT_EQ(cpu.pc, c.pc_after);
        g_seen_count = 0;
        post_exception_cooldown_until = 0;
    }
}

// A handler that switches threads while host frames are nested below the check defers the
// switch: the interrupted thread goes on untouched; the next servicing check outside a
// handler commits the switch (saving the thread with the latched resume address), or cancels
// it when the current thread is no longer the one it was deferred from.
TEST_F(DeliveryThreadTest, DeferredThreadSwitchIsCommittedOrCancelledLater) {
    g_hle_sched_mode = 1;
    psx_write_word(kTcbB, PSX_TCB_IN_USE);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "committed");
        set_current(kTcbA);
        psx_write_word(kTcbA, PSX_TCB_IN_USE);
        cpu.cop0[PSX_COP0_SR] = 0x401u;
        cpu.gpr[2] = 0x1111u;
        cpu.gpr[16] = 0x1616u;
        i_stat = i_mask = 1;
        g_psx_dispatch_depth = 1;  // the check runs inside a nested dispatch
        g_action = switch_to_b_and_rfe;
        psx_check_interrupts_at(&cpu, kResume);
        g_action = nullptr;
        ASSERT_EQ(s_defer_switch_pending, 1);
        EXPECT_EQ(s_defer_switch_from, kTcbA);
        EXPECT_EQ(s_defer_switch_target, kTcbB);
        EXPECT_EQ(current(), kTcbA) << "the interrupted thread stays current";
        EXPECT_EQ(cpu.gpr[2], 0x1111u);
        EXPECT_EQ(cpu.pc, kResume);
        EXPECT_EQ(cpu.cop0[PSX_COP0_SR], 0x401u);
        EXPECT_EQ(psx_interrupt_delivery_needed(&cpu), 1) << "a pending switch asks for a servicing check";

        g_psx_dispatch_depth = 0;
        post_exception_cooldown_until = 0;
        if (cancel) set_current(0x80002180u);
        psx_check_interrupts_at(&cpu, kResume + 0x40);
        EXPECT_EQ(s_defer_switch_pending, 0);
        if (cancel) {
            EXPECT_EQ(g_sched_escape.state, 0u) << "nothing committed";
            EXPECT_EQ(current(), 0x80002180u);
        } else {
            EXPECT_EQ(current(), kTcbB);
            EXPECT_EQ(psx_read_word(kTcbA + PSX_TCB_RESUME), kResume + 0x40);
            EXPECT_EQ(psx_read_word(kTcbA + PSX_TCB_REGS + 4 * 16), 0x1616u);
            EXPECT_EQ(g_sched_escape.state, uint32_t(PSX_SCHED_SWITCH)) << "committed for the main loop";
            EXPECT_EQ(g_sched_escape.target_tcb, kTcbB);
        }
        g_sched_escape = {};
    }
}

// The RFE escape belongs to the fiber that opened the delivery: asked for on another fiber it
// does nothing, and the owner performs it when it runs again.
struct ForeignFiber {
    PlatformFiber* main;
    CPUState* cpu;
    bool returned = false;
};
ForeignFiber* g_foreign = nullptr;
void foreign_check(void* p) {
    auto* f = static_cast<ForeignFiber*>(p);
    psx_rfe_escape_check(f->cpu);
    f->returned = true;
    for (;;) platform_fiber_switch(f->main);
}
bool g_after_owner_check = false;
void rfe_on_a_foreign_fiber(CPUState* cpu) {
    i_stat = 0;
    uint32_t& sr = cpu->cop0[PSX_COP0_SR];
    sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    psx_rfe_mark_escape();
    cpu->pc = cpu->cop0[PSX_COP0_EPC];
    PlatformFiber* other = platform_fiber_create(256 * 1024, foreign_check, g_foreign);
    platform_fiber_switch(other);
    platform_fiber_destroy(other);
    EXPECT_EQ(g_rfe_escape_pending, 1) << "the escape did not wait for its owner";
    psx_rfe_escape_check(cpu);
    g_after_owner_check = true;  // not reached: the owner escapes
}

TEST_F(ExceptionTest, RfeEscapeWaitsForTheOwnerFiber) {
    ForeignFiber f{platform_fiber_convert_thread(), &cpu};
    ASSERT_NE(f.main, nullptr);
    g_foreign = &f;
    g_after_owner_check = false;
    cpu.cop0[PSX_COP0_SR] = 0x401u;
    i_stat = i_mask = 1;
    g_action = rfe_on_a_foreign_fiber;
    psx_check_interrupts_at(&cpu, kResume);
    EXPECT_TRUE(f.returned) << "the foreign fiber's check must return";
    EXPECT_FALSE(g_after_owner_check) << "the owner fiber's check must escape";
    EXPECT_EQ(g_rfe_escape_pending, 0);
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(cpu.pc, kResume);
    g_foreign = nullptr;
    post_exception_cooldown_until = 0;
}

}  // namespace
}  // namespace interp_test
