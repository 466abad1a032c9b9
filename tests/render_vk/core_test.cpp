// The Vulkan back-end's device, ownership and presentation, each checked against the rule it
// keeps; every case also runs with no validation message (leaked objects included, which the
// layer reports when the device goes).
#include <SDL.h>

#include <cstring>
#include <string>

#include "tests/render_vk/vk_fixture.h"
#include "tests/support/render/render_scene.h"

namespace vk_test {
namespace {

using kv_test::render::rgb;
using CoreTest = VkTest;

const GpuBackendOps& B() { return *vk_backend_get(); }

TEST_F(CoreTest, FillDrawAndReadBack) {
    Vram v(size_t(1024) * 512, 0x1234);
    vk_bind(v.data());
    B().fill_rect(10, 10, 4, 4, rgb(31, 0, 0));
    B().draw_flat_rect(100, 100, 8, 8, rgb(0, 31, 0));
    EXPECT_EQ(B().vram_read(11, 11), rgb(31, 0, 0));
    EXPECT_EQ(B().vram_read(103, 103), rgb(0, 31, 0));
    EXPECT_EQ(B().vram_read(108, 103), 0x1234);
    EXPECT_EQ(B().vram_read(500, 500), 0x1234);
    // Set-mask drawing reads back with bit 15.
    B().set_mask_bits(1, 0);
    B().draw_flat_rect(200, 200, 2, 2, rgb(1, 2, 3));
    EXPECT_EQ(B().vram_read(200, 200), rgb(1, 2, 3) | 0x8000);
}

// A staging failure keeps the CPU writes queued: they reach the GPU at the next flush instead
// of being lost under the GPU's older copy.
TEST_F(CoreTest, UploadsSurviveAStagingFailure) {
    Vram v(size_t(1024) * 512, 0);
    vk_bind(v.data());
    std::vector<uint16_t> px(32 * 8, rgb(7, 8, 9));
    B().vram_transfer_in(300, 40, 32, 8, px.data());
    vk_renderer_fail_staging(1);
    B().draw_flat_rect(0, 0, 4, 4, rgb(31, 31, 31));  // flushes the uploads first; that fails
    B().vram_write(400, 40, rgb(3, 3, 3));
    EXPECT_EQ(B().vram_read(301, 41), rgb(7, 8, 9));
    EXPECT_EQ(B().vram_read(400, 40), rgb(3, 3, 3));
    EXPECT_EQ(B().vram_read(1, 1), rgb(31, 31, 31));
}

TEST_F(CoreTest, OneQueueSubmitPerFrame) {
    Vram v(size_t(1024) * 512, 0);
    vk_bind(v.data());
    vk_renderer_present_blank();  // closes the record of the binding's upload
    std::vector<uint16_t> px(64 * 64, rgb(1, 2, 3));
    B().vram_transfer_in(640, 0, 64, 64, px.data());
    B().draw_flat_rect(0, 0, 320, 240, rgb(4, 5, 6));
    B().set_semi_transparency(1, 1);
    B().draw_textured_rect(10, 10, 64, 64, 0, 0, 0, 0, 10 | (2 << 7));
    B().draw_gouraud_triangle(0, 0, 1, 100, 0, 2, 0, 100, 3);
    B().copy_rect(0, 0, 400, 0, 32, 32);
    B().draw_line(0, 0, 100, 50, rgb(9, 9, 9));
    ASSERT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0), 1);
    EXPECT_EQ(perf_last("submit"), 1);
    EXPECT_EQ(perf_last("upload"), 1);
    EXPECT_EQ(perf_last("copy"), 1);
    EXPECT_GE(perf_last("geo"), 2);
    EXPECT_EQ(perf_last("tex"), 2);  // semi-transparent textured triangles draw one by one
    ASSERT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 1), 1);
    EXPECT_EQ(perf_last("submit"), 0);  // nothing drawn: only the frame's own buffer
}

TEST_F(CoreTest, OutOfDateSwapchainIsRecreatedAndTheFrameDropped) {
    char before[1024], after[1024];
    int w = 0, h = 0, made = 0, made2 = 0;
    vk_renderer_present_blank();
    vk_perf_json(before, sizeof before, 1);
    vk_renderer_swapchain_info(&w, &h, &made);
    vk_renderer_force_out_of_date();
    vk_renderer_present_blank();
    vk_perf_json(after, sizeof after, 1);
    vk_renderer_swapchain_info(&w, &h, &made2);
    EXPECT_EQ(made2, made + 1);
    EXPECT_STREQ(before, after) << "a dropped frame closes no record";
    vk_renderer_present_blank();
    vk_perf_json(after, sizeof after, 1);
    EXPECT_STRNE(before, after);

    // A resized window: the swapchain follows the new size within a few frames.
    SDL_SetWindowSize(window(), 800, 500);
    SDL_PumpEvents();
    int nw = 0, nh = 0;
    for (int i = 0; i < 4 && !(nw == 800 && nh == 500); i++) {
        SDL_PumpEvents();
        SDL_Delay(20);
        if (i == 2) vk_renderer_force_out_of_date();  // a driver that reports it only as suboptimal
        vk_renderer_present_blank();
        vk_renderer_swapchain_info(&nw, &nh, nullptr);
    }
    EXPECT_EQ(nw, 800);
    EXPECT_EQ(nh, 500);
    SDL_SetWindowSize(window(), 640, 480);
    vk_renderer_force_out_of_date();
    vk_renderer_present_blank();
}

TEST_F(CoreTest, CpuFramesAndOverlaysPresent) {
    std::vector<uint32_t> px(320 * 224, 0xFF00FF00u);
    vk_renderer_present_cpu(px.data(), 320, 224, 0);
    vk_renderer_present_cpu(px.data(), 256, 240, 1);  // a new size remakes the image
    vk_renderer_present_cpu(nullptr, 0, 0, 0);       // invalid input: a black frame
    static std::vector<uint32_t> osd(2000 * 40, 0xFFFFFFFFu);
    static int done = 0;
    VkPresentHooks hooks{};
    hooks.osd_image = [](int* w, int* h) -> const uint32_t* {
        *w = 2000;  // wider than the window: cut at its edge
        *h = 40;
        return osd.data();
    };
    hooks.osd_present_done = [] { done++; };
    vk_renderer_set_present_hooks(&hooks);
    vk_renderer_present_blank();
    vk_renderer_set_present_hooks(nullptr);
    EXPECT_EQ(done, 1);
}

TEST(VkAspectBox, CentredFourByThree) {
    struct Case {
        int W, H, box[4];
    } cases[] = {
        {1920, 1080, {240, 0, 1440, 1080}},
        {1000, 1000, {0, 125, 1000, 750}},
        {640, 480, {0, 0, 640, 480}},
        {1, 1, {0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        int box[4];
        vk_aspect_box(c.W, c.H, box);
        EXPECT_EQ(std::vector<int>(box, box + 4), std::vector<int>(c.box, c.box + 4)) << c.W << "x" << c.H;
    }
}

TEST_F(CoreTest, PerfJsonBounds) {
    char buf[4096];
    EXPECT_EQ(vk_perf_json(buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "[]");
    for (int i = 0; i < 4; i++) vk_renderer_present_blank();
    const int n = vk_perf_json(buf, sizeof buf, 3);
    EXPECT_EQ(size_t(n), std::strlen(buf));
    EXPECT_EQ(buf[0], '[');
    EXPECT_EQ(buf[n - 1], ']');
    // Short buffer: no record is started within 256 bytes of the end.
    char small[300];
    const int m = vk_perf_json(small, sizeof small, 3);
    EXPECT_EQ(std::string(small, size_t(m)).find("},{"), std::string::npos);
}

// Shutdown releases everything (the layer reports leaks at device destruction), a second one
// does nothing, and a new context starts from nothing at another scale.
TEST_F(CoreTest, ShutdownAndRestartAtScale2) {
    vk_stop();
    vk_renderer_shutdown();
    ASSERT_TRUE(vk_start(2));
    EXPECT_EQ(B().scale(), 2);
    Vram v(size_t(1024) * 512, 0);
    vk_bind(v.data());
    B().draw_flat_rect(5, 5, 3, 3, rgb(9, 10, 11));
    EXPECT_EQ(B().vram_read(6, 6), rgb(9, 10, 11));
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 1), 1);
    vk_stop();
    ASSERT_TRUE(vk_start(1));
}

}  // namespace
}  // namespace vk_test
