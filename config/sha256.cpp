/*
 * Computes SHA-256 over a message handed over in pieces of any size. Init sets the starting state,
 * update may then be called repeatedly, and final pads what is left and writes the digest. The
 * context carries everything between calls: bytes that do not fill a 64-byte block wait in its
 * buffer, while full blocks are compressed at once. The one-shot call runs the same three steps on
 * a local context.
 */
#include "config/sha256.h"

#include <cstring>

namespace {

constexpr uint32_t initial[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                 0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

constexpr uint32_t K[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u, 0x923F82A4u,
    0xAB1C5ED5u, 0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u, 0x72BE5D74u, 0x80DEB1FEu,
    0x9BDC06A7u, 0xC19BF174u, 0xE49B69C1u, 0xEFBE4786u, 0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu,
    0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu, 0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u,
    0xC6E00BF3u, 0xD5A79147u, 0x06CA6351u, 0x14292967u, 0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu,
    0x53380D13u, 0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u, 0xA2BFE8A1u, 0xA81A664Bu,
    0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u, 0x19A4C116u,
    0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au, 0x5B9CCA4Fu, 0x682E6FF3u,
    0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u, 0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u,
    0xC67178F2u};

// Defined for n from 1 to 31 only; the rotations used here stay within 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Compresses `blocks` consecutive 64-byte blocks into `state`.
void block(uint32_t state[8], const uint8_t* p, uint64_t blocks)
{
    for (; blocks; --blocks, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // The schedule must be built in ascending order, because w[i] needs w[i - 2] from two
            // steps earlier.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The shift runs from h down to a, so each register is read before it is overwritten;
            // t1 and t2 already hold the old values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace

extern "C" void psx_sha256_init(PsxSha256Context* ctx)
{
    std::memcpy(ctx->state, initial, sizeof initial);
    ctx->total_bytes = 0;
    ctx->buffered = 0;
}

extern "C" void psx_sha256_update(PsxSha256Context* ctx, const void* data, uint64_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx->total_bytes += len;
    if (ctx->buffered) {
        // Tops up the pending block first, to keep the bytes in order. With 60 bytes buffered and
        // 10 arriving, take is 4, the block is compressed and 6 bytes remain.
        const uint64_t take = len < 64 - ctx->buffered ? len : 64 - ctx->buffered;
        if (take)
            std::memcpy(ctx->buffer + ctx->buffered, p, take);
        ctx->buffered += take;
        p += take;
        len -= take;
        // Without this return a partly filled block would be compressed too early.
        if (ctx->buffered < 64)
            return;
        block(ctx->state, ctx->buffer, 1);
        ctx->buffered = 0;
    }
    // The buffer is empty here, so whole blocks are compressed in place. For len 200 that is 3
    // blocks, p moves by 192 and 8 bytes are buffered.
    block(ctx->state, p, len / 64);
    p += len & ~uint64_t(63);
    len &= 63;
    if (len)
        std::memcpy(ctx->buffer, p, len);
    ctx->buffered = len;
}

extern "C" void psx_sha256_final(PsxSha256Context* ctx, uint8_t out[32])
{
    uint8_t tail[128] = {};
    const uint64_t n = ctx->buffered;
    if (n)
        std::memcpy(tail, ctx->buffer, n);
    tail[n] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes after the message: n = 55 fills one block
    // exactly, n = 56 spills into a second.
    const uint64_t blocks = n >= 56 ? 2 : 1;
    const uint64_t bits = ctx->total_bytes * 8;
    uint8_t* len_at = tail + blocks * 64 - 8;
    for (int i = 0; i < 8; ++i)
        len_at[i] = uint8_t(bits >> (56 - 8 * i));
    block(ctx->state, tail, blocks);
    for (int i = 0; i < 8; ++i)
        store_be32(out + 4 * i, ctx->state[i]);
}

extern "C" void psx_sha256_compute(const void* data, uint64_t len, uint8_t out[32])
{
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, data, len);
    psx_sha256_final(&ctx, out);
}
