// A VRAM-to-VRAM copy wraps at the right and bottom edges of VRAM, in its source and in its
// destination alike. The GPU back-ends copy rectangles that do not wrap: this cuts a copy
// into such pieces.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kv::render {

// Calls f(sx, sy, dx, dy, w, h) for each piece of the copy, left to right within each band of
// rows, top to bottom; every piece lies inside the 1024 x 512 VRAM at both ends.
template <typename F>
void for_each_unwrapped_piece(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h, F f) {
    if (w <= 0 || h <= 0) return;
    sx &= 1023, dx &= 1023, sy &= 511, dy &= 511;
    w = std::min(w, 1024);
    h = std::min(h, 512);
    int32_t xs[4] = {0, 1024 - sx, 1024 - dx, w}, ys[4] = {0, 512 - sy, 512 - dy, h};
    std::sort(xs, xs + 4);
    std::sort(ys, ys + 4);
    for (int j = 0; j < 3; ++j) {
        const int32_t y0 = ys[j], y1 = std::min(ys[j + 1], h);
        if (y1 <= y0) continue;
        for (int i = 0; i < 3; ++i) {
            const int32_t x0 = xs[i], x1 = std::min(xs[i + 1], w);
            if (x1 <= x0) continue;
            f((sx + x0) & 1023, (sy + y0) & 511, (dx + x0) & 1023, (dy + y0) & 511, x1 - x0, y1 - y0);
        }
    }
}

}  // namespace kv::render
