// The demo's movie file: a picture sequence encoded for the MDEC, with the tables the decoder
// needs, laid out so that the guest can hand each part to the decoder as it stands.
//
// Little-endian, every part word-aligned:
//   0    "KVMV"
//   4    u16 width, u16 height (pixels, multiples of 16)
//   8    u16 frames, u16 0
//   12   64 bytes luma quant table, 64 bytes chroma quant table (the parameters of the
//        set-quant command with bit 0 set)
//   140  64 x i16 scale table (the parameters of the set-scale command)
//   268  each frame: u32 n, then n words of run-length data (the parameters of a decode
//        command; n a multiple of 32, padded with 0xFE00 halfwords)
// Macroblocks run down each 16-pixel column, then to the next column, so a decoded column is
// one 16 x height image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mdec/mdec_encoder.h"

namespace kv::mdec_encoder {

constexpr char kMovieMagic[4] = {'K', 'V', 'M', 'V'};
constexpr size_t kMovieHeaderBytes = 268;
// Decode parameters come in whole blocks of this many words (the guest's DMA block size).
constexpr size_t kMovieBlockWords = 32;

struct Movie {
    int width = 0, height = 0;
    uint8_t luma_q[64] = {}, chroma_q[64] = {};
    std::vector<int16_t> scale;                // the guest's orientation (standard_scale_table)
    std::vector<std::vector<uint32_t>> frames;  // decode parameter words, padded
};

// Encodes the pictures (all of one size, multiples of 16) at quantiser scale `qscale` (1..63)
// with the movie's quant tables.
Movie encode_movie(const std::vector<Picture>& pictures, int qscale);

// The file's bytes.
std::string movie_file(const Movie& movie);

// The demo's picture sequence: frame t of a soft light crossing a shifting gradient.
std::vector<Picture> demo_pictures(int w, int h, int frames);

}  // namespace kv::mdec_encoder
