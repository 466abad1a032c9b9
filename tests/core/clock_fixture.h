// Shared set-up of the clock, device-service and interrupt tests: a fresh guest clock,
// fresh devices, and recording fakes of the neighbours.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/timers.h"
#include "tests/core/core_reset.h"
#include "tests/support/fakes/fake_calls.h"

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        core_test::reset_core_modules();
        // The switches these tests depend on, set rather than read from the environment.
        spu_sample_event_mode.enabled = 1;
        g_psx_load_delay = 1;
        g_psx_mmio_wait = 1;
        g_psx_poll_proof = 0;
        std::memset(&cpu, 0, sizeof cpu);
        cpu.load_dest = 32;
        cpu.load_prev_dest = 32;
    }

    void TearDown() override { core_test::reset_core_modules(); }

    // Puts the devices in sync with the clock and the next deadline far ahead, so that
    // charges stay in the batch.
    void settle(uint64_t deadline_ahead = 1000) {
        s_devices_synced_cycle = psx_cycle_count;
        psx_next_service_cycle = psx_cycle_count + deadline_ahead;
        s_next_watchdog = ~0ull;
    }

    CPUState cpu;
};
