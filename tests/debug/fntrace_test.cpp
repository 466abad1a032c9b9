// The function trace: dispatch tail, stack domains, armed targets and game-start detection.
#include "debug/traces/fntrace.h"
#include "debug/traces/parity_trace.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/memory.h"
#include "tests/debug/debug_fixture.h"
#include "tests/support/switch_env.h"

namespace {

using debug_test::TracesTest;

// The fixture's dispatch takes target, return address and stack pointer in that order. This test
// arms nothing, yet slot 0 is filled, so the tail works without any armed target.
TEST_F(TracesTest, DispatchTailKeepsTheLastDispatches) {
    dispatch(0x80010000u, 0x80020000u, 0x801FFF00u);
    EXPECT_EQ(g_disp_tail_seq, 1u);
    EXPECT_EQ(g_disp_tail[0].target, 0x80010000u);
    EXPECT_EQ(g_disp_tail[0].ra, 0x80020000u);
    EXPECT_EQ(g_disp_tail[0].sp, 0x801FFF00u);
}

TEST_F(TracesTest, StackDomainEntriesOnlyForAnotherSixtyFourKiB) {
    // Kernel pointer at 0x108 -> control block at 0x200, whose first word is the thread.
    psx_write_word(0x80000108u, 0x80000200u);
    psx_write_word(0x80000200u, 0x80000300u);
    dispatch(0x80010000u, 0, 0x801FFF00u);  // first dispatch: only remembered
    EXPECT_EQ(g_spdom_seq, 0u);
    dispatch(0x80010004u, 0, 0x801F0010u);  // same 64 KiB block
    EXPECT_EQ(g_spdom_seq, 0u);
    // 0x801F0010 and 0x801E0000 differ in their upper 16 bits, 0x801F against 0x801E, so this
    // dispatch makes the first entry.
    dispatch(0x80010008u, 0x80012345u, 0x801E0000u);
    ASSERT_EQ(g_spdom_seq, 1u);
    // The previous pointer is that of the second dispatch, not the 0x801FFF00 of the first. The
    // remembered value must move on with every dispatch, even one that makes no entry.
    EXPECT_EQ(g_spdom_ring[0].prev_sp, 0x801F0010u);
    EXPECT_EQ(g_spdom_ring[0].new_sp, 0x801E0000u);
    EXPECT_EQ(g_spdom_ring[0].thread, 0x80000300u);
    // With a null kernel pointer the entry is still made, but its thread is 0 instead of a word
    // read through address 0.
    psx_write_word(0x80000108u, 0);
    dispatch(0x8001000Cu, 0, 0x80100000u);
    EXPECT_EQ(g_spdom_ring[1].thread, 0u);
}

TEST_F(TracesTest, ArmedTargetsMatchTheFullAddress) {
    fntrace_arm(0x80010000u);
    fntrace_arm(0x80010000u);
    EXPECT_EQ(fntrace_arm_count(), 1u);
    // Same physical address as the armed one but another segment, so it must not be recorded. The
    // sequence of 1 below belongs to the next dispatch.
    dispatch(0x00010000u);
    dispatch(0x80010000u, 0x80020000u);
    ASSERT_EQ(g_fntrace_seq, 1u);
    EXPECT_EQ(fntrace_entry(0)->target, 0x80010000u);
    EXPECT_EQ(fntrace_entry(0)->ra, 0x80020000u);

    // Forty further addresses overflow the list: the surplus is dropped, and reading one past the
    // last slot gives 0.
    for (uint32_t i = 1; i <= 40; ++i) fntrace_arm(0x80100000u + i * 4);
    EXPECT_EQ(fntrace_arm_count(), kFnTraceArmMax);
    EXPECT_EQ(fntrace_arm_get(kFnTraceArmMax), 0u);
}

TEST_F(TracesTest, ArmTextActsTokenByToken) {
    // The count covers listed addresses only, so a wildcard such as "all" leaves it at 0 while
    // still recording. In "ALL;0" the later token turns the wildcard off again.
    struct Case {
        const char* text;
        uint32_t count;
        bool records_any;
    } cases[] = {
        {"all", 0, true},
        {"ALL;0", 0, false},
        {"0x80010000,0x80010004 junk 0x80010008xyz", 3, false},
        {"-1", 0, true},
    };
    for (const Case& c : cases) {
        fntrace_arm_clear();
        fntrace_clear();
        fntrace_arm_from_text(c.text);
        EXPECT_EQ(fntrace_arm_count(), c.count) << c.text;
        // No case lists this address, so only a wildcard can record it.
        dispatch(0x80123450u);
        EXPECT_EQ(g_fntrace_seq != 0, c.records_any) << c.text;
    }
    kv_test::ScopedSwitch sw("PSX_FNTRACE_ARM", "0x80010000 all");
    fntrace_arm_clear();
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    // A wildcard after an address keeps that address in the list.
    EXPECT_EQ(fntrace_arm_count(), 1u);
}

TEST_F(TracesTest, DispatchToLowAddressFreezesLaterRecords) {
    // This value arms a wildcard, which is why dispatches to different targets are recorded below.
    fntrace_arm(0xFFFFFFFFu);
    dispatch(0x80010000u);
    dispatch(0x00000000u);  // itself still recorded
    dispatch(0x80010004u);
    EXPECT_EQ(g_fntrace_seq, 2u);
    EXPECT_EQ(g_insn_log_frozen, 1);
    // The flag is global, so it is put back here to keep the freeze from outlasting this test.
    g_insn_log_frozen = 0;
}

TEST_F(TracesTest, ClearRestartsTheDumpAtZero) {
    fntrace_arm(0xFFFFFFFFu);
    dispatch(0x80010000u);
    dispatch(0x80010004u);
    fntrace_clear();
    EXPECT_EQ(g_fntrace_seq, 0u);
    EXPECT_EQ(fntrace_entry(1)->target, 0x80010004u);  // entries are not erased
}

TEST_F(TracesTest, GameStartsAtTheEntryInAnySegment) {
    for (uint32_t seg : {0x80000000u, 0x00000000u, 0xA0000000u}) {
        // Setting the range also takes back the started state, which lets each pass begin afresh.
        fntrace_set_game_range(0x80018000u, 0);
        EXPECT_EQ(fntrace_is_game_started(), 0);
        uint8_t* ram = memory_get_ram_ptr();
        ram[4] = 0xEF;
        // One instruction word below the entry, which must not count as a start.
        dispatch(seg | 0x00017FFCu);
        EXPECT_EQ(fntrace_is_game_started(), 0);
        dispatch(seg | 0x00018000u);
        EXPECT_EQ(fntrace_is_game_started(), 1) << std::hex << seg;
        EXPECT_EQ(ram[4], 0);  // the low boot scratch was cleared, once
        ram[4] = 0x34;
        dispatch(seg | 0x00018000u);
        EXPECT_EQ(ram[4], 0x34);
    }
}

TEST_F(TracesTest, NoEntryPointNeverStarts) {
    fntrace_set_game_range(0, 0);
    dispatch(0x80018000u);
    EXPECT_EQ(fntrace_is_game_started(), 0);
}

TEST_F(TracesTest, DispatchFeedsTheArmedParityTrace) {
    parity_trace_arm(1);
    dispatch(0x80010000u, 0x80020000u, 0x801FFF00u);
    parity_trace_arm(0);
    // Room for two records, so that a surplus one would show in the returned count. The record is
    // read after disarming, which therefore must not discard it.
    ParityRecord r[2];
    ASSERT_EQ(parity_trace_get(r, 2), 1u);
    EXPECT_EQ(r[0].kind, 0u);
    EXPECT_EQ(r[0].pc, 0x80010000u);
    EXPECT_EQ(r[0].value, 0x80010000u);
}

}  // namespace
