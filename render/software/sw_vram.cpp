// Software VRAM transfers: fills, VRAM-to-VRAM copies, CPU uploads and read-back, scan-out into
// host pixels, the hi-res buffer kept in step at the internal scale, and the wide surfaces.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/software/sw_internal.h"

using namespace kv::sw;

namespace {

inline uint32_t to_host(uint16_t p) {
    uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

inline uint32_t* out_row(uint32_t* out, int32_t stride_bytes, int i) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) +
                                       std::ptrdiff_t(stride_bytes) * i);
}

void free_wide_surfaces() {
    for (int i = 0; i < 4; i++) {
        std::free(g_sw.wide_surf[i]);
        g_sw.wide_surf[i] = nullptr;
        g_sw.wide_base[i] = -1;
    }
    g_sw.wide_cur = nullptr;
}

// Fills the s x s hi-res block of VRAM pixel (x, y); x < 1024 and y < 512 keep it inside.
inline void hr_block(int x, int y, uint16_t p) {
    const int s = g_sw.scale;
    uint16_t* dst = g_sw.hr + size_t(s * y) * size_t(g_sw.hr_w) + size_t(s * x);
    for (int k = 0; k < s; k++, dst += g_sw.hr_w)
        for (int l = 0; l < s; l++) dst[l] = p;
}

uint16_t* find_wide(int32_t base) {
    if (g_sw.wide_w <= 0) return nullptr;
    for (int i = 0; i < 4; i++)
        if (g_sw.wide_surf[i] && g_sw.wide_base[i] == base) return g_sw.wide_surf[i];
    return nullptr;
}

void wide_fill_rows(uint16_t* surf, int x0, int x1, int32_t y, int32_t h, uint16_t c) {
    const int s = g_sw.scale, w = s * g_sw.wide_w;
    const int64_t r0 = std::max<int64_t>(0, int64_t(s) * y);
    const int64_t r1 = std::min<int64_t>(int64_t(s) * (int64_t(y) + h), int64_t(kVramH) * s);
    for (int64_t r = r0; r < r1; r++) {
        uint16_t* row = surf + size_t(r) * size_t(w);
        std::fill(row + x0, row + x1, c);
    }
}

}  // namespace

extern "C" {

void sw_renderer_set_scale(int32_t scale) {
    std::free(g_sw.hr);
    g_sw.hr = nullptr;
    free_wide_surfaces();
    const int s = std::clamp(scale, 1, 4);
    g_sw.scale = s;
    g_sw.hr_w = kVramW;
    g_sw.hr_h = kVramH;
    if (scale >= 2) {
        g_sw.hr = static_cast<uint16_t*>(std::calloc(size_t(kVramW * s) * size_t(kVramH * s), 2));
        if (g_sw.hr) {
            g_sw.hr_w = kVramW * s;
            g_sw.hr_h = kVramH * s;
        } else {
            g_sw.scale = 1;
        }
    }
}

int32_t sw_renderer_scale(void) { return g_sw.scale; }

void sw_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    if (w <= 0 || h <= 0) return;
    // Beyond the VRAM's size a fill only wraps over pixels it has already written.
    w = std::min(w, kVramW);
    h = std::min(h, kVramH);
    const uint16_t c = uint16_t(color);
    const int x0 = x & 1023, y0 = y & 511;
    for (int i = 0; i < h; i++) {
        uint16_t* row = g_sw.vram + (((y0 + i) & 511) << 10);
        const int first = std::min(w, kVramW - x0);
        std::fill(row + x0, row + x0 + first, c);
        if (first < w) std::fill(row, row + (w - first), c);
    }
    gpu_vram_dirty_mark_rect(x0, y0, w, h);
    if (g_sw.hr) {
        const int s = g_sw.scale;
        const int hx = s * x0, hw = s * w;
        for (int i = 0; i < s * h; i++) {
            uint16_t* row = g_sw.hr + size_t((s * y0 + i) % g_sw.hr_h) * size_t(g_sw.hr_w);
            const int first = std::min(hw, g_sw.hr_w - hx);
            std::fill(row + hx, row + hx + first, c);
            if (first < hw) std::fill(row, row + (hw - first), c);
        }
    }
}

// Rows are copied top to bottom, each source row read whole before any of it is written, so a
// copy onto an overlapping area further down repeats rows it has already written.
void sw_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return;
    w = std::min(w, kVramW);
    h = std::min(h, kVramH);
    const int s = g_sw.scale;
    uint16_t line[kVramW];
    std::vector<uint16_t> hr_line;
    bool hr_ok = g_sw.hr != nullptr;
    if (hr_ok) {
        try {
            hr_line.resize(size_t(s) * size_t(s) * size_t(w));
        } catch (...) {
            hr_ok = false;
        }
    }
    const uint16_t set = g_sw.mask_set_bit ? 0x8000 : 0;
    const bool check = g_sw.mask_check_bit != 0;
    for (int i = 0; i < h; i++) {
        const int srow = (sy + i) & 511, drow = (dy + i) & 511;
        const uint16_t* src = g_sw.vram + (srow << 10);
        for (int j = 0; j < w; j++) line[j] = src[(sx + j) & 1023];
        if (hr_ok) {
            for (int k = 0; k < s; k++) {
                const uint16_t* hr = g_sw.hr + size_t(s * srow + k) * size_t(g_sw.hr_w);
                uint16_t* to = hr_line.data() + size_t(k) * size_t(s * w);
                const int hx = s * (sx & 1023), first = std::min(s * w, g_sw.hr_w - hx);
                std::copy(hr + hx, hr + hx + first, to);
                std::copy(hr, hr + (s * w - first), to + first);
            }
        }
        uint16_t* dst = g_sw.vram + (drow << 10);
        for (int j = 0; j < w; j++) {
            const int dcol = (dx + j) & 1023;
            if (check && (dst[dcol] & 0x8000)) continue;
            dst[dcol] = line[j] | set;
            if (hr_ok) {
                uint16_t* hr = g_sw.hr + size_t(s * drow) * size_t(g_sw.hr_w) + size_t(s * dcol);
                const uint16_t* from = hr_line.data() + size_t(s * j);
                for (int k = 0; k < s; k++, hr += g_sw.hr_w, from += s * w)
                    for (int l = 0; l < s; l++) hr[l] = from[l] | set;
            }
        }
        gpu_vram_dirty_mark_row(drow);
    }
}

void sw_vram_write(int32_t x, int32_t y, uint16_t pixel) {
    x &= 1023;
    y &= 511;
    g_sw.vram[(y << 10) + x] = pixel;
    gpu_vram_dirty_mark_row(y);
    if (g_sw.hr) hr_block(x, y, pixel);
}

uint16_t sw_vram_read(int32_t x, int32_t y) { return g_sw.vram[((y & 511) << 10) + (x & 1023)]; }

void sw_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
    if (w <= 0 || h <= 0 || !pixels) return;
    const int s = g_sw.scale;
    if (x == 0 && y == 0 && w == kVramW && h == kVramH) {
        std::memcpy(g_sw.vram, pixels, size_t(kVramW) * kVramH * 2);
        gpu_vram_dirty_mark_all();
        if (g_sw.hr && s >= 2) {
            std::vector<uint16_t> wide;
            bool have_row = true;
            try {
                wide.resize(size_t(kVramW) * s);
            } catch (...) {
                have_row = false;
            }
            for (int r = 0; r < kVramH; r++) {
                const uint16_t* src = g_sw.vram + (r << 10);
                if (!have_row) {
                    for (int c = 0; c < kVramW; c++) hr_block(c, r, src[c]);
                    continue;
                }
                for (int c = 0; c < kVramW; c++)
                    for (int l = 0; l < s; l++) wide[size_t(c * s + l)] = src[c];
                for (int k = 0; k < s; k++)
                    std::memcpy(g_sw.hr + size_t(r * s + k) * size_t(g_sw.hr_w), wide.data(),
                                wide.size() * 2);
            }
        }
        return;
    }
    const int x0 = x & 1023, y0 = y & 511;
    if (x0 + int64_t(w) <= kVramW && y0 + int64_t(h) <= kVramH && !g_sw.hr) {
        for (int i = 0; i < h; i++)
            std::memcpy(g_sw.vram + ((y0 + i) << 10) + x0, pixels + size_t(i) * size_t(w),
                        size_t(w) * 2);
        gpu_vram_dirty_mark_rect(x0, y0, w, h);
        return;
    }
    for (int i = 0; i < h; i++) {
        const int row = (y + i) & 511;
        const uint16_t* src = pixels + size_t(i) * size_t(w);
        uint16_t* dst = g_sw.vram + (row << 10);
        for (int j = 0; j < w; j++) {
            const int col = (x + j) & 1023;
            dst[col] = src[j];
            if (g_sw.hr) hr_block(col, row, src[j]);
        }
        gpu_vram_dirty_mark_row(row);
    }
}

void sw_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
    if (w <= 0 || h <= 0 || !out) return;
    if (x == 0 && y == 0 && w == kVramW && h == kVramH) {
        std::memcpy(out, g_sw.vram, size_t(kVramW) * kVramH * 2);
        return;
    }
    const int x0 = x & 1023, y0 = y & 511;
    if (x0 + int64_t(w) <= kVramW && y0 + int64_t(h) <= kVramH) {
        for (int i = 0; i < h; i++)
            std::memcpy(out + size_t(i) * size_t(w), g_sw.vram + ((y0 + i) << 10) + x0,
                        size_t(w) * 2);
        return;
    }
    for (int i = 0; i < h; i++) {
        const uint16_t* src = g_sw.vram + (((y + i) & 511) << 10);
        uint16_t* dst = out + size_t(i) * size_t(w);
        for (int j = 0; j < w; j++) dst[j] = src[(x + j) & 1023];
    }
}

int32_t sw_render_display(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w,
                          int32_t h) {
    if (w <= 0 || h <= 0 || !out) return 0;
    const int x0 = x & 1023;
    for (int i = 0; i < h; i++) {
        const uint16_t* src = g_sw.vram + (((y + i) & 511) << 10);
        uint32_t* dst = out_row(out, stride_bytes, i);
        if (x0 + w <= kVramW) {
            for (int j = 0; j < w; j++) dst[j] = to_host(src[x0 + j]);
        } else {
            for (int j = 0; j < w; j++) dst[j] = to_host(src[(x0 + j) & 1023]);
        }
    }
    return w * h;
}

int32_t sw_render_display_hires(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y,
                                int32_t w, int32_t h) {
    const int s = g_sw.scale;
    if (!g_sw.hr || s <= 1) return sw_render_display(out, stride_bytes, x, y, w, h);
    if (w <= 0 || h <= 0 || !out) return 0;
    const int hx = s * (x & 1023), hy = s * (y & 511);
    for (int i = 0; i < h * s; i++) {
        const uint16_t* src = g_sw.hr + size_t((hy + i) % g_sw.hr_h) * size_t(g_sw.hr_w);
        uint32_t* dst = out_row(out, stride_bytes, i);
        for (int j = 0; j < w * s; j++) dst[j] = to_host(src[(hx + j) % g_sw.hr_w]);
    }
    return w * h * s * s;
}

void sw_wide_configure(int32_t width, int32_t margin) {
    if (width <= 0) {
        free_wide_surfaces();
        g_sw.wide_w = 0;
        g_sw.wide_off = 0;
        return;
    }
    if (width == g_sw.wide_w) {
        g_sw.wide_off = margin;
        return;
    }
    free_wide_surfaces();
    g_sw.wide_w = width;
    g_sw.wide_off = margin;
}

uint16_t* wide_surf_for(int32_t base) {
    if (g_sw.wide_w <= 0) return nullptr;
    if (uint16_t* s = find_wide(base)) return s;
    for (int i = 0; i < 4; i++) {
        if (g_sw.wide_surf[i]) continue;
        const size_t n = size_t(g_sw.scale) * size_t(g_sw.wide_w) * size_t(kVramH * g_sw.scale);
        uint16_t* surf = static_cast<uint16_t*>(std::calloc(n, 2));
        if (!surf) return nullptr;
        g_sw.wide_surf[i] = surf;
        g_sw.wide_base[i] = base;
        return surf;
    }
    return nullptr;  // all four in use: none is evicted
}

void sw_wide_set_target(int32_t base) {
    g_sw.wide_cur = wide_surf_for(base);
    g_sw.wide_cur_base = base;
}

void sw_wide_disable_target(void) { g_sw.wide_cur = nullptr; }

void sw_wide_clear(int32_t base, int32_t y, int32_t h, uint32_t color) {
    uint16_t* surf = wide_surf_for(base);
    if (!surf) return;
    wide_fill_rows(surf, 0, g_sw.scale * g_sw.wide_w, y, h, uint16_t(color));
}

void sw_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint32_t color, int32_t flags) {
    uint16_t* surf = wide_surf_for(base);
    if (!surf) return;
    const int m = g_sw.scale * g_sw.wide_off, w = g_sw.scale * g_sw.wide_w;
    if (m <= 0 || 2 * m >= w) return;
    if (flags & 1) wide_fill_rows(surf, 0, m, y, h, uint16_t(color));
    if (flags & 2) wide_fill_rows(surf, w - m, w, y, h, uint16_t(color));
}

int32_t sw_render_wide_display(uint32_t* out, int32_t stride_bytes, int32_t base, int32_t y,
                               int32_t h) {
    const uint16_t* surf = find_wide(base);
    if (!surf || !out || h <= 0) return 0;
    const int s = g_sw.scale, w = s * g_sw.wide_w, sh = kVramH * s;
    for (int i = 0; i < h * s; i++) {
        const int r = std::clamp(s * y + i, 0, sh - 1);
        const uint16_t* src = surf + size_t(r) * size_t(w);
        uint32_t* dst = out_row(out, stride_bytes, i);
        for (int j = 0; j < w; j++) dst[j] = to_host(src[j]);
    }
    return w * s * h;
}

int32_t sw_wide_dump_full(uint32_t* out, int32_t capacity, int32_t, int32_t, int32_t base) {
    const uint16_t* surf = find_wide(base);
    if (!surf || !out) return 0;
    const int s = g_sw.scale;
    const int64_t n = int64_t(s) * g_sw.wide_w * s * kVramH;
    if (capacity < n) return 0;
    for (int64_t i = 0; i < n; i++) out[i] = to_host(surf[i]);
    return int32_t(n);
}

int32_t sw_wide_width(void) { return g_sw.wide_w; }

}  // extern "C"
