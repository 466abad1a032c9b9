// The video settings reach the renderer at bring-up: each setting changes the back-end's state
// or the scanned-out picture.
#include <gtest/gtest.h>

#include <cstdint>

#include "config/switches.h"
#include "host/session.h"
#include "host/startup_config.h"
#include "render/opengl/gl_renderer.h"
#include "render/software/sw_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/pgxp.h"

namespace {

class VideoSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // The software renderer is registered and selected before the drawing commands, so it is
        // the one that receives the fill.
        gr_register_backend(0, &SW_BACKEND);
        gr_set_backend(0);
        gpu_init();
        // A 320 x 240 15-bit display from VRAM (0, 0) holding one mid-grey fill.
        for (uint32_t w : {0x00000000u, 0x08000001u, 0x05000000u, 0x06000000u | (0xC60u << 12) | 0x260u,
                           0x07000000u | (256u << 10) | 16u, 0x03000000u})
            gpu_write_gp1(w);
        // A fill takes three words: the command with its colour, the position, and the size with
        // height in the upper half.
        gpu_write_gp0(0x02606060u);
        gpu_write_gp0(0);
        gpu_write_gp0(240u << 16 | 320u);
        for (kv::Switch s : {kv::Switch::Scanlines, kv::Switch::ScanlineStrength, kv::Switch::GeometryCorrection,
                             kv::Switch::PerspectiveTexturing, kv::Switch::PgxpCpuMode})
            kv::switch_set(s, nullptr);
        saved_ = {g_video_scale, g_video_texfilter, g_video_screen, g_video_scanlines, g_video_scanline_strength};
    }
    void TearDown() override {
        g_video_scale = saved_.scale;
        g_video_texfilter = saved_.texfilter;
        g_video_screen = saved_.screen;
        g_video_scanlines = saved_.scanlines;
        g_video_scanline_strength = saved_.strength;
        // Restoring the variables alone would leave the back end as the test set it, so they are
        // applied again.
        kv::host::apply_video_settings();
        gr_set_scale(1);
    }
    // Reads the middle of the scanned-out picture. The fill is uniform, so a changed value comes
    // from the display settings and not from the position.
    static uint32_t centre_pixel() {
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        return gpu_display_pixel_argb(&info, 160, 120);
    }
    // The members stand in the order of the list that SetUp assigns.
    struct Saved {
        int scale, texfilter, screen;
        bool scanlines;
        float strength;
    } saved_{};
};

TEST_F(VideoSettings, EachSettingReachesTheBackEnd) {
    g_video_scale = 1;
    g_video_texfilter = 0;
    g_video_screen = 0;
    g_video_scanlines = false;
    kv::host::apply_video_settings();
    EXPECT_EQ(gr_scale(), 1);
    EXPECT_EQ(gr_texture_filter(), 0);
    float strength = -1.f;
    EXPECT_EQ(gl_renderer_get_scanlines(&strength), 0);
    const uint32_t raw = centre_pixel();

    // Supersampling (clamped to 4), bilinear texture filtering, scanlines with their strength
    // and the CRT colour model.
    g_video_scale = 6;
    g_video_texfilter = 1;
    g_video_screen = 1;
    g_video_scanlines = true;
    g_video_scanline_strength = 0.25f;
    kv::host::apply_video_settings();
    EXPECT_EQ(gr_scale(), 4);
    // The limit is written back to the setting, so both agree on 4.
    EXPECT_EQ(g_video_scale, 4);
    EXPECT_EQ(gr_texture_filter(), 1);
    EXPECT_EQ(gl_renderer_get_scanlines(&strength), 1);
    EXPECT_FLOAT_EQ(strength, 0.25f);
    EXPECT_NE(centre_pixel(), raw);

    // The developer switches win over the settings; a strength outside 0..1 is not taken.
    kv::switch_set(kv::Switch::Scanlines, "0");
    kv::switch_set(kv::Switch::ScanlineStrength, "1.5");
    g_video_scale = 2;
    g_video_screen = 0;
    kv::host::apply_video_settings();
    EXPECT_EQ(gr_scale(), 2);
    EXPECT_EQ(gl_renderer_get_scanlines(&strength), 0);
    EXPECT_FLOAT_EQ(strength, 0.25f);
    // With the colour model off, the first value returns even at scale 2.
    EXPECT_EQ(centre_pixel(), raw);
}

}  // namespace
