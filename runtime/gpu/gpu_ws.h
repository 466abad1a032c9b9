// The widescreen layer: shows a game made for 4:3 at a wider display aspect. Mode 0 is off;
// mode 1 squashes every projected x in the GTE and stretches the 4:3 picture when it is
// presented; mode 2 draws natively into wider surfaces with extra columns on both sides.
// This header holds the configuration and the per-frame decisions (gpu_ws.cpp), the guest-code
// hooks that widen the game's visibility tests (gpu_ws_hooks.cpp), the packet tags and the
// primitive transforms the GP0 engine applies (gpu_ws_tags.cpp) and the ordering-table prepass
// that finds an untagged 2D interface (gpu_ws_prepass.cpp). Main thread only.
// The interpreter's hooks and the ordering-table calls of the DMA are in gpu_services.h.
#pragma once

#include <cstdint>

#include "runtime/gpu/gpu_services.h"

struct GpuDisplayInfo;

extern "C" {

// ---- configuration and modes ----

// Everything back to power-on: modes off, every option and site list cleared, tags, prepass
// and counters empty. The configuration survives gpu_init; tests call this.
void gpu_ws_reset(void);

void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode);
void gpu_ws_set_full_2d(int on);
void gpu_ws_set_auto_ui_squash(int on);
void gpu_ws_set_clear_reveal(int on);
void gpu_ws_set_gte_game_mode(int on);
void gpu_ws_set_precise_nclip(int on);
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count);
void gpu_ws_set_netplay_local_viewport(int enabled, int slot);
void gpu_ws_set_margin_override(int margin);
void gpu_ws_set_cull_guard_pixels(int pixels);
void gpu_ws_set_activation_guard_pixels(int pixels);
void gpu_ws_set_nw_hud_corners(int on);
void gpu_ws_set_nw_hud_tag_rects(int on);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
void gpu_ws_set_nw_backdrop(int on);
void gpu_ws_set_nw_flat_backdrop(int on);
int gpu_ws_nw_flat_backdrop_enabled(void);
void gpu_ws_set_nw_phase_backdrop(int on);
void gpu_ws_set_nw_textured_edges(int on, int scale_pct);
extern int g_ws_tex_edge_pct;  // textured edge stretch in percent (0: the automatic factor)

int ws_mode(void);              // 0 off, 1 x-squash, 2 native wide
int ws_squash_active(void);     // the GPU-side x scale is not 1:1
int ws_xnum(void);
int ws_xden(void);
int ws_cfg_num(void);
int ws_cfg_den(void);
int ws_game_mode(void);                // the frame counts as gameplay
int gpu_ws_present_native_43(void);    // this frame is shown at plain 4:3
int ws_native_wide_active(void);       // mode 2 and not a 4:3 frame
int ws_disp_w(void);                   // display width for widescreen arithmetic (320 when 0)
int ws_nw_configured_offset(void);     // native-wide columns on each side
int ws_nw_extra(void);                 // both sides' columns this frame
int ws_nw_present_width(void);         // width of the native-wide picture
int ws_clear_reveal_enabled(void);
int ws_anchor_configured(void);        // a sprite anchor address is configured
int ws_full_2d_enabled(void);          // the full-2D option or PSX_WS_FORCE_2D
int gpu_ws_precise_nclip_enabled(void);
int gpu_ws_precise_nclip_configured(void);  // the setting, whatever the frame's mode

// Netplay local viewport: 0 when it is not active this frame.
int gpu_ws_netplay_local_viewport_base_x(void);
int gpu_ws_netplay_local_viewport_width(void);
int ws_local_viewport_active(void);
// Local half's left x when the draw area overlaps it, -1 otherwise.
int ws_local_viewport_draw_target(void);

// The GP0 engine opens a scope around each drawing command (0x20-0x7F): nothing the layer's
// answers depend on changes inside one, so they are worked out once per command. Scopes nest.
void ws_command_begin(void);
void ws_command_end(void);
// gpu_get_display_info, worked out again only when a display register changed; valid until
// the next GP1 command.
const GpuDisplayInfo* ws_display_info(void);

void psx_ws_note_gte_project(int count);  // called by the GTE per projection command
uint32_t ws_gte_frame_vertices(void);     // vertices projected so far this frame
void ws_nw_sync_target(void);             // re-aims the renderer's wide surface

// Stamps other parts keep for the gameplay decision.
void ws_note_sustained_overhang(uint32_t frame);

struct GpuWsDebug {
    int32_t squash_active;
    int32_t wide_this_frame;
    int32_t game_mode;
    int32_t native_43;
    int32_t cull_margin;
    int32_t activation_margin;
    int32_t xnum, xden;
    int32_t mode;
    int32_t nw_extra;
    uint64_t frame;
    uint32_t last_tag_stamp;
    uint32_t last_3d_stamp;
    uint32_t gte_prev_verts;
    uint32_t sust_world3d_stamp;
    uint32_t ovh_prev_count;
    uint32_t sust_ovh_stamp;
    int32_t auto_ui_squash;
    int32_t auto_ui_dense;
    int32_t ui_prepass_rank;
    int32_t auto_ui_candidates;
    int32_t auto_ui_transforms;
    uint64_t cone_calls, cone_identity, cone_vanilla_keep, cone_visible_keep, cone_guard_keep,
        cone_hysteresis_keep, cone_outside_reject, cone_queue_reject;
    uint64_t cone_queue_high[3];
    uint64_t angle_calls, angle_identity;
    int32_t angle_max_given, angle_max_returned;
};
void gpu_ws_get_debug(GpuWsDebug* out);

// ---- guest-code hooks (sites, aspect cone, backdrop) ----

void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int nbias, const uint32_t* slti, int nslti,
                                    const uint32_t* range, int nrange);
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* sites, int count);
void gpu_ws_set_negsub_cull_sites(const uint32_t* sites, int count);
void gpu_ws_set_vxrange_cull_sites(const uint32_t* sites, int count);
void gpu_ws_set_depth_cull_sites(const uint32_t* sites, int count);
void gpu_ws_set_plane_nx_sites(const uint32_t* sites, int count);
void gpu_ws_set_xclip_load_sites(const uint32_t* sites, int count);
void psx_ws_set_backdrop_sites(const uint32_t* sites, int count);
void gpu_ws_set_cull_keep_sites(const uint32_t* addrs, const uint32_t* words, const uint32_t* results, int count);
void gpu_ws_set_angle_sites(const uint32_t* addrs, const uint32_t* words, int count);
void gpu_ws_set_signed_x_bound_sites(const uint32_t* addrs, const uint32_t* words, int count);
void gpu_ws_set_cull_imms(const uint32_t* widths, int nw, const uint32_t* heights, int nh);
void gpu_ws_set_auto_hooks(int auto_screen_x, int auto_backdrop);

struct WsAspectConeSiteCfg {
    uint32_t address, expected;
    int32_t cosine;
    uint8_t object_reg, x_reg, z_reg, y_reg;
    uint8_t queue_guard;
};
struct WsAspectConeCfg {
    uint32_t forward_addr;
    uint32_t type_offset;
    uint32_t hysteresis;
    uint32_t queue_reserve;
    uint32_t queue_count_addr[3];
    uint32_t queue_capacity[3];
    uint32_t queue_type_mask[3];
};
void gpu_ws_set_aspect_cone(const WsAspectConeCfg* cfg, const WsAspectConeSiteCfg* sites, int count);
int gpu_ws_get_aspect_cone_site_debug(uint32_t addr, uint8_t* out_record);

int psx_ws_cull_keep_result(int game_result, int forced);
int psx_ws_widen_angle_q12(int angle, int margin);
int psx_ws_angle_widen(int angle);
int psx_ws_aspect_cone_result(uint32_t pc, int game_result, uint32_t object, int x, int z, int y);
int psx_ws_aspect_cone_contains(double x, double z, double y, double fx, double fz, double fy, int cosine,
                                double margin);
extern int g_ws_bd_margin;
int psx_ws_backdrop_ring_json(char* buf, int size);

// ---- packet tags and primitive transforms ----

uint64_t ws_packet_hash(const uint32_t* words, int n);
void gpu_ws_tag_screen_prim(uint32_t addr, int32_t anchor);
void gpu_ws_tag_tiled_strip(uint32_t addr, int32_t anchor, int32_t period, int32_t tile_w);
void gpu_ws_tag_stretched_prim(uint32_t addr, int32_t lo, int32_t hi, int32_t left_anchor, int32_t right_anchor);
void psx_ws_sprite_tag(CPUState* cpu);

struct WsTag {
    uint32_t key, stamp;
    int32_t anchor, period, tile_w;
    uint32_t screen, words, reserved;
    uint64_t hash;
    int32_t stretch_lo, stretch_hi, left_anchor, right_anchor;
};
// Lookups for the command being executed (its source address and words in the GP0 engine).
int psx_ws_prim_is_tagged(uint32_t source_addr);
uint32_t ws_current_source(void);  // the command being executed, 0xFFFFFFFF after a reset
const WsTag* ws_screen_tag(void);
int ws_tagged_anchor(int32_t* anchor);

// Transforms of a primitive's raw vertices, before the draw offset.
void ws_screen_transform_quad(int32_t xs[4], int32_t ys[4]);
void ws_nw_backdrop_stretch_quad(int32_t xs[4], int32_t ys[4]);
void ws_expand_fullscreen_rect(int32_t* x, int32_t y, int32_t* w, int32_t h);
// Squash of a sprite or rectangle: new width (x may move); 0 leaves it alone.
int32_t ws_sprt_fixed_transform(int32_t* x, int32_t w);
int32_t ws_hud_pivot(int32_t x, int32_t w);
int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t disp_w);
int32_t ws_nw_hud_shift(int32_t min_x, int32_t extent);
int ws_axis_aligned_quad(const int32_t xs[4], const int32_t ys[4]);
// Tagged-anchor squash and the automatic interface squash of a textured quad.
void ws_textured_quad_transform(int32_t xs[4], int32_t ys[4]);
// Screen-tag or automatic squash of a variable rectangle's x and width.
void ws_variable_rect_transform(int32_t* x, int32_t y, int32_t* w, int32_t h);
int32_t ws_squash_x(int32_t x, int32_t anchor);  // anchor + round((x - anchor) * xnum / xden)

int psx_ws_prim_in_backdrop(void);
void psx_ws_dbg_gate_frame_snapshot(void);
uint32_t ws_bg_phase_note(uint32_t opcode);
void gpu_ws_set_debug_gate(int mode, uint32_t value, uint32_t lo, uint32_t hi);

uint16_t gpu_ws_ot_rank(void);
uint32_t ws_last_tag_stamp(void);

// ---- ordering-table prepass ----

int ws_auto_ui_anchor(int32_t* anchor);
int ws_auto_ui_transform_quad(int32_t xs[4], int32_t ys[4]);
int ws_auto_ui_transform_rect(int32_t* x, int32_t y, int32_t* w, int32_t h);
struct WsUiItem {
    uint32_t key;
    int32_t x, w, y, h;
    int32_t anchor;
    uint32_t root;
    uint32_t src;
    uint16_t rank;
    int32_t dbg_y, dbg_h;
    uint8_t opcode;
    uint32_t words;
    uint64_t hash;
};
void ws_ui_group_assign(WsUiItem* items, int count, int disp_w, int dense);
int psx_ws_ui_groups_json(char* buf, int size);
int ws_ui_prepass_count(void);
int ws_ui_prepass_rank(void);
int ws_ui_dense(void);
uint32_t ws_ui_reject(int which);  // 0 opcode ... 6 stale
uint32_t ws_auto_ui_candidate_count(void);
uint32_t ws_auto_ui_transform_count(void);
void ws_ui_prepass_clear(void);

// Guest memory as the layer reads it: RAM and scratchpad words; 0 elsewhere.
uint32_t ws_guest_word(uint32_t addr);

}  // extern "C"
