// The open BIOS waits for the drive by polling its flag register. Charging the waiting
// passes in bulk must leave the whole boot of the demo disc exactly as running every pass.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/idle_skip.h"
#include "tests/openbios/openbios_machine.h"

namespace {

struct Outcome {
    openbios_test::BiosRun run;
    uint64_t skips = 0;
    uint64_t skipped_cycles = 0;
};

Outcome boot_demo(bool poll_skip) {
    g_drive_poll_skip_enabled = poll_skip ? 1 : 0;
    Outcome o;
    const std::string disc = std::string(KV_BINARY_DIR) + "/bin/demo/demo.cue";
    o.run = openbios_test::boot(openbios_test::kOpenRom, psx_bios_bundled(), "", 0, false, disc.c_str());
    o.skips = g_drive_poll_skip_count;
    o.skipped_cycles = g_drive_poll_skip_cycles;
    g_drive_poll_skip_enabled = 1;
    return o;
}

}  // namespace

TEST(OpenBiosPollSkip, BootingTheDemoDiscEndsExactlyAsWithEveryPassRun) {
    const Outcome stepped = boot_demo(false);
    const Outcome skipped = boot_demo(true);
    ASSERT_TRUE(stepped.run.ok) << stepped.run.why;
    ASSERT_TRUE(skipped.run.ok) << skipped.run.why;
    EXPECT_EQ(stepped.skips, 0u);
    EXPECT_GT(skipped.skips, 0u);
    EXPECT_GT(skipped.skipped_cycles, 1000000u);  // most of the boot's waiting for sectors

    EXPECT_EQ(skipped.run.cycles, stepped.run.cycles);
    for (int r = 0; r < 32; ++r) EXPECT_EQ(skipped.run.gpr[r], stepped.run.gpr[r]) << "r" << r;
    EXPECT_EQ(skipped.run.hi, stepped.run.hi);
    EXPECT_EQ(skipped.run.lo, stepped.run.lo);
    ASSERT_EQ(skipped.run.ram.size(), stepped.run.ram.size());
    size_t first = 0;
    while (first < stepped.run.ram.size() && skipped.run.ram[first] == stepped.run.ram[first]) ++first;
    EXPECT_EQ(first, stepped.run.ram.size()) << "RAM differs first at " << std::hex << first;
}
