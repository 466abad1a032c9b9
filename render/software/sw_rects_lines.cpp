// Software rectangles (flat, textured, texel-range scaled) and lines, drawn into the VRAM,
// hi-res and wide passes.
#include <algorithm>
#include <cstdlib>

#include "render/software/sw_internal.h"

using namespace kv::sw;

namespace {

// Lines longer than this only come from broken input; stepping through them would stall.
constexpr int kLineLimit = 1 << 16;

struct Span {
    int x0, x1, y0, y1;  // inclusive, inside the clip; empty when x0 > x1 or y0 > y1
};

// Narrowed to int only once inside the clip: the rectangle may lie anywhere in 64 bits.
inline Span clip_rect(const SwRasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h) {
    const int64_t x0 = std::max<int64_t>(x, t.clip_x1), x1 = std::min<int64_t>(x + w - 1, t.clip_x2);
    const int64_t y0 = std::max<int64_t>(y, t.clip_y1), y1 = std::min<int64_t>(y + h - 1, t.clip_y2);
    if (x0 > x1 || y0 > y1) return {0, -1, 0, -1};
    return {int(x0), int(x1), int(y0), int(y1)};
}

void raster_flat_rect(const SwRasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h,
                      uint16_t color, const PixelRules& pr) {
    if (w <= 0 || h <= 0) return;
    const Span s = clip_rect(t, x, y, w, h);
    for (int yy = s.y0; yy <= s.y1; yy++) {
        uint16_t* row = t.pixels + size_t(yy) * size_t(t.width);
        bool wrote = false;
        for (int xx = s.x0; xx <= s.x1; xx++) wrote |= put_plain(row + xx, color, pr);
        if (wrote) mark_row(t, yy);
    }
}

struct RectTex {
    TexSource tex;
    PixelRules rules;
};

template <int Depth>
void textured_rows(const SwRasterTarget& t, const Span& s, int64_t x, int64_t y, int u, int v,
                   const RectTex& r) {
    const int sc = t.scale;
    const int raw = g_sw.raw_texture, mr = g_sw.mod_r, mg = g_sw.mod_g, mb = g_sw.mod_b;
    for (int yy = s.y0; yy <= s.y1; yy++) {
        const int i = int(yy - y);
        const int tv = (v + i / sc) & 0xFF;
        uint16_t* row = t.pixels + size_t(yy) * size_t(t.width);
        bool wrote = false;
        if (sc == 1) {  // no per-pixel division in the common case
            for (int xx = s.x0; xx <= s.x1; xx++) {
                const uint16_t texel = texel_fetch_d<Depth>(r.tex, (u + int(xx - x)) & 0xFF, tv);
                wrote |= put_textured(row + xx, texel, raw, mr, mg, mb, r.rules);
            }
        } else {
            for (int xx = s.x0; xx <= s.x1; xx++) {
                const int j = int(xx - x);
                const uint16_t texel = texel_fetch_d<Depth>(r.tex, (u + j / sc) & 0xFF, tv);
                wrote |= put_textured(row + xx, texel, raw, mr, mg, mb, r.rules);
            }
        }
        if (wrote) mark_row(t, yy);
    }
}

void raster_textured_rect(const SwRasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h,
                          int u, int v, const RectTex& r) {
    if (w <= 0 || h <= 0) return;
    const Span s = clip_rect(t, x, y, w, h);
    if (s.x0 > s.x1 || s.y0 > s.y1) return;
    u &= 0xFF;  // texel coordinates wrap at 256 anyway
    v &= 0xFF;
    if (!g_sw.texture_filter) {
        switch (r.tex.depth) {
            case 0:
                textured_rows<0>(t, s, x, y, u, v, r);
                return;
            case 1:
                textured_rows<1>(t, s, x, y, u, v, r);
                return;
            default:
                textured_rows<2>(t, s, x, y, u, v, r);
                return;
        }
    }
    const float sc = float(t.scale), off = filter_offset(t.scale);
    for (int yy = s.y0; yy <= s.y1; yy++) {
        const float fv = float(yy - y) / sc + float(v) + off;
        uint16_t* row = t.pixels + size_t(yy) * size_t(t.width);
        bool wrote = false;
        for (int xx = s.x0; xx <= s.x1; xx++) {
            const float fu = float(xx - x) / sc + float(u) + off;
            const uint16_t texel = texel_fetch_bilinear(r.tex, fu, fv);
            wrote |= put_textured(row + xx, texel, g_sw.raw_texture, g_sw.mod_r, g_sw.mod_g,
                                  g_sw.mod_b, r.rules);
        }
        if (wrote) mark_row(t, yy);
    }
}

void raster_textured_rect_scaled(const SwRasterTarget& t, int64_t x, int64_t y, int64_t w,
                                 int64_t h, int u0, int v0, int u1, int v1, const RectTex& r) {
    if (w <= 0 || h <= 0) return;
    const Span s = clip_rect(t, x, y, w, h);
    const bool filter = g_sw.texture_filter != 0;
    const float off = filter_offset(t.scale);
    for (int yy = s.y0; yy <= s.y1; yy++) {
        const int64_t i = yy - y;
        const int64_t dv = int64_t(v1) - v0, du = int64_t(u1) - u0;
        const int tv = int((v0 + (i * dv) / h) & 0xFF);
        const float fv = float(i * dv) / float(h) + float(v0) + off;
        uint16_t* row = t.pixels + size_t(yy) * size_t(t.width);
        bool wrote = false;
        for (int xx = s.x0; xx <= s.x1; xx++) {
            const int64_t j = xx - x;
            uint16_t texel;
            if (filter)
                texel = texel_fetch_bilinear(r.tex, float(j * du) / float(w) + float(u0) + off, fv);
            else
                texel = texel_fetch(r.tex, int((u0 + (j * du) / w) & 0xFF), tv);
            wrote |= put_textured(row + xx, texel, g_sw.raw_texture, g_sw.mod_r, g_sw.mod_g,
                                  g_sw.mod_b, r.rules);
        }
        if (wrote) mark_row(t, yy);
    }
}

void rect_uv_limits(int64_t ua, int64_t ub, int64_t va, int64_t vb) {
    const int64_t a[2] = {ua, va}, b[2] = {ub, vb};
    int lo_out[2], hi_out[2];
    for (int k = 0; k < 2; k++) {
        int64_t hi = std::max(a[k], b[k]);
        if (b[k] - a[k] > 0) hi--;
        int64_t lo = std::min(a[k], b[k]);
        if (lo < hi && b[k] - a[k] < 0) lo++;
        if ((hi ^ lo) > 255) {
            lo_out[k] = 0;
            hi_out[k] = 255;
        } else {
            lo_out[k] = int(lo & 0xFF);
            hi_out[k] = int(hi & 0xFF);
        }
    }
    g_sw.uv_lim[0] = lo_out[0];
    g_sw.uv_lim[1] = lo_out[1];
    g_sw.uv_lim[2] = hi_out[0];
    g_sw.uv_lim[3] = hi_out[1];
}

// Where the wide pass puts a rectangle (surface pixels), and whether it is backdrop-stretched.
struct WideRect {
    int64_t x, y, w, h;
    bool stretched;
};

WideRect wide_rect(int32_t x, int32_t y, int32_t w, int32_t h, bool flat) {
    const int s = g_sw.scale;
    const int o = g_sw.wide_off - g_sw.wide_cur_base;
    const int inner = g_sw.wide_w - 2 * g_sw.wide_off;
    if (flat && inner > 0 && x <= g_sw.wide_cur_base &&
        int64_t(x) + w - g_sw.wide_cur_base >= inner)
        return {0, int64_t(y) * s, int64_t(s) * g_sw.wide_w, int64_t(h) * s, false};
    if (backdrop_stretch_applies()) {
        const int xa = round_half_away(backdrop_stretch_x(float(x)));
        const int xb = round_half_away(backdrop_stretch_x(float(x) + float(w)));
        return {int64_t(xa + o) * s, int64_t(y) * s, int64_t(xb - xa) * s, int64_t(h) * s, true};
    }
    return {(int64_t(x) + o) * s, int64_t(y) * s, int64_t(w) * s, int64_t(h) * s, false};
}

// The s x s block of one line point in the hi-res buffer, inside the scaled draw area.
void hr_put_block_opaque(int x, int y, uint16_t c, const PixelRules& pr) {
    SwRasterTarget t;
    if (!hires_target(&t)) return;
    const int s = t.scale;
    const Span sp = clip_rect(t, int64_t(x) * s, int64_t(y) * s, s, s);
    for (int yy = sp.y0; yy <= sp.y1; yy++)
        for (int xx = sp.x0; xx <= sp.x1; xx++)
            put_plain(t.pixels + size_t(yy) * size_t(t.width) + xx, c, pr);
}

void wide_put_block_opaque(int x, int y, uint16_t c, const PixelRules& pr) {
    SwRasterTarget t;
    if (!wide_target(&t)) return;
    const int s = t.scale;
    const int64_t wx = int64_t(s) * (int64_t(x) + g_sw.wide_off - g_sw.wide_cur_base);
    const Span sp = clip_rect(t, wx, int64_t(y) * s, s, s);
    for (int yy = sp.y0; yy <= sp.y1; yy++)
        for (int xx = sp.x0; xx <= sp.x1; xx++)
            put_plain(t.pixels + size_t(yy) * size_t(t.width) + xx, c, pr);
}

inline void plot(int x, int y, uint16_t c, const PixelRules& pr) {
    if (x >= g_sw.clip_x1 && x <= g_sw.clip_x2 && y >= g_sw.clip_y1 && y <= g_sw.clip_y2) {
        if (put_plain(g_sw.vram + (y << 10) + x, c, pr)) gpu_vram_dirty_mark_row(y);
    }
    if (g_sw.hr) hr_put_block_opaque(x, y, c, pr);
    if (g_sw.wide_cur) wide_put_block_opaque(x, y, c, pr);
}

void line(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1, bool shaded) {
    const int64_t adx = std::abs(int64_t(x1) - x0), ady = std::abs(int64_t(y1) - y0);
    if (adx > kLineLimit || ady > kLineLimit) return;
    const int dx = int(adx), dy = int(ady);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx - dy;
    const PixelRules pr = pixel_rules();
    const int n = std::max(1, std::max(dx, dy));
    const int r0 = c0 & 31, g0 = (c0 >> 5) & 31, b0 = (c0 >> 10) & 31;
    const int dr = int(c1 & 31) - r0, dg = int((c1 >> 5) & 31) - g0, db = int((c1 >> 10) & 31) - b0;
    int x = x0, y = y0;
    // A path from end to end never needs more than dx + dy + 1 points.
    for (int k = 0; k <= dx + dy; k++) {
        uint16_t c;
        if (shaded)
            c = uint16_t((r0 + k * dr / n) | ((g0 + k * dg / n) << 5) | ((b0 + k * db / n) << 10));
        else
            c = uint16_t(c0 & 0x7FFF);
        plot(x, y, c, pr);
        if (x == x1 && y == y1) break;
        const int e2 = 2 * err;
        const bool step_x = e2 >= -dy, step_y = e2 <= dx;
        if (step_x) x += sx;
        if (step_y) y += sy;
        err += (step_y ? dx : 0) - (step_x ? dy : 0);
    }
}

}  // namespace

extern "C" {

void sw_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    if (w <= 0 || h <= 0) return;
    const PixelRules pr = pixel_rules();
    const uint16_t c = uint16_t(color & 0x7FFF);
    raster_flat_rect(vram_target(), x, y, w, h, c, pr);
    SwRasterTarget t;
    const int s = g_sw.scale;
    if (hires_target(&t))
        raster_flat_rect(t, int64_t(x) * s, int64_t(y) * s, int64_t(w) * s, int64_t(h) * s, c, pr);
    if (wide_target(&t)) {
        const WideRect wr = wide_rect(x, y, w, h, true);
        raster_flat_rect(t, wr.x, wr.y, wr.w, wr.h, c, pr);
    }
}

void sw_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           int32_t clut_x, int32_t clut_y, uint32_t page) {
    if (w <= 0 || h <= 0) return;
    if (g_sw.texture_filter) rect_uv_limits(u, int64_t(u) + w, v, int64_t(v) + h);
    const RectTex r{tex_source(page, clut_x, clut_y), pixel_rules()};
    raster_textured_rect(vram_target(), x, y, w, h, u, v, r);
    SwRasterTarget t;
    const int s = g_sw.scale;
    if (hires_target(&t))
        raster_textured_rect(t, int64_t(x) * s, int64_t(y) * s, int64_t(w) * s, int64_t(h) * s, u,
                             v, r);
    if (wide_target(&t)) {
        const WideRect wr = wide_rect(x, y, w, h, false);
        if (wr.stretched)
            raster_textured_rect_scaled(t, wr.x, wr.y, wr.w, wr.h, u, v, u + w, v + h, r);
        else
            raster_textured_rect(t, wr.x, wr.y, wr.w, wr.h, u, v, r);
    }
}

void sw_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                  int32_t v0, int32_t u1, int32_t v1, int32_t clut_x,
                                  int32_t clut_y, uint32_t page) {
    if (w <= 0 || h <= 0) return;
    if (g_sw.texture_filter) rect_uv_limits(u0, u1, v0, v1);
    const RectTex r{tex_source(page, clut_x, clut_y), pixel_rules()};
    raster_textured_rect_scaled(vram_target(), x, y, w, h, u0, v0, u1, v1, r);
    SwRasterTarget t;
    const int s = g_sw.scale;
    if (hires_target(&t))
        raster_textured_rect_scaled(t, int64_t(x) * s, int64_t(y) * s, int64_t(w) * s,
                                    int64_t(h) * s, u0, v0, u1, v1, r);
    if (wide_target(&t)) {
        const WideRect wr = wide_rect(x, y, w, h, false);
        raster_textured_rect_scaled(t, wr.x, wr.y, wr.w, wr.h, u0, v0, u1, v1, r);
    }
}

void sw_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color) {
    line(x0, y0, color, x1, y1, color, false);
}

void sw_draw_shaded_line(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1) {
    line(x0, y0, c0, x1, y1, c1, true);
}

}  // extern "C"
