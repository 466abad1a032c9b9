// Dirty-RAM dispatch: the dispatcher's second chance for guest code that has no usable
// translation (code written at run time, changed game text, the shell in RAM). It runs the
// translated function when its text is intact, a compiled overlay when one is resident,
// and otherwise the interpreter until compiled code can take over again. Also the
// bookkeeping of interpreted code that diagnostics read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

extern int g_dirty_interp_active;  // 1 while a dirty dispatch runs
extern int g_exec_phase;           // 1 dirty dispatch / interpreter, 3 compiled code below it
extern uint32_t g_dirty_safe_resume_pc;
extern int g_cosim_dirty_pump_site;
extern uint32_t g_dirty_interp_chain_target;

// Interrupt-check site codes published in g_cosim_dirty_pump_site.
enum : int {
    PSX_PUMP_BLOCK_END = 1,
    PSX_PUMP_STOP_ADDR = 2,
    PSX_PUMP_CLEAN_CODE = 3,
    PSX_PUMP_GUARD = 4,
    PSX_PUMP_CALL_RETURN = 5,
    PSX_PUMP_EXIT = 6,
    PSX_PUMP_SLICE = 7,
};

struct PsxDirtyPcRecord {
    uint32_t pc;  // physical (low 29 bits); 0 = empty
    uint64_t hits;
    uint64_t insns;
    uint64_t entries;
    uint32_t occ_crc;
    uint8_t occ_ok;
    uint32_t ext_ra;
};
constexpr uint32_t PSX_DIRTY_PC_TABLE_SIZE = 0x40000;
extern PsxDirtyPcRecord g_dirty_ram_pc_table[PSX_DIRTY_PC_TABLE_SIZE];

extern uint64_t g_dirty_ram_blocks_run, g_dirty_ram_insns_run, g_dirty_ram_aborts, g_dirty_ram_guard_yields,
    g_dirty_ram_native_handoffs, g_dirty_window_dispatches, g_dirty_ram_unsupported_midblock, g_dirty_pump_count,
    g_dirty_pump_max_gap_insns, g_async_rfe_fire_count, g_sentinel_reach_dirty, g_pczero_count;
extern uint32_t g_async_rfe_resume_pc;
extern uint32_t g_sentinel_reach_async;

extern uint32_t g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra,
    g_dirty_ram_last_unsupported_entry_sp, g_dirty_ram_last_unsupported_insns, g_dirty_ram_last_unsupported_pc,
    g_dirty_ram_last_unsupported_insn;
extern const char* g_dirty_ram_last_unsupported_reason;

extern uint32_t g_pczero_latched, g_pczero_addr, g_pczero_ra, g_pczero_in_exc, g_pczero_async_rfe,
    g_pczero_dirty_safe;

// Per-frame call counts of one guest routine.
struct PsxSiteHistory {
    uint32_t frame;
    uint32_t count;
    uint64_t cycle;
};
struct PsxSiteCounter {
    PsxSiteHistory history[32];
    uint64_t seq;
    uint32_t cur_count;
    uint32_t cur_frame;  // 0xFFFFFFFF until the first count
    uint32_t max_per_frame;
};
extern PsxSiteCounter g_site_dd264, g_site_dd954;
void psx_site_count(PsxSiteCounter* site);

// Instruction-log freeze controls (debug server) and the one-record log.
extern uint32_t g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count;
extern int g_insn_log_frozen;
struct PsxInsnLogRecord {
    uint64_t seq;
    uint32_t pc;
    uint32_t insn;
    uint32_t frame;
    uint32_t ra;
    uint32_t sp;
    uint8_t kind;
};
extern PsxInsnLogRecord g_dirty_ram_insn_log;
extern uint64_t g_dirty_ram_insn_log_seq;

int dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t stop);
int dirty_ram_interp_is_active(void);
int psx_exec_phase(void);
void dirty_ram_ld_delay_discard(void);
void dirty_ram_irq_ambient_resync_after_restore(void);
void dirty_ram_ld_delay_flush(uint32_t* regs);
void dirty_ram_log_marker(uint32_t a, uint32_t b, uint8_t kind);
int dirty_ram_word_looks_decodable(uint32_t insn);
int dirty_ram_re954_json(char* buf, size_t size);
// Interrupt check at a block boundary; 1 when the run must leave.
int dirty_ram_pump_boundary(CPUState* cpu, uint32_t pc, int site);
// PSX_RECURSION_LIMIT as read on first use; the reset forgets it and the other cached
// switches and latches of this module (tests).
int dirty_ram_recursion_limit(void);
void dirty_ram_reset_switches(void);
// The published state, the counters, tables and logs, and the switches back to a fresh
// process's (tests).
void dirty_ram_reset(void);

}  // extern "C"
