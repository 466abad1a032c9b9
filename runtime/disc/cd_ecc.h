// CD-ROM sector sync, the error-detection code and the two Reed-Solomon parity layers (P and
// Q) of a Mode 1 sector.
#pragma once

#include <cstdint>

extern "C" {

extern const uint8_t kv_cd_sync_pattern[12];

// Fills bytes 2076..2351 (P parity, then Q parity) from bytes 12..2075: the header takes
// part as it stands for a Mode 1 sector and as zeros for a Mode 2 sector (mode byte 2).
void kv_cd_ecc_generate(uint8_t sector[2352]);

// The sector's 32-bit error-detection code over n bytes (stored little-endian after them).
uint32_t kv_cd_edc_compute(const uint8_t* data, uint32_t n);

}  // extern "C"
