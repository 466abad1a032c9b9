// OpenGL back-end frame cost beside the software renderer's: the heavy synthetic frame (2,000
// shaded textured triangles, every other one semi-transparent) drawn and finished on the GPU at
// internal scales 1 and 4, and an opaque variant that batches. Needs an X display with OpenGL
// 3.3 (run under xvfb-run for Mesa's llvmpipe); without one the OpenGL cases report an error.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdint>
#include <vector>

#include "bench/render_frame.h"
#include "render/opengl/gl_renderer.h"
#include "render/software/sw_renderer.h"

namespace {

using kv::bench::draw_frame;
using kv::bench::noise_vram;

SDL_Window* s_win = nullptr;
int s_scale = 0;

bool gl_ready(int scale) {
    if (!s_win) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        s_win = SDL_CreateWindow("bench", 0, 0, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!s_win) return false;
    }
    if (s_scale == scale && gl_renderer_ready()) return true;
    gl_backend_get()->set_scale(scale);
    gl_renderer_set_swap_interval(0);
    s_scale = gl_renderer_init_context(s_win) ? scale : 0;
    return s_scale == scale;
}

void BM_HeavyFrameSoftware(benchmark::State& state) {
    const bool semi = state.range(0) != 0;
    SW_BACKEND.set_scale(1);
    SW_BACKEND.init(noise_vram().data());
    SW_BACKEND.set_draw_area(0, 0, 319, 239);
    for (auto _ : state) {
        draw_frame(SW_BACKEND, semi);
        benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeavyFrameSoftware)->Arg(1)->Arg(0)->ArgName("semi")->UseRealTime()->Unit(benchmark::kMillisecond);

// One frame: every triangle issued, the batches drawn and the GPU finished.
void BM_HeavyFrameOpenGL(benchmark::State& state) {
    const int scale = int(state.range(0));
    const bool semi = state.range(1) != 0;
    if (!gl_ready(scale)) {
        state.SkipWithError("no OpenGL 3.3 context (run under xvfb-run)");
        return;
    }
    const GpuBackendOps& b = *gl_backend_get();
    b.init(noise_vram().data());
    gl_renderer_restage_vram_after_savestate();
    b.set_draw_area(0, 0, 319, 239);
    gl_renderer_flush_cpu_uploads();
    glFinish();
    gl_renderer_take_draw_calls();
    for (auto _ : state) {
        draw_frame(b, semi);
        gl_renderer_flush_cpu_uploads();
        glFinish();
    }
    const double calls = double(gl_renderer_take_draw_calls());
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["draws/frame"] = calls / double(state.iterations());
}
BENCHMARK(BM_HeavyFrameOpenGL)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->ArgNames({"scale", "semi"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
