// Present cadence, frame pacing and the host clock: whether the display's vertical sync may
// own the cadence (only when the panel runs within 2 % of the guest's rate), the deadline
// pacer that holds each frame to its period, the frame-interpolation schedule, and the
// monotonic clock and precise sleeps that other subsystems share.
#pragma once

#include <cstdint>

extern "C" {

// The clock under the pacer: a counter with its frequency, and a sleep. Tests swap in a fake
// so that pacing decisions can be checked without waiting.
struct HostClock {
    uint64_t (*counter)(void);
    uint64_t frequency;
    void (*sleep_micros)(uint32_t us);
};
// Null restores the system clock (CLOCK_MONOTONIC in nanoseconds, clock_nanosleep).
void host_clock_set(const HostClock* clock);
uint64_t host_perf_counter(void);
uint64_t host_perf_frequency(void);

uint64_t psx_host_mono_ms(void);
void psx_host_sleep_micros(uint32_t us);
void psx_host_sleep_ms(uint32_t ms);

extern double g_guest_frame_period_ms;  // the guest's own frame period
extern double g_frame_period_ms;        // what the pacer holds frames to; <= 0 disables pacing
extern double g_host_refresh_hz;        // 0 = unknown
extern int g_host_refresh_display_idx;  // -2 before the first probe
extern uint64_t g_host_refresh_last_probe_ms;
extern bool g_present_vsync_disabled;   // set by the slow-present guard
extern bool g_netplay_vsync_forced_off;

// What the cadence decisions read from the rest of the host. The frame loop points these at
// the live window and back-ends; tests point them at fakes.
struct CadenceHost {
    // Window present, its display index (negative when unknown), the refresh of a display
    // (0 when unknown), SDL milliseconds.
    int (*has_window)(void);
    int (*display_index)(void);
    double (*display_refresh_hz)(int index);
    uint64_t (*ticks_ms)(void);
    // The present mode goes to whichever back-end presents.
    void (*apply_present_mode)(int mode);
    // OpenGL interpolation owns the cadence (false without OpenGL).
    int (*interpolation_owns_cadence)(void);
    int (*netplay_active)(void);
};
void cadence_set_host(const CadenceHost* host);

// The 2 % rule: the panel rate within 2 % of the guest rate (1000 / guest period).
bool panel_matches_guest(double panel_hz, double guest_period_ms);
// The driver vsync mode the cadence allows (g_video_vsync or 0).
int present_vsync_mode(void);

void refresh_host_display_cadence(int force, int bypass_throttle);
void apply_present_cadence(void);
int psx_present_vsync_owns_cadence(void);
int present_should_wall_pace(void);

// Next deadline in counter ticks; 0 = not started.
struct FramePacer {
    uint64_t deadline;
};
extern FramePacer s_frame_pacer;
void frame_pacer_wait(FramePacer* pacer, double period_ms);
int frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap);

struct FrameInterpSchedule {
    double due;          // the next guest frame is due (= interval end)
    double next_output;
    double start;
    double end;
    double output_period;
};
void frame_interpolation_schedule_reset(FrameInterpSchedule* s);
int frame_interpolation_schedule_begin(FrameInterpSchedule* s, uint64_t now, uint64_t freq, double source_hz,
                                       double display_hz);
int frame_interpolation_schedule_next(FrameInterpSchedule* s, uint64_t now, uint64_t* out_time, float* out_t);
uint64_t frame_interpolation_schedule_end(const FrameInterpSchedule* s);

}  // extern "C"
