// A bound 1024 x 512 VRAM with the software renderer reset around every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "render/software/sw_renderer.h"

namespace sw_test {

inline uint16_t rgb(int r, int g, int b) { return uint16_t(r | (g << 5) | (b << 10)); }

struct SwTest : ::testing::Test {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);

    void SetUp() override {
        SW_BACKEND.set_scale(1);
        SW_BACKEND.wide_configure(0, 0);
        SW_BACKEND.init(vram.data());
        sw_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        sw_set_perspective_triangle(0, 0, 0, 0);
        sw_set_backdrop_test(nullptr);
    }
    void TearDown() override {
        SW_BACKEND.set_scale(1);
        SW_BACKEND.wide_configure(0, 0);
        gpu_vram_dirty_set_tracking(0);
    }

    uint16_t& at(int x, int y) { return vram[size_t(y) * 1024 + size_t(x)]; }
    // Number of pixels in the rectangle [x0, x1) x [y0, y1) that differ from 0.
    int count_set(int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) n += at(x, y) != 0;
        return n;
    }
    int count_all() { return count_set(0, 0, 1024, 512); }
    // Columns [first, last] covered on a row, or {-1, -1} when none; fails on holes.
    std::pair<int, int> row_extent(int y) {
        int first = -1, last = -1;
        for (int x = 0; x < 1024; x++) {
            if (!at(x, y)) continue;
            if (first < 0) first = x;
            EXPECT_TRUE(last < 0 || last == x - 1) << "hole on row " << y << " at " << x;
            last = x;
        }
        return {first, last};
    }
};

}  // namespace sw_test
