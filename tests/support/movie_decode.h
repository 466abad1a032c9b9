// The demo's movie decoded on the host the way the demo decodes it (tables, then each picture at
// 15 bits), through the real decoder's register and block DMA calls; the binary that includes
// this links the decoder. Shared by the decoder's tests, the open BIOS disc tests and the
// program's tests, which compare what the running demo made with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guest/demo/demo.h"
#include "runtime/mdec/mdec.h"
#include "tools/mdec/movie.h"

namespace kv_test::movie {

// The decoder's output words for each picture.
inline std::vector<std::vector<uint32_t>> decode_movie(const kv::mdec_encoder::Movie& m) {
    constexpr uint32_t kData = 0x1F801820, kCtrl = 0x1F801824;
    mdec_init();
    mdec_write(kCtrl, 0x80000000u);
    mdec_write(kCtrl, 0x60000000u);
    std::vector<uint32_t> quant(32), scale(32);
    for (int i = 0; i < 16; ++i) {
        auto word = [](const uint8_t* b) { return uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24); };
        quant[size_t(i)] = word(m.luma_q + 4 * i);
        quant[size_t(i) + 16] = word(m.chroma_q + 4 * i);
    }
    for (size_t i = 0; i < 32; ++i)
        scale[i] = uint32_t(uint16_t(m.scale[2 * i])) | uint32_t(uint16_t(m.scale[2 * i + 1])) << 16;
    mdec_write(kData, 0x40000001u);
    mdec_dma_write_words(quant.data(), 32);
    mdec_write(kData, 0x60000000u);
    mdec_dma_write_words(scale.data(), 32);
    std::vector<std::vector<uint32_t>> out;
    const uint32_t words = uint32_t(m.width * m.height / 2);
    for (const std::vector<uint32_t>& f : m.frames) {
        mdec_write(kData, 0x38000000u | uint32_t(f.size()));
        mdec_dma_write_words(f.data(), uint32_t(f.size()));
        std::vector<uint32_t> pic(words);
        pic.resize(mdec_dma_read_words(pic.data(), words));
        out.push_back(std::move(pic));
    }
    return out;
}

// The hash the demo prints: h = h * 33 + word over every picture's words, from 0.
inline uint32_t movie_hash(const std::vector<std::vector<uint32_t>>& pictures) {
    uint32_t h = 0;
    for (const std::vector<uint32_t>& p : pictures)
        for (uint32_t w : p) h = h * 33u + w;
    return h;
}

// The demo's movie as kv_mkmovie makes it for the demo's disc.
inline kv::mdec_encoder::Movie demo_movie() {
    return kv::mdec_encoder::encode_movie(
        kv::mdec_encoder::demo_pictures(DEMO_MOVIE_WIDTH, DEMO_MOVIE_HEIGHT, DEMO_MOVIE_FRAMES), DEMO_MOVIE_QSCALE);
}

}  // namespace kv_test::movie
