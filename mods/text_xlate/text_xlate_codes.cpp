// Character codes of translations: UTF-8 in, the game's full-width Shift-JIS codes out.
#include "mods/text_xlate/text_xlate_state.h"

namespace kv::xlate {

// Lead bytes alone pick the length, and continuation bytes are masked without a check. A byte that
// starts no complete two- or three-byte form becomes one space and moves on by one, so a four-byte
// sequence comes out as four spaces.
std::vector<uint32_t> utf8_decode(std::string_view text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    const auto at = [&](size_t i) { return uint32_t(uint8_t(text[i])); };
    for (size_t i = 0; i < text.size();) {
        const uint32_t b = at(i);
        if (b < 0x80) {
            out.push_back(b);
            i += 1;
        } else if (b >= 0xC0 && b <= 0xDF && i + 1 < text.size()) {
            // C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
            out.push_back((b & 0x1F) << 6 | (at(i + 1) & 0x3F));
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && i + 2 < text.size()) {
            out.push_back((b & 0x0F) << 12 | (at(i + 1) & 0x3F) << 6 | (at(i + 2) & 0x3F));
            i += 3;
        } else {
            out.push_back(0x20);
            i += 1;
        }
    }
    return out;
}

// Digits and letters are offsets into contiguous runs, so 'C' gives 0x8260 + 2 = 0x8262. A
// character without a case, such as '#', falls to the default 0x8140, the full-width space.
uint16_t fw_sjis_for_ascii(uint32_t c) {
    if (c >= '0' && c <= '9') return uint16_t(0x824F + (c - '0'));
    if (c >= 'A' && c <= 'Z') return uint16_t(0x8260 + (c - 'A'));
    if (c >= 'a' && c <= 'z') return uint16_t(0x8281 + (c - 'a'));
    switch (c) {
    case '!': return 0x8149;
    case '"': return 0x8168;
    case '$': return 0x8190;
    case '%': return 0x8193;
    case '&': return 0x8195;
    case '\'': return 0x8166;
    case '(': return 0x8169;
    case ')': return 0x816A;
    case '*': return 0x8196;
    case '+': return 0x817B;
    case ',': return 0x8143;
    case '-': return 0x817C;
    case '.': return 0x8144;
    case '/': return 0x815E;
    case ':': return 0x8146;
    case ';': return 0x8147;
    case '<': return 0x8183;
    case '=': return 0x8181;
    case '>': return 0x8184;
    case '?': return 0x8148;
    case '@': return 0x8197;
    case '[': return 0x816D;
    case ']': return 0x816E;
    case '_': return 0x8151;
    default: return 0x8140;
    }
}

uint16_t fw_code(uint32_t cp) {
    // Full-width forms fold back to ASCII first: U+FF21 less 0xFEE0 is 0x41, 'A', which then maps
    // to 0x8260. Other code points from 0x7F up become a space.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    else if (cp == 0x3000 || cp >= 0x7F) cp = 0x20;
    return fw_sjis_for_ascii(cp);
}

}  // namespace kv::xlate
