// Feeds arbitrary BPS patches to the patch reader. The first byte is the source's length and
// the next bytes the source; the rest is the patch, whose source and patch checksums are set
// right here so that the decoder behind them is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/crc32.h"
#include "launcher/rom_patch.h"

namespace {

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    size_t src_len = data[0];
    if (src_len > size - 1) src_len = size - 1;
    const uint8_t* src = data + 1;
    std::vector<uint8_t> patch(src + src_len, data + size);
    if (patch.size() > 18) {
        uint8_t* trailer = patch.data() + patch.size() - 12;
        put_le32(trailer, src_len ? crc32_compute(src, src_len) : 0);
        put_le32(trailer + 8, crc32_compute(patch.data(), patch.size() - 4));
    }
    uint8_t* out = nullptr;
    size_t out_len = 0;
    if (bps_apply(src, src_len, patch.data(), patch.size(), &out, &out_len)) {
        // A decoded target always carries the checksum its patch promised.
        const uint8_t* t = patch.data() + patch.size() - 8;
        const uint32_t want = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
        if (!out || (out_len ? crc32_compute(out, out_len) : 0) != want) __builtin_trap();
        std::free(out);
    } else if (out) {
        __builtin_trap();
    }
    return 0;
}
