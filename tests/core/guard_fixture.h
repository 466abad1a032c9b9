// Shared set-up of the code-guard tests: the real bus with a generated ROM, a small kernel
// image (window, ROM source, body rows) made active by hand, and clean guard state.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/code_guard.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/memory.h"
#include "tests/core/core_reset.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/switch_env.h"
#include "tests/support/temp_dir.h"

namespace guard_test {

// Kernel window RAM [0x500, 0x2500), copied from ROM offset 0x10000.
constexpr uint32_t kKernelLo = 0x500;
constexpr uint32_t kKernelHi = 0x2500;
constexpr uint32_t kKernelRom = 0x10000;

// Rows sorted by pc; 0x610 is a resume point inside the body of 0x600.
inline const PsxKernelBodyRow kRows[] = {
    {0x540, 0x540, 0x600},
    {0x600, 0x600, 0x700},
    {0x610, 0x600, 0x700},
    {0x800, 0x800, 0x900},
};
constexpr uint32_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

inline PsxBiosImage kernel_image(uint32_t lo = kKernelLo, uint32_t hi = kKernelHi, uint32_t rom = kKernelRom) {
    return PsxBiosImage{lo, hi, rom, 0x30000, 0, 0x80000, 0, 0, "", "GUARD", 1};
}

// ROM byte i: varied and non-zero, so a kernel copy is never accidentally equal to zeroes.
inline uint8_t rom_byte(uint32_t i) { return uint8_t(0x5Bu + i * 7u + (i >> 8)); }

using ScopedEnv = kv_test::ScopedSwitch;

class GuardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string& rom = *(rom_ = new std::string(PSX_BIOS_ROM_SIZE, '\0'));
        for (uint32_t i = 0; i < PSX_BIOS_ROM_SIZE; ++i) rom[i] = char(rom_byte(i));
        // The kernel function at RAM 0x540: addiu v0, zero, 0x11; jr ra; nop.
        const uint32_t code[] = {0x24020011u, 0x03E00008u, 0x00000000u};
        std::memcpy(&rom[kKernelRom + 0x40], code, sizeof code);
    }
    static void TearDownTestSuite() {
        delete rom_;
        rom_ = nullptr;
    }
    static void load_rom() { memory_init(reinterpret_cast<const uint8_t*>(rom_->data()), rom_->size()); }

    void SetUp() override {
        core_test::reset_core_modules();
        use_kernel(kernel_image(), kRows, kRowCount);
        load_rom();
        dirty_ram_reset_for_boot();
        psx_kernel_bless_stats(&base_);
    }
    void TearDown() override { core_test::reset_core_modules(); }

    // Makes an image and its rows active, as BIOS activation does, with the check unread.
    static void use_kernel(const PsxBiosImage& image, const PsxKernelBodyRow* rows, uint32_t count) {
        psx_bios_image = image;
        psx_bios_kernel_bodies = rows;
        psx_bios_kernel_body_count = count;
        psx_kernel_bless_reset_for_boot();
    }

    // The kernel copy as the BIOS makes it: word stores through the bus.
    static void copy_kernel_to_ram() {
        const uint8_t* rom = memory_get_bios_rom_ptr();
        for (uint32_t off = kKernelLo; off < kKernelHi; off += 4) {
            uint32_t w;
            std::memcpy(&w, rom + kKernelRom + (off - kKernelLo), 4);
            psx_write_word(0x80000000u | off, w);
        }
    }

    static uint8_t ram(uint32_t off) { return memory_get_ram_ptr()[off]; }

    // Verdict counts, and the counters since the test began (they are never cleared).
    PsxKernelBlessStats stats() const {
        PsxKernelBlessStats s{};
        psx_kernel_bless_stats(&s);
        s.native_hits -= base_.native_hits;
        s.verifies -= base_.verifies;
        s.invalidations -= base_.invalidations;
        return s;
    }

    static inline std::string* rom_ = nullptr;

private:
    PsxKernelBlessStats base_{};
};

inline bool page_set(const uint32_t* bitmap, uint32_t page) { return (bitmap[page >> 5] >> (page & 31)) & 1u; }

}  // namespace guard_test
