// Speed of the interpreter on a CPU-bound guest loop: guest cycles per host second, and the
// same figure as a multiple of the real machine's 33,868,800 Hz ("x_realtime").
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
#include "runtime/core/icache.h"
#include "runtime/core/interp.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"

namespace {

constexpr uint32_t kLoop = 0x80020000u;

void put(uint32_t addr, std::initializer_list<uint32_t> words) {
    uint32_t a = addr & 0x1FFFFCu;
    for (uint32_t w : words) {
        std::memcpy(memory_get_ram_ptr() + a, &w, 4);
        a += 4;
    }
}

struct Machine {
    CPUState cpu;
    explicit Machine(int icache) {
        bench_boot_machine(&cpu, icache);
        cpu.gpr[20] = 0x80030000u;
        cpu.gpr[14] = 1000;
        // A counting loop: ALU work, a shift, a load and a store, a taken branch.
        put(kLoop, {
                       0x25080001u,  // addiu r8, r8, 1
                       0x01284821u,  // addu  r9, r9, r8
                       0x01495026u,  // xor   r10, r10, r9
                       0x000A58C0u,  // sll   r11, r10, 3
                       0x8E8C0000u,  // lw    r12, 0(r20)
                       0x016C6823u,  // subu  r13, r11, r12
                       0xAE8D0004u,  // sw    r13, 4(r20)
                       0x150EFFF8u,  // bne   r8, r14, loop
                       0x01ED7825u,  // or    r15, r15, r13 (delay slot)
                       0x1000FFF6u,  // beq   r0, r0, loop (restart)
                       0x00004021u,  // addu  r8, r0, r0 (delay slot)
                   });
    }
};

// runs: straight runs of register-only instructions and the instruction after each go
// through exec_run_fetched, as the dispatcher takes them; else one call per instruction.
void run_loop(benchmark::State& state, int icache, bool runs) {
    Machine m(icache);
    uint32_t pc = kLoop;
    uint64_t insns = 0;
    const uint64_t start = psx_get_cycle_count();
    for (auto _ : state) {
        for (uint32_t i = 0; i < 1000;) {
            uint32_t next;
            if (runs) {
                uint32_t k;
                const int ended = exec_run_fetched(&m.cpu, pc, 999 - i, &k, &next);
                pc = ended ? m.cpu.pc : next;
                i += k + 1;
                continue;
            }
            const uint32_t w = fetch_word(pc & 0x1FFFFFFFu);
            pc = exec_one_fetched(&m.cpu, pc, w, &next) ? m.cpu.pc : next;
            ++i;
        }
        insns += 1000;
    }
    const double cycles = static_cast<double>(psx_get_cycle_count() - start);
    state.counters["guest_hz"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(cycles / static_cast<double>(PSX_CYCLES_PER_SECOND), benchmark::Counter::kIsRate);
    state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(insns), benchmark::Counter::kIsRate);
}

void BM_InterpLoop(benchmark::State& state) { run_loop(state, 0, true); }
void BM_InterpLoopICache(benchmark::State& state) { run_loop(state, 1, true); }
void BM_InterpLoopOneByOne(benchmark::State& state) { run_loop(state, 0, false); }

}  // namespace

BENCHMARK(BM_InterpLoop);
BENCHMARK(BM_InterpLoopICache);
BENCHMARK(BM_InterpLoopOneByOne);
