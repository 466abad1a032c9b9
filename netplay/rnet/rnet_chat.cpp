/*
 * Masks listed words in chat lines with asterisks. The word list is parsed on first use or on a
 * reload, and its letters are folded to plain lower-case forms. A line is decoded into two
 * parallel arrays, one as typed and one folded the same way; letters are compared in the folded
 * one, while word edges and fillers are judged in the typed one, which also takes the asterisks
 * and is encoded back over the text. The arrays and the word table are shared without a lock, so
 * calls must not overlap.
 */
#include "netplay/rnet/rnet_chat.h"

#include <cstdint>
#include <cstring>

#include "config/switches.h"

namespace {

constexpr int kMaxWords = 1024;
constexpr int kMaxWordLen = 32;
constexpr int kMaxLine = 1024;

struct Word {
    uint32_t cp[kMaxWordLen];
    int32_t len;
    int32_t substring;
};

Word g_words[kMaxWords];
int32_t g_word_count = 0;
uint8_t g_disabled = 0;
bool s_loaded = false;
const char* s_list = nullptr;  // null: the built-in list

// Index i names the same character in both arrays, which holds because fold turns one code point
// into exactly one.
uint32_t s_orig[kMaxLine];
uint32_t s_folded[kMaxLine];

// Look-alike digits and signs become letters too, so "$H1P" folds to "ship".
uint32_t fold_ascii(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    switch (c) {
    case '!':
    case '1': return 'i';
    case '$':
    case '5': return 's';
    case '+':
    case '7': return 't';
    case '0': return 'o';
    case '3': return 'e';
    case '4':
    case '@': return 'a';
    case '|': return 'l';
    default: return c;
    }
}

uint32_t fold_latin1(uint32_t c) {
    // U+00C0..U+00FF; × and ÷ stay.
    static const char k_map[] = "aaaaaaaceeeeiiiidnooooo*ouuuuytsaaaaaaaceeeeiiiidnooooo*ouuuuyty";
    // Valid only for 0xC0 to 0xFF, which fold checks first. For U+00E9 the index is 41 and the
    // letter 'e'.
    const char m = k_map[c - 0xC0];
    return m == '*' ? c : uint32_t(m);
}

uint32_t fold(uint32_t c) {
    if (c < 0x80) return fold_ascii(c);
    if (c >= 0xC0 && c <= 0xFF) return fold_latin1(c);
    if (c >= 0x100 && c <= 0x17F) {
        static const char k_base[] =
            "aaaaaaccccccccdd" "ddeeeeeeeeeegggg" "gggghhhhiiiiiiii" "iijjjjkkklllllll"
            "lllnnnnnnnnnoooo" "oooorrrrrrssssss" "ssttttttuuuuuuuu" "uuuuwwyyyzzzzzzs";
        return uint32_t(k_base[c - 0x100]);
    }
    if (c >= 0x391 && c <= 0x3A9) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    switch (c) {
    case 0x386: case 0x3AC: return 0x3B1;
    case 0x388: case 0x3AD: return 0x3B5;
    case 0x389: case 0x3AE: return 0x3B7;
    case 0x38A: case 0x3AF: return 0x3B9;
    case 0x38C: case 0x3CC: return 0x3BF;
    case 0x38E: case 0x3CD: return 0x3C5;
    case 0x38F: case 0x3CE: return 0x3C9;
    case 0x3C2: return 0x3C3;
    case 0x401: case 0x451: return 0x435;
    case 0x404: return 0x454;
    case 0x406: return 0x456;
    case 0x407: return 0x457;
    case 0x490: return 0x491;
    case 0x20AC: return 'e';
    default: break;
    }
    // Full-width forms lie 0xFEE0 above ASCII: U+FF21 becomes 0x41 and then 'a'.
    if (c >= 0xFF01 && c <= 0xFF5E) return fold_ascii(c - 0xFEE0);
    return c;
}

bool is_separator(uint32_t c) {
    return c <= 96 || (c >= 123 && c <= 127) || c == 0xA0 || c == 0xA1 || c == 0xB7 || c == 0xBF ||
           (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF0F);
}

bool is_filler(uint32_t c) {
    return c == ' ' || c == '\'' || c == '*' || c == ',' || c == '-' || c == '.' || c == '_' || c == 0x2019 ||
           c == 0xA0;
}

// One code point from p (at most `left` bytes): its byte length, or 0 for a malformed sequence.
int decode_one(const unsigned char* p, size_t left, uint32_t* out) {
    const unsigned char b = p[0];
    int n;
    uint32_t c, min;
    if (b < 0x80) {
        *out = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (size_t(n) > left) return 0;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the end of Unicode; C0 80, for example,
    // decodes to 0, below the two-byte minimum of 0x80.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *out = c;
    return n;
}

size_t encode_one(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

void load_words() {
    if (s_loaded) return;
    s_loaded = true;
    const char* sw = kv::switch_text(kv::Switch::RnetChatFilter);
    // strchr also finds the closing NUL, so an empty setting needs its own test to keep from
    // switching the filter off.
    g_disabled = sw && std::strchr("0FfNn", sw[0]) && sw[0] != '\0';
    g_word_count = 0;
    const char* list = s_list ? s_list : kv::rnet::kChatWords;
    const auto* p = reinterpret_cast<const unsigned char*>(list);
    while (*p && g_word_count < kMaxWords) {
        const unsigned char* end = p;
        while (*end && *end != '\n') ++end;
        Word& w = g_words[g_word_count];
        w.len = 0;
        // A leading '~' marks a word that may match inside a longer one.
        w.substring = *p == '~';
        for (const unsigned char* q = p + (w.substring ? 1 : 0); q < end;) {
            uint32_t c = 0;
            const int n = decode_one(q, size_t(end - q), &c);
            if (n == 0) {
                ++q;
                continue;
            }
            q += n;
            if (c == '\r' || c == ' ') continue;
            // Letters past the 32nd are dropped, so an overlong word is kept as its first 32.
            if (w.len < kMaxWordLen) w.cp[w.len++] = fold(c);
        }
        if (w.len > 0) ++g_word_count;
        p = *end ? end + 1 : end;
    }
}

// The end of the word's match at t, or -1.
int match_at(const Word& w, int t, int n) {
    if (!w.substring && t > 0 && !is_separator(s_orig[t - 1])) return -1;
    int pos = t;
    for (int i = 0; i < w.len; ++i) {
        // Words of four letters or more may be spread out with fillers, so "w.o.r.d" still matches
        // "word"; the letters of shorter ones have to stand together.
        if (i > 0 && w.len >= 4)
            while (pos < n && is_filler(s_orig[pos])) ++pos;
        if (pos >= n || s_folded[pos] != w.cp[i]) return -1;
        ++pos;
        // A stretched letter is swallowed only at the last of its run in the word: "cool" matches
        // "coool" but not "col".
        if (i + 1 >= w.len || w.cp[i + 1] != w.cp[i])
            while (pos < n && s_folded[pos] == w.cp[i]) ++pos;
    }
    if (!w.substring && pos < n && !is_separator(s_orig[pos])) return -1;
    return pos;
}

}  // namespace

namespace kv::rnet {
// A null list selects the built-in one. The text is parsed before returning and not read again
// afterwards, so it need only live for the call.
void chat_filter_reload(const char* words) {
    s_list = words;
    s_loaded = false;
    load_words();
}
}  // namespace kv::rnet

extern "C" {

int rnet_chat_filter_enabled() {
    load_words();
    return !g_disabled && g_word_count > 0;
}

int rnet_chat_filter_word_count() {
    load_words();
    return g_word_count;
}

// Returns the number of matches masked. A line without a NUL inside capacity, with a malformed
// sequence or with more than 1024 code points is left untouched and gives 0.
int rnet_chat_filter_apply(char* text, size_t capacity) {
    if (!text || capacity == 0 || !rnet_chat_filter_enabled()) return 0;
    const size_t len = strnlen(text, capacity);
    if (len == 0 || len == capacity) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int n = 0;
    for (size_t i = 0; i < len;) {
        if (n == kMaxLine) return 0;
        uint32_t c = 0;
        const int k = decode_one(p + i, len - i, &c);
        if (k == 0) return 0;
        s_orig[n] = c;
        s_folded[n] = fold(c);
        ++n;
        i += size_t(k);
    }
    int count = 0;
    for (int t = 0; t < n;) {
        // The folded character is tested, since a word may begin with a sign such as '@', which is
        // a separator as typed but folds to 'a'.
        if (is_separator(s_folded[t])) {
            ++t;
            continue;
        }
        int best = -1;
        // The longest match at this place wins, whatever the order of the list.
        for (int i = 0; i < g_word_count; ++i) {
            const int end = match_at(g_words[i], t, n);
            if (end > best) best = end;
        }
        if (best > t) {
            for (int j = t; j < best; ++j) s_orig[j] = '*';
            ++count;
            t = best;
        } else {
            ++t;
        }
    }
    if (count == 0) return 0;
    size_t out = 0;
    // Each asterisk takes one byte in place of a character of one to four, so the result never
    // outgrows the original text.
    for (int i = 0; i < n; ++i) out += encode_one(s_orig[i], text + out);
    text[out] = '\0';
    return count;
}

int rnet_chat_filter_copy(const char* src, char* dst, size_t capacity) {
    if (!dst || capacity == 0) return 0;
    if (!src) {
        dst[0] = '\0';
        return 0;
    }
    size_t n = 0;
    while (n + 1 < capacity && src[n]) ++n;
    // A cut inside a character would leave a malformed line, which the filter passes unchanged.
    if (src[n] != '\0') {
        size_t start = n;
        while (start > 0 && n - start < 3 && (static_cast<unsigned char>(src[start - 1]) & 0xC0) == 0x80) --start;
        if (start > 0) {
            const unsigned char lead = static_cast<unsigned char>(src[start - 1]);
            const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            // Drops a character that does not fit whole: "ab" and a three-byte character with
            // capacity 4 give n = 3 and start = 3, and as 2 + 3 > 3, n becomes 2.
            if (start - 1 + need > n) n = start - 1;
        }
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return rnet_chat_filter_apply(dst, capacity);
}

}  // extern "C"
