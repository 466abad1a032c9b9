// kv_run_<program>: the guest runner. Each runner executable links the translation units that
// the code generator made from one guest program (and, for BIOS runs, from one ROM image),
// brings up the machine (bus, clock, devices), runs the guest and prints one JSON line with the
// final CPU state.
//
//   kv_run_<program> --exe FILE [--interp | --written] [--cycles N | --frames N] [--dump-ram FILE]
//                    [--dump-vram FILE] [--dump-frame FILE]
//   kv_run_<program> --bios FILE [--exe FILE [--written]] [--disc IMAGE] [--cycles N | --frames N]
//                    [--dump-ram FILE] [--dump-vram FILE] [--dump-frame FILE]
//
// Without a BIOS the EXE is copied to RAM as the BIOS loader would, the zero-filled area is
// cleared, and the run starts at the header's pc with its gp and stack, through the game
// dispatcher. The run ends when the guest jumps to an address with no code (0 ends it cleanly)
// or at the first interrupt check at or past the cycle limit (translated code checks at its
// branches, jumps, calls and returns, so the limit also ends a loop that never leaves its
// function); "pc" then says where the guest would go on and "cycles" how many cycles ran.
// --interp runs the same program in the interpreter alone, for comparison with the translated
// run (PSX_FORCE_INTERP=1 is set for the runtime as well); --written runs it as code written to
// RAM at run time, through the runtime's interpreter path for such code.
// With a BIOS (a ROM image whose translation is linked into this runner, found by size and
// CRC-32) the machine starts at the reset vector in the guest main loop and runs until the
// guest stops or the limit is reached; an EXE given with it is side-loaded for the open BIOS
// to start after its shell, as if the shell had read it from a disc; with --written its
// translation is disowned as above, so the runtime interprets it under the translated BIOS.
// An EXE other than the runner's own program (the one whose translation it links) has no
// translation here: it runs as code written at run time, as with --written, and the runner says
// so on standard error.
// --disc mounts a disc image (.cue, .bin, .iso, .chd) in the drive at power-on.
// What the guest prints on the debug terminal (the BIOS's printf, puts, putchar) appears on
// standard output a line at a time, before the final JSON line.
// --dump-vram writes the 1024 x 512 16-bit VRAM (little-endian) as the run left it;
// --dump-frame writes the last displayed frame (the display area as scanned out) as a PNG.
// Exit status: 0 for a clean end or the limit, 1 when the run failed, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/switches.h"
#include "guest/openbios/sideload.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/tty.h"
#include "runtime/gpu/gpu.h"
#include "tools/gpuwords/frame_png.h"
#include "tools/runner/runner.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kv_run_<program> --exe FILE [--interp | --written] [--cycles N | --frames N] [--dump-ram FILE]"
                 " [--dump-vram FILE] [--dump-frame FILE]\n"
                 "       kv_run_<program> --bios FILE [--exe FILE [--written]] [--disc IMAGE] [--cycles N | --frames N]"
                 " [--dump-ram FILE] [--dump-vram FILE] [--dump-frame FILE]\n"
                 "An EXE that is not this runner's own program runs as code written at run time (--written"
                 " forces that for its own one too).\n");
    return 2;
}

bool parse_u64(const char* s, uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(s, &end, 0);
    return *s && !*end;
}

bool write_file(const std::string& path, const void* data, size_t len) {
    std::string err;
    if (platform_replace_file(path, std::string_view(static_cast<const char*>(data), len), &err)) return true;
    std::fprintf(stderr, "kv_run: cannot write %s: %s\n", path.c_str(), err.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string exe_path, bios_path, disc_path, dump_ram, dump_vram, dump_frame;
    uint64_t cycle_limit = 0;
    bool interp = false, written = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--interp") {
            interp = true;
            continue;
        }
        if (a == "--written") {
            written = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        uint64_t n = 0;
        if (a == "--exe") exe_path = v;
        else if (a == "--bios") bios_path = v;
        else if (a == "--disc") disc_path = v;
        else if (a == "--dump-ram") dump_ram = v;
        else if (a == "--dump-vram") dump_vram = v;
        else if (a == "--dump-frame") dump_frame = v;
        else if (a == "--cycles" && parse_u64(v, n)) cycle_limit = n;
        else if (a == "--frames" && parse_u64(v, n)) cycle_limit = n * vblank_cycles;
        else return usage();
    }
    if ((exe_path.empty() && bios_path.empty()) || (interp && written) ||
        ((interp || written) && exe_path.empty()) || (interp && !bios_path.empty()) ||
        (!disc_path.empty() && bios_path.empty()))
        return usage();
    // Read once by the code guard on first use, so it is set before anything runs.
    if (interp) kv::switch_set(kv::Switch::ForceInterp, "1");

    std::optional<Kelvaroth::PS1Executable> exe;
    std::string exe_file;
    if (!exe_path.empty()) {
        std::string msg;
        if (!platform_read_file(exe_path, exe_file, 4u << 20, &msg)) {
            std::fprintf(stderr, "kv_run: %s: %s\n", exe_path.c_str(), msg.c_str());
            return 1;
        }
        exe = Kelvaroth::PS1ExeParser::parse_buffer(std::vector<uint8_t>(exe_file.begin(), exe_file.end()), msg);
        if (!exe) {
            std::fprintf(stderr, "kv_run: %s: %s\n", exe_path.c_str(), msg.c_str());
            return 1;
        }
        if (!written && !kv::run::is_own_program(exe_file)) {
            std::fprintf(stderr,
                         "kv_run: %s is not this runner's own program: it runs as code written at run time\n",
                         exe_path.c_str());
            written = true;
        }
    }
    const PsxBiosBackend* backend = nullptr;
    if (!bios_path.empty() && !(backend = kv::run::backend_for_file(bios_path))) return 1;
    if (!kv::run::bring_up(bios_path, backend, disc_path)) return 1;

    CPUState* cpu = &g_psx_cpu;
    bool failed = false;
    if (backend) {
        if (exe) {
            std::string why;
            if (!openbios_sideload(memory_get_ram_ptr(), exe_file, &why)) {
                std::fprintf(stderr, "kv_run: %s: %s\n", exe_path.c_str(), why.c_str());
                return 1;
            }
            if (written)
                kv::run::mark_written(*exe);
            else
                kv::run::register_text(*exe);
        }
        psx_scheduler_set_stop_cycle(cycle_limit);
        psx_scheduler_run(cpu);
    } else {
        kv::run::load_exe(cpu, *exe);
        if (written) kv::run::mark_written(*exe);
        const kv::run::Engine engine =
            interp ? kv::run::Engine::interp : written ? kv::run::Engine::written : kv::run::Engine::translated;
        failed = !kv::run::run_from(cpu, exe->header.entry_pc, cycle_limit, engine);
        if (interp)
            std::fprintf(stderr, "kv_run: %llu interpreter steps\n",
                         static_cast<unsigned long long>(kv::run::interpreted_steps()));
    }
    // Also under a BIOS, where PSX_FORCE_INTERP sends the loaded program down that path.
    if (written || g_dirty_ram_insns_run)
        std::fprintf(stderr, "kv_run: %llu instructions through the path for written code\n",
                     static_cast<unsigned long long>(g_dirty_ram_insns_run));

    if (!dump_ram.empty() && !write_file(dump_ram, memory_get_ram_ptr(), 0x200000u)) failed = true;
    if (!dump_vram.empty()) {
        std::vector<uint8_t> image(GPU_VRAM_BYTES);
        gpu_vram_section_write(image.data());
        if (!write_file(dump_vram, image.data(), image.size())) failed = true;
    }
    if (!dump_frame.empty()) {
        std::string why;
        if (!kv::gpuwords::write_display_png(dump_frame, &why)) {
            std::fprintf(stderr, "kv_run: %s: %s\n", dump_frame.c_str(), why.c_str());
            failed = true;
        }
    }
    tty_flush();
    std::printf("%s\n", kv::run::state_json(cpu).c_str());
    return failed ? 1 : 0;
}
