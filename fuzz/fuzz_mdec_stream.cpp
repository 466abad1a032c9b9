// Feeds arbitrary words to the MDEC as a guest's command stream (tables, decodes of any depth,
// broken run-length data), through the block DMA entry and the data register, reading the
// output as it comes. The stream is run twice, once with the vector transforms and once with
// the reference ones: every output word must agree.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/mdec/mdec.h"
#include "runtime/mdec/mdec_internal.h"

using kv::fuzz::require;

namespace {

std::vector<uint32_t> run(const uint8_t* data, size_t size, bool vector_paths) {
    kv::mdec::set_vector_paths(vector_paths);
    mdec_init();
    std::vector<uint32_t> words;
    for (size_t i = 0; i + 4 <= size; i += 4) words.push_back(kv::fuzz::le32(data + i));
    std::vector<uint32_t> out;
    size_t at = 0;
    // Each word's top bit picks the way in for the word after it; output is read whenever it
    // holds the input back, so a stream never stalls.
    while (at < words.size()) {
        const uint32_t chunk = 1 + (words[at] & 31);
        const uint32_t n = uint32_t(std::min<size_t>(chunk, words.size() - at));
        uint32_t took;
        if (words[at] & 0x80000000u) {
            mdec_write(0x1F801820, words[at]);
            took = 1;
        } else {
            took = mdec_dma_write_words(words.data() + at, n);
        }
        at += took;
        uint32_t buf[256];
        while (mdec_dma_read_ready()) {
            const uint32_t got = mdec_dma_read_words(buf, 256);
            out.insert(out.end(), buf, buf + got);
        }
        require(took > 0 || mdec_dma_write_ready(), "the decoder stalled with no output to read");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    const std::vector<uint32_t> a = run(data, size, true);
    const std::vector<uint32_t> b = run(data, size, false);
    require(a == b, "the vector and reference transforms decoded differently");
    kv::mdec::set_vector_paths(true);
    return 0;
}
