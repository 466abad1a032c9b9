// Widescreen configuration, the per-frame mode decisions and the projection arithmetic that
// the hooks, the primitive transforms and the renderers share.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/device_ports.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_state.h"
#include "runtime/gpu/gpu_ws_internal.h"

namespace kv::ws {

Config g_cfg;
Activity g_act;
CommandCache g_cmd;

namespace {

constexpr Config kConfigReset = {0, 4, 3, 1, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

int s_force_2d = -1;  // PSX_WS_FORCE_2D, read on first use

bool force_2d() {
    if (s_force_2d < 0) s_force_2d = kv::switch_on(kv::Switch::WsForce2d) ? 1 : 0;
    return s_force_2d != 0;
}

int clamp_guard(int v) { return v < 0 ? 0 : v > 256 ? 256 : v; }

// The local half's extra columns (at the display height) when the local viewport is active.
bool local_viewport(const GpuDisplayInfo& d, int* half, int* extra) {
    if (!g_cfg.lv_cfg || g_cfg.mode != 2) return false;
    if (!(int64_t(g_cfg.cfg_den) * 4 < int64_t(g_cfg.cfg_num) * 3)) return false;
    if (!gpu_last_frame_vertical_split_screen()) return false;
    if (d.height == 0 || d.width < 2 || (d.width & 1) || d.depth24 || d.disabled) return false;
    const int64_t need = (int64_t(g_cfg.cfg_num) * d.height + g_cfg.cfg_den / 2) / g_cfg.cfg_den;
    *half = d.width / 2;
    *extra = int((need > *half ? need : *half) - *half);
    return true;
}

bool lv_wide(const GpuDisplayInfo& d, int* half, int* extra) { return local_viewport(d, half, extra) && *extra > 1; }

bool wider_than_43() { return int64_t(g_cfg.cfg_num) * 3 > int64_t(g_cfg.cfg_den) * 4; }

}  // namespace

namespace {

// The display information depends only on the display registers from display_area_x to
// display_disabled; it is worked out again only when one of them changed.
constexpr size_t kDispRegsAt = offsetof(GpuState, display_area_x);
constexpr size_t kDispRegsEnd = offsetof(GpuState, display_disabled) + sizeof(int32_t);
static_assert(offsetof(GpuState, display_area_y) > kDispRegsAt && offsetof(GpuState, h_display_x1) > kDispRegsAt &&
                  offsetof(GpuState, h_display_x2) > kDispRegsAt && offsetof(GpuState, v_display_y1) > kDispRegsAt &&
                  offsetof(GpuState, v_display_y2) > kDispRegsAt && offsetof(GpuState, hres1) > kDispRegsAt &&
                  offsetof(GpuState, hres2) > kDispRegsAt && offsetof(GpuState, vres) > kDispRegsAt &&
                  offsetof(GpuState, video_mode) > kDispRegsAt && offsetof(GpuState, display_depth) > kDispRegsAt,
              "the display registers lie between display_area_x and display_disabled");
static_assert(offsetof(GpuState, display_area_y) < kDispRegsEnd && offsetof(GpuState, h_display_x1) < kDispRegsEnd &&
                  offsetof(GpuState, h_display_x2) < kDispRegsEnd && offsetof(GpuState, v_display_y1) < kDispRegsEnd &&
                  offsetof(GpuState, v_display_y2) < kDispRegsEnd && offsetof(GpuState, hres1) < kDispRegsEnd &&
                  offsetof(GpuState, hres2) < kDispRegsEnd && offsetof(GpuState, vres) < kDispRegsEnd &&
                  offsetof(GpuState, video_mode) < kDispRegsEnd && offsetof(GpuState, display_depth) < kDispRegsEnd,
              "the display registers lie between display_area_x and display_disabled");

struct DisplayCache {
    uint64_t gen;  // 0 before the first look; one more at every change
    uint8_t regs[kDispRegsEnd - kDispRegsAt];
    GpuDisplayInfo info;
};
DisplayCache s_disp;
uint64_t s_cfg_gen = 1;  // one more at every change of mode, aspect or local viewport

}  // namespace

const GpuDisplayInfo& display() {
    if (cached_now(g_cmd.disp_serial)) return s_disp.info;
    const uint8_t* regs = reinterpret_cast<const uint8_t*>(&g_gpu) + kDispRegsAt;
    if (s_disp.gen == 0 || std::memcmp(s_disp.regs, regs, sizeof s_disp.regs) != 0) {
        std::memcpy(s_disp.regs, regs, sizeof s_disp.regs);
        gpu_get_display_info(&s_disp.info);
        ++s_disp.gen;
    }
    if (g_cmd.depth > 0) g_cmd.disp_serial = g_cmd.serial;
    return s_disp.info;
}

void command_cache_drop() {
    ++g_cmd.serial;
    ++s_cfg_gen;
}

int base_x() {
    if (!g_cfg.lv_cfg) return 0;
    const GpuDisplayInfo& d = display();
    int half = 0, extra = 0;
    return lv_wide(d, &half, &extra) ? d.display_x + (g_cfg.lv_slot ? half : 0) : 0;
}

int margin_active(int* margin) {
    int m = 0;
    if (g_cfg.mode == 0) {
        m = 0;
    } else if (g_cfg.margin_override >= 0) {
        m = g_cfg.margin_override;
    } else if (g_cfg.mode == 2 && wider_than_43()) {
        m = ws_nw_configured_offset() + g_cfg.cull_guard;
    } else if (ws_squash_active() && !gpu_ws_present_native_43()) {
        m = int(((int64_t(g_cfg.xden) - g_cfg.xnum) * 160 + g_cfg.xnum / 2) / g_cfg.xnum) + g_cfg.cull_guard;
    }
    if (margin) *margin = m > 0 ? m : 0;
    return m > 0;
}

}  // namespace kv::ws

using namespace kv::ws;

extern "C" {

int g_ws_tex_edge_pct = 0;

void ws_command_begin(void) {
    ++g_cmd.serial;
    ++g_cmd.depth;
}

void ws_command_end(void) {
    if (g_cmd.depth > 0) --g_cmd.depth;
}

const GpuDisplayInfo* ws_display_info(void) { return &display(); }

void gpu_ws_reset(void) {
    command_cache_drop();
    g_cfg = kConfigReset;
    g_act = Activity{};
    g_ws_tex_edge_pct = 0;
    s_force_2d = -1;
    hooks_reset();
    tags_reset();
    prepass_reset();
}

void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode) {
    if (num <= 0) num = 4;
    if (den <= 0) den = 3;
    g_cfg.cfg_num = num;
    g_cfg.cfg_den = den;
    g_cfg.mode = mode == 1 || mode == 2 ? mode : 0;
    g_cfg.xnum = g_cfg.xden = 1;
    if (g_cfg.mode == 1) {
        int64_t a = int64_t(4) * den, b = int64_t(3) * num;
        int64_t x = a, y = b;
        while (y) {
            const int64_t t = x % y;
            x = y;
            y = t;
        }
        if (x > 0 && a / x <= 0x7FFFFFFF && b / x <= 0x7FFFFFFF) {
            g_cfg.xnum = int(a / x);
            g_cfg.xden = int(b / x);
        }
    }
    g_cfg.anchor_addr = anchor_addr;
    g_cfg.hud_sprt = hud_sprt ? 1 : 0;
    command_cache_drop();
    ws_nw_sync_target();
}

void gpu_ws_set_full_2d(int on) { g_cfg.full_2d = on ? 1 : 0; }
void gpu_ws_set_auto_ui_squash(int on) {
    g_cfg.auto_ui_squash = on ? 1 : 0;
    ws_ui_prepass_clear();
}
void gpu_ws_set_clear_reveal(int on) { g_cfg.clear_reveal = on ? 1 : 0; }
void gpu_ws_set_gte_game_mode(int on) { g_cfg.gte_game_mode = on ? 1 : 0; }
// Precise NCLIP also needs precise-geometry tracking; that layer asks this flag.
void gpu_ws_set_precise_nclip(int on) {
    g_cfg.precise_nclip = on ? 1 : 0;
    // Precise NCLIP needs the precise positions tracked from now on.
    gpu_pgxp_rederive_enable();
}

int gpu_ws_precise_nclip_configured(void) { return g_cfg.precise_nclip; }
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count) {
    g_cfg.gate_addr = addr;
    g_cfg.gate_count = 0;
    if (!values || count <= 0) return;
    if (count > 16) count = 16;
    for (int i = 0; i < count; ++i) g_cfg.gate_values[i] = values[i];
    g_cfg.gate_count = count;
}
void gpu_ws_set_netplay_local_viewport(int enabled, int slot) {
    g_cfg.lv_cfg = enabled ? 1 : 0;
    g_cfg.lv_slot = slot == 1 ? 1 : 0;
    command_cache_drop();
    ws_nw_sync_target();
}
void gpu_ws_set_margin_override(int margin) { g_cfg.margin_override = margin; }
void gpu_ws_set_cull_guard_pixels(int pixels) { g_cfg.cull_guard = clamp_guard(pixels); }
void gpu_ws_set_activation_guard_pixels(int pixels) { g_cfg.activation_guard = clamp_guard(pixels); }
void gpu_ws_set_nw_hud_corners(int on) { g_cfg.nw_hud_corners = on ? 1 : 0; }
void gpu_ws_set_nw_hud_tag_rects(int on) { g_cfg.nw_hud_tag_rects = on ? 1 : 0; }
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) {
    g_cfg.nw_left_hud_lo = lo & 0x1FFFFFFFu;
    g_cfg.nw_left_hud_hi = hi & 0x1FFFFFFFu;
}
void gpu_ws_set_nw_backdrop(int on) { g_cfg.nw_backdrop = on ? 1 : 0; }
void gpu_ws_set_nw_flat_backdrop(int on) { g_cfg.nw_flat_backdrop = on ? 1 : 0; }
int gpu_ws_nw_flat_backdrop_enabled(void) { return g_cfg.nw_flat_backdrop; }
void gpu_ws_set_nw_phase_backdrop(int on) { g_cfg.nw_phase_backdrop = on ? 1 : 0; }
void gpu_ws_set_nw_textured_edges(int on, int scale_pct) {
    g_cfg.nw_textured_edges = on ? 1 : 0;
    g_ws_tex_edge_pct = scale_pct == 0 || (scale_pct >= 100 && scale_pct <= 400) ? scale_pct : 0;
}

int ws_mode(void) { return g_cfg.mode; }
int ws_squash_active(void) { return g_cfg.xnum != g_cfg.xden; }
int ws_xnum(void) { return g_cfg.xnum; }
int ws_xden(void) { return g_cfg.xden; }
int ws_cfg_num(void) { return g_cfg.cfg_num; }
int ws_cfg_den(void) { return g_cfg.cfg_den; }
int ws_clear_reveal_enabled(void) { return g_cfg.clear_reveal; }
int ws_anchor_configured(void) { return g_cfg.anchor_addr != 0; }
int ws_full_2d_enabled(void) { return g_cfg.full_2d || force_2d(); }

int ws_game_mode(void) {
    if (g_cfg.gate_addr && g_cfg.gate_count > 0) {
        const uint32_t v = ws_guest_word(g_cfg.gate_addr);
        for (int i = 0; i < g_cfg.gate_count; ++i)
            if (g_cfg.gate_values[i] == v) return 1;
        return 0;
    }
    if (ws_full_2d_enabled()) return 1;
    const uint32_t f = frame();
    if (g_cfg.gte_game_mode && f - g_act.last_gte_stamp < 46u) return 1;
    return f - g_act.last_tag_stamp < 3u;
}

namespace {

int present_native_43() {
    if (!ws_game_mode()) return 1;
    const uint32_t f = frame();
    if (!ws_full_2d_enabled() && !g_cfg.gte_game_mode && f - g_act.sust_ovh_stamp > 6u) return 1;
    if (!g_act.fmv_cached || g_act.fmv_frame != f) {
        g_act.fmv_cached = 1;
        g_act.fmv_frame = f;
        g_act.fmv_result = gpu_display_is_depth24() || g_mdec_port.recently_active(30) ? 1 : 0;
    }
    return g_act.fmv_result;
}

}  // namespace

int gpu_ws_present_native_43(void) {
    if (g_cfg.mode == 0) return 0;
    if (cached_now(g_cmd.n43_serial)) return g_cmd.n43;
    const int r = present_native_43();
    if (g_cmd.depth > 0) {
        g_cmd.n43 = r;
        g_cmd.n43_serial = g_cmd.serial;
    }
    return r;
}

int ws_native_wide_active(void) { return g_cfg.mode == 2 && !gpu_ws_present_native_43(); }

int ws_local_viewport_active(void) {
    int half, extra;
    return local_viewport(display(), &half, &extra);
}

}  // extern "C"

namespace {

int disp_w_now() {
    const GpuDisplayInfo& d = display();
    int half = 0, extra = 0;
    if (g_cfg.lv_cfg && lv_wide(d, &half, &extra)) return half;
    return d.width ? d.width : 320;
}

int nw_offset_now() {
    if (g_cfg.mode != 2 || !wider_than_43()) return 0;
    int half = 0, extra = 0;
    if (g_cfg.lv_cfg && lv_wide(display(), &half, &extra)) return extra / 2;
    const int64_t num = g_cfg.cfg_num, den = g_cfg.cfg_den;
    const int64_t off = ((3 * num - 4 * den) * disp_w_now() + 4 * den) / (8 * den);
    return off > 4096 ? 4096 : int(off);
}

// The display width and the native-wide offset follow from the display information and the
// configuration alone unless the local viewport is configured (it follows the split screen).
struct Geometry {
    uint64_t disp_gen, cfg_gen;
    int disp_w, nw_offset;
};
Geometry s_geo;

const Geometry& geometry() {
    display();  // notes a change of the display registers
    if (g_cfg.lv_cfg || s_geo.disp_gen != s_disp.gen || s_geo.cfg_gen != s_cfg_gen) {
        s_geo.disp_w = disp_w_now();
        s_geo.nw_offset = nw_offset_now();
        s_geo.disp_gen = s_disp.gen;
        s_geo.cfg_gen = s_cfg_gen;
    }
    return s_geo;
}

}  // namespace

extern "C" {

int ws_disp_w(void) { return geometry().disp_w; }
int ws_nw_configured_offset(void) { return geometry().nw_offset; }

int ws_nw_extra(void) { return ws_native_wide_active() ? 2 * ws_nw_configured_offset() : 0; }

int ws_nw_present_width(void) {
    const GpuDisplayInfo& d = display();
    int half = 0, extra = 0;
    if (lv_wide(d, &half, &extra)) return half + 2 * (extra / 2);
    return ws_disp_w() + ws_nw_extra();
}

int gpu_ws_precise_nclip_enabled(void) {
    return g_cfg.precise_nclip && ws_squash_active() && !gpu_ws_present_native_43();
}

int gpu_ws_netplay_local_viewport_base_x(void) {
    const GpuDisplayInfo& d = display();
    int half = 0, extra = 0;
    return lv_wide(d, &half, &extra) ? d.display_x + (g_cfg.lv_slot ? half : 0) : 0;
}

int gpu_ws_netplay_local_viewport_width(void) {
    const GpuDisplayInfo& d = display();
    int half = 0, extra = 0;
    return lv_wide(d, &half, &extra) ? half + 2 * (extra / 2) : 0;
}

int ws_local_viewport_draw_target(void) {
    if (!g_cfg.lv_cfg) return -1;
    const GpuDisplayInfo& d = display();
    int half = 0, extra = 0;
    if (!lv_wide(d, &half, &extra)) return -1;
    const int x = d.display_x + (g_cfg.lv_slot ? half : 0);
    const GpuState& s = g_gpu;
    if (s.draw_area_right >= x && s.draw_area_left < x + half && s.draw_area_bottom >= d.display_y &&
        s.draw_area_top < d.display_y + d.height)
        return x;
    return -1;
}

void psx_ws_note_gte_project(int count) {
    const uint32_t f = frame();
    if (f != g_act.gte_frame) {
        g_act.gte_prev_verts = f == g_act.gte_frame + 1 ? g_act.gte_count : 0;
        g_act.gte_frame = f;
        g_act.gte_count = 0;
    }
    if (count > 0) g_act.gte_count += uint32_t(count);
    if (g_cfg.gte_game_mode && g_act.gte_count >= 3) g_act.last_gte_stamp = f;
    if (g_act.gte_count >= 48 && g_act.last_world3d_stamp != f) {
        if (g_act.last_world3d_stamp == f - 1) g_act.sust_world3d_stamp = f;
        g_act.last_world3d_stamp = f;
    }
}

uint32_t ws_gte_frame_vertices(void) { return g_act.gte_frame == frame() ? g_act.gte_count : 0; }

void ws_note_sustained_overhang(uint32_t f) {
    g_act.sust_ovh_stamp = f;
    command_cache_drop();
}

void ws_nw_sync_target(void) {
    if (!ws_native_wide_active()) {
        gr_wide_disable_target();
        return;
    }
    gr_wide_configure(ws_nw_present_width(), ws_nw_configured_offset());
    const int lv = ws_local_viewport_draw_target();
    if (lv >= 0) {
        gr_wide_set_target(lv);
        return;
    }
    const GpuDisplayInfo& d = display();
    const GpuState& s = g_gpu;
    if (!ws_local_viewport_active() && !d.disabled && !d.depth24 && d.width > 0 &&
        s.draw_area_left < d.display_x + d.width && s.draw_area_right >= d.display_x &&
        s.draw_area_top < d.display_y + d.height && s.draw_area_bottom >= d.display_y) {
        gr_wide_set_target(d.display_x);
        return;
    }
    int32_t bases[4];
    const int n = gpu_display_bases(bases);
    for (int i = 0; i < n; ++i)
        if (bases[i] == s.draw_area_left) {
            gr_wide_set_target(bases[i]);
            return;
        }
    gr_wide_disable_target();
}

uint32_t psx_ws_x_margin(void) {
    int m = 0;
    return margin_active(&m) ? uint32_t(m) : 0u;
}

uint32_t psx_ws_activation_margin(void) {
    int m = 0;
    return margin_active(&m) ? uint32_t(m + g_cfg.activation_guard) : 0u;
}

uint32_t ws_guest_word(uint32_t addr) {
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < 0x800000u) {
        const uint8_t* ram = memory_get_ram_ptr();
        if (!ram) return 0;
        const uint32_t off = phys & (PSX_RAM_SIZE - 4);
        return uint32_t(ram[off]) | uint32_t(ram[off + 1]) << 8 | uint32_t(ram[off + 2]) << 16 |
               uint32_t(ram[off + 3]) << 24;
    }
    if (phys >= 0x1F800000u && phys < 0x1F800000u + PSX_SCRATCHPAD_SIZE) {
        const uint8_t* sp = memory_get_scratchpad_ptr();
        if (!sp) return 0;
        const uint32_t off = (phys - 0x1F800000u) & (PSX_SCRATCHPAD_SIZE - 4);
        return uint32_t(sp[off]) | uint32_t(sp[off + 1]) << 8 | uint32_t(sp[off + 2]) << 16 |
               uint32_t(sp[off + 3]) << 24;
    }
    return 0;
}

}  // extern "C"
