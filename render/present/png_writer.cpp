/*
 * Builds a PNG image in memory and writes it to a stream without a compression library. The rows,
 * each led by a filter byte, are wrapped as a zlib stream and sent as one IDAT chunk between IHDR
 * and IEND. Each chunk goes through png_chunk, which adds its length and checksum and fills the
 * CRC table on first use.
 */
#include "render/present/png_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t crc_table[256];
void crc_init() {
    static bool done = false;
    if (done) return;
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    done = true;
}
// Works on the raw register; the caller inverts it at the start and end, so type and data can be
// fed in turn.
uint32_t crc_update(uint32_t c, const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

void be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

extern "C" {

void png_chunk(FILE* f, const char type[4], const uint8_t* data, uint64_t len) {
    crc_init();
    uint8_t head[8];
    be32(head, uint32_t(len));
    std::memcpy(head + 4, type, 4);
    std::fwrite(head, 1, 8, f);
    if (len) std::fwrite(data, 1, size_t(len), f);
    uint32_t c = crc_update(0xFFFFFFFFu, head + 4, 4);
    c = crc_update(c, data, len) ^ 0xFFFFFFFFu;
    uint8_t tail[4];
    be32(tail, c);
    std::fwrite(tail, 1, 4, f);
}

int png_write_rgb(FILE* f, const uint8_t* rgb, uint32_t w, uint32_t h) {
    static const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::fwrite(sig, 1, 8, f);
    uint8_t ihdr[13];
    be32(ihdr, w);
    be32(ihdr + 4, h);
    ihdr[8] = 8;
    ihdr[9] = 2;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    png_chunk(f, "IHDR", ihdr, 13);

    const uint64_t row = uint64_t(w) * 3 + 1;
    const uint64_t raw_len = row * h;
    // A stored block has a 16-bit length, so 70000 bytes need two blocks. Empty input still needs
    // one, to carry the final flag.
    const uint64_t blocks = raw_len ? (raw_len + 65534) / 65535 : 1;
    const uint64_t z_len = 2 + blocks * 5 + raw_len + 4;
    uint8_t* raw = static_cast<uint8_t*>(std::malloc(raw_len ? size_t(raw_len) : 1));
    uint8_t* z = static_cast<uint8_t*>(std::malloc(size_t(z_len)));
    // The signature and IHDR are already on f here, so after a 0 the file is incomplete.
    if (!raw || !z) {
        std::free(raw);
        std::free(z);
        return 0;
    }
    for (uint32_t y = 0; y < h; ++y) {
        raw[y * row] = 0;
        std::memcpy(raw + y * row + 1, rgb + uint64_t(y) * w * 3, size_t(row - 1));
    }
    uint8_t* o = z;
    *o++ = 0x78;
    *o++ = 0x01;
    uint64_t off = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint32_t len = uint32_t(std::min<uint64_t>(65535, raw_len - off));
        *o++ = b + 1 == blocks ? 1 : 0;
        *o++ = uint8_t(len);
        *o++ = uint8_t(len >> 8);
        *o++ = uint8_t(~len);
        *o++ = uint8_t((~len) >> 8);
        std::memcpy(o, raw + off, len);
        o += len;
        off += len;
    }
    uint32_t a = 1, bsum = 0;
    for (uint64_t i = 0; i < raw_len;) {
        // 5552 bytes is the longest run whose Adler-32 sums fit in 32 bits before the modulo.
        const uint64_t run = std::min<uint64_t>(5552, raw_len - i);
        for (uint64_t k = 0; k < run; ++k) {
            a += raw[i + k];
            bsum += a;
        }
        a %= 65521;
        bsum %= 65521;
        i += run;
    }
    be32(o, (bsum << 16) | a);
    o += 4;
    png_chunk(f, "IDAT", z, uint64_t(o - z));
    png_chunk(f, "IEND", nullptr, 0);
    std::free(raw);
    std::free(z);
    return 1;
}

}  // extern "C"
