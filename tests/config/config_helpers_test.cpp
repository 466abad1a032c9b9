/*
 * Checks the small helpers behind configuration loading: hex parsing, output name stems, pad mode
 * conversion and the search for a project root. The first three run through tables of input and
 * expected result, error texts included. The root search works on a chain of directories in a
 * temporary folder and adds or removes markers as it goes, so its checks depend on the state left
 * by the earlier ones and cannot be reordered.
 */
#include "config/config_helpers.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

using namespace KelvarothV4;
namespace fs = std::filesystem;

// White space, a sign and a 0x prefix may come first, and reading stops at the first character
// that is not a hex digit: "12zz" gives 0x12 and "0xg" gives 0 from its lone zero. A minus sign
// negates modulo 2^32, so "-1" becomes 0xFFFFFFFF.
TEST(ParseHex, AcceptedTexts) {
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {
        {"0x80010000", 0x80010000u}, {"8001abcd", 0x8001ABCDu}, {" 1F", 0x1Fu},      {"0X1f", 0x1Fu},
        {"12zz", 0x12u},             {"FFFFFFFF", 0xFFFFFFFFu}, {"-1", 0xFFFFFFFFu}, {"+10", 0x10u},
        {"0", 0u},                   {"0x", 0u},                {"0xg", 0u},         {"\t\n7", 7u},
        {"000000000001", 1u},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_hex(c.text, "f"), c.want) << c.text;
}

TEST(ParseHex, RejectedTextsNameFieldAndText) {
    // Text without any digit fails, and so does a magnitude beyond 32 bits: "100000000" is 2^32,
    // and a minus sign does not bring it back into range.
    const char* cases[] = {"", "zz", "100000000", "-", " ", "0x1FFFFFFFFF", "-100000000"};
    for (const char* text : cases) {
        try {
            parse_hex(text, "game.load_address");
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::runtime_error& e) {
            std::string want = std::string("config field 'game.load_address': expected hex string, got '") + text + "' (";
            // Searching backwards from position 0 can match just at the start, so this is a prefix
            // test. The reason in brackets may vary, but the bracket has to close.
            EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
            EXPECT_EQ(std::string(e.what()).back(), ')');
        }
    }
}

// One trailing .bin or .exe is dropped in any letter case, so "x.bin.exe" keeps "x.bin". Without
// the dot "exe" stays whole, and ".exe" leaves an empty stem.
TEST(DeriveOutStem, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"MAIN.BIN", "MAIN"}, {"game.iso", "game.iso"}, {".exe", ""},          {"exe", "exe"},
        {"a.ExE", "a"},       {"image.Bin", "image"},   {"boot.elf", "boot.elf"}, {"", ""},
        {"x.bin.exe", "x.bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(derive_out_stem(c.in), c.out) << c.in;
}

TEST(PadModes, Conversions) {
    struct Case {
        const char* text;
        int game;      // -1: throws
        int settings;
    } cases[] = {
        {"analog", 1, 1}, {"DIGITAL", 2, 2}, {"Digital", 2, 2}, {"hybrid", -1, 1},
        {"HyBrid", -1, 1}, {"dualshock", 7, 7}, {"", 7, 7},
    };
    // The fallback passed in is 7, which differs from the results 1 and 2, so a 7 coming back
    // shows that the text was not recognised. The two conversions part ways on "hybrid": the game
    // file refuses it, while the settings form turns it into 1, the same as "analog".
    for (const Case& c : cases) {
        if (c.game < 0) {
            try {
                pad_mode_from_string(c.text, 7);
                ADD_FAILURE() << c.text;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
                             "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
            }
        } else {
            EXPECT_EQ(pad_mode_from_string(c.text, 7), c.game) << c.text;
        }
        EXPECT_EQ(pad_mode_from_settings_string(c.text, 7), c.settings) << c.text;
    }
    EXPECT_STREQ(pad_mode_to_string(2), "digital");
    EXPECT_STREQ(pad_mode_to_string(1), "analog");
    // Numbers outside the two modes print as "analog" instead of failing.
    EXPECT_STREQ(pad_mode_to_string(0), "analog");
    EXPECT_STREQ(pad_mode_to_string(99), "analog");
}

namespace {

// tmp/d1/d2/.../dN, returned deepest first.
fs::path nest(const TempDir& tmp, int depth) {
    fs::path p = tmp.path();
    for (int i = 1; i <= depth; ++i) p /= "d" + std::to_string(i);
    fs::create_directories(p);
    return p;
}

}  // namespace

TEST(FindProjectRoot, MarkersAndSearchLimit) {
    TempDir tmp;
    const fs::path deep = nest(tmp, 10);
    // The file itself is not created; the search needs its path alone.
    const fs::path cfg = deep / "game.toml";
    // No marker within the searched eight directories: the file's own directory.
    EXPECT_EQ(find_project_root(cfg), deep);

    // A marker in the seventh ancestor is found.
    fs::path seventh = deep;
    // Seven steps up from d10 is d3. With d10 counted as the first, that is the eighth and last
    // directory examined.
    for (int i = 0; i < 7; ++i) seventh = seventh.parent_path();
    fs::create_directory(seventh / ".git");
    EXPECT_EQ(find_project_root(cfg), seventh);
    // Left in place, this marker would end the next search before it reached the limit.
    fs::remove(seventh / ".git");

    // One in the eighth is not.
    fs::path eighth = seventh.parent_path();
    std::ofstream(eighth / "CMakeLists.txt").put('\n');
    EXPECT_EQ(find_project_root(cfg), deep);

    // The nearest marker wins; a dangling link counts as an entry.
    fs::create_symlink(tmp.path() / "nowhere", deep.parent_path() / ".gitignore");
    // The link points at nothing, so a check that followed it to its target would miss this
    // marker.
    EXPECT_EQ(find_project_root(cfg), deep.parent_path());
    std::ofstream(deep / ".gitignore").put('\n');
    EXPECT_EQ(find_project_root(cfg), deep);
}

TEST(FindProjectRoot, RelativePathIsMadeAbsolute) {
    // The name has no directory part, so the current directory has to be added before there are
    // parents to search.
    fs::path root = find_project_root("some_relative_game.toml");
    EXPECT_TRUE(root.is_absolute());
}
