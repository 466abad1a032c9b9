// Vulkan back-end frame cost beside the software renderer (whose figures bench_render_gl
// reports in the same run of the suite): the heavy synthetic frame (2,000 shaded textured
// triangles, every other one semi-transparent, or all opaque so that they batch) drawn,
// submitted and finished with the frame's present, at internal scales 1 and 4. Needs an X
// display with a Vulkan driver (run under xvfb-run for Mesa's lavapipe).
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/render_frame.h"
#include "render/software/sw_renderer.h"
#include "render/vulkan/vk_renderer.h"

namespace {

using kv::bench::draw_frame;
using kv::bench::noise_vram;

SDL_Window* s_win = nullptr;
int s_scale = 0;

bool vk_ready(int scale) {
    if (!s_win) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
        s_win = SDL_CreateWindow("bench", 0, 0, 640, 480, SDL_WINDOW_VULKAN);
        if (!s_win) return false;
    }
    if (s_scale == scale && vk_renderer_ready()) return true;
    vk_renderer_shutdown();
    vk_backend_get()->set_scale(scale);
    vk_renderer_set_present_mode(0);
    s_scale = vk_renderer_init_context(s_win) ? scale : 0;
    return s_scale == scale;
}

long perf_field(const char* key) {
    char buf[1024];
    vk_perf_json(buf, sizeof buf, 1);
    const char* at = std::strstr(buf, key);
    return at ? std::strtol(at + std::strlen(key), nullptr, 10) : -1;
}

// One frame: every triangle issued, the batches recorded, submitted once and presented.
void BM_HeavyFrameVulkan(benchmark::State& state) {
    const int scale = int(state.range(0));
    const bool semi = state.range(1) != 0;
    if (!vk_ready(scale)) {
        state.SkipWithError("no Vulkan context (run under xvfb-run)");
        return;
    }
    const GpuBackendOps& b = *vk_backend_get();
    b.init(noise_vram().data());
    vk_renderer_restage_vram_after_savestate();
    b.set_draw_area(0, 0, 319, 239);
    vk_renderer_present_vram(0, 0, 320, 240, 0);
    for (auto _ : state) {
        draw_frame(b, semi);
        vk_renderer_present_vram(0, 0, 320, 240, 0);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["submits/frame"] = double(perf_field("\"submit\":"));
    state.counters["tex_batches/frame"] = double(perf_field("\"tex\":"));
}
BENCHMARK(BM_HeavyFrameVulkan)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->ArgNames({"scale", "semi"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
