// A small MDEC encoder for the demo's movie, test fixtures and benchmarks: pictures to the
// decoder's run-length halfwords with a floating-point forward DCT, written from the published
// format (DC word with the quantiser scale, run/level halfwords in zig-zag order, 0xFE00 ends a
// block), so that a decoded picture can be compared with the one encoded.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::mdec_encoder {

struct Rgb {
    uint8_t r, g, b;
};

// Width and height multiples of 16 (colour) or 8 (monochrome); pixels row-major.
struct Picture {
    int w = 0, h = 0;
    std::vector<Rgb> px;
};

// The usual scale table: the 8 x 8 DCT basis, row u = frequency, scaled to 16 bits, in the
// order the guest uploads it (entry u * 8 + x).
std::vector<int16_t> standard_scale_table();

// Scan index -> row * 8 + column, built by walking the anti-diagonals.
std::vector<uint8_t> zigzag_order();

// Colour macroblocks (Cr, Cb, Y1..Y4 each) in column order: top to bottom, then left to right.
std::vector<uint16_t> encode_colour(const Picture& pic, const uint8_t luma_q[64], const uint8_t chroma_q[64],
                                    int qscale);
// Monochrome 8 x 8 blocks of the picture's green channel, in the same column order.
std::vector<uint16_t> encode_mono(const Picture& pic, const uint8_t luma_q[64], int qscale);

// Halfwords to parameter words (an odd count padded with 0xFE00).
std::vector<uint32_t> to_words(const std::vector<uint16_t>& halfwords);

// A smooth test picture (gradients and soft discs) that survives chroma subsampling well.
Picture test_picture(int w, int h);

// Decoded macroblocks (16 x 16 pixels, 3 or 2 bytes each, row-major inside) back into a picture
// of w x h in the encoder's column order; 15-bit pixels are widened (v << 3 | v >> 2).
Picture assemble(const std::vector<uint8_t>& out, int w, int h, int depth);

}  // namespace kv::mdec_encoder
