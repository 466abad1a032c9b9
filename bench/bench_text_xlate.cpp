// The text translation's dispatch hook, which runs for every dispatched guest call: its cost
// with nothing loaded, with tables loaded and argument registers that hold no text, with an
// untranslated text and with a translated one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bench/quiet_fd.h"
#include "mods/text_xlate/text_xlate.h"
#include "mods/text_xlate/text_xlate_state.h"
#include "runtime/core/memory.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kKnown = 0x80100000u;
constexpr uint32_t kUnknown = 0x80100100u;

void load_tables(bool with_tables) {
    kv::xlate::reset();
    std::memset(memory_get_ram_ptr(), 0, 0x200000);
    std::memcpy(memory_get_ram_ptr() + (kKnown & 0x1FFFFF), "\x83\x51\x81\x5B\x83\x80", 7);
    std::memcpy(memory_get_ram_ptr() + (kUnknown & 0x1FFFFF), "\x83\x52\x81\x5B\x83\x81", 7);
    if (!with_tables) return;
    const fs::path dir = fs::temp_directory_path() / "kv_bench_text_xlate";
    fs::create_directories(dir / "translations");
    std::ofstream(dir / "translations/t.toml") << "[[entry]]\nsrc_hex = \"8351815b8380\"\nen = \"Game\"\n";
    {
        QuietFd quiet(2);
        text_xlate_init(dir.c_str(), "en");
    }
    fs::remove_all(dir);
}

void run(benchmark::State& state, bool with_tables, uint32_t a0) {
    load_tables(with_tables);
    CPUState cpu{};
    cpu.gpr[29] = 0x801FF000u;
    for (auto _ : state) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = 0x00000010u;  // a count
        cpu.gpr[6] = 0x1F801070u;  // an I/O register address
        cpu.gpr[7] = 0x80180000u;  // zeroed RAM
        kv::xlate::on_dispatch(&cpu, 0x80012340u);
        benchmark::DoNotOptimize(cpu.gpr[4]);
    }
    kv::xlate::reset();
}

void BM_HookNothingLoaded(benchmark::State& state) { run(state, false, kKnown); }
void BM_HookNoText(benchmark::State& state) { run(state, true, 0x00000003u); }
void BM_HookUntranslatedText(benchmark::State& state) { run(state, true, kUnknown); }
void BM_HookTranslatedText(benchmark::State& state) { run(state, true, kKnown); }

BENCHMARK(BM_HookNothingLoaded);
BENCHMARK(BM_HookNoText);
BENCHMARK(BM_HookUntranslatedText);
BENCHMARK(BM_HookTranslatedText);

}  // namespace
