// Guest clock: one 64-bit count of CPU cycles at 33,868,800 per second, the open batch
// through which translated code charges cycles cheaply, and the commit rule that decides
// when the devices are serviced.
//
// Translated units include runtime/core/hot.h instead, which carries private inline copies
// of the per-instruction helpers; either header may be included first.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Clock state (one instance, guest thread only).
extern uint64_t psx_cycle_count;          // committed cycles since boot
extern uint32_t g_psx_cyc_batch;          // charged, not yet committed
extern uint32_t g_psx_cyc_batch_limit;    // commit size of the open batch; 0 when none is open
extern uint64_t psx_next_service_cycle;   // committed clock at which the devices run next; 0 = next commit
extern int32_t psx_in_device_service;     // 1 while the device service runs
extern int32_t g_event_step_conservative; // per-cycle device stepping
extern uint8_t s_cycle_replay_active;
extern uint64_t s_cycle_replay_live;
extern uint32_t s_net_pump_throttle;

constexpr uint64_t PSX_CYCLES_PER_SECOND = 33868800;

uint64_t psx_get_cycle_count(void);

// Commit n cycles outside every fast path (replay, conservative stepping, netplay pump).
void psx_advance_cycles_slow(uint32_t n);

int psx_cycle_replay_begin(uint64_t start);
uint64_t psx_cycle_replay_end(void);

void psx_cycles_reset_for_boot(void);
void psx_cycles_resync_after_restore(CPUState* cpu);

// Same routine as psx_cyc_batch_flush under the name one alias body calls.
void psx_cyc_bb_defer_flush(void);

#ifndef PSX_HOT_INLINE_COPIES
#define PSX_CLOCK_EXTERN_HOT 1
// Out-of-line forms of the per-instruction helpers (interpreter, overlays, runtime code).
void psx_cyc_charge(uint32_t n);
void psx_cyc_step(CPUState* cpu, uint32_t mask);
void psx_cyc_batch_flush(void);
void psx_advance_cycles(uint32_t n);
uint32_t psx_cyc_load_word(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask);
uint32_t psx_cyc_load_half(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask);
#endif

}  // extern "C"
