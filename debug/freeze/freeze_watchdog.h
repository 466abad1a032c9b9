// The freeze watchdog: a host thread that samples the emulation thread every 100 ms without
// stopping it, keeps "psx_freeze_heartbeat.json" current, and writes a freeze dump when a run
// turns bad (at most one successful automatic dump per class of wedge) and on a fatal halt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct HeartbeatSample {
    uint64_t frame, cycle, reentry_blocks, dirty_insns;
    uint32_t cur_fn, store_pc, istat;
    uint16_t sio_stat, sio_ctrl;
    uint8_t in_exc, mc_max;
    int64_t wall;
    uint64_t tcp_ms;
    uint16_t t1_count;
    uint64_t t1_irq_fired;
};

struct FreezeDumpPolicy {
    uint32_t dumps_written, dumps_failed, suppressed;
    uint32_t healthy_streak, episode_kind, pending_kind;
    uint32_t other_failures, hard_failures;
    uint32_t other_disabled, hard_disabled;
    uint32_t episode_active;
};

// What the watchdog reads of the program around the core; each slot may be null (0).
struct FreezeSources {
    const char* (*fatal_reason)(void);
    uint32_t (*present_slow_count)(void);
    int (*present_vsync_disabled)(void);
    uint64_t (*tcp_stall_ms)(void);
    uint32_t (*tcp_drops)(void);
};

enum : uint32_t {
    kWedgeHealthy = 0,
    kWedgeHardFreeze = 1,
    kWedgeReentryStorm = 2,
    kWedgeSlowFrames = 3,
    kWedgeFatal = 4,
    kWedgeSpinFreeze = 5,
};

extern "C" {

void freeze_heartbeat_set_sources(const FreezeSources* sources);
// Starts the watchdog once; records the calling thread as the main thread.
void freeze_heartbeat_start(const char* backend);
// The emulation thread stops on purpose (a menu is open, a session ends or restarts) while
// `on` is 1: no freeze is judged then, and the judging starts afresh when it runs again.
void freeze_heartbeat_hold(int on);
// 1 once the watchdog thread runs.
int freeze_heartbeat_running(void);
// The fatal dump, once per process, from whatever thread failed.
void freeze_heartbeat_fatal_dump(const char* reason);

int freeze_dump_policy_observe(FreezeDumpPolicy* p, uint32_t kind, int fatal);
void freeze_dump_policy_record_result(FreezeDumpPolicy* p, int written);
int freeze_dump_format_path(char* buf, size_t size, const char* backend, long long epoch, uint32_t sequence);
// Classifies the newest sample against the one 19 samples earlier.
uint32_t freeze_classify(const HeartbeatSample& newest, const HeartbeatSample& older);
const char* freeze_wedge_name(uint32_t kind);

int hb_format_cpu_scratchpad(char* buf, size_t size);
int hb_append_ram_peek(char* buf, int pos, size_t size, uint32_t address, uint32_t length);
void freeze_dump_main_stack_json(FILE* f);

void debug_server_freeze_dump_frame_history_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_dirty_block_json(FILE* f, uint32_t cap);

}  // extern "C"

namespace kv::debug {

// One watchdog step on the calling thread (sample, classify, maybe dump, heartbeat file);
// the thread runs it every 100 ms. Tests drive it directly.
void freeze_tick(int64_t wall_clock);
// Forgets samples, policy and dump state (tests).
void freeze_reset_for_tests();

}  // namespace kv::debug
