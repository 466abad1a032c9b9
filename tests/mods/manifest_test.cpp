// "manifest.toml": identity, features, options, resources, constraints and content entries.
#include "tests/mods/mod_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace KelvarothV4;
using mod_test::manifest;
using mod_test::read_error;
using testing::EndsWith;
using testing::HasSubstr;

namespace {

// Ends inside the open [[feature]] table, so a key appended directly after it, such as channel,
// belongs to the feature. Used twice in a row, it gives the duplicate id that one row needs.
const std::string kFeature = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
// The range 0 to 255 fills a u8 exactly. That is why an addend of 1 (largest value 256) and one of
// -1 (smallest value -1) are both refused, and why a u16le encoding is too wide for a guard of one
// byte.
const std::string kIntOption =
    "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 255\ndefault = 0\n";
// Hex text for two 4-byte instructions, low byte first. The encoding must leave bytes 2 and 3
// free, because one row puts a two-byte literal there and expects no overlap. The "mips unlinked"
// row changes one byte of the second instruction, which breaks the register link between the two.
const std::string kLuiOri = "0000083c00000835";

// One row of the table in Rules: a whole manifest and the error that reading it should give.
struct Case {
    // Printed with a failed check, since the loop gives no other hint of which row went wrong.
    const char* what;
    // Holds its own copy, because most rows are joined from several pieces when the table is
    // built.
    std::string text;
    std::string error;  // "" for success
};

}  // namespace

// Reads one manifest per row and compares the error text. Most rows break a single rule, so a new
// check in the reader that runs earlier can change which message a row gets. Where a row breaks
// two rules, it fixes their order: format 7 with a bad channel must complain about the channel,
// although format 7 alone is refused as well.
TEST(ModManifest, Rules) {
    // Has no default and leaves its [[option]] table open, so rows can append default or
    // disabled_by to it. The rows about conditions use it too: when_option and a when table may
    // name the same option if their values agree, and are refused if one says true and the other
    // false.
    const std::string boolean_opt = "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n";
    // Leaves the [[patch]] table open for the target and bytes of each row. The disc rows test the
    // sector limits with three bytes: from offset 2349 they end at 2352, the size of a raw sector,
    // and pass, while from 2350 they cross it. In user data, 2046 + 3 = 2049 passes the limit of
    // 2048. For main_exe, two bytes at 0xFFFFFFFE still fit below the 32-bit limit and three
    // don't.
    const std::string patch = "[[patch]]\nfeature = \"f\"\n";
    // Rows about integer steps depend on which values can be reached. With min 0 and step 3 the
    // values are 0, 3, 6 and 9, so a default of 10 is refused even though it equals max. With step
    // 5 they are 0, 5 and 10, so a condition "eq 3" could not be met and is an error, while "lt 3"
    // is met by 0 and is accepted. Of the overlapping fields, the u16le one covers bytes 0 and 1
    // and the literal starts at byte 1.
    const Case cases[] = {
        {"minimal legacy", manifest(""), ""},
        {"no format", "id = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"*\"\n", "format_version"},
        {"format 7", manifest("", 7), "unsupported format_version"},
        {"format 7 bad channel first", manifest("", 7, "channel = \"beta\""), "channel must be stable, experimental or developer"},
        {"upper id", manifest("", 6, "", "My.Mod"), "invalid package id"},
        {"dot id", manifest("", 6, "", ".mod"), "invalid package id"},
        {"bad version", manifest("", 6, "", "p", "1.2"), "invalid semantic version"},
        {"ftp source", manifest("", 6, "source_url = \"ftp://x\""), "source URL must use http or https"},
        {"bad author link", manifest("[[author_link]]\nname = \"a\"\nurl = \"x\"\n"), "author link URL must use http or https"},
        {"dup author link",
         manifest("[[author_link]]\nname = \"a\"\nurl = \"http://a\"\n[[author_link]]\nname = \"a\"\nurl = \"http://b\"\n"),
         "empty or duplicate author link name"},
        {"builtin empty", manifest("", 6, "resolver = \"builtin:\""), ""},
        {"bad resolver", manifest("", 6, "resolver = \"magic\""), "resolver must be declarative or builtin:<id>"},
        {"bad save compat", manifest("", 6, "save_compatibility = \"x\""), "save_compatibility must be shared or isolated"},
        {"no targets", "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\ntarget = []\n",
         "package has no [[target]] entries"},
        {"empty game id", manifest("[[target]]\ngame_id = \"\"\n"), "target game_id is empty"},
        {"bad dependency", manifest("[[dependency]]\nid = \"A\"\n"), "invalid dependency id"},
        {"bad conflict", manifest("", 6, "conflicts = [\"ok\", \"..\"]"), "invalid conflict id"},
        {"empty features", "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\nfeature = []\n[[target]]\ngame_id = \"*\"\n",
         "package has no [[feature]] entries"},
        {"dup feature", manifest(kFeature + kFeature), "invalid or duplicate feature id"},
        {"feature channel format 5", manifest(kFeature + "channel = \"stable\"\n", 5), "per-feature channel requires format_version 6"},
        {"bool default yes", manifest(kFeature + boolean_opt + "default = \"yes\"\n"), "boolean default must be true or false"},
        {"int step 3", manifest(kFeature + "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = 3\ndefault = 10\n"),
         "invalid integer bounds/default"},
        {"choice label default",
         manifest(kFeature + "[[option]]\nfeature = \"f\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"Fast\"\n[[option.choice]]\nvalue = \"fast\"\nlabel = \"Fast\"\n"),
         "choice default is not declared"},
        {"unknown type", manifest(kFeature + "[[option]]\nfeature = \"f\"\nid = \"x\"\nlabel = \"X\"\ntype = \"float\"\n"), "unknown option type"},
        {"option unknown feature", manifest(kFeature + "[[option]]\nfeature = \"g\"\nid = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\n"),
         "option references unknown feature"},
        {"disabled_by integer", manifest(kFeature + kIntOption + boolean_opt + "disabled_by = \"n\"\n"),
         "option disabled_by must name a boolean option in the same feature"},
        {"disabled_by self", manifest(kFeature + boolean_opt + "disabled_by = \"b\"\n"), "option disabled_by references itself"},
        {"resource format 4", manifest(kFeature + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n", 4),
         "resources require format_version 5"},
        {"resource folder", manifest(kFeature + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"folder\"\n"), ""},
        {"resource bad format", manifest(kFeature + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"pipe\"\n"),
         "resource format must be file or directory"},
        {"constraint format 2", manifest(kFeature, 2, "constraint = []"), "constraints require format_version 3"},
        {"requires_feature format 3",
         manifest(kFeature + "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n", 3),
         "requires_feature constraints require format_version 4"},
        {"requires_feature half option",
         manifest(kFeature + "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\nrequires_option = \"n\"\n"),
         "requires_feature option constraint requires both requires_option and requires_value"},
        {"ordered one option",
         manifest(kFeature + kIntOption + "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"n\"]\n"),
         "ordered_integer requires at least two options"},
        {"ordered duplicate",
         manifest(kFeature + kIntOption + "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"n\", \"n\"]\n"),
         "ordered_integer contains a duplicate option"},
        {"ordered defaults",
         manifest(kFeature +
                  "[[option]]\nfeature = \"f\"\nid = \"a\"\nlabel = \"First\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 5\n"
                  "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"Second\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 3\n"
                  "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"a\", \"b\"]\n"),
         "constraint defaults are invalid: First must be less than or equal to Second"},
        {"patch disc reads raw", manifest(kFeature + patch + "target = \"disc\"\noffset = 2349\nexpected = \"000000\"\nreplace = \"010101\"\n"), ""},
        {"patch crosses raw sector", manifest(kFeature + patch + "target = \"disc_raw\"\noffset = 2350\nexpected = \"000000\"\nreplace = \"010101\"\n"),
         "disc patch may not cross a sector boundary"},
        {"patch crosses user sector", manifest(kFeature + patch + "target = \"disc_user\"\noffset = 2046\nexpected = \"000000\"\nreplace = \"010101\"\n"),
         "disc patch may not cross a sector boundary"},
        {"main_exe top ok", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0xFFFFFFFE\nexpected = \"0000\"\nreplace = \"0101\"\n"), ""},
        {"main_exe past top", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0xFFFFFFFE\nexpected = \"000000\"\nreplace = \"010101\"\n"),
         "main_exe patch exceeds 32-bit guest address space"},
        {"odd hex", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"abc\"\nreplace = \"01\"\n"),
         "patch expected must be non-empty hex"},
        {"two forms", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\nreplace_from = { option = \"n\", encoding = \"u8\" }\n"),
         "patch requires exactly one of replace, replace_from, or fields"},
        // Without [[feature]] the option's "feature" key is not read: both belong to "legacy".
        {"replace_from format 1", manifest(kIntOption + "[[patch]]\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace_from = { option = \"n\", encoding = \"u8\" }\n", 1),
         "replace_from requires format_version 2"},
        {"replace_from addend 1", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace_from = { option = \"n\", encoding = \"u8\", addend = 1 }\n"),
         "replace_from option range/addend does not fit encoding"},
        {"replace_from addend -1", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace_from = { option = \"n\", encoding = \"u8\", addend = -1 }\n"),
         "replace_from option range/addend does not fit encoding"},
        {"replace_from scale", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace_from = { option = \"n\", encoding = \"u8\", scale = 2 }\n"),
         "replace_from has unknown field: scale"},
        {"replace_from too wide", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace_from = { option = \"n\", encoding = \"u16le\" }\n"),
         "replace_from value exceeds expected byte range"},
        {"mips format 2", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"" + kLuiOri + "\"\nreplace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n", 2),
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {"mips ok", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0x80010000\nexpected = \"" + kLuiOri + "\"\nreplace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n"), ""},
        {"mips unaligned", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 2\nexpected = \"" + kLuiOri + "\"\nreplace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n"),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
        {"mips unlinked", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"0000083c00000935\"\nreplace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n"),
         "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        {"fields format 3", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nfields = [{ replace = \"01\" }]\n", 3),
         "sparse patch fields require format_version 4"},
        {"fields empty", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nfields = []\n"), "sparse patch fields must not be empty"},
        {"fields overlap", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"000000\"\nfields = [{ option = \"n\", encoding = \"u16le\" }, { offset = 1, replace = \"01\" }]\n"),
         "sparse patch fields overlap"},
        {"fields mips and literal gap", manifest(kFeature + kIntOption + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"" + kLuiOri + "\"\nfields = [{ option = \"n\", encoding = \"mips_lui_ori_u32\" }, { offset = 2, replace = \"0101\" }]\n"), ""},
        {"field addend only", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nfields = [{ addend = 1 }]\n"),
         "sparse dynamic field requires option and encoding"},
        {"field replace and addend", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nfields = [{ replace = \"01\", addend = 1 }]\n"),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"field past guard", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nfields = [{ offset = 1, replace = \"01\" }]\n"),
         "sparse patch field exceeds expected guard"},
        {"conflicting conditions", manifest(kFeature + boolean_opt + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\nwhen_option = \"b\"\nwhen_value = \"true\"\nwhen = { b = \"false\" }\n"),
         "patch has conflicting conditions for b"},
        {"agreeing conditions", manifest(kFeature + boolean_opt + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\nwhen_option = \"b\"\nwhen_value = \"true\"\nwhen = { b = \"true\" }\n"), ""},
        {"half condition", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\nwhen_option = \"b\"\n"),
         "patch condition requires both when_option and when_value"},
        {"condition unknown option", manifest(kFeature + patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\nwhen = { zz = \"1\" }\n"),
         "patch references unknown option"},
        {"when_integer eq unselectable",
         manifest(kFeature + "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = 5\ndefault = 0\n" + patch +
                  "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\nwhen_integer = { option = \"n\", op = \"eq\", value = 3 }\n"),
         "when_integer equality value is not selectable"},
        {"when_integer lt between steps",
         manifest(kFeature + "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = 5\ndefault = 0\n" + patch +
                  "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\nwhen_integer = { option = \"n\", op = \"lt\", value = 3 }\n"), ""},
        {"overlay needs features", manifest("[[overlay]]\nfeature = \"legacy\"\n"), "disc overlays require explicit [[feature]] ownership"},
        {"overlay disc target", manifest(kFeature + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc\"\n"), "overlay target must be disc_raw or disc_user"},
        {"overlay unsafe file", manifest(kFeature + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"../x\"\n"), "overlay file path is unsafe"},
        {"overlay missing file", manifest(kFeature + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"missing.bin\"\nsha256 = \"" + std::string(64, 'a') + "\"\n"),
         "cannot open "},
        {"empty overlay array", manifest(kFeature, 6, "overlay = []"), ""},
        {"plugins need format 5", manifest(kFeature, 4, "plugin = []"), "plugins require format_version 5"},
        {"plugins need features", manifest("", 6, "plugin = []"), "plugins require explicit [[feature]] ownership"},
        {"bad plugin id", manifest(kFeature + "[[plugin]]\nfeature = \"f\"\nid = \"Bad\"\n"), "invalid plugin id"},
        {"derived disc feature style", manifest(kFeature, 6, "derived_disc = []"),
         "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
        {"derived disc missing asset",
         manifest("[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" + std::string(64, 'a') + "\"\noutput_size = 10\noutput_sha256 = \"" + std::string(64, 'b') + "\"\n"),
         "derived_disc patch asset is missing: d.vcdiff"},
        {"derived disc size", manifest("[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" + std::string(64, 'a') + "\"\noutput_size = 0\noutput_sha256 = \"" + std::string(64, 'b') + "\"\n"),
         "derived_disc output_size must be positive"},
        {"not utf-8", manifest("", 6, "description = \"\xff\""), "not valid UTF-8"},
    };
    // The rows share one directory, and this test puts no payload files in it. The rows that name
    // missing.bin and d.vcdiff rely on that.
    TempDir dir;
    for (const Case& c : cases) {
        // An empty string stands for success here, both in the result and in the table.
        const std::string err = read_error(dir, c.text);
        // Success needs its own exact comparison: an empty text is a substring of any error, so
        // HasSubstr would let a failing manifest pass.
        if (c.error.empty()) EXPECT_EQ(err, "") << c.what;
        else {
            // Only a part is compared, because some messages go on with details that depend on the
            // run, such as the file path after "cannot open ".
            EXPECT_THAT(err, HasSubstr(c.error)) << c.what;
            // Each error must also begin with the full path of the manifest, so that a user with
            // several packages can tell which one is at fault.
            EXPECT_THAT(err, testing::StartsWith((dir / "m/manifest.toml").string() + ": ")) << c.what;
        }
    }
}

// Checks what the reader stores when a manifest is accepted, mainly the values it fills in for
// keys that are left out or have another type. One package object is used for three reads, and
// each group of checks looks at lists that its own manifest fills.
TEST(ModManifest, ValuesAsRead) {
    TempDir dir;
    ModPackage p;
    // An assertion rather than an expectation, because the lines below index into lists that a
    // failed read may leave empty. The manifest gives a source URL without a name, a dependency
    // without a version and no feature.
    ASSERT_EQ(read_error(dir, manifest("[[dependency]]\nid = \"q\"\n", 6, "source_url = \"https://x\"\nauthor = \"A\""), &p), "");
    // The fallback name for a source that has only a URL.
    EXPECT_EQ(p.source_name, "Project page");
    // A dependency without a version accepts any, written as "*". Using at(0) makes an empty list
    // throw instead of reading past its end.
    EXPECT_EQ(p.dependencies.at(0).version, "*");
    // With no [[feature]] in the text, the reader adds a single one of its own. The size is
    // asserted first because features[0] is used next.
    ASSERT_EQ(p.features.size(), 1u);
    EXPECT_TRUE(p.features[0].legacy);
    EXPECT_EQ(p.features[0].id, "legacy");
    // The added feature takes over the author given for the whole package.
    EXPECT_EQ(p.features[0].author, "A");
    // The stored directory is the folder that holds the manifest, not the path of the manifest
    // itself.
    EXPECT_EQ(p.directory, dir / "m");

    // A TOML boolean default counts as another type; a string step counts as 1.
    ASSERT_EQ(read_error(dir, manifest(kFeature + "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\ndefault = true\n"
                                                  "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 9\nstep = \"3\"\ndefault = 7\n"),
                         &p),
              "");
    // The manifest says true without quotes, yet the stored default is the text "false". A quoted
    // value that is neither "true" nor "false" is treated differently: Rules expects "yes" to be
    // refused.
    EXPECT_EQ(p.options[0].default_value, "false");
    // The quoted "3" is not taken as a number, so the step falls back to 1 and the read still
    // succeeds.
    EXPECT_EQ(p.options[1].step, 1);
    // This default is valid only because the step became 1. With a step of 3 the values would be
    // 0, 3, 6 and 9, and 7 would be refused like the default in the "int step 3" row. Integer
    // defaults are stored as text.
    EXPECT_EQ(p.options[1].default_value, "7");

    // The first patch lists its conditions as z and then a, and gives no order. The second uses
    // the plain "disc" target and a negative order.
    ASSERT_EQ(read_error(dir, manifest(kFeature + "[[option]]\nfeature = \"f\"\nid = \"a\"\nlabel = \"A\"\ntype = \"boolean\"\n"
                                                  "[[option]]\nfeature = \"f\"\nid = \"z\"\nlabel = \"Z\"\ntype = \"boolean\"\n"
                                                  "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\nwhen = { z = \"true\", a = \"false\" }\n"
                                                  "[[patch]]\nfeature = \"f\"\ntarget = \"disc\"\noffset = 4\nexpected = \"00\"\nreplace = \"01\"\norder = -3\n"),
                         &p),
              "");
    // The condition stored here is the first by key and not the first as written: a comes before z
    // although the manifest has them the other way round.
    EXPECT_EQ(p.patches[0].when_option, "a");
    // The value must come from the same condition as the name, so it is "false" from a and not
    // "true" from z.
    EXPECT_EQ(p.patches[0].when_value, "false");
    // A patch without an order gets 0, which puts it after the one with -3 if they are compared by
    // number.
    EXPECT_EQ(p.patches[0].order, 0);
    // "disc" is another name for the raw target, which is why the row with offset 2349 in Rules is
    // held to the raw sector size.
    EXPECT_EQ(p.patches[1].target, ModPatchTarget::disc_raw);
    // The order is signed, so a negative value has to survive the read unchanged.
    EXPECT_EQ(p.patches[1].order, -3);
}

// Starts from an overlay that is valid in itself and changes one thing at a time, so each error
// has a single cause. The payload is a real file, since the reader checks its size and digest.
TEST(ModManifest, OverlayPayloads) {
    TempDir dir;
    // Written below m, the folder of the manifest, because overlay paths are resolved from there.
    dir.write("m/data/a.bin", "abc");
    // Exists but has no bytes, so the last case reaches the check for an empty payload and doesn't
    // stop at a missing file.
    dir.write("m/empty.bin", "");
    // Computed from the same text that was written to the file, so the digest in the manifest
    // matches the payload.
    const std::string sha = fingerprint_text("abc");
    // The cases below edit this text by searching for the digest and the file name, so both must
    // stay in it exactly as written.
    const std::string overlay = "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 16\nfile = \"data/a.bin\"\nsha256 = \"" + sha + "\"\n";
    // The digest only has to look like one: 64 lowercase hex digits. No disc is read in this test.
    const std::string disc_target = "[[target]]\ngame_id = \"g\"\ndisc_sha256 = \"" + std::string(64, 'c') + "\"\n";
    // The catch-all target of the fixture has no disc digest.
    EXPECT_THAT(read_error(dir, manifest(kFeature + overlay)),
                EndsWith("feature disc overlays require an exact disc_sha256 on every [[target]]"));
    // The header is written out by hand so that disc_target is the only target. The rule asks for
    // a digest on every target, so the catch-all one from manifest() would make it fail.
    const std::string exact = "format_version = 6\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n" + disc_target + kFeature;
    ModPackage p;
    // The unchanged overlay must be accepted first. Otherwise the errors below could come from
    // something else in the text.
    ASSERT_EQ(read_error(dir, exact + overlay, &p), "");
    // Three bytes, the length of "abc": the size is taken from the file, as the manifest doesn't
    // state it.
    EXPECT_EQ(p.overlays[0].size, 3);
    // The relative path from the manifest is stored joined to the package folder.
    EXPECT_EQ(p.overlays[0].file, dir / "m/data/a.bin");
    // Each case edits a fresh copy, so the changes don't add up.
    std::string changed = overlay;
    // The new digest has the right length and only lowercase hex digits, so it passes the check of
    // its form and fails when compared with the payload.
    changed.replace(changed.find(sha), 64, std::string(64, 'd'));
    EXPECT_THAT(read_error(dir, exact + changed), EndsWith("overlay payload checksum failed"));
    std::string upper = overlay;
    // Replaces one digit and keeps the length at 64. The digest is then wrong as well, but the
    // error must be about its form, so that check has to come before the checksum.
    upper.replace(upper.find(sha), 1, "A");
    EXPECT_THAT(read_error(dir, exact + upper), EndsWith("overlay hashes must be lowercase SHA-256"));
    std::string empty = overlay;
    // The 10 is the length of "data/a.bin". The digest still belongs to "abc" and doesn't fit an
    // empty file, so the expected message also shows that emptiness is tested before the checksum.
    empty.replace(empty.find("data/a.bin"), 10, "empty.bin");
    EXPECT_THAT(read_error(dir, exact + empty), EndsWith("overlay payload is empty"));
}
