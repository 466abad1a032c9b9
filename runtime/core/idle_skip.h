// Idle skip and the vsync-query fast path: two shortcuts that spend guest cycles in bulk
// where the guest only waits. Guest thread only.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// ---- idle detector ----

extern int32_t g_idle_skip_enabled;  // -1 undecided, 0 off, 1 on
extern int32_t g_idle_note_suppress; // nesting count; notes do nothing while positive
extern uint64_t g_idle_skip_count;
extern uint64_t g_idle_skip_cycles;
extern uint32_t g_idle_skip_last_pc;
extern uint32_t g_idle_skip_last_quantum;

// Largest charge of one skip or one horizon jump.
constexpr uint32_t PSX_IDLE_SKIP_MAX_CYCLES = 1200000;
// Longest loop pass the detector accepts.
constexpr uint32_t PSX_IDLE_MAX_QUANTUM = 0x8000;

int psx_idle_skip_is_enabled(void);
int psx_idle_note_check(CPUState* cpu, uint32_t pc);  // 1 when it charged passes
uint32_t psx_idle_cycles_to_next_observable_event(void);
// Forgets the candidate loop; the next pattern is timed from `now` (state restore, tests).
void psx_idle_skip_reset(uint64_t now);

// ---- drive poll skip ----
// A loop that only polls the drive's index, status and flag registers, waiting for its
// next interrupt, is charged in whole passes up to the drive's next event.

extern int32_t g_drive_poll_skip_enabled;    // 1 (the default) or 0 (tests, comparisons)
extern uint64_t g_drive_poll_access_count;  // the drive's poll-register accesses
extern uint64_t g_drive_poll_write_count;   // the index writes among them
extern uint32_t g_drive_poll_armed;         // a poll read since the last check
extern uint64_t g_drive_poll_skip_count;
extern uint64_t g_drive_poll_skip_cycles;

// Notes the pass ending at the check at `pc`; 1 when it charged passes (the clock moved).
int psx_drive_poll_note(CPUState* cpu, uint32_t pc);

extern int32_t g_loop_skip_enabled;      // 1 (the default) or 0 (tests, comparisons)
extern uint32_t g_loop_check_pc;         // the loop check in progress, 0 none
extern uint32_t g_loop_note_pc;          // the backward branch taken last (see hot.h)
extern uint64_t g_loop_skip_count;
extern uint64_t g_loop_skip_cycles;

int psx_loop_note(CPUState* cpu, uint32_t pc);

// ---- vsync-query fast path ----

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache);
int psx_vsync_query_hle_try(CPUState* cpu, uint32_t pc);
int psx_vsync_query_hle_enter(CPUState* cpu, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                              uint32_t timer1_ptr, uint32_t timer1_cache);
int psx_vsync_query_hle_set_enabled(int on);
int psx_vsync_query_hle_set_horizon_enabled(int on);
int psx_vsync_query_hle_set_extra_horizon_enabled(int on);
int psx_vsync_query_hle_set_horizon_any(int on);
void psx_vsync_query_hle_add_event_horizon_site(uint32_t ra);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t ra);
int32_t psx_vsync_query_hle_stats_json(char* buf, int32_t size);
void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles);
// Back to the start-up state: unconfigured, switches on, lists and counters empty (tests).
void psx_vsync_query_hle_reset(void);

// Power-on: no candidate loop, the counters zero. The settings (the switch, the fast path's
// configuration and sites) stay as the program set them.
void idle_skip_reset(void);
// The on/off setting back to undecided (read from the environment on first use) (tests).
void idle_skip_reset_switches(void);

}  // extern "C"
