// kv_mkdisc: writes a one-track disc image (STEM.bin of raw sectors and STEM.cue).
//   kv_mkdisc --out STEM [--volume ID] [--boot NAME [--tcb N] [--event N] [--stack ADDR]]
//             --file NAME=PATH...
// With --boot, SYSTEM.CNF is generated to boot NAME (which must be one of the files).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/mkdisc/iso_image.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kv_mkdisc --out STEM [--volume ID] [--boot NAME [--tcb N] [--event N] [--stack ADDR]]\n"
                 "                 --file NAME=PATH...\n");
    return 2;
}

bool parse_u32(const char* s, uint32_t& out) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (!*s || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, boot;
    kvdisc::DiscLayout layout;
    uint32_t tcbs = 4, events = 16, stack = 0x801FFF00u;
    std::vector<kvdisc::DiscFile> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--out") {
            out = v;
        } else if (a == "--volume") {
            layout.volume_id = v;
        } else if (a == "--boot") {
            boot = v;
        } else if (a == "--tcb" || a == "--event" || a == "--stack") {
            uint32_t n = 0;
            if (!parse_u32(v, n)) return usage();
            (a == "--tcb" ? tcbs : a == "--event" ? events : stack) = n;
        } else if (a == "--file") {
            const std::string spec = v;
            const size_t eq = spec.find('=');
            if (eq == std::string::npos) return usage();
            kvdisc::DiscFile f;
            f.name = spec.substr(0, eq);
            std::string err;
            if (!platform_read_file(spec.substr(eq + 1), f.data, 512u << 20, &err)) {
                std::fprintf(stderr, "kv_mkdisc: %s: %s\n", spec.substr(eq + 1).c_str(), err.c_str());
                return 1;
            }
            files.push_back(std::move(f));
        } else {
            return usage();
        }
    }
    if (out.empty() || files.empty()) return usage();
    if (!boot.empty()) {
        bool found = false;
        for (const kvdisc::DiscFile& f : files) found = found || f.name == boot;
        if (!found) {
            std::fprintf(stderr, "kv_mkdisc: the boot file %s is not among the files\n", boot.c_str());
            return 1;
        }
        files.push_back({"SYSTEM.CNF", kvdisc::system_cnf_text(boot, tcbs, events, stack)});
    }
    std::string err;
    if (!kvdisc::write_disc(out, files, layout, err)) {
        std::fprintf(stderr, "kv_mkdisc: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
