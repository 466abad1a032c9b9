// The debug server of the running program: every command name of the protocol is answered,
// files a command writes stay in the dump folder, a debug port that cannot be served ends the
// start, and the automatic movie skip mutes the sound over the demo's movie.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/demo/program_run.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace {

using demo_test::ProgramRun;
using demo_test::RunOptions;
using demo_test::run_program;

const std::string kDiscs = KV_EXIT_DISC_DIR;

// The protocol's 298 command names, in the order of its table.
const char* const kCommandNames[] = {
    "phase_profile", "starv_ring", "data_shards", "vsync_query_hle", "warm_cd_route", "phase_hot", "idle_skip",
    "lockstep", "lockstep_func", "ping", "xlate", "parity_dump", "parity_ctl", "devtrace_dump", "devtrace_ctl",
    "latency", "vk_perf", "game_options", "stack_profile", "xprobe", "xprobe_arm", "xprobe_watch", "ce_profile",
    "frame", "frame_fingerprint", "record_frame", "record_frame_dump", "record_reads_dump", "get_registers",
    "read_ram", "dump_ram", "write_ram", "gpu_state", "geom_correction", "pgxp", "ws_aspect_cone_site", "ws_margin",
    "ws_hud_mode", "kernel_bless", "ws_aspect", "ws_nw", "scanline", "ws_backdrop_ring", "ws_ui_groups",
    "ws_backdrop_margin", "ws_backdrop_stretch", "ws_dbg_stretch", "ws_far_threshold", "ws_dome", "ws_dome_probe",
    "ws_census", "vrkq_freshfix", "mem_words", "vram_peek", "gl_coh_ring", "gl_present_ring", "present_ring",
    "frame_perf", "gl_ws_ablate", "gl_interp", "gl_wide_fast", "synth_recurse", "gl_fbo_peek", "gl_vram_diff",
    "irq_state", "vblank_rate", "cycles_to_next_event", "timers_state", "cdrom_state", "cdrom_sector_dump",
    "cdrom_sector_history", "cdrom_sector_history_clear", "cdrom_command_history", "cdrom_command_history_clear",
    "cdrom_trace_dump", "cdrom_trace_clear", "dma_state", "dma_trace_dump", "dma_trace_clear", "dma_cdrom_history",
    "sio_state", "mc_status", "spu_status", "spu_voices", "spu_ram", "spu_events", "spu_events_reset", "audio_stats",
    "audio_wav", "audio_events", "card_buffer_dump", "sio_arm_audit", "sio_burst_stats", "pace_state", "chain_trace",
    "sio_trace", "sio_trace_window", "sio_pc_trace", "sio_pc_window", "sio_ctrl_reg_trace", "sio_ctrl_reg_window",
    "sio_ctrl_reg_clear", "restore_trace", "restore_trace_window", "restore_trace_clear", "thread_trace",
    "thread_trace_clear", "thread_ctx_ring", "sreg_trace_dump", "sreg_trace_find", "sreg_trace_stats",
    "sreg_trace_clear", "probe_trace", "probe_clear", "dirty_ram_stats", "dirty_ram_unsupported", "dirty_block_log",
    "dirty_flow_log", "dirty_insn_log", "dirty_insn_dump_file", "dirty_block_dump_file", "fntrace_arm",
    "fntrace_arm_clear", "fntrace_armed", "fntrace_clear", "fntrace_dump", "unknown_dispatch_log", "bioscall_dump",
    "bios_info", "hle_dump", "card_trace_dump", "card_txn_dump", "card_read_summary", "card_read_summary_reset",
    "card_data_writes", "card_data_writes_reset", "sio_irq_dump", "sio_irq_window", "evcb_snapshot",
    "evcb_walk_dump", "evcb_walk_stats", "imask_trace", "card_handoff", "watch", "unwatch", "wtrace_arm",
    "wtrace_disarm", "wtrace_disarm_all", "wtrace_reset", "wtrace_ranges", "wtrace_dump", "cdrom_timing_dump",
    "wtrace_stats", "wtrace_boot_dump", "wtrace_boot_summary", "wtrace_boot_stats", "wtrace_boot_reset",
    "wtrace_all_dump", "wtrace_all_stats", "wtrace_all_reset", "wtrace_trans_dump", "wtrace_trans_stats",
    "wtrace_trans_reset", "call_focus_dump", "call_focus_stats", "call_focus_reset", "wtrace_range", "wtrace_add",
    "wtrace_del", "wtrace_clear", "freeze_check", "d44_ring", "irqctx_ring", "sp_ring", "disp_ring", "cyc_watch",
    "cyc_watch_dump", "cyc_watch_clear", "pc_probe_arm", "pc_probe_dump", "pc_probe_clear", "mmio_dump",
    "mmio_clear", "capture_freeze", "rtrace_dump", "rtrace_clear", "rtrace_arm", "rtrace_ranges", "rtrace_stats",
    "gp1_dump", "mdec_state", "mdec_trace", "fmv_state", "mdec_trace_clear", "set_input", "press", "pad_status",
    "clear_input", "input_route_clear", "input_route_append", "input_route_start", "input_route_stop",
    "input_route_status", "savestate", "savestate_status", "turbo", "turbo_state", "pause", "continue", "step",
    "run_to_frame", "dirty_break_range", "dirty_break_clear", "dirty_break_state", "history", "get_frame",
    "frame_range", "frame_timeseries", "first_failure", "read_frame_ram", "set_snapshot", "get_snapshots",
    "screenshot", "screenshot_file", "screenshot_hires", "present_shot", "present_shot_seq", "display_ring_get",
    "display_ring_aux", "display_ring_stats", "dump_buffer", "wide_full", "wide_shot", "gpu_opcodes",
    "gpu_ring_stats", "gpu_frame_dump", "a0_history", "c0_history", "capture_quads", "get_quads", "gte_state",
    "gte_ring_dump", "gte_intpl_dump", "gte_frame_stats", "gte_latch_dump", "quit", "dispatch_stats",
    "dispatch_check", "dispatch_tail", "card_mgr_trace", "card_mgr_clear", "fn_filter", "fn_disable", "fn_clear",
    "fn_stats", "fn_entry_dump", "fn_entry_tail", "fn_exit_dump", "overlay_dump", "cd_read_log",
    "overlay_loader_status", "overlay_candidates", "overlay_native_ring", "overlay_irq_suppress_on",
    "overlay_irq_suppress_off", "overlay_irq_ratelimit", "overlay_native_event_granularity", "event_ring_dump",
    "event_ring_tail", "event_ring_clear", "overlay_diff_on", "overlay_diff_off", "overlay_shadow_dump",
    "overlay_shadow_detail", "overlay_fp_dump", "dirty_insn_gate", "insn_freeze", "insn_freeze_status",
    "insn_freeze_target", "s3_smear_watch", "callret_watch", "insn_freeze_snapshot", "ra_load_watch",
    "overlay_native_on", "overlay_native_off", "overlay_native_block", "overlay_cps_probe", "overlay_capture_dump",
    "cdrom_instant_rate", "cd_overwrite", "cdrom_bursts", "cdrom_timing", "turbo_loads", "turbo_audio_sink",
    "load_transitions", "autocompile_status", "autocompile_run", "overlay_rescan",
};

// A loopback socket listening on a port the system picks; the port in `*port`.
int listener(int* port) {
    // The port field is left at zero by the value initialisation, which makes bind choose a free
    // port. getsockname then overwrites the same struct with the address really bound, and only
    // from there can the number be read, in network byte order. Any failing call gives -1 and
    // leaves `*port` as it was, so callers check the result before they use the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    // The caller owns the open socket, and what it does with it decides the test: closed before
    // the run, the number is free for the program's own server; kept open, the port stays
    // occupied.
    return fd;
}

// One request line; everything the server sends until it closes.
std::string ask(int port, const std::string& line) { return loopback_exchange(port, line + "\n", 20000); }

// Sends every name in the table except quit to one running program, sorts the replies that break a
// rule into three lists, and judges the lists only after the program has ended, so one bad command
// does not hide the others.
TEST(DebugProgram, EveryCommandNameIsAnswered) {
    // A set drops duplicates, so a name entered twice in place of another leaves 297 and fails
    // here, before a program is started.
    ASSERT_EQ(std::set<std::string>(std::begin(kCommandNames), std::end(kCommandNames)).size(), 298u);
    TempDir dir;
    // A file of the working folder that a command's default name would have replaced.
    dir.write("psx_screenshot.png", "keep");
    int port = 0;
    // Borrows a port number from the system: the socket is closed again at once, because the
    // program has to bind that same number itself through --debug-port.
    const int held = listener(&port);
    ASSERT_GE(held, 0);
    ::close(held);
    // Names whose reply contains "unknown command", names with no reply at all, and names whose
    // reply does not begin with the expected id. A reply can land in both the first and the last
    // list, since the two are tested separately.
    std::vector<std::string> unknown, silent, odd;
    RunOptions opt;
    opt.stop_after = "debug server LISTENING";
    // The callback captures by reference, so the port and the lists have to outlive the run; they
    // do, as run_program is called in this same scope.
    opt.while_running = [&] {
        int id = 0;
        for (const char* name : kCommandNames) {
            // quit would end the program with most of the table still to ask, so it is left out
            // here and sent once after the loop. Being skipped before the increment, it uses up no
            // id.
            if (std::string(name) == "quit") continue;
            // Ids count up from 1 with each name sent, so a reply can be matched to its own
            // request: phase_profile goes out with id 1 and ping, the tenth name, with id 10.
            const std::string reply = ask(port, "{\"cmd\":\"" + std::string(name) + "\",\"id\":" + std::to_string(++id) + "}");
            if (reply.find("unknown command") != std::string::npos) unknown.push_back(name);
            // An empty reply is caught first, so a silent command is not listed as odd as well.
            // For the rest, rfind with position 0 is a prefix test, and the comma belongs to the
            // prefix: without it a reply with id 12 would pass for id 1. The ping sent with id 10
            // has to come back starting with {"id":0, instead.
            if (reply.empty()) silent.push_back(name);
            // The JSON ping is the liveness probe, answered by the I/O thread with id 0.
            else if (reply.rfind("{\"id\":" + std::to_string(std::string(name) == "ping" ? 0 : id) + ",", 0) != 0)
                odd.push_back(name + (": " + reply.substr(0, 80)));
        }
        // Ends the program from inside, now that all other names have been asked. The reply is not
        // looked at; the exit status checked below shows how the program ended.
        ask(port, "{\"cmd\":\"quit\",\"id\":999}");
    };
    const ProgramRun r = run_program({"--disc", kDiscs + "/endless.cue", "--debug-port", std::to_string(port)}, dir.path(), opt);
    ASSERT_TRUE(r.signalled) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // This list would also be empty if no request had been sent. The check on the silent names
    // closes that gap, because it wants exactly one entry, which only a completed pass over the
    // table can supply.
    EXPECT_TRUE(unknown.empty()) << ::testing::PrintToString(unknown);
    // The one placeholder row closes the connection without a reply line.
    EXPECT_EQ(silent, std::vector<std::string>{"synth_recurse"});
    EXPECT_TRUE(odd.empty()) << ::testing::PrintToString(odd);
    EXPECT_EQ(TempDir::read(dir.path() / "psx_screenshot.png"), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "debug_dumps"));
}

// Here the listening socket stays open for the whole run and is closed only afterwards, so the
// program finds its debug port taken when it tries to listen.
TEST(DebugProgram, ABusyDebugPortEndsTheStart) {
    TempDir dir;
    int port = 0;
    const int held = listener(&port);
    ASSERT_GE(held, 0);
    const ProgramRun r = run_program({"--disc", kDiscs + "/endless.cue", "--debug-port", std::to_string(port)}, dir.path());
    ::close(held);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("the debug server cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.err;
    // The line announcing execution must be absent: a failing exit status alone would also fit a
    // program that started the game first and gave up later.
    EXPECT_EQ(r.out.find("kelvaroth runtime: executing from PC="), std::string::npos);
}

// The number after "key": in a reply, or -1.
long long reply_number(const std::string& reply, const std::string& key) {
    // The quotes and the colon are part of the search, so "mutes" does not match inside a longer
    // key. The added 3 steps over those same characters: in {"mutes":12} the match is at 1, and 1
    // + 5 + 3 = 9 is the index of the 1, giving 12. atoll stops at the first character that is no
    // digit and gives 0 for a value that is not a number.
    const size_t at = reply.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atoll(reply.c_str() + at + key.size() + 3);
}

// Runs the same disc with the skip off and on, so the mute count is shown to follow the setting
// and not merely the movie.
TEST(DebugProgram, TheMovieSkipMutesTheSoundOverTheMovie) {
    struct Case {
        const char* skip;
        bool mutes;
    } cases[] = {{"0", false}, {"1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        // Folder and port are made anew in each pass, so the second run starts without the files
        // of the first.
        TempDir dir;
        int port = 0;
        const int held = listener(&port);
        ASSERT_GE(held, 0);
        ::close(held);
        // Declared outside the callback because the replies are examined after the program has
        // gone. They stay empty if the callback does not run, and reply_number then gives -1,
        // which fails the checks below.
        std::string fmv, audio;
        RunOptions opt;
        opt.env = {{"KV_TEST_SKIP_FMV", c.skip}};
        // The CD-DA track follows the movie: every skipped frame is behind us by then. The long
        // demo plays on for seconds after it, so the program is still there to answer; the short
        // one ends a few frames later and could exit before a loaded machine sent the requests.
        opt.stop_after = "demo: CD-DA playing track 2";
        // Both questions come before quit, since the program has to be alive to answer them.
        opt.while_running = [&] {
            fmv = ask(port, "{\"cmd\":\"fmv_state\",\"id\":1}");
            audio = ask(port, "{\"cmd\":\"audio_stats\",\"id\":2}");
            ask(port, "{\"cmd\":\"quit\",\"id\":3}");
        };
        const ProgramRun r =
            run_program({"--disc", KV_DEMO_LONG_CUE, "--debug-port", std::to_string(port)}, dir.path(), opt);
        ASSERT_TRUE(r.signalled) << r.out << r.err;
        EXPECT_EQ(reply_number(fmv, "auto_skip_fmv"), c.mutes ? 1 : 0) << fmv;
        // Expected in both cases: the movie must really have been decoded, otherwise a mute count
        // of 0 with the skip off would prove nothing.
        EXPECT_GT(reply_number(fmv, "mdec_decode_count"), 0) << fmv;
        if (c.mutes) {
            EXPECT_GE(reply_number(audio, "mutes"), 1) << audio;
            EXPECT_NE(r.out.find("kelvaroth: mod enabled automatic FMV skipping"), std::string::npos) << r.out;
        } else {
            // A missing key reads as -1, so this asks for a reported count of exactly 0 and not
            // just for the absence of mutes.
            EXPECT_EQ(reply_number(audio, "mutes"), 0) << audio;
        }
    }
}

}  // namespace
