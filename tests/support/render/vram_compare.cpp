/*
 * Compares VRAM images pixel by pixel and measures how far two back-ends agree on a folder of
 * recorded GPU words. Each usable file is run from a fresh GPU start under the software renderer
 * and then under the other back-end, and the two resulting images go through the pixel comparison.
 */
#include "tests/support/render/vram_compare.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "tools/gpuwords/gpuwords.h"

namespace kv_test::render {

// Image b must be at least as long as a. The mask decides only what counts as different; the
// listed values are printed whole.
Diff diff(const Vram& a, const Vram& b, uint16_t mask) {
    Diff d;
    for (size_t i = 0; i < a.size(); i++) {
        if ((a[i] & mask) == (b[i] & mask)) continue;
        if (d.count < 6) {
            char buf[96];
            std::snprintf(buf, sizeof buf, " (%zu,%zu) %04X vs %04X;", i % 1024, i / 1024, a[i], b[i]);
            d.first += buf;
        }
        d.count++;
    }
    return d;
}

// Bit 15 is ignored. A pixel counts once, by its worst channel: red off by 1 and green off by 2
// adds to more, not to one.
StepCounts step_counts(const Vram& a, const Vram& b, int w, int h) {
    StepCounts c;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = size_t(y) * 1024 + size_t(x);
            int m = 0;
            for (int k = 0; k < 15; k += 5) m = std::max(m, std::abs(((a[i] >> k) & 31) - ((b[i] >> k) & 31)));
            c.one += m == 1;
            c.more += m > 1;
        }
    return c;
}

namespace {

Vram run_words(int backend, const std::vector<kv::gpuwords::Word>& words, void (*restage)(), void (*sync_cpu)()) {
    gr_set_backend(backend);
    gpu_init();
    if (backend != 0) restage();
    try {
        kv::gpuwords::feed(words);
    } catch (...) {  // a fatal word ends the run as it would the program
    }
    // The other back-end's result has to be brought back to CPU memory before the VRAM pointer is
    // read.
    if (backend != 0) sync_cpu();
    const uint16_t* v = gpu_get_vram();
    // Copied out, since the next run starts the GPU again.
    return Vram(v, v + size_t(1024) * 512);
}

}  // namespace

CorpusAgreement gpuwords_corpus_agreement(const std::string& corpus_dir, int backend, void (*restage)(),
                                          void (*sync_cpu)()) {
    CorpusAgreement r;
    for (const auto& e : std::filesystem::directory_iterator(corpus_dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<kv::gpuwords::Word> words;
        int line = 0;
        std::string reason;
        // Files that do not parse or hold no words are left out of the file count too.
        if (!kv::gpuwords::parse(ss.str(), words, &line, &reason) || words.empty()) continue;
        r.files++;
        const Vram sw = run_words(0, words, restage, sync_cpu);
        const Vram other = run_words(backend, words, restage, sync_cpu);
        const Diff d = diff(sw, other, 0x7FFF);
        if (d.count) {
            r.differ++;
            r.which += " " + e.path().filename().string().substr(0, 8) + ":" + std::to_string(d.count);
        }
    }
    // Leaves the software renderer selected for whatever runs next.
    gr_set_backend(0);
    return r;
}

}  // namespace kv_test::render
