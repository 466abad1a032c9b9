// The guest main loop with its non-local exit anchor, return to the lobby, and the fatal
// traps of translated code with the crash text file they write.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Loop states in g_sched_escape.state.
enum : uint32_t {
    PSX_SCHED_RUN = 0,
    PSX_SCHED_SWITCH = 1,   // a guest thread switch was committed in guest memory
    PSX_SCHED_RESUME = 2,   // resume at g_sched_escape.resume_pc
    PSX_SCHED_STOP = 3,
    PSX_SCHED_LOBBY = 4,
};

struct PsxSchedEscape {
    uint32_t state;
    uint32_t target_tcb;  // diagnostics only
    uint32_t resume_pc;
};

struct PsxThreadSwitchRecord {
    uint32_t seq;
    uint32_t frame;
    uint32_t kind;  // 1 = switch
    uint32_t from_tcb;
    uint32_t to_tcb;
    uint32_t reserved;
    uint32_t pc;
    uint32_t ra;
    uint32_t sp;
};

// Every non-local exit to the loop is longjmp(g_scheduler_jmpbuf, 1).
extern jmp_buf g_scheduler_jmpbuf;
extern PsxSchedEscape g_sched_escape;
extern uint32_t g_sched_return_tcb;
extern uint8_t g_in_scheduler_run;
extern uint8_t g_return_to_lobby_req;
extern uint8_t g_sched_top_level_resume;
extern PsxThreadSwitchRecord g_sched_escape_ring[256];
extern uint64_t g_sched_escape_seq;

// Why guest execution last ended with pc 0: 0 fiber start, 1 switch to the running thread,
// 2 switch came back, 3 critical-section call, 4 undispatchable address.
extern uint32_t g_pc0_reason;

void psx_scheduler_run(CPUState* cpu);
// The non-local exit to the loop. Taken from a guest thread's fiber, it is handed to the main
// fiber, which performs it on its own stack; a fiber switch that returns to the main fiber
// takes an exit handed over this way (psx_scheduler_take_pending_exit).
[[noreturn]] void psx_scheduler_longjmp(void);
void psx_scheduler_take_pending_exit(void);
// Outside the loop, no escape or exit pending, rings, ledgers and latches empty: a fresh
// process's state (tests).
void psx_scheduler_reset(void);

// Guest time limit of a run (0 = none): the first interrupt check at or past this cycle ends
// the loop, with pc at the check's resume address. For tools that run the guest for a given
// time; psx_scheduler_run clears it when it returns.
extern uint64_t g_psx_stop_cycle;
void psx_scheduler_set_stop_cycle(uint64_t cycle);
// Ends the loop from guest code; returns at once when no loop runs.
void psx_scheduler_stop(void);
void psx_scheduler_resume_at(uint32_t pc);
int psx_scheduler_top_level_resume_active(void);
void psx_scheduler_top_level_resume_clear(void);
void psx_request_return_to_lobby(void);
int psx_return_to_lobby_requested(void);
void psx_clear_return_to_lobby(void);
int psx_is_dispatchable(uint32_t pc);

// Appends one record to the thread-switch ring.
void psx_sched_ring_append(uint32_t from_tcb, uint32_t to_tcb, uint32_t pc, uint32_t ra, uint32_t sp);

// Fatal trap path: "psx_crash.txt" in the working directory, then the host's fatal halt.
[[noreturn]] void trap_crash(const char* text);
// printf-style front of trap_crash.
[[noreturn]] void trap_crashf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void psx_break(CPUState* cpu, uint32_t code, uint32_t pc);
[[noreturn]] void psx_arith_overflow(CPUState* cpu);
[[noreturn]] void psx_unaligned_access(CPUState* cpu, uint32_t addr, uint32_t pc);

// Bail ledger of synchronous calls that did not come back where they should.
struct PsxBailSlot {
    uint32_t site_ra;
    uint32_t wild_pc;
    uint32_t site_sp;
    uint32_t guest_sp;
    uint64_t count;
    uint32_t frame;
    uint8_t used;
};
extern PsxBailSlot s_bail_ledger[1024];
extern uint32_t s_bail_unique;
extern uint32_t g_bail_first_site_ra, g_bail_first_wild_pc, g_bail_first_site_sp,
    g_bail_first_guest_sp, g_bail_first_frame, g_bail_first_in_exc;

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique);

// One-shot latch for a return address that has become 1.
extern uint32_t g_ra_tw_site, g_ra_tw_pc, g_ra_tw_prev_ra, g_ra_tw_frame, g_ra_tw_in_exc, g_ra_tw_sp;
extern uint32_t g_ra_tw_latched;
void psx_ra_tripwire(CPUState* cpu, uint32_t prev_ra, uint32_t pc, uint32_t site);

}  // extern "C"
