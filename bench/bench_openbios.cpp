// The open BIOS from reset to the end of its side-loaded self-test program: bring-up, kernel
// copy, shell, boot, library and event calls, thread switches and interrupt-driven events.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "guest/openbios/sideload.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/devices/machine_devices.h"

namespace {

void BM_OpenBiosBootSelfTest(benchmark::State& state) {
    std::string rom, exe, err;
    if (!machine_read_rom_file(std::string(KV_OB_BIN_DIR) + "/bios/openbios.bin", rom, &err) ||
        !platform_read_file(KV_OB_SELFTEST_EXE, exe, 4u << 20, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    MachinePowerOn power;
    power.devices = machine_devices();
    // This is a pointer into rom, not a copy, so the string must stay alive and unchanged until
    // the last power-on in the loop.
    power.rom = reinterpret_cast<const uint8_t*>(rom.data());
    power.rom_size = rom.size();
    power.bios = psx_bios_bundled();
    uint64_t cycles = 0;
    for (auto _ : state) {
        CPUState* cpu = &g_psx_cpu;
        // Power-on and side-load sit inside the loop, so the measured time of each boot includes
        // them.
        if (!machine_power_on(power, &err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        if (!openbios_sideload(memory_get_ram_ptr(), exe, &err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        psx_scheduler_run(cpu);
        // The whole clock is added with no starting value taken off, so the per-boot figure relies
        // on power-on setting the count back to zero.
        cycles += psx_get_cycle_count();
    }
    state.counters["guest_cycles_per_boot"] = double(cycles) / double(state.iterations());
    // Guest cycles against host time: with a console clock of 33,868,800 cycles per second,
    // 338,688,000 here means ten times real time.
    state.counters["guest_cycles_per_s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenBiosBootSelfTest)->Unit(benchmark::kMillisecond);

}  // namespace
