// The code guard with the real open BIOS: once a byte of the kernel's RAM copy changes, the
// changed kernel function runs in the interpreter, never from its translation, until the
// bytes match the ROM again; and the booted program run by the interpreter (everything from
// 64 KiB up counted as changed code) ends exactly as its translation does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/openbios/tests/selftest.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/dirty_ram.h"
#include "tests/openbios/openbios_machine.h"
#include "tests/support/switch_env.h"

extern "C" {
extern const PsxBiosBackend OpenBIOS_psx_bios_backend;
}

namespace {

constexpr uint32_t kText = 0x801F8000u;   // a string for strlen
constexpr uint32_t kReturn = 0x8000FF00u;  // where the call returns; nothing runs there
constexpr uint32_t kStack = 0x801FFF00u;

// strlen (A0 1Bh) through the call vector, from outside any guest code, interrupts masked.
uint32_t kernel_strlen(CPUState* cpu) {
    cpu->cop0[PSX_COP0_SR] &= ~1u;
    cpu->gpr[4] = kText;
    cpu->gpr[9] = 0x1B;
    cpu->gpr[29] = kStack;
    cpu->gpr[31] = kReturn;
    psx_dispatch_call(cpu, 0xA0, kReturn);
    return cpu->gpr[2];
}

TEST(OpenBiosGuard, AChangedKernelFunctionRunsInTheInterpreter) {
    const openbios_test::BiosRun boot =
        openbios_test::boot(openbios_test::kOpenRom, &OpenBIOS_psx_bios_backend, openbios_test::read_file(OB_SELFTEST_EXE));
    ASSERT_TRUE(boot.ok) << boot.why;
    CPUState* cpu = &g_psx_cpu;
    const char text[] = "openbiosX\0";  // counted by twos it ends on the second NUL
    for (uint32_t i = 0; i < sizeof text; ++i) cpu->write_byte(kText + i, uint8_t(text[i]));

    // strlen's loop ends in the delay slot "addiu v0, v0, 1": its immediate's low byte.
    const uint32_t fn = openbios_test::symbol("ob_strlen");
    ASSERT_NE(fn, 0u);
    uint32_t step_at = 0;
    for (uint32_t a = fn; a < fn + 0x40 && !step_at; a += 4)
        if (cpu->read_word(a) == 0x24420001u) step_at = a;
    ASSERT_NE(step_at, 0u) << "strlen's counting step";

    struct Step {
        const char* what;
        uint8_t step;           // the immediate's low byte written before the call
        uint32_t length;        // what strlen answers
        bool interpreted;       // the interpreter ran kernel code for the call
    };
    const Step steps[] = {
        {"the kernel as copied at reset", 1, 9, false},
        {"one byte changed", 2, 10, true},
        {"the same change, called again", 2, 10, true},
        {"the byte put back", 1, 9, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        cpu->write_byte(step_at, s.step);
        PsxKernelBlessStats before{}, after{};
        psx_kernel_bless_stats(&before);
        const uint64_t insns = g_dirty_ram_insns_run;
        EXPECT_EQ(kernel_strlen(cpu), s.length);
        psx_kernel_bless_stats(&after);
        EXPECT_EQ(g_dirty_ram_insns_run > insns, s.interpreted);
        if (s.interpreted)
            EXPECT_GE(after.mismatched, 1u);
        else
            EXPECT_GT(after.native_hits, before.native_hits);
    }
}

TEST(OpenBiosGuard, TheBootedProgramInterpretedEndsAsTranslated) {
    const std::string exe = openbios_test::read_file(OB_SELFTEST_EXE);
    const openbios_test::BiosRun translated = openbios_test::boot(openbios_test::kOpenRom, &OpenBIOS_psx_bios_backend, exe);
    kv_test::set_switch("PSX_FORCE_INTERP", "1");
    code_guard_reset_switches();
    const uint64_t insns = g_dirty_ram_insns_run;
    const openbios_test::BiosRun interpreted =
        openbios_test::boot(openbios_test::kOpenRom, &OpenBIOS_psx_bios_backend, exe, 0, /*text=*/false);
    const uint64_t ran = g_dirty_ram_insns_run - insns;
    kv_test::set_switch("PSX_FORCE_INTERP", nullptr);
    code_guard_reset_switches();
    ASSERT_TRUE(translated.ok && interpreted.ok) << translated.why << interpreted.why;
    EXPECT_GT(ran, 10000u) << "the interpreter ran the program";
    EXPECT_EQ(interpreted.result(OBT_DONE), OBT_DONE_MAGIC);
    EXPECT_EQ(interpreted.cycles, translated.cycles);
    EXPECT_EQ(interpreted.hi, translated.hi);
    EXPECT_EQ(interpreted.lo, translated.lo);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(interpreted.gpr[i], translated.gpr[i]) << "r" << i;
    int shown = 0;
    for (uint32_t a = 0; a < 0x200000u && shown < 10; a += 4) {
        if (interpreted.word(a) == translated.word(a)) continue;
        ++shown;
        ADD_FAILURE() << std::hex << "RAM word 0x" << a << ": 0x" << translated.word(a) << " translated, 0x"
                      << interpreted.word(a) << " interpreted";
    }
}

}  // namespace
