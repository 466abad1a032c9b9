// The decoder's arithmetic: the two-pass inverse DCT and the YCbCr to RGB conversion, each as
// the scalar reference and as the SSE2 form the decoder runs. Every pixel must come out the
// same either way (save states, rewind and netplay digests compare decoded frames), so the
// vector forms keep the reference's truncations and wrap-arounds exactly; self_test proves it.
#include <cstdio>
#include <cstring>

#include "runtime/mdec/mdec_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::mdec {

namespace {

bool s_vector = true;

inline int32_t clamp8(int32_t v) { return v < -128 ? -128 : v > 127 ? 127 : v; }
// The low 9 bits read as a signed value.
inline int32_t wrap9(int32_t v) { return int32_t(uint32_t(v) << 23) >> 23; }

}  // namespace

// clang-format off
const uint8_t kZigzagToLinear[64] = {
     0,  8,  1,  2,  9, 16, 24, 17, 10,  3,  4, 11, 18, 25, 32, 40,
    33, 26, 19, 12,  5,  6, 13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
    28, 21, 14,  7, 15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};
// clang-format on

void set_vector_paths(bool on) { s_vector = on; }
bool vector_paths(void) { return s_vector; }

// ---- scalar reference ----

void idct_scalar(const int16_t coef[64], const int16_t scale[64], bool dc_only, int8_t out[64]) {
    int16_t p[64];  // row-major: p[x * 8 + v]
    if (dc_only) {
        std::memset(p, 0, sizeof p);
        for (int x = 0; x < 8; ++x) p[x * 8] = int16_t((int32_t(coef[0]) * scale[x * 8] + 0x4000) >> 15);
    } else {
        for (int v = 0; v < 8; ++v) {
            const int16_t* col = coef + v * 8;
            for (int x = 0; x < 8; ++x) {
                int32_t sum = 0;
                for (int u = 0; u < 8; ++u) sum += int32_t(scale[x * 8 + u]) * col[u];
                p[x * 8 + v] = int16_t((sum + 0x4000) >> 15);
            }
        }
    }
    for (int x = 0; x < 8; ++x) {
        for (int y = 0; y < 8; ++y) {
            int32_t s = 0;
            for (int v = 0; v < 8; ++v) s += int32_t(p[x * 8 + v]) * scale[y * 8 + v];
            // (s + 0x4000) >> 15 keeps only its low 9 bits, read as signed.
            out[x * 8 + y] = int8_t(clamp8(int32_t((uint32_t(s) << 8) + 0x400000u) >> 23));
        }
    }
}

void color_row_scalar(const int8_t y[8], const int8_t cb[4], const int8_t cr[4], RowFormat f, uint8_t* out) {
    for (int j = 0; j < 8; ++j) {
        const int32_t Y = y[j], Cb = cb[j / 2], Cr = cr[j / 2];
        const int32_t r = clamp8(wrap9(Y + ((359 * Cr + 128) >> 8)));
        const int32_t g = clamp8(wrap9(Y + ((((-88 * Cb) & ~0x1F) - 183 * Cr + 128) >> 8)));
        const int32_t b = clamp8(wrap9(Y + ((454 * Cb + 128) >> 8)));
        const uint8_t ur = uint8_t(r) ^ 0x80, ug = uint8_t(g) ^ 0x80, ub = uint8_t(b) ^ 0x80;
        if (f.depth == 2) {
            const uint8_t flip = f.is_signed ? 0x80 : 0;
            out[3 * j] = ur ^ flip;
            out[3 * j + 1] = ug ^ flip;
            out[3 * j + 2] = ub ^ flip;
        } else {
            auto five = [](uint8_t u) {
                const uint32_t v = ((u & 0xFCu) + 4) >> 3;
                return v > 31 ? 31u : v;
            };
            uint32_t px = five(ur) | five(ug) << 5 | five(ub) << 10;
            if (f.bit15) px ^= 0x8000;
            if (f.is_signed) px ^= 0x4210;
            out[2 * j] = uint8_t(px);
            out[2 * j + 1] = uint8_t(px >> 8);
        }
    }
}

// ---- SSE2 forms ----

#if defined(__SSE2__)

namespace {

// Four vectors of four 32-bit partial sums -> one vector of their four totals.
inline __m128i sum4(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// The eight dot products of row `a` with rows b[0..7], 32-bit, in two vectors.
inline void dot8(__m128i a, const __m128i b[8], __m128i& lo, __m128i& hi) {
    lo = sum4(_mm_madd_epi16(a, b[0]), _mm_madd_epi16(a, b[1]), _mm_madd_epi16(a, b[2]), _mm_madd_epi16(a, b[3]));
    hi = sum4(_mm_madd_epi16(a, b[4]), _mm_madd_epi16(a, b[5]), _mm_madd_epi16(a, b[6]), _mm_madd_epi16(a, b[7]));
}

// Low 16 bits of each 32-bit lane, packed: the truncation of the first pass.
inline __m128i pack_trunc16(__m128i lo, __m128i hi) {
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    return _mm_packs_epi32(lo, hi);
}

// Second-pass result: low 9 bits of (s + 0x4000) >> 15, signed; fits 16 bits.
inline __m128i final9(__m128i s) {
    return _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(s, 8), _mm_set1_epi32(0x400000)), 23);
}

}  // namespace

void idct_vector(const int16_t coef[64], const int16_t scale[64], bool dc_only, int8_t out[64]) {
    __m128i t[8];
    for (int i = 0; i < 8; ++i) t[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale + 8 * i));
    const __m128i round1 = _mm_set1_epi32(0x4000);
    __m128i p[8];
    if (dc_only) {
        // Column 0 of P only: C(0,0) x T(0, x) for every x, the rest 0.
        alignas(16) int16_t col[8];
        for (int x = 0; x < 8; ++x) col[x] = int16_t((int32_t(coef[0]) * scale[x * 8] + 0x4000) >> 15);
        for (int x = 0; x < 8; ++x) p[x] = _mm_cvtsi32_si128(uint16_t(col[x]));
    } else {
        __m128i c[8];
        for (int v = 0; v < 8; ++v) c[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * v));
        for (int x = 0; x < 8; ++x) {
            __m128i lo, hi;
            dot8(t[x], c, lo, hi);
            lo = _mm_srai_epi32(_mm_add_epi32(lo, round1), 15);
            hi = _mm_srai_epi32(_mm_add_epi32(hi, round1), 15);
            p[x] = pack_trunc16(lo, hi);
        }
    }
    for (int x = 0; x < 8; x += 2) {
        __m128i lo0, hi0, lo1, hi1;
        dot8(p[x], t, lo0, hi0);
        dot8(p[x + 1], t, lo1, hi1);
        const __m128i r0 = _mm_packs_epi32(final9(lo0), final9(hi0));
        const __m128i r1 = _mm_packs_epi32(final9(lo1), final9(hi1));
        // Saturating to 8 bits is the clamp to -128..127.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * x), _mm_packs_epi16(r0, r1));
    }
}

namespace {

// 16-bit lanes x a constant -> the 32-bit products of lanes 0-3 and 4-7.
inline void mul32(__m128i v, int16_t k, __m128i& lo, __m128i& hi) {
    const __m128i kk = _mm_set1_epi16(k);
    const __m128i l = _mm_mullo_epi16(v, kk), h = _mm_mulhi_epi16(v, kk);
    lo = _mm_unpacklo_epi16(l, h);
    hi = _mm_unpackhi_epi16(l, h);
}

inline __m128i sext16_lo(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i sext16_hi(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

// clamp8(wrap9(y + t)) for eight pixels given as two 32-bit halves; 16-bit result lanes.
inline __m128i component(__m128i ylo, __m128i yhi, __m128i tlo, __m128i thi) {
    __m128i lo = _mm_add_epi32(ylo, tlo), hi = _mm_add_epi32(yhi, thi);
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 23), 23);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 23), 23);
    return _mm_packs_epi32(lo, hi);  // -256..255; the 8-bit pack below clamps
}

inline __m128i round8(__m128i v) { return _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(128)), 8); }

// Four pixels R | G << 8 | B << 16 in 32-bit lanes -> 12 bytes.
inline void store_rgb4(__m128i px, uint8_t* out) {
    const __m128i even = _mm_and_si128(px, _mm_set_epi32(0, -1, 0, -1));
    const __m128i odd = _mm_srli_epi64(px, 32);
    const __m128i q = _mm_or_si128(even, _mm_slli_epi64(odd, 24));  // 6 bytes in each half
    // Bytes 6 and 7 of each half are zero: move the high half's six bytes up against the low's.
    const __m128i all = _mm_or_si128(_mm_move_epi64(q), _mm_slli_si128(_mm_srli_si128(q, 8), 6));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), all);
    const uint32_t tail = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(all, 8)));
    std::memcpy(out + 8, &tail, 4);
}

}  // namespace

void color_row_vector(const int8_t y[8], const int8_t cb[4], const int8_t cr[4], RowFormat f, uint8_t* out) {
    uint64_t y8;
    uint32_t cb4, cr4;
    std::memcpy(&y8, y, 8);
    std::memcpy(&cb4, cb, 4);
    std::memcpy(&cr4, cr, 4);
    // Sign-extended 16-bit lanes; each chroma sample covers two pixels.
    const __m128i yb = _mm_cvtsi64_si128(int64_t(y8));
    const __m128i y16 = _mm_srai_epi16(_mm_unpacklo_epi8(yb, yb), 8);
    __m128i cbb = _mm_cvtsi32_si128(int32_t(cb4)), crb = _mm_cvtsi32_si128(int32_t(cr4));
    cbb = _mm_unpacklo_epi8(cbb, cbb);
    crb = _mm_unpacklo_epi8(crb, crb);
    const __m128i cb16 = _mm_srai_epi16(_mm_unpacklo_epi8(cbb, cbb), 8);
    const __m128i cr16 = _mm_srai_epi16(_mm_unpacklo_epi8(crb, crb), 8);
    const __m128i ylo = sext16_lo(y16), yhi = sext16_hi(y16);

    __m128i rlo, rhi, blo, bhi, glo, ghi;
    mul32(cr16, 359, rlo, rhi);
    mul32(cb16, 454, blo, bhi);
    mul32(cr16, 183, glo, ghi);
    // -88 x Cb fits 16 bits; its low five bits go before it meets the Cr term.
    const __m128i cb88 = _mm_and_si128(_mm_mullo_epi16(cb16, _mm_set1_epi16(-88)), _mm_set1_epi16(int16_t(0xFFE0)));
    glo = _mm_sub_epi32(sext16_lo(cb88), glo);
    ghi = _mm_sub_epi32(sext16_hi(cb88), ghi);

    const __m128i r = component(ylo, yhi, round8(rlo), round8(rhi));
    const __m128i g = component(ylo, yhi, round8(glo), round8(ghi));
    const __m128i b = component(ylo, yhi, round8(blo), round8(bhi));
    const __m128i flip = _mm_set1_epi8(int8_t(0x80));
    const __m128i rg = _mm_xor_si128(_mm_packs_epi16(r, g), flip);  // unsigned R (low 8), G (high 8)
    const __m128i bb = _mm_xor_si128(_mm_packs_epi16(b, b), flip);
    const __m128i zero = _mm_setzero_si128();
    if (f.depth == 2) {
        const __m128i out_flip = f.is_signed ? flip : zero;
        const __m128i rr = _mm_xor_si128(rg, out_flip);
        const __m128i gg = _mm_srli_si128(rr, 8);
        const __m128i b2 = _mm_xor_si128(bb, out_flip);
        const __m128i rgw = _mm_unpacklo_epi8(rr, gg);
        const __m128i bw = _mm_unpacklo_epi8(b2, zero);
        store_rgb4(_mm_unpacklo_epi16(rgw, bw), out);
        store_rgb4(_mm_unpackhi_epi16(rgw, bw), out + 12);
        return;
    }
    auto five = [&](__m128i u16) {
        const __m128i v = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(u16, _mm_set1_epi16(0xFC)), _mm_set1_epi16(4)), 3);
        return _mm_min_epi16(v, _mm_set1_epi16(31));
    };
    const __m128i r5 = five(_mm_unpacklo_epi8(rg, zero));
    const __m128i g5 = five(_mm_unpackhi_epi8(rg, zero));
    const __m128i b5 = five(_mm_unpacklo_epi8(bb, zero));
    __m128i px = _mm_or_si128(r5, _mm_or_si128(_mm_slli_epi16(g5, 5), _mm_slli_epi16(b5, 10)));
    const int16_t mask = int16_t((f.bit15 ? 0x8000 : 0) ^ (f.is_signed ? 0x4210 : 0));
    px = _mm_xor_si128(px, _mm_set1_epi16(mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
}

#else  // no SSE2: the reference serves as the fast form too

void idct_vector(const int16_t coef[64], const int16_t scale[64], bool dc_only, int8_t out[64]) {
    idct_scalar(coef, scale, dc_only, out);
}
void color_row_vector(const int8_t y[8], const int8_t cb[4], const int8_t cr[4], RowFormat f, uint8_t* out) {
    color_row_scalar(y, cb, cr, f, out);
}

#endif

// ---- agreement check ----

namespace {

struct Lcg {
    uint32_t x;
    uint32_t next() { return x = x * 1664525u + 1013904223u; }
    // Bits 16-31 with bit 15 of the result flipped: any 16-bit value.
    int16_t coefficient() { return int16_t((next() >> 16) ^ 0x8000u); }
    int8_t sample() { return int8_t(int32_t(next() % 255u) - 128); }
};

}  // namespace

uint32_t self_test(void) {
    // A table shaped like the guest's usual one: a cosine basis scaled to 16 bits, shifted by 3.
    // clang-format off
    static const int16_t kBasis[8][8] = {
        { 23170,  23170,  23170,  23170,  23170,  23170,  23170,  23170},
        { 32138,  27245,  18204,   6392,  -6393, -18205, -27246, -32139},
        { 30273,  12539, -12540, -30274, -30274, -12540,  12539,  30273},
        { 27245,  -6393, -32139, -18205,  18204,  32138,   6392, -27246},
        { 23170, -23171, -23171,  23170,  23170, -23171, -23171,  23170},
        { 18204, -32139,   6392,  27245, -27246,  -6393,  32138, -18205},
        { 12539, -30274,  30273, -12540, -12540,  30273, -30274,  12539},
        {  6392, -18205,  27245, -32139,  32138, -27246,  18204,  -6393},
    };
    // clang-format on
    int16_t scale[64];
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x) scale[x * 8 + u] = int16_t(kBasis[u][x] >> 3);
    uint32_t bad = 0;
    Lcg gen{0x1234567u};
    for (int n = 0; n < 512; ++n) {
        int16_t coef[64] = {};
        const bool dc_only = n < 8;
        if (dc_only)
            coef[0] = int16_t(100 * n);
        else
            for (int16_t& c : coef) c = gen.coefficient();
        int8_t a[64], b[64];
        idct_scalar(coef, scale, dc_only, a);
        idct_vector(coef, scale, dc_only, b);
        if (std::memcmp(a, b, sizeof a) != 0) ++bad;
    }
    Lcg gy{0x9E3779B9u}, gb{0x7F4A7C15u}, gr{0x2545F491u};
    for (int row = 0; row < 320; ++row) {
        const uint8_t is_signed = row >= 256;
        int8_t y[8], cb[4], cr[4];
        for (int8_t& v : y) v = gy.sample();
        for (int i = 0; i < 4; ++i) cb[i] = gb.sample(), cr[i] = gr.sample();
        for (uint8_t depth = 2; depth <= 3; ++depth) {
            const RowFormat f{depth, is_signed, uint8_t(row & 1)};
            uint8_t a[24], b[24];
            std::memset(a, 0, sizeof a);
            std::memset(b, 0, sizeof b);
            color_row_scalar(y, cb, cr, f, a);
            color_row_vector(y, cb, cr, f, b);
            if (std::memcmp(a, b, sizeof a) != 0) ++bad;
        }
    }
    return bad;
}

}  // namespace kv::mdec
