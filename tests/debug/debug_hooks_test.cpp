// The crash-trace rings, the read watch, the probe table and the call-entry profile.
#include <cstring>
#include <string>

#include "debug/traces/debug_hooks.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/memory.h"
#include "tests/debug/debug_fixture.h"

namespace {

using debug_test::TracesTest;

// Three misses on the same target make three ring entries, sequences 0 to 2, but a single entry in
// the table of unique targets.
TEST_F(TracesTest, DispatchMissRingKeepsEveryMissAndWraps) {
    s_frame_count = 7;
    for (int i = 0; i < 3; ++i) psx_unknown_dispatch_record(0x80031234u, 0x00031234u, 0x80010000u, 1, 2);
    EXPECT_EQ(crash_trace_unknown_seq_get(), 3u);
    EXPECT_EQ(s_unknown_unique_count, 1u);
    DispatchMissEntry e{};
    crash_trace_unknown_get(&e, 2);
    EXPECT_EQ(e.seq, 2u);
    EXPECT_EQ(e.target, 0x80031234u);
    EXPECT_EQ(e.lookup, 0x00031234u);
    EXPECT_EQ(e.frame, 7u);

    // Runs up to and including the ring size, so the last record is one more than the ring can
    // hold and displaces the oldest.
    for (uint32_t i = 3; i <= kDispatchMissRingSize; ++i) psx_unknown_dispatch_record(i * 4, i * 4, 0, 0, 0);
    crash_trace_unknown_get(&e, kDispatchMissRingSize);
    EXPECT_EQ(e.seq, kDispatchMissRingSize);  // sequence 65,536 took the slot of sequence 0
}

// Starting at 1 gives distinct nonzero targets that fill the table exactly. One more target leaves
// the unique count as it is, while the sequence still advances.
TEST_F(TracesTest, FullUniqueTableStillRecordsTheMiss) {
    for (uint32_t i = 1; i <= kDispatchMissUniqueSlots; ++i) psx_unknown_dispatch_record(i * 4, i * 4, 0, 0, 0);
    ASSERT_EQ(s_unknown_unique_count, kDispatchMissUniqueSlots);
    psx_unknown_dispatch_record(0x12345670u, 0x12345670u, 0, 0, 0);
    EXPECT_EQ(s_unknown_unique_count, kDispatchMissUniqueSlots);
    EXPECT_EQ(crash_trace_unknown_seq_get(), kDispatchMissUniqueSlots + 1);
}

// Table and index together form the key: 0xA0/0x3F twice and 0xB0/0x3F once are three calls but
// two unique entries. Differing arguments do not make a new entry.
TEST_F(TracesTest, BiosCallsAreCountedPerTableAndIndex) {
    psx_bioscall_record(0xA0, 0x3F, 0xBFC01234u, 1, 2, 3, 4, 0x80010000u);
    psx_bioscall_record(0xA0, 0x3F, 0xBFC01234u, 5, 6, 7, 8, 0x80010004u);
    psx_bioscall_record(0xB0, 0x3F, 0xBFC05678u, 0, 0, 0, 0, 0);
    EXPECT_EQ(s_bioscall_seq, 3u);
    EXPECT_EQ(s_bioscall_unique_count, 2u);
    EXPECT_EQ(s_bioscall_ring[1].a0, 5u);
    EXPECT_EQ(s_bioscall_ring[1].ra, 0x80010004u);
}

// The window is half open and holds physical addresses: 0x80001FFC is recorded as 0x1FFC, and
// 0x80002000 falls just outside. The first read is inside the window but on frame 4, not the
// watched 5.
TEST_F(TracesTest, ReadWatchRecordsTheWindowOnTheWatchedFrameOnly) {
    s_rwatch_lo = 0x1000;
    s_rwatch_hi = 0x2000;
    s_rec_frame = 5;
    g_ram_read_watch_active = 1;
    s_frame_count = 4;
    psx_read_word(0x80001000u);
    EXPECT_EQ(s_rec_count, 0u);
    s_frame_count = 5;
    psx_read_word(0x80001FFCu);
    psx_read_word(0x80002000u);
    // Disarmed before the assertion, which may leave the test early with this global flag still
    // set.
    g_ram_read_watch_active = 0;
    ASSERT_EQ(s_rec_count, 1u);
    EXPECT_EQ(s_rec_buf[0].kind, 4);
    EXPECT_EQ(s_rec_buf[0].addr, 0x1FFCu);

    // With the buffer marked full, a matching read raises the overflow count and leaves the record
    // count at the cap.
    s_rec_count = kReadRecordCap;
    debug_server_trace_ram_read_watch(0x1800, 0);
    EXPECT_EQ(s_rec_count, kReadRecordCap);
    EXPECT_EQ(s_rec_overflow, 1u);
}

TEST_F(TracesTest, RegisteredContextGivesTheGuestRegisters) {
    debug_cpu_ptr = nullptr;
    EXPECT_EQ(debug_guest_ra(), 0u);
    cpu.gpr[31] = 0x80012345u;
    cpu.gpr[29] = 0x801FFF00u;
    debug_server_set_cpu(&cpu);
    EXPECT_EQ(debug_guest_ra(), 0x80012345u);
    EXPECT_EQ(debug_guest_sp(), 0x801FFF00u);
    EXPECT_EQ(s_cpu, &cpu);
}

TEST_F(TracesTest, ProbeListTakesPhysicalPcsOnceAndSixteenAtMost) {
    // Commas, spaces and tabs separate entries. The first two are the same physical address,
    // 0x44580, and both 0 and 0xE0000000 have zero in their low 29 bits, so two probes remain of
    // five.
    pc_probe_parse_list("0x80044580, 0x00044580 0 0xE0000000\t0x44C80");
    ASSERT_EQ(s_pc_probe_n, 2);
    EXPECT_EQ(s_pc_probe[0].pc, 0x44580u);
    EXPECT_EQ(s_pc_probe[1].pc, 0x44C80u);
    pc_probe_arm_qz_intro_depth_defaults();  // 9 more, one of them already present
    EXPECT_EQ(s_pc_probe_n, 10);
    // These defaults fill the table up to 16, after which a further address is ignored.
    pc_probe_arm_qz_intro_wood_defaults();
    EXPECT_EQ(s_pc_probe_n, 16);
    pc_probe_parse_list("0x100");
    EXPECT_EQ(s_pc_probe_n, 16);
}

TEST_F(TracesTest, CallEntryProfileIsCutAtTheBuffer) {
    char full[512];
    const int n = ce_profile_json(full, sizeof full);
    EXPECT_EQ(std::string(full),
              "{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":{\"frame\":0,\"kb\":0,\"base\":"
              "\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}");
    EXPECT_EQ(n, int(std::strlen(full)));
    char small[16];
    std::memset(small, 'x', sizeof small);
    // A size of 10 leaves room for 9 characters and the terminator. The return value is still the
    // full length, as with snprintf, and the byte past the limit keeps its 'x'.
    EXPECT_EQ(ce_profile_json(small, 10), n);
    EXPECT_EQ(std::string(small), std::string(full, 9));
    EXPECT_EQ(small[10], 'x');
}

}  // namespace
