// MIPS R3000A interpreter for guest code in RAM that has no usable translation. It keeps
// the same timing and side effects as translated code: cycle scoreboard, instruction cache,
// timed loads, bus stores, multiply/divide and GTE waits.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Executes the instruction `insn` fetched at `pc`. *next is set to pc + 4 first. Returns 1
// when the instruction ended a block (cpu->pc then holds where execution continues), 0 when
// execution simply goes on at *next. A branch or jump runs its own delay slot.
int exec_one_fetched(CPUState* cpu, uint32_t pc, uint32_t insn, uint32_t* next);

// Runs the register-only instructions (ALU, shifts, immediates) from `pc` on, at most `max`,
// exactly as exec_one_fetched would one by one; stops before the first other instruction, or
// one exec_one_fetched would take its slow path for (a device service due, a pending load,
// an instruction-cache miss...). Returns how many ran; none of them ends a block.
uint32_t exec_plain_run(CPUState* cpu, uint32_t pc, uint32_t max);

// exec_plain_run, then the instruction after the run as exec_one_fetched runs it: *ran is the
// run's length, the instruction is the one at pc + 4 * *ran, and its result and next pc are
// returned as exec_one_fetched returns them.
int exec_run_fetched(CPUState* cpu, uint32_t pc, uint32_t max, uint32_t* ran, uint32_t* next);

// Runs the delay slot at `pc`; a control transfer there is only reported.
void exec_delay_slot(CPUState* cpu, uint32_t pc);

// Little-endian word at a physical RAM address (wrapped into the 2 MiB array).
uint32_t fetch_word(uint32_t phys);

// Report of the last instruction the interpreter does not execute (overwritten each time).
extern uint8_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason;

// Pending load of code in the first 64 KiB of a segment or in ROM (MIPS I load delay).
extern uint8_t s_ld_pend_armed;
extern uint8_t s_ld_pend_age;
extern uint32_t s_ld_pend_rt;
extern uint32_t s_ld_pend_val;

// Widescreen cull-site recognizers (cached per pc and code generation).
int ws_cull_bltz_site(uint32_t pc);
int ws_cull_site(uint32_t pc);

// Frame number and guest cycle for the parity trace.
int parity_host_frame(void);
uint64_t parity_host_cycle(void);

// No unsupported instruction seen, no load pending, nothing decoded and no widescreen site
// verdict: a fresh process's state (tests).
void interp_reset(void);

// Debugger-facing interface; inert.
void interp_init(void);
int interp_step(CPUState* cpu);
int interp_run(CPUState* cpu, uint32_t max_insns);
int interp_hit_breakpoint(uint32_t pc);
uint32_t interp_break_add(uint32_t pc);
int interp_break_remove(uint32_t pc);
void interp_break_clear_all(void);
void interp_trace_enable(int on);
uint32_t interp_trace_count(void);
int interp_trace_get(uint32_t index, uint32_t* pc, uint32_t* insn);

}  // extern "C"
