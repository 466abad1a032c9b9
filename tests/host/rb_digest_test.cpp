// Rollback snapshots and digests on the machine's devices: the snapshot telemetry line every
// 64th snapshot, a load of a tick the ring does not hold, and the digests of no CPU state.
#include <gtest/gtest.h>

#include <string>

#include "netplay/rollback/rbe_digest.h"
#include "savestate/snap_ring.h"

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(RbDigest, SnapshotCostIsToldEvery64thSnapshot) {
    RbeSnapRing* ring = rbe_snap_ring_create(2);
    ASSERT_NE(ring, nullptr);
    CPUState cpu{};
    cpu.pc = 0x80010000u;
    testing::internal::CaptureStderr();
    for (uint32_t t = 0; t < 63; ++t) ASSERT_EQ(netplay_snap_ring_save(ring, t, &cpu, 1, 2), 1);
    const std::string before = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(before, "kelvaroth: rb snap tele"), 0) << before;
    testing::internal::CaptureStderr();
    for (uint32_t t = 63; t < 128; ++t) ASSERT_EQ(netplay_snap_ring_save(ring, t, &cpu, 1, 2), 1);
    const std::string after = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(after, "kelvaroth: rb snap tele"), 2) << after;
    EXPECT_NE(after.find("kelvaroth: rb snap tele n=64 last="), std::string::npos) << after;
    EXPECT_NE(after.find("kelvaroth: rb snap tele n=128 last="), std::string::npos) << after;
    EXPECT_EQ(rbe_snap_ring_count(ring), 2u);

    // A tick the ring does not hold: nothing is loaded, the CPU state stays as it was.
    CPUState out{};
    out.pc = 0x1234u;
    EXPECT_EQ(netplay_snap_ring_load(ring, 5, &out, 1, 2), 0);
    EXPECT_EQ(out.pc, 0x1234u);
    EXPECT_EQ(netplay_snap_ring_load(ring, 127, nullptr, 1, 2), 0);
    rbe_snap_ring_destroy(ring);
}

TEST(RbDigest, NoCpuStateGivesZeroDigests) {
    CoreDigestParts p{1, 2, 3, 4, 5, 6};
    netplay_core_digest_parts(nullptr, &p);
    EXPECT_EQ(p.cpu | p.clk | p.tim | p.ram | p.dirty | p.core, 0u);
    EXPECT_EQ(netplay_master_digest(nullptr), 0u);
    // The resume address counts in the CPU digest; callers that must not depend on it zero it.
    CPUState a{}, b{};
    b.pc = 4;
    EXPECT_NE(netplay_core_digest(&a), netplay_core_digest(&b));
    b.pc = 0;
    b.cop0[8] = 0xDEAD;  // only SR, CAUSE and EPC of COP0 count
    EXPECT_EQ(netplay_core_digest(&a), netplay_core_digest(&b));
}

}  // namespace
