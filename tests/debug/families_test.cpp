// The command families over the protocol against a powered-on machine: each family's replies,
// argument conventions and error texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/core/cpu_state.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/threads.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/gpu/pgxp.h"
#include "debug/server/phase_sampler.h"
#include "tests/debug/debug_client.h"
#include "tests/support/temp_dir.h"

namespace {

using debug_test::request;

// Used where the reply is fully predictable. The text includes the final line feed, and some
// commands end their reply with two.
struct Case {
    const char* line;
    const char* want;    // the whole reply
};

// Used where a reply carries values that depend on what the machine has done so far, so just its
// fixed parts are compared.
struct Prefix {
    const char* line;
    const char* starts;  // the reply's beginning
    const char* holds;   // a text the reply contains ("" for none)
};

// The tests share one server and one machine for the whole program. State set by a request
// outlives its test, so tests that depend on a global or a ring set or clear it first, and several
// put the old value back.
class Families : public ::testing::Test {
protected:
    // Powers the machine on before a test body touches its globals; later calls just return the
    // port.
    void SetUp() override { debug_test::server_port(); }
    // Requests go out in list order, and several lists rely on it: a later case reads back what an
    // earlier one set.
    static void exact(std::initializer_list<Case> cases) {
        for (const Case& c : cases) EXPECT_EQ(request(c.line), c.want) << c.line;
    }
    static void shaped(std::initializer_list<Prefix> cases) {
        for (const Prefix& c : cases) {
            const std::string r = request(c.line);
            // rfind with position 0 can match nowhere but at the beginning, which makes it a
            // prefix test. An empty `holds` is found in whatever text comes back, so it checks
            // nothing.
            EXPECT_EQ(r.rfind(c.starts, 0), 0u) << c.line << "\n" << r.substr(0, 300);
            EXPECT_NE(r.find(c.holds), std::string::npos) << c.line << "\n" << r.substr(0, 600);
            EXPECT_EQ(r.back(), '\n') << c.line;
        }
    }
};

TEST_F(Families, InterruptsTimersAndDma) {
    CPUState* saved = debug_cpu_ptr;
    // Without a CPU context the coprocessor fields of irq_state are reported as zero, which makes
    // the exact text below possible.
    debug_cpu_ptr = nullptr;
    // Pending is the status masked by the enable bits: 0x5 & 0x4 = 0x4.
    i_stat = 0x5;
    i_mask = 0x4;
    // The trace is cleared before it is dumped, so the total is 0 whatever ran earlier. A negative
    // count is accepted and still gives a well-formed empty reply.
    exact({{R"({"cmd":"irq_state","id":1})",
            "{\"id\":1,\"ok\":true,\"i_stat\":\"0x00000005\",\"i_mask\":\"0x00000004\",\"pending\":\"0x00000004\","
            "\"cop0_sr\":\"0x00000000\",\"IEc\":0,\"IM2\":0,\"BEV\":0,\"dpcr\":\"0x07654321\",\"dicr\":\"0x00000000\"}\n"},
           {R"({"cmd":"dma_trace_clear","id":2})", "{\"id\":2,\"ok\":true}\n"},
           {R"({"cmd":"dma_trace_dump","id":3,"count":-5})",
            "{\"id\":3,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n"}});
    debug_cpu_ptr = saved;
    // Both registers go back to zero before cycles_to_next_event, whose expected reply begins with
    // a zero i_stat.
    i_stat = i_mask = 0;
    // dma_state is requested twice because a case can name one contained text: first the last
    // channel, then the closing list of cancels.
    shaped({{R"({"cmd":"vblank_rate","id":4})", "{\"id\":4,\"ok\":true,\"cycle_paced_raise\":", "\"pollhack_raise\":0"},
            {R"({"cmd":"cycles_to_next_event","id":5})", "{\"id\":5,\"ok\":true,\"i_stat\":\"0x00000000\"",
             "\"sio\":4294967295}"},
            {R"({"cmd":"timers_state","id":6})", "{\"id\":6,\"ok\":true,\"timers\":[{\"ch\":0,", "{\"ch\":2,"},
            {R"({"cmd":"dma_state","id":7})", "{\"id\":7,\"ok\":true,\"dpcr\":", "{\"ch\":6,"},
            {R"({"cmd":"dma_state","id":7})", "{\"id\":7,", "\"gpu_ot_cancels\":[]}"},
            {R"({"cmd":"dma_cdrom_history","id":8,"count":"0x10","frame_lo":100})",
             "{\"id\":8,\"ok\":true,\"total\":", "\"emitted\":0}"}});
}

TEST_F(Families, CdromController) {
    // The dump request is out of range at both ends: offset -8 becomes 0 and length 5,000 is cut
    // to the 2,048 bytes of a sector. The command history is asked for frame 100 alone and emits
    // nothing.
    shaped({{R"({"cmd":"cdrom_state","id":1})", "{\"id\":1,\"ok\":true,\"seq\":", "\"last_sector\":{\"lba\":"},
            {R"({"cmd":"cdrom_sector_dump","id":2,"len":5000,"offset":-8})", "{\"id\":2,\"ok\":true,\"current\":",
             "\"size\":2048,\"frame\":0,\"mode\":\"0x00\",\"have_raw\":0},\"offset\":0,\"len\":2048,"},
            {R"({"cmd":"cdrom_sector_history","id":3,"lba":"0x10"})", "{\"id\":3,\"ok\":true,\"total\":", "\"emitted\":"},
            {R"({"cmd":"cdrom_command_history","id":4,"frame_lo":100,"frame_hi":100})", "{\"id\":4,\"ok\":true,",
             "\"emitted\":0}"}});
    // The clears answer with a bare acknowledgement. Dumping the trace after its clear gives total
    // 0 and an empty list, and a count of 0 is not an error.
    exact({{R"({"cmd":"cdrom_trace_clear","id":5})", "{\"id\":5,\"ok\":true}\n"},
           {R"({"cmd":"cdrom_trace_dump","id":6,"count":0})",
            "{\"id\":6,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n"},
           {R"({"cmd":"cdrom_sector_history_clear","id":7})", "{\"id\":7,\"ok\":true}\n"},
           {R"({"cmd":"cdrom_command_history_clear","id":8})", "{\"id\":8,\"ok\":true}\n"}});
}

// Covers the serial port's counters and traces along with the memory card commands, which check
// slot, offset and length separately and give each its own error text.
TEST_F(Families, SerialPortAndCards) {
    // Slots are 0 and 1, so 2 is refused. Offset 131,072 is 128 KiB, the size of a whole card: it
    // passes the sign check and is refused by the read itself, under a text that also covers an
    // empty slot. With no burst run yet, the last break reason reads "n/a".
    exact({{R"({"cmd":"card_buffer_dump","id":1,"slot":2})", "{\"id\":1,\"ok\":false,\"error\":\"bad slot\"}\n"},
           {R"({"cmd":"card_buffer_dump","id":1,"offset":-1})", "{\"id\":1,\"ok\":false,\"error\":\"bad offset\"}\n"},
           {R"({"cmd":"card_buffer_dump","id":1,"len":0})", "{\"id\":1,\"ok\":false,\"error\":\"bad len\"}\n"},
           {R"({"cmd":"card_buffer_dump","id":1,"offset":131072})",
            "{\"id\":1,\"ok\":false,\"error\":\"slot empty or read failed\"}\n"},
           {R"({"cmd":"sio_trace_window","id":2})", "{\"id\":2,\"ok\":false,\"error\":\"missing seq\"}\n"},
           {R"({"cmd":"sio_burst_stats","id":3})",
            "{\"id\":3,\"ok\":true,\"calls\":0,\"iters_total\":0,\"iter_max\":0,\"break_idle\":0,\"break_mode_clear\":0,"
            "\"break_capped\":0,\"fires_in_burst\":0,\"last_iters\":0,\"last_break_reason\":\"n/a\"}\n\n"}});
    // The window asks for 8 entries before sequence 5, which would start below zero. The reply
    // must be an empty list, not one from a wrapped-around start.
    shaped({{R"({"cmd":"sio_state","id":4})", "{\"id\":4,\"ok\":true,\"sio_stat\":\"0x", "\"last_ctrl_on_tx\":"},
            {R"({"cmd":"mc_status","id":5})", "{\"id\":5,\"ok\":true,\"slot0\":{\"present\":", "\"slot1\":{"},
            {R"({"cmd":"pace_state","id":6})", "{\"id\":6,\"ok\":true,\"sio_model\":\"cycle_paced\"", "\"bus_owner\":\"none\""},
            // Pieces: one line each, a comma piece between the devices.
            {R"({"cmd":"sio_arm_audit","id":7})", "{\"id\":7,\"ok\":true,\"countdown_after_last_card\":",
             "\n,\n\"pad\":{\"tx_total\":"},
            {R"({"cmd":"sio_trace_window","id":8,"seq":5,"before":8})", "{\"id\":8,\"ok\":true,\"total\":",
             "\"seq\":5,\"entries\":[\n],\"emitted\":0}\n\n"}});
}

TEST_F(Families, SoundSide) {
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    // audio_wav takes relative names, so the test moves into a temporary folder in case one of the
    // requests does write a file.
    std::filesystem::current_path(dir.path());
    // Address -1 is echoed as 0xFFFFFFFF with length 0 instead of failing. An unknown tap, a path
    // that climbs out of the folder and an absolute path share one error text with the empty ring.
    exact({{R"({"cmd":"spu_ram","id":1,"addr":-1})", "{\"id\":1,\"ok\":true,\"addr\":\"0xFFFFFFFF\",\"len\":0,\"hex\":\"\"}\n"},
           {R"({"cmd":"spu_events_reset","id":2})", "{\"id\":2,\"ok\":true}\n\n"},
           {R"({"cmd":"spu_events","id":3})", "{\"id\":3,\"ok\":true,\"total\":0,\"count\":0,\"events\":[]}\n"},
           {R"({"cmd":"audio_wav","id":4})", "{\"id\":4,\"ok\":false,\"err\":\"missing path\"}\n"},
           {R"({"cmd":"audio_wav","id":5,"path":"a.wav","tap":4})",
            "{\"id\":5,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}\n"},
           {R"({"cmd":"audio_wav","id":6,"path":"../a.wav"})",
            "{\"id\":6,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}\n"},
           {R"({"cmd":"audio_wav","id":6,"path":"/tmp/a.wav"})",
            "{\"id\":6,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}\n"}});
    // Sound RAM is 512 KiB, or 524,288 bytes. A read of 16 bytes at 524,280 is therefore cut to 8,
    // which gives 16 hex digits.
    const std::string r = request(R"({"cmd":"spu_ram","id":7,"addr":524280,"len":16})");
    EXPECT_EQ(r, "{\"id\":7,\"ok\":true,\"addr\":\"0x7FFF8\",\"len\":8,\"hex\":\"0000000000000000\"}\n");
    // Voice 23 is the last of the 24, so finding it shows that the list runs to its end.
    shaped({{R"({"cmd":"spu_status","id":8})", "{\"id\":8,\"ok\":true,\"ctrl\":\"0x", "\"sweep_main\":"},
            {R"({"cmd":"spu_voices","id":9})", "{\"id\":9,\"ok\":true,\"ctrl\":", "{\"v\":23,"},
            {R"({"cmd":"audio_stats","id":10})", "{\"id\":10,\"ok\":true,\"taps\":[{\"name\":\"spu_out\"",
             "\"out\":{\"active\":0,"},
            {R"({"cmd":"audio_events","id":11,"count":3})", "{\"id\":11,\"ok\":true,\"total\":", "\"events\":["}});
    // The old folder comes back before `dir` is destroyed at the end of the scope, so the
    // temporary folder is not in use when it goes.
    std::filesystem::current_path(cwd);
    // This is where "../a.wav" would have landed, one level above the temporary folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "a.wav"));
}

TEST_F(Families, MovieDecoder) {
    // With an empty trace, the requested upper bound of 99 comes back as 0: the reply gives the
    // range really covered, not the one asked for.
    exact({{R"({"cmd":"mdec_trace","id":1,"seq_hi":"99"})",
            "{\"id\":1,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n"},
           {R"({"cmd":"mdec_trace_clear","id":2})", "{\"id\":2,\"ok\":true}\n"}});
    // The trace was cleared just above, hence the total of 0 at the end of mdec_state. A
    // configuration path that is not set is printed as the text "(null)", so the field remains a
    // JSON string.
    shaped({{R"({"cmd":"mdec_state","id":3})", "{\"id\":3,\"ok\":true,\"command\":\"0x", "\"trace_total\":0}"},
            {R"({"cmd":"fmv_state","id":4})", "{\"id\":4,\"ok\":true,\"config_path\":\"(null)\"", "\"pad1\":\"0x"}});
}

TEST_F(Families, GpuAndGte) {
    // A negative frame counts as missing. Oversized counts are accepted, as for the frame dump and
    // the GTE ring, and a negative offset is raised to 0. The empty lists hold because these
    // requests find nothing recorded.
    exact({{R"({"cmd":"gpu_frame_dump","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"missing frame\"}\n"},
           {R"({"cmd":"gpu_frame_dump","id":1,"frame":-3})", "{\"id\":1,\"ok\":false,\"error\":\"missing frame\"}\n"},
           {R"({"cmd":"gpu_frame_dump","id":2,"frame":12345,"count":100000})",
            "{\"id\":2,\"ok\":true,\"frame\":12345,\"count\":0,\"max_words\":12,\"entries\":[]}\n"},
           {R"({"cmd":"capture_quads","id":3})", "{\"id\":3,\"ok\":true}\n"},
           {R"({"cmd":"get_quads","id":4})", "{\"id\":4,\"ok\":true,\"count\":0,\"quads\":[]}\n"},
           {R"({"cmd":"gte_ring_dump","id":5,"count":1000})",
            "{\"id\":5,\"ok\":true,\"total\":0,\"emitted\":0,\"entries\":[]}\n"},
           {R"({"cmd":"gte_intpl_dump","id":6,"offset":-4})",
            "{\"id\":6,\"ok\":true,\"total\":0,\"emitted\":0,\"offset\":0,\"entries\":[]}\n"},
           {R"({"cmd":"gte_frame_stats","id":7})", "{\"id\":7,\"ok\":true,\"emitted\":0,\"frames\":[]}\n"},
           {R"({"cmd":"gte_latch_dump","id":8})",
            "{\"id\":8,\"ok\":true,\"latch_total\":0,\"emitted\":0,\"entries\":[]}\n"}});
    CPUState* saved = debug_cpu_ptr;
    // gte_state reads the registers through this pointer, so null has to give an error reply. The
    // old pointer is put back at the end of the test.
    debug_cpu_ptr = nullptr;
    exact({{R"({"cmd":"gte_state","id":9})", "{\"id\":9,\"ok\":false,\"error\":\"no cpu\"}\n"}});
    debug_cpu_ptr = &g_psx_cpu;
    // Register 31 is the last control register. Its value directly before the closing bracket of
    // gte_ctrl shows that the list is complete and in order.
    g_psx_cpu.cop2_ctrl[31] = 0x80001000;
    shaped({{R"({"cmd":"gte_state","id":10})", "{\"id\":10,\"ok\":true,\"gte_exec\":0,\"gte_ctrl\":[",
             "\"0x80001000\"],\"gte_data\":["},
            {R"({"cmd":"gpu_opcodes","id":11})", "{\"id\":11,\"ok\":true,\"opcodes\":{", "}}\n"},
            {R"({"cmd":"gpu_ring_stats","id":12})", "{\"id\":12,\"ok\":true,\"total\":", "\"capacity\":1048576,"},
            {R"({"cmd":"a0_history","id":13})", "{\"id\":13,\"ok\":true,\"count\":", "\"uploads\":["},
            {R"({"cmd":"c0_history","id":14})", "{\"id\":14,\"ok\":true,\"count\":", "\"reads\":["}});
    debug_cpu_ptr = saved;
}

// Covers argument checks that differ from command to command: what counts as missing, how text is
// matched and how numbers are read. The order matters, since the turbo and dirty-break cases build
// on one another.
TEST_F(Families, SaveStatesTurboAndDirtyBreak) {
    // One text serves several refusals. Here it answers both a load from slot 12 and a save to
    // slot 40.
    const char* refused =
        "{\"id\":1,\"ok\":false,\"error\":\"savestate request refused (LLE run cannot load states; check slot / "
        "configuration / netplay host)\"}\n";
    // The operation is compared whole and with case, so "Save" and "saves" both fail. For turbo,
    // -1 counts as absent and lets `on` decide, while 5 is stored as 1. In dirty_break_range the
    // number 4096 is decimal, 0x1000, but the string "4096" is hexadecimal, 0x4096. Equal bounds
    // are an invalid range, and clearing keeps the bounds while turning the break off.
    exact({{R"({"cmd":"savestate","id":1,"op":"save"})", "{\"id\":1,\"ok\":false,\"error\":\"missing slot\"}\n"},
           {R"({"cmd":"savestate","id":1,"op":"save","slot":-1})", "{\"id\":1,\"ok\":false,\"error\":\"missing slot\"}\n"},
           {R"({"cmd":"savestate","id":1,"slot":3})", "{\"id\":1,\"ok\":false,\"error\":\"missing op\"}\n"},
           {R"({"cmd":"savestate","id":1,"slot":3,"op":"Save"})",
            "{\"id\":1,\"ok\":false,\"error\":\"op must be save|load\"}\n"},
           {R"({"cmd":"savestate","id":1,"slot":3,"op":"saves"})",
            "{\"id\":1,\"ok\":false,\"error\":\"op must be save|load\"}\n"},
           {R"({"cmd":"savestate","id":1,"slot":12,"op":"load"})", refused},
           {R"({"cmd":"savestate","id":1,"slot":40,"op":"save"})", refused},
           {R"({"cmd":"turbo","id":2})", "{\"id\":2,\"ok\":false,\"error\":\"missing enabled\"}\n"},
           {R"({"cmd":"turbo","id":2,"enabled":-1,"on":1})", "{\"id\":2,\"ok\":true,\"enabled\":1}\n"},
           {R"({"cmd":"turbo","id":2,"enabled":0})", "{\"id\":2,\"ok\":true,\"enabled\":0}\n"},
           {R"({"cmd":"turbo","id":2,"enabled":5})", "{\"id\":2,\"ok\":true,\"enabled\":1}\n"},
           {R"({"cmd":"turbo_state","id":3})", "{\"id\":3,\"ok\":true,\"enabled\":1}\n"},
           {R"({"cmd":"dirty_break_range","id":4,"hi":"10"})", "{\"id\":4,\"ok\":false,\"error\":\"missing lo\"}\n"},
           {R"({"cmd":"dirty_break_range","id":4,"lo":"10"})", "{\"id\":4,\"ok\":false,\"error\":\"missing hi\"}\n"},
           {R"({"cmd":"dirty_break_range","id":4,"lo":"10","hi":"10"})",
            "{\"id\":4,\"ok\":false,\"error\":\"invalid range\"}\n"},
           {R"({"cmd":"dirty_break_range","id":4,"lo":4096,"hi":"4096"})",
            "{\"id\":4,\"ok\":true,\"active\":true,\"lo\":\"0x00001000\",\"hi\":\"0x00004096\"}\n"},
           {R"({"cmd":"dirty_break_clear","id":5})", "{\"id\":5,\"ok\":true}\n"},
           {R"({"cmd":"dirty_break_state","id":6})",
            "{\"id\":6,\"ok\":true,\"active\":false,\"lo\":\"0x00001000\",\"hi\":\"0x00004096\",\"hits\":0,"
            "\"target\":\"0x00000000\",\"ra\":\"0x00000000\",\"a0\":\"0x00000000\",\"a1\":\"0x00000000\","
            "\"a2\":\"0x00000000\",\"a3\":\"0x00000000\",\"sp\":\"0x00000000\",\"frame\":0,\"paused\":false}\n"},
           {R"({"cmd":"continue","id":7})",
            "{\"id\":7,\"ok\":false,\"error\":\"continue is removed (pause is removed; nothing to resume)\"}\n"}});
    // These commands are still recognised but refused by name. Comparing the beginning alone
    // leaves the rest of each explanation free to differ.
    for (const char* cmd : {"pause", "step", "run_to_frame"}) {
        const std::string r = request(std::string("{\"cmd\":\"") + cmd + "\",\"id\":8}");
        EXPECT_EQ(r.rfind(std::string("{\"id\":8,\"ok\":false,\"error\":\"") + cmd + " is removed", 0), 0u) << r;
    }
    shaped({{R"({"cmd":"savestate_status","id":9})", "{\"id\":9,\"ok\":true,", "\"pending\":"}});
}

TEST_F(Families, SwitchesAndStatistics) {
    const int32_t saved = g_idle_skip_enabled;
    // Starting from 0 makes the two requests tell apart: an enable of 2 does not turn the skip on,
    // an enable of 1 does. The saved value returns below because the core reads this global too.
    g_idle_skip_enabled = 0;
    // Most of these are sent without a setting and answer with the current state. Where there is
    // nothing to report, as for latency and vk_perf, the reply is still ok and carries null.
    shaped({{R"({"cmd":"idle_skip","id":1,"enable":2})", "{\"id\":1,\"ok\":true,\"enabled\":0,", "\"last_quantum\":"},
            {R"({"cmd":"idle_skip","id":1,"enable":1})", "{\"id\":1,\"ok\":true,\"enabled\":1,", ""},
            {R"({"cmd":"kernel_bless","id":2})", "{\"id\":2,\"ok\":true,\"entries\":", "\"invalidations\":"},
            {R"({"cmd":"data_shards","id":3})", "{\"id\":3,\"ok\":true,\"enabled\"", ""},
            {R"({"cmd":"vsync_query_hle","id":4})", "{\"id\":4,\"ok\":true,\"enabled\"", "\"horizon_enabled\""},
            {R"({"cmd":"warm_cd_route","id":5})", "{\"id\":5,\"ok\":true,", ""},
            {R"({"cmd":"lockstep","id":6,"lo":5})", "{\"id\":6,\"ok\":true,\"lockstep\":", ""},
            {R"({"cmd":"lockstep_func","id":7})", "{\"id\":7,\"ok\":true,\"lockstep_func\":", ""},
            {R"({"cmd":"xprobe","id":8})", "{\"id\":8,\"ok\":true,\"xprobe\":{", ""},
            {R"({"cmd":"game_options","id":9})", "{\"id\":9,\"ok\":true,\"go\":{", ""},
            {R"({"cmd":"latency","id":10,"raw":1})", "{\"id\":10,\"ok\":true,\"summary\":null,\"frames\":[]}", ""},
            {R"({"cmd":"vk_perf","id":11})", "{\"id\":11,\"ok\":true,\"vk_perf\":null}", ""}});
    g_idle_skip_enabled = saved;
    // Here -1 is a real value and is echoed, unlike in commands where a negative number counts as
    // missing. Watch targets lose their segment bits, 0x80010000 becoming 0x00010000. The empty
    // list that follows replaces the two targets and adds a note, so an empty dump later is no
    // surprise.
    exact({{R"({"cmd":"xprobe_arm","id":12,"frame_trip":3,"stk_kb":-1})",
            "{\"id\":12,\"ok\":true,\"frame_trip\":3,\"stk_kb\":-1,\"warmup\":0}\n"},
           {R"({"cmd":"xprobe_watch","id":13,"targets":"0x80010000, 0x80020000"})",
            "{\"id\":13,\"ok\":true,\"count\":2,\"watching\":[\"0x00010000\",\"0x00020000\"]}\n"},
           {R"({"cmd":"xprobe_watch","id":14,"targets":""})",
            "{\"id\":14,\"ok\":true,\"count\":0,\"watching\":[],\"note\":\"no targets watched - the xprobe watched "
            "dump will be empty regardless of what the game calls; pass targets=0x... to watch\"}\n"}});
}

TEST_F(Families, GeometryAndWidescreen) {
    // The pgxp requests below change the tolerance for the whole process, so it is kept here and
    // restored at the end.
    const float tol = pgxp_tolerance();
    // -1 clears the margin override, so -2 is the first refused value. Flags are reduced to 0 or
    // 1, which is why tag_rects 5 comes back as 1. The backdrop margin is sent once with a value
    // and once without, where it reads back what was set. "onx" is not taken for "on", so the
    // census then asks for a range.
    exact({{R"({"cmd":"ws_margin","id":1,"value":-2})",
            "{\"id\":1,\"ok\":false,\"error\":\"missing value (>=0 to force, -1 to clear)\"}\n"},
           {R"({"cmd":"ws_hud_mode","id":2,"tag_rects":5})", "{\"id\":2,\"ok\":true,\"tag_rects\":1}\n"},
           {R"({"cmd":"ws_hud_mode","id":2})", "{\"id\":2,\"ok\":false,\"error\":\"missing tag_rects (0|1)\"}\n"},
           {R"({"cmd":"ws_aspect","id":3,"num":0,"den":3})",
            "{\"id\":3,\"ok\":false,\"error\":\"need num>0 den>0 (4 3 = squash off)\"}\n"},
           {R"({"cmd":"ws_aspect","id":3,"num":4,"den":3})", "{\"id\":3,\"ok\":true,\"num\":4,\"den\":3}\n"},
           {R"({"cmd":"ws_backdrop_margin","id":4,"m":0})", "{\"id\":4,\"ok\":true,\"margin\":0,\"mode\":\"off\"}\n"},
           {R"({"cmd":"ws_backdrop_margin","id":4})", "{\"id\":4,\"ok\":true,\"margin\":0,\"mode\":\"off\"}\n"},
           {R"({"cmd":"ws_aspect_cone_site","id":5})", "{\"id\":5,\"ok\":false,\"error\":\"missing address\"}\n"},
           {R"({"cmd":"ws_aspect_cone_site","id":5,"address":"80010000"})",
            "{\"id\":5,\"ok\":false,\"error\":\"aspect-cone site not configured\"}\n"},
           {R"({"cmd":"ws_census","id":6,"action":"onx"})",
            "{\"id\":6,\"ok\":false,\"error\":\"missing start/end (or action on|off)\"}\n"},
           {R"({"cmd":"ws_dome","id":7,"on":0})", "{\"id\":7,\"ok\":true,\"on\":0,\"num\":16,\"den\":9}\n"},
           // Without the host's native-wide setting the layer reports it off.
           {R"({"cmd":"ws_nw","id":8,"on":1})", "{\"id\":8,\"ok\":true,\"native_wide\":0,\"mode\":0,\"nw_extra\":0}\n"}});
    // The tolerance cases depend on their order. The string "0.25" sets it, "abc" is no number and
    // leaves 0.250 standing, and a plain 0.5 sets it again.
    shaped({{R"({"cmd":"ws_margin","id":8,"value":-1})", "{\"id\":8,\"ok\":true,\"override\":-1,", "\"active\":"},
            {R"({"cmd":"pgxp","id":9,"tolerance":"0.25"})", "{\"id\":9,\"ok\":true,", "\"tolerance\":0.250,"},
            {R"({"cmd":"pgxp","id":9,"tolerance":"abc"})", "{\"id\":9,\"ok\":true,", "\"tolerance\":0.250,"},
            {R"({"cmd":"pgxp","id":9,"tolerance":0.5})", "{\"id\":9,\"ok\":true,", "\"tolerance\":0.500,"},
            {R"({"cmd":"geom_correction","id":10})", "{\"id\":10,\"ok\":true,\"geometry_correction\":",
             "\"pgxp\":{\"enabled\":"},
            {R"({"cmd":"ws_far_threshold","id":11})", "{\"id\":11,\"ok\":true,\"threshold\":", "\"sz_n\":0,"},
            {R"({"cmd":"ws_dome_probe","id":12})", "{\"id\":12,\"ok\":true,\"n\":", "\"funcs\":["},
            {R"({"cmd":"ws_backdrop_ring","id":13})", "{\"id\":13,\"ok\":true,", "}\n"},
            {R"({"cmd":"ws_ui_groups","id":14})", "{\"id\":14,\"ok\":true,", "}\n"},
            {R"({"cmd":"ws_census","id":15,"action":"off"})", "{\"id\":15,\"ok\":true,\"on\":0,\"seq\":", ""}});
    pgxp_set_tolerance(tol);
}

// Checks that a requested name can reach just the dump folder. Files and links are laid out first,
// the requests run in sequence against them, and the checks afterwards look at what is on disk,
// since a reply alone would not show a stray write.
TEST_F(Families, FilesGoIntoTheDumpFolderAndNeverReplaceOne) {
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const char* refused = "{\"id\":1,\"ok\":false,\"error\":\"path refused (a relative name inside the dump folder is needed)\"}\n";
    // The program's own files sit in the working folder; a request names only dump files.
    { std::FILE* f = std::fopen("game.toml", "w"); std::fputs("[game]\n", f); std::fclose(f); }
    // Target of the linked folder below; it has to be still empty at the end.
    std::filesystem::create_directories("outside");
    std::filesystem::create_directories("debug_dumps");
    // A relative link is resolved from the folder that holds it, so "../outside" is the directory
    // just created beside debug_dumps. The second link leads to the program's own game.toml in the
    // same way.
    std::filesystem::create_symlink("../outside", "debug_dumps/linked");
    std::filesystem::create_symlink("../game.toml", "debug_dumps/card.mcd");
    // "C:x.png" has no slash but names a drive on Windows, so it is refused like the absolute
    // path. Ids 2 and 3 both use the default name: the first creates the file, the second finds it
    // there and is refused. "game.toml" is allowed because it becomes a new file inside
    // debug_dumps.
    exact({{R"({"cmd":"dump_buffer","id":1,"path":"../x.png"})", refused},
           {R"({"cmd":"dump_buffer","id":1,"path":"/x.png"})", refused},
           {R"({"cmd":"dump_buffer","id":1,"path":"C:x.png"})", refused},
           {R"({"cmd":"dump_buffer","id":2,"y":300})", "{\"id\":2,\"ok\":true,\"path\":\"debug_dumps/psx_buffer.png\",\"y\":300}\n"},
           {R"({"cmd":"dump_buffer","id":3})",
            "{\"id\":3,\"ok\":false,\"error\":\"file exists (debug files never replace one)\"}\n"},
           {R"({"cmd":"dump_buffer","id":4,"path":"game.toml"})",
            "{\"id\":4,\"ok\":true,\"path\":\"debug_dumps/game.toml\",\"y\":0}\n"},
           // Names with quotes and line feeds come back escaped, as one line of valid JSON.
           {R"({"cmd":"dump_buffer","id":5,"path":"sub/a\"b\nc.png"})",
            "{\"id\":5,\"ok\":true,\"path\":\"debug_dumps/sub/a\\\"b\\u000Ac.png\",\"y\":0}\n"},
           // No link is followed: not a linked folder, not a link in the file's place.
           {R"({"cmd":"dump_buffer","id":6,"path":"linked/x.png"})", "{\"id\":6,\"ok\":false,\"error\":\"cannot open file\"}\n"},
           {R"({"cmd":"dump_buffer","id":7,"path":"card.mcd"})",
            "{\"id\":7,\"ok\":false,\"error\":\"file exists (debug files never replace one)\"}\n"},
           {R"({"cmd":"present_shot_seq","id":8})", "{\"id\":8,\"ok\":true,\"seq\":0,\"wrote\":0}\n"},
           {R"({"cmd":"present_shot","id":9})",
            "{\"id\":9,\"ok\":false,\"error\":\"present_shot unavailable (headless, or the Vulkan backend which has "
            "no present readback)\"}\n"},
           {R"({"cmd":"wide_shot","id":10})",
            "{\"id\":10,\"ok\":false,\"error\":\"active backend has no wide compositor\"}\n"}});
    EXPECT_GT(std::filesystem::file_size("debug_dumps/psx_buffer.png"), 0u);
    std::ifstream toml("game.toml");
    // Two requests could have overwritten this file, the one naming game.toml and the one through
    // the card.mcd link. Its old content shows that neither did.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(toml), {}), "[game]\n");
    EXPECT_TRUE(std::filesystem::is_empty("outside"));
    EXPECT_FALSE(std::filesystem::exists("x.png"));
    // A machine fresh from power-on has its display off.
    exact({{R"({"cmd":"screenshot_file","id":11})", "{\"id\":11,\"ok\":false,\"error\":\"display disabled\"}\n"},
           {R"({"cmd":"screenshot","id":12})", "{\"id\":12,\"ok\":false,\"error\":\"display disabled\"}\n"},
           {R"({"cmd":"screenshot_hires","id":13})", "{\"id\":13,\"ok\":false,\"error\":\"display disabled\"}\n"}});
    // The refusal comes before a file is created, so no empty screenshot is left to block the name
    // for a later request.
    EXPECT_FALSE(std::filesystem::exists("debug_dumps/psx_screenshot.png"));
    std::filesystem::current_path(cwd);
}

TEST_F(Families, ThreadContextRingAndInactiveTraces) {
    const uint64_t saved = g_thread_ctx_ring_seq;
    // Writes 300 records into 256 slots, as a wrapped ring would hold them: slots 0 to 43 end up
    // with sequences 256 to 299, and the others keep 44 to 255. Setting the sequence to 300
    // afterwards makes them visible to the command.
    for (uint32_t i = 0; i < 300; ++i) {
        PsxThreadCtxRecord& r = g_thread_ctx_ring[i % 256];
        r = PsxThreadCtxRecord{};
        r.seq = i;
        r.kind = uint8_t(i & 1);
        r.tcb = 0x80001000 + i;
    }
    g_thread_ctx_ring_seq = 300;
    // A count of 0 gives an empty list but still reports the true total and the 256 available. The
    // window commands insist on byte_seq, and they answer for a trace without records with an
    // empty list, not an error.
    exact({{R"({"cmd":"thread_ctx_ring","id":1,"count":0})",
            "{\"id\":1,\"ok\":true,\"total\":300,\"available\":256,\"entries\":[]}\n\n"},
           {R"({"cmd":"restore_trace_window","id":2})", "{\"id\":2,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
           {R"({"cmd":"restore_trace_window","id":3,"byte_seq":7})",
            "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":7,\"entries\":[],\"emitted\":0}\n"},
           {R"({"cmd":"sreg_trace_stats","id":4})",
            "{\"id\":4,\"ok\":true,\"total\":0,\"available\":0,\"capacity\":262144}\n"},
           {R"({"cmd":"probe_trace","id":5})", "{\"id\":5,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
           {R"({"cmd":"sio_ctrl_reg_window","id":6,"byte_seq":2})",
            "{\"id\":6,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":2,\"entries\":[\n],\"emitted\":0}\n\n"},
           {R"({"cmd":"probe_clear","id":7})", "{\"id\":7,\"ok\":true}\n"}});
    const std::string r = request(R"({"cmd":"thread_ctx_ring","id":8,"count":256})");
    // The text `"entries":[` is 11 characters long, so this requires the first entry to be
    // sequence 44, the oldest kept: 300 - 256.
    EXPECT_EQ(r.find("{\"seq\":44,"), r.find("\"entries\":[") + 11) << r.substr(0, 200);
    // Record 299 has an odd kind, shown as "restore", and its tcb is 0x80001000 + 299 =
    // 0x8000112B.
    EXPECT_NE(r.find("{\"seq\":299,\"frame\":0,\"op\":\"restore\",\"tcb\":\"0x8000112B\""), std::string::npos);
    g_thread_ctx_ring_seq = saved;
}

TEST_F(Families, ExecutionProfile) {
    // Feeds the static table directly, so the sample counts are known: one for 0x80010000, two for
    // 0x80020000 and three for 0x80030000.
    for (uint32_t a : {0x80010000u, 0x80020000u, 0x80020000u, 0x80030000u, 0x80030000u, 0x80030000u, 0u})
        kv::debug::phot_add_to(kv::debug::g_phot_static, a);
    // With `top` at 2, the two most sampled addresses are listed and 0x80010000, with its single
    // sample, must be left out.
    const std::string hot = request(R"({"cmd":"phase_hot","id":1,"set":"static","top":2})");
    EXPECT_EQ(hot.rfind("{\"id\":1,\"ok\":true,\"set\":\"static\",\"phase_samples_total\":", 0), 0u) << hot;
    EXPECT_NE(hot.find("\"top\":[{\"addr\":\"0x80030000\",\"samples\":3,"), std::string::npos) << hot;
    EXPECT_NE(hot.find("{\"addr\":\"0x80020000\",\"samples\":2,"), std::string::npos) << hot;
    EXPECT_EQ(hot.find("0x80010000"), std::string::npos) << hot;
    // Without a set, phase_hot reports "native", which has received nothing here; the samples
    // above went to the static set. A window of 99 seconds is cut to 62.
    shaped({{R"({"cmd":"phase_hot","id":2})", "{\"id\":2,\"ok\":true,\"set\":\"native\",", "\"top\":[]}"},
            {R"({"cmd":"phase_profile","id":3,"window":99})", "{\"id\":3,\"ok\":true,\"window_s\":62,\"samples\":",
             "\"interp_total\":"},
            {R"({"cmd":"stack_profile","id":4})", "{\"id\":4,\"ok\":true,\"sp\":null}", ""}});
    // Empty rings and profiles still answer ok. ce_profile wraps the call-entry profile in an
    // object named "ce", where 4294967295 is the largest 32-bit value.
    exact({{R"({"cmd":"starv_ring","id":5})", "{\"id\":5,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}\n"},
           {R"({"cmd":"ce_profile","id":6})",
            "{\"id\":6,\"ok\":true,\"ce\":{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":"
            "{\"frame\":0,\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}}\n"}});
}

// Works on a table of its own, without the server. An address may sit in one of 16 slots from its
// starting point, so 16 colliding addresses fit and the next one is counted as a drop.
TEST(PhaseSampler, CountsSamplesPerSecondAndDropsWhenTheProbesAreFull) {
    kv::debug::HotTable t{};
    // Addresses 4,096 x 4 bytes apart share the first slot they probe; the 17th finds no room.
    for (uint32_t i = 0; i < 17; ++i) kv::debug::phot_add_to(t, 0x1000u + i * 4096u * 4u);
    EXPECT_EQ(t.drops, 1u);
    // This address already has a slot, so it is found and counted although its neighbourhood is
    // full. The sum is 16 first samples plus this one, 17, and the dropped sample is not in it.
    kv::debug::phot_add_to(t, 0x1000u);
    uint64_t counted = 0;
    for (uint64_t c : t.cnt) counted += c;
    EXPECT_EQ(counted, 17u);
}

// Complements the empty-ring cases with real entries, to check their order, the effect of a count
// and the state recorded before and after a write.
TEST_F(Families, RingsWithEntries) {
    // Two DICR writes through the bus: the DMA trace keeps them, oldest first.
    request(R"({"cmd":"dma_trace_clear","id":1})");
    // The first write sets a bit and the second clears it, so the second entry has different
    // values before and after. The test writes between requests, when no helper thread is running.
    psx_write_word(0x1F8010F4, 0x00800000);
    psx_write_word(0x1F8010F4, 0x00000000);
    // A count of 1 selects the newest entry, sequence 1, while `oldest` still names 0 as the first
    // one held.
    const std::string r = request(R"({"cmd":"dma_trace_dump","id":2,"count":1})");
    EXPECT_EQ(r.rfind("{\"id\":2,\"ok\":true,\"total\":2,\"oldest\":0,\"entries\":[{\"seq\":1,", 0), 0u) << r;
    // A write to DICR concerns no single channel, so the entry carries channel -1.
    EXPECT_NE(r.find("\"kind\":\"write\",\"ch\":-1,"), std::string::npos) << r;
    EXPECT_NE(r.find("\"dicr_before\":\"0x00800000\",\"dicr_after\":\"0x00000000\""), std::string::npos) << r;
    // The closing text is 16 characters long with its line feed, so this compares the exact end of
    // the reply.
    EXPECT_EQ(r.substr(r.size() - 16), "}],\"emitted\":1}\n");
    // Without a count both entries come back, and comparing their positions checks that the older
    // one is printed first.
    const std::string both = request(R"({"cmd":"dma_trace_dump","id":3})");
    EXPECT_LT(both.find("{\"seq\":0,"), both.find("{\"seq\":1,"));
    EXPECT_NE(both.find("\"emitted\":2}"), std::string::npos);
}

}  // namespace
