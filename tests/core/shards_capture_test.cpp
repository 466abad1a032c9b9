// Data shards in memory: what a capture records, when a later call is replayed, and what
// poisons a capture.
#include "tests/core/shards_fixture.h"

// Calls a guest routine through the shard layer, where call() gives 0 if the routine ran and 1 if
// a stored shard answered in its place. A test usually makes one call to capture, then changes
// registers, memory or the routine, and calls again to see whether the shard still applies. The
// counters in stats() tell why a call was not replayed. A replay has to leave the same registers,
// memory and cycle count as the real run.
TEST_F(ShardsTest, SecondCallWithSameInputsIsReplayedWithTheSameEffects) {
    const uint64_t c0 = psx_get_cycle_count();
    ASSERT_EQ(call(), 0);
    const uint64_t ran = psx_get_cycle_count() - c0;
    const CPUState after_run = cpu;
    EXPECT_EQ(ram_word(kOut), 0x1022u);

    // Undo the routine's effects on the registers and memory it touches.
    put_word(kOut, 0);
    // With the results wiped, matching values after the second call can only come from the shard.
    cpu.gpr[2] = cpu.gpr[8] = 0;
    cpu.hi = cpu.lo = 0;
    cpu.pc = 0;
    const uint64_t c1 = psx_get_cycle_count();
    // This body fails the test if it runs, so a replay must not enter it at all.
    ASSERT_EQ(call([](CPUState&) { FAIL() << "the routine ran again"; }), 1);
    EXPECT_EQ(psx_get_cycle_count() - c1, ran);
    EXPECT_EQ(ram_word(kOut), 0x1022u);
    // A replay also performs the return, leaving pc at the caller.
    EXPECT_EQ(cpu.pc, kCaller);
    for (int r = 1; r < 32; ++r) EXPECT_EQ(cpu.gpr[r], after_run.gpr[r]) << "r" << r;
    EXPECT_EQ(cpu.hi, after_run.hi);
    EXPECT_EQ(cpu.lo, after_run.lo);
    const std::string s = stats();
    EXPECT_TRUE(has(s, "\"replays\":1,")) << s;
    EXPECT_TRUE(has(s, "\"captures_ok\":1,")) << s;
    EXPECT_TRUE(has(s, "\"bytes_replayed\":4,")) << s;
}

// A changed memory byte is found when the shard's inputs are compared, and counts as a verify
// failure. A changed argument register never gets that far, so its count stays 0.
TEST_F(ShardsTest, ChangedInputsOrArgumentsRunTheRoutineAgain) {
    const struct {
        const char* name;
        std::function<void(CPUState&)> change;
        const char* verify_fail;
    } cases[] = {
        {"RAM input byte", [](CPUState&) { put_word(kIn + 12, 0x1100u); }, "\"verify_fail\":1,"},
        {"scratchpad input byte", [](CPUState&) { psx_write_word(kScratchIn, 0x23u); }, "\"verify_fail\":1,"},
        {"argument register", [](CPUState& c) { c.gpr[4] = 2; }, "\"verify_fail\":0,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand to give each case a fresh machine and counters, as the test framework
        // does it only once per test.
        SetUp();
        ASSERT_EQ(call(), 0);
        c.change(cpu);
        EXPECT_EQ(call(), 0);
        const std::string s = stats();
        EXPECT_TRUE(has(s, c.verify_fail)) << s;
        // The new capture is kept beside the old one under the same key.
        EXPECT_TRUE(has(s, "\"shards\":2,")) << s;
        EXPECT_EQ(call(), 1);  // the second shard now answers
        ds_reset();
    }
}

TEST_F(ShardsTest, ByteWrittenBeforeItIsReadIsNotAnInput) {
    auto routine = [](CPUState& c) {
        psx_write_word(kOut, 0x77u);
        // The read of kOut sees the routine's own store, so only kIn counts as an input.
        c.gpr[2] = psx_read_word(kOut) + psx_read_word(kIn);
    };
    ASSERT_EQ(call(routine), 0);
    put_word(kOut, 0x12345678u);  // changed, but only ever written first
    EXPECT_EQ(call(routine), 1);
    EXPECT_EQ(ram_word(kOut), 0x77u);
    put_word(kIn, 9);  // a real input
    EXPECT_EQ(call(routine), 0);
}

// The routine still runs normally in every case; just its capture is dropped. Device access, a
// thread switch, a DMA store or entering the same key again has effects or inputs a replay could
// not reproduce.
TEST_F(ShardsTest, CapturesThatCannotBeReproducedStoreNothing) {
    const struct {
        const char* name;
        std::function<void(CPUState&)> routine;
        const char* counter;
    } cases[] = {
        {"I/O read", [](CPUState& c) { c.gpr[2] = psx_read_word(0x1F801814u); }, "\"poison_mmio\":1,"},
        {"I/O write", [](CPUState&) { psx_write_word(0x1F801070u, 0); }, "\"poison_mmio\":1,"},
        {"thread switch", [](CPUState&) { ds_note_thread_switch(); }, "\"poison_thread\":1,"},
        {"DMA store", [](CPUState&) { ds_note_dma_write(); }, "\"poison_dma\":1,"},
        {"same routine re-entered", [](CPUState& c) { psx_datashard_enter(&c, kKey); }, "\"poison_stale\":1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(call(c.routine), 0);
        const std::string s = stats();
        EXPECT_TRUE(has(s, c.counter)) << s;
        EXPECT_TRUE(has(s, "\"captures_poisoned\":1,")) << s;
        EXPECT_TRUE(has(s, "\"shards\":0,")) << s;
        EXPECT_TRUE(has(s, "\"last_poison_key\":\"0x80070100\"")) << s;
        // A poisoned capture must not stay open after the routine has returned.
        EXPECT_TRUE(has(s, "\"recording\":0,")) << s;
        ds_reset();
    }
}

// ROM does not change, so a read from it need not be checked and does not block the replay.
TEST_F(ShardsTest, RomReadsAreNotPartOfTheFootprint) {
    auto routine = [](CPUState& c) { c.gpr[2] = psx_read_word(0xBFC00000u); };
    ASSERT_EQ(call(routine), 0);
    EXPECT_TRUE(has(stats(), "\"shards\":1,"));
    EXPECT_EQ(call(routine), 1);
}

TEST_F(ShardsTest, NestedCallsAndForeignReturnsDoNotEndTheCapture) {
    auto outer = [this](CPUState& c) {
        // Stored before the nested call, so the replay at the end shows that the capture covered
        // both sides of it.
        psx_write_word(kOut + 4, 5);
        // A nested routine of another key runs inside the capture, with its own sp and ra.
        const uint32_t sp = c.gpr[29], ra = c.gpr[31];
        c.gpr[29] = sp - 64;
        c.gpr[31] = 0x80070200u;
        EXPECT_EQ(psx_datashard_enter(&c, 0x80080000u), 0);
        // This return has another sp and ra than the recorded entry, so the outer capture stays
        // open.
        psx_datashard_ret(&c);
        EXPECT_EQ(g_ds_recording, 1);
        // The outer sp and ra must be back before the routine ends, or its own return would look
        // foreign too.
        c.gpr[29] = sp;
        c.gpr[31] = ra;
        body(c);
    };
    ASSERT_EQ(call(outer), 0);
    EXPECT_EQ(g_ds_recording, 0);
    const std::string s = stats();
    EXPECT_TRUE(has(s, "\"shards\":1,")) << s;
    EXPECT_TRUE(has(s, "\"captures_poisoned\":0,")) << s;
    put_word(kOut + 4, 0);
    EXPECT_EQ(call(outer), 1);
    EXPECT_EQ(ram_word(kOut + 4), 5u);
}

TEST_F(ShardsTest, OffMeansNothingIsCountedOrRecorded) {
    ds_set_enabled(0);
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(call(), 0);
    // rfind with position 0 tests for a prefix. Even the count of enters stays 0 while shards are
    // off.
    EXPECT_EQ(stats().rfind("\"enabled\":0,\"enters\":0,\"replays\":0,\"captures_armed\":0,", 0), 0u);
}
