/*
 * Checks how a BIOS profile in TOML becomes a BiosConfig, and which error text a bad one gives.
 * Each test builds a Project, a temporary folder that passes for a project root, writes profile
 * text into it and hands the resulting path to load_bios_config. Successful loads are compared
 * field by field. Refusals go through load_error, which turns the exception into its message so
 * that the wording, including the profile's path, can be compared.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config/bios_profile.h"
#include "tests/support/temp_dir.h"

using KelvarothV4::BiosConfig;
using KelvarothV4::load_bios_config;

namespace {

// Holds just the required keys, so whatever else the loaded config contains is a default. It ends
// inside [recompiler], and text appended to it continues from there.
const char* kMinimal = R"(
[program]
name = "Open"
rom = "bios/SCPH1001.BIN"
load_address = "0xBFC00000"
text_size = "0x80000"

[recompiler]
seeds = "seeds/bios.txt"
)";

// A project folder (marked by ".git") with the profile one level down.
struct Project {
    TempDir dir;
    // An empty file is enough as the marker. Without it the loader would have nothing in this
    // folder to recognise as the root, and the expected relative paths would not hold.
    Project() { dir.write(".git", ""); }
    // Writes the same file on every call, so a second call within one test replaces the earlier
    // profile.
    std::filesystem::path profile(std::string_view text) const { return dir.write("profiles/bios.toml", text); }
    // The path as it appears in error messages; it must name the file that profile() writes.
    std::string where() const { return (dir / "profiles/bios.toml").string(); }
};

std::string load_error(const std::filesystem::path& p)
{
    try {
        load_bios_config(p);
    } catch (const std::runtime_error& e) {
        // Only std::runtime_error is turned into text. Any other exception type leaves this
        // function and fails the calling test.
        return e.what();
    }
    return "(no error)";
}

TEST(BiosProfile, MinimalProfileTakesTheDefaults)
{
    Project pr;
    const BiosConfig c = load_bios_config(pr.profile(kMinimal));
    EXPECT_EQ(c.config_path, pr.dir / "profiles/bios.toml");
    EXPECT_EQ(c.project_root, pr.dir.path());
    EXPECT_EQ(c.name, "Open");
    EXPECT_EQ(c.id, "");
    // Relative paths are resolved against the project root and not the profile's own folder, or
    // this would be profiles/bios/SCPH1001.BIN.
    EXPECT_EQ(c.rom_path, pr.dir / "bios/SCPH1001.BIN");
    EXPECT_EQ(c.load_address, 0xBFC00000u);
    // entry_pc was left out, so it takes the value of load_address.
    EXPECT_EQ(c.entry_pc, 0xBFC00000u);
    EXPECT_EQ(c.text_size, 0x80000u);
    EXPECT_EQ(c.image_sha256, "");
    EXPECT_FALSE(c.redistributable);
    EXPECT_EQ(c.seeds_path, pr.dir / "seeds/bios.txt");
    EXPECT_EQ(c.out_dir, pr.dir / "generated");
    EXPECT_TRUE(c.strict);
    // Derived from the ROM's file name without folder and extension: bios/SCPH1001.BIN gives
    // SCPH1001.
    EXPECT_EQ(c.out_stem, "SCPH1001");
    EXPECT_TRUE(c.vector_tables.empty());
    EXPECT_TRUE(c.aliases.empty());
    EXPECT_TRUE(c.address_copies.empty());
    EXPECT_TRUE(c.install_slots.empty());
    EXPECT_EQ(c.shell_entry_phys, 0u);
    EXPECT_EQ(c.deliver_event_ret, 0u);
}

TEST(BiosProfile, FullProfile)
{
    Project pr;
    // Sets the optional keys to values that differ from the defaults, so a key that is ignored
    // shows up. It also covers alternative spellings: exe in place of rom, and a load_address
    // without the 0x prefix.
    const BiosConfig c = load_bios_config(pr.profile(R"(
[program]
name = "Open"
id = "openbios"
exe = "/images/open.bin"
load_address = "BFC00000"
entry_pc = "0xBFC00100"
text_size = "0x80000"
[program.image]
sha256 = "ab12"
redistributable = true

[recompiler]
seeds = "seeds.txt"
out_dir = "out/bios"
strict = false
out_stem = "OpenBIOS_"

[[recompiler.bios_vectors]]
ram_addr = "0xA0"
index_reg = -1
table_rom_addr = "0xBFC10000"
table_count = 0x1_0000_00C0
[[recompiler.bios_vectors]]
ram_addr = "0xB0"
index_reg = 9
table_rom_addr = "0xBFC10400"
table_count = 94
table_ram_addr = "0x874"

[[recompiler.bios_aliases]]
ram_addr = "0x500"
target_key = "0xBFC10000"

[recompiler.address_model]
normalize_mask = "0x1FFFFFFF"
[[recompiler.address_model.copy]]
name = "kernel"
rom_lo = "0xBFC10000"
rom_hi = "0xBFC18000"
ram_lo = "0x500"
runtime_base = "0x80000500"
dispatch_key = "ram"
kernel_bless = true
[[recompiler.address_model.copy]]
name = "shell"
rom_lo = "0xBFC18000"
rom_hi = "0xBFC60000"
ram_lo = "0x30000"
runtime_base = "0x80030000"
dispatch_key = "rom"

[[recompiler.install_slots]]
ram_addr = "0x200"
[[recompiler.install_slots]]
ram_addr = "0x100"

[recompiler.runtime_exports]
shell_entry_phys = "0x30000"
deliver_event_ret = "0x1A00"
)"));
    EXPECT_EQ(c.id, "openbios");
    // An absolute path is kept as written and is not joined to the project root.
    EXPECT_EQ(c.rom_path, "/images/open.bin");
    EXPECT_EQ(c.entry_pc, 0xBFC00100u);
    EXPECT_EQ(c.image_sha256, "ab12");
    EXPECT_TRUE(c.redistributable);
    EXPECT_EQ(c.out_dir, pr.dir / "out/bios");
    EXPECT_FALSE(c.strict);
    EXPECT_EQ(c.out_stem, "OpenBIOS_");

    ASSERT_EQ(c.vector_tables.size(), 2u);
    EXPECT_EQ(c.vector_tables[0].ram_addr, 0xA0u);
    // -1 has to survive as a signed value.
    EXPECT_EQ(c.vector_tables[0].index_reg, -1);
    EXPECT_EQ(c.vector_tables[0].table_rom_addr, 0xBFC10000u);
    // The profile gives 0x1_0000_00C0, which is 2^32 + 192. Dropping the upper half leaves 192, or
    // 0xC0, and no error is raised.
    EXPECT_EQ(c.vector_tables[0].table_count, 0xC0u);  // low 32 bits kept
    // The first entry has no table_ram_addr, which loads as 0; the second one sets it.
    EXPECT_EQ(c.vector_tables[0].table_ram_addr, 0u);
    EXPECT_EQ(c.vector_tables[1].index_reg, 9);
    EXPECT_EQ(c.vector_tables[1].table_count, 94u);
    EXPECT_EQ(c.vector_tables[1].table_ram_addr, 0x874u);

    ASSERT_EQ(c.aliases.size(), 1u);
    EXPECT_EQ(c.aliases[0].ram_addr, 0x500u);
    EXPECT_EQ(c.aliases[0].target_key, 0xBFC10000u);

    ASSERT_EQ(c.address_copies.size(), 2u);
    EXPECT_EQ(c.address_copies[0].name, "kernel");
    EXPECT_EQ(c.address_copies[0].rom_lo, 0xBFC10000u);
    EXPECT_EQ(c.address_copies[0].rom_hi, 0xBFC18000u);
    EXPECT_EQ(c.address_copies[0].ram_lo, 0x500u);
    EXPECT_EQ(c.address_copies[0].runtime_base, 0x80000500u);
    // dispatch_key "ram" maps to true and "rom" to false, as the second copy shows.
    EXPECT_TRUE(c.address_copies[0].dispatch_from_ram);
    EXPECT_TRUE(c.address_copies[0].kernel_bless);
    EXPECT_EQ(c.address_copies[1].name, "shell");
    EXPECT_FALSE(c.address_copies[1].dispatch_from_ram);
    // Left out of the second copy, so this is the default.
    EXPECT_FALSE(c.address_copies[1].kernel_bless);

    // The slots keep the order of the file, 0x200 before 0x100; they are not sorted by address.
    EXPECT_EQ(c.install_slots, (std::vector<uint32_t>{0x200, 0x100}));
    EXPECT_EQ(c.shell_entry_phys, 0x30000u);
    EXPECT_EQ(c.deliver_event_ret, 0x1A00u);
}

TEST(BiosProfile, ProgramTableMayBeCalledGame)
{
    struct Case {
        const char* text;
        const char* name;
    };
    // The first profile has only [game], which is read in place of [program]. The second has both,
    // and the name "P" shows that [program] wins.
    const Case cases[] = {
        {"[game]\nname = \"G\"\nrom = \"x.bin\"\nload_address = \"0x1000\"\ntext_size = \"0x10\"\n"
         "[recompiler]\nseeds = \"s\"\n",
         "G"},
        {"[game]\nname = \"G\"\n[program]\nname = \"P\"\nrom = \"x.bin\"\nload_address = \"0x1000\"\n"
         "text_size = \"0x10\"\n[recompiler]\nseeds = \"s\"\n",
         "P"},
    };
    for (const Case& c : cases) {
        Project pr;
        const BiosConfig cfg = load_bios_config(pr.profile(c.text));
        EXPECT_EQ(cfg.name, c.name);
        EXPECT_EQ(cfg.entry_pc, 0x1000u);
        EXPECT_EQ(cfg.out_stem, "x");
    }
}

TEST(BiosProfile, Refusals)
{
    // A valid profile that ends inside [recompiler]. Cases add one offending block before or after
    // it, so nothing else in the text can cause the refusal.
    const std::string head = R"([program]
name = "Open"
rom = "bios.bin"
load_address = "0xBFC00000"
text_size = "0x80000"
[recompiler]
seeds = "s"
)";
    // Stops before dispatch_key, because the text a case appends still belongs to this table and
    // supplies that key.
    const std::string copy = R"(
[[recompiler.address_model.copy]]
name = "kernel"
rom_lo = "0"
rom_hi = "0"
ram_lo = "0"
runtime_base = "0"
)";
    struct Case {
        std::string text;
        std::string message;  // after the profile path and ": "
    };
    // The profiles with several things missing also fix the order of the checks. The third lacks
    // both a ROM and [recompiler], and it is the ROM that gets reported.
    const Case cases[] = {
        {"[runtime]\n" + head,
         "a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime options "
         "belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
         "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
         "kernel-call HLE tier.)"},
        {"[prog]\nname = \"x\"\n", "missing [program] (or [game]) block"},
        {"[program]\nname = \"x\"\nload_address = \"0\"\ntext_size = \"0\"\n", "[program] missing 'rom' or 'exe' field"},
        {"[program]\nname = \"x\"\nrom = \"b\"\nload_address = \"0\"\ntext_size = \"0\"\n", "missing [recompiler] block"},
        {"[program]\nname = \"x\"\nrom = \"b\"\nload_address = \"0\"\ntext_size = \"0\"\n[recompiler]\nout_dir = \"o\"\n",
         "[recompiler] missing 'seeds' field"},
        {head + "[recompiler.address_model]\nnormalize_mask = \"0xFFFFFFFF\"\n",
         "address_model.normalize_mask must be 0x1FFFFFFF"},
        {head + copy + "dispatch_key = \"RAM\"\n",
         "address_model.copy 'kernel': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
        {head + copy + "dispatch_key = \"\"\n",
         "address_model.copy 'kernel': dispatch_key must be \"ram\" or \"rom\", got ''"},
    };
    for (const Case& c : cases) {
        Project pr;
        // Compares the whole message, so rewording an error in the loader means changing the table
        // above.
        EXPECT_EQ(load_error(pr.profile(c.text)), pr.where() + ": " + c.message) << c.text;
    }
}

TEST(BiosProfile, HexFieldsNameTheirLabel)
{
    Project pr;
    const std::string err = load_error(pr.profile(R"([program]
name = "Open"
rom = "bios.bin"
load_address = "0xBFC00000"
text_size = "0x80000"
[recompiler]
seeds = "s"
[[recompiler.bios_aliases]]
ram_addr = "0x500"
target_key = "zz"
)"));
    // Only the start is compared, leaving room for further detail after it. The label omits the
    // "recompiler." prefix, and this message opens with the field instead of the profile's path.
    EXPECT_EQ(err.rfind("config field 'bios_aliases.target_key': expected hex string, got 'zz'", 0), 0u) << err;
}

TEST(BiosProfile, FileAndSyntaxErrors)
{
    Project pr;
    const auto missing = pr.dir / "nowhere.toml";
    EXPECT_EQ(load_error(missing), "config file not found: " + missing.string());

    const std::string err = load_error(pr.profile("[program\nname = 1\n"));
    // What follows the prefix is left open, since only the part up to the path is fixed here.
    EXPECT_EQ(err.rfind("TOML syntax error in " + pr.where() + ": ", 0), 0u) << err;

    // A directory exists but cannot be read as a profile, so it must give an error of its own, not
    // "config file not found".
    const std::string dir_err = load_error(pr.dir.path());
    EXPECT_EQ(dir_err.rfind(pr.dir.path().string() + ":", 0), 0u) << dir_err;
}

TEST(BiosProfile, DeepNestingIsRefusedBeforeParsing)
{
    // 100,000 levels would risk exhausting the stack of a recursive parser, so the depth has to be
    // checked before parsing begins.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The same depth through inline tables, since braces must count as well as brackets.
    const std::string deep_inline = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i)
            s += "{a=";
        return s + "1" + std::string(100000, '}');
    }();
    // Brackets inside strings and comments do not count; a string may end in extra quotes.
    const std::string in_strings = std::string(kMinimal) + "# " + std::string(200, '[') + "\n" +
                                   "[program.image]\nsha256 = \"" + std::string(200, '{') + "\\\"\"\n" +
                                   "[recompiler.runtime_exports]\n" +
                                   "x = ['''" + std::string(200, '[') + "''''', \"\"\"\"\"\"\"\", [[1]]]\n";
    Project pr;
    // After a string whose closing delimiter carries a quote of its body.
    const std::string after_quotes = "[\"\"\"x\"\"\"\", " + std::string(70, '[') + std::string(71, ']');
    for (const std::string& nest : {deep, deep_inline, after_quotes}) {
        const std::string err = load_error(pr.profile("a = " + nest + "\n"));
        EXPECT_EQ(err, "TOML syntax error in " + pr.where() + ": nesting deeper than 64 levels");
    }
    const BiosConfig c = load_bios_config(pr.profile(in_strings));
    // The closing quote expected here comes from the escaped one in the profile, which must not
    // end the string early.
    EXPECT_EQ(c.image_sha256, std::string(200, '{') + "\"");
}

TEST(BiosProfile, MalformedUtf8IsRefusedBeforeParsing)
{
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"id = '\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE'", true},  // two, three and four bytes
        {"id = 'z\xC6\xC6z'", false},                            // continuation byte missing
        {"id = '\xC0\xAF'", false},                               // overlong
        {"id = '\xED\xA0\x80'", false},                          // surrogate
        {"id = '\xF4\x90\x80\x80'", false},                     // above U+10FFFF
        {"id = \"\"\"\x80\"\"\"", false},                         // stray continuation byte
        {"id = '\xE2\x82'", false},                               // cut short
    };
    for (const Case& c : cases) {
        Project pr;
        // The tested line sits in [program] and the remaining required keys follow, so the bytes
        // in id are the only possible cause of a refusal.
        const std::string text = "[program]\n" + c.text + "\nname = \"x\"\nrom = \"b\"\nload_address = \"0\"\n"
                                 "text_size = \"0\"\n[recompiler]\nseeds = \"s\"\n";
        if (c.ok) {
            // The accepted text must also come back byte for byte.
            EXPECT_EQ(load_bios_config(pr.profile(text)).id, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE");
        } else {
            EXPECT_EQ(load_error(pr.profile(text)), "TOML syntax error in " + pr.where() + ": not valid UTF-8")
                << c.text;
        }
    }
}

TEST(BiosProfile, MissingKeysAndWrongTypesAreTheTomlLibrarysErrors)
{
    const char* cases[] = {
        // no name
        "[program]\nrom = \"b\"\nload_address = \"0\"\ntext_size = \"0\"\n[recompiler]\nseeds = \"s\"\n",
        // text_size an integer
        "[program]\nname = \"x\"\nrom = \"b\"\nload_address = \"0\"\ntext_size = 16\n[recompiler]\nseeds = \"s\"\n",
        // strict a string
        "[program]\nname = \"x\"\nrom = \"b\"\nload_address = \"0\"\ntext_size = \"0\"\n[recompiler]\nseeds = \"s\"\n"
        "strict = \"yes\"\n",
        // vector entry without its count
        "[program]\nname = \"x\"\nrom = \"b\"\nload_address = \"0\"\ntext_size = \"0\"\n[recompiler]\nseeds = \"s\"\n"
        "[[recompiler.bios_vectors]]\nram_addr = \"0xA0\"\nindex_reg = 9\ntable_rom_addr = \"0\"\n",
        // program not a table
        "program = 3\n[recompiler]\nseeds = \"s\"\n",
    };
    for (const char* text : cases) {
        Project pr;
        // Only the common base class is required and no wording is compared, because these errors
        // do not carry the loader's own messages.
        EXPECT_THROW(load_bios_config(pr.profile(text)), std::exception) << text;
    }
}

} // namespace
