// Code guard and BIOS high-level emulation on their hot paths: the kernel check of a
// dispatched kernel key, stores into the kernel window, the unchanged-text range check, and
// the BIOS hook for addresses it does not take and for an emulated event call.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/core/bios_hle.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/memory.h"

namespace {

constexpr uint32_t kRows = 1299;  // as many kernel keys as the retail image has

// A kernel window 0x500 to 0x8500 whose first 0x6000 bytes are translated bodies of 16 bytes
// (the rest is kernel data). RAM and ROM both hold zeroes there, so every body verifies.
struct Kernel {
    std::vector<PsxKernelBodyRow> rows;
    Kernel() {
        for (uint32_t i = 0; i < kRows; ++i) {
            const uint32_t start = 0x500 + (i * 16) % 0x6000;
            rows.push_back({0x500 + i * 16, start, start + 16});
        }
        psx_bios_image = PsxBiosImage{0x500, 0x8500, 0x10000, 0x30000, 0x80001720u, 0x80000, 0, 0, "", "BENCH", 0};
        psx_bios_kernel_bodies = rows.data();
        psx_bios_kernel_body_count = kRows;
        psx_kernel_bless_reset_for_boot();
        psx_cpu_state_setup(&g_psx_cpu);
        g_psx_cpu.cop0[PSX_COP0_SR] = 0;
        memory_set_sr_ptr(&g_psx_cpu.cop0[PSX_COP0_SR]);
    }
    ~Kernel() {
        memory_set_sr_ptr(nullptr);
        psx_kernel_bless_reset_for_boot();
        psx_bios_kernel_bodies = nullptr;
        psx_bios_kernel_body_count = 0;
    }
};

void BM_KernelCheckVerifiedKey(benchmark::State& state) {
    Kernel k;
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_kernel_bless_dispatchable(k.rows[i].pc));
        i = (i + 97) % kRows;
    }
}
BENCHMARK(BM_KernelCheckVerifiedKey);

// Stores to kernel variables between the bodies, with every verdict set.
void BM_StoreToKernelData(benchmark::State& state) {
    Kernel k;
    for (const PsxKernelBodyRow& r : k.rows) psx_kernel_bless_dispatchable(r.pc);
    uint32_t off = 0;
    for (auto _ : state) {
        g_psx_cpu.write_word(0x80006600u + off, 0);
        off = (off + 4) & 0xFFF;
    }
}
BENCHMARK(BM_StoreToKernelData);

// One function's range on a page a store has marked: a 256-byte comparison.
void BM_TextRangeCheckMarkedPage(benchmark::State& state) {
    static std::vector<uint8_t> image(0x40000);
    dirty_ram_register_text_image(0x100000, image.data(), uint32_t(image.size()));
    g_text_image_lo = 0x100000;
    g_overlay_region_floor = 0x140000;
    text_modified_bitmap[0x100 >> 5] |= 1u << (0x100 & 31);
    const PsxGameCodeRange r{0x80100100u, 256};
    for (auto _ : state) benchmark::DoNotOptimize(dirty_ram_text_native_ok_ranges(&r, 1));
    text_ref_image = nullptr;
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
}
BENCHMARK(BM_TextRangeCheckMarkedPage);

void BM_TextRangeCheckCleanPage(benchmark::State& state) {
    static std::vector<uint8_t> image(0x40000);
    dirty_ram_register_text_image(0x100000, image.data(), uint32_t(image.size()));
    g_text_image_lo = 0x100000;
    g_overlay_region_floor = 0x140000;
    const PsxGameCodeRange r{0x80120100u, 256};
    for (auto _ : state) benchmark::DoNotOptimize(dirty_ram_text_native_ok_ranges(&r, 1));
    text_ref_image = nullptr;
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
}
BENCHMARK(BM_TextRangeCheckCleanPage);

// The common case of the hook: an address that is none of the vectors and not the shell.
void BM_HleHookOtherAddress(benchmark::State& state) {
    Kernel k;
    psx_bios_hle_configure(1, 1);
    uint32_t key = 0x1FC00000u;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bios_hle_dispatch(&g_psx_cpu, key));
        key += 4;
    }
    psx_bios_hle_configure(0, 0);
}
BENCHMARK(BM_HleHookOtherAddress);

// TestEvent emulated on a 16-block table, recorded as a repeat of the previous call.
void BM_HleTestEvent(benchmark::State& state) {
    Kernel k;
    psx_bios_hle_configure(1, 0);
    CPUState* cpu = &g_psx_cpu;
    cpu->write_word(0xA0000120u, 0x80010000u);
    cpu->write_word(0xA0000124u, 16 * PSX_EVCB_SIZE);
    cpu->write_word(0x80010000u + 3 * PSX_EVCB_SIZE + PSX_EVCB_STATUS, PSX_EVENT_ENABLED);
    for (auto _ : state) {
        cpu->gpr[9] = 0xB;
        cpu->gpr[4] = PSX_EVENT_DESCRIPTOR | 3;
        benchmark::DoNotOptimize(bios_hle_dispatch(cpu, 0xB0));
    }
    psx_bios_hle_configure(0, 0);
}
BENCHMARK(BM_HleTestEvent);

}  // namespace
