// kv_run_<program>: the guest runner. Each runner executable links the translation units that
// the code generator made from one guest program (and, for BIOS runs, from one ROM image),
// brings up the machine (bus, clock, devices), runs the guest and prints one JSON line with the
// final CPU state.
//
//   kv_run_<program> --exe FILE [--interp] [--cycles N | --frames N] [--dump-ram FILE]
//   kv_run_<program> --bios FILE [--dump-ram FILE]
//
// Without a BIOS the EXE is copied to RAM as the BIOS loader would, the zero-filled area is
// cleared, and the run starts at the header's pc with its gp and stack, through the game
// dispatcher. The run ends when the guest jumps to an address with no code (0 ends it cleanly)
// or when the cycle limit is reached; the limit is checked each time control comes back to
// the dispatcher. --interp forces the interpreter (PSX_FORCE_INTERP=1) and hands every
// address to the dirty-RAM dispatcher instead.
// With a BIOS (a ROM image whose translation is linked into this runner, found by size and
// CRC-32) the machine starts at the reset vector in the guest main loop and runs until the
// guest stops.
// Exit status: 0 for a clean end or the limit, 1 when the run failed, 2 for bad arguments.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/crc32.h"
#include "config/psx_exe.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/devices.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch_stubs.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/timers.h"
#include "host/host_services.h"

// The host shell's fatal-halt and run-report services, for a runner that has no host shell:
// the fatal paths have written psx_crash.txt before they get here. Weak, so that a program
// linking the host shell's own forms uses those.
extern "C" {
__attribute__((weak)) void psx_crash_trace_dump(const char*, const void*) {}
__attribute__((weak, noreturn)) void psx_fatal_halt(const char*) {
    std::fflush(nullptr);
    std::exit(1);
}
}

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kv_run_<program> --exe FILE [--interp] [--cycles N | --frames N] [--dump-ram FILE]\n"
                 "       kv_run_<program> --bios FILE [--dump-ram FILE]\n"
                 "       (--exe with --bios and --dump-vram are not available in this build)\n");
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

// The bus loads a ROM at bring-up; a run without a BIOS gets an empty one.
std::filesystem::path empty_rom_file() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::temp_directory_path(ec) /
                              ("kv_run_empty_rom_" + std::to_string(std::random_device{}()) + ".bin");
    std::string zeros(512u * 1024u, '\0');
    if (!platform_replace_file(p, zeros)) return {};
    return p;
}

const PsxBiosBackend* backend_for_file(const std::string& path) {
    std::string data, err;
    if (!platform_read_file(path, data, 1u << 20, &err)) {
        std::fprintf(stderr, "kv_run: %s: %s\n", path.c_str(), err.c_str());
        return nullptr;
    }
    const uint32_t crc = crc32_compute(data.data(), data.size());
    for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
        const PsxBiosBackend* b = psx_bios_registry[i];
        if (b && b->image && b->image->rom_size == data.size() && b->image->rom_crc32 == crc) return b;
    }
    std::fprintf(stderr, "kv_run: no translation of %s is linked into this runner\n", path.c_str());
    return nullptr;
}

// Side-loads the EXE as the BIOS would and runs it through the game dispatcher.
bool run_exe(CPUState* cpu, const Kelvaroth::PS1Executable& exe, uint8_t* ram, uint64_t cycle_limit, bool interp) {
    const Kelvaroth::PS1ExeHeader& h = exe.header;
    const uint32_t load = h.load_address & 0x1FFFFFu;
    std::memcpy(ram + load, exe.payload.data(), std::min<size_t>(exe.payload.size(), 0x200000u - load));
    if (h.bss_size) {
        const uint32_t b = h.bss_address & 0x1FFFFFu;
        std::memset(ram + b, 0, std::min<uint32_t>(h.bss_size, 0x200000u - b));
    }
    cpu->gpr[28] = h.initial_gp;
    if (h.stack_address) cpu->gpr[29] = cpu->gpr[30] = h.stack_address + h.stack_offset;

    uint32_t pc = h.entry_pc;
    bool ok = true;
    while (pc != 0) {
        if (cycle_limit && psx_get_cycle_count() >= cycle_limit) break;
        cpu->pc = 0;
        if (!(interp ? dirty_ram_dispatch(cpu, pc, 0) : psx_dispatch_game_compiled(cpu, pc))) {
            std::fprintf(stderr, "kv_run: no translated code at 0x%08X\n", pc);
            ok = false;
            break;
        }
        pc = cpu->pc;
    }
    cpu->pc = pc;
    if (interp) std::fprintf(stderr, "kv_run: %llu instructions interpreted\n", (unsigned long long)g_dirty_ram_insns_run);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string exe_path, bios_path, dump_ram;
    uint64_t cycle_limit = 0;
    bool interp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--interp") {
            interp = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        uint64_t n = 0;
        if (a == "--exe") exe_path = v;
        else if (a == "--bios") bios_path = v;
        else if (a == "--dump-ram") dump_ram = v;
        else if (a == "--cycles" && parse_u64(v, n)) cycle_limit = n;
        else if (a == "--frames" && parse_u64(v, n)) cycle_limit = n * vblank_cycles;
        else return usage();
    }
    if (exe_path.empty() == bios_path.empty() || (interp && exe_path.empty())) return usage();
    // Read once by the code guard on first use, so it is set before anything runs.
    if (interp) ::setenv("PSX_FORCE_INTERP", "1", 1);

    std::optional<Kelvaroth::PS1Executable> exe;
    if (!exe_path.empty()) {
        std::string msg;
        exe = Kelvaroth::PS1ExeParser::parse_file(exe_path, msg);
        if (!exe) {
            std::fprintf(stderr, "kv_run: %s: %s\n", exe_path.c_str(), msg.c_str());
            return 1;
        }
    }
    const PsxBiosBackend* backend = nullptr;
    if (!bios_path.empty() && !(backend = backend_for_file(bios_path))) return 1;

    // Machine bring-up, in the host program's order.
    const std::filesystem::path rom = backend ? std::filesystem::path(bios_path) : empty_rom_file();
    if (rom.empty()) {
        std::fprintf(stderr, "kv_run: cannot create the empty ROM file\n");
        return 1;
    }
    psx_cycles_reset_for_boot();
    memory_init(rom.string().c_str());
    if (!backend) {
        std::error_code ec;
        std::filesystem::remove(rom, ec);
    }
    CPUState* cpu = &g_psx_cpu;
    psx_cpu_state_setup(cpu);
    memory_set_sr_ptr(&cpu->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&cpu->cop0[PSX_COP0_CAUSE]);
    if (backend) psx_bios_activate(backend);
    dma_init();
    timers_init();
    interrupts_init();
    psx_event_step_conservative_env_init();
    psx_icache_reset();
    uint8_t* ram = memory_get_ram_ptr();

    bool failed = false;
    if (backend)
        psx_scheduler_run(cpu);
    else
        failed = !run_exe(cpu, *exe, ram, cycle_limit, interp);

    if (!dump_ram.empty() && !write_file(dump_ram, ram, 0x200000u)) failed = true;

    std::string json = "{\"pc\":" + std::to_string(cpu->pc) + ",\"gpr\":[";
    for (int i = 0; i < 32; ++i) json += (i ? "," : "") + std::to_string(cpu->gpr[i]);
    json += "],\"hi\":" + std::to_string(cpu->hi) + ",\"lo\":" + std::to_string(cpu->lo);
    json += ",\"cycles\":" + std::to_string(psx_get_cycle_count());
    json += ",\"ram_crc32\":" + std::to_string(crc32_compute(ram, 0x200000u)) + "}";
    std::printf("%s\n", json.c_str());
    return failed ? 1 : 0;
}
