// Kernel check: lazy verification of the RAM kernel copy against its ROM source, verdict
// resets by stores and range writes, the switch, the table limit, and the dispatcher's use of
// it (a changed kernel function is never run from its translation).
#include <string>
#include <vector>

#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "tests/core/guard_fixture.h"

using namespace guard_test;

namespace {

using KernelCheck = GuardTest;

TEST_F(KernelCheck, UnchangedBodyIsVerifiedOnceThenAnsweredFromItsVerdict) {
    copy_kernel_to_ram();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
    PsxKernelBlessStats s = stats();
    EXPECT_EQ(s.verifies, 1u);
    EXPECT_EQ(s.verified, 1u);
    // Every dispatch answered with 1 counts as a native hit, including the first one that had to
    // compare; verifies counts comparisons only.
    EXPECT_EQ(s.native_hits, 1u);

    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
    s = stats();
    EXPECT_EQ(s.verifies, 1u) << "the second dispatch must not compare again";
    EXPECT_EQ(s.native_hits, 2u);
    EXPECT_EQ(s.rows, kRowCount);
}

TEST_F(KernelCheck, KeysThatAreNoRowOrOutsideTheWindowAreRefused) {
    copy_kernel_to_ram();
    // In turn: inside a body but not the pc of a row, just below the window, the window's
    // exclusive end, the ROM address that 0x540 was copied from, and zero. All are refused before
    // any bytes are compared.
    for (uint32_t key : {0x544u, 0x4FCu, 0x2500u, 0x1FC10040u, 0u})
        EXPECT_EQ(psx_kernel_bless_dispatchable(key), 0) << std::hex << key;
    EXPECT_EQ(stats().verifies, 0u);
}

TEST_F(KernelCheck, OneChangedByteRefusesTheBodyAndOnlyThatBody) {
    copy_kernel_to_ram();
    // Offset 0x655 lies in the body [0x600, 0x700), which the rows 0x600 and 0x610 share. Flipping
    // one bit makes the byte differ from ROM whatever its value is.
    psx_write_byte(0x80000655u, uint8_t(ram(0x655) ^ 0x01));
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x610), 0) << "a resume point of the same body";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x800), 1);
    const PsxKernelBlessStats s = stats();
    // Verdicts belong to rows, not bodies: 0x600 and 0x610 each compare the shared body and each
    // hold a mismatch. With 0x540 and 0x800 that makes four comparisons, and asking for 0x600
    // again adds none.
    EXPECT_EQ(s.mismatched, 2u);
    EXPECT_EQ(s.verified, 2u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0) << "a mismatch verdict sticks";
    EXPECT_EQ(stats().verifies, 4u);
}

TEST_F(KernelCheck, StoreIntoAVerifiedBodyResetsItsVerdict) {
    copy_kernel_to_ram();
    ASSERT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
    ASSERT_EQ(psx_kernel_bless_dispatchable(0x800), 1);
    const uint8_t original = ram(0x5A0);

    // The body of 0x540 runs up to 0x600 and holds this byte; that of 0x800 does not, so its
    // verdict still answers without a new comparison.
    psx_write_byte(0x800005A0u, uint8_t(original + 1));
    EXPECT_EQ(stats().invalidations, 1u) << "only the body holding the byte";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 0);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x800), 1);

    // Writing the original byte back resets the mismatch, and the next check compares again.
    psx_write_byte(0x800005A0u, original);
    EXPECT_EQ(stats().invalidations, 2u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
    // One comparison each for 0x540 and 0x800, then 0x540 again after the change and again after
    // the byte is put back.
    EXPECT_EQ(stats().verifies, 4u);
}

TEST_F(KernelCheck, StoresOutsideEveryBodyKeepTheVerdicts) {
    copy_kernel_to_ram();
    ASSERT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
    // Body ends are exclusive: 0x700 is the first byte after the body of 0x600, and the next body
    // starts at 0x800.
    psx_write_word(0x80000700u, 0x12345678u);  // in the window, between bodies
    psx_write_word(0x80003000u, 0x12345678u);  // outside the window
    EXPECT_EQ(stats().invalidations, 0u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
}

TEST_F(KernelCheck, RangeWritesOverlappingTheWindowResetEveryVerdict) {
    // Ranges are half-open, so one that only touches an edge of the window resets nothing, while
    // its last byte, 0x24FF, resets everything. In the saturating case 0x2000 + 0xFFFFFFFF would
    // wrap to 0x1FFF in 32 bits and put the end before the start. The marked code at 0x1000 lies
    // in no body, yet being inside the window is enough.
    struct Case {
        const char* what;
        bool dma;  // through the executable-range marker instead of the restore note
        uint32_t off, len;
        uint64_t resets;
    } cases[] = {
        {"restore over the window", false, 0, 0x200000, 3},
        {"restore ending at the window start", false, 0, kKernelLo, 0},
        {"restore starting at the window end", false, kKernelHi, 0x100, 0},
        {"restore of the last window byte", false, kKernelHi - 1, 1, 3},
        {"restore of length 0", false, 0x600, 0, 0},
        {"end saturates", false, 0x2000, 0xFFFFFFFFu, 3},
        {"code marked inside", true, 0x1000, 4, 3},
        {"code marked elsewhere", true, 0x40000, 0x1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the verdicts of the previous case. The copy after it also repairs byte 0x855,
        // which that case changed, so each case starts from a clean kernel.
        use_kernel(kernel_image(), kRows, kRowCount);
        copy_kernel_to_ram();
        ASSERT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
        ASSERT_EQ(psx_kernel_bless_dispatchable(0x600), 1);
        // Changed before 0x800 is first checked, so that a mismatch verdict is among those to be
        // reset. Row 0x610 is never asked and holds none, hence three and not four.
        psx_write_byte(0x80000855u, uint8_t(ram(0x855) + 1));
        ASSERT_EQ(psx_kernel_bless_dispatchable(0x800), 0);  // three verdicts set: 1, 1, 2
        // The counter runs on across the cases, so each one is measured against its own starting
        // value.
        const uint64_t before = stats().invalidations;
        if (c.dma)
            dirty_ram_mark_executable_range(c.off, c.len);
        else
            psx_kernel_bless_note_range(c.off, c.len);
        EXPECT_EQ(stats().invalidations - before, c.resets);
        const PsxKernelBlessStats s = stats();
        EXPECT_EQ(s.verified + s.mismatched, c.resets ? 0u : 3u);
    }
}

TEST_F(KernelCheck, RestoreInvalidationResetsVerdictsWithoutCounting) {
    copy_kernel_to_ram();
    ASSERT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
    // Unlike the range note, this path leaves the invalidation counter alone; that the verdict was
    // dropped shows only in the second comparison.
    overlay_watch_invalidate_after_ram_restore();
    const PsxKernelBlessStats s = stats();
    EXPECT_EQ(s.verified, 0u);
    EXPECT_EQ(s.invalidations, 0u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
    EXPECT_EQ(stats().verifies, 2u);
}

TEST_F(KernelCheck, ConditionsThatTurnTheCheckOff) {
    // use_kernel stores only a pointer to the rows, so they must outlive the check. Row i covers
    // the 4 bytes at 0x500 + 4 * i, which makes 0x540 the pc of row 16 and lets the long tables
    // answer the same key as kRows.
    static std::vector<PsxKernelBodyRow> big;
    if (big.empty())
        for (uint32_t i = 0; i < PSX_KBLESS_MAX_ROWS + 1; ++i) big.push_back({0x500 + 4 * i, 0x500 + 4 * i, 0x504 + 4 * i});
    struct Case {
        const char* what;
        const char* env;  // PSX_KERNEL_BLESS, null for unset
        PsxBiosImage image;
        const PsxKernelBodyRow* rows;
        uint32_t count;
        uint32_t key;
        int want;
    } cases[] = {
        {"switch unset", nullptr, kernel_image(), kRows, kRowCount, 0x540, 1},
        {"switch empty", "", kernel_image(), kRows, kRowCount, 0x540, 1},
        {"switch 1", "1", kernel_image(), kRows, kRowCount, 0x540, 1},
        {"switch 0", "0", kernel_image(), kRows, kRowCount, 0x540, 0},
        {"switch 0ff", "0ff", kernel_image(), kRows, kRowCount, 0x540, 0},
        {"4,096 rows", nullptr, kernel_image(), big.data(), PSX_KBLESS_MAX_ROWS, 0x540, 1},
        {"4,097 rows", nullptr, kernel_image(), big.data(), PSX_KBLESS_MAX_ROWS + 1, 0x540, 0},
        {"empty window", nullptr, kernel_image(0x500, 0x500), kRows, kRowCount, 0x540, 0},
        {"inverted window", nullptr, kernel_image(0x2500, 0x500), kRows, kRowCount, 0x540, 0},
        {"no table", nullptr, kernel_image(), nullptr, 0, 0x540, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be set before use_kernel: the settings are dropped there and read once, at the
        // first dispatch after it.
        ScopedEnv env("PSX_KERNEL_BLESS", c.env);
        use_kernel(c.image, c.rows, c.count);
        // Copies with the fixture's constants, not the case's window, so RAM matches ROM in every
        // case and a refusal can only come from the setting under test.
        copy_kernel_to_ram();
        EXPECT_EQ(psx_kernel_bless_dispatchable(c.key), c.want);
    }
}

// A table swapped for a longer one after the check read its settings (an activation without
// a new bring-up) must never index past the verdicts.
TEST_F(KernelCheck, LongerTableSwappedInLaterIsRefused) {
    // Rows are one byte apart here so that the last one stays inside the window: row 4,103 has pc
    // 0x500 + 0x1007 = 0x1507. Four-byte steps would take it past 0x2500, where the window test
    // would refuse it first.
    static std::vector<PsxKernelBodyRow> big;
    if (big.empty())
        for (uint32_t i = 0; i < PSX_KBLESS_MAX_ROWS + 8; ++i) big.push_back({0x500 + i, 0x500 + i, 0x501 + i});
    copy_kernel_to_ram();
    ASSERT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
    // Assigned directly because use_kernel would also reset the check, and the settings must stay
    // those read for the four-row table.
    psx_bios_kernel_bodies = big.data();
    psx_bios_kernel_body_count = uint32_t(big.size());
    EXPECT_EQ(psx_kernel_bless_dispatchable(big.back().pc), 0);  // row 4,103, inside the window
    psx_write_word(0x80000540u, 0);  // the store hook must not scan past the verdicts either
    EXPECT_EQ(stats().invalidations, 0u);
}

TEST_F(KernelCheck, RowsWhoseBodyHasNoRomSourceAreRefused) {
    static const PsxKernelBodyRow rows[] = {
        {0x540, 0x4F0, 0x600},   // starts below the window
        {0x600, 0x600, 0x2600},  // ends above it
        {0x700, 0x700, 0x700},   // empty body
        {0x800, 0x900, 0x800},   // inverted body
    };
    copy_kernel_to_ram();
    use_kernel(kernel_image(), rows, 4);
    for (const PsxKernelBodyRow& r : rows) EXPECT_EQ(psx_kernel_bless_dispatchable(r.pc), 0) << std::hex << r.pc;
    // A body that cannot be mapped to ROM gets a mismatch verdict like one with changed bytes,
    // rather than being turned away like an unknown key.
    EXPECT_EQ(stats().mismatched, 4u);
}

TEST_F(KernelCheck, SettingsAreReadAgainAfterBringUp) {
    copy_kernel_to_ram();
    {
        ScopedEnv env("PSX_KERNEL_BLESS", "0");
        // This first dispatch reads the switch. The variable is restored at the end of the block,
        // but the value read stays in force until load_rom brings memory up again.
        EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 0);
    }
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 0) << "read once until the next bring-up";
    load_rom();
    copy_kernel_to_ram();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
}

using KernelCheckDeathTest = GuardTest;

TEST_F(KernelCheckDeathTest, WindowPastTheEndOfTheRomIsFatal) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork; the default is put back at the end for later tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The window is 0x8000 bytes long, and 0x7C000 + 0x8000 = 0x84000 lies past the ROM's end at
    // 0x80000. use_kernel accepts the image; the process exits at the first dispatch, when the
    // window is checked.
    use_kernel(kernel_image(0x500, 0x8500, 0x7C000), kRows, kRowCount);
    EXPECT_EXIT(psx_kernel_bless_dispatchable(0x540), ::testing::ExitedWithCode(1),
                "FATAL: psx_bios_image kbless window \\[0x7C000,\\+0x8000\\) exceeds the 524288-byte ROM");
    GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace

// ---- Through the dispatcher ------------------------------------------------------------

namespace {

// Log of the functions run, shared by the plain functions below, which have no access to the
// fixture. It outlives each test, so SetUp has to clear it.
std::vector<std::string>& ran() {
    static std::vector<std::string> r;
    return r;
}

// Translated kernel function at RAM 0x540: sets v0 = 0x11 as the ROM code does.
void fx_kernel_540(CPUState* cpu) {
    // Holds back cycle accounting while the body runs. The matching decrement below flushes the
    // batch only when it brings the count to 0, so a nested call leaves the flush to the outermost
    // one.
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
    ran().push_back("translated");
    cpu->gpr[2] = 0x11;
    // Hands the return address to the dispatcher, which goes on there; this is what leads to
    // fx_return.
    cpu->pc = cpu->gpr[31];
    if (g_psx_cyc_bb_defer > 0 && --g_psx_cyc_bb_defer == 0)
        psx_cyc_batch_flush();
}

// Return point at RAM 0x4000: ends the run.
void fx_return(CPUState* cpu) {
    // A pc of 0 tells the dispatcher that there is nothing more to run.
    cpu->pc = 0;
    ran().push_back("returned");
}

}  // namespace

// Keys are RAM addresses without segment bits: a call to 0x80000540 and a return to 0x80004000
// find these two rows.
static const PsxBiosDispatchRow dispatch_table[] = {
    {0x00000540u, 0, fx_kernel_540},
    {0x00004000u, 0, fx_return},
};
// The last two values are the kernel window and have to agree with kKernelLo and kKernelHi of the
// fixture.
static constexpr PsxBiosDispatchConsts dispatch_consts = {
    0x30000u, 0x2B000u, 0x1FC18000u, 0x1FC10000u, 0x8000u, 0x500u, 0x2500u,
};
#include "runtime/core/bios_dispatch_impl.h"
// Generates the GuardFixture_psx_dispatch that run_kernel_call enters.
PSX_BIOS_DISPATCH_WRAPPERS(GuardFixture)

namespace {

class KernelDispatch : public GuardTest {
protected:
    CPUState cpu{};

    void SetUp() override {
        // Runs first because it resets the core modules, which the register pointers and the
        // kernel copy set up below must come after.
        GuardTest::SetUp();
        ran().clear();
        psx_cycles_reset_for_boot();
        interrupts_init();
        psx_cpu_state_setup(&cpu);
        memory_set_sr_ptr(&cpu.cop0[12]);
        psx_irq_set_cause_ptr(&cpu.cop0[13]);
        cpu.cop0[12] = 0;
        cpu.gpr[29] = 0x801FFF00u;
        g_psx_dispatch_depth = 0;
        g_psx_call_bail = 0;
        copy_kernel_to_ram();
    }
    void TearDown() override {
        // The pointers lead into this fixture's cpu, which is destroyed after the test, so they
        // are withdrawn first.
        memory_set_sr_ptr(nullptr);
        psx_irq_set_cause_ptr(nullptr);
        GuardTest::TearDown();
    }

    void run_kernel_call() {
        // Cleared so that a value left by the previous call cannot pass for the result of this
        // one.
        cpu.gpr[2] = 0;
        cpu.gpr[31] = 0x80004000u;
        GuardFixture_psx_dispatch(&cpu, 0x80000540u);
    }
};

// The kernel copy holds the function at 0x540 as the ROM has it (v0 = 0x11); the guest then
// patches the immediate of its first instruction through a bus store.
TEST_F(KernelDispatch, ChangedKernelCodeRunsInTheInterpreterNotFromItsTranslation) {
    run_kernel_call();
    EXPECT_EQ(ran(), (std::vector<std::string>{"translated", "returned"}));
    EXPECT_EQ(cpu.gpr[2], 0x11u);

    ran().clear();
    // The bus is little-endian, so this is the low byte of the immediate: 0x24020011 becomes
    // 0x24020077. The store also resets the verdict gained by the first run, and the next dispatch
    // compares again and finds the difference.
    psx_write_byte(0x80000540u, 0x77);  // addiu v0, zero, 0x77
    run_kernel_call();
    EXPECT_EQ(ran(), (std::vector<std::string>{"returned"})) << "the translation must not run";
    EXPECT_EQ(cpu.gpr[2], 0x77u) << "the interpreter ran the changed code";
}

}  // namespace
