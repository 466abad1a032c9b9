// The mixer's exact output over randomised set-ups: every voice feature, noise, sweeps,
// reverb, CD input and the interrupt address placed in voice data, capture buffers or the
// reverb area, rendered in calls of uneven length with register writes between them. The
// digests were taken from the frame-by-frame mixer; any change to the samples, the state
// section, sound RAM, the event log or the dry-mix tap changes them.
#include <cstdio>

#include "config/crc32.h"
#include "runtime/spu/audio_taps.h"
#include "runtime/spu/spu_shadow.h"
#include "tests/spu/spu_fixture.h"

namespace spu_test {
namespace {

struct Rng {
    uint32_t x;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    uint32_t below(uint32_t n) { return next() % n; }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

enum IrqAt { kNoIrq, kIrqVoiceData, kIrqCapture, kIrqReverb };

struct GoldenCase {
    const char* name;
    uint32_t seed;
    int voices;        // keyed on at the start
    bool sweeps;       // voice and main volumes in sweep mode
    bool noise;        // some voices in noise mode
    bool reverb;       // reverb master enable
    bool cd;           // CD input pushed and mixed
    IrqAt irq;
    bool shadow;       // the shadow mixer's tap on
    uint32_t expect;   // digest of the whole run
};

void fill_sound_ram(Rng& rng) {
    uint8_t* ram = spu_get_ram();
    // 512 blocks of sample data at 0x1000 with every shift/filter byte and the block flags.
    for (uint32_t b = 0; b < 512; ++b) {
        uint8_t* blk = ram + 0x1000 + 16 * b;
        blk[0] = uint8_t(rng.next());
        const uint32_t f = rng.below(100);
        blk[1] = f < 80 ? 0 : f < 86 ? 4 : f < 92 ? 3 : f < 96 ? 1 : uint8_t(rng.next());
        for (int i = 2; i < 16; ++i) blk[i] = uint8_t(rng.next());
    }
    // Reverb work areas start zero but not silent after the first steps; seed some.
    for (uint32_t a = 0x40000; a < 0x80000; a += 2) {
        if (rng.chance(3)) {
            ram[a] = uint8_t(rng.next());
            ram[a + 1] = uint8_t(rng.next());
        }
    }
}

uint16_t random_volume(Rng& rng, bool sweeps) {
    if (sweeps && rng.chance(60)) return uint16_t(0x8000 | rng.below(0x8000));
    return uint16_t(rng.below(0x8000));
}

void key_some(Rng& rng, int n) {
    uint32_t mask = 0;
    for (int k = 0; k < n; ++k) mask |= 1u << rng.below(24);
    w(0x188, mask & 0xFFFF);
    w(0x18A, mask >> 16);
}

void setup(const GoldenCase& c, Rng& rng) {
    fill_sound_ram(rng);
    for (int v = 0; v < 24; ++v) {
        wv(v, 0x0, random_volume(rng, c.sweeps));
        wv(v, 0x2, random_volume(rng, c.sweeps));
        const uint32_t p = rng.below(6);
        wv(v, 0x4, p == 0 ? 0 : p == 1 ? 0x1000 : p == 2 ? 0x3FFF : p == 3 ? 0xFFFF : rng.below(0x4000));
        wv(v, 0x6, (0x1000 + 16 * rng.below(512)) / 8 + rng.below(2));
        wv(v, 0x8, rng.next() & 0xFFFF);
        wv(v, 0xA, rng.next() & 0xFFFF);
        wv(v, 0xE, (0x1000 + 16 * rng.below(512)) / 8);
    }
    w(0x180, random_volume(rng, c.sweeps));
    w(0x182, random_volume(rng, c.sweeps));
    w(0x184, rng.next() & 0xFFFF);
    w(0x186, rng.next() & 0xFFFF);
    const uint32_t bases[] = {0x0000, 0x8000, 0xC000, 0xE000, 0xFFF0};
    const uint32_t mbase = bases[rng.below(5)];
    w(0x1A2, mbase);
    for (uint32_t r = 0x1C0; r < 0x200; r += 2) w(r, rng.next() & 0xFFFF);
    w(0x198, rng.next() & 0xFFFF);
    w(0x19A, rng.next() & 0xFF);
    if (c.noise) {
        w(0x194, rng.next() & 0xFFFF);
        w(0x196, rng.next() & 0xFF);
    }
    w(0x1B0, rng.next() & 0xFFFF);
    w(0x1B2, rng.next() & 0xFFFF);
    uint16_t ctrl = uint16_t(0x8000 | (rng.below(16) << 10) | (rng.below(4) << 8));
    if (c.reverb) ctrl |= 0x80;
    if (c.cd) ctrl |= 0x5;
    switch (c.irq) {
        case kNoIrq: break;
        case kIrqVoiceData: w(0x1A4, (0x1000 + 16 * rng.below(512)) / 8 + rng.below(2)); break;
        case kIrqCapture: w(0x1A4, rng.below(0x200)); break;
        case kIrqReverb: w(0x1A4, mbase + rng.below(0x10000 - mbase)); break;
    }
    if (c.irq != kNoIrq) ctrl |= 0x40;
    w(0x1AA, ctrl);
    spu_shadow_set_enabled(c.shadow ? 1 : 0);
    key_some(rng, c.voices);
}

uint32_t run_case(const GoldenCase& c) {
    Rng rng{c.seed};
    setup(c, rng);
    uint32_t crc = 0;
    std::vector<int16_t> cd(4096 * 2);
    for (int call = 0; call < 24; ++call) {
        if (c.cd) {
            const int n = int(rng.below(3000));
            for (int k = 0; k < n * 2; ++k) cd[size_t(k)] = int16_t(rng.next());
            spu_cd_audio_push(cd.data(), n);
        }
        const uint32_t pick = rng.below(4);
        const int count = pick == 0 ? 1 + int(rng.below(8)) : pick == 1 ? 2048 : 1 + int(rng.below(2048));
        const std::vector<int16_t> out = render(count);
        crc = crc32_update(crc, out.data(), out.size() * 2);
        const std::vector<uint8_t> sec = section();
        crc = crc32_update(crc, sec.data(), sec.size());
        if (c.shadow) {
            const int n = spu_shadow_tap_count();
            crc = crc32_update(crc, spu_shadow_tap_buffer(), sizeof(SpuShadowFrame) * size_t(n));
        }
        // Between calls: acknowledge the interrupt, key voices on and off, move a pitch.
        if (c.irq != kNoIrq && rng.chance(50)) {
            const uint16_t ctrl = r(0x1AA);
            w(0x1AA, ctrl & ~0x40u);
            w(0x1AA, ctrl);
        }
        if (rng.chance(40)) key_some(rng, 1 + int(rng.below(6)));
        if (rng.chance(30)) {
            const uint32_t mask = 1u << rng.below(24);
            w(0x18C, mask & 0xFFFF);
            w(0x18E, mask >> 16);
        }
        if (rng.chance(30)) wv(int(rng.below(24)), 0x4, rng.below(0x4000));
    }
    crc = crc32_update(crc, spu_get_ram(), SPU_RAM_BYTES);
    const std::vector<SpuEvent> ev = events();
    crc = crc32_update(crc, ev.data(), ev.size() * sizeof(SpuEvent));
    // The dry mix tap as the debug server would dump it.
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (f) {
        const int64_t frames = audio_trace_write_wav(3, f, -1, 0);
        crc = crc32_update(crc, &frames, sizeof frames);
    }
    return crc;
}

using SpuRenderGolden = SpuTest;

TEST_F(SpuRenderGolden, RandomisedRunsKeepTheirDigests) {
    const GoldenCase cases[] = {
        {"one voice", 0x1234567u, 1, false, false, false, false, kNoIrq, false, 0x948d5621u},
        {"all voices plain", 0x2468ACEu, 40, false, false, false, false, kNoIrq, false, 0x5bbc44c2u},
        {"sweeps", 0x13579BDu, 30, true, false, false, false, kNoIrq, false, 0xdf0c2bccu},
        {"noise", 0x0BADF00u, 30, false, true, false, false, kNoIrq, false, 0x494e78a7u},
        {"reverb", 0x5EED001u, 30, false, false, true, false, kNoIrq, false, 0x2059d58u},
        {"reverb and CD", 0x5EED002u, 30, true, true, true, true, kNoIrq, false, 0xbd107446u},
        {"irq in voice data", 0x1A1A1A1u, 30, false, false, false, false, kIrqVoiceData, false, 0x2d4c67d3u},
        {"irq in capture", 0x2B2B2B2u, 30, false, false, false, true, kIrqCapture, false, 0x8576ce57u},
        {"irq in reverb", 0x3C3C3C3u, 30, false, false, true, false, kIrqReverb, false, 0x4aa49488u},
        {"irq everywhere", 0x4D4D4D4u, 40, true, true, true, true, kIrqVoiceData, false, 0x313352b7u},
        {"shadow tap", 0x6E6E6E6u, 30, true, true, true, true, kIrqVoiceData, true, 0xa983a2ccu},
        {"reverb off, irq in reverb", 0x7F7F7F7u, 30, false, false, false, true, kIrqReverb, false, 0x6a40b9bcu},
    };
    for (const GoldenCase& c : cases) {
        interrupts_init();
        audio_trace_init();
        spu_init();
        const uint32_t got = run_case(c);
        EXPECT_EQ(got, c.expect) << c.name << ": digest 0x" << std::hex << got;
    }
    spu_shadow_set_enabled(0);
}

}  // namespace
}  // namespace spu_test
