// kv_codegen: the stand-in code generator. Reads a PS-X EXE or a 512 KiB ROM image and writes
// the translation units the runtime links.
//
//   kv_codegen exe  --in FILE.exe --out DIR [--stem NAME] [--units N] [--seed ADDR]... [--hook ADDR]...
//                   [--inline-helpers] [--list] [--no-scan-pointers]
//   kv_codegen bios --in FILE.rom --out DIR --prefix NAME --label TEXT [--builtin 0|1]
//                   [--kernel-rom-offset OFF --kernel-ram-end ADDR] [--shell-rom ADDR --shell-len N]
//                   [--event-return ADDR] [--units N] [--seed ADDR]... [--scan-pointers] [--inline-helpers] [--list]
//                   [--restore-escape ADDR]...
//
// Words of the image that point at plausible code (tables of functions) are taken as entries
// unless --no-scan-pointers is given (--scan-pointers is the default).
// --restore-escape ADDR marks the register jump at ADDR (run address) as the kernel's exit-buffer
// return: after it sets the continuation it takes the state-restore escape.
// --list prints the functions found (entry, end, instructions, resume points).
// --inline-helpers expands the per-instruction cycle helpers in place (faster code, far slower
// to compile); by default each unit calls its own out-of-line copies.
//
// Files written: <stem>_decls.h, <stem>_00.cpp .. <stem>_NN.cpp (exactly --units of them) and
// <stem>_tables.cpp; a file is rewritten only when its text changed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/psx_exe.h"
#include "platform/platform.h"
#include "tools/codegen/emit.h"
#include "tools/codegen/program.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kv_codegen exe  --in FILE.exe --out DIR [--stem NAME] [--units N] [--seed ADDR]... [--hook ADDR]...\n"
                 "                       [--inline-helpers] [--list] [--no-scan-pointers]\n"
                 "       kv_codegen bios --in FILE.rom --out DIR --prefix NAME --label TEXT [--builtin 0|1]\n"
                 "                       [--kernel-rom-offset OFF --kernel-ram-end ADDR] [--shell-rom ADDR --shell-len N]\n"
                 "                       [--event-return ADDR] [--units N] [--seed ADDR]... [--scan-pointers] [--inline-helpers] [--list]\n"
                 "                       [--restore-escape ADDR]...\n");
    return 2;
}

bool parse_u32(const std::string& s, uint32_t& out) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

bool write_outputs(const std::filesystem::path& dir, const std::vector<kv::codegen::OutputFile>& files) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const kv::codegen::OutputFile& f : files) {
        const std::filesystem::path p = dir / f.name;
        std::string old;
        if (platform_read_file(p, old, 256u << 20) && old == f.text) continue;
        std::string err;
        if (!platform_replace_file(p, f.text, &err)) {
            std::fprintf(stderr, "kv_codegen: %s: %s\n", p.string().c_str(), err.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode != "exe" && mode != "bios") return usage();
    std::string in, out, stem = "game";
    std::vector<uint32_t> seeds, hooks;
    kv::codegen::BiosLayout layout;
    kv::codegen::GameOptions gopt;
    kv::codegen::DiscoverOptions dopt;
    dopt.scan_pointers = true;
    unsigned units = 1;
    bool have_prefix = false;
    bool list = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--scan-pointers" || a == "--no-scan-pointers") {
            dopt.scan_pointers = a == "--scan-pointers";
            continue;
        }
        if (a == "--list") {
            list = true;
            continue;
        }
        if (a == "--inline-helpers") {
            gopt.inline_helpers = layout.inline_helpers = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        uint32_t n = 0;
        if (a == "--in") in = v;
        else if (a == "--out") out = v;
        else if (a == "--stem") stem = v;
        else if (a == "--prefix") { layout.prefix = v; have_prefix = true; }
        else if (a == "--label") layout.label = v;
        else if (!parse_u32(v, n)) return usage();
        else if (a == "--units") units = n;
        else if (a == "--seed") seeds.push_back(n);
        else if (a == "--hook") hooks.push_back(n);
        else if (a == "--builtin") layout.builtin = n != 0;
        else if (a == "--kernel-rom-offset") layout.kernel_rom_offset = n;
        else if (a == "--kernel-ram-end") layout.kernel_ram_end = n;
        else if (a == "--shell-rom") layout.shell_rom_addr = n & 0x1FFFFFFFu;
        else if (a == "--shell-len") layout.shell_len = n;
        else if (a == "--event-return") layout.event_return_pc = n;
        else if (a == "--restore-escape") layout.restore_escapes.push_back(n);
        else return usage();
    }
    if (in.empty() || out.empty() || units == 0 || units > 256) return usage();

    kv::codegen::Program prog;
    std::vector<kv::codegen::OutputFile> files;
    std::vector<uint8_t> image;
    if (mode == "exe") {
        std::string msg;
        auto exe = Kelvaroth::PS1ExeParser::parse_file(in, msg);
        if (!exe) {
            std::fprintf(stderr, "kv_codegen: %s: %s\n", in.c_str(), msg.c_str());
            return 1;
        }
        image = exe->payload;
        kv::codegen::Region r;
        r.kind = kv::codegen::RegionKind::Exe;
        r.run_base = exe->header.load_address;
        r.size = uint32_t(image.size());
        r.bytes = image.data();
        prog.regions.push_back(r);
        seeds.insert(seeds.begin(), exe->header.entry_pc);
        // A hooked address must be a function entry of its own.
        seeds.insert(seeds.end(), hooks.begin(), hooks.end());
        kv::codegen::discover(prog, seeds, dopt);
        gopt.stem = stem;
        gopt.hooks = hooks;
        gopt.units = units;
        files = kv::codegen::emit_game(prog, gopt);
    } else {
        if (!have_prefix) return usage();
        std::string data, err;
        if (!platform_read_file(in, data, 1u << 20, &err)) {
            std::fprintf(stderr, "kv_codegen: %s: %s\n", in.c_str(), err.c_str());
            return 1;
        }
        image.assign(data.begin(), data.end());
        if (image.size() != 512u * 1024u) {
            std::fprintf(stderr, "kv_codegen: %s: a ROM image is 524288 bytes, not %zu\n", in.c_str(), image.size());
            return 1;
        }
        if (layout.kernel_ram_end < layout.kernel_ram_start ||
            layout.kernel_rom_offset + layout.kernel_len() > image.size() ||
            (layout.shell_len && ((layout.shell_rom_addr & 0x1FF80000u) != 0x1FC00000u ||
                                  (layout.shell_rom_addr - 0x1FC00000u) + layout.shell_len > image.size()))) {
            std::fprintf(stderr, "kv_codegen: kernel or shell window outside the ROM image\n");
            return 1;
        }
        layout.units = units;
        kv::codegen::Region rom;
        rom.kind = kv::codegen::RegionKind::Rom;
        rom.run_base = 0xBFC00000u;
        rom.size = uint32_t(image.size());
        rom.bytes = image.data();
        rom.rom_phys = 0x1FC00000u;
        prog.regions.push_back(rom);
        if (layout.kernel_len()) {
            kv::codegen::Region k;
            k.kind = kv::codegen::RegionKind::Kernel;
            k.run_base = 0x80000000u | layout.kernel_ram_start;
            k.size = layout.kernel_len();
            k.bytes = image.data() + layout.kernel_rom_offset;
            k.rom_phys = layout.kernel_src_start();
            prog.regions.push_back(k);
            prog.aliases.push_back({layout.kernel_src_start(), layout.kernel_len(), k.run_base});
        }
        if (layout.shell_len) {
            kv::codegen::Region s;
            s.kind = kv::codegen::RegionKind::Shell;
            s.run_base = 0x80000000u | layout.shell_ram_base;
            s.size = layout.shell_len;
            s.bytes = image.data() + (layout.shell_rom_addr - 0x1FC00000u);
            s.rom_phys = layout.shell_rom_addr;
            prog.regions.push_back(s);
            prog.aliases.push_back({layout.shell_rom_addr, layout.shell_len, s.run_base});
        }
        seeds.insert(seeds.begin(), 0xBFC00000u);
        kv::codegen::discover(prog, seeds, dopt);
        files = kv::codegen::emit_bios(prog, layout, image, &prog.warnings);
    }
    for (const std::string& w : prog.warnings) std::fprintf(stderr, "kv_codegen: warning: %s\n", w.c_str());
    if (list) {
        for (const kv::codegen::Function& f : prog.functions) {
            size_t n = 0;
            for (auto it = prog.code.lower_bound(f.start); it != prog.code.end() && *it < f.end; ++it) ++n;
            std::printf("%08X %08X %6zu instructions %4zu resume points\n", f.start, f.end, n, f.resume_points.size());
        }
    }
    if (!write_outputs(out, files)) return 1;
    return 0;
}
