// Feeds arbitrary bytes to the reader of the mod arenas' section. The check and the reader
// agree; a refused section leaves both arenas as they were; an accepted one writes back to
// the same bytes, and the bus then reads each arena's bytes at its guest addresses. The
// arenas only grow during a run (mods keep the addresses they were given), so what one input
// loads is the floor for the next.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/core/memory.h"

using kv::fuzz::le32;
using kv::fuzz::require;

namespace {

std::vector<uint8_t> section() {
    std::vector<uint8_t> out(memory_mod_snapshot_bytes());
    memory_mod_snapshot_write(out.data());
    return out;
}

// Some of both arenas in use, so that a refusal has something to disturb.
void first_mods() {
    const uint32_t a = psx_mod_memory_alloc(10, 4);
    const uint32_t b = psx_mod_gpu_dma_memory_alloc(8, 8);
    if (a == 0 || b == 0) kv::fuzz::fail("no room in a fresh arena");
    psx_write_word(a, 0xC0FFEE11u);
    psx_write_half(a + 8, 0x2233);
    psx_write_word(b + 4, 0x44556677u);
}

uint32_t word_at(const uint8_t* p, uint32_t used, uint32_t off) {
    return le32(p + off) & (off + 4 <= used ? 0xFFFFFFFFu : 0u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = (first_mods(), true);
    (void)once;
    const std::vector<uint8_t> before = section();
    const int checked = memory_mod_snapshot_check(data, size);
    const int read = memory_mod_snapshot_read(data, size);
    require(checked == read, "the check and the reader disagree");
    if (!read) {
        require(kv::fuzz::same(section(), before), "a refused section changed an arena");
        return 0;
    }
    const std::vector<uint8_t> loaded = section();
    require(kv::fuzz::same(loaded, data, size), "an accepted section writes back differently");
    require(memory_mod_snapshot_check(loaded.data(), loaded.size()) == 1, "a written section is refused");

    const uint32_t a = memory_mod_memory_used();
    const uint32_t b = memory_mod_gpu_dma_memory_used();
    require(16 + size_t(a) + b == size, "the used sizes disagree with the section");
    const uint8_t* mod = data + 16;
    const uint8_t* gpu = data + 16 + a;
    // First, last and a middle word of each arena, through the guest's addresses.
    for (uint32_t off : {0u, (a / 2) & ~3u, a >= 4 ? (a - 4) & ~3u : 0u}) {
        if (off + 4 <= a)
            require(psx_read_word(PSX_MOD_ARENA_BASE + off) == word_at(mod, a, off), "mod arena reads wrong");
    }
    for (uint32_t off : {0u, (b / 2) & ~3u, b >= 4 ? (b - 4) & ~3u : 0u}) {
        if (off + 4 <= b)
            require(psx_read_word(PSX_MOD_GPU_DMA_ARENA_BASE + off) == word_at(gpu, b, off),
                    "GPU-DMA arena reads wrong");
    }
    return 0;
}
