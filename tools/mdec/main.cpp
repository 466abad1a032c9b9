// kv_mkmovie: writes the demo's movie file (the layout is in movie.h).
//   kv_mkmovie --out FILE [--width W] [--height H] [--frames N] [--qscale Q]
// The pictures are the demo's generated sequence; width and height are multiples of 16.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tools/mdec/movie.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: kv_mkmovie --out FILE [--width W] [--height H] [--frames N] [--qscale Q]\n");
    return 2;
}

bool parse_int(const char* s, long lo, long hi, int& out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 0);
    if (!*s || *end || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    int width = 96, height = 64, frames = 8, qscale = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        bool ok = true;
        if (a == "--out")
            out = v;
        else if (a == "--width")
            ok = parse_int(v, 16, 1024, width) && width % 16 == 0;
        else if (a == "--height")
            ok = parse_int(v, 16, 512, height) && height % 16 == 0;
        else if (a == "--frames")
            ok = parse_int(v, 1, 1000, frames);
        else if (a == "--qscale")
            ok = parse_int(v, 1, 63, qscale);
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "kv_mkmovie: bad %s %s\n", a.c_str(), v);
            return usage();
        }
    }
    if (out.empty()) return usage();
    namespace enc = kv::mdec_encoder;
    const std::string file = enc::movie_file(enc::encode_movie(enc::demo_pictures(width, height, frames), qscale));
    std::string err;
    if (!platform_replace_file(out, file, &err)) {
        std::fprintf(stderr, "kv_mkmovie: %s: %s\n", out.c_str(), err.c_str());
        return 1;
    }
    return 0;
}
