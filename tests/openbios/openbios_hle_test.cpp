// The B0 event services emulated natively against the open BIOS's own: the self-test program
// booted with the emulation off and on must see the same answers and leave the kernel's event
// blocks as the BIOS itself would.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "guest/openbios/abi.h"
#include "guest/openbios/tests/selftest.h"
#include "tests/openbios/openbios_machine.h"

extern "C" {
extern const PsxBiosBackend OpenBIOS_psx_bios_backend;
extern const PsxBiosBackend SCPH1001_psx_bios_backend;
}

namespace {

using openbios_test::BiosRun;

// Results that depend on how many cycles the program's loops took (the emulated calls charge
// their own cycle counts, not those of the BIOS code they replace).
const std::set<int> kTimed = {OBT_RCNT_HITS, OBT_VBLANKS, OBT_TIMER_VALUE, OBT_CHAIN_FIRST, OBT_CHAIN_SECOND,
                              OBT_HOOK};

PsxBiosHleRequest request_for(const PsxBiosImage& img) {
    PsxBiosHleRequest r{};
    r.kernel_call_requested = 1;
    r.keep_intro = 1;
    r.has_event_anchor = img.event_return_pc != 0;
    r.has_shell_anchor = img.shell_ram_base != 0;
    r.boot_skip_allowed = 1;
    return r;
}

class OpenBiosHle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        exe_ = new std::string(openbios_test::read_file(OB_SELFTEST_EXE));
        rom_ = new std::string(OB_STANDIN_ROM);
    }
    static void TearDownTestSuite() {
        psx_bios_hle_configure(0, 0);
        delete exe_;
        delete rom_;
    }
    static inline std::string* exe_ = nullptr;
    static inline std::string* rom_ = nullptr;
};

TEST_F(OpenBiosHle, TheBuiltInImageHasNoEventAnchorSoTheTierStaysOff) {
    const PsxBiosHleRequest req = request_for(*OpenBIOS_psx_bios_backend.image);
    PsxBiosHlePlan plan{};
    psx_bios_hle_plan(&plan, &req);
    EXPECT_EQ(plan.kernel_call_on, 0u);
    EXPECT_EQ(plan.kernel_call_unavailable, 1u);

    const BiosRun off = openbios_test::boot(openbios_test::kOpenRom, &OpenBIOS_psx_bios_backend, *exe_, 0);
    const uint64_t seq = psx_hle_ring_seq();
    // Configured as asked; the image itself keeps the tier off.
    const BiosRun on = openbios_test::boot(openbios_test::kOpenRom, &OpenBIOS_psx_bios_backend, *exe_, 1);
    ASSERT_TRUE(off.ok && on.ok) << off.why << on.why;
    EXPECT_EQ(psx_bios_hle_enabled(), 0);
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
    EXPECT_EQ(psx_hle_ring_seq(), seq) << "no call was offered to the emulation";
    EXPECT_EQ(on.cycles, off.cycles);
    EXPECT_TRUE(on.ram == off.ram);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(on.gpr[i], off.gpr[i]) << "r" << i;
}

TEST_F(OpenBiosHle, EmulatedEventCallsMatchTheBiosOwn) {
    const PsxBiosImage& img = *SCPH1001_psx_bios_backend.image;
    ASSERT_NE(img.event_return_pc, 0u);
    const PsxBiosHleRequest req = request_for(img);
    PsxBiosHlePlan plan{};
    psx_bios_hle_plan(&plan, &req);
    ASSERT_EQ(plan.kernel_call_on, 1u);

    EXPECT_EQ(img.event_return_pc, openbios_test::symbol("ob_event_return")) << "where the kernel's handlers return";

    const BiosRun off = openbios_test::boot(*rom_, &SCPH1001_psx_bios_backend, *exe_, 0);
    const uint64_t seq = psx_hle_ring_seq();
    const BiosRun on = openbios_test::boot(*rom_, &SCPH1001_psx_bios_backend, *exe_, int(plan.kernel_call_on));
    ASSERT_TRUE(off.ok && on.ok) << off.why << on.why;
    EXPECT_EQ(psx_bios_hle_enabled(), 1);

    // Every emulated function was used, each through the emulation.
    std::set<uint32_t> emulated;
    for (uint64_t s = seq; s < psx_hle_ring_seq(); ++s) {
        const PsxHleRingEntry* e = psx_hle_ring_entry(s);
        if (e && e->vector == 0xB0 && e->mode == PSX_HLE_MODE_EMULATED) emulated.insert(e->function);
    }
    EXPECT_EQ(emulated, (std::set<uint32_t>{7, 8, 9, 0xB, 0xC}));

    for (int i = 0; i < OBT_COUNT; ++i) {
        if (kTimed.count(i)) continue;
        EXPECT_EQ(on.result(i), off.result(i)) << "result " << i;
    }
    EXPECT_EQ(on.result(OBT_DONE), OBT_DONE_MAGIC);
    EXPECT_EQ(on.result(OBT_HANDLER_CALLS), 2u) << "handlers run through the event-return address";

    EXPECT_EQ(on.hi, off.hi);
    EXPECT_EQ(on.lo, off.lo);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(on.gpr[i], off.gpr[i]) << "r" << i;

    // The kernel's event blocks end exactly as the BIOS's own calls leave them.
    const uint32_t table = off.word(OB_EVCB_PTR) & 0x1FFFFFu, table_size = off.word(OB_EVCB_SIZE_PTR);
    ASSERT_EQ(on.word(OB_EVCB_PTR) & 0x1FFFFFu, table);
    EXPECT_EQ(on.ram.compare(table, table_size, off.ram, table, table_size), 0);

    // Elsewhere RAM differs only where the timing shows: contexts saved by interrupts and the
    // exception stack, the frames the BIOS's own functions left below the program's stack, and the timed counts.
    const uint32_t tcbs = off.word(OB_TCB_PTR) & 0x1FFFFFu, tcbs_end = tcbs + off.word(OB_TCB_SIZE_PTR);
    const uint32_t stack_top = 0x1EFF00u, stack_frames = stack_top - 0x100u;
    const uint32_t exc_stack = openbios_test::symbol("ob_exc_stack") & 0x1FFFFFu, exc_stack_end = exc_stack + 0x1000u;
    ASSERT_NE(exc_stack, 0u);
    auto timed_count = [&](const BiosRun& r, uint32_t v) {
        for (const int i : kTimed)
            if (r.result(i) == v) return true;
        return false;
    };
    int unexplained = 0;
    for (uint32_t a = 0; a < 0x200000u && unexplained < 10; a += 4) {
        if (off.word(a) == on.word(a)) continue;
        if ((a >= tcbs && a < tcbs_end) || (a >= exc_stack && a < exc_stack_end) ||
            (a >= stack_frames && a < stack_top))
            continue;
        if (a >= openbios_test::kResults && a < openbios_test::kResults + 4u * OBT_COUNT &&
            kTimed.count(int((a - openbios_test::kResults) / 4)))
            continue;
        if (timed_count(off, off.word(a)) && timed_count(on, on.word(a))) continue;
        ++unexplained;
        ADD_FAILURE() << std::hex << "RAM word 0x" << a << ": 0x" << off.word(a) << " without, 0x" << on.word(a)
                      << " with the emulation";
    }
}

}  // namespace
