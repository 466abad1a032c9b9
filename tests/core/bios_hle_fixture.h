// Shared set-up of the BIOS high-level emulation tests: the real bus and clock, a retail-like
// image made active through a fixture backend whose synchronous call is recorded, and an
// event control block table in guest RAM.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/bios_hle.h"
#include "runtime/core/clock.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "tests/core/core_reset.h"
#include "tests/support/fakes/fake_calls.h"

namespace hle_test {

constexpr uint32_t kEventReturn = 0x80001720u;
constexpr uint32_t kShell = 0x30000u;
constexpr uint32_t kTable = 0x80010000u;

// One synchronous guest call as the fixture backend saw it.
struct HandlerCall {
    uint32_t pc, ret, ra;
    int phase;
};
inline std::vector<HandlerCall>& handler_calls() {
    static std::vector<HandlerCall> v;
    return v;
}

inline void fixture_dispatch(CPUState*, uint32_t) {}
inline void fixture_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t ret) {
    handler_calls().push_back({pc, ret, cpu->gpr[31], g_exec_phase});
    cpu->gpr[31] = 0xDEAD0000u;  // a handler is free to change ra; the call restores it
    cpu->gpr[4] = 0xDEAD0004u;
}

inline const PsxBiosImage kRetail = {0x500, 0x8500, 0x10000, kShell, kEventReturn, 0x80000, 0, 0, "", "SCPH-1001", 0};
inline const PsxBiosImage kOpen = {0x500, 0x4BA0, 0x1E4D4, kShell, 0, 0x80000, 0, 0, "", "OPENBIOS", 1};
inline const PsxBiosBackend kRetailBackend = {&kRetail, fixture_dispatch, fixture_dispatch_call, nullptr, 0};
inline const PsxBiosBackend kOpenBackend = {&kOpen, fixture_dispatch, fixture_dispatch_call, nullptr, 0};

class HleTest : public ::testing::Test {
protected:
    CPUState cpu{};

    void SetUp() override {
        core_test::reset_core_modules();
        handler_calls().clear();
        saved_active_ = psx_bios_active;
        saved_image_ = psx_bios_image;
        saved_rows_ = psx_bios_kernel_bodies;
        saved_count_ = psx_bios_kernel_body_count;
        memory_set_sr_ptr(nullptr);
        std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
        psx_cycles_reset_for_boot();
        timers_init();
        dma_init();
        interrupts_init();
        psx_cpu_state_setup(&cpu);
        cpu.cop0[12] = 0;
        psx_irq_set_cause_ptr(&cpu.cop0[13]);
        g_exec_phase = 0;
        ASSERT_EQ(psx_bios_activate(&kRetailBackend), 1);
        psx_bios_hle_configure(1, 1);
        push_earlier_calls_out_of_the_fold_window();
    }
    void TearDown() override {
        psx_bios_hle_configure(0, 0);
        psx_bios_active = saved_active_;
        psx_bios_image = saved_image_;
        psx_bios_kernel_bodies = saved_rows_;
        psx_bios_kernel_body_count = saved_count_;
        psx_irq_set_cause_ptr(nullptr);
        core_test::reset_core_modules();
    }

    // An event control block table of n blocks at kTable, described at 0x120/0x124.
    void make_table(uint32_t n) {
        cpu.write_word(0xA0000120u, kTable);
        cpu.write_word(0xA0000124u, n * PSX_EVCB_SIZE);
    }
    static uint32_t block(uint32_t i) { return kTable + i * PSX_EVCB_SIZE; }
    void set_block(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t handler) {
        cpu.write_word(block(i) + PSX_EVCB_CLASS, cls);
        cpu.write_word(block(i) + PSX_EVCB_STATUS, status);
        cpu.write_word(block(i) + PSX_EVCB_SPEC, spec);
        cpu.write_word(block(i) + PSX_EVCB_MODE, mode);
        cpu.write_word(block(i) + PSX_EVCB_HANDLER, handler);
    }
    uint32_t field(uint32_t i, uint32_t off) { return cpu.read_word(block(i) + off); }
    uint32_t status(uint32_t i) { return field(i, PSX_EVCB_STATUS); }

    // A call through a vector with function number f and arguments a0 to a3.
    int call(uint32_t vector, uint32_t f, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        cpu.gpr[9] = f;
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[6] = a2;
        cpu.gpr[7] = a3;
        cpu.gpr[31] = 0x80050000u;
        return bios_hle_dispatch(&cpu, vector);
    }

private:
    // The call ring is never cleared, and a call equal to one of the last eight entries only
    // counts as a repeat: eight calls no test makes keep earlier tests' calls out of reach.
    void push_earlier_calls_out_of_the_fold_window() {
        static uint32_t filler = 0;
        CPUState other = cpu;
        for (int i = 0; i < 8; ++i) {
            other.gpr[9] = 0xFFu;
            other.gpr[4] = ++filler;
            other.gpr[31] = 0;
            bios_hle_dispatch(&other, 0xC0);
        }
    }

    const PsxBiosBackend* saved_active_ = nullptr;
    PsxBiosImage saved_image_{};
    const PsxKernelBodyRow* saved_rows_ = nullptr;
    uint32_t saved_count_ = 0;
};

}  // namespace hle_test
