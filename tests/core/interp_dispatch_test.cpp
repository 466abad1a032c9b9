// Dirty-RAM dispatch, the call contract and returns, the call/return ring, the precise time
// slice and the environment switches of both.
#include "tests/core/interp_fixture.h"

#include <cstdlib>
#include <string>

#include "runtime/core/debug_tap.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/scheduler.h"
#include "tests/support/switch_env.h"

namespace interp_test {
namespace {

// Checks how changed guest code is dispatched to the interpreter and how control comes back from
// it. Most tests write encoded instructions into guest RAM with put, call the dispatcher or the
// slice runner, then compare registers, pc and global counters. In the dispatch tests a result of
// 1 means the address was handled and pc says where to go on, while 0 means the interpreter
// declined it. Switches, counters and guest state are globals shared by the tests, so counters are
// compared as differences and altered settings are put back at the end.
constexpr uint32_t kText = 0x80180000u;  // inside the game text, no translation linked

// Sets one environment switch for a scope. The destructor unsets it and does not bring back an
// earlier value, so a guard must not wrap a switch that something else has set.
struct EnvGuard {
    const char* name;
    explicit EnvGuard(const char* n, const char* value) : name(n) {
        if (value)
            kv_test::set_switch(n, value);
        else
            kv_test::set_switch(n, nullptr);
    }
    ~EnvGuard() { kv_test::set_switch(name, nullptr); }
};

struct SwitchCase {
    const char* value;  // null = unset
    int want;
};

// An empty value counts as unset and gives 256. Numbers below 32 are raised to 32, so "10" gives
// 32 while "33" is kept.
TEST_F(InterpTest, RecursionLimitSwitch) {
    const SwitchCase cases[] = {{nullptr, 256}, {"", 256}, {"10", 32}, {"0", 32}, {"33", 33}, {"1000", 1000}};
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvGuard env("PSX_RECURSION_LIMIT", c.value);
        // The guard must exist before this reset, so that the limit is read from the value of this
        // case.
        dirty_ram_reset_switches();
        EXPECT_EQ(dirty_ram_recursion_limit(), c.want);
    }
    // By now the last guard has unset the variable; resetting again keeps its 1000 from reaching
    // later tests.
    dirty_ram_reset_switches();
}

// Same pattern as the recursion limit, with a default of 700 and a floor of 64: "10" gives 64,
// "65" stays.
TEST_F(InterpTest, MixedStackLimitSwitch) {
    const SwitchCase cases[] = {{nullptr, 700}, {"", 700}, {"10", 64}, {"0", 64}, {"65", 65}, {"900", 900}};
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvGuard env("PSX_MIXED_STACK_KB", c.value);
        interp_boundary_reset_switches();
        EXPECT_EQ(psx_mixed_stack_limit_kb(), c.want);
    }
    interp_boundary_reset_switches();
}

// The slice switch goes by the leading number, so "1x" turns it on and "yes" does not. The margin
// falls back to 0 for negative or non-numeric text.
TEST_F(InterpTest, PreciseSliceSwitches) {
    const SwitchCase slice[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"yes", 0}, {"1", 1}, {"1x", 1}};
    for (const SwitchCase& c : slice) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvGuard env("PSX_PRECISE_SLICE", c.value);
        psx_precise_slice_init_from_env();
        EXPECT_EQ(g_psx_precise_slice, c.want);
    }
    // The last case left the global at 1, and unsetting the variable does not change it.
    g_psx_precise_slice = 0;
    const SwitchCase margin[] = {{nullptr, 0}, {"-5", 0}, {"abc", 0}, {"12", 12}};
    for (const SwitchCase& c : margin) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvGuard env("PSX_PRECISE_MARGIN", c.value);
        interp_boundary_reset_switches();
        EXPECT_EQ(psx_precise_slice_margin(), c.want);
    }
    interp_boundary_reset_switches();
}

TEST_F(InterpTest, WordsThatLookDecodable) {
    const struct {
        uint32_t w;
        int want;
    } cases[] = {
        {0xFFFFFFFFu, 0}, {0xFFFFFFFDu, 0},        {0x00000000u, 1},         {R(1, 0, 0, 0), 0},
        {R(5, 0, 0, 0), 0}, {R(9, 31, 0, 31), 1},  {R(0x2B, 1, 2, 3), 1},    {R(0x28, 1, 2, 3), 0},
        {I(1, 3, 2, 0), 0}, {I(1, 3, 17, 0), 1},   {jal(0x80010000u), 1},    {I(0x12, 0, 0, 0), 1},
        {I(0x11, 0, 0, 0), 0}, {lw(2, 0, 3), 1},   {I(0x27, 0, 0, 0), 0},    {I(0x30, 0, 0, 0), 1},
        {I(0x3A, 0, 0, 0), 1}, {I(0x3B, 0, 0, 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        EXPECT_EQ(dirty_ram_word_looks_decodable(c.w), c.want);
    }
}

// With no bail pending, the call returned normally if ra matches the link, ignoring the segment
// bits, and sp matches too. Otherwise a bail starts and pc takes the value of ra. With a bail
// pending, the target is already in pc; the bail ends at the frame whose link and sp both match,
// and pc goes back to 0.
TEST_F(InterpTest, CallContract) {
    const uint32_t link = 0x80020008u, sp = 0x801FFF00u;
    struct Case {
        const char* name;
        int bail_before;
        uint32_t pc, ra, sp;
        int want, bail_after;
        uint32_t pc_after;
    } cases[] = {
        {"normal return", 0, 0, link, sp, 0, 0, 0},
        {"return through another segment", 0, 0, link | 0x20000000u, sp, 0, 0, 0},
        {"same ra, other sp starts a bail", 0, 0, link, sp - 8, 1, 1, link},
        {"other ra starts a bail", 0, 0, 0x80030000u, sp, 1, 1, 0x80030000u},
        {"bail reaches its frame", 1, link, 0, sp, 0, 0, 0},
        {"bail passes by", 1, 0x80030000u, 0, sp, 1, 1, 0x80030000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_psx_call_bail = c.bail_before;
        cpu.pc = c.pc;
        cpu.gpr[31] = c.ra;
        cpu.gpr[29] = c.sp;
        const uint64_t first = g_psx_bail_first, resolved = g_psx_bail_resolved;
        EXPECT_EQ(psx_call_contract(&cpu, link, sp), c.want);
        EXPECT_EQ(g_psx_call_bail, c.bail_after);
        EXPECT_EQ(cpu.pc, c.pc_after);
        // The first counter moves only when a bail starts and the second only when one ends, so a
        // bail that passes by changes neither.
        EXPECT_EQ(g_psx_bail_first - first, uint64_t(!c.bail_before && c.bail_after));
        EXPECT_EQ(g_psx_bail_resolved - resolved, uint64_t(c.bail_before && !c.bail_after));
    }
    g_psx_call_bail = 0;
}

// A pc of 0 stands for a normal return: the next address comes from the link argument and pc
// itself stays 0.
TEST_F(InterpTest, FinishingACallReturnContinuesAtTheLink) {
    cpu.pc = 0;
    uint32_t next = 0;
    EXPECT_EQ(dirty_ram_finish_call_return(&cpu, 0x80020008u, &next), 0);
    EXPECT_EQ(next, 0x80020008u);
    EXPECT_EQ(cpu.pc, 0u);
}

TEST_F(InterpTest, CallReturnRing) {
    // Equal bounds make an empty range, which disarms the ring, so even a call at that very
    // address gets no slot.
    g_callret_lo = g_callret_hi = 0x80020000u;
    EXPECT_EQ(callret_armed(), 0);
    EXPECT_EQ(callret_begin(&cpu, 0x80020000u, 0x80030000u), -1);
    g_callret_hi = 0x80020100u;
    EXPECT_EQ(callret_armed(), 1);
    // The upper bound is exclusive: a call at exactly 0x80020100 is not recorded.
    EXPECT_EQ(callret_begin(&cpu, 0x80020100u, 0x80030000u), -1);
    cpu.gpr[29] = 0x801FFF00u;
    const int slot = callret_begin(&cpu, 0x80020010u, 0x80030000u);
    ASSERT_GE(slot, 0);
    // The record holds the blocks run between begin and end, so raising the counter by 3 here must
    // show up as 3.
    g_dirty_ram_blocks_run += 3;
    cpu.gpr[2] = 42;
    callret_end(slot, &cpu, 0x105);
    const PsxCallRetRecord& r = g_callret_ring[slot];
    EXPECT_EQ(r.call_pc, 0x80020010u);
    EXPECT_EQ(r.target, 0x80030000u);
    EXPECT_EQ(r.sp, 0x801FFF00u);
    EXPECT_EQ(r.outcome, 0x105u);
    EXPECT_EQ(r.ret_r2, 42u);
    EXPECT_EQ(r.blocks_run, 3u);
    callret_end(-1, &cpu, 7);  // nothing recorded
    g_callret_lo = g_callret_hi = 0;
}

TEST_F(InterpTest, DispatchOfTheSentinelOutsideAnExceptionReturnsToTheCaller) {
    // A nonzero start value, so that the 0 expected below proves the dispatch wrote pc.
    cpu.pc = 0x1234u;
    const uint64_t reach = g_sentinel_reach_dirty;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80000048u, 0), 1);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_sentinel_reach_dirty, reach + 1);
    EXPECT_EQ(g_dirty_interp_active, 0);
}

// An unsupported instruction is declined only when it comes first, before anything has run. Both
// refusals must also leave the active flag and the execution phase at 0.
TEST_F(InterpTest, DispatchDeclinesCleanCodeAndUnsupportedEntries) {
    put(0x80008000u, {kNop});
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80008000u, 0), 0);  // clean kernel RAM
    put(kText, {0xFFFFFFFFu});
    EXPECT_EQ(dirty_ram_dispatch(&cpu, kText, 0), 0);  // unsupported first instruction
    EXPECT_EQ(g_dirty_interp_active, 0);
    EXPECT_EQ(g_exec_phase, 0);
}

TEST_F(InterpTest, ChangedTextRunsUntilItFallsIntoCleanCode) {
    cpu.gpr[9] = 5;
    put(kText, {addiu(9, 9, 1), addiu(9, 9, 1)});
    const uint64_t blocks = g_dirty_ram_blocks_run;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, kText, 0), 1);
    EXPECT_EQ(cpu.gpr[9], 6u);  // text is not dirty: one instruction, then back to the dispatcher
    EXPECT_EQ(cpu.pc, kText + 4);
    EXPECT_EQ(g_dirty_interp_chain_target, kText + 4);
    EXPECT_EQ(g_dirty_ram_blocks_run, blocks + 1);
    // The bitmap has one bit per instruction word, 32 words or 128 bytes to an entry. For kText
    // the offset 0x180000 gives entry 0x3000, bit 0.
    EXPECT_NE(g_dirty_ram_dispatch_pc_bitmap[(kText & 0x1FFFFFu) >> 7] & (1u << ((kText >> 2) & 31)), 0u);

    // The branch target counts from the delay slot: kText + 4 + 3 * 4 = kText + 16. The delay slot
    // still runs, hence the 9 in r9, so a branch and its slot go together even where one
    // instruction is the limit.
    put(kText, {beq(0, 0, 3), addiu(9, 0, 9)});
    EXPECT_EQ(dirty_ram_dispatch(&cpu, kText, 0), 1);
    EXPECT_EQ(cpu.pc, kText + 16);
    EXPECT_EQ(cpu.gpr[9], 9u);
}

TEST_F(InterpTest, ReachingTheStopAddressEndsTheRun) {
    put(kText, {addiu(9, 0, 3), kNop});
    EXPECT_EQ(dirty_ram_dispatch(&cpu, kText, kText + 4), 1);
    EXPECT_EQ(cpu.pc, kText + 4);
}

TEST_F(InterpTest, SiteCountersAndTheirReport) {
    // The counter is global, so it is put into a known state; 0xFFFFFFFF matches neither frame
    // number used here.
    g_site_dd954 = PsxSiteCounter{{}, 0, 0, 0xFFFFFFFFu, 0};
    s_frame_count = 5;
    dirty_ram_dispatch(&cpu, 0x8001A954u, 0);
    dirty_ram_dispatch(&cpu, 0x8001A954u, 0);
    s_frame_count = 6;
    // The new frame closes frame 5 with its two dispatches, which become the maximum and the first
    // history entry, and counting restarts at 1.
    dirty_ram_dispatch(&cpu, 0x8001A954u, 0);
    EXPECT_EQ(g_site_dd954.cur_frame, 6u);
    EXPECT_EQ(g_site_dd954.cur_count, 1u);
    EXPECT_EQ(g_site_dd954.max_per_frame, 2u);
    char buf[2048] = {0};
    const int n = dirty_ram_re954_json(buf, sizeof buf);
    // The returned length equals the text in the buffer, so the report was not cut short.
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    const std::string text(buf);
    EXPECT_NE(text.find("  \"dispatch_8001A954\": {\"max_per_frame\":2,\"cur_frame\":6,\"cur_count\":1,\"history\":["
                        "{\"f\":5,\"n\":2,\"cyc\":"),
              std::string::npos);
    EXPECT_EQ(text.find("  \"reentry_interp_8001A954\""), 0u);
    EXPECT_NE(text.find("\"dispatch_80046264\""), std::string::npos);
    s_frame_count = 0;
}

TEST_F(InterpTest, LogMarkerUnlessFrozen) {
    g_insn_log_frozen = 0;
    // Read before the call, because the entry carries the sequence number from before the marker.
    const uint64_t seq = g_dirty_ram_insn_log_seq;
    dirty_ram_log_marker(0x11, 0x22, 60);
    EXPECT_EQ(g_dirty_ram_insn_log.seq, seq);
    EXPECT_EQ(g_dirty_ram_insn_log.kind, 4);  // (60 + 200) mod 256
    EXPECT_EQ(g_dirty_ram_insn_log.pc, 0x11u);
    g_insn_log_frozen = 1;
    // While the log is frozen a marker is dropped, so the entry still shows 0x11.
    dirty_ram_log_marker(0x33, 0x44, 1);
    EXPECT_EQ(g_dirty_ram_insn_log.pc, 0x11u);
    g_insn_log_frozen = 0;
}

TEST_F(InterpTest, PreciseSliceRunsTheBlockUntilADispatchablePc) {
    g_psx_precise_slice = 1;
    // Keeps the switch unset, so the unforced call below can decline.
    EnvGuard always("PSX_PRECISE_ALWAYS", nullptr);
    interp_boundary_reset_switches();
    put(kText, {addiu(9, 0, 1), addiu(9, 9, 1), j(kText + 0x100), kNop});
    // The jump lands inside the text, where the dispatcher cannot take over, so the slice runs
    // past the four instructions of its block until jr leaves the text.
    put(kText + 0x100, {jr(31), addiu(10, 0, 7)});
    cpu.gpr[31] = 0x80010000u;  // outside the text: the dispatcher can take over there
    // Not firing: nothing due, block far from the next event.
    settle();
    EXPECT_EQ(psx_slice_block_impl(&cpu, kText, 4, 0), 0);
    // Forced.
    EXPECT_EQ(psx_slice_block_impl(&cpu, kText, 4, 1), 1);
    EXPECT_EQ(cpu.pc, 0x80010000u);
    EXPECT_EQ(cpu.gpr[9], 2u);
    EXPECT_EQ(cpu.gpr[10], 7u);
    EXPECT_EQ(g_slice_exit_reason, 1u);
    EXPECT_EQ(g_slice_exit_pc, 0x80010000u);
    EXPECT_EQ(g_slice_exit_dispatchable, 1u);
    EXPECT_EQ(g_slice_last_first_insn, addiu(9, 0, 1));
    EXPECT_EQ(g_precise_mode, 0);
    EXPECT_EQ(g_exec_phase, 0);

    // The second instruction cannot be interpreted. The slice still reports 1, as the first one
    // has run, but with exit reason 2 instead of 1.
    put(kText, {addiu(9, 0, 1), 0xFFFFFFFFu});
    EXPECT_EQ(psx_slice_block_impl(&cpu, kText, 2, 1), 1);
    EXPECT_EQ(g_slice_exit_reason, 2u);
    g_psx_precise_slice = 0;
    // With the slice switched off, even a forced call is refused.
    EXPECT_EQ(psx_slice_block_impl(&cpu, kText, 2, 1), 0);
}

}  // namespace
}  // namespace interp_test

namespace interp_test {
namespace {

// Runs through changed code, on pages the code guard's map marks as changed.
class DirtyRunTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        mark_page(0x80040000u);
        ASSERT_TRUE(dirty_ram_is_dirty(0x40000u)) << "a page marked as changed reads as clean";
    }
    void TearDown() override {
        // Clears the whole map, so pages that single tests marked beyond the one from SetUp go
        // too.
        std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
        InterpTest::TearDown();
    }
    static void mark_page(uint32_t addr) {
        // One bit per 4 KiB page, whatever the segment: 0x80040000 is page 64, so entry 2, bit 0.
        const uint32_t page = (addr & 0x1FFFFFu) >> 12;
        dirty_ram_bitmap[page >> 5] |= 1u << (page & 31);
    }
};

TEST_F(DirtyRunTest, ChangedCodeRunsAcrossBranchesUntilCleanCode) {
    constexpr uint32_t kCode = 0x80040000u;
    // Two blocks on the changed page, then a jump out to clean RAM.
    put(kCode, {addiu(9, 0, 1), beq(0, 0, 2), addiu(9, 9, 1), kNop, addiu(9, 9, 10), j(0x80050000u), kNop});
    const uint64_t blocks = g_dirty_ram_blocks_run;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, kCode, 0), 1);
    EXPECT_EQ(cpu.gpr[9], 12u);
    EXPECT_EQ(cpu.pc, 0x80050000u);
    EXPECT_EQ(g_dirty_ram_blocks_run, blocks + 1);
}

// The branch target 0x80001010 is on the same marked page, yet the run stops there and r9 stays 1.
// Outside the kernel area the run would have gone on, as in the test above.
TEST_F(DirtyRunTest, KernelEntryRunsOneBlock) {
    mark_page(0x80001000u);
    put(0x80001000u, {addiu(9, 0, 1), beq(0, 0, 2), kNop, kNop, addiu(9, 9, 1)});
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80001000u, 0), 1);
    EXPECT_EQ(cpu.pc, 0x80001010u);
    EXPECT_EQ(cpu.gpr[9], 1u);
}

// Two instructions have already run, so the dispatch cannot decline any more: it returns 1 with pc
// 0 and records the entry, its ra, the failing address and the count of 2.
TEST_F(DirtyRunTest, UnsupportedInstructionLaterInTheRunEndsItWithARecord) {
    constexpr uint32_t kCode = 0x80040100u;
    cpu.gpr[31] = 0x80012345u;
    put(kCode, {addiu(9, 0, 1), addiu(9, 9, 1), I(0x27, 0, 0, 0)});
    const uint64_t mid = g_dirty_ram_unsupported_midblock;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, kCode, 0), 1);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_dirty_ram_unsupported_midblock, mid + 1);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry, kCode);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry_ra, 0x80012345u);
    EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kCode + 8);
    EXPECT_EQ(g_dirty_ram_last_unsupported_insns, 2u);
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "primary opcode");
}

TEST_F(DirtyRunTest, EndlessLoopYieldsToTheInstructionGuard) {
    constexpr uint32_t kCode = 0x80040200u;
    kv_test::fake::set_logging(false);
    // The branch goes back to kCode, from kCode + 8 by two words, so r9 counts the passes made
    // before the guard steps in.
    put(kCode, {addiu(9, 9, 1), beq(0, 0, -2), kNop});
    const uint64_t yields = g_dirty_ram_guard_yields;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, kCode, 0), 1);
    kv_test::fake::set_logging(true);
    EXPECT_EQ(g_dirty_ram_guard_yields, yields + 1);
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
    EXPECT_EQ(cpu.pc, kCode);  // the loop's next instruction: the guest resumes there
    EXPECT_EQ(cpu.gpr[9], 500000u);
}

// The page is marked as changed, so only the stop address can end the run before the third addiu;
// r9 would otherwise reach 3.
TEST_F(DirtyRunTest, StopAddressReachedInStraightLineEndsTheRun) {
    constexpr uint32_t kCode = 0x80040300u;
    put(kCode, {addiu(9, 0, 1), addiu(9, 9, 1), addiu(9, 9, 1)});
    EXPECT_EQ(dirty_ram_dispatch(&cpu, kCode, kCode + 8), 1);
    EXPECT_EQ(cpu.pc, kCode + 8);
    EXPECT_EQ(cpu.gpr[9], 2u);
}

}  // namespace
}  // namespace interp_test
