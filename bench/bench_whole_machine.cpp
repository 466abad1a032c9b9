// The whole machine: the program's headless session boots the demo disc through the open BIOS
// and runs the demo to its end, unpaced (a headless run never waits for the host clock), with
// the software renderer, the host's per-frame work, the sound output and every device. One
// session per iteration; the rate is emulated seconds (guest cycles at 33.8688 MHz) per host
// second. Once with the demo's translation and once with its code interpreted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench/quiet_fd.h"
#include "config/game_config.h"
#include "config/switches.h"
#include "host/bios_disc.h"
#include "host/session.h"
#include "host/startup_config.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/idle_skip.h"

namespace fs = std::filesystem;

namespace {

constexpr double kGuestHz = 33868800.0;

// Standard output goes to /dev/null while a session runs: the program and the demo print.
struct QuietStdout : QuietFd {
    QuietStdout() : QuietFd(1) {}
};

CPUState s_cpu;

struct Setup {
    kv::host::StartupState st;
    std::string bios;
    fs::path disc;
    fs::path cards;  // the runs' own memory-card folder
    std::string error;
};

// The program's start-up as `kelvaroth --headless --memcard-dir <temp>` makes it, with the
// game description beside the program and default user settings.
Setup start_up() {
    Setup s;
    kv::switches_read_environment();
    g_headless = true;
    const std::string argv0 = std::string(KV_BIN_DIR) + "/kelvaroth";
    const fs::path game = fs::path(KV_BIN_DIR) / "game.toml";
    try {
        s.st.game_path = game;
        kv::host::apply_game_description(KelvarothV4::load_game_config(game), s.st);
    } catch (const std::exception& e) {
        s.error = game.string() + ": " + e.what();
        return s;
    }
    kv::host::StartupOptions opts;
    opts.headless = opts.skip_launcher = true;
    kv::host::apply_user_settings(KelvarothV4::UserSettings{}, opts, s.st);
    kv::host::apply_ownership_clamps(s.st);
    kv::host::apply_environment_overrides();
    char tmpl[] = "/tmp/kv_bench_machine_XXXXXX";
    if (!mkdtemp(tmpl)) {
        s.error = "cannot make a memory-card folder in /tmp";
        return s;
    }
    s.cards = tmpl;
    opts.has_memcard_dir = true;
    opts.memcard_dir = s.cards.string();
    if (!kv::host::apply_memcard_dir_option(opts, fs::path(KV_BIN_DIR), s.st)) {
        s.error = "cannot use the memory-card folder " + s.cards.string();
        return s;
    }
    s.bios = kv::host::choose_bios(opts, argv0.c_str());
    if (s.bios.empty()) {
        s.error = "no BIOS beside " + argv0;
        return s;
    }
    if (!kv::host::choose_disc(opts, s.st, argv0.c_str(), s.disc) || s.disc.empty()) {
        s.error = "no demo disc beside " + argv0;
        return s;
    }
    // One session first: the process-wide bring-up (sound device, front end) is not a
    // session's cost.
    QuietStdout quiet;
    if (kv::host::run_session(s.bios, s.disc, s.st, s_cpu) != 0) s.error = "the first session failed";
    return s;
}

Setup& setup() {
    static Setup s = start_up();
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            if (!setup().cards.empty()) fs::remove_all(setup().cards, ec);
        });
        return true;
    }();
    (void)cleanup;
    return s;
}


// Processor time of this thread, in seconds: under load the wall time waits for a core.
double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_WholeMachine(benchmark::State& state, bool interpreted) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    kv::switch_set(kv::Switch::ForceInterp, interpreted ? "1" : nullptr);
    code_guard_reset_switches();
    double emulated = 0.0, cpu_s = 0.0;
    uint64_t loop_skips = 0, loop_cycles = 0, poll_skips = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Every run starts from blank cards: what the last run saved changes what the demo does.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(s.cards, ec)) fs::remove_all(e.path(), ec);
        state.ResumeTiming();
        int status;
        {
            QuietStdout quiet;
            const double t0 = thread_cpu_s();
            status = kv::host::run_session(s.bios, s.disc, s.st, s_cpu);
            cpu_s += thread_cpu_s() - t0;
        }
        loop_skips += g_loop_skip_count;
        loop_cycles += g_loop_skip_cycles;
        poll_skips += g_drive_poll_skip_count;
        if (status != 0) {
            state.SkipWithError("the session failed (see standard error)");
            break;
        }
        emulated += double(psx_get_cycle_count()) / kGuestHz;
    }
    kv::switch_set(kv::Switch::ForceInterp, nullptr);
    code_guard_reset_switches();
    state.counters["emulated_s"] = emulated / double(state.iterations());
    // Emulated seconds per host second (wall time): the speed against real time.
    state.counters["x_realtime"] = benchmark::Counter(emulated, benchmark::Counter::kIsRate);
    // The same against this thread's processor time, which load does not stretch.
    if (cpu_s > 0) state.counters["x_realtime_cpu"] = emulated / cpu_s;
    // Waiting passes charged in bulk, per session.
    const double runs = double(state.iterations());
    state.counters["loop_skips"] = double(loop_skips) / runs;
    state.counters["loop_skip_share"] = emulated > 0 ? double(loop_cycles) / kGuestHz / emulated : 0.0;
    state.counters["poll_skips"] = double(poll_skips) / runs;
}
// Resident size (KiB) of this process.
long resident_kib() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Many sessions in one process, as a window runs them: what one session leaves behind shows
// as resident growth per session (the first sessions warm caches and pools, so the growth is
// measured over the later half).
void BM_SessionMemory(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const int sessions = int(state.range(0));
    long mid = 0, last = 0;
    for (auto _ : state) {
        for (int i = 0; i < sessions; ++i) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(s.cards, ec)) fs::remove_all(e.path(), ec);
            int status;
            {
                QuietStdout quiet;
                status = kv::host::run_session(s.bios, s.disc, s.st, s_cpu);
            }
            if (status != 0) {
                state.SkipWithError("the session failed (see standard error)");
                return;
            }
            if (i == sessions / 2) mid = resident_kib();
        }
        last = resident_kib();
    }
    state.counters["rss_kib"] = double(last);
    state.counters["growth_kib_per_session"] = double(last - mid) / double(sessions - sessions / 2 - 1);
}
BENCHMARK(BM_SessionMemory)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_WholeMachine, translated, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeMachine, interpreted, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
