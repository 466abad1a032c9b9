// Comparing a GPU back-end's VRAM with the software renderer's: the pixel difference, and the
// gpuwords fuzz corpus fed through both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv_test::render {

using Vram = std::vector<uint16_t>;

// Pixels that differ, with the first few listed (first image, then second).
struct Diff {
    int count = 0;
    std::string first;
};
Diff diff(const Vram& a, const Vram& b, uint16_t mask = 0xFFFF);

// Pixels of the top-left w x h area whose largest 5-bit channel difference is one step, and
// those further apart.
struct StepCounts {
    int one = 0;
    int more = 0;
};
StepCounts step_counts(const Vram& a, const Vram& b, int w, int h);

// Every gpuwords file of corpus_dir through the GPU core twice, with the software renderer (back-end
// 0) and with `backend`, whose restage and CPU-sync calls bring its GPU copy in step; both
// back-ends must be registered.
struct CorpusAgreement {
    int files = 0;
    int differ = 0;
    std::string which;  // " name:pixels" per differing file
};
CorpusAgreement gpuwords_corpus_agreement(const std::string& corpus_dir, int backend, void (*restage)(),
                                          void (*sync_cpu)());

}  // namespace kv_test::render
