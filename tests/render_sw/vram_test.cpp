// Fills, VRAM-to-VRAM copies, CPU uploads and read-back, scan-out, the hi-res buffer and the
// wide surfaces.
#include "tests/render_sw/sw_fixture.h"

namespace sw_test {
namespace {

using VramTest = SwTest;

TEST_F(VramTest, FillsWrapAndIgnoreDrawAreaAndMask) {
    sw_set_draw_area(0, 0, 10, 10);
    sw_set_mask_bits(1, 1);
    at(1010, 3) = 0x8000;
    SW_BACKEND.fill_rect(1008, 3, 32, 2, rgb(1, 2, 3));
    EXPECT_EQ(count_all(), 64);
    EXPECT_EQ(at(1010, 3), rgb(1, 2, 3));  // marked pixel overwritten, no mask set
    EXPECT_EQ(at(15, 4), rgb(1, 2, 3));
    EXPECT_EQ(at(16, 4), 0);
    SW_BACKEND.fill_rect(0, 500, 1, 20, 7);
    EXPECT_EQ(at(0, 511), 7);
    EXPECT_EQ(at(0, 7), 7);
    EXPECT_EQ(at(0, 8), 0);
    SW_BACKEND.fill_rect(0, 0, 5000000, 5000000, 9);  // huge: the whole VRAM, once
    EXPECT_EQ(count_set(0, 0, 1024, 512), 1024 * 512);
}

TEST_F(VramTest, OverlappingCopiesGoRowByRowDownwards) {
    for (int y = 10; y < 14; y++)
        for (int x = 0; x < 8; x++) at(x, y) = uint16_t(y * 100 + x);
    // One row down onto itself: rows 11-13 all end up holding what row 10 held.
    SW_BACKEND.copy_rect(0, 10, 0, 11, 8, 3);
    for (int y = 11; y < 14; y++)
        for (int x = 0; x < 8; x++) EXPECT_EQ(at(x, y), uint16_t(1000 + x)) << x << "," << y;
    // Upwards and sideways within a row: each source row is read whole first (memmove-like).
    for (int x = 0; x < 8; x++) at(x, 20) = uint16_t(x + 1);
    SW_BACKEND.copy_rect(0, 20, 2, 20, 8, 1);
    for (int x = 0; x < 8; x++) EXPECT_EQ(at(x + 2, 20), uint16_t(x + 1));
    for (int y = 30; y < 33; y++) at(0, y) = uint16_t(y);
    SW_BACKEND.copy_rect(0, 30, 0, 29, 1, 3);
    EXPECT_EQ(at(0, 29), 30);
    EXPECT_EQ(at(0, 30), 31);
    EXPECT_EQ(at(0, 31), 32);
    // Edges wrap on both sides.
    at(1023, 511) = 0x1234;
    SW_BACKEND.copy_rect(1023, 511, 1023, 0, 2, 1);
    EXPECT_EQ(at(1023, 0), 0x1234);
}

TEST_F(VramTest, CopiesFollowTheMaskRules) {
    at(0, 0) = 5;
    at(1, 0) = 6 | 0x8000;
    at(100, 0) = 0x8000 | 1;
    sw_set_mask_bits(0, 1);
    SW_BACKEND.copy_rect(0, 0, 100, 0, 2, 1);
    EXPECT_EQ(at(100, 0), 0x8000 | 1);  // kept
    EXPECT_EQ(at(101, 0), 6 | 0x8000);  // the source's own bit is copied
    sw_set_mask_bits(1, 0);
    SW_BACKEND.copy_rect(0, 0, 200, 0, 2, 1);
    EXPECT_EQ(at(200, 0), 5 | 0x8000);
}

TEST_F(VramTest, UploadsAndReadBacksWrap) {
    const uint16_t px[6] = {1, 2, 3, 4, 5, 6};
    sw_set_mask_bits(1, 1);  // uploads take their pixels as given
    at(1023, 511) = 0x8000;
    SW_BACKEND.vram_transfer_in(1023, 511, 3, 2, px);
    EXPECT_EQ(at(1023, 511), 1);
    EXPECT_EQ(at(0, 511), 2);
    EXPECT_EQ(at(1, 0), 6);
    uint16_t back[6] = {};
    SW_BACKEND.vram_transfer_out(1023, 511, 3, 2, back);
    for (int i = 0; i < 6; i++) EXPECT_EQ(back[i], px[i]);
    SW_BACKEND.vram_transfer_in(10, 10, 0, 5, px);  // empty: nothing
    SW_BACKEND.vram_transfer_in(10, 10, 3, 2, nullptr);
    SW_BACKEND.vram_write(1024 + 7, 512 + 3, 0x4321);
    EXPECT_EQ(at(7, 3), 0x4321);
    EXPECT_EQ(SW_BACKEND.vram_read(7 - 1024, 3 + 512), 0x4321);
}

TEST_F(VramTest, UploadsMarkDirtyRows) {
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    const uint16_t px[4] = {1, 2, 3, 4};
    SW_BACKEND.vram_transfer_in(5, 510, 2, 2, px);  // non-wrapping: rows 510, 511
    EXPECT_EQ(gpu_vram_dirty_row_count(), 2);
    SW_BACKEND.vram_transfer_in(5, 511, 1, 4, px);  // wrapping rows 511, 0, 1, 2
    EXPECT_EQ(gpu_vram_dirty_row_count(), 5);
}

TEST_F(VramTest, ScanOutWidensEachChannel) {
    at(0, 0) = 0x7FFF;
    at(1, 0) = 0x8000;
    at(2, 0) = rgb(1, 16, 31);
    at(3, 0) = rgb(31, 0, 0);
    uint32_t out[2][4] = {};
    EXPECT_EQ(SW_BACKEND.render_display(&out[0][0], 16, 0, 0, 4, 2), 8);
    EXPECT_EQ(out[0][0], 0xFFFFFFFFu);
    EXPECT_EQ(out[0][1], 0xFF000000u);
    EXPECT_EQ(out[0][2], 0xFF0884FFu);  // 1 -> 0x08, 16 -> 0x84, 31 -> 0xFF
    EXPECT_EQ(out[0][3], 0xFFFF0000u);
    EXPECT_EQ(SW_BACKEND.render_display(&out[0][0], 16, 0, 0, 0, 2), 0);
    // The display area wraps at the VRAM's right edge.
    at(1023, 5) = 0x7FFF;
    EXPECT_EQ(SW_BACKEND.render_display(&out[0][0], 16, 1023, 5, 2, 1), 2);
    EXPECT_EQ(out[0][0], 0xFFFFFFFFu);
}

TEST_F(VramTest, ScaleKeepsTheHiresBufferInStep) {
    sw_renderer_set_scale(7);
    EXPECT_EQ(sw_renderer_scale(), 4);
    sw_renderer_set_scale(0);
    EXPECT_EQ(sw_renderer_scale(), 1);
    EXPECT_EQ(g_sw.hr, nullptr);
    sw_renderer_set_scale(3);
    ASSERT_NE(g_sw.hr, nullptr);
    // A whole-VRAM upload rebuilds the hi-res buffer as 3 x 3 blocks.
    std::vector<uint16_t> img(1024 * 512);
    for (size_t i = 0; i < img.size(); i++) img[i] = uint16_t(i * 7919u);
    SW_BACKEND.vram_transfer_in(0, 0, 1024, 512, img.data());
    auto hr = [](int x, int y) { return g_sw.hr[size_t(y) * size_t(g_sw.hr_w) + size_t(x)]; };
    for (int y : {0, 1, 255, 511})
        for (int x : {0, 1, 700, 1023})
            for (int k = 0; k < 3; k++)
                for (int l = 0; l < 3; l++)
                    ASSERT_EQ(hr(3 * x + l, 3 * y + k), img[size_t(y) * 1024 + size_t(x)]);
    // Fills, single writes and copies keep blocks; the scan-out reads the blocks.
    SW_BACKEND.fill_rect(10, 10, 2, 1, 0x1111);
    SW_BACKEND.vram_write(20, 20, 0x2222);
    SW_BACKEND.copy_rect(20, 20, 30, 30, 1, 1);
    EXPECT_EQ(hr(3 * 11 + 2, 3 * 10 + 2), 0x1111);
    EXPECT_EQ(hr(3 * 20 + 1, 3 * 20 + 1), 0x2222);
    EXPECT_EQ(hr(3 * 30 + 2, 3 * 30), 0x2222);
    SW_BACKEND.fill_rect(1020, 511, 8, 2, 0x3333);  // wraps on both axes
    EXPECT_EQ(hr(3 * 1020, 3 * 511), 0x3333);
    EXPECT_EQ(hr(3 * 4 - 1, 3 * 511 + 2), 0x3333);
    EXPECT_EQ(hr(3 * 4, 3 * 511), img[511 * 1024 + 4]);
    EXPECT_EQ(hr(3 * 1023 + 2, 2), 0x3333);
    EXPECT_EQ(hr(3 * 1023 + 2, 3), img[1 * 1024 + 1023]);
    std::vector<uint32_t> out(9);
    EXPECT_EQ(SW_BACKEND.render_display_hires(out.data(), 12, 30, 30, 1, 1), 9);
    for (uint32_t p : out) EXPECT_EQ(p, out[0]);
}

TEST_F(VramTest, WideSurfacesAndTheirMargins) {
    SW_BACKEND.wide_configure(432, 24);
    SW_BACKEND.wide_set_target(0);
    ASSERT_NE(g_sw.wide_cur, nullptr);
    auto wide = [](int x, int y) { return g_sw.wide_cur[size_t(y) * 432 + size_t(x)]; };
    SW_BACKEND.wide_clear_margins(0, 0, 2, 0x1F, 3);
    EXPECT_EQ(wide(0, 0), 0x1F);
    EXPECT_EQ(wide(23, 1), 0x1F);
    EXPECT_EQ(wide(24, 0), 0);
    EXPECT_EQ(wide(407, 0), 0);
    EXPECT_EQ(wide(408, 0), 0x1F);
    EXPECT_EQ(wide(0, 2), 0);
    // A flat rectangle over the whole 4:3 picture fills the margins too; a smaller one does not.
    SW_BACKEND.draw_flat_rect(0, 10, 384, 1, 0x3E0);
    SW_BACKEND.draw_flat_rect(0, 11, 200, 1, 0x3E0);
    EXPECT_EQ(wide(0, 10), 0x3E0);
    EXPECT_EQ(wide(431, 10), 0x3E0);
    EXPECT_EQ(wide(23, 11), 0);
    EXPECT_EQ(wide(24, 11), 0x3E0);  // VRAM column 0 lands after the left margin
    // Lines and triangles land shifted by the margin too.
    SW_BACKEND.draw_line(0, 20, 0, 20, 0x7C00);
    EXPECT_EQ(wide(24, 20), 0x7C00);
    std::vector<uint32_t> out(432 * 512);
    EXPECT_EQ(SW_BACKEND.render_wide_display(out.data(), 432 * 4, 0, 20, 1), 432);
    EXPECT_EQ(out[24], 0xFF0000FFu);  // blue 31
    EXPECT_EQ(SW_BACKEND.wide_dump_full(out.data(), int32_t(out.size()), 0, 0, 0), 432 * 512);
    EXPECT_EQ(SW_BACKEND.wide_dump_full(out.data(), 100, 0, 0, 0), 0);
    // Offset 0: no margins to clear.
    SW_BACKEND.wide_configure(432, 0);
    SW_BACKEND.wide_clear_margins(0, 30, 1, 0x1F, 3);
    EXPECT_EQ(wide(0, 30), 0);
    // Four display bases get surfaces; the fifth gets none.
    for (int b = 1; b < 4; b++) EXPECT_NE(wide_surf_for(b * 320), nullptr);
    EXPECT_EQ(wide_surf_for(4 * 320), nullptr);
    EXPECT_EQ(SW_BACKEND.render_wide_display(out.data(), 432 * 4, 4 * 320, 0, 1), 0);
    SW_BACKEND.wide_configure(0, 0);
    EXPECT_EQ(g_sw.wide_cur, nullptr);
}

int backdrop_yes() { return 1; }

TEST_F(VramTest, BackdropPrimitivesStretchAcrossTheWideSurface) {
    SW_BACKEND.wide_configure(432, 24);  // inner 384: factor 1.125 about column 192
    SW_BACKEND.wide_set_target(0);
    ASSERT_NE(g_sw.wide_cur, nullptr);
    auto wide_row = [](int y) {
        std::pair<int, int> e{-1, -1};
        for (int x = 0; x < 432; x++)
            if (g_sw.wide_cur[size_t(y) * 432 + size_t(x)]) {
                if (e.first < 0) e.first = x;
                e.second = x;
            }
        return e;
    };
    SW_BACKEND.draw_flat_rect(0, 0, 100, 1, 0x1F);
    EXPECT_EQ(wide_row(0), std::make_pair(24, 123));  // not backdrop: shifted by the margin
    sw_set_backdrop_test(backdrop_yes);
    SW_BACKEND.draw_flat_rect(0, 1, 100, 1, 0x1F);
    EXPECT_EQ(wide_row(1), std::make_pair(0, 112));  // -24 to 88.5 rounded away: 89
    for (int u = 0; u < 8; u++) at(u, 256) = uint16_t(u + 1);
    SW_BACKEND.draw_textured_rect(192, 2, 8, 1, 0, 0, 0, 0, (2 << 7) | 16);  // page (0, 256)
    EXPECT_EQ(wide_row(2), std::make_pair(216, 224));  // 9 columns carry the 8 texels
    EXPECT_EQ(g_sw.wide_cur[2 * 432 + 216], 1);
    EXPECT_EQ(g_sw.wide_cur[2 * 432 + 224], 8);
    sw_set_backdrop_test(nullptr);
    SW_BACKEND.draw_flat_triangle(0, 10, 100, 10, 0, 20, 0x1F);
    EXPECT_EQ(wide_row(10), std::make_pair(24, 123));
    sw_set_backdrop_test(backdrop_yes);
    g_ws_bd_stretch_on = 0;  // switched off by the debug command
    SW_BACKEND.draw_flat_triangle(0, 30, 100, 30, 0, 40, 0x1F);
    EXPECT_EQ(wide_row(30), std::make_pair(24, 123));
    g_ws_bd_stretch_on = 1;
    SW_BACKEND.draw_flat_triangle(0, 40, 100, 40, 0, 50, 0x1F);
    EXPECT_EQ(wide_row(40), std::make_pair(0, 112));
}

TEST_F(VramTest, HiresCopiesFollowTheMaskRulesBlockByBlock) {
    sw_renderer_set_scale(2);
    SW_BACKEND.vram_write(0, 0, 5);
    SW_BACKEND.vram_write(1, 0, 6);
    SW_BACKEND.vram_write(101, 0, 0x8000);
    sw_set_mask_bits(1, 1);
    SW_BACKEND.copy_rect(0, 0, 100, 0, 2, 1);
    auto hr = [](int x, int y) { return g_sw.hr[size_t(y) * size_t(g_sw.hr_w) + size_t(x)]; };
    EXPECT_EQ(hr(200, 0), 5 | 0x8000);
    EXPECT_EQ(hr(201, 1), 5 | 0x8000);
    EXPECT_EQ(hr(202, 0), 0x8000);  // the marked destination keeps its block
    EXPECT_EQ(hr(203, 1), 0x8000);
    // Source and destination wrapping at the right edge carry their blocks along.
    sw_set_mask_bits(0, 0);
    SW_BACKEND.vram_write(1023, 5, 7);
    SW_BACKEND.vram_write(0, 5, 8);
    SW_BACKEND.copy_rect(1023, 5, 1023, 9, 2, 1);
    EXPECT_EQ(hr(2047, 19), 7);
    EXPECT_EQ(hr(2046, 18), 7);
    EXPECT_EQ(hr(0, 18), 8);
    EXPECT_EQ(hr(1, 19), 8);
}

}  // namespace
}  // namespace sw_test
