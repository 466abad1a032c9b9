// Per-instruction costs of the guest clock: the timed RAM load, the cycle step and a device
// service with nothing due. The inline forms are what translated units compile.
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/core/hot.h"

#include "runtime/core/clock.h"
#include "runtime/core/devices.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/mem_timing.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/sio/sio.h"

extern "C" {
void psx_cyc_step_outline(CPUState* cpu, uint32_t mask) __asm__("psx_cyc_step");
uint32_t psx_cyc_load_word_outline(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) __asm__(
    "psx_cyc_load_word");
}

namespace {

struct Machine {
    CPUState cpu;
    Machine() {
        std::memset(&cpu, 0, sizeof cpu);
        cpu.load_dest = 32;
        cpu.load_prev_dest = 32;
        psx_cycles_reset_for_boot();
        interrupts_init();
        sio_init();
        cdrom_init(nullptr);
        g_psx_load_delay = 1;
        g_psx_poll_proof = 0;
        g_psx_mmio_wait = 1;
        psx_devices_service_to_now();
        g_psx_cyc_bb_defer = 1;  // as inside a translated function
    }
    ~Machine() {
        g_psx_cyc_bb_defer = 0;
        psx_cyc_batch_flush();
    }
};

// A word load from RAM through the inline fast path, walking a 4 KiB window.
void BM_RamLoadWord(benchmark::State& state) {
    Machine m;
    uint32_t addr = 0x80010000;
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += psx_cyc_load_word(&m.cpu, addr, 8, 1u << 29);
        addr = 0x80010000 | ((addr + 4) & 0xFFF);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RamLoadWord);

void BM_RamLoadWordOutOfLine(benchmark::State& state) {
    Machine m;
    uint32_t addr = 0x80010000;
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += psx_cyc_load_word_outline(&m.cpu, addr, 8, 1u << 29);
        addr = 0x80010000 | ((addr + 4) & 0xFFF);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RamLoadWordOutOfLine);

// Per-call time of a run of operations, as a counter next to the per-iteration time.
void per_op(benchmark::State& state, int ops) {
    state.counters["per_op"] =
        benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

// A straight-line block of eight instructions as translated code steps it: constant masks,
// cycles going to the open batch of the translated function.
void BM_CycStepBlock(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        psx_cyc_step(&m.cpu, 0x0000000C);
        psx_cyc_step(&m.cpu, 0x00000030);
        psx_cyc_step(&m.cpu, 0x20000100);
        psx_cyc_step(&m.cpu, 0x00000006);
        psx_cyc_step(&m.cpu, 0x00000400);
        psx_cyc_step(&m.cpu, 0x00001800);
        psx_cyc_step(&m.cpu, 0x00000000);
        psx_cyc_step(&m.cpu, 0x80000000);
        benchmark::ClobberMemory();
    }
    per_op(state, 8);
}
BENCHMARK(BM_CycStepBlock);

// The same block with word loads from RAM in it, as translated code makes them.
void BM_RamLoadBlock(benchmark::State& state) {
    Machine m;
    uint32_t base = 0x80010000;
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += psx_cyc_load_word(&m.cpu, base, 8, 1u << 29);
        sum += psx_cyc_load_word(&m.cpu, base + 4, 9, 1u << 29);
        sum += psx_cyc_load_word(&m.cpu, base + 8, 10, 1u << 29);
        sum += psx_cyc_load_word(&m.cpu, base + 12, 11, 1u << 29);
        base = 0x80010000 | ((base + 16) & 0xFFF);
    }
    benchmark::DoNotOptimize(sum);
    per_op(state, 4);
}
BENCHMARK(BM_RamLoadBlock);

void BM_CycStep(benchmark::State& state) {
    Machine m;
    uint32_t mask = 0x0000000C;
    for (auto _ : state) {
        psx_cyc_step(&m.cpu, mask);
        mask = (mask << 1) | (mask >> 31);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CycStep);

void BM_CycStepOutOfLine(benchmark::State& state) {
    Machine m;
    uint32_t mask = 0x0000000C;
    for (auto _ : state) {
        psx_cyc_step_outline(&m.cpu, mask);
        mask = (mask << 1) | (mask >> 31);
    }
}
BENCHMARK(BM_CycStepOutOfLine);

// A step outside translated code, where the batch commits every 64 cycles or at the deadline.
void BM_CycStepOutsideTranslated(benchmark::State& state) {
    Machine m;
    g_psx_cyc_bb_defer = 0;
    for (auto _ : state) {
        psx_cyc_step(&m.cpu, 0x10);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CycStepOutsideTranslated);

// The device service when the devices are already at the clock.
void BM_ServiceNothingDue(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        psx_devices_service_to_now();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ServiceNothingDue);

}  // namespace
