// The presentation back-ends that draw the frame themselves (OpenGL, Vulkan). The host's
// present path asks the registered table; without one (or when its context fails) frames go
// through the CPU scan-out and the SDL renderer. A back-end library defines its table and
// the program registers it, so that the host and the back-ends link without each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct SDL_Window;

extern "C" {

// What the host offers a back-end at context creation.
struct PresentHostServices {
    // Latency ring marks: 1 paced, 2 swap begin, 3 swap end.
    uint64_t (*latency_mark)(int kind);
    // A pending screenshot request: 1 with its path copied; the back-end then writes the file
    // (png_write_rgb, packed RGB rows) and reports with shot_done.
    int (*shot_take)(char* path, size_t size);
    void (*shot_done)(int ok);
    int (*png_write_rgb)(FILE* f, const uint8_t* rgb, uint32_t w, uint32_t h);
    // Driver vsync owns the cadence (the panel matches the guest).
    int (*vsync_owns_cadence)(void);
    // The on-screen message and volume bar: 32-bit ARGB pixels with their size, or null.
    // Each may be empty; present_done follows every composite.
    const uint32_t* (*osd_image)(int* w, int* h);
    const uint32_t* (*osd_volume_image)(int* w, int* h);
    void (*osd_present_done)(void);
    int (*osd_needs_present)(void);
    // The rewind browser panel (drawn across the bottom, slid up by rewind_slide, 0..1) and
    // the save-state menu (over the whole output), in the same form; each may be empty.
    const uint32_t* (*rewind_image)(int* w, int* h);
    float (*rewind_slide)(void);
    const uint32_t* (*menu_image)(int* w, int* h);
    // Frame blending's output schedule of one guest frame, in performance-counter time: begin
    // refuses with 0; next hands out (time, blend factor) until it returns 0; end is the
    // interval's end.
    int (*schedule_begin)(uint64_t now, uint64_t freq, double source_hz, double output_hz);
    int (*schedule_next)(uint64_t* when, float* alpha);
    uint64_t (*schedule_end)(void);
};

struct PresentBackendOps {
    const char* name;       // "opengl" or "vulkan"
    uint32_t window_flags;  // SDL window flags the context needs
    // Before the window exists (context attributes); may be empty.
    void (*prepare_window)(void);
    // 1 when the context is up and presenting into the window.
    int (*init_context)(SDL_Window* window, int vsync, const PresentHostServices* host);
    void (*shutdown)(void);
    void (*set_vsync)(int mode);
    void (*present_blank)(void);
    // The display straight from the back-end's own VRAM; 0 when it cannot (the CPU path
    // follows). May be empty.
    int (*present_vram)(int32_t x, int32_t y, int32_t w, int32_t h, int aa, int pillarbox);
    // Brings the CPU copy of VRAM up to date before a CPU scan-out; may be empty.
    void (*sync_cpu)(void);
    // Shows CPU-scanned 0xFFRRGGBB pixels, w x h, rows packed.
    void (*present_cpu)(const uint32_t* pixels, int32_t w, int32_t h, int aa, int pillarbox);
    // While the game is paused in a menu: the last presented frame again with the overlays;
    // 0 when there is none (the host presents blank with the overlays instead). hold_end
    // follows the last one when the game runs on. Both may be empty.
    int (*present_hold)(void);
    void (*hold_end)(void);
    // After a save-state load: the back-end takes the restored VRAM and presents afresh. May
    // be empty.
    void (*restage_vram)(void);
    // A native-wide frame straight from the back-end's wide surface of the frame buffer at
    // VRAM x x_base: rows y .. y + h in a box of the wide aspect; 0 when it cannot (the CPU
    // path follows). May be empty.
    int (*present_wide)(int32_t x_base, int32_t y, int32_t h, int aa);
    // 1 once the device was lost: the host shuts the back-end down and goes on in software.
    // May be empty.
    int (*device_lost)(void);
    // Frame blending: the setting (enabled, host Hz, output Hz or 0, guest Hz, blend mode), its
    // suspension, and whether it owns the present cadence. All may be empty (no blending).
    void (*set_interpolation)(int enabled, double host_hz, double target_hz, double source_hz, int blend_mode);
    void (*set_interpolation_suspended)(int flag);
    int (*interpolation_owns_cadence)(void);
    // The driver's name when it draws on the CPU (a software rasteriser), else null. May be
    // empty.
    const char* (*software_driver)(void);
};

// n: 1 OpenGL, 2 Vulkan. A null table unregisters.
void present_register_backend(int n, const PresentBackendOps* ops);
const PresentBackendOps* present_backend(int n);

}  // extern "C"
