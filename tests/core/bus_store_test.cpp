// What a guest store tells the rest of the machine, and in which order: the overlay cycle
// flush, the traces, the memory-card probe, the code-change maps, the overlay watch, and
// only then the write itself; plus the store filters and the watched word of this title.
#include "tests/core/bus_fixture.h"

#include <cstdlib>

#include "runtime/core/debug_tap.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/title.h"
#include "tests/support/switch_env.h"

using namespace bus_test;

namespace {

// Issues guest stores through the psx_write functions and checks both the resulting memory and the
// calls that the fake observers logged on the way. A RAM store is announced before its bytes
// change, and the write trace receives the old value as well as the new one, so tests plant the
// old contents first and often reset the log between cases. The store path is steered through
// global hooks, bitmaps and DMA fields; teardown puts several of these back, and some tests
// restore further globals themselves. Pages are 4 KiB, and the page bitmaps hold one bit for each.
class BusStoreTest : public BusTest {
protected:
    void TearDown() override {
        g_overlay_flush_pending_cycles = nullptr;
        std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
        g_dma_exec_depth = 0;
        g_dma_initiator_pc = 0;
        BusTest::TearDown();
    }
    // The upper part of the page number picks the 32-bit element and the low five bits pick the
    // bit: page 0x40 is element 2, bit 0.
    static void set_page(uint32_t* bitmap, uint32_t page) { bitmap[page >> 5] |= 1u << (page & 31); }
    static bool page_set(const uint32_t* bitmap, uint32_t page) { return (bitmap[page >> 5] >> (page & 31)) & 1u; }
};

TEST_F(BusStoreTest, RamStoreNotifiesInOrderBeforeTheWrite) {
    put_ram_word(0x40010, 0x11111111u);
    set_page(overlay_watch_bitmap, 0x40);
    g_overlay_flush_pending_cycles = [] { kv_test::fake::record("overlay_flush_pending_cycles", 0, {}); };
    // The log gives the order of the calls but not the moment RAM changes, so the callback samples
    // the word during the last call.
    uint32_t seen_at_overlay_check = 0;
    kv_test::fake::on_call("overlay_loader_active_write_check",
                     [&](const kv_test::fake::Call&) { seen_at_overlay_check = ram_word(0x40010); });
    g_debug_last_store_pc = 0x80123450u;

    psx_write_word(0x80040010u, 0x22222222u);

    EXPECT_EQ(kv_test::fake::names(), (std::vector<std::string>{
                                    "overlay_flush_pending_cycles", "debug_server_trace_write_check",
                                    "parity_trace_note_write", "card_data_writes_check",
                                    "overlay_loader_note_code_write", "overlay_loader_active_write_check"}));
    const auto& log = kv_test::fake::calls();
    EXPECT_EQ(log[1].args, (std::vector<uint64_t>{0x40010, 0x11111111u, 0x22222222u, 4}));
    EXPECT_EQ(log[2].args, (std::vector<uint64_t>{0x40010, 4, 0x80123450u}));
    EXPECT_EQ(log[3].args, (std::vector<uint64_t>{0x40010, 0x22222222u, 4}));
    EXPECT_EQ(log[5].args, (std::vector<uint64_t>{0x40010, 4}));
    EXPECT_EQ(seen_at_overlay_check, 0x11111111u) << "RAM is written last";
    EXPECT_EQ(ram_word(0x40010), 0x22222222u);
    EXPECT_EQ(overlay_page_gen[0x40], 1u);
}

TEST_F(BusStoreTest, NarrowStoresReportTheirWidth) {
    struct Case {
        void (*store)(uint32_t, uint32_t);
        uint32_t addr, value, width, old_value;
    };
    // The old value is cut to the store's width: the planted word is 0xAAAAAAAA, yet the byte row
    // expects 0xAA.
    const Case cases[] = {
        {[](uint32_t a, uint32_t v) { psx_write_half(a, uint16_t(v)); }, 0x80000102u, 0xBEEF, 2, 0xAAAA},
        {[](uint32_t a, uint32_t v) { psx_write_byte(a, uint8_t(v)); }, 0x80000103u, 0x7E, 1, 0xAA},
    };
    for (const Case& c : cases) {
        kv_test::fake::reset();
        put_ram_word(0x100, 0xAAAAAAAAu);
        c.store(c.addr, c.value);
        const auto trace = kv_test::fake::calls_named("debug_server_trace_write_check");
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].args, (std::vector<uint64_t>{c.addr & 0x1FFFFF, c.old_value, c.value, c.width}));
        EXPECT_EQ(kv_test::fake::calls_named("parity_trace_note_write").at(0).arg(1), c.width);
        EXPECT_EQ(kv_test::fake::calls_named("card_data_writes_check").at(0).arg(2), c.width);
    }
}

TEST_F(BusStoreTest, ParityTraceNamesTheDmaInitiatorWhileDmaStores) {
    struct Case {
        int32_t depth;
        uint32_t initiator;
        uint32_t expected_pc;
    };
    // The initiator PC is reported when a DMA is running and that PC is non-zero. The third row
    // has depth 1 but initiator 0, so the last store PC, 0x80011111, is reported instead.
    const Case cases[] = {{0, 0x80050000u, 0x80011111u}, {1, 0x80050000u, 0x80050000u}, {1, 0u, 0x80011111u}};
    for (const Case& c : cases) {
        kv_test::fake::reset();
        g_debug_last_store_pc = 0x80011111u;
        g_dma_exec_depth = c.depth;
        g_dma_initiator_pc = c.initiator;
        psx_write_word(0x80000200u, 1u);
        EXPECT_EQ(kv_test::fake::calls_named("parity_trace_note_write").at(0).arg(2), c.expected_pc) << c.depth;
    }
}

TEST_F(BusStoreTest, ScratchpadAndIoStoresSkipTheRamWatchers) {
    std::memset(memory_get_scratchpad_ptr(), 0x33, 8);
    psx_write_word(0x1F800004u, 0x44444444u);
    const auto trace = kv_test::fake::calls_named("debug_server_trace_write_check");
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].args, (std::vector<uint64_t>{0x1F800004u, 0x33333333u, 0x44444444u, 4}));
    // The reset drops the scratchpad store from the log, so the zero counts below speak for the
    // I/O and ROM stores.
    kv_test::fake::reset();
    psx_write_word(0x1F801020u, 1u);
    psx_write_word(0xBFC00000u, 1u);
    EXPECT_EQ(kv_test::fake::count("debug_server_trace_write_check"), 0u);
    EXPECT_EQ(kv_test::fake::count("parity_trace_note_write"), 0u);
    EXPECT_EQ(kv_test::fake::count("card_data_writes_check"), 0u);
}

TEST_F(BusStoreTest, KernelAreaStoresMarkTheirPageDirtyOnce) {
    // Growth is measured from here, so the starting value does not matter. The generation moves
    // when a page bit goes from clear to set: 0x1234 and 0x1F00 both lie in page 1, so the second
    // store adds nothing.
    const uint32_t gen = g_dirty_ram_code_gen;
    psx_write_byte(0x80001234u, 1);
    EXPECT_TRUE(page_set(dirty_ram_bitmap, 1));
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_word(0x80001F00u, 2u);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1) << "the page was already dirty";
    psx_write_word(0x80010000u, 3u);  // first page above the kernel area
    EXPECT_FALSE(page_set(dirty_ram_bitmap, 16));
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
}

TEST_F(BusStoreTest, StoresThatChangeTheRegisteredTextMarkTheirPage) {
    std::vector<uint8_t> image(0x3000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    std::memcpy(memory_get_ram_ptr() + 0x20000, image.data(), image.size());
    text_ref_image = image.data();
    // The range is half open: 0x23000 is already outside, and the image covers pages 0x20 to 0x22.
    text_ref_lo = 0x20000;
    text_ref_hi = 0x23000;
    uint32_t same;
    std::memcpy(&same, image.data() + 0x1004, 4);
    psx_write_word(0x80021004u, same);
    psx_write_byte(0x80021006u, image[0x1006]);
    const bool after_same = page_set(text_modified_bitmap, 0x21);
    psx_write_byte(0x80022FFFu, uint8_t(image[0x2FFF] + 1));
    psx_write_word(0x80023000u, 0x12345678u);  // past the image
    // Bytes 0 and 1 of the image are 0 and 7, so this stores 0x0800: the low byte matches, and the
    // differing high byte alone marks the page.
    psx_write_half(0x80020000u, uint16_t(image[0] | (image[1] + 1) << 8));
    // The global points into a local vector, so it has to be dropped before the vector is
    // destroyed.
    text_ref_image = nullptr;
    text_ref_lo = text_ref_hi = 0;
    EXPECT_FALSE(after_same) << "storing the image's own bytes marks nothing";
    EXPECT_TRUE(page_set(text_modified_bitmap, 0x22));
    EXPECT_FALSE(page_set(text_modified_bitmap, 0x23));
    EXPECT_TRUE(page_set(text_modified_bitmap, 0x20));
    EXPECT_FALSE(page_set(text_modified_bitmap, 0x21));
}

TEST_F(BusStoreTest, StoreIntoExecutedPageForgetsItsExecutedWords) {
    const uint32_t page = 0x123;
    set_page(g_dirty_ram_exec_page_bitmap, page);
    // A page has 32 elements of 32 bits here, 1024 bits in all, one for each 4-byte word. The
    // store at offset 0x123008 touches a single word, yet the whole page must be forgotten.
    for (uint32_t i = 0; i < 32; ++i) {
        g_dirty_ram_exec_pc_bitmap[page * 32 + i] = 0xFFFFFFFFu;
        g_dirty_ram_dispatch_pc_bitmap[page * 32 + i] = 0xFFFFFFFFu;
    }
    g_dirty_ram_exec_pc_bitmap[page * 32 + 32] = 0xFFFFFFFFu;  // next page stays
    psx_write_half(0x80123008u, 1);
    EXPECT_FALSE(page_set(g_dirty_ram_exec_page_bitmap, page));
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[page * 32 + i], 0u);
        EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[page * 32 + i], 0u);
    }
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[page * 32 + 32], 0xFFFFFFFFu);
}

TEST_F(BusStoreTest, LowRamFiltersApplyOnceTheGameHasStarted) {
    struct Case {
        bool started;
        uint32_t pc;
        int width;
        uint32_t addr;
        bool performed;
    };
    // Dropped stores stand next to near misses: the game not started, another width, a
    // neighbouring word, or a PC that no filter names. For PC 0xBFC10A00 the word at 0xC is
    // dropped, while the one at 0x10 is written.
    const Case cases[] = {
        {false, 0xBFC0D634u, 4, 0x80000000u, true},
        {true, 0xBFC0D634u, 4, 0x80000000u, false},
        {true, 0xBFC0D634u, 2, 0x80000000u, true},
        {true, 0x80012434u, 4, 0xA0000000u, false},
        {true, 0x80012434u, 4, 0x80000004u, true},
        {true, 0xBFC10A00u, 4, 0x8000000Cu, false},
        {true, 0xBFC10A00u, 4, 0x80000010u, true},
        {true, 0xBFC10A00u, 1, 0x8000000Cu, true},
        {true, 0x80099999u, 4, 0x80000000u, true},
    };
    for (const Case& c : cases) {
        kv_test::fake::reset();
        kv_test::fake::set_return("fntrace_is_game_started", c.started ? 1 : 0);
        // This zeroes bytes 0 to 15; the word at 0x10 needs its own clearing because one row
        // writes it.
        memory_clear_low_boot_scratch();
        put_ram_word(0x10, 0);
        g_debug_last_store_pc = c.pc;
        const uint64_t stores = g_guest_store_count;
        if (c.width == 4) psx_write_word(c.addr, 0xFFFFFFFFu);
        else if (c.width == 2) psx_write_half(c.addr, 0xFFFF);
        else psx_write_byte(c.addr, 0xFF);
        // Masking removes the segment and the byte position, so 0xA0000000 gives 0. The word was
        // zeroed beforehand, so a non-zero value means the store was performed.
        const uint32_t off = c.addr & 0x1FFFFCu;
        EXPECT_EQ(ram_word(off) != 0, c.performed) << std::hex << c.pc << " " << c.addr << " w" << c.width;
        EXPECT_EQ(g_guest_store_count, stores + 1);
        EXPECT_EQ(kv_test::fake::count("debug_server_trace_write_check"), c.performed ? 1u : 0u);
    }
}

TEST_F(BusStoreTest, LowBootScratchIsClearedBySixteenBytes) {
    // Five words are filled so that the one at offset 16 shows where the clearing stops.
    for (uint32_t off = 0; off < 20; off += 4) put_ram_word(off, 0xFFFFFFFFu);
    memory_clear_low_boot_scratch();
    for (uint32_t off = 0; off < 16; off += 4) EXPECT_EQ(ram_word(off), 0u);
    EXPECT_EQ(ram_word(16), 0xFFFFFFFFu);
}

TEST_F(BusStoreTest, WatchedWordStoresAreKeptInTheRing) {
    put_ram_word(kv::title::kWatchedWordOffset, 5u);
    g_debug_last_store_pc = 0x80044444u;
    g_dma_exec_depth = 1;
    g_dma_cur_ch = 3;
    g_dma_cur_madr = 0x79D40u;
    g_dma_cur_bcr = 0x10u;
    // The entry keeps the low 32 bits of the frame counter, so 0x100000007 is recorded as 7.
    s_frame_count = 0x100000007ull;
    const uint64_t seq = g_d44_seq;
    psx_write_word(0x80079D44u, 6u);
    psx_write_half(0x80079D44u, 7u);  // narrow stores are not watched
    // This class's teardown does not restore the channel, so it is done here, before the ASSERT
    // that could leave the test early.
    g_dma_cur_ch = -1;
    ASSERT_EQ(g_d44_seq, seq + 1);
    // The ring is indexed by the low five bits of the sequence number, so entry 33 would go to
    // slot 1.
    const PsxWatchedWordEntry& e = g_d44_ring[seq & 31];
    EXPECT_EQ(e.seq, seq);
    EXPECT_EQ(e.old_value, 5u);
    EXPECT_EQ(e.new_value, 6u);
    EXPECT_EQ(e.store_pc, 0x80044444u);
    EXPECT_EQ(e.dma_depth, 1u);
    EXPECT_EQ(e.dma_channel, 3u);
    EXPECT_EQ(e.dma_madr, 0x79D40u);
    EXPECT_EQ(e.dma_bcr, 0x10u);
    EXPECT_EQ(e.frame, 7u);
}

// The memory-card event guard: the switch is read on first use, so this is the one test
// that makes a store the guard can look at.
TEST_F(BusStoreTest, CardEventGuardKeepsASignalledEventBlock) {
    kv_test::set_switch("PSX_KELP_CARD_EVCB_PROTECT", "1");
    kv_test::fake::set_return("fntrace_is_game_started", 1);
    const uint32_t off = 0x9000;
    // Rebuilds the four-word block around the guarded word at off; the store under test tries to
    // change that word from 0x4000 to 0x2000.
    auto arm = [&](uint32_t spec) {
        put_ram_word(off - 4, 0xF0000011u);
        put_ram_word(off, 0x4000u);
        put_ram_word(off + 4, spec);
        put_ram_word(off + 8, 0x2000u);
    };
    g_debug_last_store_pc = kv::title::kCardEventRearmStorePc;
    arm(0x100);
    psx_write_word(0x80000000u + off, 0x2000u);
    EXPECT_EQ(ram_word(off), 0x4000u) << "signalled block kept";
    arm(0x3);
    psx_write_word(0x80000000u + off, 0x2000u);
    EXPECT_EQ(ram_word(off), 0x2000u) << "other event kinds are not guarded";
    arm(0x100);
    // The block and the stored value are those of the guarded case, so the store PC alone makes
    // the difference.
    g_debug_last_store_pc = 0xBFC117E8u;
    psx_write_word(0x80000000u + off, 0x2000u);
    EXPECT_EQ(ram_word(off), 0x2000u) << "only the kernel's re-arm store";
    kv_test::set_switch("PSX_KELP_CARD_EVCB_PROTECT", nullptr);
}

// Only a value beginning with "1" turns the guard on; a forgotten switch is read again.
TEST_F(BusStoreTest, CardEventGuardSwitchValues) {
    kv_test::fake::set_return("fntrace_is_game_started", 1);
    const uint32_t off = 0x9000;
    struct Case {
        const char* value;
        bool guarded;
    } cases[] = {{"1", true}, {nullptr, false}, {"0", false}, {"10", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            kv_test::set_switch("PSX_KELP_CARD_EVCB_PROTECT", c.value);
        else
            kv_test::set_switch("PSX_KELP_CARD_EVCB_PROTECT", nullptr);
        // The switch value is cached after its first use; without this call, later rows would run
        // with an earlier row's setting.
        memory_reset_switches();
        put_ram_word(off - 4, 0xF0000011u);
        put_ram_word(off, 0x4000u);
        put_ram_word(off + 4, 0x100u);
        put_ram_word(off + 8, 0x2000u);
        g_debug_last_store_pc = kv::title::kCardEventRearmStorePc;
        psx_write_word(0x80000000u + off, 0x2000u);
        EXPECT_EQ(ram_word(off), c.guarded ? 0x4000u : 0x2000u);
    }
    kv_test::set_switch("PSX_KELP_CARD_EVCB_PROTECT", nullptr);
}

}  // namespace
