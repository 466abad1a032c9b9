// The core's device ports: with none installed the bus answers as an empty one; a table the
// power-on is given is called, and its empty slots are answered by the core.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/device_ports.h"
#include "runtime/core/devices.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io.h"
#include "runtime/core/machine.h"

namespace {

// One register of each device.
constexpr uint32_t kSioStat = 0x1F801044u;
constexpr uint32_t kCdromIndex = 0x1F801800u;
constexpr uint32_t kMdecStatus = 0x1F801824u;
constexpr uint32_t kSpuCtrl = 0x1F801DAAu;
constexpr uint32_t kDeviceLines = (1u << 2) | (1u << 7) | (1u << 9);  // CD-ROM, SIO, SPU

struct Seen {
    int sio_power_ons = 0;
    std::string disc;
    uint32_t spu_writes = 0;
};
Seen s_seen;

TEST(DevicePorts, NoDeviceIsAnEmptyBus) {
    std::string err;
    ASSERT_TRUE(machine_power_on(MachinePowerOn{}, &err)) << err;
    for (uint32_t addr : {kSioStat, kCdromIndex, kMdecStatus, kSpuCtrl}) {
        mmio_write32(addr, 0xFFFFFFFFu);
        EXPECT_EQ(mmio_read32(addr), 0u) << std::hex << addr;
    }
    psx_devices_step(1u << 20);
    EXPECT_EQ(i_stat & kDeviceLines, 0u);

    // A disc asked for where no drive is: the disc does not mount.
    MachinePowerOn with_disc;
    with_disc.disc = "game.cue";
    EXPECT_FALSE(machine_power_on(with_disc, &err));
    EXPECT_NE(err.find("game.cue"), std::string::npos) << err;
}

TEST(DevicePorts, GivenTablesAreCalledAndTheirEmptySlotsAnsweredByTheCore) {
    s_seen = {};
    SioPort sio{};
    sio.power_on = [] { ++s_seen.sio_power_ons; };
    sio.read = [](uint32_t addr) { return addr ^ 0xABCD0000u; };
    SpuPort spu{};
    spu.write = [](uint32_t, uint32_t) { ++s_seen.spu_writes; };
    CdromPort cdrom{};
    cdrom.power_on = [](const char* path) { s_seen.disc = path ? path : "(none)"; };
    cdrom.has_disc = [] { return int32_t(1); };
    MachinePowerOn power;
    power.devices = {&sio, &spu, &cdrom, nullptr};
    power.disc = "game.cue";
    std::string err;
    ASSERT_TRUE(machine_power_on(power, &err)) << err;
    EXPECT_EQ(s_seen.sio_power_ons, 1);
    EXPECT_EQ(s_seen.disc, "game.cue");
    EXPECT_EQ(mmio_read32(kSioStat), kSioStat ^ 0xABCD0000u);
    mmio_write32(kSpuCtrl, 0x8000u);
    EXPECT_EQ(s_seen.spu_writes, 1u);
    // Slots the tables leave empty, and the MDEC that was not given.
    mmio_write32(kSioStat, 1u);
    EXPECT_EQ(mmio_read32(kSpuCtrl), 0u);
    EXPECT_EQ(mmio_read32(kCdromIndex), 0u);
    EXPECT_EQ(mmio_read32(kMdecStatus), 0u);
    EXPECT_EQ(g_sio_port.cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(g_cdrom_port.setloc_lba(), -1);

    // The next power-on without them takes them out.
    ASSERT_TRUE(machine_power_on(MachinePowerOn{}, &err)) << err;
    EXPECT_EQ(mmio_read32(kSioStat), 0u);
    mmio_write32(kSpuCtrl, 0x8000u);
    EXPECT_EQ(s_seen.spu_writes, 1u);
    EXPECT_EQ(s_seen.sio_power_ons, 1);
}

}  // namespace
