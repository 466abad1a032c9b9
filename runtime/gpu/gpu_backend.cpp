// Renderer front door: forwarders to the active back-end table and the VRAM dirty-row mask.
#include "runtime/gpu/gpu_backend.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"

namespace {

// Answers every slot with "nothing happened" until a real back-end is registered.
void inert_set_scale(int32_t) {}
// Reports a scale of 1 whatever inert_set_scale was given, since the setter keeps nothing.
int32_t inert_scale(void) { return 1; }
void inert_set_flag(int32_t) {}
int32_t inert_flag(void) { return 0; }
void inert_set_semi(int32_t, int32_t) {}
void inert_set_window(uint32_t) {}
void inert_set_mod(int32_t, int32_t, int32_t, int32_t) {}
void inert_rect(int32_t, int32_t, int32_t, int32_t, uint32_t) {}
void inert_copy(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void inert_flat_tri(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t) {}
void inert_gouraud_tri(int32_t, int32_t, uint32_t, int32_t, int32_t, uint32_t, int32_t, int32_t,
                       uint32_t) {}
void inert_tex_tri(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                   int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t) {}
void inert_shaded_tex_tri(int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t, int32_t,
                          int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t,
                          int32_t, uint32_t, int32_t) {}
void inert_tex_rect(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                    uint32_t) {}
void inert_tex_rect_scaled(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                           int32_t, int32_t, uint32_t) {}
void inert_line(int32_t, int32_t, int32_t, int32_t, uint32_t) {}
void inert_shaded_line(int32_t, int32_t, uint32_t, int32_t, int32_t, uint32_t) {}
// Fills both display slots, the plain and the hires one. The return of 0 means nothing was drawn,
// and the output buffer keeps whatever it held.
int32_t inert_render(uint32_t*, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
// VRAM itself stays readable and writable without a renderer: transfers and GPUREAD see it.
uint16_t* s_inert_vram = nullptr;
// Keeps the caller's pointer, not a copy, so the buffer has to outlive its use here. Until this
// runs, writes are dropped and reads give 0.
void inert_init(uint16_t* vram) { s_inert_vram = vram; }
// Coordinates wrap around VRAM instead of being clipped: x 1030 lands in column 6 and y -1 in row
// 511. The masks also keep the index inside the 1024 x 512 buffer.
void inert_vram_write(int32_t x, int32_t y, uint16_t pixel) {
    if (s_inert_vram) s_inert_vram[(y & 511) * 1024 + (x & 1023)] = pixel;
}
uint16_t inert_vram_read(int32_t x, int32_t y) {
    return s_inert_vram ? s_inert_vram[(y & 511) * 1024 + (x & 1023)] : 0;
}
// The source is packed, w pixels to a row with no padding. Each pixel wraps on its own, so a
// 4-wide transfer at x 1022 fills columns 1022, 1023, 0 and 1 of the same row. A zero or negative
// size runs no loop.
void inert_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
    if (!s_inert_vram || !pixels) return;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) inert_vram_write(x + c, y + r, pixels[r * w + c]);
}
// Mirrors inert_transfer_in with the same packing and wrapping. With no VRAM bound the buffer is
// still filled, with zeros, so the caller does not read stale data.
void inert_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
    if (!out) return;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) out[r * w + c] = inert_vram_read(x + c, y + r);
}
void inert_set_area(int32_t, int32_t, int32_t, int32_t) {}
// Reports the whole of VRAM with inclusive bounds, regardless of what inert_set_area received. Any
// of the four pointers may be null.
void inert_get_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b) {
    if (l) *l = 0;
    if (t) *t = 0;
    if (r) *r = 1023;
    if (b) *b = 511;
}
void inert_set_offset(int32_t, int32_t) {}

// The initialiser is positional, so the entries have to follow the member order of GpuBackendOps.
// Slots with the same signature share one stub, as with inert_set_semi and inert_rect. The null
// entries are the precise and perspective triangle slots and the wide-display group; their
// forwarders test for null before calling, while the remaining slots are called unchecked and must
// be filled.
const GpuBackendOps k_inert = {
    "none",
    inert_init,
    inert_set_scale,
    inert_scale,
    inert_set_flag,
    inert_flag,
    inert_set_semi,
    inert_set_semi,
    inert_set_window,
    inert_set_mod,
    nullptr,
    nullptr,
    inert_rect,
    inert_copy,
    inert_flat_tri,
    inert_gouraud_tri,
    inert_tex_tri,
    inert_shaded_tex_tri,
    inert_rect,
    inert_tex_rect,
    inert_tex_rect_scaled,
    inert_line,
    inert_shaded_line,
    inert_render,
    inert_render,
    inert_vram_write,
    inert_vram_read,
    inert_transfer_in,
    inert_transfer_out,
    inert_set_area,
    inert_get_area,
    inert_set_offset,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Indexed by renderer number: 0 software, 1 opengl, 2 vulkan. A null entry means that renderer has
// not been registered.
const GpuBackendOps* s_tables[3] = {nullptr, nullptr, nullptr};

// One bit per VRAM row, 8 x 64 = 512 bits: row r is bit r & 63 of word r >> 6.
struct DirtyRows {
    uint64_t mask[8];
    uint8_t all;  // 1: the mask alone tells which rows changed
};
// Starts with the flag at 0, which makes the queries treat every row as changed until a clear
// under tracking sets it to 1.
DirtyRows s_dirty = {{0}, 0};
// -1 until the switch is first read, then the cached 0 or 1.
int s_verify = -1;

}  // namespace

extern "C" {

// The forwarders call through this pointer without a null check, so each assignment here falls
// back to k_inert when no software table exists.
const GpuBackendOps* g_b = &k_inert;
// 0 stands for the software renderer and equally for the inert table while slot 0 is empty.
int g_effective = 0;
int g_psx_vram_dirty_tracking = 0;

const GpuBackendOps* gr_inert_backend(void) { return &k_inert; }

// Stores the pointer only, so the table has to stay alive while registered or active. Slot 0 takes
// effect at once if no other renderer is selected, and a null table there brings k_inert back.
// Slots 1 and 2 wait for gr_set_backend. Numbers outside 0 to 2 are ignored.
void gr_register_backend(int n, const GpuBackendOps* table) {
    if (n < 0 || n > 2) return;
    s_tables[n] = table;
    if (n == 0 && g_effective == 0) g_b = table ? table : &k_inert;
}

// Swaps the table and nothing else: init is not called and no drawing state is carried over.
// gr_init and the setters reach only the table that is active when they are called.
void gr_set_backend(int n) {
    if ((n == 1 || n == 2) && s_tables[n]) {
        g_b = s_tables[n];
        g_effective = n;
        std::printf(n == 1 ? "kelvaroth: renderer = opengl (%s)\n" : "kelvaroth: renderer = vulkan (%s)\n",
                    g_b->name);
        return;
    }
    // Reached for 1 or 2 only when that slot is empty. Any other number selects software without a
    // message.
    if (n == 1 || n == 2)
        std::fprintf(stderr, "kelvaroth: the %s renderer is not built; using software\n",
                     n == 1 ? "opengl" : "vulkan");
    g_b = s_tables[0] ? s_tables[0] : &k_inert;
    g_effective = 0;
}

// Gives the renderer in effect, not the one asked for: after gr_set_backend(2) with an empty slot
// 2 this is 0.
int gr_backend(void) { return g_effective; }
// One slot decides the answer; the other wide slots are still tested separately in their own
// forwarders.
int gr_wide_supported(void) { return g_b->render_wide_display != nullptr; }

void gr_init(uint16_t* vram) { g_b->init(vram); }
void gr_set_scale(int32_t scale) { g_b->set_scale(scale); }
int32_t gr_scale(void) { return g_b->scale(); }
void gr_set_texture_filter(int32_t on) { g_b->set_texture_filter(on); }
int32_t gr_texture_filter(void) { return g_b->texture_filter(); }
void gr_set_semi_transparency(int32_t enabled, int32_t mode) {
    g_b->set_semi_transparency(enabled, mode);
}
void gr_set_mask_bits(int32_t set_bit, int32_t check_bit) { g_b->set_mask_bits(set_bit, check_bit); }
void gr_set_texture_window(uint32_t window) { g_b->set_texture_window(window); }
void gr_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw) {
    g_b->set_color_modulation(r, g, b, raw);
}
void gr_set_precise_triangle(int32_t flag, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2) {
    // An optional slot: a table without it simply gets no precise positions.
    if (g_b->set_precise_triangle) g_b->set_precise_triangle(flag, x0, y0, x1, y1, x2, y2);
}
void gr_set_perspective_triangle(int32_t flag, float w0, float w1, float w2) {
    if (g_b->set_perspective_triangle) g_b->set_perspective_triangle(flag, w0, w1, w2);
}
void gr_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    g_b->fill_rect(x, y, w, h, color);
}
void gr_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    g_b->copy_rect(sx, sy, dx, dy, w, h);
}
void gr_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint32_t color) {
    g_b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, color);
}
void gr_draw_gouraud_triangle(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1,
                              uint32_t c1, int32_t x2, int32_t y2, uint32_t c2) {
    g_b->draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
void gr_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                               uint32_t page) {
    g_b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                                page);
}
void gr_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      int32_t clut_x, int32_t clut_y, uint32_t page, int32_t raw) {
    g_b->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                       clut_x, clut_y, page, raw);
}
void gr_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    g_b->draw_flat_rect(x, y, w, h, color);
}
void gr_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           int32_t clut_x, int32_t clut_y, uint32_t page) {
    g_b->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page);
}
void gr_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                  int32_t v0, int32_t u1, int32_t v1, int32_t clut_x,
                                  int32_t clut_y, uint32_t page) {
    g_b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
}
void gr_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color) {
    g_b->draw_line(x0, y0, x1, y1, color);
}
void gr_draw_shaded_line(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1) {
    g_b->draw_shaded_line(x0, y0, c0, x1, y1, c1);
}
int32_t gr_render_display(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w,
                          int32_t h) {
    return g_b->render_display(out, stride_bytes, x, y, w, h);
}
int32_t gr_render_display_hires(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y,
                                int32_t w, int32_t h) {
    return g_b->render_display_hires(out, stride_bytes, x, y, w, h);
}
void gr_vram_write(int32_t x, int32_t y, uint16_t pixel) { g_b->vram_write(x, y, pixel); }
uint16_t gr_vram_read(int32_t x, int32_t y) { return g_b->vram_read(x, y); }
void gr_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
    g_b->vram_transfer_in(x, y, w, h, pixels);
}
void gr_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
    g_b->vram_transfer_out(x, y, w, h, out);
}
void gr_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    g_b->set_draw_area(left, top, right, bottom);
}
void gr_get_draw_area(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) {
    g_b->get_draw_area(left, top, right, bottom);
}
void gr_set_draw_offset(int32_t x, int32_t y) { g_b->set_draw_offset(x, y); }
// The wide forwarders do nothing when the active table leaves their slot null, so callers need not
// ask gr_wide_supported first.
void gr_wide_configure(int32_t width, int32_t margin) {
    if (g_b->wide_configure) g_b->wide_configure(width, margin);
}
void gr_wide_set_target(int32_t x_base) {
    if (g_b->wide_set_target) g_b->wide_set_target(x_base);
}
void gr_wide_disable_target(void) {
    if (g_b->wide_disable_target) g_b->wide_disable_target();
}
void gr_wide_clear(int32_t x_base, int32_t y, int32_t h, uint32_t color) {
    if (g_b->wide_clear) g_b->wide_clear(x_base, y, h, color);
}
void gr_wide_clear_margins(int32_t x_base, int32_t y, int32_t h, uint32_t color, int32_t flags) {
    if (g_b->wide_clear_margins) g_b->wide_clear_margins(x_base, y, h, color, flags);
}
int32_t gr_render_wide_display(uint32_t* out, int32_t stride_bytes, int32_t x_base, int32_t y,
                               int32_t h) {
    // Returns 0 with the output untouched when the table has no wide display.
    return g_b->render_wide_display ? g_b->render_wide_display(out, stride_bytes, x_base, y, h) : 0;
}
int32_t gr_wide_dump_full(uint32_t* out, int32_t capacity, int32_t out_w, int32_t out_h,
                          int32_t x_base) {
    return g_b->wide_dump_full ? g_b->wide_dump_full(out, capacity, out_w, out_h, x_base) : 0;
}

// Switching on marks every row, because changes made while tracking was off were not recorded. The
// first clear after that makes the mask exact. Switching off empties the mask, but the queries
// then go by the tracking flag and still report everything changed.
void gpu_vram_dirty_set_tracking(int on) {
    std::memset(s_dirty.mask, on ? 0xFF : 0x00, sizeof s_dirty.mask);
    g_psx_vram_dirty_tracking = on ? 1 : 0;
    s_dirty.all = on ? 0 : 1;
}

int gpu_vram_dirty_tracking(void) { return g_psx_vram_dirty_tracking; }

// Does not test the tracking flag; gpu_vram_dirty_mark_rows does that before calling. Rows wrap at
// 512, so -1 marks row 511. Row 130 becomes bit 2 of word 2.
void gpu_vram_dirty_mark_row_impl(int row) {
    unsigned r = unsigned(row) & 511u;
    s_dirty.mask[r >> 6] |= uint64_t(1) << (r & 63u);
}

void gpu_vram_dirty_mark_rows(int first, int count) {
    if (count <= 0 || !g_psx_vram_dirty_tracking) return;
    // From 512 rows on, wrapping would touch every row anyway, so the whole mask is set in one go.
    if (count >= 512) {
        std::memset(s_dirty.mask, 0xFF, sizeof s_dirty.mask);
        s_dirty.all = 0;
        return;
    }
    // A span past the bottom wraps to the top: first 510 with count 4 marks rows 510, 511, 0 and
    // 1.
    for (int i = 0; i < count; i++) gpu_vram_dirty_mark_row_impl(first + i);
}

void gpu_vram_dirty_mark_rect(int x, int y, int w, int h) {
    (void)x;
    // The width matters only here: an empty rectangle changes no pixels, while any other marks its
    // full rows because columns are not tracked.
    if (w <= 0 || h <= 0) return;
    gpu_vram_dirty_mark_rows(y, h);
}

void gpu_vram_dirty_mark_all(void) {
    if (!g_psx_vram_dirty_tracking) return;
    std::memset(s_dirty.mask, 0xFF, sizeof s_dirty.mask);
    s_dirty.all = 0;
}

// Forgets all marks, so the mask has to be consumed before this call. It is also the step that
// sets the flag to 1, after which the queries trust the mask.
void gpu_vram_dirty_clear(void) {
    if (!g_psx_vram_dirty_tracking) return;
    std::memset(s_dirty.mask, 0, sizeof s_dirty.mask);
    s_dirty.all = 1;
}

// Errs towards "changed": without tracking, or before the first clear, it answers 1 even if
// nothing was written.
int gpu_vram_dirty_any(void) {
    if (!g_psx_vram_dirty_tracking || !s_dirty.all) return 1;
    for (uint64_t w : s_dirty.mask)
        if (w) return 1;
    return 0;
}

// Gives 512 in the same cases where gpu_vram_dirty_any answers 1 without looking at the mask.
// Otherwise it counts set bits: rows 3 and 70 marked give 1 + 1 = 2.
int gpu_vram_dirty_row_count(void) {
    if (!g_psx_vram_dirty_tracking || !s_dirty.all) return 512;
    int n = 0;
    for (uint64_t w : s_dirty.mask) n += std::popcount(w);
    return n;
}

// Points at the live eight words, not a snapshot, so later marks and clears show through.
// Switching tracking off leaves them zero although gpu_vram_dirty_any then answers 1, so zero
// words mean "unchanged" only while tracking is on.
const uint64_t* gpu_vram_dirty_mask(void) { return s_dirty.mask; }

// Reads the switch on the first call only; changing it later has no effect on the answer.
int gpu_vram_dirty_verify_enabled(void) {
    if (s_verify < 0) {
        s_verify = kv::switch_on(kv::Switch::NetVramDirtyVerify) ? 1 : 0;
    }
    return s_verify;
}

}  // extern "C"
