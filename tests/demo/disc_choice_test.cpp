// The disc game.toml names: made absolute against the project by the game description, kept
// relative when it is not there so that it is looked for beside the program.
#include <gtest/gtest.h>

#include "config/game_config.h"
#include "host/startup_config.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

TEST(DemoDiscChoice, MissingProjectDiscStaysRelative) {
    TempDir dir;
    const fs::path root = dir / "project";
    fs::create_directories(root / "here");
    dir.write("project/here/there.cue", "");
    struct Case { fs::path configured; fs::path project_root; std::string want; };
    const Case cases[] = {
        {root / "demo/demo.cue", root, "demo/demo.cue"},                          // beside the program
        {root / "here/there.cue", root, (root / "here/there.cue").string()},      // present: as configured
        {dir / "elsewhere.cue", root, (dir / "elsewhere.cue").string()},          // outside the project
        {root / "demo/demo.cue", fs::path(), (root / "demo/demo.cue").string()},  // no project known
    };
    for (const Case& c : cases) {
        KelvarothV4::GameConfig g;
        g.name = "Demo";
        g.load_address = 0x80176E90u;
        g.text_size = 0x35620u;
        g.project_root = c.project_root;
        g.disc_paths = {c.configured};
        kv::host::StartupState st;
        testing::internal::CaptureStdout();
        kv::host::apply_game_description(g, st);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(st.disc_path, c.want) << c.configured;
    }
}
