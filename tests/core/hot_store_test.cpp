// The stores translated units make without the bus: each case runs once through the unit's
// inline store and once through the bus accessor from a fresh machine, and everything the
// rest of the machine can see afterwards must be the same. Only plain RAM may skip the
// bus; every store that something tracks or watches must take it, with its pc set.
#include "tests/core/bus_fixture.h"

#include <functional>

#include "runtime/core/code_guard.h"
#include "runtime/core/hot_store.h"
#include "runtime/core/overlay_port.h"

using namespace bus_test;

namespace {

// This zero-filled buffer serves as the game image at 0x100000 to 0x101FFF. It is static because
// the guard goes on using it after registration.
uint8_t s_text[0x2000];

// A snapshot of what a store may leave behind: memory, page marks, generations and the calls
// recorded by the fakes. A new field must also be added to the comparison and to seen(), and a
// running counter must be reduced to its growth in run().
struct Seen {
    uint32_t word = 0;
    uint32_t scratch = 0;
    uint64_t stores = 0;
    uint32_t dirty[16] = {};
    uint32_t text_modified[16] = {};
    uint32_t text_gen = 0, dirty_gen = 0, overlay_gen = 0, exec_pages = 0;
    std::vector<std::string> calls;
    bool operator==(const Seen& o) const {
        return word == o.word && scratch == o.scratch && stores == o.stores &&
               std::memcmp(dirty, o.dirty, sizeof dirty) == 0 &&
               std::memcmp(text_modified, o.text_modified, sizeof text_modified) == 0 && text_gen == o.text_gen &&
               dirty_gen == o.dirty_gen && overlay_gen == o.overlay_gen && exec_pages == o.exec_pages &&
               calls == o.calls;
    }
};

uint32_t s_fake_stores = 0;
// It counts the call and writes nothing, so any change in RAM would have to come from another
// path.
void fake_write_word(uint32_t, uint32_t) { ++s_fake_stores; }

class HotStoreTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        // One of the cases arms a store watcher. Left armed, it would send the later plain stores
        // over the bus.
        g_store_watch_armed = 0;
        psx_ram_fast_bind();
        psx_cpu_state_setup(&cpu_);
        s_fake_stores = 0;
    }
    // This undoes what the cases arrange in global state. The main test calls it between runs, and
    // a leftover page bit or hook would change the path of the next case.
    void TearDown() override {
        g_overlay_flush_pending_cycles = nullptr;
        std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
        std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
        BusTest::TearDown();
    }

    Seen seen(uint32_t ea) const {
        Seen s;
        // The mask folds the RAM mirrors together and aligns to a word, so 0x80640020 becomes
        // 0x40020. For the scratchpad address 0x1F800010 it gives RAM offset 0x10, so a store that
        // wrongly landed in RAM would show there.
        const uint32_t off = ea & 0x1FFFFCu;
        s.word = ram_word(off);
        s.scratch = scratch_word(0x10);
        s.stores = g_guest_store_count;
        std::memcpy(s.dirty, dirty_ram_bitmap, sizeof s.dirty);
        std::memcpy(s.text_modified, text_modified_bitmap, sizeof s.text_modified);
        s.text_gen = g_text_code_gen;
        s.dirty_gen = g_dirty_ram_code_gen;
        s.overlay_gen = overlay_page_gen[off >> 12];
        // Only the bitmap word that holds the store's page is kept: page 0x41 is in word 2.
        s.exec_pages = g_dirty_ram_exec_page_bitmap[(off >> 12) >> 5];
        s.calls = kv_test::fake::names();
        return s;
    }

    CPUState cpu_{};
};

enum class Width { word, half, byte };

struct Case {
    const char* name;
    Width width;
    uint32_t ea, value;
    bool direct;  // may land without the bus
    // Runs on a fresh machine before the store. It gets both the CPU context and the fixture's
    // status register.
    std::function<void(CPUState&, uint32_t& sr)> arrange;
};

// Each case is run twice from the same start, and the two snapshots must agree. Agreement alone
// would not show which path was taken, so the inline run also checks the recorded pc.
TEST_F(HotStoreTest, InlineStoresLeaveWhatTheBusLeaves) {
    constexpr uint32_t kPc = 0x80012344u;
    const auto none = [](CPUState&, uint32_t&) {};
    // For offset 0x41000 the page is 0x41, which is bit 1 of word 2.
    const auto page_bit = [](uint32_t* bitmap, uint32_t off) {
        const uint32_t page = off >> 12;
        bitmap[page >> 5] |= 1u << (page & 31);
    };
    // This registers the image without naming code ranges, so stores into it count as data and may
    // go direct.
    const auto text = [](CPUState&, uint32_t&) { dirty_ram_register_text_image(0x100000u, s_text, sizeof s_text); };
    // One 16-byte code granule at 0x100800 inside the image.
    const auto code = [](CPUState&, uint32_t&) {
        dirty_ram_register_text_image(0x100000u, s_text, sizeof s_text);
        static const PsxGameCodeRange range{0x80100800u, 16u};
        dirty_ram_text_code_ranges_set(&range, 1);
    };
    // The address alone does not settle the path. 0x80040010 goes direct in the first case, but
    // takes the bus once the cache is isolated, a watcher is armed or overlay cycles are pending.
    const Case cases[] = {
        {"plain RAM word", Width::word, 0x80040010u, 0x12345678u, true, none},
        {"plain RAM half", Width::half, 0x80040012u, 0xBEEFu, true, none},
        {"plain RAM byte", Width::byte, 0x80040013u, 0xA5u, true, none},
        {"uncached mirror", Width::word, 0xA0050000u, 0x0BADF00Du, true, none},
        {"upper RAM mirror", Width::word, 0x80640020u, 0x01020304u, true, none},
        {"low RAM", Width::word, 0x8000F000u, 0x11u, false, none},
        {"low RAM byte", Width::byte, 0x80000500u, 0x22u, false, none},
        {"scratchpad", Width::word, 0x1F800010u, 0x33u, false, none},
        {"I/O port", Width::word, 0x1F801070u, 0u, false, none},
        {"top segment", Width::word, 0xFFFE0130u, 0x1E988u, false, none},
        {"watched word", Width::word, 0x80000000u | kv::title::kWatchedWordOffset, 0x44u, false, none},
        {"store filter value", Width::word, 0x80040020u, 0x2000u, false, none},
        {"data in the game image", Width::word, 0x80100100u, 0x55u, true, text},
        {"data in the game image, as it was", Width::word, 0x80100104u, 0u, true, text},
        {"last half of the game image", Width::half, 0x80101FFEu, 0x66u, true, text},
        {"game code", Width::word, 0x80100800u, 0x55u, false, code},
        {"game code byte", Width::byte, 0x8010080Fu, 0x66u, false, code},
        {"beside game code", Width::byte, 0x80100810u, 0x66u, true, code},
        {"past the game image", Width::word, 0x80102000u, 0x77u, true, text},
        {"executed page", Width::word, 0x80041000u, 0x88u, false,
         [&](CPUState&, uint32_t&) { page_bit(g_dirty_ram_exec_page_bitmap, 0x41000u); }},
        {"overlay page", Width::byte, 0x80042003u, 0x99u, false,
         [&](CPUState&, uint32_t&) { page_bit(overlay_watch_bitmap, 0x42000u); }},
        {"cache isolated", Width::word, 0x80040010u, 0xAAu, false,
         [](CPUState& cpu, uint32_t& sr) {
             // Bit 16 of the status register isolates the cache. It is set both in the fixture's
             // copy and in the CPU's, so the two paths start from the same state.
             sr = 0x10000u;
             cpu.cop0[12] = 0x10000u;
         }},
        {"watcher armed", Width::half, 0x80040010u, 0xBBu, false,
         [](CPUState&, uint32_t&) { memory_arm_store_watch(kStoreWatchDebug, true); }},
        {"overlay cycles pending", Width::word, 0x80040010u, 0xCCu, false,
         [](CPUState&, uint32_t&) {
             // The hook records its call, so the comparison also shows whether both paths flushed,
             // and in what order among the other calls.
             g_overlay_flush_pending_cycles = [] { kv_test::fake::record("overlay_flush_pending_cycles", 0, {}); };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&](bool inline_path) {
            // The machine is rebuilt before each run, so the bus run cannot see what the inline
            // run stored. The last set-up is matched by the test's own tear-down.
            TearDown();
            SetUp();
            c.arrange(cpu_, sr_);
            // Clearing the pc makes the path visible: after a direct store it is still 0, after a
            // store over the bus it is kPc.
            g_debug_last_store_pc = 0;
            // Taken after the case is arranged, so that generations raised by registering an image
            // are not counted as the store's work.
            const Seen before = seen(c.ea);
            if (inline_path) {
                switch (c.width) {
                case Width::word: kv::hot::store_word(&cpu_, c.ea, c.value, kPc); break;
                case Width::half: kv::hot::store_half(&cpu_, c.ea, uint16_t(c.value), kPc); break;
                case Width::byte: kv::hot::store_byte(&cpu_, c.ea, uint8_t(c.value), kPc); break;
                }
                EXPECT_EQ(g_debug_last_store_pc, c.direct ? 0u : kPc) << "the bus must see the store's pc";
            } else {
                // The inline store sets the pc before it takes the bus. Here the accessor is
                // called directly, so the test sets it.
                g_debug_last_store_pc = kPc;
                switch (c.width) {
                case Width::word: psx_write_word(c.ea, c.value); break;
                case Width::half: psx_write_half(c.ea, uint16_t(c.value)); break;
                case Width::byte: psx_write_byte(c.ea, uint8_t(c.value)); break;
                }
            }
            // Counters that never start over are compared by what the store added.
            Seen s = seen(c.ea);
            // Unsigned subtraction gives the right growth even if a counter wraps between the two
            // snapshots.
            s.stores -= before.stores;
            s.text_gen -= before.text_gen;
            s.dirty_gen -= before.dirty_gen;
            s.overlay_gen -= before.overlay_gen;
            return s;
        };
        const Seen fast = run(true);
        const Seen bus = run(false);
        // This covers the whole snapshot but cannot say what differs. The checks after it name the
        // field.
        EXPECT_TRUE(fast == bus);
        EXPECT_EQ(fast.word, bus.word);
        EXPECT_EQ(fast.calls, bus.calls);
        EXPECT_EQ(fast.stores, bus.stores);
        EXPECT_EQ(fast.text_gen, bus.text_gen);
        EXPECT_EQ(fast.dirty_gen, bus.dirty_gen);
    }
}

// A CPU whose accessors are not the bus's (a test's or a tool's) gets every store.
TEST_F(HotStoreTest, ReplacedAccessorsSeeEveryStore) {
    cpu_.write_word = fake_write_word;
    const uint32_t before = ram_word(0x40010);
    // This address goes direct with the normal accessors, so only the replaced accessor can
    // explain the detour. The pc is set for it just as for the bus.
    kv::hot::store_word(&cpu_, 0x80040010u, 0xDEADBEEFu, 0x80012344u);
    EXPECT_EQ(s_fake_stores, 1u);
    EXPECT_EQ(ram_word(0x40010), before);
    EXPECT_EQ(g_debug_last_store_pc, 0x80012344u);
}

}  // namespace
