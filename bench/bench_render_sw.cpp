// Software renderer frame cost at scale 1: a heavy synthetic frame (2,000 shaded textured
// triangles over a 320 x 240 display, every other one semi-transparent) and the same geometry
// drawn as each primitive kind alone, to show where the time goes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/render_frame.h"
#include "render/software/sw_renderer.h"

namespace {

using kv::bench::Tri;
using kv::bench::make_frame;

// The VRAM image and triangle list that the benchmarks share. Both members are built before the
// constructor body hands vram to the renderer. The renderer draws straight into that buffer, so
// vram must not be resized or freed while it is in use.
struct Scene {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
    std::vector<Tri> tris = make_frame();
    Scene() {
        kv::bench::fill_noise(vram);
        SW_BACKEND.set_scale(1);
        SW_BACKEND.init(vram.data());
        SW_BACKEND.set_draw_area(0, 0, 319, 239);
    }
};

// The first call builds the scene, which also points SW_BACKEND at its VRAM. Call this before
// frame_pixels(): a first call from inside the count would redirect drawing away from the buffer
// being counted.
Scene& scene() {
    static Scene s;
    return s;
}

// Page (640, 0) with the CLUT at (0, 480); depth from the benchmark argument.
uint32_t page_for(int depth) { return 10u | uint32_t(depth) << 7; }

// Returns the pixels filled per frame, overdraw included: each triangle is drawn alone and
// counted, so a pixel covered by three triangles adds three. Later calls return the stored total.
int64_t frame_pixels() {
    // Counted once by drawing the frame flat into a cleared VRAM with additive blending off.
    static int64_t n = [] {
        std::vector<uint16_t> v(1024 * 512, 0);
        SW_BACKEND.init(v.data());
        SW_BACKEND.set_draw_area(0, 0, 319, 239);
        SW_BACKEND.set_semi_transparency(1, 1);
        int64_t total = 0;
        for (const Tri& t : scene().tris) {
            // Only the 240 rows inside the draw area can have been touched, so clearing 1024 * 240
            // entries is enough to remove the previous triangle.
            std::fill(v.begin(), v.begin() + 1024 * 240, 0);
            SW_BACKEND.draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], 1);
            for (int y = 0; y < 240; y++)
                for (int x = 0; x < 320; x++) total += v[size_t(y) * 1024 + size_t(x)] != 0;
        }
        // v is destroyed when this lambda returns, so the renderer has to be pointed back at the
        // scene's VRAM first.
        SW_BACKEND.init(scene().vram.data());
        SW_BACKEND.set_draw_area(0, 0, 319, 239);
        return total;
    }();
    return n;
}

void report(benchmark::State& state) {
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // kIsRate divides by the measured seconds: 2,000,000 pixels a frame over 100 iterations gives
    // 200, and in half a second that reads 400 Mpix/s.
    state.counters["Mpix/s"] = benchmark::Counter(double(frame_pixels()) * double(state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

// The heavy frame: shaded textured triangles, half of them semi-transparent (mode 0).
void BM_HeavyFrame(benchmark::State& state) {
    Scene& s = scene();
    // The result is dropped on purpose: the one-time count happens here, before the timed loop,
    // and report() reads the stored value.
    frame_pixels();
    const uint32_t page = page_for(int(state.range(0)));
    for (auto _ : state) {
        int i = 0;
        for (const Tri& t : s.tris) {
            // i starts at 0 for each frame, so triangles 0, 2, 4 are opaque and 1, 3, 5
            // semi-transparent in every iteration.
            SW_BACKEND.set_semi_transparency(i++ & 1, 0);
            SW_BACKEND.draw_shaded_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.c[0], t.x[1],
                                                     t.y[1], t.u[1], t.v[1], t.c[1], t.x[2], t.y[2],
                                                     t.u[2], t.v[2], t.c[2], 0, 480, page, 0);
        }
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_HeavyFrame)->Arg(0)->Arg(1)->Arg(2)->ArgName("depth")->Unit(benchmark::kMillisecond);

// The values travel as benchmark arguments, so they also appear in the printed names: kind:4 is
// the sprite run.
enum Kind { kFlat, kGouraud, kTextured, kShadedTextured, kSprite, kLine };

// The same frame as one primitive kind at a time, all opaque.
void BM_FrameByKind(benchmark::State& state) {
    Scene& s = scene();
    frame_pixels();
    const int kind = int(state.range(0));
    // This has to follow frame_pixels(), whose first run leaves semi-transparency switched on.
    SW_BACKEND.set_semi_transparency(0, 0);
    SW_BACKEND.set_color_modulation(128, 128, 128, 0);
    const uint32_t page = page_for(0);
    for (auto _ : state) {
        for (const Tri& t : s.tris) {
            // Keeps the low 15 bits, leaving bit 15 clear: 0x12345 becomes 0x2345.
            const uint32_t c15 = t.c[0] & 0x7FFF;
            switch (kind) {
                case kFlat:
                    SW_BACKEND.draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], c15);
                    break;
                case kGouraud:
                    SW_BACKEND.draw_gouraud_triangle(t.x[0], t.y[0], c15, t.x[1], t.y[1],
                                                     t.c[1] & 0x7FFF, t.x[2], t.y[2], t.c[2] & 0x7FFF);
                    break;
                case kTextured:
                    SW_BACKEND.draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1],
                                                      t.u[1], t.v[1], t.x[2], t.y[2], t.u[2], t.v[2],
                                                      0, 480, page);
                    break;
                case kShadedTextured:
                    SW_BACKEND.draw_shaded_textured_triangle(
                        t.x[0], t.y[0], t.u[0], t.v[0], t.c[0], t.x[1], t.y[1], t.u[1], t.v[1],
                        t.c[1], t.x[2], t.y[2], t.u[2], t.v[2], t.c[2], 0, 480, page, 0);
                    break;
                case kSprite:  // 16 x 16 sprites at the first vertex
                    SW_BACKEND.draw_textured_rect(t.x[0], t.y[0], 16, 16, t.u[0], t.v[0], 0, 480, page);
                    break;
                case kLine:
                    SW_BACKEND.draw_line(t.x[0], t.y[0], t.x[1], t.y[1], c15);
                    break;
            }
        }
        benchmark::ClobberMemory();
    }
    // No pixel rate is given: the count from frame_pixels() is for triangles and does not describe
    // the sprite and line kinds.
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameByKind)
    ->Arg(kFlat)->Arg(kGouraud)->Arg(kTextured)->Arg(kShadedTextured)->Arg(kSprite)->Arg(kLine)
    ->ArgName("kind")->Unit(benchmark::kMillisecond);

}  // namespace
