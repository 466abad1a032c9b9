// Dispatch through the loader: a guest address with a module in the cache runs natively while
// its bytes match, falls back to the interpreter when they do not, and the guards around it.
#include "runtime/core/clock.h"
#include "runtime/core/overlay_port.h"
#include "tests/overlays/ovl_fixture.h"

namespace ovl_test {
namespace {

constexpr uint32_t kRa = 0x80001234u;

class Dispatch : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        install_plain();
        ASSERT_TRUE(init());
        // The bus reports guest stores into watched code through the port.
        overlay_port_install(overlay_loader_port());
        cpu_.gpr[31] = kRa;
        cpu_.gpr[29] = 0x801FFF00u;
    }
    int run(uint32_t pc) {
        cpu_.pc = 0;
        return kv::ovl::overlay_loader_dispatch(&cpu_, pc);
    }
    uint64_t native() const {
        uint64_t n = 0;
        overlay_loader_get_counters(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
        return n;
    }
};

TEST_F(Dispatch, LoadsTheRegionAndRunsNatively) {
    cpu_.gpr[4] = 3;
    cpu_.gpr[5] = 4;
    cpu_.gpr[6] = 0x80101000u;
    const uint64_t t0 = psx_get_cycle_count();
    ASSERT_EQ(run(kAddStore), 1) << overlay_loader_last_msg();
    EXPECT_EQ(cpu_.gpr[2], 8u);
    EXPECT_EQ(ram_word(0x80101000u), 7u);
    EXPECT_EQ(cpu_.pc, kRa);  // the return is the continuation
    EXPECT_GE(psx_get_cycle_count() - t0, 4u);  // every instruction was charged
    EXPECT_EQ(native(), 1u);

    // The loop: 5 + 4 + 3 + 2 + 1.
    cpu_.gpr[4] = 5;
    ASSERT_EQ(run(kSumDown), 1);
    EXPECT_EQ(cpu_.gpr[2], 15u);
    EXPECT_EQ(cpu_.gpr[4], 0u);
    EXPECT_EQ(overlay_loader_registered_count(), 3);
    EXPECT_GE(overlay_loader_gen_fastpath(), 1u);  // the second call took no CRC
}

TEST_F(Dispatch, CallsLeaveThroughTheDispatcherAndResumeInside) {
    g_psx_cps_mode = 1;
    ASSERT_EQ(run(kSumPlus), 1);
    EXPECT_EQ(cpu_.pc, kSumDown);  // the call is the continuation
    EXPECT_EQ(cpu_.gpr[31], kSumPlus + 0x10);
    // The callee, then the resume point after the call (a range entry).
    cpu_.gpr[4] = 3;
    ASSERT_EQ(run(kSumDown), 1);
    ASSERT_EQ(cpu_.pc, kSumPlus + 0x10);
    ASSERT_EQ(kv::ovl::overlay_loader_dispatch(&cpu_, cpu_.pc), 1);
    EXPECT_EQ(cpu_.gpr[2], 106u);
    EXPECT_EQ(cpu_.pc, kRa);
    EXPECT_EQ(cpu_.gpr[29], 0x801FFF00u);
    // An address inside a function that is no resume point goes to the interpreter.
    uint64_t bad = 0;
    EXPECT_EQ(kv::ovl::overlay_loader_dispatch(&cpu_, kSumPlus + 0x14), 0);
    overlay_loader_bad_entry_stats(nullptr, nullptr, &bad);
    EXPECT_EQ(bad, 1u);
    g_psx_cps_mode = 0;
}

TEST_F(Dispatch, ChangedBytesFallBackToTheInterpreterUntilRestored) {
    cpu_.gpr[4] = 2;
    ASSERT_EQ(run(kSumDown), 1);
    const uint32_t old = ram_word(kSumDown);
    psx_write_word(kSumDown, 0x24020007u);  // addiu v0, zero, 7
    EXPECT_EQ(run(kSumDown), 0);
    EXPECT_EQ(run(kSumDown), 0);  // remembered as a miss
    EXPECT_EQ(overlay_loader_registered_count(), 2);
    psx_write_word(kSumDown, old);
    cpu_.gpr[4] = 2;
    ASSERT_EQ(run(kSumDown), 1);
    EXPECT_EQ(cpu_.gpr[2], 3u);
    int revalidations = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &revalidations);
    EXPECT_EQ(revalidations, 1);
    // A write into the same page outside the ranges costs a CRC and changes nothing.
    psx_write_word(0x80100F00u, 1);
    ASSERT_EQ(run(kSumDown), 1);
}

TEST_F(Dispatch, StoreIntoItsOwnCodeKillsTheCandidate) {
    cpu_.gpr[4] = 0;
    cpu_.gpr[5] = 0x24020001u;  // the stored sum is an instruction of its own
    cpu_.gpr[6] = kAddStore + 12;
    ASSERT_EQ(run(kAddStore), 1);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("blacklist self-mod entry 0x00100000 (write 0x0010000C)"),
              std::string::npos)
        << overlay_loader_last_msg();
    EXPECT_EQ(run(kAddStore), 0);  // dead for good, even with the same bytes
    EXPECT_EQ(overlay_loader_registered_count(), 2);
}

TEST_F(Dispatch, NativeOffAndBlockListDecline) {
    overlay_loader_set_native_exec(0);
    EXPECT_EQ(run(kSumDown), 0);
    overlay_loader_set_native_exec(1);
    EXPECT_EQ(overlay_loader_native_block_add(kSumDown), 1);
    EXPECT_EQ(overlay_loader_native_block_add(kSumDown | 0xA0000000u), 1);
    EXPECT_EQ(run(kSumDown), 0);
    EXPECT_EQ(overlay_loader_native_block_hits(), 1u);
    EXPECT_EQ(native(), 0u);
    char buf[512];
    overlay_loader_dump_native_ring(buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("\"would_run\":2,"), std::string::npos) << buf;
    overlay_loader_native_block_clear();
    EXPECT_EQ(run(kSumDown), 1);
}

using Rescan = OverlayTest;

TEST_F(Rescan, MissIsRememberedUntilTheCacheChanges) {
    ASSERT_TRUE(init());
    cpu_.gpr[31] = kRa;
    EXPECT_EQ(kv::ovl::overlay_loader_dispatch(&cpu_, kSumDown), 0);
    // A module compiled meanwhile is not seen by the remembered miss, only after a rescan.
    install_plain();
    EXPECT_EQ(kv::ovl::overlay_loader_dispatch(&cpu_, kSumDown), 0);
    uint64_t declines = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, &declines, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    EXPECT_EQ(declines, 2u);
    overlay_loader_rescan();
    cpu_.gpr[4] = 2;
    cpu_.pc = 0;
    EXPECT_EQ(kv::ovl::overlay_loader_dispatch(&cpu_, kSumDown), 1);
    EXPECT_EQ(cpu_.gpr[2], 3u);
}

TEST_F(Rescan, AbiSweepDropsStaleModulesUntilReplaced) {
    // A manifest that names the region's code but a module of the wrong ABI.
    install("bad_abi", generated_name("plain"), generated_ranges("plain"));
    ASSERT_TRUE(init());  // the ABI sweep drops it from the index and writes no marker
    EXPECT_EQ(overlay_loader_lazy_manifest_count(), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("abi preflight: rejected 1 stale DLL(s), kept 0"),
              std::string::npos)
        << overlay_loader_last_msg();
    EXPECT_FALSE(fs::exists(cache_dir() / ".abi_00000016.ok"));
    // Replaced by a good module, the next scan takes it and marks the folder.
    install_plain();
    overlay_loader_rescan();
    EXPECT_TRUE(fs::exists(cache_dir() / ".abi_00000016.ok"));
    EXPECT_EQ(overlay_loader_lazy_manifest_count(), 3);
}

TEST_F(Dispatch, InactiveLoaderAndNullPortDeclineEverything) {
    overlay_loader_reset();
    EXPECT_EQ(run(kAddStore), 0);
    overlay_port_install(nullptr);
    EXPECT_EQ(::overlay_loader_dispatch(&cpu_, kAddStore), 0);
    // The loader's port forwards the core's calls to it.
    ASSERT_TRUE(init());
    overlay_port_install(overlay_loader_port());
    cpu_.gpr[4] = 1;
    cpu_.pc = 0;
    EXPECT_EQ(::overlay_loader_dispatch(&cpu_, kSumDown), 1);
    EXPECT_EQ(::overlay_loader_is_candidate(kSumPlus & 0x1FFFFFFFu), 1);
    overlay_port_install(nullptr);
}

}  // namespace
}  // namespace ovl_test
