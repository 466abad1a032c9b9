#include "tests/disc/chd_writer.h"

#include <zstd.h>

#include <cstring>
#include <stdexcept>

#include "runtime/disc/cd_ecc.h"
#include "tests/disc/disc_fixture.h"

namespace disc_test {

namespace {

void put_be(std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + size_t(i)] = char(v >> (8 * (bytes - 1 - i)));
}
void append_be(std::string& s, uint64_t v, int bytes) {
    s.append(size_t(bytes), '\0');
    put_be(s, s.size() - size_t(bytes), v, bytes);
}

uint16_t crc16(const uint8_t* d, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(d[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

class BitWriter {
public:
    void put(uint64_t v, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (n_ % 8 == 0) bytes_.push_back('\0');
            if ((v >> i) & 1) bytes_.back() = char(bytes_.back() | (0x80 >> (n_ % 8)));
            ++n_;
        }
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    uint64_t n_ = 0;
};

std::string zstd(const uint8_t* d, size_t n) {
    std::string out(ZSTD_compressBound(n), '\0');
    const size_t r = ZSTD_compress(out.data(), out.size(), d, n, 3);
    if (ZSTD_isError(r)) throw std::runtime_error("zstd failed");
    out.resize(r);
    return out;
}

}  // namespace

void write_cdzs_chd(const std::filesystem::path& path, const std::string& bin, const std::vector<ChdTrackSpec>& tracks,
                    uint32_t frames_per_hunk) {
    // Frames of the image: every track padded to a multiple of 4 frames; audio big-endian.
    std::vector<uint8_t> frames;
    size_t src = 0;
    for (const ChdTrackSpec& t : tracks) {
        const uint32_t padded = (t.frames + 3) & ~3u;
        for (uint32_t i = 0; i < padded; ++i) {
            uint8_t f[2448] = {};
            if (i < t.frames) {
                std::memcpy(f, bin.data() + src, 2352);
                src += 2352;
                if (t.type == "AUDIO")
                    for (int k = 0; k < 2352; k += 2) std::swap(f[k], f[k + 1]);
            }
            frames.insert(frames.end(), f, f + 2448);
        }
    }
    const uint32_t hunk_bytes = frames_per_hunk * 2448;
    const uint32_t total_frames = uint32_t(frames.size() / 2448);
    const uint32_t hunks = (total_frames + frames_per_hunk - 1) / frames_per_hunk;
    frames.resize(size_t(hunks) * hunk_bytes, 0);

    std::string file(124, '\0');
    std::memcpy(file.data(), "MComprHD", 8);
    put_be(file, 8, 124, 4);
    put_be(file, 12, 5, 4);
    put_be(file, 16, 0x63647a73, 4);  // cdzs
    put_be(file, 32, uint64_t(total_frames) * 2448, 8);
    put_be(file, 56, hunk_bytes, 4);
    put_be(file, 60, 2448, 4);
    // Metadata chain.
    put_be(file, 48, file.size(), 8);
    for (size_t i = 0; i < tracks.size(); ++i) {
        const ChdTrackSpec& t = tracks[i];
        std::string text = "TRACK:" + std::to_string(i + 1) + " TYPE:" + t.type + " SUBTYPE:NONE FRAMES:" +
                           std::to_string(t.frames) + " PREGAP:" + std::to_string(t.pregap) + " PGTYPE:" +
                           (t.pregap ? "V" + t.type : t.type) + " PGSUB:NONE POSTGAP:0";
        text.push_back('\0');
        const size_t at = file.size();
        append_be(file, 0x43485432, 4);
        append_be(file, 0x01000000u | uint32_t(text.size()), 4);
        append_be(file, i + 1 < tracks.size() ? at + 16 + text.size() : 0, 8);
        file += text;
    }
    // Hunks.
    const uint64_t first = file.size();
    struct Entry {
        uint8_t type;
        uint32_t length;
        uint16_t crc;
    };
    std::vector<Entry> map;
    uint32_t max_len = 1;
    for (uint32_t h = 0; h < hunks; ++h) {
        const uint8_t* data = frames.data() + size_t(h) * hunk_bytes;
        const uint16_t crc = crc16(data, hunk_bytes);
        std::vector<uint8_t> sectors, subcode;
        std::string flags((frames_per_hunk + 7) / 8, '\0');
        for (uint32_t f = 0; f < frames_per_hunk; ++f) {
            uint8_t s[2352];
            std::memcpy(s, data + size_t(f) * 2448, 2352);
            uint8_t rebuilt[2352];
            std::memcpy(rebuilt, s, 2352);
            kv_cd_ecc_generate(rebuilt);
            if (std::memcmp(s, kv_cd_sync_pattern, 12) == 0 && std::memcmp(rebuilt, s, 2352) == 0) {
                flags[f / 8] = char(flags[f / 8] | (1 << (f % 8)));
                std::memset(s, 0, 12);
                std::memset(s + 2076, 0, 276);
            }
            sectors.insert(sectors.end(), s, s + 2352);
            subcode.insert(subcode.end(), data + size_t(f) * 2448 + 2352, data + size_t(f) * 2448 + 2448);
        }
        const std::string base = zstd(sectors.data(), sectors.size());
        const std::string sub = zstd(subcode.data(), subcode.size());
        std::string packed = flags;
        append_be(packed, base.size(), hunk_bytes < 65536 ? 2 : 3);
        packed += base + sub;
        if (packed.size() < hunk_bytes) {
            map.push_back({0, uint32_t(packed.size()), crc});
            file += packed;
            max_len = std::max<uint32_t>(max_len, uint32_t(packed.size()));
        } else {
            map.push_back({4, hunk_bytes, crc});
            file.append(reinterpret_cast<const char*>(data), hunk_bytes);
        }
    }
    // Compressed map: a flat code table (every type a 4-bit code), then the entries.
    int length_bits = 1;
    while ((1u << length_bits) <= max_len) ++length_bits;
    BitWriter bw;
    for (int i = 0; i < 16; ++i) bw.put(4, 4);
    for (const Entry& e : map) bw.put(e.type, 4);
    std::string raw;
    uint64_t offset = first;
    for (const Entry& e : map) {
        if (e.type == 0) bw.put(e.length, length_bits);
        bw.put(e.crc, 16);
        raw.push_back(char(e.type));
        append_be(raw, e.length, 3);
        append_be(raw, offset, 6);
        append_be(raw, e.crc, 2);
        offset += e.length;
    }
    put_be(file, 40, file.size(), 8);
    append_be(file, bw.bytes().size(), 4);
    append_be(file, first, 6);
    append_be(file, crc16(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), 2);
    file.push_back(char(length_bits));
    file.push_back(0);  // self bits
    file.push_back(0);  // parent bits
    file.push_back(0);
    file += bw.bytes();
    write_all(path, file);
}

}  // namespace disc_test
