// kv_psxexe: writes PS-X EXE files and 512 KiB ROM images from flat binaries.
//   kv_psxexe exe --bin IMAGE --load ADDR [--entry ADDR] [--gp ADDR] [--stack ADDR]
//                 [--bss ADDR --bss-size N] --out FILE
//   kv_psxexe rom --bin IMAGE --out FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/psxexe/psxexe_writer.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kv_psxexe exe --bin IMAGE --load ADDR [--entry ADDR] [--gp ADDR] [--stack ADDR]\n"
                 "                     [--bss ADDR --bss-size N] --out FILE\n"
                 "       kv_psxexe rom --bin IMAGE --out FILE\n");
    return 2;
}

// Base 0 lets the prefix choose the radix: 0x800 gives 2048, 010 gives 8. On failure out keeps its
// old value.
bool parse_u32(const char* s, uint32_t& out) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    // An empty string leaves end on its terminator and would pass as 0, hence the test of *s. On
    // overflow strtoull returns its maximum, which the range test rejects too.
    if (!*s || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

bool read_all(const std::string& path, std::vector<uint8_t>& out) {
    std::string data;
    if (!platform_read_file(path, data, 64u << 20)) return false;
    out.assign(data.begin(), data.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode != "exe" && mode != "rom") return usage();
    std::string bin, out;
    kv::tools::ExeLayout layout;
    bool have_load = false, have_entry = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so a name in last place is an error.
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        uint32_t n = 0;
        // The two paths are matched before the numeric parse; the options after it must carry a
        // number.
        if (a == "--bin") bin = v;
        else if (a == "--out") out = v;
        else if (!parse_u32(v, n)) return usage();
        else if (a == "--load") { layout.load_address = n; have_load = true; }
        else if (a == "--entry") { layout.entry_pc = n; have_entry = true; }
        else if (a == "--gp") layout.initial_gp = n;
        else if (a == "--stack") layout.stack_base = n;
        else if (a == "--bss") layout.bss_address = n;
        else if (a == "--bss-size") layout.bss_size = n;
        else return usage();
    }
    if (bin.empty() || out.empty() || (mode == "exe" && !have_load)) return usage();
    // Settled after the loop, so --entry and --load may come in either order. Testing the flag,
    // not the value, keeps an explicit --entry 0.
    if (!have_entry) layout.entry_pc = layout.load_address;
    std::vector<uint8_t> image;
    if (!read_all(bin, image)) {
        std::fprintf(stderr, "kv_psxexe: cannot read %s\n", bin.c_str());
        return 1;
    }
    std::string msg;
    std::vector<uint8_t> file = mode == "exe" ? kv::tools::make_psx_exe(layout, image, msg)
                                              : kv::tools::make_rom_image(image, msg);
    // Emptiness alone marks failure: a finished ROM is 512 KiB and a finished EXE at least 4096
    // bytes, header plus one block.
    if (file.empty()) {
        std::fprintf(stderr, "kv_psxexe: %s\n", msg.c_str());
        return 1;
    }
    // Reached only with a complete image, so earlier failures leave an existing output file alone.
    if (!platform_replace_file(out, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()))) {
        std::fprintf(stderr, "kv_psxexe: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
