/*
 * Finds emoji sequences in UTF-8 text and draws two-letter flags from a sheet of 26 by 26 cells.
 * recomp_emoji_scan reports where a sequence starts and how many bytes it takes;
 * recomp_emoji_render accepts such a piece but succeeds only for a flag whose cell holds a
 * picture, so callers need a fallback for the rest. The sheet is shared state set by
 * recomp_emoji_flags_load, and until that has succeeded no flag can be drawn. Rendered pixels
 * belong to the caller, who releases them with recomp_emoji_free.
 */
#include "launcher/launcher_imgui/launcher_emoji.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// RGBA pixels from stb_image, owned here until another sheet replaces them. Null means that no
// sheet is loaded.
uint8_t* g_sheet = nullptr;
int g_sheet_w = 0, g_cell_w = 0, g_cell_h = 0;
// Row is the first letter and column the second: "DE" is [3][4].
bool g_present[26][26];

// Both cases give 0 to 25. Anything else gives -1, which callers must rule out before indexing.
int letter_index(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
}

// One code point of UTF-8 (overlong forms and surrogates pass; anything broken is U+FFFD).
uint32_t utf8_decode(const unsigned char* s, size_t n, size_t* len) {
    // A length of 0 is returned only for empty input, and scan_element relies on that to recognise
    // the end.
    if (n == 0) {
        *len = 0;
        return 0;
    }
    const unsigned char c = s[0];
    // The bounds check is part of the test, so a character cut off by the end of the text falls
    // through to the U+FFFD case instead of being read past the end.
    auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
    if (c < 0x80) return *len = 1, c;
    if (c >= 0xC0 && c <= 0xDF && cont(1)) return *len = 2, uint32_t(c & 0x1F) << 6 | (s[1] & 0x3F);
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2))
        return *len = 3, uint32_t(c & 0x0F) << 12 | uint32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    if (c >= 0xF0 && c <= 0xF7 && cont(1) && cont(2) && cont(3))
        return *len = 4, uint32_t(c & 0x07) << 18 | uint32_t(s[1] & 0x3F) << 12 | uint32_t(s[2] & 0x3F) << 6 |
                             (s[3] & 0x3F);
    // Only one byte is used up, so decoding can pick up again at the next byte.
    return *len = 1, 0xFFFD;
}

// Both ends of a range belong to it. The search is linear, so the tables need no order.
bool in(uint32_t c, const uint32_t (*ranges)[2], size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (c >= ranges[i][0] && c <= ranges[i][1]) return true;
    return false;
}

// Code points that count as emoji on their own, without a variation selector.
bool is_emoji_presentation(uint32_t c) {
    static const uint32_t k[][2] = {
        {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
        {0x2648, 0x2653},   {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
        {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
        {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
        {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
        {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
        {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
        {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A}, {0x1F22F, 0x1F22F},
        {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F3FB, 0x1F3FF}};
    return in(c, k, sizeof k / sizeof k[0]);
}

// Code points that count as emoji only when U+FE0F follows. Some ranges overlap the other table,
// such as U+26A1; scan_element asks the other table first, so those still count without the
// selector.
bool is_emoji_text_default(uint32_t c) {
    static const uint32_t k[][2] = {
        {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049}, {0x2122, 0x2122},
        {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x2328, 0x2328}, {0x23CF, 0x23CF},
        {0x23ED, 0x23EF},   {0x23F1, 0x23F2},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2}, {0x25AA, 0x25AB},
        {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FC},   {0x2600, 0x2604}, {0x260E, 0x260E},
        {0x2611, 0x2611},   {0x2618, 0x2618},   {0x261D, 0x261D},   {0x2620, 0x2620}, {0x2622, 0x2623},
        {0x2626, 0x2626},   {0x262A, 0x262A},   {0x262E, 0x262F},   {0x2638, 0x263A}, {0x2640, 0x2640},
        {0x2642, 0x2642},   {0x265F, 0x2660},   {0x2663, 0x2663},   {0x2665, 0x2666}, {0x2668, 0x2668},
        {0x267B, 0x267B},   {0x267E, 0x267E},   {0x2692, 0x2697},   {0x2699, 0x2699}, {0x269B, 0x269C},
        {0x26A0, 0x26A7},   {0x26B0, 0x26B1},   {0x26C8, 0x26CF},   {0x26D1, 0x26D1}, {0x26D3, 0x26D3},
        {0x26E9, 0x26F1},   {0x26F4, 0x26F4},   {0x26F7, 0x26F9},   {0x2702, 0x2704}, {0x2708, 0x2709},
        {0x270C, 0x270D},   {0x270F, 0x270F},   {0x2712, 0x2712},   {0x2714, 0x2714}, {0x2716, 0x2716},
        {0x271D, 0x271D},   {0x2721, 0x2721},   {0x2733, 0x2734},   {0x2744, 0x2744}, {0x2747, 0x2747},
        {0x2763, 0x2764},   {0x27A1, 0x27A1},   {0x2934, 0x2935},   {0x2B05, 0x2B07}, {0x3030, 0x3030},
        {0x303D, 0x303D},   {0x3297, 0x3297},   {0x3299, 0x3299},   {0x1F170, 0x1F171}, {0x1F17E, 0x1F17F},
        {0x1F202, 0x1F202}, {0x1F237, 0x1F237}};
    return in(c, k, sizeof k / sizeof k[0]);
}

// The length in bytes of one emoji element at s (0: none).
size_t scan_element(const unsigned char* s, size_t n) {
    size_t l0 = 0;
    const uint32_t b = utf8_decode(s, n, &l0);
    if (l0 == 0) return 0;
    // Past the end this gives code point 0 and length 0. Zero matches none of the values looked
    // for below, so the callers need no bounds checks of their own.
    auto peek = [&](size_t at, size_t* l) { return at < n ? utf8_decode(s + at, n - at, l) : (*l = 0, 0u); };
    size_t l = 0;
    // Keycaps: "1", U+FE0F, U+20E3 is 1 + 3 + 3 = 7 bytes, and the selector may be missing.
    // Without U+20E3 the character is plain text.
    if (b == '#' || b == '*' || (b >= '0' && b <= '9')) {
        size_t at = l0;
        if (peek(at, &l) == 0xFE0F) at += l;
        if (peek(at, &l) == 0x20E3) return at + l;
        return 0;
    }
    // Two regional indicators form one flag of 8 bytes; a single one is still reported, with 4.
    // Pairing runs from the left, so starting a scan in the middle of a row of flags pairs them
    // differently.
    if (b >= 0x1F1E6 && b <= 0x1F1FF) {
        const uint32_t c = peek(l0, &l);
        return (c >= 0x1F1E6 && c <= 0x1F1FF) ? l0 + l : l0;
    }
    if (is_emoji_presentation(b)) {
        size_t at = l0;
        if (peek(at, &l) == 0xFE0F) at += l;
        const uint32_t m = peek(at, &l);
        // A skin tone joins the emoji before it, unless that is a skin tone itself: U+1F44D with
        // U+1F3FD is 8 bytes.
        if (!(b >= 0x1F3FB && b <= 0x1F3FF) && m >= 0x1F3FB && m <= 0x1F3FF) at += l;
        // Tag characters count only if there is at least one and U+E007F closes them; otherwise
        // the element ends before them. A black flag with five tags and the closing one is 4 + 20
        // + 4 = 28 bytes.
        size_t t = at;
        for (uint32_t c = peek(t, &l); l && c >= 0xE0020 && c <= 0xE007E; c = peek(t, &l)) t += l;
        if (t > at && peek(t, &l) == 0xE007F) at = t + l;
        return at;
    }
    if (is_emoji_text_default(b)) {
        // U+2764 alone is text and gives 0; with U+FE0F it is 6 bytes.
        if (peek(l0, &l) != 0xFE0F) return 0;
        size_t at = l0 + l;
        const uint32_t m = peek(at, &l);
        if (m >= 0x1F3FB && m <= 0x1F3FF) at += l;
        return at;
    }
    return 0;
}

}  // namespace

// Positions and lengths are in bytes, and the outputs are written only when something is found. To
// go on, call again with start at the old position plus the length.
bool recomp_emoji_scan(const char* text, size_t length, size_t start, size_t* out_pos, size_t* out_len) {
    if (!text || !out_pos || !out_len) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (size_t at = start; at < length;) {
        size_t len = scan_element(s + at, length - at);
        if (len) {
            // Joined sequences: a joiner counts only when another element follows it.
            for (;;) {
                size_t jl = 0;
                if (at + len >= length || utf8_decode(s + at + len, length - at - len, &jl) != 0x200D) break;
                const size_t next = scan_element(s + at + len + jl, length - at - len - jl);
                if (!next) break;
                // U+1F468, U+200D, U+1F469 grows from 4 to 4 + 3 + 4 = 11 bytes, and the loop then
                // looks for another joiner.
                len += jl + next;
            }
            *out_pos = at;
            *out_len = len;
            return true;
        }
        // Steps over a whole code point so that matching does not begin inside one; the fallback
        // of 1 guarantees progress.
        size_t step = 0;
        utf8_decode(s + at, length - at, &step);
        at += step ? step : 1;
    }
    return false;
}

// No colour emoji rasteriser on this system: every rendering other than a flag fails.
const char* recomp_emoji_backend_name(void) { return "none"; }
bool recomp_emoji_backend_available(void) { return false; }
bool recomp_emoji_render_freetype(const char*, size_t, int, EmojiImage* image) {
    if (image) *image = EmojiImage{};
    return false;
}
const char* recomp_emoji_freetype_name(void) { return "none"; }

void recomp_emoji_free(EmojiImage* image) {
    if (!image) return;
    // Matches the calloc in recomp_emoji_flags_render. The struct is then reset so that it does
    // not keep the freed pointer.
    std::free(image->pixels);
    *image = EmojiImage{};
}

// Any failure leaves the sheet loaded before in use, because it is replaced only after the new one
// has passed the checks. Both sides must be multiples of 26: 1664 by 1248 gives cells of 64 by 48.
bool recomp_emoji_flags_load(const char* path) {
    if (!path || !*path) return false;
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load(path, &w, &h, &n, 4);
    if (!px) return false;
    if (w < 26 || h < 26 || w % 26 || h % 26) {
        stbi_image_free(px);
        return false;
    }
    if (g_sheet) stbi_image_free(g_sheet);
    g_sheet = px;
    g_sheet_w = w;
    g_cell_w = w / 26;
    g_cell_h = h / 26;
    for (int r = 0; r < 26; ++r)
        for (int c = 0; c < 26; ++c) {
            // A cell holds a flag if at least one of its pixels has a nonzero alpha; a blank cell
            // marks a letter pair without a picture.
            bool any = false;
            for (int y = 0; y < g_cell_h && !any; ++y)
                for (int x = 0; x < g_cell_w && !any; ++x)
                    any = px[(size_t(r * g_cell_h + y) * size_t(w) + size_t(c * g_cell_w + x)) * 4 + 3] != 0;
            g_present[r][c] = any;
        }
    return true;
}

bool recomp_emoji_flags_available(void) { return g_sheet != nullptr; }

bool recomp_emoji_flags_has(char a, char b) {
    const int i = letter_index(a), j = letter_index(b);
    return g_sheet && i >= 0 && j >= 0 && g_present[i][j];
}

// Accepts exactly two regional indicators of 4 bytes each. The last byte gives the letter: A9 and
// AA are 3 and 4 past A6, so "DE". The outputs may be null and stay untouched on failure.
bool recomp_emoji_flags_code(const char* text, size_t length, char* a, char* b) {
    if (!text || length != 8) return false;
    char out[2];
    for (int k = 0; k < 2; ++k) {
        const auto* u = reinterpret_cast<const unsigned char*>(text + 4 * k);
        // U+1F1E6..U+1F1FF: F0 9F 87 A6..BF
        if (u[0] != 0xF0 || u[1] != 0x9F || u[2] != 0x87 || u[3] < 0xA6 || u[3] > 0xBF) return false;
        out[k] = char('A' + (u[3] - 0xA6));
    }
    if (a) *a = out[0];
    if (b) *b = out[1];
    return true;
}

// Scales one cell to pixel_height, keeping its proportions. The image is overwritten without
// freeing what it held, so pixels from an earlier render must be released first.
bool recomp_emoji_flags_render(char a, char b, int pixel_height, EmojiImage* image) {
    if (image) *image = EmojiImage{};
    const int i = letter_index(a), j = letter_index(b);
    if (!image || !g_sheet || i < 0 || j < 0 || !g_present[i][j] || pixel_height <= 0) return false;
    const int h = pixel_height;
    // Rounded to the nearest pixel: a 64 by 48 cell at height 20 gives 26.67, so 27. A very narrow
    // cell may round to 0, which is refused below.
    const int w = int(double(h) * g_cell_w / g_cell_h + 0.5);
    if (w <= 0) return false;
    // Zeroed memory matters: pixels with no coverage are skipped below and so stay fully
    // transparent.
    auto* out = static_cast<uint8_t*>(std::calloc(size_t(w) * size_t(h), 4));
    if (!out) return false;
    const int x0 = j * g_cell_w, y0 = i * g_cell_h;
    for (int y = 0; y < h; ++y) {
        const int sy0 = int(double(y) * g_cell_h / h);
        // Each output row averages a band of source rows: from 48 rows to 20, row 0 takes 0 and 1,
        // row 1 takes 2 and 3, row 2 takes 4 to 6. When enlarging, the band keeps at least one
        // row, and the upper limit stops it from reaching into the next cell.
        const int sy1 = std::min(std::max(sy0 + 1, int(double(y + 1) * g_cell_h / h)), g_cell_h);
        for (int x = 0; x < w; ++x) {
            const int sx0 = int(double(x) * g_cell_w / w);
            const int sx1 = std::min(std::max(sx0 + 1, int(double(x + 1) * g_cell_w / w)), g_cell_w);
            double sa = 0, sc[3] = {0, 0, 0};
            int count = 0;
            for (int sy = sy0; sy < sy1; ++sy)
                for (int sx = sx0; sx < sx1; ++sx) {
                    const uint8_t* q = g_sheet + (size_t(y0 + sy) * size_t(g_sheet_w) + size_t(x0 + sx)) * 4;
                    const double al = q[3] / 255.0;
                    sa += al;
                    // Colours are weighted by alpha so that transparent pixels do not darken the
                    // edges. One opaque red and one clear pixel give full red with alpha 128.
                    for (int c = 0; c < 3; ++c) sc[c] += q[c] * al;
                    ++count;
                }
            uint8_t* o = out + (size_t(y) * size_t(w) + size_t(x)) * 4;
            if (sa > 0 && count > 0) {
                for (int c = 0; c < 3; ++c) o[c] = uint8_t(std::clamp(int(sc[c] / sa + 0.5), 0, 255));
                o[3] = uint8_t(std::clamp(int(sa / count * 255.0 + 0.5), 0, 255));
            }
        }
    }
    image->width = w;
    image->height = h;
    image->pixels = out;
    return true;
}

bool recomp_emoji_render(const char* text, size_t length, int pixel_height, EmojiImage* image) {
    if (image) *image = EmojiImage{};
    if (!text || !length || pixel_height <= 0 || !image) return false;
    char a = 0, b = 0;
    // A flag joined to something else is longer than 8 bytes and fails here, as does a single
    // regional indicator.
    if (recomp_emoji_flags_code(text, length, &a, &b) && recomp_emoji_flags_has(a, b))
        return recomp_emoji_flags_render(a, b, pixel_height, image);
    return false;  // no colour emoji back-end
}

// No sprite is ever rendered without a colour back-end, so the atlas needs nothing extra;
// flag sprites would need glyphs above U+FFFF, which this ImGui's 16-bit ranges cannot hold.
void emoji_atlas_build(ImFont*, float) {}
void emoji_atlas_upload(void) {}
bool emoji_atlas_dirty(void) { return false; }
