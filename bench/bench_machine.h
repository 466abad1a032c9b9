// A bare machine for benchmarks that drive the core directly: blank ROM, RAM, clock, counters,
// DMA and interrupt controller, and a CPU context with interrupts off.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "runtime/devices/machine_devices.h"

inline void bench_boot_machine(CPUState* cpu, int icache) {
    MachinePowerOn power;
    power.devices = machine_devices();
    power.cpu = cpu;
    std::string err;
    if (!machine_power_on(power, &err)) std::fprintf(stderr, "bench: %s\n", err.c_str());
    g_psx_load_delay = 1;
    g_psx_poll_proof = 0;
    g_psx_icache_active = icache;
    cpu->cop0[PSX_COP0_SR] = 0;
}
