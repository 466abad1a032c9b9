// kv_gpuwords WORDS VRAM.png DISPLAY.png: powers on the GPU with the software renderer, feeds it
// the GP0/GP1 words of a text file and writes VRAM and the scanned-out display as PNG images.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/core/ports.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "tools/gpuwords/frame_png.h"
#include "tools/gpuwords/gpuwords.h"

namespace {

// No host shell here: a fatal GPU word ends the run with the GPU's own message.
[[noreturn]] void fatal_halt(const char* message) {
    std::fprintf(stderr, "kv_gpuwords: %s\n", message ? message : "(fatal)");
    std::fflush(nullptr);
    std::exit(1);
}

bool report(const char* path, bool ok, const std::string& err) {
    if (!ok) std::fprintf(stderr, "kv_gpuwords: %s: %s\n", path, err.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kv_gpuwords WORDS VRAM.png DISPLAY.png\n");
        return 2;
    }
    const HostPort port{fatal_halt, nullptr};
    host_port_install(&port);
    std::string text, err;
    if (!platform_read_file(argv[1], text, size_t(256) << 20, &err)) {
        std::fprintf(stderr, "kv_gpuwords: %s: %s\n", argv[1], err.c_str());
        return 1;
    }
    std::vector<kv::gpuwords::Word> words;
    int line = 0;
    std::string reason;
    if (!kv::gpuwords::parse(text, words, &line, &reason)) {
        std::fprintf(stderr, "kv_gpuwords: %s:%d: %s\n", argv[1], line, reason.c_str());
        return 1;
    }

    gr_register_backend(0, &SW_BACKEND);
    gr_set_backend(0);
    gpu_init();
    kv::gpuwords::feed(words);

    std::string why;
    if (!report(argv[2], kv::gpuwords::write_png(argv[2], GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, kv::gpuwords::vram_rgb(), &why),
                why))
        return 1;
    return report(argv[3], kv::gpuwords::write_display_png(argv[3], &why), why) ? 0 : 1;
}
