// Reading translation files: hex fields, the language's keys, the rules that drop items,
// which files count, and when the tables are loaded again.
#include "tests/text_xlate/xlate_fixture.h"

#include "tests/support/switch_env.h"

using namespace kv::xlate;
using namespace xlate_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds TOML files to the loader and inspects the tables, pending counts, flags and log line that
// come out. Entries are keyed by a hash of their source bytes, so this helper hashes the bytes the
// same way and returns null when the loader dropped the entry. The returned pointer leads into the
// live table, so it must not be kept across a reload. Tests that depend on the language set or
// clear PSX_LANG first, because it overrides the language passed in.
const Entry* entry_for(const Bytes& src) {
    const auto it = g_table.find(text_hash(src.data(), src.size()));
    return it == g_table.end() ? nullptr : &it->second;
}

// A bad character empties the whole result rather than ending it early: "8A4G" does not give 8A.
// The leniency for an odd last digit holds only if it is a hex digit, so "8A4" gives 8A but "8AZ"
// gives nothing.
TEST(XlateHexTest, PairsOfDigitsOnly) {
    const struct {
        const char* hex;
        Bytes bytes;
    } cases[] = {
        {"8A4A", {0x8A, 0x4A}},
        {"8a4a", {0x8A, 0x4A}},
        {"8A4", {0x8A}},  // a single trailing digit is ignored
        {"8A 4A", {}},
        {"8A4G", {}},
        {"8AZ", {}},
        {"0x8A", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_to_bytes(c.hex), c.bytes) << c.hex;
    EXPECT_EQ(hex_to_halfwords("3412cdab"), (std::vector<uint16_t>{0x1234, 0xABCD})) << "low byte first";
    // Three digits make one byte once the last is ignored, and one byte is no halfword. The next
    // case has three bytes; there too the result is empty, not the one complete halfword.
    EXPECT_TRUE(hex_to_halfwords("341").empty()) << "an odd number of bytes";
    EXPECT_TRUE(hex_to_halfwords("341256").empty());
}

class XlateTablesTest : public XlateTest {};

TEST_F(XlateTablesTest, TheLanguagesOwnKeysWinOverEnglish) {
    // The variable is set before the load because the language is settled then; the load passes
    // "fr" to show that it loses.
    kv_test::ScopedSwitch lang("PSX_LANG", "de");
    load("t.toml", R"(
[[entry]]
src_hex = "8A4A"
de = "Hallo"
en = "Hello"
[[entry]]
src_hex = "8A4B"
en = "World"
[[entry]]
src_hex = "8A4C"
de = 5
en = "wrong type counts as missing"
[[vram_patch]]
x = 0
y = 0
w = 1
h = 1
src_hex = "0100"
en_hex = "0200"
)",
         "fr");
    EXPECT_EQ(g_lang, "de") << "PSX_LANG wins over the host's setting";
    ASSERT_NE(entry_for({0x8A, 0x4A}), nullptr);
    EXPECT_EQ(entry_for({0x8A, 0x4A})->text, "Hallo");
    // This entry has no German text, so the English one is used.
    EXPECT_EQ(entry_for({0x8A, 0x4B})->text, "World");
    EXPECT_EQ(entry_for({0x8A, 0x4C})->text, "wrong type counts as missing");
    ASSERT_EQ(g_vram_patches.size(), 1u);
    // The patch has only en_hex, and its pixels are used for German too.
    EXPECT_EQ(g_vram_patches[0].dst, std::vector<uint16_t>{0x0002});
    EXPECT_TRUE(g_apply_armed);
}

// For "jp" and "off" the entries still go into the table, but labels and separators are not kept
// and the apply flag stays down, so there is nothing for the RAM passes to write.
TEST_F(XlateTablesTest, TheGamesOwnLanguageLoadsEntriesButAppliesNothing) {
    const std::string file = R"(
[[entry]]
src_hex = "8A4A"
en = "Hello"
[[glyph_label]]
addr = 0x80010000
src_hex = "4081"
width = 2
en = "A"
[[msg_sep]]
addr = 0x80010010
)";
    for (const char* lang : {"jp", "off"}) {
        // Without the reset the second language would start from the tables of the first.
        kv::xlate::reset();
        // A null value unsets PSX_LANG, so that a value from the caller's environment cannot
        // override the language under test.
        kv_test::ScopedSwitch env("PSX_LANG", nullptr);
        const std::string log = load("t.toml", file, lang);
        EXPECT_EQ(g_table.size(), 1u) << lang;
        EXPECT_TRUE(g_glyph_labels.empty()) << lang;
        EXPECT_TRUE(g_msg_seps.empty()) << lang;
        EXPECT_FALSE(g_apply_armed) << lang;
        EXPECT_NE(log.find("apply=off"), std::string::npos) << log;
    }
}

// The term is compared without regard to case but otherwise exactly: "ffff " with its trailing
// blank is unknown. Unknown, missing and non-string values all fall back to the zero terminator.
TEST_F(XlateTablesTest, TerminatorModes) {
    load("t.toml", R"(
[[entry]]
src_hex = "01"
en = "a"
term = "FFFF"
[[entry]]
src_hex = "02"
en = "b"
term = "ffff"
[[entry]]
src_hex = "03"
en = "c"
term = "ffff "
[[entry]]
src_hex = "04"
en = "d"
term = "none"
[[entry]]
src_hex = "05"
en = "e"
[[entry]]
src_hex = "06"
en = "f"
term = 2
)");
    // Position i belongs to the entry whose one-byte source is i + 1.
    const uint8_t want[] = {kTermFfff, kTermFfff, kTermNul, kTermNone, kTermNul, kTermNul};
    for (uint8_t i = 0; i < 6; ++i) {
        const Entry* e = entry_for({uint8_t(i + 1)});
        ASSERT_NE(e, nullptr) << int(i);
        EXPECT_EQ(e->term, want[i]) << int(i);
    }
}

// Each kind of item has bad examples beside one good one, so every total must come out as 1. A bad
// item is dropped alone and does not stop the items after it.
TEST_F(XlateTablesTest, ItemsThatBreakARuleAreDropped) {
    load("t.toml", R"(
entry = [ { src_hex = "8A 4A", en = "blank in hex" }, { src_hex = "8A4A", en = "" }, { en = "no source" }, 7,
          { src_hex = "8A4B", en = "kept", ram_addr = 0x80020000 } ]
[[glyph_label]]
addr = 0x80010000
src_hex = "40814081"
width = 3
en = "narrower than its source"
[[glyph_label]]
addr = 0
src_hex = "4081"
width = 2
en = "no address"
[[glyph_label]]
addr = 0x80010000
src_hex = "4081"
en = "no width"
[[glyph_label]]
addr = 0x80010000
src_hex = "4081"
width = 4
en = "kept"
[[vram_patch]]
x = 0
y = 0
w = 2
h = 2
src_hex = "010002000300"
en_hex = "0100020003000400"
[[vram_patch]]
x = 1020
y = 0
w = 8
h = 1
src_hex = "00000000000000000000000000000000"
en_hex = "00000000000000000000000000000000"
[[vram_patch]]
w = 1
h = 1
src_hex = "0000"
en_hex = "0000"
[[vram_patch]]
x = 1023
y = 511
w = 1
h = 1
src_hex = "0000"
en_hex = "0100"
[[vram_patch]]
x = 9223372036854775807
y = 0
w = 1
h = 1
src_hex = "0000"
en_hex = "0100"
[[vram_patch]]
x = 0
y = 0
w = 9223372036854775807
h = 9223372036854775807
src_hex = "0000"
en_hex = "0100"
[[msg_sep]]
addr = 0
[[msg_sep]]
addr = 0x80030000
)");
    EXPECT_EQ(g_table.size(), 1u);
    // The kept entry is counted twice on purpose: in the table by its hash, and in the in-place
    // list by its ram_addr.
    ASSERT_EQ(g_msg_inplace.size(), 1u) << "an entry with a RAM address is also an in-place message";
    EXPECT_EQ(g_msg_inplace[0].addr, 0x80020000u);
    EXPECT_EQ(g_msg_inplace[0].src, (Bytes{0x8A, 0x4B}));
    ASSERT_EQ(g_glyph_labels.size(), 1u);
    // The others fail on a width of 3 for a four-byte source, an address of 0 and a missing width.
    // A width larger than the source, here 4 for 2 bytes, is allowed.
    EXPECT_EQ(g_glyph_labels[0].text, "kept");
    // The patch at x 1020 with width 8 would end at 1028, past the 1024 columns. Positions and
    // sizes of 9223372036854775807 must be refused without the sum or product wrapping round to a
    // value that looks valid.
    ASSERT_EQ(g_vram_patches.size(), 1u) << "three values for 2x2, past the right edge, no position, values near the integer limit";
    // The survivor is the last pixel of VRAM (1023, 511), which shows that the limits include the
    // edge.
    EXPECT_EQ(g_vram_patches[0].x, 1023);
    ASSERT_EQ(g_msg_seps.size(), 1u);
    // Everything kept starts out pending, since loading alone writes nothing to RAM.
    EXPECT_EQ(g_glyph_pending, 1);
    EXPECT_EQ(g_msg_inplace_pending, 1);
    EXPECT_EQ(g_msg_sep_pending, 1);
    EXPECT_EQ(g_vram_patch_n, 1u);
}

TEST_F(XlateTablesTest, OnlyTomlFilesDirectlyInTheFolderCountAndBrokenOnesAreSkipped) {
    write("a.toml", "[[entry]]\nsrc_hex = \"01\"\nen = \"one\"\n");
    // The same source as in a.toml gives the same hash, so both count as loaded in the log but
    // share one place in the table.
    write("b.toml", "[[entry]]\nsrc_hex = \"01\"\nen = \"one again\"\n");
    // The extension is matched by case, so .TOML is not read; neither is .toml.bak, whose last
    // extension is .bak.
    write("c.TOML", "[[entry]]\nsrc_hex = \"03\"\nen = \"three\"\n");
    write("d.toml.bak", "[[entry]]\nsrc_hex = \"04\"\nen = \"four\"\n");
    // The header lacks its second bracket, so the parser rejects the file. It is left out of the
    // file count, and the good files still load.
    write("e.toml", "[[entry]\nthis is not TOML");
    // A folder whose own name ends in .toml must be neither opened as a file nor searched.
    std::filesystem::create_directories(dir_ / "translations/sub.toml");
    dir_.write("translations/sub.toml/f.toml", "[[entry]]\nsrc_hex = \"06\"\nen = \"six\"\n");
    const std::string log = init();
    EXPECT_EQ(g_table.size(), 1u) << "one source text defined twice";
    EXPECT_NE(log.find("[xlate] loaded 2 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 file(s) in " +
                       (dir_ / "translations").string() + " (lang=en apply=on)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("e.toml"), std::string::npos) << "the broken file is named: " << log;
}

// No translations folder has been created in this test, so the load finds nothing: it logs nothing
// and leaves the apply flag down.
TEST_F(XlateTablesTest, AMissingFolderDisarmsSilently) {
    EXPECT_EQ(init(), "");
    EXPECT_FALSE(g_apply_armed);
    ::testing::internal::CaptureStderr();
    // A null folder is accepted as well, and a null language leaves "en" in force here; in
    // text_xlate_set_language null means the empty language instead.
    text_xlate_init(nullptr, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_lang, "en");
}

TEST_F(XlateTablesTest, SettingTheLanguageReloadsOnlyOnAChange) {
    // With PSX_LANG set, the calls below could not change the language.
    kv_test::ScopedSwitch env("PSX_LANG", nullptr);
    load("t.toml", "[[entry]]\nsrc_hex = \"01\"\nen = \"one\"\nde = \"eins\"\n");
    ::testing::internal::CaptureStderr();
    text_xlate_set_language("en");
    // A reload would print its log line, so empty output shows that the unchanged language was
    // ignored.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    // No folder is passed: the reload uses the one remembered from the earlier load.
    text_xlate_set_language("de");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("lang=de"), std::string::npos);
    EXPECT_EQ(entry_for({1})->text, "eins");
    text_xlate_set_language(nullptr);  // the empty language: the game's own text
    EXPECT_EQ(g_lang, "");
    EXPECT_FALSE(g_apply_armed);
    // The two switches are undone in reverse order at the end of the test, so this one goes first.
    kv_test::ScopedSwitch de("PSX_LANG", "de");
    ::testing::internal::CaptureStderr();
    text_xlate_set_language("fr");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_lang, "de") << "PSX_LANG still wins";
}

// '1' turns capture on and '0' turns it off. Another first character, or no variable at all, keeps
// the earlier state, which is why "yes" is tried from both sides.
TEST_F(XlateTablesTest, CaptureSwitchReadsItsFirstCharacter) {
    const struct {
        const char* value;
        bool before, after;
    } cases[] = {{"1", false, true}, {"0", true, false}, {"yes", true, true}, {"yes", false, false}, {nullptr, true, true}};
    for (const auto& c : cases) {
        kv_test::ScopedSwitch s("PSX_XLATE_CAPTURE", c.value);
        g_capture_on = c.before;
        init();
        EXPECT_EQ(g_capture_on.load(), c.after) << (c.value ? c.value : "unset");
    }
}

TEST_F(XlateTablesTest, ReloadKeepsCapturedTextsAndMarksTheirTranslations) {
    write("t.toml", "[[entry]]\nsrc_hex = \"01\"\nen = \"one\"\n");
    init();
    Captured known, unknown;
    // The captured list is keyed by the same text hash as the table, and this is what lets a
    // reload look up a translation for each record.
    g_inv[text_hash(Bytes{1}.data(), 1)] = known;
    g_inv[text_hash(Bytes{2}.data(), 1)] = unknown;
    // The second text gets its translation only now, in a new file, after it was captured.
    write("u.toml", "[[entry]]\nsrc_hex = \"02\"\nen = \"two\"\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(report("reload"), "{\"reloaded\":true,\"entries\":2}");
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_inv.size(), 2u);
    // Both records started with default values, so the reload itself must have set the flag, for
    // the old entry and the new one alike.
    for (const auto& [hash, c] : g_inv) EXPECT_TRUE(c.has_translation);
}

}  // namespace
