// The emulated B0 event services on the kernel's event control blocks, their cycle charges
// and results, and the cases left to the translated BIOS.
#include "tests/core/bios_hle_fixture.h"

using namespace hle_test;

namespace {

using BiosHleEvents = HleTest;

// States as the table rows write them, one letter each, so the status before and after a call can
// be read side by side.
constexpr uint32_t F = PSX_EVENT_FREE, D = PSX_EVENT_DISABLED, E = PSX_EVENT_ENABLED, O = PSX_EVENT_OCCURRED;

// A descriptor is PSX_EVENT_DESCRIPTOR with the block index in its low bits, here 2. Blocks 1 and
// 3 start enabled and must stay so, which exposes a service that computes the block address
// wrongly. The table also fixes two rules: TestEvent returns 1 and re-arms the block when it was
// occurred, and enabling or disabling a free block still returns 1 but leaves it free.
TEST_F(BiosHleEvents, DescriptorServices) {
    struct Case {
        const char* what;
        uint32_t f;
        uint32_t before;  // status of block 2
        uint32_t result;
        uint32_t after;
        uint32_t cycles;
    } cases[] = {
        {"CloseEvent", 9, E, 1, F, 36},
        {"TestEvent on an occurred event re-arms it", 0xB, O, 1, E, 40},
        {"TestEvent on an enabled event", 0xB, E, 0, E, 40},
        {"TestEvent on a disabled event", 0xB, D, 0, D, 40},
        {"EnableEvent", 0xC, D, 1, E, 40},
        {"EnableEvent on an occurred event", 0xC, O, 1, E, 40},
        {"EnableEvent on a free block", 0xC, F, 1, F, 40},
        {"DisableEvent", 0xD, E, 1, D, 40},
        {"DisableEvent on a free block", 0xD, F, 1, F, 40},
    };
    uint32_t tag = 0;  // a distinct unused a3 keeps equal calls from folding into one entry
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_table(4);
        for (uint32_t i = 0; i < 4; ++i) set_block(i, 0xF0000001u, E, 0x20, PSX_EVENT_MODE_MARK, 0);
        set_block(2, 0xF0000001u, c.before, 0x20, PSX_EVENT_MODE_MARK, 0);
        const uint64_t t0 = psx_get_cycle_count();
        // The sequence number read before the call is the one the next new entry gets, so it
        // serves as the index of that entry afterwards.
        const uint64_t seq = psx_hle_ring_seq();
        // A return of 1 means the service was emulated; 0 would hand the call to the translated
        // BIOS.
        EXPECT_EQ(call(0xB0, c.f, PSX_EVENT_DESCRIPTOR | 2, 0, 0, ++tag), 1);
        EXPECT_EQ(cpu.gpr[2], c.result);
        EXPECT_EQ(status(2), c.after);
        EXPECT_EQ(status(1), E);
        EXPECT_EQ(status(3), E);
        EXPECT_EQ(psx_get_cycle_count() - t0, c.cycles);
        // Must be an ASSERT: the entry is dereferenced below without a null check.
        ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
        const PsxHleRingEntry* e = psx_hle_ring_entry(seq);
        EXPECT_EQ(e->vector, 0xB0u);
        EXPECT_EQ(e->function, c.f);
        EXPECT_EQ(e->result, c.result);
        EXPECT_EQ(e->mode, PSX_HLE_MODE_EMULATED);
    }
}

// Block 3 is never written here. SetUp clears RAM, so its status word is zero and that counts as
// free; the search has to stop there and not go on to block 4. The result is the descriptor base
// with the index, 0xF1000000 | 3.
TEST_F(BiosHleEvents, OpenEventTakesTheFirstFreeBlock) {
    make_table(6);
    for (uint32_t i = 0; i < 3; ++i) set_block(i, 1, D, 1, 1, 1);
    set_block(4, 1, F, 1, 1, 1);  // also free, but later
    const uint64_t t0 = psx_get_cycle_count();
    EXPECT_EQ(call(0xB0, 8, 0xF0000011u, 0x0100, PSX_EVENT_MODE_CALL, 0x80012340u), 1);
    EXPECT_EQ(cpu.gpr[2], 0xF1000003u);
    // Fits the rate of the full-table test, 6 cycles for each block looked at plus 40: blocks 0 to
    // 3 give 6 * 4 + 40 = 64.
    EXPECT_EQ(psx_get_cycle_count() - t0, 64u);
    EXPECT_EQ(field(3, PSX_EVCB_CLASS), 0xF0000011u);
    EXPECT_EQ(field(3, PSX_EVCB_SPEC), 0x0100u);
    EXPECT_EQ(field(3, PSX_EVCB_MODE), PSX_EVENT_MODE_CALL);
    EXPECT_EQ(field(3, PSX_EVCB_HANDLER), 0x80012340u);
    EXPECT_EQ(status(3), D) << "opened disabled";
    EXPECT_EQ(status(4), F);
}

TEST_F(BiosHleEvents, OpenEventOnAFullTableFails) {
    make_table(5);
    for (uint32_t i = 0; i < 5; ++i) set_block(i, 1, E, 1, 1, 1);
    const uint64_t t0 = psx_get_cycle_count();
    // The arguments are 2 while the blocks hold class 1, so a block overwritten in spite of the
    // failure shows up in the last loop.
    EXPECT_EQ(call(0xB0, 8, 2, 2, 2, 2), 1);
    EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFFu);
    // All five blocks are searched before the call gives up: 30 + 40 = 70 cycles.
    EXPECT_EQ(psx_get_cycle_count() - t0, 6u * 5 + 40);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(field(i, PSX_EVCB_CLASS), 1u);
}

// A block takes part when its class, its spec and the enabled state all fit. Blocks 1 to 3 each
// miss exactly one of these, so a dropped comparison changes one known status or adds a handler
// call.
TEST_F(BiosHleEvents, DeliverEventMarksAndCallsMatchingEnabledBlocks) {
    const uint32_t cls = 0xF0000003u, spec = 0x0004;
    make_table(6);
    set_block(0, cls, E, spec, PSX_EVENT_MODE_MARK, 0);            // marked occurred
    set_block(1, cls, D, spec, PSX_EVENT_MODE_MARK, 0);            // disabled: untouched
    set_block(2, cls, E, 0x0008, PSX_EVENT_MODE_MARK, 0);          // other spec
    set_block(3, 0xF0000004u, E, spec, PSX_EVENT_MODE_MARK, 0);    // other class
    set_block(4, cls, E, spec, PSX_EVENT_MODE_CALL, 0x80020000u);  // handler runs
    set_block(5, cls, E, spec, PSX_EVENT_MODE_CALL, 0);            // no handler
    // SetUp leaves the phase at 0. Starting from 1 tells a restored phase apart from one that was
    // just reset, and from the 3 seen inside the handler.
    g_exec_phase = 1;
    const uint64_t t0 = psx_get_cycle_count();
    const uint64_t seq = psx_hle_ring_seq();
    EXPECT_EQ(call(0xB0, 7, cls, spec), 1);
    EXPECT_EQ(cpu.gpr[2], 0u);
    // The charge covers the whole table, matching or not: 12 * 6 + 36 = 108. The fixture's handler
    // adds no cycles of its own.
    EXPECT_EQ(psx_get_cycle_count() - t0, 12u * 6 + 36);
    EXPECT_EQ(status(0), O);
    EXPECT_EQ(status(1), D);
    EXPECT_EQ(status(2), E);
    EXPECT_EQ(status(3), E);
    EXPECT_EQ(status(4), E) << "a called handler does not mark the block";
    EXPECT_EQ(status(5), E);

    ASSERT_EQ(handler_calls().size(), 1u);
    EXPECT_EQ(handler_calls()[0].pc, 0x80020000u);
    EXPECT_EQ(handler_calls()[0].ret, kEventReturn);
    // The return address is handed over twice, as the argument of the synchronous call and in ra,
    // and both must agree.
    EXPECT_EQ(handler_calls()[0].ra, kEventReturn);
    EXPECT_EQ(handler_calls()[0].phase, 3);
    // The fixture's handler overwrites ra with 0xDEAD0000, so this value can only come back by
    // being saved around the call.
    EXPECT_EQ(cpu.gpr[31], 0x80050000u) << "ra restored after the handler";
    EXPECT_EQ(g_exec_phase, 1) << "phase restored after the handler";
    const PsxHleRingEntry* e = psx_hle_ring_entry(seq);
    ASSERT_NE(e, nullptr);
    // The handler also overwrites a0, so an entry filled from the registers after delivery would
    // show 0xDEAD0004 here.
    EXPECT_EQ(e->a0, cls) << "the ring keeps the arguments of the call";
    EXPECT_EQ(e->a1, spec);
}

// Configuring against an image without an event return address leaves the call tier off. The
// address is therefore present during configuration and removed afterwards, to reach the check
// made at delivery. The call still counts as emulated; just the handler is left out. TearDown puts
// the saved image back.
TEST_F(BiosHleEvents, DeliverEventWithoutAnEventReturnAddressCallsNoHandler) {
    ASSERT_EQ(psx_bios_activate(&kOpenBackend), 1);
    psx_bios_image.event_return_pc = kEventReturn;  // the tier is on...
    psx_bios_hle_configure(1, 0);
    psx_bios_image.event_return_pc = 0;             // ...but the image has no return address
    make_table(1);
    set_block(0, 1, E, 2, PSX_EVENT_MODE_CALL, 0x80020000u);
    EXPECT_EQ(call(0xB0, 7, 1, 2), 1);
    EXPECT_TRUE(handler_calls().empty());
}

// A block is 28 bytes, so 27 holds none, and 0x1C01C is 4,097 blocks, one more than is served. A
// call that is left to the BIOS must have no effect on the block, the result register or the
// clock, since the translated routine then does the whole job itself.
TEST_F(BiosHleEvents, MalformedKernelStateIsLeftToTheBios) {
    struct Case {
        const char* what;
        uint32_t table, size;
        uint32_t f;
        bool tier_on;
    } cases[] = {
        {"tier off", kTable, 4 * PSX_EVCB_SIZE, 0xC, false},
        {"no table", 0, 4 * PSX_EVCB_SIZE, 0xC, true},
        {"size below one block", kTable, 27, 0xC, true},
        {"size too large", kTable, 0x1C01C, 0xC, true},
        {"WaitEvent", kTable, 4 * PSX_EVCB_SIZE, 0xA, true},
        {"other B0 function", kTable, 4 * PSX_EVCB_SIZE, 0x3F, true},
    };
    uint32_t tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each row, because the first one turns the tier off.
        psx_bios_hle_configure(c.tier_on ? 1 : 0, 1);
        cpu.write_word(0xA0000120u, c.table);
        cpu.write_word(0xA0000124u, c.size);
        // Goes to kTable even in the row whose table pointer is 0, so the status check below still
        // reads a known block.
        set_block(0, 1, D, 1, 1, 1);
        // A marker in the result register, which would be lost if the emulation stored a result
        // before it declined.
        cpu.gpr[2] = 0x5555;
        const uint64_t t0 = psx_get_cycle_count();
        const uint64_t seq = psx_hle_ring_seq();
        EXPECT_EQ(call(0xB0, c.f, PSX_EVENT_DESCRIPTOR | 0, 0, 0, ++tag), 0);
        EXPECT_EQ(status(0), D);
        EXPECT_EQ(cpu.gpr[2], 0x5555u);
        EXPECT_EQ(psx_get_cycle_count(), t0);
        ASSERT_EQ(psx_hle_ring_seq(), seq + 1) << "still recorded";
        EXPECT_EQ(psx_hle_ring_entry(seq)->mode, PSX_HLE_MODE_BIOS);
        EXPECT_EQ(psx_hle_ring_entry(seq)->result, 0u);
    }
}

// Index 4 is the first one outside a table of four. The block there is occurred because
// CloseEvent, TestEvent and EnableEvent would each turn that into another status if the bound were
// off by one.
TEST_F(BiosHleEvents, DescriptorsPastTheTableAreLeftToTheBios) {
    uint32_t tag = 0;
    for (const uint32_t f : {9u, 0xBu, 0xCu, 0xDu}) {
        SCOPED_TRACE(f);
        make_table(4);
        set_block(4, 1, O, 1, 1, 1);  // the word after the table, as if it were a block
        cpu.gpr[2] = 0x5555;
        const uint64_t t0 = psx_get_cycle_count();
        const uint64_t seq = psx_hle_ring_seq();
        EXPECT_EQ(call(0xB0, f, PSX_EVENT_DESCRIPTOR | 4, 0, 0, ++tag), 0);
        EXPECT_EQ(status(4), O) << "memory past the table untouched";
        EXPECT_EQ(cpu.gpr[2], 0x5555u);
        EXPECT_EQ(psx_get_cycle_count(), t0);
        ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
        EXPECT_EQ(psx_hle_ring_entry(seq)->mode, PSX_HLE_MODE_BIOS);
    }
}

// The size is divided by 28 and the rest dropped: 0x1C01B is 114,715 = 4,096 * 28 + 27. One byte
// more makes 4,097 blocks and is refused in the table of malformed states above, so the two tests
// pin the limit from both sides.
TEST_F(BiosHleEvents, LargestTableSizeIsServed) {
    cpu.write_word(0xA0000120u, kTable);
    cpu.write_word(0xA0000124u, 0x1C01B);  // 4,096 blocks and 27 bytes
    set_block(4095, 1, D, 1, 1, 1);
    EXPECT_EQ(call(0xB0, 0xC, PSX_EVENT_DESCRIPTOR | 4095), 1);
    EXPECT_EQ(status(4095), E);
}

}  // namespace
