// The device event ring: what the producers record, the file dump and the JSON tail.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "debug/traces/event_ring.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "tests/debug/debug_fixture.h"

namespace {

using debug_test::TracesTest;

// Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string.
std::string slurp(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(TracesTest, EventsCarryTheMachineStateAndNames) {
    // Set before recording, because a record takes its copy of these registers at that moment.
    i_stat = 0x4;
    i_mask = 0xD;
    g_debug_last_store_pc = 0x80011110u;
    event_ring_record_aux(5, 2, 0xABCD);
    // Kinds 0 and 11 have no name of their own but still take a sequence number, so three records
    // are counted.
    event_ring_record(0, 1);
    event_ring_record(11, 1);
    ASSERT_EQ(s_event_seq, 3u);
    const EventRecord& e = s_event_ring[0];
    EXPECT_EQ(e.kind, 5);
    EXPECT_EQ(e.detail, 2);
    EXPECT_EQ(e.aux, 0xABCDu);
    EXPECT_EQ(e.istat, 0x4u);
    EXPECT_EQ(e.imask, 0xDu);
    EXPECT_EQ(e.pc, 0x80011110u);
    EXPECT_EQ(e.mode, 1);
    EXPECT_STREQ(event_kind_str(0), "NONE");
    EXPECT_STREQ(event_kind_str(11), "NONE");
    EXPECT_STREQ(event_kind_str(5), "DMA_KICK");
    EXPECT_STREQ(event_mode_str(9), "UNKNOWN");
}

TEST_F(TracesTest, DeviceCodeFeedsTheRing) {
    // The write goes through the bus, so the record comes from the timer code and not from a
    // direct call by the test.
    psx_write_word(0x1F801104u, 0);  // root counter 0 mode: the producer records an ENQ
    ASSERT_EQ(s_event_seq, 1u);
    EXPECT_EQ(s_event_ring[0].kind, 9);
    EXPECT_EQ(s_event_ring[0].detail, 0x18);
}

TEST_F(TracesTest, FileDumpHoldsTheNewestRingful) {
    // A null path falls back to event_ring.json in the working folder, which the fixture has made
    // temporary. An empty ring still writes a valid array.
    EXPECT_EQ(event_ring_dump_file(nullptr), 0);
    EXPECT_EQ(slurp("event_ring.json"), "[]\n");
    // 70,000 events less the 65,536 that fit leave sequence 4,464 as the oldest in the file.
    for (int i = 0; i < 70000; ++i) event_ring_record(9, 0);
    EXPECT_EQ(event_ring_dump_file("ring.json"), int(kEventRingSize));
    const std::string text = slurp("ring.json");
    EXPECT_EQ(text.rfind("[{\"seq\":4464,", 0), 0u);
    EXPECT_NE(text.find("{\"seq\":69999,"), std::string::npos);
    // A file that cannot be opened gives -1, and dumping does not disturb the sequence.
    EXPECT_EQ(event_ring_dump_file("missing/dir/ring.json"), -1);
    EXPECT_EQ(s_event_seq, 70000u);
}

TEST_F(TracesTest, JsonTailStopsBeforeTheBufferFills) {
    char buf[4096];
    const int empty = event_ring_dump_json(buf, sizeof buf, 0);
    EXPECT_EQ(empty, int(std::strlen(buf)));
    EXPECT_STREQ(buf, "{\"total\":0,\"events\":[]}");
    // A count of 0 selects 256 events here. They would have to average 16 bytes to fit in 4,096,
    // so the output stops early, still closed by "]}".
    for (int i = 0; i < 300; ++i) event_ring_record(10, 0);
    const int n = event_ring_dump_json(buf, sizeof buf, 0);
    ASSERT_LT(n, int(sizeof buf));
    const std::string text(buf);
    EXPECT_EQ(text.substr(text.size() - 2), "]}");
    EXPECT_NE(text.find("\"seq\":44,"), std::string::npos);  // the newest 256 start at 44
    EXPECT_EQ(text.find("\"seq\":299,"), std::string::npos);  // ...but the buffer ended first
}

}  // namespace
