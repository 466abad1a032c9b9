// The demo's drawn frame through the GPU core and the software renderer at scale 1: plain, with
// precise geometry, and under the widescreen layer at 16:9 (squash and native wide); the same
// four through the GPU core alone; and whole frames of the demo with and without precise
// geometry. The demo runs under the open BIOS to a frame in the middle of its run; the list its
// last linked-list transfer on DMA channel 2 walked (its ordering table with every packet) is
// read back from RAM as GP0 words, and each iteration writes those words to GP0 as the DMA
// would, each named by its RAM address: command decoding, drawing state, the fill that clears
// the buffer and every primitive. The same words also go through the OpenGL and Vulkan
// back-ends at scales 1 and 4 (under xvfb-run), at 4:3 and native-wide 16:9.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/psx_exe.h"
#include "guest/openbios/sideload.h"
#include "platform/platform.h"
#include "render/opengl/gl_renderer.h"
#include "render/software/sw_renderer.h"
#include "render/vulkan/vk_renderer.h"
#include "runtime/core/clock.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/ot_walker.h"
#include "runtime/core/scheduler.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/gpu/pgxp.h"
#include "tools/runner/runner.h"

namespace {

constexpr uint64_t kStopFrame = 30;

struct Frame {
    std::vector<uint32_t> words;
    std::vector<uint32_t> addrs;  // where each word lies in RAM, as the DMA names it to the GPU
    std::string error;
};

uint32_t ram_word(const uint8_t* ram, uint32_t addr) {
    const uint8_t* p = ram + (addr & (PSX_RAM_SIZE - 4));
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Powers the machine on with the demo side-loaded under the open BIOS and runs it to kStopFrame;
// interpreted, the demo's image counts as written, so the interpreter runs its code. An empty
// result, or why it could not.
std::string run_demo(bool interpreted) {
    std::string exe_file, why;
    if (!platform_read_file(KV_DEMO_EXE, exe_file, 4u << 20, &why)) return why;
    auto exe = Kelvaroth::PS1ExeParser::parse_buffer(std::vector<uint8_t>(exe_file.begin(), exe_file.end()), why);
    const PsxBiosBackend* backend = kv::run::backend_for_file(KV_OPENBIOS_ROM);
    if (!exe || !backend || !kv::run::bring_up(KV_OPENBIOS_ROM, backend) ||
        !openbios_sideload(memory_get_ram_ptr(), exe_file, &why))
        return "cannot start the demo: " + why;
    kv::run::register_text(*exe);
    if (interpreted) kv::run::mark_written(*exe);
    psx_scheduler_set_stop_cycle(kStopFrame * vblank_cycles);
    psx_scheduler_run(&g_psx_cpu);
    return {};
}

// Runs the demo and collects the words of its last ordering table.
Frame capture() {
    Frame f;
    f.error = run_demo(false);
    if (!f.error.empty()) return f;

    const DmaTraceRecord* ring = nullptr;
    const uint64_t n = dma_debug_get_trace(&ring);
    uint32_t head = GPU_LL_END_MARKER;
    for (uint64_t i = n; i-- > (n > DMA_TRACE_SIZE ? n - DMA_TRACE_SIZE : 0);) {
        const DmaTraceRecord& r = ring[i % DMA_TRACE_SIZE];
        if (r.kind == DMA_TRACE_START && r.channel == 2 && ((r.chcr >> 9) & 3) == 2) {
            head = r.madr & 0xFFFFFF;
            break;
        }
    }
    if (head == GPU_LL_END_MARKER) {
        f.error = "the demo sent no ordering table";
        return f;
    }
    const uint8_t* ram = memory_get_ram_ptr();
    for (uint32_t node = head, visited = 0; !(node & 0x800000) && visited < GPU_LL_DEFAULT_NODE_LIMIT; ++visited) {
        const uint32_t header = ram_word(ram, node);
        for (uint32_t i = 1; i <= header >> 24; ++i) {
            f.words.push_back(ram_word(ram, node + 4 * i));
            f.addrs.push_back(node + 4 * i);
        }
        node = header & 0xFFFFFF;
    }
    return f;
}

const Frame& frame() {
    static const Frame f = capture();
    return f;
}

// One frame's words into GP0; kept apart so that a profiler can count this loop alone.
[[gnu::noinline]] void replay(const Frame& f) {
    for (size_t i = 0; i < f.words.size(); ++i) {
        gpu_set_gp0_source(f.addrs[i]);
        gpu_write_gp0(f.words[i]);
    }
}

// Widescreen layer for a frame: 0 off, 1 a 16:9 squash with HUD sprites squashed, 2 native
// wide at 16:9 with the demo's backdrop stretch (its wide surface drawn as well). Every frame
// counts as gameplay.
void set_widescreen(int mode) {
    gpu_ws_reset();
    if (mode == 0) {
        gpu_ws_configure(4, 3, 0, 0, 0);
        return;
    }
    gpu_ws_set_full_2d(1);
    gpu_ws_set_nw_backdrop(mode == 2);
    gpu_ws_configure(16, 9, 0, 1, mode);
}

// One variant of the frame: precise geometry, widescreen mode; drawn by the software renderer,
// or by the inert table so that only the GPU core's work (decoding, the widescreen transforms,
// the precise-vertex lookups) is timed.
void BM_DemoFrame(benchmark::State& state, bool precise, int ws_mode, bool drawn) {
    const Frame& f = frame();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    if (!drawn) g_b = gr_inert_backend();
    gte_geometry_correction_set(precise ? 1 : 0);
    gpu_texture_correction_set(precise ? 1 : 0);
    set_widescreen(ws_mode);
    for (auto _ : state) {
        replay(f);
        benchmark::ClobberMemory();
    }
    gpu_set_gp0_source(0xFFFFFFFFu);
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["gp0_words"] = double(f.words.size());
    gte_geometry_correction_set(0);
    gpu_texture_correction_set(0);
    set_widescreen(0);
    g_b = &SW_BACKEND;
}
BENCHMARK_CAPTURE(BM_DemoFrame, plain, false, 0, true)->Unit(benchmark::kMicrosecond);
// The same words with geometry and texture correction on: a precise-vertex and a depth lookup
// per vertex, which find nothing recorded here (the frame was made with them off): the cost of
// asking.
BENCHMARK_CAPTURE(BM_DemoFrame, precise, true, 0, true)->Unit(benchmark::kMicrosecond);
// The same words under the widescreen layer: the transforms asked of every primitive, and in
// native wide the renderer's second pass into the wide surface.
BENCHMARK_CAPTURE(BM_DemoFrame, ws_squash, false, 1, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DemoFrame, ws_native_wide, false, 2, true)->Unit(benchmark::kMicrosecond);
// The four again without drawing: the GPU core's share alone.
BENCHMARK_CAPTURE(BM_DemoFrame, core_plain, false, 0, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DemoFrame, core_precise, true, 0, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DemoFrame, core_ws_squash, false, 1, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DemoFrame, core_ws_native_wide, false, 2, false)->Unit(benchmark::kMicrosecond);

// The demo's first kStopFrame frames from power-on, one run per iteration, with geometry and
// texture correction off (plain) and on (PGXP tracking, the GTE's pushes and grid records, the
// SWC2 hook, the GPU's precise vertices and depth weights); then the same two with the demo's
// code run by the interpreter, where every load, store and move is followed.
void BM_DemoRun(benchmark::State& state, bool precise, bool interpreted) {
    PGXPStats before{}, after{};
    pgxp_get_stats(&before);
    uint64_t gp0 = 0;
    for (auto _ : state) {
        gte_geometry_correction_set(precise ? 1 : 0);
        gpu_texture_correction_set(precise ? 1 : 0);
        const std::string error = run_demo(interpreted);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        gp0 += gpu_get_gp0_count();  // counted from power-on
    }
    pgxp_get_stats(&after);
    gte_geometry_correction_set(0);
    gpu_texture_correction_set(0);
    const double frames = double(state.iterations()) * kStopFrame;
    state.counters["us_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["gp0_per_frame"] = double(gp0) / frames;
    state.counters["precise_per_frame"] =
        double(after.shadow_hits + after.correction_hits - before.shadow_hits - before.correction_hits) / frames;
    state.counters["lookups_per_frame"] = double(after.lookups - before.lookups) / frames;
}
BENCHMARK_CAPTURE(BM_DemoRun, plain, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemoRun, pgxp, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemoRun, interp_plain, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemoRun, interp_pgxp, true, true)->Unit(benchmark::kMillisecond);

// The GPU back-ends (1 OpenGL, 2 Vulkan) on a hidden window each, at the given scale; false
// without a display or driver (run under xvfb-run).
bool gpu_ready(int backend, int scale) {
    static SDL_Window* wins[3] = {nullptr, nullptr, nullptr};
    static int made[3] = {0, 0, 0};
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    if (!wins[backend]) {
        if (backend == 1) {
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
            SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
            SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        }
        wins[backend] = SDL_CreateWindow("bench", 0, 0, 640, 480,
                                         backend == 1 ? SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN : SDL_WINDOW_VULKAN);
        if (!wins[backend]) return false;
    }
    if (made[backend] == scale) return true;
    if (backend == 1) {
        gl_renderer_shutdown();
        gl_backend_get()->set_scale(scale);
        gl_renderer_set_swap_interval(0);
        made[1] = gl_renderer_init_context(wins[1]) ? scale : 0;
    } else {
        vk_renderer_shutdown();
        vk_backend_get()->set_scale(scale);
        vk_renderer_set_present_mode(0);
        made[2] = vk_renderer_init_context(wins[2]) ? scale : 0;
    }
    return made[backend] == scale;
}

// Presents the displayed frame buffer's wide surface as the host does: Vulkan from its own
// surface, OpenGL through a read-back and a CPU present.
void present_wide(int backend, std::vector<uint32_t>& buf) {
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (backend == 2) {
        vk_renderer_present_wide(d.display_x, d.display_y, d.height, 0);
        return;
    }
    const int S = int(gr_scale()), w = ws_nw_present_width();
    buf.resize(size_t(w) * size_t(S) * size_t(d.height) * size_t(S));
    if (gr_render_wide_display(buf.data(), w * S * 4, d.display_x, d.display_y, d.height) > 0)
        gl_renderer_present(buf.data(), w * S, d.height * S, 0, 0, 0);
}

// The same frame drawn by a GPU back-end and presented (the display rectangle scaled into the
// window), so that the GPU work is finished within each iteration. wide: native-wide 16:9 (every
// batch also drawn into the wide surface, which is what is presented) instead of 4:3.
void BM_DemoFrameGpu(benchmark::State& state) {
    const int backend = int(state.range(0)), scale = int(state.range(1));
    const bool wide = state.range(2) != 0;
    const Frame& f = frame();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    if (!gpu_ready(backend, scale)) {
        state.SkipWithError("no GPU context (run under xvfb-run)");
        return;
    }
    const GpuBackendOps* b = backend == 1 ? gl_backend_get() : vk_backend_get();
    gr_register_backend(backend, b);
    gr_set_backend(backend);
    b->init(gpu_get_vram());
    if (backend == 1)
        gl_renderer_restage_vram_after_savestate();
    else
        vk_renderer_restage_vram_after_savestate();
    if (wide) {
        // The frame counts as gameplay and native-wide: the layer keeps a wide target.
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, 0, 0, 2);
    }
    std::vector<uint32_t> buf;
    for (auto _ : state) {
        for (uint32_t w : f.words) gpu_write_gp0(w);
        if (wide)
            present_wide(backend, buf);
        else if (backend == 1)
            gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
        else
            vk_renderer_present_vram(0, 0, 320, 240, 0);
    }
    state.counters["native_wide"] = ws_native_wide_active();
    if (backend == 2) {
        // What the last frame recorded (see vk_perf_json).
        char json[1024];
        vk_perf_json(json, sizeof json, 1);
        for (const char* key : {"geo", "tex", "wide", "wclr", "submit"}) {
            const std::string k = std::string("\"") + key + "\":";
            const char* at = std::strstr(json, k.c_str());
            state.counters[std::string(key) + "/frame"] = at ? std::strtod(at + k.size(), nullptr) : -1;
        }
    }
    if (wide) {
        gpu_ws_configure(4, 3, 0, 0, 0);
        gpu_ws_set_full_2d(0);
    }
    gr_set_backend(0);
    SW_BACKEND.init(gpu_get_vram());
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DemoFrameGpu)
    ->ArgsProduct({{1, 2}, {1, 4}, {0, 1}})
    ->ArgNames({"backend", "scale", "wide"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
