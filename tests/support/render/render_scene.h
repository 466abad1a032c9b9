// A reference scene with every primitive kind and pixel rule, drawn through any back-end's
// operation table. The software renderer's golden images and the OpenGL back-end's comparison
// with the software renderer both draw it.
#pragma once

#include <cstdint>

#include "runtime/gpu/gpu_backend.h"

namespace kv_test::render {

// Binds vram (1024 x 512) to the back-end, uploads the scene's textures and draws it into the
// display area (0, 0)-(319, 239).
void draw_reference_scene(const GpuBackendOps& b, uint16_t* vram);

// count random operations through every drawing slot, state setter and transfer, with
// arguments mostly near VRAM and sometimes anywhere in 32 bits.
void draw_random_operations(const GpuBackendOps& b, int count, uint32_t first_seed);

inline uint16_t rgb(int r, int g, int b) { return uint16_t(r | (g << 5) | (b << 10)); }

}  // namespace kv_test::render
