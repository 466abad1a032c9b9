// Crossings between interpreted and compiled guest code: entering compiled code from the
// interpreter under a host-stack guard, the call contract, finishing a call's return with
// an interrupt check, calls out through the dispatcher, the call/return record ring, and
// the precise time slice that interprets a translated block so that an interrupt is taken
// at the exact instruction where it becomes due.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/dirty_ram.h"

extern "C" {

extern int g_mixed_depth;
extern PsxSiteCounter g_site_interp;
extern int g_nl_exit_code;  // 11 bail, 12 callee left a pc, 13 returned

struct PsxCallRetRecord {
    uint64_t cycle;
    uint32_t frame;
    uint32_t call_pc, target, sp, ra, r16, r19;
    uint32_t outcome;
    uint32_t ret_pc, ret_ra, ret_sp, ret_r16, ret_r19, ret_r2;
    uint32_t bail, rfe_pending, escape_reason, in_exception;
    uint32_t static_hits, blocks_run, exception_entries;  // differences at the return
    uint32_t current_func;
};
extern PsxCallRetRecord g_callret_ring[64];
extern uint64_t g_callret_seq;
extern uint32_t g_callret_lo, g_callret_hi;

int interp_enter_compiled(CPUState* cpu, uint32_t target);
int psx_call_contract(CPUState* cpu, uint32_t link, uint32_t sp_at_call);
int dirty_ram_finish_call_return(CPUState* cpu, uint32_t link, uint32_t* next);
int dispatch_nonlocal_call(CPUState* cpu, uint32_t target, uint32_t link, uint32_t* next);
int callret_begin(CPUState* cpu, uint32_t call_pc, uint32_t target);
void callret_end(int slot, CPUState* cpu, uint32_t outcome);
int callret_armed(void);

// Host-stack guard switches as read (-1 until first use).
extern int g_mixed_owner_switch;
extern int g_mixed_stack_kb;
int psx_mixed_stack_limit_kb(void);

// Precise time slice.
// While set, interpreted calls are not handed to compiled code.
extern int g_precise_mode;
extern uint64_t g_slice_fired, g_slice_irq_taken;
extern uint32_t g_slice_entry_deliverable, g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn,
    g_slice_last_committed, g_slice_last_istat, g_slice_last_imask, g_slice_last_sr, g_slice_exit_pc,
    g_slice_exit_reason, g_slice_exit_iter, g_slice_exit_want, g_slice_exit_dispatchable, g_slice_exit_dirty,
    g_slice_exit_in_text;
void psx_precise_slice_init_from_env(void);
int psx_slice_block_impl(CPUState* cpu, uint32_t block_pc, uint32_t insn_count, int force);
// PSX_PRECISE_ALWAYS and PSX_PRECISE_MARGIN as read on first use (-1 until then).
int psx_precise_slice_always(void);
int psx_precise_slice_margin(void);
// Forgets the cached environment switches of this module (tests).
void interp_boundary_reset_switches(void);
// Not in precise or mixed mode, the call-return ring and slice latches empty, the switches
// unread: a fresh process's state (tests).
void interp_boundary_reset(void);

}  // extern "C"
