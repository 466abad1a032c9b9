// Cache file names and the `.ranges` provenance manifest. Pure text handling: a manifest is
// outside input written by the compile script, so every field is checked before it is used.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "overlays/loader/overlay_module.h"

namespace {

// Returns -1 for the terminating zero as well, which is what stops parse_hex8 at the end of a
// short string.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Newline is left out because parse_manifest_text has already split on it. A fixed list, unlike
// isspace, does not vary with the locale.
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

constexpr char kHeaderPrefix[] = "# kelvaroth overlay provenance ";  // 31 characters
constexpr size_t kHeaderPrefixLen = sizeof(kHeaderPrefix) - 1;
constexpr size_t kMaxLine = 128;

struct Parse {
    std::vector<PsxOverlayManifestFunc> funcs;
    // Once set it stays set: the line loop ends and accept refuses the whole manifest, so no
    // partial result gets out.
    bool error = false;
    bool have_pair = false;
    bool header_seen = false;
    uint64_t pair = 0;
    int provenance = 0;
};

// Fields of a record line after its letter: blank-separated hex numbers of at most
// `max_digits` digits each. False on any other character or an over-long field.
bool read_fields(const char* p, const char* end, unsigned max_digits, std::vector<uint64_t>& out) {
    while (p < end) {
        while (p < end && is_blank(static_cast<unsigned char>(*p))) ++p;
        if (p == end) break;
        uint64_t v = 0;
        unsigned n = 0;
        while (p < end && !is_blank(static_cast<unsigned char>(*p))) {
            const int d = hex_digit(static_cast<unsigned char>(*p));
            // Leading zeros count as digits, so 000000001 fails at a limit of 8 although its value
            // would fit. With a limit of 16 at most, the shift below cannot lose bits.
            if (d < 0 || ++n > max_digits) return false;
            v = (v << 4) | unsigned(d);
            ++p;
        }
        out.push_back(v);
    }
    return true;
}

void parse_line(Parse& st, const char* line, size_t len) {
    // Applies to comments and unknown lines too, because it comes before any look at the content.
    if (len > kMaxLine) {
        st.error = true;
        return;
    }
    if (len >= kHeaderPrefixLen && std::memcmp(line, kHeaderPrefix, kHeaderPrefixLen) == 0) {
        const std::string kind(line + kHeaderPrefixLen, len - kHeaderPrefixLen);
        // A second header voids the first, even when both are valid. A provenance of -1 is not a
        // parse error: accept ignores it and the caller receives it.
        if (st.header_seen) st.provenance = -1;
        else if (len == 40 && kind == "hosted-v1") st.provenance = 1;
        else if (len == 40 && kind == "orphan-v1") st.provenance = 2;
        else st.provenance = -1;
        st.header_seen = true;
        return;
    }
    const char* p = line;
    const char* end = line + len;
    while (p < end && is_blank(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return;
    const char letter = *p++;
    // Other lines, such as plain # comments, are skipped without error. Once a line counts as a
    // record, though, any malformed field rejects the file.
    if (letter != 'P' && letter != 'F' && letter != 'R') return;
    if (p < end && !is_blank(static_cast<unsigned char>(*p))) return;  // not a record
    std::vector<uint64_t> f;
    // Eight digits fit 32 bits, so the casts of F and R fields below lose nothing; the pair id may
    // use all 64.
    const unsigned digits = letter == 'P' ? 16 : 8;
    if (!read_fields(p, end, digits, f)) {
        st.error = true;
        return;
    }
    const size_t want = letter == 'P' ? 1 : 2;
    if (f.size() != want) {
        st.error = true;
        return;
    }
    if (letter == 'P') {
        if (st.have_pair) st.error = true;
        st.have_pair = true;
        st.pair = f[0];
    } else if (letter == 'F') {
        PsxOverlayManifestFunc fn{};
        // Folds the address mirrors into one form: 0x00012340 and 0xA0012340 both become
        // 0x80012340.
        fn.entry = (uint32_t(f[0]) & 0x1FFFFFFFu) | 0x80000000u;
        fn.crc = uint32_t(f[1]);
        fn.f_seen = 1;
        st.funcs.push_back(fn);
    } else if (!st.funcs.empty()) {
        PsxOverlayManifestFunc& fn = st.funcs.back();
        // Tested before the store, so range_count never indexes past the arrays. Range starts are
        // kept raw because the strict check in function_ok looks at their upper bits.
        if (fn.range_count >= int(PSX_OVERLAY_MAX_RANGES) || f[1] == 0) {
            st.error = true;
            return;
        }
        fn.range_start[fn.range_count] = uint32_t(f[0]);
        fn.range_len[fn.range_count] = uint32_t(f[1]);
        ++fn.range_count;
    }
}

// Every function needs ranges inside the 2 MiB of RAM and an entry within one of them. The strict
// part adds segment, alignment and overlap rules, and accept requests it for the last function
// only.
bool function_ok(const PsxOverlayManifestFunc& fn, bool strict) {
    if (fn.range_count < 1 || fn.range_count > int(PSX_OVERLAY_MAX_RANGES)) return false;
    const uint32_t e = fn.entry & 0x1FFFFFFFu;
    bool entry_inside = false;
    for (int i = 0; i < fn.range_count; ++i) {
        const uint32_t s = fn.range_start[i] & 0x1FFFFFFFu, n = fn.range_len[i];
        // Written as a subtraction so a huge length cannot wrap the sum. A start of 0x1FFFF0
        // leaves room for 0x10 bytes, so a length of 0x20 fails.
        if (s >= 0x200000u || n > 0x200000u - s) return false;
        if (e >= s && e - s < n) entry_inside = true;
        if (strict) {
            const uint32_t raw = fn.range_start[i];
            // Admits starts from 0x80000000 to 0x801FFFFF only; 0xA0010000 fails because bit 29 is
            // set.
            if ((raw & 0x80000000u) == 0 || (raw & 0x7FE00000u) != 0) return false;
            if ((raw & 3u) || (n & 3u) || n < 4) return false;
            for (int j = 0; j < i; ++j) {
                const uint32_t s2 = fn.range_start[j] & 0x1FFFFFFFu, n2 = fn.range_len[j];
                // Ranges are half-open, so neighbours may touch: 0x10000 with length 0x10 and a
                // start of 0x10010 pass. Both ranges have passed the bounds test, so the sums
                // cannot overflow.
                if (s < s2 + n2 && s2 < s + n) return false;
            }
        }
    }
    if (!entry_inside) return false;
    if (strict && ((e & 3u) || e >= 0x200000u)) return false;
    return true;
}

bool accept(const Parse& st) {
    if (st.error || st.funcs.empty()) return false;
    std::vector<uint32_t> entries;
    entries.reserve(st.funcs.size());
    for (size_t i = 0; i < st.funcs.size(); ++i) {
        if (!function_ok(st.funcs[i], i + 1 == st.funcs.size())) return false;
        entries.push_back(st.funcs[i].entry & 0x1FFFFFFFu);
    }
    // Sorting brings equal entries together for adjacent_find. Two functions with the same entry
    // reject the manifest.
    std::sort(entries.begin(), entries.end());
    return std::adjacent_find(entries.begin(), entries.end()) == entries.end();
}

}  // namespace

extern "C" {

// Reads exactly eight digits and ignores what follows, so callers check the next character
// themselves. On failure *out is left alone.
int parse_hex8(const char* s, uint32_t* out) {
    if (!s) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const int d = hex_digit(static_cast<unsigned char>(s[i]));
        if (d < 0) return 0;
        v = (v << 4) | unsigned(d);
    }
    if (out) *out = v;
    return 1;
}

int psx_overlay_cache_name_parse(const char* name, uint32_t* out_region, uint32_t* out_crc) {
    if (!name) return 0;
    const size_t n = std::strlen(name);
    // The two forms are 8 + 1 + 8 + 4 = 21 characters and, with a further underscore and eight
    // digits, 30. Checking the length first keeps the fixed offsets below inside the string.
    if (n != 21 && n != 30) return 0;
    if (name[8] != '_' || std::strcmp(name + n - 4, ".dll") != 0) return 0;
    uint32_t region = 0, crc = 0, extra = 0;
    if (!parse_hex8(name, &region) || !parse_hex8(name + 9, &crc)) return 0;
    // The third number must be valid hex, but its value is dropped.
    if (n == 30 && (name[17] != '_' || !parse_hex8(name + 18, &extra))) return 0;
    if (out_region) *out_region = region;
    if (out_crc) *out_crc = crc;
    return 1;
}

PsxOverlayManifestFunc* parse_manifest_text(const char* data, size_t size, int* out_count, uint64_t* out_pair_id,
                                            int* out_has_pair, int* out_provenance) {
    if (out_count) *out_count = 0;
    if (out_pair_id) *out_pair_id = 0;
    if (out_has_pair) *out_has_pair = 0;
    if (out_provenance) *out_provenance = 0;
    Parse st;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // One zero or non-ASCII byte anywhere rejects the text before a line is parsed.
        if (c == 0 || c >= 0x80) st.error = true;
    }
    while (start < size && !st.error) {
        size_t end = start;
        while (end < size && data[end] != '\n') ++end;
        size_t len = end - start;
        // Without this, a header in a CRLF file would be 41 characters long and its kind would not
        // match.
        if (len > 0 && data[start + len - 1] == '\r') --len;
        parse_line(st, data + start, len);
        // For a last line without a newline this steps past size, which ends the loop.
        start = end + 1;
    }
    if (!accept(st)) return nullptr;
    // The caller owns a plain array and releases it with free.
    const size_t n = st.funcs.size();
    // Capacity doubles from 1024, so 1500 functions get room for 2048. Elements from n on are
    // uninitialised, and *out_count reports n, not the capacity.
    size_t cap = 1024;
    while (cap < n) cap *= 2;
    auto* out = static_cast<PsxOverlayManifestFunc*>(std::malloc(cap * sizeof(PsxOverlayManifestFunc)));
    if (!out) return nullptr;
    std::memcpy(out, st.funcs.data(), n * sizeof(PsxOverlayManifestFunc));
    if (out_count) *out_count = int(n);
    if (out_pair_id) *out_pair_id = st.pair;
    if (out_has_pair) *out_has_pair = st.have_pair ? 1 : 0;
    if (out_provenance) *out_provenance = st.provenance;
    return out;
}

// Null means unreadable, oversized or rejected alike. The other outputs are meaningful only with a
// non-null result, which the caller frees.
PsxOverlayManifestFunc* parse_manifest(const char* path, int* out_count, uint64_t* out_pair_id, int* out_has_pair,
                                       int* out_provenance) {
    if (out_count) *out_count = 0;
    if (!path) return nullptr;
    FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    std::string text;
    char buf[4096];
    size_t got;
    // A manifest lists at most a few thousand functions; anything far larger is not one.
    constexpr size_t kMaxBytes = 64u << 20;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, got);
        if (text.size() > kMaxBytes) {
            std::fclose(f);
            return nullptr;
        }
    }
    // fread returns 0 at the end of the file and on an error, so ferror has to tell them apart,
    // and before fclose ends the stream.
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) return nullptr;
    return parse_manifest_text(text.data(), text.size(), out_count, out_pair_id, out_has_pair, out_provenance);
}

}  // extern "C"

// Makes the id usable as a single directory name of at most 63 characters: a/b becomes a_b.
// Different ids can therefore give the same name.
extern "C" void psx_overlay_plain_game_id(const char* game_id, char* out, size_t size) {
    if (!out || size == 0) return;
    size_t n = 0;
    bool only_dots = true;
    for (const char* p = game_id ? game_id : ""; *p && n + 1 < size && n < 63; ++p) {
        const char c = *p;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        out[n++] = keep ? c : '_';
        only_dots &= c == '.';
    }
    out[n] = 0;
    if (n == 0 && size > 1) {
        out[0] = '_';
        out[1] = 0;
    } else if (only_dots) {
        // Names such as . and .. would point at the current or parent directory, so each dot
        // becomes an underscore.
        for (size_t i = 0; i < n; ++i) out[i] = '_';
    }
}

extern "C" const char* psx_overlay_arch_tag(void) {
#if defined(__x86_64__)
    return "linux-x64";
#elif defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-unknown";
#endif
}

extern "C" int psx_overlay_cache_subdir(char* out, size_t size, const char* root, const char* game_id,
                                        const char* backend, uint32_t config_hash) {
    // Matches the 63-character limit of psx_overlay_plain_game_id plus the terminator.
    char id[64];
    psx_overlay_plain_game_id(game_id, id, sizeof id);
    // Architecture, code generator version and hash, and configuration are all part of the path,
    // so modules built under different settings land in different directories.
    const int n = std::snprintf(out, size, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", root, id, backend, psx_overlay_arch_tag(),
                                int(PSX_OVERLAY_CODEGEN_VERSION), unsigned(PSX_OVERLAY_CODEGEN_HASH), unsigned(config_hash), 0u);
    // snprintf returns the length it needed, so n at or above size means the path was cut and must
    // not be used.
    return n > 0 && size_t(n) < size;
}
