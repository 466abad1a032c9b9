/*
 * Screens a text by walking its bytes, without building any document from it. UTF-8 validity is
 * settled first, one sequence at a time; a second pass then skips comments and strings and counts
 * open brackets and dots in what remains. The first limit exceeded ends the scan with its message,
 * and an empty result means no problem was found.
 */
#include "config/toml_guard.h"

namespace KelvarothV4 {

size_t utf8_sequence_length(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    // Length, and the allowed range of the second byte (no overlong forms, no surrogates,
    // nothing above U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    // Here i < s.size(), so the subtraction cannot wrap; a sequence cut off by the end of the text
    // yields 0.
    if (len == 0 || len > s.size() - i) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        // ED A0 80, an encoded surrogate, fails here: after ED the second byte may be at most 9F.
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return len;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string toml_text_problem(std::string_view t) {
    if (!is_valid_utf8(t)) return "not valid UTF-8";
    int depth = 0, dots = 0;
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        const char c = t[i];
        if (c == '#') {
            while (i < n && t[i] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            const bool basic = c == '"';
            const std::string_view triple = basic ? "\"\"\"" : "'''";
            if (t.compare(i, 3, triple) == 0) {
                for (i += 3; i < n; ++i) {
                    if (basic && t[i] == '\\') {
                        ++i;
                    } else if (t.compare(i, 3, triple) == 0) {
                        // TOML allows one or two quotes right before the closing three, so extra
                        // ones are swallowed rather than opening a new string.
                        i += 3;
                        while (i < n && t[i] == c) ++i;
                        break;
                    }
                }
            } else {
                // A newline ends an unclosed string, so brackets on later lines are still counted.
                for (++i; i < n && t[i] != '\n'; ++i) {
                    if (basic && t[i] == '\\') ++i;
                    else if (t[i] == c) break;
                }
                if (i < n && t[i] == c) ++i;
            }
            continue;
        }
        switch (c) {
        case '[':
        case '{':
            if (++depth > kTomlMaxNesting) return "nesting deeper than " + std::to_string(kTomlMaxNesting) + " levels";
            dots = 0;
            break;
        case ']':
        case '}':
            // A stray closer must not push depth below zero, or later openers would gain extra
            // room.
            if (depth > 0) --depth;
            dots = 0;
            break;
        case '.':
            // The 64th dot means 65 parts, so a key of 64 parts passes.
            if (++dots >= kTomlMaxKeyParts)
                return "a dotted key of more than " + std::to_string(kTomlMaxKeyParts) + " parts";
            break;
        case '\n':
        case '=':
        case ',':
            dots = 0;
            break;
        default:
            break;
        }
        ++i;
    }
    return {};
}

}  // namespace KelvarothV4
