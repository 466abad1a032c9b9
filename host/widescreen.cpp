/*
 * Hands the game description's widescreen settings to the GPU layer and both renderers, and turns
 * the display aspect into a projection mode for the GTE and the GPU layer. announce_widescreen
 * raises g_ws_engaged for an aspect other than 4:3, and while it is set the projection refresh
 * does nothing. widescreen_frame drops the flag once the game has started and forces one full
 * apply, after which the refresh acts only on a change. The adaptive view and the native-wide
 * switch feed the same refresh by changing the globals it reads first.
 */
#include "host/widescreen.h"

#include <cstdio>
#include <numeric>
#include <vector>

#include "runtime/core/debug_tap.h"
#include "host/frontend.h"
#include "host/mod_presentation.h"
#include "host/startup_config.h"
#include "runtime/core/session_port.h"
#include "render/opengl/gl_renderer.h"
#include "render/vulkan/vk_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/gpu/gte.h"

bool g_ws_engaged = false;
int g_ws_projection_mode = -1;
int g_ws_projection_num = 0;
int g_ws_projection_den = 0;

namespace {

// The setters take int counts, so a larger size is held at 0x7FFFFFFF instead of turning negative.
int count_of(size_t n) { return int(n > 0x7FFFFFFF ? 0x7FFFFFFF : n); }

// Pulls one member out of each row into its own array. Row order is kept, so entry i of two arrays
// built from the same table describes the same site.
template <typename T, typename F>
std::vector<uint32_t> field(const std::vector<T>& v, F f) {
    std::vector<uint32_t> out;
    out.reserve(v.size());
    for (const T& e : v) out.push_back(uint32_t(f(e)));
    return out;
}

}  // namespace

void apply_widescreen_config(const KelvarothV4::GameConfig& g) {
    gpu_ws_set_auto_ui_squash(g.auto_ui_squash);
    gpu_ws_set_full_2d(g.full_2d);
    gpu_ws_set_gte_game_mode(g.gte_game_mode);
    gpu_ws_set_precise_nclip(g.precise_nclip);
    gpu_ws_set_gameplay_state_gate(g.gameplay_state_addr, g.gameplay_state_values.data(),
                                   count_of(g.gameplay_state_values.size()));
    gpu_ws_set_nw_hud_corners(g.nw_hud_corners);
    gpu_ws_set_nw_left_hud_packet_range(g.nw_left_hud_packet_lo, g.nw_left_hud_packet_hi);
    gpu_ws_set_nw_backdrop(g.nw_backdrop);
    gpu_ws_set_nw_flat_backdrop(g.nw_flat_backdrop);
    gpu_ws_set_nw_phase_backdrop(g.nw_phase_backdrop);
    gpu_ws_set_nw_textured_edges(g.nw_textured_edges, g.nw_textured_edge_scale);
    // The sense flips here: a full mirror turns the fast path off. Both renderers are told, so the
    // setting does not depend on which one is drawing.
    gl_renderer_set_wide_fast(g.nw_full_mirror ? 0 : 1);
    vk_renderer_set_wide_fast(g.nw_full_mirror ? 0 : 1);
    {
        const auto a = field(g.signed_x_bound_sites, [](const auto& s) { return s.address; });
        const auto w = field(g.signed_x_bound_sites, [](const auto& s) { return s.expected; });
        gpu_ws_set_signed_x_bound_sites(a.data(), w.data(), count_of(a.size()));
    }
    gpu_ws_set_clear_reveal(g.clear_reveal);
    gpu_ws_set_cull_guard_pixels(int(g.cull_guard_pixels));
    gpu_ws_set_activation_guard_pixels(int(g.cull_activation_guard_pixels));
    gpu_ws_set_explicit_cull_sites(g.cull_bias_sites.data(), count_of(g.cull_bias_sites.size()),
                                   g.cull_slti_sites.data(), count_of(g.cull_slti_sites.size()),
                                   g.cull_range_sites.data(), count_of(g.cull_range_sites.size()));
    gpu_ws_set_slti_lower_cull_sites(g.cull_slti_lower_sites.data(), count_of(g.cull_slti_lower_sites.size()));
    gpu_ws_set_negsub_cull_sites(g.cull_negsub_sites.data(), count_of(g.cull_negsub_sites.size()));
    gpu_ws_set_vxrange_cull_sites(g.cull_vxrange_sites.data(), count_of(g.cull_vxrange_sites.size()));
    gpu_ws_set_depth_cull_sites(g.cull_depth_sites.data(), count_of(g.cull_depth_sites.size()));
    gpu_ws_set_plane_nx_sites(g.cull_plane_nx_sites.data(), count_of(g.cull_plane_nx_sites.size()));
    gpu_ws_set_xclip_load_sites(g.cull_xclip_load_sites.data(), count_of(g.cull_xclip_load_sites.size()));
    {
        const auto a = field(g.cull_keep_sites, [](const auto& s) { return s.address; });
        const auto w = field(g.cull_keep_sites, [](const auto& s) { return s.expected; });
        const auto r = field(g.cull_keep_sites, [](const auto& s) { return s.result; });
        gpu_ws_set_cull_keep_sites(a.data(), w.data(), r.data(), count_of(a.size()));
    }
    {
        const auto a = field(g.cull_angle_sites, [](const auto& s) { return s.address; });
        const auto w = field(g.cull_angle_sites, [](const auto& s) { return s.expected; });
        gpu_ws_set_angle_sites(a.data(), w.data(), count_of(a.size()));
    }
    {
        WsAspectConeCfg cone{};
        cone.forward_addr = g.aspect_cone_forward_addr;
        cone.type_offset = g.aspect_cone_object_type_offset;
        cone.hysteresis = g.aspect_cone_hysteresis_pixels;
        cone.queue_reserve = g.aspect_cone_queue_reserve;
        // The forward address and the reserve are single values, but each of the three queues has
        // its own count address, capacity and type mask, matched by index.
        for (int k = 0; k < 3; ++k) {
            cone.queue_count_addr[k] = g.aspect_cone_queue_count_addrs[size_t(k)];
            cone.queue_capacity[k] = g.aspect_cone_queue_capacities[size_t(k)];
            cone.queue_type_mask[k] = g.aspect_cone_queue_type_masks[size_t(k)];
        }
        std::vector<WsAspectConeSiteCfg> sites;
        for (const auto& s : g.aspect_cone_sites)
            sites.push_back({s.address, s.expected, s.cosine_threshold, uint8_t(s.object_reg), uint8_t(s.x_reg),
                             uint8_t(s.z_reg), uint8_t(s.y_reg), uint8_t(s.queue_guard ? 1 : 0)});
        gpu_ws_set_aspect_cone(&cone, sites.data(), count_of(sites.size()));
    }
    gpu_ws_set_auto_hooks(g.cull_auto_screen_x, g.cull_auto_backdrop);
    // The call is skipped only when both lists are empty; with one filled, the other goes along
    // with a count of 0.
    if (!g.cull_screen_w_imms.empty() || !g.cull_screen_h_imms.empty())
        gpu_ws_set_cull_imms(g.cull_screen_w_imms.data(), count_of(g.cull_screen_w_imms.size()),
                             g.cull_screen_h_imms.data(), count_of(g.cull_screen_h_imms.size()));
    if (!g.backdrop_x_sites.empty())
        psx_ws_set_backdrop_sites(g.backdrop_x_sites.data(), count_of(g.backdrop_x_sites.size()));
}

void refresh_widescreen_projection() {
    if (g_ws_engaged) return;
    const int num = g_video_aspect_num, den = g_video_aspect_den;
    int mode = 0;
    // Cross-multiplied so that equal shapes match without division: 8:6 gives 24 and 24 and stays
    // in mode 0, while 16:9 gives 48 and 36 and goes on. The 64-bit products cannot overflow.
    if (int64_t(num) * 3 != int64_t(den) * 4) {
        // With the local viewport set to 1, the native-wide wish is ignored: mode 2 then needs an
        // active netplay session whose last frame was split vertically, and otherwise mode 1
        // applies. The answer can change from frame to frame.
        const bool native = g_netplay_local_viewport == 1
                                ? psx_netplay_active() && gpu_last_frame_vertical_split_screen()
                                : g_ws_native_wide;
        mode = native ? 2 : 1;
    }
    if (mode == g_ws_projection_mode && num == g_ws_projection_num && den == g_ws_projection_den) return;
    g_ws_projection_mode = mode;
    g_ws_projection_num = num;
    g_ws_projection_den = den;
    // Only mode 1 squeezes the geometry through the GTE. Modes 0 and 2 put it back to 4:3, which
    // also undoes an earlier mode 1, while the GPU layer below still gets the real aspect and the
    // mode.
    if (mode == 1)
        gte_set_display_aspect(num, den);
    else
        gte_set_display_aspect(4, 3);
    gpu_ws_configure(num, den, g_ws_anchor_addr, g_ws_hud_sprt ? 1 : 0, mode);
}

// The renderer learns the aspect even when it is 4:3. In that case g_ws_engaged is not raised, so
// the refresh does not wait for the game to start.
void announce_widescreen() {
    gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
    if (int64_t(g_video_aspect_num) * 3 == int64_t(g_video_aspect_den) * 4) return;
    g_ws_engaged = true;
    std::printf("kelvaroth: widescreen %d:%d (%s%s%s; engages at game entry)\n", g_video_aspect_num,
                g_video_aspect_den, g_ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                g_ws_anchor_addr ? " + sprite tags" : "", g_ws_hud_sprt ? " + HUD squash" : "");
}

void widescreen_frame() {
    if (g_ws_engaged) {
        if (!fntrace_is_game_started()) return;
        // The flag must drop before the refresh, which returns at once while it is set. Mode -1
        // matches none of the modes 0 to 2, so the first refresh after game start applies even if
        // the numbers are the same.
        g_ws_engaged = false;
        g_ws_projection_mode = -1;
    }
    refresh_widescreen_projection();
}

void adaptive_display_aspect(int w, int h, uint32_t max_num, uint32_t max_den, int* num, int* den) {
    // Taking one pixel off the width tolerates rounding: 641x480 compares 1920 with 1920 and stays
    // 4:3, while 642x480 compares 1923 with 1920 and goes on.
    if (int64_t(w - 1) * 3 <= int64_t(h) * 4) {
        *num = 4;
        *den = 3;
        return;
    }
    // With a 16:9 limit, 1280x800 compares 11520 with 12800 and becomes 8:5 after dividing by 160.
    // 2560x1080 compares 23040 with 17280 and gets the limit itself, passed on unreduced.
    if (int64_t(w) * max_den < int64_t(h) * max_num) {
        const int g = std::gcd(w, h);
        *num = w / g;
        *den = h / g;
        return;
    }
    *num = int(max_num);
    *den = int(max_den);
}

void adaptive_aspect_frame(int window_w, int window_h) {
    // A window without a size keeps the last aspect; it would otherwise reach the comparisons with
    // zeros.
    if (!g_ws_adaptive_view || window_w <= 0 || window_h <= 0) return;
    // Each half of the limit has its own default, so a zero in either is replaced by 16 or 9
    // separately.
    const uint32_t max_num = g_ws_adaptive_max_num ? g_ws_adaptive_max_num : 16;
    const uint32_t max_den = g_ws_adaptive_max_den ? g_ws_adaptive_max_den : 9;
    int num = 4, den = 3;
    adaptive_display_aspect(window_w, window_h, max_num, max_den, &num, &den);
    if (num == g_video_aspect_num && den == g_video_aspect_den) return;
    // The globals are stored before the calls because the refresh reads them. If engagement is
    // still pending, it returns early and widescreen_frame applies the new numbers later.
    g_video_aspect_num = num;
    g_video_aspect_den = den;
    gl_renderer_set_display_aspect(num, den);
    kv::host::frontend_refresh_logical_size();
    refresh_widescreen_projection();
}

extern "C" void psx_ws_set_native_wide(int on) {
    g_ws_native_wide = on != 0;
    // Forgetting the applied mode makes the refresh configure the layer again even if the new wish
    // leads to the same mode.
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
}

extern "C" int psx_ws_get_native_wide(void) { return g_ws_native_wide ? 1 : 0; }
