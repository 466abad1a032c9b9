// SYSCALL service, TCB context save and restore, thread changes under both schedulers, the
// fiber layer and the scheduler settings.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/fiber.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "tests/core/dispatch_fixture.h"

using namespace dispatch_test;

namespace {

// Runs the SYSCALL service against small guest routines written in C++, which log their steps to
// trace() so that a test can compare the order in which code ran. dispatch_table ties guest
// addresses to those routines, and the backend built from it lets a resume address in a TCB choose
// what a thread executes. A test lays out PCB and TCBs in guest memory, calls change_thread(), and
// then checks log, registers and TCB words. g_hle_sched_mode picks the scheduler: 1 commits a
// change in guest memory, 0 moves to a host fiber. Scheduler globals outlive a test, so several
// tests put them back at their end.
void enter(CPUState* cpu) {
    // Counts open activations; leave() takes one off again, so each routine must pair the two on
    // its normal way out.
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
}
// Only the outermost leave, which brings the count to zero, flushes the batched cycles. Testing
// for a positive count first keeps a count that was already cleared from going below zero.
void leave() {
    if (g_psx_cyc_bb_defer > 0 && --g_psx_cyc_bb_defer == 0)
        psx_cyc_batch_flush();
}

// Asks to change to TCB `target` the way the BIOS translation does; 1 when it switched away.
int change_thread(CPUState* cpu, uint32_t target, uint32_t ra) {
    // a0 = 3 selects the thread change, a1 names the target TCB, and ra becomes the resume address
    // saved for the thread being left.
    cpu->gpr[4] = 3;
    cpu->gpr[5] = target;
    cpu->gpr[31] = ra;
    return psx_syscall(cpu, 0);
}

void fx_handler_rom(CPUState* cpu) {
    enter(cpu);
    trace().add("handler@BFC00180");
    leave();
}
// Optional action run inside the RAM handler. It is a global, so a test that sets it must put it
// back to null before the next handler run.
void (*g_handler_action)(CPUState*) = nullptr;
void fx_handler_ram(CPUState* cpu) {
    enter(cpu);
    trace().add("handler@80000080");
    if (g_handler_action) g_handler_action(cpu);
    leave();
}
// Thread 0's code for the main-loop tests: changes to thread 1.
void fx_t0_main(CPUState* cpu) {
    enter(cpu);
    trace().add("t0");
    change_thread(cpu, tcb_addr(1), 0x80004100u);
    // The main-loop tests expect this entry to be absent: thread 1 leaves for the main loop, so
    // the change call above does not come back.
    trace().add("t0 back");
    leave();
}
// Thread 1 leaves for the main loop from its own fiber: return to the lobby, or a state load
// that resumes at 0x80005600.
void fx_t1_lobby(CPUState* cpu) {
    enter(cpu);
    trace().add("t1 leaves");
    psx_request_return_to_lobby();
    // The request must not return to its caller; this entry would show up in the compared log if
    // it did.
    trace().add("not reached");
    leave();
}
void fx_t1_load(CPUState* cpu) {
    enter(cpu);
    trace().add("t1 leaves");
    psx_scheduler_resume_at(0x80005600u);
    trace().add("not reached");
    leave();
}
bool g_resumed_on_main = false;
void fx_after_load(CPUState* cpu) {
    enter(cpu);
    trace().add("resumed");
    // Records the fiber at the moment the resumed code runs, since checking after the loop has
    // ended could not tell where that code was executed.
    g_resumed_on_main = platform_fiber_current() == s_main_fiber;
    leave();
}
// Thread 1 code for the fiber scheduler.
void fx_t1(CPUState* cpu) {
    enter(cpu);
    trace().add("t1");
    // A result of 0 means this thread was changed back to and goes on inside the call. With 1 the
    // call has switched away, and the routine must leave without logging.
    if (change_thread(cpu, tcb_addr(0), 0x80005100u) == 0)
        trace().add("t1 back");
    leave();
}
void fx_t1_restart(CPUState* cpu) {
    enter(cpu);
    trace().add("t1 restart");
    leave();
}
void fx_t1_frees(CPUState* cpu) {
    enter(cpu);
    trace().add("t1 frees");
    // The TCB is freed before the change, so the scheduler finds the thread it is leaving already
    // gone.
    cpu->write_word(tcb_addr(1) + PSX_TCB_STATUS, PSX_TCB_FREE);
    change_thread(cpu, tcb_addr(0), 0x80005300u);
    // Would be logged only if the fiber of the freed thread were continued; the fiber test expects
    // a fresh one instead.
    trace().add("t1 frees resumed");
    leave();
}
void fx_t1_fresh(CPUState* cpu) {
    enter(cpu);
    trace().add("t1 fresh");
    leave();
}

}  // namespace

// Keys are physical addresses: resume address 0x80005200 without its segment bits is 0x00005200
// and runs fx_t1_frees, and the ROM vector 0xBFC00180 becomes 0x1FC00180.
static const PsxBiosDispatchRow dispatch_table[] = {
    {0x00000080u, 0, fx_handler_ram}, {0x00004000u, 0, fx_t0_main},    {0x00005000u, 0, fx_t1},
    {0x00005100u, 0, fx_t1_restart},  {0x00005200u, 0, fx_t1_frees},   {0x00005300u, 0, fx_t1_fresh},
    {0x00005400u, 0, fx_t1_lobby},    {0x00005500u, 0, fx_t1_load},    {0x00005600u, 0, fx_after_load},
    {0x1FC00180u, 0, fx_handler_rom},
};
static constexpr PsxBiosDispatchConsts dispatch_consts = {
    0x30000u, 0x1000u, 0x1FC0A500u, 0x1FC10000u, 0x8000u, 0x500u, 0x1000u,
};
#include "runtime/core/bios_dispatch_impl.h"
#include "tests/support/switch_env.h"
// Produces the ThreadsFixture_ entry points that kBackend refers to below, so it has to stand
// after the table, the constants and the included implementation.
PSX_BIOS_DISPATCH_WRAPPERS(ThreadsFixture)

namespace {

const PsxBiosImage kImage = {0x500, 0x1000, 0x10000, 0x30000, 0, 0x80000, 0, 0, "", "THREADS", 1};
const PsxBiosBackend kBackend = {&kImage, ThreadsFixture_psx_dispatch, ThreadsFixture_psx_dispatch_call, nullptr, 0};

using Log = std::vector<std::string>;

class Threads : public BackendFixture<&kBackend> {
protected:
    // Keeps just the first argument of each logged thread event, its code, so that a test can
    // compare the course of a switch as a short list of numbers.
    std::vector<uint64_t> events() {
        std::vector<uint64_t> k;
        for (const auto& c : kv_test::fake::calls_named("debug_server_log_thread_event"))
            k.push_back(c.arg(0));
        return k;
    }
};

TEST_F(Threads, CriticalSections) {
    // Service 1 clears SR bit 0 and reports in v0 whether interrupts were on: 0x401 gives 1, 0x400
    // gives 0. Service 2 sets bits 0 and 10 together, so 0 becomes 0x401, and leaves v0 alone,
    // which the marker 0xAAAA shows.
    struct Case {
        uint32_t a0, sr_in, sr_out, v0_out;
    } cases[] = {
        {1, 0x401u, 0x400u, 1}, {1, 0x400u, 0x400u, 0},        {2, 0x400u, 0x401u, 0xAAAAu},
        {2, 0u, 0x401u, 0xAAAAu}, {2, 0x40000401u, 0x40000401u, 0xAAAAu},
    };
    for (const Case& c : cases) {
        cpu.gpr[4] = c.a0;
        cpu.gpr[2] = 0xAAAAu;
        cpu.cop0[PSX_COP0_SR] = c.sr_in;
        cpu.pc = 0xBFC01234u;
        // Cleared for each case, so that the 3 checked below must have been set by this very call.
        g_pc0_reason = 0;
        EXPECT_EQ(psx_syscall(&cpu, 0), 0);
        EXPECT_EQ(cpu.cop0[PSX_COP0_SR], c.sr_out);
        EXPECT_EQ(cpu.gpr[2], c.v0_out);
        EXPECT_EQ(cpu.pc, 0u);
        EXPECT_EQ(g_pc0_reason, 3u);
    }
}

TEST_F(Threads, SaveAndRestoreThroughTheTcb) {
    // Each register gets its own value, so a save to the wrong slot cannot pass unnoticed.
    for (uint32_t n = 0; n < 32; ++n)
        cpu.gpr[n] = 0x100u + n;
    cpu.hi = 0x1111u;
    cpu.lo = 0x2222u;
    cpu.cop0[PSX_COP0_SR] = 0x40000401u;
    cpu.cop0[PSX_COP0_CAUSE] = 0x00000020u;
    const uint32_t t = tcb_addr(1);
    psx_save_context_to_tcb(&cpu, t, 0x80001000u);
    EXPECT_EQ(rw(t + PSX_TCB_REGS + 4 * 1), 0x101u);
    EXPECT_EQ(rw(t + PSX_TCB_REGS + 4 * 26), 0u);  // k0 is not saved
    EXPECT_EQ(rw(t + PSX_TCB_REGS + 4 * 31), 0x11Fu);
    EXPECT_EQ(rw(t + PSX_TCB_RESUME), 0x80001000u);
    EXPECT_EQ(rw(t + PSX_TCB_HI), 0x1111u);
    // The low six bits 000001 move up by two to 000100, turning 0x401 into 0x404, while bits 10
    // and 30 stay where they are.
    EXPECT_EQ(rw(t + PSX_TCB_SR), 0x40000404u);  // enable/mode pairs pushed
    EXPECT_EQ(rw(t + PSX_TCB_CAUSE), 0x20u);

    // The copy keeps the memory callbacks that the restore needs; the registers are then wiped, so
    // that matching values can only have come from the TCB.
    CPUState other = cpu;
    std::memset(other.gpr, 0, sizeof(other.gpr));
    other.hi = other.lo = 0;
    other.cop0[PSX_COP0_SR] = 0;
    EXPECT_EQ(psx_restore_context_from_tcb(&other, t), 0x80001000u);
    // r0 is left out, and so is k0, whose slot was not saved and which receives the resume address
    // instead.
    for (uint32_t n = 1; n < 32; ++n)
        if (n != 26) {
            EXPECT_EQ(other.gpr[n], 0x100u + n) << n;
        }
    EXPECT_EQ(other.gpr[26], 0x80001000u);  // resume address lands in k0
    EXPECT_EQ(other.hi, 0x1111u);
    EXPECT_EQ(other.lo, 0x2222u);
    // The restore shifts the pairs back down, 0x404 to 0x401, undoing the push made by the save.
    EXPECT_EQ(other.cop0[PSX_COP0_SR], 0x40000401u);
    EXPECT_EQ(kv_test::fake::calls_named("debug_server_log_thread_event").size(), 2u);
}

TEST_F(Threads, SentinelAsResumeAddressIsFatal) {
    EXPECT_EQ(fatal_of([&] { psx_save_context_to_tcb(&cpu, tcb_addr(0), 0x80000048u); }),
              "fatal: exception sentinel 0x80000048 persisted in TCB 0x00002000 resume PC (save_context_to_tcb)");
    // The refusal comes before the store: the resume slot is still zero, so a sentinel never gets
    // into guest memory by this way.
    EXPECT_EQ(rw(tcb_addr(0) + PSX_TCB_RESUME), 0u);
}

TEST_F(Threads, TcbValidity) {
    setup_kernel(0);
    struct Case {
        uint32_t tcb;
        // The table has four entries, so index 3 is the last valid one. An address inside the
        // table must also fall on the start of an entry, which entry 1 plus 4 does not.
        int valid;
    } cases[] = {
        {tcb_addr(0), 1}, {tcb_addr(3), 1}, {tcb_addr(4), 0}, {tcb_addr(1) + 4, 0}, {kTcbBase - 192, 0}, {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psx_tcb_valid(&cpu, c.tcb), c.valid) << std::hex << c.tcb;
    // With the word at 0x114 zero, even entry 0, accepted above, is refused: the extent of the
    // table is taken from guest memory and is not a fixed number.
    ww(0x114, 0);
    EXPECT_EQ(psx_tcb_valid(&cpu, tcb_addr(0)), 0);
}

// A change to the thread that is already current returns 0 and touches no TCB under either
// scheduler. They differ in pc: the high-level one leaves it alone, the fiber one sets it to 0
// with reason 1.
TEST_F(Threads, ChangeToTheRunningThread) {
    for (int hle : {1, 0}) {
        reset_machine();
        g_hle_sched_mode = hle;
        setup_kernel(tcb_addr(0));
        // The stored resume address differs from the ra passed below, so a save made by mistake
        // would show as 0x80004020.
        put_tcb(tcb_addr(0), PSX_TCB_IN_USE, 0x80004000u);
        cpu.pc = 0x80004010u;
        EXPECT_EQ(change_thread(&cpu, tcb_addr(0), 0x80004020u), 0);
        EXPECT_EQ(cpu.pc, hle ? 0x80004010u : 0u);
        EXPECT_EQ(rw(tcb_addr(0) + PSX_TCB_RESUME), 0x80004000u);  // nothing saved
        if (!hle) {
            EXPECT_EQ(g_pc0_reason, 1u);
        }
    }
}

// A target that cannot run makes the call return 1 with the current thread reloaded from its own
// TCB. Its live registers are not saved first, so pc becomes the old resume address 0x80004000 and
// not the ra passed in.
TEST_F(Threads, ChangeToABadTargetReloadsTheCurrentThread) {
    struct Case {
        const char* name;
        uint32_t target;
        int hle;
    } cases[] = {
        {"outside the table", tcb_addr(7), 1},
        {"free TCB", tcb_addr(2), 1},
        {"misaligned TCB", tcb_addr(1) + 8, 1},
        {"outside the table (fibers)", tcb_addr(7), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        g_hle_sched_mode = c.hle;
        setup_kernel(tcb_addr(0));
        put_tcb(tcb_addr(0), PSX_TCB_IN_USE, 0x80004000u);
        // This resume address would turn up in pc if the free TCB were entered after all.
        put_tcb(tcb_addr(2), PSX_TCB_FREE, 0x80009000u);
        ww(tcb_addr(0) + PSX_TCB_REGS + 4 * 16, 0x5150u);
        ww(tcb_addr(0) + PSX_TCB_REGS + 4 * 26, 0x2626u);
        ww(tcb_addr(0) + PSX_TCB_SR, 0x40000404u);
        EXPECT_EQ(change_thread(&cpu, c.target, 0x80004020u), 1);
        EXPECT_EQ(cpu.pc, 0x80004000u);
        EXPECT_EQ(cpu.gpr[16], 0x5150u);
        EXPECT_EQ(cpu.gpr[26], 0x2626u);  // the reload takes k0 too
        // The saved 0x404 is popped to 0x401, as in a normal restore.
        EXPECT_EQ(cpu.cop0[PSX_COP0_SR], 0x40000401u);
        EXPECT_EQ(rw(kPcb), tcb_addr(0));
    }
}

// Without setup_kernel() there is no current thread to save or reload. The call then ends like a
// return from exception: pc comes from EPC, and the low SR bits 111100 become 111111, with the
// oldest pair left in place.
TEST_F(Threads, ChangeBeforeTheKernelIsSetUpReturnsFromTheException) {
    cpu.cop0[PSX_COP0_EPC] = 0x80001234u;
    cpu.cop0[PSX_COP0_SR] = 0x0000003Cu;
    EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0), 1);
    EXPECT_EQ(cpu.pc, 0x80001234u);
    EXPECT_EQ(cpu.cop0[PSX_COP0_SR], 0x0000003Fu);
}

TEST_F(Threads, OtherSystemCallsEnterTheHandler) {
    // SR bit 22 picks the vector: set, the ROM handler at 0xBFC00180 runs; clear, the one in RAM
    // at 0x80000080.
    struct Case {
        uint32_t sr_in;
        const char* handler;
    } cases[] = {{0x00400401u, "handler@BFC00180"}, {0x00000401u, "handler@80000080"}};
    for (const Case& c : cases) {
        reset_machine();
        // A nonzero word at the RAM vector stands for an installed handler.
        ww(0x80000080u, 0x3C1A0000u);
        cpu.gpr[4] = 7;
        cpu.pc = 0x80001230u;
        cpu.cop0[PSX_COP0_SR] = c.sr_in;
        // The incoming exception code has its five bits set, so the test shows that the old code
        // is replaced and not merely combined with the new one.
        cpu.cop0[PSX_COP0_CAUSE] = 0x800000FCu;
        EXPECT_EQ(psx_syscall(&cpu, 0), 1);
        EXPECT_EQ(trace().log, Log{c.handler});
        EXPECT_EQ(cpu.cop0[PSX_COP0_EPC], 0x80001230u);
        // Clearing bits 2 to 6 of 0x800000FC leaves 0x80000080; adding code 8, shifted to 0x20,
        // gives 0x800000A0. Bits 7 and 31 survive.
        EXPECT_EQ(cpu.cop0[PSX_COP0_CAUSE], 0x800000A0u);
        EXPECT_EQ(cpu.cop0[PSX_COP0_SR], (c.sr_in & ~0x3Fu) | 0x4u);
    }
}

TEST_F(Threads, SystemCallWithoutHandlerIsFatal) {
    cpu.gpr[4] = 9;
    cpu.pc = 0xBFC04440u;
    // The number in the message is a0, here 9, and the address is the pc at the call. The crash
    // text carries the same line with a newline added.
    EXPECT_EQ(fatal_of([&] { psx_syscall(&cpu, 0); }), "SYSCALL 9 with no handler @ PC=0xBFC04440");
    EXPECT_EQ(crash_text(), "SYSCALL 9 with no handler @ PC=0xBFC04440\n");
}

TEST_F(Threads, HighLevelChangeOutsideTheLoopIsCommittedInGuestMemory) {
    setup_kernel(tcb_addr(0));
    put_tcb(tcb_addr(0), PSX_TCB_IN_USE, 0x80004000u);
    put_tcb(tcb_addr(1), PSX_TCB_IN_USE, 0x80005000u);
    // No scheduler loop is active, so the call itself moves the PCB to thread 1 and saves thread
    // 0. The switch is also left in g_sched_escape for a loop to act on.
    EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0x80004020u), 1);
    EXPECT_EQ(rw(kPcb), tcb_addr(1));
    EXPECT_EQ(rw(tcb_addr(0) + PSX_TCB_RESUME), 0x80004020u);
    EXPECT_EQ(g_sched_return_tcb, tcb_addr(0));
    EXPECT_EQ(g_sched_escape.state, PSX_SCHED_SWITCH);
    EXPECT_EQ(g_sched_escape.target_tcb, tcb_addr(1));
    EXPECT_EQ(events(), (std::vector<uint64_t>{20, 3, 1, 8}));
}

TEST_F(Threads, OverlayBailAbandonsTheSwitch) {
    setup_kernel(tcb_addr(0));
    put_tcb(tcb_addr(0), PSX_TCB_IN_USE, 0x80004000u);
    put_tcb(tcb_addr(1), PSX_TCB_IN_USE, 0x80005000u);
    // With this answer the call still returns 1, yet neither the PCB nor the TCB of thread 0 may
    // have changed.
    kv_test::fake::set_return("overlay_loader_shadow_native_thread_switch_bail", 1);
    EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0x80004020u), 1);
    EXPECT_EQ(rw(kPcb), tcb_addr(0));
    EXPECT_EQ(rw(tcb_addr(0) + PSX_TCB_RESUME), 0x80004000u);
}

// ---- Fibers ----------------------------------------------------------------------------

struct PingPong {
    // The fiber that ping() hands control back to; it must be set before the first switch.
    PlatformFiber* main = nullptr;
    PlatformFiber* self = nullptr;
    std::vector<int> seen;
};

void ping(void* p) {
    auto* s = static_cast<PingPong*>(p);
    // The counter lives on the fiber's own stack, so the sequence 0, 1, 2 shows that the stack
    // survives each switch. The loop has no end, as the function is never meant to return.
    for (int i = 0;; ++i) {
        s->seen.push_back(i);
        platform_fiber_switch(s->main);
    }
}

TEST(Fiber, SwitchesAndReturns) {
    PlatformFiber* main = platform_fiber_convert_thread();
    ASSERT_NE(main, nullptr);
    // A second conversion of the same thread hands back the existing fiber and does not make
    // another.
    EXPECT_EQ(platform_fiber_convert_thread(), main);
    EXPECT_EQ(platform_fiber_current(), main);
    PingPong s;
    s.main = main;
    s.self = platform_fiber_create(256 * 1024, ping, &s);
    ASSERT_NE(s.self, nullptr);
    for (int i = 0; i < 3; ++i)
        platform_fiber_switch(s.self);
    EXPECT_EQ(s.seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(platform_fiber_current(), main);
    // The fiber is still suspended inside its loop here; destroying it from the main fiber does
    // not need its function to have ended.
    platform_fiber_destroy(s.self);
    platform_fiber_destroy(nullptr);
    EXPECT_EQ(platform_fiber_create(4096, nullptr, nullptr), nullptr);
}

TEST_F(Threads, FiberSchedulerRunsEachThreadOnItsOwnFiber) {
    g_hle_sched_mode = 0;
    g_fiber_stack_kb = 256;
    setup_kernel(tcb_addr(0));
    put_tcb(tcb_addr(0), PSX_TCB_IN_USE, 0x80004000u);
    put_tcb(tcb_addr(1), PSX_TCB_IN_USE, 0x80005000u);
    cpu.gpr[16] = 0x1616u;

    // 1: a fresh fiber for thread 1, which changes back to thread 0.
    EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0x80004020u), 0);
    EXPECT_EQ(trace().log, (Log{"t1"}));
    EXPECT_EQ(rw(kPcb), tcb_addr(0));
    EXPECT_EQ(cpu.gpr[16], 0x1616u);
    // Thread 1 put 0x80005100 in ra for its own change, so this value proves that thread 0's
    // registers were restored.
    EXPECT_EQ(cpu.gpr[31], 0x80004020u);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_pc0_reason, 2u);
    PsxHostThread* t1 = psx_find_host_thread(tcb_addr(1));
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t1->owns_fiber, 1u);
    EXPECT_EQ(psx_find_host_thread(tcb_addr(0))->owns_fiber, 0u);  // the main thread's own fiber

    // 2: thread 1 continues inside its change call, runs out, and its fiber returns here.
    trace().log.clear();
    // Had thread 1 been dispatched from its TCB, the log would read "t1 restart"; "t1 back" shows
    // that it went on from its suspended call.
    EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0x80004030u), 0);
    EXPECT_EQ(trace().log, (Log{"t1 back"}));
    EXPECT_EQ(t1->restart, 1u);
    EXPECT_EQ(rw(kPcb), tcb_addr(0));

    // 3: a finished thread starts again on a fresh fiber, from its TCB.
    trace().log.clear();
    // The resume address is the 0x80005100 that thread 1 passed as ra in its first change, which
    // the table maps to fx_t1_restart.
    EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0x80004040u), 0);
    EXPECT_EQ(trace().log, (Log{"t1 restart"}));

    // 4: a thread that frees its own TCB and changes thread ...
    ww(tcb_addr(1) + PSX_TCB_RESUME, 0x80005200u);
    trace().log.clear();
    EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0x80004050u), 0);
    EXPECT_EQ(trace().log, (Log{"t1 frees"}));
    // Leaving with its TCB free marks the entry for a restart, even though its routine is still
    // suspended halfway.
    EXPECT_EQ(t1->restart, 1u);

    // 5: ... gets a fresh fiber when a TCB at that address is switched to again.
    put_tcb(tcb_addr(1), PSX_TCB_IN_USE, 0x80005300u);
    trace().log.clear();
    EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0x80004060u), 0);
    EXPECT_EQ(trace().log, (Log{"t1 fresh"}));
    EXPECT_EQ(cpu.gpr[31], 0x80004060u);
    g_psx_dispatch_depth = 0;  // the abandoned fiber's activation never returned
}

TEST(ThreadSettings, SchedulerModeFromEnvironmentOrDefault) {
    struct Case {
        const char* env;
        // Unset and empty both fall back to the default; "0" turns the mode off, and other text
        // such as "yes" turns it on.
        int dflt, want;
    } cases[] = {
        {nullptr, 1, 1}, {nullptr, 0, 0}, {"0", 1, 0}, {"", 0, 0}, {"", 1, 1}, {"1", 0, 1}, {"yes", 0, 1},
    };
    for (const Case& c : cases) {
        if (c.env)
            kv_test::set_switch("PSX_HLE_SCHEDULER", c.env);
        else
            kv_test::set_switch("PSX_HLE_SCHEDULER", nullptr);
        // -1 means not decided yet. It has to be set before the query, or the answer cached by the
        // case before would be returned.
        g_hle_sched_mode = -1;
        psx_hle_scheduler_set_default(c.dflt);
        EXPECT_EQ(psx_hle_scheduler_enabled(), c.want) << (c.env ? c.env : "(unset)") << " " << c.dflt;
        psx_hle_scheduler_set_default(!c.dflt);  // cached after the first query
        EXPECT_EQ(psx_hle_scheduler_enabled(), c.want);
    }
    kv_test::set_switch("PSX_HLE_SCHEDULER", nullptr);
    g_hle_sched_mode = -1;
    psx_hle_scheduler_set_default(1);
}

// Unset or empty gives 1024. Values below 256 are raised to it, so "100" gives 256, and "x" ends
// at that minimum too and not at the default.
TEST(ThreadSettings, FiberStackSize) {
    struct Case {
        const char* env;
        int kb;
    } cases[] = {{nullptr, 1024}, {"", 1024}, {"100", 256}, {"256", 256}, {"300", 300}, {"2048", 2048}, {"x", 256}};
    for (const Case& c : cases) {
        if (c.env)
            kv_test::set_switch("PSX_FIBER_STACK_KB", c.env);
        else
            kv_test::set_switch("PSX_FIBER_STACK_KB", nullptr);
        g_fiber_stack_kb = -1;
        EXPECT_EQ(psx_fiber_stack_kb(), c.kb) << (c.env ? c.env : "(unset)");
    }
    kv_test::set_switch("PSX_FIBER_STACK_KB", nullptr);
    g_fiber_stack_kb = -1;
}

}  // namespace

namespace {

// An exit to the main loop taken while a guest thread's fiber runs (return to the lobby, a
// state load's resume) is completed on the main fiber: the fiber layer is back on the main
// thread's stack, no host-thread entry survives, and later thread changes work.
TEST_F(Threads, ExitToTheMainLoopFromAThreadFiberLandsOnTheMainFiber) {
    struct Case {
        const char* name;
        uint32_t t1_code;
        Log log;
    } cases[] = {
        {"return to the lobby", 0x80005400u, {"t0", "t1 leaves"}},
        {"state load resume", 0x80005500u, {"t0", "t1 leaves", "resumed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        g_hle_sched_mode = 0;
        g_fiber_stack_kb = 256;
        g_resumed_on_main = false;
        setup_kernel(tcb_addr(0));
        put_tcb(tcb_addr(0), PSX_TCB_IN_USE, 0x80004000u);
        put_tcb(tcb_addr(1), PSX_TCB_IN_USE, c.t1_code);
        psx_scheduler_run(&cpu);
        EXPECT_EQ(trace().log, c.log);
        // The loop's flag must be cleared even though the exit was taken on another stack than the
        // one the loop runs on.
        EXPECT_EQ(g_in_scheduler_run, 0);
        ASSERT_NE(s_main_fiber, nullptr);
        EXPECT_EQ(platform_fiber_current(), s_main_fiber) << "the fiber layer still on the abandoned fiber";
        EXPECT_EQ(psx_find_host_thread(tcb_addr(1)), nullptr) << "a host-thread entry survived";
        if (c.t1_code == 0x80005500u) {
            EXPECT_TRUE(g_resumed_on_main);
        }

        // The next change runs thread 1 on a fresh fiber and comes back.
        trace().log.clear();
        put_tcb(tcb_addr(1), PSX_TCB_IN_USE, 0x80005000u);
        // Thread 0 is made current again by hand, since the exit was taken while thread 1 was
        // running.
        ww(kPcb, tcb_addr(0));
        EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0x80004020u), 0);
        EXPECT_EQ(trace().log, (Log{"t1"}));
        EXPECT_EQ(platform_fiber_current(), s_main_fiber);
        g_psx_dispatch_depth = 0;
        // The request is a global; left set, it would reach into the next case.
        psx_clear_return_to_lobby();
    }
}

// The kernel's interrupt handler switched the current thread: under the fiber scheduler the
// target runs on its own fiber, and when the guest changes back the interrupted code goes on
// with its own registers.
void handler_switches_to_t1(CPUState*) {
    // Acknowledges the interrupt, so that it is no longer pending when the handler returns.
    i_stat = 0;
    ww(kPcb, tcb_addr(1));
    psx_write_word(kPcb, tcb_addr(1));  // the delivery reads the kernel's pointers on the bus
}

TEST_F(Threads, ThreadSwitchInsideAnInterruptHandlerRunsUnderTheFiberScheduler) {
    g_hle_sched_mode = 0;
    g_fiber_stack_kb = 256;
    setup_kernel(tcb_addr(0));
    // setup_kernel() writes the memory that ww() and rw() see. The delivery reads over the bus, so
    // the pointer at 0x108 and the PCB it leads to are copied there as well.
    for (uint32_t a : {0x108u, kPcb}) psx_write_word(a, rw(a));
    put_tcb(tcb_addr(0), PSX_TCB_IN_USE, 0x80004000u);
    put_tcb(tcb_addr(1), PSX_TCB_IN_USE, 0x80005000u);
    psx_write_word(tcb_addr(1), PSX_TCB_IN_USE);
    // Vector stub decoding to the handler at 0x80000080.
    ww(0x80000080u, 0x3C1A8000u);
    ww(0x80000084u, 0x275A0080u);
    g_handler_action = handler_switches_to_t1;
    // SR bits 0 and 10 together with the same bit in i_stat and i_mask are what lets the interrupt
    // be taken.
    cpu.cop0[PSX_COP0_SR] = 0x401u;
    cpu.gpr[16] = 0x1616u;
    cpu.gpr[31] = 0x80006100u;
    i_stat = i_mask = 1;

    psx_check_interrupts_at(&cpu, 0x80006000u);
    g_handler_action = nullptr;
    EXPECT_EQ(trace().log, (Log{"handler@80000080", "t1"})) << "the switch was not carried out";
    EXPECT_EQ(rw(kPcb), tcb_addr(0));
    EXPECT_EQ(cpu.gpr[16], 0x1616u);
    EXPECT_EQ(cpu.gpr[31], 0x80006100u);
    // The interrupted code gets its SR back with interrupts on, along with s0 and ra, as though
    // the switch in between had not happened.
    EXPECT_EQ(cpu.cop0[PSX_COP0_SR], 0x401u);
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(platform_fiber_current(), s_main_fiber);
    const auto ev = events();
    // Asks only that the event occurred, not where it stands among the others.
    EXPECT_NE(std::find(ev.begin(), ev.end(), 30u), ev.end());

    // Thread 1 waits inside its own change call on its fiber, intact.
    trace().log.clear();
    EXPECT_EQ(change_thread(&cpu, tcb_addr(1), 0x80006200u), 0);
    EXPECT_EQ(trace().log, (Log{"t1 back"}));
    post_exception_cooldown_until = 0;
    g_psx_dispatch_depth = 0;
}

}  // namespace
