// The open BIOS from reset to the end of its side-loaded self-test program: bring-up, kernel
// copy, shell, boot, library and event calls, thread switches and interrupt-driven events.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "guest/openbios/sideload.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/devices.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/timers.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/mdec/mdec.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"

namespace {

void BM_OpenBiosBootSelfTest(benchmark::State& state) {
    const std::string rom = std::string(KV_OB_BIN_DIR) + "/bios/openbios.bin";
    std::string exe, err;
    if (!platform_read_file(KV_OB_SELFTEST_EXE, exe, 4u << 20, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    uint64_t cycles = 0;
    for (auto _ : state) {
        psx_cycles_reset_for_boot();
        memory_init(rom.c_str());
        CPUState* cpu = &g_psx_cpu;
        psx_cpu_state_setup(cpu);
        memory_set_sr_ptr(&cpu->cop0[PSX_COP0_SR]);
        psx_irq_set_cause_ptr(&cpu->cop0[PSX_COP0_CAUSE]);
        psx_bios_activate(psx_bios_bundled());
        gpu_init();
        dma_init();
        mdec_init();
        timers_init();
        interrupts_init();
        sio_init();
        spu_init();
        cdrom_init(nullptr);
        psx_event_step_conservative_env_init();
        psx_icache_reset();
        if (!openbios_sideload(memory_get_ram_ptr(), exe, &err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        psx_scheduler_run(cpu);
        cycles += psx_get_cycle_count();
    }
    state.counters["guest_cycles_per_boot"] = double(cycles) / double(state.iterations());
    state.counters["guest_cycles_per_s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenBiosBootSelfTest)->Unit(benchmark::kMillisecond);

}  // namespace
