// The case table that every GPU back-end is compared on against the software renderer at
// scale 1: fills, copies, blend modes, mask rules, texture depths, texture windows, mirrored
// sprites, render-to-texture and CPU writes between draws.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/gpu/gpu_backend.h"

namespace kv_test::render {

struct AgreementCase {
    const char* name;
    uint16_t mask;  // bits compared (0x7FFF where texel bit 15 may differ)
    std::function<void(const GpuBackendOps&, uint16_t* vram)> draw;
};
const std::vector<AgreementCase>& agreement_cases();

// One scene per triangle kind: the same 48 triangles of every size, slope and orientation
// inside the 320 x 240 display area, each kind drawn alone, for the pixel rules the GPU
// back-ends share with the software renderer (coverage, texel choice, colour steps).
struct KindScene {
    const char* name;
    std::function<void(const GpuBackendOps&)> draw;
};
const std::vector<KindScene>& triangle_kind_scenes();

}  // namespace kv_test::render
