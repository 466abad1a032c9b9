/*
 * Hashes one complete message into a 20-byte SHA-1 digest in a single call. Whole 64-byte blocks
 * go straight from the caller's memory to the compression step; the remainder is copied to a local
 * tail, padded and compressed last. All state lives on the stack, so calls share nothing.
 */
#include "config/sha1.h"

#include <cstring>

namespace {

// n must stay within 1 to 31, since n = 0 would shift by 32, which is undefined.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void sha1_process(uint32_t h[5], const uint8_t* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = be32(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

extern "C" void psx_sha1_compute(const void* data, size_t length, uint8_t out[20]) {
    if (!out) return;
    const auto* p = static_cast<const uint8_t*>(data);
    // Null data counts as the empty message, whatever length was passed.
    if (!p) length = 0;
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    size_t done = 0;
    for (; length - done >= 64; done += 64) sha1_process(h, p + done);
    uint8_t tail[128] = {};
    const size_t rest = length - done;
    if (rest) std::memcpy(tail, p + done, rest);
    tail[rest] = 0x80;
    // The length field takes the last 8 bytes: 55 leftover bytes plus 0x80 just fit one block, 56
    // need a second.
    const size_t tail_len = rest < 56 ? 64 : 128;
    const uint64_t bits = uint64_t(length) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
    for (size_t off = 0; off < tail_len; off += 64) sha1_process(h, tail + off);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
}
