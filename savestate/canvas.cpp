/*
 * Draws rectangles, text and button glyphs straight into the caller's pixel array, keeping no
 * state between calls. Every shape ends in put, which drops pixels off the canvas, so shapes may
 * hang over an edge. Colours are stored without blending, so later calls cover earlier ones.
 */
#include "savestate/canvas.h"

#include "savestate/font8x8.h"

namespace kv::canvas {

namespace {

// Rows lie exactly w pixels apart, so without the x test x = w would colour the first pixel of the
// next row.
void put(const Canvas& c, int x, int y, uint32_t color) {
    if (x >= 0 && y >= 0 && x < c.w && y < c.h) c.px[y * c.w + x] = color;
}

constexpr uint32_t kPad = 0xFFD7DCE6u, kCross = 0xFF5FA8FFu, kSquare = 0xFFFF7EB6u, kCircle = 0xFFFF6B6Bu;

}  // namespace

void fill_rect(const Canvas& c, int x, int y, int w, int h, uint32_t color) {
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) put(c, i, j, color);
}

void stroke_rect(const Canvas& c, int x, int y, int w, int h, uint32_t color) {
    // Without this, an empty size would still draw: w = 0, h = 5 would colour columns x and x - 1.
    if (w <= 0 || h <= 0) return;
    for (int i = x; i < x + w; ++i) {
        put(c, i, y, color);
        put(c, i, y + h - 1, color);
    }
    for (int j = y; j < y + h; ++j) {
        put(c, x, j, color);
        put(c, x + w - 1, j, color);
    }
}

void draw_text(const Canvas& c, int x, int y, const char* text, uint32_t color, int scale) {
    if (!text) return;
    for (int n = 0; text[n]; ++n) {
        int ch = static_cast<unsigned char>(text[n]);
        if (ch >= 'a' && ch <= 'z') ch -= 32;
        // Glyphs start at the space: 'a' (97) becomes 65 and takes glyph 33; a newline becomes
        // '?'.
        if (ch < 32 || ch > 90) ch = '?';
        const uint8_t* glyph = kv::font8x8::kGlyphs[ch - 32];
        const int gx = x + n * 8 * scale;
        for (int k = 0; k < 8; ++k)
            for (int b = 0; b < 8; ++b) {
                // Bit 0 is the leftmost column; clear bits leave the background showing.
                if (!(glyph[k] >> b & 1)) continue;
                const int px = gx + b * scale, py = y + k * scale;
                put(c, px, py, color);
                if (scale == 2) {
                    put(c, px + 1, py, color);
                    put(c, px, py + 1, color);
                    put(c, px + 1, py + 1, color);
                }
            }
    }
}

void draw_button(const Canvas& c, int x, int top, char glyph, uint32_t hole) {
    switch (glyph) {
    case 'x':
        for (int k = 0; k < 11; ++k) {
            fill_rect(c, x + 3 + k, top + 1 + k, 2, 2, kCross);
            fill_rect(c, x + 13 - k, top + 1 + k, 2, 2, kCross);
        }
        break;
    case 's':
        fill_rect(c, x + 3, top + 1, 13, 2, kSquare);
        fill_rect(c, x + 3, top + 12, 13, 2, kSquare);
        fill_rect(c, x + 3, top + 1, 2, 13, kSquare);
        fill_rect(c, x + 14, top + 1, 2, 13, kSquare);
        break;
    case 'o':
        for (int dy = -8; dy <= 8; ++dy)
            for (int dx = -8; dx <= 8; ++dx) {
                const int d = dx * dx + dy * dy;
                // Squared distance avoids a root: dx = 5, dy = 0 gives 25 and paints the hole, dx
                // = 6 gives 36 and paints the ring.
                if (d <= 64) put(c, x + 9 + dx, top + 7 + dy, d <= 25 ? hole : kCircle);
            }
        break;
    default:  // directional pad: a plus 15 x 15 with arms 5 wide
        fill_rect(c, x + 2, top + 5, 15, 5, kPad);
        fill_rect(c, x + 7, top, 5, 15, kPad);
        break;
    }
}

}  // namespace kv::canvas
