// The demo's overlay (OVL.BIN, its mixing function at 0x801B0000) run natively from a module the
// background compiler would build, against the interpreter, in guest cycles per host second;
// and the time to compile that module (kv_codegen overlay, then gcc or tcc) per module.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_machine.h"
#include "overlays/loader/overlay_loader.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/overlay_port.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBase = 0x801B0000u;  // where the demo reads its overlay
constexpr uint32_t kRa = 0x80001234u;    // a return address nobody else uses
constexpr uint32_t kSteps = 2000;        // the demo's steps per frame in its overlay phase
constexpr uint32_t kConfigHash = 0x0BE4C400u;

struct Module {
    fs::path dir;
    std::string name;
    bool ok = false;
};

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const fs::path g_work = fs::temp_directory_path() / ("kv-bench-overlay-" + std::to_string(getpid()));
fs::path work_dir() { return g_work; }

// kv_codegen's module source and manifest for the overlay, then the compiler: what one module
// of the background compilation costs.
bool compile_module(const char* compiler, const fs::path& out, Module& m) {
    const fs::path codegen = fs::path(KV_BENCH_BIN_DIR) / "kv_codegen";
    fs::create_directories(out);
    PlatformRunResult r = platform_run_program({codegen.string(), "overlay", "--in", KV_DEMO_OVL_BIN, "--base", "0x801B0000",
                                                "--entry", "0x801B0000", "--out", out.string(), "--stem", "ovl"},
                                               120000);
    if (!r.exited || r.exit_code != 0) return false;
    const std::string cc = platform_which(compiler);
    if (cc.empty()) return false;
    const std::string so = (out / "ovl.so").string(), src = (out / "ovl.c").string();
    std::vector<std::string> args =
        std::strcmp(compiler, "gcc") == 0
            ? std::vector<std::string>{cc, "-O1", "-fPIC", "-shared", "-fvisibility=hidden", "-Wl,-Bsymbolic", "-o", so, src}
            : std::vector<std::string>{cc, "-shared", "-o", so, src};
    r = platform_run_program(args, 120000);
    if (!r.exited || r.exit_code != 0) return false;
    std::string name = read_all(out / "ovl.name");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    m.dir = out;
    m.name = name;
    m.ok = !name.empty();
    return m.ok;
}

CPUState g_cpu;
bool g_ready = false;

// The bare machine with the overlay in RAM and its gcc module in the loader's cache.
bool setup() {
    if (g_ready) return true;
    bench_boot_machine(&g_cpu, 0);
    const std::string bin = read_all(KV_DEMO_OVL_BIN);
    if (bin.empty()) return false;
    std::memcpy(memory_get_ram_ptr() + (kBase & 0x1FFFFFu), bin.data(), bin.size());
    Module m;
    if (!compile_module("gcc", work_dir() / "gcc", m)) return false;
    const fs::path root = work_dir() / "cache";
    char cache[1024];
    kv::ovl::overlay_loader_reset();
    // The loader names its folder after the root, id and hash; put the module where it looks.
    if (kv::ovl::overlay_loader_init(root.c_str(), "bench", kConfigHash) != 1) return false;
    if (!kv::ovl::overlay_cache_dir(cache, sizeof cache, "gcc")) return false;
    fs::create_directories(cache);
    fs::copy_file(m.dir / "ovl.so", fs::path(cache) / (m.name + ".dll"), fs::copy_options::overwrite_existing);
    fs::copy_file(m.dir / "ovl.ranges", fs::path(cache) / (m.name + ".ranges"), fs::copy_options::overwrite_existing);
    kv::ovl::overlay_loader_rescan();
    overlay_port_install(kv::ovl::overlay_loader_port());
    g_ready = true;
    return true;
}

void start_call(uint32_t seed) {
    g_cpu.pc = 0;
    g_cpu.gpr[4] = seed;
    g_cpu.gpr[5] = kSteps;
    g_cpu.gpr[29] = 0x801FFF00u;
    g_cpu.gpr[31] = kRa;
    g_cpu.load_prev_dest = g_cpu.load_dest = 32;
}

void BM_OverlayInterpreted(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("the overlay module could not be built");
        return;
    }
    // The dirty-RAM dispatcher would ask the loader first: native execution off.
    kv::ovl::overlay_loader_set_native_exec(0);
    uint64_t cycles = 0;
    uint32_t mix = 1;
    for (auto _ : state) {
        start_call(mix);
        const uint64_t t0 = psx_get_cycle_count();
        dirty_ram_dispatch(&g_cpu, kBase, kRa);
        cycles += psx_get_cycle_count() - t0;
        mix = g_cpu.gpr[2];
    }
    kv::ovl::overlay_loader_set_native_exec(1);
    benchmark::DoNotOptimize(mix);
    state.counters["guest_cycles_per_s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OverlayInterpreted)->Unit(benchmark::kMicrosecond);

void BM_OverlayNative(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("the overlay module could not be built");
        return;
    }
    kv::ovl::overlay_loader_set_native_exec(1);
    uint64_t cycles = 0, native_before = 0, native_after = 0;
    kv::ovl::overlay_loader_get_counters(nullptr, nullptr, nullptr, &native_before, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    uint32_t mix = 1;
    for (auto _ : state) {
        start_call(mix);
        const uint64_t t0 = psx_get_cycle_count();
        if (!kv::ovl::overlay_loader_dispatch(&g_cpu, kBase)) dirty_ram_dispatch(&g_cpu, kBase, kRa);
        cycles += psx_get_cycle_count() - t0;
        mix = g_cpu.gpr[2];
    }
    kv::ovl::overlay_loader_get_counters(nullptr, nullptr, nullptr, &native_after, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(mix);
    state.counters["guest_cycles_per_s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
    // Every call ran natively (a module that no longer matched would fall back silently).
    state.counters["native_calls"] = double(native_after - native_before);
}
BENCHMARK(BM_OverlayNative)->Unit(benchmark::kMicrosecond);

void BM_OverlayCompileModule(benchmark::State& state, const char* compiler) {
    int n = 0;
    for (auto _ : state) {
        Module m;
        if (!compile_module(compiler, work_dir() / (std::string("compile-") + compiler + std::to_string(n++)), m)) {
            state.SkipWithError("kv_codegen or the compiler failed");
            return;
        }
    }
    state.counters["modules"] = double(n);
}
BENCHMARK_CAPTURE(BM_OverlayCompileModule, gcc, "gcc")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_OverlayCompileModule, tcc, "tcc")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The temporary folder goes with the process.
struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(work_dir(), ec);
    }
} g_cleanup;

}  // namespace
