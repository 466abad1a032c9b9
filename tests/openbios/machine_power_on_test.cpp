// The one machine power-on: what it refuses, and that a refusal leaves the machine as it was;
// the core's fatal stop with and without the program's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/debug_tap.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/ports.h"
#include "runtime/core/session_port.h"
#include "runtime/devices/machine_devices.h"
#include "runtime/mdec/mdec.h"
#include "tests/support/temp_dir.h"

namespace {

// Both refusals have to carry the file's name, since that text is all the caller gets to tell a
// missing ROM from a damaged one.
TEST(MachinePowerOn, RomFileErrorsNameTheFile) {
    TempDir dir;
    std::string rom, err;
    const std::string missing = (dir.path() / "missing.bin").string();
    EXPECT_FALSE(machine_read_rom_file(missing, rom, &err));
    EXPECT_NE(err.find("missing.bin"), std::string::npos) << err;

    // One byte under the full 524288 gives the 524287 the message must quote, so a ROM that is
    // nearly complete is still refused.
    const std::string short_file = dir.write("short.bin", std::string(PSX_BIOS_ROM_SIZE - 1, 'x')).string();
    err.clear();
    EXPECT_FALSE(machine_read_rom_file(short_file, rom, &err));
    EXPECT_NE(err.find("short.bin is 524287 bytes (expected 524288)"), std::string::npos) << err;

    const std::string good = dir.write("good.bin", std::string(PSX_BIOS_ROM_SIZE, 'x')).string();
    EXPECT_TRUE(machine_read_rom_file(good, rom, &err));
    EXPECT_EQ(rom.size(), PSX_BIOS_ROM_SIZE);
}

TEST(MachinePowerOn, ShortRomIsRefusedBeforeAnythingChanges) {
    MachinePowerOn power;
    power.devices = machine_devices();
    std::string err;
    // No ROM is set here, and power-on accepts that. It gives the test a running machine whose RAM
    // can be marked.
    ASSERT_TRUE(machine_power_on(power, &err)) << err;  // a blank ROM
    // A successful power-on clears RAM, so this byte survives the refused one below only if the
    // ROM's size is checked before the reset.
    memory_get_ram_ptr()[0x1000] = 0x5A;

    // Four bytes short: 524288 - 4 = 524284, the size looked for in the message.
    const std::string rom(PSX_BIOS_ROM_SIZE - 4, 'x');
    power.rom = reinterpret_cast<const uint8_t*>(rom.data());
    power.rom_size = rom.size();
    EXPECT_FALSE(machine_power_on(power, &err));
    EXPECT_NE(err.find("524284 bytes"), std::string::npos) << err;
    EXPECT_EQ(memory_get_ram_ptr()[0x1000], 0x5A);
}

TEST(MachinePowerOn, ResetsRamAndLoadsTheRom) {
    std::string rom(PSX_BIOS_ROM_SIZE, '\0');
    rom[0] = 0x12;
    MachinePowerOn power;
    power.devices = machine_devices();
    power.rom = reinterpret_cast<const uint8_t*>(rom.data());
    power.rom_size = rom.size();
    std::string err;
    // The first power-on provides a machine to dirty, the second must wipe the mark. Only byte 0
    // of the ROM is nonzero, which shows that the ROM was copied in and not just cleared.
    ASSERT_TRUE(machine_power_on(power, &err)) << err;
    memory_get_ram_ptr()[0x1000] = 0x5A;
    ASSERT_TRUE(machine_power_on(power, &err)) << err;
    EXPECT_EQ(memory_get_ram_ptr()[0x1000], 0);
    EXPECT_EQ(memory_get_bios_rom_ptr()[0], 0x12);
    EXPECT_EQ(power.cpu->pc, 0xBFC00000u);
}

TEST(MachinePowerOn, LeavesTheMdecIdle) {
    std::string rom(PSX_BIOS_ROM_SIZE, '\0');
    MachinePowerOn power;
    power.devices = machine_devices();
    power.rom = reinterpret_cast<const uint8_t*>(rom.data());
    power.rom_size = rom.size();
    std::string err;
    ASSERT_TRUE(machine_power_on(power, &err)) << err;
    // No parameter words follow, so the command is still open when the second power-on runs.
    // Without a reset of the MDEC there, the status read below would not be the idle one.
    mdec_write(0x1F801820, 0x30000010);  // a decode collecting its parameters
    ASSERT_TRUE(machine_power_on(power, &err)) << err;
    EXPECT_EQ(mdec_read(0x1F801824), 0x8604FFFFu);
}

TEST(MachinePowerOn, SelectsThePortsItIsGivenAndNothingForTheRest) {
    // The port callbacks are plain function pointers, so their lambdas cannot capture a local; the
    // counter has to be static, and is zeroed by hand in case the test runs more than once in a
    // process.
    static int s_polls = 0;
    s_polls = 0;
    // Value-initialising a port leaves the callbacks not assigned below null. The three ports are
    // locals handed over by address, and the empty power-on at the end takes them out of use
    // before they go out of scope.
    SessionPort session{};
    session.netplay_active = [] { return 1; };
    session.savestate_poll = [](CPUState*, uint32_t) { ++s_polls; };
    DebugTap debug{};
    debug.trace_write_check = [](uint32_t, uint32_t, uint32_t, uint32_t) {};
    OverlayPort overlays{};
    overlays.is_candidate = [](uint32_t) { return 1; };
    MachinePowerOn power;
    power.devices = machine_devices();
    power.session = &session;
    power.debug = &debug;
    power.overlays = &overlays;
    std::string err;
    ASSERT_TRUE(machine_power_on(power, &err)) << err;
    EXPECT_EQ(psx_netplay_active(), 1);
    EXPECT_EQ(overlay_loader_is_candidate(0x100000u), 1);
    // Only the debug bit is compared, because the word is a set of flags and other bits may be set
    // for other reasons.
    EXPECT_EQ(g_store_watch_armed & kStoreWatchDebug, kStoreWatchDebug);
    KV_PORT_CALL(g_session_port, savestate_poll, power.cpu, 0);
    EXPECT_EQ(s_polls, 1);

    // A default MachinePowerOn names no ports, so the earlier ones must be dropped, not kept. The
    // poll call then reaches nobody and the count stays at 1.
    ASSERT_TRUE(machine_power_on(MachinePowerOn{}, &err)) << err;
    EXPECT_EQ(psx_netplay_active(), 0);
    EXPECT_EQ(overlay_loader_is_candidate(0x100000u), 0);
    EXPECT_EQ(g_store_watch_armed & kStoreWatchDebug, 0u);
    KV_PORT_CALL(g_session_port, savestate_poll, power.cpu, 0);
    EXPECT_EQ(s_polls, 1);
}

TEST(MachinePowerOn, DiscThatDoesNotMountIsReported) {
    TempDir dir;
    // The directory is fresh and nothing is written to it, so the mount has no cue sheet to open.
    const std::string disc = (dir.path() / "nothing.cue").string();
    MachinePowerOn power;
    power.devices = machine_devices();
    power.disc = disc.c_str();
    std::string err;
    EXPECT_FALSE(machine_power_on(power, &err));
    EXPECT_NE(err.find("nothing.cue"), std::string::npos) << err;
}

}  // namespace

namespace {

// The core's own fatal stop, and the program's when one is installed (it runs first; should
// it return, the core still ends the process).
TEST(HostPortDeathTest, FatalStopEndsTheRunWithTheMessage) {
    // Clears any installed port first, so the message checked next is the core's own.
    host_port_install(nullptr);
    // EXPECT_EXIT runs the halt in a child process and matches its stderr, so the exit does not
    // end the test program.
    EXPECT_EXIT(psx_fatal_halt("bus on fire"), ::testing::ExitedWithCode(1), "FATAL: bus on fire");
    // This stop prints and returns, so exit code 1 can only come from the core carrying on after
    // it.
    static const HostPort port{[](const char* m) { std::fprintf(stderr, "program stop: %s\n", m); }, nullptr};
    host_port_install(&port);
    EXPECT_EXIT(psx_fatal_halt("bus on fire"), ::testing::ExitedWithCode(1), "program stop: bus on fire");
    host_port_install(nullptr);
}

}  // namespace
