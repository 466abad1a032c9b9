/*
 * Copies the CPU's timing fields and the interrupt-check bookkeeping into a record and back, so
 * that a resumed run can go on with the same pending delays and counters. Capture leaves the
 * machine's cycle count in the record as a key, and apply accepts the record only at that same
 * count.
 */
#include "runtime/core/resume_timing.h"

#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/devices.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"

extern "C" {

// Leaves the record untouched when either pointer is null.
void psx_resume_timing_capture(const CPUState* cpu, PsxResumeTiming* out) {
    if (!cpu || !out) return;
    std::memset(out, 0, sizeof *out);
    psx_irq_gate_settle();  // the counters take the checks the open gate skipped
    out->cycle = psx_cycle_count;
    out->muldiv_ready_cycle = cpu->muldiv_ready_cycle;
    out->gte_ready_cycle = cpu->gte_ready_cycle;
    std::memcpy(out->load_scoreboard, cpu->load_scoreboard, sizeof out->load_scoreboard);
    out->load_inflight_reg = cpu->load_inflight_reg;
    out->load_prev_dest = cpu->load_prev_dest;
    out->load_dest = cpu->load_dest;
    out->load_latency = cpu->load_latency;
    out->total_checks = total_checks;
    out->fast_maintenance = s_fast_maintenance;
    out->dispatch_count = dispatch_count;
    out->last_check_pc = s_last_interrupt_check_pc;
    out->last_check_cycle = s_last_interrupt_check_cycle;
    out->next_service_cycle = psx_next_service_cycle;
    out->next_watchdog = s_next_watchdog;
    out->cooldown_until = post_exception_cooldown_until;
    out->sio_seq_seen = last_sio_seq_seen;
    out->sio_progress_cycle = last_sio_progress_cycle;
}

// Restore psx_cycle_count first: on a mismatch or a null pointer this answers 0 and changes
// nothing. With the count at 1000, a captured service deadline of 1001 is kept, while 1000 or 900
// becomes 0.
int psx_resume_timing_apply(CPUState* cpu, const PsxResumeTiming* t) {
    if (!cpu || !t || t->cycle != psx_cycle_count) return 0;
    cpu->muldiv_ready_cycle = t->muldiv_ready_cycle;
    cpu->gte_ready_cycle = t->gte_ready_cycle;
    std::memcpy(cpu->load_scoreboard, t->load_scoreboard, sizeof t->load_scoreboard);
    cpu->load_inflight_reg = t->load_inflight_reg;
    cpu->load_prev_dest = t->load_prev_dest;
    cpu->load_dest = t->load_dest;
    cpu->load_latency = t->load_latency;
    total_checks = t->total_checks;
    s_fast_maintenance = t->fast_maintenance;
    dispatch_count = t->dispatch_count;
    s_last_interrupt_check_pc = t->last_check_pc;
    s_last_interrupt_check_cycle = t->last_check_cycle;
    // A deadline already passed means "service at the next commit", as the resync left it.
    psx_next_service_cycle = t->next_service_cycle > psx_cycle_count ? t->next_service_cycle : 0;
    // Unlike the service deadline, these go back exactly as captured, even if already passed.
    s_next_watchdog = t->next_watchdog;
    post_exception_cooldown_until = t->cooldown_until;
    last_sio_seq_seen = t->sio_seq_seen;
    last_sio_progress_cycle = t->sio_progress_cycle;
    // Done last: an open gate skips checks, so one opened under the old values must not outlast
    // them.
    psx_irq_gate_shut();
    return 1;
}

}  // extern "C"
