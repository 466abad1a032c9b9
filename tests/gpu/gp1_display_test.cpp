// GP1, GPUSTAT, display geometry, the vertical blank and the deferred present.
#include "runtime/core/interrupts.h"
#include "tests/gpu/gpu_fixture.h"

namespace gpu_test {
namespace {

using Gp1Display = GpuTest;

GpuDisplayInfo info() {
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    return d;
}

TEST_F(Gp1Display, GeometryFollowsTheDisplayRegisters) {
    struct Case {
        const char* what;
        std::vector<uint32_t> gp1;
        int32_t width, height, scan_height, scan_top, skip;
    } cases[] = {
        {"reset range, hres 1", {0x08000001u}, 320, 240, 240, 0, 0},
        {"reset range, hres 3", {0x08000003u}, 640, 240, 240, 0, 0},
        {"hres2", {0x08000040u}, 364, 240, 240, 0, 0},
        {"x 0x260..0xC60", {0x08000001u, 0x06000000u | (0xC60u << 12) | 0x260u}, 320, 240, 240, 0, 0},
        {"PAL 20..308", {0x08000009u, 0x07000000u | (308u << 10) | 20u}, 320, 288, 288, 0, 0},
        {"NTSC 10..300, 24-bit", {0x08000011u, 0x07000000u | (300u << 10) | 10u}, 320, 240, 240, 0, 6},
        {"interlaced 480 lines", {0x08000025u}, 320, 480, 480, 0, 0},
        {"empty ranges fall back", {0x08000000u, 0x06000000u | 100u, 0x07000000u | 50u}, 256, 240, 240, 0, 0},
        {"tiny width rounds to 4", {0x08000000u, 0x06000000u | (101u << 12) | 100u}, 4, 240, 240, 0, 0},
    };
    for (const Case& c : cases) {
        gpu_write_gp1(0);
        for (uint32_t w : c.gp1) gpu_write_gp1(w);
        const GpuDisplayInfo d = info();
        EXPECT_EQ(d.width, c.width) << c.what;
        EXPECT_EQ(d.height, c.height) << c.what;
        EXPECT_EQ(d.scan_height, c.scan_height) << c.what;
        EXPECT_EQ(d.scan_top, c.scan_top) << c.what;
        EXPECT_EQ(d.src_row_skip, c.skip) << c.what;
    }
}

TEST_F(Gp1Display, DisplayBasesKeepTheLastFourDistinct) {
    for (uint32_t x : {0u, 320u, 0u, 640u, 100u, 200u}) gpu_write_gp1(0x05000000u | x);
    int32_t b[4];
    ASSERT_EQ(gpu_display_bases(b), 4);
    EXPECT_EQ((std::vector<int32_t>(b, b + 4)), (std::vector<int32_t>{320, 640, 100, 200}));
    gpu_write_gp1(0);  // a reset keeps them
    EXPECT_EQ(gpu_display_bases(b), 4);
    gpu_write_gp1(0x05000000u | (100u << 10) | 200u);
    EXPECT_EQ(info().display_y, 100);
}

TEST_F(Gp1Display, InfoRequestsFillTheLatch) {
    gpu_write_gp1(0x10000007u);
    EXPECT_EQ(gpu_read_gpuread(), 2u);
    gpu_write_gp0(0xE5000000u | (0x7FFu << 11) | 0x7FEu);  // offset (-2, -1)
    gpu_write_gp1(0x10000005u);
    EXPECT_EQ(gpu_read_gpuread(), 0x3FFFFEu);
    gpu_write_gp1(0x1000000Fu);  // other values leave it
    EXPECT_EQ(gpu_read_gpuread(), 0x3FFFFEu);
}

TEST_F(Gp1Display, MirroredOpcodesAndGpustatBits) {
    gpu_write_gp1(0x47000000u | (100u << 10) | 20u);  // acts as 0x07
    int32_t y1 = 0, y2 = 0;
    gpu_get_crtc_debug(nullptr, nullptr, &y1, &y2, nullptr, nullptr);
    EXPECT_EQ(y1, 20);
    EXPECT_EQ(y2, 100);
    uint32_t s = gpu_read_gpustat();
    EXPECT_EQ(s & 0x1C800000u, 0x14800000u);  // ready bits, display off after reset
    gpu_write_gp1(0x03000000u);
    gpu_write_gp1(0x04000002u);
    gpu_write_gp1(0x080000FFu);
    s = gpu_read_gpustat();
    EXPECT_EQ(s & (1u << 23), 0u);
    EXPECT_EQ((s >> 29) & 3u, 2u);
    EXPECT_NE(s & (1u << 25), 0u);
    EXPECT_EQ((s >> 16) & 0x7Fu, 0x7Fu);  // hres2, hres1, vres, PAL, 24-bit, interlace
    EXPECT_NE(s & (1u << 14), 0u);
}

TEST_F(Gp1Display, VerticalBlankRunsHooksThenInterruptThenCallback) {
    static std::vector<std::string> order;
    order.clear();
    i_stat = 0;
    kv_test::fake::on_call("mod_runtime_on_vblank", [](const kv_test::fake::Call&) { order.push_back("mods"); });
    kv_test::fake::on_call("sio_yul_card_unstick_pump", [](const kv_test::fake::Call&) {
        order.push_back(i_stat & 1 ? "card after irq" : "card");
    });
    gpu_set_vblank_callback([] { order.push_back(i_stat & 1 ? "frame after irq" : "frame"); });
    gpu_write_gp1(0x08000020u);  // interlaced
    const uint32_t lcf = gpu_read_gpustat() >> 31;
    gpu_vblank_tick();
    EXPECT_EQ(order, (std::vector<std::string>{"mods", "card", "frame after irq"}));
    const uint32_t s = gpu_read_gpustat();
    EXPECT_EQ(s >> 31, lcf ^ 1u);
    EXPECT_EQ((s >> 13) & 1u, lcf);
}

TEST_F(Gp1Display, DrawOffsetStatisticsMoveToLastFrame) {
    gpu_write_gp0(0xE5000000u | (10u << 11));
    gpu_write_gp0(0xE5000000u | (30u << 11));
    gpu_vblank_tick();
    EXPECT_EQ(g_doff_min_last, 10);
    EXPECT_EQ(g_doff_max_last, 30);
    EXPECT_EQ(g_doff_cnt_last, 2);
    gpu_vblank_tick();  // a frame without any keeps the last values
    EXPECT_EQ(g_doff_cnt_last, 2);
    EXPECT_EQ(g_doff_cnt_this, 0);
}

TEST_F(Gp1Display, NetplayDefersThePresentToASafeCheck) {
    static int frames;
    frames = 0;
    gpu_set_vblank_callback([] { ++frames; });
    kv_test::fake::set_return("psx_netplay_active", 1);
    gpu_vblank_tick();
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(gpu_vblank_present_pending(), 1);
    // The flush itself is tested through its guards: an unsafe resume address holds it.
    kv_test::fake::set_return("psx_netplay_rb_sticky_bb_pc", 0x8006CD54u);
    gpu_vblank_flush_present();
    EXPECT_EQ(frames, 0);
    kv_test::fake::set_return("psx_netplay_rb_sticky_bb_pc", 0x80010000u);
    kv_test::fake::set_return("sio_hold_present_for_card", 1);
    gpu_vblank_flush_present();
    EXPECT_EQ(frames, 0);
    kv_test::fake::set_return("sio_hold_present_for_card", 0);
    gpu_vblank_flush_present();
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

TEST_F(Gp1Display, SplitScreenNeedsBothHalvesWithinEightFrames) {
    gpu_write_gp1(0x03000000u);    // display on
    gpu_write_gp1(0x08000001u);    // 320 x 240
    auto area = [](uint32_t l, uint32_t t, uint32_t r, uint32_t b) {
        gpu_write_gp0(0xE3000000u | (t << 10) | l);
        gpu_write_gp0(0xE4000000u | (b << 10) | r);
    };
    area(0, 0, 159, 239);
    gpu_vblank_tick();
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 0);
    area(160, 0, 319, 239);
    gpu_vblank_tick();
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 1);
    for (int i = 0; i < 8; ++i) gpu_vblank_tick();
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 0);
}

}  // namespace
}  // namespace gpu_test
