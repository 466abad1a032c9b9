// What mods may change of presentation, loading and the pads: validated setters whose values
// the host reads, the built-in enhancement plug-ins that call them, a few switches shared
// with the hotkeys, and the per-frame hooks.
#pragma once

#include <cstdint>
#include <string>

#include "host/input/pad_sampling.h"

// Set by the display-aspect setters; the presentation has no adaptive view yet.
extern bool g_ws_adaptive_view;
extern uint32_t g_ws_adaptive_max_num;
extern uint32_t g_ws_adaptive_max_den;
// 0 linear crossfade, 1 motion-adaptive clarity.
extern int g_frame_interpolation_blend;
// Chosen bezel artwork; the presentation draws no bezel yet.
extern std::string g_bezel_path;
// Mod overrides; -1: not set.
extern int32_t g_mod_load_wall_multiplier;
extern int32_t g_mod_load_release_frames;
extern int32_t g_mod_disc_speed_divisor;
extern int32_t g_mod_disc_instant_rate;
extern int32_t g_mod_controller_mode_override[2];

extern int g_turbo_load_release_frames;
extern int g_turbo_load_wall_multiplier;

extern "C" {

int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den);
int psx_mod_set_adaptive_display_aspect(uint32_t num, uint32_t den);
int psx_mod_set_native_vblank_rate(uint32_t fps);
int psx_mod_set_frame_interpolation(uint32_t fps);
int psx_mod_set_frame_interpolation_blend(uint32_t blend);
int psx_mod_set_auto_skip_fmv(int32_t value);
int psx_mod_set_bezel_artwork(const char* path);
int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames);
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode);

int psx_ws_get_native_wide(void);
int psx_smooth_60fps_set(int on);
int psx_video_set_scanlines(int on, float strength);
int psx_video_get_scanlines(float* strength);
void debug_get_fmv_config(int* auto_skip, uint32_t* total_table, uint32_t* movie_id, uint32_t* no_xa_hold,
                          const char** config_path);

void mod_register_frame_hook(void (*hook)(void));
// Every frame hook in registration order.
void mod_run_frame_hooks(void);

}  // extern "C"

namespace kv::host {

// Registers the built-in plug-ins (also done by static initialisers; a second call does nothing).
void psx_register_builtin_speed_plugins();
void psx_register_builtin_pgxp_plugin();
void psx_register_builtin_bezel_plugin();

// Before the first activation: every mod override back to not set.
void mod_overrides_reset();

}  // namespace kv::host
