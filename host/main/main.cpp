// The program's entry: start-up phases in their fixed order, the BIOS and disc choice, then
// the emulation session and its exit path.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "config/game_config.h"
#include "config/switches.h"
#include "host/bios_disc.h"
#include "host/cmdline.h"
#include "host/crash_report.h"
#include "host/frontend.h"
#include "host/launcher_adapter.h"
#include "host/launcher_handoff.h"
#include "host/mods_host.h"
#include "host/netplay_host.h"
#include "host/netplay_lan.h"
#include "host/netplay_lobby.h"
#include "host/pad_script.h"
#include "overlays/codegen_host/codegen_host.h"
#include "overlays/codegen_host/codegen_jobs.h"
#include "overlays/compile/worker.h"
#include "host/session.h"
#include "host/startup_config.h"
#include "mods/text_xlate/text_xlate.h"

namespace fs = std::filesystem;

namespace {

char s_stdout_buf[512];
char s_stderr_buf[512];
CPUState s_cpu;  // the one guest CPU context, alive for the whole process

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, s_stdout_buf, _IOLBF, sizeof s_stdout_buf);
    std::setvbuf(stderr, s_stderr_buf, _IOLBF, sizeof s_stderr_buf);
    kv::switches_read_environment();
    kv::host::boot_timing_mark("host:main_enter");
    psx_game_codegen_forward_if_built(argc, argv);

    psx_crash_trace_install_handlers();
    kv::host::boot_timing_mark("host:crash_handlers");

    const char* argv0 = argc > 0 ? argv[0] : "";
    kv::host::StartupOptions opts;
    kv::host::parse_command_line(argc, argv, opts, stderr);
    if (opts.help) {
        kv::host::print_usage(stdout, argv0);
        return 0;
    }
    kv::host::netplay_configure(opts);
    if (!kv::host::pad_scripts_load()) return 1;
    kv::host::g_dump_frame_path = opts.dump_frame;
    kv::host::apply_headless_env(opts);
    if (!g_headless && !kv::host::display_available()) {
        g_headless = true;
        opts.headless = true;
        std::printf("kelvaroth: no display found; running headless (the program runs once to its end)\n");
    }
    // From here on a problem the user must act on is also shown in a box.
    host_message_boxes_enable(!g_headless);

    const fs::path game_path = kv::host::locate_game_description(opts, argv0);
    static std::string s_active_config;
    s_active_config = game_path.string();
    if (!game_path.empty()) g_active_config_path = s_active_config.c_str();

    kv::host::StartupState st;
    if (!game_path.empty()) {
        try {
            const KelvarothV4::GameConfig g = KelvarothV4::load_game_config(game_path);
            st.game_path = game_path;
            kv::host::apply_game_description(g, st);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kelvaroth: failed to load --game %s: %s\n", game_path.c_str(), e.what());
            return 1;
        }
    }
    kv::host::boot_timing_mark("host:game_config_done");
    if (!st.game_name.empty()) s_picker_game_name = st.game_name;
    psx_host_soft_exit_poll();

    const fs::path exe_dir = exe_dir_from_argv(argv0);
    kv::host::apply_settings_file(exe_dir / "settings.toml", opts, st);
    kv::host::apply_ownership_clamps(st);
    kv::host::apply_environment_overrides();
    if (!kv::host::apply_memcard_dir_option(opts, exe_dir, st)) return 1;
    kv::host::load_game_options_for(st);
    kv::host::mods_startup(exe_dir, st);
    // In-game text translation: the tables under "translations" beside the program.
    text_xlate_init(exe_dir.string().c_str(), st.language.c_str());
    kv::host::boot_timing_mark("host:pre_overlay_worker");
    // The code-generation host's jobs (the toolchain pack) work in the program's folder.
    kv::ovl::codegen_host_configure(exe_dir.string());
    if (!opts.setup_job.empty()) return codegen_host_run_job_from_command_line(opts.setup_job.c_str(), opts.disc_path.c_str());
    // The overlay worker sets the overlay machinery up beside the rest of the start-up.
    kv::ovl::OverlayWorker overlay_worker;
    if (st.overlay_cache) {
        kv::ovl::OverlayWorkerConfig w;
        w.program_dir = exe_dir;
        w.project_root = st.project_root.empty() ? exe_dir : st.project_root;
        w.game_id = st.game_id;
        w.codegen_hash = st.codegen_hash;
        w.native_block = st.overlay_native_block;
        w.backend = st.overlay_backend;
        w.gcc_cmd = st.overlay_autocompile_cmd;
        w.tcc_cmd = st.overlay_autocompile_cmd_tcc;
        w.capture_history = st.overlay_capture_history;
        w.persist_dir = st.overlay_capture_persist_dir;
        w.game_toml = g_active_config_path;
        overlay_worker.start(std::move(w));
    }
    psx_host_soft_exit_poll();

    // A retail BIOS found near the program is remembered when nothing usable was chosen.
    if (!fs::exists(sidecar_cfg_path(argv0, "bios.cfg")) &&
        !(opts.bios_explicit && !resolve_bios_path(opts.bios_path, argv0).empty())) {
        if (const fs::path found = discover_retail_bios_near(argv0); !found.empty()) {
            write_cached_path(argv0, "bios.cfg", found.string());
            std::printf("kelvaroth: setup adopted retail BIOS %s\n", found.c_str());
        }
    }

    // The launcher's checks over the host's own BIOS, disc and card code. Without a launcher
    // window their verdicts are reported here and the run goes straight to the machine.
    {
        kv::host::LauncherGameFacts facts;
        facts.argv0 = argv0;
        facts.expected_serial = st.expected_serial;
        facts.has_crc = st.has_expected_crc;
        facts.expected_crc = st.expected_crc;
        facts.players = int(st.players);
        facts.netplay_expect = g_netplay_disc_expect;
        kv::host::launcher_adapter_set_game(facts);
        qe_rui_set_sidecar_paths(argv0);
    }

    // Command-line choices that win over every file setting.
    if (opts.renderer >= 0) g_video_renderer = opts.renderer;
    kv::host::frontend_set_renderer_from_command_line(opts.renderer >= 0);
    if (opts.has_window_title) st.window_title = opts.window_title;
    if (opts.debug_port > 0) st.debug_port = opts.debug_port;
    if (opts.has_memcard_dir) {
        st.memcard_dir = (kv::host::is_absolute_path_text(opts.memcard_dir) ? fs::path(opts.memcard_dir)
                                                                            : exe_dir / opts.memcard_dir)
                             .lexically_normal();
        st.card1.clear();
        st.card2.clear();
    }

    // The launcher window, unless skipped: the user's choices become this run's settings.
    if (const int status = kv::host::run_launcher_handoff(opts, st, argv0, exe_dir); status >= 0) {
        try {
            overlay_worker.join();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kelvaroth: overlay cache init failed: %s\n", e.what());
            return 1;
        }
        return status;
    }

    std::string bios = kv::host::choose_bios(opts, argv0);
    if (bios.empty()) return 1;
    fs::path disc;
    if (!kv::host::choose_disc(opts, st, argv0, disc)) return 1;
    kv::host::report_launcher_checks(bios, disc, st);
    kv::host::netplay_lobby_set_game(st.game_name, int(st.players), exe_dir / "settings.toml");
    if (!kv::host::lobby_script_run()) return 1;
    if (const int lan = kv::host::lan_script_run(); lan != 0) return lan == 2 ? 0 : 1;
    if (kv::host::g_netplay_config.enabled && !kv::host::netplay_disc_acceptable(disc, st.expected_serial)) return 1;
    psx_host_soft_exit_poll();

    try {
        overlay_worker.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvaroth: overlay set-up failed: %s\n", e.what());
        return 1;
    }

    // A run in a window goes on until the window is closed: the title plays on, and a program
    // that still ends by itself is started again in the same window. Headless, or at an
    // explicit frame limit, it runs once.
    for (;;) {
        // Every session commits the selection for its disc; the first also activates the
        // plan's plug-ins.
        fs::path mount;
        if (!kv::host::mods_commit(disc, st, mount)) {
            kv::host::frontend_destroy();
            return 1;
        }
        const int status = kv::host::run_session(bios, mount, st, s_cpu);
        if (status == kv::host::kSessionBackToLobby) {
            // The launcher again, in the lobby the match came from; its choice starts the next
            // session in this process.
            kv::host::netplay_lobby_after_match(kv::host::g_netplay_lobby_session);
            if (const int end = kv::host::run_launcher_handoff(opts, st, argv0, exe_dir, true); end >= 0) {
                const int cards = shutdown_runtime();
                return end != 0 ? end : cards;
            }
            if (!kv::host::choose_rematch_session_bios(opts, argv0)) return 1;
            bios = kv::host::choose_bios(opts, argv0);
            if (bios.empty()) return 1;
            if (!kv::host::choose_disc(opts, st, argv0, disc)) return 1;
            if (kv::host::g_netplay_config.enabled && !kv::host::netplay_disc_acceptable(disc, st.expected_serial))
                return 1;
            kv::host::apply_netplay_local_viewport_aspect(kv::host::g_netplay_config.enabled);
            std::printf("kelvaroth: rematch from lobby (netplay=%d)\n", kv::host::g_netplay_config.enabled ? 1 : 0);
            continue;
        }
        if (status != 0 || g_headless || kv::host::g_netplay_config.enabled || !sdl_window ||
            psx_host_soft_exit_pending() || kv::host::g_frame_limit_reached) {
            kv::host::frontend_destroy();
            // A memory-card save lost in any session makes the run a failure.
            const int cards = save_cards_before_exit();
            return status != 0 ? status : cards;
        }
        std::printf("kelvaroth: the program ended; starting it again (close the window to quit)\n");
    }
}
