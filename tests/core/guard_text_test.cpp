// Game text guard: image registration, the bus's modified marks, the single-entry check with
// its divergence, the range check with its mismatch record, and blessing patched text.
#include <vector>

#include "tests/core/guard_fixture.h"

using namespace guard_test;

namespace {

// Pages 0x20 to 0x22 are bits 0 to 2 of bitmap word 1, which is why the tests below read word 1.
constexpr uint32_t kTextLo = 0x20000;
constexpr uint32_t kTextSize = 0x3000;  // pages 0x20 to 0x22

class TextGuard : public GuardTest {
protected:
    // The guard compares against this buffer and blessing writes into it. It must stay alive and
    // keep its size while it is registered.
    std::vector<uint8_t> image;
    uint64_t blocked0 = 0, mismatches0 = 0;

    void SetUp() override {
        GuardTest::SetUp();
        image.resize(kTextSize);
        // The pattern gives neighbouring bytes different values: image[0] is 1, image[1] is 14 and
        // image[0x20] is 0xA1.
        for (uint32_t i = 0; i < kTextSize; ++i) image[i] = uint8_t(i * 13u + 1u);
        // The executable as loaded: RAM equals the image; its region is the text image.
        std::memcpy(memory_get_ram_ptr() + kTextLo, image.data(), kTextSize);
        g_text_image_lo = kTextLo;
        // The floor sits right at the end of the image, so no text page counts as run-time code
        // unless a test lowers it.
        g_overlay_region_floor = kTextLo + kTextSize;
        dirty_ram_register_text_image(kTextLo, image.data(), kTextSize);
        blocked0 = g_text_native_blocked;
        mismatches0 = g_text_exact_mismatches;
    }

    // The write goes through the bus, which is what marks a text page as modified. A direct copy
    // into RAM would leave no mark.
    static void store_byte(uint32_t off, uint8_t v) { psx_write_byte(0x80000000u | off, v); }
    // The offset must lie inside the image, because a lower one would wrap in the subtraction and
    // index far outside the buffer.
    uint8_t ref(uint32_t off) const { return image[off - kTextLo]; }
    uint64_t blocked() const { return g_text_native_blocked - blocked0; }
};

TEST_F(TextGuard, RegistrationBoundsAndRefusals) {
    struct Case {
        uint32_t off;
        bool data;
        uint32_t size;
        bool taken;
        uint32_t hi;
    } cases[] = {
        {0x40000, true, 0x1000, true, 0x41000},
        {0x1FF000, true, 0x4000, true, 0x200000},  // clipped at the end of RAM
        {0x200000, true, 0x1000, false, 0},
        {0x40000, false, 0x1000, false, 0},
        {0x40000, true, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.off << " " << c.size);
        // The image from set-up is dropped before each case, otherwise a refused registration
        // would still report the old one.
        text_ref_image = nullptr;
        text_ref_lo = text_ref_hi = 0;
        dirty_ram_register_text_image(c.off, c.data ? image.data() : nullptr, c.size);
        EXPECT_EQ(dirty_ram_text_image_registered(), c.taken ? 1 : 0);
        if (c.taken) {
            EXPECT_EQ(text_ref_lo, c.off);
            EXPECT_EQ(text_ref_hi, c.hi);
        }
    }
}

TEST_F(TextGuard, RegistrationClearsTheGuardState) {
    store_byte(kTextLo + 0x10, uint8_t(ref(kTextLo + 0x10) + 1));
    // This refusal sets the diverged bit and raises the blocked count. Without it the zeros
    // checked after registering again would prove nothing.
    ASSERT_EQ(dirty_ram_text_native_ok(kTextLo), 0);
    ASSERT_NE(dirty_ram_text_diverged_pages(), 0u);
    dirty_ram_register_text_image(kTextLo, image.data(), kTextSize);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
    EXPECT_EQ(dirty_ram_text_native_blocked(), 0u);
}

TEST_F(TextGuard, StoresMarkAPageModifiedOnlyWhenTheValueDiffers) {
    const uint32_t off = kTextLo + 0x1004;
    uint32_t same;
    std::memcpy(&same, &image[0x1004], 4);
    psx_write_word(0x80000000u | off, same);
    EXPECT_FALSE(page_set(text_modified_bitmap, off >> 12));
    // Flipping bit 8 changes only the second byte of the word, and that is enough to mark the
    // page.
    psx_write_word(0x80000000u | off, same ^ 0x100u);
    EXPECT_TRUE(page_set(text_modified_bitmap, off >> 12));
    psx_write_word(0x80000000u | off, same);
    EXPECT_TRUE(page_set(text_modified_bitmap, off >> 12)) << "a set bit stays set";
    EXPECT_FALSE(page_set(text_modified_bitmap, (off >> 12) + 1));
}

TEST_F(TextGuard, SingleEntryCheckComparesAtMost256BytesOnMarkedPages) {
    // Changed byte 0x300 bytes into the page: an entry 0x200 before it still matches.
    const uint32_t changed = kTextLo + 0x1300;
    store_byte(changed, uint8_t(ref(changed) ^ 0xFF));
    EXPECT_EQ(dirty_ram_text_native_ok(kTextLo + 0x1000), 1);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
    // An entry is compared over 256 bytes. From 0x1000 that ends at 0x10FF and misses the change,
    // while from 0x1201 the last byte compared is 0x1300, the changed one.
    EXPECT_EQ(dirty_ram_text_native_ok(kTextLo + 0x1000 + 0x201), 0);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
    EXPECT_EQ(blocked(), 1u);
    // Once diverged the whole page is refused, even at matching entries.
    EXPECT_EQ(dirty_ram_text_native_ok(kTextLo + 0x1000), 0);
    EXPECT_EQ(blocked(), 2u);
    // Other pages are unaffected.
    EXPECT_EQ(dirty_ram_text_native_ok(kTextLo), 1);
}

TEST_F(TextGuard, DivergedPageStaysRefusedUntilBlessed) {
    const uint32_t changed = kTextLo + 0x2010;
    const uint8_t patched = uint8_t(ref(changed) + 3);
    store_byte(changed, patched);
    ASSERT_EQ(dirty_ram_text_native_ok(kTextLo + 0x2000), 0);

    // Putting the original byte back does not lift the refusal, because a diverged page is not
    // compared again.
    store_byte(changed, ref(changed));  // RAM restored by a store
    EXPECT_EQ(dirty_ram_text_native_ok(kTextLo + 0x2000), 0);

    // The in-game translation re-patches the text and blesses its new bytes.
    store_byte(changed, patched);
    const uint8_t live[4] = {ram(changed), ram(changed + 1), ram(changed + 2), ram(changed + 3)};
    // Blessing copies the bytes into the image and clears the page's diverged bit. The page is
    // still marked modified, so the next check compares again and now finds RAM and image equal.
    dirty_ram_text_bless(changed, live, 4);
    EXPECT_EQ(ref(changed), patched) << "the image takes the blessed bytes";
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(kTextLo + 0x2000), 1);
    EXPECT_TRUE(page_set(text_modified_bitmap, changed >> 12)) << "blessing leaves modified bits";
}

TEST_F(TextGuard, BlessingIsClippedToTheImageAndIgnoresNoOps) {
    std::vector<uint8_t> src(0x40, 0xAB);
    // The first 0x20 source bytes fall below the image and are skipped. The other 0x20 land on
    // image[0] to image[0x1F].
    dirty_ram_text_bless(kTextLo - 0x20, src.data(), 0x40);  // half below the image
    EXPECT_EQ(image[0], 0xAB);
    EXPECT_EQ(image[0x1F], 0xAB);
    EXPECT_NE(image[0x20], 0xAB);
    dirty_ram_text_bless(kTextLo + kTextSize - 0x10, src.data(), 0x40);  // runs past the end
    EXPECT_EQ(image[kTextSize - 1], 0xAB);
    // Nothing for length 0, a null source or a range outside the image.
    const std::vector<uint8_t> before = image;
    dirty_ram_text_bless(kTextLo + 0x100, src.data(), 0);
    dirty_ram_text_bless(kTextLo + 0x100, nullptr, 4);
    dirty_ram_text_bless(0x100000, src.data(), 0x40);
    // In 32 bits this start plus 0x40 wraps round to 0x30, and the call must still change nothing.
    dirty_ram_text_bless(0xFFFFFFF0u, src.data(), 0x40);
    EXPECT_EQ(image, before);
}

TEST_F(TextGuard, OutsideTheImageTheAnswerIsTheDirtyMap) {
    EXPECT_EQ(dirty_ram_text_native_ok(kTextLo + kTextSize), 0) << "at the floor: run-time code";
    EXPECT_EQ(dirty_ram_text_native_ok(0x8000), 1);
    dirty_ram_mark_executable_range(0x8000, 4);
    EXPECT_EQ(dirty_ram_text_native_ok(0x8000), 0);
    // Without an image there is nothing to compare with, so even a text offset is answered from
    // the dirty map.
    text_ref_image = nullptr;
    EXPECT_EQ(dirty_ram_text_native_ok(kTextLo), 1) << "no image: the text page is clean";
}

TEST_F(TextGuard, RangeCheck) {
    const uint32_t k0 = 0x80000000u;
    struct Case {
        const char* what;
        uint32_t start, length;
        uint32_t changed;  // RAM offset changed by a store first, 0 for none
        int want;
    } cases[] = {
        {"clean page", k0 | (kTextLo + 0x100), 0x80, 0, 1},
        {"KUSEG form", kTextLo + 0x100, 0x80, 0, 1},
        {"marked page, range still equal", k0 | (kTextLo + 0x100), 0x80, kTextLo + 0x200, 1},
        {"marked page, range changed", k0 | (kTextLo + 0x100), 0x80, kTextLo + 0x17F, 0},
        {"range spanning pages, change on the second", k0 | (kTextLo + 0xFC0), 0x80, kTextLo + 0x1010, 0},
        {"zero length", k0 | (kTextLo + 0x100), 0, 0, 0},
        {"below the image", k0 | (kTextLo - 4), 8, 0, 0},
        {"at the image end", k0 | (kTextLo + kTextSize), 4, 0, 0},
        {"past the image end", k0 | (kTextLo + kTextSize - 4), 8, 0, 0},
        {"whole image", k0 | kTextLo, kTextSize, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Registering again clears the marks and the blocked count of the case before, and the
        // copy then undoes its change in RAM. The copy bypasses the bus, so it marks no page.
        dirty_ram_register_text_image(kTextLo, image.data(), kTextSize);
        std::memcpy(memory_get_ram_ptr() + kTextLo, image.data(), kTextSize);
        if (c.changed)
            store_byte(c.changed, uint8_t(ref(c.changed) ^ 0x5A));
        const PsxGameCodeRange r{c.start, c.length};
        // The comparison covers exactly the given range. From 0x100 with length 0x80 the last byte
        // is 0x17F, so a change there refuses while one at 0x200 on the same page does not. From
        // 0xFC0 the range runs to 0x103F and includes the change at 0x1010 on the next page.
        EXPECT_EQ(dirty_ram_text_native_ok_ranges(&r, 1), c.want);
        // Each refused call counts once, including one refused for a bad range rather than for
        // changed bytes.
        EXPECT_EQ(dirty_ram_text_native_blocked(), c.want ? 0u : 1u);
        EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u) << "the range check never diverges pages";
    }
}

TEST_F(TextGuard, RangeCheckRecordsTheFirstMismatch) {
    const uint32_t changed = kTextLo + 0x1234;
    store_byte(changed, 0xEE);
    store_byte(changed + 5, 0xEF);
    // The first range is untouched and the second holds both changed bytes, at 0x1234 and 0x1239.
    // The record must name the second range and the lower byte.
    const PsxGameCodeRange ranges[] = {{0x80000000u | kTextLo, 0x10}, {0x80000000u | (kTextLo + 0x1200), 0x100}};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(ranges, 2), 0);
    uint64_t count = 0;
    PsxTextExactMismatch last{};
    dirty_ram_text_exact_mismatch_stats(&count, &last);
    // One failing call adds one, although two bytes differ.
    EXPECT_EQ(count, 1u);
    // The record holds RAM offsets, without the 0x80000000 of the range that was passed in.
    EXPECT_EQ(last.range_lo, kTextLo + 0x1200);
    EXPECT_EQ(last.range_len, 0x100u);
    EXPECT_EQ(last.mismatch, changed);
    EXPECT_EQ(last.live, 0xEEu);
    EXPECT_EQ(last.ref, ref(changed));
    dirty_ram_text_exact_mismatch_stats(nullptr, nullptr);  // either pointer may be null
}

// With no ranges, a null list or no image, nothing can be shown to match, so the answer is a
// refusal.
TEST_F(TextGuard, RangeCheckRefusesMissingInput) {
    const PsxGameCodeRange r{0x80000000u | kTextLo, 4};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(&r, 0), 0);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(nullptr, 1), 0);
    text_ref_image = nullptr;
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(&r, 1), 0);
}

// Pages above the floor count as run-time code: their ranges are compared every time, so an
// unmarked change there (a host write, as a loader's DMA would be) is still caught.
TEST_F(TextGuard, RangesOnDirtyPagesAreComparedEvenWithoutAModifiedMark) {
    // Lowering the floor splits the image: page 0x20 stays text, while pages 0x21 and 0x22 become
    // run-time code.
    g_overlay_region_floor = kTextLo + 0x1000;
    memory_get_ram_ptr()[kTextLo + 0x1008] ^= 1;
    const PsxGameCodeRange r1{0x80000000u | (kTextLo + 0x1000), 0x10};
    const PsxGameCodeRange r0{0x80000000u | (kTextLo + 0x0000), 0x10};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(&r1, 1), 0);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(&r0, 1), 1);
}

TEST_F(TextGuard, RestoreResyncClearsBothTextMaps) {
    store_byte(kTextLo + 0x10, uint8_t(ref(kTextLo + 0x10) + 1));
    ASSERT_EQ(dirty_ram_text_native_ok(kTextLo), 0);
    // The changed byte is still in RAM here, so the empty maps come from the resync itself and not
    // from RAM matching the image again.
    dirty_ram_text_guard_resync_after_restore();
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
    // A word index past the 16 words of a map reads as zero.
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(16), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(99), 0u);
}

}  // namespace
