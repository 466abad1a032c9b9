// Interrupt checks made by translated code, the dispatchers and the interpreter, and the
// exception-delivery state they consult.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

extern uint8_t in_exception;  // 1 while a handler entered by the runtime runs
extern int32_t exception_nest_depth;
extern uint32_t s_compiled_interrupt_resume_pc;
extern uint32_t s_last_interrupt_check_pc;
extern uint64_t s_last_interrupt_check_cycle;  // all ones = none
extern uint64_t total_checks;
extern int32_t s_fast_maintenance;
extern uint64_t s_irq_path_entry, s_irq_path_fast_sr, s_irq_path_fast_none, s_irq_path_eval;

void psx_check_interrupts(CPUState* cpu);
void psx_check_interrupts_at(CPUState* cpu, uint32_t resume_pc);
void psx_check_interrupts_dispatch_entry(CPUState* cpu, uint32_t addr);
bool psx_interrupts_checked_at_current_cycle(uint32_t addr);

// The gate of translated code's checks (exceptions.cpp): shut it after anything that changes
// what a check reads; settle it (count the checks it skipped) before reading the counters.
extern uint64_t g_psx_irq_gate_until;
void psx_irq_gate_shut(void);
void psx_irq_gate_settle(void);
// A frame's present waits for the check that flushes it (the GPU sets and clears this); a
// netplay frame ends there, so no check may be skipped meanwhile.
extern uint8_t g_psx_present_pending;

void psx_irq_arm_compiled_resume_pc(uint32_t addr);
void psx_irq_clear_resume_latches(void);
void interrupts_resync_after_restore(void);

uint8_t psx_get_in_exception(void);
uint32_t psx_last_irq_check_pc(void);
uint32_t psx_compiled_irq_resume_pc(void);
uint64_t psx_last_irq_check_cycle(void);
uint64_t psx_interrupt_total_checks(void);
int32_t psx_interrupt_fast_maintenance(void);

// Clears the delivery state at machine bring-up (the interrupt controller's init calls it).
void psx_exceptions_reset_delivery_state(void);
// The delivery state, the check latches and the check-path counters back to a fresh
// process's (tests).
void psx_exceptions_reset(void);

}  // extern "C"
