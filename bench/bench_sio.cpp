// The serial port's cost per guest pad poll (register accesses and pacing) and the cost of
// one card sector written through to its file (temporary file, fsync, rename).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "runtime/sio/memcard.h"
#include "runtime/sio/sio.h"

namespace {

void run(uint32_t cycles) { sio_run_cycles(cycles); }

// One analog poll as the BIOS sends it: nine bytes, each waited for and acknowledged.
void BM_AnalogPadPoll(benchmark::State& state) {
    interrupts_init();
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, 1, 0x80, 0x80, 0x80, 0x80);
    for (auto _ : state) {
        sio_write(0x1F80104A, 0x1003);
        for (uint8_t b : {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}) {
            sio_write(0x1F801040, b);
            run(1088 + 170);
            benchmark::DoNotOptimize(sio_read(0x1F801040));
            i_stat = 0;
            sio_write(0x1F80104A, 0x1013);
        }
        sio_write(0x1F80104A, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalogPadPoll);

// One sector written and flushed on the calling thread (the card's write-through before the
// writer thread took it: a 64-sector block save cost 64 of these on the emulation thread).
void BM_CardSectorWriteThrough(benchmark::State& state) {
    char tmpl[] = "/tmp/kv_bench_sio.XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    memcard_init_slots(tmpl, nullptr);
    uint8_t frame[128];
    uint32_t n = 0;
    for (auto _ : state) {
        std::memset(frame, int(n), sizeof frame);
        memcard_write_sector(0, 64 + (n++ % 960), frame);
        memcard_flush(0);
    }
    memcard_init_slots(nullptr, nullptr);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CardSectorWriteThrough)->Unit(benchmark::kMillisecond);

// A 64-sector block save as the card protocol now makes it: each sector handed to the card
// writer thread. What is timed is the emulation thread's share; the file is complete once
// the writer has settled (timed apart, outside the guest's frame).
void BM_CardBlockSaveWriteBehind(benchmark::State& state) {
    char tmpl[] = "/tmp/kv_bench_sio.XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    memcard_init_slots(tmpl, nullptr);
    uint8_t frame[128];
    uint32_t n = 0;
    for (auto _ : state) {
        for (int s = 0; s < 64; ++s) {
            std::memset(frame, int(n), sizeof frame);
            memcard_write_sector(0, 64 + (n++ % 960), frame);
            memcard_write_behind(0);
        }
        state.PauseTiming();
        memcard_settle();
        state.ResumeTiming();
    }
    memcard_init_slots(nullptr, nullptr);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_CardBlockSaveWriteBehind)->Unit(benchmark::kMillisecond);

}  // namespace
