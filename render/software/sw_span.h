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
// The formula's float steps for four pixels at a time, with the line's values broadcast once.
template <bool Persp, bool Shaded>
struct SpanLanes {
    __m128 L[kAttrs], D[kAttrs];
    __m128 div;
    int left;

    explicit SpanLanes(const SpanLine& s) : div(_mm_set1_ps(s.div)), left(s.left) {
        auto set = [&](int k) {
            L[k] = _mm_set1_ps(s.L[k]);
            D[k] = _mm_set1_ps(s.D[k]);
        };
        set(kU);
        set(kV);
        if constexpr (Shaded) {
            set(kR);
            set(kG);
            set(kB);
        }
        if constexpr (Persp) {
            set(kQ);
            set(kUQ);
            set(kVQ);
        }
    }
    // tt of the pixels x to x + 3.
    __m128 tt(int x) const {
        const __m128i xi = _mm_add_epi32(_mm_set1_epi32(x - left), _mm_setr_epi32(0, 1, 2, 3));
        return _mm_div_ps(_mm_cvtepi32_ps(xi), div);
    }
    __m128 at(int k, __m128 tt) const { return _mm_add_ps(L[k], _mm_mul_ps(tt, D[k])); }
    // u and v, kept convertible to int.
    void uv(__m128 tt, __m128& u, __m128& v) const {
        u = at(kU, tt);
        v = at(kV, tt);
        if constexpr (Persp) {
            const __m128 q = at(kQ, tt);
            const __m128 pu = _mm_div_ps(at(kUQ, tt), q);
            const __m128 pv = _mm_div_ps(at(kVQ, tt), q);
            const __m128 use = _mm_cmpgt_ps(q, _mm_set1_ps(1e-12f));
            u = _mm_or_ps(_mm_and_ps(use, pu), _mm_andnot_ps(use, u));
            v = _mm_or_ps(_mm_and_ps(use, pv), _mm_andnot_ps(use, v));
        }
        // max(a, b) is "a > b ? a : b" and min(a, b) is "a < b ? a : b", NaN included.
        const __m128 lo = _mm_set1_ps(-1e9f), hi = _mm_set1_ps(1e9f);
        u = _mm_min_ps(_mm_max_ps(u, lo), hi);
        v = _mm_min_ps(_mm_max_ps(v, lo), hi);
    }
    // Channel k of eight pixels (tt of the first and second four) clamped to 0-31 in 16-bit
    // lanes; saturating to 16 bits first does not change the clamp.
    __m128i shade(int k, __m128 t0, __m128 t1) const {
        const __m128i w = _mm_packs_epi32(_mm_cvttps_epi32(at(k, t0)), _mm_cvttps_epi32(at(k, t1)));
        return _mm_min_epi16(_mm_max_epi16(w, _mm_setzero_si128()), _mm_set1_epi16(31));
    }
};

template <bool Persp, bool Shaded, bool Filter>
inline void span_interp_sse2(const SpanLine& s, int x0, int cnt, SpanOut& o) {
    const SpanLanes<Persp, Shaded> ln(s);
    const __m128i byte = _mm_set1_epi32(0xFF);
    for (int i = 0; i < cnt; i += 4) {
        const __m128 tt = ln.tt(x0 + i);
        __m128 u, v;
        ln.uv(tt, u, v);
        if constexpr (Filter) {
            const __m128 off = _mm_set1_ps(s.filter_off);
            _mm_store_ps(o.fu + i, _mm_add_ps(u, off));
            _mm_store_ps(o.fv + i, _mm_add_ps(v, off));
        } else {
            _mm_store_si128(reinterpret_cast<__m128i*>(o.iu + i), _mm_and_si128(_mm_cvttps_epi32(u), byte));
            _mm_store_si128(reinterpret_cast<__m128i*>(o.iv + i), _mm_and_si128(_mm_cvttps_epi32(v), byte));
        }
        if constexpr (Shaded) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o.r + i), ln.shade(kR, tt, tt));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o.g + i), ln.shade(kG, tt, tt));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o.b + i), ln.shade(kB, tt, tt));
        }
    }
}

// VRAM index and CLUT index shift of four texels (texel_fetch_d's addressing).
template <int Depth>
struct TexLanes {
    __m128i and_u, or_u, and_v, or_v, y_base, x_base;

    explicit TexLanes(const TexSource& s)
        : and_u(_mm_set1_epi32(s.and_u)), or_u(_mm_set1_epi32(s.or_u)), and_v(_mm_set1_epi32(s.and_v)),
          or_v(_mm_set1_epi32(s.or_v)), y_base(_mm_set1_epi32(s.y_base)), x_base(_mm_set1_epi32(s.x_base)) {}
    void addr(__m128i iu, __m128i iv, __m128i& at, __m128i& sh) const {
        const __m128i u = _mm_or_si128(_mm_and_si128(iu, and_u), or_u);
        const __m128i v = _mm_or_si128(_mm_and_si128(iv, and_v), or_v);
        const __m128i row = _mm_slli_epi32(_mm_and_si128(_mm_add_epi32(v, y_base), _mm_set1_epi32(511)), 10);
        __m128i col;
        if constexpr (Depth == 0) {
            col = _mm_srli_epi32(u, 2);
            sh = _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(3)), 2);
        } else if constexpr (Depth == 1) {
            col = _mm_srli_epi32(u, 1);
            sh = _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(1)), 3);
        } else {
            col = u;
            sh = _mm_setzero_si128();
        }
        at = _mm_or_si128(row, _mm_and_si128(_mm_add_epi32(col, x_base), _mm_set1_epi32(1023)));
    }
};

template <int Depth>
inline uint16_t texel_at(const TexSource& s, int32_t addr, int32_t shift) {
    const uint16_t w = s.vram[addr];
    if constexpr (Depth == 0)
        return s.clut_row[(s.clut_x + ((w >> shift) & 15)) & 1023];
    else if constexpr (Depth == 1)
        return s.clut_row[(s.clut_x + ((w >> shift) & 255)) & 1023];
    else
        return w;
}

// put_textured for eight pixels in 16-bit lanes: texels t over background d, modulated by
// vr/vg/vb unless raw. Every channel value stays below 2^15, so the signed minimum, maximum and
// low multiply give the scalar results. *write gets the lanes written.
[[gnu::always_inline]] inline __m128i put8(const PixelRules& pr, int raw, __m128i t, __m128i d, __m128i vr, __m128i vg,
                    __m128i vb, __m128i* write) {
    const __m128i zero = _mm_setzero_si128(), c31 = _mm_set1_epi16(31);
    auto chan = [&](__m128i c, int shift) { return _mm_and_si128(_mm_srli_epi16(c, shift), c31); };
    __m128i cr = chan(t, 0), cg = chan(t, 5), cb = chan(t, 10);
    if (!raw) {
        cr = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(cr, vr), 4), c31);
        cg = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(cg, vg), 4), c31);
        cb = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(cb, vb), 4), c31);
    }
    const __m128i blend = pr.semi ? _mm_srai_epi16(t, 15) : zero;
    if (_mm_movemask_epi8(blend)) {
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
        cr = pick(blend, mix(chan(d, 0), cr), cr);
        cg = pick(blend, mix(chan(d, 5), cg), cg);
        cb = pick(blend, mix(chan(d, 10), cb), cb);
    }
    const __m128i c = _mm_or_si128(_mm_or_si128(cr, _mm_slli_epi16(cg, 5)),
                                   _mm_or_si128(_mm_slli_epi16(cb, 10), _mm_set1_epi16(int16_t(pr.set_mask))));
    const __m128i check = _mm_and_si128(d, _mm_set1_epi16(int16_t(pr.check)));
    *write = _mm_andnot_si128(_mm_cmpeq_epi16(t, zero), _mm_cmpeq_epi16(check, zero));
    return _mm_or_si128(_mm_and_si128(*write, c), _mm_andnot_si128(*write, d));
}

// A whole span [xa, xb) of a row holding width pixels, eight pixels per step: interpolation,
// fetches and writes, each as the per-pixel path does them. Only for spans whose fetches cannot
// read the span's own writes. Returns true when any pixel was written.
template <int Depth, bool Persp, bool Shaded>
inline bool span_draw_sse2(const SpanLine& s, const TexSource& tex, uint16_t* row, int xa, int xb,
                           int width, int raw, int mr, int mg, int mb, const PixelRules& pr) {
    const SpanLanes<Persp, Shaded> ln(s);
    const TexLanes<Depth> tl(tex);
    const __m128i byte = _mm_set1_epi32(0xFF);
    __m128i vr = _mm_set1_epi16(int16_t(mr)), vg = _mm_set1_epi16(int16_t(mg)), vb = _mm_set1_epi16(int16_t(mb));
    bool wrote = false;
    for (int x = xa; x < xb; x += 8) {
        const int n = xb - x < 8 ? xb - x : 8;
        const __m128 t0 = ln.tt(x), t1 = ln.tt(x + 4);
        alignas(16) int32_t at[8], sh[8];
        for (int h = 0; h < 2; h++) {
            __m128 u, v;
            ln.uv(h ? t1 : t0, u, v);
            __m128i a, b;
            tl.addr(_mm_and_si128(_mm_cvttps_epi32(u), byte), _mm_and_si128(_mm_cvttps_epi32(v), byte), a, b);
            _mm_store_si128(reinterpret_cast<__m128i*>(at + 4 * h), a);
            _mm_store_si128(reinterpret_cast<__m128i*>(sh + 4 * h), b);
        }
        alignas(16) uint16_t tb[8] = {};
        for (int k = 0; k < n; k++) tb[k] = texel_at<Depth>(tex, at[k], sh[k]);
        const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(tb));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(t, _mm_setzero_si128())) == 0xFFFF) continue;
        if constexpr (Shaded) {
            vr = ln.shade(kR, t0, t1);
            vg = ln.shade(kG, t0, t1);
            vb = ln.shade(kB, t0, t1);
        }
        // Lanes past the span carry texel 0 and store back what they read; past the row's end
        // they go through a copy.
        alignas(16) uint16_t db[8] = {};
        const bool inside = x + 8 <= width;
        uint16_t* dst = inside ? row + x : db;
        if (!inside)
            for (int k = 0; k < n; k++) db[k] = row[x + k];
        __m128i write;
        const __m128i out = put8(pr, raw, t, _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst)), vr, vg, vb, &write);
        if (!_mm_movemask_epi8(write)) continue;
        wrote = true;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
        if (!inside)
            for (int k = 0; k < n; k++) row[x + k] = db[k];
    }
    return wrote;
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
