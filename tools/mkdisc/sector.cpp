#include "tools/mkdisc/sector.h"

#include <array>
#include <cstring>

namespace kv::disc {

namespace {

// GF(2^8) over x^8+x^4+x^3+x^2+1, alpha = 2.
struct Gf {
    std::array<uint8_t, 512> exp{};
    std::array<uint8_t, 256> log{};
    Gf() {
        uint32_t x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[size_t(i)] = uint8_t(x);
            log[x] = uint8_t(i);
            x <<= 1;
            if (x & 0x100) x ^= 0x11D;
        }
        for (int i = 255; i < 512; ++i) exp[size_t(i)] = exp[size_t(i - 255)];
    }
    uint8_t mul(uint8_t a, uint8_t b) const { return (a && b) ? exp[size_t(log[a]) + log[b]] : 0; }
    uint8_t div(uint8_t a, uint8_t b) const { return a ? exp[size_t(log[a]) + 255 - log[b]] : 0; }
    uint8_t pow_alpha(uint32_t k) const { return exp[k % 255]; }
};

const Gf& gf() {
    static const Gf g;
    return g;
}

std::array<uint32_t, 256> make_edc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1u) ? 0xD8018001u : 0u);
        t[i] = c;
    }
    return t;
}

// Two parity symbols p, q after `count` data symbols such that the sum of all symbols and the
// sum of alpha^(n-1-i) * v[i] are both zero (n = count + 2).
void rs_parity(const uint8_t* data, uint32_t count, uint8_t& p, uint8_t& q) {
    const Gf& g = gf();
    const uint32_t n = count + 2;
    uint8_t s0 = 0, s1 = 0;
    for (uint32_t i = 0; i < count; ++i) {
        s0 ^= data[i];
        s1 ^= g.mul(g.pow_alpha(n - 1 - i), data[i]);
    }
    // p + q = s0 and alpha*p + q = s1, so (alpha + 1) * p = s0 + s1.
    p = g.div(uint8_t(s0 ^ s1), 3);
    q = uint8_t(s0 ^ p);
}

}  // namespace

uint8_t to_bcd(uint32_t v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

void lba_to_bcd_msf(uint32_t lba, uint8_t out[3]) {
    const uint32_t f = lba + kPregapFrames;
    out[0] = to_bcd(f / (75 * 60));
    out[1] = to_bcd((f / 75) % 60);
    out[2] = to_bcd(f % 75);
}

uint32_t edc_compute(const uint8_t* data, size_t n) {
    static const std::array<uint32_t, 256> table = make_edc_table();
    uint32_t c = 0;
    for (size_t i = 0; i < n; ++i) c = (c >> 8) ^ table[(c ^ data[i]) & 0xFFu];
    return c;
}

void ecc_generate_form1(uint8_t sector[kRawSectorBytes]) {
    // The parity covers the bytes from the header on, as 16-bit words split into their two
    // byte planes; the header takes part as zeros.
    uint8_t region[2340];
    std::memcpy(region, sector + 12, sizeof region);
    std::memset(region, 0, 4);
    uint8_t v[43];
    // P: 43 columns of 24 words, parity in rows 24 and 25.
    for (uint32_t col = 0; col < 43; ++col)
        for (uint32_t half = 0; half < 2; ++half) {
            for (uint32_t m = 0; m < 24; ++m) v[m] = region[2 * (43 * m + col) + half];
            rs_parity(v, 24, region[2 * (43 * 24 + col) + half], region[2 * (43 * 25 + col) + half]);
        }
    // Q: 26 diagonals of 43 words across the data and P parity, parity after them.
    for (uint32_t d = 0; d < 26; ++d)
        for (uint32_t half = 0; half < 2; ++half) {
            for (uint32_t m = 0; m < 43; ++m) v[m] = region[2 * ((44 * m + 43 * d) % 1118) + half];
            rs_parity(v, 43, region[2 * (1118 + d) + half], region[2 * (1118 + 26 + d) + half]);
        }
    std::memcpy(sector + kPParityOffset, region + (kPParityOffset - 12), 172 + 104);
}

void make_form1_sector(uint8_t out[kRawSectorBytes], uint32_t lba, uint8_t submode, const uint8_t* user) {
    std::memset(out, 0, kRawSectorBytes);
    std::memset(out + 1, 0xFF, 10);
    lba_to_bcd_msf(lba, out + 12);
    out[15] = 2;
    const uint8_t sub[4] = {0, 0, submode, 0};
    std::memcpy(out + 16, sub, 4);
    std::memcpy(out + 20, sub, 4);
    if (user) std::memcpy(out + kUserOffset, user, kUserBytes);
    const uint32_t edc = edc_compute(out + 16, kEdcOffset - 16);
    for (int i = 0; i < 4; ++i) out[kEdcOffset + size_t(i)] = uint8_t(edc >> (8 * i));
    ecc_generate_form1(out);
}

void make_form2_sector(uint8_t out[kRawSectorBytes], uint32_t lba, uint8_t file, uint8_t channel, uint8_t submode,
                       uint8_t coding, const uint8_t* user) {
    std::memset(out, 0, kRawSectorBytes);
    std::memset(out + 1, 0xFF, 10);
    lba_to_bcd_msf(lba, out + 12);
    out[15] = 2;
    const uint8_t sub[4] = {file, channel, uint8_t(submode | kSubForm2), coding};
    std::memcpy(out + 16, sub, 4);
    std::memcpy(out + 20, sub, 4);
    if (user) std::memcpy(out + kUserOffset, user, kForm2UserBytes);
    const uint32_t edc = edc_compute(out + 16, kForm2EdcOffset - 16);
    for (int i = 0; i < 4; ++i) out[kForm2EdcOffset + size_t(i)] = uint8_t(edc >> (8 * i));
}

}  // namespace kv::disc
