// Shared set-up of the interpreter tests: real RAM and bus behind a fresh CPU context, a
// fresh clock with the instruction cache off, and a small MIPS assembler.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/data_shards.h"
#include "runtime/core/devices.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "tests/core/core_reset.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/temp_dir.h"

namespace interp_test {

// ---- encoders ----
constexpr uint32_t R(uint32_t fn, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFFu);
}
constexpr uint32_t Jt(uint32_t op, uint32_t target) { return (op << 26) | ((target >> 2) & 0x03FFFFFFu); }
constexpr uint32_t kNop = 0;
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return I(9, rs, rt, uint32_t(imm)); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return R(0x21, rs, rt, rd); }
constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return I(0x23, base, rt, uint32_t(off)); }
constexpr uint32_t lh(uint32_t rt, int32_t off, uint32_t base) { return I(0x21, base, rt, uint32_t(off)); }
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return I(0x2B, base, rt, uint32_t(off)); }
constexpr uint32_t lwl(uint32_t rt, int32_t off, uint32_t base) { return I(0x22, base, rt, uint32_t(off)); }
constexpr uint32_t lwr(uint32_t rt, int32_t off, uint32_t base) { return I(0x26, base, rt, uint32_t(off)); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t words) { return I(4, rs, rt, uint32_t(words)); }
constexpr uint32_t j(uint32_t target) { return Jt(2, target); }
constexpr uint32_t jal(uint32_t target) { return Jt(3, target); }
constexpr uint32_t jr(uint32_t rs) { return R(8, rs, 0, 0); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return R(9, rs, 0, rd); }
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return (0x10u << 26) | (0u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t kRfe = (0x10u << 26) | (0x10u << 21) | 0x10u;

class InterpTest : public ::testing::Test {
protected:
    void SetUp() override {
        core_test::reset_core_modules();
        memory_init(nullptr, 0);  // a blank ROM
        psx_cycles_reset_for_boot();
        g_event_step_conservative = 0;
        g_ls_replay_active = 0;
        g_ls_mode = 0;
        g_ds_recording = 0;
        interrupts_init();
        g_psx_load_delay = 1;
        g_psx_poll_proof = 0;
        g_psx_icache_active = 0;
        psx_cpu_state_setup(&cpu);
        cpu.cop0[PSX_COP0_SR] = 0;
        cpu.load_prev_dest = 32;
        psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
        dirty_ram_ld_delay_discard();
        g_unsupported_seen = 0;
        g_precise_mode = 0;
        g_psx_call_bail = 0;
        // No BIOS and no translated game: calls out of the interpreter come back at once.
        psx_bios_active = nullptr;
        psx_game_tables_install(nullptr, 0, nullptr, 0);
        // No overlay region: RAM counts as changed code only where its page is marked.
        g_overlay_region_floor = PSX_RAM_SIZE;
        std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
        settle();
    }
    void TearDown() override {
        psx_irq_set_cause_ptr(nullptr);
        dirty_ram_ld_delay_discard();
        g_overlay_region_floor = 0x98000u;
        core_test::reset_core_modules();
    }

    // Devices in sync and their next deadline far ahead.
    void settle() {
        s_devices_synced_cycle = psx_cycle_count;
        psx_next_service_cycle = psx_cycle_count + 1000000;
        s_next_watchdog = ~0ull;
    }

    static void put(uint32_t addr, std::initializer_list<uint32_t> words) {
        uint32_t a = addr & 0x1FFFFCu;
        for (uint32_t w : words) {
            std::memcpy(memory_get_ram_ptr() + a, &w, 4);
            a += 4;
        }
    }
    static uint32_t ram_word(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, memory_get_ram_ptr() + (addr & 0x1FFFFCu), 4);
        return v;
    }

    // One instruction at pc; returns its result and leaves its next pc in next_.
    int step(uint32_t pc) { return exec_one_fetched(&cpu, pc, fetch_word(pc & 0x1FFFFFFFu), &next_); }

    // Straight-line run of n instructions from pc (stops early at a block end).
    uint32_t run(uint32_t pc, int n) {
        for (int i = 0; i < n; ++i) {
            if (step(pc)) return cpu.pc;
            pc = next_;
        }
        return pc;
    }

    CPUState cpu{};
    uint32_t next_ = 0;

private:
};

}  // namespace interp_test
