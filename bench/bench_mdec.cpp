// MDEC decode speed: macroblocks per second with the vector transforms and with the scalar
// reference, at 24 and 15 bits, one 320 x 240 frame (300 macroblocks) per iteration, fed by
// block DMA calls and read back the same way, as a movie player's frame costs the host.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/mdec/mdec.h"
#include "runtime/mdec/mdec_internal.h"
#include "tools/mdec/mdec_encoder.h"

namespace {

struct Frame {
    std::vector<uint32_t> tables;  // quant and scale commands with their parameters
    std::vector<uint32_t> words;   // the frame's run-length data
};

// A 320 x 240 picture with texture on top of the smooth test picture, so that blocks carry
// a movie-like number of coefficients, at a middling quantiser scale.
const Frame& frame() {
    static const Frame f = [] {
        kv::mdec_encoder::Picture pic = kv::mdec_encoder::test_picture(320, 240);
        uint32_t x = 7;
        for (kv::mdec_encoder::Rgb& p : pic.px) {
            x = x * 1664525u + 1013904223u;
            const int n = int(x >> 27) - 16;
            p.g = uint8_t(std::min(255, std::max(0, p.g + n)));
        }
        std::vector<uint8_t> q(64, 16);
        q[0] = 2;
        Frame fr;
        fr.tables.push_back(0x40000001u);
        for (int i = 0; i < 32; ++i) fr.tables.push_back(i % 16 ? 0x10101010u : 0x10101002u);
        const std::vector<int16_t> scale = kv::mdec_encoder::standard_scale_table();
        fr.tables.push_back(0x60000000u);
        for (int i = 0; i < 64; i += 2) fr.tables.push_back(uint32_t(uint16_t(scale[size_t(i)])) | uint32_t(uint16_t(scale[size_t(i + 1)])) << 16);
        fr.words = kv::mdec_encoder::to_words(kv::mdec_encoder::encode_colour(pic, q.data(), q.data(), 2));
        return fr;
    }();
    return f;
}

void BM_DecodeFrame320x240(benchmark::State& state) {
    const bool vec = state.range(0) != 0;
    const uint32_t depth = uint32_t(state.range(1));
    const Frame& f = frame();
    kv::mdec::set_vector_paths(vec);
    mdec_init();
    mdec_dma_write_words(f.tables.data(), uint32_t(f.tables.size()));
    std::vector<uint32_t> out(300 * 192);
    uint64_t words = 0;
    for (auto _ : state) {
        mdec_write(0x1F801820, 0x20000000u | depth << 27 | uint32_t(f.words.size()));
        mdec_dma_write_words(f.words.data(), uint32_t(f.words.size()));
        words += mdec_dma_read_words(out.data(), uint32_t(out.size()));
    }
    kv::mdec::set_vector_paths(true);
    state.SetItemsProcessed(int64_t(state.iterations()) * 300);  // macroblocks
    state.counters["out_words_per_frame"] = double(words) / double(state.iterations());
    state.SetLabel(std::string(vec ? "vector" : "scalar") + (depth == 2 ? " 24-bit" : " 15-bit"));
}
BENCHMARK(BM_DecodeFrame320x240)->ArgsProduct({{1, 0}, {2, 3}})->Unit(benchmark::kMicrosecond);

}  // namespace
