// The GPU word files of the gpuwords fuzz corpus, fed through the GPU core once with the software
// renderer and once with the OpenGL back-end: the VRAMs agree, except for files whose triangles,
// lines or gouraud shading fall under the rasterisation differences listed in
// agreement_test.cpp, which stay a small share.
#include <cstdio>
#include <string>

#include "tests/render_gl/gl_fixture.h"
#include "tests/support/render/vram_compare.h"

namespace gl_test {
namespace {

using GpuWordsTest = GlTest;

TEST_F(GpuWordsTest, CorpusAgreesWithSoftware) {
    gr_register_backend(0, &SW_BACKEND);
    gr_register_backend(1, gl_backend_get());
    const auto r = kv_test::render::gpuwords_corpus_agreement(std::string(KV_SOURCE_DIR) + "/fuzz/corpus/gpuwords", 1,
                                                         gl_renderer_restage_vram_after_savestate, gl_renderer_sync_cpu);
    gl_unbind();
    std::printf("gpuwords corpus: %d of %d files differ:%s\n", r.differ, r.files, r.which.c_str());
    EXPECT_GT(r.files, 0);
    EXPECT_LE(r.differ * 5, r.files);
}

}  // namespace
}  // namespace gl_test
