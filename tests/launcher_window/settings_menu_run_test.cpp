// The in-game settings menu served by kv_settings_menu over a real settings.toml: scripted input
// actions drawn by the software renderer into a PNG, and the Dear ImGui front end in a window
// on an X server, clicked by a launcher script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/launcher_window/program_dir.h"
#include "tests/support/temp_dir.h"

using namespace launcher_runs;

namespace {

const std::string kTool = (kBin / "kv_settings_menu").string();

struct MenuDir {
    TempDir tmp;
    fs::path settings() const { return tmp.path() / "settings.toml"; }
    void write(const std::string& text) const { std::ofstream(settings(), std::ios::binary) << text; }
    ProgramRun run(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {},
                   int seconds = 120) const {
        args.insert(args.begin(), {kTool, "--settings", settings().string()});
        return run_in_dir(tmp.path(), std::move(args), env, seconds);
    }
};

// The value of `key` in settings.toml ("" when absent), spaces around "=" ignored.
std::string setting(const MenuDir& d, const std::string& key) {
    std::istringstream in(slurp(d.settings()));
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        if (k == key) return v;
    }
    return "";
}

bool near(const uint8_t* p, int r, int g, int b, int tol = 4) {
    return std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol;
}

int count(const Png& img, int x0, int y0, int x1, int y1, int r, int g, int b, int tol = 4) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += near(img.at(x, y), r, g, b, tol);
    return n;
}

TEST(SettingsMenuTool, ScriptedActionsChangeSettingsTomlAndThePngShowsTheMenu) {
    MenuDir d;
    d.write("[video]\nrenderer = \"opengl\"\ntexture_filtering = \"nearest\"\n");
    // Graphics is the second section; texture filtering its third item.
    ProgramRun r = d.run({"--input", "menu,down,accept,down,down,right", "--png", "menu.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("open 1 section 1 item 2 status \"Saved\""), std::string::npos) << r.out;
    EXPECT_EQ(setting(d, "texture_filtering"), "\"bilinear\"");
    EXPECT_EQ(setting(d, "renderer"), "\"opengl\"");  // the rest of the file is kept
    EXPECT_NE(r.err.find("held by this tool only"), std::string::npos) << r.err;

    const Png img = load(d.tmp.path() / "menu.png");
    ASSERT_EQ(img.w, 640);
    // Unit 2: the panel's accent frame from x 76; the cursor bar of row 2 from y 130.
    EXPECT_TRUE(near(img.at(76, 240), 0x2D, 0x7C, 0xFF)) << int(img.at(76, 240)[2]);
    EXPECT_TRUE(near(img.at(88, 131), 0x20, 0x2C, 0x45, 1));
    EXPECT_FALSE(near(img.at(88, 101), 0x20, 0x2C, 0x45, 1));
    // "Saved" in accent at the bottom right, and the value "LINEAR" in accent on the cursor row.
    EXPECT_GT(count(img, 480, 444, 548, 458, 0x2D, 0x7C, 0xFF, 1), 30);
    EXPECT_GT(count(img, 460, 136, 548, 150, 0x2D, 0x7C, 0xFF, 1), 40);

    // A text item: the player name is stored on commit.
    r = d.run({"--input", "menu,up,accept,accept,text:Ada"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(setting(d, "player_name"), "\"Ada\"") << slurp(d.settings());
    EXPECT_EQ(setting(d, "texture_filtering"), "\"bilinear\"");

    // Left from the first choice wraps to the last: FMV filtering nearest -> bicubic.
    r = d.run({"--input", "menu,down,accept,down,down,down,left"});
    EXPECT_EQ(setting(d, "fmv_filter"), "\"bicubic\"") << r.err;
}

TEST(SettingsMenuTool, BadInputIsRefusedAndAnUnreadableFileIsNotTouched) {
    MenuDir d;
    d.write("[video\nrenderer = ");
    ProgramRun r = d.run({"--input", "menu"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("settings.toml cannot be read as TOML"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(d.settings()), "[video\nrenderer = ");

    d.write("");
    r = d.run({"--input", "menu,jump"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown input action \"jump\""), std::string::npos) << r.err;
    r = d.run({"--input", "menu,text:x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no text is being edited"), std::string::npos) << r.err;
    r = d.run({"--size", "0x10"});
    EXPECT_EQ(r.status, 2);

    // System actions have no game to act on: said, and no "Done".
    r = d.run({"--input", "menu,up,up,accept,down,accept"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("system.save_state: no game runs in this tool"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("status \"\""), std::string::npos) << r.out;
    // Resume closes the menu.
    r = d.run({"--input", "menu,up,up,accept,accept"});
    EXPECT_NE(r.out.find("open 0"), std::string::npos) << r.out;
}

// ---- the Dear ImGui front end ------------------------------------------------------------------

// The launcher theme's accent, and its selected and hovered row colours.
constexpr int kAccent[3] = {46, 125, 255};
bool lit(const uint8_t* p) { return near(p, 33, 45, 69, 3) || near(p, 28, 39, 64, 3); }

// The scripts first move the pointer off the menu: hovering makes a row current.
const std::string kAway = "click:5,5;wait:2;";

// First and last row of a selected row's colour down column x (-1 when none); the highlight
// spans the row and the spacing around it.
std::pair<int, int> selected_rows(const Png& img, int x) {
    int first = -1, last = -1;
    for (int y = 0; y < img.h; ++y)
        if (lit(img.at(x, y))) {
            if (first < 0) first = y;
            last = y;
        }
    return {first, last};
}

TEST(SettingsMenuWindow, PadLayoutClicksASectionAndAToggleThatChangesSettingsToml) {
    MenuDir d;
    d.write("[video]\nantialiasing = true\n");
    const std::vector<std::pair<std::string, std::string>> env0 = {{"LNG_SCRIPT", kAway + "shot:pad0.png"}};
    ProgramRun r = d.run({"--window", "--size", "1100x800"}, env0);
    ASSERT_EQ(r.status, 0) << r.err;
    const Png pad0 = load(d.tmp.path() / "pad0.png");
    ASSERT_EQ(pad0.w, 1100) << r.err;
    // The wide layout: the section list (190 wide) left in a 780-wide window centred in 1100.
    const int list_x = (1100 - 780) / 2 + 24 + 60;
    const auto [top, bottom] = selected_rows(pad0, list_x);
    ASSERT_GT(top, 0) << "no selected section row";
    EXPECT_NEAR(bottom - top + 1, 44 + 8, 2);  // the pad layout's section row and spacing

    // Graphics is the second row (44 high, 8 apart); linear filtering the second item, whose
    // rows (52 high with a description) start under the section heading and its rule.
    const int graphics_y = top + 52 + 26;
    const int items_x = 700;
    const int linear_y = top + 18 + 8 + 1 + 8 + 60 + 26;
    const std::string script = kAway + "click:" + std::to_string(list_x) + "," + std::to_string(graphics_y) +
                               ";wait:3;shot:graphics.png;click:" + std::to_string(items_x) + "," +
                               std::to_string(linear_y) + ";wait:3;shot:toggled.png;quit";
    r = d.run({"--window", "--size", "1100x800"}, {{"LNG_SCRIPT", script}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(setting(d, "antialiasing"), "false") << r.err << slurp(d.settings());
    EXPECT_NE(r.err.find("graphics.linear_filter = 0"), std::string::npos) << r.err;

    const Png graphics = load(d.tmp.path() / "graphics.png"), toggled = load(d.tmp.path() / "toggled.png");
    ASSERT_EQ(graphics.w, 1100);
    EXPECT_TRUE(lit(graphics.at(list_x, graphics_y)));
    EXPECT_FALSE(lit(graphics.at(list_x, top + 26)));
    // The clicked item row is selected; its value and the "Saved" toast are in the accent colour.
    EXPECT_TRUE(lit(toggled.at(items_x, linear_y)));
    const int footer_y0 = 60 + 680 - 24 - 30;
    EXPECT_GT(count(toggled, 160, footer_y0, 900, 60 + 680 - 24, kAccent[0], kAccent[1], kAccent[2], 30), 20);
    EXPECT_EQ(count(graphics, 160, footer_y0, 900, 60 + 680 - 24, kAccent[0], kAccent[1], kAccent[2], 30), 0);
}

TEST(SettingsMenuWindow, TouchLayoutHasTallerRowsAndANarrowPadWindowEntersSections) {
    MenuDir d;
    d.write("");
    ProgramRun r = d.run({"--window", "--touch", "--size", "1100x800"}, {{"LNG_SCRIPT", kAway + "shot:touch.png;wait:1;shot:touch2.png"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png touch = load(d.tmp.path() / "touch.png");
    ASSERT_EQ(touch.w, 1100) << r.err;
    // The enlarged text holds from frame to frame.
    EXPECT_EQ(touch.rgb, load(d.tmp.path() / "touch2.png").rgb);
    // Margin 20, padding 24k (k = 92 / 44): the list starts about 70 pixels in; rows 44k high
    // with 8k between them.
    const auto [top, bottom] = selected_rows(touch, 20 + 50 + 60);
    ASSERT_GT(top, 0);
    EXPECT_NEAR(bottom - top + 1, 92 + 17, 3);

    // Narrower than 640: the section list alone; a click on Graphics enters it ("< Back").
    r = d.run({"--window", "--size", "600x700"}, {{"LNG_SCRIPT", kAway + "shot:narrow0.png"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png n0 = load(d.tmp.path() / "narrow0.png");
    ASSERT_EQ(n0.w, 600) << r.err;
    const auto [ntop, nbottom] = selected_rows(n0, 300);
    ASSERT_GT(ntop, 0);
    const int pitch = nbottom - ntop + 1;
    EXPECT_NEAR(pitch, 44 + 8, 2);
    const int graphics_y = ntop + pitch + pitch / 2;
    r = d.run({"--window", "--size", "600x700"},
              {{"LNG_SCRIPT", kAway + "click:300," + std::to_string(graphics_y) + ";wait:3;shot:narrow1.png;quit"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png n1 = load(d.tmp.path() / "narrow1.png");
    ASSERT_EQ(n1.w, 600);
    // Inside: the "< Back" line with the section's name in the accent colour where the first
    // section row was; no section row is lit there any more.
    EXPECT_FALSE(lit(n1.at(300, ntop + 5)));
    EXPECT_GT(count(n1, 40, ntop - 10, 560, ntop + 30, kAccent[0], kAccent[1], kAccent[2], 30), 10);
    EXPECT_EQ(count(n0, 40, ntop - 10, 560, ntop + 30, kAccent[0], kAccent[1], kAccent[2], 30), 0);
    EXPECT_NE(r.out.find("section 1"), std::string::npos) << r.out;
}

}  // namespace
