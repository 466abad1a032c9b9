// Interrupt-check entry points, the resume latches and the delivery state they consult.
#include "runtime/core/exceptions.h"

#include "runtime/core/clock.h"
#include "runtime/core/hot.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/scheduler.h"

#include "runtime/gpu/gpu_services.h"
#include "runtime/core/device_ports.h"

extern "C" {

uint8_t in_exception = 0;
int32_t exception_nest_depth = 0;
uint32_t s_compiled_interrupt_resume_pc = 0;
uint32_t s_last_interrupt_check_pc = 0;
uint64_t s_last_interrupt_check_cycle = ~0ull;
uint64_t total_checks = 0;
int32_t s_fast_maintenance = 0;
uint64_t s_irq_path_entry = 0, s_irq_path_fast_sr = 0, s_irq_path_fast_none = 0, s_irq_path_eval = 0;

// ---- the gate of translated code's checks ----
//
// A check that took a no-op path (a fast path without its periodic polls, or the return
// inside a handler with interrupts disabled) would take the same path again, with the same
// counts, until the clock reaches the device service deadline or the run's stop cycle, or
// something changes what it reads: the interrupt lines and mask, the status and cause
// registers, the delivery state. Every such change shuts the gate (g_psx_irq_gate_until = 0);
// translated code then skips its checks while the gate is open and counts them down in
// g_psx_irq_gate_left, which also ends the gate at the check that runs the polls. The check
// counters take the skipped checks when the gate is settled, before any other check counts.
uint64_t g_psx_irq_gate_until = 0;
uint8_t g_psx_present_pending = 0;
uint32_t g_psx_irq_gate_left = 0;
static uint32_t s_gate_granted = 0;  // g_psx_irq_gate_left when the gate opened
static int s_gate_kind = PSX_IRQ_GATE_NONE;

void psx_irq_gate_settle(void) {
    g_psx_irq_gate_until = 0;
    if (s_gate_granted == 0) return;
    const uint32_t skipped = s_gate_granted - g_psx_irq_gate_left;
    g_psx_irq_gate_left = 0;
    s_gate_granted = 0;
    if (skipped == 0) return;
    s_irq_path_entry += skipped;
    if (s_gate_kind == PSX_IRQ_GATE_MASKED || s_gate_kind == PSX_IRQ_GATE_QUIET) {
        s_fast_maintenance = static_cast<int32_t>(static_cast<uint32_t>(s_fast_maintenance) + skipped);
        (s_gate_kind == PSX_IRQ_GATE_MASKED ? s_irq_path_fast_sr : s_irq_path_fast_none) += skipped;
    }
}

void psx_irq_gate_shut(void) { g_psx_irq_gate_until = 0; }

static void gate_open(int kind) {
    if (kind == PSX_IRQ_GATE_NONE || g_event_step_conservative || g_ls_replay_active) return;
    uint64_t until = psx_next_service_cycle;
    if (until == 0) return;
    if (g_psx_stop_cycle != 0 && g_psx_stop_cycle < until) until = g_psx_stop_cycle;
    uint32_t left = 0xFFFFFFFFu;
    if (kind != PSX_IRQ_GATE_HANDLER) {
        // Up to the check that runs the polls, which must run in full.
        const uint32_t done = static_cast<uint32_t>(s_fast_maintenance) % 16384u;
        left = 16384u - done - 1;
    }
    if (left == 0) return;
    s_gate_kind = kind;
    s_gate_granted = left;
    g_psx_irq_gate_left = left;
    g_psx_irq_gate_until = until;
}

// The check itself, with the delivery into the guest handler, is in exception_delivery.cpp.
void psx_check_interrupts(CPUState* cpu) {
    psx_irq_gate_settle();
    psx_interrupt_check_full(cpu);
    psx_irq_gate_settle();
}

void psx_check_interrupts_at(CPUState* cpu, uint32_t resume_pc) {
    uint32_t saved = s_compiled_interrupt_resume_pc;
    s_compiled_interrupt_resume_pc = resume_pc;
    psx_check_interrupts(cpu);
    s_compiled_interrupt_resume_pc = saved;
}

void psx_check_interrupts_gated(CPUState* cpu, uint32_t resume_pc) {
    psx_irq_gate_settle();
    uint32_t saved = s_compiled_interrupt_resume_pc;
    s_compiled_interrupt_resume_pc = resume_pc;
    const int kind = psx_interrupt_check_full(cpu);
    s_compiled_interrupt_resume_pc = saved;
    // A delivery may have run translated code that opened the gate on its own state.
    psx_irq_gate_settle();
    // After charged passes the clock has moved: the next check runs in full.
    if (g_drive_poll_armed && psx_drive_poll_note(cpu, resume_pc)) return;
    gate_open(kind);
}

uint32_t g_loop_note_pc = 0;
uint64_t g_loop_note_stores = 0;
uint64_t g_loop_note_mmio = 0;
uint32_t g_loop_check_pc = 0;

void psx_check_interrupts_loop(CPUState* cpu, uint32_t resume_pc) {
    psx_irq_gate_settle();
    const uint32_t saved = s_compiled_interrupt_resume_pc;
    const uint32_t saved_loop = g_loop_check_pc;
    s_compiled_interrupt_resume_pc = resume_pc;
    g_loop_check_pc = resume_pc;
    const int kind = psx_interrupt_check_full(cpu);
    g_loop_check_pc = saved_loop;
    s_compiled_interrupt_resume_pc = saved;
    psx_irq_gate_settle();
    if (g_drive_poll_armed && psx_drive_poll_note(cpu, resume_pc)) return;
    gate_open(kind);
}

bool psx_interrupts_checked_at_current_cycle(uint32_t addr) {
    return s_last_interrupt_check_cycle == psx_get_cycle_count() &&
           ((s_last_interrupt_check_pc ^ addr) & 0x1FFFFFFFu) == 0;
}

// The game dispatcher's check right before it runs translated code: the gate applies as to
// the checks inside it.
void psx_check_interrupts_dispatch_entry(CPUState* cpu, uint32_t addr) {
    if (psx_interrupts_checked_at_current_cycle(addr)) return;
    if (kv::hot::irq_gate_pass()) return;
    psx_check_interrupts_gated(cpu, addr);
}

void psx_irq_arm_compiled_resume_pc(uint32_t addr) {
    if (addr != 0 && (addr & 3u) == 0) {
        s_compiled_interrupt_resume_pc = addr;
        s_last_interrupt_check_pc = addr;
    }
}

void psx_irq_clear_resume_latches(void) {
    psx_irq_gate_shut();
    s_compiled_interrupt_resume_pc = 0;
    s_last_interrupt_check_pc = 0;
    s_last_interrupt_check_cycle = ~0ull;
}

void psx_exceptions_reset_delivery_state(void) {
    psx_irq_gate_settle();
    in_exception = 0;
    exception_nest_depth = 0;
    g_psx_dispatch_depth = 0;
    total_checks = 0;
    s_fast_maintenance = 0;
    psx_irq_clear_resume_latches();
    psx_exception_delivery_reset_for_boot();
}

void psx_exceptions_reset(void) {
    psx_exceptions_reset_delivery_state();
    s_compiled_interrupt_resume_pc = 0;
    s_last_interrupt_check_pc = 0;
    s_last_interrupt_check_cycle = ~0ull;
    s_irq_path_entry = s_irq_path_fast_sr = s_irq_path_fast_none = s_irq_path_eval = 0;
}

void interrupts_resync_after_restore(void) {
    psx_exceptions_reset_delivery_state();
    psx_exception_delivery_resync();
    dispatch_count = 0;
    last_sio_seq_seen = g_sio_port.seq();
    last_sio_progress_cycle = psx_get_cycle_count();
    gpu_vblank_clear_deferred_present();
}

uint8_t psx_get_in_exception(void) { return in_exception; }
uint32_t psx_last_irq_check_pc(void) { return s_last_interrupt_check_pc; }
uint32_t psx_compiled_irq_resume_pc(void) { return s_compiled_interrupt_resume_pc; }
uint64_t psx_last_irq_check_cycle(void) { return s_last_interrupt_check_cycle; }
uint64_t psx_interrupt_total_checks(void) { return total_checks; }
int32_t psx_interrupt_fast_maintenance(void) {
    psx_irq_gate_settle();
    return s_fast_maintenance;
}

}  // extern "C"
