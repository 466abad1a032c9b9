// CRC-32 of the ISO-HDLC family (reflected polynomial 0xEDB88320), shared by the whole program.
#pragma once

#include <cstdint>

extern "C" {

// Continues the raw CRC register over `len` bytes: no inversion on entry or exit. Start a
// chain with 0xFFFFFFFF and invert the last result to get the published checksum.
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t len);

// The published CRC-32 of the bytes (initial value all ones, final inversion).
uint32_t crc32_compute(const void* data, uint64_t len);

}
