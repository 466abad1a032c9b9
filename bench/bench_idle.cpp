// Host time per emulated second of a guest loop that waits on a RAM flag (the shape of a
// vertical-blank wait), with the idle skip off and on. One iteration is one guest second.
#include <benchmark/benchmark.h>

#include "bench/bench_machine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"

namespace {

constexpr uint32_t kLoop = 0x80020000u;
constexpr uint32_t kFlag = 0x80030000u;

struct Machine {
    CPUState cpu;
    Machine() {
        bench_boot_machine(&cpu, 0);
        i_mask = 0;  // nothing the guest waits for ever arrives: the loop spins for good
    }
};

// One pass as translated code runs it: the flag load, the branch and its delay slot, then
// the interrupt check at the branch target.
inline void pass(CPUState* cpu) {
    psx_cyc_step(cpu, 0);
    (void)psx_cyc_load_word(cpu, kFlag, 8, 0x100);
    psx_cyc_step(cpu, 0);
    psx_cyc_step(cpu, 0);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(cpu, kLoop);
}

void run(benchmark::State& state, int skip) {
    Machine m;
    g_idle_skip_enabled = skip;
    psx_idle_skip_reset(psx_cycle_count);
    g_idle_skip_count = 0;
    uint64_t passes = 0;
    for (auto _ : state) {
        const uint64_t end = psx_get_cycle_count() + PSX_CYCLES_PER_SECOND;
        while (psx_get_cycle_count() < end) {
            pass(&m.cpu);
            ++passes;
        }
    }
    state.counters["passes_per_guest_s"] =
        benchmark::Counter(static_cast<double>(passes) / static_cast<double>(state.iterations()));
    state.counters["skips_per_guest_s"] =
        benchmark::Counter(static_cast<double>(g_idle_skip_count) / static_cast<double>(state.iterations()));
}

void BM_IdleLoopSkipOff(benchmark::State& state) { run(state, 0); }
void BM_IdleLoopSkipOn(benchmark::State& state) { run(state, 1); }

}  // namespace

BENCHMARK(BM_IdleLoopSkipOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleLoopSkipOn)->Unit(benchmark::kMillisecond);
