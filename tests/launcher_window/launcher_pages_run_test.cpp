// Scripted runs of the real program's launcher that reach the set-up pages: the first-run
// wizard from an empty settings folder, the built-in file browser picking the demo disc, and
// the game started from there.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/launcher_window/program_dir.h"
#include "tests/support/temp_dir.h"

using namespace launcher_runs;

namespace {

// Program folders outside the source checkout, as a player installs the program.
const fs::path& runs_root() {
    static TempDir t;
    return t.path();
}

// A program folder whose game file names a disc that is not there: first run, nothing chosen.
ProgramDir first_run_dir(const std::string& name) {
    ProgramDir p(name, runs_root());
    std::string toml = slurp(p.dir / "game.toml");
    const size_t at = toml.find("disc = \"demo/demo.cue\"");
    if (at != std::string::npos) toml.replace(at, 22, "disc = \"gone/demo.cue\"");
    std::ofstream(p.dir / "game.toml", std::ios::binary | std::ios::trunc) << toml;
    return p;
}

std::string rgb(const Png& img, int x, int y) {
    const uint8_t* p = img.at(x, y);
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

// A modal's title bar (blue) as opposed to the dark dashboard behind it.
bool title_bar(const uint8_t* p) { return p[2] > 100 && p[2] > p[0] + 60; }

// The wizard's controls once it is centred in the 1100 x 880 window (the popup moves when its
// height changes: the browser is wider and taller than the steps).
constexpr const char* kBrowseDisc = "click:502,529";
constexpr const char* kListRow3 = "click:284,429";  // assets, bios, demo: the third row
constexpr const char* kListRow2 = "click:284,403";  // demo.bin, demo.cue: the second row
constexpr const char* kUseSelected = "click:303,725";
constexpr const char* kContinue = "click:363,724";
constexpr const char* kPlay = "click:970,818";

TEST(LauncherPages, FirstRunWizardPicksTheDemoDiscWithTheBrowserAndPlays) {
    ProgramDir p = first_run_dir("wizard");
    const std::string script = std::string("wait:3;shot:wizard.png;") + kBrowseDisc + ";wait:2;" + kListRow3 +
                               ";wait:2;" + kListRow2 + ";wait:2;shot:browser.png;" + kUseSelected +
                               ";wait:3;shot:picked.png;" + kContinue + ";wait:2;shot:done.png;" + kPlay + ";wait:30";
    const ProgramRun r = run_program(p, {}, {{"LNG_SCRIPT", script}, {"HOME", p.dir.string()},
                                             {"PSX_FRAME_LIMIT", "40"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("kelvaroth: frame limit 40 reached"), std::string::npos) << r.out << r.err;
    // The chosen disc is remembered for the next start.
    EXPECT_NE(slurp(p.dir / "disc.cfg").find("demo/demo.cue"), std::string::npos);

    const Png wizard = load(p.dir / "wizard.png"), browser = load(p.dir / "browser.png"),
              picked = load(p.dir / "picked.png"), done = load(p.dir / "done.png");
    ASSERT_EQ(wizard.w, 1100) << r.err;
    ASSERT_EQ(done.w, 1100) << r.err;
    // Before the pick PLAY is dim; once the wizard has a verified disc it lights up.
    EXPECT_FALSE(bluish(wizard.at(900, 830))) << rgb(wizard, 900, 830);
    EXPECT_TRUE(bluish(picked.at(900, 830))) << rgb(picked, 900, 830);
    EXPECT_TRUE(bluish(done.at(900, 830))) << rgb(done, 900, 830);
    // The browser's listing: the clicked demo.cue row is highlighted, the row above is not.
    EXPECT_FALSE(dark(browser.at(700, 403))) << rgb(browser, 700, 403);
    EXPECT_TRUE(dark(browser.at(700, 377))) << rgb(browser, 700, 377);
    // Finished: the popup has gone, the dashboard shows through where it was.
    EXPECT_TRUE(title_bar(wizard.at(550, 131))) << rgb(wizard, 550, 131);
    EXPECT_FALSE(title_bar(done.at(550, 131))) << rgb(done, 550, 131);
}

// Count of pixels in the rectangle that pass `pred` (for text of one colour).
template <typename Pred>
int count_px(const Png& img, int x0, int y0, int x1, int y1, Pred pred) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += pred(img.at(x, y)) ? 1 : 0;
    return n;
}
bool warn_text(const uint8_t* p) { return p[0] > 180 && p[1] > 110 && p[2] < 110; }

constexpr const char* kCrossCell = "click:503,350";  // the keyboard table: column 2, row 1
constexpr const char* kSaveProfile = "click:977,668";

TEST(LauncherPages, ControllerPageBindsAKeyAndSavesItInTheBindingsFile) {
    ProgramDir p("controller", runs_root());
    const std::string script = std::string("view:controller;wait:2;shot:page.png;") + kCrossCell +
                               ";wait:1;shot:capturing.png;key:F7;wait:1;shot:bound.png;" + kSaveProfile + ";wait:1;quit";
    const ProgramRun r = run_program(p, {}, {{"LNG_SCRIPT", script}, {"HOME", p.dir.string()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string binds = slurp(p.dir / "keybinds.ini");
    const size_t player1 = binds.find("[player1]"), player2 = binds.find("[player2]");
    const size_t cross = binds.find("cross     = F7");
    ASSERT_NE(cross, std::string::npos) << binds;
    EXPECT_TRUE(cross > player1 && cross < player2) << binds;

    const Png page = load(p.dir / "page.png"), capturing = load(p.dir / "capturing.png"),
              bound = load(p.dir / "bound.png");
    ASSERT_EQ(page.w, 1100) << r.err;
    // The cell being captured is drawn in the accent colour, before and after it is plain.
    EXPECT_FALSE(bluish(page.at(470, 342))) << rgb(page, 470, 342);
    EXPECT_TRUE(bluish(capturing.at(470, 342))) << rgb(capturing, 470, 342);
    EXPECT_FALSE(bluish(bound.at(470, 342))) << rgb(bound, 470, 342);
}

constexpr const char* kSourceCombo = "click:240,190";
constexpr const char* kPadEntry = "click:235,292";  // the third entry: after None and Keyboard

TEST(LauncherPages, ControllerPageBindsAGameControllerButton) {
    ProgramDir p("gamepad", runs_root());
    // Player 1 takes the virtual pad as source, then its Cross cell is captured; the pad presses
    // its Y button while the capture waits (frame 28 falls in the wait:20).
    const std::string script = std::string("view:controller;wait:2;") + kSourceCombo + ";wait:2;" + kPadEntry +
                               ";wait:2;" + kCrossCell + ";wait:2;shot:capturing.png;wait:20;"
                               "shot:bound.png;quit";
    const ProgramRun r = run_program(p, {}, {{"LNG_SCRIPT", script}, {"HOME", p.dir.string()},
                                             {"KV_TEST_VIRTUAL_PAD", "28:y"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("virtual pad: y down"), std::string::npos) << r.err;
    // The pad's own section of the bindings file (the plain [mapping] keeps Cross on a).
    const std::string ini = slurp(p.dir / "input.ini");
    const size_t own = ini.find("\n[mapping.");
    ASSERT_NE(own, std::string::npos) << ini;
    EXPECT_NE(ini.find("cross     = y", own), std::string::npos) << ini;

    const Png capturing = load(p.dir / "capturing.png"), bound = load(p.dir / "bound.png");
    ASSERT_EQ(capturing.w, 1100) << r.err;
    EXPECT_TRUE(bluish(capturing.at(470, 342))) << rgb(capturing, 470, 342);
    EXPECT_FALSE(bluish(bound.at(470, 342))) << rgb(bound, 470, 342);
}

// One installed package with one feature, switched on by default.
void install_hud_mod(const ProgramDir& p) {
    const fs::path dir = p.dir / "mods" / "installed" / "kv.hud" / "1.0.0";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << "format_version = 6\nid = \"kv.hud\"\nversion = \"1.0.0\"\n"
                                            "name = \"Wide HUD\"\nauthor = \"Ann and Bob\"\n"
                                            "[[author_link]]\nname = \"Ann\"\nurl = \"https://example.org/ann\"\n"
                                            "[[target]]\ngame_id = \"*\"\n"
                                            "[[feature]]\nid = \"hud\"\nname = \"Edge HUD\"\ngroup = \"Display\"\n"
                                            "default_enabled = true\n";
    std::ofstream(p.dir / "broken.psxmod") << "not a package";
}

constexpr const char* kModsButton = "click:1020,47";
constexpr const char* kInstallButton = "click:88,190";
constexpr const char* kBrowserUse = "click:303,725";
constexpr const char* kFeatureCheckbox = "click:65,333";  // below the status line

TEST(LauncherPages, ModsPageShowsAFailedInstallAndSwitchesAFeatureOff) {
    ProgramDir p("mods", runs_root());
    install_hud_mod(p);
    // Install a broken package through the browser (the file field takes a bare name from the
    // folder shown), then switch the feature off and play: the selection is saved.
    const std::string script = std::string(kModsButton) + ";wait:2;" + kInstallButton + ";wait:2;text:broken.psxmod;wait:1;" +
                               kBrowserUse + ";wait:2;shot:refused.png;" + kFeatureCheckbox + ";wait:2;shot:off.png;" +
                               kPlay + ";wait:20";
    const ProgramRun r = run_program(p, {}, {{"LNG_SCRIPT", script}, {"HOME", p.dir.string()},
                                             {"PSX_FRAME_LIMIT", "20"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("kelvaroth: frame limit 20 reached"), std::string::npos) << r.out << r.err;
    const std::string state = slurp(p.dir / "mods" / "state.toml");
    EXPECT_NE(state.find("id = \"hud\"\nenabled = false"), std::string::npos) << state;
    EXPECT_FALSE(fs::exists(p.dir / "mods" / "installed" / "broken"));

    const Png refused = load(p.dir / "refused.png"), off = load(p.dir / "off.png");
    ASSERT_EQ(refused.w, 1100) << r.err;
    // The provider's reason in the warning colour under the top row; the tick before and after.
    EXPECT_GT(count_px(refused, 24, 214, 200, 236, warn_text), 20);
    EXPECT_GT(count_px(refused, 52, 320, 78, 346, bluish), 10);
    EXPECT_EQ(count_px(off, 52, 320, 78, 346, bluish), 0);
}

// Sets the file's immutable flag for the scope (ext2/3/4, needs CAP_LINUX_IMMUTABLE).
struct Immutable {
    fs::path path;
    bool ok = false;
    static bool set(const fs::path& p, bool on) {
        const int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }
    explicit Immutable(const fs::path& p) : path(p), ok(set(p, true)) {}
    ~Immutable() {
        if (ok) set(path, false);
    }
};

TEST(LauncherPages, ASettingsFileThatCannotBeWrittenIsShownAndTheGameStillStarts) {
    ProgramDir p("unwritable", runs_root());
    // An immutable file: not even root may write it (a folder in its place would be a parse error).
    std::ofstream(p.dir / "settings.toml") << "";
    Immutable lock(p.dir / "settings.toml");
    if (!lock.ok) GTEST_SKIP() << "this file system has no immutable flag";
    const std::string script = std::string("wait:2;shot:notice.png;") + kPlay + ";wait:20";
    const ProgramRun r = run_program(p, {}, {{"LNG_SCRIPT", script}, {"PSX_FRAME_LIMIT", "20"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("kelvaroth: ERROR: could not write " + (p.dir / "settings.toml").string()), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("kelvaroth: frame limit 20 reached"), std::string::npos) << r.out;
    const Png shot = load(p.dir / "notice.png");
    ASSERT_EQ(shot.w, 1100) << r.err;
    EXPECT_GT(count_px(shot, 24, 842, 600, 872, warn_text), 40);  // the footer's warning line
}

}  // namespace
