// The open BIOS waits for the drive by polling its flag register, for events in a loop on
// RAM, and for the pads by polling the serial port's status. Charging the waiting passes in
// bulk, or catching the serial port up alone at its polls, must leave the whole boot of the
// demo disc exactly as running every pass with every device caught up at every access.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/devices.h"
#include "runtime/core/idle_skip.h"
#include "tests/openbios/openbios_machine.h"

namespace {

struct Outcome {
    openbios_test::BiosRun run;
    uint64_t poll_skips = 0;
    uint64_t poll_cycles = 0;
    uint64_t loop_skips = 0;
    uint64_t loop_cycles = 0;
    uint64_t sio_alone = 0;
};

Outcome boot_demo(bool poll_skip, bool loop_skip, bool sio_alone = false) {
    g_drive_poll_skip_enabled = poll_skip ? 1 : 0;
    g_loop_skip_enabled = loop_skip ? 1 : 0;
    g_sio_alone_sync_enabled = sio_alone ? 1 : 0;
    Outcome o;
    const std::string disc = std::string(KV_BINARY_DIR) + "/bin/demo/demo.cue";
    o.run = openbios_test::boot(openbios_test::kOpenRom, psx_bios_bundled(), "", 0, false, disc.c_str());
    o.poll_skips = g_drive_poll_skip_count;
    o.poll_cycles = g_drive_poll_skip_cycles;
    o.loop_skips = g_loop_skip_count;
    o.loop_cycles = g_loop_skip_cycles;
    o.sio_alone = g_sio_alone_sync_count;
    g_drive_poll_skip_enabled = 1;
    g_loop_skip_enabled = 1;
    g_sio_alone_sync_enabled = 1;
    return o;
}

void expect_same_end(const openbios_test::BiosRun& got, const openbios_test::BiosRun& want) {
    EXPECT_EQ(got.cycles, want.cycles);
    for (int r = 0; r < 32; ++r) EXPECT_EQ(got.gpr[r], want.gpr[r]) << "r" << r;
    EXPECT_EQ(got.hi, want.hi);
    EXPECT_EQ(got.lo, want.lo);
    ASSERT_EQ(got.ram.size(), want.ram.size());
    size_t first = 0;
    while (first < want.ram.size() && got.ram[first] == want.ram[first]) ++first;
    EXPECT_EQ(first, want.ram.size()) << "RAM differs first at " << std::hex << first;
}

}  // namespace

TEST(OpenBiosPollSkip, BootingTheDemoDiscEndsExactlyAsWithEveryPassRun) {
    const Outcome stepped = boot_demo(false, false);
    ASSERT_TRUE(stepped.run.ok) << stepped.run.why;
    EXPECT_EQ(stepped.poll_skips, 0u);
    EXPECT_EQ(stepped.loop_skips, 0u);

    struct Case {
        const char* name;
        bool poll, loop, sio_alone;
    };
    const Case cases[] = {{"drive poll skip", true, false, false},
                          {"loop skip", false, true, false},
                          {"serial port caught up alone", false, false, true},
                          {"all three", true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome skipped = boot_demo(c.poll, c.loop, c.sio_alone);
        ASSERT_TRUE(skipped.run.ok) << skipped.run.why;
        // Most of the boot's waiting for sectors, and for the vertical blank in the kernel.
        EXPECT_EQ(skipped.poll_cycles > 1000000u, c.poll) << skipped.poll_cycles;
        EXPECT_EQ(skipped.loop_cycles > 1000000u, c.loop) << skipped.loop_cycles;
        EXPECT_EQ(skipped.poll_skips == 0, !c.poll);
        EXPECT_EQ(skipped.loop_skips == 0, !c.loop);
        EXPECT_EQ(skipped.sio_alone > 1000, c.sio_alone) << skipped.sio_alone;
        expect_same_end(skipped.run, stepped.run);
    }
}
