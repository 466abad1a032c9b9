// The launcher window's parts that need no display: window fitting, script parsing, picker
// patterns, colour keys, themes, the panel registry, the flag sheet and the host's hand-off
// records.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/switches.h"
#include "host/launcher_handoff.h"
#include "host/startup_config.h"
#include "launcher/launcher_imgui/launcher_debug.h"
#include "launcher/launcher_imgui/launcher_emoji.h"
#include "launcher/launcher_imgui/launcher_platform.h"
#include "launcher/launcher_imgui/launcher_ui.h"
#include "tests/support/temp_dir.h"

namespace {

// The three shrunk cases show the sum: 64 comes off the usable height, and the scale is what
// remains over 880. For 1366 x 728 that is 728 - 64 = 664, 664 / 880 = 0.7545, and 1100 x 0.7545 =
// 830. For 1024 x 700 the scale alone would give a width of 795, so the floor of 820 applies; at
// 800 x 500 only 736 of width is left, below that floor, so 545 stands.
TEST(LauncherPlatform, FitsTheRequestToTheUsableArea) {
    struct Case {
        int uw, uh, w, h;
    } cases[] = {
        {1366, 728, 830, 664},   // scaled by 0.7545
        {1024, 700, 820, 636},   // width raised to the 820 floor, height capped at the available 636
        {1920, 1080, 1100, 880}, // fits
        {0, 0, 1100, 880},       // no usable area known
        {64, 900, 1100, 880},    // too small to trust
        {800, 500, 545, 436},    // too small for the floors: the scale alone
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        // The request stays 1100 x 880 throughout, so a changed result can come only from the
        // usable area.
        launcher_platform_fit_size(1100, 880, c.uw, c.uh, &w, &h);
        EXPECT_EQ(w, c.w) << c.uw << "x" << c.uh;
        EXPECT_EQ(h, c.h) << c.uw << "x" << c.uh;
    }
    int w = 0, h = 0;
    EXPECT_TRUE(launcher_parse_size("1024x700", &w, &h));
    EXPECT_EQ(w, 1024);
    // Both numbers must be present and positive: the list holds a zero, a missing separator,
    // letters for digits, an empty string and a negative width.
    for (const char* bad : {"0x600", "800", "axb", "", "-5x4"}) EXPECT_FALSE(launcher_parse_size(bad, &w, &h)) << bad;
}

// Pieces that are empty or only blanks are not counted, and blanks before a command are cut off,
// so " shot:a.png" comes back as "shot:a.png".
TEST(LauncherScript, CutsCommandsAtSemicolonsAndStopsAt64) {
    const char* cmds[80];
    EXPECT_EQ(launcher_debug_parse_for_tests("  ; ;quit", cmds, 80), 1);
    EXPECT_STREQ(cmds[0], "quit");
    EXPECT_EQ(launcher_debug_parse_for_tests("view:settings;wait:2; shot:a.png", cmds, 80), 3);
    EXPECT_STREQ(cmds[2], "shot:a.png");
    std::string many;
    // 70 commands go in and the array has room for 80, so the 64 expected below is the parser's
    // own limit and not the array's.
    for (int i = 0; i < 70; ++i) many += "wait:0;";
    EXPECT_EQ(launcher_debug_parse_for_tests(many.c_str(), cmds, 80), 64);
    EXPECT_EQ(launcher_debug_parse_for_tests("", cmds, 80), 0);
}

// A later launcher run starts after the run_end its predecessor reached, or skips what the
// predecessor left when the program ended it early.
TEST(LauncherScript, LaterRunsStartAfterTheirRunEnd) {
    const char* cmds[80];
    // The indices used below are: 0 click, 1 wait, 2 run_end, 3 shot, 4 run_end, 5 quit.
    const int n = launcher_debug_parse_for_tests("click:1,1;wait:9;run_end;shot:b.png;run_end;quit", cmds, 80);
    ASSERT_EQ(n, 6);
    const struct {
        int index;
        bool at_end;
        int want;
    } cases[] = {
        {3, true, 3},   // stopped at the first run_end
        {1, false, 3},  // a match began during the first run's click
        {2, false, 3},  // ... during its wait
        {4, false, 5},  // the second run was cut short
        {5, true, 5},
        {6, false, 6},  // nothing left
    };
    // With at_end true the index is already the start of the next run and comes back unchanged.
    // With it false the search for a run_end begins at the index itself and the answer is one past
    // it: index 2 is a run_end and gives 3, index 4 gives 5. When none is found the answer is the
    // command count.
    for (const auto& c : cases)
        EXPECT_EQ(launcher_debug_next_run_start(cmds, n, c.index, c.at_end), c.want) << c.index << " " << c.at_end;
    const char* none[] = {"wait:1", "quit"};
    EXPECT_EQ(launcher_debug_next_run_start(none, 2, 1, false), 2) << "no run_end: nothing more to run";
}

// Only the part after the last dot of the file name counts, in either letter case: "GAME.CUE"
// passes, "game.cue.bak" does not, and a dot in a folder name such as "/d.cue/game" is no
// extension. "*.*" also takes a name with no extension, and an empty pattern list takes any file.
TEST(LauncherPlatform, PickerPatternsCompareTheWholeExtension) {
    const char* cue[] = {"*.cue"};
    const char* any[] = {"*.*"};
    struct Case {
        const char* path;
        const char* const* pats;
        int n;
        bool ok;
    } cases[] = {
        {"/d/GAME.CUE", cue, 1, true},      {"/d/game.cue.bak", cue, 1, false}, {"/d/game", cue, 1, false},
        {"/d/game", any, 1, true},          {"C:\\d\\x.cue", cue, 1, true},     {"/d.cue/game", cue, 1, false},
        {"/d/anything.bin", nullptr, 0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(launcher_pick_extension_ok(c.path, c.pats, c.n), c.ok) << c.path;
    char buf[8] = "x";
    // A destination of size 0 cannot hold even the terminator, so the call must report -1.
    EXPECT_EQ(launcher_try_pick_file("t", cue, 1, "d", buf, 0), -1);
    EXPECT_FALSE(launcher_native_file_picker_available());
}

TEST(LauncherPlatform, ColourKeyUsesTheFirstPixelWithinTheTolerance) {
    // Four RGBA pixels in one row. The first sets the key (10, 20, 30), the second lies exactly on
    // the tolerance of 24 in each channel, the third is one past it in red alone, and the last
    // repeats the key.
    std::vector<uint8_t> px = {10, 20, 30, 255, 34, 44, 54, 255, 35, 20, 30, 255, 10, 20, 30, 255};
    // A match clears the alpha byte, which is why the checks read offsets 3, 7, 11 and 15. The
    // limit is inclusive, and one channel beyond it is enough to keep a pixel opaque.
    launcher_image_colorkey(px.data(), 4, 1, 24);
    EXPECT_EQ(px[3], 0);    // the key pixel itself
    EXPECT_EQ(px[7], 0);    // 24 off on every channel
    EXPECT_EQ(px[11], 255); // 25 off on red
    EXPECT_EQ(px[15], 0);
}

TEST(LauncherTheme, SystemIdPicksThePlayStationOrTheFallbackTheme) {
    for (const char* id : {"PSX", "psx", "ps1"}) {
        const LauncherTheme t = launcher_theme_for(id);
        EXPECT_EQ(t.scanlines, 0) << id;
        EXPECT_FLOAT_EQ(t.accent.b, 1.0f) << id;
        EXPECT_FLOAT_EQ(t.accent.r, 0.180f) << id;
    }
    // An empty, an unknown and a null id must all end in the fallback theme, told apart here by
    // its scanlines and its accent red.
    for (const char* id : {"", "xyz", static_cast<const char*>(nullptr)}) {
        const LauncherTheme t = launcher_theme_for(id);
        EXPECT_EQ(t.scanlines, 1);
        EXPECT_FLOAT_EQ(t.accent.r, 0.604f);
    }
    EXPECT_FLOAT_EQ(launcher_theme_for("psx").font_size, 18.0f);
}

TEST(LauncherPanels, RegistryLookupAndAvailability) {
    // The table ends with an entry whose name is null, and the count below relies on it. Adding or
    // moving a panel changes both the 12 and the index 11 expected for "controller_config".
    const LauncherPanel* all = launcher_panels_all();
    int n = 0;
    while (all[n].name) ++n;
    EXPECT_EQ(n, 12);
    EXPECT_EQ(launcher_panel_find("controller_config"), &all[11]);
    EXPECT_EQ(launcher_panel_find(nullptr), nullptr);
    EXPECT_EQ(launcher_panel_find("nope"), nullptr);
    static LauncherModel m;
    // Starting from an all-zero model, the test sets one field at a time, so each change in
    // availability can be traced to that field: "save" needs a profile, while "system" stays
    // unavailable with a profile until a BIOS choice is offered.
    std::memset(&m, 0, sizeof m);
    EXPECT_FALSE(launcher_panel_available(nullptr, &m));
    EXPECT_TRUE(launcher_panel_available(launcher_panel_find("game"), &m));
    EXPECT_FALSE(launcher_panel_available(launcher_panel_find("save"), &m));  // no profile
    m.profile = &kSystemProfilePsx;
    EXPECT_TRUE(launcher_panel_available(launcher_panel_find("save"), &m));
    EXPECT_FALSE(launcher_panel_available(launcher_panel_find("system"), &m));
    m.offers_bios_choice = 1;
    EXPECT_TRUE(launcher_panel_available(launcher_panel_find("system"), &m));
}

TEST(LauncherAssets, AbsolutePathsStayAndRelativeOnesLieBesideTheProgram) {
    EXPECT_EQ(asset("/x/y.tga"), "/x/y.tga");
    // Backslashes become forward slashes even in a path that is otherwise left alone.
    EXPECT_EQ(asset("C:\\a\\b.tga"), "C:/a/b.tga");
    // SDL hands over ownership of this string, so it is copied into b and then released with
    // SDL_free.
    char* base = SDL_GetBasePath();
    ASSERT_NE(base, nullptr);
    std::string b = base;
    SDL_free(base);
    if (b.back() != '/') b += '/';
    EXPECT_EQ(asset("assets\\img\\pad.tga"), b + "assets/img/pad.tga");
    EXPECT_EQ(launcher_i18n_text(nullptr), std::string());
    EXPECT_STREQ(launcher_backend_name(), "Dear ImGui");
}

// A sheet of 26 x 26 cells where only the cell for "DE" is drawn (opaque red).
std::string write_sheet(const TempDir& dir, const char* name, int w, int h) {
    // The sheet starts fully transparent, so the cells that are not drawn count as flags it does
    // not have.
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0);
    const int cw = w / 26, ch = h / 26;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // The first letter picks the row and the second the column: D is row 3, E is column 4.
            // In a 520 x 390 sheet cells are 20 x 15, so the drawn block starts at x 80, y 45.
            uint8_t* p = &px[(size_t(3 * ch + y) * size_t(w) + size_t(4 * cw + x)) * 4];
            p[0] = 200, p[3] = 255;
        }
    const std::string path = (dir / name).string();
    stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4);
    return path;
}

TEST(LauncherFlags, SheetCellsScaleToThePixelHeight) {
    TempDir dir;
    ASSERT_TRUE(recomp_emoji_flags_load(write_sheet(dir, "ok.png", 520, 390).c_str()));
    EXPECT_TRUE(recomp_emoji_flags_has('d', 'e'));
    // The swapped pair lands on a blank cell, which shows that the order of the letters matters
    // and that a transparent cell reads as no flag.
    EXPECT_FALSE(recomp_emoji_flags_has('E', 'D'));
    EXPECT_FALSE(recomp_emoji_flags_has('1', 'E'));
    EmojiImage img{};
    ASSERT_TRUE(recomp_emoji_flags_render('D', 'E', 18, &img));
    EXPECT_EQ(img.height, 18);
    EXPECT_EQ(img.width, 24);  // 18 x 20 / 15
    EXPECT_EQ(img.pixels[0], 200);
    EXPECT_EQ(img.pixels[3], 255);
    recomp_emoji_free(&img);
    EXPECT_EQ(img.pixels, nullptr);
    // A sheet whose width is no multiple of 26 is refused; the loaded one stays.
    EXPECT_FALSE(recomp_emoji_flags_load(write_sheet(dir, "bad.png", 530, 390).c_str()));
    EXPECT_TRUE(recomp_emoji_flags_has('D', 'E'));
    char a = 0, b = 0;
    // Two regional indicator symbols, D and E, of four UTF-8 bytes each, hence the length of 8
    // passed below.
    const char de[] = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    EXPECT_TRUE(recomp_emoji_flags_code(de, 8, &a, &b));
    EXPECT_EQ(a, 'D');
    EXPECT_EQ(b, 'E');
    EXPECT_FALSE(recomp_emoji_flags_code("ab", 2, &a, &b));
    EXPECT_STREQ(recomp_emoji_backend_name(), "none");
    // With no emoji backend an ordinary emoji cannot be drawn, but the flag after it can, because
    // its pixels come from the sheet loaded earlier in this test.
    EXPECT_FALSE(recomp_emoji_render("\xF0\x9F\x98\x80", 4, 16, &img));
    EXPECT_TRUE(recomp_emoji_render(de, 8, 16, &img));
    recomp_emoji_free(&img);
}

TEST(LauncherHandoff, SettingsRecordFromTheSnapshot) {
    kv::host::StartupState st;
    st.memcard_dir = "/cards";
    KelvarothV4::UserSettings s;
    struct Case {
        // The expected scales fit the width divided by 320, rounded down and held between 1 and 4:
        // 639 gives 1, 960 gives 3, 1919 gives 5 and is cut to 4, and 300 gives 0 and is raised to
        // 1.
        int win_w, scale;
    } scales[] = {{1919, 4}, {1280, 4}, {639, 1}, {960, 3}, {300, 1}};
    RecompLauncherCSettings r;
    for (const Case& c : scales) {
        // The width is read from this global and not from the snapshot s. The last case leaves it
        // at 300 for the rest of the process.
        g_video_win_w = c.win_w;
        kv::host::launcher_fill_settings(s, st, r);
        EXPECT_EQ(r.scale, c.scale) << c.win_w;
        EXPECT_EQ(r.window_width, c.win_w);
    }
    // Software shows only when settings.toml named it.
    s.renderer = 0;
    kv::host::launcher_fill_settings(s, st, r);
    EXPECT_EQ(r.renderer, 1);
    st.settings_named_renderer = true;
    kv::host::launcher_fill_settings(s, st, r);
    EXPECT_EQ(r.renderer, 0);
    s.renderer = 2;  // Vulkan without the game's offer
    kv::host::launcher_fill_settings(s, st, r);
    EXPECT_EQ(r.renderer, 1);
    // 21:9 becomes choice 2, and a dead zone of 3277 out of 32767 becomes 10 percent. The filter
    // value 7 is out of range and must come back as 1.
    s.aspect_num = 21, s.aspect_den = 9, s.pad_deadzone[0] = 3277, s.fmv_filter = 7;
    s.device[1] = "03000000aaaa";
    kv::host::launcher_fill_settings(s, st, r);
    EXPECT_EQ(r.aspect, 2);
    EXPECT_EQ(r.deadzone_pct[0], 10);
    EXPECT_EQ(r.fmv_filter, 1);
    EXPECT_EQ(r.player_source[0], 1);
    EXPECT_EQ(r.player_source[1], 2);
    EXPECT_STREQ(r.player_device[1], "03000000aaaa");
    EXPECT_STREQ(r.memcard_path[0], "/cards/card1.mcd");
    EXPECT_EQ(r.output_mode, 2);
}

TEST(LauncherHandoff, RecordBackIntoTheSnapshot) {
    kv::host::StartupState st;
    KelvarothV4::UserSettings s;
    // The braces zero the whole record, so a field not set below reaches launcher_apply_record as
    // 0.
    RecompLauncherCSettings r{};
    r.player_source[0] = 2;  // gamepad with no device named: the keyboard gives way
    r.player_source[1] = 0;
    r.deadzone_pct[0] = 50;
    r.rewind_depth = 0;
    r.rewind_interval = 0;
    r.aspect = 1;
    r.fmv_filter = 3;
    r.renderer = 0;
    r.window_width = 1600;
    r.shortcut_pad[0] = 500;  // not a valid hotkey code
    kv::host::launcher_apply_record(r, st, s);
    EXPECT_EQ(s.device[0], "gamepad");
    EXPECT_EQ(s.device[1], "none");
    // Half of 32767 is 16383.5, and the fraction is dropped.
    EXPECT_EQ(s.pad_deadzone[0], 16383);
    // A depth or interval of 0 is not taken over; 50 and 15 stand in for them.
    EXPECT_EQ(s.rewind_depth, 50);
    EXPECT_EQ(s.rewind_interval, 15);
    EXPECT_EQ(s.aspect_num, 16);
    EXPECT_EQ(s.aspect_den, 9);
    // The filter value 3 is above the range and ends at 2, unlike the other direction, where an
    // out-of-range 7 becomes 1.
    EXPECT_EQ(s.fmv_filter, 2);
    // Software is value 0, so the choice needs this separate mark to differ from a renderer that
    // was never chosen.
    EXPECT_TRUE(s.has_renderer);
    EXPECT_EQ(s.renderer, 0);
    EXPECT_EQ(s.window_width, 1600);
    EXPECT_EQ(s.rewind_pad, 1272);
    EXPECT_FALSE(s.has_auto_skip_fmv);
    EXPECT_FALSE(s.has_turbo_loads);
    // A locked pad mode keeps the game's.
    st.lock_mode = true;
    // The game's mode and the record's differ on purpose, so the result shows which of them won.
    st.game_pad_mode[0] = 2;
    r.pad_mode[0] = 1;
    kv::host::launcher_apply_record(r, st, s);
    EXPECT_EQ(s.pad_mode[0], 2);
}

// Each reason to skip is switched on alone and taken back before the next, so that a failure
// points to a single rule.
TEST(LauncherHandoff, SkipRules) {
    kv::host::StartupOptions o;
    kv::host::StartupState st;
    EXPECT_TRUE(kv::host::launcher_wanted(o, st));
    st.skip_launcher = true;
    EXPECT_FALSE(kv::host::launcher_wanted(o, st));
    o.force_launcher = true;  // --launcher wins over everything
    EXPECT_TRUE(kv::host::launcher_wanted(o, st));
    o.force_launcher = false;
    st.skip_launcher = false;
    o.skip_launcher = true;
    EXPECT_FALSE(kv::host::launcher_wanted(o, st));
    o.skip_launcher = false;
    kv::switch_set(kv::Switch::NoLauncher, "0");  // any value skips, even "0"
    EXPECT_FALSE(kv::host::launcher_wanted(o, st));
    // A null value clears the switch again; otherwise the "0" would still hold for the check below
    // and for later tests in this process.
    kv::switch_set(kv::Switch::NoLauncher, nullptr);
    EXPECT_TRUE(kv::host::launcher_wanted(o, st));
}

}  // namespace

namespace {

TEST(LauncherEmoji, ScannerFindsWholeSequences) {
    // Positions and lengths are in bytes: the family is three emoji of 4 bytes and two joiners of
    // 3, so 18. In the first text the literal is split before "b" because the hex escape would
    // otherwise take that letter as another digit.
    struct Case {
        const char* text;
        size_t start;
        bool found;
        size_t pos, len;
    } cases[] = {
        {"a\xF0\x9F\x98\x80" "b", 0, true, 1, 4},                                  // U+1F600
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 0, true, 0, 18},  // family
        {"\xF0\x9F\x98\x80\xE2\x80\x8D", 0, true, 0, 4},                           // trailing joiner left out
        {"1\xE2\x83\xA3", 0, true, 0, 4},                                           // keycap without FE0F
        {"1", 0, false, 0, 0},
        {"\xE2\x9D\xA4", 0, false, 0, 0},                                           // U+2764 alone
        {"\xE2\x9D\xA4\xEF\xB8\x8F", 0, true, 0, 6},                               // U+2764 U+FE0F
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 0, true, 0, 8},                       // regional D E
        {"x\xF0\x9F\x98\x80", 2, false, 0, 0},                                      // starts inside the emoji
    };
    for (const Case& c : cases) {
        // 99 matches no expected value, so a scan that reports success without filling in its
        // outputs is noticed.
        size_t pos = 99, len = 99;
        const bool found = recomp_emoji_scan(c.text, std::strlen(c.text), c.start, &pos, &len);
        EXPECT_EQ(found, c.found) << c.text;
        // The outputs are compared only after a find, so the zeros in the not-found cases are
        // never checked.
        if (found && c.found) {
            EXPECT_EQ(pos, c.pos) << c.text;
            EXPECT_EQ(len, c.len) << c.text;
        }
    }
    EXPECT_FALSE(recomp_emoji_scan(nullptr, 0, 0, nullptr, nullptr));
}

}  // namespace
