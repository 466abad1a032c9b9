// The shared yardstick: one mixed integer workload (loops, loads and stores of every width,
// multiplies, leaf and recursive calls) built from one source as a bare-metal program, run
// translated and interpreted, and as a Linux program, run by qemu-mipsel (a dynamic
// translator with no cycle accounting). All three run in one process so their ratios come
// from one run. The checksums must agree, or the figures are refused.
//
// Times are processor times (this thread for our engines; the awaited child for qemu, its
// start-up, measured with 0 rounds, taken off), so other load on the machine moves them less
// than wall time. At the end a summary prints the best run of each engine and the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "guest/tests/bench_mixed_work.h"
#include "platform/process.h"
#include "runtime/core/clock.h"
#include "runtime/core/memory.h"
#include "tools/runner/runner.h"

#ifndef KV_MIXED_EXE
#error "KV_MIXED_EXE must name the bare-metal program's EXE"
#endif
#ifndef KV_MIXED_LINUX
#error "KV_MIXED_LINUX must name the Linux program"
#endif
#ifndef KV_QEMU_MIPSEL
#define KV_QEMU_MIPSEL ""
#endif

namespace {

constexpr uint32_t kResultAddr = 0x801F0000u;
constexpr unsigned kQemuScale = 8;

struct Best {
    double ms = 0;  // best processor time of one run
    uint64_t cycles = 0;
};
Best s_translated, s_interpreted, s_qemu;
uint32_t s_checksum = 0;
bool s_have_checksum = false;

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void note(Best& b, double ms, uint64_t cycles) {
    if (b.ms == 0 || ms < b.ms) b = Best{ms, cycles};
}

void run_engine(benchmark::State& state, kv::run::Engine engine, Best& best) {
    static std::optional<Kelvaroth::PS1Executable> exe;
    static bool up = false;
    if (!up) {
        std::string msg;
        exe = Kelvaroth::PS1ExeParser::parse_file(KV_MIXED_EXE, msg);
        if (!exe || !kv::run::bring_up("", nullptr)) {
            state.SkipWithError("cannot bring up the bare-metal program");
            return;
        }
        up = true;
    }
    uint64_t cycles = 0;
    for (auto _ : state) {
        const uint64_t before = psx_get_cycle_count();
        kv::run::load_exe(&g_psx_cpu, *exe);
        const double t0 = thread_cpu_ms();
        const bool ok = kv::run::run_from(&g_psx_cpu, exe->header.entry_pc, 0, engine);
        const double ms = thread_cpu_ms() - t0;
        if (!ok) {
            state.SkipWithError("the bare-metal program did not end cleanly");
            return;
        }
        const uint64_t run_cycles = psx_get_cycle_count() - before;
        cycles += run_cycles;
        const uint32_t sum = psx_read_word_raw(kResultAddr);
        if (s_have_checksum && sum != s_checksum) {
            state.SkipWithError("the engines disagree on the checksum");
            return;
        }
        s_checksum = sum;
        s_have_checksum = true;
        note(best, ms, run_cycles);
    }
    state.counters["guest_cycles_per_s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
}

void BM_MixedTranslated(benchmark::State& state) { run_engine(state, kv::run::Engine::translated, s_translated); }
void BM_MixedInterpreted(benchmark::State& state) { run_engine(state, kv::run::Engine::interp, s_interpreted); }

// One qemu run's child processor time in ms, or a negative value when it failed.
double qemu_run_ms(const std::string& rounds, const std::string& expect) {
    const uint64_t before = platform_children_cpu_ns();
    std::vector<std::string> argv{KV_QEMU_MIPSEL, KV_MIXED_LINUX, rounds};
    // Without an expected checksum the program writes its own, to /dev/null.
    argv.push_back(expect.empty() ? "-" : expect);
    const PlatformRunResult r = platform_run_program(argv, 120000);
    if (!r.started || !r.exited || r.exit_code != 0) return -1;
    return double(platform_children_cpu_ns() - before) / 1e6;
}

void BM_MixedQemu(benchmark::State& state) {
    if (std::string(KV_QEMU_MIPSEL).empty()) {
        state.SkipWithError("qemu-mipsel was not found at configure time");
        return;
    }
    if (!s_have_checksum) {
        state.SkipWithError("run a bare-metal engine first: its checksum is the one qemu must match");
        return;
    }
    char expect[16];
    std::snprintf(expect, sizeof expect, "%08x", s_checksum);
    double startup = 1e30;
    for (int i = 0; i < 3; ++i) {
        const double ms = qemu_run_ms("0", "811c9dc5");
        if (ms < 0) {
            state.SkipWithError("qemu-mipsel could not run the Linux program");
            return;
        }
        startup = std::min(startup, ms);
    }
    if (qemu_run_ms(std::to_string(KV_MIXED_ROUNDS), expect) < 0) {
        state.SkipWithError("qemu-mipsel's run failed or its checksum differs from ours");
        return;
    }
    // qemu runs kQemuScale times the rounds, so that its start-up is a small part of what is
    // measured; the time is scaled back to one run of the bare-metal program.
    for (auto _ : state) {
        const double ms = qemu_run_ms(std::to_string(KV_MIXED_ROUNDS * kQemuScale), "");
        if (ms < 0) {
            state.SkipWithError("qemu-mipsel's run failed");
            return;
        }
        const double one = std::max(ms - startup, 0.001) / kQemuScale;
        state.SetIterationTime(one / 1e3);
        note(s_qemu, one, 0);
    }
    state.counters["startup_ms"] = startup;
}

}  // namespace

BENCHMARK(BM_MixedTranslated)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MixedInterpreted)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MixedQemu)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nbest processor time per run (checksum %08x):\n", s_checksum);
    auto line = [](const char* name, const Best& b) {
        if (b.ms <= 0) return;
        std::printf("  %-12s %9.1f ms", name, b.ms);
        if (b.cycles) std::printf("  %6.1fx real time", double(b.cycles) / 33868800.0 / (b.ms / 1e3));
        if (s_qemu.ms > 0) std::printf("  %6.2fx qemu-mipsel", b.ms / s_qemu.ms);
        std::printf("\n");
    };
    line("translated", s_translated);
    line("interpreted", s_interpreted);
    line("qemu-mipsel", s_qemu);
    return 0;
}
