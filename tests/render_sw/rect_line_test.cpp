// Rectangle coverage, textured rectangles at scale 2, and line end points and shading.
#include "tests/render_sw/sw_fixture.h"

namespace sw_test {
namespace {

using RectLineTest = SwTest;

// Count the expected pixels after clipping: the 4x4 rectangle at (-2, -2) keeps only columns 0-1
// and rows 0-1, so 4 pixels. Zero or negative sizes must draw nothing.
TEST_F(RectLineTest, FlatRectangleCoverage) {
    struct Case {
        int x, y, w, h, want;
    } cases[] = {
        {10, 10, 0, 5, 0}, {10, 10, 5, 0, 0}, {10, 10, -3, 5, 0},
        {10, 10, 1, 5, 5}, {10, 10, 4, 3, 12},
        {-2, -2, 4, 4, 4},           // clipped at the VRAM's top-left corner, no wrap
        {1022, 510, 10, 10, 4},      // and at its bottom-right corner
    };
    for (const Case& c : cases) {
        std::fill(vram.begin(), vram.end(), 0);
        sw_draw_flat_rect(c.x, c.y, c.w, c.h, 0x7FFF);
        EXPECT_EQ(count_all(), c.want) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
    std::fill(vram.begin(), vram.end(), 0);
    // Both corners of the draw area are inclusive. Columns 12-13 and rows 11-19 survive, because
    // the rectangle ends at row 19 before the area does at row 20.
    sw_set_draw_area(12, 11, 13, 20);
    sw_draw_flat_rect(10, 10, 10, 10, 0x7FFF);
    EXPECT_EQ(count_all(), 2 * 9);
}

TEST_F(RectLineTest, TexturedRectangleAtScale2StepsEveryOtherPixel) {
    sw_renderer_set_scale(2);
    const uint32_t page = 2 << 7;
    for (int u = 0; u < 4; u++) at(u, 0) = uint16_t(u + 1);
    sw_draw_textured_rect(100, 100, 4, 1, 0, 0, 0, 0, page);
    // Row 100 of VRAM becomes rows 200 and 201 of the scaled surface, whose row stride is hr_w
    // rather than 1024.
    const uint16_t* row = g_sw.hr + size_t(200) * size_t(g_sw.hr_w);
    // Each texel fills two columns, so columns 200-207 hold 1, 1, 2, 2, 3, 3, 4, 4 and column 208
    // stays empty.
    for (int j = 0; j < 8; j++) EXPECT_EQ(row[200 + j], uint16_t(j / 2 + 1)) << j;
    EXPECT_EQ(row[208], 0);
    EXPECT_EQ(g_sw.hr[size_t(201) * size_t(g_sw.hr_w) + 207], 4);
}

TEST_F(RectLineTest, ScaledRectangleMapsTheTexelRange) {
    const uint32_t page = 2 << 7;
    for (int u = 0; u < 8; u++) at(u, 0) = uint16_t(u + 1);
    sw_draw_textured_rect_scaled(100, 10, 8, 1, 0, 0, 4, 1, 0, 0, page);  // 4 texels on 8 pixels
    for (int j = 0; j < 8; j++) EXPECT_EQ(at(100 + j, 10), uint16_t(j / 2 + 1)) << j;
    // With u running from 4 down to 0, pixel j reads texel 4 - j: the values are 5, 4, 3, 2, and
    // texel 0 is not reached.
    sw_draw_textured_rect_scaled(100, 11, 4, 1, 4, 0, 0, 1, 0, 0, page);  // reversed range
    for (int j = 0; j < 4; j++) EXPECT_EQ(at(100 + j, 11), uint16_t(4 - j + 1)) << j;
}

// The points list holds just the pixels expected inside VRAM; their order does not matter.
struct LineCase {
    int x0, y0, x1, y1;
    std::vector<std::pair<int, int>> points;
};

TEST_F(RectLineTest, LinesPlotBothEndPoints) {
    const LineCase cases[] = {
        {5, 5, 5, 5, {{5, 5}}},
        {0, 0, 3, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {3, 0, 0, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {0, 0, 0, 2, {{0, 0}, {0, 1}, {0, 2}}},
        {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},  // ties step both ways
        {1021, 0, 1026, 0, {{1021, 0}, {1022, 0}, {1023, 0}}},  // dropped past the edge, not wrapped
        {-2, 511, 1, 511, {{0, 511}, {1, 511}}},
    };
    for (const LineCase& c : cases) {
        std::fill(vram.begin(), vram.end(), 0);
        sw_draw_line(c.x0, c.y0, c.x1, c.y1, 0x7FFF);
        for (auto [x, y] : c.points) EXPECT_EQ(at(x, y), 0x7FFF) << x << "," << y;
        // The loop above finds missing points; the equal total rules out extra ones.
        EXPECT_EQ(count_all(), int(c.points.size())) << c.x0 << "," << c.y0 << " " << c.x1;
    }
}

TEST_F(RectLineTest, EveryLineReachesItsEndPoint) {
    // A fixed seed repeats the same 500 lines on each run. The shift drops the low bits, which
    // vary least in this kind of generator.
    uint32_t seed = 12345;
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % uint32_t(n));
    };
    for (int i = 0; i < 500; i++) {
        const int x0 = next(300), y0 = next(300), x1 = next(300), y1 = next(300);
        // An earlier line may have crossed this pixel, so clear it or the check could pass without
        // this line reaching it.
        at(x1, y1) = 0;
        sw_draw_line(x0, y0, x1, y1, 0x7FFF);
        ASSERT_EQ(at(x1, y1), 0x7FFF) << x0 << "," << y0 << " -> " << x1 << "," << y1;
    }
}

TEST_F(RectLineTest, ShadedLineRisesOneLevelAPoint) {
    // 32 points make 31 steps, so red gains and green loses exactly one level per column.
    sw_draw_shaded_line(0, 0, rgb(0, 31, 0), 31, 0, rgb(31, 0, 0));
    for (int x = 0; x < 32; x++) {
        EXPECT_EQ(at(x, 0) & 31, x);
        EXPECT_EQ((at(x, 0) >> 5) & 31, 31 - x);
    }
}

TEST_F(RectLineTest, LineBlocksAtScale2FollowTheDrawArea) {
    sw_renderer_set_scale(2);
    sw_set_draw_area(0, 0, 10, 10);
    // Each point becomes a 2x2 block: column 9 covers 18-19, column 10 covers 20-21, and y 5
    // covers rows 10-11.
    sw_draw_line(9, 5, 12, 5, 0x7FFF);
    const uint16_t* row = g_sw.hr + size_t(10) * size_t(g_sw.hr_w);
    EXPECT_EQ(row[18], 0x7FFF);
    EXPECT_EQ(row[21], 0x7FFF);  // column 10's block
    EXPECT_EQ(row[22], 0);       // column 11 lies outside the draw area
    EXPECT_EQ(g_sw.hr[size_t(11) * size_t(g_sw.hr_w) + 19], 0x7FFF);
}

}  // namespace
}  // namespace sw_test
