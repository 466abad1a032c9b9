// Ordering-table walks of 4,000 nodes: the walker on its own over a host array, and the
// whole linked-list transfer of the DMA controller through guest RAM and the bus.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/core/dma.h"
#include "runtime/core/memory.h"

namespace {

constexpr uint32_t kNodes = 4000;
constexpr uint32_t kBusy = 1u << 24;

// 4,000 nodes, 32 bytes apart. With packets, every fourth node carries 4 command words
// (a textured quad's worth); without, the table is as the ordering-table clear leaves it.
uint32_t build_table(uint32_t* ram_words, bool packets) {
    for (uint32_t i = 0; i < kNodes; ++i) {
        uint32_t next = i + 1 < kNodes ? 32 * (i + 1) : 0xFFFFFF;
        uint32_t count = packets && i % 4 == 0 ? 4 : 0;
        ram_words[8 * i] = count << 24 | next;
        for (uint32_t k = 1; k <= count; ++k) ram_words[8 * i + k] = 0x2C000000 + k;
    }
    return 0;
}

struct HostList {
    std::vector<uint32_t> words;
    uint64_t sink = 0;
};

void BM_WalkerOnly(benchmark::State& state) {
    HostList list;
    list.words.assign(0x10000, 0);  // 256 KiB
    uint32_t start = build_table(list.words.data(), state.range(0) != 0);
    const GpuLinkedListOps ops = {
        [](void*, uint32_t a) { return a & 0x3FFFC; },  // within the host array
        [](void* u, uint32_t a) { return static_cast<HostList*>(u)->words[a >> 2]; },
        nullptr,
        nullptr,
        [](void* u, uint32_t, uint32_t w) { static_cast<HostList*>(u)->sink += w; },
        nullptr,
    };
    GpuLinkedList w;
    for (auto _ : state) {
        dma_gpu_ll_start(&w, start, GPU_LL_DEFAULT_NODE_LIMIT);
        while (w.active) dma_gpu_ll_advance(&w, 0x4000, &ops, &list);
        benchmark::DoNotOptimize(list.sink);
    }
    state.counters["ns_per_node"] =
        benchmark::Counter(double(kNodes) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WalkerOnly)->ArgName("packets")->Arg(0)->Arg(1);

void BM_ChannelTwoTransfer(benchmark::State& state) {
    dma_init();
    uint8_t* ram = memory_get_ram_ptr();
    std::memset(ram, 0, PSX_RAM_SIZE);
    std::vector<uint32_t> words(PSX_RAM_SIZE / 4, 0);
    uint32_t start = build_table(words.data(), state.range(0) != 0);
    std::memcpy(ram, words.data(), PSX_RAM_SIZE);
    dma_write(0x1F8010F0, 0x08888888);
    for (auto _ : state) {
        dma_write(0x1F8010A0, start);
        dma_write(0x1F8010A8, kBusy | (2u << 9) | 1u);
        // Service-loop sized steps, as the device service gives them.
        while (dma_read(0x1F8010A8) & kBusy) dma_advance(0x4000);
    }
    state.counters["ns_per_node"] =
        benchmark::Counter(double(kNodes) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChannelTwoTransfer)->ArgName("packets")->Arg(0)->Arg(1);

}  // namespace
