// "keybinds.ini": written with the defaults when missing, read back with per-player
// sections, alternates and mouse buttons, bad lines named by file and line, and the
// button word and stick bytes that held keys give.
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/input/keybinds.h"
#include "platform/platform.h"
#include "tests/input/input_fixture.h"
#include "tests/support/temp_dir.h"

namespace input_test {
namespace {

// A missing or unreadable file gives an empty list, not an error, so callers check the size or
// emptiness first.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The stream is a temporary, closed at the end of the statement, so the text is on disk before the
// next line runs.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// A keyboard state indexed by scancode, as SDL delivers it. down() returns the object so that
// presses can be chained; a temporary lives until the end of the full expression, which covers the
// call that reads its state.
struct Keys {
    uint8_t state[SDL_NUM_SCANCODES] = {};
    Keys& down(SDL_Scancode sc) {
        state[sc] = 1;
        return *this;
    }
};

using KeybindsTest = InputTest;

TEST_F(KeybindsTest, MissingFileIsWrittenWithDefaults) {
    TempDir dir;
    psx_keybinds_init((dir.path().string() + "/").c_str());
    const auto lines = lines_of(dir / "keybinds.ini");
    // 16 comment lines, one blank line, then five sections of 26 lines: the header, 24 rows and a
    // blank line, 147 in all.
    ASSERT_EQ(lines.size(), 16u + 1u + 5u * 26u);
    EXPECT_EQ(lines[0], "# Kelvaroth Keyboard Keybinds (keyboard -> DualShock).");
    EXPECT_EQ(lines[15], "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").");
    EXPECT_EQ(lines[16], "");
    for (int p = 0; p < 5; ++p) {
        const size_t s = 17 + size_t(p) * 26;
        EXPECT_EQ(lines[s], "[player" + std::to_string(p + 1) + "]");
        EXPECT_EQ(lines[s + 1], "up        = Up");
        EXPECT_EQ(lines[s + 5], "cross     = X");
        EXPECT_EQ(lines[s + 16], "select    = Right Shift");
        // The last four rows are the right stick, unbound by default. Names are padded to nine
        // characters, so the text from column 9 is the same for each.
        for (int r = 21; r <= 24; ++r) EXPECT_EQ(lines[s + size_t(r)].substr(9), " = None") << lines[s + size_t(r)];
        EXPECT_EQ(lines[s + 25], "");
    }
}

// The path rules: a directory, a directory without a trailing separator (a dot in the last
// part makes it a file name), a file beside it.
TEST_F(KeybindsTest, PathFromDirectoryOrFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "bin");
    const std::string d = (dir / "bin").string();
    struct Case {
        std::string given;
        std::string path;
    } cases[] = {{d + "/", d + "/keybinds.ini"},
                 {d, d + "/keybinds.ini"},
                 {d + "/kelvaroth.exe", d + "/keybinds.ini"},
                 {d + "/v1.2", d + "/keybinds.ini"}};
    for (const Case& c : cases) {
        psx_keybinds_init(c.given.c_str());
        EXPECT_EQ(std::string(psx_keybinds_path()), c.path) << c.given;
    }
}

TEST_F(KeybindsTest, RoundTripKeepsPrimariesAlternatesAndMouse) {
    TempDir dir;
    const std::string d = dir.path().string() + "/";
    psx_keybinds_init(d.c_str());
    // Rows are numbered from zero in file order: 4 is cross, 15 select and 20 rs_up. Players are
    // numbered from 1.
    psx_keybinds_set_button(2, 4, KB_MOUSE_FIRST);                // cross = Mouse1
    psx_keybinds_set_button_alt(2, 4, SDL_SCANCODE_K);            // , K
    psx_keybinds_set_button(3, 20, SDL_SCANCODE_KP_8);            // rs_up = Keypad 8
    psx_keybinds_set_button_alt(5, 15, SDL_SCANCODE_BACKSLASH);   // select alternate
    ASSERT_EQ(psx_keybinds_save(), 1);
    std::vector<int32_t> before, after;
    for (int p = 1; p <= 5; ++p)
        for (uint32_t r = 0; r < 24; ++r) {
            before.push_back(psx_keybinds_get_button(p, r));
            before.push_back(psx_keybinds_get_button_alt(p, r));
        }
    // Without this reset the edited bindings would still be in memory, and the comparison would
    // pass even if nothing were read from the file.
    psx_keybinds_reset_all();
    psx_keybinds_init(d.c_str());
    for (int p = 1; p <= 5; ++p)
        for (uint32_t r = 0; r < 24; ++r) {
            after.push_back(psx_keybinds_get_button(p, r));
            after.push_back(psx_keybinds_get_button_alt(p, r));
        }
    EXPECT_EQ(before, after);
    // The comparison alone would also hold if the setters had done nothing, so two edited values
    // are checked directly.
    EXPECT_EQ(psx_keybinds_get_button(2, 4), KB_MOUSE_FIRST);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 4), SDL_SCANCODE_K);
}

TEST_F(KeybindsTest, PlayerSectionWithMouseAndAlternate) {
    TempDir dir;
    write_file(dir / "keybinds.ini", "[player2]\ncross = Mouse1, X\n");
    psx_keybinds_init((dir.path().string() + "/").c_str());
    // Mouse buttons share the number space with scancodes and start at 513 for Mouse1; 27 is SDL's
    // scancode for X.
    EXPECT_EQ(psx_keybinds_get_button(2, 4), 513);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 4), 27);
    EXPECT_EQ(psx_keybinds_get_button(2, 5), 22) << "other rows keep what they had";
    Keys none;
    // The mask is kept until the next call and is combined with the key array passed later, so it
    // has to be cleared before the keyboard-only checks.
    psx_keybinds_note_mouse(1u);  // left button
    EXPECT_EQ(psx_keybinds_pad_word(none.state, 2), 0xFFFF & ~0x4000);
    psx_keybinds_note_mouse(0);
    // The alternate works alone; the primary need not be held.
    EXPECT_EQ(psx_keybinds_pad_word(Keys().down(SDL_SCANCODE_X).state, 2), 0xFFFF & ~0x4000);
    EXPECT_EQ(psx_keybinds_pad_word(none.state, 2), 0xFFFF);
}

// A player whose 24 rows are all unbound gets the default set back: 82 is the Up arrow for row 0
// and 229 Right Shift for row 15.
TEST_F(KeybindsTest, AllNoneGivesDefaultsBack) {
    std::string text = "[player1]\n";
    for (int r = 0; r < 24; ++r) text += std::string(psx_keybinds_button_name(uint32_t(r))) + " = None\n";
    keybinds_load_text(text, "keybinds.ini", nullptr);
    EXPECT_EQ(psx_keybinds_get_button(1, 0), 82);
    EXPECT_EQ(psx_keybinds_get_button(1, 15), 229);
}

// Lines that cannot be used are named by file and line; a binding whose key name is unknown
// stays as it was.
TEST_F(KeybindsTest, BadLinesAreNamedAndIgnored) {
    const std::string text =
        "cross = Q\n"            // 1: before any section
        "[player6]\n"            // 2
        "cross = W\n"            // 3: inside an ignored section
        "[player1]\n"            // 4
        "cross = Flurb\n"        // 5: unknown key name
        "circle = Z, Blorp\n"    // 6: unknown alternate
        "jump = Space\n"         // 7: unknown input
        "just words\n"           // 8: no '='
        "  ; comment\n"          // 9
        "TRIANGLE = Space\n";    // 10: keys ignore case
    testing::internal::CaptureStderr();
    const int problems = keybinds_load_text(text, "dir/keybinds.ini");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(problems, 6) << err;
    for (const char* want : {"dir/keybinds.ini:1: ", "dir/keybinds.ini:2: section [player6]",
                             "dir/keybinds.ini:5: unknown key name 'Flurb' for cross (player 1)",
                             "dir/keybinds.ini:6: unknown key name 'Blorp'", "dir/keybinds.ini:7: unknown input 'jump'",
                             "dir/keybinds.ini:8: "})
        EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
    EXPECT_EQ(err.find(":3:"), std::string::npos) << "lines of an ignored section are not repeated";
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 27) << "cross keeps X";
    EXPECT_EQ(psx_keybinds_get_button(1, 5), SDL_SCANCODE_Z);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 5), 0);
    EXPECT_EQ(psx_keybinds_get_button(1, 7), SDL_SCANCODE_SPACE);
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 27);
}

// A file that exists but cannot be read is the user's: it is neither parsed nor replaced.
TEST_F(KeybindsTest, UnreadableFileIsNotOverwritten) {
    TempDir dir;
    // A directory with the file's name exists but cannot be read as a file, whatever the user's
    // permissions are.
    std::filesystem::create_directory(dir / "keybinds.ini");
    testing::internal::CaptureStderr();
    psx_keybinds_init((dir.path().string() + "/").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "keybinds.ini"));
    EXPECT_NE(err.find("keybinds.ini"), std::string::npos) << err;
    // The defaults stay in use in memory.
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 27);
}

// A file that cannot be written is told about, and nothing half-written is left.
TEST_F(KeybindsTest, FailedWriteIsReported) {
    TempDir dir;
    // The fault makes the replacement of the file fail at its write step, without needing a full
    // or read-only disk.
    platform_set_replace_fault([](PlatformReplaceStep step) { return step == PlatformReplaceStep::kWrite; });
    testing::internal::CaptureStderr();
    psx_keybinds_init((dir.path().string() + "/").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    // The hook is global and the fixture does not clear it. It must be off before the save below,
    // which is expected to succeed, and before any later test writes a file.
    platform_set_replace_fault(nullptr);
    EXPECT_NE(err.find("[Keybinds] cannot write"), std::string::npos) << err;
    // Neither the target nor a temporary file may be left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(psx_keybinds_save(), 1);
    EXPECT_FALSE(lines_of(dir / "keybinds.ini").empty());
}

// Case is ignored and several names lead to one code: "return" and "Enter" are both 40. Mouse
// names cover 513 to 517, so "mouse6" is unknown and gives 0, the same result as "None" and the
// empty string.
TEST_F(KeybindsTest, KeyNames) {
    struct Case {
        const char* name;
        int32_t code;
    } cases[] = {{"X", 27},          {"Right Shift", 229}, {"return", 40},      {"Enter", 40},   {"esc", 41},
                 {"LSHIFT", 225},     {"mouse3", 515},      {"Mouse left", 513}, {"mmb", 514},    {"mouse x2", 517},
                 {"mouse6", 0},       {"None", 0},          {"", 0},             {"Flurb", 0},    {"Keypad 8", 96}};
    for (const Case& c : cases) EXPECT_EQ(name_to_scancode(c.name), c.code) << c.name;
    EXPECT_EQ(keybinds_code_name(0), "None");
    // 517 is 513 + 4, the fifth button. Codes map back to one fixed name, whichever alias was
    // typed.
    EXPECT_EQ(keybinds_code_name(517), "Mouse5");
    EXPECT_EQ(keybinds_code_name(229), "Right Shift");
    // Codes outside the known ranges are written as unbound.
    EXPECT_EQ(keybinds_code_name(600), "None");
}

// A code is bound at most once per player.
TEST_F(KeybindsTest, SettingMovesACode) {
    psx_keybinds_set_button(1, 6, 27);  // square = X, which cross holds
    // Cross is left unbound; it does not receive the key that square had before.
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 0);
    EXPECT_EQ(psx_keybinds_get_button(1, 6), 27);
    EXPECT_EQ(psx_keybinds_get_button(2, 4), 27) << "other players untouched";
    // The rule spans both columns: setting an alternate also takes the code away from another
    // row's primary.
    psx_keybinds_set_button_alt(1, 7, 27);  // triangle alternate = X: leaves square
    EXPECT_EQ(psx_keybinds_get_button(1, 6), 0);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 7), 27);
    psx_keybinds_set_button_alt(0, 8, 44);  // a bad player writes player 1's alternate
    EXPECT_EQ(psx_keybinds_get_button_alt(0, 8), 44);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 8), 44);
    // Reading a primary for a bad player gives 0, unlike the alternate above, which falls back to
    // player 1.
    EXPECT_EQ(psx_keybinds_get_button(0, 8), 0);
    psx_keybinds_reset_player(1);
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 27);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 8), 0);
}

TEST_F(KeybindsTest, WordSticksAndDpad) {
    // Return is start, bit 0x0008, and the Up arrow is d-pad up, bit 0x0010.
    EXPECT_EQ(psx_keybinds_pad_word(Keys().down(SDL_SCANCODE_RETURN).down(SDL_SCANCODE_UP).state, 1),
              0xFFFF & ~0x0008 & ~0x0010);
    EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), 0xFFFF);
    // There are five players, so a sixth has no bindings and reads as nothing pressed.
    EXPECT_EQ(psx_keybinds_pad_word(Keys().down(SDL_SCANCODE_X).state, 6), 0xFFFF);
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    // The arrow keys that clear d-pad bits in the word also move the left stick. Left and Right
    // together give 0xFF, and Up gives 0x00 because the low end of Y is up.
    psx_keybinds_sticks(Keys().down(SDL_SCANCODE_LEFT).down(SDL_SCANCODE_RIGHT).down(SDL_SCANCODE_UP).state, 1, sticks);
    EXPECT_EQ(sticks[0], 0xFF) << "plus wins";
    EXPECT_EQ(sticks[1], 0x00);
    EXPECT_EQ(sticks[2], 0x80);
    // Only bytes with a key held are written, so a caller must fill in the array first and can
    // keep values from another source.
    sticks[0] = 0x12;
    psx_keybinds_sticks(Keys().state, 1, sticks);
    EXPECT_EQ(sticks[0], 0x12) << "nothing held leaves the byte";
    EXPECT_EQ(psx_keybinds_dpad_active(Keys().down(SDL_SCANCODE_DOWN).state, 1), 1);
    EXPECT_EQ(psx_keybinds_dpad_active(Keys().down(SDL_SCANCODE_X).state, 1), 0);
}

}  // namespace
}  // namespace input_test
