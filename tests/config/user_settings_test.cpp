/*
 * Checks the user settings file in both directions: text to a UserSettings record through
 * load_user_settings, and a record to text through save_user_settings. In the record a has_ flag
 * tells whether a setting was given, so the reading tests change a default record into the
 * expected one and compare the two whole. Tables of cases drive the parameterized read and write
 * tests, while everything() supplies one nearly full record that the exact-text, round-trip,
 * truncation and failed-write tests share. The files live in temporary folders made by the test or
 * helper that needs them, so the tests don't depend on each other's output.
 */
#include "config/user_settings.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>

using KelvarothV4::load_user_settings;
using KelvarothV4::save_user_settings;
using KelvarothV4::UserSettings;

namespace {

// What a record looks like on disk, for readable failure messages.
std::string describe(const UserSettings& u) {
    TempDir d;
    save_user_settings(d / "s.toml", u);
    // Saving the record and reading the text back gives a printout without a second list of
    // fields. syntax_error and turbo_loads are put in front because the writer leaves them out,
    // and a difference in them would otherwise be invisible.
    return "syntax_error=" + std::to_string(u.syntax_error) +
           " turbo_loads=" + std::to_string(u.has_turbo_loads) + "/" +
           std::to_string(u.turbo_loads) + "\n" + TempDir::read(d / "s.toml");
}

UserSettings load_text(const std::string& text) {
    // d.write hands back the path of the new file, which goes straight to the loader. The record
    // is returned by value, so it doesn't need the folder after d is gone.
    TempDir d;
    return load_user_settings(d.write("settings.toml", text));
}

// Compared byte for byte with the start of saved files, so a change to the writer's header text
// has to be made here too.
const char kHeader[] =
    "# kelvaroth user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n";

// A record with every flag set and (where possible) a value other than its default.
UserSettings everything() {
    // turbo_loads stays unset because the writer drops it, and a set value would break the round
    // trip. A new setting belongs here as well as in the expected text of
    // EveryKeyWithItsExactPrefix; otherwise neither test covers it.
    UserSettings u;
    // Settings spelled as words in the file are numbers in the record: renderer 2 is written as
    // "vulkan", texture_filtering 1 as "bilinear", fmv_filter 3 as "bicubic" and crt_filter 2 as
    // "composite".
    u.has_renderer = true, u.renderer = 2;
    u.has_supersampling = true, u.supersampling = 3;
    u.has_window_width = true, u.window_width = 1920;
    u.has_antialiasing = true, u.antialiasing = false;
    u.has_texture_filtering = true, u.texture_filtering = 1;
    u.has_fmv_filter = true, u.fmv_filter = 3;
    u.has_geometry_correction = true, u.geometry_correction = true;
    u.has_perspective_texturing = true, u.perspective_texturing = true;
    u.has_crt_filter = true, u.crt_filter = 2;
    u.has_scanlines = true, u.scanlines = true;
    // 0.25 has an exact binary form and a short decimal one, so it comes back equal after being
    // written as text. A value with more than six significant digits would be rounded by the
    // writer and fail the comparison.
    u.has_scanline_strength = true, u.scanline_strength = 0.25;
    u.has_auto_skip_fmv = true, u.auto_skip_fmv = true;
    u.has_fast_boot = true, u.fast_boot = true;
    u.has_bios_hle = true, u.bios_hle = true;
    u.has_fullscreen = true, u.fullscreen = 2;
    u.has_low_latency_input = true, u.low_latency_input = false;
    // vsync is signed: -1 stands for "adaptive", beside 0 for "immediate" and 1 for "on".
    u.has_vsync = true, u.vsync = -1;
    u.has_frame_interpolation = true, u.frame_interpolation = true;
    u.has_frame_interpolation_fps = true, u.frame_interpolation_fps = 120;
    u.has_skip_launcher = true, u.skip_launcher = true;
    // One name holds the characters that need care in a TOML string: quotes, a backslash, a tab, a
    // control character and a two-byte UTF-8 letter. The space after \x01 also ends the hex
    // escape, which would otherwise swallow following hex digits.
    u.has_player_name = true, u.player_name = "Ana \"the\" \\ Ilse\tX\x01 \xC3\xA9";
    u.has_lobby_url = true, u.lobby_url = "wss://lobby.example.net:8443/path";
    u.has_aspect_ratio = true, u.aspect_num = 16, u.aspect_den = 9;
    u.has_adaptive_view = true, u.adaptive_view = true;
    u.has_rewind = true, u.rewind = true;
    u.has_rewind_depth = true, u.rewind_depth = 150;
    u.has_rewind_interval = true, u.rewind_interval = 8;
    // This is the largest pad value the reader accepts; hotkeys_bounds shows 2098152 being
    // refused.
    u.has_rewind_pad = true, u.rewind_pad = 2098151;
    u.has_save_state_menu_pad = true, u.save_state_menu_pad = 5;
    u.has_fast_forward_pad = true, u.fast_forward_pad = 101;
    // Zero is an accepted pad value, so only the has_ flag tells it apart from a setting that was
    // not given.
    u.has_fast_forward_toggle_pad = true, u.fast_forward_toggle_pad = 0;
    u.has_spu_hq = true, u.spu_hq = true;
    u.has_frequency = true, u.frequency = 48000;
    u.has_bios_path = true, u.bios_path = "/opt/bios/scph.bin";
    u.has_disc_path = true, u.disc_path = "/games/disc one.cue";
    u.has_selected = true, u.selected = 2;
    u.has_memcard_dir = true, u.memcard_dir = "/home/u/cards";
    u.has_card1 = true, u.card1 = "/home/u/cards/a.mcd";
    u.has_card2 = true, u.card2 = "/home/u/cards/b.mcd";
    u.has_enable1 = true, u.enable1 = false;
    u.has_enable2 = true, u.enable2 = false;
    // Players count from 0 in the record and from 1 in the file. For i = 1 the file gets p2_device
    // = "pad1", mode 2 written as "digital", and a dead zone of 1000 * 1 + 7 = 1007. The values
    // differ between players, so a mixed-up index shows.
    for (int i = 0; i < 5; ++i) {
        u.has_device[i] = true, u.device[i] = "pad" + std::to_string(i);
        u.has_pad_mode[i] = true, u.pad_mode[i] = (i % 2) ? 2 : 1;
        u.has_pad_deadzone[i] = true, u.pad_deadzone[i] = 1000 * i + 7;
    }
    u.has_deadzone = true, u.deadzone = 7;  // player 1's value, as it is rewritten
    u.has_multitap = true, u.multitap = false;
    u.has_multitap_analog = true, u.multitap_analog = false;
    u.has_language = true, u.language = "de";
    u.has_tovrane_timing_mode = true, u.tovrane_timing_mode = "permissive";
    u.has_tovrane_extra_early = true, u.tovrane_extra_early = 60;
    u.has_tovrane_extra_late = true, u.tovrane_extra_late = 1;
    return u;
}

// One file text and the record it should produce. The name becomes part of the test's name, so it
// has to be unique within the table and hold only letters, digits and underscores.
struct ReadCase {
    const char* name;
    const char* text;                      // the file
    std::function<void(UserSettings&)> expect;  // applied to the defaults; empty: nothing taken
};

// GoogleTest finds this overload through the argument's type and prints the name in place of the
// raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// A value that can't be used is treated in one of two ways, depending on the key. Some keys drop
// it and stay unset, as window_width does with 639; others take the nearest or a fixed value and
// count as set, as selected does when it turns -7 into 1.
class ReadKeys : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadKeys, TakesAcceptedValuesAndSkipsOthers) {
    const ReadCase& c = GetParam();
    // Starting from defaults means a row lists only what its text changes. A key that sets some
    // other field by mistake also fails the comparison.
    UserSettings want;
    // A null entry in the table makes an empty std::function, and calling that would throw.
    if (c.expect) c.expect(want);
    UserSettings got = load_text(c.text);
    got.problems.clear();  // named by their own test below
    EXPECT_EQ(got, want) << "file:\n" << c.text << "\ngot:\n" << describe(got) << "want:\n"
                         << describe(want);
}

// The brackets balance, so this is well-formed TOML and depth is the only reason to refuse it. The
// same holds for the inline tables below.
const std::string kDeepArrayText = "a = " + std::string(2000, '[') + std::string(2000, ']');
// Opens 2000 inline tables inside one another, puts a single 1 in the innermost and closes them
// all.
const std::string kDeepTablesText = [] {
    std::string s = "a = ";
    for (int i = 0; i < 2000; ++i) s += "{b = ";
    return s + "1" + std::string(2000, '}');
}();
// A dotted key makes a table for each part before the last, so 30001 parts nest deeply without a
// single bracket. A check that counts brackets alone would let this through.
const std::string kLongKeyText = [] {
    std::string s = "a";
    for (int i = 0; i < 30000; ++i) s += ".a";
    return s + " = 1";
}();
// The opening brackets and braces here have no partners and sit in a comment, a quoted string and
// a multi-line literal string. A depth check that doesn't skip text would count up to 200 levels
// and refuse a valid file. The x entry is merely an unknown key.
const std::string kBracketTextText = "# " + std::string(200, '{') + "\n[netplay]\nplayer_name = \"" +
                                     std::string(200, '[') + "\"\nx = '''" + std::string(200, '[') + "'''";
// The strings above own the characters and live until the program ends, so these pointers stay
// valid. Objects in one source file are initialized from top to bottom, so both groups have to
// stay above kReadCases, which copies the pointers.
const char* const kDeepArray = kDeepArrayText.c_str();
const char* const kDeepTables = kDeepTablesText.c_str();
const char* const kLongKey = kLongKeyText.c_str();
const char* const kBracketText = kBracketTextText.c_str();

// Turns a list of assignments into a function that changes a record. It is variadic because the
// preprocessor splits the list at its commas, including those inside braces such as {5000, 100,
// 5000}; __VA_ARGS__ puts them back, and outside braces they act as comma operators.
#define EXPECT_SET(...) [](UserSettings& u) { __VA_ARGS__; }

// Large integers show where a value is narrowed. 4294968576 is 2^32 + 1280 and window_width
// refuses it, so its range is checked at full width; 4294967297 is 2^32 + 1 and fullscreen reads
// it as 1, keeping the low 32 bits. rewind_depth moves to the nearest of 50, 100, 150 and 200,
// with ties going down: 125 is 25 from both 100 and 150 and gives 100. In the same way
// rewind_interval 6 gives 4. A syntax error anywhere discards the settings already read, so those
// rows expect only the flag.
const ReadCase kReadCases[] = {
    // [video] words: exact spelling only
    {"renderer_vulkan", "[video]\nrenderer = \"vulkan\"", EXPECT_SET(u.has_renderer = true, u.renderer = 2)},
    {"renderer_software", "[video]\nrenderer = \"software\"", EXPECT_SET(u.has_renderer = true, u.renderer = 0)},
    {"renderer_capital", "[video]\nrenderer = \"Vulkan\"", nullptr},
    {"renderer_wrong_type", "[video]\nrenderer = 2", nullptr},
    {"supersampling_4", "[video]\nsupersampling = 4", EXPECT_SET(u.has_supersampling = true, u.supersampling = 4)},
    {"supersampling_0", "[video]\nsupersampling = 0", nullptr},
    {"supersampling_5", "[video]\nsupersampling = 5", nullptr},
    {"supersampling_float", "[video]\nsupersampling = 2.0", nullptr},
    {"window_width_640", "[video]\nwindow_width = 640", EXPECT_SET(u.has_window_width = true, u.window_width = 640)},
    {"window_width_3840", "[video]\nwindow_width = 3840", EXPECT_SET(u.has_window_width = true, u.window_width = 3840)},
    {"window_width_5000", "[video]\nwindow_width = 5000", nullptr},
    {"window_width_639", "[video]\nwindow_width = 639", nullptr},
    {"window_width_huge", "[video]\nwindow_width = 4294968576", nullptr},  // 1280 in the low bits
    {"antialiasing", "[video]\nantialiasing = false", EXPECT_SET(u.has_antialiasing = true, u.antialiasing = false)},
    {"antialiasing_string", "[video]\nantialiasing = \"false\"", nullptr},
    {"texture_filtering", "[video]\ntexture_filtering = \"bilinear\"", EXPECT_SET(u.has_texture_filtering = true, u.texture_filtering = 1)},
    {"texture_filtering_bad", "[video]\ntexture_filtering = \"sharp\"", nullptr},
    {"fmv_filter_sharp", "[video]\nfmv_filter = \"sharp\"", EXPECT_SET(u.has_fmv_filter = true, u.fmv_filter = 2)},
    {"fmv_filter_bicubic", "[video]\nfmv_filter = \"bicubic\"", EXPECT_SET(u.has_fmv_filter = true, u.fmv_filter = 3)},
    {"fmv_filter_bad", "[video]\nfmv_filter = \"lanczos\"", nullptr},
    {"geometry_perspective", "[video]\ngeometry_correction = true\nperspective_texturing = true",
     EXPECT_SET(u.has_geometry_correction = u.geometry_correction = true,
                u.has_perspective_texturing = u.perspective_texturing = true)},
    {"crt_filter_trinitron", "[video]\ncrt_filter = \"trinitron\"", EXPECT_SET(u.has_crt_filter = true, u.crt_filter = 3)},
    {"crt_filter_bad", "[video]\ncrt_filter = \"CRT\"", nullptr},
    {"scanlines", "[video]\nscanlines = true", EXPECT_SET(u.has_scanlines = u.scanlines = true)},
    {"scanline_strength", "[video]\nscanline_strength = 0.75", EXPECT_SET(u.has_scanline_strength = true, u.scanline_strength = 0.75)},
    {"scanline_strength_high", "[video]\nscanline_strength = 3.5", EXPECT_SET(u.has_scanline_strength = true, u.scanline_strength = 1.0)},
    {"scanline_strength_low", "[video]\nscanline_strength = -0.5", EXPECT_SET(u.has_scanline_strength = true, u.scanline_strength = 0.0)},
    {"scanline_strength_inf", "[video]\nscanline_strength = inf", EXPECT_SET(u.has_scanline_strength = true, u.scanline_strength = 1.0)},
    {"scanline_strength_nan", "[video]\nscanline_strength = nan", nullptr},
    {"scanline_strength_int", "[video]\nscanline_strength = 1", EXPECT_SET(u.has_scanline_strength = true, u.scanline_strength = 1.0)},
    {"bool_group", "[video]\nauto_skip_fmv = true\nturbo_loads = true\nfast_boot = true\nbios_hle = true",
     EXPECT_SET(u.has_auto_skip_fmv = u.auto_skip_fmv = true, u.has_turbo_loads = u.turbo_loads = true,
                u.has_fast_boot = u.fast_boot = true, u.has_bios_hle = u.bios_hle = true)},
    {"fullscreen_2", "[video]\nfullscreen = 2", EXPECT_SET(u.has_fullscreen = true, u.fullscreen = 2)},
    {"fullscreen_7", "[video]\nfullscreen = 7", EXPECT_SET(u.has_fullscreen = true, u.fullscreen = 0)},
    {"fullscreen_neg", "[video]\nfullscreen = -1", EXPECT_SET(u.has_fullscreen = true, u.fullscreen = 0)},
    {"fullscreen_low_bits", "[video]\nfullscreen = 4294967297", EXPECT_SET(u.has_fullscreen = true, u.fullscreen = 1)},
    {"low_latency_input", "[video]\nlow_latency_input = false", EXPECT_SET(u.has_low_latency_input = true, u.low_latency_input = false)},
    {"vsync_on", "[video]\nvsync = \"on\"", EXPECT_SET(u.has_vsync = true, u.vsync = 1)},
    {"vsync_vsync", "[video]\nvsync = \"vsync\"", EXPECT_SET(u.has_vsync = true, u.vsync = 1)},
    {"vsync_off", "[video]\nvsync = \"off\"", EXPECT_SET(u.has_vsync = true, u.vsync = 0)},
    {"vsync_immediate", "[video]\nvsync = \"immediate\"", EXPECT_SET(u.has_vsync = true, u.vsync = 0)},
    {"vsync_adaptive", "[video]\nvsync = \"adaptive\"", EXPECT_SET(u.has_vsync = true, u.vsync = -1)},
    {"vsync_bool", "[video]\nvsync = true", nullptr},
    {"vsync_bad", "[video]\nvsync = \"ON\"", nullptr},
    {"frame_interpolation", "[video]\nframe_interpolation = true", EXPECT_SET(u.has_frame_interpolation = u.frame_interpolation = true)},
    {"fps_0", "[video]\nframe_interpolation_fps = 0", EXPECT_SET(u.has_frame_interpolation_fps = true, u.frame_interpolation_fps = 0)},
    {"fps_90", "[video]\nframe_interpolation_fps = 90", EXPECT_SET(u.has_frame_interpolation_fps = true, u.frame_interpolation_fps = 90)},
    {"fps_89", "[video]\nframe_interpolation_fps = 89", nullptr},
    {"fps_neg", "[video]\nframe_interpolation_fps = -5", nullptr},
    {"aspect_16_9", "[video]\naspect_ratio = \"16:9\"", EXPECT_SET(u.has_aspect_ratio = true, u.aspect_num = 16, u.aspect_den = 9)},
    {"aspect_too_narrow", "[video]\naspect_ratio = \"1:1\"", nullptr},
    {"aspect_garbage", "[video]\naspect_ratio = \"wide\"", nullptr},
    {"adaptive_rewind", "[video]\nadaptive_view = true\nrewind = true",
     EXPECT_SET(u.has_adaptive_view = u.adaptive_view = true, u.has_rewind = u.rewind = true)},
    {"rewind_depth_120", "[video]\nrewind_depth = 120", EXPECT_SET(u.has_rewind_depth = true, u.rewind_depth = 100)},
    {"rewind_depth_125_tie", "[video]\nrewind_depth = 125", EXPECT_SET(u.has_rewind_depth = true, u.rewind_depth = 100)},
    {"rewind_depth_175_tie", "[video]\nrewind_depth = 175", EXPECT_SET(u.has_rewind_depth = true, u.rewind_depth = 150)},
    {"rewind_depth_1000", "[video]\nrewind_depth = 1000", EXPECT_SET(u.has_rewind_depth = true, u.rewind_depth = 200)},
    {"rewind_depth_neg", "[video]\nrewind_depth = -5", EXPECT_SET(u.has_rewind_depth = true, u.rewind_depth = 50)},
    {"rewind_depth_int_min", "[video]\nrewind_depth = -2147483648", EXPECT_SET(u.has_rewind_depth = true, u.rewind_depth = 50)},
    {"rewind_interval_6", "[video]\nrewind_interval = 6", EXPECT_SET(u.has_rewind_interval = true, u.rewind_interval = 4)},
    {"rewind_interval_10", "[video]\nrewind_interval = 10", EXPECT_SET(u.has_rewind_interval = true, u.rewind_interval = 8)},
    {"rewind_interval_14", "[video]\nrewind_interval = 14", EXPECT_SET(u.has_rewind_interval = true, u.rewind_interval = 15)},
    {"rewind_interval_100", "[video]\nrewind_interval = 100", EXPECT_SET(u.has_rewind_interval = true, u.rewind_interval = 15)},
    {"rewind_interval_0", "[video]\nrewind_interval = 0", EXPECT_SET(u.has_rewind_interval = true, u.rewind_interval = 1)},
    // [audio]
    {"frequency_32040", "[audio]\nfrequency = 32040", EXPECT_SET(u.has_frequency = true, u.frequency = 32040)},
    {"frequency_22050", "[audio]\nfrequency = 22050", nullptr},
    {"frequency_low_bits", "[audio]\nfrequency = 4295011396", nullptr},  // 44100 in the low bits
    {"spu_hq", "[audio]\nspu_hq = true", EXPECT_SET(u.has_spu_hq = u.spu_hq = true)},
    // [hotkeys]
    {"hotkeys_bounds",
     "[hotkeys]\nrewind_pad = 0\nsave_state_menu_pad = 2098151\nfast_forward_pad = 2098152\n"
     "fast_forward_toggle_pad = -1",
     EXPECT_SET(u.has_rewind_pad = true, u.rewind_pad = 0, u.has_save_state_menu_pad = true,
                u.save_state_menu_pad = 2098151)},
    {"hotkeys_types", "[hotkeys]\nfast_forward_pad = \"1528\"\nfast_forward_toggle_pad = 12",
     EXPECT_SET(u.has_fast_forward_toggle_pad = true, u.fast_forward_toggle_pad = 12)},
    // [launcher], [netplay]
    {"skip_launcher", "[launcher]\nskip_launcher = true", EXPECT_SET(u.has_skip_launcher = u.skip_launcher = true)},
    {"netplay", "[netplay]\nplayer_name = \"Kim\"\nlobby_url = \"wss://x\"",
     EXPECT_SET(u.has_player_name = true, u.player_name = "Kim", u.has_lobby_url = true, u.lobby_url = "wss://x")},
    {"netplay_empty", "[netplay]\nplayer_name = \"\"\nlobby_url = \"\"", nullptr},
    // [bios], [disc], [memcard]
    {"bios_path", "[bios]\npath = \"bios/x.bin\"", EXPECT_SET(u.has_bios_path = true, u.bios_path = "bios/x.bin")},
    {"bios_path_empty", "[bios]\npath = \"\"", nullptr},
    {"disc", "[disc]\npath = \"a.cue\"\nselected = 3",
     EXPECT_SET(u.has_disc_path = true, u.disc_path = "a.cue", u.has_selected = true, u.selected = 3)},
    {"selected_0", "[disc]\nselected = 0", EXPECT_SET(u.has_selected = true, u.selected = 1)},
    {"selected_neg", "[disc]\nselected = -7", EXPECT_SET(u.has_selected = true, u.selected = 1)},
    {"memcard",
     "[memcard]\ndir = \"cards\"\ncard1 = \"a.mcd\"\ncard2 = \"\"\nenable1 = false\nenable2 = 1",
     EXPECT_SET(u.has_memcard_dir = true, u.memcard_dir = "cards", u.has_card1 = true,
                u.card1 = "a.mcd", u.has_enable1 = true, u.enable1 = false)},
    // [localization], [tovrane_timing]
    {"language", "[localization]\nlanguage = \"fr\"", EXPECT_SET(u.has_language = true, u.language = "fr")},
    {"language_empty", "[localization]\nlanguage = \"\"", nullptr},
    {"timing_capital", "[tovrane_timing]\nmode = \"Easy\"\nextra_early = 60\nextra_late = 0",
     EXPECT_SET(u.has_tovrane_timing_mode = true, u.tovrane_timing_mode = "easy",
                u.has_tovrane_extra_early = true, u.tovrane_extra_early = 60,
                u.has_tovrane_extra_late = true, u.tovrane_extra_late = 0)},
    {"timing_bad", "[tovrane_timing]\nmode = \"fast\"\nextra_early = 61\nextra_late = -1", nullptr},
    {"timing_all_words",
     "[tovrane_timing]\nmode = \"PERMISSIVE\"",
     EXPECT_SET(u.has_tovrane_timing_mode = true, u.tovrane_timing_mode = "permissive")},
    // [controller]
    {"analog_then_mode", "[controller]\np2_analog = true\np2_mode = \"digital\"",
     EXPECT_SET(u.has_pad_mode[1] = true, u.pad_mode[1] = 2)},
    {"analog_false", "[controller]\np3_analog = false", EXPECT_SET(u.has_pad_mode[2] = true, u.pad_mode[2] = 2)},
    {"mode_hybrid", "[controller]\np1_mode = \"hybrid\"", EXPECT_SET(u.has_pad_mode[0] = true, u.pad_mode[0] = 1)},
    {"mode_unknown", "[controller]\np5_mode = \"joystick\"", EXPECT_SET(u.has_pad_mode[4] = true, u.pad_mode[4] = 1)},
    {"mode_upper", "[controller]\np4_mode = \"DIGITAL\"", EXPECT_SET(u.has_pad_mode[3] = true, u.pad_mode[3] = 2)},
    {"device", "[controller]\np1_device = \"pad0\"\np2_device = \"\"",
     EXPECT_SET(u.has_device[0] = true, u.device[0] = "pad0")},
    {"pad_deadzone_bounds", "[controller]\np1_deadzone = 0\np2_deadzone = 32767\np3_deadzone = 32768",
     EXPECT_SET(u.has_pad_deadzone[0] = true, u.pad_deadzone[0] = 0, u.has_pad_deadzone[1] = true,
                u.pad_deadzone[1] = 32767)},
    {"deadzone_fills_players", "[controller]\ndeadzone = 5000\np2_deadzone = 100",
     EXPECT_SET(u.has_deadzone = true, u.deadzone = 5000, u.has_pad_deadzone = {true, true, true, true, true},
                u.pad_deadzone = {5000, 100, 5000, 5000, 5000})},
    {"deadzone_bad", "[controller]\ndeadzone = 40000", nullptr},
    {"multitap", "[controller]\nmultitap = false\nmultitap_analog = false",
     EXPECT_SET(u.has_multitap = true, u.multitap = false, u.has_multitap_analog = true, u.multitap_analog = false)},
    // tolerated shapes
    {"unknown_keys_and_sections", "top = 1\n[video]\nnope = 3\nsupersampling = 2\n[other]\nx = \"y\"",
     EXPECT_SET(u.has_supersampling = true, u.supersampling = 2)},
    {"section_not_a_table", "video = 3\naudio = [1, 2]\n[controller]\nmultitap = false",
     EXPECT_SET(u.has_multitap = true, u.multitap = false)},
    {"inline_table_section", "video = { supersampling = 2 }", EXPECT_SET(u.has_supersampling = true, u.supersampling = 2)},
    {"empty_file", "", nullptr},
    {"comments_only", "# nothing here\n\n", nullptr},
    {"bom", "\xEF\xBB\xBF[audio]\nspu_hq = true", EXPECT_SET(u.has_spu_hq = u.spu_hq = true)},
    // not TOML: all defaults, flagged
    {"unterminated_string", "[video]\nsupersampling = 2\nrenderer = \"vulkan\n[audio]\nspu_hq = true",
     EXPECT_SET(u.syntax_error = true)},
    {"unterminated_header", "[video\nsupersampling = 2", EXPECT_SET(u.syntax_error = true)},
    {"missing_value", "[video]\nsupersampling =", EXPECT_SET(u.syntax_error = true)},
    {"duplicate_key", "[video]\nsupersampling = 2\nsupersampling = 3", EXPECT_SET(u.syntax_error = true)},
    {"binary", "\x01\x02\xFF\xFE", EXPECT_SET(u.syntax_error = true)},
    {"bad_utf8_in_string", "[netplay]\nplayer_name = \"\xC3\x28\"", EXPECT_SET(u.syntax_error = true)},
    {"bad_utf8_in_literal", "[video]\nrenderer = '~\x96\x91'\n", EXPECT_SET(u.syntax_error = true)},
    {"bad_utf8_in_comment", "# \xFF\n[audio]\nspu_hq = true", EXPECT_SET(u.syntax_error = true)},
    // nesting the TOML library could not survive is refused up front; brackets in text are text
    {"deep_array", kDeepArray, EXPECT_SET(u.syntax_error = true)},
    {"deep_inline_tables", kDeepTables, EXPECT_SET(u.syntax_error = true)},
    {"long_dotted_key", kLongKey, EXPECT_SET(u.syntax_error = true)},
    {"shallow_nesting", "x = [[1, [2]], {a = {b = [3]}}]\na.b.c = 1\n[audio]\nspu_hq = true",
     EXPECT_SET(u.has_spu_hq = u.spu_hq = true)},
    {"brackets_in_strings", kBracketText, EXPECT_SET(u.has_player_name = true, u.player_name = std::string(200, '['))},
    {"utf8_literal", "[netplay]\nplayer_name = '\xC3\xA9'", EXPECT_SET(u.has_player_name = true, u.player_name = "\xC3\xA9")},
};

// The lambda replaces GoogleTest's numbered suffixes with the row names, so a failure or a filter
// points to a row even after others are inserted.
INSTANTIATE_TEST_SUITE_P(Settings, ReadKeys, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each entry that is not used is named once, with its section and key and what would be
// accepted; a file the program wrote itself names nothing.
TEST(UserSettingsRead, UnusedEntriesAreNamed) {
    // The whole list is compared, so the wording, the number and the order of the messages all
    // count.
    struct Case {
        const char* text;
        std::vector<std::string> problems;
    };
    // A wrong type is reported by naming the type, a wrong value by quoting the value. Messages
    // don't follow the order of the file: in the third case scanlines comes first in the text, yet
    // supersampling is reported first. A misspelled section gives one message for the section and
    // none for the keys in it.
    const Case cases[] = {
        {"[video]\nrenderer = 2", {"[video] renderer is an integer, not used: expected a string"}},
        {"[video]\nrenderer = \"directx\"",
         {"[video] renderer = \"directx\" not used: expected \"software\", \"opengl\" or \"vulkan\""}},
        {"[video]\nscanlines = \"yes\"\nsupersampling = 9",
         {"[video] supersampling = 9 not used: expected an integer from 1 to 4",
          "[video] scanlines is a string, not used: expected true or false"}},
        {"[video]\nscanline_strength = \"half\"", {"[video] scanline_strength is a string, not used: expected a number"}},
        {"[audio]\nfrequency = 22050", {"[audio] frequency = 22050 not used: expected 32000, 32040, 44100 or 48000"}},
        {"[video]\nvsync = \"sometimes\"",
         {"[video] vsync = \"sometimes\" not used: expected \"on\", \"off\", \"immediate\", \"vsync\" or "
          "\"adaptive\""}},
        {"[video]\nrendrer = \"vulkan\"", {"[video] rendrer: unknown key, not used"}},
        {"[vidoe]\nrenderer = \"vulkan\"", {"[vidoe]: unknown section, not used"}},
        {"video = 3", {"video is an integer, not used: expected a section"}},
        {"[memcard]\nenable1 = 1", {"[memcard] enable1 is an integer, not used: expected true or false"}},
        {"[video]\nrenderer = \"opengl\"\n[controller]\nmultitap = true", {}},
    };
    for (const Case& c : cases) {
        // Adds the file's text to a failure message, since the cases share one assertion.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(load_text(c.text).problems, c.problems);
    }
    TempDir d;
    ASSERT_TRUE(save_user_settings(d / "all.toml", everything()));
    // A reader that refuses or doesn't know a key the writer puts out would show up here as a
    // message.
    EXPECT_EQ(load_user_settings(d / "all.toml").problems, std::vector<std::string>{});
}

// Having no settings file is an ordinary start, so syntax_error stays false, unlike for a file
// that exists but can't be read.
TEST(UserSettingsRead, MissingFileOrEmptyPathGivesDefaults) {
    TempDir d;
    EXPECT_EQ(load_user_settings(d / "absent.toml"), UserSettings{});
    EXPECT_EQ(load_user_settings(""), UserSettings{});
}

TEST(UserSettingsRead, UnreadableFileIsFlagged) {
    TempDir d;
    // A folder under the file's name exists but has no text to read. This fails for any user,
    // whereas removed read permission would not stop a test run as root.
    std::filesystem::create_directory(d / "settings.toml");
    UserSettings want;
    want.syntax_error = true;
    EXPECT_EQ(load_user_settings(d / "settings.toml"), want);
}

TEST(UserSettingsRead, TruncatedFilesNeverThrow) {
    TempDir d;
    ASSERT_TRUE(save_user_settings(d / "full.toml", everything()));
    const std::string full = TempDir::read(d / "full.toml");
    // The comparison uses the record as loaded from the full file, so this test depends only on
    // how a cut file differs from the whole one.
    const UserSettings all = load_user_settings(d / "full.toml");
    // Goes through each length from 0 to the full size, both included, so cuts land inside keys,
    // strings, escapes, section headers and the two-byte letter in the player name.
    for (size_t n = 0; n <= full.size(); ++n) {
        UserSettings u;
        // u is declared before the macro so that it can be examined afterwards. A failure reports
        // n, the number of bytes kept.
        ASSERT_NO_THROW(u = load_user_settings(d.write("cut.toml", full.substr(0, n)))) << n;
        // Cut between lines, the file is still valid and what it holds reads back unchanged.
        if (n > 0 && full[n - 1] == '\n') {
            // The writer puts each entry on a line of its own, so a prefix that ends with a
            // newline holds only finished entries. Cuts in mid-line may or may not be valid TOML,
            // and for them only the absence of an exception is checked.
            EXPECT_FALSE(u.syntax_error) << n;
            // In shorter prefixes the line has not been reached yet and the flag is false, so
            // there is nothing to compare.
            if (u.has_player_name) {
                EXPECT_EQ(u.player_name, all.player_name) << n;
            }
            // Players are written in order, so once player 5's dead zone is there the other four
            // are too. The general deadzone line comes later and fills in only players without a
            // value, so its absence makes no difference.
            if (u.has_pad_deadzone[4]) {
                EXPECT_EQ(u.pad_deadzone, all.pad_deadzone) << n;
            }
        }
    }
}

// ---- writing ----

TEST(UserSettingsWrite, NoFlagsGivesTheFixedSkeleton) {
    TempDir d;
    ASSERT_TRUE(save_user_settings(d / "s.toml", UserSettings{}));
    // [video] and [audio] are written even when they hold nothing; the other sections appear only
    // with at least one entry.
    EXPECT_EQ(TempDir::read(d / "s.toml"), std::string(kHeader) + "[video]\n\n[audio]\n");
}

TEST(UserSettingsWrite, EveryKeyWithItsExactPrefix) {
    TempDir d;
    ASSERT_TRUE(save_user_settings(d / "s.toml", everything()));
    const std::string want = std::string(kHeader) +
        "[video]\n"
        "renderer          = \"vulkan\"\n"
        "supersampling     = 3\n"
        "window_width      = 1920\n"
        "antialiasing      = false\n"
        "texture_filtering = \"bilinear\"\n"
        "fmv_filter        = \"bicubic\"\n"
        "geometry_correction   = true\n"
        "perspective_texturing = true\n"
        "crt_filter        = \"composite\"\n"
        "scanlines         = true\n"
        "scanline_strength = 0.25\n"
        "auto_skip_fmv     = true\n"
        "fast_boot         = true\n"
        "bios_hle          = true\n"
        "fullscreen        = 2\n"
        "low_latency_input = false\n"
        "vsync             = \"adaptive\"\n"
        "frame_interpolation = true\n"
        "frame_interpolation_fps = 120\n"
        "aspect_ratio      = \"16:9\"\n"
        "adaptive_view     = true\n"
        "rewind            = true\n"
        "rewind_depth      = 150\n"
        "rewind_interval   = 8\n"
        "\n[audio]\n"
        "frequency = 48000\n"
        "spu_hq = true\n"
        "\n[hotkeys]\n"
        "rewind_pad = 2098151\n"
        "save_state_menu_pad = 5\n"
        "fast_forward_pad = 101\n"
        "fast_forward_toggle_pad = 0\n"
        "\n[launcher]\n"
        "skip_launcher = true\n"
        "\n[netplay]\n"
        "player_name = \"Ana \\\"the\\\" \\\\ Ilse\\tX\\u0001 \xC3\xA9\"\n"
        "lobby_url = \"wss://lobby.example.net:8443/path\"\n"
        "\n[bios]\n"
        "path = \"/opt/bios/scph.bin\"\n"
        "\n[disc]\n"
        "path = \"/games/disc one.cue\"\n"
        "selected = 2\n"
        "\n[memcard]\n"
        "dir     = \"/home/u/cards\"\n"
        "card1   = \"/home/u/cards/a.mcd\"\n"
        "card2   = \"/home/u/cards/b.mcd\"\n"
        "enable1 = false\n"
        "enable2 = false\n"
        "\n[controller]\n"
        "p1_device = \"pad0\"\np1_mode   = \"analog\"\np1_deadzone = 7\n"
        "p2_device = \"pad1\"\np2_mode   = \"digital\"\np2_deadzone = 1007\n"
        "p3_device = \"pad2\"\np3_mode   = \"analog\"\np3_deadzone = 2007\n"
        "p4_device = \"pad3\"\np4_mode   = \"digital\"\np4_deadzone = 3007\n"
        "p5_device = \"pad4\"\np5_mode   = \"analog\"\np5_deadzone = 4007\n"
        "multitap  = false\n"
        "multitap_analog = false\n"
        "deadzone  = 7\n"
        "\n[localization]\n"
        "language = \"de\"\n"
        "\n[tovrane_timing]\n"
        "mode = \"permissive\"\n"
        "extra_early = 60\n"
        "extra_late = 1\n";
    EXPECT_EQ(TempDir::read(d / "s.toml"), want);
}

// A change to a default record and the text it should give. Unlike ReadCase, set has no null check
// before the call, so a row has to provide it.
struct WriteCase {
    const char* name;
    std::function<void(UserSettings&)> set;
    const char* line;  // must appear as a whole line
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteLines : public ::testing::TestWithParam<WriteCase> {};

// The newlines added on both sides make the match cover full lines, so "deadzone  = 11" can't be
// found inside "p1_deadzone". A row may span two lines: lobby_only expects lobby_url directly
// below [netplay], which proves that the empty player name was not written between them.
TEST_P(WriteLines, WritesTheLine) {
    TempDir d;
    UserSettings u;
    GetParam().set(u);
    ASSERT_TRUE(save_user_settings(d / "s.toml", u));
    const std::string text = TempDir::read(d / "s.toml");
    EXPECT_NE(text.find(std::string("\n") + GetParam().line + "\n"), std::string::npos) << text;
}

const WriteCase kWriteCases[] = {
    {"vsync_0", EXPECT_SET(u.has_vsync = true, u.vsync = 0), "vsync             = \"immediate\""},
    {"vsync_5", EXPECT_SET(u.has_vsync = true, u.vsync = 5), "vsync             = \"on\""},
    {"crt_0", EXPECT_SET(u.has_crt_filter = true, u.crt_filter = 0), "crt_filter        = \"raw\""},
    {"crt_9", EXPECT_SET(u.has_crt_filter = true, u.crt_filter = 9), "crt_filter        = \"raw\""},
    {"renderer_7", EXPECT_SET(u.has_renderer = true, u.renderer = 7), "renderer          = \"software\""},
    {"fmv_9", EXPECT_SET(u.has_fmv_filter = true, u.fmv_filter = 9), "fmv_filter        = \"bicubic\""},
    {"texture_5", EXPECT_SET(u.has_texture_filtering = true, u.texture_filtering = 5), "texture_filtering = \"bilinear\""},
    {"strength_1", EXPECT_SET(u.has_scanline_strength = true, u.scanline_strength = 1.0), "scanline_strength = 1.0"},
    {"strength_0", EXPECT_SET(u.has_scanline_strength = true, u.scanline_strength = 0.0), "scanline_strength = 0.0"},
    {"strength_digits", EXPECT_SET(u.has_scanline_strength = true, u.scanline_strength = 0.123456789), "scanline_strength = 0.123457"},
    {"strength_tiny", EXPECT_SET(u.has_scanline_strength = true, u.scanline_strength = 1e-7), "scanline_strength = 1.0e-07"},
    {"backslash_path", EXPECT_SET(u.has_bios_path = true, u.bios_path = "C:\\bios\\x.bin"), "path = \"C:/bios/x.bin\""},
    {"empty_language", EXPECT_SET(u.has_language = true, u.language = ""), "language = \"\""},
    {"mode_odd", EXPECT_SET(u.has_pad_mode[2] = true, u.pad_mode[2] = 0), "p3_mode   = \"analog\""},
    {"deadzone_without_p1", EXPECT_SET(u.has_deadzone = true, u.deadzone = 900), "deadzone  = 900"},
    {"deadzone_from_p1", EXPECT_SET(u.has_pad_deadzone[0] = true, u.pad_deadzone[0] = 11), "deadzone  = 11"},
    {"lobby_only", EXPECT_SET(u.has_player_name = true, u.has_lobby_url = true, u.lobby_url = "l"), "[netplay]\nlobby_url = \"l\""},
    {"selected_only", EXPECT_SET(u.has_selected = true, u.selected = 4), "[disc]\nselected = 4"},
    {"del_char", EXPECT_SET(u.has_language = true, u.language = "a\x7F"), "language = \"a\\u007F\""},
    {"bad_utf8_replaced", EXPECT_SET(u.has_card1 = true, u.card1 = "card\xE9.mcd"), "card1   = \"card\xEF\xBF\xBD.mcd\""},
};

INSTANTIATE_TEST_SUITE_P(Settings, WriteLines, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UserSettingsWrite, SectionsWithoutFlagsAreLeftOut) {
    TempDir d;
    UserSettings u;
    // The flag alone is not enough: an empty player name gives no entry, and without an entry
    // [netplay] is not opened.
    u.has_player_name = true;  // empty name: not written
    // The reader still takes turbo_loads from a file, so a setting that was loaded is gone after
    // the next save.
    u.has_turbo_loads = u.turbo_loads = true;  // never written
    ASSERT_TRUE(save_user_settings(d / "s.toml", u));
    EXPECT_EQ(TempDir::read(d / "s.toml"), std::string(kHeader) + "[video]\n\n[audio]\n");
}

// Whole records are compared, so this covers the flags as well as the values, and a syntax error
// or a reported problem in the program's own output fails it too.
TEST(UserSettingsRoundTrip, EveryFlaggedValueReadsBack) {
    TempDir d;
    const UserSettings u = everything();
    ASSERT_TRUE(save_user_settings(d / "s.toml", u));
    EXPECT_EQ(load_user_settings(d / "s.toml"), u) << describe(load_user_settings(d / "s.toml"));
}

TEST(UserSettingsRoundTrip, SpecialValuesReadBack) {
    TempDir d;
    UserSettings u;
    u.has_scanline_strength = true, u.scanline_strength = 1.0;
    // Newline, carriage return, backspace and form feed have short escapes in TOML, while \x1F
    // needs the numeric form. Written raw, they would make the file invalid or change the name.
    u.has_player_name = true, u.player_name = "q\"b\\s\n\r\b\f\x1F end";
    u.has_bios_path = true, u.bios_path = "dir\\sub\\bios.bin";
    u.has_vsync = true, u.vsync = 0;
    u.has_deadzone = true, u.deadzone = 123;
    ASSERT_TRUE(save_user_settings(d / "s.toml", u));
    UserSettings back = load_user_settings(d / "s.toml");
    EXPECT_FALSE(back.syntax_error);
    EXPECT_EQ(back.scanline_strength, 1.0);
    EXPECT_TRUE(back.has_scanline_strength);
    EXPECT_EQ(back.player_name, u.player_name);
    // The writer turns backslashes in paths into forward slashes, so the path comes back in that
    // form and not as it was set. In the player name the backslash is kept.
    EXPECT_EQ(back.bios_path, std::filesystem::path("dir/sub/bios.bin"));
    EXPECT_EQ(back.vsync, 0);
    EXPECT_TRUE(back.has_vsync);
    // deadzone alone also reaches every player without a dead zone of its own
    EXPECT_EQ(back.deadzone, 123);
    // Player 5 had no dead zone in the saved record; this 123 comes from the general key when the
    // file is read.
    EXPECT_EQ(back.pad_deadzone[4], 123);
    EXPECT_TRUE(back.has_pad_deadzone[4]);
}

TEST(UserSettingsRoundTrip, DeadzoneIsRewrittenFromPlayerOne) {
    TempDir d;
    UserSettings u;
    // The record says 5000 for all players and 10 for player 1. Since player 1's value is flagged,
    // the writer uses it for the general line as well, and the 5000 never reaches the file.
    u.has_deadzone = true, u.deadzone = 5000;
    u.has_pad_deadzone[0] = true, u.pad_deadzone[0] = 10;
    ASSERT_TRUE(save_user_settings(d / "s.toml", u));
    UserSettings back = load_user_settings(d / "s.toml");
    EXPECT_EQ(back.deadzone, 10);
    EXPECT_EQ(back.pad_deadzone[0], 10);
    // Player 2 had no value of its own, so it gets the rewritten general value: 10, not 5000.
    EXPECT_EQ(back.pad_deadzone[1], 10);
}

TEST(UserSettingsWrite, CreatesMissingParentFolders) {
    TempDir d;
    UserSettings u;
    u.has_spu_hq = u.spu_hq = true;
    // Neither a nor b exists yet, so more than one level has to be created.
    ASSERT_TRUE(save_user_settings(d / "a" / "b" / "settings.toml", u));
    EXPECT_TRUE(load_user_settings(d / "a" / "b" / "settings.toml").spu_hq);
}

TEST(UserSettingsWrite, ReplacesHandEditsWhole) {
    TempDir d;
    auto p = d.write("s.toml", "# mine\n[video]\nturbo_loads = true\nwhatever = 1\n");
    ASSERT_TRUE(save_user_settings(p, UserSettings{}));
    // Saving writes a new file from the record alone and merges nothing. The user's comment, the
    // unknown key and turbo_loads are therefore all gone.
    EXPECT_EQ(TempDir::read(p), std::string(kHeader) + "[video]\n\n[audio]\n");
}

TEST(UserSettingsWrite, UnwritableTargetFailsAndKeepsOldFile) {
    TempDir d;
    // The parent "folder" is a file, so nothing can be created below it.
    d.write("blocker", "x");
    // Failure is reported through the return value; an exception escaping from the folder creation
    // would fail the test.
    EXPECT_FALSE(save_user_settings(d / "blocker" / "settings.toml", everything()));
    EXPECT_EQ(TempDir::read(d / "blocker"), "x");
}

TEST(UserSettingsWrite, FailedWriteKeepsOldFile) {
    TempDir d;
    UserSettings old;
    old.has_player_name = true, old.player_name = "keep me";
    ASSERT_TRUE(save_user_settings(d / "s.toml", old));
    // Kept as bytes, so the check below notices any change to the file and not just a changed
    // setting.
    const std::string before = TempDir::read(d / "s.toml");

    // Let writes fail part way: files may not grow past 64 bytes for the moment.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write returns an error instead, which is the path under test.
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without special rights. The first header line alone is longer than 64 bytes,
    // so the save is certain to hit the limit.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is stored and checked only after the limit and the signal handler are restored.
    // The limit applies to the whole process, so leaving early from here would cut off files
    // written by later tests, and the test log too if it goes to a file.
    const bool ok = save_user_settings(d / "s.toml", everything());
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, prev);

    EXPECT_FALSE(ok);
    // The old text survives because the new one doesn't replace it until it has been written in
    // full. Writing straight into s.toml would have lost the old content before the failure.
    EXPECT_EQ(TempDir::read(d / "s.toml"), before);
    EXPECT_EQ(load_user_settings(d / "s.toml").player_name, "keep me");
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
    // The one entry is s.toml itself.
    EXPECT_EQ(entries, 1);
}

}  // namespace
