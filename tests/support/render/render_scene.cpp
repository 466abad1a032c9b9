/*
 * Issues one sequence of calls through a back-end's operation table, so that different renderers
 * can draw the same thing and have their VRAM compared. The fixed scene binds the VRAM, uploads
 * textures and colour tables to the right of the display area, then draws in a set order: blends,
 * mask tests and the final copy read pixels that earlier steps left. Modes such as blending, masks
 * and the texture window are switched back after use so that they do not leak into later shapes.
 * The random run instead sets its state afresh from a seeded generator before each operation.
 */
#include "tests/support/render/render_scene.h"

#include <cstddef>
#include <vector>

using std::size_t;

namespace kv_test::render {
namespace {

// The low four bits give the page's x in steps of 64 pixels and bits 7 and 8 the texel depth, so 9
// stands for x = 576.
const uint32_t kPage4 = 8 | (0 << 7);      // (512, 0), 4-bit
const uint32_t kPage8 = 9 | (1 << 7);      // (576, 0), 8-bit
const uint32_t kPage15 = 10 | (2 << 7);    // (640, 0), 15-bit
// Rows 300 and 301 lie below the 64 texture rows, so the 256 entries of the second table (x 512 to
// 767) overwrite no texture.
const int kClutX = 512, kClut4Y = 300, kClut8Y = 301;

// Needs a back-end already bound to its VRAM. Transfer widths count 16-bit words, not texels: a
// row of 64 texels takes 16 words at 4 bits, 32 at 8 bits and 64 at 15 bits.
void upload_textures(const GpuBackendOps& b) {
    // 4-bit: a 64 x 64 checker of 8 x 8 cells with a ring of index 0 (transparent) inside.
    std::vector<uint16_t> t4(16 * 64);
    for (int v = 0; v < 64; v++)
        for (int w = 0; w < 16; w++) {
            uint16_t word = 0;
            for (int n = 0; n < 4; n++) {
                const int u = w * 4 + n;
                const int du = u - 32, dv = v - 32;
                const int r2 = du * du + dv * dv;
                // Odd cells take index 1 to 4 by column, even cells 5 to 8 by row: u = 20, v = 0
                // lies in cell 2 + 0, which is even, so it gets 5.
                int idx = ((u / 8) + (v / 8)) & 1 ? 1 + (u / 16) : 5 + (v / 16);
                if (r2 > 200 && r2 < 300) idx = 0;
                // Set after the ring so that the diagonal wins where they cross: at u = v = 43, r2
                // is 242, inside the ring, yet the index ends as 15.
                if (u == v) idx = 15;  // semi-transparent diagonal
                // The leftmost texel sits in the lowest four bits.
                word = uint16_t(word | idx << (4 * n));
            }
            t4[size_t(v) * 16 + size_t(w)] = word;
        }
    b.vram_transfer_in(512, 0, 16, 64, t4.data());
    uint16_t clut4[16];
    for (int i = 0; i < 16; i++) clut4[i] = rgb((i * 7) & 31, (i * 13) & 31, (31 - i * 2) & 31);
    // Transparency depends on the colour word being 0, not on the index; the formula alone would
    // make entry 0 pure blue.
    clut4[0] = 0;
    // Bit 15 marks the texel as one that blends when semi-transparency is on.
    clut4[15] = rgb(31, 31, 0) | 0x8000;
    b.vram_transfer_in(kClutX, kClut4Y, 16, 1, clut4);
    // 8-bit: concentric rings through a 256-entry rainbow.
    std::vector<uint16_t> t8(32 * 64);
    for (int v = 0; v < 64; v++)
        for (int w = 0; w < 32; w++) {
            uint16_t word = 0;
            for (int n = 0; n < 2; n++) {
                const int u = w * 2 + n, du = u - 32, dv = v - 32;
                // The index wraps at radius 32, where 1024 / 4 = 256 becomes 0, so the rainbow
                // starts again towards the corners.
                const int idx = ((du * du + dv * dv) / 4) & 255;
                word = uint16_t(word | idx << (8 * n));
            }
            t8[size_t(v) * 32 + size_t(w)] = word;
        }
    b.vram_transfer_in(576, 0, 32, 64, t8.data());
    std::vector<uint16_t> clut8(256);
    // The forced low bit keeps every entry nonzero and bit 15 stays clear, so this texture has no
    // transparent and no semi-transparent texels.
    for (int i = 0; i < 256; i++) clut8[size_t(i)] = rgb(i & 31, (i * 3) & 31, (255 - i) >> 3) | 1;
    b.vram_transfer_in(kClutX, kClut8Y, 256, 1, clut8.data());
    // 15-bit: a smooth two-axis gradient with semi-transparent texels on its right half.
    std::vector<uint16_t> t15(64 * 64);
    for (int v = 0; v < 64; v++)
        for (int u = 0; u < 64; u++)
            t15[size_t(v) * 64 + size_t(u)] = uint16_t(rgb(u / 2, v / 2, 31 - u / 2) | 1 | (u >= 32 ? 0x8000 : 0));
    b.vram_transfer_in(640, 0, 64, 64, t15.data());
}

}  // namespace

void draw_reference_scene(const GpuBackendOps& b, uint16_t* vram) {
    // Comes first, as the uploads and draws below all go to the memory bound here.
    b.init(vram);
    upload_textures(b);
    b.set_draw_area(0, 0, 319, 239);
    b.fill_rect(0, 0, 320, 240, rgb(4, 6, 10));
    // Gouraud background and flat shapes.
    b.draw_gouraud_triangle(0, 0, rgb(31, 0, 0), 160, 0, rgb(0, 31, 0), 0, 120, rgb(0, 0, 31));
    b.draw_flat_triangle(170, 5, 230, 20, 180, 70, rgb(31, 31, 0));
    b.draw_flat_rect(240, 5, 30, 20, rgb(0, 20, 20));
    // Textured triangles in each depth, modulated and raw.
    b.set_color_modulation(128, 128, 128, 0);
    // Each vertex is x, y, u, v. A modulation of 128 leaves the texel colours as they are.
    b.draw_textured_triangle(10, 130, 0, 0, 80, 125, 63, 0, 20, 200, 0, 63, kClutX, kClut4Y, kPage4);
    b.set_color_modulation(255, 128, 64, 0);
    b.draw_textured_triangle(90, 130, 0, 0, 160, 140, 63, 0, 100, 210, 20, 63, kClutX, kClut8Y, kPage8);
    // The last argument selects raw texels; a back-end that still modulated by this black would
    // draw a black triangle.
    b.set_color_modulation(0, 0, 0, 1);
    b.draw_textured_triangle(170, 130, 0, 0, 240, 130, 63, 0, 170, 200, 0, 63, 0, 0, kPage15);
    // Shares the edge (240, 130)-(170, 200) and its texture coordinates with the raw triangle
    // before it, so the two fill a square without a gap. The vertex colours here are 24-bit,
    // unlike the 15-bit ones of the flat shapes.
    b.draw_shaded_textured_triangle(240, 130, 63, 0, 0xFF2020, 240, 200, 63, 63, 0x20FF20,
                                             170, 200, 0, 63, 0x2020FF, 0, 0, kPage15, 0);
    // Perspective-corrected quad (far edge at the top).
    b.set_color_modulation(128, 128, 128, 0);
    // The three values belong to the next triangle's vertices in order; the far ones, at y = 150,
    // get 0.3. They are given again for the second triangle because its vertices are ordered
    // differently.
    b.set_perspective_triangle(1, 1.0f, 1.0f, 0.3f);
    b.draw_textured_triangle(250, 230, 0, 63, 315, 230, 63, 63, 270, 150, 0, 0, kClutX, kClut4Y, kPage4);
    b.set_perspective_triangle(1, 1.0f, 0.3f, 0.3f);
    b.draw_textured_triangle(315, 230, 63, 63, 295, 150, 63, 0, 270, 150, 0, 0, kClutX, kClut4Y, kPage4);
    // Blend modes over the gouraud background, with and without the mask rules.
    for (int mode = 0; mode < 4; mode++) {
        b.set_semi_transparency(1, mode);
        b.draw_flat_rect(20 + 30 * mode, 20, 24, 24, rgb(20, 12, 31));
        // Texels u = 20 to 43 straddle the texture's middle, so 12 columns are opaque and 12 blend
        // in the same rectangle.
        b.draw_textured_rect(20 + 30 * mode, 50, 24, 24, 20, 20, 0, 0, kPage15);
    }
    b.set_semi_transparency(0, 0);
    // The square is drawn with bit 15 set in its pixels; the triangle that follows tests that bit,
    // so the square must stay visible where the two overlap.
    b.set_mask_bits(1, 0);
    b.draw_flat_rect(190, 80, 40, 40, rgb(10, 0, 10));
    b.set_mask_bits(0, 1);
    b.draw_gouraud_triangle(180, 75, rgb(31, 31, 31), 250, 90, rgb(0, 31, 31), 200, 125, rgb(31, 0, 31));
    b.set_mask_bits(0, 0);
    // Sprites: plain, texture window, scaled, filtered.
    b.set_color_modulation(128, 128, 128, 0);
    b.draw_textured_rect(250, 30, 32, 32, 16, 16, kClutX, kClut4Y, kPage4);
    // Mask 3 and offset 1, in units of 8 texels, on both axes: u = 20 becomes (20 & ~24) | 8 = 12.
    // The 32 x 32 sprite thus repeats the 8 x 8 cell at (8, 8) sixteen times.
    b.set_texture_window(3 | (3 << 5) | (1 << 10) | (1 << 15));
    b.draw_textured_rect(285, 30, 32, 32, 0, 0, kClutX, kClut8Y, kPage8);
    b.set_texture_window(0);
    // Shrinks 64 texels to 60 pixels across while stretching 16 rows to 20, so both directions of
    // scaling are covered.
    b.draw_textured_rect_scaled(250, 70, 60, 20, 0, 0, 64, 16, kClutX, kClut8Y, kPage8);
    b.set_texture_filter(1);
    b.draw_textured_rect_scaled(250, 95, 60, 30, 8, 8, 20, 14, 0, 0, kPage15);
    b.set_texture_filter(0);
    // Lines, a shaded fan and a clipped line leaving the draw area.
    for (int i = 0; i < 8; i++)
        b.draw_shaded_line(160, 120, rgb(31, 31, 31), 160 + (i - 4) * 20, 235, rgb(i * 4, 0, 31 - i * 4));
    // Ends at x = 400, so everything past column 319 must be cut off by the draw area.
    b.draw_line(0, 239, 400, 180, rgb(31, 16, 0));
    b.set_semi_transparency(1, 1);
    b.draw_line(5, 100, 150, 110, rgb(8, 8, 8));
    b.set_semi_transparency(0, 0);
    // A copy that overlaps itself, one row down.
    b.copy_rect(170, 5, 170, 6, 40, 10);
}


void draw_random_operations(const GpuBackendOps& b, int count, uint32_t first_seed) {
    // A xorshift generator: the same seed repeats the sequence. The seed must not be 0, because 0
    // shifts and xors to 0 for ever.
    uint32_t seed = first_seed;
    auto rnd = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    // Mostly near the VRAM, sometimes anywhere in 32 bits.
    auto coord = [&]() {
        // One value in sixteen is a full 32-bit number; the others lie in -1000 to 1999, as 3005
        // gives 3005 % 3000 - 1000 = -995.
        const uint32_t r = rnd();
        return (r & 15) == 0 ? int32_t(rnd()) : int32_t(r % 3000) - 1000;
    };
    for (int i = 0; i < count; i++) {
        // The mode is any 32-bit number, not just 0 to 3, so a back-end has to cope with the
        // unused bits.
        b.set_semi_transparency(int32_t(rnd() & 1), int32_t(rnd()));
        b.set_mask_bits(int32_t(rnd() & 1), int32_t(rnd() & 1));
        b.set_texture_window(rnd());
        b.set_texture_filter(int32_t(rnd() & 1));
        // C++ leaves the evaluation order of arguments open, so a different compiler may hand out
        // the coordinates in another order for the same seed.
        b.set_draw_area(coord(), coord(), coord(), coord());
        const uint32_t c = rnd(), page = rnd();
        const int32_t cx = coord(), cy = coord();
        if (rnd() & 1) b.set_precise_triangle(1, int32_t(rnd()), int32_t(rnd()), int32_t(rnd()),
                                                       int32_t(rnd()), int32_t(rnd()), int32_t(rnd()));
        // The first value runs from 0 to 99 / 7, about 14.1, so zero is among those tried.
        if (rnd() & 1) b.set_perspective_triangle(1, float(rnd() % 100) / 7.f, 0.5f, 2.f);
        switch (rnd() % 12) {
            case 0: b.draw_flat_triangle(coord(), coord(), coord(), coord(), coord(), coord(), c); break;
            case 1: b.draw_gouraud_triangle(coord(), coord(), c, coord(), coord(), rnd(), coord(), coord(), rnd()); break;
            case 2: b.draw_textured_triangle(coord(), coord(), coord(), coord(), coord(), coord(), coord(), coord(),
                                                      coord(), coord(), coord(), coord(), cx, cy, page); break;
            case 3: b.draw_shaded_textured_triangle(coord(), coord(), coord(), coord(), c, coord(), coord(), coord(),
                                                             coord(), rnd(), coord(), coord(), coord(), coord(), rnd(), cx,
                                                             cy, page, int32_t(rnd() & 1)); break;
            case 4: b.draw_flat_rect(coord(), coord(), coord(), coord(), c); break;
            // The remainder keeps the sign, so sizes range from -299 to 299: a coordinate of -1000
            // gives -100.
            case 5: b.draw_textured_rect(coord(), coord(), coord() % 300, coord() % 300, coord(), coord(), cx, cy, page); break;
            case 6: b.draw_textured_rect_scaled(coord(), coord(), coord() % 300, coord() % 300, coord(), coord(),
                                                         coord(), coord(), cx, cy, page); break;
            case 7: b.draw_line(coord(), coord(), coord(), coord(), c); break;
            case 8: b.draw_shaded_line(coord(), coord(), c, coord(), coord(), rnd()); break;
            // Sizes up to 1099 x 599 can exceed the 1024 x 512 VRAM.
            case 9: b.fill_rect(coord(), coord(), coord() % 1100, coord() % 600, c); break;
            case 10: b.copy_rect(coord(), coord(), coord(), coord(), coord() % 1100, coord() % 600); break;
            default: {
                // Holds exactly the 8 x 8 pixels asked for. Zeros are written in, and what is read
                // back is dropped.
                uint16_t px[64] = {};
                b.vram_transfer_in(coord(), coord(), 8, 8, px);
                b.vram_transfer_out(coord(), coord(), 8, 8, px);
                break;
            }
        }
    }
}

}  // namespace kv_test::render
