// State the widescreen layer's files share.
#pragma once

#include <cstdint>

#include "runtime/core/debug_tap.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_ws.h"

namespace kv::ws {

struct Config {
    int mode;
    int cfg_num, cfg_den;
    int xnum, xden;
    uint32_t anchor_addr;
    int hud_sprt;
    int margin_override;
    int cull_guard, activation_guard;
    int full_2d, gte_game_mode, precise_nclip, auto_ui_squash, clear_reveal;
    uint32_t gate_addr;
    uint32_t gate_values[16];
    int gate_count;
    int lv_cfg, lv_slot;
    int nw_hud_corners, nw_hud_tag_rects;
    uint32_t nw_left_hud_lo, nw_left_hud_hi;
    int nw_backdrop, nw_flat_backdrop, nw_phase_backdrop, nw_textured_edges;
};

struct Activity {
    uint32_t gte_frame, gte_count, gte_prev_verts;
    uint32_t last_gte_stamp, last_world3d_stamp, sust_world3d_stamp;
    uint32_t last_tag_stamp, sust_ovh_stamp, last_3d_stamp;
    uint32_t fmv_frame;
    int fmv_cached, fmv_result;
};

extern Config g_cfg;
extern Activity g_act;

inline uint32_t frame() { return uint32_t(s_frame_count); }

// round(v / d) half away from zero, d > 0.
inline int64_t div_round(int64_t v, int64_t d) { return v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d); }

// Answers worked out once per drawing command: inside a command scope (ws_command_begin) the
// display registers, the draw area, the frame and the tags stay as they are, so the display
// registers are compared and the 4:3 decision is worked out once per command instead of once
// per question.
struct CommandCache {
    int depth;
    uint64_t serial;  // of the open scope; cached values carry the serial they were made in
    uint64_t disp_serial, n43_serial;
    int n43;
};
extern CommandCache g_cmd;
inline bool cached_now(uint64_t serial) { return g_cmd.depth > 0 && serial == g_cmd.serial; }
void command_cache_drop();  // the configuration, a tag or a stamp a cached answer depends on changed

// gpu_get_display_info, worked out again only when a display register changed.
const GpuDisplayInfo& display();

int margin_active(int* margin);  // 1 with the cull margin when widening is in effect
int base_x();                    // local-viewport base x, 0 without it

void hooks_reset();
void tags_reset();
void prepass_reset();
void hooks_note_margin_inactive();

}  // namespace kv::ws
