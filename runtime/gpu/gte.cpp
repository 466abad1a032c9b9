// The geometry coprocessor: register rules, the 22 commands, FLAG, the perspective division
// and the widescreen x-squash. Commands work on the register file in the CPU context in
// place; every entry point leaves it in canonical form (16-bit registers zero- or
// sign-extended, mirrors and computed registers up to date).
#include "runtime/gpu/gte.h"

#include <array>
#include <cstdio>
#include <numeric>

#include "runtime/gpu/gte_deps.h"
#include "runtime/gpu/gte_precision.h"

namespace Kelvaroth::GTE {

namespace {

// Module state; the registers themselves live in the CPU context.
struct GteMachine {
    int ws_xnum = 1;  // x-squash factor xnum / xden
    int ws_xden = 1;
    bool replay_sandbox = false;
};

struct GteDiagnostics {
    uint64_t nclip_precise_hits = 0;
    uint64_t nclip_fallbacks = 0;
    uint64_t nclip_disagreements = 0;
    int32_t nclip_last_native = 0;
    bool nclip_last_precise_valid = false;
    int8_t nclip_last_precise_sign = 0;
};

GteMachine s_gte;
GteDiagnostics s_diag;

// FLAG bits, indexed by register number where there are several (IR0 / MAC0 first).
constexpr uint32_t kFlagIr[4] = {1u << 12, 1u << 24, 1u << 23, 1u << 22};
constexpr uint32_t kFlagMacPos[4] = {1u << 16, 1u << 30, 1u << 29, 1u << 28};
constexpr uint32_t kFlagMacNeg[4] = {1u << 15, 1u << 27, 1u << 26, 1u << 25};
constexpr uint32_t kFlagColour[3] = {1u << 21, 1u << 20, 1u << 19};
constexpr uint32_t kFlagSz = 1u << 18;
constexpr uint32_t kFlagDivide = 1u << 17;
constexpr uint32_t kFlagSx = 1u << 14;
constexpr uint32_t kFlagSy = 1u << 13;
constexpr uint32_t kFlagErrorMask = 0x7F87E000u;
constexpr uint32_t kFlagError = 1u << 31;
constexpr uint32_t kFlagWritable = 0x7FFFF000u;

constexpr int64_t kMvmvaMacMax = (int64_t(1) << 35) - 1;
constexpr int64_t kMvmvaMacMin = -(int64_t(1) << 35);

inline int32_t lo16(uint32_t v) { return int16_t(v); }
inline int32_t hi16(uint32_t v) { return int16_t(v >> 16); }
inline uint32_t sext16(uint32_t v) { return uint32_t(int32_t(int16_t(v))); }
inline int32_t low32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// The 3 x 3 matrix whose 16-bit pairs start at control register base, row-major.
struct Matrix {
    int64_t m[9];
    int64_t row(int i, int64_t x, int64_t y, int64_t z) const { return m[3 * i] * x + m[3 * i + 1] * y + m[3 * i + 2] * z; }
};
inline Matrix matrix(const uint32_t* c, uint32_t base) {
    const uint32_t* w = c + base;
    return {{lo16(w[0]), hi16(w[0]), lo16(w[1]), hi16(w[1]), lo16(w[2]), hi16(w[2]), lo16(w[3]), hi16(w[3]),
             lo16(w[4])}};
}

inline int32_t ir(const GTEState& s, int i) { return lo16(s.d[kIR0 + i]); }

inline int32_t saturate_ir(GTEState& s, int i, int32_t v) {
    if (v < s.ir_lo) {
        s.flag |= kFlagIr[i];
        return s.ir_lo;
    }
    if (v > 0x7FFF) {
        s.flag |= kFlagIr[i];
        return 0x7FFF;
    }
    return v;
}

// MACi = the low 32 bits of an already shifted sum; IRi = MACi saturated.
inline void set_mac_ir(GTEState& s, int i, int64_t shifted) {
    const int32_t mac = low32(shifted);
    s.d[kMAC0 + i] = uint32_t(mac);
    s.d[kIR0 + i] = uint32_t(saturate_ir(s, i, mac));
}

inline void set_mac0(GTEState& s, int64_t v) {
    if (v > INT32_MAX) s.flag |= kFlagMacPos[0];
    if (v < INT32_MIN) s.flag |= kFlagMacNeg[0];
    s.d[kMAC0] = uint32_t(low32(v));
}

inline void push_colour(GTEState& s, uint32_t r, uint32_t g, uint32_t b) {
    s.d[kRGB0] = s.d[kRGB1];
    s.d[kRGB1] = s.d[kRGB2];
    s.d[kRGB2] = r | g << 8 | b << 16 | (s.d[kRGBC] & 0xFF000000u);
}

inline uint32_t colour_channel(GTEState& s, int i, int32_t v) {
    if (v < 0) {
        s.flag |= kFlagColour[i];
        return 0;
    }
    if (v > 255) {
        s.flag |= kFlagColour[i];
        return 255;
    }
    return uint32_t(v);
}

void canonicalize(uint32_t* d, uint32_t* c) {
    d[kVZ0] &= 0xFFFF;
    d[kVZ1] &= 0xFFFF;
    d[kVZ2] &= 0xFFFF;
    d[kOTZ] &= 0xFFFF;
    for (uint32_t r = kIR0; r <= kIR3; ++r) d[r] = sext16(d[r]);
    d[kSXYP] = d[kSXY2];
    for (uint32_t r = kSZ0; r <= kSZ3; ++r) d[r] &= 0xFFFF;
    d[kRES1] = 0;
    d[kIRGB] = d[kORGB] = orgb_of(d[kIR1], d[kIR2], d[kIR3]);
    d[kLZCR] = lzcr_of(d[kLZCS]);
    c[kRT33] &= 0xFFFF;
    c[kL33] &= 0xFFFF;
    c[kLB3] &= 0xFFFF;
    c[kH] &= 0xFFFF;
    c[kDQA] = sext16(c[kDQA]);
    c[kZSF3] = sext16(c[kZSF3]);
    c[kZSF4] = sext16(c[kZSF4]);
}

// ---- Stages ---------------------------------------------------------------------------

// MAC = light matrix * V >> 12 whatever sf.
void light_transform(GTEState& s, uint32_t vxy, uint32_t vz_word) {
    const int64_t vx = lo16(vxy), vy = hi16(vxy), vz = lo16(vz_word);
    const Matrix l = matrix(s.c, kLLM);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) set_mac_ir(s, i + 1, l.row(i, vx, vy, vz) >> 12);
}

// MAC = (BK * 4096 + light colour matrix * IR) >> 12 whatever sf.
void light_color(GTEState& s) {
    const int64_t v1 = ir(s, 1), v2 = ir(s, 2), v3 = ir(s, 3);
    const Matrix lc = matrix(s.c, kLCM);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
        set_mac_ir(s, i + 1, (int64_t(int32_t(s.c[kRBK + i])) * 4096 + lc.row(i, v1, v2, v3)) >> 12);
}

// Moves IR1-IR3 towards the far colour by IR0 / 4096.
void depth_cue_from_ir(GTEState& s) {
    const int64_t ir0 = ir(s, 0);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const int64_t v = ir(s, i + 1);
        int64_t t = (int64_t(int32_t(s.c[kRFC + i])) * 4096 - v * 4096) >> s.shift;
        if (t < -0x8000) {
            t = -0x8000;
            s.flag |= kFlagIr[i + 1];
        } else if (t > 0x7FFF) {
            t = 0x7FFF;
            s.flag |= kFlagIr[i + 1];
        }
        set_mac_ir(s, i + 1, (v * 4096 + t * ir0) >> s.shift);
    }
}

// IR times the vertex colour: MAC and IR at 8 fractional bits, the colour at 12.
void color_output(GTEState& s) {
    const uint32_t rgbc = s.d[kRGBC];
    uint32_t out[3];
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const int32_t p = ir(s, i + 1) * int32_t((rgbc >> (8 * i)) & 0xFF);
        const int32_t mac = p >> 8;
        s.d[kMAC1 + i] = uint32_t(mac);
        int32_t v = mac;
        if (v < s.ir_lo) {
            v = 0;
            s.flag |= kFlagIr[i + 1];
        }
        s.d[kIR1 + i] = uint32_t(v);
        out[i] = colour_channel(s, i, p >> 12);
    }
    push_colour(s, out[0], out[1], out[2]);
}

// Colour FIFO entry from MAC1-MAC3 (4 fractional bits).
void colour_from_mac(GTEState& s) {
    uint32_t out[3];
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const int32_t mac = int32_t(s.d[kMAC1 + i]);
        if (mac < 0) {
            out[i] = 0;
            s.flag |= kFlagColour[i];
        } else if (mac > 4095) {
            out[i] = 255;
            s.flag |= kFlagColour[i];
        } else {
            out[i] = uint32_t(mac) >> 4;
        }
    }
    push_colour(s, out[0], out[1], out[2]);
}

// IR1-IR3 = (current colour channel << 4), from RGBC or a FIFO entry.
void ir_from_colour(GTEState& s, uint32_t rgb) {
    for (int i = 0; i < 3; ++i) s.d[kIR1 + i] = ((rgb >> (8 * i)) & 0xFF) << 4;
}

}  // namespace

// ---- Division -------------------------------------------------------------------------

namespace {
// Reciprocal seed table of the division (the published one), fixed at compile time.
constexpr std::array<uint8_t, 257> make_div_table() {
    std::array<uint8_t, 257> t{};
    for (int i = 0; i < 256; ++i) {
        const int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
        t[size_t(i)] = uint8_t(v > 0 ? v : 0);
    }
    t[256] = t[255];
    return t;
}
constexpr std::array<uint8_t, 257> s_gte_div_table = make_div_table();
}  // namespace

namespace {
inline __attribute__((always_inline)) uint32_t divide(uint32_t h, uint32_t sz3, bool* overflow) {
    if (h < sz3 * 2) {
        *overflow = false;
        const int z = __builtin_clz(sz3) - 16;  // sz3 > 0 here
        const int64_t d = int64_t(sz3) << z;
        const int64_t u = int64_t(s_gte_div_table[((d & 0x7FC0) + 0x40) >> 7]) + 0x101;
        int64_t r = ((0x80 - u * d) >> 8) + 0x20000;
        r = (u * r + 0x80) >> 8;
        const int64_t n = ((int64_t(h) << z) * r + 0x8000) >> 16;
        return n > 0x1FFFF ? 0x1FFFFu : uint32_t(n);
    }
    *overflow = true;
    return 0x1FFFF;
}
}  // namespace

uint32_t gte_divide(uint32_t h, uint32_t sz3, bool* overflow) { return divide(h, sz3, overflow); }

uint32_t orgb_of(uint32_t ir1, uint32_t ir2, uint32_t ir3) {
    auto ch = [](uint32_t v) -> uint32_t {
        const int32_t x = lo16(v);
        if (x <= 0) return 0;
        if (x >= 0xF80) return 31;
        return uint32_t(x) >> 7;
    };
    return ch(ir1) | ch(ir2) << 5 | ch(ir3) << 10;
}

uint32_t lzcr_of(uint32_t lzcs) {
    const uint32_t v = int32_t(lzcs) < 0 ? ~lzcs : lzcs;
    return v == 0 ? 32u : uint32_t(__builtin_clz(v));
}

// ---- Commands -------------------------------------------------------------------------

namespace {

inline int32_t clamp_screen(GTEState& s, int64_t v, uint32_t bit) {
    if (v < -0x400) {
        s.flag |= bit;
        return -0x400;
    }
    if (v > 0x3FF) {
        s.flag |= bit;
        return 0x3FF;
    }
    return int32_t(v);
}

inline int32_t clamp_precise(int64_t v) {
    return v < -0x10000000 ? -0x10000000 : v > 0x0FFFFFFF ? 0x0FFFFFFF : int32_t(v);
}

}  // namespace

void gte_rtps_internal(GTEState& s, uint32_t vxy, uint32_t vz_word, bool last, uint32_t) {
    const int64_t vx = lo16(vxy), vy = hi16(vxy), vz = lo16(vz_word);
    const Matrix rt = matrix(s.c, kRT);
    int64_t r[3];
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) r[i] = int64_t(int32_t(s.c[kTRX + i])) * 4096 + rt.row(i, vx, vy, vz);
    set_mac_ir(s, 1, r[0] >> s.shift);
    set_mac_ir(s, 2, r[1] >> s.shift);
    // IR3 saturates silently; its flag follows the depth (sum >> 12) instead.
    const int32_t mac3 = low32(r[2] >> s.shift);
    s.d[kMAC3] = uint32_t(mac3);
    s.d[kIR3] = uint32_t(mac3 < s.ir_lo ? s.ir_lo : mac3 > 0x7FFF ? 0x7FFF : mac3);
    const int64_t depth = r[2] >> 12;
    if (depth < -0x8000 || depth > 0x7FFF) s.flag |= kFlagIr[3];

    uint32_t sz3;
    if (depth < 0) {
        sz3 = 0;
        s.flag |= kFlagSz;
    } else if (depth > 0xFFFF) {
        sz3 = 0xFFFF;
        s.flag |= kFlagSz;
    } else {
        sz3 = uint32_t(depth);
    }
    s.d[kSZ0] = s.d[kSZ1];
    s.d[kSZ1] = s.d[kSZ2];
    s.d[kSZ2] = s.d[kSZ3];
    s.d[kSZ3] = sz3;

    bool overflow;
    const int64_t n = divide(s.c[kH] & 0xFFFF, sz3, &overflow);
    if (overflow) s.flag |= kFlagDivide;

    int64_t px = int64_t(ir(s, 1)) * n;
    const bool native_43 = s_gte.ws_xnum != s_gte.ws_xden ? gpu_ws_present_native_43() != 0 : false;
    const bool squash = s_gte.ws_xnum != s_gte.ws_xden && !native_43;
    px = gte_ws_project_x(px, sz3, squash, s_gte.ws_xnum, s_gte.ws_xden, native_43, s_gte.replay_sandbox);
    px += int32_t(s.c[kOFX]);
    const int64_t py = int64_t(ir(s, 2)) * n + int32_t(s.c[kOFY]);
    const int32_t sx = clamp_screen(s, px >> 16, kFlagSx);
    const int32_t sy = clamp_screen(s, py >> 16, kFlagSy);
    const uint32_t sxy = (uint32_t(sx) & 0xFFFF) | uint32_t(sy) << 16;
    s.d[kSXY0] = s.d[kSXY1];
    s.d[kSXY1] = s.d[kSXY2];
    s.d[kSXY2] = s.d[kSXYP] = sxy;
    if (!s_gte.replay_sandbox) {
        pgxp_gte_push_sxy(clamp_precise(px), clamp_precise(py), int32_t(sz3), sxy);
        gte_geometry_record(sx, sy, low32(px), low32(py));
    }

    if (last) {
        const int64_t m0 = n * lo16(s.c[kDQA]) + int32_t(s.c[kDQB]);
        set_mac0(s, m0);
        int64_t ir0 = m0 >> 12;
        if (ir0 < 0) {
            ir0 = 0;
            s.flag |= kFlagIr[0];
        } else if (ir0 > 0x1000) {
            ir0 = 0x1000;
            s.flag |= kFlagIr[0];
        }
        s.d[kIR0] = uint32_t(ir0);
    }
}

void gte_rtps(GTEState& s, uint32_t cmd) { gte_rtps_internal(s, s.d[kVXY0], s.d[kVZ0], true, cmd); }

void gte_rtpt(GTEState& s, uint32_t cmd) {
    gte_rtps_internal(s, s.d[kVXY0], s.d[kVZ0], false, cmd);
    gte_rtps_internal(s, s.d[kVXY1], s.d[kVZ1], false, cmd);
    gte_rtps_internal(s, s.d[kVXY2], s.d[kVZ2], true, cmd);
}

void gte_nclip(GTEState& s, uint32_t) {
    const int64_t x0 = lo16(s.d[kSXY0]), y0 = hi16(s.d[kSXY0]);
    const int64_t x1 = lo16(s.d[kSXY1]), y1 = hi16(s.d[kSXY1]);
    const int64_t x2 = lo16(s.d[kSXY2]), y2 = hi16(s.d[kSXY2]);
    set_mac0(s, x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
    if (s_gte.replay_sandbox) return;
    const int32_t native = int32_t(s.d[kMAC0]);
    s_diag.nclip_last_native = native;
    s_diag.nclip_last_precise_valid = false;
    if (!gpu_ws_precise_nclip_enabled() || gte_precision_speculating()) return;
    int32_t px[3], py[3];
    for (int i = 0; i < 3; ++i) {
        if (!pgxp_get_gte_sxy_checked(i, s.d[kSXY0 + i], 1, &px[i], &py[i])) {
            ++s_diag.nclip_fallbacks;
            return;
        }
    }
    const int64_t m = int64_t(px[0]) * (int64_t(py[1]) - py[2]) + int64_t(px[1]) * (int64_t(py[2]) - py[0]) +
                      int64_t(px[2]) * (int64_t(py[0]) - py[1]);
    const int8_t sign = m > 0 ? 1 : m < 0 ? -1 : 0;
    ++s_diag.nclip_precise_hits;
    s_diag.nclip_last_precise_valid = true;
    s_diag.nclip_last_precise_sign = sign;
    if ((sign > 0 && native <= 0) || (sign < 0 && native >= 0)) ++s_diag.nclip_disagreements;
}

void gte_op(GTEState& s, uint32_t) {
    const int64_t d1 = lo16(s.c[kRT]), d2 = lo16(s.c[kRT + 2]), d3 = lo16(s.c[kRT33]);
    const int64_t i1 = ir(s, 1), i2 = ir(s, 2), i3 = ir(s, 3);
    set_mac_ir(s, 1, (d2 * i3 - d3 * i2) >> s.shift);
    set_mac_ir(s, 2, (d3 * i1 - d1 * i3) >> s.shift);
    set_mac_ir(s, 3, (d1 * i2 - d2 * i1) >> s.shift);
}

void gte_dpcs(GTEState& s, uint32_t) {
    ir_from_colour(s, s.d[kRGBC]);
    depth_cue_from_ir(s);
    colour_from_mac(s);
}

void gte_intpl(GTEState& s, uint32_t) {
    depth_cue_from_ir(s);
    colour_from_mac(s);
}

void gte_mvmva(GTEState& s, uint32_t cmd) {
    const uint32_t mx = (cmd >> 17) & 3, vsel = (cmd >> 15) & 3, tsel = (cmd >> 13) & 3;
    int64_t v[3];
    if (vsel == 3) {
        v[0] = ir(s, 1);
        v[1] = ir(s, 2);
        v[2] = ir(s, 3);
    } else {
        const uint32_t xy = s.d[kVXY0 + 2 * vsel];
        v[0] = lo16(xy);
        v[1] = hi16(xy);
        v[2] = lo16(s.d[kVZ0 + 2 * vsel]);
    }
    static constexpr uint32_t kMatrixBase[3] = {kRT, kLLM, kLCM};
    static constexpr uint32_t kTranslationBase[3] = {kTRX, kRBK, kRFC};
    const Matrix m3 = mx == 3 ? Matrix{} : matrix(s.c, kMatrixBase[mx]);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        int64_t sum = tsel == 3 ? 0 : int64_t(int32_t(s.c[kTranslationBase[tsel] + i])) * 4096;
        sum += m3.row(i, v[0], v[1], v[2]);
        const int64_t m = sum >> s.shift;
        if (m > kMvmvaMacMax) s.flag |= kFlagMacPos[i + 1];
        if (m < kMvmvaMacMin) s.flag |= kFlagMacNeg[i + 1];
        set_mac_ir(s, i + 1, m);
    }
}

void gte_ncds_internal(GTEState& s, uint32_t vxy, uint32_t vz) {
    light_transform(s, vxy, vz);
    light_color(s);
    depth_cue_from_ir(s);
    color_output(s);
}

void gte_nccs_internal(GTEState& s, uint32_t vxy, uint32_t vz) {
    light_transform(s, vxy, vz);
    light_color(s);
    color_output(s);
}

void gte_ncs_internal(GTEState& s, uint32_t vxy, uint32_t vz) {
    light_transform(s, vxy, vz);
    light_color(s);
    colour_from_mac(s);
}

void gte_ncds(GTEState& s, uint32_t) { gte_ncds_internal(s, s.d[kVXY0], s.d[kVZ0]); }

void gte_ncdt(GTEState& s, uint32_t) {
    for (uint32_t v = 0; v < 3; ++v) gte_ncds_internal(s, s.d[kVXY0 + 2 * v], s.d[kVZ0 + 2 * v]);
}

void gte_cdp(GTEState& s, uint32_t) {
    light_color(s);
    depth_cue_from_ir(s);
    color_output(s);
}

void gte_nccs(GTEState& s, uint32_t) { gte_nccs_internal(s, s.d[kVXY0], s.d[kVZ0]); }

void gte_ncct(GTEState& s, uint32_t) {
    for (uint32_t v = 0; v < 3; ++v) gte_nccs_internal(s, s.d[kVXY0 + 2 * v], s.d[kVZ0 + 2 * v]);
}

void gte_cc(GTEState& s, uint32_t) {
    light_color(s);
    color_output(s);
}

void gte_ncs(GTEState& s, uint32_t) { gte_ncs_internal(s, s.d[kVXY0], s.d[kVZ0]); }

void gte_nct(GTEState& s, uint32_t) {
    for (uint32_t v = 0; v < 3; ++v) gte_ncs_internal(s, s.d[kVXY0 + 2 * v], s.d[kVZ0 + 2 * v]);
}

void gte_sqr(GTEState& s, uint32_t) {
    for (int i = 1; i <= 3; ++i) {
        const int64_t v = ir(s, i);
        set_mac_ir(s, i, (v * v) >> s.shift);
    }
}

void gte_dpcl(GTEState& s, uint32_t) {
    const uint32_t rgbc = s.d[kRGBC];
    for (int i = 0; i < 3; ++i) {
        int32_t v = (ir(s, i + 1) * int32_t((rgbc >> (8 * i)) & 0xFF)) >> 8;
        if (v < s.ir_lo) {
            v = 0;
            s.flag |= kFlagIr[i + 1];
        }
        s.d[kIR1 + i] = uint32_t(v);
    }
    depth_cue_from_ir(s);
    colour_from_mac(s);
}

void gte_dpct(GTEState& s, uint32_t) {
    for (int round = 0; round < 3; ++round) {
        ir_from_colour(s, s.d[kRGB0]);
        depth_cue_from_ir(s);
        colour_from_mac(s);
    }
}

namespace {
void average_z(GTEState& s, int64_t sum) {
    set_mac0(s, sum);
    const int32_t otz = int32_t(s.d[kMAC0]) >> 12;
    if (otz < 0) {
        s.d[kOTZ] = 0;
        s.flag |= kFlagSz;
    } else if (otz > 0xFFFF) {
        s.d[kOTZ] = 0xFFFF;
        s.flag |= kFlagSz;
    } else {
        s.d[kOTZ] = uint32_t(otz);
    }
}
}  // namespace

void gte_avsz3(GTEState& s, uint32_t) {
    const int64_t sz = int64_t(s.d[kSZ1] & 0xFFFF) + (s.d[kSZ2] & 0xFFFF) + (s.d[kSZ3] & 0xFFFF);
    average_z(s, lo16(s.c[kZSF3]) * sz);
}

void gte_avsz4(GTEState& s, uint32_t) {
    const int64_t sz =
        int64_t(s.d[kSZ0] & 0xFFFF) + (s.d[kSZ1] & 0xFFFF) + (s.d[kSZ2] & 0xFFFF) + (s.d[kSZ3] & 0xFFFF);
    average_z(s, lo16(s.c[kZSF4]) * sz);
}

void gte_gpf(GTEState& s, uint32_t) {
    const int64_t ir0 = ir(s, 0);
    for (int i = 1; i <= 3; ++i) set_mac_ir(s, i, (ir(s, i) * ir0) >> s.shift);
    colour_from_mac(s);
}

void gte_gpl(GTEState& s, uint32_t) {
    const int64_t ir0 = ir(s, 0);
    for (int i = 1; i <= 3; ++i) {
        const int64_t mac = int32_t(s.d[kMAC0 + i]);
        set_mac_ir(s, i, (mac * (int64_t(1) << s.shift) + ir(s, i) * ir0) >> s.shift);
    }
    colour_from_mac(s);
}

namespace {

[[noreturn]] void unknown_command(uint32_t cmd) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "GTE unknown command 0x%02X (word 0x%08X)", cmd & 0x3Fu, cmd);
    std::fprintf(stderr, "%s\n", msg);
    psx_fatal_halt(msg);
}

}  // namespace

}  // namespace Kelvaroth::GTE

using namespace Kelvaroth::GTE;

extern "C" {

void gte_reset(void) {
    s_gte = GteMachine{};
    s_diag = GteDiagnostics{};
}

void gte_execute(CPUState* cpu, uint32_t command) {
    GTEState s{cpu->cop2_data, cpu->cop2_ctrl, 0, (command & (1u << 19)) ? 12 : 0,
               (command & (1u << 10)) ? 0 : -0x8000};
    switch (command & 0x3Fu) {
    case 0x01:
        if (!s_gte.replay_sandbox) psx_ws_note_gte_project(1);
        gte_rtps(s, command);
        break;
    case 0x06: gte_nclip(s, command); break;
    case 0x0C: gte_op(s, command); break;
    case 0x10: gte_dpcs(s, command); break;
    case 0x11: gte_intpl(s, command); break;
    case 0x12: gte_mvmva(s, command); break;
    case 0x13: gte_ncds(s, command); break;
    case 0x14: gte_cdp(s, command); break;
    case 0x16: gte_ncdt(s, command); break;
    case 0x1B: gte_nccs(s, command); break;
    case 0x1C: gte_cc(s, command); break;
    case 0x1E: gte_ncs(s, command); break;
    case 0x20: gte_nct(s, command); break;
    case 0x28: gte_sqr(s, command); break;
    case 0x29: gte_dpcl(s, command); break;
    case 0x2A: gte_dpct(s, command); break;
    case 0x2D: gte_avsz3(s, command); break;
    case 0x2E: gte_avsz4(s, command); break;
    case 0x30:
        if (!s_gte.replay_sandbox) psx_ws_note_gte_project(3);
        gte_rtpt(s, command);
        break;
    case 0x3D: gte_gpf(s, command); break;
    case 0x3E: gte_gpl(s, command); break;
    case 0x3F: gte_ncct(s, command); break;
    default: unknown_command(command);
    }
    uint32_t* d = cpu->cop2_data;
    d[kIRGB] = d[kORGB] = orgb_of(d[kIR1], d[kIR2], d[kIR3]);
    cpu->cop2_ctrl[kFLAG] = (s.flag & kFlagErrorMask) ? (s.flag | kFlagError) : s.flag;
    psx_gte_set(cpu, PSX_GTE_LAT_M1[command & 0x3Fu]);
}

uint32_t gte_read_data(CPUState* cpu, uint32_t reg) {
    reg &= 0xFF;
    if (reg >= 32) return 0;
    const uint32_t* d = cpu->cop2_data;
    switch (reg) {
    case kVZ0:
    case kVZ1:
    case kVZ2:
    case kOTZ:
    case kSZ0:
    case kSZ1:
    case kSZ2:
    case kSZ3: return d[reg] & 0xFFFF;
    case kIR0:
    case kIR1:
    case kIR2:
    case kIR3: return sext16(d[reg]);
    case kSXYP: return d[kSXY2];
    case kRES1: return 0;
    case kIRGB:
    case kORGB: return orgb_of(d[kIR1], d[kIR2], d[kIR3]);
    case kLZCR: return lzcr_of(d[kLZCS]);
    default: return d[reg];
    }
}

uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg) {
    reg &= 0xFF;
    if (reg >= 32) return 0;
    const uint32_t v = cpu->cop2_ctrl[reg];
    switch (reg) {
    case kRT33:
    case kL33:
    case kLB3:
    case kH: return v & 0xFFFF;
    case kDQA:
    case kZSF3:
    case kZSF4: return sext16(v);
    default: return v;
    }
}

void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value) {
    reg &= 0xFF;
    if (reg >= 32) return;
    uint32_t* d = cpu->cop2_data;
    canonicalize(d, cpu->cop2_ctrl);
    const bool tell = !s_gte.replay_sandbox;
    switch (reg) {
    case kVZ0:
    case kVZ1:
    case kVZ2:
    case kOTZ:
    case kSZ0:
    case kSZ1:
    case kSZ2:
    case kSZ3: d[reg] = value & 0xFFFF; break;
    case kIR0: d[reg] = sext16(value); break;
    case kIR1:
    case kIR2:
    case kIR3:
        d[reg] = sext16(value);
        d[kIRGB] = d[kORGB] = orgb_of(d[kIR1], d[kIR2], d[kIR3]);
        break;
    case kSXY0:
    case kSXY1:
        d[reg] = value;
        if (tell) pgxp_gte_reg_written(reg, value);
        break;
    case kSXYP:
        d[kSXY0] = d[kSXY1];
        d[kSXY1] = d[kSXY2];
        [[fallthrough]];
    case kSXY2:
        d[kSXY2] = d[kSXYP] = value;
        if (tell) {
            pgxp_gte_reg_written(kSXY2, value);
            pgxp_gte_reg_written(kSXYP, value);
        }
        break;
    case kRES1: d[reg] = 0; break;
    case kIRGB:
        d[kIR1] = (value & 0x1F) << 7;
        d[kIR2] = ((value >> 5) & 0x1F) << 7;
        d[kIR3] = ((value >> 10) & 0x1F) << 7;
        d[kIRGB] = d[kORGB] = value & 0x7FFF;
        break;
    case kORGB: d[kIRGB] = d[kORGB] = orgb_of(d[kIR1], d[kIR2], d[kIR3]); break;
    case kLZCS:
        d[kLZCS] = value;
        d[kLZCR] = lzcr_of(value);
        break;
    case kLZCR: d[kLZCR] = lzcr_of(d[kLZCS]); break;
    default: d[reg] = value; break;
    }
}

void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value) {
    reg &= 0xFF;
    if (reg >= 32) return;
    uint32_t* c = cpu->cop2_ctrl;
    canonicalize(cpu->cop2_data, c);
    switch (reg) {
    case kRT33:
    case kL33:
    case kLB3:
    case kH: c[reg] = value & 0xFFFF; break;
    case kDQA:
    case kZSF3:
    case kZSF4: c[reg] = sext16(value); break;
    case kFLAG: c[reg] = value & kFlagWritable; break;
    default: c[reg] = value; break;
    }
}

void gte_canonicalize_cpu_state(CPUState* cpu) {
    canonicalize(cpu->cop2_data, cpu->cop2_ctrl);
    pgxp_invalidate_all();
    gte_precision_state_loaded();
}

void gte_precision_store_word(uint32_t addr, uint32_t gte_reg) {
    if (gte_reg >= kSXY0 && gte_reg <= kSXYP && !s_gte.replay_sandbox) pgxp_store_gte_reg(addr, gte_reg);
}

int gte_replay_side_effects_begin(void) {
    if (s_gte.replay_sandbox) return 0;
    s_gte.replay_sandbox = true;
    pgxp_suppress_begin();
    return 1;
}

void gte_replay_side_effects_end(void) {
    if (!s_gte.replay_sandbox) return;
    pgxp_suppress_end();
    s_gte.replay_sandbox = false;
}

void gte_set_display_aspect(int width, int height) {
    s_gte.ws_xnum = s_gte.ws_xden = 1;
    gte_precision_note_x_squash(1, 1);
    if (width <= 0 || height <= 0) return;
    const int64_t num = 4 * int64_t(height), den = 3 * int64_t(width);
    const int64_t g = std::gcd(num, den);
    if (num / g > INT32_MAX || den / g > INT32_MAX) {
        std::fprintf(stderr, "GTE display aspect %d:%d out of range; no x-squash\n", width, height);
        return;
    }
    s_gte.ws_xnum = int(num / g);
    s_gte.ws_xden = int(den / g);
    gte_precision_note_x_squash(s_gte.ws_xnum, s_gte.ws_xden);
}

uint64_t gte_get_exec_count(void) { return 0; }

void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements) {
    if (hits) *hits = s_diag.nclip_precise_hits;
    if (fallbacks) *fallbacks = s_diag.nclip_fallbacks;
    if (disagreements) *disagreements = s_diag.nclip_disagreements;
}

uint32_t gte_nclip_precise_bltz(uint32_t value) {
    if (s_diag.nclip_last_precise_valid && s_diag.nclip_last_native == int32_t(value))
        return s_diag.nclip_last_precise_sign < 0 ? 1u : 0u;
    return value >> 31;
}

}  // extern "C"
