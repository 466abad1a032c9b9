// Rollback's per-tick costs on a machine whose RAM, VRAM and SPU RAM hold data: a snapshot
// stored in and loaded from the tick ring (time and size), and the core digest exchanged every
// tick, and the device digests of the self-check. The unpaced resimulation speed and the episodes and stalls of whole matches come from
// scripts/rollback_figures.sh (two programs, the link simulator, net_diag.jsonl).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/quiet_fd.h"
#include "netplay/rollback/rbe_digest.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/spu/spu.h"
#include "savestate/snap_ring.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCDu, kEntry = 0x80010000u;

CPUState s_cpu;

void boot() {
    static bool up = false;
    if (up) return;
    up = true;
    gr_register_backend(0, &SW_BACKEND);
    gr_set_backend(0);
    bench_boot_machine(&s_cpu, 0);
    s_cpu.pc = 0x80010000u;
    uint32_t x = 99;
    uint8_t* ram = memory_get_ram_ptr();
    for (uint32_t i = 0; i < (2u << 20); i += 4) {
        x = x * 1103515245u + 12345u;
        std::memcpy(ram + i, &x, 4);
    }
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 31);
    gr_vram_transfer_in(0, 0, 1024, 512, vram.data());
    uint8_t* sram = spu_get_ram_ptr();
    for (uint32_t i = 0; i < spu_get_ram_bytes(); ++i) sram[i] = uint8_t(i * 7);
}

// One snapshot per tick into a full 40-entry ring: every store evicts the oldest.
void BM_RbSnapshotSave(benchmark::State& st) {
    boot();
    RbeSnapRing* ring = rbe_snap_ring_create(40);
    uint32_t tick = 0;
    // The ring is full before timing starts, as in a match: every timed store evicts.
    while (tick < 40) netplay_snap_ring_save(ring, tick++, &s_cpu, kBios, kEntry);
    for (auto _ : st)
        if (!netplay_snap_ring_save(ring, tick++, &s_cpu, kBios, kEntry)) st.SkipWithError("save failed");
    size_t bytes = 0;
    rbe_snap_ring_peek(ring, tick - 1, &bytes);
    st.counters["snapshot_bytes"] = double(bytes);
    st.counters["ring_bytes"] = double(bytes) * rbe_snap_ring_count(ring);
    rbe_snap_ring_destroy(ring);
}

void BM_RbSnapshotLoad(benchmark::State& st) {
    boot();
    RbeSnapRing* ring = rbe_snap_ring_create(40);
    if (!netplay_snap_ring_save(ring, 7, &s_cpu, kBios, kEntry)) st.SkipWithError("save failed");
    {
        QuietFd quiet(2);
        for (auto _ : st)
            if (!netplay_snap_ring_load(ring, 7, &s_cpu, kBios, kEntry)) st.SkipWithError("load failed");
    }
    rbe_snap_ring_destroy(ring);
}

void BM_RbCoreDigest(benchmark::State& st) {
    boot();
    CPUState copy = s_cpu;
    copy.pc = 0;
    uint32_t sink = 0;
    for (auto _ : st) sink ^= netplay_core_digest(&copy);
    benchmark::DoNotOptimize(sink);
}

// The digests a self-check frame adds to the core one: GPU section and VRAM, SPU with its RAM
// and MDEC, CD-ROM, scratchpad, DMA and the SIO parts.
void BM_RbDeviceDigests(benchmark::State& st) {
    boot();
    uint32_t sink = 0;
    SioDigestParts sio{};
    for (auto _ : st) {
        sink ^= netplay_av_digest() ^ netplay_aux_digest() ^ netplay_cdrom_digest() ^ netplay_spad_digest() ^
                netplay_dma_digest();
        netplay_sio_digest_parts(&sio);
        sink ^= sio.pads;
    }
    benchmark::DoNotOptimize(sink);
}

BENCHMARK(BM_RbSnapshotSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RbDeviceDigests)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RbSnapshotLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RbCoreDigest)->Unit(benchmark::kMicrosecond);

}  // namespace
