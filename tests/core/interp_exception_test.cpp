// Interrupt delivery into the guest handler: exception entry, the handler's ways out, the
// register restore, cooldowns, nesting, and delivery at the exact instruction from
// interpreted code.
#include "tests/core/interp_fixture.h"

#include <cstdlib>
#include <string>

#include "runtime/core/exception_delivery.h"
#include "runtime/core/scheduler.h"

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
        unsetenv("PSX_SAME_THREAD_RESTORE");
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
        const uint64_t delivered = g_irq_deliver_count, vblanks = g_vblank_deliver_count;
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
        EXPECT_EQ(g_irq_deliver_count, delivered + 1);
        EXPECT_EQ(g_vblank_deliver_count, vblanks + 1);
        EXPECT_EQ(in_exception, 0);
        EXPECT_EQ(exception_nest_depth, 0);
        EXPECT_EQ(cpu.pc, kResume);
        EXPECT_EQ(cpu.cop0[PSX_COP0_SR] & 0x3Fu, 0x01u);
        EXPECT_EQ(g_irq_last_outcome, 0x100);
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
            setenv("PSX_SAME_THREAD_RESTORE", c.mode, 1);
        else
            unsetenv("PSX_SAME_THREAD_RESTORE");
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
    EXPECT_EQ(g_irq_last_outcome, 0x202);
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
    const uint64_t gate = g_nestgate_depth;
    psx_check_interrupts_at(&cpu, kResume);
    ASSERT_EQ(g_seen_count, 2);
    EXPECT_EQ(g_seen[0].depth, 1u);
    EXPECT_EQ(g_seen[1].depth, 2u);
    EXPECT_EQ(g_nestgate_depth, gate + 1);  // the check inside the second handler was refused
    EXPECT_EQ(exception_nest_depth, 0);
    EXPECT_EQ(in_exception, 0);
    post_exception_cooldown_until = 0;
}

TEST_F(ExceptionTest, EscapesWithoutAnOpenDeliveryDoNothing) {
    psx_exception_longjmp();
    psx_restore_state_escape();
    g_rfe_escape_pending = 1;
    in_exception = 1;
    psx_rfe_escape_check(&cpu);
    in_exception = 0;
    g_rfe_escape_pending = 0;
    SUCCEED();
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
    kv_fake::set_return("psx_netplay_active", 1);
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
