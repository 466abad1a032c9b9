// The Vulkan back-end: keeps VRAM as GPU images at an internal scale of 1 to 4, draws every GPU
// operation with graphics pipelines, keeps the CPU copy of VRAM consistent with them and presents
// through a swapchain on the SDL window. Everything runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gpu/gpu_backend.h"

struct SDL_Window;

extern "C" {

// 1 when the context and every resource are ready; 0 after one failure line (everything made
// before the failure is released again, and the caller falls back to the software renderer).
int vk_renderer_init_context(SDL_Window* window);
// 0 asks for immediate presentation, anything else for mailbox (FIFO when not offered); takes
// effect at the next swapchain creation.
void vk_renderer_set_present_mode(int mode);
// Releases everything; safe without a context.
void vk_renderer_shutdown(void);
int vk_renderer_ready(void);

// Ownership (the GPU images own what the GPU drew).
void vk_renderer_sync_cpu(void);
// The device's name when it is a CPU device (lavapipe), else null.
const char* vk_renderer_software_driver(void);
void vk_renderer_restage_vram_after_savestate(void);

// Presentation. filter: non-zero = linear scaling.
int vk_renderer_present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int filter);
void vk_renderer_present_cpu(const uint32_t* pixels, int32_t w, int32_t h, int filter);
void vk_renderer_present_blank(void);
// Rows y .. y + h of the wide surface of the frame buffer at VRAM x `key`, in a box of the wide
// aspect; 0 (nothing done) without a context, wide surfaces or a surface for the key.
int vk_renderer_present_wide(int32_t key, int32_t y, int32_t h, int filter);
// The last count timing records as a JSON array; returns the length snprintf would write.
int vk_perf_json(char* buf, size_t size, int count);

// What presentation asks of the host: the on-screen images (32-bit ARGB with their size, or
// null) and the notice that they were composited. Every member may be empty.
struct VkPresentHooks {
    const uint32_t* (*osd_image)(int* w, int* h);
    const uint32_t* (*osd_volume_image)(int* w, int* h);
    const uint32_t* (*rewind_overlay_image)(int* w, int* h);
    float (*rewind_slide)(void);
    const uint32_t* (*savestate_menu_image)(int* w, int* h);
    void (*osd_present_done)(void);
};
void vk_renderer_set_present_hooks(const VkPresentHooks* hooks);

// The presentation table the host registers (present_register_backend(2, ...)).
struct PresentBackendOps;
const PresentBackendOps* vk_present_ops(void);

// Destination box of a W x H swapchain: 4:3, centred (x, y, w, h).
void vk_aspect_box(int W, int H, int box[4]);
// The same for a wide surface wide_w wide with side margins wide_off: its 4:3 part keeps a 4:3
// shape and the margins extend it sideways.
void vk_wide_box(int W, int H, int wide_w, int wide_off, int box[4]);

// 1 once the device was lost (a message was written); the host then releases the back-end
// with vk_renderer_shutdown and goes on in software.
int vk_renderer_device_lost(void);
// Fast native-wide mode (on by default): primitives inside the 4:3 picture are not drawn again
// into the wide surface, whose centre is copied from VRAM before it is shown or read.
void vk_renderer_set_wide_fast(int on);

// ---- test switches ----

// Validation: the next context is made with the Khronos validation layer and a debug messenger
// that hands every warning and error to report. Null turns it off.
void vk_renderer_set_validation(void (*report)(const char* message));
// The next acquire reports an out-of-date swapchain, as a resize does.
void vk_renderer_force_out_of_date(void);
// The n-th work submission from now reports a lost device (0: never).
void vk_renderer_lose_device_after(int n);
// The next n staging-buffer requests fail, as an exhausted device would fail them.
void vk_renderer_fail_staging(int n);
// Current swapchain extent (0 x 0 without one) and the number of swapchain creations.
void vk_renderer_swapchain_info(int* w, int* h, int* creations);

}  // extern "C"
