/*
 * Keeps one hidden window and one OpenGL context for all tests, rebuilding the context when the
 * scale changes or the last attempt failed. SetUp goes through gl_start, and TearDown rebinds a
 * scratch VRAM so the back-end is not left with a test's own memory.
 */
#include "tests/render_gl/gl_fixture.h"

#include <SDL.h>

#include <cstdio>

namespace gl_test {

namespace {
SDL_Window* s_win = nullptr;
int s_scale = 0;
bool s_ok = false;
}  // namespace

bool gl_start(int scale) {
    if (!s_win) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
            return false;
        }
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        s_win = SDL_CreateWindow("render_gl", 0, 0, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!s_win) {
            std::fprintf(stderr, "SDL_CreateWindow: %s\n", SDL_GetError());
            return false;
        }
    }
    if (s_ok && s_scale == scale) return true;
    // The scale is set before the context is made; s_ok and s_scale then record the outcome, so a
    // failed start is tried again on the next call.
    gl_backend_get()->set_scale(scale);
    gl_renderer_set_swap_interval(0);
    s_ok = gl_renderer_init_context(s_win) == 1;
    s_scale = scale;
    return s_ok;
}

void gl_stop() {
    gl_renderer_shutdown();
    s_ok = false;
    s_scale = 0;
}

void gl_bind(uint16_t* vram) {
    const GpuBackendOps& b = *gl_backend_get();
    b.init(vram);
    gl_renderer_restage_vram_after_savestate();
}

void gl_unbind() {
    // Static, because the back-end keeps using this memory after the call returns.
    static Vram scratch(size_t(1024) * 512, 0);
    gl_backend_get()->init(scratch.data());
}

Pair run_both(const DrawFn& draw) {
    Pair p;
    p.sw.assign(size_t(1024) * 512, 0);
    p.gl.assign(size_t(1024) * 512, 0);
    SW_BACKEND.set_scale(1);
    SW_BACKEND.init(p.sw.data());
    draw(SW_BACKEND, p.sw.data());
    gl_bind(p.gl.data());
    draw(*gl_backend_get(), p.gl.data());
    // Brings the GPU's result into p.gl, which would otherwise lag behind it.
    gl_renderer_sync_cpu();
    return p;
}

void GlTest::SetUpTestSuite() { gl_start(1); }

void GlTest::SetUp() {
    if (!gl_start(1)) GTEST_FAIL() << "no OpenGL 3.3 context";
}

}  // namespace gl_test
