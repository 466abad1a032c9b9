// A quiet machine for the state layer's tests (the runner's bring-up with an empty ROM and
// every real device), a seeded pattern over every part an image carries, and a walker over
// an image's sections.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/spu/spu.h"
#include "savestate/boot_state.h"
#include "tools/runner/runner.h"

namespace savestate_test {

constexpr uint32_t kBios = 0x1234ABCDu, kEntry = 0x80010000u;

inline void bring_up() { ASSERT_TRUE(kv::run::bring_up("", nullptr)); }

// Fills RAM, scratchpad, VRAM, SPU RAM, the CPU registers, the counters, the interrupt
// controller and the instruction cache with values drawn from seed.
inline void scribble(CPUState* cpu, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    uint8_t* ram = memory_get_ram_ptr();
    for (uint32_t i = 0; i < (2u << 20); i += 4) {
        const uint32_t v = next();
        std::memcpy(ram + i, &v, 4);
    }
    uint8_t* sp = memory_get_scratchpad_ptr();
    for (int i = 0; i < 1024; ++i) sp[i] = uint8_t(next());
    std::vector<uint16_t> vram(1024 * 512);
    for (auto& p : vram) p = uint16_t(next());
    gr_vram_transfer_in(0, 0, 1024, 512, vram.data());
    uint8_t* sram = spu_get_ram_ptr();
    for (uint32_t i = 0; i < spu_get_ram_bytes(); ++i) sram[i] = uint8_t(next());
    for (int i = 1; i < 32; ++i) cpu->gpr[i] = next();
    cpu->hi = next();
    cpu->lo = next();
    cpu->pc = 0x80010000u + (next() & 0xFFF0u);
    for (int i = 0; i < 32; ++i) cpu->cop2_data[i] = 0;
    const uint16_t counters[3] = {uint16_t(next()), uint16_t(next()), uint16_t(next())};
    const uint32_t modes[3] = {0x58, 0x100, 0x200};
    const uint16_t targets[3] = {0x1000, 0x2000, 0x3000};
    const uint32_t toggles[3] = {1, 0, 1};
    const uint32_t rem[3] = {0, 0, 0};
    timers_set_snapshot(counters, modes, targets, toggles, rem);
    i_stat = next() & 0x7FF;
    i_mask = next() & 0x7FF;
    interrupts_set_cycles_since_vblank(next() % 500000);
    psx_cycle_count = 1000000 + (next() & 0xFFFFF);
    for (auto& t : g_psx_icache_tv) t = next();
    // The devices count as current at the new clock, as after a load.
    psx_cycles_resync_after_restore(cpu);
}

struct Section {
    uint32_t tag, encoding;
    uint64_t length;
    size_t offset;  // of the payload
};

inline std::vector<Section> sections(const std::vector<uint8_t>& image) {
    std::vector<Section> out;
    uint32_t count = 0;
    std::memcpy(&count, image.data() + 28, 4);
    size_t off = 36;
    for (uint32_t i = 0; i < count && off + 16 <= image.size(); ++i) {
        Section s{};
        std::memcpy(&s.tag, image.data() + off, 4);
        std::memcpy(&s.encoding, image.data() + off + 4, 4);
        std::memcpy(&s.length, image.data() + off + 8, 8);
        s.offset = off + 16;
        out.push_back(s);
        off += 16 + s.length;
    }
    return out;
}

inline std::vector<uint8_t> save_image(const CPUState* cpu, bool raw) {
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_TRUE(raw ? boot_state_save_buffer_raw(cpu, kBios, kEntry, &p, &n)
                    : boot_state_save_buffer(cpu, kBios, kEntry, &p, &n));
    std::vector<uint8_t> v(p, p + n);
    std::free(p);
    return v;
}
inline std::vector<uint8_t> save_raw(const CPUState* cpu) { return save_image(cpu, true); }
inline std::vector<uint8_t> save_packed(const CPUState* cpu) { return save_image(cpu, false); }

// A load as its callers make it: the devices then count as current at the restored clock.
inline int load(const std::vector<uint8_t>& image, CPUState* cpu) {
    const int ok = boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, cpu);
    if (ok) psx_cycles_resync_after_restore(cpu);
    return ok;
}

}  // namespace savestate_test
