#include "host/session.h"
#include "host/selfcheck_host.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "config/game_options.h"
#include "config/switches.h"
#include "debug/freeze/freeze_watchdog.h"
#include "debug/traces/debug_hooks.h"
#include "debug/traces/event_ring.h"
#include "debug/traces/fntrace.h"
#include "debug/traces/parity_trace.h"
#include "debug/server/debug_server.h"
#include "debug/server/host_info.h"
#include "runtime/core/debug_tap.h"
#include "host/bios_disc.h"
#include "host/crash_report.h"
#include "host/disc_boot.h"
#include "host/frame_loop.h"
#include "host/frontend.h"
#include "host/pacing.h"
#include "host/telemetry.h"
#include "host/input/hotkeys.h"
#include "host/modal_menus.h"
#include "host/netplay_host.h"
#include "host/mods_host.h"
#include "host/input/input_host.h"
#include "host/input/osd.h"
#include "host/input/pad_sampling.h"
#include "host/widescreen.h"
#include "mods/text_xlate/text_xlate.h"
#include "runtime/core/overlay_port.h"
#include "mods/runtime/mod_runtime.h"
#include "platform/platform.h"
#include "host/mod_presentation.h"
#include "host/present_services.h"
#include "render/opengl/gl_renderer.h"
#include "render/vulkan/vk_renderer.h"
#include "render/software/sw_renderer.h"
#include "render/present/present_backend.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/bios_hle.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/devices.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "overlays/capture/autocapture.h"
#include "overlays/compile/autocompile.h"
#include "overlays/loader/overlay_loader.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/session_port.h"
#include "runtime/core/threads.h"
#include "runtime/core/timers.h"
#include "runtime/core/tty.h"
#include "runtime/devices/machine_devices.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/gpu/pgxp.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/memcard.h"
#include "runtime/sio/pad_input.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/audio_out.h"
#include "runtime/spu/audio_taps.h"
#include "runtime/spu/spu.h"
#include "runtime/spu/spu_shadow.h"
#include "tools/gpuwords/frame_png.h"
#include "savestate/menu.h"
#include "savestate/rewind.h"
#include "savestate/savestate_services.h"
#include "savestate/slots.h"

namespace fs = std::filesystem;

std::string s_picker_game_name = "Kelvaroth";
std::string s_bundled_bios_rel = "bios/openbios.bin";

int save_cards_before_exit() {
    // Once a save was lost the process ends with 1, even after later sessions saved well.
    static bool s_lost = false;
    memcard_flush_all();
    if (memcard_unsaved() == 0) return s_lost ? 1 : 0;
    s_lost = true;
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const char* path = nullptr;
        int32_t dirty = 0;
        if (memcard_debug_info(slot, &path, nullptr, nullptr, &dirty) == 0 && dirty && path && path[0])
            std::fprintf(stderr, "kelvaroth: memory card %u (%s) could not be saved before exit; this run's saves to it "
                                 "are lost\n",
                         slot + 1, path);
    }
    return 1;
}

int shutdown_runtime() {
    // What is written must reach the disk before the process ends. The match says goodbye to
    // its peer; background compilation stops (its child dies with it), then the capture writers
    // drain and the last full snapshot is written.
    psx_netplay_shutdown();
    kv::ovl::autocompile_shutdown();
    kv::ovl::overlay_autocapture_shutdown();
    kv::ovl::overlay_capture_wait_pending();
    kv::ovl::overlay_capture_write_json();
    const int cards = save_cards_before_exit();
    debug_server_shutdown();
    input_shutdown();
    psx_rewind_shutdown();
    audio_out_shutdown();
    std::fflush(nullptr);
    return cards;
}

namespace kv::host {

std::string g_dump_frame_path;

namespace {

uint32_t s_emu_session = 0;
bool s_frontend_up = false;  // the window outlives a session that ends by itself

// Between a lobby match and the launcher: what the session made goes, what the process keeps
// (background compilation, overlay capture, the debug server) stays.
void lobby_return_teardown() {
    if (g_netplay_vsync_forced_off) {
        g_netplay_vsync_forced_off = false;
        apply_present_cadence();
    }
    psx_netplay_shutdown();
    psx_rewind_shutdown();
    save_cards_before_exit();  // a lost save still fails the process at its end
    audio_out_shutdown();
    input_shutdown();
    if (g_gl_active) gl_renderer_set_cpu_auth_dual(0);
    frontend_destroy();
    s_frontend_up = false;
    std::fflush(nullptr);
}

void debug_get_fmv_config(int32_t* auto_skip, int32_t* total_table, int32_t* movie_id, int32_t* no_xa_hold,
                          const char** config_path) {
    if (auto_skip) *auto_skip = g_auto_skip_fmv ? 1 : 0;
    if (total_table) *total_table = int32_t(g_fmv_skip_total_table);
    if (movie_id) *movie_id = int32_t(g_fmv_skip_movie_id);
    if (no_xa_hold) *no_xa_hold = int32_t(g_fmv_skip_no_xa_hold);
    if (config_path) *config_path = g_active_config_path;
}

void debug_sync_vram() {
    gl_renderer_sync_cpu();
    vk_renderer_sync_cpu();
}

bool exists_any(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

int registered_backends() {
    int n = 0;
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i)
        if (psx_bios_registry_at(i) && psx_bios_registry_at(i)->image) ++n;
    return n;
}

std::string expected_serial_for(const fs::path& disc, const StartupState& st) {
    auto it = g_disc_serials.find(disc_stem_key(disc));
    return it != g_disc_serials.end() ? it->second : st.expected_serial;
}

// The game's code image (the EXE after its 2048-byte header) lets native dispatch tell
// unchanged code from changed code: the local EXE, else the disc's boot EXE. The bytes stay
// alive for the whole process.
void arm_text_image_guard(const StartupState& st, const std::string& disc_boot_exe) {
    static std::string s_image;
    std::string data;
    std::string err;
    const char* source = "local EXE";
    // Guest RAM is 2 MiB: a larger file cannot be the game's code.
    bool have = !st.game_exe_path.empty() && platform_read_file(st.game_exe_path, data, (2u << 20) + 2048, &err);
    if (!have && !disc_boot_exe.empty()) {
        data = disc_boot_exe;
        source = "disc boot EXE";
        have = true;
    }
    if (have && data.size() > 2048) {
        s_image = data.substr(2048);
        dirty_ram_register_text_image(st.load_address & 0x1FFFFFu, reinterpret_cast<uint8_t*>(s_image.data()),
                                      uint32_t(s_image.size()));
        std::printf("kelvaroth: text image guard armed (0x%08X..0x%08X, %s)\n", st.load_address,
                    st.load_address + uint32_t(s_image.size()), source);
        return;
    }
    std::printf("kelvaroth: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native "
                "text dispatch will be conservative\n");
}

// Pads as the settings give them: a player with a device has a pad plugged in; a keyboard
// player's pad is digital and cannot enter configuration mode.
void connect_pads(const StartupState& st) {
    sio_set_multitap_port(st.multitap_port == 2 ? 1 : 0);
    sio_set_multitap_analog(st.multitap_analog ? 1 : 0);
    sio_set_legacy_cfg(st.legacy_pad_config ? 1 : 0);
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const int kind = player_device_kind(st.device[slot]);
        const int mode = kind == 1 ? 2 : st.pad_mode[slot];
        const bool connected = kind != 0 || (slot == 0 && dev_any_input_enabled());
        sio_set_pad_connected(slot, connected ? 1 : 0);
        sio_set_pad_analog(slot, mode == 1 ? 1 : 0, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_config_capable(slot, mode != 2 ? 1 : 0);
    }
}

// Binding files beside the executable and the players' devices, once per process; later
// sessions only plug the players' pads in again.
void start_input(const StartupState& st, bool first_session) {
    if (!first_session) {
        refresh_player_devices();
        return;
    }
    InputSettings s;
    s.exe_dir = exe_dir_from_argv(nullptr).string();
    for (int i = 0; i < 2; ++i) {
        s.device[i] = st.device[i];
        s.pad_mode[i] = st.pad_mode[i];
        s.deadzone[i] = st.deadzone[i];
    }
    s.anti_deadzone = int(st.anti_deadzone);
    s.open_gamepads = !g_headless;
    input_startup(s);

    // The frame loop reaches the input through its hooks; the hotkeys reach the loop's
    // actions by name.
    g_frame_hooks.on_event = [](const SDL_Event* e) { return input_handle_event(*e) ? 1 : 0; };
    g_frame_hooks.poll_pad_hotkeys = input_poll_pad_hotkeys;
    g_frame_hooks.sample_pads = [] { sample_pad_into_sio(0); };
    g_frame_hooks.rumble = input_rumble_player;
    g_frame_hooks.turbo_held = [] { return input_fast_forward_held() ? 1 : 0; };
    g_frame_hooks.osd_push = host_osd_push;
    g_frame_hooks.mdec_decode_count = mdec_get_decode_count;
    input_register_action("Fullscreen", frame_action_toggle_fullscreen);
    input_register_action("DisplayPerf", frame_action_toggle_fps_readout);
    input_register_action("SaveStateMenu", modal_action_save_state_menu_from_event);
    input_register_action("Rewind", modal_action_rewind);
    input_register_action("Scanlines", [] {
        g_video_scanlines = !g_video_scanlines;
        gl_renderer_set_scanlines(g_video_scanlines ? 1 : 0, g_video_scanline_strength);
        host_osd_push(g_video_scanlines ? "Scanlines on" : "Scanlines off", 1200);
    });
    input_register_action("CdReinsert", [] {
        std::printf("[DEBUG] Forzando reinserci\xC3\xB3n de CD...\n");
        std::fflush(stdout);
        debug_force_cd_reinsert();
        host_osd_push("CD reinsert", 1500);
    });
}

// The memory cards of the settings, bound once the port is on; every card is written out
// again when the process ends.
void bind_memory_cards(const StartupState& st, bool first_session) {
    const std::string dir = st.memcard_dir.string(), p1 = st.card1.string(), p2 = st.card2.string();
    const MemcardSlotConfig cfg{p1.c_str(), st.card1_enabled ? 1 : 0, p2.c_str(), st.card2_enabled ? 1 : 0};
    // A card that cannot be saved (or that another program holds) is told on screen as well.
    memcard_set_notice([](const char* text) { host_osd_push(text, 4000); });
    memcard_init_slots(dir.empty() ? nullptr : dir.c_str(), &cfg);
    if (first_session) std::atexit(memcard_flush_all);
}

// Developer switches over the video options, and the lines that report them.
void apply_video_environment(int scale_setting) {
    auto flag = [](kv::Switch s, bool& value) { value = kv::switch_on_or(s, value); };
    flag(kv::Switch::GeometryCorrection, g_video_geometry_correction);
    flag(kv::Switch::PerspectiveTexturing, g_video_perspective_texturing);
    flag(kv::Switch::PgxpCpuMode, g_video_pgxp_cpu_mode);
    flag(kv::Switch::Scanlines, g_video_scanlines);
    const double d = kv::switch_real_or(kv::Switch::ScanlineStrength, -1.0);
    if (d >= 0.0 && d <= 1.0) g_video_scanline_strength = float(d);
    gte_geometry_correction_set(g_video_geometry_correction ? 1 : 0);
    gpu_texture_correction_set(g_video_perspective_texturing ? 1 : 0);
    pgxp_set_cpu_mode(g_video_pgxp_cpu_mode ? 1 : 0);
    pgxp_set_tolerance(g_video_pgxp_tolerance);
    gl_renderer_set_scanlines(g_video_scanlines ? 1 : 0, g_video_scanline_strength);
    gl_renderer_set_fmv_filter(g_video_fmv_filter);
    if (g_video_geometry_correction || g_video_perspective_texturing)
        std::printf("kelvaroth: geometry correction %s, perspective texturing %s%s\n",
                    g_video_geometry_correction ? "on" : "off", g_video_perspective_texturing ? "on" : "off",
                    g_video_geometry_correction && scale_setting < 2
                        ? " (needs [video] supersampling >= 2 to be visible)"
                        : "");
    announce_widescreen();
    if (g_video_scale > 1 || g_video_texfilter)
        std::printf("kelvaroth: supersampling %dx (antialiasing %s, texture filter %s)\n", g_video_scale,
                    g_video_aa ? "on" : "off", g_video_texfilter ? "bilinear" : "nearest");
    gpu_set_screen_kind(g_video_screen);
    if (g_video_screen != 0)
        std::printf("kelvaroth: screen-colour model %s\n",
                    g_video_screen == 1 ? "crt" : g_video_screen == 2 ? "composite" : "trinitron");
}

// Which parts of the BIOS run natively: the kernel's event calls and the skip of its shell,
// each only when the active image has the anchor it needs.
void plan_bios_hle(const StartupState& st) {
    PsxBiosHleRequest req{};
    req.kernel_call_requested = kv::switch_on_or(kv::Switch::BiosHle, st.bios_hle) ? 1 : 0;
    req.keep_intro = kv::switch_on_or(kv::Switch::BiosHleKeepIntro, st.keep_intro) ? 1 : 0;
    req.boot_skip_requested = st.fast_boot ? 1 : 0;
    req.has_event_anchor = psx_bios_image.event_return_pc != 0 ? 1 : 0;
    req.has_shell_anchor = psx_bios_image.shell_ram_base != 0 ? 1 : 0;
    req.boot_skip_allowed = st.entry_pc != 0 ? 1 : 0;
    const PsxBiosHlePlan plan = psx_bios_hle_plan(nullptr, &req);
    const char* label = psx_bios_image.label ? psx_bios_image.label : "?";
    if (plan.kernel_call_unavailable)
        std::printf("kelvaroth: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls "
                    "stay LLE\n",
                    label);
    if (plan.boot_skip_unavailable)
        std::printf("kelvaroth: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n",
                    label);
    psx_bios_hle_configure(int(plan.kernel_call_on), int(plan.boot_skip_on));
    std::printf("kelvaroth: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_hle_backend_name(),
                psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", label);
}

}  // namespace

void apply_video_settings() {
    // The back-end takes the scale it can (the window's context may still lower it) and the
    // texture filter.
    const int scale_setting = g_video_scale;
    g_video_scale = std::clamp(g_video_scale, 1, 4);
    gr_set_scale(g_video_scale);
    g_video_scale = std::max(1, int(gr_scale()));
    gr_set_texture_filter(g_video_texfilter ? 1 : 0);
    apply_video_environment(scale_setting);
}

std::string choose_bios(const StartupOptions& opts, const char* argv0) {
    const PsxBiosBackend* bundled = psx_bios_bundled();
    const bool builtin_usable = s_openbios_allowed && bundled;
    const bool selectable = psx_bios_has_selectable() != 0;
    std::string bios;
    bool candidate_tried = false;
    const bool named = opts.bios_explicit && !opts.bios_path.empty();
    // A BIOS the user named and that is not booted gets one line saying why.
    auto not_used = [&](const char* why) {
        std::fprintf(stderr, "kelvaroth: BIOS %s (%s) not used: %s\n", opts.bios_path.c_str(),
                     opts.bios_from_cli ? "command line" : "settings.toml", why);
    };

    if (!(builtin_usable && !selectable)) {
        fs::path cand;
        if (named) {
            cand = resolve_bios_path(opts.bios_path, argv0);
            if (!exists_any(cand)) not_used("no such file");
        } else {
            const fs::path cached = read_cached_path(argv0, "bios.cfg");
            if (exists_any(cached)) cand = cached;
        }
        if (exists_any(cand)) {
            candidate_tried = true;
            if (validate_bios_for_launch(cand)) return cand.string();
            if (named) not_used("it is not an image this build was compiled from");
        }
    } else if (named) {
        const std::string why = std::string("this build boots only its built-in BIOS (") +
                                (bundled->image->label ? bundled->image->label : "?") + ")";
        not_used(why.c_str());
    }

    if (builtin_usable) {
        const fs::path p = s_bundled_bios_rel.empty() ? fs::path() : resolve_bios_path(s_bundled_bios_rel, argv0);
        if (exists_any(p) && bios_backend_for_file(p.c_str(), nullptr, nullptr) == bundled &&
            psx_bios_activate(bundled)) {
            bios = p.string();
        } else {
            host_message_box("Bundled BIOS Missing",
                             std::string("This build ships its own BIOS (") +
                                 (bundled->image->label ? bundled->image->label : "?") +
                                 "), but the bundled image is missing or does not match.\n\nExpected next to the "
                                 "executable:\n" +
                                 (s_bundled_bios_rel.empty() ? std::string("(default path)") : s_bundled_bios_rel) +
                                 "\n\nReinstall or rebuild.");
        }
    } else if (!candidate_tried) {
        if (registered_backends() == 0) {
            host_message_box(
                "Setup host \xE2\x80\x94 finish Generate & rebuild",
                "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & rebuild in "
                "the launcher. After that succeeds, open this same shortcut again \xE2\x80\x94 it starts the game from "
                "build-release/ (where bios/, mods/, and settings live).\n\nOr run build-release/<game>.exe directly.");
        } else {
            const std::string accepted = bios_accepted_images();
            host_message_box(
                (s_picker_game_name + " \xE2\x80\x94 PlayStation BIOS needed").c_str(),
                s_picker_game_name +
                    " requires a PlayStation BIOS.\n\nThis build requires the exact image it was compiled from: " +
                    accepted +
                    ". Usually named SCPH1001.BIN and exactly 512 KB. Dump it from your own console or otherwise "
                    "legally obtain it.\n\nGive it with --bios PATH, put it in the \"bios\" folder beside the "
                    "program, or set [bios] path in settings.toml.",
                true);
            const std::string title =
                s_picker_game_name + " \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
            for (;;) {
                std::string picked;
                if (!pick_runtime_file(title, "PlayStation BIOS (*.bin)", picked, "--bios")) break;
                if (validate_bios_for_launch(picked)) {
                    write_cached_path(argv0, "bios.cfg", picked);
                    bios = picked;
                    break;
                }
            }
        }
    }
    if (bios.empty()) std::fprintf(stderr, "kelvaroth: no BIOS selected; exiting.\n");
    return bios;
}

bool choose_disc(const StartupOptions& opts, const StartupState& st, const char* argv0, fs::path& disc) {
    disc.clear();
    if (!st.has_game && !opts.has_disc && st.disc_path.empty()) return true;  // no disc at all
    // A disc the user named that cannot be used has been told in a box of its own.
    bool told = false;
    if (opts.has_disc && !opts.disc_path.empty()) {
        const fs::path p = normalize_disc_path_for_launch(opts.disc_path);
        if (validate_disc_for_launch(p, expected_serial_for(p, st))) disc = p;
    } else {
        if (!st.disc_path.empty()) {
            fs::path p = st.disc_path;
            if (!is_absolute_path_text(st.disc_path))
                if (fs::path found = resolve_existing_runtime_path(p, argv0); !found.empty()) p = found;
            p = normalize_disc_path_for_launch(p);
            if (!exists_any(p)) {
                host_message_box("Disc Image Not Found",
                                 "The disc image that " + st.disc_path_origin + " names does not exist:\n" +
                                     (st.disc_path_named.empty() ? p.string() : st.disc_path_named) +
                                     "\n\nGive the disc image with --disc PATH, or correct [disc] path "
                                     "in settings.toml or the disc in game.toml.");
                told = true;
            } else if (validate_disc_for_launch(p, expected_serial_for(p, st))) {
                disc = p;
            } else {
                told = true;
            }
        }
        if (disc.empty()) {
            const std::string cached = read_cached_path(argv0, "disc.cfg");
            if (!cached.empty()) {
                const fs::path p = normalize_disc_path_for_launch(cached);
                if (exists_any(p) && validate_disc_for_launch(p, expected_serial_for(p, st))) disc = p;
            }
        }
        if (disc.empty() && !told) {
            std::string text = s_picker_game_name + (st.game_id.empty() ? "" : " (" + st.game_id + ")") +
                               " needs its disc image, ripped from your own disc.\n\n"
                               "Accepted formats: .cue (preferred, with its .bin next to it), .bin, .img, .iso, the "
                               ".car re-release image, or .chd.\n\n"
                               "Give it with --disc PATH, or set [disc] path in settings.toml.";
            host_message_box((s_picker_game_name + " \xE2\x80\x94 game disc image needed").c_str(), text, true);
            const std::string title = s_picker_game_name + " \xE2\x80\x94 Step 2 of 2: select " + s_picker_game_name +
                                      " disc image (.cue / .bin / .img / .iso / .car / .chd)";
            for (;;) {
                std::string picked;
                if (!pick_runtime_file(title, "PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)", picked,
                                       "--disc"))
                    break;
                const fs::path p = normalize_disc_path_for_launch(picked);
                if (validate_disc_for_launch(p, expected_serial_for(p, st))) {
                    write_cached_path(argv0, "disc.cfg", p.string());
                    disc = p;
                    break;
                }
            }
        }
    }
    if (st.has_game && disc.empty()) {
        std::fprintf(stderr, "kelvaroth: no disc image selected; exiting.\n");
        return false;
    }
    return true;
}

// Save slots (one folder per BIOS under the memory-card folder) and rewind, keyed by the
// game's entry address; a slot named by PSX_LOAD_SLOT is loaded at the first safe point.
void configure_save_states(const StartupState& st, bool open_bios) {
    if (st.entry_pc == 0) return;
    // Messages on screen, the input guard on the clock pad sampling reads, the hotkey labels
    // of the menus, the present path's state after a load, and the paused menus' frame.
    static const SavestateHostHooks hooks = {
        host_osd_push,
        [] { return uint64_t(input_now_ms()); },
        [](int action) -> const char* {
            static char label[64];
            return host_keymap_label(uint32_t(action), label, sizeof label);
        },
        frontend_resync_after_load,
        frontend_restage_vram,
        frontend_pause_present};
    savestate_set_host_hooks(&hooks);
    host_osd_set_overlay_sources(OsdOverlaySources{psx_rewind_overlay_image, psx_rewind_slide, psx_rewind_needs_present,
                                                   psx_savestate_menu_overlay_image, psx_savestate_menu_needs_present});
    savestate_set_disc_scope(st.disc_list.size() >= 2 ? st.selected_disc : 0);
    const PsxBiosBackend* bundled = psx_bios_bundled();
    const uint32_t wordsum = bundled && bundled->image ? bundled->image->rom_word_sum : 0;
    savestate_configure(st.memcard_dir.string().c_str(), memory_get_bios_checksum(), st.entry_pc,
                        open_bios ? "openbios" : "scph1001", wordsum);
    psx_rewind_set_enabled(g_rewind_enabled ? 1 : 0);
    psx_rewind_set_depth(g_rewind_depth);
    psx_rewind_set_interval(g_rewind_interval);
    psx_rewind_configure(memory_get_bios_checksum(), st.entry_pc);
    savestate_stage_env_load_slot();
}

// A machine that does not power on ends the session; a disc the drive cannot mount is told
// in a box of its own.
static void report_power_on_failure(const std::string& disc, const std::string& err) {
    const std::string mount_failed = "Disc Could Not Be Mounted";
    if (err.rfind(mount_failed, 0) != 0) {
        std::fprintf(stderr, "kelvaroth: %s\n", err.c_str());
        return;
    }
    std::string text = "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game "
                       "would boot with an empty drive.\n\nSelected:\n" + disc;
    if (err != mount_failed + ": " + disc) text += "\n\n" + err;
    text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
            "directly also works.";
    host_message_box(mount_failed.c_str(), text);
}
bool g_frame_limit_reached = false;

// The per-frame work; the signal handler only records a stop request, and the frame's end is
// the safe point that acts on it. An explicit frame limit ends the guest loop here.
void vblank_frame() {
    sdl_vblank_present();
    static const int64_t s_limit = kv::switch_int(kv::Switch::FrameLimit);
    if (s_limit > 0 && int64_t(s_frame_count) >= s_limit) {
        g_frame_limit_reached = true;
        std::printf("kelvaroth: frame limit %lld reached\n", (long long)s_limit);
        psx_scheduler_stop();
    }
}

// The traces the switches ask for, the freeze watchdog and what it reads of the host.
static void start_debug_traces() {
    kv::debug::arm_traces_from_switches();
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    starvation_ring_reset();
    static const FreezeSources kSources{
        psx_crash_trace_fatal_reason,
        [] { return uint32_t(g_present_slow_count); },
        [] { return g_present_vsync_disabled ? 1 : 0; },
        debug_server_get_tcp_stall_ms,
        [] { return uint32_t(debug_server_get_tcp_drops()); },
    };
    freeze_heartbeat_set_sources(&kSources);
    freeze_heartbeat_start("psx-runtime");
}

void write_exit_trace(const CPUState& cpu) {
    std::FILE* f = std::fopen("psx_cps_exit_trace.json", "wb");
    if (!f) {
        std::fprintf(stderr, "kelvaroth: cannot write psx_cps_exit_trace.json in the working folder: %s\n",
                     std::strerror(errno));
        return;
    }
    const uint64_t seq = g_fntrace_seq;
    std::fprintf(f, "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
                 "  \"fntrace_seq\": %llu,\n  \"tail\": [\n", cpu.pc, cpu.gpr[31], cpu.gpr[29], (unsigned long long)seq);
    const uint64_t count = seq < 128 ? seq : 128;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t s = seq - count + i;
        const FnTraceEntry* e = fntrace_entry(s);
        if (!e) break;
        std::fprintf(f,
                     "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                     "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                     (unsigned long long)s, e->frame, e->target, e->ra, e->sp, e->a0, e->a1, i + 1 < count ? "," : "");
    }
    std::fprintf(f, "  ],\n  \"stack\": [\n");
    const uint32_t base = (cpu.gpr[29] & ~3u) - 64u;
    for (int i = 0; i < 40; ++i) {
        const uint32_t addr = base + uint32_t(i) * 4u;
        const uint32_t val = cpu.read_word ? cpu.read_word(addr) : 0;
        std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val, i < 39 ? "," : "");
    }
    std::fprintf(f, "  ]\n}\n");
    std::fclose(f);
}

// The drive powered on with the disc; it takes the game description's warm routes and disc
// speed (the speed acts once the game has started; the BIOS runs at normal speed).
static void configure_drive(const StartupState& st) {
    for (const auto& r : st.warm_cd_routes) {
        std::vector<int32_t> lbas(r.lbas.begin(), r.lbas.end());
        cdrom_register_warm_route(int32_t(r.arm_lba), lbas.data(), uint32_t(lbas.size()),
                                  int32_t(r.instant_max_per_frame));
        std::printf("kelvaroth: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", int(r.arm_lba),
                    lbas.size(), int(r.instant_max_per_frame));
    }
    int divisor = 1;
    if (st.has_disc_speed) {
        const std::string& t = st.disc_speed;
        if (t == "4x") divisor = 4;
        else if (t == "2x") divisor = 2;
        else if (t == "instant") divisor = 0;
        else if (t != "1x")
            std::fprintf(stderr, "kelvaroth: [runtime] disc_speed \"%s\" is not 1x, 2x, 4x or instant; the disc reads at 1x\n",
                         t.c_str());
    }
    divisor = mods_disc_speed_divisor(divisor);
    cdrom_set_game_speed(divisor);
    if (const int rate = mods_disc_instant_rate(int(st.instant_max_per_frame)); rate > 0)
        cdrom_set_instant_rate(int32_t(rate));
    if (divisor != 1)
        std::printf("kelvaroth: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                    int(cdrom_get_instant_rate()));
}

// The overlay layer, when the overlay worker set it up at start-up (the game description turns
// the overlay cache on): the loader's port with the capture store's DMA hooks.
static const OverlayPort* overlay_port_for(const StartupState& st) {
    if (!st.overlay_cache || !kv::ovl::overlay_loader_started()) return nullptr;
    return kv::ovl::overlay_capture_port();
}

int run_session(const std::string& bios_path, const fs::path& disc, const StartupState& st, CPUState& cpu) {
    const uint32_t session = s_emu_session++;
    const char* rematch = session ? " (rematch)" : "";
    std::printf("kelvaroth runtime: loading BIOS from %s%s\n", bios_path.c_str(), rematch);

    gpu_vblank_clear_deferred_present();
    s_frame_count = 0;
    telemetry_session_reset();
    // The audio taps and events count this session's sound from its start.
    audio_trace_init();
    // The presentation state of the last session: pacer deadline, skip counters, smoothing.
    frame_loop_reset();
    smooth_60_reset();
    psx_netplay_cold_reset();
    s_frame_pacer = FramePacer{};
    s_disabled_frame_presented = false;
    s_force_present_after_load = false;
    g_call_unit_depth = 0;

    if (!validate_bios_for_launch(bios_path)) {
        std::fprintf(stderr, "kelvaroth: BIOS activate failed for %s%s\n", bios_path.c_str(), rematch);
        return 1;
    }
    if (session) {
        std::printf("kelvaroth: rematch BIOS activated id=%s bundled=%d deliver_event_ret=0x%x shell_entry=0x%x\n",
                    psx_bios_image.label ? psx_bios_image.label : "?", int(psx_bios_image.builtin),
                    psx_bios_image.event_return_pc, psx_bios_image.shell_ram_base);
        std::fflush(stdout);
    }
    std::string rom, err;
    if (!machine_read_rom_file(bios_path, rom, &err)) {
        std::fprintf(stderr, "kelvaroth: %s\n", err.c_str());
        return 1;
    }

    // A headless run has no window to present into: it draws with the software renderer.
    if (g_headless) g_video_renderer = 0;
    static const char* const kRenderers[] = {"software", "opengl", "vulkan"};
    std::printf("kelvaroth: renderer backend requested: %s\n",
                kRenderers[g_video_renderer >= 0 && g_video_renderer <= 2 ? g_video_renderer : 0]);
    // The GPU back-ends' presentation tables are registered first: the window front end asks
    // them when the context is made.
    gr_register_backend(0, &SW_BACKEND);
    sw_set_backdrop_test(psx_ws_prim_in_backdrop);
    gr_register_backend(1, gl_backend_get());
    present_register_backend(1, gl_present_ops());
    gr_register_backend(2, vk_backend_get());
    present_register_backend(2, vk_present_ops());
    gr_set_backend(g_video_renderer);
    spu_shadow_set_enabled(g_audio_spu_hq ? 1 : 0);
    if (g_audio_spu_hq) std::printf("kelvaroth: SPU float-shadow enabled (verified-enhancement)\n");

    MachinePowerOn power;

    power.devices = machine_devices();
    power.rom = reinterpret_cast<const uint8_t*>(rom.data());
    power.rom_size = rom.size();
    const std::string disc_path = disc.string();
    power.disc = disc_path.c_str();
    power.cpu = &cpu;
    // The session is the mods, the netplay match, the self-check, the text translation's hooks
    // and the save-state layer's polls.
    SessionPort session_port{};
    mods_fill_session_port(session_port);
    netplay_fill_session_port(session_port);
    selfcheck_host_fill_port(session_port);
    session_port.savestate_poll = savestate_poll;
    session_port.rewind_poll = psx_rewind_poll;
    kv::xlate::fill_session_port(session_port);
    power.session = &session_port;
    // The debugger's traces are installed when asked for or when the debug server is; the
    // server adds its own slots (its polls at the core's safe points). Otherwise every tap of
    // the core stays empty.
    const bool debugger = kv::debug::traces_wanted(st.debug_port > 0);
    power.debug = debugger ? kv::debug::traces_tap() : nullptr;
    static DebugTap s_debug_tap{};
    if (st.debug_port > 0) {
        if (power.debug) s_debug_tap = *power.debug;
        kv::debug::server_fill_tap(&s_debug_tap);
        power.debug = &s_debug_tap;
    }
    power.overlays = overlay_port_for(st);
    if (!machine_power_on(power, &err)) {
        report_power_on_failure(disc_path, err);
        shutdown_runtime();
        return 1;
    }
    if (st.debug_port > 0) {
        kv::debug::HostInfo info{};
        info.fmv_config = debug_get_fmv_config;
        info.set_exit_origin = psx_crash_trace_set_exit_origin;
        info.sync_vram = debug_sync_vram;
        info.present_shot_request = present_shot_request;
        info.present_shot_ready = present_shot_available;
        info.present_ring_total = present_ring_total;
        info.present_ring_get = present_ring_get;
        info.load_transition_total = load_transition_total;
        info.load_transition_get = load_transition_get;
        info.set_scanlines = psx_video_set_scanlines;
        info.get_scanlines = psx_video_get_scanlines;
        info.turbo_loads_enabled = &g_turbo_loads_enabled;
        info.turbo_loads_frames = &g_turbo_loads_frames;
        info.turbo_audio_sink_enabled = &g_turbo_audio_sink_enabled;
        info.present_shot_seq = present_shot_seq;
        info.present_shot_ok = present_shot_ok;
        info.latency_summary_json = latency_ring_summary_json;
        info.latency_dump_json = latency_ring_dump_json;
        info.vk_perf_json = vk_perf_json;
        info.stack_profile_json = stack_profile_json;
        info.set_native_wide = psx_ws_set_native_wide;
        info.native_wide = psx_ws_get_native_wide;
        kv::debug::host_info_install(info);
        // A port the user asked for that cannot be served ends the start: a tool would wait
        // on it in vain.
        // A server still listening from the match before a return to the lobby goes on.
        int listening = 0;
        debug_server_get_status(&listening, nullptr, nullptr);
        if (!listening && (st.debug_port > 65535 || debug_server_init(st.debug_port) != 0)) {
            std::fprintf(stderr, "kelvaroth: the debug server cannot listen on 127.0.0.1:%d; stopping\n",
                         st.debug_port);
            shutdown_runtime();
            return 1;
        }
    }
    apply_video_settings();
    connect_pads(st);
    start_input(st, session == 0);
    bind_memory_cards(st, session == 0);
    // The game's start hands the drive the configured disc speed (the BIOS reads at 1x).
    if (st.entry_pc != 0) fntrace_set_game_range(st.entry_pc, 0);
    configure_drive(st);
    // A PAL disc runs with the PAL frame period.
    vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
    std::string disc_name = disc.empty() ? std::string("no disc") : disc.filename().string();
    if (!disc.empty()) {
        const KelvarothV4::DiscIdentity id =
            KelvarothV4::identify_disc(disc, expected_serial_for(disc, st), 0, false, false);
        if (!id.boot_serial.empty()) disc_name = id.boot_serial;
        if (id.region == "PAL") {
            // The window's pacer follows the guest's frame period.
            vblank_cycles = PSX_VBLANK_CYCLES_PAL;
            g_guest_frame_period_ms = 20.0;
            g_frame_period_ms = 20.0;
        }
        if (!id.region.empty())
            std::printf("kelvaroth: disc region %s (serial %s)\n", id.region.c_str(), id.boot_serial.c_str());
    }
    // Every session plays through the audio device (the end of the last one closed it),
    // whether or not a window exists; without one the run stays silent and the SPU still runs
    // at the guest's pace.
    audio_out_set_volume_source(host_volume_get);
    // Only a window's frames are paced to the wall clock.
    g_audio_device_paces = g_headless || !sdl_window ? 1 : 0;
    audio_out_session_start();
    // Every BIOS boots the disc through the drive. The boot program is read here as well, to
    // refuse a disc that cannot boot before anything runs and to give the code guard the
    // game's pristine code.
    const bool open_bios = psx_bios_active && psx_bios_active == psx_bios_bundled();
    std::string disc_boot_exe;
    if (open_bios && !disc.empty()) {
        std::string err;
        if (!read_disc_boot_exe(disc, disc_boot_exe, err)) {
            // Running the BIOS shell alone would look like a run that worked.
            std::fprintf(stderr, "kelvaroth: cannot boot the disc's program: %s\n", err.c_str());
            host_message_box("Disc Cannot Boot", "The disc's program cannot be started:\n" + err + "\n\nDisc:\n" +
                                                     disc.string());
            shutdown_runtime();
            return 1;
        }
    }
    if (st.has_game) arm_text_image_guard(st, disc_boot_exe);
    // The disc's identification and boot program above read the stock sectors.
    KelvarothV4::mod_runtime_enable_disc_patches();

    if (session == 0 && st.has_game) std::atexit(game_options_save_now);
    // The window outlives a session that ends by itself: the next one shows in it.
    if (!s_frontend_up) {
        s_frontend_up = true;
        frontend_create(st.window_title, "");
    } else if (g_gl_active) {
        // The new session powered on a fresh VRAM; the context still holds the last one.
        gl_renderer_restage_vram_after_savestate();
    } else if (g_vk_active) {
        vk_renderer_restage_vram_after_savestate();
    }
    gpu_set_vblank_callback(vblank_frame);
    configure_save_states(st, open_bios);
    selfcheck_host_start(&cpu, memory_get_bios_checksum(), st.entry_pc);
    // In a window the title plays on until the window is closed; headless, and in a netplay
    // match, it runs its course.
    if (open_bios) openbios_set_play_on(memory_get_ram_ptr(), !g_headless && sdl_window && !g_netplay_config.enabled);

    plan_bios_hle(st);
    std::fflush(stdout);

    debug_server_set_cpu(&cpu);
    if (debugger) start_debug_traces();
    std::printf("kelvaroth runtime: executing from PC=0x%08X\n", cpu.pc);
    std::printf("kelvaroth: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
                psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
    std::fflush(stdout);

    psx_host_soft_exit_poll();  // a Ctrl-C during bring-up ends the run here
    if (g_netplay_config.enabled) {
        // Waiting for the peer is no freeze.
        freeze_heartbeat_hold(1);
        const std::string identity =
            "disc " + disc_name + " with BIOS " + (psx_bios_image.label ? psx_bios_image.label : "?");
        if (!netplay_begin(cpu, identity)) {
            shutdown_runtime();
            return 1;
        }
    }
    freeze_heartbeat_hold(0);
    // A match that ended while waiting for its first admission goes back without running.
    if (!psx_return_to_lobby_requested()) {
        psx_scheduler_run(&cpu);
        // A rollback match may still correct its last ticks: the guest then runs them again.
        while (psx_netplay_guest_ended() && !psx_return_to_lobby_requested()) psx_scheduler_run(&cpu);
    }
    // Between the guest's end and the next session (or the exit) nothing is stuck.
    freeze_heartbeat_hold(1);
    psx_host_soft_exit_poll();
    tty_flush();
    // The peer may still need this side's last inputs and confirmations.
    psx_netplay_finish_match();
    // A lobby's match, ended or broken off, goes back to the lobby instead of out (a frame
    // limit still ends the run).
    if (g_netplay_from_lobby && g_netplay_config.enabled && !g_frame_limit_reached) {
        lobby_return_teardown();
        return kSessionBackToLobby;
    }
    if (open_bios) {
        const std::string failure = openbios_boot_failure(memory_get_ram_ptr());
        if (!failure.empty()) {
            std::fprintf(stderr, "kelvaroth: cannot boot the disc's program: %s\n", failure.c_str());
            write_exit_trace(cpu);
            shutdown_runtime();
            return 1;
        }
    }

    // Exit path.
    write_exit_trace(cpu);
    std::string frame_err;
    // A GPU renderer holds the frames it drew; the CPU copy of VRAM catches up first.
    if (!g_dump_frame_path.empty()) debug_sync_vram();
    const bool frame_ok = g_dump_frame_path.empty() || kv::gpuwords::write_display_png(g_dump_frame_path, &frame_err);
    if (!frame_ok)
        std::fprintf(stderr, "kelvaroth: --dump-frame %s: %s\n", g_dump_frame_path.c_str(), frame_err.c_str());
    if (kv::switch_on(kv::Switch::ExitHalt))
        psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)");
    std::printf("kelvaroth runtime: execution completed, PC=0x%08X\n", cpu.pc);
    std::printf("kelvaroth runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X "
                "reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
                (unsigned long long)g_slice_fired, (unsigned long long)g_slice_irq_taken,
                (unsigned long long)g_dirty_ram_insns_run, g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter,
                g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want);
    // A card that could not be saved is told here; it sets the status when the process ends.
    shutdown_runtime();
    return frame_ok ? 0 : 1;
}

}  // namespace kv::host
