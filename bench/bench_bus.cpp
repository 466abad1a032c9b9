// Guest stores and loads through the CPUState accessors, as translated code makes them:
// every store walks the RAM watchers (traces, card probe, code-change maps) before writing.
#include <benchmark/benchmark.h>

#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"

namespace {

struct Machine {
    Machine() {
        psx_cpu_state_setup(&g_psx_cpu);
        g_psx_cpu.cop0[PSX_COP0_SR] = 0;
        memory_set_sr_ptr(&g_psx_cpu.cop0[PSX_COP0_SR]);
    }
    ~Machine() { memory_set_sr_ptr(nullptr); }
};

// A word store to RAM, walking a 4 KiB window above the kernel area.
void BM_RamStoreWord(benchmark::State& state) {
    Machine m;
    CPUState* cpu = &g_psx_cpu;
    uint32_t addr = 0x80010000u;
    uint32_t v = 0;
    for (auto _ : state) {
        cpu->write_word(addr, v++);
        addr = 0x80010000u | ((addr + 4) & 0xFFF);
    }
    benchmark::ClobberMemory();
}
BENCHMARK(BM_RamStoreWord);

void BM_RamStoreByte(benchmark::State& state) {
    Machine m;
    CPUState* cpu = &g_psx_cpu;
    uint32_t addr = 0x80010000u;
    uint8_t v = 0;
    for (auto _ : state) {
        cpu->write_byte(addr, v++);
        addr = 0x80010000u | ((addr + 1) & 0xFFF);
    }
    benchmark::ClobberMemory();
}
BENCHMARK(BM_RamStoreByte);

void BM_RamReadWord(benchmark::State& state) {
    Machine m;
    CPUState* cpu = &g_psx_cpu;
    uint32_t addr = 0x80010000u;
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += cpu->read_word(addr);
        addr = 0x80010000u | ((addr + 4) & 0xFFF);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RamReadWord);

void BM_ScratchpadStoreWord(benchmark::State& state) {
    Machine m;
    CPUState* cpu = &g_psx_cpu;
    uint32_t addr = 0x1F800000u;
    uint32_t v = 0;
    for (auto _ : state) {
        cpu->write_word(addr, v++);
        addr = 0x1F800000u | ((addr + 4) & 0x3FF);
    }
    benchmark::ClobberMemory();
}
BENCHMARK(BM_ScratchpadStoreWord);

}  // namespace
