// The device service loop: spans that end at events, the deadline cap, I/O sync, the
// watchdog period and conservative stepping.
#include <vector>

#include "runtime/core/ls_shadow.h"
#include "tests/core/clock_fixture.h"
#include "tests/support/switch_env.h"

namespace {

using ClockDevices = ClockTest;

std::vector<uint64_t> advance_steps() {
    std::vector<uint64_t> out;
    for (const kv_test::fake::Call& c : kv_test::fake::calls_named("sio_advance")) out.push_back(c.arg(0));
    return out;
}

TEST_F(ClockDevices, IdleDevicesPutTheDeadlineAtTheCap) {
    for (uint64_t start : {0ull, 1000ull, 5000000ull}) {
        SCOPED_TRACE(start);
        psx_cycle_count = start;
        s_devices_synced_cycle = start;
        psx_devices_service_to_now();
        EXPECT_EQ(psx_next_service_cycle, start + PSX_DEVICE_SERVICE_CAP);
    }
}

TEST_F(ClockDevices, DeadlineFollowsTheNearestDeviceEvent) {
    kv_test::fake::set_return("cdrom_cycles_to_irq", 300);
    kv_test::fake::set_return("sio_cycles_to_irq", 200);
    psx_devices_service_to_now();
    EXPECT_EQ(psx_next_service_cycle, 200u);
    // The service asks every device with all lines enabled.
    for (const kv_test::fake::Call& c : kv_test::fake::calls_named("cdrom_cycles_to_irq")) EXPECT_EQ(c.arg(0), 0xFFFFFFFFu);
}

TEST_F(ClockDevices, VerticalBlankLandsOnItsExactCycleInsideALongSpan) {
    cycles_since_vblank = vblank_cycles - 100;
    std::vector<uint64_t> ticks;
    kv_test::fake::on_call("gpu_vblank_tick", [&](const kv_test::fake::Call&) { ticks.push_back(psx_cycle_count); });
    psx_advance_cycles(1000);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0], 100u);
    EXPECT_EQ(advance_steps(), (std::vector<uint64_t>{100, 900}));
    EXPECT_EQ(psx_cycle_count, 1000u);
    EXPECT_EQ(s_devices_synced_cycle, 1000u);
    EXPECT_EQ(cycles_since_vblank, 900u);
    EXPECT_EQ(i_stat & 1u, 1u);
    EXPECT_EQ(g_vblank_raise_count, 1u);
}

TEST_F(ClockDevices, TwoVerticalBlanksInTwoPeriods) {
    std::vector<uint64_t> ticks;
    kv_test::fake::on_call("gpu_vblank_tick", [&](const kv_test::fake::Call&) { ticks.push_back(psx_cycle_count); });
    kv_test::fake::set_logging(false);
    psx_advance_cycles(2 * PSX_VBLANK_CYCLES_NTSC);
    kv_test::fake::set_logging(true);
    EXPECT_EQ(ticks, (std::vector<uint64_t>{PSX_VBLANK_CYCLES_NTSC, 2 * PSX_VBLANK_CYCLES_NTSC}));
    EXPECT_EQ(g_vblank_raise_count, 2u);
    EXPECT_EQ(cycles_since_vblank, 0u);
    EXPECT_EQ(psx_cycle_count, 2ull * PSX_VBLANK_CYCLES_NTSC);
}

TEST_F(ClockDevices, SpanOfOneWithAnEventDueNow) {
    kv_test::fake::set_return("sio_cycles_to_irq", 0);
    psx_advance_cycles(1);
    EXPECT_EQ(advance_steps(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(psx_cycle_count, 1u);
}

TEST_F(ClockDevices, DeviceOrderIsFixed) {
    cycles_since_vblank = vblank_cycles - 10;
    psx_advance_cycles(10);
    EXPECT_EQ(kv_test::fake::names({"sio_advance", "cdrom_advance", "gpu_vblank_tick"}),
              (std::vector<std::string>{"sio_advance", "cdrom_advance", "gpu_vblank_tick"}));
    EXPECT_EQ(kv_test::fake::calls_named("cdrom_advance").at(0).arg(0), 10u);
}

TEST_F(ClockDevices, IoSyncCommitsTheBatchFirst) {
    settle();
    for (int i = 0; i < 30; ++i) psx_cyc_charge(1);
    ASSERT_EQ(psx_cycle_count, 0u);
    ASSERT_EQ(g_psx_cyc_batch, 30u);
    psx_devices_mmio_sync();
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, 30u);
    EXPECT_EQ(s_devices_synced_cycle, 30u);
    EXPECT_EQ(advance_steps(), (std::vector<uint64_t>{30}));
}

TEST_F(ClockDevices, IoSyncWhenInStepOnlyRefreshesTheDeadline) {
    psx_cycle_count = 4000;
    settle(5);
    kv_test::fake::set_return("cdrom_cycles_to_irq", 77);
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_next_service_cycle, 4077u);
    EXPECT_EQ(kv_test::fake::count("sio_advance"), 0u);
}

// The drive's interrupt that waits for its acknowledge (due for the interrupt checks) does not
// bound the deadline of a service run; an I/O access, which may be the acknowledge, leaves the
// next cycle as the deadline.
TEST_F(ClockDevices, AnInterruptWaitingForItsAcknowledgeBoundsOnlyTheDeadlineOfAnAccess) {
    kv_test::fake::set_return("cdrom_cycles_to_irq", 0);
    psx_advance_cycles(10);
    EXPECT_EQ(psx_next_service_cycle, 10u + PSX_DEVICE_SERVICE_CAP);
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_next_service_cycle, 11u);
    kv_test::fake::set_return("cdrom_cycles_to_service", 40);
    psx_advance_cycles(1);
    EXPECT_EQ(psx_next_service_cycle, 50u);  // 40 cycles on from the devices' cycle, 10
}

// Between two device events an access that moves no device's timing leaves the devices
// behind; they catch up in one span at the next access that may move one, or when an event
// is due.
TEST_F(ClockDevices, NeutralAccessesLeaveTheDevicesBehindUntilAnEventIsDue) {
    kv_test::fake::set_return("sio_cycles_to_irq", 500);
    psx_advance_cycles(10);  // the first commit runs the service: the next event is at 510
    const size_t first = advance_steps().size();
    const size_t queries = kv_test::fake::count("sio_cycles_to_irq");
    auto steps = [&] {
        const std::vector<uint64_t> all = advance_steps();
        return std::vector<uint64_t>(all.begin() + long(first), all.end());
    };
    psx_advance_cycles(100);
    psx_devices_mmio_sync_neutral();
    EXPECT_EQ(steps(), std::vector<uint64_t>{});
    EXPECT_EQ(s_devices_synced_cycle, 10u);
    psx_devices_mmio_sync();
    EXPECT_EQ(steps(), (std::vector<uint64_t>{100}));
    EXPECT_EQ(kv_test::fake::count("sio_cycles_to_irq"), queries);  // the remembered event stood
    // That access may have moved an event: the next neutral one catches up.
    psx_advance_cycles(5);
    psx_devices_mmio_sync_neutral();
    EXPECT_EQ(steps(), (std::vector<uint64_t>{100, 5}));
    EXPECT_EQ(s_devices_synced_cycle, 115u);
    // With the event at 615 passed, a neutral access catches up too, stopping at the event.
    psx_cycle_count = 700;
    psx_devices_mmio_sync_neutral();
    EXPECT_EQ(steps(), (std::vector<uint64_t>{100, 5, 500, 85}));
    EXPECT_EQ(s_devices_synced_cycle, 700u);
}

TEST_F(ClockDevices, ServiceRequestedDuringTheServiceIsIgnored) {
    int nested = 0;
    kv_test::fake::on_call("cdrom_advance", [&](const kv_test::fake::Call&) {
        uint64_t before = psx_cycle_count;
        psx_devices_service_to_now();
        if (psx_cycle_count == before) ++nested;
    });
    psx_advance_cycles(50);
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(psx_cycle_count, 50u);
    EXPECT_EQ(psx_in_device_service, 0);
}

TEST_F(ClockDevices, NetplayPumpRunsOncePerWatchdogPeriod) {
    kv_test::fake::set_return("psx_netplay_active", 1);
    kv_test::fake::set_logging(false);
    size_t pumps = 0;
    kv_test::fake::on_call("psx_netplay_pump", [&](const kv_test::fake::Call&) { ++pumps; });
    std::vector<uint64_t> at;
    kv_test::fake::on_call("starvation_watchdog_check", [&](const kv_test::fake::Call&) { at.push_back(psx_cycle_count); });
    size_t services = 0;
    for (int i = 0; i < 30; ++i) {
        uint64_t before = s_devices_synced_cycle;
        psx_advance_cycles(PSX_DEVICE_SERVICE_CAP);  // every commit reaches the deadline
        if (s_devices_synced_cycle != before) ++services;
    }
    kv_test::fake::set_logging(true);
    EXPECT_EQ(services, 30u);
    const uint64_t q = PSX_DEVICE_SERVICE_CAP;
    EXPECT_EQ(at, (std::vector<uint64_t>{q, 5 * q, 9 * q, 13 * q, 17 * q, 21 * q, 25 * q, 29 * q}));
    EXPECT_EQ(pumps, at.size());
}

TEST_F(ClockDevices, NoPumpWithoutNetplay) {
    psx_advance_cycles(10);
    EXPECT_EQ(kv_test::fake::count("starvation_watchdog_check"), 1u);
    EXPECT_EQ(kv_test::fake::count("psx_netplay_pump"), 0u);
}

TEST_F(ClockDevices, ConservativeSteppingAdvancesOneCycleAtATime) {
    g_event_step_conservative = 1;
    psx_cyc_charge(5);
    EXPECT_EQ(psx_cycle_count, 5u);
    EXPECT_EQ(advance_steps(), (std::vector<uint64_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(s_devices_synced_cycle, 5u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    g_event_step_conservative = 0;
    // The next ordinary commit runs the full service and sets a deadline again.
    psx_advance_cycles(2);
    EXPECT_EQ(psx_cycle_count, 7u);
    EXPECT_EQ(s_devices_synced_cycle, 7u);
    EXPECT_NE(psx_next_service_cycle, 0u);
}

TEST_F(ClockDevices, ConservativeSwitchFromTheEnvironment) {
    struct Case {
        const char* value;
        int expect;
    };
    const Case cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"1yes", 1}, {"yes", 0}};
    for (const Case& c : cases) {
        g_event_step_conservative = 0;
        if (c.value)
            kv_test::set_switch("PSX_EVENT_STEP_CONSERVATIVE", c.value);
        else
            kv_test::set_switch("PSX_EVENT_STEP_CONSERVATIVE", nullptr);
        psx_event_step_conservative_env_init();
        EXPECT_EQ(g_event_step_conservative, c.expect) << (c.value ? c.value : "(unset)");
    }
    kv_test::set_switch("PSX_EVENT_STEP_CONSERVATIVE", nullptr);
    g_event_step_conservative = 0;
}

TEST_F(ClockDevices, SlowPathPumpsNetplayEvery64KiCycles) {
    kv_test::fake::set_return("psx_netplay_active", 1);
    g_ls_replay_active = 0;
    s_next_watchdog = ~0ull;  // keep the service's own pump out of the count
    for (int i = 0; i < 3; ++i) psx_advance_cycles_slow(0x8000);
    EXPECT_EQ(kv_test::fake::count("psx_netplay_pump"), 1u);
    EXPECT_EQ(s_net_pump_throttle, 0x8000u);
}

}  // namespace
