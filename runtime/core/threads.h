// Guest threads of the BIOS kernel: TCB look-up, context save and restore, the SYSCALL
// service, the two thread-change schedulers (HLE through the main loop, LLE on fibers) and
// the thin fiber layer.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

typedef void* PsxFiber;

struct PsxHostThread {
    uint32_t tcb;
    PsxFiber fiber;
    PsxFiber return_fiber;
    uint32_t return_tcb;
    CPUState* cpu;
    uint32_t in_use;
    uint32_t owns_fiber;
    uint32_t restart;
};

struct PsxThreadCtxRecord {
    uint32_t seq;
    uint32_t frame;
    uint8_t kind;  // 0 save, 1 restore
    uint32_t tcb;
    uint32_t resume_pc;
    uint32_t sp;
    uint32_t ra;
    uint32_t sr;
    uint32_t epc;
};

extern PsxHostThread s_host_threads[32];
extern PsxFiber s_main_fiber;
extern PsxThreadCtxRecord g_thread_ctx_ring[256];
extern uint64_t g_thread_ctx_ring_seq;

// TCB layout (192 bytes each).
enum : uint32_t {
    PSX_TCB_SIZE = 192,
    PSX_TCB_STATUS = 0x00,
    PSX_TCB_REGS = 0x08,  // + 4 * n for r1..r31
    PSX_TCB_RESUME = 0x88,
    PSX_TCB_HI = 0x8C,
    PSX_TCB_LO = 0x90,
    PSX_TCB_SR = 0x94,
    PSX_TCB_CAUSE = 0x98,
    PSX_TCB_IN_USE = 0x4000,
    PSX_TCB_FREE = 0x1000,
};

uint32_t psx_sched_current_tcb(CPUState* cpu);
void psx_sched_set_current_tcb(CPUState* cpu, uint32_t tcb);
int psx_tcb_valid(CPUState* cpu, uint32_t tcb);
uint32_t psx_tcb_state(CPUState* cpu, uint32_t tcb);
void psx_save_context_to_tcb(CPUState* cpu, uint32_t tcb, uint32_t resume_pc);
void psx_sched_save_context(CPUState* cpu, uint32_t tcb, uint32_t resume_pc);
uint32_t psx_restore_context_from_tcb(CPUState* cpu, uint32_t tcb);
uint32_t traps_parity_rw(CPUState* cpu, uint32_t addr);

// Scheduler settings: the default mode (initially 1), the cached mode (-1 until first read)
// and the cached fiber stack size in KiB (-1 until first read).
extern int s_hle_sched_default;
extern int g_hle_sched_mode;
extern int g_fiber_stack_kb;

void psx_hle_scheduler_set_default(int on);
int psx_hle_scheduler_enabled(void);
int psx_syscall(CPUState* cpu, uint32_t ignored);

PsxHostThread* psx_find_host_thread(uint32_t tcb);
// Empties the host-thread table and frees every guest thread's fiber except the running one:
// after an exit to the main loop no fiber's frames may be resumed, and a new session starts
// with none.
void psx_threads_reset_fibers(void);
// The fibers reset, the scheduler choice and stack size unread, the context ring empty: a
// fresh process's state (tests).
void psx_threads_reset(void);
// Fiber scheduler: an interrupt handler changed the current thread from `from` to `target`.
// Runs the target on its own fiber and returns when the guest changes back to `from` (the
// caller then puts back the interrupted context). 0 under the high-level scheduler.
int psx_sched_lle_handler_switch(CPUState* cpu, uint32_t from, uint32_t target);
PsxHostThread* psx_alloc_host_thread(void);
void psx_thread_fiber_entry(void* entry);
// Fiber stack size in KiB (PSX_FIBER_STACK_KB, default 1024, at least 256).
int psx_fiber_stack_kb(void);

PsxFiber psx_fiber_convert_thread(void);
PsxFiber psx_fiber_current(void);
PsxFiber psx_fiber_create(uint64_t stack_bytes, void (*start)(void*), void* param);
void psx_fiber_switch(PsxFiber fiber);
void psx_fiber_destroy(PsxFiber fiber);

}  // extern "C"
