// Texture coordinates and shading of one span chunk: tt = (x - left) / div, each attribute
// L + tt * D, in exactly the float operations of the per-pixel formula. The SSE2 form does the
// same operations four lanes at a time (IEEE division, multiply, add and truncation are exact per
// lane, and min/max keep the compare-and-select of the scalar clamp), so both give equal bits.
#pragma once

#include <cstdint>

#include "render/software/sw_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::sw {

// Attribute slots interpolated as floats: u, v, then r, g, b (shaded textured), then q, u*q, v*q.
constexpr int kU = 0, kV = 1, kR = 2, kG = 3, kB = 4, kQ = 5, kUQ = 6, kVQ = 7, kAttrs = 8;

// Longest chunk of a span worked out at once; outputs are padded to a multiple of 4.
constexpr int kSpanChunk = 64;

struct SpanLine {
    float L[kAttrs];
    float D[kAttrs];
    float div;
    int left;
    float filter_off;
};

// Per-pixel results of one chunk. Without the filter iu/iv hold the wrapped texel coordinates,
// with it fu/fv hold the filter's sample point; r/g/b hold the 5-bit shading.
struct SpanOut {
    alignas(16) float fu[kSpanChunk];
    alignas(16) float fv[kSpanChunk];
    alignas(16) int32_t iu[kSpanChunk];
    alignas(16) int32_t iv[kSpanChunk];
    alignas(16) uint16_t r[kSpanChunk];
    alignas(16) uint16_t g[kSpanChunk];
    alignas(16) uint16_t b[kSpanChunk];
    alignas(16) int32_t addr[kSpanChunk];   // VRAM index of the texel's halfword
    alignas(16) int32_t shift[kSpanChunk];  // bit offset of a CLUT index inside it
};

inline int span_clamp31(int v) { return v < 0 ? 0 : v > 31 ? 31 : v; }

template <bool Persp, bool Shaded, bool Filter>
inline void span_interp_scalar(const SpanLine& s, int x0, int cnt, SpanOut& o) {
    const float* L = s.L;
    const float* D = s.D;
    for (int i = 0; i < cnt; i++) {
        const float tt = float(x0 + i - s.left) / s.div;
        float u = L[kU] + tt * D[kU];
        float v = L[kV] + tt * D[kV];
        if constexpr (Persp) {
            const float q = L[kQ] + tt * D[kQ];
            const float pu = (L[kUQ] + tt * D[kUQ]) / q;
            const float pv = (L[kVQ] + tt * D[kVQ]) / q;
            const bool use = q > 1e-12f;
            u = use ? pu : u;
            v = use ? pv : v;
        }
        // Keeps wild inputs (or a near-zero q) convertible to int; drawn texels always lie far
        // inside this range.
        u = u > -1e9f ? (u < 1e9f ? u : 1e9f) : -1e9f;
        v = v > -1e9f ? (v < 1e9f ? v : 1e9f) : -1e9f;
        if constexpr (Filter) {
            o.fu[i] = u + s.filter_off;
            o.fv[i] = v + s.filter_off;
        } else {
            o.iu[i] = int(u) & 0xFF;
            o.iv[i] = int(v) & 0xFF;
        }
        if constexpr (Shaded) {
            o.r[i] = uint16_t(span_clamp31(int(L[kR] + tt * D[kR])));
            o.g[i] = uint16_t(span_clamp31(int(L[kG] + tt * D[kG])));
            o.b[i] = uint16_t(span_clamp31(int(L[kB] + tt * D[kB])));
        }
    }
}

#if defined(__SSE2__)
template <bool Persp, bool Shaded, bool Filter>
inline void span_interp_sse2(const SpanLine& s, int x0, int cnt, SpanOut& o) {
    const float* L = s.L;
    const float* D = s.D;
    const __m128 div = _mm_set1_ps(s.div);
    const __m128 lo = _mm_set1_ps(-1e9f), hi = _mm_set1_ps(1e9f);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i byte = _mm_set1_epi32(0xFF);
    const __m128i zero = _mm_setzero_si128(), c31 = _mm_set1_epi16(31);
    auto at = [](float l, float d, __m128 tt) {
        return _mm_add_ps(_mm_set1_ps(l), _mm_mul_ps(tt, _mm_set1_ps(d)));
    };
    for (int i = 0; i < cnt; i += 4) {
        const __m128i xi = _mm_add_epi32(_mm_set1_epi32(x0 + i - s.left), lanes);
        const __m128 tt = _mm_div_ps(_mm_cvtepi32_ps(xi), div);
        __m128 u = at(L[kU], D[kU], tt);
        __m128 v = at(L[kV], D[kV], tt);
        if constexpr (Persp) {
            const __m128 q = at(L[kQ], D[kQ], tt);
            const __m128 pu = _mm_div_ps(at(L[kUQ], D[kUQ], tt), q);
            const __m128 pv = _mm_div_ps(at(L[kVQ], D[kVQ], tt), q);
            const __m128 use = _mm_cmpgt_ps(q, _mm_set1_ps(1e-12f));
            u = _mm_or_ps(_mm_and_ps(use, pu), _mm_andnot_ps(use, u));
            v = _mm_or_ps(_mm_and_ps(use, pv), _mm_andnot_ps(use, v));
        }
        // max(a, b) is "a > b ? a : b" and min(a, b) is "a < b ? a : b", NaN included.
        u = _mm_min_ps(_mm_max_ps(u, lo), hi);
        v = _mm_min_ps(_mm_max_ps(v, lo), hi);
        if constexpr (Filter) {
            const __m128 off = _mm_set1_ps(s.filter_off);
            _mm_store_ps(o.fu + i, _mm_add_ps(u, off));
            _mm_store_ps(o.fv + i, _mm_add_ps(v, off));
        } else {
            _mm_store_si128(reinterpret_cast<__m128i*>(o.iu + i), _mm_and_si128(_mm_cvttps_epi32(u), byte));
            _mm_store_si128(reinterpret_cast<__m128i*>(o.iv + i), _mm_and_si128(_mm_cvttps_epi32(v), byte));
        }
        if constexpr (Shaded) {
            // Saturating to 16 bits first does not change a clamp to 0-31.
            auto chan = [&](int k, uint16_t* out) {
                const __m128i c = _mm_cvttps_epi32(at(L[k], D[k], tt));
                const __m128i w = _mm_packs_epi32(c, c);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i),
                                 _mm_min_epi16(_mm_max_epi16(w, zero), c31));
            };
            chan(kR, o.r);
            chan(kG, o.g);
            chan(kB, o.b);
        }
    }
}
#endif

// The chunk's results, for cnt up to kSpanChunk.
template <bool Persp, bool Shaded, bool Filter>
inline void span_interp(const SpanLine& s, int x0, int cnt, SpanOut& o) {
#if defined(__SSE2__)
    span_interp_sse2<Persp, Shaded, Filter>(s, x0, cnt, o);
#else
    span_interp_scalar<Persp, Shaded, Filter>(s, x0, cnt, o);
#endif
}

// The chunk's texels (texel_fetch_d of each iu/iv), zero from cnt up to the next multiple of 8.
template <int Depth>
inline void span_fetch(const TexSource& s, SpanOut& o, int cnt, uint16_t* tex) {
#if defined(__SSE2__)
    const __m128i and_u = _mm_set1_epi32(s.and_u), or_u = _mm_set1_epi32(s.or_u);
    const __m128i and_v = _mm_set1_epi32(s.and_v), or_v = _mm_set1_epi32(s.or_v);
    const __m128i y_base = _mm_set1_epi32(s.y_base), x_base = _mm_set1_epi32(s.x_base);
    const __m128i m511 = _mm_set1_epi32(511), m1023 = _mm_set1_epi32(1023);
    for (int i = 0; i < cnt; i += 4) {
        const __m128i u = _mm_or_si128(_mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(o.iu + i)), and_u), or_u);
        const __m128i v = _mm_or_si128(_mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(o.iv + i)), and_v), or_v);
        const __m128i row = _mm_slli_epi32(_mm_and_si128(_mm_add_epi32(v, y_base), m511), 10);
        __m128i col, sh = _mm_setzero_si128();
        if constexpr (Depth == 0) {
            col = _mm_srli_epi32(u, 2);
            sh = _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(3)), 2);
        } else if constexpr (Depth == 1) {
            col = _mm_srli_epi32(u, 1);
            sh = _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(1)), 3);
        } else {
            col = u;
        }
        col = _mm_and_si128(_mm_add_epi32(col, x_base), m1023);
        _mm_store_si128(reinterpret_cast<__m128i*>(o.addr + i), _mm_or_si128(row, col));
        _mm_store_si128(reinterpret_cast<__m128i*>(o.shift + i), sh);
    }
    for (int i = 0; i < cnt; i++) {
        const uint16_t w = s.vram[o.addr[i]];
        if constexpr (Depth == 0)
            tex[i] = s.clut_row[(s.clut_x + ((w >> o.shift[i]) & 15)) & 1023];
        else if constexpr (Depth == 1)
            tex[i] = s.clut_row[(s.clut_x + ((w >> o.shift[i]) & 255)) & 1023];
        else
            tex[i] = w;
    }
#else
    for (int i = 0; i < cnt; i++) tex[i] = texel_fetch_d<Depth>(s, o.iu[i], o.iv[i]);
#endif
    for (int i = cnt; i < ((cnt + 7) & ~7); i++) tex[i] = 0;
}

// Writes a chunk of fetched texels, each exactly as put_textured would. Shaded chunks take the
// modulation per pixel from o, others take mr/mg/mb. Returns true when any pixel was written.
template <bool Shaded>
inline bool span_put_textured_scalar(uint16_t* px, const uint16_t* tex, const SpanOut& o, int cnt,
                                     int raw, int mr, int mg, int mb, const PixelRules& pr) {
    bool wrote = false;
    for (int i = 0; i < cnt; i++) {
        if (tex[i] == 0) continue;
        if constexpr (Shaded)
            wrote |= put_textured(px + i, tex[i], raw, o.r[i], o.g[i], o.b[i], pr);
        else
            wrote |= put_textured(px + i, tex[i], raw, mr, mg, mb, pr);
    }
    return wrote;
}

#if defined(__SSE2__)
// Eight pixels per step in 16-bit lanes; every channel value stays below 2^15, so the signed
// minimum, maximum and low multiply give the scalar results.
// Lanes past cnt carry texel 0 and are not written; with room >= cnt rounded up to 8 they read
// and store back the pixels after the chunk, otherwise they go through a local copy.
template <bool Shaded>
inline bool span_put_textured_sse2(uint16_t* px, const uint16_t* tex, const SpanOut& o, int cnt,
                                   int room, int raw, int mr, int mg, int mb, const PixelRules& pr) {
    const __m128i zero = _mm_setzero_si128(), c31 = _mm_set1_epi16(31);
    const __m128i check = _mm_set1_epi16(int16_t(pr.check));
    const __m128i set_mask = _mm_set1_epi16(int16_t(pr.set_mask));
    const __m128i semi = pr.semi ? _mm_set1_epi16(-1) : zero;
    auto chan = [&](__m128i c, int shift) { return _mm_and_si128(_mm_srli_epi16(c, shift), c31); };
    bool wrote = false;
    for (int i = 0; i < cnt; i += 8) {
        const int n = room - i < 8 ? room - i : 8;
        alignas(16) uint16_t db[8] = {};
        uint16_t* dst = px + i;
        if (n < 8) {
            for (int k = 0; k < n; k++) db[k] = dst[k];
            dst = db;
        }
        const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(tex + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
        __m128i cr = chan(t, 0), cg = chan(t, 5), cb = chan(t, 10);
        if (!raw) {
            __m128i vr, vg, vb;
            if constexpr (Shaded) {
                vr = _mm_load_si128(reinterpret_cast<const __m128i*>(o.r + i));
                vg = _mm_load_si128(reinterpret_cast<const __m128i*>(o.g + i));
                vb = _mm_load_si128(reinterpret_cast<const __m128i*>(o.b + i));
            } else {
                vr = _mm_set1_epi16(int16_t(mr));
                vg = _mm_set1_epi16(int16_t(mg));
                vb = _mm_set1_epi16(int16_t(mb));
            }
            cr = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(cr, vr), 4), c31);
            cg = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(cg, vg), 4), c31);
            cb = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(cb, vb), 4), c31);
        }
        const __m128i blend = _mm_and_si128(semi, _mm_srai_epi16(t, 15));
        if (_mm_movemask_epi8(blend)) {
            const __m128i dr = chan(d, 0), dg = chan(d, 5), db5 = chan(d, 10);
            auto mix = [&](__m128i b, __m128i f) {
                switch (pr.mode & 3) {
                    case 0:
                        return _mm_srli_epi16(_mm_add_epi16(b, f), 1);
                    case 1:
                        return _mm_min_epi16(_mm_add_epi16(b, f), c31);
                    case 2:
                        return _mm_max_epi16(_mm_sub_epi16(b, f), zero);
                    default:
                        return _mm_min_epi16(_mm_add_epi16(b, _mm_srli_epi16(f, 2)), c31);
                }
            };
            auto pick = [&](__m128i m, __m128i a, __m128i b) {
                return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
            };
            cr = pick(blend, mix(dr, cr), cr);
            cg = pick(blend, mix(dg, cg), cg);
            cb = pick(blend, mix(db5, cb), cb);
        }
        const __m128i c = _mm_or_si128(_mm_or_si128(cr, _mm_slli_epi16(cg, 5)),
                                       _mm_or_si128(_mm_slli_epi16(cb, 10), set_mask));
        const __m128i write = _mm_andnot_si128(_mm_cmpeq_epi16(t, zero),
                                               _mm_cmpeq_epi16(_mm_and_si128(d, check), zero));
        if (!_mm_movemask_epi8(write)) continue;
        wrote = true;
        const __m128i out = _mm_or_si128(_mm_and_si128(write, c), _mm_andnot_si128(write, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
        if (n < 8)
            for (int k = 0; k < n; k++) px[i + k] = db[k];
    }
    return wrote;
}
#endif

// tex holds zeros from cnt up to the next multiple of 8; room is how many pixels from px on the
// row holds (at least cnt).
template <bool Shaded>
inline bool span_put_textured(uint16_t* px, const uint16_t* tex, const SpanOut& o, int cnt, int room,
                              int raw, int mr, int mg, int mb, const PixelRules& pr) {
#if defined(__SSE2__)
    return span_put_textured_sse2<Shaded>(px, tex, o, cnt, room, raw, mr, mg, mb, pr);
#else
    (void)room;
    return span_put_textured_scalar<Shaded>(px, tex, o, cnt, raw, mr, mg, mb, pr);
#endif
}

// True when a span of VRAM row y, columns [xa, xb), may hold texels or CLUT entries that the
// span's own fetches read: such spans are drawn one pixel at a time, so that each fetch sees the
// writes before it.
inline bool span_reads_own_writes(const TexSource& s, int y, int xa, int xb) {
    auto hits = [&](int first, int count) {  // columns [first, first + count) wrapped at 1024
        const int end = first + count;
        return (xa < end && first < xb) || (end > 1024 && xa < end - 1024);
    };
    const int page_w = s.depth == 0 ? 64 : s.depth == 1 ? 128 : 256;
    if ((y & ~255) == s.y_base && hits(s.x_base, page_w)) return true;
    if (s.depth >= 2) return false;
    const int clut_y = int((s.clut_row - s.vram) >> 10);
    return y == clut_y && hits(s.clut_x & 1023, s.depth == 0 ? 16 : 256);
}

}  // namespace kv::sw
