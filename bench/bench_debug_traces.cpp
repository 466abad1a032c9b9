// The cost of the debugger's taps on the hot paths: a dispatch, a guest RAM store and an event
// of the device ring, with the taps empty (the debugger off), installed, and with the traces
// armed.
#include <benchmark/benchmark.h>

#include <cstring>

#include "debug/traces/debug_hooks.h"
#include "debug/traces/fntrace.h"
#include "debug/traces/parity_trace.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/memory.h"

namespace {

enum Mode { kOff, kInstalled, kArmed };

struct Machine {
    explicit Machine(int mode) {
        psx_cpu_state_setup(&g_psx_cpu);
        g_psx_cpu.cop0[PSX_COP0_SR] = 0;
        memory_set_sr_ptr(&g_psx_cpu.cop0[PSX_COP0_SR]);
        debug_tap_install(mode == kOff ? nullptr : kv::debug::traces_tap());
        fntrace_arm_clear();
        const uint32_t watch[1] = {0x80001000u};
        parity_trace_config(0, 0, 136, 0, watch, 1);
        parity_trace_arm(mode == kArmed);
        device_trace_arm(mode == kArmed);
        if (mode == kArmed) {
            fntrace_arm(0xFFFFFFFFu);
            // The ring's pages are taken on first touch; time the steady state, not the faults.
            fntrace_record(&g_psx_cpu, 0x80010000u);
            std::memset(g_fntrace_ring, 0, sizeof(FnTraceEntry) * kFnTraceRingSize);
        }
    }
    ~Machine() {
        parity_trace_arm(0);
        device_trace_arm(0);
        fntrace_arm_clear();
        debug_tap_install(nullptr);
        memory_set_sr_ptr(nullptr);
    }
};

void mode_label(benchmark::State& state) {
    static const char* const kNames[] = {"debugger off", "taps installed", "traces armed"};
    state.SetLabel(kNames[state.range(0)]);
}

// One dispatch through the function-trace hook, the stack moving within its 64 KiB block.
void BM_DispatchHook(benchmark::State& state) {
    Machine m(int(state.range(0)));
    CPUState* cpu = &g_psx_cpu;
    uint32_t target = 0x80010000u;
    for (auto _ : state) {
        cpu->gpr[29] = 0x801FFF00u - (target & 0xFF);
        fntrace_record(cpu, target);
        target = 0x80010000u | ((target + 4) & 0xFFFF);
    }
    mode_label(state);
}
BENCHMARK(BM_DispatchHook)->Arg(kOff)->Arg(kInstalled)->Arg(kArmed);

// A word store to RAM walking 4 KiB (the parity trace watches one word of it when armed).
void BM_RamStoreWord(benchmark::State& state) {
    Machine m(int(state.range(0)));
    CPUState* cpu = &g_psx_cpu;
    uint32_t addr = 0x80001000u;
    uint32_t v = 0;
    for (auto _ : state) {
        cpu->write_word(addr, v++);
        addr = 0x80001000u | ((addr + 4) & 0xFFF);
    }
    benchmark::ClobberMemory();
    mode_label(state);
}
BENCHMARK(BM_RamStoreWord)->Arg(kOff)->Arg(kInstalled)->Arg(kArmed);

// One event of the device ring and one interrupt request note, as DMA and the interrupt
// controller make them.
void BM_DeviceEvent(benchmark::State& state) {
    Machine m(int(state.range(0)));
    uint32_t v = 0;
    for (auto _ : state) {
        event_ring_record_aux(5, 2, v);
        device_trace_note(2, v++);
    }
    mode_label(state);
}
BENCHMARK(BM_DeviceEvent)->Arg(kOff)->Arg(kInstalled)->Arg(kArmed);

}  // namespace
