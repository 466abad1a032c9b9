// Idle detector: when a waiting loop is skipped, by how much, and that a skipped run ends in
// the same machine state as running every pass.
#include <functional>

#include "runtime/core/hot.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/scheduler.h"
#include "tests/core/idle_fixture.h"
#include "tests/support/switch_env.h"

namespace {

constexpr uint32_t kLoopPc = 0x80012340u;
constexpr uint32_t kFlagAddr = 0x80030000u;
constexpr uint32_t kCountReg = 8;

// One pass of a loop polling a RAM flag: the poll, the pass's own change, its cycles, and
// the interrupt check at the loop's branch.
// With `sync` the devices are brought up to the clock first, so that the next event is
// exactly as far away as the fakes say.
void pass(CPUState& cpu, uint32_t quantum, const std::function<void(CPUState&)>& change = nullptr,
          bool sync = false) {
    (void)psx_read_word(kFlagAddr);
    if (change) change(cpu);
    psx_advance_cycles(quantum);
    if (sync) psx_devices_service_to_now();
    psx_idle_note_check(&cpu, kLoopPc);
}

void next_event_in(uint32_t cycles) { kv_test::fake::set_return("cdrom_cycles_to_irq", cycles); }

}  // namespace

TEST_F(IdleTest, FirstSkipAtSixthNoteChargesWholePassesUpToTheEvent) {
    next_event_in(100000);
    for (int i = 0; i < 5; ++i) pass(cpu, 12);
    EXPECT_EQ(g_idle_skip_count, 0u);
    const uint64_t before = psx_cycle_count;
    pass(cpu, 12, nullptr, true);
    EXPECT_EQ(g_idle_skip_count, 1u);
    EXPECT_EQ(psx_cycle_count - before, 12u + 100008u);  // the pass itself, then 8,334 passes
    EXPECT_EQ(g_idle_skip_cycles, 100008u);
    EXPECT_EQ(g_idle_skip_last_pc, kLoopPc);
    EXPECT_EQ(g_idle_skip_last_quantum, 12u);

    // After a skip the next one needs four identical notes again.
    for (int i = 0; i < 3; ++i) pass(cpu, 12);
    EXPECT_EQ(g_idle_skip_count, 1u);
    pass(cpu, 12);
    EXPECT_EQ(g_idle_skip_count, 2u);
}

TEST_F(IdleTest, CountdownRegisterIsNeverSkippedBelowOne) {
    next_event_in(100000);
    cpu.gpr[kCountReg] = 10;
    auto count_down = [](CPUState& c) { --c.gpr[kCountReg]; };
    for (int i = 0; i < 5; ++i) pass(cpu, 12, count_down);
    ASSERT_EQ(cpu.gpr[kCountReg], 5u);
    const uint64_t before = psx_cycle_count;
    pass(cpu, 12, count_down);  // leaves 4: three more passes keep it at 1 or above
    EXPECT_EQ(g_idle_skip_count, 1u);
    EXPECT_EQ(cpu.gpr[kCountReg], 1u);
    EXPECT_EQ(g_idle_skip_cycles, 3u * 12u);
    EXPECT_EQ(psx_cycle_count - before, 12u + 36u);
}

TEST_F(IdleTest, CountdownAtOneSkipsNothing) {
    next_event_in(100000);
    cpu.gpr[kCountReg] = 7;
    auto count_down = [](CPUState& c) { --c.gpr[kCountReg]; };
    for (int i = 0; i < 6; ++i) pass(cpu, 12, count_down);
    EXPECT_EQ(g_idle_skip_count, 0u);
    EXPECT_EQ(cpu.gpr[kCountReg], 1u);
}

TEST_F(IdleTest, LoopsThatMustRunAreNeverSkipped) {
    struct Case {
        const char* name;
        uint32_t quantum;
        uint32_t next_event;
        std::function<void(CPUState&)> change;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"register stepping by -2", 12, 100000, [](CPUState& c) { c.gpr[kCountReg] -= 2; }, nullptr},
        {"register counting up", 12, 100000, [](CPUState& c) { ++c.gpr[kCountReg]; }, nullptr},
        {"two registers change", 12, 100000, [](CPUState& c) { --c.gpr[8]; --c.gpr[9]; }, nullptr},
        {"HI changes", 12, 100000, [](CPUState& c) { ++c.hi; }, nullptr},
        {"LO changes", 12, 100000, [](CPUState& c) { ++c.lo; }, nullptr},
        {"guest store each pass", 12, 100000, [](CPUState&) { psx_write_word(0x80030010u, 1); }, nullptr},
        {"I/O access each pass", 12, 100000, [](CPUState&) { (void)psx_read_word(0x1F801070u); }, nullptr},
        {"pass longer than 32768 cycles", 0x8001, 1000000, nullptr, nullptr},
        {"event within one pass", 12, 12, nullptr, nullptr},
        {"netplay active", 12, 100000, nullptr, [] { kv_test::fake::set_return("psx_netplay_active", 1); }},
        {"self-check on", 12, 100000, nullptr, [] { kv_test::fake::set_return("psx_selfcheck_enabled", 1); }},
        {"switch off", 12, 100000, nullptr, [] { g_idle_skip_enabled = 0; }},
        {"notes suppressed", 12, 100000, nullptr, [] { g_idle_note_suppress = 1; }},
        {"precise mode", 12, 100000, nullptr, [] { g_precise_mode = 1; }},
        {"call bail-out pending", 12, 100000, nullptr, [] { g_psx_call_bail = 1; }},
        {"inside an exception handler", 12, 100000, nullptr, [] { in_exception = 1; }},
        {"load/store shadow recording", 12, 100000, nullptr, [] { g_ls_mode = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot();
        next_event_in(c.next_event);
        if (c.setup) c.setup();
        const uint64_t start = psx_cycle_count;
        for (int i = 0; i < 12; ++i) pass(cpu, c.quantum, c.change);
        EXPECT_EQ(g_idle_skip_count, 0u);
        EXPECT_EQ(psx_cycle_count - start, 12ull * c.quantum);
        in_exception = 0;
        g_ls_mode = 0;
        g_precise_mode = 0;
        g_psx_call_bail = 0;
    }
}

TEST_F(IdleTest, HorizonCountsFromTheClockNotFromTheDevices) {
    next_event_in(100000);
    for (int i = 0; i < 5; ++i) pass(cpu, 12);
    const uint64_t lag = psx_cycle_count + 12 - s_devices_synced_cycle;
    ASSERT_GT(lag, 0u);
    pass(cpu, 12);
    ASSERT_EQ(g_idle_skip_count, 1u);
    // The event lies 100,000 cycles after the devices' clock: the skip stops at the first
    // pass boundary at or after it, never a pass later.
    EXPECT_EQ(g_idle_skip_cycles, (100000 - lag + 11) / 12 * 12);
}

TEST_F(IdleTest, StoreBetweenNotesRestartsTheDetector) {
    next_event_in(100000);
    for (int i = 0; i < 5; ++i) pass(cpu, 12);
    psx_write_word(0x80030010u, 7);  // one store: the next note starts over
    pass(cpu, 12);
    EXPECT_EQ(g_idle_skip_count, 0u);
    for (int i = 0; i < 4; ++i) pass(cpu, 12);
    EXPECT_EQ(g_idle_skip_count, 0u);
    pass(cpu, 12);
    EXPECT_EQ(g_idle_skip_count, 1u);
}

TEST_F(IdleTest, StateRestoreRestartsTheDetector) {
    next_event_in(100000);
    for (int i = 0; i < 5; ++i) pass(cpu, 12);
    psx_cycles_resync_after_restore(&cpu);  // a restored machine has no candidate loop
    pass(cpu, 12);
    for (int i = 0; i < 4; ++i) pass(cpu, 12);
    EXPECT_EQ(g_idle_skip_count, 0u);
    pass(cpu, 12);
    EXPECT_EQ(g_idle_skip_count, 1u);
}

TEST_F(IdleTest, SkipNeverExceedsTheCap) {
    next_event_in(5000000);  // beyond the cap: vblank comes first at 564,480 cycles
    vblank_cycles = 0xFFFFFFF0u;
    for (int i = 0; i < 12; ++i) pass(cpu, 12);
    EXPECT_EQ(g_idle_skip_count, 0u);
    vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
}

TEST_F(IdleTest, EnvironmentDecidesAnUndecidedSwitch) {
    const struct {
        const char* value;
        int expected;
    } cases[] = {{"1", 1}, {"10", 1}, {"0", 0}, {"yes", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            kv_test::set_switch("PSX_IDLE_SKIP", c.value);
        else
            kv_test::set_switch("PSX_IDLE_SKIP", nullptr);
        g_idle_skip_enabled = -1;
        EXPECT_EQ(psx_idle_skip_is_enabled(), c.expected);
        EXPECT_EQ(g_idle_skip_enabled, c.expected);
    }
    kv_test::set_switch("PSX_IDLE_SKIP", nullptr);
    g_idle_skip_enabled = 1;
    kv_test::fake::set_return("psx_netplay_active", 1);
    EXPECT_EQ(psx_idle_skip_is_enabled(), 0);
}

TEST_F(IdleTest, NextObservableEventHonoursTheMask) {
    kv_test::fake::set_return("cdrom_cycles_to_irq", 500);
    kv_test::fake::set_return("sio_cycles_to_irq", 300);
    EXPECT_EQ(psx_idle_cycles_to_next_observable_event(), 300u);
    const auto sio = kv_test::fake::calls_named("sio_cycles_to_irq");
    ASSERT_FALSE(sio.empty());
    EXPECT_EQ(sio.back().arg(0), i_mask);
    kv_test::fake::set_return("sio_cycles_to_irq", 0);
    EXPECT_EQ(psx_idle_cycles_to_next_observable_event(), 1u);  // an event due now still counts one cycle
}

// Runs the waiting loop until the guest could see an interrupt line it has enabled (or the
// vertical blank it polls for), with the idle detector on or off.
struct RunResult {
    uint64_t cycles;
    uint32_t istat;
    uint32_t count_reg;
    uint32_t gpr_sum;
    uint32_t ram_crc;
    uint64_t skips;
};

class IdleEquivalenceTest : public IdleTest {
protected:
    RunResult run(bool skip, uint32_t mask, bool countdown, bool timer) {
        boot();
        g_idle_skip_enabled = skip ? 1 : 0;
        i_mask = mask;
        cpu.gpr[kCountReg] = countdown ? 30000 : 0;
        for (uint32_t r = 9; r < 26; ++r) cpu.gpr[r] = r * 0x01010101u;
        if (timer) {
            psx_write_word(0x1F801128u, 5000);      // timer 2 target
            psx_write_word(0x1F801124u, 0x0058u);  // reset at target, IRQ at target, repeat
        }
        put_word(kFlagAddr, 0);
        const uint32_t watch = mask | 1u;
        auto change = [countdown](CPUState& c) {
            if (countdown && c.gpr[kCountReg] > 0) --c.gpr[kCountReg];
        };
        for (int guard = 0; guard < 1000000; ++guard) {
            (void)psx_read_word(kFlagAddr);
            change(cpu);
            psx_advance_cycles(14);
            if (i_stat & watch) break;
            psx_idle_note_check(&cpu, kLoopPc);
            if (i_stat & watch) break;
        }
        uint32_t sum = 0;
        for (uint32_t r = 1; r < 32; ++r) sum = sum * 31u + cpu.gpr[r];
        uint32_t crc = 0;
        const uint8_t* ram = memory_get_ram_ptr();
        for (uint32_t i = 0; i < PSX_RAM_SIZE; i += 64) crc = crc * 131u + ram[i] + ram[i + 63];
        return {psx_cycle_count, i_stat, cpu.gpr[kCountReg], sum, crc, g_idle_skip_count};
    }
};

TEST_F(IdleEquivalenceTest, SkippedRunEndsLikeSteppedRun) {
    const struct {
        const char* name;
        uint32_t mask;
        bool countdown;
        bool timer;
    } cases[] = {
        {"vblank only", 0x1, false, false},
        {"vblank with a countdown register", 0x1, true, false},
        {"timer 2 interrupt enabled", 0x41, false, true},
        {"timer running but masked", 0x1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult stepped = run(false, c.mask, c.countdown, c.timer);
        const RunResult skipped = run(true, c.mask, c.countdown, c.timer);
        EXPECT_EQ(stepped.skips, 0u);
        EXPECT_GT(skipped.skips, 0u);
        EXPECT_NE(stepped.istat & (c.mask | 1u), 0u);
        EXPECT_EQ(skipped.cycles, stepped.cycles);
        EXPECT_EQ(skipped.istat, stepped.istat);
        EXPECT_EQ(skipped.count_reg, stepped.count_reg);
        EXPECT_EQ(skipped.gpr_sum, stepped.gpr_sum);
        EXPECT_EQ(skipped.ram_crc, stepped.ram_crc);
    }
}

// ---- the drive poll skip ----

namespace {

// One pass of a loop waiting for the drive: the index write and the flag read (through the
// bus, as the guest makes them), what else the pass does, its cycles and the check after it.
void poll_pass(CPUState& cpu, uint32_t quantum, const std::function<void(CPUState&)>& extra = nullptr) {
    psx_write_byte(0x1F801800u, 1);
    (void)psx_read_byte(0x1F801803u);
    if (extra) extra(cpu);
    psx_advance_cycles(quantum);
    if (g_drive_poll_armed) psx_drive_poll_note(&cpu, kLoopPc);
}

void drive_event_in(uint32_t cycles) { kv_test::fake::set_return("cdrom_cycles_to_service", cycles); }

auto count_down = [](CPUState& c) { --c.gpr[kCountReg]; };

}  // namespace

TEST_F(IdleTest, DrivePollChargesWholePassesEndingBeforeTheDrivesEvent) {
    cpu.gpr[kCountReg] = 0x400000;
    drive_event_in(1000);
    for (int i = 0; i < 5; ++i) poll_pass(cpu, 12, count_down);
    EXPECT_EQ(g_drive_poll_skip_count, 0u);
    const uint64_t before = psx_cycle_count;
    poll_pass(cpu, 12, count_down);
    ASSERT_EQ(g_drive_poll_skip_count, 1u);
    // 1,000 / 12: 83 passes, the last ending 4 cycles short of the event.
    EXPECT_EQ(g_drive_poll_skip_cycles, 83u * 12u);
    EXPECT_EQ(psx_cycle_count - before, 12u + 83u * 12u);
    EXPECT_EQ(cpu.gpr[kCountReg], 0x400000u - 6u - 83u);
    EXPECT_EQ(g_idle_skip_count, 0u);  // the idle loop's own counters are not this skip's

    // The next skip needs four identical passes again.
    for (int i = 0; i < 3; ++i) poll_pass(cpu, 12, count_down);
    EXPECT_EQ(g_drive_poll_skip_count, 1u);
    poll_pass(cpu, 12, count_down);
    EXPECT_EQ(g_drive_poll_skip_count, 2u);
}

TEST_F(IdleTest, DrivePollSkipsWhileThePendingInterruptIsHeldOff) {
    // The open BIOS polls the drive inside a kernel call, with the vertical blank pending
    // and interrupts off: the passes still repeat unchanged.
    const uint32_t held_off[] = {0x400 /* IEc clear */, 0x001 /* line 2 masked in SR */};
    for (uint32_t sr : held_off) {
        SCOPED_TRACE(sr);
        boot();
        drive_event_in(1000);
        i_mask = i_stat = 0x1;
        cpu.cop0[PSX_COP0_SR] = sr;
        for (int i = 0; i < 6; ++i) poll_pass(cpu, 12);
        EXPECT_EQ(g_drive_poll_skip_count, 1u);
        i_mask = i_stat = 0;
        cpu.cop0[PSX_COP0_SR] = 0;
    }
}

TEST_F(IdleTest, DrivePollSkipStopsShortOfWhatTheGuestCouldSee) {
    // Each case: what comes before the drive's event, and how many cycles are left to it
    // once the passes are charged: fewer than one pass.
    const struct {
        const char* name;
        std::function<void()> setup;
        std::function<uint64_t()> left;
    } cases[] = {
        {"an unmasked timer interrupt",
         [] {
             i_mask = 0x10;  // timer 0
             psx_write_word(0x1F801108u, 600);      // target
             psx_write_word(0x1F801104u, 0x0058u);  // IRQ at target, repeat
         },
         [] {
             psx_devices_service_to_now();
             return (i_stat & 0x10) ? uint64_t(0) : uint64_t(timers_cycles_to_irq(i_mask));
         }},
        {"the run's stop cycle", [] { g_psx_stop_cycle = psx_cycle_count + 6 * 12 + 500; },
         [] { return g_psx_stop_cycle - psx_cycle_count; }},
        {"the cap", [] { vblank_cycles = 0xFFFFFFF0u; },
         [] { return uint64_t(PSX_IDLE_SKIP_MAX_CYCLES) - g_drive_poll_skip_cycles; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot();
        drive_event_in(0xFFFFFFFFu);
        c.setup();
        for (int i = 0; i < 6; ++i) poll_pass(cpu, 12);
        ASSERT_EQ(g_drive_poll_skip_count, 1u);
        EXPECT_GT(g_drive_poll_skip_cycles, 0u);
        EXPECT_EQ(g_drive_poll_skip_cycles % 12u, 0u);
        EXPECT_LT(c.left(), 12u);
        g_psx_stop_cycle = 0;
        vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
        i_mask = 0;
    }
}

TEST_F(IdleTest, DrivePollsThatMustRunAreNeverCharged) {
    const struct {
        const char* name;
        uint32_t drive_event;
        std::function<void(CPUState&)> extra;
        std::function<void()> setup;
    } cases[] = {
        {"drive event within one pass", 11, nullptr, nullptr},
        {"response byte taken each pass", 100000, [](CPUState&) { (void)psx_read_byte(0x1F801801u); }, nullptr},
        {"other I/O each pass", 100000, [](CPUState&) { (void)psx_read_word(0x1F801070u); }, nullptr},
        {"guest store each pass", 100000, [](CPUState&) { psx_write_word(0x80030010u, 1); }, nullptr},
        {"register counting up", 100000, [](CPUState& c) { ++c.gpr[kCountReg]; }, nullptr},
        {"counter at one", 100000, count_down, [] {}},
        {"interrupt the processor would take", 100000, nullptr,
         [this] {
             i_mask = i_stat = 0x4;
             cpu.cop0[PSX_COP0_SR] = 0x401;  // interrupts on, line 2 unmasked
         }},
        {"turned off", 100000, nullptr, [] { g_drive_poll_skip_enabled = 0; }},
        {"netplay active", 100000, nullptr, [] { kv_test::fake::set_return("psx_netplay_active", 1); }},
        {"self-check on", 100000, nullptr, [] { kv_test::fake::set_return("psx_selfcheck_enabled", 1); }},
        {"inside an exception handler", 100000, nullptr, [] { in_exception = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot();
        drive_event_in(c.drive_event);
        cpu.gpr[kCountReg] = 7;
        if (c.setup) c.setup();
        const uint64_t start = psx_cycle_count;
        for (int i = 0; i < 6; ++i) poll_pass(cpu, 12, c.extra);
        EXPECT_EQ(g_drive_poll_skip_count, 0u);
        EXPECT_EQ(psx_cycle_count - start, 6u * 12u);
        in_exception = 0;
        i_mask = i_stat = 0;
        cpu.cop0[PSX_COP0_SR] = 0;
        g_drive_poll_skip_enabled = 1;
    }
}

// ---- the loop skip at a backward branch ----

namespace {

constexpr uint32_t kInnerPc = 0x80012360u;

// Two checks per pass, as the open BIOS's event wait has: one at a forward branch inside the
// pass, then the loop's own at its backward branch, which translated code routes through
// its filter.
void loop_pass(CPUState& cpu, const std::function<void(CPUState&)>& change = nullptr) {
    psx_advance_cycles(7);
    psx_check_interrupts_gated(&cpu, kInnerPc);
    if (change) change(cpu);
    psx_advance_cycles(5);
    if (kv::hot::loop_pass_quiet(kLoopPc))
        psx_check_interrupts_loop(&cpu, kLoopPc);
    else
        psx_check_interrupts_gated(&cpu, kLoopPc);
}

struct LoopRun {
    uint64_t cycles, checks, quiet, polls, skips;
    int32_t maintenance;
    uint32_t istat;
};

}  // namespace

class LoopSkipTest : public IdleTest {
protected:
    void SetUp() override {
        IdleTest::SetUp();
        g_idle_skip_enabled = 0;  // the user's lossy skip stays off
        g_loop_skip_enabled = 1;
        g_loop_skip_count = g_loop_skip_cycles = 0;
        psx_exceptions_reset();
    }
    void TearDown() override {
        g_loop_skip_enabled = 1;
        IdleTest::TearDown();
    }
    // Passes until the clock reaches `until`, with vertical blanks and device services on
    // the way and the polls of every 16,384th check.
    LoopRun run(bool skip, uint64_t until, int idle_skip = 0) {
        boot();
        g_idle_skip_enabled = idle_skip;
        psx_exceptions_reset();
        g_loop_skip_enabled = skip ? 1 : 0;
        g_loop_skip_count = 0;
        g_idle_skip_count = 0;
        g_psx_stop_cycle = until;  // a skip never passes it, as the run's own end
        while (psx_cycle_count < until) loop_pass(cpu);
        g_psx_stop_cycle = 0;
        return {psx_cycle_count, s_irq_path_entry, s_irq_path_fast_none, kv_test::fake::count("savestate_poll"),
                g_loop_skip_count, psx_interrupt_fast_maintenance(), i_stat};
    }
};

TEST_F(LoopSkipTest, SkippedPassesEndWhereEveryPassRunEnds) {
    // 1.5 million cycles: several vertical blanks and three rounds of the periodic polls.
    const LoopRun stepped = run(false, 1500000);
    const LoopRun skipped = run(true, 1500000);
    EXPECT_EQ(stepped.skips, 0u);
    EXPECT_GT(skipped.skips, 50u);
    EXPECT_GE(stepped.polls, 3u);
    EXPECT_EQ(skipped.cycles, stepped.cycles);
    EXPECT_EQ(skipped.checks, stepped.checks);
    EXPECT_EQ(skipped.quiet, stepped.quiet);
    EXPECT_EQ(skipped.maintenance, stepped.maintenance);
    EXPECT_EQ(skipped.polls, stepped.polls);
    EXPECT_EQ(skipped.istat, stepped.istat);

    // The user's idle skip cannot take a loop with two checks per pass (each check restarts
    // its detector); the passes are still charged in bulk, to the same end.
    const LoopRun with_idle = run(true, 1500000, 1);
    g_idle_skip_enabled = 0;
    EXPECT_EQ(g_idle_skip_count, 0u);
    // Netplay and the self-check replay a frame and must reach the same end; they skip too.
    kv_test::fake::set_return("psx_netplay_active", 1);
    const LoopRun netplay = run(true, 1500000);
    kv_test::fake::set_return("psx_netplay_active", 0);
    kv_test::fake::set_return("psx_selfcheck_enabled", 1);
    const LoopRun selfcheck = run(true, 1500000);
    kv_test::fake::set_return("psx_selfcheck_enabled", 0);
    for (const LoopRun* r : {&with_idle, &netplay, &selfcheck}) {
        EXPECT_GT(r->skips, 50u);
        EXPECT_EQ(r->cycles, stepped.cycles);
        EXPECT_EQ(r->checks, stepped.checks);
        EXPECT_EQ(r->maintenance, stepped.maintenance);
        EXPECT_EQ(r->polls, stepped.polls);
        EXPECT_EQ(r->istat, stepped.istat);
    }
}

TEST_F(LoopSkipTest, ChargedPassesStopShortOfTheServiceAndTheRunsEnd) {
    // The first pass arms the filter; then one note takes the snapshot, one sets the pattern.
    for (int i = 0; i < 4; ++i) loop_pass(cpu);
    EXPECT_EQ(g_loop_skip_count, 0u);
    loop_pass(cpu);  // the pattern has held three times
    ASSERT_EQ(g_loop_skip_count, 1u);
    EXPECT_LT(psx_cycle_count, psx_next_service_cycle);
    EXPECT_GE(psx_cycle_count + 12, psx_next_service_cycle);
    EXPECT_EQ(g_loop_skip_cycles % 12, 0u);

    // The pattern holds after a skip: the next quiet pass, which meets the service, may
    // skip again.
    loop_pass(cpu);
    EXPECT_EQ(g_loop_skip_count, 2u);

    // The run's end comes before the next service (the pass meets the one due now): the
    // skip stops less than a pass short of the end.
    const uint64_t skips = g_loop_skip_count;
    g_psx_stop_cycle = psx_cycle_count + 12 + 12 * 40 + 5;
    loop_pass(cpu);
    ASSERT_LT(g_psx_stop_cycle, psx_next_service_cycle);
    EXPECT_EQ(g_loop_skip_count, skips + 1);
    EXPECT_LT(psx_cycle_count, g_psx_stop_cycle);
    EXPECT_GE(psx_cycle_count + 12, g_psx_stop_cycle);
    g_psx_stop_cycle = 0;
}

TEST_F(LoopSkipTest, PassesThatChangeAnythingAreNeverCharged) {
    struct Case {
        const char* name;
        std::function<void(CPUState&)> change;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"a register counting down", [](CPUState& c) { --c.gpr[kCountReg]; }, nullptr},
        {"HI", [](CPUState& c) { ++c.hi; }, nullptr},
        {"a status register bit", [](CPUState& c) { c.cop0[PSX_COP0_SR] ^= 0x10000u; }, nullptr},
        {"a GTE data register", [](CPUState& c) { ++c.cop2_data[9]; }, nullptr},
        {"a GTE control register", [](CPUState& c) { ++c.cop2_ctrl[26]; }, nullptr},
        {"a multiply in flight", [](CPUState& c) { c.muldiv_ready_cycle = psx_cycle_count + 6; }, nullptr},
        {"a load in flight", [](CPUState& c) { c.load_scoreboard[5] ^= 1; }, nullptr},
        {"a RAM store", [](CPUState&) { psx_write_word(0x80030010u, 1); }, nullptr},
        {"an I/O access", [](CPUState&) { (void)psx_read_word(0x1F801074u); }, nullptr},
        {"switch off", nullptr, [] { g_loop_skip_enabled = 0; }},
        {"a netplay present waiting for its check", nullptr,
         [] {
             kv_test::fake::set_return("psx_netplay_active", 1);
             g_psx_present_pending = 1;
         }},
        {"notes suppressed", nullptr, [] { g_idle_note_suppress = 1; }},
        {"precise mode", nullptr, [] { g_precise_mode = 1; }},
        {"load/store shadow recording", nullptr, [] { g_ls_mode = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot();
        g_idle_skip_enabled = 0;
        g_loop_skip_count = 0;
        if (c.setup) c.setup();
        const uint64_t start = psx_cycle_count;
        for (int i = 0; i < 40; ++i) loop_pass(cpu, c.change);
        EXPECT_EQ(g_loop_skip_count, 0u);
        EXPECT_EQ(psx_cycle_count - start, 40u * 12u);
        g_loop_skip_enabled = 1;
        g_ls_mode = 0;
        g_precise_mode = 0;
        g_psx_present_pending = 0;
        kv_test::fake::set_return("psx_netplay_active", 0);
    }
}
