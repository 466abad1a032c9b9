// BIOS high-level emulation: the plan, configuration against the active image, the shell
// skip, and the call ring.
#include <string>

#include "tests/core/bios_hle_fixture.h"

using namespace hle_test;

namespace {

// Asking for the call tier also asks for the shell skip, unless the intro is kept; fast boot asks
// for the skip in either case. A missing anchor turns its part off and reports it as unavailable,
// while a missing entry address turns the skip off without a report. The parts are decided
// separately: without an event anchor the call tier is off, yet the skip still works.
TEST(BiosHlePlan, Decisions) {
    struct Case {
        const char* what;
        PsxBiosHleRequest req;  // call, keep_intro, fast_boot, event anchor, shell anchor, entry
        PsxBiosHlePlan want;    // call on, skip on, call unavailable, skip unavailable
    } cases[] = {
        {"nothing asked", {0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
        {"retail image, bios_hle", {1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},
        {"open image, bios_hle", {1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},
        {"keep the intro", {1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},
        {"keep the intro but fast boot", {1, 1, 1, 1, 1, 1}, {1, 1, 0, 0}},
        {"fast boot alone", {0, 0, 1, 0, 1, 1}, {0, 1, 0, 0}},
        {"fast boot, no shell anchor", {0, 0, 1, 1, 0, 1}, {0, 0, 0, 1}},
        {"no entry address", {1, 0, 1, 1, 1, 0}, {1, 0, 0, 0}},
        {"no entry address, no anchors", {1, 0, 1, 0, 0, 0}, {0, 0, 1, 0}},
        {"keep_intro alone asks nothing", {0, 1, 0, 1, 1, 1}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with 9, a value no plan holds, so a field the function fails to write is noticed.
        PsxBiosHlePlan out{9, 9, 9, 9};
        const PsxBiosHlePlan got = psx_bios_hle_plan(&out, &c.req);
        // The plan comes back both by value and through the pointer, and both copies are compared
        // byte for byte. On a mismatch the four digits printed are the fields in the order of the
        // table.
        EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0)
            << got.kernel_call_on << got.boot_skip_on << got.kernel_call_unavailable << got.boot_skip_unavailable;
        EXPECT_EQ(std::memcmp(&out, &c.want, sizeof out), 0);
    }
    // Null for both pointers must give the empty plan, with nothing switched on and nothing
    // reported.
    const PsxBiosHlePlan none = psx_bios_hle_plan(nullptr, nullptr);
    EXPECT_EQ(none.kernel_call_on | none.boot_skip_on | none.kernel_call_unavailable | none.boot_skip_unavailable, 0u);
}

using BiosHle = HleTest;

// The hook is present when at least one of the two parts is on, while the backend name depends on
// the call tier alone. That is why the open image with just the skip has a hook but still carries
// the LLE name.
TEST_F(BiosHle, ConfigurationFollowsTheActiveImage) {
    struct Case {
        const PsxBiosBackend* backend;
        int call, skip;
        int call_on, skip_on;
        bool hook;
        const char* name;
    } cases[] = {
        {&kRetailBackend, 1, 1, 1, 1, true, "HLE (LLE fallback)"},
        {&kRetailBackend, 1, 0, 1, 0, true, "HLE (LLE fallback)"},
        {&kRetailBackend, 0, 1, 0, 1, true, "LLE (recompiled BIOS)"},
        {&kRetailBackend, 0, 0, 0, 0, false, "LLE (recompiled BIOS)"},
        {&kOpenBackend, 1, 0, 0, 0, false, "LLE (recompiled BIOS)"},
        {&kOpenBackend, 1, 1, 0, 1, true, "LLE (recompiled BIOS)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.backend->image->label) + " " + std::to_string(c.call) + std::to_string(c.skip));
        // Each row activates its image again, which drops the hook left by the row before;
        // configuration then starts from the off state.
        ASSERT_EQ(psx_bios_activate(c.backend), 1);
        EXPECT_EQ(g_psx_bios_hle_hook, nullptr) << "activation turns everything off";
        psx_bios_hle_configure(c.call, c.skip);
        EXPECT_EQ(psx_bios_hle_enabled(), c.call_on);
        EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), c.skip_on);
        EXPECT_EQ(g_psx_bios_hle_hook != nullptr, c.hook);
        EXPECT_STREQ(psx_bios_hle_backend_name(), c.name);
    }
}

TEST_F(BiosHle, ShellIsSkippedOncePerConfiguration) {
    kv_test::fake::set_return("fntrace_is_game_started", 0);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
    // A non-zero start value, so the 0 expected in the result register must have been written by
    // the skip.
    cpu.gpr[2] = 0x1234;
    const uint64_t seq = psx_hle_ring_seq();
    EXPECT_EQ(bios_hle_dispatch(&cpu, kShell), 1);
    EXPECT_EQ(cpu.gpr[2], 0u);
    ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
    const PsxHleRingEntry* e = psx_hle_ring_entry(seq);
    ASSERT_NE(e, nullptr);
    // For a skip the vector field holds the shell's entry address instead of one of the call
    // vectors.
    EXPECT_EQ(e->vector, kShell);
    EXPECT_EQ(e->mode, PSX_HLE_MODE_BOOT_SKIP);

    EXPECT_EQ(bios_hle_dispatch(&cpu, kShell), 0) << "only once";
    psx_bios_hle_configure(1, 1);
    EXPECT_EQ(bios_hle_dispatch(&cpu, kShell), 1) << "again after a new configuration";
}

// The two conditions are tried one at a time: first the skip is on but the game has started, then
// the game has not started but the skip is off. The turbo query must agree with the dispatch in
// both cases.
TEST_F(BiosHle, ShellIsNotSkippedOnceTheGameHasStartedOrWhenOff) {
    kv_test::fake::set_return("fntrace_is_game_started", 1);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 0);
    EXPECT_EQ(bios_hle_dispatch(&cpu, kShell), 0);

    kv_test::fake::set_return("fntrace_is_game_started", 0);
    psx_bios_hle_configure(1, 0);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 0);
    EXPECT_EQ(bios_hle_dispatch(&cpu, kShell), 0);
}

// Four calls are declined but two are recorded: the ROM address and 0x540 are not call vectors, so
// they leave no entry.
TEST_F(BiosHle, OnlyTheVectorsAreRecorded) {
    const uint64_t seq = psx_hle_ring_seq();
    EXPECT_EQ(call(0xA0, 0x44), 0);
    EXPECT_EQ(call(0xC0, 0x07), 0);
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0x1FC00000u), 0);
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0x540u), 0);
    ASSERT_EQ(psx_hle_ring_seq(), seq + 2);
    EXPECT_EQ(psx_hle_ring_entry(seq)->vector, 0xA0u);
    EXPECT_EQ(psx_hle_ring_entry(seq)->function, 0x44u);
    EXPECT_EQ(psx_hle_ring_entry(seq + 1)->vector, 0xC0u);
    EXPECT_EQ(psx_hle_ring_entry(seq + 1)->mode, PSX_HLE_MODE_BIOS);
    EXPECT_EQ(psx_hle_ring_entry(seq + 2), nullptr) << "not written yet";
}

TEST_F(BiosHle, RepeatedCallsFoldIntoOneEntry) {
    const uint64_t seq = psx_hle_ring_seq();
    EXPECT_EQ(call(0xB0, 0x0A, 0xF1000001u), 0);  // WaitEvent: left to the BIOS
    // WaitEvent is left to the BIOS and charges nothing, so the distance between first and last
    // cycle is exactly these 100.
    psx_advance_cycles(100);
    EXPECT_EQ(call(0xB0, 0x0A, 0xF1000001u), 0);
    ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
    // The pointer stays good for the later check of the repeat count, because a fold updates the
    // entry in place and too few calls follow to wrap the ring. The count starts at 1, so two
    // calls read as 2.
    const PsxHleRingEntry* e = psx_hle_ring_entry(seq);
    EXPECT_EQ(e->repeat, 2u);
    EXPECT_EQ(e->last_cycle - e->first_cycle, 100u);
    EXPECT_EQ(e->a0, 0xF1000001u);
    EXPECT_EQ(e->ra, 0x80050000u);

    EXPECT_EQ(call(0xB0, 0x0A, 0xF1000002u), 0);  // other argument: new entry
    EXPECT_EQ(psx_hle_ring_seq(), seq + 2);
    // The match need not be the newest entry. A different call lies in between, and the older
    // entry still takes the repeat.
    EXPECT_EQ(call(0xB0, 0x0A, 0xF1000001u), 0);  // still among the last eight
    EXPECT_EQ(psx_hle_ring_seq(), seq + 2);
    EXPECT_EQ(e->repeat, 3u);
}

TEST_F(BiosHle, EntriesCarryTheCurrentThread) {
    // The thread is found through two pointers: the word at 0x108 leads to the process control
    // block, whose first word is the current thread.
    cpu.write_word(0xA0000108u, 0x80007000u);  // process control block
    cpu.write_word(0xA0007000u, 0x80009000u);  // its current thread
    const uint64_t seq = psx_hle_ring_seq();
    call(0xA0, 0x13);
    EXPECT_EQ(psx_hle_ring_entry(seq)->thread, 0x80009000u);

    cpu.write_word(0xA0000108u, 0x80400000u);  // outside RAM: no thread
    // Same function and arguments as before, yet it gets an entry of its own: the thread is part
    // of what makes two calls equal.
    call(0xA0, 0x13);
    EXPECT_EQ(psx_hle_ring_entry(seq + 1)->thread, 0u);
}

TEST_F(BiosHle, RingKeepsTheLast16384Entries) {
    const uint64_t seq = psx_hle_ring_seq();
    // Each call uses another function number, otherwise the calls would fold and the ring would
    // never fill. One call more than the ring holds puts the last entry in the slot of the first.
    for (uint32_t i = 0; i < PSX_HLE_RING_SIZE + 1; ++i) call(0xA0, 0x100 + i);
    EXPECT_EQ(psx_hle_ring_seq(), seq + PSX_HLE_RING_SIZE + 1);
    EXPECT_EQ(psx_hle_ring_entry(seq), nullptr) << "overwritten";
    const PsxHleRingEntry* oldest = psx_hle_ring_entry(seq + 1);
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->seq, seq + 1);
    // Function numbers start at 0x100, so the second call, now the oldest kept, has 0x101.
    EXPECT_EQ(oldest->function, 0x101u);
}

}  // namespace
