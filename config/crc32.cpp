/*
 * Computes the reflected CRC-32 with polynomial 0xEDB88320 over a block of memory. The work goes
 * through a raw register: crc32_compute sets it to all ones and complements it at the end, while
 * crc32_update only advances it. On x86 processors with carry-less multiplication, long input has
 * its whole 16-byte blocks folded, and the tables finish the tail. Both routes leave the same
 * register value, so they can be mixed freely within one checksum.
 */
#include "config/crc32.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Only makes the folding code available to the build; whether it runs is decided by the processor
// test at run time.
#define KV_CRC_CLMUL 1
#endif

namespace {

using Table = std::array<uint32_t, 256>;

// Built at compile time: the tables are fixed, and constant data needs no one-time
// initialisation when the overlay worker and the main thread both checksum at start-up.
constexpr Table make_byte_table()
{
    // Each entry is the register after shifting one byte through it bit by bit. Index 0x80 shifts
    // down to 1 in seven steps, and the eighth yields 0xEDB88320.
    Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int k = 0; k < 8; ++k)
            v = (v & 1u) ? (v >> 1) ^ 0xEDB88320u : (v >> 1);
        t[i] = v;
    }
    return t;
}

// t[k][i] is the effect of byte i followed by k zero bytes. Each table is derived from the one
// before, so t[0] must be filled first and k must rise.
constexpr std::array<Table, 8> make_slice_tables()
{
    std::array<Table, 8> t{};
    t[0] = make_byte_table();
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}

constexpr Table s_table = make_byte_table();
constexpr std::array<Table, 8> s_table8 = make_slice_tables();

// Stops the build if a change to the generator alters the known table values.
static_assert(s_table[1] == 0x77073096u && s_table[255] == 0x2D02EF8Du);

inline uint32_t load_le32(const unsigned char* p)
{
    // Assembling from single bytes works at any alignment and on any host byte order.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}


uint32_t crc32_tables(uint32_t v, const unsigned char* p, uint64_t len)
{
    while (len >= 8) {
        // The register is xored into the first four bytes only. The first byte has seven more
        // behind it in the group, so it uses table 7, and the last one uses table 0.
        const uint32_t lo = load_le32(p) ^ v;
        const uint32_t hi = load_le32(p + 4);
        v = s_table8[7][lo & 0xFF] ^ s_table8[6][(lo >> 8) & 0xFF] ^ s_table8[5][(lo >> 16) & 0xFF] ^
            s_table8[4][lo >> 24] ^ s_table8[3][hi & 0xFF] ^ s_table8[2][(hi >> 8) & 0xFF] ^
            s_table8[1][(hi >> 16) & 0xFF] ^ s_table8[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    // Handles the remaining 0 to 7 bytes, one table step each.
    while (len--) {
        v = (v >> 8) ^ s_table[(v ^ *p++) & 0xFF];
    }
    return v;
}

#ifdef KV_CRC_CLMUL

// Folding constants: x^e mod P, bit-reflected and shifted up one, as a carry-less product of
// two reflected operands comes out one bit short.
constexpr uint64_t xpow_mod(unsigned e)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < e; ++i) {
        r <<= 1;
        // Reducing after every shift keeps r below 2^32. For e = 32 the result is 0x04C11DB7.
        if (r & (1ull << 32)) r ^= 0x104C11DB7ull;
    }
    return r;
}
constexpr uint64_t reflect(uint64_t v, int bits)
{
    // Mirrors the lowest `bits` bits: reflect(1, 32) is 0x80000000.
    uint64_t r = 0;
    for (int i = 0; i < bits; ++i)
        if (v & (1ull << i)) r |= 1ull << (bits - 1 - i);
    return r;
}
constexpr uint64_t fold_k(unsigned e) { return reflect(xpow_mod(e), 32) << 1; }
// floor(x^64 / P), the Barrett multiplier.
constexpr uint64_t barrett_mu()
{
    uint64_t q = 0;
    unsigned __int128 a = static_cast<unsigned __int128>(1) << 64;
    const unsigned __int128 p = 0x104C11DB7ull;
    // Long division over GF(2), where subtracting is xor. Step s tests bit 32 + s, from 64 down to
    // 32, giving a 33-bit quotient.
    for (int s = 32; s >= 0; --s)
        if ((a >> (32 + s)) & 1) {
            a ^= p << s;
            q |= 1ull << s;
        }
    return q;
}

// In reflected order the low half of a lane holds the earlier bytes, which lie 64 powers of x
// further ahead, hence exponent 544 for Lo against 480 for Hi. The single-lane pair follows the
// same pattern with 160 and 96.
constexpr uint64_t kFold4Lo = fold_k(4 * 128 + 32), kFold4Hi = fold_k(4 * 128 - 32);
constexpr uint64_t kFold1Lo = fold_k(128 + 32), kFold1Hi = fold_k(128 - 32);
constexpr uint64_t kFold64 = fold_k(64);
constexpr uint64_t kMu = reflect(barrett_mu(), 33), kPoly = reflect(0x104C11DB7ull, 33);
static_assert(kFold4Lo == 0x154442BD4ull && kFold1Hi == 0x0CCAA009Eull && kMu == 0x1F7011641ull);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i acc, __m128i k, __m128i next)
{
    // Selector 0x00 multiplies the two low halves and 0x11 the two high halves, so k must carry
    // the Lo constant in its low half.
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)), next);
}

// Four 128-bit lanes folded forward 512 bits at a time, then into one lane, then reduced to
// the 32-bit register (Barrett). Takes whole 16-byte blocks; `len` >= 64.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(uint32_t v, const unsigned char* p, uint64_t len)
{
    // Captures p by reference, so at(i) follows each advance of p. The loads accept unaligned
    // data.
    auto at = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i); };
    // The incoming register joins the first four bytes, just as in the table loop.
    __m128i a = _mm_xor_si128(at(0), _mm_cvtsi32_si128(static_cast<int>(v)));
    __m128i b = at(1), c = at(2), d = at(3);
    p += 64;
    len -= 64;
    const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Hi), static_cast<long long>(kFold4Lo));
    while (len >= 64) {
        a = fold(a, k4, at(0));
        b = fold(b, k4, at(1));
        c = fold(c, k4, at(2));
        d = fold(d, k4, at(3));
        p += 64;
        len -= 64;
    }
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Hi), static_cast<long long>(kFold1Lo));
    // Lane a holds the earliest data and each fold moves it 128 bits on, so b, c and d must be
    // taken in this order.
    a = fold(a, k1, b);
    a = fold(a, k1, c);
    a = fold(a, k1, d);
    while (len >= 16) {
        a = fold(a, k1, at(0));
        p += 16;
        len -= 16;
    }
    // 128 -> 96 bits, then 96 -> 64.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    // Selector 0x10 multiplies the low half of a by the high half of k1, the constant for exponent
    // 96.
    a = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, k1, 0x10));
    a = _mm_xor_si128(_mm_srli_si128(a, 4),
                      _mm_clmulepi64_si128(_mm_and_si128(a, low32), _mm_cvtsi64_si128(static_cast<long long>(kFold64)), 0x00));
    // Barrett reduction to 32 bits.
    const __m128i mp = _mm_set_epi64x(static_cast<long long>(kMu), static_cast<long long>(kPoly));
    // The first product, with kMu, estimates the quotient. Multiplying that by the polynomial and
    // xoring cancels the low part, which leaves the remainder in the second 32-bit element.
    __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), mp, 0x10), low32);
    t = _mm_clmulepi64_si128(t, mp, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, t), 1));
}

bool cpu_has_clmul()
{
    // The feature data must be set up before the queries below, as this runs during static
    // initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
// Set before main, so before the overlay worker starts.
const bool s_have_clmul = cpu_has_clmul();

#endif

} // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const void* data, uint64_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
#ifdef KV_CRC_CLMUL
    // The threshold of 128 satisfies the folding routine's minimum of 64 bytes. For len = 200, 192
    // bytes are folded and 8 go to the tables. A call made before the flag is initialised reads
    // false and takes the tables throughout.
    if (len >= 128 && s_have_clmul) {
        const uint64_t blocks = len & ~uint64_t(15);
        crc = crc32_clmul(crc, p, blocks);
        p += blocks;
        len -= blocks;
    }
#endif
    // With len 0 the register comes back unchanged and data is not read.
    return crc32_tables(crc, p, len);
}

extern "C" uint32_t crc32_compute(const void* data, uint64_t len)
{
    // To checksum data in pieces, start crc32_update at 0xFFFFFFFF, pass each result into the next
    // call and complement once at the end. Empty input gives 0.
    return ~crc32_update(0xFFFFFFFFu, data, len);
}
