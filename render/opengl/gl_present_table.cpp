// The OpenGL back-end's presentation table: the host's present path calls it through
// PresentBackendOps, and the host's services reach presentation through GlPresentHooks.
#include <SDL.h>

#include "render/opengl/gl_renderer.h"
#include "render/present/present_backend.h"

namespace {

// Joins two directions of calls: the host drives the renderer through a table of functions, and
// the renderer reaches the host's services through forwarding hooks. init_context stores the
// host's service pointer in s_host, and the forwarders read it at call time until shutdown or a
// failed start clears it. A missing host or empty service gives a neutral answer: 0, null or no
// action. The services are not copied, so the structure must outlive that period.
const PresentHostServices* s_host = nullptr;

// The size test comes before the cast, because a negative int would turn into a huge size_t.
int shot_take(char* buf, int size) {
    return s_host && s_host->shot_take && size > 0 ? s_host->shot_take(buf, size_t(size)) : 0;
}
void shot_done(int ok) {
    if (s_host && s_host->shot_done) s_host->shot_done(ok);
}
void latency_mark(int point) {
    if (s_host && s_host->latency_mark) s_host->latency_mark(point);
}
int vsync_owns_cadence() { return s_host && s_host->vsync_owns_cadence ? s_host->vsync_owns_cadence() : 0; }
const uint32_t* osd_image(int* w, int* h) { return s_host && s_host->osd_image ? s_host->osd_image(w, h) : nullptr; }
const uint32_t* osd_volume_image(int* w, int* h) {
    return s_host && s_host->osd_volume_image ? s_host->osd_volume_image(w, h) : nullptr;
}
void osd_present_done() {
    if (s_host && s_host->osd_present_done) s_host->osd_present_done();
}
int osd_needs_present() { return s_host && s_host->osd_needs_present ? s_host->osd_needs_present() : 0; }
const uint32_t* rewind_image(int* w, int* h) {
    return s_host && s_host->rewind_image ? s_host->rewind_image(w, h) : nullptr;
}
float rewind_slide() { return s_host && s_host->rewind_slide ? s_host->rewind_slide() : 0.f; }
const uint32_t* menu_image(int* w, int* h) { return s_host && s_host->menu_image ? s_host->menu_image(w, h) : nullptr; }

// The window must be made with these attributes for the context to match it.
void prepare_window() {
    // Version 3.3 core is what the "#version 330" line of the shaders needs.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

// Returns 1 with the hooks in place, or 0 with hooks and s_host cleared again. host must not be
// null, since its schedule members are read directly.
int init_context(SDL_Window* window, int vsync, const PresentHostServices* host) {
    s_host = host;
    // Value-initialised, so a member not assigned below, such as sleep_ms, stays null and counts
    // as empty.
    GlPresentHooks hooks{};
    hooks.shot_take = shot_take;
    hooks.shot_done = shot_done;
    hooks.latency_mark = latency_mark;
    hooks.vsync_owns_cadence = vsync_owns_cadence;
    hooks.osd_image = osd_image;
    hooks.osd_volume_image = osd_volume_image;
    hooks.osd_present_done = osd_present_done;
    hooks.osd_needs_present = osd_needs_present;
    hooks.rewind_overlay_image = rewind_image;
    hooks.rewind_slide = rewind_slide;
    hooks.savestate_menu_image = menu_image;
    // Passed on without a forwarder, so an empty entry stays visibly empty and the renderer can
    // fall back to even spacing.
    hooks.schedule_begin = host->schedule_begin;
    hooks.schedule_next = host->schedule_next;
    hooks.schedule_end = host->schedule_end;
    gl_renderer_set_present_hooks(&hooks);
    gl_renderer_set_swap_interval(vsync);
    if (gl_renderer_init_context(window)) return 1;
    gl_renderer_set_present_hooks(nullptr);
    s_host = nullptr;
    return 0;
}

void shutdown() {
    // The renderer goes first, while the hooks and s_host it might still call are valid.
    gl_renderer_shutdown();
    gl_renderer_set_present_hooks(nullptr);
    s_host = nullptr;
}

int present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int aa, int pillarbox) {
    if (!gl_renderer_ready()) return 0;
    gl_renderer_present_vram(x, y, w, h, aa, pillarbox);
    return 1;
}

void present_cpu(const uint32_t* pixels, int32_t w, int32_t h, int aa, int pillarbox) {
    gl_renderer_present(pixels, w, h, aa, pillarbox, 0);
}

// A paused frame does not blend towards the next one.
int present_hold() {
    // Blending stays suspended after this returns; hold_end must be called to resume it.
    gl_renderer_set_interpolation_suspended(1);
    return gl_renderer_present_hold_last();
}
void hold_end() { gl_renderer_set_interpolation_suspended(0); }

int present_wide(int32_t x_base, int32_t y, int32_t h, int aa) { return gl_renderer_present_wide_fbo(x_base, y, h, aa); }

void restage_vram() {
    gl_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
}

// Initialised by position, so the order must follow the members of PresentBackendOps; nullptr
// marks an operation left empty here.
const PresentBackendOps kOps = {
    "opengl",           SDL_WINDOW_OPENGL,    prepare_window, init_context, shutdown, gl_renderer_set_swap_interval,
    gl_renderer_present_blank, present_vram, gl_renderer_sync_cpu, present_cpu, present_hold, hold_end,
    restage_vram, present_wide, nullptr, gl_renderer_set_interpolation, gl_renderer_set_interpolation_suspended,
    gl_renderer_interpolation_owns_cadence,
    gl_renderer_software_driver,
};

}  // namespace

extern "C" const PresentBackendOps* gl_present_ops(void) { return &kOps; }
