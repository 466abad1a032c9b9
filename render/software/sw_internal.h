// Shared pieces of the software renderer's files: raster targets, the pixel write pipeline,
// blending and texel fetching.
#pragma once

#include <cstdint>

#include "render/software/sw_renderer.h"

namespace kv::sw {

constexpr int kVramW = 1024;
constexpr int kVramH = 512;

// The surface one rasterisation pass writes; the clip is already inside the surface.
struct SwRasterTarget {
    uint16_t* pixels;
    int width, height;  // row stride = width
    int scale;
    int clip_x1, clip_y1, clip_x2, clip_y2;
    bool is_vram;  // writes mark dirty rows
};

// Builds the three passes' targets from the renderer state. Each returns false when that pass
// does not run.
SwRasterTarget vram_target();
bool hires_target(SwRasterTarget* t);
bool wide_target(SwRasterTarget* t);

// Wide-pass helpers shared by triangles and rectangles.
bool backdrop_stretch_applies();
float backdrop_stretch_x(float x);  // stretched about the 4:3 centre, still unrounded
inline int round_half_away(float v) {
    v = v > -1e9f ? (v < 1e9f ? v : 1e9f) : -1e9f;  // wild input stays convertible
    return int(v >= 0.f ? v + 0.5f : v - 0.5f);
}

// Draw-state snapshot for one primitive: the parts of the pixel write that do not change per pixel.
struct PixelRules {
    int semi;           // blending on (untextured) / allowed (textured, by texel bit 15)
    int mode;           // 0-3
    uint16_t set_mask;  // 0x8000 or 0
    uint16_t check;     // 0x8000 or 0
};
inline PixelRules pixel_rules() {
    return {g_sw.semi_trans_enabled ? 1 : 0, g_sw.semi_trans_mode,
            uint16_t(g_sw.mask_set_bit ? 0x8000 : 0), uint16_t(g_sw.mask_check_bit ? 0x8000 : 0)};
}

// Per-channel blend of 15-bit colours (bit 15 of both ignored, clear in the result).
inline uint16_t blend_pixels(uint16_t back, uint16_t fore, int mode) {
    int br = back & 31, bg = (back >> 5) & 31, bb = (back >> 10) & 31;
    int fr = fore & 31, fg = (fore >> 5) & 31, fb = (fore >> 10) & 31;
    int r, g, b;
    switch (mode & 3) {
        case 0:
            r = (br + fr) >> 1;
            g = (bg + fg) >> 1;
            b = (bb + fb) >> 1;
            break;
        case 1:
            r = br + fr;
            g = bg + fg;
            b = bb + fb;
            r = r > 31 ? 31 : r;
            g = g > 31 ? 31 : g;
            b = b > 31 ? 31 : b;
            break;
        case 2:
            r = br - fr;
            g = bg - fg;
            b = bb - fb;
            r = r < 0 ? 0 : r;
            g = g < 0 ? 0 : g;
            b = b < 0 ? 0 : b;
            break;
        default:
            r = br + (fr >> 2);
            g = bg + (fg >> 2);
            b = bb + (fb >> 2);
            r = r > 31 ? 31 : r;
            g = g > 31 ? 31 : g;
            b = b > 31 ? 31 : b;
            break;
    }
    return uint16_t(r | (g << 5) | (b << 10));
}

// Untextured pixel write at a pointer already inside the clip. Returns true when written.
inline bool put_plain(uint16_t* p, uint16_t color, const PixelRules& r) {
    uint16_t d = *p;
    if (d & r.check) return false;
    uint16_t c = color & 0x7FFF;
    if (r.semi) c = blend_pixels(d, c, r.mode);
    *p = c | r.set_mask;
    return true;
}

// Modulates a texel by 5-bit channels (16 = unchanged), saturating at 31.
inline uint16_t modulate(uint16_t texel, int mr, int mg, int mb) {
    int r = ((texel & 31) * mr) >> 4;
    int g = (((texel >> 5) & 31) * mg) >> 4;
    int b = (((texel >> 10) & 31) * mb) >> 4;
    r = r > 31 ? 31 : r;
    g = g > 31 ? 31 : g;
    b = b > 31 ? 31 : b;
    return uint16_t(r | (g << 5) | (b << 10));
}

// Textured pixel write: 0x0000 texels are transparent, texel bit 15 selects blending.
inline bool put_textured(uint16_t* p, uint16_t texel, int raw, int mr, int mg, int mb,
                         const PixelRules& r) {
    if (texel == 0) return false;
    uint16_t d = *p;
    if (d & r.check) return false;
    uint16_t c = raw ? uint16_t(texel & 0x7FFF) : modulate(texel, mr, mg, mb);
    if (r.semi && (texel & 0x8000)) c = blend_pixels(d, c, r.mode);
    *p = c | r.set_mask;
    return true;
}

// Everything texel_fetch needs that is fixed for one primitive.
struct TexSource {
    const uint16_t* vram;
    int x_base;  // page x in pixels (bits 0-3 of the page word times 64)
    int y_base;  // 0 or 256
    int depth;   // 0 4-bit CLUT, 1 8-bit CLUT, 2/3 direct
    const uint16_t* clut_row;
    int clut_x;
    int and_u, or_u, and_v, or_v;  // texture window
};
TexSource tex_source(uint32_t page, int clut_x, int clut_y);

template <int Depth>
inline uint16_t texel_fetch_d(const TexSource& s, int u, int v) {
    u = (u & s.and_u) | s.or_u;
    v = (v & s.and_v) | s.or_v;
    const uint16_t* row = s.vram + (((v + s.y_base) & 511) << 10);
    if constexpr (Depth == 0) {
        uint16_t w = row[(s.x_base + (u >> 2)) & 1023];
        int idx = (w >> ((u & 3) * 4)) & 15;
        return s.clut_row[(s.clut_x + idx) & 1023];
    } else if constexpr (Depth == 1) {
        uint16_t w = row[(s.x_base + (u >> 1)) & 1023];
        int idx = (w >> ((u & 1) * 8)) & 255;
        return s.clut_row[(s.clut_x + idx) & 1023];
    } else {
        return row[(s.x_base + u) & 1023];
    }
}

inline uint16_t texel_fetch(const TexSource& s, int u, int v) {
    switch (s.depth) {
        case 0:
            return texel_fetch_d<0>(s, u, v);
        case 1:
            return texel_fetch_d<1>(s, u, v);
        default:
            return texel_fetch_d<2>(s, u, v);
    }
}

// Bilinear sample at float texel coordinates (the caller adds the pixel-centre offset).
uint16_t texel_fetch_bilinear(const TexSource& s, float u, float v);
// Pixel-centre offset of the filter for a target of scale s.
inline float filter_offset(int s) { return s > 0 ? 0.5f / float(s) - 0.015625f : 0.484375f; }

inline void mark_row(const SwRasterTarget& t, int y) {
    if (t.is_vram && g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(y);
}

}  // namespace kv::sw
