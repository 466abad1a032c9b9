// The debug server's per-frame recorder (frame history, display ring, fingerprints) and the
// small facilities its commands drive: input overrides, the cycle watch and the dirty break.
// Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

constexpr uint32_t kFrameHistorySize = 36000;
constexpr uint32_t kDisplayRingSize = 64;
constexpr uint32_t kDisplayRingMaxW = 640, kDisplayRingMaxH = 256;
constexpr uint32_t kFingerprintRingSize = 32768;
constexpr uint32_t kInputRouteMax = 4096;
constexpr uint32_t kCycWatchRingSize = 1024;
constexpr uint32_t kSnapshotSlots = 4;
constexpr uint64_t kFingerprintSeed = 0x14650FB0739D0383ull;

struct FrameHistoryRecord {
    uint32_t frame;
    int32_t verify;  // -1: not verified
    int32_t diff_count;
    uint32_t gpr[32];
    uint32_t hi, lo, sr, cause, epc;
    uint32_t istat, imask;
    uint16_t disp_x, disp_y, disp_w, disp_h;
    uint8_t disp_off;
    uint16_t pad, sio_stat, sio_ctrl;
    uint32_t dispatch_count;
    uint64_t total_dispatches;
    uint8_t zero_block[32];
    char last_func[32];
    uint32_t snap_addr[kSnapshotSlots];
    uint8_t snap[kSnapshotSlots][128];
    uint8_t tail[128];
};

struct DisplayRingEntry {
    uint32_t frame;
    uint16_t width, height;
    uint8_t depth24;
    uint8_t valid;
    uint16_t* pixels;  // width x height, row-major
    uint16_t* vram;    // 1024 x 512
};

struct FrameFingerprint {
    uint32_t frame;
    uint64_t wr_hash, pc_hash, write_count, mmio_hash, mmio_count, sp_hash, sp_count;
    uint64_t cycle;
};

struct InputRouteStep {
    uint32_t frames;
    uint16_t buttons;
};

struct CycWatchHit {
    uint32_t index, addr;
    uint64_t cycles;
};

extern "C" {

// Frame history: allocated by the server's start-up (frame_history_alloc); null until then.
extern FrameHistoryRecord* s_frame_history;
extern uint64_t s_history_count;
extern uint32_t s_snapshot_addrs[kSnapshotSlots];
extern uint32_t s_snapshot_active[kSnapshotSlots];
void frame_history_alloc(void);
const FrameHistoryRecord* frame_history_get(uint64_t frame);

extern DisplayRingEntry s_disp_ring[kDisplayRingSize];
extern FrameFingerprint s_fp_ring[kFingerprintRingSize];
extern uint32_t s_fp_head;
extern uint64_t s_fp_total;
extern uint64_t g_fp_wr_hash, g_fp_pc_hash, g_fp_write_count, g_fp_mmio_hash, g_fp_mmio_count, g_fp_sp_hash,
    g_fp_sp_count;

// Records the frame that just ended; the frame counter belongs to the presentation path and is
// not advanced here. Returns the frame counter, or 0 without recording when the history ring
// or the CPU context is absent.
uint64_t debug_server_record_frame(void);

// Input overrides.
extern int s_input_override;
extern int s_input_frames;
extern InputRouteStep s_input_route[kInputRouteMax];
extern uint32_t s_input_route_count, s_input_route_index, s_input_route_remaining;
extern uint8_t s_input_route_active;
extern int s_axis_override;
extern uint8_t s_axis_st[4];
extern int s_turbo_enabled;
int debug_server_get_input_override(void);
int debug_server_get_axis_override(uint8_t axes[4]);
int debug_server_turbo_enabled(void);

// Cycle watch and dirty break.
extern int s_cyc_watch_armed;
extern uint32_t s_cyc_watch_anchor_raw, s_cyc_watch_end_raw;
extern uint32_t s_cyc_watch_anchor_phys, s_cyc_watch_end_phys;
extern uint8_t s_cyc_watch_in_region;
extern uint64_t s_cyc_watch_region_start;
extern CycWatchHit s_cyc_watch_ring[kCycWatchRingSize];
extern uint32_t s_cyc_watch_hits, s_cyc_watch_max_hits;
extern uint32_t s_cyc_watch_last_phys;
extern uint64_t s_cyc_watch_last_cycle;
extern int s_dirty_break_active;
extern uint32_t s_dirty_break_lo, s_dirty_break_hi;
extern uint64_t s_dirty_break_hits;
extern uint32_t s_dirty_break_target, s_dirty_break_ra, s_dirty_break_a0, s_dirty_break_a1, s_dirty_break_a2,
    s_dirty_break_a3, s_dirty_break_sp, s_dirty_break_frame;
int debug_server_dirty_break_maybe_pause(uint32_t address, const CPUState* ctx);

// Returns every facility of this file to its start-up state (the server's start-up and tests).
void frame_recorder_reset(void);

}  // extern "C"
