// A hidden SDL window with the OpenGL back-end's context, shared by every test, and helpers
// that draw the same operations through the software renderer and the OpenGL back-end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "render/opengl/gl_renderer.h"
#include "render/software/sw_renderer.h"
#include "tests/support/render/vram_compare.h"

namespace gl_test {

using kv_test::render::Vram;
using kv_test::render::Diff;
using kv_test::render::diff;
using DrawFn = std::function<void(const GpuBackendOps&, uint16_t* vram)>;

// Opens the window once; (re)creates the context at the given scale. False when no context
// can be made (the message is on standard error).
bool gl_start(int scale);
void gl_stop();

// Binds a fresh VRAM to the OpenGL back-end (uploaded whole) and resets its drawing state.
void gl_bind(uint16_t* vram);
// Binds a VRAM that lives as long as the process, so that a read-back after a test's own VRAM
// is gone lands somewhere.
void gl_unbind();

// Runs draw on the software renderer (scale 1) and on the OpenGL back-end; returns both VRAMs,
// the OpenGL one read back from the GPU copy.
struct Pair {
    Vram sw, gl;
};
Pair run_both(const DrawFn& draw);

struct GlTest : ::testing::Test {
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override { gl_unbind(); }
};

}  // namespace gl_test
