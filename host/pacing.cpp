/*
 * Decides how fast frames are shown and holds them to that rate. A display probe stores the
 * panel's refresh rate and derives from it the period to pace to and the present mode; the pacer
 * then waits on a deadline that moves on one period at a time. With interpolation, a guest frame
 * opens an interval whose output times and blend fractions are handed out one by one. Time comes
 * through a replaceable clock and window facts through a table of callbacks, both held in plain
 * globals without a lock.
 */
#include "host/pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/startup_config.h"
#include "platform/platform.h"

double g_guest_frame_period_ms = 1000.0 / 59.94;
double g_frame_period_ms = 1000.0 / 59.94;
double g_host_refresh_hz = 0.0;
int g_host_refresh_display_idx = -2;
uint64_t g_host_refresh_last_probe_ms = 0;
bool g_present_vsync_disabled = false;
bool g_netplay_vsync_forced_off = false;
FramePacer s_frame_pacer = {0};

namespace {

uint64_t system_counter() { return platform_mono_ns(); }
void system_sleep_micros(uint32_t us) { platform_sleep_micros(us); }

const HostClock kSystemClock = {system_counter, 1000000000ull, system_sleep_micros};
const HostClock* s_clock = &kSystemClock;

int no_window() { return 0; }
int no_display() { return -1; }
double no_refresh(int) { return 0.0; }
uint64_t mono_ms() { return platform_mono_ms(); }
void no_mode(int) {}
int no_flag() { return 0; }
// Used until cadence_set_host supplies a table, so the callbacks can be called without a null
// test. With has_window at 0 the display probe returns before it changes any state.
const CadenceHost kNoWindow = {no_window, no_display, no_refresh, mono_ms, no_mode, no_flag, no_flag};
const CadenceHost* s_host = &kNoWindow;

}  // namespace

extern "C" {

void host_clock_set(const HostClock* clock) { s_clock = clock ? clock : &kSystemClock; }
uint64_t host_perf_counter(void) { return s_clock->counter(); }
uint64_t host_perf_frequency(void) { return s_clock->frequency; }

// Follows a swapped-in clock too; a frequency of zero falls back to the platform's clock rather
// than dividing by it. At 1,000,000,000 ticks a second, a count of 2,500,000,000 gives 2 * 1000 +
// 500 = 2500 ms.
uint64_t psx_host_mono_ms(void) {
    const uint64_t f = s_clock->frequency;
    if (f == 0) return platform_mono_ms();
    const uint64_t c = s_clock->counter();
    // Split so that the product cannot overflow for counters in nanoseconds.
    return (c / f) * 1000ull + (c % f) * 1000ull / f;
}

void psx_host_sleep_micros(uint32_t us) {
    if (us == 0) return;
    s_clock->sleep_micros(us);
}

void psx_host_sleep_ms(uint32_t ms) {
    if (ms == 0) return;
    // The cap keeps the product at 1,000,000,000 or less, within 32 bits.
    psx_host_sleep_micros(std::min<uint32_t>(ms, 1000000u) * 1000u);
}

void cadence_set_host(const CadenceHost* host) { s_host = host ? host : &kNoWindow; }

bool panel_matches_guest(double panel_hz, double guest_period_ms) {
    // Negated comparisons refuse NaN along with zero and negative values.
    if (!(panel_hz > 0.0) || !(guest_period_ms > 0.0)) return false;
    const double guest_hz = 1000.0 / guest_period_ms;
    // For a guest at 59.94 Hz the band is about 1.2 Hz either way: a 60 Hz panel matches, a 75 Hz
    // one does not.
    return std::fabs(panel_hz - guest_hz) <= 0.02 * guest_hz;
}

int present_vsync_mode(void) {
    if (g_video_vsync == 0 || g_present_vsync_disabled || !(g_frame_period_ms > 0.0) || g_frame_interpolation ||
        g_netplay_vsync_forced_off || s_host->netplay_active())
        return 0;
    // Compared with the guest's own period, not g_frame_period_ms: after a match that holds the
    // panel's period and would agree with the panel by definition.
    return panel_matches_guest(g_host_refresh_hz, g_guest_frame_period_ms) ? g_video_vsync : 0;
}

int psx_present_vsync_owns_cadence(void) { return present_vsync_mode() != 0; }

void apply_present_cadence(void) { s_host->apply_present_mode(present_vsync_mode()); }

void refresh_host_display_cadence(int force, int bypass_throttle) {
    if (!s_host->has_window()) return;
    const uint64_t now = s_host->ticks_ms();
    const int idx = s_host->display_index();
    // A change of display or a clock that ran backwards skips the one-second throttle.
    if (!bypass_throttle && idx == g_host_refresh_display_idx && g_host_refresh_last_probe_ms != 0 &&
        now >= g_host_refresh_last_probe_ms && now - g_host_refresh_last_probe_ms < 1000)
        return;
    // Zero means no probe yet, so a probe at time zero is stored as 1.
    g_host_refresh_last_probe_ms = now ? now : 1;
    double hz = idx < 0 ? 0.0 : s_host->display_refresh_hz(idx);
    if (!(hz > 0.0)) hz = 0.0;
    if (!force && idx == g_host_refresh_display_idx && std::fabs(hz - g_host_refresh_hz) <= 0.05) return;
    g_host_refresh_display_idx = idx;
    g_host_refresh_hz = hz;
    // Back to the guest's period first, so that leaving a matching panel also drops that panel's
    // period.
    g_frame_period_ms = g_guest_frame_period_ms;
    if (panel_matches_guest(hz, g_guest_frame_period_ms)) {
        g_frame_period_ms = 1000.0 / hz;
        std::printf("kelvaroth: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", hz, 1000.0 / hz);
    } else if (hz > 0.0) {
        std::printf("kelvaroth: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", hz,
                    1000.0 / g_guest_frame_period_ms);
    } else {
        std::printf("kelvaroth: host refresh unknown; keeping %.2f Hz pacing\n",
                    g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0);
    }
    // Comes last because the mode is worked out from the rate and period stored above.
    apply_present_cadence();
}

int present_should_wall_pace(void) {
    if (g_frame_interpolation && s_host->interpolation_owns_cadence()) return 0;
    return g_frame_period_ms > 0.0;
}

int frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap) {
    // Also keeps the unsigned subtraction below from wrapping.
    if (now >= deadline || frequency == 0) return 0;
    const uint64_t m = std::min(deadline - now, cap) * 1000ull / frequency;
    // With 10.7 ms left, m is 10 and the sleep 9 ms; below 2 ms the caller spins instead.
    return m < 2 ? 0 : int(m - 1);
}

void frame_pacer_wait(FramePacer* pacer, double period_ms) {
    const uint64_t freq = host_perf_frequency();
    const uint64_t period = uint64_t(period_ms / 1000.0 * double(freq));
    uint64_t now = host_perf_counter();
    if (pacer->deadline == 0) {
        pacer->deadline = now + period;
        return;
    }
    if (now >= pacer->deadline + 12 * period) {  // far behind (a pause): start over
        pacer->deadline = now + period;
        return;
    }
    if (now >= pacer->deadline) {  // a little late: made up over the following frames
        // Counted from the old deadline: with a period of 16 and a deadline of 100, arriving at
        // 105 sets 116, so the next wait is 5 shorter.
        pacer->deadline += period;
        return;
    }
    // Whole-millisecond sleeps that wake 1 ms early, then a spin for the rest.
    while (now < pacer->deadline) {
        const int ms = frame_pacing_sleep_ms(now, pacer->deadline, freq, period);
        if (ms <= 0) break;
        psx_host_sleep_ms(uint32_t(ms));
        now = host_perf_counter();
    }
    // The counter must advance by itself here; one that moves only during sleeps would never end
    // this loop.
    while (host_perf_counter() < pacer->deadline) {
    }
    pacer->deadline += period;
}

void frame_interpolation_schedule_reset(FrameInterpSchedule* s) { *s = FrameInterpSchedule{}; }

int frame_interpolation_schedule_begin(FrameInterpSchedule* s, uint64_t now, uint64_t freq, double source_hz,
                                       double display_hz) {
    const bool valid = freq != 0 && !std::isnan(source_hz) && source_hz >= 1.0 && source_hz <= 1000.0 &&
                       std::isfinite(display_hz) && display_hz <= 1000.0 && source_hz <= display_hz &&
                       double(freq) / source_hz >= 1.0 && double(freq) / display_hz >= 1.0;
    if (!valid) {
        frame_interpolation_schedule_reset(s);
        return 0;
    }
    const double S = double(freq) / source_hz, O = double(freq) / display_hz, t = double(now);
    double start;
    // Restarts at the present time when nothing is scheduled, or when the due time is over one
    // source period ahead or over four behind. Otherwise the new interval begins exactly where the
    // last one ended.
    if (s->due <= 0.0 || s->due > t + S || t > s->due + 4.0 * S) {
        start = t;
        s->next_output = t + O;
    } else {
        start = s->due;
    }
    s->start = start;
    s->end = start + S;
    s->due = start + S;
    s->output_period = O;
    // Skips missed outputs by whole display periods, which keeps their phase: with O = 10, an
    // output due at 100 and t = 135, it moves to 130.
    if (t >= s->next_output + O) s->next_output += std::floor((t - s->next_output) / O) * O;
    return 1;
}

int frame_interpolation_schedule_next(FrameInterpSchedule* s, uint64_t now, uint64_t* out_time, float* out_t) {
    // The half tick absorbs rounding, so an output meant for the interval's end still counts. An
    // interval from 100 to 120 with outputs every 10 gives 110 (fraction 0.5) and 120 (1.0), then
    // 0.
    if (!(s->output_period > 0.0) || s->next_output > s->end + 0.5) return 0;
    const double at = std::min(std::max(s->next_output, double(now)), s->end);
    s->next_output += s->output_period;
    if (out_time) *out_time = uint64_t(std::llround(at));
    double t = s->end > s->start ? (at - s->start) / (s->end - s->start) : 1.0;
    t = std::clamp(t, 0.0, 1.0);
    if (out_t) *out_t = float(t);
    return 1;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpSchedule* s) {
    return s->end > 0.0 ? uint64_t(std::llround(s->end)) : 0;
}

}  // extern "C"
