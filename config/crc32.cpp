#include "config/crc32.h"

#include <array>
#include <cstddef>

namespace {

using Table = std::array<uint32_t, 256>;

// Built at compile time: the tables are fixed, and constant data needs no one-time
// initialisation when the overlay worker and the main thread both checksum at start-up.
constexpr Table make_byte_table()
{
    Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int k = 0; k < 8; ++k)
            v = (v & 1u) ? (v >> 1) ^ 0xEDB88320u : (v >> 1);
        t[i] = v;
    }
    return t;
}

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

static_assert(s_table[1] == 0x77073096u && s_table[255] == 0x2D02EF8Du);

inline uint32_t load_le32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const void* data, uint64_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t v = crc;
    while (len >= 8) {
        const uint32_t lo = load_le32(p) ^ v;
        const uint32_t hi = load_le32(p + 4);
        v = s_table8[7][lo & 0xFF] ^ s_table8[6][(lo >> 8) & 0xFF] ^ s_table8[5][(lo >> 16) & 0xFF] ^
            s_table8[4][lo >> 24] ^ s_table8[3][hi & 0xFF] ^ s_table8[2][(hi >> 8) & 0xFF] ^
            s_table8[1][(hi >> 16) & 0xFF] ^ s_table8[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--) {
        v = (v >> 8) ^ s_table[(v ^ *p++) & 0xFF];
    }
    return v;
}

extern "C" uint32_t crc32_compute(const void* data, uint64_t len)
{
    return ~crc32_update(0xFFFFFFFFu, data, len);
}
