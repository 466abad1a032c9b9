// The host's work at every emulated vertical blank, in its fixed order: window events and
// hotkeys, pads, rumble, load acceleration, movie skip and the audio gate, fast-forward,
// pacing, the mods' frame hooks and the present. The input side and the mods plug in through
// FrameHooks, so that the loop links without them.
#pragma once

#include <cstdint>

union SDL_Event;

// Frames the load turbo has run fast.
extern uint64_t g_turbo_loads_frames;

namespace kv::host {

struct FrameHooks {
    // Every window event before the loop's own handling; 1 when the hook took it (hotkeys,
    // gamepads coming and going). Window close is always the loop's own.
    int (*on_event)(const SDL_Event* event);
    // After the event loop: the gamepad hotkeys' press edges.
    void (*poll_pad_hotkeys)(void);
    // Windowed runs: the pads into the SIO.
    void (*sample_pads)(void);
    // Rumble on a player's gamepad (player 0 or 1): -1 without an open gamepad, 0 sent,
    // 1 refused (SDL_GetError tells why).
    int (*rumble)(int player, uint16_t low, uint16_t high, uint32_t duration_ms);
    // The "Turbo" key or the gamepad fast-forward binding is held.
    int (*turbo_held)(void);
    // On-screen message for a number of ms.
    void (*osd_push)(const char* text, int ms);
    // The mods' per-frame hooks, in registration order.
    void (*mod_frame_hooks)(void);
    // MDEC decodes so far (movie skip).
    uint32_t (*mdec_decode_count)(void);
};
extern FrameHooks g_frame_hooks;

// Per-frame record of the body.
struct FrameRecord {
    uint32_t netplay_frame;
    uint32_t skip_pacing;
    int32_t barrier_arg;
};

// The vertical-blank callback and its body.
void sdl_vblank_present();
void sdl_vblank_present_body(FrameRecord* rec);

// Actions the hotkeys call.
// Requests a screenshot of the next present; false when refused (headless, Vulkan, empty path).
bool frame_action_screenshot(const char* path);
// The frame-rate readout on or off.
void frame_action_toggle_fps_readout();
// Fullscreen on or off.
void frame_action_toggle_fullscreen();
// The orderly exit of a window close: exit origin, shutdown, status 0.
[[noreturn]] void frame_action_quit(const char* origin);

// Fast-forward multiplier from PSX_FAST_FORWARD_SPEED: 4 by default, 0 for unlimited.
int parse_fast_forward_speed(const char* text);
// Present mask of a multiplier: frames presented are those where (count & mask) == 0.
int fast_forward_present_mask(int multiplier);

// Load acceleration: one step per frame.
struct LoadAccel {
    int load_run = 0, release_run = 0;
    bool prev_cd = false, prev_loading = false, prev_accel = false;
};
// Returns whether this frame is accelerated.
bool load_accel_step(LoadAccel* s, bool enabled, bool loading, int release_frames);

// Movie skip: hold counter and the decision of this frame.
struct MovieSkip {
    uint32_t last_decode = 0;
    int hold = 0;
};
bool movie_skip_step(MovieSkip* s, uint32_t decode_count, bool xa_active, bool skip_no_xa, int no_xa_hold);

// Rumble memory per player and the decision: returns true when a rumble (or the stop) is sent
// this frame, with its low/high frequency and duration.
struct RumbleMemory {
    uint8_t last_small = 0, last_large = 0;
    bool have_last = false, warned = false;
};
bool rumble_decide(RumbleMemory* m, bool has_pad, uint8_t small_m, uint8_t large_m, uint16_t* low, uint16_t* high,
                   uint32_t* duration_ms);

// Resets the loop's state between tests and sessions.
void frame_loop_reset();

}  // namespace kv::host
