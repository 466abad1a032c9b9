// The GPU's ports: GP0 words per second for a mixed command stream, and the CPU-to-VRAM and
// VRAM-to-CPU transfers in bytes per second. The renderer is the inert table, so the figures
// are the GPU core's own cost (decoding, transfers, diagnostics), on a machine brought up as
// the other benchmarks bring it up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_machine.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_ws.h"

namespace {

uint32_t xy(int x, int y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); }

// One frame's worth of typical commands: state, polygons of every family, sprites, lines.
std::vector<uint32_t> mixed_stream() {
    std::vector<uint32_t> w;
    auto add = [&](std::initializer_list<uint32_t> words) { w.insert(w.end(), words); };
    add({0xE1000205u, 0xE2000000u, 0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u, 0xE6000000u});
    add({0x02000000u, 0, (240u << 16) | 320u});
    for (int i = 0; i < 40; ++i) {
        const int x = (i * 7) % 300, y = (i * 5) % 220;
        add({0x20102030u, xy(x, y), xy(x + 10, y), xy(x, y + 10)});
        add({0x30FF0000u, xy(x, y), 0x00FF00u, xy(x + 12, y + 3), 0x0000FFu, xy(x + 4, y + 14)});
        add({0x2C808080u, xy(x, y), 0x00780000u, xy(x + 16, y), 0x00090010u, xy(x, y + 16), 0x1000u,
             xy(x + 16, y + 16), 0x1010u});
        add({0x3C808080u, xy(x, y), 0x00780000u, 0x404040u, xy(x + 20, y + 1), 0x00090014u, 0x202020u,
             xy(x + 2, y + 18), 0x1200u, 0x101010u, xy(x + 21, y + 19), 0x1214u});
        add({0x7C808080u, xy(x, y), 0x00780000u});
        add({0x64808080u, xy(x, y), 0x00780000u, (24u << 16) | 32u});
        add({0x40FFFFFFu, xy(x, y), xy(x + 30, y + 9)});
    }
    add({0x48FFFFFFu, xy(0, 0), xy(50, 50), xy(100, 0), 0x55555555u});
    return w;
}

void BM_Gp0MixedStream(benchmark::State& state) {
    bench_boot_machine(&g_psx_cpu, 0);
    const std::vector<uint32_t> words = mixed_stream();
    for (auto _ : state)
        for (uint32_t w : words) gpu_write_gp0(w);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(words.size()));
    state.counters["words"] = double(words.size());
}
BENCHMARK(BM_Gp0MixedStream);

// The same frame under the widescreen layer: 0 off (the plain path), 1 a 16:9 squash in
// gameplay with HUD sprites squashed, 2 native wide at 16:9. The layer's cost per frame is the
// difference to the plain path.
void BM_Gp0WidescreenFrame(benchmark::State& state) {
    bench_boot_machine(&g_psx_cpu, 0);
    const int mode = int(state.range(0));
    gpu_ws_reset();
    gpu_write_gp1(0x08000001u);
    gpu_ws_set_full_2d(1);
    if (mode) gpu_ws_configure(16, 9, 0, 1, mode);
    const std::vector<uint32_t> words = mixed_stream();
    for (auto _ : state)
        for (uint32_t w : words) gpu_write_gp0(w);
    gpu_ws_reset();
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(mode == 0 ? "plain" : mode == 1 ? "16:9 squash" : "16:9 native wide");
}
BENCHMARK(BM_Gp0WidescreenFrame)->Arg(0)->Arg(1)->Arg(2);

void BM_CpuToVram(benchmark::State& state) {
    bench_boot_machine(&g_psx_cpu, 0);
    const int side = int(state.range(0));
    const uint32_t n = uint32_t(side * side / 2);
    for (auto _ : state) {
        gpu_write_gp0(0xA0000000u);
        gpu_write_gp0(0);
        gpu_write_gp0((uint32_t(side) << 16) | uint32_t(side));
        for (uint32_t i = 0; i < n; ++i) gpu_write_gp0(i * 0x00010001u);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 4);
}
BENCHMARK(BM_CpuToVram)->Arg(16)->Arg(256);

void BM_VramToCpu(benchmark::State& state) {
    bench_boot_machine(&g_psx_cpu, 0);
    const int side = int(state.range(0));
    const uint32_t n = uint32_t(side * side / 2);
    uint32_t sink = 0;
    for (auto _ : state) {
        gpu_write_gp0(0xC0000000u);
        gpu_write_gp0(0);
        gpu_write_gp0((uint32_t(side) << 16) | uint32_t(side));
        for (uint32_t i = 0; i < n; ++i) sink += gpu_read_gpuread();
    }
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 4);
}
BENCHMARK(BM_VramToCpu)->Arg(16)->Arg(256);

}  // namespace
