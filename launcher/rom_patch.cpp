/*
 * Applies IPS, IPS32 and BPS patches to an image held in memory and builds the result in a
 * separate heap buffer. The leading tag picks the route: BPS1 goes to bps_apply, the rest to
 * ips_apply, which refuses a tag it does not know. The IPS path copies the source into a Growing
 * buffer and overwrites it record by record. The BPS path fills a target of declared size by
 * running commands that BpsReader decodes, then compares its CRC with the patch's. Calls share no
 * state, and the out pointers are written just before a successful return.
 */
#include "launcher/rom_patch.h"

#include <cstdlib>
#include <cstring>

#include "config/crc32.h"

namespace {

bool starts_with(const uint8_t* p, size_t n, const char* tag) {
    const size_t k = std::strlen(tag);
    return p && n >= k && std::memcmp(p, tag, k) == 0;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An empty buffer gives 0, the CRC-32 of no bytes, without handing on a pointer that may be null.
uint32_t crc_of(const uint8_t* p, size_t n) { return n ? crc32_compute(p, n) : 0; }

// Output buffer of an IPS apply: grows by doubling, zero-filled past its length.
struct Growing {
    uint8_t* data = nullptr;
    size_t len = 0;
    size_t cap = 0;

    ~Growing() { std::free(data); }

    // Makes [0, end) usable and raises len to end if it was lower. cap must start above zero or
    // the doubling would not finish, which is why ips_apply starts with 4096 for an empty source.
    // From 4096, an end of 10000 gives a cap of 16384 and a len of 10000.
    bool ensure(size_t end) {
        if (end > ROM_PATCH_MAX_OUTPUT) return false;
        if (end > cap) {
            size_t c = cap;
            while (c < end) c *= 2;
            if (c > ROM_PATCH_MAX_OUTPUT) c = ROM_PATCH_MAX_OUTPUT;
            auto* grown = static_cast<uint8_t*>(std::realloc(data, c));
            // A failed realloc leaves the old block allocated, so data must keep it for the
            // destructor to free.
            if (!grown) return false;
            data = grown;
            cap = c;
        }
        if (end > len) {
            std::memset(data + len, 0, end - len);
            len = end;
        }
        return true;
    }
};

// Reader of BPS numbers over [pos, end).
struct BpsReader {
    const uint8_t* p;
    size_t pos;
    size_t end;

    // Seven bits per byte, lowest group first; the high bit marks the last byte. Each continuation
    // also adds the new shift, so no value has two encodings: 0x00 0x81 reads as 0, plus 128 for
    // continuing, plus 1 * 128, which is 256.
    bool number(uint64_t* out) {
        uint64_t value = 0, shift = 1;
        for (int i = 0; i < 10; ++i) {
            if (pos >= end) return false;
            const uint8_t x = p[pos++];
            // At the tenth byte shift is 2^63 and the added shifts already exceed that, so a set
            // payload bit would overflow 64 bits.
            if (i == 9 && x != 0x80) return false;
            uint64_t add;
            if (__builtin_mul_overflow(uint64_t(x & 0x7F), shift, &add) || __builtin_add_overflow(value, add, &value))
                return false;
            if (x & 0x80) {
                *out = value;
                return true;
            }
            if (i == 9) return false;
            shift <<= 7;
            if (__builtin_add_overflow(value, shift, &value)) return false;
        }
        return false;
    }

    // A signed relative offset: low bit the sign, the rest the magnitude.
    bool offset(int64_t* out) {
        uint64_t v;
        if (!number(&v)) return false;
        const uint64_t magnitude = v >> 1;
        if (magnitude > uint64_t(INT64_MAX)) return false;
        *out = (v & 1) ? -int64_t(magnitude) : int64_t(magnitude);
        return true;
    }
};

// Moves a copy position by a relative offset; false when it leaves [0, limit].
bool move(uint64_t* position, int64_t delta, uint64_t limit) {
    if (delta < 0) {
        // Adding one before negating keeps INT64_MIN representable.
        const uint64_t back = uint64_t(-(delta + 1)) + 1;
        if (back > *position) return false;
        *position -= back;
    } else {
        // The subtraction cannot wrap, because callers keep the position at or below the limit
        // between commands.
        if (uint64_t(delta) > limit - *position) return false;
        *position += uint64_t(delta);
    }
    return true;
}

}  // namespace

extern "C" {

int ips_detect_format(const uint8_t* patch, size_t patch_len) {
    if (starts_with(patch, patch_len, "PATCH")) return ROM_PATCH_IPS;
    if (starts_with(patch, patch_len, "IPS32")) return ROM_PATCH_IPS32;
    if (starts_with(patch, patch_len, "BPS1")) return ROM_PATCH_BPS;
    return ROM_PATCH_UNKNOWN;
}

int ips_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
              size_t* out_len) {
    if (!out || !out_len || !patch || patch_len <= 4 || (src_len && !src)) return 0;
    const int format = ips_detect_format(patch, patch_len);
    if (format != ROM_PATCH_IPS && format != ROM_PATCH_IPS32) return 0;
    const bool wide = format == ROM_PATCH_IPS32;
    const char* marker = wide ? "EEOF" : "EOF";
    const size_t marker_len = wide ? 4 : 3;
    const size_t offset_len = wide ? 4 : 3;
    if (patch_len < 5 + marker_len) return 0;

    Growing o;
    o.cap = src_len ? src_len : 4096;
    o.data = static_cast<uint8_t*>(std::malloc(o.cap));
    if (!o.data) return 0;
    if (src_len) std::memcpy(o.data, src, src_len);
    o.len = src_len;

    size_t pos = 5;
    while (patch_len - pos >= marker_len && std::memcmp(patch + pos, marker, marker_len) != 0) {
        if (patch_len - pos < offset_len + 2) return 0;
        size_t offset = 0;
        for (size_t i = 0; i < offset_len; ++i) offset = offset << 8 | patch[pos + i];
        pos += offset_len;
        const size_t size = size_t(patch[pos]) << 8 | patch[pos + 1];
        pos += 2;
        // Size zero marks a run: a two-byte count and one fill byte follow instead of literal
        // data.
        if (size == 0) {
            if (patch_len - pos < 3) return 0;
            const size_t count = size_t(patch[pos]) << 8 | patch[pos + 1];
            const uint8_t fill = patch[pos + 2];
            pos += 3;
            if (!o.ensure(offset + count)) return 0;
            if (count) std::memset(o.data + offset, fill, count);
        } else {
            if (patch_len - pos < size) return 0;
            // ensure may move the buffer, so o.data is read after it. A record starting past the
            // end leaves a zero-filled gap.
            if (!o.ensure(offset + size)) return 0;
            std::memcpy(o.data + offset, patch + pos, size);
            pos += size;
        }
    }
    *out = o.data;
    *out_len = o.len;
    // Ownership passes to the caller; without this the destructor would free the returned buffer.
    o.data = nullptr;
    return 1;
}

int bps_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
              size_t* out_len) {
    if (!out || !out_len || !patch || patch_len <= 18 || (src_len && !src)) return 0;
    if (!starts_with(patch, patch_len, "BPS1")) return 0;
    // The last 12 bytes hold the CRCs of source, target and patch, in that order. The patch CRC
    // covers all but its own four bytes.
    const uint8_t* trailer = patch + patch_len - 12;
    if (crc_of(patch, patch_len - 4) != le32(trailer + 8)) return 0;
    if (crc_of(src, src_len) != le32(trailer)) return 0;

    BpsReader r{patch, 4, patch_len - 12};
    uint64_t source_size, target_size, metadata_size;
    if (!r.number(&source_size) || !r.number(&target_size) || !r.number(&metadata_size)) return 0;
    if (source_size != src_len || target_size > ROM_PATCH_MAX_OUTPUT) return 0;
    if (metadata_size > r.end - r.pos) return 0;
    r.pos += size_t(metadata_size);

    const size_t tsize = size_t(target_size);
    uint8_t* t = static_cast<uint8_t*>(std::malloc(tsize ? tsize : 1));
    if (!t) return 0;
    size_t written = 0;
    uint64_t source_rel = 0, target_rel = 0;
    bool ok = true;
    while (ok && written < tsize) {
        uint64_t data;
        if (!r.number(&data)) {
            ok = false;
            break;
        }
        // The low two bits are the action, the rest the length less one: 0x0D is action 1 with
        // length 4.
        const unsigned action = unsigned(data & 3);
        const uint64_t length = (data >> 2) + 1;
        if (length > tsize - written) {
            ok = false;
            break;
        }
        const size_t n = size_t(length);
        switch (action) {
        case 0:  // source read: the source byte at the same position
            if (written + n > src_len) ok = false;
            else std::memcpy(t + written, src + written, n);
            break;
        case 1:  // target read: literal bytes from the patch
            if (n > r.end - r.pos) ok = false;
            else {
                std::memcpy(t + written, patch + r.pos, n);
                r.pos += n;
            }
            break;
        case 2: {  // source copy
            int64_t delta;
            if (!r.offset(&delta) || !move(&source_rel, delta, src_len) || n > src_len - source_rel) ok = false;
            else {
                std::memcpy(t + written, src + source_rel, n);
                source_rel += n;
            }
            break;
        }
        default: {  // target copy: may overlap what it writes, so byte by byte
            int64_t delta;
            if (!r.offset(&delta) || !move(&target_rel, delta, written) || target_rel >= written) ok = false;
            else
                for (size_t i = 0; i < n; ++i) t[written + i] = t[target_rel++];
            break;
        }
        }
        if (ok) written += n;
    }
    // Leftover command bytes fail the patch too, even when the target is already full.
    if (!ok || r.pos != r.end || crc_of(t, tsize) != le32(trailer + 4)) {
        std::free(t);
        return 0;
    }
    *out = t;
    *out_len = tsize;
    return 1;
}

int rom_patch_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
                    size_t* out_len) {
    if (starts_with(patch, patch_len, "BPS1")) return bps_apply(src, src_len, patch, patch_len, out, out_len);
    return ips_apply(src, src_len, patch, patch_len, out, out_len);
}

}  // extern "C"
