/* The geometry coprocessor from the guest side. Results at 0x801F0000 (words):
   [0] 0x47544530, [1] number of input sets, [2] commands per set, [3] 0x600DF00D at the end
   [16..25]  perspective division through RTPS (H, SZ3) = (1000, 1000), (256, 512), (100, 51),
             (100, 50), (100, 0): MAC0 (= n, with DQA 1 and DQB 0) and FLAG for each
   [26..30]  MTC2 0x7FFF to IRGB, then IR1, IR2, IR3, IRGB, ORGB
   [31..34]  SXY0..2 = A, B, C, MTC2 V to SXYP, then SXY0, SXY1, SXY2, SXYP
   [35..40]  LZCR after LZCS = 0x00F00000, 0xFF000000, 0, -1, 0x40000000, 1
   [41]      FLAG after CTC2 0xFFFFFFFF
   [42..49]  read-back of RT33, H, DQA, ZSF3 (CTC2) and VZ0, IR1, OTZ, RES1 (MTC2) after
             writes of 0xFFFF8000, 0xFFFFFFFF, 0x8000, 0x12348000, 0xFFFF8001, 0x00018000,
             0xFFFFFFFF, 5
   [50..52]  SWC2 of SXYP (after MTC2 SXY2 0x00300020), IRGB (after MTC2 0x1234), LZCR (LZCS
             0x00F00000)
   [53..55]  LWC2 of 0x7C1F into IRGB, then IR1, IR2, IR3
   [64 + 64 s ..]  input set s: the 32 data words, then the 32 control words, as loaded
   [256 + 34 (s * count + k) ..]  command k on set s: its word, the 32 data registers read
             back with MFC2, and FLAG. */
#include "kvgte.h"
#include "kvtest.h"

typedef struct {
    void (*run)(void);
    unsigned word;
} GteCmd;
extern const GteCmd gte_cmd_table[];
extern const unsigned gte_cmd_count;
void gte_load(const unsigned* data, const unsigned* ctrl);
void gte_save(volatile unsigned* out);

#define NSETS 3

static unsigned zero_data[32], zero_ctrl[32];
static unsigned set_data[NSETS][32], set_ctrl[NSETS][32];
static unsigned rng_state = 0x2545F491u;

static unsigned rnd(void) {
    unsigned x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return rng_state = x;
}

/* A signed value in -range..range-1, as a 16-bit half or a full word. */
static unsigned half(unsigned range) { return (rnd() % (2 * range) - range) & 0xFFFF; }
static unsigned pair(unsigned range) { return half(range) | half(range) << 16; }
static unsigned word(unsigned range) { return rnd() % (2 * range) - range; }

#define XY(x, y) (((unsigned)(x)&0xFFFF) | ((unsigned)(y) << 16))

/* A small scene: a mild rotation, an object 1200 units away, three lights, the usual screen. */
static void scene(unsigned* d, unsigned* c) {
    c[0] = XY(0x0F00, 0x0200);
    c[1] = XY(-0x0100, -0x0180);
    c[2] = XY(0x0E00, 0x0300);
    c[3] = XY(0x0100, -0x0280);
    c[4] = 0x0F80;
    c[5] = 50;
    c[6] = (unsigned)-30;
    c[7] = 1200;
    c[8] = XY(0x0800, -0x0400);
    c[9] = XY(0x0200, 0x0100);
    c[10] = XY(0x0C00, -0x0200);
    c[11] = XY(-0x0600, 0x0300);
    c[12] = 0x0900;
    c[13] = 0x0300;
    c[14] = 0x0200;
    c[15] = 0x0100;
    c[16] = XY(0x0C00, 0x0200);
    c[17] = XY(0x0100, 0x0300);
    c[18] = XY(0x0900, 0x0200);
    c[19] = XY(0x0100, 0x0080);
    c[20] = 0x0800;
    c[21] = 0x0A00;
    c[22] = 0x0600;
    c[23] = 0x0400;
    c[24] = (160u << 16) | 0x8000;
    c[25] = 120u << 16;
    c[26] = 320;
    c[27] = (unsigned)-0x40;
    c[28] = 0x01400000;
    c[29] = 0x155;
    c[30] = 0x100;
    c[31] = 0;
    d[0] = XY(100, -80);
    d[1] = 200;
    d[2] = XY(-150, 60);
    d[3] = (unsigned)-100;
    d[4] = XY(30, 120);
    d[5] = 0;
    d[6] = 0x30805020;
    d[7] = 0;
    d[8] = 0x0800;
    d[9] = 0x0400;
    d[10] = (unsigned)-0x0200;
    d[11] = 0x0C00;
    d[12] = XY(10, 20);
    d[13] = XY(100, -50);
    d[14] = XY(-30, 90);
    d[16] = 1000;
    d[17] = 2000;
    d[18] = 3000;
    d[19] = 4000;
    d[20] = 0x00102030;
    d[21] = 0x00405060;
    d[22] = 0x00708090;
    d[24] = 0x12345;
    d[25] = 0x1000;
    d[26] = (unsigned)-0x800;
    d[27] = 0x12345;
    d[30] = 0x00F00000;
}

static void random_set(unsigned* d, unsigned* c, int moderate) {
    int r;
    for (r = 0; r < 32; ++r) {
        d[r] = rnd();
        c[r] = rnd();
    }
    if (!moderate) return;
    for (r = 0; r <= 4; r += 2) d[r] = pair(0x200);
    for (r = 1; r <= 5; r += 2) d[r] = rnd() % 0x800;
    d[8] = rnd() % 0x1001;
    for (r = 9; r <= 11; ++r) d[r] = half(0x1000);
    for (r = 12; r <= 14; ++r) d[r] = pair(0x300);
    for (r = 16; r <= 19; ++r) d[r] = rnd() % 0x4000;
    for (r = 24; r <= 27; ++r) d[r] = word(0x10000);
    for (r = 0; r < 20; ++r) c[r] = pair(0x1000);
    c[4] = half(0x1000);
    c[12] = half(0x1000);
    c[5] = word(0x400);
    c[6] = word(0x400);
    c[7] = 0x400 + rnd() % 0x1000;
    for (r = 13; r <= 15; ++r) c[r] = word(0x1000);
    c[20] = half(0x1000);
    for (r = 21; r <= 23; ++r) c[r] = word(0x1000);
    c[24] = (160u << 16) + word(0x100000);
    c[25] = (120u << 16) + word(0x100000);
    c[26] = rnd() % 0x400;
    c[27] = half(0x200);
    c[28] = word(0x2000000);
    c[29] = half(0x800);
    c[30] = half(0x800);
}

static void edge_cases(volatile unsigned* out) {
    static const unsigned div_cases[5][2] = {{1000, 1000}, {256, 512}, {100, 51}, {100, 50}, {100, 0}};
    static const unsigned lzcs[6] = {0x00F00000u, 0xFF000000u, 0u, 0xFFFFFFFFu, 0x40000000u, 1u};
    static unsigned word_buf[4];
    unsigned i;
    for (i = 0; i < 5; ++i) {
        gte_load(zero_data, zero_ctrl);
        CTC2(7, div_cases[i][1]);
        CTC2(26, div_cases[i][0]);
        CTC2(27, 1u);
        RTPS_SF();
        out[16 + 2 * i] = MFC2(24);
        out[17 + 2 * i] = CFC2(31);
    }
    gte_load(zero_data, zero_ctrl);
    MTC2(28, 0x7FFFu);
    out[26] = MFC2(9);
    out[27] = MFC2(10);
    out[28] = MFC2(11);
    out[29] = MFC2(28);
    out[30] = MFC2(29);

    MTC2(12, 0x000A000Au);
    MTC2(13, 0x000B000Bu);
    MTC2(14, 0x000C000Cu);
    MTC2(15, 0x000D000Du);
    out[31] = MFC2(12);
    out[32] = MFC2(13);
    out[33] = MFC2(14);
    out[34] = MFC2(15);

    for (i = 0; i < 6; ++i) {
        MTC2(30, lzcs[i]);
        out[35 + i] = MFC2(31);
    }

    CTC2(31, 0xFFFFFFFFu);
    out[41] = CFC2(31);

    CTC2(4, 0xFFFF8000u);
    out[42] = CFC2(4);
    CTC2(26, 0xFFFFFFFFu);
    out[43] = CFC2(26);
    CTC2(27, 0x8000u);
    out[44] = CFC2(27);
    CTC2(29, 0x12348000u);
    out[45] = CFC2(29);
    MTC2(1, 0xFFFF8001u);
    out[46] = MFC2(1);
    MTC2(9, 0x00018000u);
    out[47] = MFC2(9);
    MTC2(7, 0xFFFFFFFFu);
    out[48] = MFC2(7);
    MTC2(23, 5u);
    out[49] = MFC2(23);

    MTC2(14, 0x00300020u);
    SWC2(15, &out[50]);
    MTC2(28, 0x1234u);
    SWC2(28, &out[51]);
    MTC2(30, 0x00F00000u);
    SWC2(31, &out[52]);

    word_buf[0] = 0x7C1Fu;
    LWC2(28, &word_buf[0]);
    out[53] = MFC2(9);
    out[54] = MFC2(10);
    out[55] = MFC2(11);
}

int main(void) {
    volatile unsigned* out = KV_RESULTS;
    const unsigned count = gte_cmd_count;
    unsigned s, k, r;
    out[0] = 0x47544530u;
    out[1] = NSETS;
    out[2] = count;
    edge_cases(out);

    scene(set_data[0], set_ctrl[0]);
    random_set(set_data[1], set_ctrl[1], 0);
    random_set(set_data[2], set_ctrl[2], 1);
    for (s = 0; s < NSETS; ++s) {
        for (r = 0; r < 32; ++r) {
            out[64 + 64 * s + r] = set_data[s][r];
            out[64 + 64 * s + 32 + r] = set_ctrl[s][r];
        }
        for (k = 0; k < count; ++k) {
            volatile unsigned* c = out + 256 + 34 * (s * count + k);
            gte_load(set_data[s], set_ctrl[s]);
            gte_cmd_table[k].run();
            c[0] = gte_cmd_table[k].word;
            gte_save(c + 1);
        }
    }
    out[3] = 0x600DF00Du;
    return 0;
}
