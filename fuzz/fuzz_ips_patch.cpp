// Feeds arbitrary IPS and IPS32 patches to the patch reader over a small source taken from the
// input: the first byte is the source's length, the next bytes the source, the rest the patch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "launcher/rom_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    size_t src_len = data[0];
    if (src_len > size - 1) src_len = size - 1;
    const uint8_t* src = data + 1;
    const uint8_t* patch = src + src_len;
    const size_t patch_len = size - 1 - src_len;
    uint8_t* out = nullptr;
    size_t out_len = 0;
    if (rom_patch_apply(src, src_len, patch, patch_len, &out, &out_len)) {
        // Patches only write and grow: the output is never shorter than the source.
        if (out_len < src_len || out_len > ROM_PATCH_MAX_OUTPUT) __builtin_trap();
        if (src_len && !out) __builtin_trap();
        std::free(out);
    } else if (out) {
        __builtin_trap();  // a failed apply hands nothing out
    }
    return 0;
}
