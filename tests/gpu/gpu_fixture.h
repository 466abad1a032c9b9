// A freshly powered-on GPU behind a recording back-end. Every back-end call is logged with
// the neighbours' fake calls (names "gr.<slot>"), so a test sees what reached the renderer and
// in which order; VRAM reads and writes go to the GPU's own array.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "tests/support/fakes/fake_calls.h"

namespace gpu_test {

inline uint64_t i64(int32_t v) { return uint64_t(int64_t(v)); }
// A vertex word: signed 11-bit x and y.
inline uint32_t xy(int32_t x, int32_t y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); }

const GpuBackendOps& recording_backend();

struct GpuTest : ::testing::Test {
    void SetUp() override;
    void TearDown() override;

    static void gp0(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) gpu_write_gp0(w);
    }
    // Back-end calls of one slot, in order.
    static std::vector<kv_test::fake::Call> drawn(const char* slot) {
        return kv_test::fake::calls_named((std::string("gr.") + slot).c_str());
    }
    // Names of every drawing call (triangles, rectangles, lines), in order.
    static std::vector<std::string> draw_calls();
    static std::vector<int64_t> args(const kv_test::fake::Call& c) {
        std::vector<int64_t> out;
        for (uint64_t a : c.args) out.push_back(int64_t(a));
        return out;
    }
    static uint16_t px(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }
};

}  // namespace gpu_test
