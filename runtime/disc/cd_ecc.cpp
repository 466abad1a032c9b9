#include "runtime/disc/cd_ecc.h"

#include <array>
#include <cstring>

namespace {

// GF(2^8) over x^8+x^4+x^3+x^2+1: multiplication by alpha and (1 + alpha)^-1 as tables.
struct Tables {
    std::array<uint8_t, 256> mul2{};
    std::array<uint8_t, 256> div3{};
    Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t x = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            mul2[i] = uint8_t(x);
            div3[uint8_t(x ^ i)] = uint8_t(i);  // (alpha + 1) * i -> i
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// The EDC is a CRC-32 with the reversed polynomial 0xD8018001, no inversion.
struct EdcTable {
    std::array<uint32_t, 256> t{};
    EdcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1u) ? 0xD8018001u : 0u);
            t[i] = c;
        }
    }
};

// One parity pass: `major` code words of `minor` symbols, each symbol picked from the region
// (bytes from 12 on) at a stride; two parity symbols per word written at `parity`.
void parity_pass(uint8_t* sector, uint32_t major, uint32_t minor, uint32_t major_mult, uint32_t minor_inc,
                 uint32_t parity) {
    const Tables& t = tables();
    const uint32_t size = major * minor;
    for (uint32_t m = 0; m < major; ++m) {
        uint32_t index = (m >> 1) * major_mult + (m & 1);
        uint8_t a = 0, b = 0;
        for (uint32_t n = 0; n < minor; ++n) {
            const uint8_t v = sector[12 + index];
            index += minor_inc;
            if (index >= size) index -= size;
            a ^= v;
            b ^= v;
            a = t.mul2[a];
        }
        // Horner's form: alpha * a is the weighted sum of the word, b its plain sum; the two
        // parity symbols p, q make both zero: (alpha + 1) p = alpha * a + b, q = p + b.
        a = t.div3[uint8_t(t.mul2[a] ^ b)];
        sector[parity + m] = a;
        sector[parity + m + major] = uint8_t(a ^ b);
    }
}

}  // namespace

extern "C" {

const uint8_t kv_cd_sync_pattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

void kv_cd_ecc_generate(uint8_t sector[2352]) {
    // A Mode 2 (Form 1) sector's parity takes its header as zeros.
    uint8_t header[4];
    const bool mode2 = sector[15] == 2;
    if (mode2) {
        std::memcpy(header, sector + 12, 4);
        std::memset(sector + 12, 0, 4);
    }
    parity_pass(sector, 86, 24, 2, 86, 2076);         // P: columns of the 2064-byte block
    parity_pass(sector, 52, 43, 86, 88, 2076 + 172);  // Q: diagonals of the block and P
    if (mode2) std::memcpy(sector + 12, header, 4);
}

uint32_t kv_cd_edc_compute(const uint8_t* data, uint32_t n) {
    static const EdcTable table;
    uint32_t c = 0;
    for (uint32_t i = 0; i < n; ++i) c = (c >> 8) ^ table.t[(c ^ data[i]) & 0xFFu];
    return c;
}

}  // extern "C"
