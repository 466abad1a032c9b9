// Services of the other core modules (exception delivery, dirty-RAM dispatch, code guard,
// BIOS high-level emulation, vsync-query fast path, data shards) that the dispatcher, the
// main loop and the thread code call.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"

extern "C" {

// Exception delivery (the interrupt checks themselves are in exceptions.h).
void psx_rfe_escape_check(CPUState* cpu);
void psx_exception_longjmp(void);
uint64_t psx_exception_setjmp_epoch(void);
extern uint32_t g_exc_escape_reason;
extern int32_t g_rfe_escape_pending;
extern void* g_exception_owner_fiber;
extern int32_t g_pending_exception_longjmp;
void psx_restore_state_escape(void);
void psx_rfe_mark_escape(void);

// Precise slice of game blocks (interpreter and compiled-code boundary); 1 when the
// interpreter ran the block.
int psx_slice_block_impl(CPUState* cpu, uint32_t block_pc, uint32_t insn_count, int force);

// Dirty-RAM dispatch and its diagnostics of asynchronous exception returns.
int dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t ret);
extern uint32_t g_async_rfe_resume_pc;
extern uint32_t g_sentinel_reach_async;
extern uint64_t g_async_rfe_fire_count;

// Code guard.
int dirty_ram_is_dirty(uint32_t ram_off);
int psx_kernel_bless_dispatchable(uint32_t key);
int dirty_ram_text_native_ok_ranges(const PsxGameCodeRange* ranges, uint32_t count);

// BIOS high-level emulation.
typedef int (*PsxBiosHleHook)(CPUState* cpu, uint32_t phys_pc);
extern PsxBiosHleHook g_psx_bios_hle_hook;
void psx_bios_hle_configure(int kernel_call, int boot_skip);

// Vsync-query fast path.
int psx_vsync_query_hle_try(CPUState* cpu, uint32_t pc);

// Data shards.
void ds_note_thread_switch(void);

}  // extern "C"
