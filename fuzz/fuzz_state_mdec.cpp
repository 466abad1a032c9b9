// Feeds arbitrary bytes to the MDEC section reader. The first two bytes give the section's
// length, the rest after it drives the decoder. A refused section must leave the decoder as it
// was; an accepted one must write back to the same bytes; and every state the decoder reaches
// from there (commands, parameters, reads, DMA blocks) must save and load again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/core/clock.h"
#include "runtime/mdec/mdec.h"

using kv::fuzz::require;

namespace {

std::vector<uint8_t> section() {
    std::vector<uint8_t> out(mdec_snapshot_bytes());
    mdec_snapshot_write(out.data());
    return out;
}

void reload_same() {
    const std::vector<uint8_t> now = section();
    require(mdec_snapshot_read(now.data(), uint32_t(now.size())) == 1, "a state the decoder reached is refused");
    require(kv::fuzz::same(section(), now), "reading a section back changed the decoder");
}

// Output waiting to be read and a command collecting parameters, so that a refusal has
// something to disturb.
void busy_decoder() {
    psx_cycle_count = 2000000;
    mdec_init();
    mdec_write(0x1F801824, 0x60000000);
    mdec_write(0x1F801820, 0x30000000);  // scale table: a DC-only basis row
    for (int i = 0; i < 32; ++i) mdec_write(0x1F801820, i < 4 ? 0x5A825A82u : 0);
    const uint32_t blocks[] = {0x28000003u, 0xFE000403u, 0xFE000C05u, 0xFE0007FDu};
    for (uint32_t w : blocks) mdec_write(0x1F801820, w);
    mdec_read(0x1F801820);
    mdec_write(0x1F801820, 0x38000010u);
    mdec_write(0x1F801820, 0xFE000401u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    busy_decoder();
    const std::vector<uint8_t> before = section();
    size_t len = MDEC_SNAPSHOT_FIXED_BYTES + size_t(data[0] | data[1] << 8);
    if (len > size - 2) len = size - 2;
    const uint8_t* sec = data + 2;
    if (!mdec_snapshot_read(sec, uint32_t(len))) {
        require(kv::fuzz::same(section(), before), "a refused section changed the decoder");
    } else {
        const std::vector<uint8_t> loaded = section();
        // Everything but the age of the last colour decode writes back as it came.
        std::vector<uint8_t> head(sec, sec + len);
        std::copy(loaded.begin() + 332, loaded.begin() + 340, head.begin() + 332);
        require(kv::fuzz::same(loaded, head), "an accepted section writes back differently");
        reload_same();
    }
    // The rest drives the decoder: one op byte and a word each.
    for (size_t i = 2 + len; i + 5 <= size; i += 5) {
        const uint8_t op = data[i];
        const uint32_t w = kv::fuzz::le32(data + i + 1);
        switch (op % 6) {
            case 0: mdec_write(0x1F801820, w); break;
            case 1: mdec_write(0x1F801824, w); break;
            case 2: (void)mdec_read(op & 0x80 ? 0x1F801824 : 0x1F801820); break;
            case 3: {
                const uint32_t words[4] = {w, w ^ 0xFE00FE00u, w >> 3, ~w};
                (void)mdec_dma_write_words(words, op >> 6);
                break;
            }
            case 4: {
                uint32_t out[64];
                (void)mdec_dma_read_words(out, w & 63);
                break;
            }
            default: psx_cycle_count += w; break;
        }
        reload_same();
    }
    return 0;
}
