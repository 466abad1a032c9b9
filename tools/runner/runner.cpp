#include "tools/runner/runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/crc32.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/devices.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dma.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/session_port.h"
#include "runtime/core/timers.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/devices/machine_devices.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/audio_out.h"
#include "runtime/spu/spu.h"
#include "savestate/savestate_services.h"

namespace kv::run {
namespace {

// The host copy of the executable's body that the code guard compares RAM with.
std::vector<uint8_t> s_text_image;
uint64_t s_interpreted = 0;

}  // namespace

const PsxBiosBackend* backend_for_file(const std::string& path) {
    std::string data, err;
    if (!platform_read_file(path, data, 1u << 20, &err)) {
        std::fprintf(stderr, "kv_run: %s: %s\n", path.c_str(), err.c_str());
        return nullptr;
    }
    const uint32_t crc = crc32_compute(data.data(), data.size());
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) {
        const PsxBiosBackend* b = psx_bios_registry_at(i);
        if (b && b->image && b->image->rom_size == data.size() && b->image->rom_crc32 == crc) return b;
    }
    std::fprintf(stderr, "kv_run: no translation of %s is linked into this runner\n", path.c_str());
    return nullptr;
}

bool bring_up(const std::string& bios_path, const PsxBiosBackend* backend, const std::string& disc_path) {
    std::string rom, err;
    if (!bios_path.empty() && !machine_read_rom_file(bios_path, rom, &err)) {
        std::fprintf(stderr, "kv_run: %s\n", err.c_str());
        return false;
    }
    gr_register_backend(0, &SW_BACKEND);
    gr_set_backend(0);
    MachinePowerOn power;
    power.devices = machine_devices();
    power.rom = reinterpret_cast<const uint8_t*>(rom.data());
    power.rom_size = rom.size();
    power.bios = backend;
    power.disc = disc_path.c_str();
    // The save-state layer's polls, so that runs can save and load slots and rewind.
    SessionPort session{};
    session.savestate_poll = savestate_poll;
    session.rewind_poll = psx_rewind_poll;
    power.session = &session;
    if (!machine_power_on(power, &err)) {
        std::fprintf(stderr, "kv_run: %s\n", err.c_str());
        return false;
    }
    // No audio device here: the pump renders the SPU at the guest's pace and drops the frames.
    audio_out_reset_pump();
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    return true;
}

namespace {
const char* s_own_program = nullptr;  // constant-initialised: set by other units' start-up code
}  // namespace

void set_own_program(const char* image_path) { s_own_program = image_path; }

bool is_own_program(const std::string& exe_file) {
    std::string own, err;
    return s_own_program && platform_read_file(s_own_program, own, 4u << 20, &err) && own == exe_file;
}

void load_exe(CPUState* cpu, const Kelvaroth::PS1Executable& exe) {
    uint8_t* ram = memory_get_ram_ptr();
    const Kelvaroth::PS1ExeHeader& h = exe.header;
    const uint32_t load = h.load_address & 0x1FFFFFu;
    std::memcpy(ram + load, exe.payload.data(), std::min<size_t>(exe.payload.size(), 0x200000u - load));
    if (h.bss_size) {
        const uint32_t b = h.bss_address & 0x1FFFFFu;
        std::memset(ram + b, 0, std::min<uint32_t>(h.bss_size, 0x200000u - b));
    }
    cpu->gpr[28] = h.initial_gp;
    if (h.stack_address) cpu->gpr[29] = cpu->gpr[30] = h.stack_address + h.stack_offset;

    register_text(exe);
}

void register_text(const Kelvaroth::PS1Executable& exe) {
    const Kelvaroth::PS1ExeHeader& h = exe.header;
    const uint32_t lo = h.load_address & 0x1FFFFFFFu;
    const uint32_t end = (h.load_address + uint32_t(exe.payload.size())) & 0x1FFFFFFFu;
    if (end > 0x10000u) g_overlay_region_floor = end;
    if (lo > 0x10000u && lo < g_overlay_region_floor) g_text_image_lo = lo;
    s_text_image = exe.payload;
    dirty_ram_register_text_image(lo, s_text_image.data(), uint32_t(s_text_image.size()));
}

void mark_written(const Kelvaroth::PS1Executable& exe) {
    // The translation was made from other bytes than those now in RAM.
    s_text_image = exe.payload;
    for (uint8_t& b : s_text_image) b = uint8_t(~b);
    const uint32_t lo = exe.header.load_address & 0x1FFFFFu;
    dirty_ram_register_text_image(lo, s_text_image.data(), uint32_t(s_text_image.size()));
    dirty_ram_mark_executable_range(lo, uint32_t(exe.payload.size()));
}

namespace {

bool s_interp_engine = false;  // the engine of the current run_from
bool s_top_ok = true;          // the outcome of the run's top-level loop
bool s_top_pending = false;    // the main loop's first dispatch is the run itself

// Branches and jumps: the instructions after which translated code checks for interrupts.
bool is_control_transfer(uint32_t w) {
    const uint32_t op = w >> 26;
    if (op == 0) return (w & 0x3Eu) == 8u;  // JR, JALR
    return op >= 1 && op <= 7;
}

// Runs from `pc` with the chosen engine until address 0 or `stop` (when not 0). Hands back
// false when an address has no code the engine can run.
bool run_loop(CPUState* cpu, uint32_t pc, uint32_t stop) {
    while (pc != 0 && pc != stop) {
        if (!s_interp_engine) {
            cpu->pc = 0;
            // Code that has no translation or whose bytes changed since: the runtime's own
            // interpreter path for written code takes it, else it is run here one instruction
            // at a time (the vector words of a program that runs without a BIOS).
            if (psx_dispatch_game_compiled(cpu, pc) || dirty_ram_dispatch(cpu, pc, stop)) {
                psx_rfe_escape_check(cpu);
                pc = cpu->pc;
                continue;
            }
        }
        if ((pc & 0x1FE00003u) != 0) {
            std::fprintf(stderr, "kv_run: %s at 0x%08X\n", s_interp_engine ? "cannot interpret" : "no translated code", pc);
            cpu->pc = pc;
            return false;
        }
        // Interpreted, a straight run of register-only instructions at once, short of the stop
        // address (translated, each address is first offered to the translation).
        const uint32_t run = s_interp_engine ? exec_plain_run(cpu, pc, stop > pc ? (stop - pc) / 4 : 0xFFFFFFFFu) : 0;
        if (run != 0) {
            s_interpreted += run;
            pc += 4 * run;
            psx_irq_gate_shut();
            continue;
        }
        g_unsupported_seen = 0;
        cpu->pc = 0;
        uint32_t next = pc + 4;
        const uint32_t w = fetch_word(pc & 0x1FFFFFu);
        const int ended = exec_one_fetched(cpu, pc, w, &next);
        psx_irq_gate_shut();  // the instruction may have changed what a check reads
        if (g_unsupported_seen) {
            std::fprintf(stderr, "kv_run: %s at 0x%08X\n", g_unsupported_reason, g_unsupported_pc);
            cpu->pc = pc;
            return false;
        }
        ++s_interpreted;
        pc = ended ? cpu->pc : next;
        // Interrupts are taken where translated code takes them: after a branch or jump.
        if (is_control_transfer(w)) {
            psx_rfe_escape_check(cpu);
            cpu->pc = 0;
            psx_check_interrupts_at(cpu, pc);
        }
    }
    cpu->pc = pc;
    return true;
}

// Without a BIOS, exception entries (interrupts, SYSCALL) and calls the runtime makes itself
// run the program's own code with the run's engine. The handler of a SYSCALL ends when it
// returns past the SYSCALL; an interrupt's handler leaves through its RFE.
void run_nested(CPUState* cpu, uint32_t pc) {
    if (s_top_pending) {
        s_top_pending = false;
        s_top_ok = run_loop(cpu, pc, 0);
        return;
    }
    const uint32_t code = (cpu->cop0[PSX_COP0_CAUSE] >> 2) & 31u;
    const uint32_t stop = (code == 8 && !in_exception) ? cpu->cop0[PSX_COP0_EPC] + 4 : 0;
    run_loop(cpu, pc, stop);
}

void run_nested_call(CPUState* cpu, uint32_t pc, uint32_t ret) { run_loop(cpu, pc, ret); }

const PsxBiosImage k_no_bios_image{};
const PsxBiosBackend k_no_bios{&k_no_bios_image, run_nested, run_nested_call, nullptr, 0};

}  // namespace

bool run_from(CPUState* cpu, uint32_t pc, uint64_t cycle_limit, Engine engine) {
    // Interpreted, calls stay in the interpreter instead of going to translated code.
    const bool interp = engine == Engine::interp;
    const int saved_precise = g_precise_mode;
    if (interp) g_precise_mode = 1;
    s_interp_engine = interp;
    const PsxBiosBackend* saved_bios = psx_bios_active;
    if (!saved_bios) psx_bios_active = &k_no_bios;
    // The main loop is the anchor that a cycle limit ends the run at, wherever the guest is.
    s_top_ok = true;
    s_top_pending = true;
    cpu->pc = pc;
    psx_scheduler_set_stop_cycle(cycle_limit);
    psx_scheduler_run(cpu);
    s_top_pending = false;
    psx_bios_active = saved_bios;
    g_precise_mode = saved_precise;
    return s_top_ok;
}

uint64_t interpreted_steps() { return s_interpreted; }

std::string state_json(const CPUState* cpu) {
    const uint8_t* ram = memory_get_ram_ptr();
    std::string json = "{\"pc\":" + std::to_string(cpu->pc) + ",\"gpr\":[";
    for (int i = 0; i < 32; ++i) json += (i ? "," : "") + std::to_string(cpu->gpr[i]);
    json += "],\"hi\":" + std::to_string(cpu->hi) + ",\"lo\":" + std::to_string(cpu->lo);
    json += ",\"cycles\":" + std::to_string(psx_get_cycle_count());
    json += ",\"ram_crc32\":" + std::to_string(crc32_compute(ram, 0x200000u)) + "}";
    return json;
}

}  // namespace kv::run
