// A powered-on SPU driven through its registers, with helpers to place ADPCM blocks in
// sound RAM and render frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "runtime/spu/spu.h"
#include "tests/support/fakes/fake_calls.h"

namespace spu_test {

constexpr uint32_t kSpu = 0x1F801C00;

inline void w(uint32_t off, uint32_t v) { spu_write(kSpu + off, v); }
inline uint16_t r(uint32_t off) { return uint16_t(spu_read(kSpu + off)); }
inline void wv(int voice, uint32_t reg, uint32_t v) { w(uint32_t(voice) * 16 + reg, v); }

// One 16-byte block: shift/filter byte, flags, and 28 nibbles (low nibble first).
inline void put_block(uint32_t addr, uint8_t shift_filter, uint8_t flags, const std::vector<int>& nibbles) {
    uint8_t* ram = spu_get_ram();
    ram[addr] = shift_filter;
    ram[addr + 1] = flags;
    for (int i = 0; i < 28; ++i) {
        const int n = i < int(nibbles.size()) ? nibbles[size_t(i)] & 0xF : 0;
        uint8_t& b = ram[addr + 2 + i / 2];
        b = uint8_t((i & 1) ? (b & 0x0F) | (n << 4) : (b & 0xF0) | n);
    }
}

// A block whose 28 samples all decode (shift 0, filter 0) to value << 12.
inline void put_flat_block(uint32_t addr, int value, uint8_t flags) {
    put_block(addr, 0x00, flags, std::vector<int>(28, value));
}

inline std::vector<int16_t> render(int frames) {
    std::vector<int16_t> out(size_t(frames) * 2);
    spu_render(out.data(), frames);
    return out;
}

inline std::vector<SpuEvent> events() {
    std::vector<SpuEvent> ev(static_cast<size_t>(spu_event_total()));
    ev.resize(spu_event_get(ev.data(), uint32_t(ev.size())));
    return ev;
}

inline std::vector<uint8_t> section() {
    std::vector<uint8_t> b(SPU_SNAPSHOT_BYTES);
    spu_snapshot_write(b.data());
    return b;
}

inline SpuVoiceState voice_state(int v) {
    SpuVoiceState s;
    spu_get_voice_state(uint32_t(v), &s);
    return s;
}

class SpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv_test::fake::reset();
        kv_test::fake::set_logging(false);
        interrupts_init();
        psx_cycle_count = 0;
        spu_port_install(spu_port());  // the core's DMA and sample event reach the SPU through it
        spu_init();
    }
    // SPU on, main volume full, no reverb writes.
    static void power_on(uint16_t ctrl = 0x8000) {
        w(0x180, 0x3FFF);
        w(0x182, 0x3FFF);
        w(0x1AA, ctrl);
    }
    // A voice at full volume with an instant attack that holds (sustain increasing, rate 127).
    static void plain_voice(int v, uint32_t start_addr, uint16_t pitch = 0x1000) {
        wv(v, 0x0, 0x3FFF);
        wv(v, 0x2, 0x3FFF);
        wv(v, 0x4, pitch);
        wv(v, 0x6, start_addr / 8);
        wv(v, 0x8, 0x000F);  // attack linear rate 0, sustain level 15
        wv(v, 0xA, 0x1FC0);  // sustain increasing, rate 127 (never moves)
    }
};

}  // namespace spu_test
