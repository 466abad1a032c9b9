// Runtime performance and frame-rate telemetry: the periodic "runtime cadence" line, the
// one-shot benchmark window and the once-a-second frame-rate readout, all off unless an
// environment switch (or, for the readout, its hotkey) turns them on.
#pragma once

#include <cstdint>

namespace kv::host {

struct RuntimePerf {
    bool initialised = false, enabled = false;
    uint32_t interval_ms = 5000;
    uint64_t freq = 1;
    uint64_t last_body_end = 0;
    uint64_t guest_ticks = 0, pacer_ticks = 0, capture_ticks = 0, provider_ticks = 0;
    bool bench_enabled = false, bench_started = false, bench_done = false;
    uint64_t bench_start = 0, bench_end = 0;
};
extern RuntimePerf g_runtime_perf;

// Reads a switch's value: interval clamped to 250 ... 600000, false for text that is not a
// complete decimal number.
bool parse_perf_interval(const char* text, uint32_t* out);
// "start:end" with start >= 1 and end > start.
bool parse_bench_window(const char* text, uint64_t* start, uint64_t* end);

// Frame-body step 2: the report and the readout.
void telemetry_frame(uint64_t frame);
// Pacer time for the report (ticks).
void telemetry_add_pacer(uint64_t ticks);
// Stamps the end of a frame body however the body is left.
struct RuntimePerfFrameScope {
    ~RuntimePerfFrameScope();
};

// The "DisplayPerf" hotkey.
void fps_readout_toggle();
bool fps_readout_enabled();
// At every session start: the frame count restarts, so do the measurements.
void telemetry_session_reset();
// Forget the switches (tests).
void telemetry_reset_for_test();

}  // namespace kv::host
