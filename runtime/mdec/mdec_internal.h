// The decoder's transforms (inverse DCT and colour conversion), each in a scalar reference form
// and a vector form, and the switch between them. Shared by the decoder, its tests, its
// benchmark and its fuzz targets; not for other subsystems.
#pragma once

#include <cstdint>

namespace kv::mdec {

// Coefficient blocks are column-major: coef[v * 8 + u] holds C(u, v), u the row. The scale
// table is stored transposed: scale[x * 8 + u] = M(u, x) >> 3. Output blocks are row-major,
// each value already clamped to -128..127.
// `dc_only`: every coefficient but C(0, 0) is 0 (takes the shortcut; same result).
void idct_scalar(const int16_t coef[64], const int16_t scale[64], bool dc_only, int8_t out[64]);
void idct_vector(const int16_t coef[64], const int16_t scale[64], bool dc_only, int8_t out[64]);

// One row of eight pixels: y[8], and the four chroma samples cb[4], cr[4] that cover it.
// Depth 2 writes 24 bytes (R, G, B), depth 3 writes 16 (eight little-endian 15-bit pixels).
struct RowFormat {
    uint8_t depth;   // 2 or 3
    uint8_t is_signed;
    uint8_t bit15;
};
void color_row_scalar(const int8_t y[8], const int8_t cb[4], const int8_t cr[4], RowFormat f, uint8_t* out);
void color_row_vector(const int8_t y[8], const int8_t cb[4], const int8_t cr[4], RowFormat f, uint8_t* out);

// Scan index -> column x 8 + row, the standard zig-zag order transposed for column-major blocks.
extern const uint8_t kZigzagToLinear[64];

// Which forms the decoder uses (vector by default). For benchmarks and the agreement checks.
void set_vector_paths(bool on);
bool vector_paths(void);

// Compares the vector forms with the scalar ones on fixed data; returns the number of
// mismatching blocks and rows (0 when they agree bit for bit).
uint32_t self_test(void);

}  // namespace kv::mdec
