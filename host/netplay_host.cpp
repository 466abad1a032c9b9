/*
 * Runs the program's side of a netplay match around the session driver, which calls back into the
 * hook functions for pads, window events and the end of the match. netplay_configure comes first,
 * since the other steps read the settings it fills; netplay_fill_session_port then plugs the
 * driver into the guest loop, and netplay_begin starts the match and waits for the peer. The
 * remaining functions check a disc before a match and cut a split-screen picture down to the local
 * seat's half.
 */
#include "host/netplay_host.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/bios_disc.h"
#include "host/crash_report.h"
#include "host/frontend.h"
#include "host/input/pad_sampling.h"
#include "host/pacing.h"
#include "host/pad_script.h"
#include "host/mod_presentation.h"
#include "host/session.h"
#include "host/startup_config.h"
#include "netplay/rollback/rb_engine.h"
#include "overlays/loader/overlay_loader.h"
#include "runtime/core/scheduler.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/gpu/gpu_backend.h"

namespace kv::host {

PsxNetplayConfig g_netplay_config{};
bool g_netplay_from_lobby = false;
uint32_t g_netplay_lobby_session = 0;

namespace {

int hook_headless() { return g_headless || !sdl_window ? 1 : 0; }

int hook_capture_pad(int player, int, PsxNetPad* out) { return capture_pad_slot_exclusive(player, out, 0); }

// Empties the whole queue before answering. 1 (quit) outranks 2 (Escape) in either order: a quit
// after Escape replaces the 2, and Escape after a quit is ignored.
int hook_drain_events() {
    SDL_Event ev;
    int result = 0;
    while (SDL_PollEvent(&ev)) {
        if (ev.type == SDL_QUIT) result = 1;
        else if (ev.type == SDL_KEYDOWN && ev.key.keysym.scancode == SDL_SCANCODE_ESCAPE && result == 0) result = 2;
        else if (ev.type == SDL_CONTROLLERDEVICEADDED || ev.type == SDL_CONTROLLERDEVICEREMOVED)
            refresh_player_devices();
    }
    return result;
}

void hook_refresh_gamepads() { SDL_GameControllerUpdate(); }

void hook_force_sw_gpu() { psx_frontend_netplay_force_sw_gpu(); }

void hook_hold_present() {
    if (!hook_headless()) netplay_hold_last_present_tick();
}

// For a lobby match this returns to its caller, and the guest loop is left later. Otherwise it
// does not return: the runtime is shut down, then the frontend, and the process exits with status.
void hook_end_process(const char* reason, int status) {
    psx_crash_trace_set_exit_origin(reason);
    if (g_netplay_from_lobby) {
        std::printf("kelvaroth: netplay ended (%s) — returning to lobby\n", reason ? reason : "?");
        std::fflush(stdout);
        psx_request_return_to_lobby();  // leaves the guest loop when it runs
        return;
    }
    shutdown_runtime();
    frontend_destroy();
    std::exit(status);
}

int hook_scripted_pad(int player, uint32_t frame, PsxNetPad* out) {
    uint16_t buttons = 0xFFFF;
    // 0 means there is no scripted input for this player and frame; out is then untouched.
    if (!pad_script_at(player, frame, &buttons)) return 0;
    *out = PsxNetPad{buttons, {0x80, 0x80, 0x80, 0x80}, 0, 1};
    return 1;
}

}  // namespace

void netplay_configure(const StartupOptions& opts) {
    psx_netplay_config_defaults(&g_netplay_config);
    psx_netplay_apply_env(&g_netplay_config);
    apply_netplay_options(opts, &g_netplay_config);
}

void netplay_fill_session_port(SessionPort& port) {
    // With netplay off the slots stay as the caller left them.
    if (!g_netplay_config.enabled) return;
    port.netplay_active = psx_netplay_active_impl;
    port.netplay_pump = psx_netplay_pump_impl;
    port.netplay_soft_exit = netplay_soft_exit_impl;
    port.netplay_is_host = psx_netplay_is_host_impl;
    port.netplay_request_save = psx_netplay_request_save_impl;
    port.netplay_request_load = psx_netplay_request_load_impl;
    port.netplay_on_rb_snap_loaded = psx_netplay_on_rb_snap_loaded_impl;
    port.netplay_sim_tick = psx_netplay_sim_tick;
    port.netplay_is_resimulating = psx_netplay_is_resimulating;
    port.netplay_cd_bisect_active = psx_netplay_cd_bisect_active_impl;
    // Rollback: a load resumes the guest at the present point; the last safe block address.
    port.netplay_rb_flush_resume = [](CPUState*, uint32_t) { psx_netplay_rb_flush_resume_impl(); };
    port.netplay_rb_sticky_bb_pc = psx_netplay_rb_sticky_bb_pc_impl;
    port.netplay_rb_recover_null_pc = psx_netplay_rb_recover_null_pc_impl;
}

bool netplay_begin(CPUState& cpu, const std::string& identity) {
    const PsxNetplayConfig& c = g_netplay_config;
    if (!c.bind[0]) {
        std::fprintf(stderr, "kelvaroth: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n", c.bind,
                     c.peer, c.session);
        return false;
    }
    // Static because the driver is given its address. Filled by position, so a new hook must go
    // where PsxNetplayHostHooks declares it.
    static const PsxNetplayHostHooks hooks = {hook_headless,    hook_capture_pad,  hook_drain_events,
                                              hook_refresh_gamepads, hook_hold_present, hook_force_sw_gpu,
                                              hook_end_process, hook_scripted_pad, kv::ovl::overlay_loader_clear_lazy_miss};
    // Hooks and identity are set before the start, and the saves and the CPU are bound before the
    // barrier, which blocks until the peer is in.
    psx_netplay_set_host_hooks(&hooks);
    psx_netplay_set_identity(identity.c_str());
    const int rc = psx_netplay_start(&c);
    if (rc != 0) {
        std::fprintf(stderr,
                     "kelvaroth: netplay start failed (%d) — built without tarnweld, or bind/peer invalid (slot=%d "
                     "bind=%s peer=%s)\n",
                     rc, c.slot, c.bind, c.peer);
        return false;
    }
    apply_netplay_local_viewport_aspect(1);
    psx_netplay_bind_guest_saves();
    psx_netplay_bind_cpu(&cpu);
    std::fprintf(stderr, "kelvaroth: netplay waiting for peer START + tick-0 admit…\n");
    netplay_barrier_admit(-1);
    g_netplay_vsync_forced_off = true;
    std::fprintf(stderr, "kelvaroth: netplay — idle_skip forced off\n");
    std::fprintf(stderr, "kelvaroth: netplay lockstep armed (sim_tick=%u, vsync off)\n", psx_netplay_sim_tick());
    return true;
}

std::string expected_serial_for_disc(const std::filesystem::path& disc, const std::string& default_serial) {
    if (g_disc_serials.empty()) return default_serial;
    const auto it = g_disc_serials.find(disc_stem_key(disc));
    return it == g_disc_serials.end() ? std::string() : it->second;
}

KelvarothV4::NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path& disc) {
    // Works on a copy, so one disc's fingerprint does not end up in the shared expectation that
    // the next disc starts from.
    KelvarothV4::NetplayDiscExpect e = g_netplay_disc_expect;
    if (!g_disc_netplay_fps.empty())
        if (const auto it = g_disc_netplay_fps.find(disc_stem_key(disc)); it != g_disc_netplay_fps.end())
            e.required_disc_fp = it->second;
    return e;
}

bool netplay_disc_acceptable(const std::filesystem::path& disc, const std::string& default_serial) {
    // No disc at all passes, as there is nothing to identify.
    if (disc.empty()) return true;
    const KelvarothV4::NetplayDiscExpect expect = netplay_expect_for_disc(disc);
    const KelvarothV4::DiscIdentity id =
        KelvarothV4::identify_disc(disc, expected_serial_for_disc(disc, default_serial), 0, false, false, &expect);
    if (id.netplay_ok) return true;
    std::fprintf(stderr, "kelvaroth: netplay refused — %s (disc %s)\n", id.netplay_error.c_str(), disc.c_str());
    return false;
}

void apply_netplay_local_viewport_aspect(int enabled) {
    if (!enabled || g_netplay_local_viewport != 1 || g_netplay_local_viewport_aspect == 0) {
        gpu_ws_set_netplay_local_viewport(0, 0);
        return;
    }
    gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_slot());
    switch (g_netplay_local_viewport_aspect) {
    case 1: psx_mod_set_fixed_display_aspect(16, 9); break;
    case 2: psx_mod_set_fixed_display_aspect(21, 9); break;
    default:
        psx_mod_set_fixed_display_aspect(16, 9);
        psx_mod_set_adaptive_display_aspect(21, 9);
        break;
    }
}

int netplay_local_viewport_slot() {
    // The split is judged by the last frame, so the answer can change from frame to frame within a
    // match.
    if (g_netplay_local_viewport != 1 || !psx_netplay_active_impl() || !gpu_last_frame_vertical_split_screen())
        return -1;
    const int seat = psx_netplay_local_slot();
    // The picture has only two halves, so a player in a further seat gets -1 and sees it
    // uncropped.
    return seat == 0 || seat == 1 ? seat : -1;
}

int crop_present_to_netplay_local_viewport(uint32_t* pixels, int* width, int rows) {
    if (!pixels || !width || rows <= 0 || *width <= 1) return 0;
    const int seat = netplay_local_viewport_slot();
    return seat < 0 ? 0 : crop_rows_to_half(pixels, width, rows, seat);
}

int crop_rows_to_half(uint32_t* pixels, int* width, int rows, int seat) {
    if (!pixels || !width || rows <= 0 || *width <= 1 || seat < 0 || seat > 1) return 0;
    // With an odd width the middle column is lost: w = 5 gives c = 2, so seat 0 keeps columns 0
    // and 1, and seat 1, with first = 3, keeps 3 and 4. A width of 640 leaves 320 columns for
    // either seat.
    const int w = *width, c = w / 2, first = seat == 0 ? 0 : w - c;
    // Rows must go from the top down. For w = 640 and seat 1, row 2 moves from pixel 1600 to pixel
    // 640: a target row ends no later than its own source row, so rows still to be moved stay
    // intact. memmove is used because for row 0 of seat 0 the source and the target are the same
    // memory.
    for (int r = 0; r < rows; ++r)
        std::memmove(pixels + size_t(r) * size_t(c), pixels + size_t(r) * size_t(w) + size_t(first), size_t(c) * 4);
    *width = c;
    return 1;
}

}  // namespace kv::host
