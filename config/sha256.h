// SHA-256 digest (FIPS 180-4), shared by the whole program. The caller owns the context.
#pragma once

#include <cstdint>

extern "C" {

struct PsxSha256Context {
    uint32_t state[8];      // running hash value
    uint64_t total_bytes;   // message length so far, in bytes
    uint8_t buffer[64];     // not yet processed tail of the message
    uint64_t buffered;      // valid bytes in buffer (0..63 between calls)
};

void psx_sha256_init(PsxSha256Context* ctx);
void psx_sha256_update(PsxSha256Context* ctx, const void* data, uint64_t len);
// Pads and finishes the message; the context must be initialised again before reuse.
void psx_sha256_final(PsxSha256Context* ctx, uint8_t out[32]);
// One-shot digest of `len` bytes.
void psx_sha256_compute(const void* data, uint64_t len, uint8_t out[32]);

}
