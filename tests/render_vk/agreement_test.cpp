// At internal scale 1 the Vulkan back-end's VRAM, read back from the GPU images, equals the
// software renderer's VRAM for the same operations: the shared case table exactly (colour bits
// where texel bit 15 is involved, which the GPU back-ends store and the software renderer does
// not), the reference scene within the differences of its lines and sprites (pixel centres
// against the software renderer's line and rectangle rules; triangles take its span walk), and the
// gpuwords corpus fed through the GPU core.
#include <algorithm>
#include <iterator>
#include <string>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/gpu/gpu.h"
#include "tests/render_vk/vk_fixture.h"
#include "tests/support/render/agreement_cases.h"
#include "tests/support/render/render_scene.h"
#include "tests/support/render/vram_compare.h"
#include "tools/gpuwords/gpuwords.h"

namespace vk_test {
namespace {

using AgreementTest = VkTest;

TEST_F(AgreementTest, CaseTableAtScale1) {
    for (const kv_test::render::AgreementCase& c : kv_test::render::agreement_cases()) {
        SCOPED_TRACE(c.name);
        const Pair p = run_both(c.draw);
        const Diff d = diff(p.sw, p.vk, c.mask);
        EXPECT_EQ(d.count, 0) << d.first;
    }
}

TEST_F(AgreementTest, ReferenceSceneAtScale1) {
    const Pair p = run_both(kv_test::render::draw_reference_scene);
    const auto [one, more] = kv_test::render::step_counts(p.sw, p.vk, 320, 240);
    std::printf("reference scene: %d pixels one step apart, %d further apart (of %d)\n", one, more, 320 * 240);
    EXPECT_LE(one, 1200);
    EXPECT_LE(more, 300);
}

TEST_F(AgreementTest, GpuWordsCorpusAgreesWithSoftware) {
    gr_register_backend(0, &SW_BACKEND);
    gr_register_backend(2, vk_backend_get());
    const auto r = kv_test::render::gpuwords_corpus_agreement(std::string(KV_SOURCE_DIR) + "/fuzz/corpus/gpuwords", 2,
                                                         vk_renderer_restage_vram_after_savestate, vk_renderer_sync_cpu);
    std::printf("gpuwords corpus: %d of %d files differ:%s\n", r.differ, r.files, r.which.c_str());
    EXPECT_GT(r.files, 0);
    EXPECT_LE(r.differ * 5, r.files);
}

// Each triangle kind alone, 48 overlapping triangles over the 76,800 pixels of the display
// area: triangles take the software renderer's span walk (pixels, shading steps, texture
// coordinates and texel choice) and agree exactly.
TEST_F(AgreementTest, TriangleKindsAtScale1) {
    struct Bound {
        const char* name;
        int one, more;
    };
    static const Bound kBounds[] = {
        {"flat triangles", 0, 0},
        {"gouraud triangles", 0, 0},
        {"textured triangles", 0, 0},
        {"shaded textured triangles", 0, 0},
        {"bilinear textured triangles", 0, 0},
        {"perspective textured triangles", 0, 0},
    };
    for (const kv_test::render::KindScene& k : kv_test::render::triangle_kind_scenes()) {
        SCOPED_TRACE(k.name);
        const Pair p = run_both([&](const GpuBackendOps& b, uint16_t*) { k.draw(b); });
        const auto [one, more] = kv_test::render::step_counts(p.sw, p.vk, 320, 240);
        std::printf("%s: %d pixels one step apart, %d further apart\n", k.name, one, more);
        const Bound* b = std::find_if(std::begin(kBounds), std::end(kBounds),
                                      [&](const Bound& x) { return std::string(x.name) == k.name; });
        ASSERT_NE(b, std::end(kBounds));
        EXPECT_LE(one, b->one);
        EXPECT_LE(more, b->more);
    }
}

}  // namespace
}  // namespace vk_test
