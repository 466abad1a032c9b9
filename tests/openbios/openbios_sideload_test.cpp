// The loader's half of side-loading: which files it accepts and where their bytes go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/openbios/sideload.h"

namespace {

// Builds a 2048-byte header followed by the payload. The size goes into the header as a claim,
// while payload_bytes is what the file really holds, so a case can make the two disagree. The
// magic must have at least 8 readable bytes, because 8 are copied whatever its length. Payload
// bytes count up from 0x11, so a shifted copy shows.
std::string make_exe(uint32_t load, uint32_t size, size_t payload_bytes, const char* magic = "PS-X EXE") {
    std::string f(2048 + payload_bytes, '\0');
    std::memcpy(f.data(), magic, 8);
    std::memcpy(f.data() + 0x18, &load, 4);
    std::memcpy(f.data() + 0x1C, &size, 4);
    for (size_t i = 0; i < payload_bytes; ++i) f[2048 + i] = char(0x11 + i);
    return f;
}

TEST(OpenBiosSideload, RefusedFilesLeaveRamUntouched) {
    struct Case { const char* what; std::string file; };
    const Case cases[] = {
        {"too short for a header", std::string(100, 'P')},
        {"wrong magic", make_exe(0x80010000u, 2048, 2048, "CPE\x01xxxx")},
        {"payload past the end of RAM", make_exe(0x801FF800u, 4096, 4096)},
        {"load address in the scratchpad", make_exe(0x1F800000u, 16, 16)},
        {"file shorter than the payload", make_exe(0x80010000u, 4096, 2048)},
        {"payload over the header slot", make_exe(OB_SIDELOAD_HEADER - 16u, 2048, 2048)},
    };
    // All refused files share this 2 MiB of RAM, so one sweep after the loop catches a stray write
    // by any of them.
    std::vector<uint8_t> ram(0x200000u, 0xA5);
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(openbios_sideload(ram.data(), c.file, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    for (uint8_t b : ram) ASSERT_EQ(b, 0xA5);
}

TEST(OpenBiosSideload, PayloadAtItsLoadAddressAndHeaderInTheSlot) {
    std::vector<uint8_t> ram(0x200000u, 0);
    const std::string exe = make_exe(0x80176E90u, 8, 8);
    ASSERT_TRUE(openbios_sideload(ram.data(), exe));
    EXPECT_EQ(std::memcmp(ram.data() + 0x176E90u, exe.data() + 2048, 8), 0);
    EXPECT_EQ(ram[0x176E90u + 8], 0);
    // The mask turns the slot's address into an offset within the 2 MiB of RAM.
    EXPECT_EQ(std::memcmp(ram.data() + (OB_SIDELOAD_HEADER & 0x1FFFFFu), exe.data(), 2048), 0);
}

}  // namespace
