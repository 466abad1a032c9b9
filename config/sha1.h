// SHA-1 digest (FIPS 180-4), shared by the launcher's digests and the WebSocket handshake.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The 20-byte digest of `len` bytes, most significant byte of each state word first.
void psx_sha1_compute(const void* data, size_t len, uint8_t out[20]);

}
