// Load/store shadow: records every guest bus read and write of one execution and replays a
// second execution against the record (reads answered from it, writes compared with it).
// Used to validate compiled overlays and by two debugging comparisons (per block and per
// compiled function). Boundary probe: counts interpreter/compiled crossings at watched
// addresses per frame and can stop the program past armed thresholds. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// ---- modes shared with the bus, the clock, the instruction cache and the interrupt code ----
extern int g_ls_mode;             // 0 off, 1 record, 2 replay
extern int g_ls_replay_active;    // set during every replay
extern int g_ls_suppress_record;  // while positive nothing is recorded
extern int g_ls_dirty_observe;    // while set no block is recorded

constexpr uint32_t PSX_LS_TRACE_SIZE = 65536;
constexpr uint32_t PSX_LS_DIV_TRACE = 48;

struct PsxLsEntry {
    uint8_t kind;  // 0 read, 1 write
    uint8_t size;  // 1, 2 or 4
    uint32_t addr;
    uint32_t value;
};

// Mismatch kinds of a replay.
enum : uint8_t { PSX_LS_MISMATCH_NONE = 0, PSX_LS_MISMATCH_READ = 1, PSX_LS_MISMATCH_WRITE_ADDR = 2,
                 PSX_LS_MISMATCH_WRITE_VALUE = 3 };

// ---- overlay shadow ----
int ls_shadow_record_begin(void);
int ls_shadow_record_end(uint32_t* count, int* saw_exception);
int ls_shadow_replay_begin(void);
int ls_shadow_replay_end(uint32_t* consumed, uint32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                         uint32_t* actual);
void ls_shadow_abort(void);
// Accesses of the last recording that reached a device (neither RAM nor the scratchpad).
uint32_t ls_shadow_recorded_io(void);
void ls_note_exception_entry(void);

// ---- bus hooks ----
uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value);
void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value);
void ls_suppress_begin(void);
void ls_suppress_end(void);

// ---- block- and function-level comparisons ----
void ls_at_leader(uint32_t pc, CPUState* cpu);
void ls_func_enter(uint32_t pc, int have_cpu);  // have_cpu: the call runs on a CPU context
void ls_func_exit(uint32_t pc, CPUState* cpu, int handled);
void ls_set_window(uint32_t lo, uint32_t hi);
void ls_set_record_only(int flag);
void ls_func_set_window(uint32_t lo, uint32_t hi);
void ls_func_set_record_only(int flag);
int ls_get_diverge_json(char* buf, size_t size);
int ls_get_func_json(char* buf, size_t size);
// Forgets every recording, window and latched divergence (tests).
void ls_shadow_reset(void);

// ---- boundary probe ----
void dirty_ram_xprobe_arm(int frame_trip, int stk_kb_trip, int warmup);
void dirty_ram_xprobe_watch_set(const char* text);
int dirty_ram_xprobe_watch_get(int index, uint32_t* pc);
int dirty_ram_xprobe_watch_count(void);
int dirty_ram_xprobe_json(char* buf, size_t size);
int dirty_ram_xprobe_call_note(CPUState* cpu, uint32_t target, uint32_t source, uint32_t site);
int g_xprobe_watch(uint32_t pc);
// Back to the start: no watch list read, no frame, rings empty, not tripped (tests).
void dirty_ram_xprobe_reset(void);

extern int g_xprobe_frame_trip;
extern int g_xprobe_stk_kb;
extern int g_xprobe_warmup;

struct PsxXprobeSummary {
    uint32_t frame, crossings, crossings_a954;
    int32_t depth_max;
    uint32_t stack_kb;
    uint64_t cycles;
};
struct PsxXprobeDetail {
    uint32_t frame;
    uint64_t cycle;
    uint32_t source, target, arg, sp, ra, stack_kb, istat, imask;
    uint16_t depth;
    uint8_t op, site;
};
constexpr uint32_t PSX_XSUM_RING = 512;
constexpr uint32_t PSX_XDET_RING = 16384;
extern PsxXprobeSummary g_xsum[PSX_XSUM_RING];
extern uint64_t g_xsum_seq;
extern PsxXprobeDetail g_xdet[PSX_XDET_RING];
extern uint64_t g_xdet_seq;

}  // extern "C"
