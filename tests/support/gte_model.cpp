/*
 * Models the PlayStation's geometry coprocessor in 64-bit integers. A Machine holds the raw data
 * and control registers; execute() decodes them into wide named fields, runs one command on those
 * and packs the result back. The commands are built from shared stages that leave their result in
 * MAC and IR for the next stage, so the order of stages matters. Saturation on the way collects
 * bits in FLAG, which starts at zero for each command. Register reads and writes apply the widths,
 * sign extension and mirrored registers.
 */
#include "tests/support/gte_model.h"

#include <initializer_list>

namespace kv_test::gte_model {
namespace {

using i64 = int64_t;

// Sign-extends the low half, so 0xFFFF becomes -1. The 64-bit result gives later products and sums
// room beyond 32 bits.
i64 s16(uint32_t v) { return int16_t(v & 0xFFFF); }
i64 s16hi(uint32_t v) { return int16_t(v >> 16); }
i64 s32(uint32_t v) { return int32_t(v); }
// Keeps the low 32 bits and reads them as signed: 0x80000000 becomes -0x80000000.
i64 wrap32(i64 v) { return int32_t(uint32_t(v)); }

// Leading bits equal to the sign bit; 32 for 0 and -1.
uint32_t leading(uint32_t v) {
    const uint32_t sign = v >> 31;
    // For 0x00FFFFFF the count is 8. The n < 32 test comes first in the loop, because for 0 and -1
    // the shift count would otherwise go negative.
    uint32_t n = 0;
    while (n < 32 && ((v >> (31 - n)) & 1) == sign) ++n;
    return n;
}

// Packs three colours at 5 bits each, the first one lowest. 0xC80 gives 3200 / 128 = 25. Negative
// input gives 0 and 0xF80 or more gives 31, so no channel spills into the next.
uint32_t orgb(uint32_t ir1, uint32_t ir2, uint32_t ir3) {
    auto five = [](uint32_t r) -> uint32_t {
        const i64 v = s16(r);
        return v < 0 ? 0 : v >= 0xF80 ? 31 : uint32_t(v / 128);
    };
    return five(ir1) + 32 * five(ir2) + 1024 * five(ir3);
}

// The register file decoded into named fields.
struct Fields {
    // Signed register values are held in 64 bits so that the stages can add products before
    // anything is cut to register width.
    i64 V[3][3];  // V0..V2: x, y, z
    uint32_t RGBC;
    // IR[0] is the scale factor for interpolation; IR[1] to IR[3] are the working vector.
    i64 IR[4];
    // Index 2 is the newest screen point and 0 the oldest; for SZ the newest is index 3.
    i64 SX[3], SY[3];
    i64 SZ[4];
    uint32_t RGB[3];
    i64 MAC[4];
    i64 RT[3][3], TR[3], LLM[3][3], BK[3], LCM[3][3], FC[3];
    i64 OFX, OFY, H, DQA, DQB, ZSF3, ZSF4;
    uint32_t OTZ;
    uint32_t FLAG;
    int sf;       // 1 or 0
    bool lm;
    // Horizontal scale xnum / xden for projected points; native_43 switches it off.
    int xnum, xden;
    bool native_43;
};

// Unpacks nine signed halves, two to a word with the low half first, in row order. Element [1][0]
// is the fourth, so it comes from the upper half of the second word. The upper half of the fifth
// word is ignored.
void matrix(const uint32_t* c, unsigned first, i64 m[3][3]) {
    const i64 e[9] = {s16(c[first]),     s16hi(c[first]),     s16(c[first + 1]),
                      s16hi(c[first + 1]), s16(c[first + 2]), s16hi(c[first + 2]),
                      s16(c[first + 3]), s16hi(c[first + 3]), s16(c[first + 4])};
    for (int i = 0; i < 9; ++i) m[i / 3][i % 3] = e[i];
}

// Widens the registers to full integers and takes the two option bits from the command word.
// Depths, H and OTZ are unsigned, while vectors, matrices and IR are signed.
Fields decode(const Machine& m, uint32_t cmd) {
    Fields f{};
    const uint32_t* d = m.data;
    const uint32_t* c = m.ctrl;
    for (int v = 0; v < 3; ++v) {
        f.V[v][0] = s16(d[2 * v]);
        f.V[v][1] = s16hi(d[2 * v]);
        f.V[v][2] = s16(d[2 * v + 1]);
    }
    f.RGBC = d[6];
    f.OTZ = d[7] & 0xFFFF;
    for (int i = 0; i < 4; ++i) f.IR[i] = s16(d[8 + i]);
    for (int i = 0; i < 3; ++i) {
        f.SX[i] = s16(d[12 + i]);
        f.SY[i] = s16hi(d[12 + i]);
    }
    for (int i = 0; i < 4; ++i) f.SZ[i] = d[16 + i] & 0xFFFF;
    for (int i = 0; i < 3; ++i) f.RGB[i] = d[20 + i];
    for (int i = 0; i < 4; ++i) f.MAC[i] = s32(d[24 + i]);
    matrix(c, 0, f.RT);
    matrix(c, 8, f.LLM);
    matrix(c, 16, f.LCM);
    for (int i = 0; i < 3; ++i) {
        f.TR[i] = s32(c[5 + i]);
        f.BK[i] = s32(c[13 + i]);
        f.FC[i] = s32(c[21 + i]);
    }
    f.OFX = s32(c[24]);
    f.OFY = s32(c[25]);
    f.H = c[26] & 0xFFFF;
    f.DQA = s16(c[27]);
    f.DQB = s32(c[28]);
    f.ZSF3 = s16(c[29]);
    f.ZSF4 = s16(c[30]);
    // Flags of the previous command are dropped here, so FLAG describes the current one alone.
    f.FLAG = 0;
    f.sf = (cmd >> 19) & 1;
    f.lm = (cmd >> 10) & 1;
    f.xnum = m.xnum;
    f.xden = m.xden;
    f.native_43 = m.native_43;
    return f;
}

// The reverse of decode(). Control registers other than FLAG are left alone, as no command changes
// them.
void encode(const Fields& f, Machine& m) {
    uint32_t* d = m.data;
    for (int v = 0; v < 3; ++v) {
        // Each half is masked before joining. Without that, a negative x would fill the upper half
        // with ones and destroy y.
        d[2 * v] = uint32_t(f.V[v][0] & 0xFFFF) | uint32_t(f.V[v][1] & 0xFFFF) << 16;
        d[2 * v + 1] = uint32_t(f.V[v][2] & 0xFFFF);
    }
    d[6] = f.RGBC;
    d[7] = f.OTZ;
    // Stored with the sign extended, so -1 becomes 0xFFFFFFFF and not 0x0000FFFF.
    for (int i = 0; i < 4; ++i) d[8 + i] = uint32_t(int32_t(f.IR[i]));
    for (int i = 0; i < 3; ++i) d[12 + i] = uint32_t(f.SX[i] & 0xFFFF) | uint32_t(f.SY[i] & 0xFFFF) << 16;
    d[15] = d[14];
    for (int i = 0; i < 4; ++i) d[16 + i] = uint32_t(f.SZ[i]);
    for (int i = 0; i < 3; ++i) d[20 + i] = f.RGB[i];
    d[23] = 0;
    for (int i = 0; i < 4; ++i) d[24 + i] = uint32_t(f.MAC[i]);
    // Derived from the IR registers, so this must come after they have been stored above.
    d[28] = d[29] = orgb(d[9], d[10], d[11]);
    d[31] = leading(d[30]);
    uint32_t flag = f.FLAG;
    // Bit 31 sums up bits 30 to 23 and 18 to 13. Saturation of IR3 (bit 22), of a colour (21 to
    // 19) or of IR0 (12) does not raise it.
    if (flag & 0x7F87E000u) flag |= 0x80000000u;
    m.ctrl[31] = flag;
}

// ---- saturation with FLAG bits ----

constexpr uint32_t IRBIT[4] = {1u << 12, 1u << 24, 1u << 23, 1u << 22};
constexpr uint32_t RGBBIT[3] = {1u << 21, 1u << 20, 1u << 19};

// Both bounds are legal values: with 0 and 255, 255 passes without a flag while 256 becomes 255
// and sets the bit.
i64 lim(Fields& f, i64 v, i64 lo, i64 hi, uint32_t bit) {
    if (v < lo) {
        f.FLAG |= bit;
        return lo;
    }
    if (v > hi) {
        f.FLAG |= bit;
        return hi;
    }
    return v;
}

// IRi from MACi: lower bound 0 with lm, else -0x8000.
void ir_from_mac(Fields& f, int i) { f.IR[i] = lim(f, f.MAC[i], f.lm ? 0 : -0x8000, 0x7FFF, IRBIT[i]); }

// Takes three finished sums. The shift rounds towards minus infinity, so -1 >> 12 stays -1. IR is
// then limited from the wrapped MAC, not from the wide sum.
void mac123(Fields& f, const i64 sum[3], int shift) {
    for (int i = 0; i < 3; ++i) {
        f.MAC[i + 1] = wrap32(sum[i] >> shift);
        ir_from_mac(f, i + 1);
    }
}

void mac0(Fields& f, i64 v) {
    // Tested on the full value before it is wrapped: 0x80000000 sets bit 16 and leaves MAC0 at
    // -0x80000000.
    if (v > 0x7FFFFFFFll) f.FLAG |= 1u << 16;
    if (v < -0x80000000ll) f.FLAG |= 1u << 15;
    f.MAC[0] = wrap32(v);
}

uint32_t chan(const Fields& f, int i) { return (f.RGBC >> (8 * i)) & 0xFF; }

// Drops the oldest colour and appends a new one, with the top byte copied from RGBC. The channels
// must already be within 0..255, or they would run into each other.
void push_rgb(Fields& f, i64 r, i64 g, i64 b) {
    f.RGB[0] = f.RGB[1];
    f.RGB[1] = f.RGB[2];
    f.RGB[2] = uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | (f.RGBC & 0xFF000000u);
}

// Colour FIFO = MAC / 16, each saturated to 0..255.
void push_mac_colour(Fields& f) {
    i64 c[3];
    // A MAC of 0xFF0 gives 255; 0x1000 gives 256, which is cut to 255 and flagged.
    for (int i = 0; i < 3; ++i) c[i] = lim(f, f.MAC[i + 1] >> 4, 0, 255, RGBBIT[i]);
    push_rgb(f, c[0], c[1], c[2]);
}

// [IR] = [MAC] = (LLM * V) SAR 12.
void stage_light(Fields& f, const i64 v[3]) {
    i64 s[3];
    for (int i = 0; i < 3; ++i) s[i] = f.LLM[i][0] * v[0] + f.LLM[i][1] * v[1] + f.LLM[i][2] * v[2];
    mac123(f, s, 12);
}

// [IR] = [MAC] = (BK * 1000h + LCM * IR) SAR 12.
void stage_colour_matrix(Fields& f) {
    // The three sums are collected first because mac123() overwrites the IR values that every row
    // reads.
    i64 s[3];
    for (int i = 0; i < 3; ++i)
        s[i] = f.BK[i] * 0x1000 + f.LCM[i][0] * f.IR[1] + f.LCM[i][1] * f.IR[2] + f.LCM[i][2] * f.IR[3];
    mac123(f, s, 12);
}

// IR moves towards FC: t = (FC - IR) * 1000h SAR sf*12, clamped to 16 bits whatever lm;
// [MAC] = (IR * 1000h + t * IR0) SAR sf*12.
void stage_depth_cue(Fields& f) {
    i64 s[3];
    for (int i = 0; i < 3; ++i) {
        // With FC = 0x100, IR = 0, IR0 = 0x800 and sf = 1, t is 0x100 and the sum below gives
        // 0x80, halfway to FC. An IR0 of 0x1000 would reach 0x100.
        const i64 t = lim(f, (f.FC[i] * 0x1000 - f.IR[i + 1] * 0x1000) >> (12 * f.sf), -0x8000, 0x7FFF, IRBIT[i + 1]);
        s[i] = (f.IR[i + 1] * 0x1000 + t * f.IR[0]) >> (12 * f.sf);
    }
    // The sums are already shifted, hence the shift of 0.
    mac123(f, s, 0);
}

// [MAC] = [R*IR1, G*IR2, B*IR3] SAR 8; IR from MAC (only the lower bound can bite);
// colour = product SAR 12, 0..255.
void stage_colour_product(Fields& f) {
    i64 c[3];
    for (int i = 0; i < 3; ++i) {
        // In this scale IR = 0x1000 means one: a channel of 0x80 gives 0x80000, so MAC becomes
        // 0x800 and the colour 0x80.
        const i64 p = i64(chan(f, i)) * f.IR[i + 1];
        f.MAC[i + 1] = p >> 8;
        ir_from_mac(f, i + 1);
        c[i] = lim(f, p >> 12, 0, 255, RGBBIT[i]);
    }
    push_rgb(f, c[0], c[1], c[2]);
}

// Transforms one vertex, pushes its depth and screen point, and for the last vertex also computes
// the depth-cue factor. MAC and IR keep the values of the vertex done last.
void project(Fields& f, int v, bool last) {
    i64 r[3];
    for (int i = 0; i < 3; ++i)
        r[i] = f.TR[i] * 0x1000 + f.RT[i][0] * f.V[v][0] + f.RT[i][1] * f.V[v][1] + f.RT[i][2] * f.V[v][2];
    for (int i = 0; i < 3; ++i) f.MAC[i + 1] = wrap32(r[i] >> (12 * f.sf));
    ir_from_mac(f, 1);
    ir_from_mac(f, 2);
    // IR3 is limited without a flag, since its flag depends on z below. With sf = 0 and a sum of
    // 0x100000, IR3 is cut to 0x7FFF, yet z is 0x100 and no flag is set.
    f.IR[3] = f.MAC[3] < (f.lm ? 0 : -0x8000) ? (f.lm ? 0 : -0x8000) : f.MAC[3] > 0x7FFF ? 0x7FFF : f.MAC[3];
    const i64 z = r[2] >> 12;
    if (z < -0x8000 || z > 0x7FFF) f.FLAG |= IRBIT[3];
    f.SZ[0] = f.SZ[1];
    f.SZ[1] = f.SZ[2];
    f.SZ[2] = f.SZ[3];
    // Pushed before the division, which reads it. A point behind the viewer gets depth 0, and that
    // makes the division overflow.
    f.SZ[3] = lim(f, z, 0, 0xFFFF, 1u << 18);
    bool over = false;
    // The quotient has 16 fraction bits: H = 0x100 and SZ3 = 0x200 give 0x8000, one half.
    const i64 n = divide(uint32_t(f.H), uint32_t(f.SZ[3]), &over);
    if (over) f.FLAG |= 1u << 17;
    i64 x = f.IR[1] * n;
    // Scaled before OFX is added, so the picture shrinks or grows around its centre. With 3 / 4, a
    // point 100 pixels from the centre lands at 75.
    if (f.xnum != f.xden && !f.native_43) x = x * f.xnum / f.xden;
    x += f.OFX;
    const i64 y = f.IR[2] * n + f.OFY;
    f.SX[0] = f.SX[1];
    f.SY[0] = f.SY[1];
    f.SX[1] = f.SX[2];
    f.SY[1] = f.SY[2];
    // The fraction is dropped and the point is kept within -1024..1023.
    f.SX[2] = lim(f, x >> 16, -0x400, 0x3FF, 1u << 14);
    f.SY[2] = lim(f, y >> 16, -0x400, 0x3FF, 1u << 13);
    if (last) {
        const i64 m0 = n * f.DQA + f.DQB;
        mac0(f, m0);
        // Ends up in 0..0x1000, the range stage_depth_cue() takes as none to full.
        f.IR[0] = lim(f, m0 >> 12, 0, 0x1000, IRBIT[0]);
    }
}

// The low six bits choose the command. An unknown one changes no field, but execute() still stores
// the cleared FLAG.
void run(Fields& f, uint32_t cmd) {
    const int sh = 12 * f.sf;
    switch (cmd & 0x3F) {
    case 0x01: project(f, 0, true); break;
    case 0x30:
        project(f, 0, false);
        project(f, 1, false);
        project(f, 2, true);
        break;
    case 0x06:
        // Twice the signed area of the screen triangle: (0,0), (10,0), (0,10) gives 100, and
        // swapping two points gives -100.
        mac0(f, f.SX[0] * f.SY[1] + f.SX[1] * f.SY[2] + f.SX[2] * f.SY[0] - f.SX[0] * f.SY[2] - f.SX[1] * f.SY[0] -
                    f.SX[2] * f.SY[1]);
        break;
    case 0x0C: {
        const i64 d1 = f.RT[0][0], d2 = f.RT[1][1], d3 = f.RT[2][2];
        // All three components are formed before mac123() replaces the IR values they use.
        const i64 s[3] = {f.IR[3] * d2 - f.IR[2] * d3, f.IR[1] * d3 - f.IR[3] * d1, f.IR[2] * d1 - f.IR[1] * d2};
        mac123(f, s, sh);
        break;
    }
    case 0x10:
        // Times 16 matches the division by 16 in push_mac_colour(), so with IR0 = 0 a channel of
        // 0xFF comes back as 0xFF.
        for (int i = 0; i < 3; ++i) f.IR[i + 1] = i64(chan(f, i)) * 16;
        stage_depth_cue(f);
        push_mac_colour(f);
        break;
    case 0x11:
        stage_depth_cue(f);
        push_mac_colour(f);
        break;
    case 0x12: {
        // Selector value 3 means a zero matrix, the IR vector and no translation respectively.
        const int mx = (cmd >> 17) & 3, vx = (cmd >> 15) & 3, tx = (cmd >> 13) & 3;
        i64 zero[3][3] = {};
        i64(*M)[3] = mx == 0 ? f.RT : mx == 1 ? f.LLM : mx == 2 ? f.LCM : zero;
        // Copied because the loop below overwrites IR row by row. The test for 3 also keeps V from
        // being indexed past its end.
        const i64 vec[3] = {vx == 3 ? f.IR[1] : f.V[vx][0], vx == 3 ? f.IR[2] : f.V[vx][1],
                            vx == 3 ? f.IR[3] : f.V[vx][2]};
        const i64 none[3] = {0, 0, 0};
        const i64* T = tx == 0 ? f.TR : tx == 1 ? f.BK : tx == 2 ? f.FC : none;
        for (int i = 0; i < 3; ++i) {
            const i64 m = (T[i] * 0x1000 + M[i][0] * vec[0] + M[i][1] * vec[1] + M[i][2] * vec[2]) >> sh;
            if (m >= (i64(1) << 35)) f.FLAG |= 1u << (30 - i);
            if (m < -(i64(1) << 35)) f.FLAG |= 1u << (27 - i);
            f.MAC[i + 1] = wrap32(m);
            ir_from_mac(f, i + 1);
        }
        break;
    }
    case 0x13:
    case 0x16: {
        const int count = (cmd & 0x3F) == 0x13 ? 1 : 3;
        // Each vertex pushes one colour, so three vertices fill the whole FIFO in vertex order.
        // MAC and IR are left from the last vertex.
        for (int v = 0; v < count; ++v) {
            stage_light(f, f.V[v]);
            stage_colour_matrix(f);
            stage_depth_cue(f);
            stage_colour_product(f);
        }
        break;
    }
    case 0x14:
        stage_colour_matrix(f);
        stage_depth_cue(f);
        stage_colour_product(f);
        break;
    case 0x1B:
    case 0x3F: {
        const int count = (cmd & 0x3F) == 0x1B ? 1 : 3;
        for (int v = 0; v < count; ++v) {
            stage_light(f, f.V[v]);
            stage_colour_matrix(f);
            stage_colour_product(f);
        }
        break;
    }
    case 0x1C:
        stage_colour_matrix(f);
        stage_colour_product(f);
        break;
    case 0x1E:
    case 0x20: {
        const int count = (cmd & 0x3F) == 0x1E ? 1 : 3;
        for (int v = 0; v < count; ++v) {
            stage_light(f, f.V[v]);
            stage_colour_matrix(f);
            push_mac_colour(f);
        }
        break;
    }
    case 0x28: {
        // Squares cannot be negative, so lm makes no difference here.
        const i64 s[3] = {f.IR[1] * f.IR[1], f.IR[2] * f.IR[2], f.IR[3] * f.IR[3]};
        mac123(f, s, sh);
        break;
    }
    case 0x29:
        for (int i = 0; i < 3; ++i) {
            const i64 v = (i64(chan(f, i)) * f.IR[i + 1]) >> 8;
            // The comma expression sets the flag and yields 0. No upper limit is needed, since 255
            // * 0x7FFF >> 8 is 32639.
            f.IR[i + 1] = (f.lm && v < 0) ? (f.FLAG |= IRBIT[i + 1], 0) : v;
        }
        stage_depth_cue(f);
        push_mac_colour(f);
        break;
    case 0x2A:
        for (int k = 0; k < 3; ++k) {
            // RGB[0] is read afresh on each pass. The push at the end of a pass moves the next old
            // colour into that place, so all three are handled, oldest first.
            for (int i = 0; i < 3; ++i) f.IR[i + 1] = i64((f.RGB[0] >> (8 * i)) & 0xFF) * 16;
            stage_depth_cue(f);
            push_mac_colour(f);
        }
        break;
    case 0x2D:
    case 0x2E: {
        // The factor carries the averaging: with ZSF3 = 0x555 and three depths of 0x300, the sum
        // is 3144960, and the shift by 12 below gives 767.
        const i64 sum = (cmd & 0x3F) == 0x2D ? f.ZSF3 * (f.SZ[1] + f.SZ[2] + f.SZ[3])
                                             : f.ZSF4 * (f.SZ[0] + f.SZ[1] + f.SZ[2] + f.SZ[3]);
        mac0(f, sum);
        f.OTZ = uint32_t(lim(f, f.MAC[0] >> 12, 0, 0xFFFF, 1u << 18));
        break;
    }
    case 0x3D: {
        const i64 s[3] = {f.IR[1] * f.IR[0], f.IR[2] * f.IR[0], f.IR[3] * f.IR[0]};
        mac123(f, s, sh);
        push_mac_colour(f);
        break;
    }
    case 0x3E: {
        // MAC is scaled up by the same shift that mac123() takes off again. With sf = 1, MAC
        // 0x100, IR 0x200 and IR0 0x800 give 0x200. Multiplying avoids shifting a negative number
        // left.
        const i64 s[3] = {f.MAC[1] * (i64(1) << sh) + f.IR[1] * f.IR[0], f.MAC[2] * (i64(1) << sh) + f.IR[2] * f.IR[0],
                          f.MAC[3] * (i64(1) << sh) + f.IR[3] * f.IR[0]};
        mac123(f, s, sh);
        push_mac_colour(f);
        break;
    }
    default: break;
    }
}

}  // namespace

// Approximates h / sz3 with 16 fraction bits through a reciprocal refined in two steps. The result
// never exceeds 0x1FFFF.
uint32_t divide(uint32_t h, uint32_t sz3, bool* overflow) {
    // Also catches sz3 = 0. Past this point sz3 has a bit set, so the normalising loop below can
    // find it.
    if (!(h < sz3 * 2)) {
        *overflow = true;
        return 0x1FFFF;
    }
    *overflow = false;
    // unr_table[i] = max(0, (40000h / (i + 100h) + 1) / 2 - 101h), i = 0..100h
    auto unr = [](i64 i) -> i64 {
        // The last index, 0x100, gives 0x100 - 0x101 = -1, which is why the result is held at 0.
        const i64 v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
        return v < 0 ? 0 : v;
    };
    unsigned z = 0;
    while (z < 16 && !((sz3 << z) & 0x8000)) ++z;
    const i64 n0 = i64(h) << z;
    i64 d = i64(sz3) << z;
    // d lies in 0x8000..0xFFFF after normalising, so the index runs from 0 to 0x100.
    const i64 u = unr((d - 0x7FC0) >> 7) + 0x101;
    // For h = 0x100 and sz3 = 0x200, n0 is 0x4000, d is 0x8000 and u is 0x200. This step gives
    // 0x10000, the next 0x20000, and the rounded product below 0x8000.
    d = (0x2000080 - d * u) >> 8;
    d = (0x0000080 + d * u) >> 8;
    const i64 n = (n0 * d + 0x8000) >> 16;
    return uint32_t(n < 0x1FFFF ? n : 0x1FFFF);
}

void Machine::write_data(unsigned reg, uint32_t v) {
    reg &= 0xFF;
    // Numbers 32 to 255 are ignored without touching the file; the mask above makes 256 count as
    // register 0.
    if (reg > 31) return;
    // Bring the file to canonical form first, as every write does.
    const uint32_t sxy2 = data[14];
    for (unsigned r : {1u, 3u, 5u, 7u, 16u, 17u, 18u, 19u}) data[r] &= 0xFFFF;
    for (unsigned r : {8u, 9u, 10u, 11u}) data[r] = uint32_t(int32_t(int16_t(data[r])));
    data[15] = sxy2;
    data[23] = 0;
    data[28] = data[29] = orgb(data[9], data[10], data[11]);
    data[31] = leading(data[30]);
    for (unsigned r : {4u, 12u, 20u, 26u}) ctrl[r] &= 0xFFFF;
    for (unsigned r : {27u, 29u, 30u}) ctrl[r] = uint32_t(int32_t(int16_t(ctrl[r])));
    switch (reg) {
    case 1: case 3: case 5: case 7: case 16: case 17: case 18: case 19: data[reg] = v & 0xFFFF; break;
    case 8: case 9: case 10: case 11:
        data[reg] = uint32_t(int32_t(int16_t(v)));
        // The packed colour is derived from IR1 to IR3 and must follow any change to them.
        data[28] = data[29] = orgb(data[9], data[10], data[11]);
        break;
    case 14: data[14] = data[15] = v; break;
    case 15:
        // A write to register 15 pushes the screen FIFO, while a write to 14 replaces the newest
        // point. The moves run from oldest to newest so that none is overwritten before it is
        // copied.
        data[12] = data[13];
        data[13] = data[14];
        data[14] = data[15] = v;
        break;
    case 23: data[23] = 0; break;
    case 28:
        // Spreads a packed colour over IR1 to IR3: a field of 31 becomes 0xF80, which orgb() turns
        // back into 31.
        data[9] = (v & 0x1F) * 128;
        data[10] = ((v >> 5) & 0x1F) * 128;
        data[11] = ((v >> 10) & 0x1F) * 128;
        data[28] = data[29] = v & 0x7FFF;
        break;
    // The value written is ignored, since this register just mirrors the packed IR colour.
    case 29: data[28] = data[29] = orgb(data[9], data[10], data[11]); break;
    case 30:
        data[30] = v;
        data[31] = leading(v);
        break;
    case 31: data[31] = leading(data[30]); break;
    default: data[reg] = v; break;
    }
}

void Machine::write_ctrl(unsigned reg, uint32_t v) {
    reg &= 0xFF;
    if (reg > 31) return;
    write_data(23, 0);  // canonical form first (RES1 stays 0)
    switch (reg) {
    case 4: case 12: case 20: case 26: ctrl[reg] = v & 0xFFFF; break;
    case 27: case 29: case 30: ctrl[reg] = uint32_t(int32_t(int16_t(v))); break;
    case 31: ctrl[reg] = v & 0x7FFFF000u; break;
    default: ctrl[reg] = v; break;
    }
}

// Applies widths and derived values again on reading, so the answer is right even if the arrays
// were filled directly and not through write_data().
uint32_t Machine::read_data(unsigned reg) const {
    reg &= 0xFF;
    if (reg > 31) return 0;
    switch (reg) {
    case 1: case 3: case 5: case 7: case 16: case 17: case 18: case 19: return data[reg] & 0xFFFF;
    case 8: case 9: case 10: case 11: return uint32_t(int32_t(int16_t(data[reg])));
    case 15: return data[14];
    case 23: return 0;
    case 28: case 29: return orgb(data[9], data[10], data[11]);
    case 31: return leading(data[30]);
    default: return data[reg];
    }
}

// Applies the same widths as write_ctrl(): H and the last matrix elements aside, 27, 29 and 30
// come back sign-extended.
uint32_t Machine::read_ctrl(unsigned reg) const {
    reg &= 0xFF;
    if (reg > 31) return 0;
    switch (reg) {
    case 4: case 12: case 20: case 26: return ctrl[reg] & 0xFFFF;
    case 27: case 29: case 30: return uint32_t(int32_t(int16_t(ctrl[reg])));
    default: return ctrl[reg];
    }
}

// The command works on a decoded copy, and the registers change in one go at the end.
void Machine::execute(uint32_t command) {
    Fields f = decode(*this, command);
    run(f, command);
    encode(f, *this);
}

}  // namespace kv_test::gte_model
