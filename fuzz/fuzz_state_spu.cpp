// Feeds arbitrary bytes to the SPU section reader. A refused section must leave the SPU as
// it was; an accepted one must write back to the same bytes, and the SPU it sets up must run
// (voices, reverb, DMA) and save and load again whatever state it reaches.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/spu/spu.h"

using kv::fuzz::require;

namespace {

std::vector<uint8_t> section() {
    std::vector<uint8_t> out(SPU_SNAPSHOT_BYTES);
    spu_snapshot_write(out.data());
    return out;
}

void w(uint32_t off, uint32_t v) { spu_write(0x1F801C00 + off, v); }

// A running SPU, so that a refusal has something to disturb.
void busy_spu() {
    spu_init();
    uint8_t* ram = spu_get_ram();
    for (uint32_t a = 0x1000; a < 0x1100; ++a) ram[a] = uint8_t(a * 73 + 11);
    ram[0x10F1] = 0x03;
    w(0x180, 0x3FFF);
    w(0x182, 0xC020);
    w(0x1A2, 0xF000);
    w(0x1AA, 0x80C5);
    for (int v = 0; v < 24; ++v) {
        w(uint32_t(v) * 16 + 0x0, 0x2000);
        w(uint32_t(v) * 16 + 0x4, 0x0800 + uint32_t(v) * 0x200);
        w(uint32_t(v) * 16 + 0x6, 0x200);
        w(uint32_t(v) * 16 + 0x8, 0x000F);
    }
    w(0x188, 0xFFFF);
    w(0x18A, 0xFF);
    int16_t frames[64 * 2];
    spu_render(frames, 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    busy_spu();
    const std::vector<uint8_t> before = section();
    if (!spu_snapshot_read(data, size)) {
        require(kv::fuzz::same(section(), before), "a refused section changed the SPU");
        return 0;
    }
    const std::vector<uint8_t> loaded = section();
    require(kv::fuzz::same(loaded, data, size), "an accepted section writes back differently");
    int16_t frames[512 * 2];
    for (int round = 0; round < 4; ++round) {
        spu_render(frames, 512);
        spu_dma_write(0x12345678u * uint32_t(round + 1));
        (void)spu_dma_read();
        const std::vector<uint8_t> now = section();
        require(spu_snapshot_read(now.data(), now.size()) == 1, "a state the SPU reached is refused");
    }
    return 0;
}
