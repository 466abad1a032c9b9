/*
 * Checks how the start-up settings are layered: game description, settings file, command line,
 * ownership clamps and environment. Each step is called on its own with hand-made input and writes
 * to a StartupState, to the options or to process-wide variables, which the tests then read. The
 * main concern is precedence: a command-line value survives the settings file, and an environment
 * switch applied after the clamps turns a clamped feature on again. Because so much of the result
 * is global, the fixture sets the same known values before and after each test.
 */
#include "host/startup_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/input/hotkeys.h"
#include "host/input/pad_sampling.h"
#include "tests/support/switch_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using kv::host::StartupOptions;
using kv::host::StartupState;

namespace {

class HostStartupConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // Renderer 1 is OpenGL and 2 is Vulkan, as the fallback message in the Vulkan test shows.
        g_video_renderer = 1;
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        g_frame_interpolation = false;
        g_frame_interpolation_fps = 0;
        g_auto_skip_fmv = false;
        // The same value that HotkeyCodes expects when a code is refused.
        g_hotkey_pad_rewind = 1272;
        for (const char* v : {"PSX_FRAME_INTERPOLATION", "PSX_FRAME_INTERPOLATION_FPS", "PSX_VSYNC",
                              "PSX_LOW_LATENCY_INPUT", "PSX_OVERLAY_REGION_FLOOR", "PSX_IDLE_SKIP"})
            kv_test::set_switch(v, nullptr);
        // A game description fills these process-wide tables; the launcher's disc checks read
        // them in later tests of the same process.
        g_disc_serials.clear();
        g_disc_netplay_fps.clear();
        g_netplay_disc_expect = KelvarothV4::NetplayDiscExpect{};
        g_offline_pad_count = 2;
        g_netplay_local_viewport = 0;
        g_netplay_local_viewport_aspect = 0;
    }
    // Running SetUp again puts the globals back to the starting values, so nothing a test wrote to
    // them leaks into the next one.
    void TearDown() override { SetUp(); }
    StartupOptions opts_;
    StartupState st_;
};

TEST_F(HostStartupConfig, SyntaxErrorSetsTheFileAsideAndReplacesAnOldBadFile) {
    TempDir dir;
    // The table header is never closed, which breaks the whole file and not just one entry.
    const fs::path settings = dir.write("settings.toml", "[video\nrenderer = 0\n");
    dir.write("settings.toml.bad", "old broken file");
    // Differs from the 0 in the file, so a partly applied file would show.
    g_video_renderer = 1;
    testing::internal::CaptureStderr();
    kv::host::apply_settings_file(settings, opts_, st_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(settings));
    // The bad file must now hold the new broken text, so the older one was replaced and not kept.
    EXPECT_EQ(TempDir::read(dir / "settings.toml.bad"), "[video\nrenderer = 0\n");
    EXPECT_EQ(err.rfind("Settings file ignored: settings.toml has a TOML syntax error", 0), 0u) << err;
    EXPECT_NE(err.find("The broken file was preserved as:\n" + (dir / "settings.toml.bad").string()), std::string::npos);
    EXPECT_EQ(g_video_renderer, 1);  // nothing of the broken file applied
    // The path is recorded although the file was refused.
    EXPECT_EQ(st_.settings_path, settings);
}

TEST_F(HostStartupConfig, VulkanOnlyWhenOffered) {
    KelvarothV4::UserSettings s;
    s.has_renderer = true;
    s.renderer = 2;
    // Set by hand because this test skips apply_settings_file; the warning starts with this path.
    st_.settings_path = "/opt/kv/settings.toml";
    testing::internal::CaptureStderr();
    kv::host::apply_user_settings(s, opts_, st_);
    EXPECT_EQ(g_video_renderer, 1);
    // Compared in full, so any further output on stderr fails the test too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvaroth: /opt/kv/settings.toml: [video] renderer = \"vulkan\", but the game description does not "
              "offer Vulkan ([video] offer_vulkan); using OpenGL.\n");
    // With the same settings, only the offer in the state changes the outcome from 1 to 2.
    st_.offer_vulkan = true;
    kv::host::apply_user_settings(s, opts_, st_);
    EXPECT_EQ(g_video_renderer, 2);
}

// What the file holds but the run cannot use is named with the file and the key; the rest
// of the file still applies.
TEST_F(HostStartupConfig, UnusableEntriesAreNamedWithTheFile) {
    TempDir dir;
    // Two entries have the wrong type and the third is valid. The valid one comes last, which
    // shows that reading goes on after the refusals.
    const fs::path settings =
        dir.write("settings.toml", "[video]\nrenderer = 2\nscanlines = \"yes\"\nsupersampling = 2\n");
    g_video_renderer = 1;
    // Starts at 1 so that the 2 from the file is visible as a change.
    g_video_scale = 1;
    testing::internal::CaptureStderr();
    kv::host::apply_settings_file(settings, opts_, st_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvaroth: " + settings.string() + ": [video] renderer is an integer, not used: expected "
                       "a string\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("kelvaroth: " + settings.string() + ": [video] scanlines is a string, not used: expected "
                       "true or false\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(g_video_renderer, 1);
    EXPECT_EQ(g_video_scale, 2);
}

TEST_F(HostStartupConfig, HotkeyCodes) {
    // The codes sit in pairs around the limits: 26 is taken and 27 refused, 111 taken and 112
    // refused, 1001 taken and 1000 refused. Refused codes follow accepted ones, so 112 after 111
    // also shows that a refusal writes 1272 and does not keep the previous hotkey.
    const std::pair<int, int> cases[] = {{50, 1272}, {1001, 1001}, {1000, 1272}, {0, 0}, {26, 26},
                                         {27, 1272}, {100, 100},   {111, 111},   {112, 1272}, {-1, 1272}};
    for (const auto& [code, want] : cases) {
        KelvarothV4::UserSettings s;
        s.has_rewind_pad = true;
        s.rewind_pad = code;
        kv::host::apply_user_settings(s, opts_, st_);
        EXPECT_EQ(g_hotkey_pad_rewind, want) << code;
    }
}

TEST_F(HostStartupConfig, ClampsThenEnvironment) {
    // Each value is set to something the clamps must undo.
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    g_frame_interpolation = true;
    g_frame_interpolation_fps = 120;
    g_auto_skip_fmv = true;
    testing::internal::CaptureStdout();
    kv::host::apply_ownership_clamps(st_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kelvaroth: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n"),
              std::string::npos);
    EXPECT_NE(out.find("kelvaroth: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n"),
              std::string::npos);
    // Cross-multiplied, so any pair in the ratio 4:3 passes: 8:6 gives 24 on both sides, while the
    // old 16:9 would give 48 against 36.
    EXPECT_EQ(g_video_aspect_num * 3, g_video_aspect_den * 4);
    EXPECT_FALSE(g_frame_interpolation);
    EXPECT_FALSE(g_auto_skip_fmv);

    struct Case {
        const char* fps;
        int want;
    };
    // 89 and 90 mark the lower limit: 89 is refused and leaves 0, 90 is taken.
    for (const Case& c : {Case{"60", 0}, Case{"120", 120}, Case{"0", 0}, Case{"89", 0}, Case{"90", 90}}) {
        // Set back for each row, or a refused rate would show the value left by the row before.
        g_frame_interpolation_fps = 0;
        kv_test::set_switch("PSX_FRAME_INTERPOLATION_FPS", c.fps);
        kv_test::set_switch("PSX_FRAME_INTERPOLATION", "1");
        kv::host::apply_environment_overrides();
        EXPECT_EQ(g_frame_interpolation_fps, c.want) << c.fps;
        // The clamps had switched interpolation off, so the environment has the last word, and a
        // refused rate does not stop it from being enabled.
        EXPECT_TRUE(g_frame_interpolation);
    }
}

TEST_F(HostStartupConfig, PadLockKeepsTheGameModes) {
    st_.lock_mode = true;
    // The game asks for mode 2 and the current mode is 1, so the check below can tell which of the
    // two won.
    st_.game_pad_mode[0] = st_.game_pad_mode[1] = 2;
    st_.pad_mode[0] = st_.pad_mode[1] = 1;
    kv::host::apply_ownership_clamps(st_);
    EXPECT_EQ(st_.pad_mode[0], 2);
    EXPECT_TRUE(g_force_digital_pads);
    EXPECT_FALSE(st_.multitap_analog);
}

TEST_F(HostStartupConfig, DiscSelection) {
    // The test never creates these files; the expected results follow from the paths and the list
    // position alone.
    const fs::path d1 = "/discs/Game (Disc 1).cue", d2 = "/discs/Game (Disc 2).cue", d3 = "/discs/Game (Disc 3).cue";
    struct Case {
        const char* label;
        bool has_selected;
        int selected;
        std::string settings_disc;
        int want_selected;
        std::string want_disc;
    };
    // Positions count from 1 and are pulled into the list, so 5 of 3 becomes 3 and 0 becomes 1. In
    // the third row no position is given and the path supplies it. In the last row the path
    // differs from the list entry in folder and letter case, but the stem matches, so position 2
    // goes with the path from the settings.
    const Case cases[] = {
        {"selected beyond the list", true, 5, "", 3, d3.string()},
        {"selected below 1", true, 0, "", 1, d1.string()},
        {"path names the second disc", false, 0, d2.string(), 2, d2.string()},
        {"selected with a disc of the same stem elsewhere", true, 2, "/elsewhere/GAME (DISC 2).cue", 2,
         "/elsewhere/GAME (DISC 2).cue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StartupState st;
        st.disc_list = {d1, d2, d3};
        // The first disc is preset, as apply_game_description does, so each row shows what the
        // settings change.
        st.disc_path = d1.string();
        KelvarothV4::UserSettings s;
        s.has_selected = c.has_selected;
        s.selected = c.selected;
        if (!c.settings_disc.empty()) {
            s.has_disc_path = true;
            s.disc_path = c.settings_disc;
        }
        StartupOptions o;
        kv::host::apply_user_settings(s, o, st);
        EXPECT_EQ(st.selected_disc, c.want_selected);
        EXPECT_EQ(st.disc_path, c.want_disc);
    }
    // --disc keeps the settings' disc choice out.
    StartupState st;
    st.disc_list = {d1, d2};
    st.disc_path = "/cli.cue";
    StartupOptions o;
    // Both the path and the position in the settings point at the second disc, and neither may
    // replace the one from the command line.
    o.has_disc = true;
    KelvarothV4::UserSettings s;
    s.has_disc_path = true;
    s.disc_path = d2;
    s.has_selected = true;
    s.selected = 2;
    kv::host::apply_user_settings(s, o, st);
    EXPECT_EQ(st.disc_path, "/cli.cue");
}

TEST_F(HostStartupConfig, BiosFromSettingsYieldsToTheCommandLine) {
    KelvarothV4::UserSettings s;
    s.has_bios_path = true;
    s.bios_path = "from/settings.bin";
    StartupOptions o;
    kv::host::apply_user_settings(s, o, st_);
    EXPECT_EQ(o.bios_path, "from/settings.bin");
    // A BIOS from the settings counts as explicitly named, but not as coming from the command
    // line; choose_bios uses that difference when it reports an unused BIOS.
    EXPECT_TRUE(o.bios_explicit);
    EXPECT_FALSE(o.bios_from_cli);

    StartupOptions cli;
    cli.bios_path = "cli.bin";
    cli.bios_explicit = cli.bios_from_cli = true;
    kv::host::apply_user_settings(s, cli, st_);
    EXPECT_EQ(cli.bios_path, "cli.bin");
}

TEST_F(HostStartupConfig, MemcardDirRelativeToTheExecutable) {
    TempDir exe;
    StartupOptions o;
    o.has_memcard_dir = true;
    // The dot component must vanish from the stored path, and the relative folder is resolved
    // against the executable's folder and not the working folder.
    o.memcard_dir = "state/./cards";
    // A card path from an earlier step must be dropped once the folder is given on the command
    // line.
    st_.card1 = "x.mcd";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(kv::host::apply_memcard_dir_option(o, exe.path(), st_));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvaroth: CLI writable-state directory = " + (exe / "state/cards").string() + "\n");
    EXPECT_TRUE(fs::is_directory(exe / "state/cards"));
    EXPECT_EQ(st_.memcard_dir, exe / "state/cards");
    EXPECT_TRUE(st_.card1.empty());

    // A file in the way cannot become the folder.
    exe.write("blocked", "");
    o.memcard_dir = (exe / "blocked/cards").string();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kv::host::apply_memcard_dir_option(o, exe.path(), st_));
    // Only the start is compared, because the reason after the colon comes from the system.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                  "kelvaroth: cannot create --memcard-dir " + (exe / "blocked/cards").string() + ": ", 0),
              0u);

    // Without the option the folder defaults to the executable's.
    StartupState fresh;
    // With default options the call still succeeds and fills in the folder.
    ASSERT_TRUE(kv::host::apply_memcard_dir_option(StartupOptions{}, exe.path(), fresh));
    EXPECT_EQ(fresh.memcard_dir, exe.path());
}

TEST_F(HostStartupConfig, OverlayRegionFromTheGameDescription) {
    struct Case {
        const char* env;  // PSX_OVERLAY_REGION_FLOOR, null when unset
        uint32_t floor;
    };
    // The text begins at 0x10000 and is 0x70000 long, so it ends at 0x80000, which is also the
    // floor when nothing is set. A request of 0x8000 lies below that and has no effect, while
    // 0xA0000 lies above it and is taken.
    const Case cases[] = {{nullptr, 0x80000}, {"0x8000", 0x80000}, {"0xA0000", 0xA0000}, {"", 0x80000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.env) kv_test::set_switch("PSX_OVERLAY_REGION_FLOOR", c.env);
        else kv_test::set_switch("PSX_OVERLAY_REGION_FLOOR", nullptr);
        KelvarothV4::GameConfig g;
        g.name = "Demo";
        g.id = "SLUS-00001";
        // Four players in the description must not change the offline pad count, which stays at 2.
        g.players = 4;
        g.load_address = 0x80010000;
        g.text_size = 0x70000;
        g.disc_paths = {"/d/a.cue", "/d/b.cue"};
        // The second disc has no serial and gets no entry, so one entry is expected for two discs.
        // The key is the file stem in upper case, "a" becoming "A".
        g.disc_serials = {"SLUS-00001", ""};
        StartupState st;
        testing::internal::CaptureStdout();
        kv::host::apply_game_description(g, st);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(st.overlay_region_floor, c.floor);
        // The address 0x80010000 is stored as an offset into RAM, without its segment bits.
        EXPECT_EQ(st.text_image_lo, 0x10000u);
        EXPECT_EQ(g_offline_pad_count, 2);
        EXPECT_EQ(st.disc_path, "/d/a.cue");
        EXPECT_EQ(g_disc_serials.size(), 1u);
        EXPECT_EQ(g_disc_serials["A"], "SLUS-00001");
        EXPECT_NE(out.find("kelvaroth: loaded game config"), std::string::npos);
    }
}

}  // namespace
