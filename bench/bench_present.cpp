// Presentation and pacing: the software present path per frame (CPU scan-out, texture upload,
// SDL present) at internal scale 1 and 4 in a real window, and the pacer's error against its
// deadlines over 600 frames. The present benchmarks need a display: run them under
// `xvfb-run -a -s "-screen 0 1280x1024x24"` (or on a desktop).
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "host/bios_disc.h"
#include "host/frontend.h"
#include "host/pacing.h"
#include "host/startup_config.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "tests/window/display_setup.h"

namespace {

void power_on_display() {
    window_test::power_on_display();
    for (int i = 0; i < 16; ++i)  // some colour to scan out
        window_test::fill(uint32_t(i * 0x0F0B07), i * 20, i * 15, 20, 15);
}

void BM_Present(benchmark::State& state) {
    const int scale = int(state.range(0));
    if (!kv::host::display_available()) {
        state.SkipWithError("no display (run under xvfb-run)");
        return;
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    g_headless = false;
    g_video_scale = scale;
    g_video_win_w = 640 * std::min(scale, 2);
    g_video_win_w_explicit = true;
    g_video_vsync = 0;  // measure the work, not the panel
    power_on_display();
    gr_set_scale(scale);
    kv::host::frontend_create("kv present benchmark", "");
    for (auto _ : state) {
        SDL_PumpEvents();
        kv::host::present_frame();
    }
    kv::host::frontend_destroy();
}
BENCHMARK(BM_Present)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Time per iteration is the cost of one present.

// 600 frames at the NTSC guest period: how far past each deadline the pacer returns.
void BM_PacerError(benchmark::State& state) {
    const double period_ms = 1000.0 / 59.94;
    std::vector<double> err_us;
    for (auto _ : state) {
        err_us.clear();
        FramePacer p{0};
        frame_pacer_wait(&p, period_ms);
        for (int i = 0; i < 600; ++i) {
            const uint64_t deadline = p.deadline;
            frame_pacer_wait(&p, period_ms);
            const uint64_t now = host_perf_counter();
            err_us.push_back(double(int64_t(now - deadline)) * 1e6 / double(host_perf_frequency()));
        }
    }
    std::sort(err_us.begin(), err_us.end());
    state.counters["median_us"] = err_us[err_us.size() / 2];
    state.counters["p99_us"] = err_us[err_us.size() * 99 / 100];
    state.counters["max_us"] = err_us.back();
}
BENCHMARK(BM_PacerError)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
