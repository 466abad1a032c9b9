// The machine's timing state that a save state leaves out: the CPU's load-delay scoreboard and
// multiply/GTE readiness, the interrupt check's counters and last check, and the device
// service deadlines. A reload that must replay the run it was taken from bit for bit (rollback,
// the self-check) puts them back after the load's resync; without them the replay runs a few
// cycles off the original and an interrupt lands on another instruction.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

struct PsxResumeTiming {
    uint64_t cycle;  // the clock it was taken at; applying at another clock does nothing
    uint64_t muldiv_ready_cycle, gte_ready_cycle;
    uint8_t load_scoreboard[33];
    uint8_t load_inflight_reg, load_prev_dest, load_dest;
    uint32_t load_latency;
    uint64_t total_checks;
    int32_t fast_maintenance;
    uint32_t dispatch_count;
    uint32_t last_check_pc;
    uint64_t last_check_cycle;
    uint64_t next_service_cycle, next_watchdog, cooldown_until;
    uint32_t sio_seq_seen;
    uint64_t sio_progress_cycle;
};

// Right after the save that it goes with (the save has settled the clock).
void psx_resume_timing_capture(const CPUState* cpu, PsxResumeTiming* out);
// After the load and psx_cycles_resync_after_restore / interrupts_resync_after_restore; returns
// 0 (and changes nothing) when the clock is not the one it was taken at.
int psx_resume_timing_apply(CPUState* cpu, const PsxResumeTiming* t);

}  // extern "C"
