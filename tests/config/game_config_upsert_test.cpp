#include "config/game_config_upsert.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace KelvarothV4;
namespace fs = std::filesystem;

TEST(ControllerUpsert, TextEdits) {
    struct Case {
        const char* name;
        std::string before;
        bool value;
        std::string after;
    } cases[] = {
        {"empty file", "", true, "\n[controller]\nmultitap_analog = true\n"},
        {"no table, no final line feed", "[game]\nname = \"x\"", false,
         "[game]\nname = \"x\"\n\n[controller]\nmultitap_analog = false\n"},
        {"no table, final line feed", "[game]\n", true, "[game]\n\n[controller]\nmultitap_analog = true\n"},
        {"replace tight key, blank line stays", "[controller]\ndeadzone = 5\nmultitap_analog=false\n\n[video]\n", true,
         "[controller]\ndeadzone = 5\nmultitap_analog = true\n\n[video]\n"},
        {"indented key", "[controller]\n\t  multitap_analog = false\n", true, "[controller]\nmultitap_analog = true\n"},
        {"comment mentioning the key", "[controller]\n# multitap_analog = false\n\n\n[audio]\n", true,
         "[controller]\n# multitap_analog = false\nmultitap_analog = true\n\n\n[audio]\n"},
        {"key in another table", "[controller]\ndeadzone = 1\n[other]\nmultitap_analog = false\n", true,
         "[controller]\ndeadzone = 1\nmultitap_analog = true\n[other]\nmultitap_analog = false\n"},
        {"header with comment", "[controller] # pads\nlock_mode = true\n", false,
         "[controller] # pads\nlock_mode = true\nmultitap_analog = false\n"},
        {"empty body", "[controller]\n[video]\n", true, "[controller]\nmultitap_analog = true\n[video]\n"},
        {"blank body", "[controller]\n  \n\n[video]\n", true, "[controller]\nmultitap_analog = true\n  \n\n[video]\n"},
        {"carriage returns dropped", "[controller]\r\ndeadzone = 1\r\n", true,
         "[controller]\ndeadzone = 1\nmultitap_analog = true\n"},
        {"no final line feed kept", "[controller]\ndeadzone = 1", true,
         "[controller]\ndeadzone = 1\nmultitap_analog = true"},
        {"array of tables is not the table", "[[controller]]\nx = 1\n", true,
         "[[controller]]\nx = 1\n\n[controller]\nmultitap_analog = true\n"},
        {"prefix of another key", "[controller]\nmultitap_analog_x = 1\n", true,
         "[controller]\nmultitap_analog_x = 1\nmultitap_analog = true\n"},
        // Spellings that TOML reads as the same key or table are never written twice.
        {"blanks before equals", "[controller]\nmultitap_analog \t = false\n", true,
         "[controller]\nmultitap_analog = true\n"},
        {"quoted key", "[controller]\n\"multitap_analog\" = false\n", true, "[controller]\nmultitap_analog = true\n"},
        {"blanks inside header", "[ controller ]\n", true, "[ controller ]\nmultitap_analog = true\n"},
        // A controller table made of root dotted keys is extended, not defined a second time.
        {"dotted table gains a dotted key", "controller.deadzone = 5\n[game]\nid = 1\n", true,
         "controller.deadzone = 5\ncontroller.multitap_analog = true\n[game]\nid = 1\n"},
        {"dotted key replaced", "a = 1\ncontroller . multitap_analog = false\ncontroller.x = 2\n", true,
         "a = 1\ncontroller.multitap_analog = true\ncontroller.x = 2\n"},
        {"dotted key in a table is not the root table", "[game]\ncontroller.x = 1\n", true,
         "[game]\ncontroller.x = 1\n\n[controller]\nmultitap_analog = true\n"},
        {"first of two keys replaced only", "[controller]\nmultitap_analog = false\nmultitap_analog = false\n", true,
         "[controller]\nmultitap_analog = true\nmultitap_analog = false\n"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        fs::path p = tmp.write("game.toml", c.before);
        ASSERT_TRUE(upsert_game_toml_controller_bool(p, "multitap_analog", c.value)) << c.name;
        EXPECT_EQ(TempDir::read(p), c.after) << c.name;
    }
}

TEST(ControllerUpsert, MissingFileIsCreated) {
    TempDir tmp;
    fs::path p = tmp / "game.toml";
    ASSERT_TRUE(upsert_game_toml_controller_bool(p, "lock_mode", true));
    EXPECT_EQ(TempDir::read(p), "\n[controller]\nlock_mode = true\n");
}

TEST(ControllerUpsert, RefusalsLeaveEverythingAlone) {
    TempDir tmp;
    fs::path p = tmp.write("game.toml", "[controller]\n");
    EXPECT_FALSE(upsert_game_toml_controller_bool(p, nullptr, true));
    EXPECT_FALSE(upsert_game_toml_controller_bool(p, "", true));
    EXPECT_EQ(TempDir::read(p), "[controller]\n");

    // A path that exists but cannot be read as a file is never overwritten.
    fs::create_directory(tmp / "dir.toml");
    EXPECT_FALSE(upsert_game_toml_controller_bool(tmp / "dir.toml", "k", true));
    EXPECT_TRUE(fs::is_directory(tmp / "dir.toml"));
    EXPECT_FALSE(upsert_game_toml_controller_bool(p / "inner.toml", "k", true));  // a file used as a folder
    EXPECT_EQ(TempDir::read(p), "[controller]\n");

    // A failed write is reported and leaves no file behind.
    EXPECT_FALSE(upsert_game_toml_controller_bool(tmp / "no_such_dir" / "game.toml", "k", true));
    EXPECT_FALSE(fs::exists(tmp / "no_such_dir"));
}

TEST(ControllerUpsert, ReplacesTheFileInsteadOfRewritingIt) {
    TempDir tmp;
    fs::path p = tmp.write("game.toml", "[controller]\nk = false\n");
    // A second name for the old file keeps the old text: the new text went to a new file.
    ASSERT_EQ(::link(p.c_str(), (tmp / "old.toml").c_str()), 0);
    ASSERT_TRUE(upsert_game_toml_controller_bool(p, "k", true));
    EXPECT_EQ(TempDir::read(p), "[controller]\nk = true\n");
    EXPECT_EQ(TempDir::read(tmp / "old.toml"), "[controller]\nk = false\n");
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // no temporary left behind
}
