// Cost of one dispatcher step: a table of 4,096 rows (the open image's size class) and a
// chain of functions that each continue at another key, as guest calls and returns do.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"

namespace {

constexpr uint32_t kRows = 4096;
uint32_t s_remaining = 0;
uint32_t s_ram[0x200000 / 4];

uint32_t bench_rw(uint32_t a) { return s_ram[(a & 0x1FFFFFu) >> 2]; }
void bench_ww(uint32_t a, uint32_t v) { s_ram[(a & 0x1FFFFFu) >> 2] = v; }

// Continues at a key far away in the table until the chain is used up.
void hop(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    const uint32_t from = cpu->pc;
    cpu->pc = 0;
    if (s_remaining) {
        --s_remaining;
        cpu->pc = 0xBFC00000u + ((g_debug_current_func_addr - 0x1FC00000u + 4u * 1237u + from) % (4u * kRows));
    }
    --g_psx_cyc_bb_defer;
}

constexpr std::array<PsxBiosDispatchRow, kRows> make_rows() {
    std::array<PsxBiosDispatchRow, kRows> t{};
    for (uint32_t i = 0; i < kRows; ++i)
        t[i] = {0x1FC00000u + 4u * i, 0, hop};
    return t;
}
constexpr std::array<PsxBiosDispatchRow, kRows> kTable = make_rows();

}  // namespace

static const PsxBiosDispatchRow (&dispatch_table)[kRows] =
    *reinterpret_cast<const PsxBiosDispatchRow(*)[kRows]>(kTable.data());
static constexpr PsxBiosDispatchConsts dispatch_consts = {
    0x30000u, 0x13D44u, 0x1FC0A500u, 0x1FC1E4D4u, 0x46A0u, 0x500u, 0x4BA0u,
};
#include "runtime/core/bios_dispatch_impl.h"
PSX_BIOS_DISPATCH_WRAPPERS(BenchBios)

static void BM_DispatchTableHits(benchmark::State& state) {
    CPUState cpu;
    std::memset(&cpu, 0, sizeof(cpu));
    cpu.read_word = bench_rw;
    cpu.write_word = bench_ww;
    cpu.load_dest = 32;
    const uint32_t chain = 1000;
    for (auto _ : state) {
        s_remaining = chain;
        BenchBios_psx_dispatch(&cpu, 0xBFC00000u);
        benchmark::DoNotOptimize(cpu.pc);
    }
    state.SetItemsProcessed(state.iterations() * (chain + 1));
}
BENCHMARK(BM_DispatchTableHits);
