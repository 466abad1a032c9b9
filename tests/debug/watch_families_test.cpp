// The trace, watch, history, input, dirty-RAM, BIOS-report and overlay families over the
// protocol: the state they set is the state the running program's hooks read.
#include <gtest/gtest.h>

#include <string>

#include "debug/server/debug_server.h"
#include "debug/traces/debug_hooks.h"
#include "debug/traces/fntrace.h"
#include "debug/traces/frame_recorder.h"
#include "runtime/core/debug_tap.h"
#include "tests/debug/debug_client.h"

namespace {

using debug_test::request;

// One request line and the whole reply it must get. Line feeds are part of the match: some
// commands end their reply with one and others with two.
struct Case {
    const char* line;
    const char* want;
};

// Sends the rows one after another on the same server, so a row may depend on state that an
// earlier row left behind. Moving, adding or removing a row can change what the later ones must
// expect. A mismatch does not stop the rest.
void exact(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(request(c.line), c.want) << c.line;
}

// As the state lives in the server and not in this fixture, each test has to clear or set up what
// it relies on.
class WatchFamilies : public ::testing::Test {
protected:
    void SetUp() override { debug_test::server_port(); }
};

// This test needs the default windows untouched: the first two requests count 2 read windows and
// 22 write windows before anything is changed.
TEST_F(WatchFamilies, WriteAndReadWindowsAndWatchpoints) {
    // The title's default windows are in place from the start.
    EXPECT_EQ(request(R"({"cmd":"rtrace_ranges","id":1})"),
              "{\"id\":1,\"ok\":true,\"count\":2,\"ranges\":[\n{\"slot\":0,\"lo\":\"0x1F801800\",\"hi\":\"0x1F801804\"}\n,\n"
              "{\"slot\":1,\"lo\":\"0x1F801070\",\"hi\":\"0x1F801078\"}\n]}\n");
    EXPECT_NE(request(R"({"cmd":"wtrace_ranges","id":2})").find("\"count\":22,"), std::string::npos);
    // wtrace_range replaces the whole list, and equal ends leave it empty, so the next window
    // added gets slot 0. wtrace_arm adds a window just as wtrace_add does. Deleting slot 0 moves
    // the window 30 to 40 down from slot 1, which is why slot 1 is invalid right afterwards.
    // Watchpoints are removed by address and not by slot, and removing one twice is an error.
    exact({{R"({"cmd":"wtrace_range","id":3,"lo":"80010000","hi":"80010000"})",
            "{\"id\":3,\"ok\":true,\"lo\":\"0x00010000\",\"hi\":\"0x00010000\"}\n"},
           {R"({"cmd":"wtrace_ranges","id":4})", "{\"id\":4,\"ok\":true,\"count\":0,\"ranges\":[]}\n"},
           {R"({"cmd":"wtrace_arm","id":5,"lo":"10"})", "{\"id\":5,\"ok\":false,\"error\":\"missing hi\"}\n"},
           {R"({"cmd":"wtrace_add","id":5,"lo":"10","hi":"20"})",
            "{\"id\":5,\"ok\":true,\"slot\":0,\"lo\":\"0x00000010\",\"hi\":\"0x00000020\"}\n"},
           {R"({"cmd":"wtrace_arm","id":6,"lo":"30","hi":"40"})",
            "{\"id\":6,\"ok\":true,\"slot\":1,\"lo\":\"0x00000030\",\"hi\":\"0x00000040\"}\n"},
           {R"({"cmd":"wtrace_del","id":7,"slot":0})", "{\"id\":7,\"ok\":true}\n"},
           {R"({"cmd":"wtrace_disarm","id":8,"slot":1})", "{\"id\":8,\"ok\":false,\"error\":\"invalid slot\"}\n"},
           {R"({"cmd":"wtrace_ranges","id":9})",
            "{\"id\":9,\"ok\":true,\"count\":1,\"ranges\":[{\"slot\":0,\"lo\":\"0x00000030\",\"hi\":\"0x00000040\"}]}\n"},
           {R"({"cmd":"wtrace_stats","id":10})",
            "{\"id\":10,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":1}\n"},
           {R"({"cmd":"mmio_dump","id":11,"count":1000000})",
            "{\"id\":11,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n"},
           {R"({"cmd":"wtrace_clear","id":12})", "{\"id\":12,\"ok\":true}\n"},
           // An unquoted number is decimal, a quoted one hexadecimal.
           {R"({"cmd":"watch","id":13,"addr":4096})", "{\"id\":13,\"ok\":true,\"slot\":0,\"addr\":\"0x00001000\"}\n"},
           {R"({"cmd":"watch","id":14,"addr":"4096"})", "{\"id\":14,\"ok\":true,\"slot\":1,\"addr\":\"0x00004096\"}\n"},
           {R"({"cmd":"unwatch","id":15,"addr":"1000"})", "{\"id\":15,\"ok\":true}\n"},
           {R"({"cmd":"unwatch","id":16,"addr":"1000"})", "{\"id\":16,\"ok\":false,\"error\":\"watchpoint not found\"}\n"},
           {R"({"cmd":"unwatch","id":17,"addr":"4096"})", "{\"id\":17,\"ok\":true}\n"}});
    // The replies are ignored, as the loop is there to fill the table. The window 30 to 40 is
    // still in place, so the add that must fail would be number 66.
    for (int i = 0; i < 64; ++i) request(R"({"cmd":"wtrace_add","id":1,"lo":"1","hi":"2"})");
    exact({{R"({"cmd":"wtrace_add","id":18,"lo":"1","hi":"2"})", "{\"id\":18,\"ok\":false,\"error\":\"max ranges reached\"}\n"},
           {R"({"cmd":"wtrace_disarm_all","id":19})", "{\"id\":19,\"ok\":true}\n"}});
}

// The pad getter is called directly here, once for each frame the pad would be read. Each call
// uses up a frame of a timed press or route, so an extra call, even in a check, shifts the results
// after it.
TEST_F(WatchFamilies, InputOverridesReachThePadGetter) {
    // The override and the route are cleared first, as either could be left over from earlier
    // requests. The text abc is not a number, so press treats its buttons as missing.
    exact({{R"({"cmd":"clear_input","id":1})", "{\"id\":1,\"ok\":true}\n"},
           {R"({"cmd":"input_route_clear","id":2})", "{\"id\":2,\"ok\":true}\n"},
           {R"({"cmd":"press","id":3,"buttons":"abc"})", "{\"id\":3,\"ok\":false,\"error\":\"missing buttons\"}\n"},
           {R"({"cmd":"set_input","id":4,"buttons":4096,"lx":300})", "{\"id\":4,\"ok\":true}\n"}});
    // The bare 4096 is decimal, which is 0x1000.
    EXPECT_EQ(debug_server_get_input_override(), 0x1000);
    uint8_t axes[4] = {};
    ASSERT_EQ(debug_server_get_axis_override(axes), 1);
    // An lx of 300 is cut to 255, the top of a byte. ly was not given and rests at the centre,
    // 128.
    EXPECT_EQ(axes[0], 255);
    EXPECT_EQ(axes[1], 128);
    // This press names no length and lasts two reads. It also replaces the buttons held by
    // set_input, so the third read gives -1 and not 0x1000.
    exact({{R"({"cmd":"press","id":5,"buttons":"0x10"})", "{\"id\":5,\"ok\":true}\n"}});
    EXPECT_EQ(debug_server_get_input_override(), 0x10);
    EXPECT_EQ(debug_server_get_input_override(), 0x10);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    // A button word must fit in 16 bits, so 65536 is refused and 65535 is the largest accepted.
    // Refused steps are not stored: the route is still empty when the start is tried, and the
    // first good append reports one step.
    exact({{R"({"cmd":"input_route_append","id":6,"frames":1,"buttons":65536})",
            "{\"id\":6,\"ok\":false,\"error\":\"buttons must be a 16-bit pad word\"}\n"},
           {R"({"cmd":"input_route_append","id":7,"frames":0,"buttons":1})",
            "{\"id\":7,\"ok\":false,\"error\":\"frames must be positive\"}\n"},
           {R"({"cmd":"input_route_start","id":8})", "{\"id\":8,\"ok\":false,\"error\":\"input route is empty\"}\n"},
           {R"({"cmd":"input_route_append","id":9,"frames":3,"buttons":65534})", "{\"id\":9,\"ok\":true,\"steps\":1}\n\n"},
           {R"({"cmd":"input_route_append","id":10,"frames":1,"buttons":65535})", "{\"id\":10,\"ok\":true,\"steps\":2}\n\n"}});
    // The start frame depends on when the request runs, so the text is checked up to that number.
    EXPECT_NE(request(R"({"cmd":"input_route_start","id":11})").find("\"steps\":2,\"start_frame\":"), std::string::npos);
    // A running route cannot be extended; steps have to be appended before the start.
    EXPECT_EQ(request(R"({"cmd":"input_route_append","id":12,"frames":1,"buttons":1})"),
              "{\"id\":12,\"ok\":false,\"error\":\"input route is active\"}\n");
    // The first step gives 65534 (0xFFFE) for three reads and the second 0xFFFF for one. The fifth
    // read finds the route finished.
    for (int want : {0xFFFE, 0xFFFE, 0xFFFE, 0xFFFF, -1}) EXPECT_EQ(debug_server_get_input_override(), want);
    // A finished route keeps its steps: index equals steps and active is false, until a clear
    // removes them.
    exact({{R"({"cmd":"input_route_status","id":13})",
            "{\"id\":13,\"ok\":true,\"active\":false,\"steps\":2,\"index\":2,\"remaining\":0}\n\n"},
           {R"({"cmd":"clear_input","id":14})", "{\"id\":14,\"ok\":true}\n"}});
    // Clearing also puts the stick axes back to the centre and marks them as not valid.
    EXPECT_NE(request(R"({"cmd":"pad_status","id":15})").find("\"override\":-1,\"override_frames\":0,"
                                                            "\"override_axes\":[128,128,128,128],\"override_axes_valid\":false}"),
              std::string::npos);
}

TEST_F(WatchFamilies, CycleWatchRecordsThroughTheDirtyDispatchHook) {
    // An n of 0 is raised to one hit. With no end address given, the watch covers the single
    // anchor address and region stays 0.
    exact({{R"({"cmd":"cyc_watch","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"cyc_watch requires pc\"}\n"},
           {R"({"cmd":"cyc_watch","id":2,"pc":"80010000","n":0})",
            "{\"id\":2,\"ok\":true,\"anchor\":\"0x80010000\",\"anchor_phys\":\"0x00010000\",\"end\":\"0x00000000\","
            "\"end_phys\":\"0x00000000\",\"region\":0,\"max_hits\":1}\n"}});
    // The server's own tap carries the hook the dirty-RAM dispatcher calls.
    DebugTap tap{};
    // Fills a local tap and does not install it, so the hook can be called by hand without running
    // any emulated code.
    kv::debug::server_fill_tap(&tap);
    ASSERT_NE(tap.dirty_dispatch, nullptr);
    // The hook gets a physical address, which matches anchor_phys and not the 0x80010000 that was
    // typed.
    tap.dirty_dispatch(0x00010000u, nullptr);
    const std::string r = request(R"({"cmd":"cyc_watch_dump","id":3})");
    // The one allowed hit has been used, so the watch has disarmed itself and armed reads 0. The
    // match stops before the cycle count, whose value is not fixed.
    EXPECT_EQ(r.rfind("{\"id\":3,\"ok\":true,\"anchor\":\"0x80010000\",\"anchor_phys\":\"0x00010000\",\"end\":\"0x00000000\","
                      "\"end_phys\":\"0x00000000\",\"region\":0,\"armed\":0,\"max_hits\":1,\"hits\":1,\"entries\":[\n"
                      "{\"hit_index\":0,\"pc\":\"0x00010000\",\"cycles\":",
                      0),
              0u)
        << r;
    // A qz_intro of 0 counts as not given, so the first arm has nothing to probe. In the pcs list
    // commas and blanks both separate, and 0x80010000 and 0x10000 are the same physical address,
    // so three entries give two probes.
    exact({{R"({"cmd":"cyc_watch_clear","id":4})", "{\"id\":4,\"ok\":true}\n"},
           {R"({"cmd":"pc_probe_arm","id":5,"qz_intro":0})",
            "{\"id\":5,\"ok\":false,\"error\":\"pc_probe_arm needs pcs=... and/or qz_intro=1..5\"}\n"},
           {R"({"cmd":"pc_probe_arm","id":6,"pcs":"0x80010000,0x10000 0x20000"})",
            "{\"id\":6,\"ok\":true,\"armed\":1,\"n_pcs\":2,\"sample_max\":32,\"qz_intro\":0}\n"},
           {R"({"cmd":"pc_probe_clear","id":7})", "{\"id\":7,\"ok\":true}\n"}});
}

TEST_F(WatchFamilies, FunctionTraceArmsAndDumpsWindows) {
    // Target 0 gets a plain ok and adds nothing, and arming the same target twice keeps one entry,
    // so the count stays at 1. fntrace_clear empties the records but leaves the targets armed, as
    // the dump after it shows; fntrace_arm_clear removes the targets. On an empty trace
    // fntrace_dump reports seq_lo as 0 although 0x20 was asked for, while fn_entry_dump gives the
    // request back as 32. fn_filter fills in a missing lo with 0 and keeps the segment bits of hi.
    exact({{R"({"cmd":"fntrace_arm","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"missing target\"}\n"},
           {R"({"cmd":"fntrace_arm","id":2,"target":"0"})", "{\"id\":2,\"ok\":true}\n"},
           {R"({"cmd":"fntrace_arm","id":3,"target":"0x80010000"})",
            "{\"id\":3,\"ok\":true,\"target\":\"0x80010000\",\"armed\":1}\n"},
           {R"({"cmd":"fntrace_arm","id":3,"target":"0x80010000"})",
            "{\"id\":3,\"ok\":true,\"target\":\"0x80010000\",\"armed\":1}\n"},
           {R"({"cmd":"fntrace_armed","id":4})", "{\"id\":4,\"ok\":true,\"count\":1,\"targets\":[\"0x80010000\"]}\n"},
           {R"({"cmd":"fntrace_clear","id":5})", "{\"id\":5,\"ok\":true}\n"},
           {R"({"cmd":"fntrace_dump","id":6,"seq_lo":"0x20"})",
            "{\"id\":6,\"ok\":true,\"total\":0,\"available\":0,\"seq_lo\":0,\"seq_hi\":0,\"target_lo\":\"0x00000000\","
            "\"target_hi\":\"0xFFFFFFFF\",\"armed\":1,\"entries\":[],\"emitted\":0}\n\n"},
           {R"({"cmd":"fntrace_arm_clear","id":7})", "{\"id\":7,\"ok\":true}\n"},
           {R"({"cmd":"fn_filter","id":8,"hi":"80010000"})",
            "{\"id\":8,\"ok\":true,\"lo\":\"0x00000000\",\"hi\":\"0x80010000\",\"active\":1}\n\n"},
           {R"({"cmd":"fn_disable","id":9})", "{\"id\":9,\"ok\":true,\"active\":0}\n\n"},
           {R"({"cmd":"fn_entry_dump","id":10,"seq_lo":"0x20"})",
            "{\"id\":10,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":32,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n"},
           {R"({"cmd":"dispatch_check","id":11,"addr":"0x80010000"})",
            "{\"id\":11,\"ok\":true,\"addr\":\"0x80010000\",\"found\":false,\"total\":0}\n\n"},
           {R"({"cmd":"dispatch_tail","id":12})", "{\"id\":12,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n]}\n\n"}});
}

TEST_F(WatchFamilies, HistoryReadsWhatTheRecorderKept) {
    CPUState cpu{};
    cpu.gpr[4] = 0x1234;
    // The server is about to hold a pointer to the local cpu, so the old one is kept and put back
    // before this function returns.
    CPUState* saved = s_cpu;
    debug_server_set_cpu(&cpu);
    // Read before recording, because this is the number the record will be asked for by.
    const uint64_t frame = s_frame_count;
    // The region has to be set before the frame is recorded, since a record holds just the regions
    // that were set at that moment.
    exact({{R"({"cmd":"set_snapshot","id":1,"slot":4,"addr":"100"})", "{\"id\":1,\"ok\":false,\"error\":\"invalid slot (0-3)\"}\n"},
           {R"({"cmd":"set_snapshot","id":2,"slot":0,"addr":"80000100"})",
            "{\"id\":2,\"ok\":true,\"slot\":0,\"addr\":\"0x80000100\"}\n"}});
    debug_server_record_frame();
    const std::string f = std::to_string(frame);
    const std::string r = request(R"({"cmd":"get_frame","id":3,"frame":)" + f + "}");
    // gpr[4] is the fifth value in the list, after four zeros.
    EXPECT_NE(r.find("\"last_func\":\"(no tracking)\",\"gpr\":[\"0x00000000\",\"0x00000000\",\"0x00000000\",\"0x00000000\","
                     "\"0x00001234\""),
              std::string::npos)
        << r;
    // A snapshot holds 128 bytes, 80000100 to 8000017F. Two bytes from the last address run past
    // its end, so the whole read is refused and not shortened.
    EXPECT_EQ(request(R"({"cmd":"read_frame_ram","id":4,"addr":"8000017F","len":2,"frame":)" + f + "}"),
              "{\"id\":4,\"ok\":false,\"error\":\"address not in any snapshot region for this frame\"}\n");
    // With no len, one byte is read, and that last byte is still inside.
    EXPECT_NE(request(R"({"cmd":"read_frame_ram","id":5,"addr":"8000017F","frame":)" + f + "}").find("\"len\":1,\"hex\":\""),
              std::string::npos);
    // Frames 10 to 210 are 201 with both ends counted, one over the limit. An end before the start
    // is not an error and gives an empty list, but a missing start is one. The last row moves slot
    // 0 back to address 0.
    exact({{R"({"cmd":"frame_range","id":6,"start":10,"end":210})",
            "{\"id\":6,\"ok\":false,\"error\":\"max 200 frames per request\"}\n"},
           {R"({"cmd":"frame_range","id":7,"end":3})", "{\"id\":7,\"ok\":false,\"error\":\"missing start/end\"}\n"},
           {R"({"cmd":"frame_range","id":8,"start":5,"end":3})", "{\"id\":8,\"ok\":true,\"frames\":[]}\n"},
           {R"({"cmd":"first_failure","id":9})",
            "{\"id\":9,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}\n"},
           {R"({"cmd":"set_snapshot","id":10,"slot":0,"addr":"0"})", "{\"id\":10,\"ok\":true,\"slot\":0,\"addr\":\"0x00000000\"}\n"}});
    debug_server_set_cpu(saved);
}

TEST_F(WatchFamilies, CodeWatchesAndEmptyLogs) {
    // The rows build on each other. An empty callret window is accepted but not armed. Giving lo
    // alone changes nothing, so its reply still shows 0x100 for both ends from the row before. For
    // s3_smear_watch a missing hi is 0, which again leaves an empty window. Out-of-range values
    // are corrected without an error: a count of -3 becomes 0, the unknown mode fast becomes
    // normal, and a rate limit of 0 becomes 1. Setting the limit also turns suppression on, so the
    // next row turns it off. synth_recurse must answer with no text at all.
    exact({{R"({"cmd":"callret_watch","id":1,"lo":"100","hi":"100"})",
            "{\"id\":1,\"ok\":true,\"lo\":\"0x00000100\",\"hi\":\"0x00000100\",\"armed\":false,\"note\":\"empty window "
            "(hi <= lo) - NOT recording\"}\n\n"},
           {R"({"cmd":"callret_watch","id":2,"lo":"100"})",
            "{\"id\":2,\"ok\":false,\"error\":\"lo without hi\",\"armed\":false,\"lo\":\"0x00000100\",\"hi\":\"0x00000100\","
            "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}\n\n"},
           {R"({"cmd":"callret_watch","id":3,"disarm":1})",
            "{\"id\":3,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n\n"},
           {R"({"cmd":"s3_smear_watch","id":4,"lo":"10"})",
            "{\"id\":4,\"ok\":true,\"armed\":false,\"lo\":\"0x00000010\",\"hi\":\"0x00000000\",\"excl\":\"0x00000000\","
            "\"valid\":0,\"pc\":\"0x00000000\",\"insn\":\"0x00000000\",\"s3_old\":\"0x00000000\",\"s3_new\":\"0x00000000\","
            "\"call_target\":\"0x00000000\",\"frame\":0}\n\n"},
           {R"({"cmd":"insn_freeze","id":5,"addr":"80100000","nth":3})",
            "{\"id\":5,\"ok\":true,\"freeze_addr\":\"0x00100000\",\"nth\":3}\n\n"},
           {R"({"cmd":"dirty_block_log","id":6})",
            "{\"id\":6,\"ok\":true,\"total\":0,\"available\":0,\"target_lo\":\"0x00000000\",\"target_hi\":\"0xFFFFFFFF\","
            "\"entries\":[],\"emitted\":0}\n\n"},
           {R"({"cmd":"card_handoff","id":7,"count":-3})",
            "{\"id\":7,\"ok\":true,\"armed\":0,\"total\":0,\"count\":0,\"entries\":[\n]}\n\n"},
           {R"({"cmd":"sio_irq_window","id":8})", "{\"id\":8,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
           {R"({"cmd":"evcb_walk_stats","id":9})",
            "{\"id\":9,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,\"pending_active\":0,"
            "\"ring_cap\":4096,\"max_entries\":32}\n\n"},
           {R"({"cmd":"overlay_native_event_granularity","id":11,"mode":"fast"})",
            "{\"id\":11,\"ok\":true,\"event_granularity\":\"normal\"}\n\n"},
           {R"({"cmd":"overlay_irq_ratelimit","id":12,"n":0})",
            "{\"id\":12,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":1}\n\n"},
           {R"({"cmd":"overlay_irq_suppress_off","id":13})",
            "{\"id\":13,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":0}\n\n"},
           {R"({"cmd":"synth_recurse","id":14})", ""}});
    // Kept out of the table because the expected text depends on the frame counter, cut to 32 bits
    // as in the reply. A freeze frame of 0 leaves the capture unfrozen.
    EXPECT_EQ(request(R"({"cmd":"capture_freeze","id":10,"frame":0})"),
              "{\"id\":10,\"ok\":true,\"freeze_frame\":0,\"cur_frame\":" + std::to_string(uint32_t(s_frame_count)) +
                  ",\"frozen\":0}\n");
}

}  // namespace
