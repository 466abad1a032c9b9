/*
 * Checks and converts the text, numbers and raw bytes that describe a mod package, and looks up
 * features and options inside an already loaded one. Option values arrive as text:
 * valid_option_value tests one against its option's type, and constraint_satisfied compares
 * several with each other, both going through parse_canonical_int64. The text parsers that fill an
 * output argument write it only on success, so a caller's earlier value survives a rejected input.
 * No mutable state is shared; the static tables are constant, and no call has to come before
 * another.
 */
#include "mods/mod_model.h"

#include "config/sha256.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace KelvarothV4 {

// Accepts 1 to 96 characters of lowercase letters, digits, '-', '.' and '_'. A dot may not come
// first or last, but inner dots may repeat, so "a..b" passes and ".a" does not.
bool valid_mod_identifier(std::string_view text) {
    if (text.empty() || text.size() > 96 || text.front() == '.' || text.back() == '.') return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Uppercase digits are refused, so an accepted digest can be compared as plain text with the
// lowercase output of fingerprint_text.
bool valid_lower_sha256(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

const char* mod_channel_name(ModChannel channel) {
    switch (channel) {
    case ModChannel::experimental: return "experimental";
    case ModChannel::developer: return "developer";
    // Any value other than the two cases above also reads as "stable".
    default: return "stable";
    }
}

bool mod_channel_from_name(std::string_view text, ModChannel& channel) {
    if (text == "stable") channel = ModChannel::stable;
    else if (text == "experimental") channel = ModChannel::experimental;
    else if (text == "developer") channel = ModChannel::developer;
    else return false;
    return true;
}

const char* mod_target_name(ModPatchTarget target) {
    switch (target) {
    case ModPatchTarget::main_exe: return "main_exe";
    case ModPatchTarget::disc_raw: return "disc_raw";
    default: return "disc_user";
    }
}

// Returns a pointer into the package, or null if no id matches; the first match wins if ids
// repeat. The pointer must not outlive the package or a change to its feature list.
const ModFeature* find_feature(const ModPackage& package, std::string_view id) {
    for (const ModFeature& f : package.features)
        if (f.id == id) return &f;
    return nullptr;
}

// Option ids are scoped by feature, so both must match; the same id may occur under two features.
const ModOption* find_option(const ModPackage& package, std::string_view feature, std::string_view id) {
    for (const ModOption& o : package.options)
        if (o.feature == feature && o.id == id) return &o;
    return nullptr;
}

// Accepts only the spelling std::to_string would produce, so each number has exactly one valid
// text. "7" passes, while "+7", " 7", "007" and "-0" parse as numbers but fail the round trip.
bool parse_canonical_int64(std::string_view text, int64_t& value) {
    const std::string s(text);
    try {
        size_t used = 0;
        const long long v = std::stoll(s, &used, 10);
        // stoll stops at the first non-digit, so "12x" gives used = 2 against a size of 3 and is
        // refused here.
        if (used != s.size() || std::to_string(v) != s) return false;
        value = v;
        return true;
    } catch (const std::exception&) {
        // stoll throws on empty or non-numeric text and on values outside the 64-bit range; each
        // becomes a plain false.
        return false;
    }
}

static bool selectable_integer(const ModOption& o, int64_t v) {
    // The step test must come before the modulo below, which would divide by zero for a step of 0.
    // The order of v and min is also settled here, as the subtraction relies on it.
    if (v < o.min || v > o.max || o.step <= 0) return false;
    // v - min cannot overflow as an unsigned difference of ordered values.
    const uint64_t span = uint64_t(v) - uint64_t(o.min);
    // Steps count from min, not from zero. With min -10, max 10 and step 4, the value -2 has span
    // 8 and passes, while 0 has span 10, remainder 2, and fails.
    return span % uint64_t(o.step) == 0;
}

bool valid_option_value(const ModOption& option, std::string_view text) {
    switch (option.type) {
    case ModOptionType::boolean: return text == "true" || text == "false";
    case ModOptionType::choice:
        for (const ModChoice& c : option.choices)
            if (c.value == text) return true;
        return false;
    case ModOptionType::integer: {
        int64_t v = 0;
        return parse_canonical_int64(text, v) && selectable_integer(option, v);
    }
    }
    return false;
}

// Compares each neighbouring pair in the listed order, which is enough to order the whole list.
// Equal neighbours satisfy either direction, and a list of fewer than two options passes without
// calling value_of. Only the first failing pair is reported.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const std::function<std::string(const std::string&)>& value_of,
                          std::string* error) {
    if (constraint.kind != ModConstraintKind::ordered_integer) return false;
    // Messages show the option's label, or the raw id when the feature has no such option.
    auto label = [&](const std::string& id) {
        const ModOption* o = find_option(package, constraint.feature, id);
        return o ? o->label : id;
    };
    for (size_t i = 1; i < constraint.options.size(); ++i) {
        const std::string& a = constraint.options[i - 1];
        const std::string& b = constraint.options[i];
        int64_t va = 0, vb = 0;
        if (!parse_canonical_int64(value_of(a), va) || !parse_canonical_int64(value_of(b), vb)) {
            if (error) *error = "constraint references a non-integer value";
            return false;
        }
        const bool up = constraint.direction == ModConstraintDirection::nondecreasing;
        // For nondecreasing values 3, 5, 4 the pair 3, 5 passes and 5, 4 fails, so the message
        // names the second and third options.
        if (up ? va > vb : va < vb) {
            if (error)
                *error = label(a) + (up ? " must be less than or equal to " : " must be greater than or equal to ") +
                         label(b);
            return false;
        }
    }
    return true;
}

bool valid_web_url(std::string_view text) {
    return text.starts_with("https://") || text.starts_with("http://");
}

// One run of digits that fits a signed 64-bit integer; leading zeros allowed.
static bool semver_component(std::string_view text, int64_t& out) {
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const int d = c - '0';
        // Tests before multiplying, because signed overflow is undefined. With v =
        // 922337203685477580, a next digit of 7 reaches INT64_MAX exactly and is accepted; 8
        // lowers the limit by one and is refused.
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

std::optional<ModSemver> parse_semver(std::string_view text) {
    ModSemver v;
    std::string_view core = text;
    // The prerelease is cut off at the first dash before dots are counted, so "1.2.3-beta.1" gives
    // core "1.2.3" and prerelease "beta.1". Further dashes stay in the prerelease.
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        v.prerelease = std::string(text.substr(dash + 1));
    }
    const size_t d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    const size_t d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    std::string_view patch = core.substr(d2 + 1);
    // One trailing "." after the patch number is allowed, nothing after it.
    if (const size_t d3 = patch.find('.'); d3 != std::string_view::npos) {
        if (d3 + 1 != patch.size()) return std::nullopt;
        patch = patch.substr(0, d3);
    }
    if (!semver_component(core.substr(0, d1), v.major) || !semver_component(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !semver_component(patch, v.patch))
        return std::nullopt;
    return v;
}

static int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex_bytes(std::string_view text, ModBytes& bytes) {
    std::string digits;
    for (char c : text) {
        if (c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
        digits.push_back(c);
    }
    // Parity is checked after separators are dropped, so "a b" is the single byte 0xab. Empty text
    // yields an empty byte list and succeeds.
    if (digits.size() % 2) return false;
    ModBytes out;
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_nibble(digits[i]), lo = hex_nibble(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    bytes = std::move(out);
    return true;
}

bool parse_value_encoding(std::string_view text, ModValueEncoding& encoding) {
    static const std::map<std::string_view, ModValueEncoding> names = {
        {"u8", ModValueEncoding::u8},
        {"u16le", ModValueEncoding::u16le},
        {"u32le", ModValueEncoding::u32le},
        {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32},
    };
    const auto it = names.find(text);
    if (it == names.end()) return false;
    encoding = it->second;
    return true;
}

bool parse_integer_predicate_op(std::string_view text, ModIntegerPredicateOp& op) {
    static const std::map<std::string_view, ModIntegerPredicateOp> names = {
        {"eq", ModIntegerPredicateOp::eq}, {"ne", ModIntegerPredicateOp::ne}, {"lt", ModIntegerPredicateOp::lt},
        {"le", ModIntegerPredicateOp::le}, {"gt", ModIntegerPredicateOp::gt}, {"ge", ModIntegerPredicateOp::ge},
    };
    const auto it = names.find(text);
    if (it == names.end()) return false;
    op = it->second;
    return true;
}

int encoding_width(ModValueEncoding encoding) {
    switch (encoding) {
    case ModValueEncoding::u8: return 1;
    case ModValueEncoding::u16le: return 2;
    case ModValueEncoding::u32le: return 4;
    // The value is split over two 4-byte MIPS instructions, lui for the upper half and ori for the
    // lower, hence 8 bytes for a 32-bit value.
    case ModValueEncoding::mips_lui_ori_u32: return 8;
    }
    return 0;
}

uint64_t encoding_max(ModValueEncoding encoding) {
    switch (encoding) {
    case ModValueEncoding::u8: return 0xFF;
    case ModValueEncoding::u16le: return 0xFFFF;
    // Covers the lui/ori pair too: it occupies 8 bytes but still carries only 32 bits, so the
    // limit can't be derived from encoding_width.
    default: return 0xFFFFFFFFu;
    }
}

bool safe_archive_name(std::string_view name) {
    if (name.empty() || name.size() > 512) return false;
    if (name.front() == '/' || name.front() == '\\') return false;
    // The file system would end the name at a NUL byte and so name another file.
    if (name.find('\0') != std::string_view::npos) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return false;
    // Lexical normalisation: "x/.." cancels, "." vanishes; whatever is left may hold no
    // empty element, "." or "..".
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Runs one past the end so that the last element is stored as well; "a//b/" splits into "a",
    // "", "b" and "".
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<std::string_view> kept;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string_view p = parts[i];
        const bool last = i + 1 == parts.size();
        if (p == ".") continue;
        if (p == "..") {
            // A ".." with nothing left to cancel is kept, and so makes the final check fail:
            // "a/../b" reduces to "b", but "a/../../b" leaves "..", "b" and is refused.
            if (!kept.empty() && kept.back() != "..") kept.pop_back();
            else kept.push_back(p);
            continue;
        }
        if (p.empty() && !last) continue;  // a doubled separator collapses
        // An empty last element, left by a trailing separator, gets here on purpose, so "a/" is
        // refused below as not naming a file.
        kept.push_back(p);
    }
    if (kept.empty()) return false;
    for (std::string_view p : kept)
        if (p.empty() || p == "." || p == "..") return false;
    return true;
}

bool read_file(const std::filesystem::path& path, ModBytes& bytes, std::string* error) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    std::error_code ec;
    // Opening a directory as a stream can succeed on some platforms, so it is ruled out first.
    // With the error_code overload a failed query doesn't throw; it returns false and the open
    // below decides.
    if (std::filesystem::is_directory(path, ec)) return fail("cannot open " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0) return fail("cannot read " + path.string());
    // The limit is applied before the resize, so an oversized file never causes a large
    // allocation.
    if (uint64_t(length) > kModMaxFileBytes) return fail("archive is too large");
    in.seekg(0, std::ios::beg);
    bytes.resize(size_t(length));
    // By now bytes has been resized, so after a failure here its contents must not be used. An
    // empty file skips the read and succeeds.
    if (length > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), length)) return fail("cannot read " + path.string());
    return true;
}

std::string fingerprint_text(std::string_view text) {
    uint8_t digest[32];
    psx_sha256_compute(text.data(), text.size(), digest);
    return hex_bytes(ModBytes(digest, digest + 32));
}

std::string hex_bytes(const ModBytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string byte_resource(ModPatchTarget target, uint64_t address) {
    char buf[64];
    // The range is half-open and covers one byte: address 0x10 in main_exe gives
    // "main_exe:0x10-0x11". Two 16-digit numbers with their punctuation need 39 bytes including
    // the terminator, so the buffer is large enough.
    std::snprintf(buf, sizeof buf, ":0x%llx-0x%llx", (unsigned long long)address, (unsigned long long)(address + 1));
    return std::string(mod_target_name(target)) + buf;
}

}  // namespace KelvarothV4
