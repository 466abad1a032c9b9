// The parity trace (events, watched words and their writers, the trigger) and the device trace.
#include "debug/traces/parity_trace.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "tests/debug/debug_fixture.h"
#include "tests/support/switch_env.h"

namespace {

using debug_test::TracesTest;

// Gives the trace its memory reader. The CPU argument is ignored, so a null CPU does no harm here.
uint32_t read_cb(CPUState*, uint32_t address) { return psx_read_word(address); }

// A store covers width bytes from its address and a watch covers the four bytes of its word, both
// compared as physical addresses. Four bytes at 0FFE reach 1001 and hit; four bytes at 0FFC end at
// 0FFF and miss.
TEST_F(TracesTest, WritesUpdateEveryOverlappingWatch) {
    struct Case {
        uint32_t addr, width;
        bool hits;
    } cases[] = {
        {0x80001003u, 1, true},   // last byte of the word
        {0x80001004u, 1, false},  // just past it
        {0x80000FFEu, 4, true},   // a word straddling its start
        {0x00001000u, 2, true},   // another segment, same physical word
        {0x80000FFCu, 4, false},
        {0x80001002u, 0, true},   // width 0 counts as one byte
    };
    // Both slots must be updated by one store, so the search may not stop at its first match.
    const uint32_t watch[2] = {0x80001000u, 0x00001000u};  // two slots on one word
    for (const Case& c : cases) {
        parity_trace_config(0, 0, 136, 0, watch, 2);
        // Without the reset, a writer noted for an earlier row could show up in a row that must
        // miss.
        parity_trace_reset();
        parity_trace_arm(1);
        parity_trace_note_ram_write(c.addr, c.width, 0x80040000u);
        // Noting a write adds no record. The event does, and it carries the last writer of each
        // watch.
        parity_trace_record_event(0, 0, 0, 0, 0, read_cb, nullptr);
        ParityRecord r{};
        ASSERT_EQ(parity_trace_get(&r, 1), 1u);
        EXPECT_EQ(r.watch_pc[0], c.hits ? 0x80040000u : 0u) << std::hex << c.addr;
        EXPECT_EQ(r.watch_pc[1], r.watch_pc[0]);
    }
    parity_trace_arm(0);
}

TEST_F(TracesTest, StoresReachTheTraceOnlyWhileArmed) {
    const uint32_t watch[1] = {0x80001000u};
    parity_trace_config(0, 0, 136, 0, watch, 1);
    EXPECT_EQ(g_store_watch_armed & kStoreWatchParity, 0u);
    parity_trace_arm(1);
    EXPECT_NE(g_store_watch_armed & kStoreWatchParity, 0u);
    // No emulated code runs here, so the address of the storing instruction is set by hand for the
    // store hook to pick up.
    g_debug_last_store_pc = 0x80040000u;
    psx_write_byte(0x80001003u, 1);
    parity_trace_record_event(0, 0, 0, 0, 0, read_cb, nullptr);
    ParityRecord r{};
    ASSERT_EQ(parity_trace_get(&r, 1), 1u);
    EXPECT_EQ(r.watch_pc[0], 0x80040000u);
    // Byte 3 of a little-endian word is its top byte, so storing 1 there gives 0x01000000 when the
    // other three bytes are zero.
    EXPECT_EQ(r.watch_value[0], 0x01000000u);
    parity_trace_arm(0);
    EXPECT_EQ(g_store_watch_armed & kStoreWatchParity, 0u);
}

TEST_F(TracesTest, WatchedThreadFilterStillTracksTheCurrentThread) {
    // The current thread is found through two pointers: 80000108 leads to 80000200, which holds
    // 80000300. A filter on 80000400 therefore drops the event.
    psx_write_word(0x80000108u, 0x80000200u);
    psx_write_word(0x80000200u, 0x80000300u);
    parity_trace_config(0x80000400u, 0, 136, 0, nullptr, 0);
    parity_trace_arm(1);
    parity_trace_record_event(3, 1, 2, 3, 4, read_cb, nullptr);
    EXPECT_EQ(parity_trace_total(), 0u);
    // The trace stays armed across a new configuration. The third argument is the offset of the
    // saved EPC in the thread block, so 8 makes the trace read 80000308.
    parity_trace_config(0x80000300u, 0, 8, 0, nullptr, 0);
    psx_write_word(0x80000308u, 0x80055555u);
    parity_trace_record_event(3, 1, 2, 3, 4, read_cb, nullptr);
    ParityRecord r{};
    ASSERT_EQ(parity_trace_get(&r, 1), 1u);
    EXPECT_EQ(r.current_tcb, 0x80000300u);
    EXPECT_EQ(r.watched_epc, 0x80055555u);
    parity_trace_arm(0);
}

TEST_F(TracesTest, TriggerFreezesAfterItsOwnRecord) {
    parity_trace_config(0, 0x1234, 136, 0, nullptr, 0);
    parity_trace_arm(1);
    parity_trace_record_event(0, 0, 0, 0, 0, read_cb, nullptr);  // value 0 never fires
    parity_trace_record_event(0, 0, 0, 0, 0x1234, read_cb, nullptr);
    parity_trace_record_event(0, 0, 0, 0, 5, read_cb, nullptr);
    // The plain event and the triggering one are kept; the one with value 5 comes after the freeze
    // and is dropped.
    EXPECT_EQ(parity_trace_total(), 2u);
    EXPECT_EQ(parity_trace_is_frozen(), 1);
    ParityRecord r[2];
    ASSERT_EQ(parity_trace_get(r, 2), 2u);
    // The event was passed in with kind 0, but the record that fires the trigger is stored with
    // kind 6.
    EXPECT_EQ(r[1].kind, 6u);
    parity_trace_reset();
    EXPECT_EQ(parity_trace_is_frozen(), 0);
    parity_trace_arm(0);
}

TEST_F(TracesTest, GetReturnsTheNewestOldestFirst) {
    parity_trace_arm(1);
    for (uint32_t i = 0; i < 3; ++i) parity_trace_record_event(0, i, 0, 0, 0, read_cb, nullptr);
    ParityRecord r[10];
    EXPECT_EQ(parity_trace_get(r, 10), 3u);
    EXPECT_EQ(parity_trace_get(nullptr, 10), 0u);
    // The loop starts at 3 so that i keeps matching the sequence number of each record.
    for (uint32_t i = 3; i < 300000; ++i) parity_trace_record_event(0, i, 0, 0, 0, read_cb, nullptr);
    static ParityRecord big[200000];
    ASSERT_EQ(parity_trace_get(big, 200000), kParityRingSize);
    // 300000 events less a ring of 131072 leave 168928 as the oldest sequence number still held.
    EXPECT_EQ(big[0].seq, 168928u);
    parity_trace_arm(0);
}

TEST_F(TracesTest, ConfigKeepsSixWatches) {
    const uint32_t nine[9] = {4, 8, 12, 16, 20, 24, 28, 32, 36};
    parity_trace_config(0, 0, 136, 0, nine, 9);
    parity_trace_arm(1);
    psx_write_word(0x80000020u, 7);  // the seventh address is not watched
    parity_trace_record_event(0, 0, 0, 0, 0, read_cb, nullptr);
    ParityRecord r{};
    parity_trace_get(&r, 1);
    // The slots take the first six addresses, 4 to 24, so slot 5 watches address 24.
    EXPECT_EQ(r.watch_value[5], psx_read_word(24));
    parity_trace_arm(0);
    EXPECT_STREQ(parity_kind_str(3), "yield");
    EXPECT_STREQ(parity_kind_str(7), "?");
    EXPECT_STREQ(device_source_str(2), "cdrom");
    EXPECT_STREQ(device_source_str(11), "?");
}

TEST_F(TracesTest, DeviceTraceRecordsInterruptRequestsWhileArmed) {
    psx_irq_raise(PSX_IRQ_CDROM, 3);
    EXPECT_EQ(device_trace_total(), 0u);
    device_trace_arm(1);
    // Set by hand to show that the record is stamped with the current frame.
    s_frame_count = 9;
    psx_irq_raise(PSX_IRQ_CDROM, 3);
    device_trace_arm(0);
    DeviceEventRecord r{};
    ASSERT_EQ(device_trace_get(&r, 4), 1u);
    EXPECT_EQ(r.source, uint32_t(PSX_IRQ_CDROM));
    EXPECT_EQ(r.detail, 3u);
    EXPECT_EQ(r.frame, 9u);
}

TEST_F(TracesTest, SwitchesArmTheTraces) {
    kv_test::ScopedSwitch a("PSX_DEVTRACE", "1");
    kv_test::ScopedSwitch b("PSX_PARITY_WATCH", "0x80001000, 0x80001010");
    kv::debug::arm_traces_from_switches();
    EXPECT_EQ(device_trace_is_armed(), 1);
    // A watch list by itself does not arm the parity trace; PSX_PARITY_TRACE does.
    EXPECT_EQ(parity_trace_armed(), 0);
    kv_test::ScopedSwitch c("PSX_PARITY_TRACE", "1");
    kv::debug::arm_traces_from_switches();
    EXPECT_EQ(parity_trace_armed(), 1);
    parity_trace_arm(0);
    device_trace_arm(0);
}

}  // namespace
