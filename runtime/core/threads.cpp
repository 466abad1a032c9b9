// Guest threads: the kernel's TCBs as the runtime reads them, the SYSCALL service and the
// thread change, either committed in guest memory and resumed through the main loop (HLE)
// or carried out on one host fiber per guest thread (LLE).
#include "runtime/core/threads.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/overlay_port.h"
#include "platform/fiber.h"
#include "runtime/core/data_shards.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/scheduler.h"

extern "C" {

// Reads and writes the guest kernel's thread blocks (TCBs) in guest memory and moves execution
// from one guest thread to another. A change requested through psx_syscall takes one of two
// routes. The HLE route saves the outgoing context, makes the target current in guest memory and
// jumps to the main loop, which restores the target from its TCB. The LLE route parks the outgoing
// thread's host stack on a fiber and goes on behind the switch when another fiber switches back.
// All threads share one CPUState, so registers must pass through the TCBs around a change, and
// s_host_threads ties a TCB address to its fiber.
PsxHostThread s_host_threads[32];
PsxFiber s_main_fiber = nullptr;
// The sequence number keeps counting while its low eight bits pick the slot, so record 256
// overwrites record 0.
PsxThreadCtxRecord g_thread_ctx_ring[256];
uint64_t g_thread_ctx_ring_seq = 0;
int s_hle_sched_default = 1;
// -1 means not yet resolved; psx_hle_scheduler_enabled stores 0 or 1 on first use.
int g_hle_sched_mode = -1;
int g_fiber_stack_kb = -1;

namespace {

// psx_is_dispatchable rejects this address too, so a TCB that holds it as its resume PC could not
// be continued; save and restore stop the machine instead.
constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint32_t kSrPushMask = 0xFFFFFFC0u;

enum ThreadEvent : int {
    EV_SAVE = 1, EV_RESTORE = 2, EV_CHANGE = 3, EV_INVALID = 4, EV_SAME = 5, EV_NOT_SAVED = 6,
    EV_NOT_IN_USE = 7, EV_SWITCH = 8, EV_BACK = 9, EV_FIBER_START = 10, EV_FIBER_DONE = 11,
    EV_FIBER_RETURN = 12, EV_FIBER_DISPATCH_END = 13, EV_REQUEST = 20, EV_REQUEST_EXC = 24,
    EV_FIBER_DISPATCH_END_EXC = 26,
};

void event(int kind, CPUState* cpu, uint32_t from, uint32_t to, uint32_t addr) {
    debug_server_log_thread_event(kind, cpu, from, to, addr);
}

void ctx_ring(CPUState* cpu, uint8_t kind, uint32_t tcb, uint32_t resume) {
    const uint64_t seq = g_thread_ctx_ring_seq++;
    g_thread_ctx_ring[seq & 0xFF] = {static_cast<uint32_t>(seq), static_cast<uint32_t>(s_frame_count), kind, tcb,
                                     resume, cpu->gpr[29], cpu->gpr[31], cpu->cop0[PSX_COP0_SR],
                                     cpu->cop0[PSX_COP0_EPC]};
}

// Moves the low four bits of SR up by two and clears the lowest two, as taking an exception does:
// 0x401 becomes 0x404. sr_pop undoes it, 0x404 back to 0x401, but leaves bits 4 and 5 clear, so
// the oldest pair of the stack is lost over a round trip.
uint32_t sr_push(uint32_t sr) { return (sr & kSrPushMask) + ((sr & 0xFu) * 4u); }
uint32_t sr_pop(uint32_t sr) { return (sr & kSrPushMask) | ((sr >> 2) & 0xFu); }

[[noreturn]] void sentinel_fatal(uint32_t tcb, const char* where) {
    trap_crashf("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", kSentinel, tcb, where);
}

// The trace's read callback takes just an address, so the CPU has to be parked here before
// parity_trace_record is called.
CPUState* s_parity_cpu = nullptr;
uint32_t parity_read(uint32_t addr) { return traps_parity_rw(s_parity_cpu, addr); }

// No switch: continue the current thread from its TCB, or return from the exception in place.
int reload_current(CPUState* cpu) {
    const uint32_t pcb = cpu->read_word(0x108);
    const uint32_t tcb = pcb ? cpu->read_word(pcb) : 0;
    uint32_t* sr = &cpu->cop0[PSX_COP0_SR];
    // With no current thread there is no context to load: the registers stay as they are, SR is
    // popped in place and execution goes on at EPC.
    if (pcb == 0 || tcb == 0) {
        *sr = (*sr & 0xFFFFFFF0u) | ((*sr >> 2) & 0xFu);
        cpu->pc = cpu->cop0[PSX_COP0_EPC];
        return 1;
    }
    for (uint32_t n = 1; n < 32; ++n)
        cpu->gpr[n] = cpu->read_word(tcb + PSX_TCB_REGS + 4 * n);
    cpu->hi = cpu->read_word(tcb + PSX_TCB_HI);
    cpu->lo = cpu->read_word(tcb + PSX_TCB_LO);
    *sr = sr_pop(cpu->read_word(tcb + PSX_TCB_SR));
    cpu->pc = cpu->read_word(tcb + PSX_TCB_RESUME);
    // Inside an exception delivery the reloaded context must not return through the handler's host
    // frames, so control leaves by the exception's long jump; the reason and the cleared flag have
    // to be in place before it.
    if (psx_get_in_exception()) {
        g_exc_escape_reason = 2;
        g_rfe_escape_pending = 0;
        psx_exception_longjmp();
    }
    return 1;
}

// Gives a fiber on which the target can run. An existing one is reused, and continues where it was
// parked, unless restart says that its guest thread has ended or its TCB was freed; then its stack
// holds nothing worth resuming and a new fiber begins at psx_thread_fiber_entry. The caller's
// entry pointer is filled in when the target had none.
PsxFiber ensure_target_fiber(PsxHostThread*& te, CPUState* cpu, uint32_t target) {
    if (te && te->fiber && !te->restart)
        return te->fiber;
    // A fiber cannot free the stack it is running on, and the main fiber is not owned by an entry,
    // so both are left alone.
    if (te && te->fiber && te->owns_fiber && te->fiber != psx_fiber_current())
        psx_fiber_destroy(te->fiber);
    if (!te)
        te = psx_alloc_host_thread();
    // The entry is the new fiber's start parameter: psx_thread_fiber_entry takes the TCB and the
    // CPU from it, so they must be set before the first switch.
    te->tcb = target;
    te->cpu = cpu;
    te->in_use = 1;
    te->return_fiber = nullptr;
    te->return_tcb = 0;
    te->owns_fiber = 1;
    te->restart = 0;
    te->fiber = psx_fiber_create(static_cast<uint64_t>(psx_fiber_stack_kb()) * 1024u, psx_thread_fiber_entry, te);
    if (!te->fiber)
        trap_crash("psx_fiber_create failed for BIOS thread");
    return te->fiber;
}

// Checks both TCBs before touching guest memory, so a refused change leaves the current thread's
// saved context as it was. A change to the same thread returns 0 with pc untouched, while a bad or
// unused target goes through reload_current.
int change_thread_hle(CPUState* cpu, uint32_t cur, uint32_t target) {
    event(EV_CHANGE, cpu, cur, target, cpu->pc);
    if (!psx_tcb_valid(cpu, cur) || !psx_tcb_valid(cpu, target)) {
        event(EV_INVALID, cpu, cur, target, cpu->pc);
        return reload_current(cpu);
    }
    if (cur == target) {
        event(EV_SAME, cpu, cur, target, cpu->pc);
        return 0;
    }
    if (psx_tcb_state(cpu, target) != PSX_TCB_IN_USE) {
        event(EV_NOT_IN_USE, cpu, cur, target, cpu->pc);
        return reload_current(cpu);
    }
    if (overlay_loader_shadow_native_thread_switch_bail())
        return 1;
    // The thread resumes at its return address, behind the call that asked for the change. A TCB
    // no longer in use is not written, since its thread is not meant to continue.
    if (psx_tcb_state(cpu, cur) == PSX_TCB_IN_USE)
        psx_save_context_to_tcb(cpu, cur, cpu->gpr[31]);
    psx_sched_set_current_tcb(cpu, target);
    // When the target's dispatch runs out, psx_scheduler_run uses this to make the outgoing thread
    // current again.
    g_sched_return_tcb = cur;
    // Any state but RESUME, STOP or LOBBY makes the loop restore from the current TCB, so the new
    // current TCB must be written before the jump.
    g_sched_escape = {PSX_SCHED_SWITCH, target, 0};
    psx_sched_ring_append(cur, target, cpu->pc, cpu->gpr[31], cpu->gpr[29]);
    event(EV_SWITCH, cpu, cur, target, cpu->pc);
    if (parity_trace_is_armed()) {
        s_parity_cpu = cpu;
        parity_trace_record(3, cpu->pc, cpu->gpr[31], cpu->gpr[29], target, parity_read, cpu);
    }
    // Without a running loop the switch stays committed in guest memory for the next run.
    if (g_in_scheduler_run)
        psx_scheduler_longjmp();
    cpu->pc = 0;
    return 1;
}

// The fiber scheduler's change from `cur` to `target`. For a change made by an interrupt
// handler (from_handler) the kernel has saved cur's context already and the delivery puts
// back the interrupted registers itself: cur's context is neither saved nor restored here,
// and nothing is reloaded when no switch can be made. Returns 1 when control must leave
// (reload path, overlay bail), 0 once control is back on cur (or no switch was made).
int change_thread_lle(CPUState* cpu, uint32_t cur, uint32_t target, bool from_handler) {
    ds_note_thread_switch();
    event(EV_CHANGE, cpu, cur, target, cpu->pc);
    if (!psx_tcb_valid(cpu, cur) || !psx_tcb_valid(cpu, target)) {
        event(EV_INVALID, cpu, cur, target, cpu->pc);
        return from_handler ? 0 : reload_current(cpu);
    }
    if (cur == target) {
        event(EV_SAME, cpu, cur, target, cpu->pc);
        g_pc0_reason = 1;
        cpu->pc = 0;
        return 0;
    }
    if (overlay_loader_shadow_native_thread_switch_bail())
        return 1;
    // The main thread has to become a fiber before the first switch, or there would be nothing to
    // switch back to.
    if (!s_main_fiber) {
        s_main_fiber = psx_fiber_convert_thread();
        if (!s_main_fiber)
            trap_crash("psx_fiber_convert_thread failed");
    }
    PsxFiber running = psx_fiber_current();
    PsxHostThread* ce = psx_find_host_thread(cur);
    if (!ce)
        ce = psx_alloc_host_thread();
    // Ties the outgoing TCB to the stack it is on now, so that a later change back to it finds
    // this fiber and returns from the switch below.
    ce->tcb = cur;
    ce->fiber = running;
    ce->cpu = cpu;
    ce->in_use = 1;
    ce->owns_fiber = running != s_main_fiber ? 1 : 0;
    ce->restart = 0;

    bool saved = false;
    if (psx_tcb_state(cpu, cur) == PSX_TCB_IN_USE) {
        if (!from_handler) {
            psx_save_context_to_tcb(cpu, cur, cpu->gpr[31]);
            saved = true;
        }
    } else {
        // A freed TCB may be handed to a new thread at the same address; the mark keeps that
        // thread from resuming the old one's stack.
        if (cpu->read_word(cur + PSX_TCB_STATUS) == PSX_TCB_FREE)
            ce->restart = 1;
        event(EV_NOT_SAVED, cpu, cur, target, cpu->pc);
    }
    // Where the context was saved above, the reload reads it straight back and the thread
    // continues at its return address as if the call had simply returned.
    if (psx_tcb_state(cpu, target) != PSX_TCB_IN_USE) {
        event(EV_NOT_IN_USE, cpu, cur, target, cpu->pc);
        return from_handler ? 0 : reload_current(cpu);
    }
    PsxHostThread* te = psx_find_host_thread(target);
    PsxFiber tf = ensure_target_fiber(te, cpu, target);
    // Set anew at every switch, so a thread that ends goes back to whichever one switched to it
    // last.
    te->return_fiber = running;
    te->return_tcb = cur;
    psx_sched_set_current_tcb(cpu, target);
    psx_restore_context_from_tcb(cpu, target);
    event(EV_SWITCH, cpu, cur, target, cpu->pc);
    psx_fiber_switch(tf);

    // Switched back to this thread.
    if (saved && psx_tcb_valid(cpu, cur)) {
        // The shared CPU still holds what the other fiber left in it. The saved flag lives on this
        // parked stack and tells whether this call wrote the TCB it would now read.
        psx_sched_set_current_tcb(cpu, cur);
        psx_restore_context_from_tcb(cpu, cur);
    }
    // A long jump must stay on the stack that holds its anchor, so the pending exit is taken once
    // the owning fiber runs again. The request is cleared first so that it is carried out once.
    if (g_pending_exception_longjmp != 0 && g_exception_owner_fiber == psx_fiber_current()) {
        const int code = g_pending_exception_longjmp;
        g_pending_exception_longjmp = 0;
        overlay_loader_shadow_escape_fixup(static_cast<uint32_t>(psx_exception_setjmp_epoch()));
        if (code == 2)
            psx_restore_state_escape();
        else
            psx_exception_longjmp();
    }
    event(EV_BACK, cpu, target, cur, cpu->pc);
    g_pc0_reason = 2;
    cpu->pc = 0;
    return 0;
}

}  // namespace

// ---- TCBs ------------------------------------------------------------------------------

uint32_t psx_sched_current_tcb(CPUState* cpu) {
    // Guest address 0x108 points to the process block, whose first word is the current TCB; 0
    // means there is none.
    const uint32_t pcb = cpu->read_word(0x108);
    return pcb ? cpu->read_word(pcb) : 0;
}

void psx_sched_set_current_tcb(CPUState* cpu, uint32_t tcb) {
    const uint32_t pcb = cpu->read_word(0x108);
    if (pcb)
        cpu->write_word(pcb, tcb);
}

// The subtraction is unsigned, so an address below the table wraps to a huge offset and fails the
// size test: base - 4 gives 0xFFFFFFFC. The remainder test rejects addresses inside a block.
int psx_tcb_valid(CPUState* cpu, uint32_t tcb) {
    const uint32_t base = cpu->read_word(0x110);
    const uint32_t size = cpu->read_word(0x114);
    if (base == 0 || size == 0)
        return 0;
    const uint32_t off = tcb - base;
    return off < size && off % PSX_TCB_SIZE == 0 ? 1 : 0;
}

uint32_t psx_tcb_state(CPUState* cpu, uint32_t tcb) {
    return psx_tcb_valid(cpu, tcb) ? cpu->read_word(tcb + PSX_TCB_STATUS) : 0;
}

void psx_save_context_to_tcb(CPUState* cpu, uint32_t tcb, uint32_t resume_pc) {
    // Tested before the first write, so a bad resume address does not spoil the stored context.
    if (resume_pc == kSentinel)
        sentinel_fatal(tcb, "save_context_to_tcb");
    // Register 26 is left out because restoring puts the resume address there.
    for (uint32_t n = 1; n < 32; ++n)
        if (n != 26)
            cpu->write_word(tcb + PSX_TCB_REGS + 4 * n, cpu->gpr[n]);
    cpu->write_word(tcb + PSX_TCB_RESUME, resume_pc);
    cpu->write_word(tcb + PSX_TCB_HI, cpu->hi);
    cpu->write_word(tcb + PSX_TCB_LO, cpu->lo);
    // Stored in pushed form, as an exception would leave it, because the restore pops it.
    cpu->write_word(tcb + PSX_TCB_SR, sr_push(cpu->cop0[PSX_COP0_SR]));
    cpu->write_word(tcb + PSX_TCB_CAUSE, cpu->cop0[PSX_COP0_CAUSE]);
    ctx_ring(cpu, 0, tcb, resume_pc);
    event(EV_SAVE, cpu, tcb, 0, resume_pc);
}

void psx_sched_save_context(CPUState* cpu, uint32_t tcb, uint32_t resume_pc) {
    psx_save_context_to_tcb(cpu, tcb, resume_pc);
}

// Loads the context but leaves pc alone: the resume address is returned, and the caller decides
// whether to dispatch there or to continue a parked fiber. An address of 0 is passed through for
// the caller to handle.
uint32_t psx_restore_context_from_tcb(CPUState* cpu, uint32_t tcb) {
    for (uint32_t n = 1; n < 32; ++n)
        if (n != 26)
            cpu->gpr[n] = cpu->read_word(tcb + PSX_TCB_REGS + 4 * n);
    cpu->hi = cpu->read_word(tcb + PSX_TCB_HI);
    cpu->lo = cpu->read_word(tcb + PSX_TCB_LO);
    cpu->cop0[PSX_COP0_SR] = sr_pop(cpu->read_word(tcb + PSX_TCB_SR));
    cpu->cop0[PSX_COP0_CAUSE] = cpu->read_word(tcb + PSX_TCB_CAUSE);
    // The Cause just loaded carries the interrupt line as it stood at the save, so that bit is
    // brought up to date.
    psx_irq_refresh_cause_ip2();
    const uint32_t resume = cpu->read_word(tcb + PSX_TCB_RESUME);
    cpu->gpr[26] = resume;
    if (resume == kSentinel)
        sentinel_fatal(tcb, "restore_context_from_tcb");
    ctx_ring(cpu, 1, tcb, resume);
    event(EV_RESTORE, cpu, 0, tcb, resume);
    return resume;
}

uint32_t traps_parity_rw(CPUState* cpu, uint32_t addr) { return cpu->read_word(addr); }

// ---- Scheduler mode and SYSCALL ------------------------------------------------------------

void psx_hle_scheduler_set_default(int on) { s_hle_sched_default = on ? 1 : 0; }

// The answer is kept after the first call, so a later psx_hle_scheduler_set_default has no effect
// until psx_threads_reset sets the mode back to -1.
int psx_hle_scheduler_enabled(void) {
    if (g_hle_sched_mode < 0) {
        g_hle_sched_mode = kv::switch_on_or(kv::Switch::HleScheduler, s_hle_sched_default != 0) ? 1 : 0;
    }
    return g_hle_sched_mode;
}

// Selects the service by a0. Services 1 to 3 are carried out here without the guest's handler;
// other values are raised as a guest exception. After services 1 and 2 the result is 0 with pc 0.
int psx_syscall(CPUState* cpu, uint32_t) {
    const uint32_t a0 = cpu->gpr[4];
    uint32_t& sr = cpu->cop0[PSX_COP0_SR];
    switch (a0) {
        case 1:
            // The old interrupt enable bit goes to v0 before it is cleared: SR 0x401 gives v0 = 1
            // and SR 0x400.
            cpu->gpr[2] = sr & 1u;
            sr &= ~1u;
            g_pc0_reason = 3;
            cpu->pc = 0;
            return 0;
        case 2:
            // Sets the global enable together with mask bit 10, since an interrupt needs both.
            sr |= 0x401u;
            g_pc0_reason = 3;
            cpu->pc = 0;
            return 0;
        case 3: {
            const uint32_t cur = psx_sched_current_tcb(cpu);
            const uint32_t target = cpu->gpr[5];
            const bool in_exc = psx_get_in_exception() != 0;
            event(in_exc ? EV_REQUEST_EXC : EV_REQUEST, cpu, cur, target, cpu->pc);
            // No switch is made from inside an exception; the current thread is continued from its
            // TCB.
            if (in_exc)
                return reload_current(cpu);
            return psx_hle_scheduler_enabled() ? change_thread_hle(cpu, cur, target)
                                               : change_thread_lle(cpu, cur, target, false);
        }
        default:
            break;
    }
    if (cpu->read_word(0x80000080u) == 0)
        trap_crashf("SYSCALL %u with no handler @ PC=0x%08X", a0, cpu->pc);
    // Game translations do not store the SYSCALL's address and go on after the call
    // themselves: an EPC of -4 makes the handler's return (EPC + 4) end the nested dispatch
    // instead of running whatever lies at address 4.
    cpu->cop0[PSX_COP0_EPC] = cpu->pc != 0 ? cpu->pc : 0xFFFFFFFCu;
    // Clears the exception code in bits 2 to 6 and sets it to 8, the SYSCALL code (8 << 2 = 0x20).
    cpu->cop0[PSX_COP0_CAUSE] = (cpu->cop0[PSX_COP0_CAUSE] & 0xFFFFFF83u) | 0x20u;
    sr = sr_push(sr);
    // SR bit 22 selects the boot vectors in ROM; the push above does not touch it.
    psx_dispatch(cpu, (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u);
    return 1;
}

// ---- Host threads and fibers ----------------------------------------------------------------

int psx_sched_lle_handler_switch(CPUState* cpu, uint32_t from, uint32_t target) {
    // 0 tells the caller that nothing was done here. A 1 means the request was handled, even if no
    // switch took place.
    if (psx_hle_scheduler_enabled())
        return 0;
    // Until a switch is made the interrupted thread is the current one; a target that cannot
    // run leaves it so.
    psx_sched_set_current_tcb(cpu, from);
    // change_thread_lle can leave pc at 0, so the handler's own pc is kept across it.
    const uint32_t pc = cpu->pc;
    change_thread_lle(cpu, from, target, true);
    cpu->pc = pc;
    return 1;
}

// Frees the parked guest stacks and empties the table. The running fiber is spared, since
// destroying it would free the stack beneath this call, but its entry is cleared too, so entry
// pointers held from before are stale.
void psx_threads_reset_fibers(void) {
    const PsxFiber running = psx_fiber_current();
    for (PsxHostThread& t : s_host_threads) {
        if (t.in_use && t.owns_fiber && t.fiber && t.fiber != running)
            psx_fiber_destroy(t.fiber);
        t = {};
    }
}

// s_main_fiber is kept, because the host thread stays converted after a reset. Both cached
// switches are read again on next use.
void psx_threads_reset(void) {
    s_hle_sched_default = 1;
    g_hle_sched_mode = -1;
    g_fiber_stack_kb = -1;
    psx_threads_reset_fibers();
    g_thread_ctx_ring_seq = 0;
    std::memset(g_thread_ctx_ring, 0, sizeof g_thread_ctx_ring);
}

PsxHostThread* psx_find_host_thread(uint32_t tcb) {
    for (PsxHostThread& t : s_host_threads)
        if (t.in_use && t.tcb == tcb)
            return &t;
    return nullptr;
}

// Returns a cleared slot already marked in use and does not return null: with all 32 taken it
// stops the machine, so callers need no check.
PsxHostThread* psx_alloc_host_thread(void) {
    for (PsxHostThread& t : s_host_threads)
        if (!t.in_use) {
            t = {};
            t.in_use = 1;
            return &t;
        }
    trap_crash("BIOS thread fiber table full");
}

// Runs one guest thread from its TCB until its dispatch ends, then hands control to the fiber that
// last switched here. It must not return, as there is no caller on this stack.
void psx_thread_fiber_entry(void* param) {
    PsxHostThread* e = static_cast<PsxHostThread*>(param);
    CPUState* cpu = e->cpu;
    event(EV_FIBER_START, cpu, 0, e->tcb, 0);
    psx_sched_set_current_tcb(cpu, e->tcb);
    if (cpu->read_word(e->tcb + PSX_TCB_RESUME) == kSentinel)
        sentinel_fatal(e->tcb, "thread_fiber_entry dispatch");
    const uint32_t resume = psx_restore_context_from_tcb(cpu, e->tcb);
    g_pc0_reason = 0;
    if (resume != 0)
        psx_dispatch(cpu, resume);
    event(psx_get_in_exception() ? EV_FIBER_DISPATCH_END_EXC : EV_FIBER_DISPATCH_END, cpu, e->tcb, 0, cpu->pc);
    event(EV_FIBER_DONE, cpu, e->tcb, 0, cpu->pc);
    // The dispatch is over and this stack cannot be resumed, so the next change to the thread gets
    // a new fiber.
    e->restart = 1;
    if (e->return_fiber) {
        if (psx_tcb_valid(cpu, e->return_tcb)) {
            psx_sched_set_current_tcb(cpu, e->return_tcb);
            psx_restore_context_from_tcb(cpu, e->return_tcb);
        }
        event(EV_FIBER_RETURN, cpu, e->tcb, e->return_tcb, cpu->pc);
        // If this switch ever came back, control would fall into the trap below.
        psx_fiber_switch(e->return_fiber);
    }
    trap_crash("BIOS thread fiber returned with no scheduler target");
}

int psx_fiber_stack_kb(void) {
    if (g_fiber_stack_kb < 0) {
        const int64_t kb = kv::switch_int(kv::Switch::FiberStackKb);
        // Limits the size to between 256 KB and 1 GB: a setting of 64 gives 256.
        g_fiber_stack_kb = kb <= 256 ? 256 : (kb > 1048576 ? 1048576 : static_cast<int>(kb));
    }
    return g_fiber_stack_kb;
}

PsxFiber psx_fiber_convert_thread(void) { return platform_fiber_convert_thread(); }
PsxFiber psx_fiber_current(void) { return platform_fiber_current(); }
PsxFiber psx_fiber_create(uint64_t stack_bytes, void (*start)(void*), void* param) {
    return platform_fiber_create(static_cast<size_t>(stack_bytes), start, param);
}
// May not come back to its caller: with an exit pending, the main fiber jumps to the main loop
// from here, and code behind the switch is skipped.
void psx_fiber_switch(PsxFiber fiber) {
    platform_fiber_switch(static_cast<PlatformFiber*>(fiber));
    // Back on this fiber: an exit to the main loop may have been handed to it.
    psx_scheduler_take_pending_exit();
}
// Must not be given the running fiber; ensure_target_fiber and psx_threads_reset_fibers test for
// it first.
void psx_fiber_destroy(PsxFiber fiber) { platform_fiber_destroy(static_cast<PlatformFiber*>(fiber)); }

}  // extern "C"
