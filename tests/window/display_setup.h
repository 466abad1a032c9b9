// A GPU powered on with the software renderer and a 320 x 240 15-bit display from VRAM (0, 0),
// as the open BIOS leaves it: for the window tests and the presentation benchmark.
#pragma once

#include <cstdint>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"

namespace window_test {

inline void power_on_display() {
    gr_register_backend(0, &SW_BACKEND);
    gr_set_backend(0);
    gpu_init();
    for (uint32_t w : {0x00000000u, 0x08000001u, 0x05000000u, 0x06000000u | (0xC60u << 12) | 0x260u,
                       0x07000000u | (256u << 10) | 16u, 0x03000000u})
        gpu_write_gp1(w);
}

// GP0 fill of a VRAM rectangle with a 24-bit colour.
inline void fill(uint32_t rgb, int x, int y, int w, int h) {
    gpu_write_gp0(0x02000000u | rgb);
    gpu_write_gp0(uint32_t(y) << 16 | uint32_t(x));
    gpu_write_gp0(uint32_t(h) << 16 | uint32_t(w));
}

}  // namespace window_test
