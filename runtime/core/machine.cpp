/*
 * Brings the machine to its power-on state and reads the BIOS ROM file it starts from. The ports
 * are installed first, so they are in place before the clock, memory, CPU context and devices are
 * reset. Only the ROM size test runs before anything changes; a later failure returns with the
 * earlier steps already done.
 */
#include "runtime/core/machine.h"

#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/device_ports.h"
#include "runtime/core/devices.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/session_port.h"
#include "runtime/core/timers.h"
#include "runtime/core/tty.h"
#include "runtime/gpu/gpu.h"

bool machine_power_on(const MachinePowerOn& m, std::string* err) {
    // Size 0 passes whatever the pointer is; otherwise 524287 bytes are refused and 524288
    // accepted.
    if (m.rom_size != 0 && (m.rom == nullptr || m.rom_size < PSX_BIOS_ROM_SIZE)) {
        if (err)
            *err = "the BIOS ROM is " + std::to_string(m.rom_size) + " bytes (expected " +
                   std::to_string(PSX_BIOS_ROM_SIZE) + ")";
        return false;
    }
    debug_tap_install(m.debug);
    overlay_port_install(m.overlays);
    session_port_install(m.session);
    device_ports_install(m.devices);
    psx_cycles_reset_for_boot();
    // Its result can be ignored: memory_init refuses exactly the ROMs already turned away above.
    memory_init(m.rom, m.rom_size);
    CPUState* cpu = m.cpu;
    psx_cpu_state_setup(cpu);
    // Stores look up the cache-isolation bit through this pointer, so it must name the context
    // that runs.
    memory_set_sr_ptr(&cpu->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&cpu->cop0[PSX_COP0_CAUSE]);
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;
    g_psx_dispatch_depth = 0;
    if (m.bios && !psx_bios_activate(m.bios)) {
        if (err) *err = "the BIOS refused activation";
        return false;
    }

    // The devices, in the order their registers are first touched.
    gpu_init();
    dma_init();
    g_mdec_port.power_on();
    timers_init();
    interrupts_init();
    g_sio_port.power_on();
    g_spu_port.power_on();
    const bool want_disc = m.disc && m.disc[0];
    g_cdrom_port.power_on(want_disc ? m.disc : nullptr);
    psx_event_step_conservative_env_init();
    psx_icache_reset();
    idle_skip_reset();
    tty_reset();
    // Asked only when a disc was requested, since powering on with an empty drive is no failure.
    if (want_disc && !g_cdrom_port.has_disc()) {
        if (err) *err = std::string("Disc Could Not Be Mounted: ") + m.disc;
        return false;
    }
    return true;
}

bool machine_read_rom_file(const std::string& path, std::string& rom, std::string* err) {
    // A ROM file may carry more than the 512 KiB the bus maps; a file of megabytes is no ROM.
    if (!platform_read_file(path, rom, 4u << 20, err)) return false;
    if (rom.size() < PSX_BIOS_ROM_SIZE) {
        if (err)
            *err = "the BIOS file " + path + " is " + std::to_string(rom.size()) + " bytes (expected " +
                   std::to_string(PSX_BIOS_ROM_SIZE) + ")";
        return false;
    }
    return true;
}
