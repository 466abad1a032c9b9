// Reading a debug request line: a small JSON object walker over one bounded line.
#include "debug/server/request.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Nested values deeper than this make the request malformed.
constexpr int kMaxDepth = 32;

// The result of one member lookup. With quoted and bare both false, text is a nested object or
// array exactly as it stood in the line.
struct Value {
    bool present = false;
    bool quoted = false;
    bool bare = false;      // a bare word (number, true, false, null, 0x...)
    std::string text;       // decoded string, or the bare word, or the raw nested text
};

struct Cursor {
    const char* p;
    const char* end;
    bool at(char c) const { return p < end && *p == c; }
};

void skip_ws(Cursor& c) {
    while (c.p < c.end && (*c.p == ' ' || *c.p == '\t' || *c.p == '\r' || *c.p == '\n')) ++c.p;
}

// Gives -1 for the closing NUL too, which is what ends the loop in parse_hex_prefix.
int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Moves the cursor only when all four digits are good.
bool read_hex4(Cursor& c, unsigned* out) {
    if (c.end - c.p < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(c.p[i]);
        if (d < 0) return false;
        v = v << 4 | unsigned(d);
    }
    c.p += 4;
    *out = v;
    return true;
}

// Writes one code point as one to four bytes, the lead byte holding the top bits and each later
// byte six more: 0xE9 becomes C3 A9. A null `out` means the string is only being checked.
void put_utf8(std::string* out, unsigned cp) {
    if (!out) return;
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        out->push_back(char(0xC0 | cp >> 6));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(char(0xE0 | cp >> 12));
        out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(char(0xF0 | cp >> 18));
        out->push_back(char(0x80 | (cp >> 12 & 0x3F)));
        out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    }
}

// A JSON string starting at its opening quote; decoded into `out` when given.
bool read_string(Cursor& c, std::string* out) {
    if (!c.at('"')) return false;
    ++c.p;
    while (c.p < c.end) {
        const unsigned char ch = static_cast<unsigned char>(*c.p++);
        if (ch == '"') return true;
        // JSON wants control characters escaped, so a raw one makes the whole request malformed.
        if (ch < 0x20) return false;
        if (ch != '\\') {
            if (out) out->push_back(char(ch));
            continue;
        }
        if (c.p >= c.end) return false;
        const char e = *c.p++;
        switch (e) {
        case '"': case '\\': case '/': if (out) out->push_back(e); break;
        case 'b': if (out) out->push_back('\b'); break;
        case 'f': if (out) out->push_back('\f'); break;
        case 'n': if (out) out->push_back('\n'); break;
        case 'r': if (out) out->push_back('\r'); break;
        case 't': if (out) out->push_back('\t'); break;
        case 'u': {
            unsigned cp = 0;
            if (!read_hex4(c, &cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00) {
                // A high surrogate pairs with the low one that follows; alone it is replaced.
                unsigned lo = 0;
                // If the next escape is not a low surrogate, the cursor returns here and that
                // escape is decoded on its own in the next round.
                Cursor save = c;
                if (c.end - c.p >= 6 && c.p[0] == '\\' && c.p[1] == 'u') {
                    c.p += 2;
                    if (read_hex4(c, &lo) && lo >= 0xDC00 && lo < 0xE000) {
                        // Each half carries ten bits: D83D with DE00 gives 0x10000 + 0xF400 +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else {
                        c = save;
                        cp = 0xFFFD;
                    }
                } else {
                    cp = 0xFFFD;
                }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
                cp = 0xFFFD;
            }
            put_utf8(out, cp);
            break;
        }
        default: return false;
        }
    }
    // The line ended before the closing quote.
    return false;
}

bool bare_char(char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '+' || ch == '.' || ch == '_';
}

bool read_value(Cursor& c, Value* v, int depth);

// Checks a nested object or array without storing anything; the cursor must be on its opening
// bracket. It recurses through read_value, and the depth limit bounds the stack that a line of
// many brackets can use.
bool read_container(Cursor& c, int depth) {
    if (depth > kMaxDepth) return false;
    const char close = *c.p == '{' ? '}' : ']';
    const bool object = close == '}';
    ++c.p;
    skip_ws(c);
    if (c.at(close)) {
        ++c.p;
        return true;
    }
    for (;;) {
        skip_ws(c);
        if (object) {
            if (!read_string(c, nullptr)) return false;
            skip_ws(c);
            if (!c.at(':')) return false;
            ++c.p;
            skip_ws(c);
        }
        // A comma must be followed by another element: in "[1,]" read_value meets the bracket,
        // finds no bare word and fails.
        if (!read_value(c, nullptr, depth + 1)) return false;
        skip_ws(c);
        if (c.at(',')) {
            ++c.p;
            continue;
        }
        if (c.at(close)) {
            ++c.p;
            return true;
        }
        return false;
    }
}

// Reads any one value, or just steps over it when `v` is null. Bare words are not held to JSON's
// number grammar, so 0x80010000 is accepted without quotes; making sense of the word is left to
// the json_get functions.
bool read_value(Cursor& c, Value* v, int depth) {
    if (c.p >= c.end) return false;
    if (*c.p == '"') {
        if (v) v->quoted = true;
        return read_string(c, v ? &v->text : nullptr);
    }
    const char* start = c.p;
    if (*c.p == '{' || *c.p == '[') {
        if (!read_container(c, depth)) return false;
    } else {
        while (c.p < c.end && bare_char(*c.p)) ++c.p;
        if (c.p == start) return false;
        if (v) v->bare = true;
    }
    if (v) v->text.assign(start, size_t(c.p - start));
    return true;
}

// Walks the request object; the first member named `key` (when given) lands in `found`.
// False when the line is not one well-formed object.
bool walk(const char* line, const char* key, Value* found) {
    if (!line) return false;
    Cursor c{line, line + std::strlen(line)};
    skip_ws(c);
    if (!c.at('{')) return false;
    ++c.p;
    skip_ws(c);
    bool empty = c.at('}');
    if (empty) ++c.p;
    std::string name;
    while (!empty) {
        skip_ws(c);
        name.clear();
        if (!read_string(c, &name)) return false;
        skip_ws(c);
        if (!c.at(':')) return false;
        ++c.p;
        skip_ws(c);
        // After the first match the walk goes on without storing, so a later duplicate is ignored
        // while an error further along still fails the request.
        const bool want = key && found && !found->present && name == key;
        Value v;
        if (!read_value(c, want ? &v : nullptr, 1)) return false;
        if (want) {
            *found = std::move(v);
            found->present = true;
        }
        skip_ws(c);
        if (c.at(',')) {
            ++c.p;
            continue;
        }
        if (!c.at('}')) return false;
        ++c.p;
        break;
    }
    skip_ws(c);
    // Anything but blanks after the closing brace makes the line malformed.
    return c.p == c.end;
}

// `v` must be fresh, since walk skips the search when present is already set. The whole line is
// parsed again for every lookup.
bool find(const char* request, const char* key, Value* v) {
    if (!key) return false;
    return walk(request, key, v) && v->present;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// Reads hex with or without 0x, stops at the first other character and keeps the low 32 bits. Text
// without a leading hex digit gives 0.
uint32_t parse_hex_prefix(const char* s) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    uint64_t v = 0;
    for (; hex_digit(*s) >= 0; ++s) v = (v << 4 | uint64_t(hex_digit(*s))) & 0xFFFFFFFFull;
    return uint32_t(v);
}

}  // namespace

extern "C" {

// Copies the value as text, cut to size - 1 characters and terminated; null when the key is
// missing or the line malformed. A bare decimal number is rewritten in hex, so that request_addr,
// which reads all text as hex, gets the right value: bare 16 becomes "0x10" and reads as 16, while
// quoted "16" stays and reads as 0x16, that is 22.
char* json_get_str(const char* request, const char* key, char* out, unsigned size) {
    if (!out || size == 0) return nullptr;
    Value v;
    if (!find(request, key, &v)) return nullptr;
    std::string text = std::move(v.text);
    if (v.bare && all_digits(text)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llX", std::strtoull(text.c_str(), nullptr, 10));
        text = buf;
    }
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return out;
}

// Takes quoted and bare numbers alike, in decimal or with a 0x prefix. Words such as true fail on
// their first character, and on failure `out` keeps its value, which request_count uses for its
// default.
bool json_get_int(const char* request, const char* key, int* out) {
    Value v;
    if (!find(request, key, &v) || v.text.empty()) return false;
    const char first = v.text[0];
    if (first != '-' && (first < '0' || first > '9')) return false;
    errno = 0;
    long long n = std::strtoll(v.text.c_str(), nullptr, 0);
    // Values outside int are clamped rather than wrapped, so 5000000000 becomes INT_MAX.
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    if (out) *out = int(n);
    return true;
}

void fn_dump_parse(const char* request, uint64_t* seq_lo, uint64_t* seq_hi, uint32_t* addr_lo, uint32_t* addr_hi,
                   int* count) {
    // The helpers leave their output alone when a key is missing, so these values are the
    // defaults; the address range then covers everything.
    uint64_t slo = 0, shi = 0;
    uint32_t alo = 0, ahi = 0xFFFFFFFFu;
    kv::debug::request_u64(request, "seq_lo", &slo);
    kv::debug::request_u64(request, "seq_hi", &shi);
    kv::debug::request_addr(request, "addr_lo", &alo);
    kv::debug::request_addr(request, "addr_hi", &ahi);
    const int n = kv::debug::request_count(request, "count", 256, 2048);
    if (seq_lo) *seq_lo = slo;
    if (seq_hi) *seq_hi = shi;
    if (addr_lo) *addr_lo = alo;
    if (addr_hi) *addr_hi = ahi;
    if (count) *count = n;
}

// Parses "lo,hi;lo,hi" into ranges and returns how many there are: 0 for blank text, -1 for a
// malformed list, -2 for more than `max`. Ranges before an error have already been written, so the
// array counts only when the result is not negative.
int psx_debug_parse_trace_ranges(const char* text, TraceRange* ranges, int max) {
    if (!text || max < 0) return -1;
    const char* p = text;
    auto blanks = [&] {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    };
    auto number = [&](uint32_t* out) {
        blanks();
        if (*p < '0' || *p > '9') return false;  // a minus sign or a missing number
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(p, &end, 0);
        // Larger numbers are refused instead of cut to 32 bits, which would trace some other
        // address.
        if (errno == ERANGE || v > 0xFFFFFFFFull || end == p) return false;
        p = end;
        *out = uint32_t(v);
        return true;
    };
    blanks();
    if (!*p) return 0;
    int n = 0;
    for (;;) {
        uint32_t lo = 0, hi = 0;
        if (!number(&lo)) return -1;
        blanks();
        if (*p != ',') return -1;
        ++p;
        if (!number(&hi)) return -1;
        // Dropping the top three bits maps the mirrored segments to one physical address:
        // 0x80010000 and 0xA0010000 both become 0x00010000. The order is checked after this, on
        // the masked values.
        lo &= 0x1FFFFFFFu;
        hi &= 0x1FFFFFFFu;
        if (lo >= hi) return -1;
        if (n >= max) return -2;
        if (ranges) ranges[n] = TraceRange{lo, hi};
        ++n;
        blanks();
        if (!*p) return n;
        if (*p != ';') return -1;
        // Another range must follow the semicolon, so a trailing one gives -1.
        ++p;
    }
}

}  // extern "C"

namespace kv::debug {

// Accepts a JSON object or a plain command word. A line that does not start with a brace is taken
// as the command itself, with trailing blanks removed and the id left at its default.
RequestHead request_head(const char* line) {
    RequestHead h;
    if (!line) return h;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '{') {
        size_t n = strnlen(line, kDebugCommandMax);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r')) --n;
        std::memcpy(h.cmd, line, n);
        h.cmd[n] = '\0';
        return h;
    }
    // Checking the whole line first separates a malformed request from a good one that merely
    // lacks "cmd", which comes back with an empty command.
    if (!walk(line, nullptr, nullptr)) {
        h.well_formed = false;
        return h;
    }
    json_get_int(line, "id", &h.id);
    if (!json_get_str(line, "cmd", h.cmd, sizeof h.cmd)) h.cmd[0] = '\0';
    return h;
}

bool request_addr(const char* request, const char* key, uint32_t* out) {
    char buf[32];
    if (!json_get_str(request, key, buf, sizeof buf)) return false;
    *out = parse_hex_prefix(buf);
    return true;
}

// Base 0 follows the prefix: quoted "0x10" is 16 and quoted "10" is 10, while a bare 10 arrives as
// "0xA" and is still 10.
bool request_u64(const char* request, const char* key, uint64_t* out) {
    char buf[32];
    if (!json_get_str(request, key, buf, sizeof buf)) return false;
    *out = std::strtoull(buf, nullptr, 0);
    return true;
}

// The result lies between 1 and `max`, with zero and negative counts raised to 1.
int request_count(const char* request, const char* key, int def, int max) {
    int n = def;
    json_get_int(request, key, &n);
    if (n < 2) n = 1;
    if (n > max) n = max;
    return n;
}

// Checks the text only and touches no file. Both slashes separate components on any host, and ".."
// is refused only as a whole component: "a/../b" fails, "a..b" passes.
bool debug_path_ok(const char* path) {
    if (!path || !*path) return false;
    if (path[0] == '/' || path[0] == '\\') return false;
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of("/\\");
        const std::string_view part = rest.substr(0, cut);
        if (part == "..") return false;
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return true;
}

}  // namespace kv::debug
