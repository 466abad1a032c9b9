// Shared set-up of the data-shard tests: the machine of the idle tests, a fresh shard
// state, and a small guest routine run through the shard entry and return.
#pragma once

#include <functional>

#include "runtime/core/data_shards.h"
#include "tests/core/idle_fixture.h"

class ShardsTest : public IdleTest {
protected:
    static constexpr uint32_t kKey = 0x80070100u;
    static constexpr uint32_t kIn = 0x80050000u;
    static constexpr uint32_t kScratchIn = 0x1F800010u;
    static constexpr uint32_t kOut = 0x80060000u;
    static constexpr uint32_t kCaller = 0x80031000u;
    static constexpr uint32_t kSp = 0x801FFE00u;
    static constexpr uint32_t kBodyCycles = 500;

    void SetUp() override {
        IdleTest::SetUp();
        ds_reset();
        ds_set_enabled(1);
        cpu.gpr[29] = kSp;
        cpu.gpr[31] = kCaller;
        cpu.gpr[4] = 3;
        put_word(kIn + 12, 0x1000u);
        put_word(kOut, 0);
        psx_write_word(kScratchIn, 0x22u);
    }
    void TearDown() override {
        ds_reset();
        IdleTest::TearDown();
    }

    // The routine: out = in[a0] + scratch; v0 = out, t0 = a0 * 2, hi/lo set; 500 cycles.
    static void body(CPUState& c) {
        const uint32_t v = psx_read_word(kIn + c.gpr[4] * 4) + psx_read_word(kScratchIn);
        psx_write_word(kOut, v);
        c.gpr[2] = v;
        c.gpr[8] = c.gpr[4] * 2;
        c.hi = 0x4949u;
        c.lo = v ^ 0xFFu;
        psx_advance_cycles(kBodyCycles);
    }

    // One call through the shard entry and return; 1 when it was replayed.
    int call(const std::function<void(CPUState&)>& routine = body, uint32_t key = kKey) {
        if (psx_datashard_enter(&cpu, key)) return 1;
        routine(cpu);
        psx_datashard_ret(&cpu);
        cpu.pc = cpu.gpr[31];
        return 0;
    }

    static std::string stats() {
        char buf[1024];
        ds_stats_json(buf, sizeof buf);
        return buf;
    }
    static bool has(const std::string& text, const std::string& member) {
        return text.find(member) != std::string::npos;
    }
};
