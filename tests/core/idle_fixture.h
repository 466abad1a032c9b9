// Shared set-up of the idle-skip and vsync-query tests: real RAM, bus, clock, timers and
// interrupt controller behind a fresh CPU context; recording fakes of the other devices.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/data_shards.h"
#include "runtime/core/devices.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interp.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/temp_dir.h"

class IdleTest : public ::testing::Test {
protected:
    void SetUp() override { boot(); }
    void TearDown() override {
        // The pointer refers to the cpu member, which goes away with the fixture, so it must be
        // withdrawn first.
        psx_irq_set_cause_ptr(nullptr);
        psx_vsync_query_hle_reset();
        g_idle_skip_enabled = -1;
        kv_test::fake::reset();
    }

    // A fresh machine: the same state every time it is called.
    void boot() {
        kv_test::fake::reset();
        memory_init(nullptr, 0);  // a blank ROM
        psx_cycles_reset_for_boot();
        g_event_step_conservative = 0;
        g_ls_replay_active = 0;
        g_ls_mode = 0;
        g_ds_recording = 0;
        s_net_pump_throttle = 0;
        vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
        timers_init();
        dma_init();
        interrupts_init();
        psx_set_midframe_audio_pump(nullptr);
        g_psx_load_delay = 1;
        g_psx_mmio_wait = 1;
        g_psx_poll_proof = 0;
        g_psx_icache_active = 0;
        g_precise_mode = 0;
        g_psx_call_bail = 0;
        psx_cpu_state_setup(&cpu);
        // A zero status register keeps interrupts disabled until a test enables them.
        cpu.cop0[PSX_COP0_SR] = 0;
        // Registers are numbered 0 to 31, so 32 means that no load is pending.
        cpu.load_prev_dest = 32;
        psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
        g_idle_skip_enabled = 1;
        g_idle_note_suppress = 0;
        g_idle_skip_count = g_idle_skip_cycles = 0;
        g_idle_skip_last_pc = g_idle_skip_last_quantum = 0;
        g_drive_poll_skip_enabled = 1;
        g_drive_poll_skip_count = g_drive_poll_skip_cycles = 0;
        // This comes after the clock reset because it takes the current cycle count as its
        // starting point.
        psx_idle_skip_reset(psx_cycle_count);
    }

    // The mask folds the mirrors and drops the low two bits, so 0x80012346 reads the word at
    // 0x12344.
    static uint32_t ram_word(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, memory_get_ram_ptr() + (addr & 0x1FFFFCu), 4);
        return v;
    }
    // The word goes straight into RAM, so it costs no cycles and sets off nothing on the bus.
    static void put_word(uint32_t addr, uint32_t v) { std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFCu), &v, 4); }

    CPUState cpu{};

private:
};
