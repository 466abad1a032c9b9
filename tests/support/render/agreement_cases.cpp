/*
 * Holds two tables of named drawing scenes that run on whichever GpuBackendOps they are given, so
 * the same calls can be played on several backends. Agreement cases pair a scene with a mask of
 * the bits to compare; kind scenes draw one shared set of triangles in different ways. Pixels,
 * textures and triangles come from fixed formulas and a fixed seed. Scenes upload what they sample
 * before drawing, but several end with mask bits, blending or the draw area changed, so a result
 * depends on the state a scene starts from.
 */
#include "tests/support/render/agreement_cases.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/render/render_scene.h"

namespace kv_test::render {

namespace {

// The cases that draw textures use this mask; the others compare all 16 bits.
constexpr uint16_t kColour = 0x7FFF;  // compare without bit 15

void checker(const GpuBackendOps& b) {
    // A background of 8 x 8 cells in four colours, some with bit 15 set.
    std::vector<uint16_t> px(64 * 64);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            // One cell right adds 1 and one cell down adds 3, modulo 4, so neighbouring cells
            // always differ: cell (2, 1) gives 5 & 3 = 1. Only colour 2 carries bit 15.
            const int c = ((x / 8) + (y / 8) * 3) & 3;
            const uint16_t cols[4] = {rgb(31, 0, 10), rgb(3, 17, 30), uint16_t(rgb(12, 12, 12) | 0x8000),
                                      rgb(31, 31, 31)};
            px[size_t(y) * 64 + size_t(x)] = cols[c];
        }
    b.vram_transfer_in(0, 0, 64, 64, px.data());
}

// A 15-bit texture at (640, 0), a 4-bit one at (512, 0) with its CLUT at (512, 300) and an
// 8-bit one at (576, 0) with its CLUT at (512, 301).
void textures(const GpuBackendOps& b) {
    std::vector<uint16_t> t15(64 * 64), t4(16 * 64), t8(32 * 64), clut(256);
    for (int v = 0; v < 64; v++)
        for (int u = 0; u < 64; u++)
            t15[size_t(v) * 64 + size_t(u)] =
                uint16_t(rgb(u / 2, v / 2, 31 - u / 2) | (u % 7 == 0 ? 0 : 1) | ((u + v) % 5 == 0 ? 0x8000 : 0));
    // Each word packs four texels, so 16 words span 64 texels; the product is cut to 16 bits, the
    // first being 0x1234 * 3 = 0x369C. The 8-bit texture needs 32 words for the same width.
    for (size_t i = 0; i < t4.size(); i++) t4[i] = uint16_t(0x1234 * (i + 3));
    for (size_t i = 0; i < t8.size(); i++) t8[i] = uint16_t(0x0F13 * (i + 1));
    for (int i = 0; i < 256; i++) clut[size_t(i)] = uint16_t(rgb(i & 31, (i * 3) & 31, (255 - i) >> 3) | (i % 9 == 0 ? 0x8000 : 0));
    // The formula would give entry 0 full blue with bit 15; the word 0 is what the GPU treats as
    // transparent in a texture.
    clut[0] = 0;
    b.vram_transfer_in(640, 0, 64, 64, t15.data());
    b.vram_transfer_in(512, 0, 16, 64, t4.data());
    b.vram_transfer_in(576, 0, 32, 64, t8.data());
    b.vram_transfer_in(512, 300, 256, 1, clut.data());
    b.vram_transfer_in(512, 301, 256, 1, clut.data());
}

// The low bits count 64-pixel columns (10 * 64 = 640) and bits 7-8 give the depth, so these must
// follow the upload positions in textures().
const uint32_t kPage15 = 10 | (2 << 7), kPage4 = 8, kPage8 = 9 | (1 << 7);

}  // namespace

const std::vector<AgreementCase>& agreement_cases() {
    static const std::vector<AgreementCase> kCases = {
    {"fills, wrapped at both edges", 0xFFFF,
     [](const GpuBackendOps& b, uint16_t*) {
         b.fill_rect(10, 10, 50, 20, rgb(1, 2, 3));
         b.fill_rect(1000, 500, 100, 30, rgb(31, 0, 17));
         b.fill_rect(200, 100, 3000, 1, rgb(5, 5, 5));  // width limited to 1024
     }},
    {"copies with the mask rules", 0xFFFF,
     [](const GpuBackendOps& b, uint16_t*) {
         checker(b);
         b.copy_rect(0, 0, 100, 3, 40, 40);
         b.copy_rect(0, 0, 1000, 100, 24, 20);
         // Pixels written from here get bit 15, so the whole 64 x 64 target is masked when the
         // checking copy lands on it.
         b.set_mask_bits(1, 0);
         b.copy_rect(0, 0, 200, 0, 64, 64);
         b.set_mask_bits(0, 1);
         b.copy_rect(8, 8, 200, 0, 64, 64);  // masked pixels keep their value
     }},
    {"copies that wrap at the right and bottom edges", 0xFFFF,
     [](const GpuBackendOps& b, uint16_t*) {
         checker(b);
         // 24 columns and 12 rows fit before the edges; the rest lands on columns 0-39 and rows
         // 0-17, over the source itself, so the order of reading and writing matters.
         b.copy_rect(0, 0, 1000, 500, 64, 30);     // the destination wraps both ways
         b.copy_rect(1010, 0, 100, 100, 40, 40);   // the source wraps at the right
         b.copy_rect(20, 505, 300, 200, 30, 20);   // the source wraps at the bottom
     }},
    {"flat rectangles in every blend mode, mask set and check", 0xFFFF,
     [](const GpuBackendOps& b, uint16_t*) {
         checker(b);
         for (int m = 0; m < 4; m++) {
             b.set_semi_transparency(1, m);
             b.draw_flat_rect(2 + 15 * m, 2, 12, 60, rgb(20, 9, 31));
         }
         b.set_semi_transparency(0, 0);
         b.set_mask_bits(1, 0);
         b.draw_flat_rect(100, 0, 10, 10, rgb(4, 4, 4));
         b.set_mask_bits(0, 1);
         b.draw_flat_rect(0, 0, 64, 8, rgb(9, 9, 9));
         b.set_semi_transparency(1, 1);
         b.draw_flat_rect(0, 16, 64, 8, rgb(9, 9, 9));
         // Covers (95, 5)-(104, 14); its overlap with the rectangle drawn with bit 15 set, 5 x 5
         // pixels from (100, 5), must stay unchanged.
         b.draw_flat_rect(95, 5, 10, 10, rgb(9, 9, 9));
     }},
    {"textured sprites in each depth, blend modes and modulation", kColour,
     [](const GpuBackendOps& b, uint16_t*) {
         checker(b);
         textures(b);
         const uint32_t pages[3] = {kPage4, kPage8, kPage15};
         const int cy[3] = {300, 301, 0};
         for (int i = 0; i < 3; i++) b.draw_textured_rect(100 + 70 * i, 100, 64, 64, 0, 0, 512, cy[i], pages[i]);
         for (int m = 0; m < 4; m++) {
             b.set_semi_transparency(1, m);
             b.draw_textured_rect(16 * m, 0, 16, 64, 0, 0, 512, 300, kPage15);
         }
         b.set_semi_transparency(0, 0);
         const int mods[4][4] = {{128, 128, 128, 0}, {255, 255, 255, 0}, {64, 0, 200, 0}, {7, 7, 7, 1}};
         for (int i = 0; i < 4; i++) {
             b.set_color_modulation(mods[i][0], mods[i][1], mods[i][2], mods[i][3]);
             b.draw_textured_rect(100 + 40 * i, 200, 32, 32, 5, 5, 512, 301, i & 1 ? kPage8 : kPage15);
         }
     }},
    {"texture window, coordinate wrap and mirrored scaled sprites", kColour,
     [](const GpuBackendOps& b, uint16_t*) {
         textures(b);
         // Mask 3 and offset 5 for u, mask 1 and offset 0 for v, in units of 8 texels: u becomes
         // (u & ~24) | 8, so 20 reads texel 12, and v loses bit 3.
         b.set_texture_window(3 | (5 << 10) | (1 << 5));
         b.draw_textured_rect(0, 300, 64, 32, 0, 0, 0, 0, kPage15);
         b.set_texture_window(0);
         // Coordinates have 8 bits, so u runs over 250-255 and then 0-9.
         b.draw_textured_rect(100, 300, 16, 4, 250, 0, 0, 0, kPage15);
         // Equal sizes with the end corner before the start mirror both axes; the next sprite
         // doubles its width, and the last mirrors u alone while shrinking it.
         b.draw_textured_rect_scaled(150, 300, 16, 16, 16, 16, 0, 0, 0, 0, kPage15);
         b.draw_textured_rect_scaled(200, 300, 32, 8, 0, 0, 16, 8, 0, 0, kPage15);
         b.draw_textured_rect_scaled(250, 300, 30, 10, 40, 3, 4, 13, 512, 301, kPage8);
     }},
    {"flat triangles and quads that share edges", 0xFFFF,
     [](const GpuBackendOps& b, uint16_t*) {
         // Additive blending exposes the shared diagonal: a pixel drawn by both triangles comes
         // out a step too bright, and one drawn by neither stays dark.
         b.set_semi_transparency(1, 1);
         b.draw_flat_triangle(10, 10, 30, 10, 10, 30, rgb(1, 1, 1));
         b.draw_flat_triangle(30, 10, 10, 30, 30, 30, rgb(1, 1, 1));
         b.set_semi_transparency(0, 0);
         // This area lies wholly inside the big triangle, so clipping alone shapes the result.
         b.set_draw_area(100, 100, 149, 139);
         b.draw_flat_triangle(50, 50, 300, 60, 80, 400, rgb(31, 31, 31));
     }},
    {"textures drawn by the GPU are sampled (CLUT filled, then used)", kColour,
     [](const GpuBackendOps& b, uint16_t*) {
         textures(b);
         b.draw_textured_rect(0, 400, 32, 32, 0, 0, 512, 300, kPage4);
         // Replaces all 16 entries the first sprite used, including the transparent one, so the
         // second must come out in one solid colour; a palette kept from the first draw would
         // show.
         b.fill_rect(512, 300, 16, 1, rgb(7, 21, 3));
         b.draw_textured_rect(40, 400, 32, 32, 0, 0, 512, 300, kPage4);
         b.draw_flat_rect(640, 0, 8, 8, rgb(30, 1, 1));
         b.draw_textured_rect(80, 400, 16, 16, 0, 0, 0, 0, kPage15);
     }},
    {"CPU writes between GPU draws", 0xFFFF,
     [](const GpuBackendOps& b, uint16_t*) {
         b.fill_rect(0, 0, 64, 64, rgb(3, 3, 3));
         b.vram_write(5, 5, rgb(31, 0, 0));
         std::vector<uint16_t> px(100 * 20, rgb(0, 0, 31));
         // Wraps onto columns 0-75 and rows 0-7, covering the pixel just written at (5, 5) and
         // part of the rectangle drawn below, so the three steps must take effect in order.
         b.vram_transfer_in(1000, 500, 100, 20, px.data());
         b.vram_write(1050, 530, rgb(0, 31, 0));  // wraps to (26, 18)
         b.draw_flat_rect(2, 2, 10, 10, rgb(9, 9, 0));
         // The reads sit inside the scene, so a backend that queues draws has to finish them
         // before it answers.
         EXPECT_EQ(b.vram_read(26, 18), rgb(0, 31, 0));
         uint16_t out[4] = {};
         b.vram_transfer_out(2, 2, 4, 1, out);
         EXPECT_EQ(out[0], rgb(9, 9, 0));
     }},
};
    return kCases;
}

namespace {

// One set of vertices serves every kind of triangle; flat ones take only c[0], and unshaded
// textured ones ignore the colours.
struct Tri {
    int x[3], y[3], u[3], v[3];
    uint16_t c[3];
};

// Deterministic triangles: small and large, thin and wide, both windings, inside (0, 0)-(319, 239).
std::vector<Tri> kind_triangles() {
    std::vector<Tri> out;
    uint32_t seed = 0x2545F491u;
    // A xorshift generator, whose seed must not be 0 or it would stay 0. Adding or moving a call
    // changes every later triangle.
    auto rnd = [&seed](int n) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return int(seed % uint32_t(n));
    };
    for (int i = 0; i < 48; i++) {
        Tri t{};
        const int size = i % 3 == 0 ? 12 : i % 3 == 1 ? 50 : 140;
        const int cx = 20 + rnd(280), cy = 20 + rnd(200);
        for (int k = 0; k < 3; k++) {
            // Corners fall within `size` of the centre and are then clamped: with size 140 and cx
            // 299, x could reach 439 and becomes 319.
            t.x[k] = std::clamp(cx + rnd(2 * size + 1) - size, 0, 319);
            t.y[k] = std::clamp(cy + rnd(2 * size + 1) - size, 0, 239);
            t.u[k] = rnd(64);
            t.v[k] = rnd(64);
            t.c[k] = rgb(rnd(32), rnd(32), rnd(32));
        }
        out.push_back(t);
    }
    return out;
}

// Puts each 5-bit channel in the top of its byte, red lowest: 31 becomes 248, and 0x7FFF becomes
// 0xF8F8F8. Bit 15 is dropped.
uint32_t rgb24(uint16_t c) { return uint32_t(c & 31) << 3 | uint32_t((c >> 5) & 31) << 11 | uint32_t((c >> 10) & 31) << 19; }

void textured_kind(const GpuBackendOps& b, bool shaded, bool filter, bool perspective) {
    textures(b);
    b.set_texture_filter(filter ? 1 : 0);
    b.set_color_modulation(128, 128, 128, 0);
    for (const Tri& t : kind_triangles()) {
        // Given again before each triangle, so nothing here relies on the factors lasting beyond
        // one draw.
        if (perspective) b.set_perspective_triangle(1, 1.0f, 0.5f, 0.25f);
        if (shaded)
            b.draw_shaded_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], rgb24(t.c[0]), t.x[1], t.y[1], t.u[1], t.v[1],
                                            rgb24(t.c[1]), t.x[2], t.y[2], t.u[2], t.v[2], rgb24(t.c[2]), 0, 0, kPage15, 0);
        else
            b.draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1], t.u[1], t.v[1], t.x[2], t.y[2],
                                     t.u[2], t.v[2], 0, 0, kPage15);
    }
    // Turned off again so that a scene played afterwards is not filtered.
    b.set_texture_filter(0);
}

}  // namespace

// Every scene rebuilds the same 48 triangles, so two kinds differ only in how they are filled, not
// in which shapes they cover.
const std::vector<KindScene>& triangle_kind_scenes() {
    static const std::vector<KindScene> kScenes = {
        {"flat triangles",
         [](const GpuBackendOps& b) {
             for (const Tri& t : kind_triangles())
                 b.draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], t.c[0]);
         }},
        {"gouraud triangles",
         [](const GpuBackendOps& b) {
             for (const Tri& t : kind_triangles())
                 b.draw_gouraud_triangle(t.x[0], t.y[0], t.c[0], t.x[1], t.y[1], t.c[1], t.x[2], t.y[2], t.c[2]);
         }},
        {"textured triangles", [](const GpuBackendOps& b) { textured_kind(b, false, false, false); }},
        {"shaded textured triangles", [](const GpuBackendOps& b) { textured_kind(b, true, false, false); }},
        {"bilinear textured triangles", [](const GpuBackendOps& b) { textured_kind(b, false, true, false); }},
        {"perspective textured triangles", [](const GpuBackendOps& b) { textured_kind(b, false, false, true); }},
    };
    return kScenes;
}

}  // namespace kv_test::render
