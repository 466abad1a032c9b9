// The Vulkan back-end's presentation table: the host's present path calls it through
// PresentBackendOps, and the host's services reach presentation through VkPresentHooks.
#include <SDL.h>

#include "render/present/present_backend.h"
#include "render/vulkan/vk_renderer.h"

namespace {

// The host's table is kept by pointer, not copied, so it must stay alive from init_context until
// shutdown or a failed init clears it.
const PresentHostServices* s_host = nullptr;

// Like the other image wrappers, this gives null without a host or without that service, which the
// compositor takes as no overlay.
const uint32_t* osd_image(int* w, int* h) { return s_host && s_host->osd_image ? s_host->osd_image(w, h) : nullptr; }
const uint32_t* osd_volume_image(int* w, int* h) {
    return s_host && s_host->osd_volume_image ? s_host->osd_volume_image(w, h) : nullptr;
}
void osd_present_done() {
    if (s_host && s_host->osd_present_done) s_host->osd_present_done();
}
const uint32_t* rewind_image(int* w, int* h) {
    return s_host && s_host->rewind_image ? s_host->rewind_image(w, h) : nullptr;
}
// A slide of 0 leaves no rows, so the rewind image is not drawn.
float rewind_slide() { return s_host && s_host->rewind_slide ? s_host->rewind_slide() : 0.f; }
const uint32_t* menu_image(int* w, int* h) { return s_host && s_host->menu_image ? s_host->menu_image(w, h) : nullptr; }

// Hooks and present mode are set before the context is made, because the mode takes effect when a
// swapchain is created. A failed init undoes the hooks, so no pointer to the host stays behind.
int init_context(SDL_Window* window, int vsync, const PresentHostServices* host) {
    s_host = host;
    VkPresentHooks hooks{};
    hooks.osd_image = osd_image;
    hooks.osd_volume_image = osd_volume_image;
    hooks.osd_present_done = osd_present_done;
    hooks.rewind_overlay_image = rewind_image;
    hooks.rewind_slide = rewind_slide;
    hooks.savestate_menu_image = menu_image;
    vk_renderer_set_present_hooks(&hooks);
    vk_renderer_set_present_mode(vsync == 0 ? 0 : 1);
    if (vk_renderer_init_context(window)) return 1;
    vk_renderer_set_present_hooks(nullptr);
    s_host = nullptr;
    return 0;
}

// The renderer goes first, while the hooks and the host pointer are still valid.
void shutdown() {
    vk_renderer_shutdown();
    vk_renderer_set_present_hooks(nullptr);
    s_host = nullptr;
}

void set_vsync(int mode) { vk_renderer_set_present_mode(mode == 0 ? 0 : 1); }

// aa is passed on as the filter flag; the last argument is ignored.
int present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int aa, int) {
    return vk_renderer_present_vram(x, y, w, h, aa);
}

void present_cpu(const uint32_t* pixels, int32_t w, int32_t h, int aa, int) {
    vk_renderer_present_cpu(pixels, w, h, aa);
}

// The entries are positional, so their order must match the members of PresentBackendOps.
const PresentBackendOps kOps = {
    "vulkan",     SDL_WINDOW_VULKAN,          nullptr,      init_context,        shutdown, set_vsync,
    vk_renderer_present_blank, present_vram, vk_renderer_sync_cpu, present_cpu,
    // Paused, the blank present shows the held frame with the overlays.
    nullptr, nullptr, vk_renderer_restage_vram_after_savestate, vk_renderer_present_wide, vk_renderer_device_lost,
    nullptr, nullptr, nullptr,
    vk_renderer_software_driver,
};

}  // namespace

extern "C" const PresentBackendOps* vk_present_ops(void) { return &kOps; }
