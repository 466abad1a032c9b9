// State shared by the OpenGL back-end's files: the context, the targets, the programs, the
// ownership state and the drawing state.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>
#include <string>

#include "render/opengl/gl_renderer.h"

struct SDL_Window;

namespace kv::gl {

struct Rect {
    int x1, y1, x2, y2;  // inclusive
};

struct Programs {
    GLuint present, interp, geo, tex, blit, pack, stencil;
};

// Uniform locations of the programs that draw often.
struct Uniforms {
    GLint geo_shift, geo_xoff, geo_xhalf, geo_xscale, geo_xcenter, geo_scale;
    GLint tex_shift, tex_xoff, tex_xhalf, tex_xscale, tex_xcenter, tex_scale;
    GLint tex_vram, tex_twin, tex_maskset, tex_filter, tex_semimode, tex_semipass;
    GLint blit_shift, blit_src, blit_src_div, blit_src_off, blit_maskset, blit_stp_pass;
    GLint pack_hr, pack_scale;
    GLint stencil_src;
    GLint pr_tex, pr_uv_rect, pr_tex_size, pr_sharp_scale, pr_sharp, pr_scanline, pr_strength,
        pr_lines, pr_lscale;
    GLint in_prev, in_curr, in_alpha, in_mode, in_uv_rect, in_scanline, in_strength, in_lines,
        in_lscale;
};

struct State {
    SDL_Window* win = nullptr;
    void* ctx = nullptr;  // SDL_GLContext
    int swap_interval = 1;
    uint8_t raster_ok = 0;
    int cpu_auth_dual = 0;
    uint8_t gpu_dirty = 0;
    int scale = 1, req_scale = 1;
    uint16_t* vram = nullptr;
    uint32_t* conv = nullptr;
    int force_fail = 0;
    std::string driver_name;  // GL_RENDERER of the context

    Programs p{};
    Uniforms u{};
    GLuint hr_tex = 0, hr_rb = 0, hr_fbo = 0;
    GLuint scratch_tex = 0, scratch_fbo = 0;
    GLuint up_tex = 0;
    GLuint raw_tex = 0, raw_fbo = 0;
    GLuint present_tex = 0;
    GLuint interp_tex[3] = {0, 0, 0};
    GLuint vao_geo = 0, vao_tri = 0, vbo_geo = 0, vao_tex = 0, vbo_tex = 0, vao_blit = 0, vbo_blit = 0;
    GLuint vao_empty = 0, vao_present = 0;

    Rect up_rects[16];
    int up_n = 0;
    Rect pack_dirty{};
    uint8_t pack_valid = 0;
    uint64_t present_dirty[32] = {};
    int depth24_skip_up = 0;
    Rect d24_band{};
    uint8_t d24_band_valid = 0;
    uint8_t stencil_stale = 0;

    GlUploadDiag up_diag{};
    int perf_diag = -1;
    uint64_t draw_calls = 0;
};
extern State g;

// Native-wide surfaces: four slots keyed by the display's VRAM base x.
struct Wide {
    int w = 0, off = 0;  // surface width and each side margin, native pixels
    GLuint cur = 0;      // current target's framebuffer
    int cur_base = 0;
    GLuint fbo[4] = {0, 0, 0, 0}, tex[4] = {0, 0, 0, 0}, rb[4] = {0, 0, 0, 0};
    int base[4] = {-1, -1, -1, -1};
    int fast = 1;
    int ablate = 0;
    uint8_t suppress = 0;
    int bdg_applied = 0, bdg_prims = 0;
};
extern Wide gw;

// Core (gl_core.cpp).
bool ready();
void ensure_cpu();
void up_add(int x1, int y1, int x2, int y2);
void up_add_transfer(int x, int y, int w, int h);
void flush_cpu_upload();
void pack_flush();
void pack_widen(int x1, int y1, int x2, int y2);
void present_dirty_mark(int x1, int y1, int x2, int y2);
void depth24_upload_policy();
void depth24_mark_scanout_band();
void coh_record(int kind, int x1, int y1, int x2, int y2);
GLuint build_program_ex(const char* vs, const char* fs, bool dual_source);
void restore_default_state();
void draw_arrays(GLenum mode, GLint first, GLsizei count);

// Wide surfaces (gl_wide.cpp).
enum class WideKind { Flat, Textured, Line };
void wide_forget();    // a new context: no surfaces
void wide_free_all();  // deletes every surface
// After a batch or a line was drawn into the hi-res target: the same vertices again into the
// current wide surface. x: the vertices' x values; draw: issues the draw call.
void wide_pass(WideKind kind, const float* x, int n, int stride, int gate, void (*draw)(int n, int arg), int arg);
// The gate of a textured primitive for its batch (0 no stretch, 1 stretch, 2 edge stretch).
int wide_textured_gate(const float* x, int n);
// A flat rectangle that covers the whole 4:3 width while a wide target is current, and its
// drawing across the whole wide surface.
bool wide_flat_rect_applies(int x, int w);
void wide_flat_rect_draw(int y, int h, uint32_t color, int mode, int set_mask, int check);
void wide_rebuild_stencils();
// The surface of a display base made ready to be shown (its centre copied in fast mode), or -1.
int wide_present_slot(int base);

// Drawing (gl_draw.cpp).
void flush_batches();
void flush_tex_batch();
void reset_draw_state();
void rebuild_target_stencil(GLuint fbo, int w, int h);
void bind_target();
void blend_state(int m);
void mask_state(int set, int check);
const int* draw_area();  // x1, y1, x2, y2

// Presentation (gl_present.cpp).
void present_reset();
void present_shutdown();
void interp_clear();

// Shader sources (gl_shaders.cpp).
extern const char* const kPresentVs;
extern const char* const kPresentFs;
extern const char* const kInterpFs;
extern const char* const kGeoVs;
extern const char* const kGeoFs;
extern const char* const kTexVs;
extern const char* const kTexFs;
extern const char* const kBlitVs;
extern const char* const kBlitFs;
extern const char* const kFullVs;
extern const char* const kPackFs;
extern const char* const kStencilFs;
extern const char* const kBrokenFs;

}  // namespace kv::gl

// The wide slots of the back-end's table.
void glb_wide_configure(int32_t width, int32_t margin);
void glb_wide_set_target(int32_t base);
void glb_wide_disable_target(void);
void glb_wide_clear(int32_t base, int32_t y, int32_t h, uint32_t color);
void glb_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint32_t color, int32_t flags);
int32_t glb_render_wide_display(uint32_t* out, int32_t stride_bytes, int32_t base, int32_t y, int32_t h);
int32_t glb_wide_dump_full(uint32_t* out, int32_t capacity, int32_t out_w, int32_t out_h, int32_t base);
