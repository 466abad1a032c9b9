// Interrupt-check entry points, the resume latches and the delivery state they consult.
#include "runtime/core/exceptions.h"

#include "runtime/core/clock.h"
#include "runtime/core/exception_delivery.h"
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

// The check itself, with the delivery into the guest handler, is in exception_delivery.cpp.
void psx_check_interrupts(CPUState* cpu) { psx_interrupt_check_full(cpu); }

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
