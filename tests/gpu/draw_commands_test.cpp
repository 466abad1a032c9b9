// Drawing commands 0x20-0x7F: what reaches the renderer for polygons, quads, lines and
// rectangles, and what is dropped.
#include "tests/gpu/gpu_fixture.h"

namespace gpu_test {
namespace {

// Sends drawing packets to GP0 and checks the renderer calls that come out, by name, order and
// arguments. SetUp opens the drawing area to all of VRAM and then clears the call log, so a test
// sees its own calls alone. Tests that narrow the area or send a second packet clear the log again
// where earlier calls would get in the way. area() packs its inclusive corners into the two area
// commands, with y from bit 10 up.
struct DrawCommands : GpuTest {
    void SetUp() override {
        GpuTest::SetUp();
        area(0, 0, 1023, 511);
        kv_test::fake::reset();
    }
    static void area(uint32_t l, uint32_t t, uint32_t r, uint32_t b) {
        gpu_write_gp0(0xE3000000u | (t << 10) | l);
        gpu_write_gp0(0xE4000000u | (b << 10) | r);
    }
};

TEST_F(DrawCommands, TrianglesWiderThan1023AreDropped) {
    // The first triangle spans 500 + 600 = 1100 columns and is dropped. The second spans 511 + 512
    // = 1023, the widest that is still drawn.
    gp0({0x20000000u, xy(-600, 0), xy(500, 0), xy(0, 10)});
    EXPECT_TRUE(draw_calls().empty());
    gp0({0x20000000u, xy(-512, 0), xy(511, 0), xy(0, 10)});
    ASSERT_EQ(drawn("draw_flat_triangle").size(), 1u);
    EXPECT_EQ(args(drawn("draw_flat_triangle")[0]), (std::vector<int64_t>{-512, 0, 511, 0, 0, 10, 0}));
}

TEST_F(DrawCommands, QuadDrawsOnlyTheHalfThatFits) {
    // A quad is split into vertices 0, 1, 2 and 1, 2, 3, and the width limit applies to the halves
    // separately. The first is 1100 wide and goes; the second reaches from 0 to 500 and is drawn,
    // with its vertices passed in the order 2, 1, 3.
    gp0({0x28000000u, xy(-600, 0), xy(500, 0), xy(0, 10), xy(400, 10)});
    ASSERT_EQ(draw_calls(), (std::vector<std::string>{"draw_flat_triangle"}));
    EXPECT_EQ(args(drawn("draw_flat_triangle")[0]), (std::vector<int64_t>{0, 10, 500, 0, 400, 10, 0}));
}

TEST_F(DrawCommands, FullScreenFlatQuadIsOneRectangleWithoutAreaTest) {
    area(500, 400, 510, 410);  // the quad is nowhere near it
    gp0({0x2800001Fu, xy(0, 0), xy(256, 0), xy(0, 240), xy(256, 240)});
    ASSERT_EQ(draw_calls(), (std::vector<std::string>{"draw_flat_rect"}));
    // The colour is reduced to five bits per channel: red 0x1F >> 3 = 3.
    EXPECT_EQ(args(drawn("draw_flat_rect")[0]), (std::vector<int64_t>{0, 0, 256, 240, 3}));
}

TEST_F(DrawCommands, SemiTransparentAxisAlignedQuadIsOneRectangle) {
    // The corners come in mixed order, so the rectangle has to be found from their extremes: 50 -
    // 10 = 40 wide and 30 - 10 = 20 high.
    gp0({0x2A000000u, xy(50, 30), xy(10, 10), xy(50, 10), xy(10, 30)});
    ASSERT_EQ(draw_calls(), (std::vector<std::string>{"draw_flat_rect"}));
    EXPECT_EQ(args(drawn("draw_flat_rect")[0]), (std::vector<int64_t>{10, 10, 40, 20, 0}));
    EXPECT_EQ(args(drawn("set_semi_transparency")[0]), (std::vector<int64_t>{1, 0}));
    kv_test::fake::reset();
    // The same corners without the semi-transparency bit stay two triangles.
    gp0({0x28000000u, xy(50, 30), xy(10, 10), xy(50, 10), xy(10, 30)});
    EXPECT_EQ(draw_calls(), (std::vector<std::string>{"draw_flat_triangle", "draw_flat_triangle"}));
}

TEST_F(DrawCommands, AlignedTexturedQuadBecomesARectangle) {
    const uint32_t clut = (uint32_t(3 | (100 << 6)) << 16);  // x 48, y 100
    const uint32_t page = 0x05u << 16;
    // The quad covers 32 x 16 pixels and 16 texel rows; u_right sets how many texel columns are
    // spread over it. The texture page travels with the second vertex, the palette with the first.
    auto quad = [&](uint32_t u_right) {
        gp0({0x2C808080u, xy(10, 10), clut | 0x0000u, xy(42, 10), page | u_right, xy(10, 26), 0x1000u, xy(42, 26),
             0x1000u | u_right});
    };
    // With 32 texels on 32 pixels the plain rectangle is enough. With 64 the scaled call is
    // needed, which also takes the source size of 64 x 16.
    quad(32);
    ASSERT_EQ(draw_calls(), (std::vector<std::string>{"draw_textured_rect"}));
    EXPECT_EQ(args(drawn("draw_textured_rect")[0]), (std::vector<int64_t>{10, 10, 32, 16, 0, 0, 48, 100, 5}));
    EXPECT_EQ(args(drawn("set_color_modulation")[0]), (std::vector<int64_t>{0x80, 0x80, 0x80, 0}));
    kv_test::fake::reset();
    quad(64);
    ASSERT_EQ(draw_calls(), (std::vector<std::string>{"draw_textured_rect_scaled"}));
    EXPECT_EQ(args(drawn("draw_textured_rect_scaled")[0]),
              (std::vector<int64_t>{10, 10, 32, 16, 0, 0, 64, 16, 48, 100, 5}));
}

TEST_F(DrawCommands, DroppedTexturedPolygonStillSetsTheTexturePage) {
    const uint32_t page = (0x9u | 1u << 4 | 2u << 5 | 1u << 7) << 16;
    // The triangle is 1100 wide and so not drawn, but its page must still reach the status
    // register, because later rectangles carry no page of their own and use the current one.
    gp0({0x24000000u, xy(-600, 0), 0, xy(500, 0), page, xy(0, 10), 0});
    EXPECT_TRUE(draw_calls().empty());
    EXPECT_EQ(gpu_read_gpustat() & 0x1FFu, 0x9u | 1u << 4 | 2u << 5 | 1u << 7);
}

TEST_F(DrawCommands, OffsetAndAreaDecideWhatIsDrawn) {
    // The offset is x 200, y 100 and is added to the vertices before the area test, so the line
    // from (0, 0) to (50, 50) becomes (200, 100) to (250, 150).
    gp0({0xE5000000u | (100u << 11) | 200u});
    area(0, 0, 300, 200);
    kv_test::fake::reset();
    gp0({0x40000000u, xy(0, 0), xy(50, 50)});
    ASSERT_EQ(drawn("draw_line").size(), 1u);
    EXPECT_EQ(args(drawn("draw_line")[0]), (std::vector<int64_t>{200, 100, 250, 150, 0}));
    // The leftmost vertex lands on 101 + 200 = 301, one past the right edge. In the next triangle
    // the topmost lands on 101 + 100 = 201, one past the bottom.
    gp0({0x30000000u, xy(101, 0), 0x0000FFu, xy(150, 0), 0xFF0000u, xy(120, 50)});  // right of the area
    gp0({0x20000000u, xy(0, 101), xy(50, 101), xy(10, 150)});                        // below it
    EXPECT_EQ(draw_calls(), (std::vector<std::string>{"draw_line"}));
}

TEST_F(DrawCommands, ShadedTexturedTrianglesPassTwentyFourBitColours) {
    gp0({0x35123456u, xy(0, 0), 0x00010000u | 0x0201u, 0x00ABCDEFu, xy(10, 0), 0x00000403u, 0x00010203u, xy(0, 10),
         0x0605u});
    const auto t = drawn("draw_shaded_textured_triangle");
    ASSERT_EQ(t.size(), 1u);
    // The vertex colours arrive with all 24 bits, unlike the five-bit colours of flat shapes. The
    // last four values are the palette position (1 * 16 = 16, 0), the page and the raw-texture
    // flag from the opcode's lowest bit.
    EXPECT_EQ(args(t[0]), (std::vector<int64_t>{0, 0, 1, 2, 0x123456, 10, 0, 3, 4, 0xABCDEF, 0, 10, 5, 6, 0x010203,
                                                16, 0, 0, 1}));
    // Colours go with the vertices here, so no separate modulation is set.
    EXPECT_TRUE(drawn("set_color_modulation").empty());
    EXPECT_EQ(drawn("set_precise_triangle").size(), 1u);
    uint64_t calls = 0, disabled = 0;
    gpu_texture_correction_stats(&calls, nullptr, &disabled, nullptr, nullptr);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(disabled, 1u);
}

TEST_F(DrawCommands, GouraudQuadsFeedTheShadedQuadCapture) {
    // The capture has to be armed before the quad is sent. It keeps the four vertices together
    // although the renderer receives two triangles.
    gpu_arm_shaded_quad_capture();
    gp0({0x38000001u, xy(0, 0), 0x2u, xy(8, 0), 0x3u, xy(0, 8), 0x4u, xy(8, 8)});
    EXPECT_EQ(draw_calls(), (std::vector<std::string>{"draw_gouraud_triangle", "draw_gouraud_triangle"}));
    const GpuShadedQuad* q = nullptr;
    ASSERT_EQ(gpu_get_shaded_quad_capture(&q), 1);
    EXPECT_EQ(q[0].x[1], 8);
    EXPECT_EQ(q[0].color[3], 4u);
}

TEST_F(DrawCommands, RectangleSizesAndDropRules) {
    gp0({0x60000000u, xy(0, 0), 0x00000010u});  // height 0
    EXPECT_TRUE(draw_calls().empty());
    // A width of 2000 is limited to 1023; masking it to ten bits would have given 976.
    gp0({0x60000000u, xy(0, 0), (5u << 16) | 2000u});
    ASSERT_EQ(drawn("draw_flat_rect").size(), 1u);
    EXPECT_EQ(args(drawn("draw_flat_rect")[0]), (std::vector<int64_t>{0, 0, 1023, 5, 0}));
    kv_test::fake::reset();
    // From here on the area excludes the origin. Changing it may add calls to the log, hence the
    // second reset.
    area(100, 100, 200, 200);
    kv_test::fake::reset();
    gp0({0x78000000u, xy(0, 0)});                    // 16 x 16 flat, outside: still drawn
    gp0({0x70000000u, xy(0, 0)});                    // 8 x 8 flat, outside: dropped
    gp0({0x6C000000u, xy(0, 0), 0x0000u});           // textured 1 x 1: never dropped
    gp0({0x7C000000u, xy(100, 100), 0x00400203u});   // textured 16 x 16 inside
    gp0({0x64000000u, xy(150, 150), 0x0201u, (4u << 16) | 0u});  // width 0
    EXPECT_EQ(draw_calls(), (std::vector<std::string>{"draw_flat_rect", "draw_textured_rect", "draw_textured_rect"}));
    EXPECT_EQ(args(drawn("draw_flat_rect")[0]), (std::vector<int64_t>{0, 0, 16, 16, 0}));
    // Index 1, since the 1 x 1 rectangle came first. The texel is (3, 2), and the palette word
    // 0x0040 gives x 0, y 1.
    EXPECT_EQ(args(drawn("draw_textured_rect")[1]), (std::vector<int64_t>{100, 100, 16, 16, 3, 2, 0, 1, 0}));
}

TEST_F(DrawCommands, TexturedRectanglesUseTheCurrentDrawMode) {
    gp0({0xE1000000u | 0x3u | 1u << 4 | 1u << 5 | 2u << 7});
    gp0({0x65FFFFFFu, xy(10, 10), 0x0000u, (8u << 16) | 8u});
    const auto r = drawn("draw_textured_rect");
    ASSERT_EQ(r.size(), 1u);
    // A rectangle packet has no page field, so the bits of the draw-mode command are passed on
    // unchanged.
    EXPECT_EQ(uint32_t(args(r[0])[8]), 0x3u | 1u << 4 | 1u << 5 | 2u << 7);
    // The final 1 is the raw-texture flag, set by the lowest bit of opcode 0x65.
    EXPECT_EQ(args(drawn("set_color_modulation")[0]), (std::vector<int64_t>{0xFF, 0xFF, 0xFF, 1}));
}

}  // namespace
}  // namespace gpu_test
