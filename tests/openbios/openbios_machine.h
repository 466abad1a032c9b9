// Machine bring-up shared by the open BIOS tests that boot more than one image or setting: the
// program's bring-up from the reset vector, the self-test program side-loaded as the shell
// would load it, the guest main loop until the guest stops, and what the run left behind.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "guest/openbios/sideload.h"
#include "platform/platform.h"
#include "runtime/core/bios_hle.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/devices.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/timers.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/devices/machine_devices.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"

namespace openbios_test {

inline const std::string kOpenRom = std::string(KV_BINARY_DIR) + "/bin/bios/openbios.bin";
constexpr uint32_t kResults = 0x1F0000u;

inline std::string read_file(const std::string& path) {
    std::string data, err;
    if (!platform_read_file(path, data, 4u << 20, &err)) return {};
    return data;
}

// Address of a symbol of the open BIOS (its nm listing), 0 when absent.
inline uint32_t symbol(const std::string& name) {
    std::istringstream syms(read_file(OB_SYMBOLS));
    for (std::string line; std::getline(syms, line);) {
        std::istringstream f(line);
        std::string addr, type, n;
        if (f >> addr >> type >> n && n == name) return uint32_t(std::stoull(addr, nullptr, 16));
    }
    return 0;
}

struct BiosRun {
    bool ok = false;
    std::string why;
    std::string ram;
    uint64_t cycles = 0;
    uint32_t gpr[32] = {};
    uint32_t hi = 0, lo = 0;

    uint32_t word(uint32_t addr) const {
        uint32_t v = 0;
        std::memcpy(&v, ram.data() + (addr & 0x1FFFFCu), 4);
        return v;
    }
    uint32_t result(int i) const { return word(kResults + 4u * uint32_t(i)); }
};

// Tells the code guard about the side-loaded program as the host does once it has loaded an
// executable: its text window and a pristine copy of it (kept for the guard to compare with).
inline void register_text(const std::string& exe_file) {
    static std::string image;
    uint32_t load = 0;
    std::memcpy(&load, exe_file.data() + 0x18, 4);
    image.assign(exe_file, 2048, std::string::npos);
    const uint32_t lo = load & 0x1FFFFFFFu, end = lo + uint32_t(image.size());
    if (end > 0x10000u) g_overlay_region_floor = end;
    if (lo > 0x10000u && lo < g_overlay_region_floor) g_text_image_lo = lo;
    dirty_ram_register_text_image(lo, reinterpret_cast<uint8_t*>(image.data()), uint32_t(image.size()));
}

// Boots `rom_path` on `backend`, side-loads `exe_file` (none when empty: the BIOS boots the
// disc image `disc` through the drive) and runs until the guest stops; `before_run` sets up
// devices once they are on. The BIOS
// high-level emulation is configured after activation (which turns it off) as the host shell
// does before the guest starts. Without `text` the program's code is not registered, so that
// the changed-code rule of PSX_FORCE_INTERP sends it to the interpreter.
inline BiosRun boot(const std::string& rom_path, const PsxBiosBackend* backend, const std::string& exe_file,
                    int hle_kernel_calls = 0, bool text = true, const char* disc = nullptr,
                    const std::function<void()>& before_run = {}) {
    BiosRun r;
    std::string rom;
    if (!machine_read_rom_file(rom_path, rom, &r.why)) return r;
    MachinePowerOn power;
    power.devices = machine_devices();
    power.rom = reinterpret_cast<const uint8_t*>(rom.data());
    power.rom_size = rom.size();
    power.bios = backend;
    power.disc = disc;
    if (!machine_power_on(power, &r.why)) return r;
    CPUState* cpu = power.cpu;
    psx_bios_hle_configure(hle_kernel_calls, 0);
    if (!exe_file.empty() && !openbios_sideload(memory_get_ram_ptr(), exe_file, &r.why)) return r;
    if (before_run) before_run();
    if (text && !exe_file.empty()) {
        register_text(exe_file);
    } else {
        // A registration cannot be withdrawn: put a one-word image at the end of RAM instead,
        // clear of the program, and the default region bounds.
        static uint8_t nothing[4] = {};
        g_text_image_lo = 0x10000u;
        g_overlay_region_floor = 0x98000u;
        dirty_ram_register_text_image(0x1FFFFCu, nothing, sizeof nothing);
    }
    psx_scheduler_run(cpu);
    r.ram.assign(reinterpret_cast<const char*>(memory_get_ram_ptr()), 0x200000u);
    r.cycles = psx_get_cycle_count();
    std::memcpy(r.gpr, cpu->gpr, sizeof r.gpr);
    r.hi = cpu->hi;
    r.lo = cpu->lo;
    r.ok = true;
    return r;
}

}  // namespace openbios_test
