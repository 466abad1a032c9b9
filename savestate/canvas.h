// Drawing into the state layer's ARGB pictures (slot menu, rewind browser): clipped
// rectangles, the 8 x 8 font at scale 1 or 2, and the controller-button glyphs.
#pragma once

#include <cstdint>

namespace kv::canvas {

struct Canvas {
    uint32_t* px;
    int w, h;
};

void fill_rect(const Canvas& c, int x, int y, int w, int h, uint32_t color);
// One-pixel outline.
void stroke_rect(const Canvas& c, int x, int y, int w, int h, uint32_t color);
// Characters 8 x scale apart; lower case drawn as capitals, anything outside 32..90 as "?".
void draw_text(const Canvas& c, int x, int y, const char* text, uint32_t color, int scale);
// Glyph d (directional pad, also any unknown letter), x (cross), s (square), o (circle,
// whose hole takes `hole`) with its top row at `top`.
void draw_button(const Canvas& c, int x, int top, char glyph, uint32_t hole);

}  // namespace kv::canvas
