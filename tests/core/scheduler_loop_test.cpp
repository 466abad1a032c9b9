// Guest main loop: where it resumes, its non-local exits (thread switch, state-load resume,
// return to the lobby), the fatal traps and the bail ledger.
#include <cstring>
#include <functional>

#include "tests/core/dispatch_fixture.h"

using namespace dispatch_test;

namespace {

// Runs the guest scheduler over a small dispatch table whose bodies write their names to a trace.
// A test puts thread control blocks or a start pc in place, calls psx_scheduler_run, and the loop
// dispatches bodies that return, switch threads, ask for the lobby or resume elsewhere. The order
// of the names shows where control went, and a missing "returned" entry shows that a call did not
// come back. Bodies share the global cycle-batch depth through enter and leave, which the loop
// must bring back to 0 after a non-local exit. The trap and bail-ledger tests call the core
// directly.
constexpr uint32_t kThread0Code = 0x80004000u;
constexpr uint32_t kThread0After = 0x80006000u;
constexpr uint32_t kThread1Code = 0x80005000u;

// Opens one level of cycle batching. Each body pairs it with leave on its normal paths; a
// non-local exit skips that leave.
void enter() { ++g_psx_cyc_bb_defer; }
// Flushes only when the outermost level closes: depth 2 goes to 1 without a flush, 1 goes to 0
// with one. The test for > 0 keeps a depth that was already reset from going negative.
void leave() {
    if (g_psx_cyc_bb_defer > 0 && --g_psx_cyc_bb_defer == 0)
        psx_cyc_batch_flush();
}

void fx_reset(CPUState* cpu) {
    enter();
    // A body that returns with pc still 0 names no next address. For a lone body this ends the run
    // in PSX_SCHED_STOP.
    cpu->pc = 0;
    trace().add("reset");
    leave();
}

// Thread 0: asks to change to the TCB in a1 with ra = kThread0After, the BIOS way.
void fx_thread0(CPUState* cpu) {
    enter();
    cpu->pc = 0;
    trace().add("thread0");
    // The switch saves ra as this thread's resume address, so thread 0 continues in
    // fx_thread0_after and not behind the SYSCALL.
    cpu->gpr[31] = kThread0After;
    // a0 = 3 selects the thread change among the BIOS SYSCALL functions.
    cpu->gpr[4] = 3;
    cpu->pc = kThread0Code + 0x10;  // the SYSCALL's own address
    // A non-zero result means control has moved on, so the body must return at once. It still
    // closes its batch level; without that leave the depth would stay one too high.
    if (psx_syscall(cpu, 0)) {
        leave();
        return;
    }
    trace().add("thread0 no switch");
    leave();
}
// Reached only through the resume address saved in thread 0's TCB; no test starts here directly.
void fx_thread0_after(CPUState* cpu) {
    enter();
    cpu->pc = 0;
    trace().add("thread0 after");
    leave();
}
// Returns with pc 0. After a switch from thread 0 this sends the loop back to the switcher, while
// a run that began in this thread just ends.
void fx_thread1(CPUState* cpu) {
    enter();
    cpu->pc = 0;
    trace().add("thread1");
    leave();
}

// Leaves for the lobby from inside a body, with cycles still in the open batch.
void fx_lobby(CPUState* cpu) {
    enter();
    cpu->pc = 0;
    trace().add("lobby");
    // The open batch and the bail flag are left dirty on purpose: the test checks that the exit
    // clears both, along with the depth that enter raised.
    g_psx_cyc_batch = 5;
    g_psx_call_bail = 1;
    psx_request_return_to_lobby();
    trace().add("lobby returned");
    leave();
}

// A state load resumes elsewhere.
void fx_loader(CPUState* cpu) {
    enter();
    cpu->pc = 0;
    trace().add("loader");
    // Inside the loop this does not return, so the trace entry and the leave below are not
    // reached.
    psx_scheduler_resume_at(0x80007000u);
    trace().add("loader returned");
    leave();
}
void fx_resumed(CPUState* cpu) {
    enter();
    cpu->pc = 0;
    trace().add("resumed");
    leave();
}

}  // namespace

// Rows are keyed by physical address: kThread0Code, 0x80004000, is found under 0x4000, and the
// reset vector 0xBFC00000 under 0x1FC00000. The table and the constants must be defined before the
// include that builds the dispatcher from them.
static const PsxBiosDispatchRow dispatch_table[] = {
    {0x4000u, 0, fx_thread0}, {0x5000u, 0, fx_thread1}, {0x6000u, 0, fx_thread0_after},
    {0x7000u, 0, fx_resumed}, {0x8000u, 0, fx_lobby},   {0x9000u, 0, fx_loader},
    {0x1FC00000u, 0, fx_reset},
};
static constexpr PsxBiosDispatchConsts dispatch_consts = {
    0x30000u, 0x1000u, 0x1FC0A500u, 0x1FC10000u, 0x8000u, 0x500u, 0x1000u,
};
#include "runtime/core/bios_dispatch_impl.h"
// Defines the two SchedFixture_ functions that kBackend points to.
PSX_BIOS_DISPATCH_WRAPPERS(SchedFixture)

namespace {

const PsxBiosImage kImage = {0x500, 0x1000, 0x10000, 0x30000, 0, 0x80000, 0, 0, "", "SCHED", 1};
const PsxBiosBackend kBackend = {&kImage, SchedFixture_psx_dispatch, SchedFixture_psx_dispatch_call, nullptr, 0};

using Log = std::vector<std::string>;

using Scheduler = BackendFixture<&kBackend>;

TEST_F(Scheduler, FirstRunWithoutKernelDispatchesTheResetVector) {
    psx_scheduler_run(&cpu);
    EXPECT_EQ(trace().log, (Log{"reset"}));
    EXPECT_EQ(g_sched_escape.state, PSX_SCHED_STOP);
    EXPECT_EQ(g_in_scheduler_run, 0);
    EXPECT_EQ(kv_test::fake::count("psx_netplay_rb_recover_null_pc"), 1u);
}

// TCBs are 192 (0xC0) bytes from base 0x2000, so TCB 1 is at 0x20C0. A pointer of 0x20C4 is 196
// bytes in, which leaves a remainder of 4, and the loop falls back to the reset vector.
TEST_F(Scheduler, ResumesTheCurrentThreadOnlyFromAValidTcb) {
    struct Case {
        uint32_t current;
        const char* ran;
    } cases[] = {
        {tcb_addr(1), "thread1"},
        {tcb_addr(1) + 4, "reset"},          // not a multiple of 192 from the base
        {tcb_addr(kTcbCount), "reset"},      // past the table
        {kTcbBase - PSX_TCB_SIZE, "reset"},  // below the table
        {0, "reset"},
    };
    for (const Case& c : cases) {
        reset_machine();
        setup_kernel(c.current);
        // TCB 1 is valid in every case, so only the current-thread pointer decides the outcome.
        put_tcb(tcb_addr(1), PSX_TCB_IN_USE, kThread1Code);
        ww(tcb_addr(1) + PSX_TCB_REGS + 4 * 29, 0x801FF000u);
        psx_scheduler_run(&cpu);
        EXPECT_EQ(trace().log, Log{c.ran}) << std::hex << c.current;
        if (std::string(c.ran) == "thread1") {
            // sp comes from the slot written into the TCB above, and k0 (gpr 26) is left holding
            // the resume address.
            EXPECT_EQ(cpu.gpr[29], 0x801FF000u);
            EXPECT_EQ(cpu.gpr[26], kThread1Code);
        }
    }
}

// The two bad values end in different messages: 0 is refused by the scheduler, the sentinel by the
// context restore. TCB 2 is at 0x2000 + 2 * 0xC0 = 0x2180, the address both texts name.
TEST_F(Scheduler, TcbWithoutResumeAddressIsFatal) {
    for (uint32_t bad : {0u, 0x80000048u}) {
        setup_kernel(tcb_addr(2));
        put_tcb(tcb_addr(2), PSX_TCB_IN_USE, bad);
        const std::string msg = fatal_of([&] { psx_scheduler_run(&cpu); });
        if (bad == 0) {
            EXPECT_EQ(msg, "scheduler: TCB 0x00002180 has non-dispatchable resume PC 0x00000000");
            EXPECT_EQ(crash_text(), msg + "\n");
        } else {
            EXPECT_EQ(msg,
                      "fatal: exception sentinel 0x80000048 persisted in TCB 0x00002180 resume PC "
                      "(restore_context_from_tcb)");
        }
    }
}

TEST_F(Scheduler, HighLevelSwitchRunsTheTargetThenReturnsToTheSwitcher) {
    setup_kernel(tcb_addr(0));
    put_tcb(tcb_addr(0), PSX_TCB_IN_USE, kThread0Code);
    put_tcb(tcb_addr(1), PSX_TCB_IN_USE, kThread1Code);
    cpu.gpr[5] = tcb_addr(1);
    // Resuming thread 0 loads its registers from the TCB, so the target in a1 has to be there too;
    // the value set in cpu alone would be overwritten.
    ww(tcb_addr(0) + PSX_TCB_REGS + 4 * 5, tcb_addr(1));
    const uint64_t seq = g_sched_escape_seq;
    psx_scheduler_run(&cpu);
    EXPECT_EQ(trace().log, (Log{"thread0", "thread1", "thread0 after"}));
    EXPECT_EQ(rw(kPcb), tcb_addr(0));
    EXPECT_EQ(rw(tcb_addr(0) + PSX_TCB_RESUME), kThread0After);  // saved with ra as resume
    EXPECT_EQ(g_sched_return_tcb, 0u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    // One switch there and one back. This is an ASSERT because the ring entries read below mean
    // nothing if the count is off.
    ASSERT_EQ(g_sched_escape_seq, seq + 2);
    // The sequence number runs on across tests, so the index is its low 8 bits: at 255 the two
    // records sit in slots 255 and 0.
    const PsxThreadSwitchRecord& there = g_sched_escape_ring[seq & 0xFF];
    const PsxThreadSwitchRecord& back = g_sched_escape_ring[(seq + 1) & 0xFF];
    EXPECT_EQ(there.from_tcb, tcb_addr(0));
    EXPECT_EQ(there.to_tcb, tcb_addr(1));
    EXPECT_EQ(back.from_tcb, tcb_addr(1));
    EXPECT_EQ(back.to_tcb, tcb_addr(0));
}

TEST_F(Scheduler, ReturnToLobbyUnwindsAndResetsTheCounters) {
    // A non-zero pc is where the run starts, so no kernel tables are needed.
    cpu.pc = 0x80008000u;
    psx_scheduler_run(&cpu);
    EXPECT_EQ(trace().log, (Log{"lobby"}));
    EXPECT_EQ(g_sched_escape.state, PSX_SCHED_LOBBY);
    EXPECT_EQ(g_in_scheduler_run, 0);
    // The request outlives the run and stays set until it is cleared explicitly.
    EXPECT_EQ(psx_return_to_lobby_requested(), 1);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_psx_call_bail, 0);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    psx_clear_return_to_lobby();
    EXPECT_EQ(psx_return_to_lobby_requested(), 0);
}

// With no run in progress there is nothing to unwind: the call returns normally and the loop state
// is unchanged.
TEST_F(Scheduler, ReturnToLobbyOutsideTheLoopOnlySetsTheFlag) {
    psx_request_return_to_lobby();
    EXPECT_EQ(psx_return_to_lobby_requested(), 1);
    EXPECT_EQ(g_sched_escape.state, PSX_SCHED_RUN);
}

TEST_F(Scheduler, StateLoadResumesAtItsAddress) {
    cpu.pc = 0x80009000u;
    psx_scheduler_run(&cpu);
    EXPECT_EQ(trace().log, (Log{"loader", "resumed"}));
    // The resume marker stays on after the run has stopped; the caller has to clear it.
    EXPECT_EQ(psx_scheduler_top_level_resume_active(), 1);
    psx_scheduler_top_level_resume_clear();
    EXPECT_EQ(psx_scheduler_top_level_resume_active(), 0);
    EXPECT_EQ(g_sched_escape.state, PSX_SCHED_STOP);
}

// The request waits in the state until the run starts and then takes precedence; with no kernel
// set up the run would otherwise go to the reset vector.
TEST_F(Scheduler, StateLoadBeforeTheLoopRunsIsTakenAtItsStart) {
    psx_scheduler_resume_at(0x80007000u);  // no anchor yet: must return, not jump
    EXPECT_EQ(g_sched_escape.state, PSX_SCHED_RESUME);
    psx_scheduler_run(&cpu);
    EXPECT_EQ(trace().log, (Log{"resumed"}));
}

TEST_F(Scheduler, StateLoadToAnUndispatchableAddressIsFatal) {
    for (uint32_t bad : {0u, 0x80000048u}) {
        char want[80];
        std::snprintf(want, sizeof(want), "savestate restore: non-dispatchable resume PC 0x%08X", bad);
        EXPECT_EQ(fatal_of([&] { psx_scheduler_resume_at(bad); }), want);
    }
    // The sentinel is compared as a full address: 0x80000048 is refused, while 0x00000048, the
    // same physical word, is accepted.
    struct Case {
        uint32_t pc;
        int ok;
    } cases[] = {{0, 0}, {0x80000048u, 0}, {0xBFC00000u, 1}, {0x00000048u, 1}, {0x80000044u, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(psx_is_dispatchable(c.pc), c.ok) << std::hex << c.pc;
}

// ---- Fatal traps -------------------------------------------------------------------------

TEST_F(Scheduler, TrapTextsGoToTheCrashFileAndTheFatalHalt) {
    // The overflow trap takes no address and reports cpu.pc; the break trap reports the address it
    // is given.
    cpu.pc = 0x80010000u;
    struct Case {
        std::function<void()> run;
        std::string text;
    } cases[] = {
        {[&] { psx_break(&cpu, 0x12345, 0x80011230u); }, "BREAK @ PC=0x80011230, code=0x12345"},
        {[&] { psx_arith_overflow(&cpu); }, "OVERFLOW @ PC=0x80010000"},
        {[&] { trap_crash("plain text"); }, "plain text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fatal_of(c.run), c.text);
        // The file must hold just this report, with nothing left from the trap before it.
        EXPECT_EQ(crash_text(), c.text + "\n");
    }
}

TEST_F(Scheduler, MisalignedAccessReportShowsTheCallbackTable) {
    // Fills entries 0 to 10. The next word, 0x800DFEE0 + 4 * 11 = 0x800DFF0C, is the mask, written
    // separately below.
    for (uint32_t i = 0; i <= 10; ++i)
        ww(0x800DFEE0u + 4 * i, 0xC0DE0000u + i);
    ww(0x800DFF0Cu, 0x0000BEEFu);
    // Each register holds its own number as hex digits, so a swapped pair would show up in the
    // report.
    cpu.gpr[31] = 0x31;
    cpu.gpr[2] = 0x2;
    cpu.gpr[4] = 0x4;
    cpu.gpr[25] = 0x25;
    cpu.gpr[16] = 0x16;
    cpu.gpr[17] = 0x17;
    cpu.gpr[18] = 0x18;
    const std::string msg = fatal_of([&] { psx_unaligned_access(&cpu, 0x80100003u, 0x80012340u); });
    std::string want =
        "ADEL: addr=0x80100003 PC=0x80012340 ra=0x00000031 v0=0x00000002 a0=0x00000004 t9=0x00000025 (hit #1)\n"
        "  Callback table at 0x800DFEE0:";
    for (int i = 0; i <= 10; ++i) {
        char item[32];
        std::snprintf(item, sizeof(item), " [%d]=0x%08X", i, 0xC0DE0000u + i);
        want += item;
    }
    // The mask word lies inside the table's span (index 11): the title's layout.
    want += "\n  Mask=0x0000BEEF s0=0x00000016 s1=0x00000017 s2=0x00000018";
    EXPECT_EQ(msg, want);
    EXPECT_EQ(crash_text(), want + "\n");
}

// ---- Bail ledger -------------------------------------------------------------------------

class BailLedger : public ::testing::Test {
protected:
    // The ledger and its counter are process-wide, so every test starts from zeroed slots, which
    // count as unused.
    void SetUp() override {
        std::memset(s_bail_ledger, 0, sizeof(s_bail_ledger));
        s_bail_unique = 0;
    }
};

TEST_F(BailLedger, EmptyLedgerReportsNothing) {
    // Starting at 1 shows that an empty ledger still writes zeros to all outputs.
    uint32_t ra = 1, wild = 1, ssp = 1, gsp = 1, uniq = 1;
    uint64_t count = 1;
    psx_bail_ledger_top(&ra, &wild, &ssp, &gsp, &count, &uniq);
    EXPECT_EQ(ra | wild | ssp | gsp | uniq, 0u);
    EXPECT_EQ(count, 0u);
    // Each output is optional; null pointers must be accepted.
    psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(BailLedger, RepeatedPairCountsInOneSlotAndTopIsTheMostFrequent) {
    psx_bail_record(0x80001000u, 0x801FFF00u, 0x80002000u, 0x801FFE00u);
    for (int i = 0; i < 3; ++i)
        psx_bail_record(0x80003000u, 0x801FFF10u, 0x80004000u, 0x801FFE10u);
    // Same return address and wild pc as the first record but other stack pointers: it joins that
    // slot, because only the pair is the key. The counts are then 2 and 3, with 2 unique pairs.
    psx_bail_record(0x80001000u, 0, 0x80002000u, 0);
    uint32_t ra, wild, ssp, gsp, uniq;
    uint64_t count;
    // The order differs from psx_bail_record: here the wild pc comes second and the site's sp
    // third.
    psx_bail_ledger_top(&ra, &wild, &ssp, &gsp, &count, &uniq);
    EXPECT_EQ(ra, 0x80003000u);
    EXPECT_EQ(wild, 0x80004000u);
    EXPECT_EQ(ssp, 0x801FFF10u);
    EXPECT_EQ(gsp, 0x801FFE10u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(uniq, 2u);
}

TEST_F(BailLedger, SeventeenthPairOnOneHashGoesOnTheFirstSlot) {
    // wild_pc = 0 and site_ra a multiple of 1024 give one probe start: (ra * 433) & 1023 = 0.
    for (uint32_t i = 0; i < 17; ++i)
        psx_bail_record(i * 1024u, 0, 0, 0);
    EXPECT_EQ(s_bail_unique, 16u);
    EXPECT_EQ(s_bail_ledger[0].site_ra, 0u);
    EXPECT_EQ(s_bail_ledger[0].count, 2u);
    EXPECT_EQ(s_bail_ledger[15].site_ra, 15u * 1024u);
    EXPECT_EQ(s_bail_ledger[16].used, 0);
}

}  // namespace
