// Small ZIP archives for the installer tests, with switches to break them on purpose.
#pragma once

#include "config/crc32.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mod_test {

// Items are written as positional lists, so the order of the constructor's parameters is part of
// how the tests read. The values -1 and 0xFFFF mean "use the real one", because 0 is a valid size,
// checksum and method. The 64-bit fields leave room for -1 beside the full 32-bit range.
struct ZipItem {
    ZipItem(std::string n, std::string d, bool z = false, int64_t usize = -1, int64_t c = -1, uint16_t f = 0,
            uint16_t m = 0xFFFF, std::string r = "")
        : name(std::move(n)), data(std::move(d)), deflate(z), uncompressed_size(usize), crc(c), flags(f), method(m),
          raw(std::move(r)) {}
    std::string name;
    std::string data;
    bool deflate;
    int64_t uncompressed_size;  // >= 0: declared instead of the real size
    int64_t crc;                // >= 0: declared instead of the real CRC-32
    // Written to both headers as given; bit 0 marks the entry as encrypted, but the data is not
    // changed to match.
    uint16_t flags;
    uint16_t method;            // not 0xFFFF: declared instead of the real method
    std::string raw;            // not empty: stored as the entry's compressed bytes as they are
};

inline std::string raw_deflate(const std::string& data) {
    z_stream zs{};
    // Negative window bits give a bare deflate stream without the zlib header and trailer, which
    // is the form ZIP entries hold.
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single Z_FINISH call below can complete the
    // stream.
    std::string out(deflateBound(&zs, uLong(data.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline std::string zip_archive(const std::vector<ZipItem>& items, const std::string& comment = "") {
    // ZIP numbers are little-endian: 0x04034B50 comes out as the bytes 50 4B 03 04.
    auto u16 = [](std::string& s, uint32_t v) { s += char(v & 0xFF), s += char(v >> 8 & 0xFF); };
    auto u32 = [&](std::string& s, uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
    std::string body, dir;
    for (const ZipItem& it : items) {
        // Raw bytes win over the deflate switch. The packed size is always taken from this string,
        // so it stays true even when the other fields are falsified.
        const std::string packed = !it.raw.empty() ? it.raw : it.deflate ? raw_deflate(it.data) : it.data;
        const uint16_t method = it.method != 0xFFFF ? it.method : it.deflate ? 8 : 0;
        const uint32_t crc = it.crc >= 0 ? uint32_t(it.crc) : crc32_compute(it.data.data(), it.data.size());
        const uint32_t usize = it.uncompressed_size >= 0 ? uint32_t(it.uncompressed_size) : uint32_t(it.data.size());
        // Must be read before the local header is appended, as the central directory points at the
        // header's start; the first entry gets 0.
        const uint32_t offset = uint32_t(body.size());
        u32(body, 0x04034B50u);
        u16(body, 20), u16(body, it.flags), u16(body, method), u32(body, 0);
        u32(body, crc), u32(body, uint32_t(packed.size())), u32(body, usize);
        u16(body, uint32_t(it.name.size())), u16(body, 0);
        body += it.name + packed;
        u32(dir, 0x02014B50u);
        u16(dir, 20), u16(dir, 20), u16(dir, it.flags), u16(dir, method), u32(dir, 0);
        u32(dir, crc), u32(dir, uint32_t(packed.size())), u32(dir, usize);
        u16(dir, uint32_t(it.name.size())), u16(dir, 0), u16(dir, 0), u16(dir, 0), u16(dir, 0), u32(dir, 0);
        u32(dir, offset);
        dir += it.name;
    }
    std::string out = body + dir;
    u32(out, 0x06054B50u);
    u16(out, 0), u16(out, 0), u16(out, uint32_t(items.size())), u16(out, uint32_t(items.size()));
    // The directory follows the entries directly, so its offset equals the size of the body.
    u32(out, uint32_t(dir.size())), u32(out, uint32_t(body.size()));
    u16(out, uint32_t(comment.size()));
    return out + comment;
}

}  // namespace mod_test
