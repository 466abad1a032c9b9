// Save states: a full image saved and loaded in memory, raw (as rewind and rollback take
// them) and compressed (as slot files hold them), and rewind's capture cost per frame at its
// default cadence with a game that draws into part of VRAM every frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/quiet_fd.h"
#include "config/switches.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/spu/spu.h"
#include "runtime/gpu/gpu_backend.h"
#include "savestate/boot_state.h"
#include "savestate/rewind.h"
#include "savestate/savestate_services.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCDu, kEntry = 0x80010000u;

CPUState s_cpu;

// The loader and rewind print a line per load and at configuration: kept off the figures.
struct QuietStderr : QuietFd {
    QuietStderr() : QuietFd(2) {}
};

// A machine whose RAM, VRAM and SPU RAM hold something other than zeros, so compression
// has real work to do.
void boot() {
    static bool up = false;
    if (up) return;
    up = true;
    gr_register_backend(0, &SW_BACKEND);
    gr_set_backend(0);
    bench_boot_machine(&s_cpu, 0);
    s_cpu.pc = 0x80010000u;
    uint32_t x = 12345;
    uint8_t* ram = memory_get_ram_ptr();
    for (uint32_t i = 0; i < (2u << 20); i += 4) {
        x = x * 1103515245u + 12345u;
        const uint32_t v = (i & 0x100) ? (x >> 8) : 0;
        std::memcpy(ram + i, &v, 4);
    }
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t((i * 7) ^ (i >> 9));
    gr_vram_transfer_in(0, 0, 1024, 512, vram.data());
    uint8_t* sram = spu_get_ram_ptr();
    for (uint32_t i = 0; i < spu_get_ram_bytes(); ++i) sram[i] = uint8_t(i * 13);
}

void save(benchmark::State& st, int raw) {
    boot();
    size_t bytes = 0;
    for (auto _ : st) {
        uint8_t* p = nullptr;
        size_t n = 0;
        const int ok = raw ? boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &p, &n)
                           : boot_state_save_buffer(&s_cpu, kBios, kEntry, &p, &n);
        if (!ok) st.SkipWithError("save failed");
        bytes = n;
        std::free(p);
    }
    st.counters["image_bytes"] = double(bytes);
}

void load(benchmark::State& st, int raw) {
    boot();
    uint8_t* p = nullptr;
    size_t n = 0;
    if (!(raw ? boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &p, &n)
              : boot_state_save_buffer(&s_cpu, kBios, kEntry, &p, &n)))
        st.SkipWithError("save failed");
    {
        QuietStderr quiet;
        for (auto _ : st)
            if (!boot_state_load_buffer(p, n, kBios, kEntry, &s_cpu)) st.SkipWithError("load failed");
    }
    std::free(p);
}

void BM_SaveRaw(benchmark::State& st) { save(st, 1); }
void BM_SaveCompressed(benchmark::State& st) { save(st, 0); }
void BM_LoadRaw(benchmark::State& st) { load(st, 1); }
void BM_LoadCompressed(benchmark::State& st) { load(st, 0); }

// One frame of play with rewind on at its defaults (every 15 frames, 50 entries): the game
// rewrites 32 rows of VRAM and a little RAM, the vertical blank counts the frame and the
// interrupt check takes the capture when one is due.
void BM_RewindFrame(benchmark::State& st) {
    boot();
    kv::switch_set(kv::Switch::Rewind, "1");
    psx_rewind_reset_for_tests();
    QuietStderr quiet;
    psx_rewind_configure(kBios, kEntry);
    gpu_vram_dirty_set_tracking(1);
    std::vector<uint16_t> rows(1024 * 32, 0x1234);
    uint32_t frame = 0;
    auto play_frame = [&] {
        ++frame;
        const int y = int(frame * 32 % 512);
        gr_vram_transfer_in(0, y, 1024, 32, rows.data());
        gpu_vram_dirty_mark_rect(0, y, 1024, 32);
        std::memset(memory_get_ram_ptr() + (frame % 64) * 4096, int(frame), 4096);
        psx_rewind_note_frame();
        psx_rewind_poll(&s_cpu, s_cpu.pc);
    };
    // state.range(0): frames played before timing; 0 measures the ring filling up (every
    // capture takes fresh memory), 800 a full ring where each capture reuses the evicted one.
    for (int64_t i = 0; i < st.range(0); ++i) play_frame();
    for (auto _ : st) play_frame();
    st.counters["captures"] = double(psx_rewind_count());
    psx_rewind_reset_for_tests();
    gpu_vram_dirty_set_tracking(0);
}

BENCHMARK(BM_SaveRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewindFrame)->Unit(benchmark::kMillisecond)->Iterations(600)->Arg(0)->Arg(800);

}  // namespace
