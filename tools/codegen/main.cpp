// kv_codegen: the stand-in code generator. Reads a PS-X EXE or a 512 KiB ROM image and writes
// the translation units the runtime links.
//
//   kv_codegen exe  --in FILE.exe --out DIR [--stem NAME] [--units N] [--seed ADDR]... [--hook ADDR]...
//                   [--inline-helpers] [--list] [--no-scan-pointers]
//   kv_codegen overlay (--in FILE.bin | --words FILE.txt) --base ADDR --out DIR [--entry ADDR]... [--pair ID]
//                   [--stem NAME]
//   kv_codegen overlay-compile --captures FILE --game-toml FILE --out-dir DIR --compiler gcc|tcc [--tcc PATH]
//                   [--cps] [--cc-timeout-ms N]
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
// overlay: a loadable module of captured code (raw bytes, or hexadecimal words separated by
// blanks with "#" comments) that runs at --base; writes <stem>.c, its manifest <stem>.ranges
// and <stem>.name holding the cache name without ".dll" (the stem defaults to that name).
//
// overlay-compile: every capture window above the first 64 KiB with dispatch entries becomes a
// module in the cache folder of the game description's id and configuration hash; prints
// "PSX_SHARD_PUBLISHED <path>" per module and a closing "PSX_SHARD_RESULT ok=.. failed=.. skipped=..".
//
// Files written: <stem>_decls.h, <stem>_00.cpp .. <stem>_NN.cpp (exactly --units of them) and
// <stem>_tables.cpp; a file is rewritten only when its text changed.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/psx_exe.h"
#include "platform/platform.h"
#include "tools/codegen/emit.h"
#include "tools/codegen/overlay_compile.h"
#include "tools/codegen/overlay_emit.h"
#include "tools/codegen/program.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kv_codegen exe  --in FILE.exe --out DIR [--stem NAME] [--units N] [--seed ADDR]... [--hook ADDR]...\n"
                 "                       [--inline-helpers] [--list] [--no-scan-pointers]\n"
                 "       kv_codegen bios --in FILE.rom --out DIR --prefix NAME --label TEXT [--builtin 0|1]\n"
                 "                       [--kernel-rom-offset OFF --kernel-ram-end ADDR] [--shell-rom ADDR --shell-len N]\n"
                 "                       [--event-return ADDR] [--units N] [--seed ADDR]... [--scan-pointers] [--inline-helpers] [--list]\n"
                 "                       [--restore-escape ADDR]...\n"
                 "       kv_codegen overlay (--in FILE.bin | --words FILE.txt) --base ADDR --out DIR [--entry ADDR]...\n"
                 "                       [--pair ID] [--stem NAME]\n");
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

// Hexadecimal words separated by blanks; "#" starts a comment that runs to the line end.
bool read_words(const std::string& text, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j == i || j - i > 8) return false;
        const uint32_t w = uint32_t(std::strtoul(text.substr(i, j - i).c_str(), nullptr, 16));
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(w >> (8 * k)));
        i = j;
    }
    return true;
}

int run_overlay(int argc, char** argv) {
    kv::codegen::OverlayModuleSpec spec;
    std::string in, words, out, stem;
    bool have_base = false;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        uint32_t n = 0;
        if (a == "--in") in = v;
        else if (a == "--words") words = v;
        else if (a == "--out") out = v;
        else if (a == "--stem") stem = v;
        else if (a == "--pair") {
            char* end = nullptr;
            spec.pair_id = std::strtoull(v.c_str(), &end, 0);
            if (v.empty() || *end) return usage();
            spec.has_pair = true;
        } else if (!parse_u32(v, n)) return usage();
        else if (a == "--base") { spec.base = n; have_base = true; }
        else if (a == "--entry") spec.entries.push_back(n);
        else return usage();
    }
    if (argc % 2 != 0 || in.empty() == words.empty() || out.empty() || !have_base) return usage();
    std::string data, err;
    const std::string& src = in.empty() ? words : in;
    if (!platform_read_file(src, data, 2u << 20, &err)) {
        std::fprintf(stderr, "kv_codegen: %s: %s\n", src.c_str(), err.c_str());
        return 1;
    }
    if (!in.empty()) spec.bytes.assign(data.begin(), data.end());
    else if (!read_words(data, spec.bytes)) {
        std::fprintf(stderr, "kv_codegen: %s: not a list of hexadecimal words\n", src.c_str());
        return 1;
    }
    kv::codegen::OverlayModule mod;
    if (!kv::codegen::emit_overlay_module(spec, mod, &err)) {
        std::fprintf(stderr, "kv_codegen: %s: %s\n", src.c_str(), err.c_str());
        return 1;
    }
    if (stem.empty()) stem = mod.file_stem;
    return write_outputs(out, {{stem + ".c", mod.c_text}, {stem + ".ranges", mod.ranges_text}, {stem + ".name", mod.file_stem + "\n"}})
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "overlay") return run_overlay(argc, argv);
    if (mode == "overlay-compile") return kv::codegen::run_overlay_compile(argc, argv);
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
