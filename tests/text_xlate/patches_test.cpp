// RAM labels, in-place messages, separators, VRAM pictures and the JSON report.
#include "tests/text_xlate/xlate_fixture.h"

#include "runtime/core/code_guard.h"

using namespace kv::xlate;
using namespace xlate_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Each test loads a small TOML table, plants source bytes in guest RAM or VRAM, runs the patch
// passes and compares the memory byte for byte. Labels, in-place messages and separators count
// down a pending total as they are patched; VRAM patches are tried on an upload and on the vpatch
// report instead. A place is rewritten once it holds the expected source, so tests plant the
// source, a wrong value or nothing to steer the outcome. The last tests check the JSON reports and
// how they fit a short buffer.
constexpr uint32_t kLabel = 0x80040000u;

class XlatePatchesTest : public XlateTest {
protected:
    // The RAM passes exactly as the hook runs them on its 512th calls.
    static void ram_passes() {
        // The passes are called directly here, not through the hook, so the helper takes the
        // module's mutex that their _locked names ask for.
        std::lock_guard<std::mutex> lock(g_mtx);
        glyph_labels_patch_locked();
        msg_inplace_patch_locked();
        msg_seps_patch_locked();
    }
};

// Text is written as two-byte full-width characters, low byte first: 'A' is 0x8260 and lands as 60
// 82. A width of 7 therefore holds three characters (6 bytes) and drops the D, while a width of 6
// holds one character and two spaces (0x8140).
TEST_F(XlatePatchesTest, GlyphLabelsFitTheirWidth) {
    const struct {
        const char* en;
        uint32_t width;
        Bytes after;  // width + 1 bytes
    } cases[] = {
        {"ABCD", 7, {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0xEE, 0xEE}},  // three fit, the odd byte stays
        {"A", 6, {0x60, 0x82, 0x40, 0x81, 0x40, 0x81, 0xEE}},           // padded with full-width spaces
    };
    for (const auto& c : cases) {
        // Each case needs zeroed RAM and empty tables, so the set-up is run again by hand; t.toml
        // is then written anew under the same name.
        SetUp();
        // The source is as long as the width, so the label's whole area is known before the pass
        // and an untouched byte still reads EE.
        const Bytes src(c.width, 0xEE);
        std::string hex;
        for (size_t i = 0; i < src.size(); ++i) hex += "ee";
        load("t.toml", "[[glyph_label]]\naddr = " + std::to_string(kLabel) + "\nsrc_hex = \"" + hex +
                           "\"\nwidth = " + std::to_string(c.width) + "\nen = \"" + c.en + "\"\n");
        put(kLabel, src);
        // A guard byte just past the label shows a write that runs over the width. The mask turns
        // the 0x80040000 address into the offset 0x40000 in the 2 MB of RAM.
        ram()[(kLabel & 0x1FFFFF) + c.width] = 0xEE;
        ram_passes();
        EXPECT_EQ(get(kLabel, c.width + 1), c.after) << c.en;
        EXPECT_EQ(g_glyph_pending, 0);
    }
}

TEST_F(XlatePatchesTest, LabelsWaitForTheirSourceAndArePatchedOncePerLoad) {
    load("t.toml", "[[glyph_label]]\naddr = 0x80040000\nsrc_hex = \"4081\"\nwidth = 2\nen = \"Z\"\n");
    // RAM is still zero and does not match 40 81, so this pass must leave the label pending rather
    // than drop it.
    ram_passes();
    EXPECT_EQ(g_glyph_pending, 1) << "the source is not in RAM yet";
    put(kLabel, {0x40, 0x81});
    ram_passes();
    EXPECT_EQ(get(kLabel, 2), (Bytes{0x79, 0x82}));
    // The source matches again, but the label is already marked as patched, so the next pass
    // leaves 40 81 in place.
    put(kLabel, {0x40, 0x81});  // the game writes its label again
    ram_passes();
    EXPECT_EQ(get(kLabel, 2), (Bytes{0x40, 0x81}));
    ::testing::internal::CaptureStderr();
    // The reload reads t.toml from the folder again and with it clears the patched mark, which
    // lets the same bytes be replaced a second time.
    report("reload");
    ::testing::internal::GetCapturedStderr();
    ram_passes();
    EXPECT_EQ(get(kLabel, 2), (Bytes{0x79, 0x82})) << "a reload makes every label pending again";
}

// The source is ten bytes, room for five characters; longer text is cut, so FGH is lost. With
// "nul" or "ffff" short text is padded with full-width spaces and the terminator goes right after
// the ten bytes, taking one or two more. With "none" there is neither padding nor terminator, so
// the source's tail A6 to A9 stays. A line break is written as the halfword 0xFFFE.
TEST_F(XlatePatchesTest, InPlaceMessagesKeepWithinTheirSource) {
    const Bytes src = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
    const struct {
        const char* en;
        const char* term;
        Bytes after;  // 13 bytes from the message's address
    } cases[] = {
        {"ABCDEFGH", "nul", {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x63, 0x82, 0x64, 0x82, 0, 0xEE, 0xEE}},
        {"ABC", "none", {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0xA6, 0xA7, 0xA8, 0xA9, 0xEE, 0xEE, 0xEE}},
        {"AB", "ffff", {0x60, 0x82, 0x61, 0x82, 0x40, 0x81, 0x40, 0x81, 0x40, 0x81, 0xFF, 0xFF, 0xEE}},
        {"A\\nB", "nul", {0x60, 0x82, 0xFE, 0xFF, 0x61, 0x82, 0x40, 0x81, 0x40, 0x81, 0, 0xEE, 0xEE}},
    };
    for (const auto& c : cases) {
        SetUp();
        load("t.toml", std::string("[[entry]]\nsrc_hex = \"A0A1A2A3A4A5A6A7A8A9\"\nram_addr = 0x80050000\nen = \"") +
                           c.en + "\"\nterm = \"" + c.term + "\"\n");
        put(0x80050000u, src);
        // Three guard bytes follow the source: "nul" uses up one, "ffff" two, and the rest must
        // still read EE.
        put(0x8005000Au, {0xEE, 0xEE, 0xEE});
        ram_passes();
        EXPECT_EQ(get(0x80050000u, 13), c.after) << c.en << " " << c.term;
        EXPECT_EQ(g_msg_inplace_pending, 0);
        EXPECT_TRUE(g_msg_inplace[0].patched);
    }
}

// A separator has no source in the table: the pass expects the halfword 0x8140 at the address and
// turns it into 0xFFFF. The second address holds 0x8141, so it is left alone and stays pending.
TEST_F(XlatePatchesTest, SeparatorsReplaceAFullWidthSpace) {
    load("t.toml", "[[msg_sep]]\naddr = 0x80060000\n[[msg_sep]]\naddr = 0x80060010\n");
    put(0x80060000u, {0x40, 0x81});
    put(0x80060010u, {0x41, 0x81});
    ram_passes();
    EXPECT_EQ(get(0x80060000u, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(get(0x80060010u, 2), (Bytes{0x41, 0x81}));
    EXPECT_EQ(g_msg_sep_pending, 1);
}

TEST_F(XlatePatchesTest, TheHookRunsThePassesOnEvery512thCall) {
    load("t.toml", "[[msg_sep]]\naddr = 0x80060000\n");
    CPUState cpu{};
    // The passes run on calls 1, 513 and so on. Using up the first call before the space is
    // planted makes the next 511 calls a real wait.
    on_dispatch(&cpu, 0x80010000u);  // the first call runs them, finding nothing yet
    put(0x80060000u, {0x40, 0x81});
    for (int i = 1; i < 512; ++i) on_dispatch(&cpu, 0x80010000u);
    EXPECT_EQ(get(0x80060000u, 2), (Bytes{0x40, 0x81}));
    on_dispatch(&cpu, 0x80010000u);
    EXPECT_EQ(get(0x80060000u, 2), (Bytes{0xFF, 0xFF}));
    // One call, then 511, then one more: the count includes the calls that ran no pass.
    EXPECT_EQ(g_calls, 513u);
}

TEST_F(XlatePatchesTest, RamPatchesAreBlessedAsTheProgramsOwnText) {
    // The array is written to after it is registered, so it has to outlive the call; static
    // storage also keeps a megabyte off the stack.
    static uint8_t image[0x100000];
    std::memset(image, 0, sizeof image);
    dirty_ram_register_text_image(0, image, sizeof image);
    // 0x80260010 masked to 2 MB is 0x60010, the same byte as 0x80060010 where the test puts the
    // space. Using the unmasked offset 0x260010 would fall outside the 1 MB image.
    load("t.toml", "[[msg_sep]]\naddr = 0x80060000\n[[msg_sep]]\naddr = 0x80260010\n");
    put(0x80060000u, {0x40, 0x81});
    put(0x80060010u, {0x40, 0x81});  // through a mirror of RAM
    ram_passes();
    EXPECT_EQ(image[0x60000], 0xFF);
    EXPECT_EQ(image[0x60001], 0xFF);
    EXPECT_EQ(image[0x60010], 0xFF) << "the reference copy follows the RAM offset the bytes went to";
}

TEST_F(XlatePatchesTest, VramPatchesApplyWhenAnUploadCoversThem) {
    // Pixels are halfwords with the low byte first, so "0100" is 0x0001 and "0200" is 0x0002; 256
    // of them fill the 16 x 16 patch.
    std::string src, dst;
    for (int i = 0; i < 256; ++i) {
        src += "0100";
        dst += "0200";
    }
    load("t.toml", "[[vram_patch]]\nx = 64\ny = 0\nw = 16\nh = 16\nsrc_hex = \"" + src + "\"\nen_hex = \"" + dst + "\"\n");
    for (int y = 0; y < 16; ++y)
        for (int x = 64; x < 80; ++x) s_vram[y][x] = 1;
    // Columns 64 to 71 are uploaded but the patch reaches 79, so nothing is written even though
    // the source already matches in full.
    vram_upload(64, 0, 8, 16);
    EXPECT_EQ(s_vram[0][64], 1) << "the upload covers half the patch";
    vram_upload(0, 0, 128, 16);
    EXPECT_EQ(s_vram[0][64], 2);
    EXPECT_EQ(s_vram[15][79], 2);
    EXPECT_EQ(g_vram_patches[0].applied, 1u);
    // VRAM now holds 2s, which no longer match the source, so the same upload leaves the count at
    // 1.
    vram_upload(0, 0, 128, 16);
    EXPECT_EQ(g_vram_patches[0].applied, 1u) << "written again only after the source comes back";

    s_vram[3][70] = 1;  // a pixel differs: the patch is left
    // The whole source is restored except the first pixel, which gets 9; one differing pixel is
    // enough to refuse the patch.
    for (int y = 0; y < 16; ++y)
        for (int x = 64; x < 80; ++x) s_vram[y][x] = y == 0 && x == 64 ? 9 : 1;
    // The vpatch command tries the patches itself, without an upload: applied_now counts this
    // call, applied the total since the load.
    EXPECT_EQ(report("vpatch"), "{\"applied_now\":0,\"patches\":[{\"x\":64,\"y\":0,\"w\":16,\"h\":16,\"applied\":1}]}");
    s_vram[0][64] = 1;
    EXPECT_EQ(report("vpatch"), "{\"applied_now\":1,\"patches\":[{\"x\":64,\"y\":0,\"w\":16,\"h\":16,\"applied\":2}]}");
}

TEST_F(XlatePatchesTest, VpatchWithSubstitutionOffOnlyLists) {
    // The source 0x0000 matches the zeroed VRAM, so the cleared flag is all that holds the patch
    // back, both in the report and in the full-screen upload.
    load("t.toml", "[[vram_patch]]\nx = 1\ny = 2\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"0500\"\n");
    g_apply_armed = false;
    EXPECT_EQ(report("vpatch"), "{\"applied_now\":0,\"patches\":[{\"x\":1,\"y\":2,\"w\":1,\"h\":1,\"applied\":0}]}");
    vram_upload(0, 0, 1024, 512);
    EXPECT_EQ(s_vram[2][1], 0);
}

TEST_F(XlatePatchesTest, ReportsStayInsideTheBuffer) {
    load("t.toml", "[[glyph_label]]\naddr = 0x80040000\nsrc_hex = \"4081\"\nwidth = 2\nen = \"say \\\"hi\\\"\\\\\\n\"\n");
    EXPECT_EQ(report("glyph"), "[{\"addr\":\"80040000\",\"width\":2,\"patched\":false,\"en\":\"say \\\"hi\\\"\\\\\\u000a\"}]");
    // A null command gives the same statistics as "stats", which is why its length can be compared
    // with the later call.
    const std::string stats = report(nullptr);
    EXPECT_EQ(stats.rfind("{\"lang\":\"en\",\"apply\":true,\"capture\":false,\"table_entries\":0,", 0), 0u) << stats;
    EXPECT_NE(stats.find("\"glyph_labels\":1,\"glyph_patched\":0,\"glyph_pending\":1,"), std::string::npos) << stats;

    char small[16];
    std::memset(small, 'x', sizeof small);
    // With a size of 10 the text is cut to nine characters and a terminating zero, yet the return
    // value is the full length, so a caller can tell that it was cut.
    const int full = text_xlate_debug_json("stats", small, 10);
    EXPECT_EQ(size_t(full), stats.size());
    EXPECT_EQ(std::string(small), stats.substr(0, 9));
    // The array is larger than the size passed in, so the byte at index 10 shows whether the
    // function wrote past its limit.
    EXPECT_EQ(small[10], 'x');
    // A null buffer or a size of zero returns 0, not the full length.
    EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 10), 0);
    EXPECT_EQ(text_xlate_debug_json("stats", small, 0), 0);
}

TEST_F(XlatePatchesTest, CapturedListsStopBeforeTheBufferEnds) {
    // The records go straight into the captured list under the made-up keys 0 to 49, without any
    // dispatch.
    for (uint32_t i = 0; i < 50; ++i) {
        Captured c;
        c.stored = 96;
        c.len = 200;
        g_inv[i] = c;
    }
    std::vector<char> buf(2048, 'x');
    const int n = text_xlate_debug_json("all", buf.data(), int(buf.size()));
    const std::string out = buf.data();
    // Unlike the statistics, this list returns the length really written: it ends between records,
    // so the closing bracket still fits and the JSON stays whole.
    EXPECT_EQ(size_t(n), out.size()) << "records stop early enough for the whole text to fit";
    EXPECT_LT(out.size(), buf.size());
    EXPECT_EQ(out.back(), ']');
}

}  // namespace
