// Machine power-on: the one bring-up of the whole machine that the program, the runner, the
// benchmarks and the test fixtures share. Every device's reset is called here, in one order,
// so that a new device is added once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/core/cpu_state.h"
#include "runtime/core/device_ports.h"

struct DebugTap;
struct OverlayPort;
struct SessionPort;

struct MachinePowerOn {
    // The BIOS ROM image: its first 512 KiB are used; null (size 0) gives a blank ROM.
    const uint8_t* rom = nullptr;
    size_t rom_size = 0;
    // Activated after the bus is up; null leaves the active BIOS as it is.
    const PsxBiosBackend* bios = nullptr;
    // Disc image the drive powers on with; null or empty: no disc.
    const char* disc = nullptr;
    // The CPU context set to the reset vector and bound to the bus (SR, CAUSE).
    CPUState* cpu = &g_psx_cpu;
    // The services around the core, installed first; a null one is "nothing here yet" (no
    // debugger, no overlays, no mods or netplay session: every call answers that nothing
    // happened, and the game-start detection still runs).
    const DebugTap* debug = nullptr;
    const OverlayPort* overlays = nullptr;
    const SessionPort* session = nullptr;
    // The devices behind the bus, each installed before its reset; a null one is no device
    // at all (its registers read 0, it never interrupts). machine_devices()
    // (runtime/devices/machine_devices.h) names the machine's own four.
    DevicePorts devices;
};

// Resets the clock, the bus with the ROM, the CPU context and every device, and activates the
// BIOS. Settings the devices take at reset (renderer backend, SPU shadow) are set before; pads
// and memory cards after. False with `err` set when the ROM is too short (nothing is changed
// then), the BIOS refuses activation or the disc does not mount.
bool machine_power_on(const MachinePowerOn& m, std::string* err);

// Reads a BIOS ROM file for machine_power_on: false with `err` naming the file when it is
// missing, unreadable or shorter than 512 KiB.
bool machine_read_rom_file(const std::string& path, std::string& rom, std::string* err);
