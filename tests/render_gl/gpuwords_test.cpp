// The GPU word files of the gpuwords fuzz corpus, fed through the GPU core once with the software
// renderer and once with the OpenGL back-end: the VRAMs agree, except for files whose triangles,
// lines or gouraud shading fall under the rasterisation differences listed in
// agreement_test.cpp, which stay a small share.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/gpu/gpu.h"
#include "tests/render_gl/gl_fixture.h"
#include "tools/gpuwords/gpuwords.h"

namespace gltest {
namespace {

using GpuWordsTest = GlTest;

Vram run(int backend, const std::vector<kv_gpuwords::Word>& words) {
    gr_set_backend(backend);
    gpu_init();
    if (backend == 1) gl_renderer_restage_vram_after_savestate();
    try {
        kv_gpuwords::feed(words);
    } catch (...) {  // a fatal word ends the run as it would the program
    }
    if (backend == 1) gl_renderer_sync_cpu();
    const uint16_t* v = gpu_get_vram();
    return Vram(v, v + size_t(1024) * 512);
}

TEST_F(GpuWordsTest, CorpusAgreesWithSoftware) {
    gr_register_backend(0, &SW_BACKEND);
    gr_register_backend(1, gl_backend_get());
    int files = 0, differ = 0;
    std::string which;
    for (const auto& e : std::filesystem::directory_iterator(std::string(KV_SOURCE_DIR) + "/fuzz/corpus/gpuwords")) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<kv_gpuwords::Word> words;
        int line = 0;
        std::string reason;
        if (!kv_gpuwords::parse(ss.str(), words, &line, &reason) || words.empty()) continue;
        files++;
        const Vram sw = run(0, words);
        const Vram gl = run(1, words);
        const Diff d = diff(sw, gl, 0x7FFF);
        if (d.count) {
            differ++;
            which += " " + e.path().filename().string().substr(0, 8) + ":" + std::to_string(d.count);
        }
    }
    gr_set_backend(0);
    gl_unbind();
    std::printf("gpuwords corpus: %d of %d files differ:%s\n", differ, files, which.c_str());
    EXPECT_GT(files, 0);
    EXPECT_LE(differ * 5, files);
}

}  // namespace
}  // namespace gltest
