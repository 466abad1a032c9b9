// The dispatch hook: which argument registers hold text, the translated copies it writes
// below the stack pointer, and the texts it captures.
#include "tests/text_xlate/xlate_fixture.h"

#include "tests/support/switch_env.h"

using namespace kv::xlate;
using namespace xlate_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Addresses in the emulated RAM. With this stack pointer the first copy of a call is expected at
// 0x801FF000 - 0x900 = 0x801FE700.
constexpr uint32_t kText = 0x80100000u;
constexpr uint32_t kText2 = 0x80100200u;
constexpr uint32_t kSp = 0x801FF000u;
constexpr uint32_t kScratch = kSp - 0x900;

// Runs the hook on a hand-made CPU state, without running any guest code.
class XlateHookTest : public XlateTest {
protected:
    // Fills the first two argument registers (4 and 5), the stack pointer (29) and the return
    // address (31), then returns the state as the hook left it, so a test can see which registers
    // were redirected.
    CPUState call(uint32_t a0, uint32_t a1 = 0, uint32_t sp = kSp, uint32_t pc = 0x80012340u) {
        CPUState cpu{};
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[29] = sp;
        cpu.gpr[31] = 0x80011110u;
        on_dispatch(&cpu, pc);
        return cpu;
    }
    // The translation goes into the TOML string unescaped: a C++ "a\\nb" reaches the file as a\nb,
    // and the TOML reader turns that into a line feed.
    static std::string entry(const char* src_hex, const char* en, const char* term = "nul") {
        return std::string("[[entry]]\nsrc_hex = \"") + src_hex + "\"\nen = \"" + en + "\"\nterm = \"" + term + "\"\n";
    }
};

TEST_F(XlateHookTest, TranslationsBecomeFullWidthShiftJisCopies) {
    // Letters map by offset: H is 0x8260 + 7 = 82 67 and i is 0x8281 + 8 = 82 89. The accented
    // letter and the # come out as 81 40, the full-width space. The rows also show that the copy
    // can end in FF FF because of either the text or the entry, while mode none ends it with a
    // single 0.
    const struct {
        const char* what;
        Bytes text;  // with its terminator
        const char* src_hex;
        const char* en;
        const char* term;
        Bytes copy;  // with its terminator
    } cases[] = {
        {"plain", {'A', 'B', 'C', 0}, "414243", "Hi!", "nul", {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0}},
        {"the text's FF FF terminator and line feeds", {'A', 'B', 'C', 0xFF, 0xFF}, "414243", "a\\nb", "nul",
         {0x82, 0x81, 0xFE, 0xFF, 0x82, 0x82, 0xFF, 0xFF}},
        {"mode none drops line feeds", {'A', 'B', 'C', 0xFF, 0xFF}, "414243", "a\\nb", "none", {0x82, 0x81, 0x82, 0x82, 0}},
        {"an FFFF entry on a NUL text", {'A', 'B', 'C', 0}, "414243", "a", "FFFF", {0x82, 0x81, 0xFF, 0xFF}},
        {"page codes", {'A', 'B', 'C', 0}, "414243", "\\r\\f", "nul", {0x10, 0xFC, 0x30, 0xFC, 0}},
        {"full-width and accented letters", {'A', 'B', 'C', 0}, "414243", "\xEF\xBC\xA1\xC3\xA9 #", "nul",
         {0x82, 0x60, 0x81, 0x40, 0x81, 0x40, 0x81, 0x40, 0}},
        {"two Shift-JIS characters", {0x83, 0x51, 0x83, 0x80, 0}, "83518380", "Go", "nul", {0x82, 0x66, 0x82, 0x8F, 0}},
        {"line feed and 0x10 pass", {'A', 0x0A, 'B', 0x10, 'C', 0}, "410A421043", "x", "nul", {0x82, 0x98, 0}},
    };
    for (const auto& c : cases) {
        SetUp();
        load("t.toml", entry(c.src_hex, c.en, c.term));
        put(kText, c.text);
        const CPUState cpu = call(kText);
        EXPECT_EQ(cpu.gpr[4], kScratch) << c.what;
        EXPECT_EQ(get(kScratch, c.copy.size()), c.copy) << c.what;
        EXPECT_EQ(get(kText, c.text.size()), c.text) << c.what << ": the game's own text stays";
    }
    // Every row was translated, yet the count is 1, because SetUp and load start each row afresh.
    EXPECT_EQ(g_hits, 1u);
}

TEST_F(XlateHookTest, LowByteFirstOnRequest) {
    kv_test::ScopedSwitch le("PSX_XLATE_LE", "1");
    load("t.toml", entry("414243", "Hi!"));
    put(kText, {'A', 'B', 'C', 0});
    EXPECT_EQ(call(kText).gpr[4], kScratch);
    // Each pair is swapped, 82 67 to 67 82, while the terminator stays a single 0.
    EXPECT_EQ(get(kScratch, 7), (Bytes{0x67, 0x82, 0x89, 0x82, 0x49, 0x81, 0}));
}

TEST_F(XlateHookTest, WhatCountsAsText) {
    // The two short texts and the one with a control code inside have entries of their own, so
    // their refusal comes from the text rule and not from a missing translation.
    load("t.toml", entry("4142", "no") + entry("414243", "yes") + entry("8351", "one") + entry("83518380", "two") +
                       entry("41420143", "control") + entry("20414243", "blank first"));
    const struct {
        Bytes text;
        bool translated;
    } cases[] = {
        {{'A', 'B', 0}, false},                      // two visible characters
        {{'A', 'B', 'C', 0}, true},                  // three
        {{0x83, 0x51, 0}, false},                    // one double-byte character
        {{0x83, 0x51, 0x83, 0x80, 0}, true},         // two
        {{'A', 'B', 0x01, 'C', 0}, false},           // a control code in a NUL-terminated text
        {{0x01, 'A', 'B', 'C', 0}, false},           // a first byte that starts no text
        {{' ', 'A', 'B', 'C', 0}, true},
    };
    for (const auto& c : cases) {
        // Clears what the previous row left behind. The mask turns the address into an offset into
        // 2 MB of RAM: 0x80100000 becomes 0x100000.
        std::memset(ram() + (kText & 0x1FFFFF), 0, 16);
        put(kText, c.text);
        EXPECT_EQ(call(kText).gpr[4] != kText, c.translated) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(call(0x1F801000u).gpr[4], 0x1F801000u) << "outside the RAM window";
}

TEST_F(XlateHookTest, ControlCodesPassWithAllowNulOrAnFfffTerminator) {
    load("t.toml", entry("41420143", "x"));
    // The same characters are tried with both terminators, so only the ending decides whether the
    // 0x01 is accepted.
    put(kText, {'A', 'B', 0x01, 'C', 0xFF, 0xFF});
    EXPECT_EQ(call(kText).gpr[4], kScratch);
    put(kText, {'A', 'B', 0x01, 'C', 0});
    EXPECT_EQ(call(kText).gpr[4], kText);
    kv::xlate::reset();
    kv_test::ScopedSwitch allow("PSX_XLATE_ALLOW_NUL", "1");
    init();
    // The text still in RAM is the NUL-terminated one that was refused before the switch was set.
    EXPECT_EQ(call(kText).gpr[4], kScratch);
}

TEST_F(XlateHookTest, TheHooksOwnCopiesAreLeftAlone) {
    // The copy of "Hi!" is itself a known text: it must not be translated again.
    load("t.toml", entry("414243", "Hi!") + entry("826782898149", "again"));
    put(kText, {'A', 'B', 'C', 0});
    ASSERT_EQ(call(kText).gpr[4], kScratch);
    EXPECT_EQ(call(kScratch).gpr[4], kScratch);
    // The address alone would not reveal a second translation, as a new copy would be expected at
    // kScratch as well; the hit count does.
    EXPECT_EQ(g_hits, 1u);
}

TEST_F(XlateHookTest, ScratchPlacementAndRefusals) {
    load("t.toml", entry("414243", "Hi!") + entry("444546", "Yo"));
    put(kText, {'A', 'B', 'C', 0});
    put(kText2, {'D', 'E', 'F', 0});
    // 0x801FF005 rounds down to 0x801FF000, so the copy lands at the usual place.
    EXPECT_EQ(call(kText, 0, kSp + 5).gpr[4], kScratch) << "the stack pointer is rounded down to 8 first";
    EXPECT_EQ(call(kText, 0, 0x80000FF8u).gpr[4], kText) << "a stack pointer below 0x80001000";

    // Two translated registers of one call get a copy each.
    const CPUState cpu = call(kText, kText2);
    EXPECT_EQ(cpu.gpr[4], kScratch);
    // The second copy's address is not fixed here, only that it is new and a multiple of 8. Both
    // copies are read after the call, so an overlap would show as damaged bytes.
    EXPECT_NE(cpu.gpr[5], kText2);
    EXPECT_EQ(cpu.gpr[5] % 8, 0u);
    EXPECT_EQ(get(cpu.gpr[4], 7), (Bytes{0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0}));
    EXPECT_EQ(get(cpu.gpr[5], 5), (Bytes{0x82, 0x78, 0x82, 0x8F, 0}));
}

TEST_F(XlateHookTest, NothingRunsWithBothSwitchesOff) {
    load("t.toml", entry("414243", "Hi!"), "jp");
    put(kText, {'A', 'B', 'C', 0});
    // The entry matches this text, so it is the "jp" passed to load that keeps it untranslated.
    // The zero call count below shows that the hook leaves before counting.
    EXPECT_EQ(call(kText).gpr[4], kText);
    EXPECT_EQ(g_calls, 0u);
}

TEST_F(XlateHookTest, CapturesJapaneseTextAndCountsSightings) {
    kv_test::ScopedSwitch cap("PSX_XLATE_CAPTURE", "1");
    init("jp");
    // Put into RAM without a terminator; the zero that follows it there ends the text, which the
    // report gives as nul.
    const Bytes game = {0x83, 0x51, 0x81, 0x5B, 0x83, 0x80};  // three katakana-range characters
    put(kText, game);
    put(kText2 + 1, game);
    // With a nonzero byte just before it, the text at kText2 + 1 looks like the middle of a longer
    // string and must not count as a sighting.
    ram()[kText2 & 0x1FFFFF] = 'X';  // not the start of a string
    put(kText2 + 0x40, {'A', 'B', 'C', 'D', 0});
    call(kText, kText2 + 1);
    call(kText2 + 0x40);
    // The second sighting comes through another argument register, from another place in the
    // program.
    CPUState cpu{};
    cpu.gpr[6] = kText;
    cpu.gpr[29] = kSp;
    cpu.gpr[31] = 0x80022220u;
    on_dispatch(&cpu, 0x80055550u);
    ASSERT_EQ(g_inv.size(), 1u);
    const Captured& c = g_inv.begin()->second;
    // The key is a hash of the six text bytes without the terminator, so a repeated text raises
    // the count instead of adding an entry.
    EXPECT_EQ(g_inv.begin()->first, text_hash(game.data(), game.size()));
    EXPECT_EQ(c.count, 2u);
    EXPECT_EQ(c.len, 6u);
    EXPECT_EQ(c.addr, kText);
    // These are the values of the later sighting; the first came with pc 0x80012340 and ra
    // 0x80011110.
    EXPECT_EQ(c.pc, 0x80055550u);
    EXPECT_EQ(c.ra, 0x80022220u);
    EXPECT_FALSE(c.has_translation);

    const std::string todo = report("todo");
    EXPECT_NE(todo.find("\"addr\":\"80100000\",\"pc\":\"80055550\",\"ra\":\"80022220\",\"len\":6,\"count\":2,"
                        "\"term\":\"nul\",\"xl\":false,\"hex\":\"8351815b8380\"}"),
              std::string::npos)
        << todo;
    write("t.toml", entry("8351815b8380", "Game"));
    ::testing::internal::CaptureStderr();
    report("reload");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report("todo"), "[]");
    EXPECT_NE(report("all").find("\"xl\":true"), std::string::npos);
}

}  // namespace
