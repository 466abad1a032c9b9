#include "host/telemetry.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "host/bios_disc.h"
#include "host/cmdline.h"
#include "host/frontend.h"
#include "host/input/osd.h"
#include "host/pacing.h"
#include "netplay/session/netplay.h"
#include "runtime/core/session_port.h"
#include "render/opengl/gl_renderer.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/spu/audio_out.h"
#include "runtime/spu/audio_taps.h"

namespace kv::host {

RuntimePerf g_runtime_perf;

namespace {

struct Snapshot {
    uint64_t time = 0, frame = 0, guest = 0, pacer = 0, capture = 0, provider = 0, insns = 0, dispatches = 0;
    uint64_t spu_samples = 0, underruns = 0, overflows = 0;
    GlUploadDiag gl{};
};
Snapshot s_bench_snap, s_last_snap;
bool s_have_last = false;

int s_fps_telemetry_enabled = -1;
uint64_t s_fps_last_time = 0, s_fps_last_frame = 0;
std::string s_fps_base_title;

double ms_of(uint64_t ticks) { return double(ticks) * 1000.0 / double(g_runtime_perf.freq); }

Snapshot take(uint64_t frame) {
    Snapshot s;
    s.time = host_perf_counter();
    s.frame = frame;
    s.guest = g_runtime_perf.guest_ticks;
    s.pacer = g_runtime_perf.pacer_ticks;
    s.capture = g_runtime_perf.capture_ticks;
    s.provider = g_runtime_perf.provider_ticks;
    s.insns = g_dirty_ram_insns_run;
    s.dispatches = g_dirty_window_dispatches;
    AudioTraceStats st{};
    audio_trace_get_stats(&st);
    s.spu_samples = st.total[0];
    double fill = 0, target = 0, corr = 0;
    int legacy = 0, rate = 0;
    uint64_t under = 0, over = 0;
    psx_audio_out_stats(&fill, &target, &under, &over, &corr, &legacy, &rate);
    s.underruns = under;
    s.overflows = over;
    gl_renderer_runtime_diag(&s.gl);
    return s;
}

void perf_init() {
    RuntimePerf& p = g_runtime_perf;
    p.initialised = true;
    p.enabled = kv::switch_on(kv::Switch::RuntimePerfDiag);
    p.freq = std::max<uint64_t>(1, host_perf_frequency());
    if (const char* v = kv::switch_text(kv::Switch::RuntimePerfDiagMs)) {
        uint32_t ms = 0;
        if (parse_perf_interval(v, &ms))
            p.interval_ms = ms;
        else
            std::fprintf(stderr, "kelvaroth: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", v);
    }
    if (const char* v = kv::switch_text(kv::Switch::BenchWindow)) {
        if (parse_bench_window(v, &p.bench_start, &p.bench_end))
            p.bench_enabled = true;
        else
            std::fprintf(stderr,
                         "kelvaroth: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > "
                         "start)\n",
                         v);
    }
    if (p.enabled) {
        std::printf("kelvaroth: runtime perf diagnostics enabled: interval=%u ms", p.interval_ms);
        if (p.bench_enabled)
            std::printf(", bench=%llu:%llu", (unsigned long long)p.bench_start, (unsigned long long)p.bench_end);
        std::printf("\n");
        std::fflush(stdout);
    }
}

void perf_frame(uint64_t frame) {
    RuntimePerf& p = g_runtime_perf;
    const uint64_t now = host_perf_counter();
    if (p.last_body_end) p.guest_ticks += now - p.last_body_end;
    if (p.bench_enabled && !p.bench_done) {
        if (frame == p.bench_start) {
            s_bench_snap = take(frame);
            p.bench_started = true;
        } else if (frame == p.bench_end && p.bench_started) {
            const Snapshot e = take(frame);
            const Snapshot& b = s_bench_snap;
            std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
                        "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
                        "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
                        "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
                        "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
                        (unsigned long long)p.bench_start, (unsigned long long)frame,
                        (unsigned long long)(frame - p.bench_start), ms_of(e.time - b.time), ms_of(e.guest - b.guest),
                        ms_of(e.pacer - b.pacer), ms_of(e.capture - b.capture), ms_of(e.provider - b.provider),
                        (unsigned long long)(e.insns - b.insns), (unsigned long long)(e.dispatches - b.dispatches),
                        0ull, 0ull, 0u, 0u, 0u, 0ull, 0u, 0u, 0, 0ull);
            std::fflush(stdout);
            p.bench_done = true;
        }
    }
    if (!p.enabled) return;
    if (!s_have_last) {
        s_last_snap = take(frame);
        s_have_last = true;
        return;
    }
    if (now - s_last_snap.time < uint64_t(p.interval_ms) * p.freq / 1000) return;
    const Snapshot s = take(frame);
    const Snapshot& l = s_last_snap;
    const double sec = double(s.time - l.time) / double(p.freq);
    double fill = 0, target = 0, corr = 0;
    int legacy = 0, rate = 0;
    uint64_t under = 0, over = 0;
    psx_audio_out_stats(&fill, &target, &under, &over, &corr, &legacy, &rate);
    auto per_s = [&](uint64_t a, uint64_t b) { return double(a - b) / sec; };
    // The OpenGL back-end times its uploads in SDL's performance counter.
    const double gl_freq = double(std::max<uint64_t>(1, SDL_GetPerformanceFrequency()));
    auto gl_ms_per_s = [&](uint64_t a, uint64_t b) { return double(a - b) * 1000.0 / gl_freq / sec; };
    const GlUploadDiag &g1 = s.gl, &g0 = l.gl;
    std::printf("kelvaroth: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
                "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
                "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
                "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native=0x%08X/+%llu shadow=+%llu "
                "div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f last=%.1f ms; "
                "capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
                per_s(s.frame, l.frame), per_s(s.spu_samples, l.spu_samples), fill,
                (unsigned long long)(s.underruns - l.underruns), (unsigned long long)(s.overflows - l.overflows), corr,
                per_s(g1.flushes, g0.flushes), per_s(g1.rects, g0.rects), per_s(g1.pixels, g0.pixels) / 1e6,
                gl_ms_per_s(g1.convert_ticks, g0.convert_ticks), gl_ms_per_s(g1.upload_ticks, g0.upload_ticks),
                gl_ms_per_s(g1.blit_ticks, g0.blit_ticks), ms_of(s.guest - l.guest) / sec, ms_of(s.pacer - l.pacer) / sec,
                ms_of(s.capture - l.capture) / sec, ms_of(s.provider - l.provider) / sec, per_s(s.insns, l.insns),
                per_s(s.dispatches, l.dispatches), 0ull, 0ull, 0u, 0ull, 0ull, 0ull, 0u, 0u, 0u, 0.0, 0.0, 0.0, 0u, 0,
                0ull);
    std::fflush(stdout);
    s_last_snap = s;
}

void fps_frame(uint64_t frame) {
    if (s_fps_telemetry_enabled < 0) s_fps_telemetry_enabled = kv::switch_on(kv::Switch::FpsTelemetry) ? 1 : 0;
    if (!s_fps_telemetry_enabled) return;
    const uint64_t now = host_perf_counter(), freq = std::max<uint64_t>(1, host_perf_frequency());
    // A new session counts its frames from 0 again: the measurement restarts.
    if (s_fps_last_time == 0 || frame < s_fps_last_frame) {
        s_fps_last_time = now;
        s_fps_last_frame = frame;
        if (s_fps_base_title.empty() && sdl_window) s_fps_base_title = SDL_GetWindowTitle(sdl_window);
        return;
    }
    if (now - s_fps_last_time < freq) return;
    const double sec = double(now - s_fps_last_time) / double(freq);
    const double game = double(frame - s_fps_last_frame) / sec, ratio = game / 59.94;
    if (sdl_window && !g_headless) {
        char title[512];
        std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", s_fps_base_title.c_str(), game, ratio);
        SDL_SetWindowTitle(sdl_window, title);
        char status[64];
        std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", game, ratio);
        host_osd_set_status(status);
    }
    PsxNetplayTiming t{};
    if (psx_netplay_active() && psx_netplay_timing_take(&t) && t.frames > 0) {
        uint32_t gaps[128];
        const uint32_t n = netplay_take_present_gaps(gaps, 128);
        std::sort(gaps, gaps + n);
        std::fprintf(stderr,
                     "[FPS] game: %.1f fps (%.2fx) | frames: %llu | guest=%.2f ms/f admit=%.2f ms/f replay=%.0f%% "
                     "present_gap_p95=%u ms max=%u ms (n=%llu)\n",
                     game, ratio, (unsigned long long)frame, double(t.guest_ms) / double(t.frames),
                     double(t.admit_ms) / double(t.frames), 100.0 * double(t.replay_ticks) / double(t.frames),
                     n ? gaps[(n - 1) * 95 / 100] : 0u, n ? gaps[n - 1] : 0u, (unsigned long long)n);
    } else {
        std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", game, ratio, (unsigned long long)frame);
    }
    std::fflush(stderr);
    s_fps_last_time = now;
    s_fps_last_frame = frame;
}

}  // namespace

bool parse_perf_interval(const char* text, uint32_t* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    *out = uint32_t(std::min<unsigned long long>(std::max<unsigned long long>(v, 250), 600000));
    return true;
}

bool parse_bench_window(const char* text, uint64_t* start, uint64_t* end) {
    if (!text) return false;
    const char* colon = std::strchr(text, ':');
    if (!colon) return false;
    auto num = [](const char* b, const char* e, uint64_t* out) {
        if (b == e) return false;
        uint64_t v = 0;
        for (const char* p = b; p < e; ++p) {
            if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) return false;
            v = v * 10 + uint64_t(*p - '0');
        }
        *out = v;
        return true;
    };
    uint64_t s = 0, e = 0;
    if (!num(text, colon, &s) || !num(colon + 1, colon + std::strlen(colon), &e) || s < 1 || e <= s) return false;
    *start = s;
    *end = e;
    return true;
}

void telemetry_frame(uint64_t frame) {
    if (!g_runtime_perf.initialised) perf_init();
    if (g_runtime_perf.enabled || g_runtime_perf.bench_enabled) perf_frame(frame);
    fps_frame(frame);
}

void telemetry_add_pacer(uint64_t ticks) {
    if (g_runtime_perf.enabled || g_runtime_perf.bench_enabled) g_runtime_perf.pacer_ticks += ticks;
}

RuntimePerfFrameScope::~RuntimePerfFrameScope() {
    if (g_runtime_perf.enabled || g_runtime_perf.bench_enabled) g_runtime_perf.last_body_end = host_perf_counter();
}

bool fps_readout_enabled() { return s_fps_telemetry_enabled > 0; }

void fps_readout_toggle() {
    if (s_fps_telemetry_enabled < 0) s_fps_telemetry_enabled = kv::switch_on(kv::Switch::FpsTelemetry) ? 1 : 0;
    s_fps_telemetry_enabled = s_fps_telemetry_enabled ? 0 : 1;
    if (!s_fps_telemetry_enabled) {
        if (sdl_window && !s_fps_base_title.empty()) SDL_SetWindowTitle(sdl_window, s_fps_base_title.c_str());
        host_osd_set_status(nullptr);
    }
    std::printf("kelvaroth: %s\n", s_fps_telemetry_enabled ? "FPS readout on" : "FPS readout off");
    s_fps_last_time = 0;
    s_fps_base_title.clear();
}

void telemetry_session_reset() {
    // The frame count starts again at 0: the cadence and the readout measure afresh.
    s_have_last = false;
    g_runtime_perf.last_body_end = 0;
    s_fps_last_time = 0;
}

void telemetry_reset_for_test() {
    g_runtime_perf = RuntimePerf{};
    s_have_last = false;
    s_fps_telemetry_enabled = -1;
    s_fps_last_time = 0;
    s_fps_base_title.clear();
}

}  // namespace kv::host
