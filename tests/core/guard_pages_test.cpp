// Dirty-page map (region rules, switches, marking, baseline, save-state words) and the
// overlay watch (per-page write generations, restore invalidation).
#include <string>
#include <vector>

#include "tests/core/guard_fixture.h"

using namespace guard_test;

namespace {

using DirtyPages = GuardTest;

// A queried offset counts as dirty by region alone, with no page marked: from the floor up to the
// end of RAM at 0x200000, and from 0x10000 up to the start of the text image. With text at
// 0x20000, offset 0x1FFFF gives 1 and 0x20000 gives 0. With text at 0x10000 the lower region is
// empty. Offsets under 0x10000 follow the bitmap instead, so 0xFFFF gives 0 here.
TEST_F(DirtyPages, RegionRules) {
    struct Case {
        const char* what;
        uint32_t text_lo, floor;
        uint32_t off;
        int want;
    } cases[] = {
        {"default floor", 0x10000, 0x98000, 0x98000, 1},
        {"below the default floor", 0x10000, 0x98000, 0x97FFF, 0},
        {"last RAM byte", 0x10000, 0x98000, 0x1FFFFF, 1},
        {"past RAM", 0x10000, 0x98000, 0x200000, 0},
        {"far past RAM", 0x10000, 0x98000, 0xFFFFFFFFu, 0},
        {"below the text image", 0x20000, 0x98000, 0x10000, 1},
        {"just below the text image", 0x20000, 0x98000, 0x1FFFF, 1},
        {"text image start", 0x20000, 0x98000, 0x20000, 0},
        {"first 64 KiB use the bitmap", 0x20000, 0x98000, 0xFFFF, 0},
        {"raised floor", 0x20000, 0x180000, 0x17FFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_text_image_lo = c.text_lo;
        g_overlay_region_floor = c.floor;
        EXPECT_EQ(dirty_ram_is_dirty(c.off), c.want);
    }
}

// The two switches widen the answer over different windows. The first reaches from 0x10000 to the
// end of RAM, the second from 0x30000 up to but not including 0x5B000. A value need not be
// numeric, since "yes" turns the first one on, while "0" leaves either off.
TEST_F(DirtyPages, Switches) {
    struct Case {
        const char* name;
        const char* value;
        uint32_t off;
        int want;
    } cases[] = {
        {"PSX_FORCE_INTERP", "1", 0x10000, 1},
        {"PSX_FORCE_INTERP", "1", 0x40000, 1},
        {"PSX_FORCE_INTERP", "yes", 0x40000, 1},
        {"PSX_FORCE_INTERP", "1", 0xFFFF, 0},
        {"PSX_FORCE_INTERP", "1", 0x200000, 0},
        {"PSX_FORCE_INTERP", "0", 0x40000, 0},
        {"PSX_FORCE_INTERP", "", 0x40000, 0},
        {"PSX_SHELLWIN_INTERP", "1", 0x30000, 1},
        {"PSX_SHELLWIN_INTERP", "1", 0x5AFFF, 1},
        {"PSX_SHELLWIN_INTERP", "1", 0x5B000, 0},
        {"PSX_SHELLWIN_INTERP", "1", 0x2FFFF, 0},
        {"PSX_SHELLWIN_INTERP", "0", 0x30000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        ScopedEnv env(c.name, c.value);
        // The reset must come after the variable is set and before the query, or the answer could
        // still rest on the setting of the case before.
        code_guard_reset_switches();
        EXPECT_EQ(dirty_ram_is_dirty(c.off), c.want);
    }
}

TEST_F(DirtyPages, StoresIntoTheFirst64KiBMarkTheirPage) {
    const uint32_t gen = g_dirty_ram_code_gen;
    psx_write_word(0x80003004u, 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x3000), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x4000), 0);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    // 0x3FFF is the last byte of the page marked above. The code generation steps only when a page
    // goes from clear to set, so a second store there leaves it alone.
    psx_write_byte(0x80003FFFu, 1);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1) << "the page was already dirty";
    // With the text starting at 0x10000 the region below it is empty, so a 1 for 0x40000 could not
    // come from that rule.
    g_text_image_lo = 0x10000;
    psx_write_word(0x80040000u, 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x40000), 0) << "stores above 64 KiB do not mark code";
}

TEST_F(DirtyPages, MarkingExecutableRanges) {
    struct Case {
        const char* what;
        uint32_t off, len;
        // The pair 1, 0 makes the page test below false for every page, and it also tells the
        // generation check to expect no step.
        uint32_t first, last;  // pages expected set; first > last for none
    } cases[] = {
        {"one word", 0x41000, 4, 0x41, 0x41},
        {"across a page boundary", 0x41FFF, 2, 0x41, 0x42},
        {"clipped at the end of RAM", 0x1FF000, 0x10000, 511, 511},
        {"length overflowing 32 bits", 0x100, 0xFFFFFFFFu, 0, 511},
        {"length 0", 0x41000, 0, 1, 0},
        {"past RAM", 0x200000, 4, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset removes the bits of the case before. The generation is read after it, so that
        // only the marking call is measured.
        dirty_ram_reset_for_boot();
        const uint32_t gen = g_dirty_ram_code_gen;
        // Pages are 4 KiB, and one touched byte marks the whole page: 0x41FFF with length 2 ends
        // on 0x42000 and so takes pages 0x41 and 0x42. In 32 bits, 0x100 + 0xFFFFFFFF would wrap
        // to 0xFF, below its own start, yet all 512 pages are expected.
        dirty_ram_mark_executable_range(c.off, c.len);
        for (uint32_t page = 0; page < 512; ++page)
            ASSERT_EQ(page_set(dirty_ram_bitmap, page), page >= c.first && page <= c.last) << page;
        // The generation steps once for each call that marks something, not once for each page.
        EXPECT_EQ(g_dirty_ram_code_gen, gen + (c.first <= c.last ? 1u : 0u));
    }
}

// The cleared span starts at the text image or at 0x10000, whichever is higher, and stops before
// the floor or at the end of RAM. Text at 0 with floor 0x12000 therefore clears just pages 0x10
// and 0x11.
TEST_F(DirtyPages, ImageBaselineClearsTheTextImagePages) {
    struct Case {
        uint32_t text_lo, floor;
        uint32_t first_cleared, last_cleared;  // first > last for none
    } cases[] = {
        {0x20000, 0x40000, 0x20, 0x3F},
        {0x00000, 0x12000, 0x10, 0x11},   // never below 64 KiB
        {0x20000, 0x10000, 1, 0},         // floor at 64 KiB: nothing
        {0x20000, 0x300000, 0x20, 511},   // floor past RAM
        {0x50000, 0x40000, 1, 0},         // empty region
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.text_lo << "-" << c.floor);
        g_text_image_lo = c.text_lo;
        g_overlay_region_floor = c.floor;
        // Every page is marked first, so the loop sees both the pages that were cleared and those
        // that had to be left alone.
        dirty_ram_mark_executable_range(0, PSX_RAM_SIZE);
        dirty_ram_clear_image_baseline();
        for (uint32_t page = 0; page < 512; ++page)
            ASSERT_EQ(page_set(dirty_ram_bitmap, page), !(page >= c.first_cleared && page <= c.last_cleared)) << page;
    }
}

TEST_F(DirtyPages, SaveStateWordsAndGetters) {
    uint32_t words[20];
    // Each word gets its own value, such as 0x04040404 for word 3, so a shifted or swapped copy
    // would show.
    for (uint32_t i = 0; i < 20; ++i) words[i] = 0x01010101u * (i + 1);
    uint32_t gen = g_dirty_ram_code_gen;
    // The map has 512 pages in 16 words of 32 bits. The four extra words offered here are dropped,
    // and reading index 16 gives 0.
    dirty_ram_set_bitmap_words(words, 20);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(dirty_ram_get_bitmap_word(i), words[i]);
    EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
    EXPECT_EQ(dirty_ram_get_bitmap(), words[0]);

    gen = g_dirty_ram_code_gen;
    const uint32_t zero[16] = {};
    dirty_ram_set_bitmap_words(zero, 0);
    EXPECT_EQ(dirty_ram_get_bitmap_word(3), words[3]) << "nothing copied";
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1) << "still a new code generation";

    // A short copy replaces only the words it brings: words 0 and 1 become zero, while word 2
    // keeps 0x03030303.
    dirty_ram_set_bitmap_words(zero, 2);
    EXPECT_EQ(dirty_ram_get_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_get_bitmap_word(2), words[2]);
}

TEST_F(DirtyPages, ResetForBootClearsEveryMap) {
    dirty_ram_mark_executable_range(0x40000, 0x1000);
    overlay_watch_set_range(0x50000, 0x1000);
    text_modified_bitmap[3] = 1;
    text_diverged_bitmap[3] = 1;
    g_dirty_ram_exec_page_bitmap[2] = 1;
    g_dirty_ram_exec_pc_bitmap[5] = 1;
    g_dirty_ram_dispatch_pc_bitmap[7] = 1;
    dirty_ram_reset_for_boot();
    // Or-ing the five page maps gives zero only if that word is clear in each of them. The two pc
    // bitmaps are checked below at just the words set above.
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(dirty_ram_bitmap[i] | overlay_watch_bitmap[i] | text_modified_bitmap[i] | text_diverged_bitmap[i] |
                      g_dirty_ram_exec_page_bitmap[i],
                  0u);
    }
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[5] | g_dirty_ram_dispatch_pc_bitmap[7], 0u);
}

using OverlayWatch = GuardTest;

TEST_F(OverlayWatch, StoresIntoWatchedPagesRaiseTheirGeneration) {
    overlay_watch_set_range(0x41800, 0x1000);  // pages 0x41 and 0x42
    // The sum adds the generations of the pages that the range touches. The starting value is kept
    // because the test needs only the growth.
    const uint32_t sum0 = overlay_watch_pagegen_sum(0x41000, 0x2000);
    // This store lies below the start of the watched range but on its first page. Watching works
    // by whole pages, so it counts.
    psx_write_word(0x80041000u, 1);
    psx_write_half(0x80042FFEu, 1);
    psx_write_byte(0x80043000u, 1);  // not watched
    EXPECT_EQ(overlay_watch_pagegen_sum(0x41000, 0x2000), sum0 + 2);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x43000, 0x1000), overlay_page_gen[0x43]);
    EXPECT_EQ(kv_test::fake::count("overlay_loader_note_code_write"), 2u);

    // Clearing a single byte stops the watch on all of page 0x42, so the next store leaves the sum
    // as it was.
    overlay_watch_clear_range(0x42000, 1);
    psx_write_word(0x80042000u, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x41000, 0x2000), sum0 + 2);
}

TEST_F(OverlayWatch, RangeBounds) {
    // Giving each page its own number as generation lets a sum show which pages were counted:
    // 0x1000 with length 0x1001 reaches the first byte of page 2 and gives 1 + 2.
    for (uint32_t p = 0; p < 512; ++p) overlay_page_gen[p] = p;
    struct Case {
        uint32_t off, len;
        uint32_t sum;
    } cases[] = {
        {0x1000, 0x1000, 1},
        {0x1000, 0x1001, 1 + 2},
        {0x1FF000, 0x10000, 511},
        {0x1FFFFF, 0xFFFFFFFFu, 511},
        {0x200000, 4, 0},
        {0x1000, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(overlay_watch_pagegen_sum(c.off, c.len), c.sum) << std::hex << c.off << "+" << c.len;

    overlay_watch_set_range(0x200000, 4);
    overlay_watch_set_range(0x1000, 0);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(overlay_watch_bitmap[i], 0u);
    // Page 511 is bit 31 of word 15. The part of the range past the end of RAM is cut off and does
    // not wrap to page 0.
    overlay_watch_set_range(0x1FF800, 0x10000);
    EXPECT_EQ(overlay_watch_bitmap[15], 0x80000000u);
}

TEST_F(OverlayWatch, RestoreInvalidation) {
    for (uint32_t p = 0; p < 512; ++p) overlay_page_gen[p] = 7;
    text_modified_bitmap[1] = 3;
    text_diverged_bitmap[1] = 3;
    g_text_diverged_pages = 2;
    // A restore replaces RAM without passing through the store path, so every page's generation
    // moves on, watched or not. The text marks and the count of diverged pages go back to zero.
    overlay_watch_invalidate_after_ram_restore();
    for (uint32_t p = 0; p < 512; ++p) ASSERT_EQ(overlay_page_gen[p], 8u);
    EXPECT_EQ(text_modified_bitmap[1] | text_diverged_bitmap[1] | g_text_diverged_pages, 0u);
    // The loader must be told of the code write before it is asked to resync, and the list
    // compares the order as well as the names.
    EXPECT_EQ(kv_test::fake::names({"overlay_loader_note_code_write", "overlay_loader_resync_validation_after_restore"}),
              (std::vector<std::string>{"overlay_loader_note_code_write",
                                        "overlay_loader_resync_validation_after_restore"}));
}

}  // namespace
