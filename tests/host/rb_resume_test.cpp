// The guest addresses at which a rollback snapshot may be taken and the machine resumed.
#include <gtest/gtest.h>

#include "netplay/rollback/rb_engine.h"
#include "runtime/core/exceptions.h"

namespace {

TEST(RbResumeRule, SafeAddressesAndTheirCanonicalForm) {
    struct Case {
        uint32_t pc;
        int safe;
    } cases[] = {
        {0x8017865Cu, 1}, {0x80010000u, 1}, {0x801FFFFCu, 1}, {0x00010000u, 1}, {0xA0010000u, 1},
        {0xBFC00000u, 1}, {0xBFC01234u, 1}, {0xBFCFFFFCu, 1},
        // The kernel's code above its vectors (this build's BIOS runs its kernel there).
        {0x80000D7Cu, 1},
        {0x80000080u, 0}, {0x80000000u, 0}, {0x80000084u, 0}, {0xBFC00180u, 0}, {0x80010002u, 0},
        {0x00000100u, 0}, {0x00000000u, 0}, {0x80200000u, 0}, {0x1F800000u, 0}, {0xBFD00000u, 0},
        {0x80000048u, 0},  // not dispatchable
    };
    for (const Case& c : cases) EXPECT_EQ(rb_resume_pc_ok(c.pc), c.safe) << std::hex << c.pc;

    const uint32_t canon[][2] = {{0x8006CD54u, 0x8006CDA0u}, {0x800768C8u, 0x80076880u}, {0x8006CDA0u, 0x8006CDA0u},
                                 {0x80076880u, 0x80076880u}, {0x8017865Cu, 0x8017865Cu}};
    for (const auto& c : canon) EXPECT_EQ(rb_canonical_resume_pc(c[0]), c[1]) << std::hex << c[0];
}

// With no interrupt check in progress the hint is the candidate: in play it is canonicalised;
// a boot snapshot (tick 0) takes only an address outside the game's RAM.
TEST(RbResumeRule, PickCanonicalisesInPlayAndRefusesGameRamAtBoot) {
    psx_irq_clear_resume_latches();
    struct Case {
        uint32_t hint;
        int boot;
        uint32_t want;
    } cases[] = {
        {0x8006CD54u, 0, 0x8006CDA0u}, {0x800768C8u, 0, 0x80076880u}, {0x80123450u, 0, 0x80123450u},
        {0x80000080u, 0, 0},           {0x80123452u, 0, 0},           {0xBFC00180u, 0, 0},
        {0xBFC01000u, 1, 0xBFC01000u}, {0x80000D7Cu, 1, 0x80000D7Cu}, {0x80123450u, 1, 0},
        {0x8006CD54u, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pick_snap_resume_pc(nullptr, c.hint, c.boot), c.want) << std::hex << c.hint << " boot=" << c.boot;
}

}  // namespace
