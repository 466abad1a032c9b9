/*
 * Sets one boolean in the controller table of a TOML file through the function under test and
 * compares the resulting file byte for byte. The row-driven test covers the text edit itself; the
 * tests after it cover a file that does not exist yet, calls that must be refused, and how new
 * text takes the place of old. Each test works on real files in its own TempDir, so no state
 * passes between them. A true result is paired with the exact new content, a false one with
 * content that has not changed.
 */
#include "config/game_config_upsert.h"
#include "config/toml_parse.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <toml.hpp>

using namespace KelvarothV4;
namespace fs = std::filesystem;

TEST(ControllerUpsert, TextEdits) {
    // `before` is written to disk, `value` goes to the call and `after` is the whole expected
    // file. A new key lands after the last line of the table that has content, the header
    // included: in "comment mentioning the key" it follows the comment and precedes both blank
    // lines. A new table gets an empty line before it, and a missing final line feed is supplied
    // first, so `name = "x"` is followed by two line feeds and then the header.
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
        {"sub-table only", "[controller.pads]\nx = 1\n", true,
         "[controller.pads]\nx = 1\n\n[controller]\nmultitap_analog = true\n"},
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
        // A root inline table is the controller table: the key goes inside it.
        {"inline table gains the key", "controller = { deadzone = 5 } # pads\n[game]\nid = 1\n", true,
         "controller = { deadzone = 5, multitap_analog = true } # pads\n[game]\nid = 1\n"},
        {"inline table key replaced", "controller = {multitap_analog=false, name = \"a,}\"}\n", true,
         "controller = {multitap_analog=true, name = \"a,}\"}\n"},
        {"empty inline table", "a = 1\ncontroller = {}\n", false, "a = 1\ncontroller = { multitap_analog = false }\n"},
        {"inline table with nested values", "controller = { map = [1, {x = 2}], 'multitap_analog' = true }\n", false,
         "controller = { map = [1, {x = 2}], 'multitap_analog' = false }\n"},
        // Text inside multi-line strings and arrays is not structure.
        {"header inside a multi-line string", "notes = \"\"\"\n[controller]\n\"\"\"\n[game]\nid = 1\n", true,
         "notes = \"\"\"\n[controller]\n\"\"\"\n[game]\nid = 1\n\n[controller]\nmultitap_analog = true\n"},
        {"key inside a literal multi-line string", "[controller]\nhelp = '''\nmultitap_analog = false\n'''\n[game]\n",
         true, "[controller]\nhelp = '''\nmultitap_analog = false\n'''\nmultitap_analog = true\n[game]\n"},
        {"string closed with extra quotes", "[controller]\nt = \"\"\"a\n\\\"\"\"\"\"\n", true,
         "[controller]\nt = \"\"\"a\n\\\"\"\"\"\"\nmultitap_analog = true\n"},
        {"nested array lines are not headers", "[controller]\nmap = [\n  [1, 2],\n]\n\n[game]\n", true,
         "[controller]\nmap = [\n  [1, 2],\n]\nmultitap_analog = true\n\n[game]\n"},
        {"dotted table after a multi-line value", "controller.x = \"\"\"\n[a]\n\"\"\"\n[game]\n", true,
         "controller.x = \"\"\"\n[a]\n\"\"\"\ncontroller.multitap_analog = true\n[game]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::path p = tmp.write("game.toml", c.before);
        // ASSERT leaves the whole test, so rows after a refused edit do not run; a mere difference
        // in text below is reported and the loop goes on.
        ASSERT_TRUE(upsert_game_toml_controller_bool(p, "multitap_analog", c.value));
        const std::string after = TempDir::read(p);
        EXPECT_EQ(after, c.after);
        // What TOML reads: a file that was readable stays readable, with the key set.
        try {
            std::istringstream in(c.before);
            (void)KelvarothV4::parse_toml(in, "before");
        } catch (const std::exception&) {
            // A text that was invalid before, such as the row that defines multitap_analog twice,
            // has no readable result to look up. Its exact text has already been compared above.
            continue;
        }
        try {
            std::istringstream in(after);
            const toml::value root = KelvarothV4::parse_toml(in, "after");
            // The lookup goes from the root to controller to the key, and it works the same for
            // headers, dotted keys and inline tables because TOML gives one nested table for all
            // three. A missing key or a value of another type throws, which the handler turns into
            // a failure of this row alone.
            EXPECT_EQ(toml::find<bool>(root, "controller", "multitap_analog"), c.value);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A missing file gives the same text as an empty one, down to the line feed before the header. The
// key is lock_mode here, so the name has to come from the argument.
TEST(ControllerUpsert, MissingFileIsCreated) {
    TempDir tmp;
    fs::path p = tmp / "game.toml";
    ASSERT_TRUE(upsert_game_toml_controller_bool(p, "lock_mode", true));
    EXPECT_EQ(TempDir::read(p), "\n[controller]\nlock_mode = true\n");
}

TEST(ControllerUpsert, RefusalsLeaveEverythingAlone) {
    TempDir tmp;
    fs::path p = tmp.write("game.toml", "[controller]\n");
    // The file already has a controller table that could take a key, so the key argument is the
    // reason for both refusals.
    EXPECT_FALSE(upsert_game_toml_controller_bool(p, nullptr, true));
    EXPECT_FALSE(upsert_game_toml_controller_bool(p, "", true));
    EXPECT_EQ(TempDir::read(p), "[controller]\n");

    // A path that exists but cannot be read as a file is never overwritten.
    fs::create_directory(tmp / "dir.toml");
    // A directory must not be mistaken for a missing file, which would be created.
    EXPECT_FALSE(upsert_game_toml_controller_bool(tmp / "dir.toml", "k", true));
    EXPECT_TRUE(fs::is_directory(tmp / "dir.toml"));
    EXPECT_FALSE(upsert_game_toml_controller_bool(p / "inner.toml", "k", true));  // a file used as a folder
    EXPECT_EQ(TempDir::read(p), "[controller]\n");

    // A controller table that cannot take the key, or a file that ends inside an open value.
    for (const std::string text : {"controller = 5\n", "controller = { deadzone = 5\n", "controller = [1]\n",
                                   "[controller]\nk = \"\"\"\nold\n\"\"\"\n", "[controller]\nnotes = '''\n",
                                   "[controller]\nmap = [\n", "[[controller]]\nx = 1\n", "a = 1\n [[ controller ]]\n"}) {
        SCOPED_TRACE(text);
        const fs::path q = tmp.write("odd.toml", text);
        // The text with k = """ is valid TOML, but its value spans three lines: replacing the
        // first alone would leave `old` and the closing quotes behind. The two [[controller]]
        // texts make an array of tables, which has no single table to take the key.
        EXPECT_FALSE(upsert_game_toml_controller_bool(q, "k", true));
        EXPECT_EQ(TempDir::read(q), text);
    }

    // A failed write is reported and leaves no file behind.
    EXPECT_FALSE(upsert_game_toml_controller_bool(tmp / "no_such_dir" / "game.toml", "k", true));
    // Creating a missing file does not extend to its parent folders.
    EXPECT_FALSE(fs::exists(tmp / "no_such_dir"));
}

TEST(ControllerUpsert, ReplacesTheFileInsteadOfRewritingIt) {
    TempDir tmp;
    fs::path p = tmp.write("game.toml", "[controller]\nk = false\n");
    // A second name for the old file keeps the old text: the new text went to a new file.
    ASSERT_EQ(::link(p.c_str(), (tmp / "old.toml").c_str()), 0);
    // After the hard link both names lead to the same file. Writing in place would change the text
    // seen through both, while putting a new file under game.toml leaves old.toml with k = false.
    ASSERT_TRUE(upsert_game_toml_controller_bool(p, "k", true));
    EXPECT_EQ(TempDir::read(p), "[controller]\nk = true\n");
    EXPECT_EQ(TempDir::read(tmp / "old.toml"), "[controller]\nk = false\n");
    size_t entries = 0;
    // A temporary file left in this folder would be a third entry beside game.toml and old.toml.
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // no temporary left behind
}
