// Shared set-up of the bus tests: a generated 512 KiB ROM image loaded by memory_init,
// cleared RAM, a bound SR word and fresh recording fakes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io.h"
#include "runtime/core/memory.h"
#include "tests/core/core_reset.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/temp_dir.h"

namespace bus_test {

// ROM word i of the generated image: distinct, and non-zero everywhere.
inline uint32_t rom_word(uint32_t i) { return 0x9E3779B9u * (i + 1) ^ 0x5A5A0000u; }

// Fills whole words first, then sets the up to three bytes left over to 0xEE. For size 10 the
// words lie at 0 and 4, and bytes 8 and 9 get the filler.
inline std::string rom_bytes(size_t size) {
    std::string b(size, '\0');
    for (size_t off = 0; off + 4 <= size; off += 4) {
        const uint32_t w = rom_word(uint32_t(off / 4));
        std::memcpy(&b[off], &w, 4);
    }
    for (size_t off = size & ~size_t(3); off < size; ++off) b[off] = char(0xEE);
    return b;
}

// The ROM string is built once for the suite and shared, but loaded again before each test, so a
// test that loads another image does not affect the next one.
class BusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rom_ = new std::string(rom_bytes(PSX_BIOS_ROM_SIZE));
    }
    static void TearDownTestSuite() {
        delete rom_;
        rom_ = nullptr;
    }
    // Passes on the result of memory_init, so a test can check how an image of another size is
    // received.
    static int load_rom(const std::string& bytes) {
        return memory_init(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    // The module reset comes first, because what follows sets up state on top of it. The SR word
    // is bound to a member and starts at 0.
    void SetUp() override {
        core_test::reset_core_modules();
        load_rom(*rom_);
        sr_ = 0;
        memory_set_sr_ptr(&sr_);
        g_debug_last_store_pc = 0;
        g_dma_exec_depth = 0;
        g_dma_initiator_pc = 0;
    }
    void TearDown() override {
        // The bus holds a pointer into this fixture object, which is destroyed after the test, so
        // it must be unbound here.
        memory_set_sr_ptr(nullptr);
        g_debug_last_store_pc = 0;
        core_test::reset_core_modules();
    }

    // These helpers copy straight from or to the backing memory. They bypass the address decode,
    // so a test can check a bus access against what is really stored.
    static uint32_t ram_word(uint32_t off) {
        uint32_t v;
        std::memcpy(&v, memory_get_ram_ptr() + off, 4);
        return v;
    }
    static void put_ram_word(uint32_t off, uint32_t v) { std::memcpy(memory_get_ram_ptr() + off, &v, 4); }
    static uint32_t scratch_word(uint32_t off) {
        uint32_t v;
        std::memcpy(&v, memory_get_scratchpad_ptr() + off, 4);
        return v;
    }

    static const std::string& rom() { return *rom_; }

    uint32_t sr_ = 0;

private:
    static inline std::string* rom_ = nullptr;
};

}  // namespace bus_test
