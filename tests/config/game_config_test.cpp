/*
 * Feeds game.toml texts to load_game_config and checks the resulting fields or the error. Most
 * tests use the GameToml fixture, which writes the text into a temporary directory that a marker
 * file turns into the project root, and loads it from there. doc() assembles a complete
 * description for a test to extend, and make_exe() provides an executable whose header can fill in
 * missing addresses. At the end the description from the source tree is loaded whole and then cut
 * off at each length.
 */
#include "config/game_config.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using namespace KelvarothV4;
namespace fs = std::filesystem;

namespace {

// Gives all four addresses, so texts built on it need no executable. It ends inside the [game]
// table, which lets a caller append further keys.
const std::string kGameHead =
    "[game]\nname = \"Demo\"\nexe = \"MAIN.EXE\"\nload_address = \"80010000\"\nentry_pc = \"0x80010010\"\n"
    "text_size = \"0x1000\"\nstack_base = \"801FFF00\"\n";
// The seeds key is required in this table. These tests do not create the file it names, so loading
// has to succeed without opening it.
const std::string kRecompiler = "[recompiler]\nseeds = \"seeds.txt\"\n";

// The game table with `game_extra` keys added, the recompiler table with `rec_extra`, then `rest`.
std::string doc(const std::string& game_extra = "", const std::string& rec_extra = "", const std::string& rest = "") {
    // A TOML key belongs to the table opened last, so the order is fixed: game_extra has to come
    // before [recompiler], rec_extra after it, and new tables go at the end in rest.
    return kGameHead + game_extra + kRecompiler + rec_extra + rest;
}

// A PS-X EXE with the given header words and a zero payload.
std::string make_exe(uint32_t entry, uint32_t load, uint32_t size, uint32_t sp) {
    // The header takes up 2048 bytes and the payload follows it. Words that are not set below stay
    // 0.
    std::string f(2048 + size, '\0');
    std::memcpy(f.data(), "PS-X EXE", 8);
    // Stores a word low byte first at a file offset, independent of the host's byte order.
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[off + i] = char(v >> (8 * i));
    };
    put(0x10, entry);
    put(0x18, load);
    put(0x1C, size);
    put(0x38, sp);
    return f;
}

// GoogleTest builds a new fixture object for each test, so no test sees files written by another.
class GameToml : public ::testing::Test {
protected:
    TempDir tmp;
    // The marker makes this directory the project root, against which relative paths in the file
    // are resolved. Without it the search would go on into the parents and could stop at a marker
    // that has nothing to do with the test.
    void SetUp() override { tmp.write("CMakeLists.txt", "\n"); }
    fs::path config() const { return tmp / "game.toml"; }
    std::string path_text() const { return config().string(); }
    // The file name is the same on each call, so one test can load several texts in turn and still
    // use config() and path_text() in what it expects.
    GameConfig load(const std::string& text) const { return load_game_config(tmp.write("game.toml", text)); }
    // The runtime_error text, "" when the file loads, "<library>" for the TOML library's errors.
    std::string error(const std::string& text) const {
        // The order of the handlers matters: runtime_error derives from exception, so the second
        // one gets just what the first did not match. Library errors are reduced to a fixed word,
        // which keeps the tests independent of the library's phrasing.
        try {
            load(text);
        } catch (const std::runtime_error& e) {
            return e.what();
        } catch (const std::exception&) {
            return "<library>";
        }
        return "";
    }
};

}  // namespace

TEST_F(GameToml, MainPathAndDefaults) {
    GameConfig c = load(doc("id = \"DEMO-0001\"\nregion = \"PAL\"\nplayers = 2\ndiscs = [\"disc/demo.cue\", \"/abs/d2.cue\"]\n"
                            "disc_serials = [\"SLES_000.01\"]\ndisc_sha1 = \"ABCdef\"\n"));
    EXPECT_EQ(c.config_path, config());
    EXPECT_EQ(c.project_root, tmp.path());
    EXPECT_EQ(c.name, "Demo");
    EXPECT_EQ(c.id, "DEMO-0001");
    EXPECT_EQ(c.region, "PAL");
    EXPECT_EQ(c.players, 2u);
    EXPECT_EQ(c.exe_path, tmp.path() / "MAIN.EXE");
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80010010u);
    EXPECT_EQ(c.text_size, 0x1000u);
    EXPECT_EQ(c.stack_base, 0x801FFF00u);
    ASSERT_EQ(c.disc_paths.size(), 2u);
    EXPECT_EQ(c.disc_paths[0], tmp.path() / "disc/demo.cue");
    // Joining with an absolute path replaces the base, by the rules of std::filesystem, so this
    // one stays as written while the relative one lands under the project root.
    EXPECT_EQ(c.disc_paths[1], fs::path("/abs/d2.cue"));
    EXPECT_EQ(c.disc_serials, std::vector<std::string>{"SLES_000.01"});
    // The letters are lowered on loading, so "ABCdef" and "abcdef" describe the same disc.
    EXPECT_EQ(c.disc_sha1, "abcdef");
    // No disc_crc key was given. A flag is needed for that, because 0 is a valid checksum and
    // cannot stand for "absent".
    EXPECT_FALSE(c.has_disc_crc);
    EXPECT_EQ(c.seeds_path, tmp.path() / "seeds.txt");
    // An optional path that is left out stays empty; joining it to the root regardless would yield
    // the root directory itself.
    EXPECT_TRUE(c.bios_thunks_path.empty());
    // The values from here on have no key in the text, so they are defaults, except the stem,
    // which is derived from "MAIN.EXE".
    EXPECT_EQ(c.out_dir, tmp.path() / "generated");
    EXPECT_TRUE(c.strict);
    EXPECT_EQ(c.discovery, "whole-image");
    EXPECT_EQ(c.out_stem, "MAIN");
    EXPECT_TRUE(c.native_wide);
    EXPECT_TRUE(c.widescreen_offer);
    EXPECT_EQ(c.runtime.language, "en");

    // The shortest accepted form: without the optional keys the player count is 1, not 0, and the
    // id and disc list stay empty.
    GameConfig d = load(doc());
    EXPECT_EQ(d.players, 1u);
    EXPECT_TRUE(d.id.empty());
    EXPECT_TRUE(d.disc_paths.empty());
}

TEST_F(GameToml, RelativePathIsMadeAbsolute) {
    fs::path cwd = fs::current_path();
    tmp.write("game.toml", doc());
    // The relative name is looked up in the working directory, which belongs to the whole process.
    // It is changed for this one call and put back before the check, so later tests are not
    // affected, and the stored path has to stay valid after the change.
    fs::current_path(tmp.path());
    GameConfig c = load_game_config("game.toml");
    fs::current_path(cwd);
    EXPECT_EQ(c.config_path, config());
}

TEST_F(GameToml, FileLevelErrors) {
    fs::path missing = tmp / "nope.toml";
    try {
        load_game_config(missing);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "game config not found: " + missing.string());
    }
    // A directory passes the test for existence but cannot be read as text, so the failure is
    // reported as a syntax error and not as a missing file.
    fs::create_directory(tmp / "dir.toml");
    try {
        load_game_config(tmp / "dir.toml");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("TOML syntax error in " + (tmp / "dir.toml").string() + ": ", 0), 0u);
    }
    // What follows the prefix is the parser's own wording, so just the start of the message is
    // compared.
    EXPECT_EQ(error("[game\nname = 1").rfind("TOML syntax error in " + path_text() + ": ", 0), 0u);
    // The bytes 0xFF and 0xFE occur in no UTF-8 sequence. This message is compared whole, unlike
    // that of the broken table header above.
    EXPECT_EQ(error("[game]\nname = 'a\xff\xfe'\n"), "TOML syntax error in " + path_text() + ": not valid UTF-8");
    // Deep nesting is refused before the parser could run out of stack; brackets in strings
    // and comments do not count.
    const std::string deep = "a = " + std::string(200000, '[') + std::string(200000, ']') + "\n";
    EXPECT_EQ(error(deep), "TOML syntax error in " + path_text() + ": nesting deeper than 64 levels");
    // One brace beyond the limit of 64 is enough. The braces are not closed, yet the message names
    // the depth, which shows that this check comes before parsing.
    EXPECT_EQ(error("a = " + std::string(65, '{') + "\n"),
              "TOML syntax error in " + path_text() + ": nesting deeper than 64 levels");
    // These 300 brackets appear in a basic string, a literal string, a comment and a multi-line
    // string. The last one ends with an escaped quote right before its closing three, so a scanner
    // that ignored the escape would lose track of where the string ends. The array in [x] is
    // nested exactly 64 deep, the most that is accepted.
    const std::string brackets(300, '[');
    EXPECT_EQ(error(doc("region = \"" + brackets + "\"\nid = '" + brackets + "'\n# " + brackets + "\n",
                        "note = \"\"\"\n" + brackets + "\\\"\"\"\"\n",
                        "[x]\nv = " + std::string(64, '[') + std::string(64, ']') + "\n")),
              "");
    EXPECT_EQ(error("a = 1\na = 2\n").rfind("TOML syntax error in " + path_text() + ": ", 0), 0u);
}

TEST_F(GameToml, ErrorTexts) {
    const std::string p = path_text();
    // The patch cases in numbers: 0x80012342 is refused because it is not a multiple of 4, and
    // 0x80012340 clashes with 0xA0012340 because both reduce to physical 0x00012340. In hot_funcs
    // the entry "8001000g" is accepted, since reading stops at the g, so the empty entry after it
    // is the one reported.
    struct Case {
        // The file none.exe does not exist, so those cases have no header to fall back on. Their
        // missing address is an error because, unlike the entry point and the stack, it has no
        // default.
        std::string toml;
        // Compared whole. Depending on the check, a message begins with the full path, the bare
        // name game.toml or the key, and a change to any of these shows up here.
        std::string want;
    } cases[] = {
        {kRecompiler, p + ": missing [game] (or [program]) block"},
        {"[game]\nname = \"x\"\n" + kRecompiler, p + ": [game] missing 'exe' or 'rom' field"},
        {"[game]\nname = \"x\"\nexe = \"none.exe\"\ntext_size = \"1000\"\n" + kRecompiler,
         "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
        {"[game]\nname = \"x\"\nexe = \"none.exe\"\nload_address = \"80010000\"\n" + kRecompiler,
         "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
        {kGameHead, p + ": missing [recompiler] block"},
        {kGameHead + "[recompiler]\nstrict = true\n", p + ": [recompiler] missing 'seeds' field"},
        {doc("", "discovery = \"Reachable\"\n"), p + ": [recompiler].discovery must be 'whole-image' or 'reachable'"},
        {doc("disc_crc = \"xyz\"\n"),
         "config field 'game.disc_crc': expected hex string, got 'xyz' (no hexadecimal digits)"},
        {doc("", "", "[netplay]\nlocal_viewport = \"side\"\n"),
         "[netplay] local_viewport must be \"vertical_split\", got 'side'"},
        {doc("", "", "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"4:3\"\n"),
         "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '4:3'"},
        {doc("", "", "[netplay]\nlocal_viewport_aspect = \"16:9\"\n"),
         "[netplay] local_viewport_aspect requires local_viewport"},
        {doc("", "[[recompiler.patch]]\nid = \"\"\naddress = \"80010000\"\nexpected = \"0\"\nreplacement = \"0\"\n"),
         "recompiler.patch.id must not be empty"},
        {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012342\"\nexpected = \"0\"\nreplacement = \"0\"\n"),
         p + ": recompiler patch 'a' address 0x80012342 is not instruction-aligned"},
        {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"0\"\nreplacement = \"0\"\n"
                 "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012344\"\nexpected = \"0\"\nreplacement = \"0\"\n"),
         p + ": duplicate [[recompiler.patch]] id 'a'"},
        {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"0\"\nreplacement = \"0\"\n"
                 "[[recompiler.patch]]\nid = \"b\"\naddress = \"A0012340\"\nexpected = \"0\"\nreplacement = \"0\"\n"),
         p + ": duplicate [[recompiler.patch]] physical address 0x00012340 (KUSEG/KSEG aliases are one site)"},
        {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"x\"\nreplacement = \"0\"\n"),
         "config field 'recompiler.patch.expected': expected hex string, got 'x' (no hexadecimal digits)"},
        {doc("", "", "[load_accel.vsync_query]\nfunc = \"80010000\"\ncounter_addr = \"80010004\"\n"),
         p + ": [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
             "timer1_cache_addr must be set together"},
        {doc("", "", "[video]\nsupersampling = 9\n"), "[video] supersampling out of range (1..4): 9"},
        {doc("", "hot_funcs = [\"8001000g\", \"\"]\n"),
         "config field 'recompiler.hot_funcs': expected hex string, got '' (no hexadecimal digits)"},
        {doc("", "", "[data_shards]\nfuncs = [\"zz\"]\n"),
         "config field 'data_shards.funcs': expected hex string, got 'zz' (no hexadecimal digits)"},
        // The TOML library's own errors: a missing required key or a wrong type.
        {"[game]\nexe = \"a\"\n" + kRecompiler, "<library>"},
        {"[game]\nname = \"x\"\nexe = \"a\"\nload_address = 0x80010000\ntext_size = \"1\"\n" + kRecompiler,
         "<library>"},
        {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"0\"\n"), "<library>"},
        {doc("players = \"2\"\n"), "<library>"},
        {doc("", "strict = \"yes\"\n"), "<library>"},
        {"game = 5\n" + kRecompiler, "<library>"},
        {doc("", "", "[load_accel]\nvsync_query = 1\n"), "<library>"},
    };
    // The cases have no names, so the TOML text is printed to tell which one failed.
    for (const Case& c : cases) EXPECT_EQ(error(c.toml), c.want) << c.toml;
}

TEST_F(GameToml, GameTableChoices) {
    // The alternative spellings on their own: [program] for [game], rom for exe, and a single disc
    // in place of the discs list.
    GameConfig c = load("[program]\nname = \"P\"\nrom = \"image.Bin\"\nload_address = \"80010000\"\n"
                        "text_size = \"100\"\ndisc = \"one.cue\"\n" + kRecompiler);
    EXPECT_EQ(c.name, "P");
    EXPECT_EQ(c.out_stem, "image");
    ASSERT_EQ(c.disc_paths.size(), 1u);
    EXPECT_EQ(c.disc_paths[0], tmp.path() / "one.cue");

    // With both spellings present, [game], exe and discs win. The others are ignored and not
    // merged, so the disc list has one entry and not two.
    c = load(doc("rom = \"other.bin\"\ndiscs = [\"a.cue\"]\ndisc = \"b.cue\"\n", "", "[program]\nname = \"P\"\n"));
    EXPECT_EQ(c.name, "Demo");
    EXPECT_EQ(c.exe_path, tmp.path() / "MAIN.EXE");
    ASSERT_EQ(c.disc_paths.size(), 1u);
    EXPECT_EQ(c.disc_paths[0], tmp.path() / "a.cue");
}

TEST_F(GameToml, OutStem) {
    // A derived stem uses the file name without its directory, so "boot/MAIN.EXE" gives "MAIN". An
    // out_stem key is taken as written: an empty one is not replaced by the derived stem, and
    // "custom.exe" keeps its ending.
    struct Case {
        const char* exe;
        const char* rec_extra;
        const char* want;
    } cases[] = {
        {"boot/MAIN.EXE", "", "MAIN"}, {"image.Bin", "", "image"}, {"boot.elf", "", "boot.elf"},
        {".exe", "", ""},              {"MAIN.EXE", "out_stem = \"\"\n", ""},
        {"MAIN.EXE", "out_stem = \"custom.exe\"\n", "custom.exe"},
    };
    for (const Case& c : cases) {
        std::string text = "[game]\nname = \"x\"\nexe = \"" + std::string(c.exe) +
                           "\"\nload_address = \"80010000\"\ntext_size = \"100\"\n" + kRecompiler + c.rec_extra;
        EXPECT_EQ(load(text).out_stem, c.want) << c.exe;
    }
}

TEST_F(GameToml, AddressesFromExecutableHeader) {
    // No address keys at all, so each load has to take them from the executable or from the keys a
    // step adds.
    const std::string head = "[game]\nname = \"x\"\nexe = \"MAIN.EXE\"\n";
    tmp.write("MAIN.EXE", make_exe(0x80010100, 0x80010000, 0x12800, 0x801FF000));
    GameConfig c = load(head + kRecompiler);
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80010100u);
    // A size from the header is rounded up to a multiple of 0x1000, so 0x12800 becomes 0x13000.
    EXPECT_EQ(c.text_size, 0x13000u);
    EXPECT_EQ(c.stack_base, 0x801FF000u);

    // A present key wins over the header even when the header was read.
    c = load(head + "entry_pc = \"80010200\"\ntext_size = \"800\"\n" + kRecompiler);
    EXPECT_EQ(c.entry_pc, 0x80010200u);
    // A size given in the text is not rounded: 0x800 stays 0x800. The load address is still
    // missing from the text, so the header is read all the same.
    EXPECT_EQ(c.text_size, 0x800u);
    EXPECT_EQ(c.load_address, 0x80010000u);

    // Exact multiples stay; a zero stack pointer falls back to the default.
    tmp.write("MAIN.EXE", make_exe(0x80010000, 0x80010000, 0x13000, 0));
    c = load(head + kRecompiler);
    EXPECT_EQ(c.text_size, 0x13000u);
    EXPECT_EQ(c.stack_base, 0x801FFFF0u);

    // Unreadable executable: entry falls back to the load address, stack to the default.
    tmp.write("MAIN.EXE", "not an executable");
    // The file now has neither the "PS-X EXE" mark nor the length of a header. The load address
    // and text size have no further fallback, so the text has to give both.
    c = load(head + "load_address = \"80020000\"\ntext_size = \"100\"\n" + kRecompiler);
    EXPECT_EQ(c.entry_pc, 0x80020000u);
    EXPECT_EQ(c.stack_base, 0x801FFFF0u);

    // All four keys present: the executable is not needed at all.
    fs::remove(tmp / "MAIN.EXE");
    EXPECT_EQ(load(doc()).load_address, 0x80010000u);
    EXPECT_EQ(load(doc()).stack_base, 0x801FFF00u);
}

TEST_F(GameToml, NetplayAndIdentity) {
    // The checksum and the lead-out are both given as 0 here, to show that the flags checked below
    // follow the presence of the key and not its value.
    GameConfig c = load(doc("disc_crc = \"0\"\n", "",
                            "[netplay]\nrequire_cue = true\nrequired_tracks = 3\nrequired_leadout_lba = 0\n"
                            "required_disc_fp = \"ABC\"\nrequired_disc_fps = [\"DeF\", \"01\"]\n"
                            "local_viewport = \"Vertical_Split\"\nlocal_viewport_aspect = \"Adaptive\"\n"));
    EXPECT_TRUE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0u);
    EXPECT_TRUE(c.require_cue);
    EXPECT_EQ(c.required_tracks, 3);
    EXPECT_TRUE(c.has_required_leadout_lba);
    EXPECT_EQ(c.required_leadout_lba, 0u);
    // Fingerprints and the two viewport words are lowered on loading, so a later comparison can be
    // an exact one against lower-case text.
    EXPECT_EQ(c.required_disc_fp, "abc");
    EXPECT_EQ(c.required_disc_fps, (std::vector<std::string>{"def", "01"}));
    EXPECT_EQ(c.local_viewport, "vertical_split");
    EXPECT_EQ(c.local_viewport_aspect, "adaptive");

    // Empty strings count as not set. An aspect such as "16:9" without a viewport is an error, but
    // an empty one is accepted.
    c = load(doc("", "", "[netplay]\nlocal_viewport = \"\"\nlocal_viewport_aspect = \"\"\n"));
    EXPECT_TRUE(c.local_viewport.empty());
    EXPECT_FALSE(c.has_required_leadout_lba);
}

TEST_F(GameToml, RecompilerSettings) {
    // The patch tables come last on purpose: each [[recompiler.patch]] header opens a new table,
    // and a plain recompiler key written after it would end up in that patch.
    GameConfig c = load(doc("", "bios_thunks = \"t.txt\"\nbios_config = \"/etc/b.cfg\"\nout_dir = \"out\"\n"
                                "strict = false\ndiscovery = \"reachable\"\n"
                                "hot_funcs = [\"80010000\", \"80010000\", \"80020000\"]\nload_charge_batch = true\n"
                                "mod_function_entry_funcs = [\"0x80030000\"]\n"
                                "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"1\"\n"
                                "replacement = \"2\"\nnote = \"n\"\n"
                                "[[recompiler.patch]]\nid = \"b\"\naddress = \"00012344\"\nexpected = \"3\"\n"
                                "replacement = \"4\"\n"));
    EXPECT_EQ(c.bios_thunks_path, tmp.path() / "t.txt");
    EXPECT_EQ(c.bios_config_path, fs::path("/etc/b.cfg"));
    EXPECT_EQ(c.out_dir, tmp.path() / "out");
    EXPECT_FALSE(c.strict);
    EXPECT_EQ(c.discovery, "reachable");
    // Order and duplicates are kept as written; nothing is sorted or merged on loading.
    EXPECT_EQ(c.hot_funcs, (std::vector<uint32_t>{0x80010000u, 0x80010000u, 0x80020000u}));
    // Batching is on and no batch list is given, so the hot functions are taken over, the repeated
    // entry included.
    EXPECT_EQ(c.load_charge_batch_funcs, c.hot_funcs);
    EXPECT_EQ(c.mod_function_entry_funcs, std::vector<uint32_t>{0x80030000u});
    ASSERT_EQ(c.patches.size(), 2u);
    EXPECT_EQ(c.patches[0].id, "a");
    EXPECT_EQ(c.patches[0].replacement, 2u);
    EXPECT_EQ(c.patches[0].note, "n");
    // The address is stored as written. The reduction to a physical address serves the duplicate
    // check and does not alter the patch.
    EXPECT_EQ(c.patches[1].address, 0x00012344u);
    EXPECT_TRUE(c.patches[1].note.empty());

    // Without batching the list stays as written; an explicit list is kept.
    c = load(doc("", "hot_funcs = [\"80010000\"]\n"));
    // Without the load_charge_batch switch, the hot functions are not copied over.
    EXPECT_TRUE(c.load_charge_batch_funcs.empty());
    c = load(doc("", "hot_funcs = [\"80010000\"]\nload_charge_batch = true\nload_charge_batch_funcs = [\"80040000\"]\n"));
    EXPECT_EQ(c.load_charge_batch_funcs, std::vector<uint32_t>{0x80040000u});
    // An explicit but empty list is treated like a missing one and filled from the hot functions.
    // Emptying the list is therefore no way to turn batching off; that takes the switch.
    c = load(doc("", "hot_funcs = [\"80010000\"]\nload_charge_batch = true\nload_charge_batch_funcs = []\n"));
    EXPECT_EQ(c.load_charge_batch_funcs, std::vector<uint32_t>{0x80010000u});

    c = load(doc("", "", "[video]\noffer_vulkan = true\n[data_shards]\nfuncs = [\"80050000\"]\n"));
    // One key sets two fields, one in the configuration and one in its runtime settings, and both
    // have to agree.
    EXPECT_TRUE(c.offer_vulkan);
    EXPECT_TRUE(c.runtime.offer_vulkan);
    EXPECT_EQ(c.data_shard_funcs, std::vector<uint32_t>{0x80050000u});
}

TEST_F(GameToml, HexAddressForms) {
    // The prefix may be absent, 0x or 0X, and the digits may be in either case. The values are
    // written as TOML strings, since a bare TOML number is refused as the wrong type.
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {{"80010000", 0x80010000u}, {"0x80010000", 0x80010000u}, {"0X8001abcd", 0x8001ABCDu}};
    for (const Case& c : cases) {
        std::string text = "[game]\nname = \"x\"\nexe = \"a\"\nload_address = \"" + std::string(c.text) +
                           "\"\ntext_size = \"100\"\n" + kRecompiler;
        EXPECT_EQ(load(text).load_address, c.want) << c.text;
    }
}

TEST_F(GameToml, VsyncQuery) {
    // The five addresses of the query form a group. With none of them present the query is off,
    // and the event_horizon keys are dropped without an error; with just some of them, loading
    // fails.
    GameConfig c = load(doc("", "", "[load_accel.vsync_query]\nevent_horizon_sites = [\"80010000\"]\nevent_horizon_any = true\n"));
    EXPECT_TRUE(c.event_horizon_sites.empty());
    EXPECT_FALSE(c.event_horizon_any);

    // All five addresses are set, so the event_horizon keys now take effect. The two site lists
    // are kept apart and not joined into one.
    c = load(doc("", "",
                 "[load_accel.vsync_query]\nfunc = \"80010000\"\ncounter_addr = \"80010004\"\n"
                 "gpustat_ptr_addr = \"80010008\"\ntimer1_ptr_addr = \"8001000C\"\ntimer1_cache_addr = \"80010010\"\n"
                 "event_horizon_sites = [\"80020000\"]\nevent_horizon_extra_sites = [\"80030000\", \"80030004\"]\n"
                 "event_horizon_any = true\n"));
    EXPECT_EQ(c.vsync_query_func, 0x80010000u);
    EXPECT_EQ(c.vsync_query_counter_addr, 0x80010004u);
    EXPECT_EQ(c.vsync_query_gpustat_ptr_addr, 0x80010008u);
    EXPECT_EQ(c.vsync_query_timer1_ptr_addr, 0x8001000Cu);
    EXPECT_EQ(c.vsync_query_timer1_cache_addr, 0x80010010u);
    EXPECT_EQ(c.event_horizon_sites, std::vector<uint32_t>{0x80020000u});
    EXPECT_EQ(c.event_horizon_extra_sites.size(), 2u);
    EXPECT_TRUE(c.event_horizon_any);
}

TEST(DemoGameToml, ShippedDescriptionLoads) {
    GameConfig c = load_game_config(fs::path(KV_SOURCE_DIR) / "assets" / "game.toml");
    EXPECT_FALSE(c.name.empty());
    EXPECT_FALSE(c.id.empty());
    EXPECT_FALSE(c.region.empty());
    EXPECT_EQ(c.players, 2u);
    // The image has to fit between 0x80176E90 and 0x801AC4B0, which leaves room for at most
    // 0x35620 bytes. The end is one past the last byte, so the image may touch the upper bound.
    EXPECT_GE(c.load_address, 0x80176E90u);
    EXPECT_LE(c.load_address + c.text_size, 0x801AC4B0u);
    EXPECT_GE(c.entry_pc, c.load_address);
    // Strictly less, because load address plus size is already outside the image.
    EXPECT_LT(c.entry_pc, c.load_address + c.text_size);
}

TEST_F(GameToml, TruncatedDescriptionsNeverCrash) {
    std::string full = TempDir::read(fs::path(KV_SOURCE_DIR) / "assets" / "game.toml");
    ASSERT_FALSE(full.empty());
    // Adds a nested table and a number at the end, so that cuts also fall inside a dotted header
    // and inside these keys.
    full += "[widescreen]\noffer = false\n[widescreen.cull]\nguard_pixels = 8\n";
    // Counts the texts that load. Without it the test would also pass if the loader rejected each
    // one of them.
    size_t loaded = 0;
    // The upper bound is included, so the last pass uses the uncut text, and the first uses an
    // empty one.
    for (size_t n = 0; n <= full.size(); ++n) {
        // A cut may fall inside a key, a string or a table header, or leave a required key out.
        // Either outcome is fine as long as a failure arrives as a std::exception; anything else
        // escapes the handler and fails the test.
        try {
            load(full.substr(0, n));
            ++loaded;
        } catch (const std::exception&) {
        }
    }
    EXPECT_GE(loaded, 1u);  // at least the whole text
}
