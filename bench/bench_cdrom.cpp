// The CD-ROM drive's host cost: one emulated second of a ReadN data stream at double speed
// (150 sectors, each taken by the guest as it would: INT1, data request, 512 words, acknowledge),
// and XA-ADPCM streaming, whose sectors are decoded into the SPU's CD input, per sector.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom.h"
#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "runtime/devices/machine_devices.h"
#include "runtime/spu/spu.h"
#include "tests/support/cdrom_guest.h"

namespace {

constexpr uint32_t kRaw = 2352;
constexpr uint32_t kSectors = 200;
constexpr uint64_t kSecond = PSX_CYCLES_PER_SECOND;

uint8_t bcd(uint32_t v) { return uint8_t(v / 10 * 16 + v % 10); }

// A raw mode-2 track in a temporary folder: form-1 data sectors, or XA audio sectors (stereo,
// 4-bit, 37.8 kHz, file 1 channel 0) whose sound groups vary, removed with the object.
struct StreamDisc {
    std::string dir, cue;
    explicit StreamDisc(bool audio) {
        char tmpl[] = "/tmp/kv_bench_cdrom.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        std::string img(size_t(kSectors) * kRaw, '\0');
        for (uint32_t s = 0; s < kSectors; ++s) {
            auto* p = reinterpret_cast<uint8_t*>(&img[size_t(s) * kRaw]);
            for (int i = 1; i < 11; ++i) p[i] = 0xFF;
            const uint32_t a = s + 150;
            p[12] = bcd(a / 4500), p[13] = bcd(a / 75 % 60), p[14] = bcd(a % 75), p[15] = 2;
            const uint8_t sub[4] = {1, 0, uint8_t(audio ? 0x64 : 0x08), uint8_t(audio ? 0x01 : 0x00)};
            for (int i = 0; i < 4; ++i) p[16 + i] = p[20 + i] = sub[i];
            for (uint32_t i = 24; i < kRaw; ++i) p[i] = uint8_t(i * 13 + s * 7);
        }
        std::ofstream(dir + "/disc.bin", std::ios::binary) << img;
        cue = dir + "/disc.cue";
        std::ofstream(cue) << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    }
    ~StreamDisc() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

using kv_test::cd_guest::ack;
using kv_test::cd_guest::command;
using kv_test::cd_guest::irq_flag;

// Powers the drive on with the disc, sets the mode and starts ReadN at the first sector.
bool start_stream(const StreamDisc& disc, uint8_t mode) {
    if (disc.cue.empty()) return false;
    psx_cycles_reset_for_boot();
    interrupts_init();
    device_ports_install(machine_devices());  // the drive's CD audio goes to the real SPU
    spu_init();
    cdrom_init(disc.cue.c_str());
    cdrom_run_cycles(2000000);
    ack();
    command(0x0E, {mode});
    cdrom_run_cycles(100000);
    ack();
    command(0x0D, {1, 0});  // Setfilter file 1 channel 0
    cdrom_run_cycles(100000);
    ack();
    command(0x02, {0x00, 0x02, 0x00});  // Setloc to the first sector
    cdrom_run_cycles(100000);
    ack();
    command(0x06, {});  // ReadN
    cdrom_run_cycles(100000);
    ack();
    return cdrom_has_disc() != 0;
}

// Runs `cycles` event by event, as a guest whose interrupt handler answers at once: every
// interrupt is acknowledged, every delivered data sector read whole through the data request.
uint64_t stream(uint64_t cycles) {
    uint64_t sectors = 0;
    static uint32_t sink[1024];
    const uint64_t end = psx_cycle_count + cycles;
    while (psx_cycle_count < end) {
        const uint64_t h = cdrom_cycles_to_irq(0xFF);
        cdrom_run_cycles(std::min<uint64_t>(h ? h : 1, end - psx_cycle_count));
        const uint8_t flag = irq_flag();
        if (flag == 0) continue;
        if (flag == 1) {
            cdrom_write(0x1F801803u, 0x80);  // data request
            uint32_t n = 0;
            while (cdrom_dma_ready() && n < 1024) sink[n++] = cdrom_dma_read();
            ++sectors;
        }
        ack();
    }
    benchmark::DoNotOptimize(sink);
    return sectors;
}

void BM_ReadNDoubleSpeedPerEmulatedSecond(benchmark::State& state) {
    const StreamDisc disc(false);
    uint64_t sectors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool ok = start_stream(disc, 0x80);  // double speed, 2,048-byte sectors
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the stream disc could not be made or mounted");
            return;
        }
        sectors += stream(kSecond * 2 / 3);  // 100 sectors: the stream stays on the disc
    }
    state.counters["sectors_per_iteration"] = double(sectors) / double(state.iterations());
    state.SetLabel("host time per 2/3 emulated second; x1.5 for a second");
}
BENCHMARK(BM_ReadNDoubleSpeedPerEmulatedSecond)->Unit(benchmark::kMillisecond);

void BM_XaStreamPerSector(benchmark::State& state) {
    const StreamDisc disc(true);
    const uint64_t period = kSecond / 150;
    for (auto _ : state) {
        state.PauseTiming();
        const bool ok = start_stream(disc, 0xC8);  // double speed, XA-ADPCM on, filter
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the stream disc could not be made or mounted");
            return;
        }
        stream(period * 100);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100);  // sectors decoded
}
BENCHMARK(BM_XaStreamPerSector)->Unit(benchmark::kMillisecond);

// A guest polling the drive while a stream runs, as the open BIOS does: select the index, read
// the interrupt flags, over and over (the drive's time stands still: the accesses alone are
// measured). Every access goes to the register trace.
void BM_DrivePollPerAccess(benchmark::State& state) {
    const StreamDisc disc(false);
    if (!start_stream(disc, 0x80)) {
        state.SkipWithError("the stream disc could not be made or mounted");
        return;
    }
    uint32_t seen = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            cdrom_write(0x1F801800u, 1);
            seen += cdrom_read(0x1F801803u);
        }
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2000);
}
BENCHMARK(BM_DrivePollPerAccess);

}  // namespace
