// The Vulkan back-end's wide surfaces against the software renderer's, their lifetime rules,
// the backdrop stretch and the wide present; and a lost device, after which the CPU copy of
// VRAM serves on and everything is released.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/software/sw_renderer.h"
#include "tests/render_vk/vk_fixture.h"
#include "tests/support/render/render_scene.h"

namespace vk_test {
namespace {

using kv_test::render::rgb;
using WideTest = VkTest;

const GpuBackendOps& B() { return *vk_backend_get(); }

constexpr int kW = 432, kOff = 24;  // the 4:3 picture is 384 wide

// Rows of a surface as read back, each channel cut to its 5 bits (the software renderer
// widens them, Vulkan shows them as drawn); empty when the read gives nothing.
std::vector<uint32_t> wide_rows(const GpuBackendOps& b, int key, int y, int h) {
    std::vector<uint32_t> px(size_t(kW) * size_t(h), 0);
    if (b.render_wide_display(px.data(), kW * 4, key, y, h) != kW * h) return {};
    for (uint32_t& p : px) p &= 0xF8F8F8;
    return px;
}

uint32_t rgb8(int r, int g, int b) { return uint32_t(r << 3) << 16 | uint32_t(g << 3) << 8 | uint32_t(b << 3); }

// A native-wide frame: a backdrop clear, a triangle reaching into the left margin, a
// rectangle over the whole 4:3 width, one a pixel narrower, and a sprite past the right edge.
void wide_scene(const GpuBackendOps& b, uint16_t*) {
    std::vector<uint16_t> tex(64 * 16);
    for (size_t i = 0; i < tex.size(); i++) tex[i] = uint16_t(rgb(int(i % 31), 20, 9));
    b.vram_transfer_in(640, 0, 64, 16, tex.data());
    b.set_draw_area(0, 0, 383, 239);
    b.wide_configure(kW, kOff);
    b.wide_set_target(0);
    b.fill_rect(0, 0, 384, 240, rgb(2, 3, 4));  // a fill of the frame buffer clears its surface too
    b.wide_clear(0, 0, 240, rgb(2, 3, 4));
    b.draw_flat_triangle(-20, 10, 60, 10, -20, 60, rgb(31, 0, 0));
    b.draw_flat_rect(0, 200, 384, 20, rgb(0, 0, 31));
    b.draw_flat_rect(1, 180, 383, 10, rgb(0, 31, 0));
    b.draw_textured_rect(360, 120, 40, 16, 0, 0, 0, 0, 10 | (2 << 7));
}

TEST_F(WideTest, TheFrameMatchesTheSoftwareRenderersSurface) {
    Vram sw(size_t(1024) * 512, 0), vk(size_t(1024) * 512, 0);
    SW_BACKEND.set_scale(1);
    SW_BACKEND.init(sw.data());
    wide_scene(SW_BACKEND, sw.data());
    vk_bind(vk.data());
    wide_scene(B(), vk.data());
    const std::vector<uint32_t> a = wide_rows(SW_BACKEND, 0, 0, 240), b = wide_rows(B(), 0, 0, 240);
    ASSERT_EQ(a.size(), size_t(kW) * 240);
    ASSERT_EQ(b.size(), a.size());
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at " << first % kW << "," << first / kW;
    auto at = [&](int x, int y) { return b[size_t(y) * kW + size_t(x)]; };
    EXPECT_EQ(at(10, 20), rgb8(31, 0, 0)) << "the triangle in the left margin";
    EXPECT_EQ(at(10, 100), rgb8(2, 3, 4)) << "the cleared margin";
    EXPECT_EQ(at(0, 210), rgb8(0, 0, 31)) << "a full-width rectangle covers the surface";
    EXPECT_EQ(at(kW - 1, 210), rgb8(0, 0, 31));
    EXPECT_EQ(at(5, 185), rgb8(2, 3, 4)) << "one a pixel narrower is only mirrored";
    EXPECT_EQ(at(kOff + 1, 185), rgb8(0, 31, 0));
    EXPECT_NE(at(kOff + 390, 125), rgb8(2, 3, 4)) << "the sprite past the 4:3 edge";
    // The 4:3 picture is the VRAM picture (what the VRAM pass clipped stays in the margins).
    EXPECT_EQ(B().vram_read(0, 20), rgb(31, 0, 0));
    SW_BACKEND.wide_configure(0, 0);
    B().wide_configure(0, 0);
}

TEST_F(WideTest, SurfacesLiveUntilTheWidthChangesAndFourAtMost) {
    Vram v(size_t(1024) * 512, 0);
    vk_bind(v.data());
    B().wide_configure(kW, kOff);
    for (int key : {0, 256, 512, 768}) B().wide_clear(key, 0, 512, rgb(1, 1, 1));
    B().wide_clear(320, 0, 512, rgb(1, 1, 1));  // a fifth frame buffer: no surface
    std::vector<uint32_t> px(kW, 0xABCD);
    EXPECT_EQ(B().render_wide_display(px.data(), kW * 4, 320, 0, 1), 0);
    EXPECT_EQ(px[0], 0xABCDu) << "nothing written";
    EXPECT_EQ(vk_renderer_present_wide(320, 0, 240, 0), 0);
    EXPECT_EQ(vk_renderer_present_wide(256, 0, 240, 0), 1);

    // Margins: flags 3 clears both in one call, the 4:3 part stays. Without fast mode the
    // read shows the surface as drawn (no centre copy from VRAM).
    vk_renderer_set_wide_fast(0);
    B().wide_clear_margins(0, 10, 1, rgb(31, 0, 0), 3);
    std::vector<uint32_t> row = wide_rows(B(), 0, 10, 1);
    ASSERT_EQ(row.size(), size_t(kW));
    EXPECT_EQ(row[0], rgb8(31, 0, 0));
    EXPECT_EQ(row[kW - 1], rgb8(31, 0, 0));
    EXPECT_EQ(row[kOff + 10], rgb8(1, 1, 1));
    vk_renderer_set_wide_fast(1);
    row = wide_rows(B(), 0, 10, 1);
    ASSERT_EQ(row.size(), size_t(kW));
    EXPECT_EQ(row[kOff + 10], 0u) << "fast mode: the centre is the VRAM picture";
    vk_renderer_set_wide_fast(0);
    // A new margin alone keeps the surfaces; with margin 0 margins are not cleared.
    B().wide_configure(kW, 0);
    B().wide_clear_margins(0, 10, 1, rgb(0, 31, 0), 3);
    row = wide_rows(B(), 0, 10, 1);
    ASSERT_EQ(row.size(), size_t(kW));
    EXPECT_EQ(row[0], rgb8(31, 0, 0));
    // A new width drops them all (after the GPU is done with them).
    B().wide_configure(kW + 8, kOff);
    EXPECT_EQ(B().render_wide_display(px.data(), kW * 4, 0, 0, 1), 0);
    B().wide_configure(0, 0);
    EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 0);
    vk_renderer_set_wide_fast(1);
}

// Double-buffered games draw alternately into two frame buffers; each keeps its own surface.
TEST_F(WideTest, EachFrameBufferKeepsItsOwnSurface) {
    Vram v(size_t(1024) * 512, 0);
    vk_bind(v.data());
    B().wide_configure(kW, kOff);
    const int keys[2] = {0, 512};
    const uint32_t colours[2] = {rgb(31, 0, 0), rgb(0, 0, 31)};
    for (int i = 0; i < 2; i++) {
        B().set_draw_area(keys[i], 0, keys[i] + 383, 239);
        B().wide_set_target(keys[i]);
        B().draw_flat_triangle(keys[i] - 20, 0, keys[i] + 10, 0, keys[i] - 20, 30, colours[i]);
    }
    B().wide_disable_target();
    for (int i = 0; i < 2; i++) {
        const std::vector<uint32_t> row = wide_rows(B(), keys[i], 5, 1);
        ASSERT_EQ(row.size(), size_t(kW));
        EXPECT_EQ(row[5], colours[i] == rgb(31, 0, 0) ? rgb8(31, 0, 0) : rgb8(0, 0, 31)) << keys[i];
    }
    B().wide_configure(0, 0);
}

// A backdrop (outside the phase rule, untagged, within the 4:3 range) is stretched by
// 432 / 384 about the picture's centre, so it reaches into the margins.
TEST_F(WideTest, BackdropsAreStretchedIntoTheMargins) {
    Vram v(size_t(1024) * 512, 0);
    vk_bind(v.data());
    std::vector<uint16_t> tex(64 * 16, rgb(9, 19, 29));
    B().vram_transfer_in(640, 0, 64, 16, tex.data());
    B().set_draw_area(0, 0, 383, 239);
    B().wide_configure(kW, kOff);
    B().wide_set_target(0);
    const int phase = g_ws_bd_phase_mode;
    for (int mode : {1, 0}) {
        g_ws_bd_phase_mode = mode;
        B().draw_textured_rect(0, 40 + mode * 20, 64, 8, 0, 0, 0, 0, 10 | (2 << 7));
    }
    g_ws_bd_phase_mode = phase;
    const std::vector<uint32_t> rows = wide_rows(B(), 0, 40, 30);
    ASSERT_EQ(rows.size(), size_t(kW) * 30);
    // x 0 maps to (0 - 192) * 1.125 + 192 = -24, the surface's left edge.
    EXPECT_EQ(rows[size_t(4) * kW + 2], rgb8(9, 19, 29)) << "stretched";
    EXPECT_EQ(rows[size_t(24) * kW + 2], 0u) << "the tagged-rule primitive is not";
    B().wide_configure(0, 0);
}

TEST(VkWideBox, TheFourByThreePartKeepsItsShape) {
    struct Case {
        int W, H, w, off, box[4];
    } cases[] = {
        {1920, 1080, 427, 53, {2, 0, 1915, 1080}},
        {1280, 720, 427, 53, {1, 0, 1277, 720}},
        {1000, 1000, 320, 0, {0, 125, 1000, 750}},
        {640, 480, 100, 60, {0, 0, 640, 480}},  // margins wider than the surface: its whole width
    };
    for (const Case& c : cases) {
        int box[4];
        vk_wide_box(c.W, c.H, c.w, c.off, box);
        EXPECT_EQ(std::vector<int>(box, box + 4), std::vector<int>(c.box, c.box + 4)) << c.W << "x" << c.H;
    }
}

// A lost device stops the drawing, says so once, and leaves the CPU copy of VRAM as it last
// was; reads and writes go on from it, and the release is complete (the layer reports leaks).
TEST_F(WideTest, ALostDeviceKeepsTheCpuCopyAndReleasesEverything) {
    Vram v(size_t(1024) * 512, 0);
    vk_bind(v.data());
    std::vector<uint16_t> px(16 * 16, rgb(5, 6, 7));
    B().vram_transfer_in(100, 100, 16, 16, px.data());
    B().wide_configure(kW, kOff);
    B().wide_clear(0, 0, 240, rgb(1, 2, 3));
    B().draw_flat_rect(0, 0, 8, 8, rgb(31, 0, 0));
    EXPECT_EQ(B().vram_read(1, 1), rgb(31, 0, 0));
    testing::internal::CaptureStderr();
    vk_renderer_lose_device_after(1);
    B().draw_flat_rect(20, 20, 8, 8, rgb(0, 31, 0));
    vk_renderer_sync_cpu();
    vk_renderer_sync_cpu();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvaroth: vulkan: device lost (vkQueueSubmit)"), std::string::npos) << err;
    EXPECT_EQ(err.find("device lost", err.find("device lost") + 1), std::string::npos) << "said once";
    EXPECT_EQ(vk_renderer_device_lost(), 1);
    EXPECT_EQ(vk_renderer_ready(), 0);
    EXPECT_EQ(B().vram_read(1, 1), rgb(31, 0, 0));
    EXPECT_EQ(B().vram_read(101, 101), rgb(5, 6, 7));
    B().vram_write(300, 300, rgb(1, 1, 1));
    EXPECT_EQ(B().vram_read(300, 300), rgb(1, 1, 1));
    B().draw_flat_rect(40, 40, 8, 8, rgb(0, 0, 31));  // dropped, and no crash
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0), 0);
    std::vector<uint32_t> row(kW, 0);
    EXPECT_EQ(B().render_wide_display(row.data(), kW * 4, 0, 0, 1), 0);
    vk_stop();
    EXPECT_EQ(vk_renderer_device_lost(), 0);
    ASSERT_TRUE(vk_start(1));
    vk_bind(v.data());
    EXPECT_EQ(B().vram_read(101, 101), rgb(5, 6, 7)) << "a new context takes the kept VRAM";
}

}  // namespace
}  // namespace vk_test
