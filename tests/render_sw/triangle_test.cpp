// Triangle coverage (edges, the top-left fill rule, clipping), gouraud shading and the one-shot
// precise and perspective values.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "render/software/sw_span.h"
#include "tests/render_sw/sw_fixture.h"

namespace sw_test {
namespace {

using TriangleTest = SwTest;

const uint16_t kWhite = 0x7FFF;

TEST_F(TriangleTest, DegenerateAndThinTriangles) {
    sw_draw_flat_triangle(10, 10, 20, 10, 30, 10, kWhite);  // one row
    EXPECT_EQ(count_all(), 0);
    sw_draw_flat_triangle(10, 10, 30, 10, 20, 11, kWhite);  // yT 10, yB 11: row 10 only
    EXPECT_GT(count_set(0, 10, 1024, 11), 0);
    EXPECT_EQ(count_all(), count_set(0, 10, 1024, 11));
}

TEST_F(TriangleTest, LeftColumnAndTopRowDrawnRightColumnAndBottomRowNot) {
    // Right angle at (10, 10): vertical left edge at x 10, horizontal top edge at y 10.
    sw_draw_flat_triangle(10, 10, 20, 10, 10, 20, kWhite);
    EXPECT_EQ(row_extent(10), std::make_pair(10, 19));
    EXPECT_EQ(row_extent(19).first, 10);
    EXPECT_EQ(row_extent(20).first, -1);  // the bottom row is never drawn
    EXPECT_EQ(count_set(0, 0, 10, 512), 0);
    // Mirror: a vertical right edge at x 40 draws up to column 39.
    sw_draw_flat_triangle(40, 30, 40, 40, 30, 40, kWhite);
    for (int y = 31; y < 40; y++) EXPECT_EQ(row_extent(y).second, 39) << y;
    EXPECT_EQ(count_set(40, 0, 1024, 512), 0);
}

// The two halves of a quad share an edge: every pixel is covered once, with no gap and no overlap.
TEST_F(TriangleTest, SharedEdgesCoverEachPixelOnce) {
    struct Quad {
        int x[4], y[4];
    };
    const Quad quads[] = {
        {{10, 30, 10, 30}, {10, 10, 30, 30}},
        {{3, 40, 7, 45}, {5, 2, 33, 37}},
        {{100, 161, 95, 170}, {50, 47, 91, 120}},
        {{200, 203, 201, 204}, {200, 201, 260, 262}},  // long, thin
    };
    sw_set_semi_transparency(1, 1);  // additive: overlaps show as 2
    for (const Quad& q : quads) {
        std::fill(vram.begin(), vram.end(), 0);
        sw_draw_flat_triangle(q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], 1);
        sw_draw_flat_triangle(q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3], 1);
        int covered = 0;
        for (int y = 0; y < 512; y++) {
            row_extent(y);  // fails on a hole
            for (int x = 0; x < 1024; x++) {
                ASSERT_LE(at(x, y), 1) << "overlap at " << x << "," << y;
                covered += at(x, y);
            }
        }
        EXPECT_GT(covered, 0);
    }
}

TEST_F(TriangleTest, ClippedToTheDrawAreaAndNeverWrapped) {
    sw_set_draw_area(100, 100, 149, 139);
    sw_draw_flat_triangle(50, 50, 300, 60, 80, 400, kWhite);
    EXPECT_EQ(count_set(100, 100, 150, 140), 50 * 40);
    EXPECT_EQ(count_all(), 50 * 40);
    // Vertices past every VRAM edge: only the inside is drawn.
    sw_set_draw_area(0, 0, 1023, 511);
    std::fill(vram.begin(), vram.end(), 0);
    sw_draw_flat_triangle(-50, -50, 1100, -40, 500, 700, kWhite);
    EXPECT_EQ(at(0, 0), kWhite);
    EXPECT_EQ(at(0, 511), 0);  // left of the edge from (-50, -50) to (500, 700)
    EXPECT_EQ(at(500, 0), kWhite);
    EXPECT_EQ(at(500, 511), kWhite);
    EXPECT_EQ(at(1023, 0), kWhite);
}

TEST_F(TriangleTest, HugeAndDegenerateInputIsCheap) {
    sw_draw_flat_triangle(-2000000000, -2000000000, 2000000000, 0, 0, 2000000000, kWhite);
    sw_draw_flat_triangle(-1000000, -1000000, 1000000, -1000000, 0, 1000000, kWhite);
    sw_draw_gouraud_triangle(0, 0, 0, 0, 0, 0, 0, 0, 0);
    sw_draw_textured_triangle(-900000, 0, 0, 0, 900000, 0, 0, 0, 0, 900000, 0, 0, 0, 0, 0);
    sw_draw_line(-2000000000, 0, 2000000000, 5, kWhite);
    sw_draw_flat_rect(-2000000000, -2000000000, 2147483647, 2147483647, kWhite);
    // The large but sane triangle covers all of VRAM; nothing crashed or wrapped.
    EXPECT_EQ(at(512, 256), kWhite);
}

TEST_F(TriangleTest, GouraudInterpolatesWithoutDithering) {
    // Equal vertex colours: every pixel is exactly that colour (no dither pattern).
    const uint16_t c = rgb(13, 7, 22);
    sw_draw_gouraud_triangle(0, 0, c, 64, 0, c, 0, 64, c);
    for (int y = 0; y < 63; y++)
        for (int x = 0; x < 63 - y; x++) ASSERT_EQ(at(x, y), c) << x << "," << y;
    // Red ramp 0 -> 31 across 32 columns of a tall triangle: row 0 steps one level a column.
    std::fill(vram.begin(), vram.end(), 0);
    sw_draw_gouraud_triangle(0, 0, rgb(0, 0, 1), 32, 0, rgb(31, 0, 1), 0, 300, rgb(0, 0, 1));
    for (int x = 0; x < 32; x++) EXPECT_EQ(at(x, 0) & 31, (31 * x) / 32) << x;
}

TEST_F(TriangleTest, DrawingMarksExactlyItsRowsDirty) {
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    sw_draw_flat_triangle(10, 70, 20, 70, 10, 75, kWhite);  // rows 70-74
    EXPECT_EQ(gpu_vram_dirty_row_count(), 5);
    EXPECT_EQ(gpu_vram_dirty_mask()[1], uint64_t(0x1F) << 6);
    // A scale-2 hi-res pass marks nothing more.
    sw_renderer_set_scale(2);
    gpu_vram_dirty_clear();
    sw_draw_flat_triangle(10, 100, 20, 100, 10, 101, kWhite);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 1);
}

TEST_F(TriangleTest, PrecisePositionsRefineTheHiresPassOnce) {
    sw_renderer_set_scale(3);
    std::vector<uint32_t> out(size_t(3 * 64) * 3 * 64);
    // Left vertex at x 1.5: hi-res column 5 (4.5 rounded away from zero), not 3.
    sw_set_precise_triangle(1, 0x18000, 0, 0x140000, 0, 0x18000, 0x140000);
    sw_draw_flat_triangle(1, 0, 20, 0, 1, 20, kWhite);
    EXPECT_EQ(g_sw.precise_valid, 0);  // consumed
    SW_BACKEND.render_display_hires(out.data(), 3 * 64 * 4, 0, 0, 64, 64);
    EXPECT_EQ(out[4], 0xFF000000u);
    EXPECT_EQ(out[5], 0xFFFFFFFFu);
    EXPECT_EQ(at(1, 0), kWhite);  // the VRAM pass keeps the integer vertices
    // The next triangle has no precise values: x * 3.
    sw_draw_flat_triangle(1, 30, 20, 30, 1, 50, kWhite);
    SW_BACKEND.render_display_hires(out.data(), 3 * 64 * 4, 0, 30, 64, 1);
    EXPECT_EQ(out[2], 0xFF000000u);
    EXPECT_EQ(out[3], 0xFFFFFFFFu);
}

TEST_F(TriangleTest, PerspectiveIsOneShotAndCountedEvenWhenRefused) {
    const uint32_t before = sw_perspective_triangle_count();
    sw_set_perspective_triangle(1, 1.f, 0.f, 1.f);
    EXPECT_EQ(g_sw.perspective_valid, 0);
    EXPECT_EQ(sw_perspective_triangle_count(), before + 1);
    sw_set_perspective_triangle(1, 1.f, 2.f, 1.f);
    EXPECT_EQ(g_sw.perspective_valid, 1);
    // A collinear textured triangle draws nothing and still consumes both one-shot values.
    sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
    sw_draw_textured_triangle(0, 0, 0, 0, 10, 10, 0, 0, 20, 20, 0, 0, 0, 0, 0);
    EXPECT_EQ(g_sw.perspective_valid, 0);
    EXPECT_EQ(g_sw.precise_valid, 0);
    EXPECT_EQ(count_all(), 0);
}

TEST_F(TriangleTest, InitResetsDrawStateButNotScale) {
    sw_renderer_set_scale(2);
    sw_set_draw_area(5, 5, 10, 10);
    sw_set_texture_filter(1);
    sw_set_semi_transparency(1, 3);
    sw_set_mask_bits(1, 1);
    sw_set_color_modulation(255, 0, 8, 1);
    SW_BACKEND.init(vram.data());
    int x1, y1, x2, y2;
    sw_get_draw_area(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x1 + y1, 0);
    EXPECT_EQ(x2, 1023);
    EXPECT_EQ(y2, 511);
    EXPECT_EQ(sw_texture_filter(), 0);
    EXPECT_EQ(g_sw.semi_trans_enabled + g_sw.mask_set_bit + g_sw.mask_check_bit, 0);
    EXPECT_EQ(g_sw.mod_r + g_sw.mod_g + g_sw.mod_b, 48);
    EXPECT_EQ(sw_renderer_scale(), 2);
    sw_set_draw_area(-5, 600, 2000, -1);
    sw_get_draw_area(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, 0);
    EXPECT_EQ(y1, 511);
    EXPECT_EQ(x2, 1023);
    EXPECT_EQ(y2, 0);
}

#if defined(__SSE2__)
// The vector span must give the bits of the per-pixel float formula: every width up to 1024 with
// every pixel of it, then wide random lines (huge, negative, tiny q, NaN) in every variant.
template <bool Persp, bool Shaded, bool Filter>
void expect_span_matches(std::mt19937& rng, int width, bool wild) {
    using namespace kv::sw;
    std::uniform_real_distribution<float> coord(-300.f, 600.f), col(-8.f, 40.f), step(-1.f, 1.f);
    SpanLine s{};
    for (int k = 0; k < kAttrs; k++) {
        s.L[k] = k >= kR && k <= kB ? col(rng) : coord(rng);
        s.D[k] = k >= kR && k <= kB ? col(rng) - s.L[k] : coord(rng) - s.L[k];
    }
    if (Persp) {
        s.L[kQ] = std::uniform_real_distribution<float>(-1e-11f, 2.f)(rng);
        s.D[kQ] = step(rng);
    }
    if (wild) {
        const float odd[] = {3e9f, -3e9f, 1e-30f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), 0.f};
        s.L[rng() % kAttrs] = odd[rng() % 6];
        s.D[rng() % kAttrs] = odd[rng() % 6];
    }
    s.div = float(width);
    s.left = int(rng() % 2048) - 512;
    s.filter_off = 0.484375f;
    for (int x0 = s.left; x0 < s.left + width; x0 += kSpanChunk) {
        const int cnt = std::min(kSpanChunk, s.left + width - x0);
        SpanOut a{}, b{};
        span_interp_scalar<Persp, Shaded, Filter>(s, x0, cnt, a);
        span_interp_sse2<Persp, Shaded, Filter>(s, x0, cnt, b);
        const size_t n = size_t(cnt);
        bool same = std::memcmp(a.r, b.r, n * 2) == 0 && std::memcmp(a.g, b.g, n * 2) == 0 &&
                    std::memcmp(a.b, b.b, n * 2) == 0;
        if (Filter)
            same = same && std::memcmp(a.fu, b.fu, n * 4) == 0 && std::memcmp(a.fv, b.fv, n * 4) == 0;
        else
            same = same && std::memcmp(a.iu, b.iu, n * 4) == 0 && std::memcmp(a.iv, b.iv, n * 4) == 0;
        ASSERT_TRUE(same) << "persp " << Persp << " shaded " << Shaded << " filter " << Filter
                          << " width " << width << " x0 " << x0 << " u " << s.L[kU] << "+" << s.D[kU];
    }
}

TEST(SpanTest, VectorSpanEqualsThePerPixelFormula) {
    std::mt19937 rng(46);
    for (int w = 1; w <= 1024; w++) expect_span_matches<false, true, false>(rng, w, false);
    for (int i = 0; i < 3000; i++) {
        const int w = 1 + int(rng() % 700);
        const bool wild = i % 3 == 0;
        expect_span_matches<false, true, false>(rng, w, wild);
        expect_span_matches<false, false, false>(rng, w, wild);
        expect_span_matches<true, true, false>(rng, w, wild);
        expect_span_matches<true, false, false>(rng, w, wild);
        expect_span_matches<false, false, true>(rng, w, wild);
        expect_span_matches<true, true, true>(rng, w, wild);
    }
}
#endif

// A span drawn over its own texture reads texels it has just written: with each pixel's texel one
// column to its left, the first texel must run along the whole span, as when drawn pixel by pixel.
TEST_F(TriangleTest, SpanOverItsOwnTextureSeesItsOwnWrites) {
    constexpr int kY = 40, kN = 150;
    const uint32_t page = 2u << 7;  // 15-bit texels at (0, 0)
    for (const bool shaded : {false, true}) {
        for (int x = 0; x < 1024; x++) at(x, kY) = 0x0421;
        at(0, kY) = 0x1234;
        sw_set_color_modulation(128, 128, 128, 1);
        if (shaded)
            sw_draw_shaded_textured_triangle(1, kY, 0, kY, 0x808080, kN + 1, kY, kN, kY, 0x808080, 1,
                                             kY + 2, 0, kY, 0x808080, 0, 0, page, 1);
        else
            sw_draw_textured_triangle(1, kY, 0, kY, kN + 1, kY, kN, kY, 1, kY + 2, 0, kY, 0, 0, page);
        for (int x = 1; x <= kN; x++) ASSERT_EQ(at(x, kY), 0x1234) << "shaded " << shaded << " x " << x;
    }
}

}  // namespace
}  // namespace sw_test
