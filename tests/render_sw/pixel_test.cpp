// The pixel write pipeline: blend modes, mask set and check, texel transparency, colour
// modulation, each texture depth, texture pages and the texture window, and bilinear filtering.
#include <random>

#include "render/software/sw_span.h"
#include "tests/render_sw/sw_fixture.h"

namespace sw_test {
namespace {

using PixelTest = SwTest;

// One pixel: a 1x1 flat rectangle over a known background.
struct BlendCase {
    int mode;
    uint16_t back, fore, want;
};

TEST_F(PixelTest, BlendModesPerChannel) {
    const BlendCase cases[] = {
        {0, rgb(31, 0, 10), rgb(0, 31, 20), rgb(15, 15, 15)},   // (B + F) >> 1
        {1, rgb(20, 31, 1), rgb(20, 31, 2), rgb(31, 31, 3)},    // saturating add
        {2, rgb(10, 5, 31), rgb(20, 5, 1), rgb(0, 0, 30)},      // clamped subtract
        {3, rgb(30, 0, 31), rgb(31, 31, 31), rgb(31, 7, 31)},   // B + F / 4, saturating
        {0, uint16_t(rgb(1, 1, 1) | 0x8000), rgb(0, 0, 0), rgb(0, 0, 0)},  // bit 15 ends 0
    };
    for (const BlendCase& c : cases) {
        at(5, 5) = c.back;
        sw_set_semi_transparency(1, c.mode);
        sw_draw_flat_rect(5, 5, 1, 1, c.fore);
        EXPECT_EQ(at(5, 5), c.want) << "mode " << c.mode;
        // Blending off: the colour is stored as it is.
        at(5, 5) = c.back;
        sw_set_semi_transparency(0, c.mode);
        sw_draw_flat_rect(5, 5, 1, 1, c.fore);
        EXPECT_EQ(at(5, 5), c.fore);
    }
}

TEST_F(PixelTest, MaskCheckKeepsMarkedPixelsInEveryModeAndMaskSetMarks) {
    for (int mode = 0; mode < 4; mode++) {
        for (int semi = 0; semi < 2; semi++) {
            at(1, 1) = rgb(3, 3, 3) | 0x8000;
            at(2, 1) = rgb(3, 3, 3);
            sw_set_semi_transparency(semi, mode);
            sw_set_mask_bits(1, 1);
            sw_draw_flat_rect(1, 1, 2, 1, rgb(8, 8, 8));
            EXPECT_EQ(at(1, 1), rgb(3, 3, 3) | 0x8000) << mode << semi;
            EXPECT_EQ(at(2, 1) & 0x8000, 0x8000) << mode << semi;
            // Check off: the marked pixel is drawn and, without set, loses its bit.
            sw_set_mask_bits(0, 0);
            sw_draw_flat_rect(1, 1, 1, 1, rgb(8, 8, 8));
            EXPECT_EQ(at(1, 1) & 0x8000, 0) << mode << semi;
        }
    }
    // Lines and triangles follow the same rules.
    at(20, 20) = 0x8000;
    sw_set_semi_transparency(0, 0);
    sw_set_mask_bits(0, 1);
    sw_draw_line(18, 20, 22, 20, rgb(1, 2, 3));
    sw_draw_flat_triangle(20, 19, 30, 19, 20, 25, rgb(1, 2, 3));
    EXPECT_EQ(at(20, 20), 0x8000);
    EXPECT_EQ(at(21, 20), rgb(1, 2, 3));
}

// A 4 x 1 texture in each depth at page (64, 256) with a CLUT at (0, 500).
struct DepthCase {
    int depth;
    uint16_t word;  // the first VRAM word of the texture
    int u;          // texel column read
    uint16_t want;
};

TEST_F(PixelTest, EachTextureDepthAndPage) {
    for (int i = 0; i < 256; i++) at(i, 500) = uint16_t(0x100 + i);  // CLUT entry i
    const uint32_t page_base = 1 | 16;                              // x 64, y 256
    const DepthCase cases[] = {
        {0, 0x4321, 0, 0x101}, {0, 0x4321, 1, 0x102}, {0, 0x4321, 3, 0x104},
        {1, 0xAB07, 0, 0x107}, {1, 0xAB07, 1, 0x1AB},
        {2, 0x1234, 0, 0x1234},
    };
    for (const DepthCase& c : cases) {
        at(64, 260) = c.word;
        at(64 + 1, 260) = c.word;
        const uint32_t page = page_base | uint32_t(c.depth << 7);
        sw_draw_textured_rect(300, 10, 1, 1, c.u, 4, 0, 500, page);
        EXPECT_EQ(at(300, 10), c.want) << "depth " << c.depth << " u " << c.u;
        sw_draw_textured_triangle(300, 20, c.u, 4, 302, 20, c.u, 4, 300, 22, c.u, 4, 0, 500, page);
        EXPECT_EQ(at(300, 20), c.want) << "triangle, depth " << c.depth;
    }
    // Page bits above 3 do not move the column: page x 15 | 16 wraps at 1024.
    at(1023, 0) = rgb(9, 9, 9);
    at(0, 0) = rgb(4, 4, 4);
    sw_draw_textured_rect(300, 30, 2, 1, 63, 0, 0, 0, 15 | (2 << 7));
    EXPECT_EQ(at(300, 30), rgb(9, 9, 9));
    EXPECT_EQ(at(301, 30), rgb(4, 4, 4));
}

TEST_F(PixelTest, TransparentTexelsAndSemiTransparentTexels) {
    const uint32_t page = 2 << 7;  // 15-bit at (0, 0)
    at(0, 0) = 0x0000;            // transparent
    at(1, 0) = 0x8000;            // black, semi-transparent
    at(2, 0) = rgb(10, 10, 10);   // opaque
    at(3, 0) = rgb(10, 10, 10) | 0x8000;
    for (int x = 100; x < 104; x++) at(x, 50) = rgb(20, 20, 20);
    sw_set_semi_transparency(0, 0);
    sw_draw_textured_rect(100, 50, 4, 1, 0, 0, 0, 0, page);
    EXPECT_EQ(at(100, 50), rgb(20, 20, 20));
    EXPECT_EQ(at(101, 50), 0);  // drawn black, bit 15 of the texel not written
    EXPECT_EQ(at(102, 50), rgb(10, 10, 10));
    EXPECT_EQ(at(103, 50), rgb(10, 10, 10));
    for (int x = 100; x < 104; x++) at(x, 50) = rgb(20, 20, 20);
    sw_set_semi_transparency(1, 0);
    sw_draw_textured_rect(100, 50, 4, 1, 0, 0, 0, 0, page);
    EXPECT_EQ(at(100, 50), rgb(20, 20, 20));
    EXPECT_EQ(at(101, 50), rgb(10, 10, 10));  // black blended half and half
    EXPECT_EQ(at(102, 50), rgb(10, 10, 10));  // opaque texel: no blending
    EXPECT_EQ(at(103, 50), rgb(15, 15, 15));
}

TEST_F(PixelTest, ColourModulation) {
    const uint32_t page = 2 << 7;
    at(0, 0) = rgb(8, 20, 31) | 0x8000;
    struct Case {
        int r, g, b, raw;
        uint16_t want;
    } cases[] = {
        {128, 128, 128, 0, rgb(8, 20, 31)},   // 16: unchanged
        {255, 255, 255, 0, rgb(15, 31, 31)},  // 31/16, saturating
        {64, 0, 128, 0, rgb(4, 0, 31)},
        {0, 0, 0, 1, rgb(8, 20, 31)},         // raw
    };
    for (const Case& c : cases) {
        sw_set_color_modulation(c.r, c.g, c.b, c.raw);
        sw_draw_textured_rect(10, 10, 1, 1, 0, 0, 0, 0, page);
        EXPECT_EQ(at(10, 10), c.want) << c.r << " " << c.raw;
    }
    // The shaded textured triangle modulates by its own vertex colours and raw flag.
    sw_set_color_modulation(0, 0, 0, 1);
    const uint32_t half = 0x808080;
    sw_draw_shaded_textured_triangle(20, 20, 0, 0, half, 24, 20, 0, 0, half, 20, 24, 0, 0, half, 0,
                                     0, page, 0);
    EXPECT_EQ(at(20, 20), rgb(8, 20, 31));
    const uint32_t quarter = 0x404040;
    sw_draw_shaded_textured_triangle(20, 20, 0, 0, quarter, 24, 20, 0, 0, quarter, 20, 24, 0, 0,
                                     quarter, 0, 0, page, 0);
    EXPECT_EQ(at(20, 20), rgb(4, 10, 15));
}

TEST_F(PixelTest, TextureWindowRepeatsASubTile) {
    const uint32_t page = 2 << 7;
    for (int u = 0; u < 64; u++) at(u, 0) = uint16_t(u + 1);
    for (int v = 0; v < 64; v++) at(0, 256 + v) = uint16_t(0x200 + v);
    // Mask x 3 (24 texels), offset x 5 (only its bits under the mask count: 8): u -> (u & ~24) | 8.
    sw_set_texture_window(3 | (5 << 10));
    sw_draw_textured_rect(100, 0, 40, 1, 0, 0, 0, 0, page);
    for (int j = 0; j < 40; j++) EXPECT_EQ(at(100 + j, 0), uint16_t(((j & ~24) | 8) + 1)) << j;
    // Mask y 1 (8 rows) with offset 0: rows 8-15 read rows 0-7.
    sw_set_texture_window(1 << 5);
    sw_draw_textured_rect(200, 0, 1, 16, 0, 0, 0, 0, page | 16);
    for (int i = 0; i < 16; i++) EXPECT_EQ(at(200, i), uint16_t(0x200 + (i & 7))) << i;
}

TEST_F(PixelTest, TexelCoordinatesWrapAt256) {
    const uint32_t page = 2 << 7;
    for (int u = 0; u < 256; u++) at(u, 0) = uint16_t(u + 1);
    sw_draw_textured_rect(300, 5, 16, 1, 250, 0, 0, 0, page);
    for (int j = 0; j < 16; j++) EXPECT_EQ(at(300 + j, 5), uint16_t(((250 + j) & 255) + 1)) << j;
}

TEST_F(PixelTest, BilinearFilter) {
    const uint32_t page = 2 << 7;
    sw_set_texture_filter(1);
    // At scale 1 the sample sits 0.484375 into the texel: almost all weight on the base.
    at(0, 0) = rgb(8, 0, 0);
    at(1, 0) = rgb(16, 0, 0);
    at(0, 1) = rgb(8, 0, 0);
    at(1, 1) = rgb(16, 0, 0);
    sw_draw_textured_rect(50, 50, 1, 1, 0, 0, 0, 0, page);
    EXPECT_EQ(at(50, 50), rgb(8, 0, 0));
    // A transparent base is transparent whatever its neighbours hold.
    at(2, 0) = 0;
    at(60, 60) = rgb(1, 1, 1);
    sw_draw_textured_rect(60, 60, 1, 1, 2, 0, 0, 0, page);
    EXPECT_EQ(at(60, 60), rgb(1, 1, 1));
    // Half-way between two texels (the scaled rectangle maps 2 texels onto 4 pixels): the
    // transparent neighbour drops out of the average.
    at(10, 0) = rgb(20, 0, 0);
    at(11, 0) = rgb(10, 0, 0);
    at(10, 1) = rgb(20, 0, 0);
    at(11, 1) = rgb(10, 0, 0);
    sw_draw_textured_rect_scaled(70, 70, 4, 1, 10, 0, 12, 1, 0, 0, page);
    EXPECT_EQ(at(70, 70), rgb(20, 0, 0));
    const int mid = at(71, 70) & 31;
    EXPECT_GT(mid, 10);
    EXPECT_LT(mid, 20);
    // Filtering is clamped to the rectangle's own texels: no bleed from column 12.
    at(12, 0) = rgb(0, 31, 0);
    at(12, 1) = rgb(0, 31, 0);
    sw_draw_textured_rect_scaled(70, 71, 4, 1, 10, 0, 12, 1, 0, 0, page);
    EXPECT_EQ(at(73, 71) & (31 << 5), 0);
}

#if defined(__SSE2__)
// The eight-lane pixel write against put_textured one pixel at a time: every rule set, raw and
// modulated, random texels (transparent ones and blend bits included) over backgrounds with and
// without the mask bit.
TEST(SpanPixelTest, EightLaneWritesEqualOnePixelAtATime) {
    using namespace kv::sw;
    std::mt19937 rng(46);
    for (int rules = 0; rules < 64; rules++) {
        const PixelRules pr{rules & 1, (rules >> 1) & 3, uint16_t(rules & 8 ? 0x8000 : 0),
                            uint16_t(rules & 16 ? 0x8000 : 0)};
        const int raw = (rules >> 5) & 1;
        for (int round = 0; round < 200; round++) {
            alignas(16) uint16_t t[8], d[8], mr[8], mg[8], mb[8], got[8];
            for (int i = 0; i < 8; i++) {
                t[i] = rng() % 6 == 0 ? 0 : uint16_t(rng());
                d[i] = uint16_t(rng());
                mr[i] = uint16_t(rng() % 32);
                mg[i] = uint16_t(rng() % 32);
                mb[i] = uint16_t(rng() % 32);
            }
            auto vec = [](const uint16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); };
            __m128i write;
            _mm_store_si128(reinterpret_cast<__m128i*>(got),
                            put8(pr, raw, vec(t), vec(d), vec(mr), vec(mg), vec(mb), &write));
            const int lanes = _mm_movemask_epi8(write);
            for (int i = 0; i < 8; i++) {
                uint16_t want = d[i];
                const bool wrote = t[i] != 0 && put_textured(&want, t[i], raw, mr[i], mg[i], mb[i], pr);
                ASSERT_EQ(got[i], want) << "rules " << rules << " texel " << t[i] << " back " << d[i];
                ASSERT_EQ(((lanes >> (2 * i)) & 1) != 0, wrote) << "rules " << rules << " lane " << i;
            }
        }
    }
}
#endif

}  // namespace
}  // namespace sw_test
