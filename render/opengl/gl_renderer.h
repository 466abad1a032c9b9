// The OpenGL back-end: draws every GPU operation into an upscaled copy of VRAM on the host
// graphics processor, keeps the CPU copy coherent with it and presents the picture.
// Everything here runs on the main thread, which owns the context.
#pragma once

#include <cstdint>

#include "runtime/gpu/gpu_backend.h"

struct SDL_Window;

extern "C" {

// ---- context, ownership and diagnostics ----

// 1 when the pipeline is ready; 0 on failure (the caller falls back to the software renderer).
int gl_renderer_init_context(SDL_Window* window);
void gl_renderer_shutdown(void);
// Negative asks for adaptive synchronisation; a refusal becomes 1.
void gl_renderer_set_swap_interval(int interval);
int gl_renderer_ready(void);
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual(void);
void gl_renderer_sync_cpu(void);
// The GL_RENDERER text of the context when it is a software rasteriser (llvmpipe, softpipe,
// swrast), else null.
const char* gl_renderer_software_driver(void);
void gl_renderer_flush_cpu_uploads(void);
void gl_renderer_restage_vram_after_savestate(void);

// Test switch: the next context creation fails in the given way (0 none, 1 a shader that does
// not compile, 2 an impossible GL version). Also read once from PSX_GL_FORCE_FAIL.
void gl_renderer_force_failure(int how);

struct GlUploadDiag {
    uint64_t flushes, rects, pixels, convert_ticks, upload_ticks, blit_ticks;
};
void gl_renderer_runtime_diag(GlUploadDiag* out);

struct GlCohRecord {
    uint32_t frame;
    uint8_t kind;
    int16_t x1, y1, x2, y2;
};
uint64_t gl_renderer_coh_total(void);
int gl_renderer_coh_get(uint64_t index, GlCohRecord* out);

struct GlUploadSummary {
    int32_t count;
    int32_t x1, y1, x2, y2;  // bounding box of the queue; zeros when empty
};
struct GlPackSummary {
    int32_t valid;
    int32_t x1, y1, x2, y2;
};
void gl_renderer_diag(int* gpu_dirty, GlUploadSummary* upload, GlPackSummary* pack);
int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out);
// Returns the number of samples taken plus 1, or 0 when it cannot compare.
int gl_renderer_vram_diff(int* count, int bbox[4], int positions[8][2], uint16_t values[8][2]);

// ---- drawing diagnostics ----

struct GlBatchDiag {
    uint64_t total;
    uint64_t reason[6];  // semi-transparent, mode, set-mask, filter, backdrop gate, window
    uint64_t full;
};
void gl_renderer_batch_diag(GlBatchDiag* out);
uint64_t gl_renderer_perf_prim_split(double* textured_share);
// Draw calls issued since the last call (benchmarks).
uint64_t gl_renderer_take_draw_calls(void);

// ---- native-wide surfaces ----

// Fast mode: primitives inside the 4:3 picture are drawn once; the surface's centre is copied
// from the hi-res target before it is shown or read.
void gl_renderer_set_wide_fast(int on);
int gl_renderer_get_wide_fast(void);
// 0 normal; 1 no wide drawing; 2 wide passes prepared but not drawn; 3 wide passes keep the
// bound target. Other values store 0. Returns the stored value.
int gl_renderer_set_ws_ablate(int mode);
int gl_renderer_get_ws_ablate(void);

// ---- presentation ----

void gl_renderer_set_display_aspect(int num, int den);
int gl_renderer_set_scanlines(int on, float strength);
int gl_renderer_get_scanlines(float* strength);
void gl_renderer_set_fmv_filter(int f);
int gl_renderer_set_bezel(const uint8_t* rgba, int w, int h);
int gl_renderer_has_bezel(void);

void gl_renderer_present_vram(int x, int y, int w, int h, int smooth, int force_4_3);
int gl_renderer_present_wide_fbo(int x_base, int y, int h, int smooth);
// Pixels are 0xAARRGGBB words, rows top-down.
void gl_renderer_present(const uint32_t* pixels, int w, int h, int smooth, int force_4_3,
                         int crop_w);
void gl_renderer_present_blank(void);
int gl_renderer_present_hold_last(void);
void gl_renderer_invalidate_present(void);

struct GlPresRecord {
    uint32_t frame, ms;
    uint8_t kind;
    uint8_t win_r, win_g, win_b;
    uint16_t gl_error;
    int16_t sx, sy, sw, sh, dx, dy, dw, dh;
    uint8_t tgt_r, tgt_g, tgt_b, tgt_taken;
};
uint64_t gl_renderer_pres_total(void);
int gl_renderer_pres_get(uint64_t index, GlPresRecord* out);
void gl_renderer_present_probe_reset(void);
void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* marks, int* forced);
int gl_renderer_present_rect_dirty(int x, int y, int w, int h);

// Aspect box of a W x H window (exposed for tests).
void gl_aspect_box(int W, int H, int force_4_3, int box[4]);

// What presentation needs of the rest of the host. Every member may be empty: an empty one
// counts as "nothing to show" / "no". The presentation loop fills it once.
struct GlPresentHooks {
    // The OSD images: 32-bit BGRA pixels with their size, or null.
    const uint32_t* (*osd_image)(int* w, int* h);
    const uint32_t* (*osd_volume_image)(int* w, int* h);
    const uint32_t* (*rewind_overlay_image)(int* w, int* h);
    float (*rewind_slide)(void);
    const uint32_t* (*savestate_menu_image)(int* w, int* h);
    void (*osd_present_done)(void);
    int (*osd_needs_present)(void);
    int (*vsync_owns_cadence)(void);
    // A pending screenshot path is copied into buf (1), or 0; done reports the result.
    int (*shot_take)(char* buf, int size);
    void (*shot_done)(int ok);
    void (*latency_mark)(int point);
    void (*sleep_ms)(int ms);
    // Output schedule of one guest frame (frame blending): begin returns 0 when refused;
    // next hands out (counter time, blend factor) until it returns 0; end is the interval end.
    // Without begin and next, outputs are spaced evenly over the guest frame.
    int (*schedule_begin)(uint64_t now, uint64_t freq, double source_hz, double output_hz);
    int (*schedule_next)(uint64_t* when, float* alpha);
    uint64_t (*schedule_end)(void);
};
void gl_renderer_set_present_hooks(const GlPresentHooks* hooks);

// The presentation table the host registers (present_register_backend(1, ...)).
struct PresentBackendOps;
const PresentBackendOps* gl_present_ops(void);

// ---- temporal frame blending ----

void gl_renderer_set_interpolation(int enabled, double host_hz, double target_hz, double source_hz,
                                   int blend_mode);
void gl_renderer_set_interpolation_suspended(int flag);
int gl_renderer_interpolation_owns_cadence(void);
void gl_renderer_interpolation_diag(int* on, int* suspended, int* history, double* host_hz,
                                    double* output_hz, uint64_t* swaps);

}  // extern "C"
