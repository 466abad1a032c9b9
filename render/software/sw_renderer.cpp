// Software rasteriser: renderer state and setters, targets of the three passes, texel fetching
// with bilinear filtering, and the four triangle operations.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "render/software/sw_internal.h"
#include "render/software/sw_span.h"

extern "C" {

SwRendererState g_sw = {
    nullptr, 0, 0, 1023, 511, 0, 0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 0, 0,
    0, {0, 0, 0}, {0, 0, 0}, 0, {0.f, 0.f, 0.f}, 0, {0, 0, 255, 255},
    1, nullptr, 1024, 512,
    0, 0, {nullptr, nullptr, nullptr, nullptr}, {-1, -1, -1, -1}, nullptr, 0,
};

int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;
int g_ws_bd_phase_mode = 1;
int g_ws_bd_phase_thresh = 24;

}  // extern "C"

namespace {
int (*s_backdrop_test)(void) = nullptr;
}

namespace kv::sw {

SwRasterTarget vram_target() {
    return {g_sw.vram, kVramW, kVramH, 1, g_sw.clip_x1, g_sw.clip_y1, g_sw.clip_x2, g_sw.clip_y2,
            true};
}

bool hires_target(SwRasterTarget* t) {
    if (!g_sw.hr) return false;
    int s = g_sw.scale;
    *t = {g_sw.hr, g_sw.hr_w, g_sw.hr_h, s,
          s * g_sw.clip_x1, s * g_sw.clip_y1,
          std::min(s * g_sw.clip_x2 + s - 1, g_sw.hr_w - 1),
          std::min(s * g_sw.clip_y2 + s - 1, g_sw.hr_h - 1), false};
    return true;
}

bool wide_target(SwRasterTarget* t) {
    if (!g_sw.wide_cur || g_sw.wide_w <= 0) return false;
    int s = g_sw.scale;
    int w = s * g_sw.wide_w, h = s * kVramH;
    *t = {g_sw.wide_cur, w, h, s, 0, s * g_sw.clip_y1, w - 1,
          std::min(s * g_sw.clip_y2 + s - 1, h - 1), false};
    return true;
}

bool backdrop_stretch_applies() {
    int inner = g_sw.wide_w - 2 * g_sw.wide_off;
    return g_ws_bd_stretch_on && g_sw.wide_w > 0 && inner > 0 && s_backdrop_test &&
           s_backdrop_test() != 0;
}

float backdrop_stretch_x(float x) {
    float inner = float(g_sw.wide_w - 2 * g_sw.wide_off);
    float k = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.f : float(g_sw.wide_w) / inner;
    float c = float(g_sw.wide_cur_base) + inner * 0.5f;
    return (x - c) * k + c;
}

TexSource tex_source(uint32_t page, int clut_x, int clut_y) {
    TexSource s;
    s.vram = g_sw.vram;
    s.x_base = int(page & 15) * 64;
    s.y_base = (page & 16) ? 256 : 0;
    s.depth = int((page >> 7) & 3);
    s.clut_row = g_sw.vram + ((clut_y & 511) << 10);
    s.clut_x = clut_x;
    s.and_u = ~(g_sw.tw_mask_x * 8);
    s.or_u = (g_sw.tw_off_x & g_sw.tw_mask_x) * 8;
    s.and_v = ~(g_sw.tw_mask_y * 8);
    s.or_v = (g_sw.tw_off_y & g_sw.tw_mask_y) * 8;
    return s;
}

uint16_t texel_fetch_bilinear(const TexSource& s, float u, float v) {
    u = u > -1e9f ? (u < 1e9f ? u : 1e9f) : -1e9f;
    v = v > -1e9f ? (v < 1e9f ? v : 1e9f) : -1e9f;
    float fiu = std::floor(u), fiv = std::floor(v);
    int iu = int(fiu), iv = int(fiv);
    int fu = std::clamp(int((u - fiu) * 256.f), 0, 255);
    int fv = std::clamp(int((v - fiv) * 256.f), 0, 255);
    int du = fu < 128 ? -1 : 1, dv = fv < 128 ? -1 : 1;
    int wu = std::min(128, std::abs(fu - 128)), wv = std::min(128, std::abs(fv - 128));
    int u0 = iu & 0xFF, u1 = (iu + du) & 0xFF, v0 = iv & 0xFF, v1 = (iv + dv) & 0xFF;
    if (g_sw.tw_mask_x == 0 && g_sw.tw_mask_y == 0) {
        u0 = std::clamp(u0, g_sw.uv_lim[0], std::max(g_sw.uv_lim[0], g_sw.uv_lim[2]));
        u1 = std::clamp(u1, g_sw.uv_lim[0], std::max(g_sw.uv_lim[0], g_sw.uv_lim[2]));
        v0 = std::clamp(v0, g_sw.uv_lim[1], std::max(g_sw.uv_lim[1], g_sw.uv_lim[3]));
        v1 = std::clamp(v1, g_sw.uv_lim[1], std::max(g_sw.uv_lim[1], g_sw.uv_lim[3]));
    }
    uint16_t t[4];
    t[0] = texel_fetch(s, u0, v0);
    if (t[0] == 0) return 0;
    t[1] = texel_fetch(s, u1, v0);
    t[2] = texel_fetch(s, u0, v1);
    t[3] = texel_fetch(s, u1, v1);
    int w[4] = {(256 - wu) * (256 - wv), wu * (256 - wv), (256 - wu) * wv, wu * wv};
    int sum = 0, sr = 0, sg = 0, sb = 0, smask = 0;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && t[i] == 0) continue;
        sum += w[i];
        sr += w[i] * (t[i] & 31);
        sg += w[i] * ((t[i] >> 5) & 31);
        sb += w[i] * ((t[i] >> 10) & 31);
        if (t[i] & 0x8000) smask += w[i];
    }
    uint16_t out = uint16_t((sr / sum) | ((sg / sum) << 5) | ((sb / sum) << 10));
    if (2 * smask >= sum) out |= 0x8000;
    return out;
}

}  // namespace kv::sw

using namespace kv::sw;

namespace {

// Vertex coordinates this far out only come from broken input; the edge arithmetic would
// overflow, so such triangles are not drawn.
constexpr int kCoordLimit = 1 << 20;

enum Kind { kFlat, kGouraud, kTex, kShadedTex };

struct TriSetup {
    int x[3], y[3];
    float u[3], v[3], q[3];
    int c[3][3];  // 5-bit r, g, b per vertex
    uint16_t flat;
};

inline int64_t edge_step(int dx, int h) {
    if (h <= 0) return 0;
    int64_t bias = dx > 0 ? h - 1 : dx < 0 ? -(h - 1) : 0;
    return ((int64_t(dx) << 32) + bias) / h;
}

inline void split555(uint32_t c, int out[3]) {
    out[0] = int(c & 31);
    out[1] = int((c >> 5) & 31);
    out[2] = int((c >> 10) & 31);
}

inline void split888(uint32_t c, int out[3]) {
    out[0] = int((c >> 3) & 31);
    out[1] = int((c >> 11) & 31);
    out[2] = int((c >> 19) & 31);
}

inline int clamp31(int v) { return v < 0 ? 0 : v > 31 ? 31 : v; }

// Per-primitive inputs of the pixel loops.
struct TriDraw {
    PixelRules rules;
    TexSource tex;
    int raw;
    float filter_off;
};

template <int K, int Depth, bool Filter, bool Persp>
void raster_triangle(const SwRasterTarget& t, const TriSetup& s, const TriDraw& d) {
    int o[3] = {0, 1, 2};
    if (s.y[o[1]] < s.y[o[0]]) std::swap(o[0], o[1]);
    if (s.y[o[2]] < s.y[o[1]]) std::swap(o[1], o[2]);
    if (s.y[o[1]] < s.y[o[0]]) std::swap(o[0], o[1]);
    const int T = o[0], M = o[1], B = o[2];
    const int yT = s.y[T], yM = s.y[M], yB = s.y[B];
    const int H = yB - yT;
    if (H <= 0) return;
    const int hTM = yM - yT, hMB = yB - yM;
    const int64_t startT = (int64_t(s.x[T]) << 32) + 0xFFFFF800LL;
    const int64_t startM = (int64_t(s.x[M]) << 32) + 0xFFFFF800LL;
    const int64_t stepTB = edge_step(s.x[B] - s.x[T], H);
    const int64_t stepTM = edge_step(s.x[M] - s.x[T], hTM);
    const int64_t stepMB = edge_step(s.x[B] - s.x[M], hMB);
    const int ylo = std::max(yT, t.clip_y1), yhi = std::min(yB - 1, t.clip_y2);
    if (ylo > yhi) return;

    constexpr bool kTextured = K == kTex || K == kShadedTex;
    float a[3][kAttrs] = {};
    for (int i = 0; i < 3; i++) {
        a[i][kU] = s.u[i];
        a[i][kV] = s.v[i];
        if (K == kShadedTex) {
            a[i][kR] = float(s.c[i][0]);
            a[i][kG] = float(s.c[i][1]);
            a[i][kB] = float(s.c[i][2]);
        }
        if (Persp) {
            a[i][kQ] = s.q[i];
            a[i][kUQ] = s.u[i] * s.q[i];
            a[i][kVQ] = s.v[i] * s.q[i];
        }
    }
    const float fH = float(H), fTM = float(hTM ? hTM : 1), fMB = float(hMB ? hMB : 1);
    const PixelRules& pr = d.rules;
    uint16_t* const pixels = t.pixels;
    SpanOut so;

    for (int y = ylo; y <= yhi; y++) {
        const int xl = int((startT + stepTB * (y - yT)) >> 32);
        const bool upper = y < yM;
        const int xs = upper ? int((startT + stepTM * (y - yT)) >> 32)
                             : int((startM + stepMB * (y - yM)) >> 32);
        const bool short_left = xs < xl;
        const int left = short_left ? xs : xl, right = short_left ? xl : xs;
        const int xa = std::max(left, t.clip_x1), xb = std::min(right, t.clip_x2 + 1);
        if (xa >= xb) continue;
        const float tl = float(y - yT) / fH;
        const float ts = upper ? float(y - yT) / fTM : float(y - yM) / fMB;
        const int s0 = upper ? T : M, s1 = upper ? M : B;
        uint16_t* row = pixels + size_t(y) * size_t(t.width);
        bool wrote = false;

        if constexpr (K == kFlat) {
            for (int x = xa; x < xb; x++) wrote |= put_plain(row + x, s.flat, pr);
        } else if constexpr (K == kGouraud) {
            int cl[3], cs[3];
            for (int k = 0; k < 3; k++) {
                cl[k] = s.c[T][k] + int(tl * float(s.c[B][k] - s.c[T][k]));
                cs[k] = s.c[s0][k] + int(ts * float(s.c[s1][k] - s.c[s0][k]));
            }
            const int* L = short_left ? cs : cl;
            const int* R = short_left ? cl : cs;
            const int w = right - left;
            if (w <= 0) {
                uint16_t c = uint16_t(clamp31(L[0]) | (clamp31(L[1]) << 5) | (clamp31(L[2]) << 10));
                for (int x = xa; x < xb; x++) wrote |= put_plain(row + x, c, pr);
            } else {
                const float fw = float(w);
                const float dr = float(R[0] - L[0]), dg = float(R[1] - L[1]), db = float(R[2] - L[2]);
                constexpr int kChunk = 64;
                uint16_t cols[kChunk];
                for (int x0 = xa; x0 < xb; x0 += kChunk) {
                    const int cnt = std::min(kChunk, xb - x0);
                    for (int i = 0; i < cnt; i++) {
                        const float tt = float(x0 + i - left) / fw;
                        const int r = clamp31(L[0] + int(tt * dr));
                        const int g = clamp31(L[1] + int(tt * dg));
                        const int b = clamp31(L[2] + int(tt * db));
                        cols[i] = uint16_t(r | (g << 5) | (b << 10));
                    }
                    for (int i = 0; i < cnt; i++) wrote |= put_plain(row + x0 + i, cols[i], pr);
                }
            }
        } else if constexpr (kTextured) {
            float el[kAttrs], es[kAttrs];
            constexpr int n = Persp ? kAttrs : (K == kShadedTex ? kB + 1 : kV + 1);
            for (int k = 0; k < n; k++) {
                el[k] = a[T][k] + tl * (a[B][k] - a[T][k]);
                es[k] = a[s0][k] + ts * (a[s1][k] - a[s0][k]);
            }
            const float* L = short_left ? es : el;
            const float* R = short_left ? el : es;
            SpanLine sl;
            for (int k = 0; k < n; k++) {
                sl.L[k] = L[k];
                sl.D[k] = R[k] - L[k];
            }
            sl.div = float(xl == xs ? 1 : right - left);
            sl.left = left;
            sl.filter_off = d.filter_off;
            const int mr = g_sw.mod_r, mg = g_sw.mod_g, mb = g_sw.mod_b;
            constexpr bool kShaded = K == kShadedTex;
            // A span whose fetches may read its own writes keeps the order of one pixel at a time.
            const bool in_order = Filter || (t.is_vram && span_reads_own_writes(d.tex, y, xa, xb));
            bool drawn = false;
#if defined(__SSE2__)
            if constexpr (!Filter) {
                if (!in_order) {
                    wrote = span_draw_sse2<Depth, Persp, kShaded>(sl, d.tex, row, xa, xb, t.width, d.raw,
                                                                  mr, mg, mb, pr);
                    drawn = true;
                }
            }
#endif
            // Otherwise per chunk of the span: the interpolation, then the texel fetches and pixel
            // writes one at a time.
            for (int x0 = xa; !drawn && x0 < xb; x0 += kSpanChunk) {
                const int cnt = std::min(kSpanChunk, xb - x0);
                span_interp<Persp, kShaded, Filter>(sl, x0, cnt, so);
                uint16_t* px = row + x0;
                for (int i = 0; i < cnt; i++) {
                    uint16_t texel;
                    if constexpr (Filter)
                        texel = texel_fetch_bilinear(d.tex, so.fu[i], so.fv[i]);
                    else
                        texel = texel_fetch_d<Depth>(d.tex, so.iu[i], so.iv[i]);
                    if (texel == 0) continue;
                    if constexpr (kShaded)
                        wrote |= put_textured(px + i, texel, d.raw, so.r[i], so.g[i], so.b[i], pr);
                    else
                        wrote |= put_textured(px + i, texel, d.raw, mr, mg, mb, pr);
                }
            }
        }
        if (wrote) mark_row(t, y);
    }
}

using RasterFn = void (*)(const SwRasterTarget&, const TriSetup&, const TriDraw&);

template <int K, int Depth, bool Filter>
RasterFn pick_persp(bool persp) {
    return persp ? &raster_triangle<K, Depth, Filter, true> : &raster_triangle<K, Depth, Filter, false>;
}

template <int K>
RasterFn pick_textured(int depth, bool filter, bool persp) {
    if (filter) return pick_persp<K, 2, true>(persp);  // the filter fetches through any depth
    switch (depth) {
        case 0:
            return pick_persp<K, 0, false>(persp);
        case 1:
            return pick_persp<K, 1, false>(persp);
        default:
            return pick_persp<K, 2, false>(persp);
    }
}

inline bool coords_sane(const int* x, const int* y) {
    for (int i = 0; i < 3; i++)
        if (x[i] < -kCoordLimit || x[i] > kCoordLimit || y[i] < -kCoordLimit || y[i] > kCoordLimit)
            return false;
    return true;
}

inline int precise_round(int s, int32_t v16) {
    int64_t n = int64_t(s) * int64_t(v16);
    return n >= 0 ? int((n + 0x8000) >> 16) : -int((0x8000 - n) >> 16);
}

// Runs the VRAM, hi-res and wide passes of one triangle, then consumes the one-shot values.
void run_triangle_passes(RasterFn fn, TriSetup s, TriDraw d) {
    const int x1[3] = {s.x[0], s.x[1], s.x[2]}, y1[3] = {s.y[0], s.y[1], s.y[2]};
    if (coords_sane(x1, y1)) {
        d.filter_off = filter_offset(1);
        fn(vram_target(), s, d);
        SwRasterTarget t;
        const int sc = g_sw.scale;
        d.filter_off = filter_offset(sc);
        if (hires_target(&t)) {
            for (int i = 0; i < 3; i++) {
                s.x[i] = g_sw.precise_valid ? precise_round(sc, g_sw.precise_x16[i]) : x1[i] * sc;
                s.y[i] = g_sw.precise_valid ? precise_round(sc, g_sw.precise_y16[i]) : y1[i] * sc;
            }
            if (coords_sane(s.x, s.y)) fn(t, s, d);
        }
        if (wide_target(&t)) {
            const int o = g_sw.wide_off - g_sw.wide_cur_base;
            const bool stretch = backdrop_stretch_applies();
            for (int i = 0; i < 3; i++) {
                if (g_sw.precise_valid) {
                    s.x[i] = precise_round(sc, g_sw.precise_x16[i]) + o * sc;
                    s.y[i] = precise_round(sc, g_sw.precise_y16[i]);
                } else {
                    int x = stretch ? round_half_away(backdrop_stretch_x(float(x1[i]))) : x1[i];
                    s.x[i] = (x + o) * sc;
                    s.y[i] = y1[i] * sc;
                }
            }
            if (coords_sane(s.x, s.y)) fn(t, s, d);
        }
    }
    g_sw.precise_valid = 0;
    g_sw.perspective_valid = 0;
}

// UV clamp of the filter for one textured triangle (1x vertices).
void sw_tri_uv_limits(const int* x, const int* y, const int* u, const int* v) {
    const int64_t area2 = (int64_t(x[1]) - x[0]) * (int64_t(y[2]) - y[0]) -
                          (int64_t(x[2]) - x[0]) * (int64_t(y[1]) - y[0]);
    int lim[2][2];
    const int* vals[2] = {u, v};
    for (int k = 0; k < 2; k++) {
        const int* a = vals[k];
        int64_t gx = int64_t(a[0]) * (int64_t(y[1]) - y[2]) + int64_t(a[1]) * (int64_t(y[2]) - y[0]) +
                     int64_t(a[2]) * (int64_t(y[0]) - y[1]);
        int64_t gy = int64_t(a[0]) * (int64_t(x[2]) - x[1]) + int64_t(a[1]) * (int64_t(x[0]) - x[2]) +
                     int64_t(a[2]) * (int64_t(x[1]) - x[0]);
        int64_t dir = gx == 0 ? gy : gy == 0 ? gx : 0;
        if (area2 < 0) dir = -dir;
        if (area2 == 0) dir = 0;
        int lo = std::min({a[0], a[1], a[2]}), hi = std::max({a[0], a[1], a[2]});
        if (dir > 0 && lo < hi) hi--;
        if (lo < hi && dir < 0) lo++;
        if ((hi ^ lo) > 255) {
            lim[k][0] = 0;
            lim[k][1] = 255;
        } else {
            lim[k][0] = lo & 0xFF;
            lim[k][1] = hi & 0xFF;
        }
    }
    g_sw.uv_lim[0] = lim[0][0];
    g_sw.uv_lim[1] = lim[1][0];
    g_sw.uv_lim[2] = lim[0][1];
    g_sw.uv_lim[3] = lim[1][1];
}

void textured_triangle(int kind, const int* x, const int* y, const int* u, const int* v,
                       const uint32_t* c, int clut_x, int clut_y, uint32_t page, int raw) {
    // Out-of-range vertices are not drawn by any pass; the products below need them in range.
    if (!coords_sane(x, y) ||
        (int64_t(x[1]) - x[0]) * (int64_t(y[2]) - y[0]) == (int64_t(x[2]) - x[0]) * (int64_t(y[1]) - y[0])) {
        g_sw.precise_valid = 0;
        g_sw.perspective_valid = 0;
        return;
    }
    if (g_sw.texture_filter) sw_tri_uv_limits(x, y, u, v);
    TriSetup s{};
    for (int i = 0; i < 3; i++) {
        s.x[i] = x[i];
        s.y[i] = y[i];
        s.u[i] = float(u[i]);
        s.v[i] = float(v[i]);
        s.q[i] = g_sw.perspective_q[i];
        if (c) split888(c[i], s.c[i]);
    }
    TriDraw d{pixel_rules(), tex_source(page, clut_x, clut_y), raw, 0.f};
    const bool filter = g_sw.texture_filter != 0, persp = g_sw.perspective_valid != 0;
    RasterFn fn = kind == kShadedTex ? pick_textured<kShadedTex>(d.tex.depth, filter, persp)
                                     : pick_textured<kTex>(d.tex.depth, filter, persp);
    run_triangle_passes(fn, s, d);
}

}  // namespace

extern "C" {

void sw_set_backdrop_test(int (*test)(void)) { s_backdrop_test = test; }

void sw_renderer_init(uint16_t* vram) {
    g_sw.vram = vram;
    g_sw.clip_x1 = 0;
    g_sw.clip_y1 = 0;
    g_sw.clip_x2 = 1023;
    g_sw.clip_y2 = 511;
    g_sw.semi_trans_enabled = 0;
    g_sw.semi_trans_mode = 0;
    g_sw.mask_set_bit = 0;
    g_sw.mask_check_bit = 0;
    g_sw.tw_mask_x = g_sw.tw_mask_y = g_sw.tw_off_x = g_sw.tw_off_y = 0;
    g_sw.mod_r = g_sw.mod_g = g_sw.mod_b = 16;
    g_sw.raw_texture = 0;
    g_sw.texture_filter = 0;
}

void sw_set_texture_filter(int32_t on) { g_sw.texture_filter = on != 0; }
int32_t sw_texture_filter(void) { return g_sw.texture_filter; }

void sw_set_semi_transparency(int32_t enabled, int32_t mode) {
    g_sw.semi_trans_enabled = enabled;
    g_sw.semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int32_t set_bit, int32_t check_bit) {
    g_sw.mask_set_bit = set_bit;
    g_sw.mask_check_bit = check_bit;
}

void sw_set_texture_window(uint32_t w) {
    g_sw.tw_mask_x = uint8_t(w & 31);
    g_sw.tw_mask_y = uint8_t((w >> 5) & 31);
    g_sw.tw_off_x = uint8_t((w >> 10) & 31);
    g_sw.tw_off_y = uint8_t((w >> 15) & 31);
}

void sw_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw) {
    g_sw.mod_r = uint8_t((r & 255) >> 3);
    g_sw.mod_g = uint8_t((g & 255) >> 3);
    g_sw.mod_b = uint8_t((b & 255) >> 3);
    g_sw.raw_texture = raw;
}

void sw_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2) {
    g_sw.precise_valid = valid != 0;
    g_sw.precise_x16[0] = x0;
    g_sw.precise_y16[0] = y0;
    g_sw.precise_x16[1] = x1;
    g_sw.precise_y16[1] = y1;
    g_sw.precise_x16[2] = x2;
    g_sw.precise_y16[2] = y2;
}

void sw_set_perspective_triangle(int32_t valid, float q0, float q1, float q2) {
    g_sw.perspective_valid = valid != 0 && q0 > 0.f && q1 > 0.f && q2 > 0.f;
    g_sw.perspective_q[0] = q0;
    g_sw.perspective_q[1] = q1;
    g_sw.perspective_q[2] = q2;
    if (valid) g_sw.perspective_triangles++;
}

uint32_t sw_perspective_triangle_count(void) { return g_sw.perspective_triangles; }

void sw_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    g_sw.clip_x1 = std::clamp(x1, 0, 1023);
    g_sw.clip_y1 = std::clamp(y1, 0, 511);
    g_sw.clip_x2 = std::clamp(x2, 0, 1023);
    g_sw.clip_y2 = std::clamp(y2, 0, 511);
}

void sw_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2) {
    if (x1) *x1 = g_sw.clip_x1;
    if (y1) *y1 = g_sw.clip_y1;
    if (x2) *x2 = g_sw.clip_x2;
    if (y2) *y2 = g_sw.clip_y2;
}

// The GPU core adds the offset to every vertex before calling.
void sw_set_draw_offset(int32_t, int32_t) {}

void sw_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint32_t color) {
    TriSetup s{};
    s.x[0] = x0, s.y[0] = y0, s.x[1] = x1, s.y[1] = y1, s.x[2] = x2, s.y[2] = y2;
    s.flat = uint16_t(color & 0x7FFF);
    TriDraw d{};
    d.rules = pixel_rules();
    run_triangle_passes(&raster_triangle<kFlat, 0, false, false>, s, d);
}

void sw_draw_gouraud_triangle(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1,
                              uint32_t c1, int32_t x2, int32_t y2, uint32_t c2) {
    TriSetup s{};
    s.x[0] = x0, s.y[0] = y0, s.x[1] = x1, s.y[1] = y1, s.x[2] = x2, s.y[2] = y2;
    split555(c0, s.c[0]);
    split555(c1, s.c[1]);
    split555(c2, s.c[2]);
    TriDraw d{};
    d.rules = pixel_rules();
    run_triangle_passes(&raster_triangle<kGouraud, 0, false, false>, s, d);
}

void sw_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                               uint32_t page) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    textured_triangle(kTex, x, y, u, v, nullptr, clut_x, clut_y, page, g_sw.raw_texture);
}

void sw_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      int32_t clut_x, int32_t clut_y, uint32_t page, int32_t raw) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    const uint32_t c[3] = {c0, c1, c2};
    textured_triangle(kShadedTex, x, y, u, v, c, clut_x, clut_y, page, raw);
}

}  // extern "C"
