// Interrupt checks. The check commits the cycles charged so far, runs due scheduled events
// and keeps the resume latches; delivering an exception into the guest handler is not
// part of this module yet, so a pending interrupt stays pending in I_STAT.
#include "runtime/core/exceptions.h"

#include "runtime/core/clock.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/interrupts.h"

#include "runtime/gpu/gpu_services.h"
#include "runtime/sio/sio_services.h"

extern "C" {

uint8_t in_exception = 0;
int32_t exception_nest_depth = 0;
uint32_t s_compiled_interrupt_resume_pc = 0;
uint32_t s_last_interrupt_check_pc = 0;
uint64_t s_last_interrupt_check_cycle = ~0ull;
uint64_t total_checks = 0;
int32_t s_fast_maintenance = 0;
uint64_t s_irq_path_entry = 0, s_irq_path_fast_sr = 0, s_irq_path_fast_none = 0, s_irq_path_eval = 0;

// Pending interrupts reach the guest only through SR.IEc and SR.IM2 (bit 10).
static bool masked_by_sr(const CPUState* cpu) {
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    return (sr & 1u) == 0 || (sr & 0x400u) == 0;
}

void psx_check_interrupts(CPUState* cpu) {
    psx_cyc_batch_flush();
    ++s_irq_path_entry;
    const bool hw_pending = (i_stat & i_mask) != 0;
    if (!in_exception && hw_pending && masked_by_sr(cpu)) {
        ++s_irq_path_fast_sr;
        ++s_fast_maintenance;
        return;
    }
    const uint32_t soft = cpu->cop0[PSX_COP0_SR] & cpu->cop0[PSX_COP0_CAUSE] & 0x300u;
    if (in_exception) {
        if ((cpu->cop0[PSX_COP0_SR] & 1u) == 0) return;
    } else if (!hw_pending && soft == 0) {
        ++s_irq_path_fast_none;
        ++s_fast_maintenance;
        return;
    }
    // Servicing path.
    s_last_interrupt_check_pc = s_compiled_interrupt_resume_pc;
    s_last_interrupt_check_cycle = psx_get_cycle_count();
    ++total_checks;
    interrupts_service_scheduled_events();
    if (!in_exception) ++dispatch_count;
    ++s_irq_path_eval;
}

void psx_check_interrupts_at(CPUState* cpu, uint32_t resume_pc) {
    uint32_t saved = s_compiled_interrupt_resume_pc;
    s_compiled_interrupt_resume_pc = resume_pc;
    psx_check_interrupts(cpu);
    s_compiled_interrupt_resume_pc = saved;
}

bool psx_interrupts_checked_at_current_cycle(uint32_t addr) {
    return s_last_interrupt_check_cycle == psx_get_cycle_count() &&
           ((s_last_interrupt_check_pc ^ addr) & 0x1FFFFFFFu) == 0;
}

void psx_check_interrupts_dispatch_entry(CPUState* cpu, uint32_t addr) {
    if (psx_interrupts_checked_at_current_cycle(addr)) return;
    psx_check_interrupts_at(cpu, addr);
}

void psx_irq_arm_compiled_resume_pc(uint32_t addr) {
    if (addr != 0 && (addr & 3u) == 0) {
        s_compiled_interrupt_resume_pc = addr;
        s_last_interrupt_check_pc = addr;
    }
}

void psx_irq_clear_resume_latches(void) {
    s_compiled_interrupt_resume_pc = 0;
    s_last_interrupt_check_pc = 0;
    s_last_interrupt_check_cycle = ~0ull;
}

void psx_exceptions_reset_delivery_state(void) {
    in_exception = 0;
    exception_nest_depth = 0;
    g_psx_dispatch_depth = 0;
    total_checks = 0;
    s_fast_maintenance = 0;
    psx_irq_clear_resume_latches();
}

void interrupts_resync_after_restore(void) {
    psx_exceptions_reset_delivery_state();
    dispatch_count = 0;
    last_sio_seq_seen = sio_get_seq();
    last_sio_progress_cycle = psx_get_cycle_count();
    gpu_vblank_clear_deferred_present();
}

uint8_t psx_get_in_exception(void) { return in_exception; }
uint32_t psx_last_irq_check_pc(void) { return s_last_interrupt_check_pc; }
uint32_t psx_compiled_irq_resume_pc(void) { return s_compiled_interrupt_resume_pc; }
uint64_t psx_last_irq_check_cycle(void) { return s_last_interrupt_check_cycle; }
uint64_t psx_interrupt_total_checks(void) { return total_checks; }
int32_t psx_interrupt_fast_maintenance(void) { return s_fast_maintenance; }

}  // extern "C"
