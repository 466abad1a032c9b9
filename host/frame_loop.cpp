#include "host/frame_loop.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/switches.h"
#include "debug/traces/frame_recorder.h"
#include "runtime/core/debug_tap.h"
#include "host/bios_disc.h"
#include "host/cmdline.h"
#include "host/crash_report.h"
#include "host/frontend.h"
#include "host/input/hotkeys.h"
#include "host/input/pad_sampling.h"
#include "host/modal_menus.h"
#include "host/pad_script.h"
#include "netplay/rollback/selfcheck.h"
#include "netplay/session/netplay.h"
#include "host/pacing.h"
#include "host/present_services.h"
#include "host/session.h"
#include "host/startup_config.h"
#include "host/telemetry.h"
#include "host/widescreen.h"
#include "overlays/capture/autocapture.h"
#include "runtime/core/session_port.h"
#include "runtime/cdrom/cdrom.h"
#include "savestate/slots.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/memcard.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/audio_out.h"
#include "runtime/spu/audio_taps.h"
#include "savestate/load_hooks.h"
#include "savestate/rewind.h"

// Load-acceleration settings the mods' presentation setters change.
int g_turbo_load_release_frames = 6;
int g_turbo_load_wall_multiplier = 0;
uint64_t g_turbo_loads_frames = 0;

namespace kv::host {

FrameHooks g_frame_hooks = {};

namespace {

int s_ff_multiplier = -2;  // -2: not read yet
bool s_turbo_was_down = false;
int s_turbo_skip = 0;
int s_turbo_present_skip = 0;
int s_fmv_skip_present_skip = 0;
LoadAccel s_load_accel;
MovieSkip s_movie_skip;
RumbleMemory s_rumble[2];
int s_rumble_trace = -1;

void osd(const char* text, int ms) {
    if (g_frame_hooks.osd_push) g_frame_hooks.osd_push(text, ms);
}

int ff_multiplier() {
    if (s_ff_multiplier == -2) s_ff_multiplier = parse_fast_forward_speed(kv::switch_text(kv::Switch::FastForwardSpeed));
    return s_ff_multiplier;
}

void handle_events(FrameRecord*) {
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
        if (ev.type == SDL_QUIT) {
            if (psx_netplay_active()) {
                netplay_soft_exit("sdl_window_close");
                modal_menus_events_done();
                return;
            }
            frame_action_quit("sdl_window_close");
        }
        modal_menus_note_event(ev);
        if (g_frame_hooks.on_event) g_frame_hooks.on_event(&ev);
    }
    modal_menus_events_done();
}

void update_controller_rumble() {
    if (s_rumble_trace < 0) s_rumble_trace = kv::switch_on(kv::Switch::RumbleTrace) ? 1 : 0;
    for (int p = 0; p < 2; ++p) {
        uint8_t small_m = 0, large_m = 0;
        sio_get_pad_rumble(uint32_t(p), &small_m, &large_m);
        RumbleMemory& m = s_rumble[p];
        if (s_rumble_trace && (!m.have_last || m.last_small != small_m || m.last_large != large_m))
            std::printf("kelvaroth rumble: slot=%d small=%u large=%u\n", p + 1, unsigned(small_m), unsigned(large_m));
        uint16_t low = 0, high = 0;
        uint32_t dur = 0;
        if (!rumble_decide(&m, true, small_m, large_m, &low, &high, &dur) || !g_frame_hooks.rumble) continue;
        if (g_frame_hooks.rumble(p, low, high, dur) == 1 && !m.warned) {
            m.warned = true;
            std::fprintf(stderr, "kelvaroth runtime: controller for slot %d rejected rumble: %s\n", p + 1,
                         SDL_GetError());
        }
    }
}

// Multitap auto-enable and the pads of an offline frame.
// Scripted players' pads at this frame, as the session would apply a digital pad.
bool scripted_pads() {
    if (!pad_scripts_active()) return false;
    for (uint32_t p = 0; p < 2; ++p) {
        uint16_t buttons = 0xFFFF;
        if (!pad_script_at(int(p), uint32_t(s_frame_count), &buttons)) continue;
        sio_set_pad_connected(p, 1);
        sio_set_pad_config_capable(p, 1);
        sio_set_pad_state_slot(p, buttons);
        sio_set_pad_sticks(p, 0x80, 0x80, 0x80, 0x80);
        sio_request_pad_type(p, 0);
    }
    return true;
}

// Headless and scripted pads as the self-check sees them (the sampled ones report themselves).
void selfcheck_pads() {
    if (!psx_selfcheck_enabled_impl()) return;
    uint16_t mash = 0xFFFF;
    if (psx_selfcheck_mash_override(&mash)) sio_set_pad_state_slot(0, mash);
    for (uint32_t p = 0; p < 2; ++p) {
        uint8_t sticks[4];
        sio_get_pad_sticks(p, sticks);
        psx_selfcheck_note_pad(p, sio_get_pad_buttons_slot(p), sticks[0], sticks[1], sticks[2], sticks[3],
                               sio_get_pad_analog(p) ? 1 : 0);
    }
}

void offline_pads(bool windowed) {
    // In a match the session owns the pads (the barrier applies every seat's); in a self-check
    // replay the recorded pads are applied.
    if (psx_netplay_active_impl() || psx_selfcheck_replay_input()) return;
    if (scripted_pads()) {
        selfcheck_pads();
        return;
    }
    if (g_offline_pad_count >= 3 && fntrace_is_game_started() && !sio_get_multitap()) {
        sio_set_multitap(1);
        for (uint32_t port = 0; port < 2; ++port)
            if (sio_pad_on_multitap(port) && !sio_get_multitap_analog()) {
                sio_set_pad_config_capable(port, 0);
                sio_set_pad_analog(port, 0, 0x80, 0x80, 0x80, 0x80);
            }
    }
    if (!windowed) {
        sio_set_pad_state_slot(0, 0xFFFF);
        sio_set_pad_state_slot(1, 0xFFFF);
        selfcheck_pads();
    } else if (g_frame_hooks.sample_pads) {
        g_frame_hooks.sample_pads();
    }
    // Buttons and sticks a debug client holds (or plays from a route) replace the first pad's.
    const int held = debug_server_get_input_override();
    if (held >= 0) sio_set_pad_state_slot(0, uint16_t(held));
    uint8_t axes[4];
    if (debug_server_get_axis_override(axes)) sio_set_pad_sticks(0, axes[0], axes[1], axes[2], axes[3]);
}

// Test hook: KV_TEST_SCREENSHOT="FRAME:PATH" requests one screenshot when the session's
// frame count reaches FRAME, as a hotkey or the debug server would. With
// KV_TEST_SCREENSHOT_HOLD_MS=N the window then keeps that frame for N ms (events still
// handled), so that a capture of the window can be taken of the same picture; a back-end that
// refuses screenshots still holds the frame it presents.
void test_screenshot_hook() {
    static int s_state = -1;  // -1 not read, 0 none or done, 1 armed, 2 requested, 3 refused
    static uint64_t s_frame = 0;
    static std::string s_path;
    static uint32_t s_seq = 0;
    static long s_hold_ms = 0;
    if (s_state < 0) {
        s_state = 0;
        if (const char* v = kv::switch_text(kv::Switch::TestScreenshot)) {
            const char* colon = std::strchr(v, ':');
            if (colon && colon[1]) {
                s_frame = std::strtoull(v, nullptr, 10);
                s_path = colon + 1;
                s_state = 1;
            }
        }
        s_hold_ms = long(std::max<int64_t>(0, kv::switch_int(kv::Switch::TestScreenshotHoldMs)));
    }
    if (s_state == 1 && s_frame_count >= s_frame) {
        s_state = 0;
        s_seq = present_shot_seq();
        const bool taken = frame_action_screenshot(s_path.c_str());
        if (!taken) std::fprintf(stderr, "kelvaroth: screenshot request refused: %s\n", s_path.c_str());
        if (s_hold_ms > 0) s_state = taken ? 2 : 3;
    } else if ((s_state == 2 && present_shot_seq() != s_seq) || s_state == 3) {
        // The present that wrote the screenshot has shown it; nothing is drawn over it now.
        s_state = 0;
        std::printf("kelvaroth: holding the screenshot frame for %ld ms\n", s_hold_ms);
        std::fflush(stdout);
        const uint64_t end = SDL_GetTicks64() + uint64_t(s_hold_ms);
        while (SDL_GetTicks64() < end) {
            handle_events(nullptr);
            if (psx_host_soft_exit_pending()) return;
            SDL_Delay(10);
        }
    }
}

// KV_TEST_SAVE_AT=FRAME: slot 0 is requested once the run reaches FRAME, as the save hotkey
// would; the save is taken at the guest's next safe point.
void test_save_hook() {
    static int64_t s_at = -2;  // -2 not read, -1 none or done
    if (s_at == -2) {
        const char* v = kv::switch_text(kv::Switch::TestSaveAt);
        char* end = nullptr;
        s_at = v && *v ? int64_t(std::strtoll(v, &end, 10)) : -1;
        if (s_at >= 0 && *end) s_at = -1;
        if (v && *v && s_at < 0)
            std::fprintf(stderr, "kelvaroth: WARNING: KV_TEST_SAVE_AT='%s' is not a frame; nothing is saved\n", v);
    }
    if (s_at < 0 || s_frame_count < uint64_t(s_at)) return;
    s_at = -1;
    savestate_request_save(0);
}

void timed_pace(double period_ms) {
    const uint64_t t0 = host_perf_counter();
    frame_pacer_wait(&s_frame_pacer, period_ms);
    telemetry_add_pacer(host_perf_counter() - t0);
}

}  // namespace

int parse_fast_forward_speed(const char* text) {
    const int32_t m = fast_forward_speed_parse(text);
    return m < 0 ? 0 : int(m);
}

int fast_forward_present_mask(int multiplier) { return multiplier >= 2 && multiplier <= 4 ? 1 : 3; }

bool load_accel_step(LoadAccel* s, bool enabled, bool loading, int release_frames) {
    if (!enabled) {
        s->load_run = s->release_run = 0;
        return false;
    }
    if (loading) {
        if (s->load_run >= 0x100000) {
            s->release_run = release_frames;
            return true;
        }
        const int old = s->load_run++;
        if (old > 2 || s->release_run > 0) {
            s->release_run = release_frames;
            return true;
        }
        return false;
    }
    s->load_run = 0;
    if (s->release_run >= 1) {
        --s->release_run;
        return true;
    }
    return false;
}

bool movie_skip_step(MovieSkip* s, uint32_t decode_count, bool xa_active, bool skip_no_xa, int no_xa_hold) {
    const bool fresh = decode_count != s->last_decode;
    s->last_decode = decode_count;
    if (fresh && xa_active)
        s->hold = 4;
    else if (fresh && skip_no_xa)
        s->hold = no_xa_hold;
    else if (s->hold > 0)
        --s->hold;
    return s->hold >= 1 && (xa_active || skip_no_xa);
}

bool rumble_decide(RumbleMemory* m, bool has_pad, uint8_t small_m, uint8_t large_m, uint16_t* low, uint16_t* high,
                   uint32_t* duration_ms) {
    const bool on = small_m || large_m;
    const bool send = has_pad && (on || (m->have_last && (m->last_small != small_m || m->last_large != large_m)));
    m->last_small = small_m;
    m->last_large = large_m;
    m->have_last = true;
    *low = uint16_t(large_m * 0x101);
    *high = small_m ? 0xFFFF : 0;
    *duration_ms = on ? 100 : 0;
    return send;
}

bool frame_action_screenshot(const char* path) { return present_shot_request(path) == 1; }

void frame_action_toggle_fps_readout() {
    fps_readout_toggle();
    osd(fps_readout_enabled() ? "FPS readout on" : "FPS readout off", 1500);
}

void frame_action_toggle_fullscreen() {
    if (!sdl_window) return;
    if (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN) {
        SDL_SetWindowFullscreen(sdl_window, 0);
        osd("Windowed", 1500);
    } else {
        SDL_SetWindowFullscreen(sdl_window, SDL_WINDOW_FULLSCREEN_DESKTOP);
        osd("Fullscreen", 1500);
    }
}

void frame_action_quit(const char* origin) {
    psx_crash_trace_set_exit_origin(origin);
    const int status = shutdown_runtime();
    // The presentation back-end gives its context back before the window goes.
    frontend_destroy();
    std::exit(status);
}

void frame_loop_reset() {
    s_ff_multiplier = -2;
    s_turbo_was_down = false;
    s_turbo_skip = s_turbo_present_skip = s_fmv_skip_present_skip = 0;
    s_load_accel = LoadAccel{};
    s_movie_skip = MovieSkip{};
    s_rumble[0] = s_rumble[1] = RumbleMemory{};
    g_manual_turbo_latched = 0;
}

// The post-load probe's step at every return from the frame body: whether the frame was a
// fast-forward one and whether it reached the present.
namespace {
struct PostLoadProbeScope {
    int turbo = 0, reached = 0;
    ~PostLoadProbeScope() { post_load_probe_step(debug_cpu_ptr, turbo, reached); }
};
}  // namespace

void sdl_vblank_present_body(FrameRecord* rec) {
    PostLoadProbeScope probe_scope;
    RuntimePerfFrameScope perf_scope;
    psx_scheduler_top_level_resume_clear();
    // The debug server's history records the frame that just ended (nothing while it is off).
    debug_server_record_frame();
    ++s_frame_count;
    // The tick that just ran ends here; the next is admitted after the present.
    psx_netplay_finish_frame();
    telemetry_frame(s_frame_count);
    int stack_marker = 0;
    stack_profile_sample(&stack_marker, uint32_t(s_frame_count));

    const bool windowed = !g_headless && sdl_window;
    if (windowed) {
        test_screenshot_hook();
        handle_events(rec);
        if (g_frame_hooks.poll_pad_hotkeys) g_frame_hooks.poll_pad_hotkeys();
    }
    test_save_hook();
    // Rewind counts the frame; its browser's slide follows the host clock. The save-state
    // menu and the rewind browser hold the frame here while open; the pads come after them.
    psx_rewind_note_frame();
    memcard_poll();  // a card save that failed is told now
    if (windowed) {
        psx_rewind_present_tick(SDL_GetTicks64());
        modal_menus_run();
    }

    rec->netplay_frame = psx_netplay_active() ? 1 : 0;
    rec->barrier_arg = -1;
    offline_pads(windowed);
    // No self-check window starts while a third pad waits for the multitap.
    psx_selfcheck_finish_frame(g_offline_pad_count >= 3 && !sio_get_multitap() ? 1 : 0);
    // The Start bit the game sees, frame by frame, to compare with a match's.
    if (!rec->netplay_frame && psx_start_consumer_enabled()) {
        const uint32_t f = psx_start_consumer_offline_frame();
        for (uint32_t port = 0; port < 2; ++port) psx_start_consumer_note(int(port), f, sio_get_pad_buttons_slot(port));
    }
    if (windowed) update_controller_rumble();
    latency_ring_frame_begin();
    cdrom_savestate_boost_vblank();
    // Autocapture, then the code provider's poll: modules compiled in the background reach the
    // loader here, at most one per frame.
    kv::ovl::overlay_autocapture_tick();
    if (const kv::ovl::CodeProvider* provider = kv::ovl::code_provider_active(); provider->poll) provider->poll();

    // Loading state, load acceleration, load-transition note, movie skip, audio gate and pump.
    const bool loading = fntrace_is_game_started() && (cdrom_data_read_active() || cdrom_savestate_cd_wait_active());
    const bool accel = load_accel_step(&s_load_accel, g_turbo_loads_enabled && !psx_netplay_active(), loading,
                                       g_turbo_load_release_frames);
    const bool cd = cdrom_data_read_active() != 0;
    if (cd != s_load_accel.prev_cd || loading != s_load_accel.prev_loading || accel != s_load_accel.prev_accel)
        load_transition_note(uint32_t(s_load_accel.load_run), cd, loading, accel);
    s_load_accel.prev_cd = cd;
    s_load_accel.prev_loading = loading;
    s_load_accel.prev_accel = accel;
    bool skipping_movie = false;
    if (g_auto_skip_fmv) {
        const uint32_t decodes = g_frame_hooks.mdec_decode_count ? g_frame_hooks.mdec_decode_count() : 0;
        skipping_movie = movie_skip_step(&s_movie_skip, decodes, cdrom_xa_stream_active() != 0, g_fmv_skip_no_xa != 0,
                                         int(g_fmv_skip_no_xa_hold));
        if (skipping_movie) {
            if (g_fmv_skip_total_table) {
                uint8_t* ram = memory_get_ram_ptr();
                const uint32_t id = ram[g_fmv_skip_movie_id & 0x1FFFFF];
                const uint32_t at = (g_fmv_skip_total_table + id * 2) & 0x1FFFFE;
                ram[at] = uint8_t(g_fmv_skip_end_total);
                ram[at + 1] = uint8_t(g_fmv_skip_end_total >> 8);
            } else {
                sio_set_pad_state_slot(0, 0xFFF7);
            }
        }
    }
    audio_trace_note_frame(uint32_t(s_frame_count));
    sdl_audio_update(skipping_movie ? 0 : 1, accel && g_turbo_audio_sink_enabled ? 1 : 0);

    if (!windowed) {
        rec->skip_pacing = 1;
        return;
    }
    refresh_host_display_cadence(0, 0);

    // Fast-forward.
    const bool held = g_frame_hooks.turbo_held && g_frame_hooks.turbo_held();
    const bool ff = held || g_manual_turbo_latched;
    probe_scope.turbo = ff ? 1 : 0;
    if (!ff) {
        s_turbo_skip = 0;
        s_turbo_was_down = false;
    } else {
        const int mult = ff_multiplier();
        if (!s_turbo_was_down && !g_manual_turbo_latched) {
            char text[64];
            if (mult == 0)
                std::snprintf(text, sizeof text, "Fast forward: max");
            else
                std::snprintf(text, sizeof text, "Fast forward: %dx", mult);
            osd(text, 900);
        }
        s_turbo_was_down = true;
        if (mult >= 2 && g_frame_period_ms > 0.0) {
            timed_pace(g_frame_period_ms / mult);
            latency_ring_mark(1);
        }
        s_turbo_skip = (s_turbo_skip + 1) & fast_forward_present_mask(mult);
        if (s_turbo_skip) {
            rec->skip_pacing = 1;
            return;
        }
    }

    // Load-acceleration frame: one in 30 is presented.
    bool paced = false;
    if (accel) {
        ++g_turbo_loads_frames;
        if (g_turbo_load_wall_multiplier >= 2 && g_frame_period_ms > 0.0) {
            timed_pace(g_frame_period_ms / g_turbo_load_wall_multiplier);
            latency_ring_mark(1);
            paced = true;
        }
        s_turbo_present_skip = (s_turbo_present_skip + 1) % 30;
        if (s_turbo_present_skip) {
            rec->skip_pacing = 1;
            return;
        }
    }
    if (skipping_movie) {
        s_fmv_skip_present_skip = (s_fmv_skip_present_skip + 1) % 30;
        if (s_fmv_skip_present_skip) {
            rec->skip_pacing = 1;
            return;
        }
    }

    // Offline pacing.
    if (!psx_netplay_active()) {
        if (!ff && !paced && !psx_selfcheck_resim_active() && present_should_wall_pace()) timed_pace(g_frame_period_ms);
        latency_ring_mark(1);
        // A self-check window keeps the pads it recorded: a second sample would give the guest
        // a pad the recording never saw.
        if (g_low_latency_input && g_frame_hooks.sample_pads && !psx_selfcheck_input_locked()) {
            SDL_GameControllerUpdate();
            SDL_PumpEvents();
            g_frame_hooks.sample_pads();
            latency_ring_restamp_input();
        }
    }
    if (g_frame_hooks.mod_frame_hooks) g_frame_hooks.mod_frame_hooks();
    if (sdl_window) {
        int w = 0, h = 0;
        SDL_GetWindowSize(sdl_window, &w, &h);
        adaptive_aspect_frame(w, h);
    }
    if (gpu_depth24_present_hold_tick()) return;
    // A rollback replay runs frames the player has seen: the last picture stays up.
    if (netplay_replay_holds_present()) return;
    widescreen_frame();
    probe_scope.reached = 1;
    present_frame();
    netplay_presented();
}

void sdl_vblank_present() {
    FrameRecord rec{};
    sdl_vblank_present_body(&rec);
    // A stop signal acts here, at the frame's safe point, and ends the run as a window close
    // does: the runtime and the window go down before the exit.
    if (psx_host_soft_exit_pending()) frame_action_quit(psx_crash_trace_exit_origin());
    if (!rec.netplay_frame) {
        psx_selfcheck_flush_load();  // a self-check reload continues the guest there
        return;
    }
    netplay_barrier_admit(rec.barrier_arg);
    psx_netplay_rb_flush_resume(nullptr, 0);
    if (rec.skip_pacing) return;
    // Catch-up frames run without wall-clock pacing.
    if (psx_netplay_catchup_budget() >= 1 && !gpu_display_is_depth24()) {
        psx_netplay_catchup_consume_frame();
        return;
    }
    if (present_should_wall_pace()) timed_pace(g_frame_period_ms);
    latency_ring_mark(1);
}

}  // namespace kv::host
