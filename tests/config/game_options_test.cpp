/*
 * Checks game options from their TOML description to the values kept between runs. Configuring
 * arms a set of options and reads their values file; the store hook then answers a guest store
 * with the loaded value or passes it through, and saving reads the current values from guest
 * memory and writes them back. The armed set is shared by the whole process, so the fixture clears
 * the fake memory before a test and disarms the options after it. The description loader and the
 * file naming are tested apart from that state, and the JSON diagnostics serve as the window into
 * it.
 */
#include "config/game_options.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <toml.hpp>
#include <vector>

using KelvarothV4::GameOption;
using KelvarothV4::GameOptions;
using KelvarothV4::load_game_options;

// Guest memory as the options module sees it: 2 MiB of RAM, mirrored in every segment.
static std::array<uint8_t, 0x200000> g_fake_ram;
// Keeping the low 21 bits makes any 32-bit address a valid index: 0x800A0010 and 0xA00A0010 both
// read byte 0xA0010.
uint8_t read_fake_ram(uint32_t addr) { return g_fake_ram[addr & 0x1FFFFF]; }
// Runs during static initialisation, before any test; the comma expression merely gives the call a
// bool to initialise. The reader is not set again in these tests, so it has to survive each later
// configure call.
[[maybe_unused]] const bool s_reader_set = (game_options_set_guest_reader(read_fake_ram), true);

namespace {

// Zero matters to saving: when no values file was read and the options all read 0, nothing is
// written. A byte left over from an earlier test would change that outcome.
void ram_clear() { g_fake_ram.fill(0); }

std::string debug_json(size_t cap = 16384) {
    std::vector<char> buf(cap);
    // The return value is the length of the full text, even when the buffer is too small, so n
    // below cap shows that nothing was cut. A negative result would become a huge size_t and fail
    // the check too.
    int n = game_options_debug_json(buf.data(), buf.size());
    EXPECT_LT(size_t(n), cap);
    return std::string(buf.data());
}

// The integer after "key": in the head object.
int json_int(const std::string& json, const char* key) {
    // Finds the first match, which is why it suits the head object: those keys come before the
    // list of fields. atoi stops at the comma, so `"count":3,` gives 3, and a missing key fails
    // the test and gives -999.
    std::string k = std::string("\"") + key + "\":";
    size_t p = json.find(k);
    EXPECT_NE(p, std::string::npos) << key << " in " << json;
    return p == std::string::npos ? -999 : std::atoi(json.c_str() + p + k.size());
}

// ---- description file ----

TEST(GameOptionsLoad, NothingToLoadGivesNoOptions) {
    TempDir d;
    // An empty path, a missing file and a file without option entries are ordinary cases that give
    // an empty list. A description that exists but cannot be read or parsed throws instead, as the
    // tests below show.
    EXPECT_TRUE(load_game_options("").options.empty());
    EXPECT_TRUE(load_game_options(d / "game_options.toml").options.empty());
    EXPECT_TRUE(load_game_options(d.write("g.toml", "[other]\nx = 1\n")).options.empty());
    EXPECT_TRUE(load_game_options(d.write("g.toml", "")).options.empty());
}

TEST(GameOptionsLoad, ReadsEveryFieldInFileOrder) {
    TempDir d;
    auto p = d.write("g.toml",
                     "[[option]]\nname = \"volume\"\naddr = \"0x800A1234\"\nsize = 1\n"
                     "init_store_pc = \"80012340\"\nmax = 31\n"
                     "[[option]]\nname = \"mode\"\naddr = \"800a0000\"\nsize = 2\nmin = -4\nmax = 4\n"
                     "[[option]]\nname = \"free\"\naddr = \"0x1F800000\"\nsize = 4294967298\nmin = 9\n");
    GameOptions g = load_game_options(p);
    ASSERT_EQ(g.options.size(), 3u);
    const GameOption& a = g.options[0];
    EXPECT_EQ(a.name, "volume");
    EXPECT_EQ(a.addr, 0x800A1234u);
    EXPECT_EQ(a.size, 1);
    EXPECT_EQ(a.init_store_pc, 0x80012340u);
    // max is what switches the range on. The min left out of this entry counts as 0, so the range
    // is 0 to 31.
    EXPECT_TRUE(a.has_range);
    EXPECT_EQ(a.min, 0);
    EXPECT_EQ(a.max, 31);
    const GameOption& b = g.options[1];
    EXPECT_EQ(b.addr, 0x800A0000u);
    EXPECT_EQ(b.size, 2);
    EXPECT_EQ(b.init_store_pc, 0u);
    EXPECT_EQ(b.min, -4);
    EXPECT_EQ(b.max, 4);
    const GameOption& c = g.options[2];
    // 4294967298 is 2^32 + 2, so 2 remains and passes the size check.
    EXPECT_EQ(c.size, 2);  // only the low 32 bits of the size count
    EXPECT_FALSE(c.has_range);  // min without max is not read
    EXPECT_EQ(c.min, 0);
    EXPECT_EQ(c.max, 0);
}

// Tells apart the exception types a failed load may throw: Syntax and Type are the TOML library's
// own, Missing is std::out_of_range for an absent key, and Runtime is std::runtime_error.
enum class Err { Runtime, Syntax, Type, Missing };

struct LoadErrorCase {
    const char* name;
    const char* text;
    Err kind;
    const char* message;  // exact text for our own errors; empty for the library's
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const LoadErrorCase& c, std::ostream* os) { *os << c.name; }

class GameOptionsLoadErrors : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(GameOptionsLoadErrors, Throws) {
    const LoadErrorCase& c = GetParam();
    TempDir d;
    auto p = d.write("game_options.toml", c.text);
    try {
        // FAIL returns at once if the load throws nothing. An exception that fits none of the
        // handlers leaves the test body, and GoogleTest reports that as a failure as well.
        load_game_options(p);
        FAIL() << "no exception";
    } catch (const toml::syntax_error&) {
        EXPECT_EQ(c.kind, Err::Syntax);
    } catch (const toml::type_error&) {
        EXPECT_EQ(c.kind, Err::Type);
    } catch (const std::out_of_range&) {
        EXPECT_EQ(c.kind, Err::Missing);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(c.kind, Err::Runtime);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The hex messages go on after the "(" with text that is not compared, and an empty
        // message accepts any text.
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
}

// A macro rather than a constant, so that it joins with the string literals that follow it. The
// name "vol" is the one quoted in the expected messages.
#define OPT "[[option]]\nname = \"vol\"\n"

// kLoadErrors keeps a pointer into this string, so it must be defined before that array and live
// as long. Its brackets balance; the nesting depth of 3000 is what gets refused.
const std::string kDeepText = "option = " + std::string(3000, '[') + std::string(3000, ']');

// The address "100000000" is 2^32, one more than 32 bits can hold. In "max_below_default_min" the
// missing min counts as 0, so a max of -1 already lies below it. The bytes in "not_utf8" are
// continuation bytes with no lead byte before them, which makes the file invalid before any field
// is looked at.
const LoadErrorCase kLoadErrors[] = {
    {"size_3", OPT "addr = \"80000000\"\nsize = 3\n", Err::Runtime,
     "game_options [[option]] 'vol' size must be 1 or 2: 3"},
    {"size_0", OPT "addr = \"80000000\"\nsize = 0\n", Err::Runtime,
     "game_options [[option]] 'vol' size must be 1 or 2: 0"},
    {"size_negative", OPT "addr = \"80000000\"\nsize = -1\n", Err::Runtime,
     "game_options [[option]] 'vol' size must be 1 or 2: -1"},
    {"max_below_min", OPT "addr = \"80000000\"\nsize = 1\nmin = 5\nmax = 1\n", Err::Runtime,
     "game_options 'vol' max (1) < min (5)"},
    {"max_below_default_min", OPT "addr = \"80000000\"\nsize = 1\nmax = -1\n", Err::Runtime,
     "game_options 'vol' max (-1) < min (0)"},
    {"bad_addr", OPT "addr = \"zz\"\nsize = 1\n", Err::Runtime,
     "config field 'game_options [[option]] 'vol' addr': expected hex string, got 'zz' ("},
    {"addr_too_wide", OPT "addr = \"100000000\"\nsize = 1\n", Err::Runtime,
     "config field 'game_options [[option]] 'vol' addr': expected hex string, got '100000000' ("},
    {"bad_init_store_pc", OPT "addr = \"0\"\nsize = 1\ninit_store_pc = \"\"\n", Err::Runtime,
     "config field 'game_options 'vol' init_store_pc': expected hex string, got '' ("},
    {"syntax", "[[option]\nname = 1\n", Err::Syntax, ""},
    {"unterminated", OPT "addr = \"8000\n", Err::Syntax, ""},
    {"missing_name", "[[option]]\naddr = \"0\"\nsize = 1\n", Err::Missing, ""},
    {"missing_addr", OPT "size = 1\n", Err::Missing, ""},
    {"missing_size", OPT "addr = \"0\"\n", Err::Missing, ""},
    {"addr_integer", OPT "addr = 0x80000000\nsize = 1\n", Err::Type, ""},
    {"size_string", OPT "addr = \"0\"\nsize = \"1\"\n", Err::Type, ""},
    {"max_float", OPT "addr = \"0\"\nsize = 1\nmax = 1.5\n", Err::Type, ""},
    {"option_is_table", "[option]\nname = \"vol\"\naddr = \"0\"\nsize = 1\n", Err::Type, ""},
    {"element_not_table", "option = [1, 2]\n", Err::Type, ""},
    {"nested_too_deeply", kDeepText.c_str(), Err::Runtime, ""},
    {"not_utf8", OPT "addr = '8\x96\x91'\nsize = 1\n", Err::Runtime, ""},
};

// The case names become part of the test names, so they must be unique and use letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(GameOptions, GameOptionsLoadErrors, ::testing::ValuesIn(kLoadErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GameOptionsLoad, UnreadableDescriptionThrows) {
    TempDir d;
    // A directory exists at the path, so it must not pass for a missing description, which would
    // give an empty list.
    std::filesystem::create_directory(d / "game_options.toml");
    EXPECT_THROW(load_game_options(d / "game_options.toml"), std::runtime_error);
}

// ---- values-file name ----

TEST(GameOptionsValuesPath, IdBecomesAPlainFileName) {
    // Slashes, backslashes and control characters in the id become underscores, so the id cannot
    // add or leave a folder level. Dots stay: ".." plus the suffix gives "...options", an ordinary
    // file name. An empty id falls back to "game".
    const std::filesystem::path dir = "/cards";
    const std::pair<const char*, const char*> cases[] = {
        {"SLUS_01234", "/cards/SLUS_01234.options"},
        {"", "/cards/game.options"},
        {"../evil", "/cards/.._evil.options"},
        {"/etc/passwd", "/cards/_etc_passwd.options"},
        {"a\\b", "/cards/a_b.options"},
        {"..", "/cards/...options"},
        {"x\ny\x7F", "/cards/x_y_.options"},
    };
    for (const auto& [id, want] : cases) {
        std::filesystem::path p = KelvarothV4::game_options_values_path(dir, id);
        EXPECT_EQ(p, std::filesystem::path(want)) << id;
        EXPECT_EQ(p.parent_path(), dir) << id;
    }
}

// ---- persistence ----

// Three options: volume (1 byte, 0..31), mode (2 bytes, no range), small (1 byte, 0..3).
class GameOptionsPersist : public ::testing::Test {
protected:
    // The 16-byte spacing leaves the bytes after each option free, so tests can use them to show
    // that neither the hook nor the reader goes past an option.
    static constexpr uint32_t kVol = 0x800A0000, kMode = 0x800A0010, kSmall = 0x800A0020;

    void SetUp() override { ram_clear(); }
    // A count of 0 disarms the options. This also runs when an ASSERT ends a test early.
    void TearDown() override { game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0); }

    std::filesystem::path values() const { return dir / "SLUS.options"; }

    // Any values file must be written before this call, because configuring reads it. Entry i of
    // each array describes option i; the full int32 range given to mode amounts to no limit.
    int arm() {
        static const uint32_t addrs[] = {kVol, kMode, kSmall};
        static const int32_t widths[] = {1, 2, 1};
        static const char* const names[] = {"volume", "mode", "small"};
        static const int32_t mins[] = {0, INT32_MIN, 0};
        static const int32_t maxs[] = {31, INT32_MAX, 3};
        return game_options_configure(values().c_str(), addrs, widths, names, mins, maxs, 3);
    }

    TempDir dir;
};

struct ValuesCase {
    const char* name;
    std::string text;  // the values file
    // An empty optional means that the store passes through. It has to differ from 0, which is a
    // real substituted value in the "no_digits" row.
    std::optional<int32_t> loaded[3];  // substituted value per option
    int matched, rejected, ver_bad;
};

void PrintTo(const ValuesCase& c, std::ostream* os) { *os << c.name; }

class GameOptionsValuesTest : public GameOptionsPersist,
                              public ::testing::WithParamInterface<ValuesCase> {};

TEST_P(GameOptionsValuesTest, ReadsTheValuesFile) {
    const ValuesCase& c = GetParam();
    dir.write("SLUS.options", c.text);
    ASSERT_EQ(arm(), 3);
    const uint32_t addrs[] = {kVol, kMode, kSmall};
    for (int i = 0; i < 3; ++i) {
        // No row loads 0xDEADBEEF, so getting it back proves that the store was passed through.
        // Negative values are compared by their 32-bit pattern: INT32_MIN comes back as
        // 0x80000000.
        const uint32_t got = psx_game_option_store(addrs[i], 0xDEADBEEF);
        if (c.loaded[i]) EXPECT_EQ(got, uint32_t(*c.loaded[i])) << "option " << i;
        else EXPECT_EQ(got, 0xDEADBEEFu) << "option " << i;
    }
    const std::string j = debug_json();
    EXPECT_EQ(json_int(j, "fopen"), 1);
    EXPECT_EQ(json_int(j, "matched"), c.matched);
    EXPECT_EQ(json_int(j, "rejected"), c.rejected);
    EXPECT_EQ(json_int(j, "version_rejected"), c.ver_bad);
    // fopen tells that the file was opened, have_file that at least one value was taken from it. A
    // file whose only line is out of range gives 1 and 0.
    EXPECT_EQ(json_int(j, "have_file"), c.matched > 0 ? 1 : 0);
}

// A prefix picks the number base, so 0x10 is 16 and 010 is 8. A blank before the equals sign
// belongs to the key: "volume " names no option and is ignored, not counted as rejected. In
// "range_without_min" the 4 is rejected and the earlier 3 stays. A version line that is too new
// brings matched back to 0, even after an accepted value. The explicit length 18 in "nul_bytes"
// keeps the text after the NUL, where a plain literal would end.
const ValuesCase kValuesCases[] = {
    {"hex", "volume=0x10\n", {16, {}, {}}, 1, 0, 0},
    {"octal", "format_version=1\nvolume=010\n", {8, {}, {}}, 1, 0, 0},
    {"blank_before_equals", "volume = 5\n", {{}, {}, {}}, 0, 0, 0},
    {"blank_after_equals", "volume= 5\n", {5, {}, {}}, 1, 0, 0},
    {"above_range", "volume=32\n", {{}, {}, {}}, 0, 1, 0},
    {"below_range", "volume=-1\n", {{}, {}, {}}, 0, 1, 0},
    {"range_without_min", "small=3\nsmall=4\n", {{}, {}, 3}, 1, 1, 0},
    {"any_32_bit", "mode=-2147483648\n", {{}, INT32_MIN, {}}, 1, 0, 0},
    {"later_line_wins", "mode=1\nmode=2147483647\n", {{}, INT32_MAX, {}}, 2, 0, 0},
    {"saturates_high", "mode=99999999999\n", {{}, INT32_MAX, {}}, 1, 0, 0},
    {"saturates_low", "mode=-99999999999\n", {{}, INT32_MIN, {}}, 1, 0, 0},
    {"no_digits", "volume=abc\n", {0, {}, {}}, 1, 0, 0},
    {"comments_and_blank_lines", "# c\n\n\r\n#volume=5\nsmall=2\r\n", {{}, {}, 2}, 1, 0, 0},
    {"unknown_and_empty_keys", "unknown=5\n=3\nnothing\n", {{}, {}, {}}, 0, 0, 0},
    {"no_final_newline", "volume=4", {4, {}, {}}, 1, 0, 0},
    {"newer_version_first", "format_version=2\nvolume=5\n", {{}, {}, {}}, 0, 0, 1},
    // Slots accepted before the version line stay valid, but nothing is substituted.
    {"newer_version_later", "volume=5\nformat_version=3\nmode=1\n", {{}, {}, {}}, 0, 0, 1},
    {"old_version", "format_version=0\nsmall=1\n", {{}, {}, 1}, 1, 0, 0},
    // A long line arrives in 255-character pieces, each read as a line of its own.
    {"long_line_pieces", std::string(255, 'a') + "volume=9\n", {9, {}, {}}, 1, 0, 0},
    {"empty_file", "", {{}, {}, {}}, 0, 0, 0},
    {"nul_bytes", std::string("volume=3\0\nsmall=1\n", 18), {3, {}, 1}, 2, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(GameOptions, GameOptionsValuesTest, ::testing::ValuesIn(kValuesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The JSON still lists 5 as loaded and valid, yet a store of 7 comes back as 7. The valid flag of
// an option alone therefore does not show that its value is in use.
TEST_F(GameOptionsPersist, NewerVersionKeepsEarlierSlotsValidButUnused) {
    dir.write("SLUS.options", "volume=5\nformat_version=2\n");
    arm();
    const std::string j = debug_json();
    EXPECT_NE(j.find("\"name\":\"volume\",\"addr\":\"0x800A0000\",\"size\":1,\"min\":0,\"max\":31,"
                     "\"loaded\":5,\"valid\":1"),
              std::string::npos)
        << j;
    EXPECT_EQ(psx_game_option_store(kVol, 7), 7u);
}

TEST_F(GameOptionsPersist, MissingValuesFileSubstitutesNothing) {
    // The options are armed even without a values file, so that their values can be saved later.
    ASSERT_EQ(arm(), 3);
    EXPECT_EQ(psx_game_option_store(kVol, 9), 9u);
    const std::string j = debug_json();
    EXPECT_EQ(json_int(j, "fopen"), 0);
    EXPECT_EQ(json_int(j, "count"), 3);
}

TEST_F(GameOptionsPersist, StoreHookMatchesEverySegmentOfTheAddress) {
    dir.write("SLUS.options", "volume=12\n");
    arm();
    // The mask drops the segment bits of kVol, leaving 0x000A0000, and each segment is then put
    // back in turn. The check on kVol + 1 shows that the hook compares start addresses, not
    // ranges.
    for (uint32_t seg : {0x00000000u, 0x80000000u, 0xA0000000u})
        EXPECT_EQ(psx_game_option_store(seg | (kVol & 0x1FFFFFFF), 1), 12u) << std::hex << seg;
    EXPECT_EQ(psx_game_option_store(kVol + 1, 1), 1u);
    // An armed option without an accepted value passes the store through.
    EXPECT_EQ(psx_game_option_store(kSmall, 2), 2u);
}

TEST_F(GameOptionsPersist, SavesCurrentGuestValues) {
    ASSERT_EQ(arm(), 3);
    g_fake_ram[kVol & 0x1FFFFF] = 7;
    // Guest memory is little-endian: 0x34 followed by 0x12 is 0x1234, saved as 4660. Were small
    // read as two bytes, the 0x55 after it would turn its 0 into 0x5500, or 21760.
    g_fake_ram[kMode & 0x1FFFFF] = 0x34;
    g_fake_ram[(kMode & 0x1FFFFF) + 1] = 0x12;
    g_fake_ram[(kSmall & 0x1FFFFF) + 1] = 0x55;  // a one-byte option reads one byte only
    game_options_save_now();
    EXPECT_EQ(TempDir::read(values()),
              "# Persistent game options (issue #5). Written by the runtime on exit.\n"
              "format_version=1\n"
              "volume=7\n"
              "mode=4660\n"
              "small=0\n");
    // What was saved is what the next run substitutes.
    ASSERT_EQ(arm(), 3);
    EXPECT_EQ(psx_game_option_store(kMode, 0), 4660u);
    // A saved 0 is a value like any other: it replaces the 9 and does not mean "unset".
    EXPECT_EQ(psx_game_option_store(kSmall, 9), 0u);
}

// Saving here would create a file of zeros, which the next run would substitute for the guest's
// own stores.
TEST_F(GameOptionsPersist, AllZeroWithoutFileWritesNothing) {
    arm();
    game_options_save_now();
    EXPECT_FALSE(std::filesystem::exists(values()));
}

// Once a value was read from a file, zeros count as the current state and replace the 3 on disk.
// Loading the 3 did not put it into guest memory, which still reads 0.
TEST_F(GameOptionsPersist, AllZeroIsWrittenOnceAFileWasRead) {
    dir.write("SLUS.options", "volume=3\n");
    arm();
    game_options_save_now();
    EXPECT_EQ(TempDir::read(values()),
              "# Persistent game options (issue #5). Written by the runtime on exit.\n"
              "format_version=1\nvolume=0\nmode=0\nsmall=0\n");
}

TEST_F(GameOptionsPersist, FailedSaveKeepsTheOldValues) {
    const std::string old = "format_version=1\nvolume=3\n";
    dir.write("SLUS.options", old);
    arm();
    g_fake_ram[kVol & 0x1FFFFF] = 9;

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored the write fails with an error instead, so this has to come before the limit
    // is lowered.
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The comment line at the top of a values file is already longer than 32 bytes, so the save
    // cannot finish. Only the soft limit is lowered, which lets it be raised again afterwards.
    small.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    game_options_save_now();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, prev);

    // A save that emptied the values file before writing would leave a cut-off text here.
    EXPECT_EQ(TempDir::read(values()), old);
}

TEST_F(GameOptionsPersist, UnwritableFolderIsSkippedSilently) {
    static const uint32_t addrs[] = {kVol};
    const std::string p = (dir / "no" / "such" / "x.options").string();
    ASSERT_EQ(game_options_configure(p.c_str(), addrs, nullptr, nullptr, nullptr, nullptr, 1), 1);
    // A value other than 0 gets the save past the rule that skips all-zero options, so the missing
    // folder is what stops it.
    g_fake_ram[kVol & 0x1FFFFF] = 1;
    game_options_save_now();
    EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_F(GameOptionsPersist, ArmsAtMost32) {
    std::vector<uint32_t> addrs;
    std::vector<std::string> names;
    std::string file;
    for (int i = 0; i < 40; ++i) {
        addrs.push_back(0x80010000u + uint32_t(i));
        names.push_back("o" + std::to_string(i));
        file += names.back() + "=" + std::to_string(i + 1) + "\n";
    }
    std::vector<const char*> cnames;
    // The pointers are taken once names is complete. A push_back after that could move the strings
    // and leave the pointers dangling.
    for (auto& n : names) cnames.push_back(n.c_str());
    dir.write("SLUS.options", file);
    ASSERT_EQ(game_options_configure(values().c_str(), addrs.data(), nullptr, cnames.data(),
                                     nullptr, nullptr, 40),
              32);
    // Option i has the value i + 1 in the file, so index 31, the last one armed, gives 32. o32 has
    // a line in the file too, but its store passes through, and the lines o32 to o39 do not add to
    // matched.
    EXPECT_EQ(psx_game_option_store(addrs[31], 0), 32u);
    EXPECT_EQ(psx_game_option_store(addrs[32], 0), 0u);
    EXPECT_EQ(json_int(debug_json(), "matched"), 32);
    game_options_save_now();
    const std::string saved = TempDir::read(values());
    // The line feed in front ties the match to the start of a line.
    EXPECT_NE(saved.find("\no31=0\n"), std::string::npos);
    EXPECT_EQ(saved.find("o32="), std::string::npos);
}

TEST_F(GameOptionsPersist, NamesDefaultAndAreCutTo31) {
    const std::string longname(40, 'n');
    const std::string cut(31, 'n');
    const char* names[] = {longname.c_str(), nullptr};
    const uint32_t addrs[] = {0x80020000, 0x80020004};
    // The first line uses the uncut 40-character name, which no longer equals the stored
    // 31-character one, so the 2 from the second line is loaded. The null name becomes "f" and
    // takes the 3.
    dir.write("SLUS.options", longname + "=1\n" + cut + "=2\nf=3\n");
    ASSERT_EQ(game_options_configure(values().c_str(), addrs, nullptr, names, nullptr, nullptr, 2), 2);
    EXPECT_EQ(psx_game_option_store(addrs[0], 0), 2u);
    EXPECT_EQ(psx_game_option_store(addrs[1], 0), 3u);
    // Without any names every option is "f".
    ASSERT_EQ(game_options_configure(values().c_str(), addrs, nullptr, nullptr, nullptr, nullptr, 1), 1);
    EXPECT_EQ(psx_game_option_store(addrs[0], 0), 3u);
}

TEST_F(GameOptionsPersist, ArmingIsOffWithoutPathOrCount) {
    static const uint32_t addrs[] = {kVol};
    EXPECT_EQ(game_options_configure(nullptr, addrs, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(game_options_configure(values().c_str(), addrs, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(game_options_configure(values().c_str(), addrs, nullptr, nullptr, nullptr, nullptr, -3), 0);
    EXPECT_EQ(json_int(debug_json(), "count"), 0);
    // Without a value other than 0, the save would write nothing even if an option were still
    // armed.
    g_fake_ram[kVol & 0x1FFFFF] = 5;
    game_options_save_now();
    EXPECT_FALSE(std::filesystem::exists(values()));
}

TEST_F(GameOptionsPersist, OverlongPathIsRefusedNotCut) {
    ASSERT_EQ(arm(), 3);
    static const uint32_t addrs[] = {kVol};
    // Folder names of 200 characters keep every component legal; the whole is what counts.
    std::string p = dir.path().string();
    while (p.size() < 1000) p += "/" + std::string(200, 'd');
    // The loop overshoots 1000 by steps of 201, so the path is cut back to exactly 1000. One slash
    // and 22 more characters then make 1023, the longest path accepted.
    p.resize(1000);
    p += "/" + std::string(1023 - p.size() - 1, 'f');
    ASSERT_EQ(p.size(), kGameOptionsMaxPath);
    EXPECT_EQ(game_options_configure(p.c_str(), addrs, nullptr, nullptr, nullptr, nullptr, 1), 1);
    const std::string longer = p + "x";
    EXPECT_EQ(game_options_configure(longer.c_str(), addrs, nullptr, nullptr, nullptr, nullptr, 1), 0);
    const std::string j = debug_json();
    // The refused call also drops the option armed just before it, rather than leaving the old
    // path in force.
    EXPECT_EQ(json_int(j, "count"), 0);
    EXPECT_NE(j.find("\"path\":\"\""), std::string::npos) << j;
    // Nothing is written to a shortened name either.
    g_fake_ram[kVol & 0x1FFFFF] = 5;
    game_options_save_now();
    EXPECT_FALSE(std::filesystem::exists(p));
}

// ---- diagnostics ----

TEST_F(GameOptionsPersist, DebugJsonExactText) {
    dir.write("SLUS.options", "volume=4\nvolume=99\n");
    arm();
    // The bytes 0x01 and 0x02 read as 0x0201, the 513 expected for cur. The cur of volume stays 0
    // beside a loaded 4, because cur comes from guest memory and loaded from the file.
    g_fake_ram[kMode & 0x1FFFFF] = 0x01;
    g_fake_ram[(kMode & 0x1FFFFF) + 1] = 0x02;
    const std::string want =
        "{\"count\":3,\"have_file\":1,\"fopen\":1,\"matched\":1,\"rejected\":1,"
        "\"version_rejected\":0,\"format_version\":1,\"path\":\"" + values().string() +
        "\",\"fields\":["
        "{\"name\":\"volume\",\"addr\":\"0x800A0000\",\"size\":1,\"min\":0,\"max\":31,\"loaded\":4,\"valid\":1,\"cur\":0},"
        "{\"name\":\"mode\",\"addr\":\"0x800A0010\",\"size\":2,\"min\":-2147483648,\"max\":2147483647,\"loaded\":0,\"valid\":0,\"cur\":513},"
        "{\"name\":\"small\",\"addr\":\"0x800A0020\",\"size\":1,\"min\":0,\"max\":3,\"loaded\":0,\"valid\":0,\"cur\":0}"
        "]}";
    EXPECT_EQ(debug_json(), want);
    // With no buffer at all the call still returns the length, so a caller can ask for the size
    // first.
    EXPECT_EQ(game_options_debug_json(nullptr, 0), int(want.size()));
}

TEST_F(GameOptionsPersist, DebugJsonEscapesNamesAndPath) {
    // On POSIX systems a backslash is an ordinary character in a name, so this is a single folder,
    // although the JSON shows it as two levels.
    const std::string d = (dir / "we\"ird\\dir\x01").string();
    std::filesystem::create_directories(d);
    const std::string p = d + "/x.options";
    const char* names[] = {"a\"b\\c\x01\x1f\n\xff"};
    const uint32_t addrs[] = {0x80000000};
    game_options_configure(p.c_str(), addrs, nullptr, names, nullptr, nullptr, 1);
    const std::string j = debug_json();
    EXPECT_NE(j.find("\"name\":\"a\\\"b\\\\c\\u0001\\u001F\\n\\uFFFD\""), std::string::npos) << j;
    // Backslashes in the path are shown as forward slashes; the quote and control stay escaped.
    EXPECT_NE(j.find("we\\\"ird/dir\\u0001/x.options\""), std::string::npos) << j;
    // Where char is signed, bytes from 0x80 up would compare as negative without the cast.
    for (char c : j) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << j;
}

TEST_F(GameOptionsPersist, DebugJsonCutToCapacity) {
    arm();
    const std::string full = debug_json();
    // The last two sizes sit on either side of the limit: full.size() loses one character to the
    // terminating NUL, and full.size() + 1 is the first that holds everything. A capacity of 1
    // leaves room for the NUL alone.
    for (size_t cap : {size_t(1), size_t(10), size_t(60), full.size(), full.size() + 1}) {
        // The eight extra bytes keep the check at buf[cap] inside the vector, and the '#' filling
        // makes a stray write visible.
        std::vector<char> buf(cap + 8, '#');
        const int n = game_options_debug_json(buf.data(), cap);
        EXPECT_EQ(n, int(full.size())) << cap;
        const size_t len = std::min(cap - 1, full.size());
        EXPECT_EQ(std::string(buf.data()), full.substr(0, len)) << cap;
        EXPECT_EQ(buf[cap], '#') << cap;  // nothing beyond the capacity is touched
    }
}

}  // namespace
