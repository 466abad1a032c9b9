// GP0 drawing commands 0x20-0x7F: polygons (quads as two triangles or one rectangle),
// lines and rectangles. Final coordinates are the raw vertex, the widescreen layer's
// adjustment and the draw offset; what is too large or wholly outside the draw area is
// dropped; one front-door drawing call per triangle or rectangle.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "runtime/core/debug_tap.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_state.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/gpu/pgxp.h"

namespace {

// Per-frame notes the widescreen layer reads: background phase and overhanging polygons.
struct DrawFrameNotes {
    // The frame past_background belongs to; gpu_draw_note_command clears the flag when the frame
    // number moves on.
    uint64_t cmd_frame;
    uint8_t past_background;
    // Last frame in which a command from 0x30 to 0x3F was noted.
    uint64_t last_3d_frame;
    uint64_t overhang_frame;
    // Overhanging polygons in overhang_frame, and the count of the frame directly before it, or 0
    // if that frame had none.
    int32_t overhang_count, overhang_prev_count;
    // Last frame that reached four overhanging polygons, and last frame that did so right after
    // another such frame.
    uint64_t overhang_stamp, sustained_overhang_stamp;
};
DrawFrameNotes s_notes;

// Words of one polygon: vertex, colour and texture-word indexes in the command buffer.
struct PolyLayout {
    int n;
    int xy[4];
    // Index 0 is the command word itself, which carries the first vertex's colour, or the only
    // colour of a flat polygon.
    int color[4];
    int uv[4];
};

// Walks the words in the order colour, vertex, texture. Opcode 0x3C (shaded, textured, quad) gives
// vertices at 1, 4, 7, 10, texture words at 2, 5, 8, 11 and colours at 0, 3, 6, 9.
PolyLayout poly_layout(uint32_t opcode) {
    const bool textured = opcode & 0x04, quad = opcode & 0x08, gouraud = opcode & 0x10;
    PolyLayout l{};
    l.n = quad ? 4 : 3;
    int at = 1;
    for (int i = 0; i < l.n; ++i) {
        l.color[i] = 0;
        if (gouraud && i > 0) l.color[i] = at++;
        l.xy[i] = at++;
        l.uv[i] = textured ? at++ : 0;
    }
    return l;
}

inline int32_t raw_x(uint32_t w) { return gpu_sign11(w); }
inline int32_t raw_y(uint32_t w) { return gpu_sign11(w >> 16); }
// The index is not checked, so the whole command must be in the buffer before any drawing function
// runs.
inline uint32_t word(int i) { return g_gpu.gp0_cmd_buf[i]; }

constexpr uint32_t kUnknownSource = 0xFFFFFFFFu;

// The widescreen layer works its answers out once per command inside this.
struct WsCommandScope {
    WsCommandScope() { ws_command_begin(); }
    ~WsCommandScope() { ws_command_end(); }
    // Copying is deleted so that each begin is matched by exactly one end.
    WsCommandScope(const WsCommandScope&) = delete;
    WsCommandScope& operator=(const WsCommandScope&) = delete;
};

// Guest address of command word i: the command's words lie one after the other in RAM from
// where its first word came. Words written through the port itself have no address.
inline uint32_t vertex_source(int i) {
    const uint32_t src = g_gpu.gp0_cmd_source_addr;
    // The mask drops the top three address bits before the range test; addresses from 8 MB up
    // count as unknown. The returned address keeps those bits.
    if (src == kUnknownSource || (src & 0x1FFFFFFFu) >= 0x800000u) return kUnknownSource;
    return src + 4u * uint32_t(i);
}
// The palette column is stored in steps of 16 pixels: field value 63 means column 1008.
inline int32_t clut_x(uint32_t w) { return int32_t(((w >> 16) & 0x3F) * 16); }
inline int32_t clut_y(uint32_t w) { return int32_t((w >> 22) & 0x1FF); }
inline int32_t tex_u(uint32_t w) { return int32_t(w & 0xFF); }
inline int32_t tex_v(uint32_t w) { return int32_t((w >> 8) & 0xFF); }

// Largest allowed span of a triangle, inclusive: 1023 across is drawn, 1024 is not. Callers pass
// raw vertices, so widescreen changes cannot alter the verdict.
bool fits(const int32_t* xs, const int32_t* ys, int a, int b, int c) {
    const int32_t x0 = std::min({xs[a], xs[b], xs[c]}), x1 = std::max({xs[a], xs[b], xs[c]});
    const int32_t y0 = std::min({ys[a], ys[b], ys[c]}), y1 = std::max({ys[a], ys[b], ys[c]});
    return x1 - x0 <= 1023 && y1 - y0 <= 511;
}

// Needs n of at least 1, since the first element seeds both results.
void min_max(const int32_t* v, int n, int32_t* lo, int32_t* hi) {
    *lo = *hi = v[0];
    for (int i = 1; i < n; ++i) {
        if (v[i] < *lo) *lo = v[i];
        if (v[i] > *hi) *hi = v[i];
    }
}

// Horizontal widescreen shift (only without an anchor) then the draw offset.
void place(int32_t* xs, int32_t* ys, int n) {
    int32_t lo, hi;
    // The shift is worked out from the whole primitive's extent and applied to all vertices alike,
    // so the shape is kept. It has to be taken before the draw offset goes in.
    min_max(xs, n, &lo, &hi);
    const int32_t shift = ws_anchor_configured() ? 0 : ws_nw_hud_shift(lo, hi - lo);
    for (int i = 0; i < n; ++i) {
        xs[i] += shift + g_gpu.draw_offset_x;
        ys[i] += g_gpu.draw_offset_y;
    }
}

// Expects coordinates that have been through place. The area's edges are inclusive, so a primitive
// that merely touches one is kept.
bool outside_box(const int32_t* xs, const int32_t* ys, int n) {
    int32_t l, r, x0, x1, y0, y1;
    draw_area_host_x_bounds(&l, &r);
    min_max(xs, n, &x0, &x1);
    min_max(ys, n, &y0, &y1);
    return x1 < l || x0 > r || y1 < g_gpu.draw_area_top || y0 > g_gpu.draw_area_bottom;
}

bool outside_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    int32_t l, r;
    draw_area_host_x_bounds(&l, &r);
    // x + w is one past the last column, hence <= on the left and top, where outside_box uses <.
    return x + w <= l || x > r || y + h <= g_gpu.draw_area_top || y > g_gpu.draw_area_bottom;
}

// Stores the page held in the upper half of a polygon's second texture word. The state outlives
// the polygon: set_blend and later rectangles read it. Callers do this before the size test, so a
// dropped polygon still changes the page.
void take_texpage(uint32_t uv1) {
    GpuState& s = g_gpu;
    s.texpage_x = int32_t((uv1 >> 16) & 0xF);
    s.texpage_y = int32_t((uv1 >> 20) & 1);
    s.semi_transparency = int32_t((uv1 >> 21) & 3);
    s.texpage_colors = int32_t((uv1 >> 23) & 3);
}

// Packs the fields back into the bit order take_texpage unpacks: x 5, y 1, blend 2 and colours 1
// give 5 + 16 + 64 + 128 = 213.
uint32_t current_page(void) {
    const GpuState& s = g_gpu;
    return uint32_t(s.texpage_x | s.texpage_y << 4 | s.semi_transparency << 5 | s.texpage_colors << 7);
}

void set_modulation(uint32_t cmd) {
    gr_set_color_modulation(int32_t(cmd & 0xFF), int32_t((cmd >> 8) & 0xFF), int32_t((cmd >> 16) & 0xFF),
                            int32_t((cmd >> 24) & 1));
}
// Bit 25 turns blending on, but the mode comes from the stored page state, so take_texpage must
// run first for textured polygons.
void set_blend(uint32_t cmd) { gr_set_semi_transparency(int32_t((cmd >> 25) & 1), g_gpu.semi_transparency); }

// One triangle of a polygon: vertices a, b, c of the layout, final coordinates given.
void draw_triangle(uint32_t opcode, const PolyLayout& l, const int32_t* xs, const int32_t* ys, int a, int b,
                   int c) {
    const bool textured = opcode & 0x04, gouraud = opcode & 0x10;
    const int32_t tx[3] = {xs[a], xs[b], xs[c]}, ty[3] = {ys[a], ys[b], ys[c]};
    // Must come before prepare_texture_triangle, because it switches perspective off and would
    // undo what that call sets.
    prepare_precise_triangle(l.xy[a], l.xy[b], l.xy[c], tx, ty);
    if (textured) prepare_texture_triangle(l.xy[a], l.xy[b], l.xy[c]);
    if (!textured && !gouraud) {
        gr_draw_flat_triangle(xs[a], ys[a], xs[b], ys[b], xs[c], ys[c], gpu_color15(word(0)));
    } else if (!textured) {
        gr_draw_gouraud_triangle(xs[a], ys[a], gpu_color15(word(l.color[a])), xs[b], ys[b],
                                 gpu_color15(word(l.color[b])), xs[c], ys[c], gpu_color15(word(l.color[c])));
    } else {
        // The palette sits in the first vertex's texture word and the page in the second's. Both
        // are read from the layout, not from a, b, c, because the second triangle of a quad starts
        // at vertex 2.
        const uint32_t clut = word(l.uv[0]);
        const uint32_t page = (word(l.uv[1]) >> 16) & 0x1FF;
        const uint32_t ua = word(l.uv[a]), ub = word(l.uv[b]), uc = word(l.uv[c]);
        if (!gouraud)
            gr_draw_textured_triangle(xs[a], ys[a], tex_u(ua), tex_v(ua), xs[b], ys[b], tex_u(ub), tex_v(ub),
                                      xs[c], ys[c], tex_u(uc), tex_v(uc), clut_x(clut), clut_y(clut), page);
        else
            gr_draw_shaded_textured_triangle(
                xs[a], ys[a], tex_u(ua), tex_v(ua), word(l.color[a]) & 0xFFFFFF, xs[b], ys[b], tex_u(ub),
                tex_v(ub), word(l.color[b]) & 0xFFFFFF, xs[c], ys[c], tex_u(uc), tex_v(uc),
                word(l.color[c]) & 0xFFFFFF, clut_x(clut), clut_y(clut), page, int32_t((word(0) >> 24) & 1));
    }
}

void polygon_state(uint32_t opcode) {
    const bool textured = opcode & 0x04, gouraud = opcode & 0x10;
    // Shaded textured triangles pass their colours and bit 24 with the drawing call, so they need
    // no modulation set here.
    if (textured && !gouraud) set_modulation(word(0));
    set_blend(word(0));
}

void draw_polygon_tri(uint32_t opcode) {
    const PolyLayout l = poly_layout(opcode);
    if (opcode & 0x04) take_texpage(word(l.uv[1]));
    int32_t xs[3], ys[3];
    for (int i = 0; i < 3; ++i) {
        xs[i] = raw_x(word(l.xy[i]));
        ys[i] = raw_y(word(l.xy[i]));
    }
    if (!fits(xs, ys, 0, 1, 2)) return;
    place(xs, ys, 3);
    if (outside_box(xs, ys, 3)) return;
    polygon_state(opcode);
    draw_triangle(opcode, l, xs, ys, 0, 1, 2);
}

// Full-screen flat quad: one rectangle, no draw-area test.
bool fullscreen_flat_quad(const int32_t* xs, const int32_t* ys) {
    // Corners run top left, top right, bottom left, bottom right. Coordinates must still be
    // without the draw offset, as they are compared with the display size from origin 0.
    if (!(xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3])) return false;
    if (!(xs[0] < xs[1] && ys[0] < ys[2] && xs[0] <= 0 && ys[0] <= 0)) return false;
    const GpuDisplayInfo& d = *ws_display_info();
    // A height of 0 is treated as 240 lines.
    const int32_t disp_h = d.height ? d.height : 240;
    if (xs[1] < ws_disp_w() || ys[2] < disp_h) return false;
    int32_t x = xs[0], w = xs[1] - xs[0];
    const int32_t y = ys[0], h = ys[2] - ys[0];
    ws_expand_fullscreen_rect(&x, y, &w, h);
    set_blend(word(0));
    // The caller returns without reaching place, so the draw offset is added here.
    gr_draw_flat_rect(x + g_gpu.draw_offset_x, y + g_gpu.draw_offset_y, w, h, gpu_color15(word(0)));
    return true;
}

// A textured quad whose corners and texture coordinates line up: one rectangle.
bool textured_quad_as_rect(const PolyLayout& l, const int32_t* xs, const int32_t* ys) {
    const uint32_t u0w = word(l.uv[0]), u1w = word(l.uv[1]), u2w = word(l.uv[2]), u3w = word(l.uv[3]);
    const int32_t U0 = tex_u(u0w), U1 = tex_u(u1w), U2 = tex_u(u2w), U3 = tex_u(u3w);
    const int32_t V0 = tex_v(u0w), V1 = tex_v(u1w), V2 = tex_v(u2w), V3 = tex_v(u3w);
    // Edges must be axis-aligned on screen and in the texture; rotated or empty quads go on as
    // triangles.
    if (!(ys[0] == ys[1] && ys[2] == ys[3] && xs[0] == xs[2] && xs[1] == xs[3])) return false;
    if (!(V0 == V1 && V2 == V3 && U0 == U2 && U1 == U3 && xs[0] != xs[1] && ys[0] != ys[2])) return false;
    // Reorders the texture ends to match left and right on screen. Corners at x 26 and 10 with u 0
    // and 16 give ul 16 and ur 0, a mirrored image.
    const int32_t ul = xs[0] < xs[1] ? U0 : U1, ur = xs[0] < xs[1] ? U1 : U0;
    const int32_t vt = ys[0] < ys[2] ? V0 : V2, vb = ys[0] < ys[2] ? V2 : V0;
    const int32_t w = std::abs(xs[1] - xs[0]), h = std::abs(ys[2] - ys[0]);
    const int32_t x = std::min(xs[0], xs[1]), y = std::min(ys[0], ys[2]);
    // The unscaled call needs one texel per pixel in the same direction. A 16-wide quad with u 0
    // to 16 qualifies; with u 16 to 0 the difference is -16 and the scaled call is used.
    const uint32_t page = (u1w >> 16) & 0x1FF;
    if (ur - ul == w && vb - vt == h)
        gr_draw_textured_rect(x, y, w, h, ul, vt, clut_x(u0w), clut_y(u0w), page);
    else
        gr_draw_textured_rect_scaled(x, y, w, h, ul, vt, ur, vb, clut_x(u0w), clut_y(u0w), page);
    return true;
}

void draw_polygon_quad(uint32_t opcode) {
    const PolyLayout l = poly_layout(opcode);
    const bool textured = opcode & 0x04, gouraud = opcode & 0x10;
    if (textured) take_texpage(word(l.uv[1]));
    int32_t xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
        xs[i] = raw_x(word(l.xy[i]));
        ys[i] = raw_y(word(l.xy[i]));
    }
    // The triangles share the edge between vertices 1 and 2 and are judged separately on raw
    // coordinates, so one can be drawn while the other is too large.
    const bool first_ok = fits(xs, ys, 0, 1, 2), second_ok = fits(xs, ys, 2, 1, 3);
    if (!first_ok && !second_ok) return;

    if (!textured && !gouraud) {
        ws_screen_transform_quad(xs, ys);
        // This test has to precede place, since it works on coordinates without the draw offset,
        // and it adds that offset itself.
        if (fullscreen_flat_quad(xs, ys)) return;
        ws_nw_backdrop_stretch_quad(xs, ys);
    } else if (textured && !gouraud) {
        // Flat textured quads have their own transform in place of the general screen transform
        // used by the other three kinds.
        ws_textured_quad_transform(xs, ys);
        ws_nw_backdrop_stretch_quad(xs, ys);
    } else if (!textured) {
        ws_screen_transform_quad(xs, ys);
        ws_nw_backdrop_stretch_quad(xs, ys);
    } else {
        // Shaded textured quads get the automatic UI transform where the other kinds get the
        // backdrop stretch.
        ws_screen_transform_quad(xs, ys);
        ws_auto_ui_transform_quad(xs, ys);
    }

    place(xs, ys, 4);
    if (outside_box(xs, ys, 4)) return;
    // The diagnostic gets final coordinates, and only for quads that passed the draw-area test.
    if (gouraud && !textured) {
        uint32_t cs[4];
        for (int i = 0; i < 4; ++i) cs[i] = word(l.color[i]) & 0xFFFFFF;
        gpu_diag_shaded_quad(xs, ys, cs);
    }
    polygon_state(opcode);

    // A blended flat box goes out as one rectangle instead of two triangles that meet along the
    // diagonal. A box without area falls through to the triangles.
    if (!textured && !gouraud && (word(0) & (1u << 25)) && ws_axis_aligned_quad(xs, ys)) {
        int32_t x0, x1, y0, y1;
        min_max(xs, 4, &x0, &x1);
        min_max(ys, 4, &y0, &y1);
        if (x1 > x0 && y1 > y0) {
            gr_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, gpu_color15(word(0)));
            return;
        }
    }
    if (textured && !gouraud && textured_quad_as_rect(l, xs, ys)) return;
    if (first_ok) draw_triangle(opcode, l, xs, ys, 0, 1, 2);
    if (second_ok) draw_triangle(opcode, l, xs, ys, 2, 1, 3);
}

void draw_line_command(uint32_t opcode) {
    const bool shaded = opcode & 0x10;
    // A shaded line has its second colour in word 2, which pushes the second vertex to word 3.
    const int v1 = shaded ? 3 : 2;
    int32_t xs[2] = {raw_x(word(1)), raw_x(word(v1))};
    int32_t ys[2] = {raw_y(word(1)), raw_y(word(v1))};
    // Same limits as fits, applied before any shift or offset.
    if (std::abs(xs[1] - xs[0]) > 1023 || std::abs(ys[1] - ys[0]) > 511) return;
    place(xs, ys, 2);
    if (outside_box(xs, ys, 2)) return;
    set_blend(word(0));
    if (shaded)
        gr_draw_shaded_line(xs[0], ys[0], gpu_color15(word(0)), xs[1], ys[1], gpu_color15(word(2)));
    else
        gr_draw_line(xs[0], ys[0], xs[1], ys[1], gpu_color15(word(0)));
}

// A sprite tagged as one tile of a strip: the tile is repeated every period pixels across the
// whole widened view, each copy squashed toward the tag's anchor. False when the sprite is
// drawn the ordinary way, then with the tile's x, u and width.
bool draw_tiled_strip(uint32_t cmd, uint32_t uvw, int32_t* x, int32_t y, int32_t* w, int32_t h, int32_t* u) {
    const WsTag* t = ws_screen_tag();
    if (!t || t->period <= 0 || *w == 0 || h == 0) return false;
    int32_t p = *w;
    // With a tile width given, the sprite may begin part way into the tile. Moving x back by u
    // makes the copies start at texture column 0: x 40 with u 8 becomes x 32 with u 0.
    if (t->tile_w >= 1) {
        p = t->tile_w;
        *x -= *u;
        *u = 0;
    }
    // Wide integers keep the products below from overflowing.
    const int64_t a = t->anchor, num = ws_xnum(), den = ws_xden(), period = t->period;
    if (num <= 0 || den <= 0) return false;
    // The view's edges taken back through the squash, in unsquashed coordinates. With anchor 160,
    // ratio 3/4 and a view 320 wide, left is -53 and right is 373.
    const int64_t left = a + (0 - a) * den / num, right = a + (0 + int64_t(ws_disp_w()) - a) * den / num;
    // Division rounds toward zero, so the range gets one spare copy at each end. For those edges
    // with x 0 and period 64, i0 is -1 and i1 is 5, and the loop runs from -1 to 6.
    const int64_t i0 = (left - *x) / period - 1, i1 = (right - *x) / period;
    // More than 128 copies is refused, and the sprite is drawn once at the tile's width.
    if (i1 - i0 + 1 > 128) {
        *w = p;
        return false;
    }
    set_modulation(cmd);
    set_blend(cmd);
    const int32_t v = tex_v(uvw), cx = clut_x(uvw), cy = clut_y(uvw);
    const uint32_t page = current_page();
    for (int64_t i = i0; i <= i1 + 1; ++i) {
        const int64_t tx = *x + i * period;
        // Discards the spare copies: in the example, copy 6 starts at 384, beyond 373.
        if (!(tx < right && left < tx + p)) continue;
        // Both ends are squashed separately rather than the width. When the tile is as wide as the
        // period, neighbours then share the same edge and rounding leaves no gap.
        const int32_t x0 = ws_squash_x(int32_t(tx), int32_t(a)), x1 = ws_squash_x(int32_t(tx + p), int32_t(a));
        const int32_t dx = x0 + g_gpu.draw_offset_x, dy = y + g_gpu.draw_offset_y;
        if (x1 - x0 <= 0 || outside_rect(dx, dy, x1 - x0, h)) continue;
        gr_draw_textured_rect_scaled(dx, dy, x1 - x0, h, *u, v, *u + p, v + h, cx, cy, page);
    }
    return true;
}

void draw_rect_command(uint32_t opcode) {
    const uint32_t cmd = word(0);
    const bool textured = opcode & 0x04;
    const int size_kind = int((opcode >> 3) & 3);  // 0 variable, 1 1x1, 2 8x8, 3 16x16
    int32_t x = raw_x(word(1)), y = raw_y(word(1));
    // Untextured rectangles have no texture word, so their size word is word 2 instead of 3.
    const uint32_t uvw = textured ? word(2) : 0;
    int32_t w = 0, h = 0, result = 0, src_w = 0, u = tex_u(uvw);
    bool shift = true;

    switch (size_kind) {
        case 0: {
            const uint32_t sz = word(textured ? 3 : 2);
            if (textured) {
                // Textured sizes are masked, so a width field of 1024 becomes 0; the flat branch
                // clamps it to 1023 instead.
                w = int32_t(sz & 0x3FF);
                h = int32_t((sz >> 16) & 0x1FF);
                if (h == 0) return;
                // True means the copies are already drawn. On false, x, w and u may have been
                // changed and the rest of the function uses the new values.
                if (draw_tiled_strip(cmd, uvw, &x, y, &w, h, &u)) return;
            } else {
                if ((sz >> 16) == 0) return;
                w = std::min<int32_t>(int32_t(sz & 0xFFFF), 1023);
                h = std::min<int32_t>(int32_t(sz >> 16), 511);
                ws_expand_fullscreen_rect(&x, y, &w, h);
            }
            // Taken before the transform: it is the width in texels, compared with w at the end to
            // choose between a plain and a scaled draw.
            src_w = w;
            ws_variable_rect_transform(&x, y, &w, h);
            break;
        }
        case 1:
            w = h = 1;
            // The answer is ignored here; a single pixel may move but keeps its width.
            ws_sprt_fixed_transform(&x, 1);
            shift = !textured;
            break;
        default: {
            const int32_t n = size_kind == 2 ? 8 : 16;
            // An answer of 0 or n keeps the natural width, and another positive one is the new
            // width. A negative answer ends 8 x 8 and textured 16 x 16 sprites.
            result = ws_sprt_fixed_transform(&x, n);
            w = (result == 0 || result == n) ? n : result;
            h = n;
            if (result < 0 && !(size_kind == 3 && !textured)) return;
            break;
        }
    }
    // Uses the transformed position and width, and like place runs before the draw offset is
    // added.
    if (shift) x += ws_nw_hud_shift(x, w);
    x += g_gpu.draw_offset_x;
    y += g_gpu.draw_offset_y;

    // Drop rules: a 16 x 16 flat rectangle and a textured 1 x 1 always reach the renderer.
    const bool never_dropped = (size_kind == 3 && !textured) || (size_kind == 1 && textured);
    if (!never_dropped) {
        // The width is tested after the transform, so a rectangle squeezed to nothing is dropped
        // as well as one sent with width 0.
        if (size_kind == 0 && w < 1) return;
        if (outside_rect(x, y, w, h)) return;
    }

    if (!textured) {
        set_blend(cmd);
        gr_draw_flat_rect(x, y, w, h, gpu_color15(cmd));
        return;
    }
    set_modulation(cmd);
    set_blend(cmd);
    const int32_t v = tex_v(uvw), cx = clut_x(uvw), cy = clut_y(uvw);
    // Rectangles carry no page of their own and draw with the stored one, which textured polygons
    // also change.
    const uint32_t page = current_page();
    // Source width in texels. A 16-wide sprite squeezed to 12 pixels still reads u to u + 16, so
    // it shrinks instead of being cut off.
    const int32_t src = size_kind == 0 ? src_w : size_kind == 1 ? 1 : size_kind == 2 ? 8 : 16;
    if (w == src)
        gr_draw_textured_rect(x, y, w, h, u, v, cx, cy, page);
    else
        gr_draw_textured_rect_scaled(x, y, w, h, u, v, u + src, v + h, cx, cy, page);
}

void note_overhang(uint32_t opcode) {
    // Primitives the widescreen layer has already tagged do not count as overhanging.
    if (psx_ws_prim_is_tagged(g_gpu.gp0_cmd_source_addr)) return;
    const PolyLayout l = poly_layout(opcode);
    int32_t xs[4] = {0, 0, 0, 0};
    for (int i = 0; i < l.n; ++i) xs[i] = raw_x(word(l.xy[i]));
    int32_t lo, hi;
    min_max(xs, l.n, &lo, &hi);
    // Raw x must pass the view by more than 24 pixels on either side; in a view 320 wide, 344 is
    // still inside and 345 counts.
    if (!(lo < -24 || hi > ws_disp_w() + 24)) return;
    const uint64_t frame = s_frame_count;
    if (frame != s_notes.overhang_frame || s_notes.overhang_count == 0) {
        // Keeps the old count only if it came from the frame directly before; after a gap the
        // previous count is 0.
        s_notes.overhang_prev_count = frame == s_notes.overhang_frame + 1 ? s_notes.overhang_count : 0;
        s_notes.overhang_frame = frame;
        s_notes.overhang_count = 1;
    } else {
        ++s_notes.overhang_count;
    }
    // Runs once per frame, at the fourth overhanging polygon. If frames 10 and 11 both get there,
    // frame 10 is only stamped and frame 11 is reported as sustained.
    if (s_notes.overhang_count >= 4 && s_notes.overhang_stamp != frame) {
        if (s_notes.overhang_stamp + 1 == frame) {
            s_notes.sustained_overhang_stamp = frame;
            ws_note_sustained_overhang(uint32_t(frame));
        }
        // Stamped after the comparison above, which needs the earlier frame's value.
        s_notes.overhang_stamp = frame;
    }
}

void note_census(uint32_t opcode) {
    // Word 1 is the first vertex in every layout, because the first colour lives in the command
    // word. Lines and rectangles report this x as both ends of their extent.
    const int32_t x = raw_x(word(1)), y = raw_y(word(1));
    int32_t lo = x, hi = x;
    if (opcode < 0x40) {
        const PolyLayout l = poly_layout(opcode);
        int32_t xs[4] = {0, 0, 0, 0};
        for (int i = 0; i < l.n; ++i) xs[i] = raw_x(word(l.xy[i]));
        min_max(xs, l.n, &lo, &hi);
    }
    gpu_diag_census(opcode, x, y, lo, hi);
}

}  // namespace

extern "C" {

// Horizontal limits used by the drop tests. In widescreen mode 2 they are widened when the draw
// area belongs to the visible picture, so that primitives in the side margins survive; other
// targets keep their own edges.
void draw_area_host_x_bounds(int32_t* left, int32_t* right) {
    const GpuState& s = g_gpu;
    int32_t l = s.draw_area_left, r = s.draw_area_right;
    if (ws_mode() == 2 && !gpu_ws_present_native_43()) {
        const GpuDisplayInfo& d = *ws_display_info();
        bool wide = l == ws_local_viewport_draw_target();
        // Second test: the draw area overlaps the displayed region, for an enabled 15-bit display.
        // Failing that, its left edge is compared with the known display bases.
        if (!wide && !d.depth24 && !d.disabled)
            wide = s.draw_area_left < d.display_x + d.width && s.draw_area_right >= d.display_x &&
                   s.draw_area_top < d.display_y + d.height && s.draw_area_bottom >= d.display_y;
        if (!wide) {
            int32_t bases[4];
            const int n = gpu_display_bases(bases);
            for (int i = 0; i < n && !wide; ++i) wide = bases[i] == s.draw_area_left;
        }
        if (wide) {
            const int32_t margin = ws_nw_configured_offset();
            // With left 0, margin 53 and a view 320 wide, the limits become -53 and 372. The right
            // limit is never pulled in.
            const int32_t wide_right = s.draw_area_left + margin + ws_disp_w() - 1;
            l -= margin;
            if (wide_right > r) r = wide_right;
        }
    }
    if (left) *left = l;
    if (right) *right = r;
}

void prepare_precise_triangle(int i0, int i1, int i2, const int32_t* xs, const int32_t* ys) {
    // Cleared first so that an untextured triangle does not keep the perspective weights of the
    // one before.
    gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    if (!gte_geometry_correction_enabled()) {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    const int idx[3] = {i0, i1, i2};
    int32_t px[3], py[3];
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        const uint32_t w = word(idx[i]);
        const int32_t rx = raw_x(w), ry = raw_y(w);
        int32_t x, y, z;
        // The |= makes the lookup run for all three vertices, which a short-circuiting || would
        // not. One precise vertex is enough to send the whole triangle as precise.
        any |= pgxp_get_precise_vertex(vertex_source(idx[i]), w, rx, ry, &x, &y, &z) != 0;
        // The final integer position carrying the precise fraction.
        px[i] = int32_t(uint32_t(x) + uint32_t(xs[i] - rx) * 65536u);
        // Adds the whole-pixel move from raw to final position in 16.16 form. Raw 10 with precise
        // 10.25 and final 30 gives 671744 + 20 * 65536 = 1982464, which is 30.25. Unsigned
        // arithmetic avoids signed overflow.
        py[i] = int32_t(uint32_t(y) + uint32_t(ys[i] - ry) * 65536u);
    }
    if (any)
        gr_set_precise_triangle(1, px[0], py[0], px[1], py[1], px[2], py[2]);
    else
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
}

void prepare_texture_triangle(int i0, int i1, int i2) {
    // Perspective starts off, so each early return below leaves it off. The diagnostic code then
    // tells why: 1 correction disabled, 2 no source address, 3 a vertex without depth, 0 applied.
    gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    gpu_diag_texture_call(-1);
    if (!gpu_diag_texture_correction_on()) {
        gpu_diag_texture_call(1);
        return;
    }
    if (vertex_source(0) == kUnknownSource) {
        gpu_diag_texture_call(2);
        return;
    }
    const int idx[3] = {i0, i1, i2};
    float w[3];
    float most = 0.0f;
    for (int i = 0; i < 3; ++i) {
        int32_t x, y, z = 0;
        // All three vertices need a stored, non-zero depth; a single miss gives up the whole
        // triangle. The mask makes a word-aligned offset within 2 MB.
        if (!gte_precision_load_word(vertex_source(idx[i]) & 0x1FFFFCu, word(idx[i]), &x, &y, &z) || z == 0) {
            gpu_diag_texture_call(3);
            return;
        }
        w[i] = 1.0f / float(z);
        if (w[i] > most) most = w[i];
    }
    // Scaled so that the nearest vertex has weight 1: depths 1000, 2000 and 4000 give 1, 0.5 and
    // 0.25.
    gr_set_perspective_triangle(1, w[0] / most, w[1] / most, w[2] / most);
    gpu_diag_texture_call(0);
}

}  // extern "C"

void gpu_draw_reset(void) { s_notes = DrawFrameNotes{}; }

// Records a command for the widescreen layer and diagnostics without drawing it. Like
// gpu_draw_command it reads the command buffer, so the words must still be there.
void gpu_draw_note_command(uint32_t opcode) {
    const WsCommandScope scope;
    const uint64_t frame = s_frame_count;
    if (frame != s_notes.cmd_frame) {
        s_notes.cmd_frame = frame;
        s_notes.past_background = 0;
    }
    // Shaded polygons are taken as the sign that the background is finished for this frame.
    if (opcode >= 0x30 && opcode <= 0x3F) {
        s_notes.past_background = 1;
        s_notes.last_3d_frame = frame;
    }
    if (opcode >= 0x20 && opcode <= 0x7F) ws_bg_phase_note(opcode);
    if (opcode >= 0x20 && opcode <= 0x7F) note_census(opcode);
    if (opcode >= 0x20 && opcode <= 0x3F) note_overhang(opcode);
}

// Expects an opcode from 0x20 to 0x7F; there is no range check, and anything from 0x60 up is
// handled as a rectangle.
void gpu_draw_command(uint32_t opcode) {
    // Lives until the function returns, so all widescreen calls made by the drawing functions fall
    // within one command.
    const WsCommandScope scope;
    if (opcode < 0x40) {
        if (opcode & 0x08)
            draw_polygon_quad(opcode);
        else
            draw_polygon_tri(opcode);
    } else if (opcode < 0x60) {
        draw_line_command(opcode);
    } else {
        draw_rect_command(opcode);
    }
}
