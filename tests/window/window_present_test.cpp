// The software presentation in a real window on the X server: what the window shows and what
// a screenshot writes are the renderer's frame, scaled, byte for byte.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdio>
#include <string>

#include "host/bios_disc.h"
#include "host/frontend.h"
#include "host/input/osd.h"
#include "host/pacing.h"
#include "host/present_services.h"
#include "host/startup_config.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "tests/support/temp_dir.h"
#include "tests/window/display_setup.h"
#include "tests/window/x11_util.h"

namespace {

using window_test::Image;

// A 320 x 240 display from VRAM (0, 0), a few fills and a transferred gradient.
void draw_scene() {
    using window_test::fill;
    // The display is powered on first and the overlapping fills follow in order: the first covers
    // the whole 320 x 240 area, so each later one lies on top of it. Both the window and the
    // expected picture are taken from this one scene.
    window_test::power_on_display();
    fill(0x203040, 0, 0, 320, 240);
    fill(0x0000FF, 16, 16, 64, 48);
    fill(0x00FF00, 96, 32, 80, 96);
    fill(0xFF0000, 200, 120, 96, 100);
    // A 64 x 32 gradient through a CPU-to-VRAM transfer: every 15-bit colour step shows.
    gpu_write_gp0(0xA0000000u);
    // The destination, then the size, each with the vertical value in the high half: x 20, y 180,
    // then 64 wide and 32 high.
    gpu_write_gp0(uint32_t(180) << 16 | 20u);
    gpu_write_gp0(uint32_t(32) << 16 | 64u);
    // Each word carries two 16-bit pixels, so 2048 pixels take 1024 words. The count must match
    // the size sent above, or the GPU would still be waiting for pixels and take the next commands
    // as picture data.
    for (int i = 0; i < 64 * 32; i += 2) {
        // Red steps with every pixel, green every 32 pixels and blue by three per pixel, each
        // wrapping at 32. Pixel 33 gives 1, 1 and 99 & 31 = 3, packed as 0x0C21.
        auto px = [](int k) { return uint32_t((k & 31) | ((k >> 5) & 31) << 5 | ((k * 3) & 31) << 10); };
        gpu_write_gp0(px(i) | px(i + 1) << 16);
    }
}

// The renderer's frame scaled by whole factors into a black w x h output.
Image expected_frame(int w, int h, int scale) {
    // The expectation is read from the GPU at the time of the call, so the scene must not change
    // between this call and the picture it is compared with.
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    Image img;
    img.w = w;
    img.h = h;
    img.rgb.assign(size_t(w) * h * 3, 0);
    // Centres the picture and leaves the rest black. The scaled picture must fit in w x h, since
    // negative offsets would index outside the buffer. At 640 x 480 and scale 2 the 320 x 240
    // picture fits exactly and both offsets are 0.
    const int ox = (w - info.width * scale) / 2, oy = (h - info.height * scale) / 2;
    for (int y = 0; y < info.height * scale; ++y)
        for (int x = 0; x < info.width * scale; ++x) {
            // Whole-number division repeats each source pixel scale times both ways: at scale 2,
            // output columns 42 and 43 both read source column 21.
            const uint32_t p = gpu_display_pixel_argb(&info, x / scale, y / scale);
            uint8_t* o = &img.rgb[(size_t(y + oy) * w + x + ox) * 3];
            o[0] = uint8_t(p >> 16);
            o[1] = uint8_t(p >> 8);
            o[2] = uint8_t(p);
        }
    return img;
}

// Gives the index of a pixel, not of a byte: a mismatch at byte 7 is pixel 2. Equal pictures give
// size_t(-1); if one is merely longer, the result is the first pixel past the shorter one.
// Dimensions are not compared, so callers check width and height themselves.
size_t first_difference(const Image& a, const Image& b) {
    for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); ++i)
        if (a.rgb[i] != b.rgb[i]) return i / 3;
    return a.rgb.size() == b.rgb.size() ? size_t(-1) : std::min(a.rgb.size(), b.rgb.size()) / 3;
}

// One window and one GPU state serve the whole suite. A test that changes them must put them back,
// as the message test does by resetting the messages and the blank test by turning the display on
// again.
class WindowPresent : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The settings come before the window is created, so that creation sees them. SDL's dummy
        // audio driver lets the suite run without a sound device.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        g_headless = false;
        g_video_win_w = 640;
        g_video_win_w_explicit = true;
        g_video_scale = 1;
        g_video_aa = false;
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        g_fullscreen = 0;
        draw_scene();
        // Standard output is captured only around the creation, because the cadence line is
        // printed there; it is kept for the test that checks it.
        testing::internal::CaptureStdout();
        kv::host::frontend_create("kv window present test", "");
        cadence_line_ = testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() { kv::host::frontend_quit_sdl(); }

    // Presents until the window is mapped and shows the frame.
    static void present_a_few() {
        // Five presents with 20 ms pauses give the X server at least 100 ms to map and draw the
        // window, and pumping events lets SDL handle what the server sends meanwhile.
        for (int i = 0; i < 5; ++i) {
            SDL_PumpEvents();
            kv::host::present_frame();
            SDL_Delay(20);
        }
    }
    static inline std::string cadence_line_;
};

TEST_F(WindowPresent, WindowAndCadenceReport) {
    ASSERT_NE(sdl_window, nullptr);
    int w = 0, h = 0;
    SDL_GetWindowSize(sdl_window, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_NE(cadence_line_.find("kelvaroth: present cadence: "), std::string::npos) << cadence_line_;
    EXPECT_EQ(g_logical_w, 640);
}

TEST_F(WindowPresent, ScreenshotEqualsTheRenderersFrameByteForByte) {
    present_a_few();
    TempDir dir;
    const std::string path = (dir / "shot.png").string();
    // The counter is read before the request, so a finished screenshot shows as exactly one more,
    // whatever earlier tests added.
    const uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    kv::host::present_frame();
    ASSERT_EQ(present_shot_seq(), seq + 1) << "the present completed the request";
    ASSERT_EQ(present_shot_ok(), 1);
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load(path.c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    // The pixels are copied out before stb_image's buffer is freed. Asking the loader for 3
    // channels gives packed RGB, the layout of Image.
    Image shot{w, h, std::vector<uint8_t>(px, px + size_t(w) * h * 3)};
    stbi_image_free(px);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    const Image want = expected_frame(640, 480, 2);
    EXPECT_EQ(first_difference(shot, want), size_t(-1)) << "first differing pixel";
    // The CPU scan-out behind it is the display area itself.
    int ow = 0, oh = 0;
    const uint32_t* out = kv::host::frontend_last_output(&ow, &oh);
    ASSERT_EQ(ow, 320);
    ASSERT_EQ(oh, 240);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // Pixel (21, 181) lies one column and one row inside the gradient, so it is transferred pixel
    // 65, with red 1, green 2 and blue 3. A shifted or swapped scan-out would be likely to show
    // here.
    EXPECT_EQ(out[181 * 320 + 21], gpu_display_pixel_argb(&info, 21, 181));
}

TEST_F(WindowPresent, TheXWindowShowsTheFrame) {
    present_a_few();
    const unsigned long xid = window_test::x11_window_of(sdl_window);
    ASSERT_NE(xid, 0ul) << "not an X11 window";
    char id[32];
    std::snprintf(id, sizeof id, "-id 0x%lx", xid);
    Image cap;
    std::string why;
    ASSERT_TRUE(window_test::capture_window(id, cap, &why)) << why;
    ASSERT_EQ(cap.w, 640);
    ASSERT_EQ(cap.h, 480);
    EXPECT_EQ(first_difference(cap, expected_frame(640, 480, 2)), size_t(-1)) << "first differing pixel";
}

// A message is drawn over the frame's top-left corner and nowhere else, and leaves with
// the message.
TEST_F(WindowPresent, OnScreenMessageIsDrawnOverTheFrame) {
    const unsigned long xid = window_test::x11_window_of(sdl_window);
    ASSERT_NE(xid, 0ul) << "not an X11 window";
    char id[32];
    std::snprintf(id, sizeof id, "-id 0x%lx", xid);
    // Built from the GPU's display alone, so it holds no message and serves both comparisons
    // below.
    const Image want = expected_frame(640, 480, 2);
    host_osd_push("Saved to slot 1", 60000);
    const uint32_t* px = nullptr;
    int mw = 0, mh = 0;
    // The message's own image gives the size of the box in which differences are allowed.
    ASSERT_EQ(host_osd_image(&px, &mw, &mh), 1);
    present_a_few();
    Image cap;
    std::string why;
    ASSERT_TRUE(window_test::capture_window(id, cap, &why)) << why;
    // The reset follows the first capture, which needs the message on screen, and precedes the
    // second, which needs it gone.
    host_osd_reset();
    ASSERT_EQ(cap.w, 640);
    ASSERT_EQ(cap.h, 480);
    size_t inside = 0, outside = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const size_t i = (size_t(y) * 640 + x) * 3;
            const bool differs = cap.rgb[i] != want.rgb[i] || cap.rgb[i + 1] != want.rgb[i + 1] || cap.rgb[i + 2] != want.rgb[i + 2];
            // The box starts 8 pixels from the left and top edges. Its far edges are exclusive: a
            // 100 pixel wide message covers columns 8 to 107.
            const bool in_box = x >= 8 && x < 8 + mw && y >= 8 && y < 8 + mh;
            (in_box ? inside : outside) += differs;
        }
    // More than an eighth of the box must differ from the plain frame: for a 160 x 16 box, more
    // than 320 pixels. Outside it a single changed pixel fails the test.
    EXPECT_GT(inside, size_t(mw) * mh / 8) << "the message's box shows the message";
    EXPECT_EQ(outside, 0u);
    present_a_few();
    ASSERT_TRUE(window_test::capture_window(id, cap, &why)) << why;
    EXPECT_EQ(first_difference(cap, want), size_t(-1)) << "the message is gone";
}

TEST_F(WindowPresent, ScreenshotToAnUnwritablePathFailsAndTheRunGoesOn) {
    const uint32_t seq = present_shot_seq();
    // The request is accepted even for this path; the failure comes out only when the next present
    // tries to write the file.
    ASSERT_EQ(present_shot_request("/nonexistent-folder/shot.png"), 1);
    testing::internal::CaptureStderr();
    kv::host::present_frame();
    const std::string err = testing::internal::GetCapturedStderr();
    // The counter moves on after a failure too, so it tells only that the request was handled.
    // Success has to be read from present_shot_ok.
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 0);
    EXPECT_NE(err.find("/nonexistent-folder/shot.png"), std::string::npos) << err;
    kv::host::present_frame();  // and presenting goes on
}

TEST_F(WindowPresent, DisabledDisplayIsShownBlackOnce) {
    gpu_write_gp1(0x03000001u);  // display off
    // Earlier tests have already presented, so the record is looked up relative to the total at
    // this point and not by a fixed index.
    const uint64_t before = present_ring_total();
    kv::host::present_frame();
    kv::host::present_frame();
    PresentRecord r{};
    ASSERT_EQ(present_ring_get(before + 1, &r), 1);
    EXPECT_EQ(r.kind, PRESENT_BLANK);
    EXPECT_TRUE(s_disabled_frame_presented);
    // A screenshot request while blank waits for the next picture.
    TempDir dir;
    const std::string path = (dir / "later.png").string();
    const uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    kv::host::present_frame();
    // The counter has not moved, so the request is still pending. Turning the display on lets the
    // next present complete it, and also leaves the shared window showing a picture again.
    EXPECT_EQ(present_shot_seq(), seq);
    gpu_write_gp1(0x03000000u);
    kv::host::present_frame();
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_FALSE(s_disabled_frame_presented);
}

}  // namespace
