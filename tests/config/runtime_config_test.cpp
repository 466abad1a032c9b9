/*
 * Feeds small TOML texts to parse_runtime_block and checks the resulting RuntimeConfig or the
 * error it raises. Three helpers carry the tests: parse() returns the config, error_of() returns
 * the text of a std::runtime_error, and library_error() tells whether some other exception came
 * instead. That split matters because range and word checks report their own texts, while values
 * of the wrong TOML type mostly surface as exceptions of the TOML library. Limits are tested from
 * both sides, with the last accepted value in one test and the first refused one in an error
 * table. parse_aspect_ratio is also tested directly.
 */
#include "config/runtime_config.h"
#include "config/toml_parse.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

using namespace KelvarothV4;

namespace {

// "/proj" serves as the project directory, against which relative paths in the text are resolved.
RuntimeConfig parse(const std::string& text) {
    std::istringstream in(text);
    return parse_runtime_block(KelvarothV4::parse_toml(in, "game.toml"), "/proj");
}

// The runtime_error text for `text`, or "" when it loads; TOML library errors are not ours.
std::string error_of(const std::string& text) {
    try {
        // The config itself is dropped. Exceptions other than std::runtime_error are not caught
        // here and fail the calling test, so a library error cannot pass for an expected text.
        parse(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// std::runtime_error derives from std::exception, so its handler has to come first or the function
// would return true for it as well. A text that loads also returns false.
bool library_error(const std::string& text) {
    try {
        parse(text);
    } catch (const std::runtime_error&) {
        return false;
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

}  // namespace

TEST(RuntimeBlock, DefaultsWithoutTables) {
    // An unrelated table is enough input: the tables read by the runtime block are all optional.
    RuntimeConfig rc = parse("[game]\nname = \"x\"\n");
    EXPECT_EQ(rc.language, "en");
    EXPECT_TRUE(rc.languages.empty());
    // The has_ flags record that a key was given, which the value alone cannot show when it equals
    // a default or is 0.
    EXPECT_FALSE(rc.has_debug_port);
    EXPECT_TRUE(rc.openbios);
    EXPECT_TRUE(rc.bios_hle);
    EXPECT_TRUE(rc.hle_scheduler);
    EXPECT_FALSE(rc.idle_skip);
    EXPECT_EQ(rc.renderer, kRendererOpenGL);
    EXPECT_EQ(rc.vsync, kVsyncOn);
    EXPECT_EQ(rc.aspect_num, 4);
    EXPECT_EQ(rc.aspect_den, 3);
    EXPECT_EQ(rc.buffer_ms, 180u);
    // Pad mode 1 is what the word "analog" produces; ControllerOrderAndTiming shows 2 for
    // default_analog = false.
    EXPECT_EQ(rc.p1_mode, 1);
    EXPECT_EQ(rc.p2_mode, 1);
    EXPECT_FALSE(rc.has_pad_modes);
    EXPECT_EQ(rc.multitap_port, 1u);
    EXPECT_TRUE(rc.multitap_analog);
    EXPECT_EQ(rc.supersampling, 1u);
    EXPECT_EQ(rc.scanline_strength, 0.5);
    EXPECT_EQ(rc.pgxp_tolerance, 0.5);
    EXPECT_EQ(rc.fmv_skip_no_xa_hold, 4u);
    EXPECT_EQ(rc.tovrane_timing_mode, "stock");
    // The mode reads "stock" either way; this flag is what tells whether the table was present.
    EXPECT_FALSE(rc.has_tovrane_timing);
    EXPECT_TRUE(rc.antialiasing);
    EXPECT_TRUE(rc.low_latency_input);
    EXPECT_TRUE(rc.offer_skip_fmv);
    EXPECT_TRUE(rc.offer_frame_interpolation);
}

TEST(RuntimeBlock, LanguageOrderAndOptions) {
    // Precedence rises from language through default, both in [localization], to language in
    // [runtime]. With "fr", "de" and "it" given, "it" wins, and without the last one "de" does.
    EXPECT_EQ(parse("[localization]\nlanguage = \"fr\"\ndefault = \"de\"\n").language, "de");
    EXPECT_EQ(parse("[localization]\nlanguage = \"fr\"\ndefault = \"de\"\n[runtime]\nlanguage = \"it\"\n").language,
              "it");
    // An entry needs a code to be kept, so the label-only one is dropped without an error and two
    // of the four remain. A missing label falls back to the code, as for "en".
    RuntimeConfig rc = parse(
        "[localization]\nlanguages = [ { code = \"en\" }, { label = \"Only label\" }, { code = \"\" },"
        " { code = \"ja\", label = \"Japanese\" } ]\n");
    ASSERT_EQ(rc.languages.size(), 2u);
    EXPECT_EQ(rc.languages[0].code, "en");
    EXPECT_EQ(rc.languages[0].label, "en");
    EXPECT_EQ(rc.languages[1].label, "Japanese");
    // A value that is not an array is ignored, whereas an array holding something other than
    // tables raises a library error.
    EXPECT_TRUE(parse("[localization]\nlanguages = \"en\"\n").languages.empty());
    EXPECT_TRUE(library_error("[localization]\nlanguages = [ 1 ]\n"));
    EXPECT_TRUE(library_error("localization = 3\n"));
}

TEST(RuntimeBlock, RuntimeValues) {
    // Sets many keys in one text, including a directory with "." and doubled slashes, which is
    // accepted; only ".." parts are refused in ErrorTexts.
    RuntimeConfig rc = parse(
        "[runtime]\ndebug_port = 0\nwindow_title = \"T\"\ncontroller = \"DualShock\"\nmemcard_dir = \"cards\"\n"
        "disc_speed = \"2x\"\ninstant_max_per_frame = 4096\nfast_boot = true\nopenbios = false\n"
        "overlay_autocompile_cmd = \"\"\noverlay_autocompile_cmd_tcc = \"tcc\"\noverlay_backend = \"x\"\n"
        "overlay_region_floor = 0x80010000\noverlay_native_block = [\"80020000\", \"0x80030000\"]\n"
        "turbo_loads = false\noverlay_capture_persist_dir = \"a/./b//c\"\n");
    EXPECT_TRUE(rc.has_debug_port);
    // Port 0 is a legal value, so has_debug_port is needed to tell it from an absent key.
    EXPECT_EQ(rc.debug_port, 0);
    // The word is lower-cased before it is checked and stored, so "DualShock" is accepted.
    EXPECT_EQ(rc.controller, "dualshock");
    // Relative directories are joined to the project directory; an absolute one is kept as it is,
    // as checked further down.
    EXPECT_EQ(rc.memcard_dir, std::filesystem::path("/proj/cards"));
    EXPECT_TRUE(rc.has_disc_speed);
    EXPECT_EQ(rc.instant_max_per_frame, 4096u);
    EXPECT_TRUE(rc.fast_boot);
    EXPECT_FALSE(rc.openbios);
    EXPECT_FALSE(rc.has_overlay_autocompile_cmd);
    EXPECT_TRUE(rc.has_overlay_autocompile_cmd_tcc);
    EXPECT_EQ(rc.overlay_region_floor, 0x80010000u);
    // Strings are read as hexadecimal with or without the 0x prefix, so "80020000" does not mean a
    // decimal number.
    EXPECT_EQ(rc.overlay_native_block, (std::vector<uint32_t>{0x80020000u, 0x80030000u}));
    // turbo_loads is false in the text, yet the flag is set: it reports presence, not the value.
    EXPECT_TRUE(rc.has_turbo_loads);
    EXPECT_FALSE(rc.has_offer_turbo_loads);
    EXPECT_EQ(parse("[runtime]\nmemcard_dir = \"/abs/cards\"\n").memcard_dir, std::filesystem::path("/abs/cards"));
    // The range applies to the physical part: 0xA01F0000 is 0x1F0000 behind a KSEG1 prefix and
    // lies below 0x200000. The stored value keeps its prefix.
    EXPECT_EQ(parse("[runtime]\noverlay_region_floor = \"A01F0000\"\n").overlay_region_floor, 0xA01F0000u);
    EXPECT_EQ(parse("[runtime]\noverlay_capture_persist_dir = \"\"\n").overlay_capture_persist_dir, "");
}

TEST(RuntimeBlock, ErrorTexts) {
    // The offending value follows this prefix in one of two forms. Values that fit 32 bits appear
    // as eight hex digits, such as 0x0000FFFF, while negative or larger ones appear in decimal, so
    // 0x100000000 reads 4294967296.
    const std::string floor_msg =
        "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
    // Case handling differs by key and shows in the texts. controller and p2_mode are lower-cased
    // first, so "Analog" is quoted as 'analog', while the [video] words must match exactly and are
    // quoted as written. The directory rows use single-quoted TOML strings where a backslash must
    // stay literal, and a backslash counts as a separator there. Any ".." part is refused, even in
    // "a/../b", which would end up inside the project.
    struct Case {
        const char* toml;
        std::string want;
    } cases[] = {
        {"[runtime]\ndebug_port = -1", "[runtime] debug_port out of range (0..65535): -1"},
        {"[runtime]\ndebug_port = 65536", "[runtime] debug_port out of range (0..65535): 65536"},
        {"[runtime]\ncontroller = \"Analog\"", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
        {"[runtime]\ninstant_max_per_frame = 0", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
        {"[runtime]\noverlay_region_floor = 0xFFFF", floor_msg + "0x0000FFFF"},
        {"[runtime]\noverlay_region_floor = 0x200000", floor_msg + "0x00200000"},
        {"[runtime]\noverlay_region_floor = -5", floor_msg + "-5"},
        {"[runtime]\noverlay_region_floor = 0x100000000", floor_msg + "4294967296"},
        {"[runtime]\noverlay_region_floor = \"zz\"",
         "config field 'runtime.overlay_region_floor': expected hex string, got 'zz' (no hexadecimal digits)"},
        {"[runtime]\noverlay_native_block = [\"q\"]",
         "config field 'runtime.overlay_native_block': expected hex string, got 'q' (no hexadecimal digits)"},
        {"[runtime]\noverlay_capture_persist_dir = \"C:dir\"",
         "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"/abs\"", "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = '\\abs'", "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"a/../b\"",
         "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = 'a\\..'", "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"",
         "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
        {"[tovrane_timing]\nextra_early = 61", "[tovrane_timing] extra_early out of range (0..60): 61"},
        {"[tovrane_timing]\nextra_late = -1", "[tovrane_timing] extra_late out of range (0..60): -1"},
        {"[video]\nsupersampling = 5", "[video] supersampling out of range (1..4): 5"},
        {"[video]\nwindow_width = 639", "[video] window_width out of range (640..7680): 639"},
        {"[video]\ntexture_filtering = \"Nearest\"", "[video] texture_filtering must be \"nearest\" or \"bilinear\": Nearest"},
        {"[video]\nfmv_filter = \"x\"", "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": x"},
        {"[video]\nrenderer = \"dx\"", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": dx"},
        {"[video]\ncrt_filter = \"lcd\"", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": lcd"},
        {"[video]\nfmv_skip_no_xa_hold = 3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nfmv_skip_no_xa_hold = 3601", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nvsync = \"Vsync\"", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": Vsync"},
        {"[video]\nframe_interpolation_fps = 60", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nframe_interpolation_fps = -1", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\naspect_ratio = \"5:4\"",
         "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): 5:4"},
        {"[audio]\nbuffer_ms = 29", "[audio] buffer_ms out of range (30..500): 29"},
        {"[audio]\nbuffer_ms = 501", "[audio] buffer_ms out of range (30..500): 501"},
        {"[controller]\ndeadzone = 32768", "[controller] deadzone out of range (0..32767): 32768"},
        {"[controller]\nmultitap_port = 3", "[controller] multitap_port must be 1 or 2, got 3"},
        {"[controller]\nanti_deadzone = -2", "[controller] anti_deadzone out of range (0..32767): -2"},
        {"[controller]\np2_mode = \"Hybrid\"",
         "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
         "value. Use \"analog\" or \"digital\" here."},
    };
    // The text is printed on a mismatch, since the rows have no names of their own.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.toml), c.want) << c.toml;
}

TEST(RuntimeBlock, WarmRoutes) {
    // Both routes share arm_lba 10 but start at different LBAs, 20 and 30, so they are not
    // duplicates. Arm and first LBA together identify a route.
    RuntimeConfig rc = parse(
        "[runtime]\nwarm_cd_routes = [ { arm_lba = 10, lbas = [20, 21] },"
        " { arm_lba = 10, lbas = [30], instant_max_per_frame = 4096 } ]\n");
    ASSERT_EQ(rc.warm_cd_routes.size(), 2u);
    // 32 is the default when a route does not set its own limit; the second route sets the highest
    // allowed value.
    EXPECT_EQ(rc.warm_cd_routes[0].instant_max_per_frame, 32u);
    EXPECT_EQ(rc.warm_cd_routes[0].lbas, (std::vector<uint32_t>{20, 21}));
    EXPECT_EQ(rc.warm_cd_routes[1].instant_max_per_frame, 4096u);

    // The single table [runtime.warm_cd_route] is another way to give one route and fills the same
    // list. 2147483647 is the highest LBA accepted, and 0 is the lowest.
    rc = parse("[runtime.warm_cd_route]\narm_lba = 2147483647\nlbas = [0]\n");
    ASSERT_EQ(rc.warm_cd_routes.size(), 1u);
    EXPECT_EQ(rc.warm_cd_routes[0].arm_lba, 2147483647u);

    std::string many = "[runtime]\nwarm_cd_routes = [";
    // Seventeen routes are one over the limit. Each gets its own arm_lba, so the count is the only
    // thing wrong. The trailing comma is legal in a TOML array.
    for (int i = 0; i < 17; ++i) many += "{ arm_lba = " + std::to_string(i) + ", lbas = [1] },";
    many += "]\n";
    std::string lbas65 = "[";
    // 65 entries, one more than a route may hold.
    for (int i = 0; i < 65; ++i) lbas65 += "1,";
    lbas65 += "]";

    struct Case {
        // Held as std::string because some rows are assembled at run time from the long lists
        // above.
        std::string toml;
        std::string want;
    } cases[] = {
        {many, "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = []", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = 5", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = [1]", "[[runtime.warm_cd_routes]] entries must be tables"},
        {"[runtime]\nwarm_cd_routes = [{ arm_lba = 1 }]",
         "[[runtime.warm_cd_routes]] entry 0 arm_lba and lbas are required"},
        {"[runtime]\nwarm_cd_routes = [{ arm_lba = 1, lbas = [1] }, { arm_lba = -1, lbas = [1] }]",
         "[[runtime.warm_cd_routes]] entry 1 arm_lba out of range: -1"},
        {"[runtime]\nwarm_cd_routes = [{ arm_lba = 1, lbas = [] }]",
         "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {"[runtime]\nwarm_cd_routes = [{ arm_lba = 1, lbas = " + lbas65 + " }]",
         "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {"[runtime]\nwarm_cd_routes = [{ arm_lba = 1, lbas = [5, 2147483648] }]",
         "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
        {"[runtime]\nwarm_cd_routes = [{ arm_lba = 1, lbas = [5], instant_max_per_frame = 0 }]",
         "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 0"},
        {"[runtime.warm_cd_route]\narm_lba = 7\nlbas = [8]\n[[runtime.warm_cd_routes]]\narm_lba = 7\nlbas = [8, 9]\n",
         "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 7 / first LBA 8"},
        {"[runtime.warm_cd_route]\nlbas = [8]\n", "[runtime.warm_cd_route] arm_lba and lbas are required"},
    };
    // In the duplicate row the single table supplies arm 7 with first LBA 8, and the array entry
    // then clashes with it although its list is longer. The reported number is the position in the
    // array, so it says entry 0. Routes from the single table are reported without a number.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.toml), c.want) << c.toml;
    // The two spellings differ here: a number for warm_cd_route is a library error, while a number
    // for warm_cd_routes gets the parser's own text in the table above.
    EXPECT_TRUE(library_error("[runtime]\nwarm_cd_route = 3\n"));
    EXPECT_TRUE(library_error("[runtime]\nwarm_cd_routes = [{ arm_lba = 1, lbas = [\"1\"] }]\n"));
}

TEST(RuntimeBlock, VideoValues) {
    // Several values sit on their limits: supersampling 4, width 7680, hold 3600, and 90 as the
    // lowest non-zero interpolation rate.
    RuntimeConfig rc = parse(
        "[video]\nsupersampling = 4\nwindow_width = 7680\ntexture_filtering = \"bilinear\"\nfmv_filter = \"bicubic\"\n"
        "renderer = \"vulkan\"\ncrt_filter = \"trinitron\"\nvsync = \"adaptive\"\nframe_interpolation_fps = 90\n"
        "aspect_ratio = \"21:9\"\nfmv_skip_total_table = 0x1800A0000\nfmv_skip_no_xa_hold = 3600\n"
        "pgxp_tolerance = 2.0\noffer_vulkan = true\n");
    EXPECT_EQ(rc.supersampling, 4u);
    EXPECT_EQ(rc.window_width, 7680);
    EXPECT_EQ(rc.texture_filtering, kTextureFilterBilinear);
    EXPECT_EQ(rc.fmv_filter, kMovieFilterBicubic);
    EXPECT_EQ(rc.renderer, kRendererVulkan);
    EXPECT_EQ(rc.crt_filter, kScreenModelTrinitron);
    EXPECT_EQ(rc.vsync, kVsyncAdaptive);
    EXPECT_EQ(rc.frame_interpolation_fps, 90);
    // The ratio is stored as written; 21:9 is not reduced to 7:3.
    EXPECT_EQ(rc.aspect_num, 21);
    EXPECT_EQ(rc.aspect_den, 9);
    EXPECT_EQ(rc.fmv_skip_total_table, 0x800A0000u);  // low 32 bits kept
    EXPECT_EQ(rc.fmv_skip_no_xa_hold, 3600u);
    EXPECT_EQ(rc.pgxp_tolerance, 2.0);
    EXPECT_TRUE(rc.offer_vulkan);

    struct Vs {
        const char* word;
        int32_t want;
    } vs[] = {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}};
    for (const Vs& v : vs) EXPECT_EQ(parse(std::string("[video]\nvsync = \"") + v.word + "\"").vsync, v.want);

    // Out-of-range strengths are pulled into 0..1 instead of raising an error: 1.5 becomes 1.0 and
    // -0.25 becomes 0.0. NaN has to end as 0.0, which plain comparisons alone would not guarantee
    // because they are false for NaN.
    EXPECT_EQ(parse("[video]\nscanline_strength = 1.5").scanline_strength, 1.0);
    EXPECT_EQ(parse("[video]\nscanline_strength = -0.25").scanline_strength, 0.0);
    EXPECT_EQ(parse("[video]\nscanline_strength = nan").scanline_strength, 0.0);
    EXPECT_EQ(parse("[video]\nframe_interpolation_fps = 0").frame_interpolation_fps, 0);
    // Types are not converted: an integer does not serve for a floating-point key, nor 2.0 for an
    // integer key, nor a string for a boolean.
    EXPECT_TRUE(library_error("[video]\nscanline_strength = 1"));
    EXPECT_TRUE(library_error("[video]\nsupersampling = 2.0"));
    EXPECT_TRUE(library_error("[video]\nantialiasing = \"yes\""));
}

TEST(AspectRatio, Table) {
    // Both limits are inclusive, 4:3 and 32:9. 5:4 is too narrow because 5 * 3 = 15 is less than 4
    // * 4 = 16, and 33:9 is just too wide. A leading space or plus sign is tolerated, but a space
    // before the colon or text after the second number is not.
    struct Case {
        const char* text;
        bool ok;
        int w, h;
    } cases[] = {
        {"16:9", true, 16, 9}, {"4:3", true, 4, 3},   {"21:9", true, 21, 9}, {"32:9", true, 32, 9},
        {" 16:9", true, 16, 9}, {"+16:9", true, 16, 9}, {"5:4", false, 0, 0}, {"33:9", false, 0, 0},
        {"100:9", false, 0, 0}, {":9", false, 0, 0},   {"16:", false, 0, 0},  {"16 :9", false, 0, 0},
        {"169", false, 0, 0},  {"0:0", false, 0, 0},   {"16:9x", false, 0, 0}, {"99999999999:9", false, 0, 0},
        {"", false, 0, 0},     {"16:9:1", false, 0, 0},
    };
    for (const Case& c : cases) {
        // -7 is no possible result, so finding it afterwards proves that a refused text leaves
        // both outputs unwritten.
        int32_t w = -7, h = -7;
        EXPECT_EQ(parse_aspect_ratio(c.text, &w, &h), c.ok) << c.text;
        EXPECT_EQ(w, c.ok ? c.w : -7) << c.text;
        EXPECT_EQ(h, c.ok ? c.h : -7) << c.text;
    }
}

TEST(RuntimeBlock, ControllerOrderAndTiming) {
    // default_analog = false puts both pads on 2, then the more specific p2_mode moves the second
    // one back to 1.
    RuntimeConfig rc = parse("[controller]\ndefault_analog = false\np2_mode = \"analog\"\n");
    EXPECT_EQ(rc.p1_mode, 2);
    EXPECT_EQ(rc.p2_mode, 1);
    EXPECT_TRUE(rc.has_pad_modes);
    // p1_analog = false alone would give 2, but default_mode is applied after it and "whatever"
    // counts as analog. The word "hybrid" is treated differently: ErrorTexts expects an error for
    // it in p2_mode.
    rc = parse("[controller]\np1_analog = false\ndefault_mode = \"whatever\"\n");
    EXPECT_EQ(rc.p1_mode, 1);  // a later key overwrites; unknown words read as analog
    rc = parse("[controller]\np1_device = \"\"\np2_device = \"pad\"\nmultitap_port = 2\nmultitap_analog = false\n"
               "deadzone = 32767\nanti_deadzone = 0\n");
    EXPECT_FALSE(rc.has_p1_device);
    EXPECT_TRUE(rc.has_p2_device);
    EXPECT_EQ(rc.multitap_port, 2u);
    EXPECT_TRUE(rc.has_multitap_analog);
    EXPECT_FALSE(rc.multitap_analog);
    EXPECT_TRUE(rc.has_deadzone);
    EXPECT_TRUE(rc.has_anti_deadzone);
    // Device, multitap and deadzone keys do not count as choosing a pad mode.
    EXPECT_FALSE(rc.has_pad_modes);

    // The mode is lower-cased, and 60 and 0 are the two ends of the range allowed for the extra
    // values.
    rc = parse("[tovrane_timing]\nmode = \"Fast\"\nextra_early = 60\nextra_late = 0\n");
    EXPECT_TRUE(rc.has_tovrane_timing);
    EXPECT_EQ(rc.tovrane_timing_mode, "fast");
    EXPECT_EQ(rc.tovrane_extra_early, 60);
    // The bare table header is enough to set the flag, even with no keys under it.
    EXPECT_TRUE(parse("[tovrane_timing]\n").has_tovrane_timing);
}
