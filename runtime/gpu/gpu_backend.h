// The renderer front door: one operation table per back-end (software, OpenGL, Vulkan) and the
// gr_ forwarders through which the GPU core and every other user reach the active one.
// Coordinates are VRAM pixels; colours are BGR555 unless a slot says 24-bit.
#pragma once

#include <cstdint>

extern "C" {

struct GpuBackendOps {
    const char* name;  // "software", "opengl" or "vulkan"

    void (*init)(uint16_t* vram);
    void (*set_scale)(int32_t scale);
    int32_t (*scale)(void);
    void (*set_texture_filter)(int32_t on);
    int32_t (*texture_filter)(void);
    void (*set_semi_transparency)(int32_t enabled, int32_t mode);
    void (*set_mask_bits)(int32_t set_bit, int32_t check_bit);
    void (*set_texture_window)(uint32_t window);
    void (*set_color_modulation)(int32_t r, int32_t g, int32_t b, int32_t raw);
    // Precise vertices for the next triangle, in the order of its drawing call: 16.16 fixed
    // point whose integer parts are that call's integer vertices (draw offset included), set
    // only while geometry correction is on; flag 0 clears. A back-end that leaves it empty
    // draws at the integer vertices.
    void (*set_precise_triangle)(int32_t flag, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                 int32_t x2, int32_t y2);
    // Perspective weights for the next textured triangle; flag 0 clears. May be empty.
    void (*set_perspective_triangle)(int32_t flag, float w0, float w1, float w2);
    void (*fill_rect)(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
    void (*copy_rect)(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
    void (*draw_flat_triangle)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                               int32_t y2, uint32_t color);
    void (*draw_gouraud_triangle)(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1,
                                  uint32_t c1, int32_t x2, int32_t y2, uint32_t c2);
    void (*draw_textured_triangle)(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                                   int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                                   int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                                   uint32_t page);
    // Colours are 24-bit (red bits 0-7, green 8-15, blue 16-23); raw = no colour modulation.
    void (*draw_shaded_textured_triangle)(int32_t x0, int32_t y0, int32_t u0, int32_t v0,
                                          uint32_t c0, int32_t x1, int32_t y1, int32_t u1,
                                          int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                          int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x,
                                          int32_t clut_y, uint32_t page, int32_t raw);
    void (*draw_flat_rect)(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
    void (*draw_textured_rect)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                               int32_t clut_x, int32_t clut_y, uint32_t page);
    void (*draw_textured_rect_scaled)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                      int32_t v0, int32_t u1, int32_t v1, int32_t clut_x,
                                      int32_t clut_y, uint32_t page);
    void (*draw_line)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color);
    void (*draw_shaded_line)(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1,
                             uint32_t c1);
    // Writes 0xFFRRGGBB pixels; returns the pixel count (0 when w or h is not positive).
    int32_t (*render_display)(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y,
                              int32_t w, int32_t h);
    int32_t (*render_display_hires)(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y,
                                    int32_t w, int32_t h);
    void (*vram_write)(int32_t x, int32_t y, uint16_t pixel);
    uint16_t (*vram_read)(int32_t x, int32_t y);
    void (*vram_transfer_in)(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
    void (*vram_transfer_out)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out);
    void (*set_draw_area)(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void (*get_draw_area)(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
    void (*set_draw_offset)(int32_t x, int32_t y);
    // Wide surfaces; every slot below may be empty.
    void (*wide_configure)(int32_t width, int32_t margin);
    void (*wide_set_target)(int32_t x_base);
    void (*wide_disable_target)(void);
    void (*wide_clear)(int32_t x_base, int32_t y, int32_t h, uint32_t color);
    void (*wide_clear_margins)(int32_t x_base, int32_t y, int32_t h, uint32_t color,
                               int32_t flags);
    int32_t (*render_wide_display)(uint32_t* out, int32_t stride_bytes, int32_t x_base, int32_t y,
                                   int32_t h);
    int32_t (*wide_dump_full)(uint32_t* out, int32_t capacity, int32_t out_w, int32_t out_h,
                              int32_t x_base);
};

// The back-ends' tables. Each renderer library defines its own; the getters return their table
// whether or not a context can be made.
extern const GpuBackendOps SW_BACKEND;
const GpuBackendOps* gl_backend_get(void);
const GpuBackendOps* vk_backend_get(void);

// Active table and effective back-end number (0 software, 1 OpenGL, 2 Vulkan).
extern const GpuBackendOps* g_b;
extern int g_effective;

// The GPU library links no renderer: power-on registers the tables it has (0 software,
// 1 OpenGL, 2 Vulkan); tests register fakes the same way. Registering the software table
// while it is the effective choice makes it active. Until then an inert table answers: it
// draws nothing but reads and writes the VRAM it was given.
void gr_register_backend(int n, const GpuBackendOps* table);
const GpuBackendOps* gr_inert_backend(void);
// Chooses the table: 1 OpenGL, 2 Vulkan, anything else software. A choice whose table was
// never registered falls back to software with a message.
void gr_set_backend(int n);
int gr_backend(void);
int gr_wide_supported(void);

void gr_init(uint16_t* vram);
void gr_set_scale(int32_t scale);
int32_t gr_scale(void);
void gr_set_texture_filter(int32_t on);
int32_t gr_texture_filter(void);
void gr_set_semi_transparency(int32_t enabled, int32_t mode);
void gr_set_mask_bits(int32_t set_bit, int32_t check_bit);
void gr_set_texture_window(uint32_t window);
void gr_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw);
void gr_set_precise_triangle(int32_t flag, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2);
void gr_set_perspective_triangle(int32_t flag, float w0, float w1, float w2);
void gr_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
void gr_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void gr_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint32_t color);
void gr_draw_gouraud_triangle(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1,
                              uint32_t c1, int32_t x2, int32_t y2, uint32_t c2);
void gr_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                               uint32_t page);
void gr_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      int32_t clut_x, int32_t clut_y, uint32_t page, int32_t raw);
void gr_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
void gr_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           int32_t clut_x, int32_t clut_y, uint32_t page);
void gr_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                  int32_t v0, int32_t u1, int32_t v1, int32_t clut_x,
                                  int32_t clut_y, uint32_t page);
void gr_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color);
void gr_draw_shaded_line(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1);
int32_t gr_render_display(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w,
                          int32_t h);
int32_t gr_render_display_hires(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y,
                                int32_t w, int32_t h);
void gr_vram_write(int32_t x, int32_t y, uint16_t pixel);
uint16_t gr_vram_read(int32_t x, int32_t y);
void gr_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
void gr_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out);
void gr_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom);
void gr_get_draw_area(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
void gr_set_draw_offset(int32_t x, int32_t y);
void gr_wide_configure(int32_t width, int32_t margin);
void gr_wide_set_target(int32_t x_base);
void gr_wide_disable_target(void);
void gr_wide_clear(int32_t x_base, int32_t y, int32_t h, uint32_t color);
void gr_wide_clear_margins(int32_t x_base, int32_t y, int32_t h, uint32_t color, int32_t flags);
int32_t gr_render_wide_display(uint32_t* out, int32_t stride_bytes, int32_t x_base, int32_t y,
                               int32_t h);
int32_t gr_wide_dump_full(uint32_t* out, int32_t capacity, int32_t out_w, int32_t out_h,
                          int32_t x_base);

// VRAM rows changed since the last clear, for incremental copies.
extern int g_psx_vram_dirty_tracking;
void gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking(void);
void gpu_vram_dirty_mark_row_impl(int row);
void gpu_vram_dirty_mark_rows(int first, int count);
void gpu_vram_dirty_mark_rect(int x, int y, int w, int h);
void gpu_vram_dirty_mark_all(void);
void gpu_vram_dirty_clear(void);
int gpu_vram_dirty_any(void);
int gpu_vram_dirty_row_count(void);
const uint64_t* gpu_vram_dirty_mask(void);
int gpu_vram_dirty_verify_enabled(void);

// Marks a row when tracking is on; the writers' common path.
static inline void gpu_vram_dirty_mark_row(int row) {
    if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(row);
}

}  // extern "C"
