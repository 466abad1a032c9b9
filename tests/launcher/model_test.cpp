// The launcher model without a window: start-up, media and BIOS choice, memory cards, side
// files, settings actions, input sources and capture, and the background job protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/launcher/launcher_fixture.h"
#include "launcher/launcher_model.h"

using namespace launcher_test;

namespace {

// Holds the model on the heap, so its address stays the same when init returns it by move; tests
// keep references such as s = m->settings that depend on this.
struct Model {
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    LauncherModel* operator->() { return m.get(); }
    LauncherModel* get() { return m.get(); }
};

Model init(const RecompLauncherCDescriptor* d, const RecompLauncherCSettings* s = nullptr, const char* disc = "") {
    Model m;
    launcher_model_init(m.get(), s, d, disc);
    return m;
}

// ---- start-up -----------------------------------------------------------------------------

TEST(LauncherModelInit, NullDescriptorGivesTheFallbackModel) {
    Model m = init(nullptr);
    EXPECT_STREQ(m->title, "Unknown Game");
    EXPECT_STREQ(m->media_noun, "ROM");
    EXPECT_EQ(m->player_count, 2);
    EXPECT_EQ(m->profile, &kSystemProfileSnes);
    EXPECT_EQ(m->disc_selected, -1);
    EXPECT_STREQ(m->rom_display, "(none)");
    EXPECT_STREQ(m->rom_size_text, "--");
}

TEST(LauncherModelInit, SystemLabelChoosesTheProfile) {
    struct Case {
        const char* label;
        int offers_renderer;
        const LauncherSystemProfile* want;
    } cases[] = {
        {"playstation", 0, &kSystemProfilePsx},
        {"PLAYSTATION ", 0, &kSystemProfileSnes},  // not exact: offer rule, nothing offered
        {"PLAYSTATION ", 1, &kSystemProfilePsx},   // not exact: offer rule picks the disc console
        {nullptr, 0, &kSystemProfileSnes},
    };
    for (const Case& c : cases) {
        // The other fields are zero, so the label and offers_renderer alone decide. Letter case
        // does not matter for the label, but the trailing space in the second and third rows makes
        // the match fail and brings in the offer rule.
        RecompLauncherCDescriptor d{};
        d.system_label = c.label;
        d.offers_renderer = c.offers_renderer;
        Model m = init(&d);
        EXPECT_EQ(m->profile, c.want) << (c.label ? c.label : "(null)");
    }
}

TEST(LauncherModelInit, NormalisesTheSettingsCopy) {
    RecompLauncherCDescriptor d = psx_descriptor();
    struct Case {
        int interval, want_interval, depth, want_depth, width, want_width, renderer, want_renderer, dz, want_dz;
    } cases[] = {
        {30, 30, 150, 150, 1920, 1920, 2, 2, 23, 20},
        {20, 15, 60, 50, 1000, 960, 7, 1, 80, 50},
    };
    for (const Case& c : cases) {
        // The rows pair a value to pass with the value to expect. The first row is mostly accepted
        // as given, while the second is off the allowed steps: interval 20 becomes 15, depth 60
        // becomes 50, width 1000 becomes 960, deadzone 80 becomes 50. Even in the first row,
        // deadzone 23 becomes 20.
        RecompLauncherCSettings s{};
        s.rewind_interval = c.interval;
        s.rewind_depth = c.depth;
        s.window_width = c.width;
        s.renderer = c.renderer;
        s.deadzone_pct[0] = c.dz;
        Model m = init(&d, &s);
        EXPECT_EQ(m->settings.rewind_interval, c.want_interval);
        EXPECT_EQ(m->settings.rewind_depth, c.want_depth);
        EXPECT_EQ(m->settings.window_width, c.want_width);
        EXPECT_EQ(m->settings.renderer, c.want_renderer);  // out of range: the first "OpenGL" label
        EXPECT_EQ(m->settings.deadzone_pct[0], c.want_dz);
        // Only player one's deadzone was set; the normalised value is copied to player two, so
        // both start with the same one.
        EXPECT_EQ(m->settings.deadzone_pct[1], c.want_dz);
        EXPECT_EQ(m->settings.memcard_enabled[0], 1);
        EXPECT_EQ(m->settings.memcard_enabled[1], 1);
    }
}

TEST(LauncherModelInit, DiscRosterAndSelection) {
    // The empty path at index 3 must stay: disc_count below is 12, larger than this array, and the
    // empty entry is what stops the scan inside it.
    const RecompLauncherCDisc discs[4] = {{0, nullptr, "a1.cue"}, {0, "Second", "a2.cue"}, {7, nullptr, "a3.cue"},
                                          {0, nullptr, ""}};
    RecompLauncherCDescriptor d = psx_descriptor();
    d.discs = discs;
    d.disc_count = 12;  // at most eight used; the roster ends at the empty path
    RecompLauncherCSettings s{};
    s.disc_index = 5;
    Model m = init(&d, &s);
    EXPECT_EQ(launcher_model_disc_count(m.get()), 3);
    // disc_index 5 fits none of the three discs and lands on the last, index 2. For the labels, a
    // disc's own text wins, then its number, and with number 0 its position counted from one.
    EXPECT_EQ(m->disc_selected, 2);
    EXPECT_STREQ(launcher_model_disc_label(m.get(), 0), "Disc 1");
    EXPECT_STREQ(launcher_model_disc_label(m.get(), 1), "Second");
    EXPECT_STREQ(launcher_model_disc_label(m.get(), 2), "Disc 7");
    EXPECT_EQ(launcher_model_disc_number(m.get(), 9), 0);

    // An empty first path gives an empty roster even though a usable entry follows, and the
    // selection is then -1 rather than 0.
    const RecompLauncherCDisc no_first[2] = {{0, nullptr, ""}, {0, nullptr, "b.cue"}};
    d.discs = no_first;
    d.disc_count = 2;
    Model n = init(&d, &s);
    EXPECT_EQ(n->disc_count, 0);
    EXPECT_EQ(n->disc_selected, -1);
}

TEST(LauncherModelInit, ViewSwitchAndNames) {
    RecompLauncherCDescriptor d = psx_descriptor();
    Model m = init(&d);
    launcher_model_set_view(m.get(), 4);
    EXPECT_EQ(m->view, 4);
    // View 8 does not exist, so the request is dropped and view 4 stays. open_config instead
    // limits its player: 11 becomes 7.
    launcher_model_set_view(m.get(), 8);
    EXPECT_EQ(m->view, 4);
    launcher_model_open_config(m.get(), 11);
    EXPECT_EQ(m->view, 2);
    EXPECT_EQ(m->config_player, 7);
    EXPECT_STREQ(launcher_view_name(5), "Assist Tools");
    EXPECT_STREQ(launcher_view_name(8), "");
    EXPECT_STREQ(launcher_hotkey_name(15), "Save states menu");
    EXPECT_STREQ(launcher_button_name(12), "");
    EXPECT_STREQ(m->key_label[0][11], "RShift");
    EXPECT_STREQ(m->key_label[0][12], "(unbound)");
}

// ---- settings actions ---------------------------------------------------------------------

TEST(LauncherSettingsActions, CyclesClampsAndLabels) {
    RecompLauncherCDescriptor d = psx_descriptor();
    Model m = init(&d);
    RecompLauncherCSettings& s = m->settings;
    struct Case {
        const char* what;
        int* field;
        int from;
        void (*action)(LauncherModel*);
        int want;
    } cases[] = {
        {"freq unknown", &s.audio_rate, 12345, launcher_model_cycle_freq, 32000},
        {"freq 48000", &s.audio_rate, 48000, launcher_model_cycle_freq, 32040},
        {"aa 8", &s.antialiasing, 8, launcher_model_cycle_aa, 0},
        {"aa 3", &s.antialiasing, 3, launcher_model_cycle_aa, 0},
        {"aa 2", &s.antialiasing, 2, launcher_model_cycle_aa, 4},
        {"deadzone 47", &s.deadzone_pct[0], 47, launcher_model_cycle_deadzone_pct, 50},
        {"deadzone 50", &s.deadzone_pct[0], 50, launcher_model_cycle_deadzone_pct, 0},
        {"vsync toggle 3", &s.vsync, 3, launcher_model_toggle_vsync, 2},
        {"vsync toggle 2", &s.vsync, 2, launcher_model_toggle_vsync, 1},
        {"vsync cycle 7", &s.vsync, 7, launcher_model_cycle_vsync, 2},
        {"scale 6", &s.scale, 6, launcher_model_cycle_scale, 1},
        {"scale 9", &s.scale, 9, launcher_model_cycle_scale, 1},
        {"window 1920", &s.window_width, 1920, launcher_model_cycle_window_size, 960},
        {"window 1000", &s.window_width, 1000, launcher_model_cycle_window_size, 1280},
        {"fullscreen 2", &s.fullscreen, 2, launcher_model_cycle_fullscreen, 0},
        {"fullscreen 5", &s.fullscreen, 5, launcher_model_cycle_fullscreen, 0},
        {"supersampling 0", &s.supersampling, 0, launcher_model_cycle_supersampling, 2},
        {"supersampling 4", &s.supersampling, 4, launcher_model_cycle_supersampling, 1},
        {"fmv 4", &s.fmv_filter, 4, launcher_model_cycle_fmv_filter, 1},
        {"fmv 9", &s.fmv_filter, 9, launcher_model_cycle_fmv_filter, 1},
        {"rewind depth 200", &s.rewind_depth, 200, launcher_model_cycle_rewind_depth, 50},
        {"rewind depth 70", &s.rewind_depth, 70, launcher_model_cycle_rewind_depth, 100},
        {"rewind interval 30", &s.rewind_interval, 30, launcher_model_cycle_rewind_interval, 1},
        {"rewind interval 2", &s.rewind_interval, 2, launcher_model_cycle_rewind_interval, 30},
        {"renderer 2 of 3", &s.renderer, 2, launcher_model_toggle_renderer, 0},
        {"fullscreen toggle 2", &s.fullscreen, 2, launcher_model_toggle_fullscreen, 0},
        {"fullscreen toggle 0", &s.fullscreen, 0, launcher_model_toggle_fullscreen, 1},
    };
    // Each row sets its own start value, so it does not depend on what an earlier row left in the
    // field. An unlisted value still leads back into the list: frequency 12345 goes to 32000,
    // interval 2 to 30, width 1000 to 1280. The last entry wraps, as depth 200 does to 50.
    for (const Case& c : cases) {
        *c.field = c.from;
        c.action(m.get());
        EXPECT_EQ(*c.field, c.want) << c.what;
    }
    // The table looked at player one's field only. This repeats the step to show that player two's
    // follows: 47 becomes 50 in both.
    s.deadzone_pct[0] = 47;
    launcher_model_cycle_deadzone_pct(m.get());
    EXPECT_EQ(s.deadzone_pct[1], 50);
    EXPECT_STREQ(launcher_model_deadzone_pct_label(m.get()), "50%");

    s.frame_interpolation_fps = 55;
    EXPECT_EQ(launcher_model_cycle_interp_fps(m.get()), 90);
    EXPECT_EQ(launcher_model_cycle_interp_fps(m.get()), 120);
    s.frame_interpolation_fps = 240;
    EXPECT_EQ(launcher_model_cycle_interp_fps(m.get()), 0);
    EXPECT_STREQ(launcher_model_interp_fps_label(m.get()), "Display refresh");

    s.screen_model = 3;
    EXPECT_EQ(launcher_model_cycle_screen_kind(m.get()), 1);
    EXPECT_STREQ(launcher_model_screen_kind_label(m.get()), "Raw");

    struct Label {
        int* field;
        int value;
        const char* (*label)(const LauncherModel*);
        const char* want;
    } labels[] = {
        {&s.antialiasing, 6, launcher_model_aa_label, "On"},
        {&s.antialiasing, 8, launcher_model_aa_label, "8x"},
        {&s.scale, 0, launcher_model_scale_label, "1x"},
        {&s.fmv_filter, 0, launcher_model_fmv_filter_label, "Bicubic"},
        {&s.vsync, 3, launcher_model_vsync_label, "Adaptive"},
        {&s.fullscreen, 9, launcher_model_fullscreen_label, "Exclusive"},
        {&s.rewind_interval, 7, launcher_model_rewind_interval_label, "15"},
        {&s.rewind_depth, 7, launcher_model_rewind_depth_label, "50"},
        {&s.audio_rate, 44100, launcher_model_freq_label, "44100 Hz"},
        {&s.renderer, 1, launcher_model_renderer_label, "OpenGL (Recommended)"},
        {&s.supersampling, 9, launcher_model_supersampling_label, "4x"},
    };
    // Labels take a const model, so an out-of-range field is described without being changed:
    // fullscreen 9 reads as "Exclusive", supersampling 9 as "4x", interval 7 as "15".
    for (const Label& l : labels) {
        *l.field = l.value;
        EXPECT_STREQ(l.label(m.get()), l.want);
    }
    // The height is derived from width and aspect: 1280 at 16:9 gives 1280 * 9 / 16 = 720. The
    // escape bytes are the UTF-8 multiplication sign.
    s.window_width = 1280;
    s.aspect = 1;
    EXPECT_STREQ(launcher_model_window_size_label(m.get()), "1280 \xC3\x97 720");

    launcher_model_volume_delta(m.get(), 500);
    EXPECT_EQ(s.volume, 100);
    launcher_model_volume_delta(m.get(), -500);
    EXPECT_EQ(s.volume, 0);
}

TEST(LauncherSettingsActions, AspectViewModeShaderAndConfirmations) {
    RecompLauncherCDescriptor d = psx_descriptor();
    // Bit n of aspect_modes offers aspect n: 2 is bit 1 for 16:9, 4 is bit 2 for 21:9. Aspect 0,
    // 4:3, needs no bit.
    d.aspect_modes = 2 | 4;
    d.offers_adaptive_view = 1;
    d.offers_shader_presets = 1;
    RecompLauncherCSettings defaults{};
    defaults.rewind_depth = 3;
    defaults.volume = 77;
    d.default_settings = &defaults;
    Model m = init(&d);
    RecompLauncherCSettings& s = m->settings;
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        // The step comes before the label is read, so the list starts with the entry after 4:3,
        // and the fourth step shows the wrap back to it. Adaptive comes after the fixed aspects,
        // with offers_adaptive_view set above.
        launcher_model_cycle_view_mode(m.get());
        seen.push_back(launcher_model_view_mode_label(m.get()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"16:9 (Widescreen)", "21:9 (Ultrawide)", "Adaptive", "4:3 (Native)"}));

    d.aspect_modes = 4;  // only 21:9 besides 4:3
    Model n = init(&d);
    launcher_model_cycle_aspect(n.get());
    EXPECT_EQ(n->settings.aspect, 2);
    launcher_model_cycle_aspect(n.get());
    EXPECT_EQ(n->settings.aspect, 0);

    s.renderer = 0;
    launcher_model_set_shader_path(m.get(), "assets/shaders/crt.glslp");
    EXPECT_EQ(s.renderer, 1);
    EXPECT_EQ(s.output_mode, 2);

    launcher_model_request_restore_defaults(m.get());
    EXPECT_TRUE(m->restore_confirm_open);
    launcher_model_restore_defaults(m.get());
    EXPECT_FALSE(m->restore_confirm_open);
    EXPECT_EQ(s.volume, 77);
    // The descriptor's defaults are normalised like settings passed to init: depth 3 comes out as
    // 50, while volume 77 passes unchanged.
    EXPECT_EQ(s.rewind_depth, 50);

    launcher_model_request_skip_toggle(m.get());
    EXPECT_TRUE(m->skip_confirm_open);
    launcher_model_skip_confirm(m.get());
    EXPECT_EQ(s.skip_launcher, 1);
    // Confirmation guards one direction: switching skip_launcher on waits for
    // launcher_model_skip_confirm, switching it off takes effect at once.
    launcher_model_request_skip_toggle(m.get());
    EXPECT_EQ(s.skip_launcher, 0);
}

// ---- input sources and capture ------------------------------------------------------------

TEST(LauncherInput, SourcesModesAndCapture) {
    RecompLauncherCDescriptor d = psx_descriptor();
    Model m = init(&d);
    RecompLauncherCSettings& s = m->settings;
    // Source kind 2 is a gamepad. Choosing it also puts the player's pad mode to 1, analog, so a
    // test that wants another mode has to set the source first.
    launcher_model_set_source(m.get(), 1, 2, 5, "Pad X", "03000000de280000ff11000001000000");
    EXPECT_EQ(s.pad_mode[1], 1);
    EXPECT_STREQ(launcher_model_player_src_label(m.get(), 1), "Pad X");
    // The cycle goes from a named pad to None to Keyboard. None also clears the stored device, and
    // the keyboard sets pad mode 2.
    launcher_model_cycle_player_src(m.get(), 1);
    EXPECT_STREQ(launcher_model_player_src_label(m.get(), 1), "None");
    EXPECT_STREQ(s.player_device[1], "");
    launcher_model_cycle_player_src(m.get(), 1);
    EXPECT_STREQ(launcher_model_player_src_label(m.get(), 1), "Keyboard");
    EXPECT_EQ(s.pad_mode[1], 2);
    launcher_model_set_pad_mode(m.get(), 1, 1);  // analog refused on the keyboard
    EXPECT_EQ(s.pad_mode[1], 2);

    // A pad capture ignores keys.
    m->config_player = 0;
    // Captures write to the player in config_player, here 0, and to the slot given here, 4. Key 44
    // leaves the key bind at 0, and pad button 9 is what lands in the slot.
    launcher_model_begin_pad_capture(m.get(), 4);
    launcher_model_set_captured_key(m.get(), 44);
    EXPECT_EQ(s.key_binds[0][4], 0);
    launcher_model_set_captured_pad(m.get(), 9);
    EXPECT_EQ(s.pad_binds[0][4], 9);
    launcher_model_cancel_capture(m.get());

    // Map all on a gamepad player without a device identity captures keys, in the guided order.
    launcher_model_set_source(m.get(), 0, 2, 0, nullptr, nullptr);
    launcher_model_begin_map_all(m.get());
    EXPECT_TRUE(m->capture_active);
    EXPECT_FALSE(m->capture_pad);
    std::vector<int> order;
    // The slot is read before each advance, since advancing moves it. No input is captured here,
    // so advancing alone walks the order, and the loop ends when the model clears map_all_active
    // after the 24th slot.
    while (m->map_all_active) {
        order.push_back(m->capture_slot);
        launcher_model_map_all_advance(m.get());
    }
    EXPECT_EQ(order, std::vector<int>(kMapAllOrder, kMapAllOrder + 24));
    EXPECT_FALSE(m->capture_active);

    // A two-player game has no multitap.
    EXPECT_FALSE(launcher_model_multitap_available(m.get()));
    EXPECT_EQ(launcher_model_visible_player_count(m.get()), 2);
    d.player_count = 4;
    Model four = init(&d);
    EXPECT_TRUE(launcher_model_multitap_available(four.get()));
    EXPECT_EQ(launcher_model_visible_player_count(four.get()), 2);
    four->config_player = 3;
    launcher_model_toggle_multitap(four.get());
    EXPECT_EQ(launcher_model_visible_player_count(four.get()), 4);
    // Switching it off hides players three and four, so a config_player of 3 has to move to a
    // visible one, here the last, 1.
    launcher_model_toggle_multitap(four.get());
    EXPECT_EQ(four->config_player, 1);
}

// ---- media, BIOS, cards, side files -------------------------------------------------------

int g_bios_calls = 0;
// Answers from the path's text alone; g_bios_calls counts the checks so that a test can prove one
// was skipped. The "retail" test comes before the "good" one. A path may contain the temporary
// folder, which is named after the test, so a test name with either word in it would change the
// answer.
int fake_verify_bios(const char* path, RecompLauncherCBiosVerify* out) {
    ++g_bios_calls;
    std::memset(out, 0, sizeof *out);
    const std::string p = path;
    if (p.empty()) {
        out->ok = 1;
        std::strcpy(out->message, "Using bundled OpenBIOS.");
    } else if (p.find("retail") != std::string::npos) {
        out->not_in_build = 1;
    } else if (p.find("good") != std::string::npos) {
        out->ok = 1;
        std::strcpy(out->message, "SCPH1001.BIN (CRC OK).");
    } else {
        std::strcpy(out->message, "BIOS file not found.");
    }
    return 1;
}

int fake_verify_disc(const char* path, RecompLauncherCDiscVerify* out) {
    std::strcpy(out->serial, "SLUS-00001");
    // The file is not opened: a path with "bad" in it gets verdict 3 and any other gets 1,
    // including one that does not exist.
    out->verdict = std::string(path).find("bad") != std::string::npos ? 3 : 1;
    out->iso_found = 1;
    out->netplay_disc_ok = 1;
    return 1;
}

int fake_inspect(const char* path, RecompLauncherCMemcard* out) {
    // Size alone counts as formatted, 131072 bytes being a whole card. Block 2 is marked used so
    // that the test can look for bit 2 in the model's block mask.
    out->formatted = launcher_test::read_text(path).size() == 131072;
    out->block_used[2] = 1;
    return 1;
}

class LauncherMedia : public TempDirTest {};

TEST_F(LauncherMedia, DiscChoiceVerdictAndPlay) {
    RecompLauncherCDescriptor d = psx_descriptor();
    d.verify_disc = fake_verify_disc;
    write_text("game.cue", std::string(3 << 20, 'x'));
    write_text("bad.cue", "x");
    Model m = init(&d, nullptr, "");
    EXPECT_STREQ(m->rom_display, "(none)");
    EXPECT_STREQ(m->rom_size_text, "--");
    EXPECT_FALSE(launcher_model_can_launch(m.get()));
    EXPECT_FALSE(launcher_model_can_finish_setup(m.get()));

    launcher_model_set_rom(m.get(), "game.cue");
    // The size is that of the file: 3 << 20 bytes is 3.00 MB, and times eight gives 24 Mbit.
    EXPECT_STREQ(m->rom_size_text, "3.00 MB (24 Mbit)");
    EXPECT_STREQ(m->disc_info.serial, "SLUS-00001");
    EXPECT_TRUE(launcher_model_can_launch(m.get()));

    launcher_model_set_rom(m.get(), "bad.cue");
    EXPECT_EQ(m->disc_info.verdict, 3);
    EXPECT_FALSE(launcher_model_can_launch(m.get()));

    // fake_verify_disc would give this path verdict 1, so the refusal to launch comes from the
    // file being absent.
    launcher_model_set_rom(m.get(), "missing.cue");
    EXPECT_STREQ(m->rom_size_text, "--");
    EXPECT_FALSE(launcher_model_can_launch(m.get()));
}

TEST_F(LauncherMedia, SiblingDiscsAreFoundByTheirNumber) {
    for (const char* n : {"Quest (Disc 1).cue", "Quest (Disc 2).cue", "Quest (Disc 3).cue"}) write_text(n, "disc");
    const RecompLauncherCDisc discs[3] = {
        {1, nullptr, "Quest (Disc 1).cue"}, {2, nullptr, "nowhere/d2.cue"}, {3, nullptr, "nowhere/d3.cue"}};
    RecompLauncherCDescriptor d = psx_descriptor();
    d.discs = discs;
    d.disc_count = 3;
    Model m = init(&d);
    EXPECT_EQ(launcher_model_discs_ready_count(m.get()), 1);
    // Discs 2 and 3 point to files that do not exist. The search finds the neighbours of the first
    // disc by the number in their names and returns how many entries it filled in, 2.
    EXPECT_EQ(launcher_model_autofill_sibling_discs(m.get()), 2);
    EXPECT_STREQ(launcher_model_disc_path(m.get(), 1), "Quest (Disc 2).cue");
    EXPECT_STREQ(launcher_model_disc_path(m.get(), 2), "Quest (Disc 3).cue");
    // The suggestion comes from the descriptor's path, nowhere/d3.cue, and not from the file just
    // filled in.
    EXPECT_STREQ(launcher_model_disc_suggested_name(m.get(), 2), "d3.cue");
    launcher_model_select_disc(m.get(), 2);
    EXPECT_STREQ(m->rom_path, "Quest (Disc 3).cue");
    EXPECT_EQ(m->settings.disc_index, 3);

    // The multi-disc side file lists every disc.
    lm_persist_setup_sidecars(m.get());
    EXPECT_EQ(read_text("disc.cfg"), "Quest (Disc 1).cue\nQuest (Disc 2).cue\nQuest (Disc 3).cue\n");
    EXPECT_EQ(read_text("rom.cfg"), "Quest (Disc 3).cue\n");
}

TEST_F(LauncherMedia, BiosChoiceRulesAndSideFiles) {
    RecompLauncherCDescriptor d = psx_descriptor();
    d.offers_bios_choice = 1;
    d.verify_bios = fake_verify_bios;
    write_text("good.bin", "b");
    Model m = init(&d);
    EXPECT_TRUE(m->bios_ok);
    EXPECT_STREQ(m->bios_message, "Using bundled OpenBIOS.");

    launcher_model_request_bios_path(m.get(), "good.bin");
    const std::string stored = m->settings.bios_path;
    // The relative name is stored as a full path, so it no longer depends on the working folder,
    // and bios.cfg is written at once without a separate save.
    EXPECT_EQ(stored, (dir_ / "good.bin").string());
    EXPECT_TRUE(m->bios_ok);
    EXPECT_EQ(read_text("bios.cfg"), stored + "\n");

    // The same path in another letter case changes nothing.
    g_bios_calls = 0;
    // On a file system that tells letter case apart, the upper-case path names no file; the zero
    // call count shows that the texts were compared before any check.
    std::string upper = stored;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    launcher_model_request_bios_path(m.get(), upper.c_str());
    EXPECT_EQ(g_bios_calls, 0);

    // A retail image not compiled in asks for confirmation outside the wizard.
    launcher_model_request_bios_path(m.get(), "retail.bin");
    EXPECT_TRUE(m->bios_confirm_open);
    EXPECT_EQ(std::string(m->settings.bios_path), stored);
    EXPECT_STREQ(m->bios_message,
                 "This retail BIOS is not compiled into the current build. Generate & rebuild to add it (or Use OpenBIOS).");
    // Without code generation, accepting reverts to the committed choice.
    launcher_model_bios_confirm_accept(m.get());
    EXPECT_EQ(std::string(m->settings.bios_path), stored);

    // An unusable file only shows its message.
    launcher_model_request_bios_path(m.get(), "other.bin");
    EXPECT_EQ(std::string(m->settings.bios_path), stored);
    EXPECT_STREQ(m->bios_message, "BIOS file not found.");

    // Clearing every path deletes the side files.
    launcher_model_set_rom(m.get(), "");
    launcher_model_set_bios_path(m.get(), "");
    EXPECT_FALSE(fs::exists("bios.cfg"));
    EXPECT_FALSE(fs::exists("rom.cfg"));
    EXPECT_FALSE(fs::exists("disc.cfg"));
}

TEST_F(LauncherMedia, BlankMemoryCardsAreWrittenAndInspected) {
    RecompLauncherCDescriptor d = psx_descriptor();
    d.inspect_memcard = fake_inspect;
    Model m = init(&d);
    EXPECT_EQ(launcher_model_new_memcard(m.get(), 3, "x.mcd"), 1);
    // Three results are told apart: 0 for an empty path, -1 when the file cannot be written
    // because its folder is missing, 1 when a card was written.
    EXPECT_EQ(launcher_model_new_memcard(m.get(), 0, ""), 0);
    EXPECT_EQ(launcher_model_new_memcard(m.get(), 1, "cards/none/x.mcd"), -1);
    EXPECT_EQ(launcher_model_new_memcard(m.get(), 1, "new.mcd"), 1);
    EXPECT_TRUE(m->memcard_created[1]);
    EXPECT_TRUE(m->memcard_inspected[1]);
    // Valid comes from fake_inspect, which reads the file's size, so the card was complete on disk
    // when it was inspected. Block 2 in use gives the mask 1 << 2, which is 4.
    EXPECT_TRUE(m->memcard_valid[1]);
    EXPECT_EQ(m->memcard_blocks[1], 1u << 2);
    const std::string card = read_text("new.mcd");
    ASSERT_EQ(card.size(), 131072u);
    EXPECT_EQ(card.substr(0, 2), "MC");
    launcher_model_set_memcard_path(m.get(), 1, "new.mcd");
    EXPECT_FALSE(m->memcard_created[1]);
    launcher_model_toggle_memcard(m.get(), 1);
    EXPECT_EQ(m->settings.memcard_enabled[1], 0);
}

// ---- background jobs ----------------------------------------------------------------------

int g_job_calls = 0;
// Reports progress once with -1, outside the range 0 to 1, and once with one half, then names its
// output after its input: game.cue gives game.cue.built. The count in g_job_calls runs for the
// whole process and is read only after the job has ended.
int fake_rebuild(const char* in, char* out, size_t out_size, char* msg, size_t msg_size, RecompLauncherCProgressFn progress,
                 void* user) {
    ++g_job_calls;
    progress(user, -1.0f, "");
    progress(user, 0.5f, "half way");
    std::snprintf(out, out_size, "%s.built", in);
    std::snprintf(msg, msg_size, "%s", "");
    return 1;
}
// Returning 0 marks the job as failed, and the message is what the model then shows in job_error.
int fake_generate_fails(const char*, char*, size_t, char* msg, size_t msg_size, RecompLauncherCProgressFn, void*) {
    std::snprintf(msg, msg_size, "%s", "no sources");
    return 0;
}

class LauncherJobs : public TempDirTest {
protected:
    // Waiting ends the worker, but its result reaches the model's fields in the poll, so both
    // calls are needed and in this order.
    void finish(LauncherModel* m) {
        launcher_model_wait_job_for_tests();
        launcher_model_poll_prepare_disc(m);
    }
};

TEST_F(LauncherJobs, RebuildWithRelaunchEndsTheWindowWithThree) {
    write_text("game.cue", "disc");
    RecompLauncherCDescriptor d = psx_descriptor();
    d.offers_codegen = 1;
    d.rebuild = fake_rebuild;
    d.relaunch_after_job = 1;
    Model m = init(&d, nullptr, "game.cue");
    launcher_model_start_rebuild(m.get());
    // This holds even if the callback has already returned, because job_running is cleared when
    // the result is polled.
    ASSERT_TRUE(m->job_running);
    EXPECT_STREQ(m->job_status, "Building game\xE2\x80\xA6");
    launcher_model_start_rebuild(m.get());  // refused while one runs
    finish(m.get());
    EXPECT_FALSE(m->job_running);
    EXPECT_EQ(m->exit_code, 3);
    EXPECT_STREQ(m->prepared_path, "game.cue.built");
    EXPECT_TRUE(m->prepared_ready);
    EXPECT_STREQ(m->job_status, "Build complete \xE2\x80\x94 restarting\xE2\x80\xA6");
    // One call in total proves that the second start was turned away while the first job was still
    // attached.
    EXPECT_EQ(g_job_calls, 1);
    // A second poll finds no attached job.
    launcher_model_poll_prepare_disc(m.get());
    EXPECT_EQ(m->exit_code, 3);
}

TEST_F(LauncherJobs, MissingAndFailingJobsShowTheirErrors) {
    write_text("game.cue", "disc");
    RecompLauncherCDescriptor d = psx_descriptor();
    d.offers_codegen = 1;
    d.generate = fake_generate_fails;
    d.generate_required = 1;
    Model m = init(&d, nullptr, "game.cue");
    // Closed by hand, so that the open wizard at the end can only come from the jobs started
    // below.
    m->setup_open = 0;
    launcher_model_fmv_timing_confirm_accept(m.get());
    finish(m.get());
    EXPECT_STREQ(m->job_error, "No FMV timing optimize callback.");
    EXPECT_STREQ(m->job_status, "");

    launcher_model_start_prepare_disc(m.get(), "game.cue");
    finish(m.get());
    EXPECT_STREQ(m->job_error, "no sources");
    EXPECT_TRUE(m->setup_open);  // generation is required: the wizard reopens
    EXPECT_EQ(m->setup_step, 1);
}

}  // namespace
