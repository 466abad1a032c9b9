// The mods' presentation, loading and pad setters (their accepted ranges and messages), the
// built-in plug-ins that call them, and the host's handling of the overrides they leave.
#include "host/mod_presentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/mods_host.h"
#include "host/pacing.h"
#include "host/startup_config.h"
#include "host/widescreen.h"
#include "mods/runtime/mod_runtime.h"

namespace {

// The setters work on global variables, so each test starts from values it knows. These also serve
// as the expected "unchanged" values after a refused call: aspect 4:3, renderer 0 and strength
// 0.25.
class ModSetters : public ::testing::Test {
protected:
    void SetUp() override {
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        g_video_vsync = 1;
        g_video_renderer = 0;
        g_video_scanlines = false;
        g_video_scanline_strength = 0.25f;
        kv::host::mod_overrides_reset();
    }
    // Runs `f`; its result, standard output and standard error.
    struct Said {
        int result;
        std::string out, err;
    };
    static Said run(const std::function<int()>& f) {
        testing::internal::CaptureStdout();
        // GoogleTest allows one capture per stream at a time, so `f` must not call run() itself,
        // and both captures have to be ended before the next run().
        testing::internal::CaptureStderr();
        const int r = f();
        return {r, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    }
};

}  // namespace

TEST_F(ModSetters, DisplayAspectRange) {
    // Both ends of the range are included: 4:3 and 32:9 pass, while 5:4 (1.25) is just too narrow
    // and 33:9 (about 3.67) just too wide.
    const struct {
        uint32_t num, den;
        bool ok;
    } cases[] = {{16, 9, true}, {21, 9, true}, {4, 3, true}, {32, 9, true}, {5, 4, false},
                 {33, 9, false}, {0, 1, false}, {100, 1, false}};
    for (const auto& c : cases) {
        // Needed for each case because an accepted one leaves its aspect behind: without it 5:4
        // would find the 32 of the case before, not the 4 expected after a refusal.
        SetUp();
        const Said s = run([&] { return psx_mod_set_fixed_display_aspect(c.num, c.den); });
        EXPECT_EQ(s.result, c.ok ? 1 : 0) << c.num << ":" << c.den;
        // Both messages end the same way; acceptance goes to standard output and refusal to
        // standard error.
        const std::string what = std::to_string(c.num) + ":" + std::to_string(c.den) + "\n";
        if (c.ok) {
            EXPECT_EQ(s.out, "kelvaroth: mod selected fixed display aspect " + what);
            EXPECT_EQ(g_video_aspect_num, int(c.num));
        } else {
            EXPECT_EQ(s.err, "kelvaroth: mod rejected invalid display aspect " + what);
            EXPECT_EQ(g_video_aspect_num, 4);
        }
    }
    // The arguments are only the widest limit. The view itself starts at 4:3.
    const Said s = run([] { return psx_mod_set_adaptive_display_aspect(21, 9); });
    EXPECT_EQ(s.out, "kelvaroth: mod selected adaptive display aspect (initial 4:3, range 4:3 through 21:9)\n");
    EXPECT_TRUE(g_ws_adaptive_view);
    run([] { return psx_mod_set_fixed_display_aspect(16, 9); });
    EXPECT_FALSE(g_ws_adaptive_view);
}

// The adaptive view follows the window's shape: 4:3 up to a 4:3 window, then the window's
// own aspect up to the widest one allowed.
TEST_F(ModSetters, AdaptiveAspectFollowsTheWindow) {
    // A window's shape is reduced to lowest terms: 642x480 divided by 6 is 107:80, and 1000x700 is
    // 10:7. 641x480 is a hair wider than 4:3 but still counts as 4:3. 5000x1000 is 5:1 and is held
    // at the 32:9 limit, as 2560x1080 is at 16:9.
    const struct {
        int w, h;
        uint32_t max_num, max_den;
        int num, den;
    } cases[] = {{640, 480, 32, 9, 4, 3},       {641, 480, 32, 9, 4, 3}, {642, 480, 32, 9, 107, 80}, {1920, 1080, 32, 9, 16, 9},
                 {3840, 1080, 32, 9, 32, 9},    {5000, 1000, 32, 9, 32, 9},  {1000, 700, 16, 9, 10, 7},
                 {2560, 1080, 16, 9, 16, 9}};
    for (const auto& c : cases) {
        // Zero is not a possible answer, so a result that was never written would be noticed.
        int num = 0, den = 0;
        adaptive_display_aspect(c.w, c.h, c.max_num, c.max_den, &num, &den);
        EXPECT_EQ(num, c.num) << c.w << "x" << c.h;
        EXPECT_EQ(den, c.den) << c.w << "x" << c.h;
    }
    run([] { return psx_mod_set_fixed_display_aspect(4, 3); });
    adaptive_aspect_frame(1920, 1080);
    EXPECT_EQ(g_video_aspect_num, 4) << "only a mod's adaptive view follows the window";
    run([] { return psx_mod_set_adaptive_display_aspect(21, 9); });
    adaptive_aspect_frame(1920, 1080);
    EXPECT_EQ(g_video_aspect_num, 16);
    EXPECT_EQ(g_video_aspect_den, 9);
    // 3:1 is wider than 21:9, so the limit applies, and it is stored as given, not reduced to 7:3.
    adaptive_aspect_frame(3000, 1000);
    EXPECT_EQ(g_video_aspect_num, 21);
    EXPECT_EQ(g_video_aspect_den, 9);
    // Switches the adaptive view off again, since SetUp does not assign that flag itself.
    run([] { return psx_mod_set_fixed_display_aspect(4, 3); });
}

TEST_F(ModSetters, RatesAndBlending) {
    // 60 is the lowest rate accepted, apart from 0, which means uncapped. 1000 / 60 gives the
    // 16.6667 ms in the next message.
    EXPECT_EQ(run([] { return psx_mod_set_native_vblank_rate(59); }).err,
              "kelvaroth: mod rejected invalid native VBlank rate 59 FPS\n");
    EXPECT_EQ(run([] { return psx_mod_set_native_vblank_rate(60); }).out,
              "kelvaroth: mod selected native guest VBlank pacing at 60 FPS (16.6667 ms/frame)\n");
    EXPECT_EQ(g_video_vsync, 1);
    // 60 leaves vsync alone, but one frame more turns it off.
    run([] { return psx_mod_set_native_vblank_rate(61); });
    EXPECT_EQ(g_video_vsync, 0);
    // Set back by hand because the rate of 61 has already cleared it; otherwise the next check
    // would pass without the uncapped rate doing anything.
    g_video_vsync = 1;
    EXPECT_EQ(run([] { return psx_mod_set_native_vblank_rate(0); }).out,
              "kelvaroth: mod selected uncapped native guest VBlank pacing\n");
    EXPECT_EQ(g_video_vsync, 0);
    EXPECT_EQ(g_frame_period_ms, 0.0);

    EXPECT_EQ(run([] { return psx_mod_set_frame_interpolation(59); }).result, 0);
    // Here 0 means the display's own refresh rate. The call also moves the renderer from SetUp's 0
    // to 1.
    const Said s = run([] { return psx_mod_set_frame_interpolation(0); });
    EXPECT_THAT(s.out, testing::HasSubstr("display-refresh presentation-only temporal blending"));
    EXPECT_TRUE(g_frame_interpolation);
    EXPECT_EQ(g_video_renderer, 1);
    EXPECT_EQ(run([] { return psx_mod_set_frame_interpolation_blend(1); }).out,
              "kelvaroth: frame-interpolation blend = motion-adaptive clarity\n");
    // A refused mode must leave the 1 chosen just before in place.
    EXPECT_EQ(run([] { return psx_mod_set_frame_interpolation_blend(2); }).result, 0);
    EXPECT_EQ(g_frame_interpolation_blend, 1);
    EXPECT_EQ(run([] { return psx_mod_set_auto_skip_fmv(2); }).err,
              "kelvaroth: mod rejected invalid auto-skip-FMV value 2\n");
}

TEST_F(ModSetters, LoadingDiscAndPads) {
    // With a non-zero divisor the instant budget is ignored: the 7 is not stored and the rate
    // stays at -1, the mark for no override.
    EXPECT_EQ(run([] { return psx_mod_set_disc_speed(5, 7); }).result, 1);
    EXPECT_EQ(g_mod_disc_speed_divisor, 5);
    EXPECT_EQ(g_mod_disc_instant_rate, -1);
    // A divisor of 0 asks for instant loading, and only then does the budget count: 0 and 257 are
    // refused, 32 is taken.
    for (uint32_t budget : {0u, 257u})
        EXPECT_EQ(run([&] { return psx_mod_set_disc_speed(0, budget); }).err,
                  "kelvaroth: mod rejected disc speed (divisor 0, instant budget " + std::to_string(budget) + ")\n");
    EXPECT_EQ(run([] { return psx_mod_set_disc_speed(0, 32); }).result, 1);
    // The argument is the host's own setting, returned only when no mod has overridden it. As 0 is
    // a real divisor, an unset override cannot be marked by 0. After the reset below, 4 comes back
    // as 4.
    EXPECT_EQ(kv::host::mods_disc_speed_divisor(1), 0);
    EXPECT_EQ(kv::host::mods_disc_instant_rate(8), 32);

    EXPECT_EQ(run([] { return psx_mod_set_load_acceleration(2000, 0); }).err,
              "kelvaroth: mod rejected load acceleration (multiplier 2000, release frames 0)\n");
    EXPECT_EQ(g_mod_load_wall_multiplier, -1);
    // The first argument is the pad, counted from 0, so 2 is out of range, while pad 1 takes mode
    // 2.
    EXPECT_EQ(run([] { return psx_mod_set_controller_mode_override(2, 1); }).result, 0);
    EXPECT_EQ(run([] { return psx_mod_set_controller_mode_override(1, 2); }).result, 1);
    EXPECT_EQ(g_mod_controller_mode_override[1], 2);
    kv::host::mod_overrides_reset();
    EXPECT_EQ(g_mod_controller_mode_override[1], -1);
    EXPECT_EQ(kv::host::mods_disc_speed_divisor(4), 4);
}

TEST_F(ModSetters, ScanlinesKeepAnOutOfRangeStrength) {
    // The two arguments are handled apart: the switch takes effect although 1.5 is refused and the
    // strength stays at SetUp's 0.25.
    psx_video_set_scanlines(1, 1.5f);
    float strength = 0.f;
    EXPECT_EQ(psx_video_get_scanlines(&strength), 1);
    EXPECT_EQ(strength, 0.25f);
    // Switching off still stores a valid strength, and the getter accepts a null pointer when only
    // the state is wanted. 0.25 and 0.5 are exact in binary, so plain equality works.
    psx_video_set_scanlines(0, 0.5f);
    EXPECT_EQ(psx_video_get_scanlines(nullptr), 0);
    EXPECT_EQ(g_video_scanline_strength, 0.5f);
}

TEST_F(ModSetters, BuiltinPluginsAreRegisteredAndBezelNeedsAnImage) {
    for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel"})
        EXPECT_TRUE(KelvarothV4::mod_plugin_registered(id)) << id;
    // No committed plan: the options read as absent, so the defaults apply.
    run([] {
        KelvarothV4::mod_invoke_activation_plugin("psx.fast-loading");
        KelvarothV4::mod_invoke_activation_plugin("psx.cd-speed");
        return 0;
    });
    EXPECT_EQ(g_mod_load_wall_multiplier, 4);
    EXPECT_EQ(g_mod_disc_speed_divisor, 4);
    // Without an image the plug-in only prints its message, and the renderer must stay at 0.
    const Said s = run([] {
        KelvarothV4::mod_invoke_activation_plugin("psx.bezel");
        return 0;
    });
    EXPECT_EQ(s.out, "kelvaroth: bezel artwork enabled with no image selected\n");
    EXPECT_EQ(g_video_renderer, 0);
    EXPECT_EQ(run([] { return psx_mod_set_bezel_artwork(""); }).err, "kelvaroth: mod rejected empty bezel artwork path\n");
}
