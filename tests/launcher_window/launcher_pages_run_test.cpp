// Scripted runs of the real program's launcher that reach the set-up pages: the first-run
// wizard from an empty settings folder, the built-in file browser picking the demo disc, and
// the game started from there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/launcher_window/launcher_run_support.h"
#include "tests/support/temp_dir.h"

using namespace launcher_run;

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

}  // namespace
