// The heavy synthetic frame shared by the renderer benchmarks: 2,000 shaded textured triangles
// around random centres of a 320 x 240 display, sides up to about 48 pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/gpu/gpu_backend.h"

namespace kv::bench {

constexpr int kTriangles = 2000;

struct Tri {
    int x[3], y[3], u[3], v[3];
    uint32_t c[3];
};

// About 600,000 pixels a frame, eight times the display's area.
inline std::vector<Tri> make_frame() {
    std::vector<Tri> tris(kTriangles);
    uint32_t seed = 1;
    auto next = [&seed](int n) {
        seed = seed * 1664525u + 1013904223u;
        return int((seed >> 8) % uint32_t(n));
    };
    for (Tri& t : tris) {
        const int cx = next(320), cy = next(240);
        for (int i = 0; i < 3; i++) {
            t.x[i] = cx + next(49) - 24;
            t.y[i] = cy + next(49) - 24;
            t.u[i] = next(64);
            t.v[i] = next(64);
            t.c[i] = uint32_t(next(256) | next(256) << 8 | next(256) << 16);
        }
    }
    return tris;
}

// VRAM filled with noise without transparent texels.
inline void fill_noise(std::vector<uint16_t>& vram) {
    uint32_t s = 7;
    for (uint16_t& p : vram) {
        s = s * 1664525u + 1013904223u;
        p = uint16_t(s >> 16) | 1;
    }
}

// The frame and the noise VRAM, made once.
inline const std::vector<Tri>& frame_tris() {
    static const std::vector<Tri> t = make_frame();
    return t;
}
inline std::vector<uint16_t>& noise_vram() {
    static std::vector<uint16_t> v = [] {
        std::vector<uint16_t> x(1024 * 512);
        fill_noise(x);
        return x;
    }();
    return v;
}

// The frame through any back-end's table; semi = every other triangle semi-transparent.
inline void draw_frame(const GpuBackendOps& b, bool semi) {
    int i = 0;
    for (const Tri& t : frame_tris()) {
        b.set_semi_transparency(semi && (i++ & 1), 0);
        b.draw_shaded_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.c[0], t.x[1], t.y[1], t.u[1], t.v[1], t.c[1],
                                        t.x[2], t.y[2], t.u[2], t.v[2], t.c[2], 0, 480, 10u | (1u << 7), 0);
    }
}

}  // namespace kv::bench
