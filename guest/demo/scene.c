/* The scene: a lit cube turned and projected by the geometry coprocessor (RTPT, NCLIP, AVSZ4,
   NCCT/NCCS) drawn as gouraud quads, sprites from 4-bit and 8-bit CLUT textures, a quad with a
   15-bit texture, lines and polylines, the four semi-transparency modes and a panel protected
   by the mask bit, all sorted into an ordering table and drawn by DMA, double-buffered. */
#include "scene.h"

#include "gfx.h"
#include "gte.h"

/* VRAM: display buffers at (0, 0) and (0, 240); textures from x = 640; CLUTs on line 480+. */
#define TEX4_X 640
#define TEX8_X 704
#define TEX15_X 768
#define CLUT_Y 480
#define CLUT4_ROWS 4
#define CLUT8_X 640
#define CLUT8_Y (CLUT_Y + CLUT4_ROWS)

#define DITHER (1u << 9)
#define DRAW_MODE(tpage) (0xE1000000u | DITHER | (tpage))

/* 4096 sin(i pi / 128), a quarter wave. */
static const short sin_quarter[65] = {
    0,    101,  201,  301,  401,  501,  601,  700,  799,  897,  995,  1092, 1189, 1285, 1380, 1474, 1567,
    1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359, 2440, 2520, 2598, 2675, 2751, 2824, 2896, 2967,
    3035, 3102, 3166, 3229, 3290, 3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857,
    3889, 3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096};

/* Angles in 256ths of a turn; results in 4.12 fixed point. */
static int isin(unsigned a) {
    a &= 255;
    if (a < 64) return sin_quarter[a];
    if (a < 128) return sin_quarter[128 - a];
    if (a < 192) return -sin_quarter[a - 128];
    return -sin_quarter[256 - a];
}
static int icos(unsigned a) { return isin(a + 64); }
/* A sine wave moved into 0..max. */
static unsigned wave(unsigned a, unsigned max) { return (unsigned)(isin(a) + 4096) * max >> 13; }

/* One image at a time on its way to VRAM, written by texel. */
static union {
    unsigned w[2048];
    unsigned short h[4096];
    unsigned char b[8192];
} tex;

/* Palette entry j of the ball's palette p: bright to dark in one hue; 15 blends when the
   sprite does. */
static unsigned ball_colour(unsigned p, unsigned j) {
    const unsigned v = 31 - j * 2;
    if (j == 0) return 0;
    if (j == 15) return 0x8000u | RGB15(31, 31, 31);
    if (p == 0) return RGB15(v, v / 3, v / 4);
    if (p == 1) return RGB15(v / 4, v, v / 3);
    if (p == 2) return RGB15(v / 3, v / 2, v);
    return RGB15(v, v, v / 5);
}

static void make_textures(void) {
    unsigned x, y, p, i;
    /* 4-bit: a 16 x 16 ball, index 0 outside, a semi-transparent rim (15), shading inside. */
    for (y = 0; y < 16; ++y)
        for (x = 0; x < 16; ++x) {
            const int dx = 2 * (int)x - 15, dy = 2 * (int)y - 15, hx = dx + 5, hy = dy + 5;
            const int r2 = dx * dx + dy * dy;
            unsigned idx = 0;
            if (r2 < 196) idx = 1 + (unsigned)(hx * hx + hy * hy) / 48;
            if (idx > 14) idx = 14;
            if (r2 >= 196 && r2 < 256) idx = 15;
            if (x & 1)
                tex.b[y * 8 + x / 2] |= (unsigned char)(idx << 4);
            else
                tex.b[y * 8 + x / 2] = (unsigned char)idx;
        }
    gfx_upload(TEX4_X, 0, 4, 16, tex.w);
    for (p = 0; p < CLUT4_ROWS; ++p) {
        for (i = 0; i < 16; ++i) tex.h[i] = (unsigned short)ball_colour(p, i);
        gfx_upload(TEX4_X, CLUT_Y + p, 16, 1, tex.w);
    }
    /* 8-bit: 64 x 64 interference rings; index 0 (transparent) outside a disc. */
    for (y = 0; y < 64; ++y)
        for (x = 0; x < 64; ++x) {
            const int dx = 2 * (int)x - 63, dy = 2 * (int)y - 63;
            const int r2 = dx * dx + dy * dy;
            unsigned idx = 0;
            if (r2 < 3900) idx = 1 + ((unsigned)(isin((unsigned)r2 / 24) + isin((unsigned)(dx * 3)) + 8192) >> 6) % 255;
            tex.b[y * 64 + x] = (unsigned char)idx;
        }
    gfx_upload(TEX8_X, 0, 32, 64, tex.w);
    tex.h[0] = 0;
    for (i = 1; i < 256; ++i) tex.h[i] = (unsigned short)RGB15(wave(i, 31), wave(i + 85, 31), wave(i + 170, 31));
    gfx_upload(CLUT8_X, CLUT8_Y, 256, 1, tex.w);
    /* 15-bit: 64 x 64 tiles with a gradient; the odd tiles' texels are semi-transparent. */
    for (y = 0; y < 64; ++y)
        for (x = 0; x < 64; ++x) {
            const unsigned odd = ((x >> 4) ^ (y >> 4)) & 1;
            unsigned c = odd ? 0x8000u | RGB15(31 - x / 2, y / 2, 20) : RGB15(x / 2, 31 - y / 4, 31 - x / 3);
            if (x % 16 == 0 || y % 16 == 0) c = RGB15(31, 31, 31);
            tex.h[y * 64 + x] = (unsigned short)c;
        }
    gfx_upload(TEX15_X, 0, 64, 64, tex.w);
}

static void scene_start(void) {
    GP1 = 0x08000001u; /* 320 x 240, NTSC, 15-bit */
    GP1 = 0x05000000u;
    make_textures();
    GP1 = 0x03000000u; /* display on */
}

/* ---- the cube ---- */

#define CUBE_S 90
#define N3 2365 /* 4096 / sqrt(3) */

static const signed char cube_faces[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2},
                                             {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7}};
static const unsigned cube_colours[6] = {RGB24(240, 80, 60),  RGB24(80, 220, 90),  RGB24(70, 110, 250),
                                         RGB24(240, 210, 60), RGB24(200, 90, 230), RGB24(60, 220, 220)};

static int corner(unsigned i, unsigned axis, int s) { return (i >> axis) & 1 ? s : -s; }

static unsigned pack_xy(int x, int y) { return ((unsigned)x & 0xFFFFu) | (unsigned)y << 16; }

static void draw_cube(unsigned frame) {
    int r[3][3], l[3];
    unsigned sxy[8], sz[8], i;
    const int sy = isin(frame * 3), cy = icos(frame * 3), sx = isin(frame * 2 + 20), cx = icos(frame * 2 + 20);
    /* R = Ry Rx */
    r[0][0] = cy;
    r[0][1] = (sy * sx) >> 12;
    r[0][2] = (sy * cx) >> 12;
    r[1][0] = 0;
    r[1][1] = cx;
    r[1][2] = -sx;
    r[2][0] = -sy;
    r[2][1] = (cy * sx) >> 12;
    r[2][2] = (cy * cx) >> 12;
    GTE_CTC2(0, (r[0][0] & 0xFFFF) | r[0][1] << 16);
    GTE_CTC2(1, (r[0][2] & 0xFFFF) | r[1][0] << 16);
    GTE_CTC2(2, (r[1][1] & 0xFFFF) | r[1][2] << 16);
    GTE_CTC2(3, (r[2][0] & 0xFFFF) | r[2][1] << 16);
    GTE_CTC2(4, r[2][2]);
    GTE_CTC2(5, (isin(frame * 4) * 40) >> 12);
    GTE_CTC2(6, (isin(frame * 5) * 12) >> 12);
    GTE_CTC2(7, 700);
    /* One light from the upper left front, turned with the cube: L = d R. */
    {
        static const int d[3] = {-2048, -2365, -2600};
        for (i = 0; i < 3; ++i) l[i] = (d[0] * r[0][i] + d[1] * r[1][i] + d[2] * r[2][i]) >> 12;
    }
    GTE_CTC2(8, (l[0] & 0xFFFF) | l[1] << 16);
    GTE_CTC2(9, l[2] & 0xFFFF);
    GTE_CTC2(10, 0);
    GTE_CTC2(11, 0);
    GTE_CTC2(12, 0);
    GTE_CTC2(13, 0x500);
    GTE_CTC2(14, 0x500);
    GTE_CTC2(15, 0x600);
    GTE_CTC2(16, 0x1000);
    GTE_CTC2(17, 0x1000 << 16);
    GTE_CTC2(18, 0);
    GTE_CTC2(19, 0x1000);
    GTE_CTC2(20, 0);
    /* Projection: centre of the screen, focal length 320, ordering-table scale for AVSZ4. */
    GTE_CTC2(24, 160 << 16);
    GTE_CTC2(25, 120 << 16);
    GTE_CTC2(26, 320);
    GTE_CTC2(30, 0x100);

    /* All eight corners, three at a time. */
    for (i = 0; i < 8; i += 3) {
        const unsigned a = i, b = i + 1 < 8 ? i + 1 : 7, c = i + 2 < 8 ? i + 2 : 7;
        GTE_MTC2(GTE_VXY0, pack_xy(corner(a, 0, CUBE_S), corner(a, 1, CUBE_S)));
        GTE_MTC2(GTE_VZ0, corner(a, 2, CUBE_S));
        GTE_MTC2(GTE_VXY1, pack_xy(corner(b, 0, CUBE_S), corner(b, 1, CUBE_S)));
        GTE_MTC2(GTE_VZ1, corner(b, 2, CUBE_S));
        GTE_MTC2(GTE_VXY2, pack_xy(corner(c, 0, CUBE_S), corner(c, 1, CUBE_S)));
        GTE_MTC2(GTE_VZ2, corner(c, 2, CUBE_S));
        GTE_RTPT();
        sxy[a] = GTE_MFC2(GTE_SXY0);
        sz[a] = GTE_MFC2(GTE_SZ1);
        sxy[b] = GTE_MFC2(GTE_SXY1);
        sz[b] = GTE_MFC2(GTE_SZ2);
        sxy[c] = GTE_MFC2(GTE_SXY2);
        sz[c] = GTE_MFC2(GTE_SZ3);
    }

    for (i = 0; i < 6; ++i) {
        const signed char* f = cube_faces[i];
        unsigned* p;
        unsigned otz, c0, c1, c2, c3;
        GTE_MTC2(GTE_SXY0, sxy[f[0]]);
        GTE_MTC2(GTE_SXY1, sxy[f[1]]);
        GTE_MTC2(GTE_SXY2, sxy[f[2]]);
        GTE_NCLIP();
        if ((int)GTE_MFC2(GTE_MAC0) <= 0) continue; /* facing away */
        GTE_MTC2(GTE_SZ0, sz[f[0]]);
        GTE_MTC2(GTE_SZ1, sz[f[1]]);
        GTE_MTC2(GTE_SZ2, sz[f[2]]);
        GTE_MTC2(GTE_SZ3, sz[f[3]]);
        GTE_AVSZ4();
        otz = GTE_MFC2(GTE_OTZ);
        /* Corner normals point out of the cube's centre, so the faces shade smoothly. */
        GTE_MTC2(GTE_RGBC, cube_colours[i] | 0x38000000u);
        GTE_MTC2(GTE_VXY0, pack_xy(corner(f[0], 0, N3), corner(f[0], 1, N3)));
        GTE_MTC2(GTE_VZ0, corner(f[0], 2, N3));
        GTE_MTC2(GTE_VXY1, pack_xy(corner(f[1], 0, N3), corner(f[1], 1, N3)));
        GTE_MTC2(GTE_VZ1, corner(f[1], 2, N3));
        GTE_MTC2(GTE_VXY2, pack_xy(corner(f[2], 0, N3), corner(f[2], 1, N3)));
        GTE_MTC2(GTE_VZ2, corner(f[2], 2, N3));
        GTE_NCCT();
        c0 = GTE_MFC2(GTE_RGB0);
        c1 = GTE_MFC2(GTE_RGB1);
        c2 = GTE_MFC2(GTE_RGB2);
        GTE_MTC2(GTE_VXY0, pack_xy(corner(f[3], 0, N3), corner(f[3], 1, N3)));
        GTE_MTC2(GTE_VZ0, corner(f[3], 2, N3));
        GTE_NCCS();
        c3 = GTE_MFC2(GTE_RGB2);
        p = gfx_packet(otz, 8);
        if (!p) return;
        p[0] = c0;
        p[1] = sxy[f[0]];
        p[2] = c1 & 0xFFFFFFu;
        p[3] = sxy[f[1]];
        p[4] = c2 & 0xFFFFFFu;
        p[5] = sxy[f[2]];
        p[6] = c3 & 0xFFFFFFu;
        p[7] = sxy[f[3]];
    }
}

/* ---- the flat parts ---- */

static unsigned draw_y; /* top line of the buffer being drawn */

/* Drawing environment and clear, the first packet of the list. */
static void draw_environment(void) {
    unsigned* p = gfx_packet(OT_LEN - 1, 9);
    if (!p) return;
    p[0] = DRAW_MODE(TPAGE(TEX4_X / 64, 0, 0, 0));
    p[1] = 0xE2000000u;                          /* no texture window */
    p[2] = 0xE3000000u | draw_y << 10;           /* draw area */
    p[3] = 0xE4000000u | (draw_y + 239) << 10 | 319u;
    p[4] = 0xE5000000u | draw_y << 11;           /* offset */
    p[5] = 0xE6000000u;                          /* mask off */
    p[6] = 0x02000000u | RGB24(8, 8, 24);         /* fill */
    p[7] = XY(0, draw_y);
    p[8] = XY(320, 240);
}

static void draw_background(unsigned frame) {
    unsigned* p = gfx_packet(OT_LEN - 1, 8);
    unsigned i;
    const unsigned glow = 40 + wave(frame * 2, 32);
    if (p) {
        p[0] = 0x38000000u | RGB24(20, 10, glow);
        p[1] = XY(0, 0);
        p[2] = RGB24(glow, 10, 60);
        p[3] = XY(320, 0);
        p[4] = RGB24(0, 50, 40);
        p[5] = XY(0, 240);
        p[6] = RGB24(10, 30, 70);
        p[7] = XY(320, 240);
    }
    /* Stars: single dots that twinkle. */
    for (i = 0; i < 24; ++i) {
        const unsigned b = 120 + wave(frame * 8 + i * 37, 128);
        p = gfx_packet(OT_LEN - 2, 2);
        if (!p) return;
        p[0] = 0x68000000u | RGB24(b, b, b > 200 ? 255 : b + 50);
        p[1] = XY((i * 89 + 13) % 320, (i * 53 + 7) % 150);
    }
    /* A floor of gouraud lines running to the horizon. */
    for (i = 0; i < 9; ++i) {
        p = gfx_packet(OT_LEN - 3, 4);
        if (!p) return;
        p[0] = 0x50000000u | RGB24(30, 60, 90);
        p[1] = XY(160 + ((int)i - 4) * 12, 150);
        p[2] = RGB24(90, 200, 255);
        p[3] = XY(160 + ((int)i - 4) * 90, 239);
    }
}

/* A quad with the 15-bit texture, turning; its semi-transparent tiles blend 50/50. */
static void draw_picture(unsigned frame) {
    unsigned* p = gfx_packet(OT_LEN - 20, 9);
    const int s = isin(frame * 2), c = icos(frame * 2);
    const int cx = 62, cy = 70, rad = 44;
    if (!p) return;
    p[0] = 0x2E000000u | RGB24(128, 128, 128);
    p[1] = pack_xy(cx + ((-c + s) * rad >> 12), cy + ((-s - c) * rad >> 12));
    p[2] = CLUT(0, 0) << 16 | 0x0000u;
    p[3] = pack_xy(cx + ((c + s) * rad >> 12), cy + ((s - c) * rad >> 12));
    p[4] = TPAGE(TEX15_X / 64, 0, 0, 2) << 16 | 0x003Fu;
    p[5] = pack_xy(cx + ((-c - s) * rad >> 12), cy + ((-s + c) * rad >> 12));
    p[6] = 0x3F00u;
    p[7] = pack_xy(cx + ((c - s) * rad >> 12), cy + ((s + c) * rad >> 12));
    p[8] = 0x3F3Fu;
}

/* Balls from the 4-bit texture circling the cube: behind it on the far half of the circle, in
   front on the near half; every other one semi-transparent (B + F/4), the rest opaque. */
static void draw_balls(unsigned frame) {
    unsigned i;
    for (i = 0; i < 8; ++i) {
        const unsigned a = frame * 2 + i * 32;
        const int x = 160 + (isin(a) * 120 >> 12) - 8, y = 118 + (icos(a) * 36 >> 12) - 8;
        const unsigned z = icos(a) < 0 ? OT_LEN - 30 : 20, semi = i & 1;
        unsigned* p = gfx_packet(z, 4);
        if (!p) return;
        p[0] = DRAW_MODE(TPAGE(TEX4_X / 64, 0, semi ? 3 : 0, 0));
        p[1] = (semi ? 0x7E000000u : i == 2 ? 0x7D000000u : 0x7C000000u) | RGB24(128, 128, 128);
        p[2] = pack_xy(x, y);
        p[3] = CLUT(TEX4_X, CLUT_Y + i % CLUT4_ROWS) << 16;
    }
}

/* The 8-bit rings as one 64 x 64 sprite, added to what lies beneath (B + F). */
static void draw_orb(unsigned frame) {
    unsigned* p = gfx_packet(40, 5);
    if (!p) return;
    p[0] = DRAW_MODE(TPAGE(TEX8_X / 64, 0, 1, 1));
    p[1] = 0x66000000u | RGB24(100, 100, 100);
    p[2] = pack_xy(230 + (isin(frame * 3) * 50 >> 12), 80 + (isin(frame * 5 + 30) * 40 >> 12));
    p[3] = CLUT(CLUT8_X, CLUT8_Y) << 16;
    p[4] = XY(64, 64);
}

/* Four bars under four translucent boxes, one per semi-transparency mode. */
static void draw_blend_strip(unsigned frame) {
    unsigned i;
    unsigned* p = gfx_packet(9, 12);
    if (!p) return;
    for (i = 0; i < 4; ++i) {
        p[3 * i] = 0x60000000u | (i & 1 ? RGB24(250, 250, 250) : RGB24(40, 160, 40));
        p[3 * i + 1] = XY(28 + i * 76, 14);
        p[3 * i + 2] = XY(16, 36);
    }
    for (i = 0; i < 4; ++i) {
        const unsigned pulse = 120 + wave(frame * 4 + i * 64, 128);
        p = gfx_packet(8, 4);
        if (!p) return;
        p[0] = DRAW_MODE(TPAGE(TEX4_X / 64, 0, i, 0));
        p[1] = 0x62000000u | RGB24(pulse, 96, 255 - pulse / 2);
        p[2] = XY(12 + i * 76, 20);
        p[3] = XY(64, 24);
    }
}

/* A panel drawn with the mask bit set, then a bar swept over it with the mask checked: the bar
   shows only around the panel. */
static void draw_masked_panel(unsigned frame) {
    unsigned* p = gfx_packet(5, 9);
    const int bx = 244 + (isin(frame * 5) * 56 >> 12);
    if (!p) return;
    p[0] = 0xE6000001u;
    p[1] = 0x60000000u | RGB24(150, 30, 40);
    p[2] = XY(236, 176);
    p[3] = XY(64, 36);
    p[4] = 0xE6000002u;
    p[5] = 0x60000000u | RGB24(255, 230, 60);
    p[6] = pack_xy(bx, 168);
    p[7] = XY(24, 52);
    p[8] = 0xE6000000u;
}

/* A gouraud polyline wave along the bottom and a flat polyline frame round the screen. */
static void draw_lines(unsigned frame) {
    unsigned i;
    unsigned* p = gfx_packet(3, 2 * 17 + 1);
    if (!p) return;
    for (i = 0; i < 17; ++i) {
        const unsigned a = frame * 6 + i * 16;
        p[2 * i] = (i == 0 ? 0x58000000u : 0) |
                   RGB24(wave(a, 255), 200, wave(a + 64, 255));
        p[2 * i + 1] = pack_xy((int)i * 20, 222 + (isin(a) * 10 >> 12));
    }
    p[34] = 0x55555555u;
    p = gfx_packet(2, 7);
    if (!p) return;
    p[0] = 0x48000000u | RGB24(255, 255, 255);
    p[1] = XY(2, 2);
    p[2] = XY(317, 2);
    p[3] = XY(317, 237);
    p[4] = XY(2, 237);
    p[5] = XY(2, 2);
    p[6] = 0x55555555u;
    /* And one plain line across the corner. */
    p = gfx_packet(2, 3);
    if (!p) return;
    p[0] = 0x40000000u | RGB24(255, 120, 0);
    p[1] = XY(300, 4);
    p[2] = XY(316, 20);
}

static unsigned drawn = 2; /* the buffer drawn last frame; none before the first */
static unsigned started;

void scene_frame(unsigned frame) {
    const unsigned buf = (frame + 1) & 1;
    if (!started) {
        scene_start();
        started = 1;
    }
    gfx_sync();
    if (drawn < 2) GP1 = 0x05000000u | (drawn * 240u) << 10;
    draw_y = buf * 240u;
    gfx_begin(buf);
    draw_background(frame);
    draw_environment();
    draw_picture(frame);
    draw_cube(frame);
    draw_balls(frame);
    draw_orb(frame);
    draw_blend_strip(frame);
    draw_masked_panel(frame);
    draw_lines(frame);
    gfx_send();
    drawn = buf;
}

unsigned scene_draw_y(void) { return draw_y; }

void scene_finish(void) {
    gfx_sync();
    if (drawn < 2) GP1 = 0x05000000u | (drawn * 240u) << 10;
}
