// Cycle charging, batching, the commit rule, replays and resynchronisation.
#include "runtime/core/ls_shadow.h"
#include "tests/core/clock_fixture.h"

namespace {

using ClockBatch = ClockTest;

TEST_F(ClockBatch, ChargeWithNoDeadlineCommitsAtOnceAndRunsTheService) {
    // The clock starts at 0, so a deadline of 0 is already reached and the batch gets no room.
    psx_next_service_cycle = 0;
    psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 1u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(s_devices_synced_cycle, 1u);  // the service ran up to the clock
    EXPECT_GT(psx_next_service_cycle, 1u);
}

// Charges of 1 outside translated code: how many stay in the batch before a commit.
TEST_F(ClockBatch, BatchLimitFollowsTheDeadline) {
    struct Case {
        uint64_t ahead;        // deadline distance when the batch opens
        uint32_t commit_after; // the charge that commits
    };
    // The expected count is the smaller of the deadline distance and 64. A distance of 10 commits
    // on the 10th charge, while 65 and 1000 both commit on the 64th; 64 and 65 sit on either side
    // of the cap.
    const Case cases[] = {{10, 10}, {1000, 64}, {64, 64}, {65, 64}, {2, 2}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead);
        // The framework runs SetUp once per test, so each case runs it again to start from a clock
        // of 0. settle has to come after it, because it places the deadline relative to that
        // clock.
        SetUp();
        settle(c.ahead);
        for (uint32_t i = 1; i < c.commit_after; ++i) {
            psx_cyc_charge(1);
            ASSERT_EQ(psx_cycle_count, 0u) << "charge " << i;
            // psx_cycle_count holds committed cycles only, whereas psx_get_cycle_count adds the
            // open batch. Code that needs the present time in the middle of a batch must use the
            // latter.
            ASSERT_EQ(psx_get_cycle_count(), i);
        }
        psx_cyc_charge(1);
        EXPECT_EQ(psx_cycle_count, c.commit_after);
        EXPECT_EQ(g_psx_cyc_batch, 0u);
        EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    }
}

TEST_F(ClockBatch, PassedDeadlineGivesABatchOfOne) {
    psx_cycle_count = 500;
    settle();
    // The deadline now lies 100 cycles behind the clock. Taken as an unsigned difference, 400 -
    // 500 would wrap to a huge distance and leave the charge sitting in the batch; instead the 3
    // cycles commit at once.
    psx_next_service_cycle = 400;
    psx_cyc_charge(3);
    EXPECT_EQ(psx_cycle_count, 503u);
}

TEST_F(ClockBatch, InsideTranslatedCodeTheBatchHasNoLimit) {
    settle(10);
    // A nonzero defer count means a translated function is in progress. Neither the deadline at 10
    // nor the cap of 64 then forces a commit.
    g_psx_cyc_bb_defer = 1;
    for (int i = 0; i < 1000000; ++i) psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(psx_get_cycle_count(), 1000000u);
    // Same order as when the outermost function leaves: the count drops to zero first, then the
    // flush commits everything that has piled up.
    g_psx_cyc_bb_defer = 0;
    psx_cyc_batch_flush();
    EXPECT_EQ(psx_cycle_count, 1000000u);
    EXPECT_EQ(psx_get_cycle_count(), 1000000u);
}

TEST_F(ClockBatch, BatchOverflowCommitsBothPartsWithoutLoss) {
    // A deadline near 2^63 keeps this commit of more than 2^32 cycles short of it, so the test
    // sees the arithmetic alone and no device run.
    settle(~0ull >> 1);
    g_psx_cyc_bb_defer = 1;
    // The batch is 32 bits wide: 0xFFFFFFF0 + 0x20 would wrap to 0x10 and lose 2^32 cycles. The
    // clock must receive the full 0x100000010, even though the defer count is set.
    g_psx_cyc_batch = 0xFFFFFFF0u;
    psx_cyc_charge(0x20);
    EXPECT_EQ(psx_cycle_count, 0xFFFFFFF0ull + 0x20);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    g_psx_cyc_bb_defer = 0;
}

TEST_F(ClockBatch, AdvanceFoldsTheOpenBatch) {
    settle();
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(7);
    psx_advance_cycles(5);
    // The 7 deferred cycles and the 5 advanced ones land together, despite the defer count still
    // being 1.
    EXPECT_EQ(psx_cycle_count, 12u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    g_psx_cyc_bb_defer = 0;
}

TEST_F(ClockBatch, FlushWithNothingOpenDoesNothing) {
    settle();
    psx_cyc_batch_flush();
    psx_cyc_bb_defer_flush();
    EXPECT_EQ(psx_cycle_count, 0u);
    // The service calls sio_advance when it moves the devices, so a count of zero shows that an
    // empty flush does not start a service either.
    EXPECT_EQ(kv_test::fake::count("sio_advance"), 0u);
}

TEST_F(ClockBatch, ChargesDuringTheServiceGoStraightToTheClock) {
    settle();
    psx_in_device_service = 1;
    psx_cyc_charge(9);
    EXPECT_EQ(psx_cycle_count, 9u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    psx_in_device_service = 0;
}

TEST_F(ClockBatch, ReplayKeepsDevicesStillAndRestoresTheLiveClock) {
    psx_cycle_count = 5000;
    settle();
    EXPECT_EQ(psx_cycle_replay_begin(100), 0) << "refused without a shadow replay";
    g_ls_replay_active = 1;
    ASSERT_EQ(psx_cycle_replay_begin(100), 1);
    EXPECT_EQ(psx_cycle_replay_begin(100), 0) << "one replay at a time";
    // Both ways of spending cycles move the replay clock: 100 + 3 + 40 = 143. Ending the replay
    // returns that value and puts the live 5000 back.
    psx_cyc_charge(3);
    psx_advance_cycles(40);
    EXPECT_EQ(psx_cycle_count, 143u);
    EXPECT_EQ(kv_test::fake::count("sio_advance"), 0u);
    EXPECT_EQ(psx_cycle_replay_end(), 143u);
    EXPECT_EQ(psx_cycle_count, 5000u);
    // Outside a cycle replay the shadow replay's cycles are dropped.
    psx_advance_cycles(40);
    EXPECT_EQ(psx_cycle_count, 5000u);
    g_ls_replay_active = 0;
}

TEST_F(ClockBatch, StepDrawsOnTheLoadCreditAndCommitsThePendingLoad) {
    settle();
    g_psx_cyc_bb_defer = 1;
    cpu.load_inflight_reg = 4;
    cpu.load_scoreboard[4] = 2;
    cpu.load_dest = 9;
    cpu.load_latency = 0x105;  // only the low byte counts
    // Bit 4 of the mask names register 4. The cycle is paid from entry 4's credit before the mask
    // clears that entry; with the opposite order there would be no credit left and the clock would
    // read 1.
    psx_cyc_step(&cpu, 1u << 4);
    EXPECT_EQ(psx_get_cycle_count(), 0u) << "absorbed by the credit";
    EXPECT_EQ(cpu.load_scoreboard[4], 0u) << "named register ends the overlap";
    EXPECT_EQ(cpu.load_scoreboard[9], 5u);
    EXPECT_EQ(cpu.load_prev_dest, 9u);
    // The new index is the old one ORed with the committed destination, so 4 and 9 give 13, and
    // the next step looks for its credit there.
    EXPECT_EQ(cpu.load_inflight_reg, 4u | 9u);
    EXPECT_EQ(cpu.load_dest, 32u);

    // No credit left in entry 13: the cycle is charged.
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(psx_get_cycle_count(), 1u);
    // Destination 32 stands for no pending load, yet the step still writes it: the low byte of the
    // unchanged latency goes into the extra entry past the 32 registers.
    EXPECT_EQ(cpu.load_scoreboard[32], 5u);
    EXPECT_EQ(cpu.load_prev_dest, 32u);
    g_psx_cyc_bb_defer = 0;
}

TEST_F(ClockBatch, StepNeverClearsRegisterZeroEntry) {
    settle();
    cpu.load_scoreboard[0] = 3;
    cpu.load_inflight_reg = 0;
    // Bit 0 is set in this mask as well. Entry 0 only pays for the step's one cycle, going from 3
    // to 2, and is not zeroed as a named register would be.
    psx_cyc_step(&cpu, 0xFFFFFFFFu);
    EXPECT_EQ(cpu.load_scoreboard[0], 2u);
    for (int r = 1; r < 32; ++r) EXPECT_EQ(cpu.load_scoreboard[r], 0u);
}

TEST_F(ClockBatch, ResetForBootZeroesTheClock) {
    // Every field gets a nonzero value first, so one that the reset skipped would show.
    psx_cycle_count = 77;
    g_psx_cyc_batch = 5;
    g_psx_cyc_batch_limit = 9;
    g_psx_cyc_bb_defer = 2;
    psx_in_device_service = 1;
    psx_next_service_cycle = 99;
    s_devices_synced_cycle = 70;
    s_next_watchdog = 1234;
    g_event_step_conservative = 1;
    s_cycle_replay_active = 1;
    s_cycle_replay_live = 555;
    s_net_pump_throttle = 0x8000;
    psx_cycles_reset_for_boot();
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(psx_in_device_service, 0);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(s_devices_synced_cycle, 0u);
    EXPECT_EQ(s_next_watchdog, 0u);
    EXPECT_EQ(g_event_step_conservative, 0);
    EXPECT_EQ(s_cycle_replay_active, 0u);
    EXPECT_EQ(s_cycle_replay_live, 0u);
    EXPECT_EQ(s_net_pump_throttle, 0u);
}

TEST_F(ClockBatch, ResyncAfterRestore) {
    psx_cycle_count = 123456;
    g_psx_cyc_batch = 40;
    g_psx_cyc_bb_defer = 3;
    psx_next_service_cycle = 999999;
    cpu.load_scoreboard[7] = 4;
    cpu.load_dest = 7;
    cpu.load_latency = 5;
    cpu.load_inflight_reg = 7;

    // With a null CPU only the clock's own globals may change, which the byte comparison against
    // this copy checks.
    CPUState untouched = cpu;
    psx_cycles_resync_after_restore(nullptr);
    EXPECT_EQ(std::memcmp(&untouched, &cpu, sizeof cpu), 0);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(s_devices_synced_cycle, 123456u);
    // A deadline of 0 is never ahead of the clock, so the next commit runs the service, which
    // works out a fresh one.
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(psx_cycle_count, 123456u) << "the batch is dropped, not committed";

    psx_cycles_resync_after_restore(&cpu);
    // These hold absolute cycles, so they are moved to the restored clock and not to zero.
    EXPECT_EQ(cpu.muldiv_ready_cycle, 123456u);
    EXPECT_EQ(cpu.gte_ready_cycle, 123456u);
    for (uint8_t e : cpu.load_scoreboard) EXPECT_EQ(e, 0u);
    EXPECT_EQ(cpu.load_inflight_reg, 0u);
    EXPECT_EQ(cpu.load_prev_dest, 32u);
    EXPECT_EQ(cpu.load_dest, 32u);
    EXPECT_EQ(cpu.load_latency, 0u);
}

}  // namespace
