// IPS, IPS32 and BPS patches applied to ROM images. Patches come from outside: every offset,
// size and copy is checked against the patch, the source and the output before it is used.
// A successful apply hands out a malloc'ed output the caller frees; a failed one hands out
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum { ROM_PATCH_UNKNOWN = 0, ROM_PATCH_IPS = 1, ROM_PATCH_IPS32 = 2, ROM_PATCH_BPS = 3 };

// The largest output a patch may produce; a larger one fails instead of allocating.
constexpr size_t ROM_PATCH_MAX_OUTPUT = size_t(256) << 20;

int ips_detect_format(const uint8_t* patch, size_t patch_len);
// 1 on success with *out/*out_len set, 0 on failure.
int ips_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
              size_t* out_len);
int bps_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
              size_t* out_len);
// BPS for a patch beginning with "BPS1", IPS otherwise.
int rom_patch_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
                    size_t* out_len);

}
