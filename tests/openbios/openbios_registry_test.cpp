// The registry with both images linked: the open image is the built-in one, the stand-in
// (built from the same sources with the built-in flag clear) is a BIOS the user may select,
// and each ROM file is recognised by its own length and CRC-32 only.
#include <gtest/gtest.h>

#include <string>

#include "config/crc32.h"
#include "platform/platform.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"

extern "C" {
extern const PsxBiosBackend OpenBIOS_psx_bios_backend;
extern const PsxBiosBackend SCPH1001_psx_bios_backend;
}

namespace {

std::string read_rom(const std::string& path) {
    std::string data, err;
    EXPECT_TRUE(platform_read_file(path, data, 4u << 20, &err)) << path << ": " << err;
    return data;
}

// The registered backend whose image has the file's length and CRC-32, as BIOS selection
// identifies a file.
const PsxBiosBackend* by_length_and_crc(const std::string& rom) {
    const uint32_t crc = crc32_compute(rom.data(), rom.size());
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) {
        const PsxBiosBackend* b = psx_bios_registry_at(i);
        if (b && b->image && b->image->rom_size == rom.size() && b->image->rom_crc32 == crc) return b;
    }
    return nullptr;
}

TEST(OpenBiosRegistry, BuiltInAndSelectableImages) {
    ASSERT_EQ(psx_bios_registry_count(), 2u);
    EXPECT_EQ(psx_bios_registry_at(0), &OpenBIOS_psx_bios_backend);
    EXPECT_EQ(psx_bios_registry_at(1), &SCPH1001_psx_bios_backend);
    EXPECT_EQ(psx_bios_bundled(), &OpenBIOS_psx_bios_backend);
    EXPECT_EQ(psx_bios_has_selectable(), 1);
    EXPECT_EQ(psx_bios_find("SCPH-1001"), &SCPH1001_psx_bios_backend);
    EXPECT_EQ(psx_bios_find("OPENBIOS"), &OpenBIOS_psx_bios_backend);
    EXPECT_EQ(psx_bios_find("openbios"), nullptr);
    EXPECT_EQ(SCPH1001_psx_bios_backend.image->builtin, 0u);
}

TEST(OpenBiosRegistry, EachRomFileIsRecognisedByItsOwnImage) {
    struct Case { std::string path; const PsxBiosBackend* want; };
    const Case cases[] = {
        {std::string(KV_BINARY_DIR) + "/bin/bios/openbios.bin", &OpenBIOS_psx_bios_backend},
        {OB_STANDIN_ROM, &SCPH1001_psx_bios_backend},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string rom = read_rom(c.path);
        EXPECT_EQ(by_length_and_crc(rom), c.want);
        std::string corrupt = rom;
        corrupt[corrupt.size() / 2] ^= 0x40;
        EXPECT_EQ(by_length_and_crc(corrupt), nullptr);
        EXPECT_EQ(by_length_and_crc(rom + std::string(4, '\0')), nullptr);
    }
}

}  // namespace
