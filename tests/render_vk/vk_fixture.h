// A hidden SDL window with the Vulkan back-end's context (validation layer on), shared by every
// test, and helpers that draw the same operations through the software renderer and Vulkan.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "render/software/sw_renderer.h"
#include "tests/support/render/vram_compare.h"
#include "render/vulkan/vk_renderer.h"

struct SDL_Window;

namespace vk_test {

using kv_test::render::Vram;
using kv_test::render::Diff;
using kv_test::render::diff;
using DrawFn = std::function<void(const GpuBackendOps&, uint16_t* vram)>;

SDL_Window* window();
// (Re)creates the context at the given scale; false when none can be made.
bool vk_start(int scale);
void vk_stop();
// Binds a fresh VRAM (uploaded whole) and resets the drawing state.
void vk_bind(uint16_t* vram);
// Binds a VRAM that lives as long as the process.
void vk_unbind();
// Validation messages since the last take.
std::vector<std::string> take_validation();

struct Pair {
    Vram sw, vk;
};
Pair run_both(const DrawFn& draw);

// The last record of the timing ring, parsed for one counter ("submit", "geo", ...).
long perf_last(const char* key);

struct VkTest : ::testing::Test {
    void SetUp() override;
    void TearDown() override;
};

}  // namespace vk_test
