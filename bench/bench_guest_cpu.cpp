// Throughput of translated guest code: a busy guest loop run from its entry to its end through
// the game dispatcher, bus and clock. Reported as guest cycles per host second (the real
// console runs 33,868,800). Built twice: with each unit's own out-of-line helper copies (the
// generator's default) and with the helpers expanded at every instruction.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "runtime/core/clock.h"
#include "tools/runner/runner.h"

#ifndef KV_BENCH_EXE
#error "KV_BENCH_EXE must name the guest program's EXE"
#endif

// The same loop translated (interp = false) or run by the interpreter (interp = true), so one
// run gives the ratio of the two engines.
static void run_guest_loop(benchmark::State& state, bool interp) {
    static std::optional<Kelvaroth::PS1Executable> exe;
    static bool up = false;
    if (!up) {
        std::string msg;
        exe = Kelvaroth::PS1ExeParser::parse_file(KV_BENCH_EXE, msg);
        if (!exe || !kv::run::bring_up("", nullptr)) {
            state.SkipWithError("cannot bring up the guest program");
            return;
        }
        up = true;
    }
    uint64_t cycles = 0;
    for (auto _ : state) {
        const uint64_t before = psx_get_cycle_count();
        kv::run::load_exe(&g_psx_cpu, *exe);
        if (!kv::run::run_from(&g_psx_cpu, exe->header.entry_pc, 0, interp ? kv::run::Engine::interp : kv::run::Engine::translated)) {
            state.SkipWithError("the guest program did not end cleanly");
            return;
        }
        cycles += psx_get_cycle_count() - before;
    }
    state.counters["guest_cycles_per_s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
}

static void BM_TranslatedGuestLoop(benchmark::State& state) { run_guest_loop(state, false); }
static void BM_InterpretedGuestLoop(benchmark::State& state) { run_guest_loop(state, true); }
BENCHMARK(BM_TranslatedGuestLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpretedGuestLoop)->Unit(benchmark::kMillisecond);
