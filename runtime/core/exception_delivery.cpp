// Exception delivery into the guest handler and the escapes out of it.
//
// A delivery runs the guest's handler in a nested dispatch on the host stack. The handler
// leaves by returning (the nested dispatch ends), or through a non-local exit back to the
// delivery: code 1 (RFE escape, exception longjmp) or code 2 (state restore, dispatched
// again at the context's pc). No object with a destructor lives in the frames jumped over.
#include "runtime/core/exception_delivery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/session_port.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/clock.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "runtime/core/title.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/core/device_ports.h"

extern "C" {

// Cycle count before which no new delivery starts, or 0 for no wait. deliver() sets it on the way
// out, and the full check puts it back to 0 once the time has passed.
uint64_t post_exception_cooldown_until = 0;
uint64_t exception_entries_total = 0;
uint64_t exception_reentry_blocks = 0;
// Set when an RFE in the handler asks to leave it, and cleared when the jump is made or the
// delivery ends. While it is set, no nested delivery may start.
int32_t g_rfe_escape_pending = 0;
// 3 when the sentinel stood in for EPC, 1 once an RFE escape is marked, 0 when a real address went
// into EPC. deliver() uses it to decide whether the interrupted registers come back, then clears
// it.
uint32_t g_exc_escape_reason = 0;
// Copy of the EPC that the delivery wrote. The exit path compares the guest pc with this copy, so
// a handler that rewrites the COP0 register does not disturb the comparison.
uint32_t g_exception_real_epc = 0;
// One buffer serves nested deliveries too: each delivery saves the outer contents before arming
// its own jump point and puts them back afterwards.
jmp_buf exception_jmpbuf;
uint64_t g_exc_setjmp_epoch = 0;
// Fiber whose stack holds the live jump point. A longjmp from another fiber would land on the
// wrong stack, so escape() switches to this one first.
void* g_exception_owner_fiber = nullptr;
int32_t g_pending_exception_longjmp = 0;
// These three belong together: a thread switch the guest handler made, taken back by deliver() and
// waiting for a check where attempt_deferred_switch() can carry it out.
uint8_t s_defer_switch_pending = 0;
uint32_t s_defer_switch_from = 0;
uint32_t s_defer_switch_target = 0;

PsxDeliveryStats g_delivery_stats;

PsxIrqContextRecord g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
// Total number of records written, not an index: the slot is this value modulo the ring size, and
// the newest record is at g_irqctx_seq - 1.
uint64_t g_irqctx_seq = 0;

}  // extern "C"

namespace {

// Switches as read on first use.
struct DeliverySwitches {
    int clear_resume_latch = -2;  // -2 unread
    int same_thread_mode = -2;    // -2 unread, -1 automatic
    int defer_switch = -1;        // -1 unread
};
DeliverySwitches s_switches;

struct Delivery {
    uint32_t last_istat;   // I_STAT at the last check, for the edge log
    // Above 0 just while run_handler() is on the host stack. The escapes test it, because jumping
    // into a frame that has already returned is undefined.
    int open_deliveries;   // deliveries whose jump point is live
};
Delivery s_delivery;

// SR bits: IEc is the current interrupt enable, IM2 the mask of the hardware interrupt line, and
// BEV selects the exception vectors in ROM.
constexpr uint32_t kSr_IEc = 1u;
constexpr uint32_t kSr_IM2 = 0x400u;
constexpr uint32_t kSr_BEV = 1u << 22;

int clear_resume_latch() {
    if (s_switches.clear_resume_latch == -2) {
        const int64_t n = kv::switch_int(kv::Switch::ExcClearResumeLatch);
        s_switches.clear_resume_latch = n != 0 ? 1 : 0;
    }
    return s_switches.clear_resume_latch;
}

// Accepts exactly one digit from 0 to 3: "2" gives mode 2, while "12" fails the v[1] test and
// stays automatic. The automatic choice is made again on each call, so it follows netplay and the
// self-check being turned on or off.
int restore_mode() {
    if (s_switches.same_thread_mode == -2) {
        const char* v = kv::switch_text(kv::Switch::SameThreadRestore);
        s_switches.same_thread_mode = -1;
        if (v != nullptr && v[0] >= '0' && v[0] <= '3' && v[1] == 0) s_switches.same_thread_mode = v[0] - '0';
    }
    if (s_switches.same_thread_mode >= 0) return s_switches.same_thread_mode;
    return (psx_netplay_active() || psx_selfcheck_enabled()) ? 3 : 1;
}

// 0 means that neither source knows a resume address. deliver() then tries the guest pc and,
// failing that, falls back to the sentinel.
uint32_t resume_hint() { return g_dirty_safe_resume_pc != 0 ? g_dirty_safe_resume_pc : s_compiled_interrupt_resume_pc; }

// The mask drops the segment bits and keeps address bits 21 to 28, so the first 2 MB match in
// every segment: 0x80010000 passes and 0x80200000 does not.
bool in_ram(uint32_t a) { return (a & 0x1FE00000u) == 0; }
// Matches the 512 KB from 0x1FC00000 in any segment, for example 0xBFC00180.
bool in_rom(uint32_t a) { return (a & 0x1FF80000u) == 0x1FC00000u; }

// Outcomes: 0 nothing pending, 0x100 delivered, 0x201 blocked by nesting, 0x202 by the cooldown,
// 0x203 by IEc, 0x204 by the line mask. A blocked outcome is logged when it differs from the last
// one, so a loop stuck on one cause does not flood the ring.
void set_outcome(uint16_t v) {
    if (v != g_delivery_stats.last_outcome && v >= 0x201 && v <= 0x204)
        event_ring_record(2, static_cast<uint8_t>(v - 0x200));
    g_delivery_stats.last_outcome = v;
}

void run_polls(CPUState* cpu, uint32_t at, bool with_debug) {
    KV_PORT_CALL(g_session_port, savestate_poll, cpu, at);
    psx_netplay_poll_snap(cpu, at);
    psx_selfcheck_poll(cpu, at);
    KV_PORT_CALL(g_session_port, rewind_poll, cpu, at);
    if (with_debug) debug_server_poll();
}

// The context's accessors, or the bus for a context that has none bound.
uint32_t ctx_read(CPUState* cpu, uint32_t addr) { return cpu->read_word ? cpu->read_word(addr) : psx_read_word(addr); }
void ctx_write(CPUState* cpu, uint32_t addr, uint32_t v) {
    if (cpu->write_word)
        cpu->write_word(addr, v);
    else
        psx_write_word(addr, v);
}

// Follows two guest pointers: the word at 0x80000108 leads to a block whose first word is the
// current thread's control block. A null first pointer gives 0, which callers treat as an unknown
// thread.
uint32_t current_tcb() {
    const uint32_t pcb = psx_read_word(0x80000108u);
    return pcb != 0 ? psx_read_word(pcb & 0x1FFFFFFFu) : 0;
}

void end_suspension() {
    // Stops at 0 because psx_exception_delivery_resync() can clear the counter while a check still
    // holds its suspension.
    if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

// Hands a committed thread switch to the main loop. Without a running loop there is no jump
// point: the switch stays committed in guest memory for the next run, and this returns.
void jump_to_scheduler(uint32_t target) {
    g_sched_escape.state = PSX_SCHED_SWITCH;
    g_sched_escape.target_tcb = target;
    g_sched_escape.resume_pc = 0;
    if (g_in_scheduler_run) psx_scheduler_longjmp();
}

// Escape with `code` to the innermost open delivery. On a fiber other than the delivery's
// own, the code waits for that fiber, whose system-call path performs the jump.
void escape(int code) {
    if (s_delivery.open_deliveries <= 0) return;  // no jump point is live: nothing to leave
    void* owner = g_exception_owner_fiber;
    if (owner != nullptr && owner != psx_fiber_current()) {
        // The code is stored before the switch so that the owner finds it as soon as it runs
        // again.
        g_pending_exception_longjmp = code;
        psx_fiber_switch(owner);
        return;
    }
    // Has to come before the jump, since nothing in this frame runs after it. The epoch tells the
    // overlay loader which jump point is being used.
    overlay_loader_shadow_escape_fixup(static_cast<uint32_t>(g_exc_setjmp_epoch));
    std::longjmp(exception_jmpbuf, code);
}

// The nested run of the handler under the delivery's jump point.
__attribute__((noinline)) void run_handler(CPUState* cpu, uint32_t handler, PsxIrqContextRecord* rec) {
    // volatile keeps the value defined when setjmp returns a second time; an ordinary local
    // changed in between would be indeterminate.
    volatile uint32_t target = handler;
    for (;;) {
        const int code = setjmp(exception_jmpbuf);
        if (code == 0) {
            psx_dispatch(cpu, target);
            return;
        }
        // The abandoned dispatch frames never reach their own exit, so the depth they counted is
        // dropped here.
        g_psx_dispatch_depth = 0;
        if (code == 2) {
            ++rec->restore_escapes;
            debug_server_log_restore_event(3, cpu, cpu->pc, 2);
            target = cpu->pc;
            continue;
        }
        debug_server_log_restore_event(4, cpu, cpu->pc, 1);
        return;
    }
}

// 1 when the check must end at once (the overlay shadow refused the switch).
bool attempt_deferred_switch(CPUState* cpu, uint32_t latched) {
    if (!psx_hle_scheduler_enabled()) return false;
    const uint32_t from = s_defer_switch_from, target = s_defer_switch_target;
    // The request is dropped when it is incomplete or when the guest has moved to another thread
    // since, as saving this context into `from` would then overwrite the wrong thread.
    if (from == 0 || target == 0 || psx_sched_current_tcb(cpu) != from) {
        s_defer_switch_pending = 0;
        s_defer_switch_from = s_defer_switch_target = 0;
        debug_server_log_thread_event(33, cpu, from, target, latched);
        return false;
    }
    // The context can be saved just where it can later be resumed: at a nonzero, word-aligned,
    // dispatchable address and outside a pump site. Otherwise the request stays pending for a
    // later check.
    if (g_cosim_dirty_pump_site != 0 || latched == 0 || (latched & 3u) || !psx_is_dispatchable(latched))
        return false;
    if (overlay_loader_shadow_native_thread_switch_bail()) return true;
    s_defer_switch_pending = 0;
    s_defer_switch_from = s_defer_switch_target = 0;
    // The outgoing context is saved under the old thread before the current-thread pointer moves
    // to the target.
    psx_sched_save_context(cpu, from, latched);
    psx_sched_set_current_tcb(cpu, target);
    debug_server_log_thread_event(32, cpu, from, target, latched);
    g_dirty_interp_active = 0;
    s_compiled_interrupt_resume_pc = 0;
    if (!g_in_scheduler_run) {
        jump_to_scheduler(target);
        return true;  // the check ends here; its exit ends the suspension
    }
    // The jump below does not come back, so the caller's leave() is skipped and the suspension has
    // to end first.
    end_suspension();
    jump_to_scheduler(target);
    return true;
}

// pc and SR are left out on purpose: the exit path works them out separately, depending on how the
// handler left.
struct SavedRegs {
    uint32_t gpr[32];
    uint32_t hi, lo;
};

// Emulates exception entry, runs the guest handler to its end, then undoes the entry. The
// host-side state the handler may disturb is saved before run_handler() and restored after it, so
// deliveries can nest. The last part deals with a handler that changed the current thread. The
// caller must have raised g_ls_suppress_record; this function lowers it.
void deliver(CPUState* cpu, uint32_t hint) {
    set_outcome(0x100);
    event_ring_record_aux(1, 0, hint);
    const uint32_t pending = i_stat & i_mask;
    ++g_delivery_stats.irq_deliver;
    if (pending & 1u) ++g_delivery_stats.vblank_deliver;
    if (pending & 4u) ++g_delivery_stats.cdrom_deliver;

    uint32_t* c0 = cpu->cop0;
    PsxIrqContextRecord* rec = &g_irqctx_ring[g_irqctx_seq % PSX_IRQCTX_RING_SIZE];
    std::memset(rec, 0, sizeof *rec);
    rec->seq = g_irqctx_seq;
    rec->cycle = psx_get_cycle_count();
    rec->frame = static_cast<uint32_t>(s_frame_count);
    rec->istat = i_stat;
    rec->imask = i_mask;
    rec->sr = c0[PSX_COP0_SR];
    rec->title_word = ctx_read(cpu, 0x80000000u | kv::title::kWatchedWordOffset);
    rec->cd_dma_active = dma_cdrom_transfer_active() ? 1 : 0;
    rec->vblank_pending = pending & 1u;
    rec->dma_depth = static_cast<uint32_t>(g_dma_exec_depth);
    // Advanced before the handler runs, so a nested delivery takes the next slot and `rec` stays
    // this delivery's own.
    ++g_irqctx_seq;
    ls_note_exception_entry();
    // Kept to see at the exit which interrupts the handler acknowledged.
    const uint32_t istat_entry = i_stat;

    const uint8_t prev_in_exception = in_exception;
    ++exception_nest_depth;
    in_exception = 1;
    ++exception_entries_total;

    // Clears the exception code field, bits 2 to 6; code 0 means an interrupt.
    c0[PSX_COP0_CAUSE] &= ~0x7Cu;
    psx_irq_refresh_cause_ip2();
    const uint32_t sr_entry = c0[PSX_COP0_SR];
    // Pushes the three-level mode and enable stack in SR as the processor does: the low four bits
    // move up by two and the current pair becomes 0, which disables interrupts. For example 0x401
    // becomes 0x404.
    c0[PSX_COP0_SR] = (sr_entry & ~0x3Fu) | ((sr_entry & 0xFu) << 2);
    g_rfe_escape_pending = 0;

    uint32_t cand = hint;
    if (cand == 0 && psx_scheduler_top_level_resume_active()) {
        const uint32_t p = cpu->pc;
        // Without a hint, the guest pc can serve as the resume address during a top-level resume,
        // provided it is aligned and lies in RAM or ROM.
        if (p != 0 && (p & 3u) == 0 && (in_ram(p) || in_rom(p))) cand = p;
    }
    // A RAM address is taken as it is, while a ROM address must also be one the dispatcher can
    // enter.
    const bool accepted = cand != 0 && (cand & 3u) == 0 && (in_ram(cand) || (in_rom(cand) && psx_is_dispatchable(cand)));
    uint32_t epc;
    if (accepted) {
        epc = cand;
        g_exc_escape_reason = 0;
    } else {
        ctx_write(cpu, PSX_EXC_SENTINEL, 0);  // a no-op where the handler returns to
        epc = PSX_EXC_SENTINEL;
        g_exc_escape_reason = 3;
    }
    c0[PSX_COP0_EPC] = epc;
    g_exception_real_epc = epc;
    rec->candidate = cand;
    rec->epc = epc;
    rec->sp = cpu->gpr[29];
    rec->pump_site = static_cast<uint32_t>(g_cosim_dirty_pump_site);

    // Taken before the vector code's register is written below, so a restore brings back that
    // register's interrupted value too.
    SavedRegs saved;
    std::memcpy(saved.gpr, cpu->gpr, sizeof saved.gpr);
    saved.hi = cpu->hi;
    saved.lo = cpu->lo;
    const uint32_t tcb_entry = current_tcb();

    uint32_t handler;
    if (sr_entry & kSr_BEV) {
        handler = 0xBFC00180u;
    } else {
        // The two instructions at the RAM vector are decoded instead of run: an upper half and a
        // signed lower half. With lower halves 0x0001 and 0xFF00 the handler is 0x10000 - 0x100 =
        // 0xFF00; without the sign extension it would be 0x10000 too high.
        const uint32_t w0 = ctx_read(cpu, 0x80000080u);
        const uint32_t w1 = ctx_read(cpu, 0x80000084u);
        handler = (w0 << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w1 & 0xFFFFu)));
        const uint32_t reg = (w1 >> 16) & 31;
        // The skipped instructions would have left the address in their target register, so it is
        // set here. Register 0 is excluded because it must stay zero.
        if (reg != 0) cpu->gpr[reg] = handler;
    }

    void* const saved_owner = g_exception_owner_fiber;
    const int32_t saved_pending = g_pending_exception_longjmp;
    g_exception_owner_fiber = psx_fiber_current();
    g_pending_exception_longjmp = 0;
    // A bail request left over from the interrupted code must not reach the handler's dispatch, so
    // it is counted and cleared.
    if (g_psx_call_bail) {
        ++g_delivery_stats.bail_anomaly;
        g_psx_call_bail = 0;
    }
    const int saved_active = g_dirty_interp_active;
    g_dirty_interp_active = 0;
    // Remembered in a local so that the clear and the later restore agree even if the switches are
    // reset while the handler runs.
    const bool cleared_latch = clear_resume_latch() != 0;
    const uint32_t saved_safe = g_dirty_safe_resume_pc;
    if (cleared_latch) g_dirty_safe_resume_pc = 0;
    const int saved_phase = g_exec_phase;
    g_exec_phase = 3;
    const int saved_depth = g_psx_dispatch_depth;
    g_psx_dispatch_depth = 0;
    jmp_buf saved_jb;
    // Copied as bytes, since jmp_buf may be an array type that cannot be assigned. Without the
    // copy, an escape from an outer delivery would jump into this one's finished frame.
    std::memcpy(&saved_jb, &exception_jmpbuf, sizeof(jmp_buf));
    ++g_exc_setjmp_epoch;

    // An escape skips the frames that would have closed their cycle batches.
    const int saved_bb_defer = g_psx_cyc_bb_defer;
    ++s_delivery.open_deliveries;
    run_handler(cpu, handler, rec);
    --s_delivery.open_deliveries;
    g_psx_cyc_bb_defer = saved_bb_defer;

    g_exception_owner_fiber = saved_owner;
    g_pending_exception_longjmp = saved_pending;
    g_dirty_interp_active = saved_active;
    // From here on an escape reaches the enclosing delivery again.
    std::memcpy(&exception_jmpbuf, &saved_jb, sizeof(jmp_buf));
    if (cleared_latch) g_dirty_safe_resume_pc = saved_safe;
    g_exec_phase = saved_phase;
    g_psx_dispatch_depth = saved_depth;

    const uint32_t tcb_exit = current_tcb();
    // An unknown thread (0) on entry does not count as the same thread, even if the exit value is
    // 0 as well.
    const bool same = tcb_entry != 0 && tcb_entry == tcb_exit;
    const uint32_t reason = g_exc_escape_reason;
    // Compares physical addresses, so 0x80010000 and 0x00010000 count as the same place.
    const bool at_epc = g_exception_real_epc != 0 && ((g_exception_real_epc ^ cpu->pc) & 0x1FFFFFFFu) == 0;
    bool decision;
    // Mode 3 asks for the same thread and an escape, mode 2 for the same thread and a return to a
    // real EPC, mode 1 for that return alone. Mode 0 asks for no restore here, though the sentinel
    // cases below still can.
    switch (restore_mode()) {
    case 3: decision = same && (reason == 1 || reason == 2); break;
    case 2: decision = reason != 3 && at_epc && same; break;
    case 1: decision = reason != 3 && at_epc; break;
    default: decision = false; break;
    }
    // With the sentinel as EPC the handler had no real address to return to, so an escape on the
    // same thread restores the registers and picks the resume address here. pc takes that address
    // in a top-level resume, and 0 otherwise.
    if (same && g_exception_real_epc == PSX_EXC_SENTINEL && (reason == 1 || reason == 2)) {
        decision = true;
        const uint32_t resume =
            s_compiled_interrupt_resume_pc != 0 ? s_compiled_interrupt_resume_pc : s_last_interrupt_check_pc;
        if (resume != 0) cpu->pc = psx_scheduler_top_level_resume_active() ? resume : 0;
    }

    // Reason 3 at this point means the handler went back to the sentinel without an escape, so the
    // interrupted registers are needed in any mode.
    const bool restore = decision || reason == 3;
    // Recorded before the restore, while the handler's exit values and the saved ones can still
    // both be seen.
    rec->exit_pc = cpu->pc;
    rec->reason = reason;
    rec->same_thread = decision ? 1 : 0;
    rec->restored = restore ? 1 : 0;
    rec->v0_exit = cpu->gpr[2];
    rec->v0_saved = saved.gpr[2];
    rec->v1_exit = cpu->gpr[3];
    rec->v1_saved = saved.gpr[3];
    rec->ra_exit = cpu->gpr[31];
    rec->ra_saved = saved.gpr[31];
    if (restore) {
        std::memcpy(cpu->gpr, saved.gpr, sizeof saved.gpr);
        cpu->hi = saved.hi;
        cpu->lo = saved.lo;
    }
    g_rfe_escape_pending = 0;
    g_exc_escape_reason = 0;

    // IEc still clear means the entry push was not popped, so it is popped here: 0x404 goes back
    // to 0x401. If the guest's RFE has already set IEc, a second pop would lose the state it
    // restored.
    if ((c0[PSX_COP0_SR] & kSr_IEc) == 0) {
        const uint32_t sr = c0[PSX_COP0_SR];
        c0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
    }

    in_exception = prev_in_exception;
    if (exception_nest_depth > 0) --exception_nest_depth;

    const uint64_t now = psx_get_cycle_count();
    const uint32_t p = i_stat & i_mask;
    // If interrupts are pending and I_STAT has not changed, the handler acknowledged nothing, and
    // a wait of 8192 cycles lets the interrupted code make progress. If bit 7 is pending or was
    // just acknowledged, there is no wait: with I_STAT going from 0x81 to 0x01, the cleared 0x80
    // selects this case. Other exits wait 128 cycles.
    if (p != 0 && i_stat == istat_entry)
        post_exception_cooldown_until = now + 8192;
    else if (((p | (istat_entry & ~i_stat)) >> 7) & 1u)
        post_exception_cooldown_until = 0;
    else
        post_exception_cooldown_until = now + 128;

    end_suspension();

    // A thread change is acted on in the outermost delivery only, when both threads are known and
    // the target block's first word is 0x4000.
    if (prev_in_exception == 0 && !psx_hle_scheduler_enabled() && tcb_entry != 0 && tcb_exit != 0 &&
        tcb_entry != tcb_exit && ctx_read(cpu, tcb_exit) == 0x4000u) {
        // Fiber scheduler: the target runs on its own fiber while this one waits here, inside
        // the interrupted code; when the guest changes back, the interrupted context returns.
        const uint32_t e = g_exception_real_epc;
        debug_server_log_thread_event(30, cpu, tcb_entry, tcb_exit, e);
        s_compiled_interrupt_resume_pc = 0;
        psx_sched_lle_handler_switch(cpu, tcb_entry, tcb_exit);
        // Copied back whatever the restore decision above was, because another thread has used the
        // context in the meantime. SR returns to its value before the entry push for the same
        // reason.
        std::memcpy(cpu->gpr, saved.gpr, sizeof saved.gpr);
        cpu->hi = saved.hi;
        cpu->lo = saved.lo;
        c0[PSX_COP0_SR] = sr_entry;
        cpu->pc = (e != PSX_EXC_SENTINEL) ? e : 0;
        return;
    }
    if (prev_in_exception == 0 && psx_hle_scheduler_enabled() && tcb_entry != 0 && tcb_exit != 0 &&
        tcb_entry != tcb_exit && ctx_read(cpu, tcb_exit) == 0x4000u) {
        if (overlay_loader_shadow_native_thread_switch_bail()) {
            end_suspension();
            return;
        }
        const uint32_t e = g_exception_real_epc;
        // Host frames of the interrupted code are still open when either depth is nonzero, so the
        // switch is put off if execution can resume at the EPC. The first 64 KB of RAM are
        // excluded: 0x80010000 passes and 0x8000C000 does not.
        if (defer_switch_enabled() && (e & 0x1FFF0000u) != 0 && (g_call_unit_depth != 0 || g_psx_dispatch_depth != 0) &&
            e != 0 && e != PSX_EXC_SENTINEL && (e & 3u) == 0 && psx_is_dispatchable(e)) {
            std::memcpy(cpu->gpr, saved.gpr, sizeof saved.gpr);
            cpu->hi = saved.hi;
            cpu->lo = saved.lo;
            c0[PSX_COP0_SR] = sr_entry;
            cpu->pc = e;
            // Takes back the guest's switch, so that memory and registers agree on the old thread
            // until attempt_deferred_switch() makes the change.
            psx_sched_set_current_tcb(cpu, tcb_entry);
            s_defer_switch_pending = 1;
            s_defer_switch_from = tcb_entry;
            s_defer_switch_target = tcb_exit;
            s_compiled_interrupt_resume_pc = 0;
            debug_server_log_thread_event(31, cpu, tcb_entry, tcb_exit, e);
            return;
        }
        debug_server_log_thread_event(30, cpu, tcb_entry, tcb_exit, e);
        s_compiled_interrupt_resume_pc = 0;
        g_dirty_interp_active = 0;
        // The new thread is already current in guest memory, so the main loop can take it up
        // directly, leaving the host frames below.
        jump_to_scheduler(tcb_exit);
    }
}

}  // namespace

extern "C" {

int defer_switch_enabled(void) {
    if (s_switches.defer_switch < 0) {
        s_switches.defer_switch = kv::switch_on(kv::Switch::DeferSwitch) ? 1 : 0;
    }
    return s_switches.defer_switch;
}

// Applies the main gates without servicing events or changing the cooldown, and counts the first
// one that decides. It looks at hardware interrupts alone; software interrupts are left to the
// full check.
int psx_interrupt_delivery_needed(CPUState* cpu) {
    if (s_defer_switch_pending) {
        ++g_delivery_stats.need_defer;
        return 1;
    }
    if ((i_stat & i_mask) == 0) {
        ++g_delivery_stats.skip_none;
        return 0;
    }
    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
    if ((sr & kSr_IEc) == 0 || (sr & kSr_IM2) == 0) {
        ++g_delivery_stats.skip_sr;
        return 0;
    }
    if (post_exception_cooldown_until != 0 && psx_get_cycle_count() < post_exception_cooldown_until) {
        ++g_delivery_stats.skip_cooldown;
        return 0;
    }
    // One nested level is possible once the handler has set IEc again, but not while an escape is
    // under way, since the delivery is about to end.
    if (in_exception && (exception_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason != 0)) {
        ++g_delivery_stats.skip_nested;
        return 0;
    }
    ++g_delivery_stats.need_irq;
    return 1;
}

namespace {
// A netplay frame ends at the check that flushes its present: while one is pending, every
// check must run.
int gate_kind(bool netplay, int kind) {
    return netplay && g_psx_present_pending ? PSX_IRQ_GATE_NONE : kind;
}
}  // namespace

// Runs in three stages: quick exits when nothing can be delivered, then due events and polls, then
// the gates again on fresh values before deliver(). The return value tells the caller what kind of
// quiet state was found; PSX_IRQ_GATE_NONE names none.
int psx_interrupt_check_full(CPUState* cpu) {
    psx_cyc_batch_flush();
    const uint32_t hint = resume_hint();
    if (__builtin_expect(g_psx_stop_cycle != 0, 0) && psx_cycle_count >= g_psx_stop_cycle) {
        // The run's time is up: end the main loop here, where the guest would resume.
        if (hint != 0) cpu->pc = hint;
        psx_scheduler_stop();
    }
    const bool netplay = psx_netplay_active() != 0;
    // False means a delivery was expected when the present was flushed on entry, so the flush has
    // to be repeated after the check has done its work.
    bool settled = true;
    if (netplay) {
        if (hint != 0) s_last_interrupt_check_pc = hint;
        if (!in_exception && !s_defer_switch_pending) {
            gpu_vblank_flush_present();
            settled = psx_interrupt_delivery_needed(cpu) == 0;
        }
    }
    bool suspended = false;
    // Called by hand before each early return, because a destructor could not be relied on in
    // frames that a longjmp skips. A pending deferred switch holds the second flush back.
    auto leave = [&]() {
        if (!settled && !s_defer_switch_pending) gpu_vblank_flush_present();
        if (suspended) end_suspension();
    };
    // At these two resume addresses, a netplay session with vertical blank as its sole pending
    // interrupt leaves it pending and delivers nothing.
    if (netplay && !in_exception &&
        (s_last_interrupt_check_pc == kv::title::kNoPresentResumePcs[0] ||
         s_last_interrupt_check_pc == kv::title::kNoPresentResumePcs[1]) &&
        (i_stat & i_mask) == 1u) {
        leave();
        return PSX_IRQ_GATE_NONE;
    }

    ++s_irq_path_entry;
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    uint32_t hw = i_stat & i_mask;
    if (!in_exception && !s_defer_switch_pending && hw != 0 && ((sr & kSr_IEc) == 0 || (sr & kSr_IM2) == 0)) {
        ++s_irq_path_fast_sr;
        // Every 16384th quick exit still runs the polls, so code that spins with interrupts masked
        // cannot lock out save states or the debug server. The quiet exit below shares this
        // counter.
        if (++s_fast_maintenance % 16384 == 0) {
            run_polls(cpu, s_compiled_interrupt_resume_pc, true);
            leave();
            return PSX_IRQ_GATE_NONE;
        }
        leave();
        return gate_kind(netplay, PSX_IRQ_GATE_MASKED);
    }
    psx_idle_skip_is_enabled();
    // Software interrupts: bits 8 and 9 of Cause, each kept only where the matching SR mask bit is
    // set.
    uint32_t m = sr & cpu->cop0[PSX_COP0_CAUSE] & 0x300u;
    // True runs the service work (events, polls, deferred switch) before the gates; false means a
    // hardware interrupt is already waiting, so the check goes to it more directly.
    bool servicing;
    if (in_exception) {
        // A handler running with interrupts disabled cannot be interrupted, so the check ends
        // without servicing events.
        if ((sr & kSr_IEc) == 0) {
            leave();
            return gate_kind(netplay, PSX_IRQ_GATE_HANDLER);
        }
        servicing = true;
    } else if (s_defer_switch_pending) {
        servicing = true;
    } else if (hw != 0) {
        servicing = false;
    } else if (m != 0) {
        servicing = true;
    } else {
        if (psx_idle_skip_is_enabled()) {
            s_last_interrupt_check_pc = hint;
            s_last_interrupt_check_cycle = psx_get_cycle_count();
            // A loop the idle detector cannot take (one that reads I/O, say) still has its
            // unchanged passes charged in bulk.
            if (!psx_idle_note_check(cpu, hint) && g_loop_check_pc != 0 && g_loop_check_pc == hint)
                psx_loop_note(cpu, hint);
            // Read again because the idle and loop notes can move time forward and so raise an
            // interrupt.
            hw = i_stat & i_mask;
            m = cpu->cop0[PSX_COP0_SR] & cpu->cop0[PSX_COP0_CAUSE] & 0x300u;
        } else if (g_loop_check_pc != 0 && g_loop_check_pc == hint) {
            // Charges whole passes only while no device event comes due: nothing this check
            // reads changes, so it goes on as the last skipped pass's check would.
            psx_loop_note(cpu, hint);
        }
        if (hw == 0 && m == 0) {
            ++s_irq_path_fast_none;
            if (++s_fast_maintenance % 16384 == 0) {
                run_polls(cpu, s_compiled_interrupt_resume_pc, true);
                leave();
                return PSX_IRQ_GATE_NONE;
            }
            leave();
            // With idle skipping on, every such check notes the loop it sits in.
            return psx_idle_skip_is_enabled() ? PSX_IRQ_GATE_NONE : gate_kind(netplay, PSX_IRQ_GATE_QUIET);
        }
        servicing = s_defer_switch_pending != 0 || hw == 0;
    }

    const uint32_t latched = hint;
    s_last_interrupt_check_pc = latched;
    // Balanced by leave(), by deliver(), or by attempt_deferred_switch() just before it jumps
    // away.
    ++g_ls_suppress_record;
    suspended = true;
    s_last_interrupt_check_cycle = psx_get_cycle_count();
    ++total_checks;
    if (servicing) {
        if (total_checks % 16384 == 0) debug_server_poll();
        if (total_checks % 256 == 0) g_sio_port.card_unstick_pump();
        interrupts_service_scheduled_events();
        if ((i_stat & i_mask) == 0 && (cpu->cop0[PSX_COP0_SR] & cpu->cop0[PSX_COP0_CAUSE] & 0x300u) == 0)
            psx_idle_note_check(cpu, latched);
        // Inside a handler neither the polls nor a thread switch may run, as they would act on a
        // half-finished delivery.
        if (!in_exception) {
            run_polls(cpu, latched, false);
            if (s_defer_switch_pending && attempt_deferred_switch(cpu, latched)) {
                leave();
                return PSX_IRQ_GATE_NONE;
            }
            ++dispatch_count;
        }
        if (i_stat != s_delivery.last_istat) {
            s_delivery.last_istat = i_stat;
            event_ring_record(4, 0);
        }
    } else {
        if (total_checks % 16384 == 0) run_polls(cpu, latched, true);
        // Events that came due (a vertical blank held back by a handler) are raised before
        // the pending interrupt is taken, so the handler sees them too.
        interrupts_service_scheduled_events();
    }

    ++s_irq_path_eval;
    // Servicing may have raised interrupts and a poll may have replaced the machine state, so the
    // values read earlier no longer count.
    sr = cpu->cop0[PSX_COP0_SR];
    hw = i_stat & i_mask;
    m = sr & cpu->cop0[PSX_COP0_CAUSE] & 0x300u;
    if (hw == 0 && m == 0) {
        set_outcome(0);
        leave();
        return PSX_IRQ_GATE_NONE;
    }
    if (in_exception) {
        uint64_t* gate = nullptr;
        // The first matching cause is counted. If none matches, the handler has enabled interrupts
        // itself and a nested delivery may go ahead.
        if (exception_nest_depth >= 2)
            gate = &g_delivery_stats.nestgate_depth;
        else if (g_rfe_escape_pending)
            gate = &g_delivery_stats.nestgate_rfepend;
        else if (g_exc_escape_reason != 0)
            gate = &g_delivery_stats.nestgate_escreason;
        else if ((sr & kSr_IEc) == 0)
            gate = &g_delivery_stats.nestgate_iec;
        if (gate != nullptr) {
            ++*gate;
            ++exception_reentry_blocks;
            set_outcome(0x201);
            leave();
            return PSX_IRQ_GATE_NONE;
        }
    }
    if (post_exception_cooldown_until != 0) {
        if (psx_get_cycle_count() < post_exception_cooldown_until) {
            set_outcome(0x202);
            leave();
            return PSX_IRQ_GATE_NONE;
        }
        // Cleared once it has expired, so that later checks need not compare cycle counts.
        post_exception_cooldown_until = 0;
    }
    if ((sr & kSr_IEc) == 0) {
        set_outcome(0x203);
        leave();
        return PSX_IRQ_GATE_NONE;
    }
    // A hardware interrupt still needs the line mask IM2, whereas `m` already has its mask bits
    // applied.
    if ((hw != 0 && (sr & kSr_IM2) != 0) || m != 0) {
        suspended = false;  // the delivery ends the suspension itself
        deliver(cpu, latched);
        if (!settled && !s_defer_switch_pending) gpu_vblank_flush_present();
        return PSX_IRQ_GATE_NONE;
    }
    set_outcome(0x204);
    leave();
    return PSX_IRQ_GATE_NONE;
}

// For use once the delivery frames have been left by other means. With the count at 0, later
// escapes do nothing instead of jumping into dead frames.
void psx_exception_delivery_abandon(void) {
    s_delivery.open_deliveries = 0;
    g_exception_owner_fiber = nullptr;
    g_pending_exception_longjmp = 0;
    g_rfe_escape_pending = 0;
}

// Just marks the escape; psx_rfe_escape_check() makes the jump once pc is set. Reason 3 is kept,
// because a handler that goes on to the sentinel returns normally and still needs the restore tied
// to that reason.
void psx_rfe_mark_escape(void) {
    if (in_exception == 1) {
        g_rfe_escape_pending = 1;
        if (g_exc_escape_reason != 3) g_exc_escape_reason = 1;
    }
}

void psx_rfe_escape_check(CPUState* cpu) {
    // A pc at the sentinel ends the nested dispatch by itself, so no jump is needed.
    if (!g_rfe_escape_pending || !in_exception || cpu->pc == PSX_EXC_SENTINEL) return;
    // On another fiber the mark stays set, so a later call on the owning fiber can still act on
    // it.
    if (g_exception_owner_fiber != psx_fiber_current() || s_delivery.open_deliveries <= 0) return;
    g_rfe_escape_pending = 0;
    // The handler really is leaving by an escape now, so deliver() must treat it as one and not as
    // a plain return to the sentinel.
    if (g_exc_escape_reason == 3) g_exc_escape_reason = 1;
    overlay_loader_shadow_escape_fixup(static_cast<uint32_t>(g_exc_setjmp_epoch));
    std::longjmp(exception_jmpbuf, 1);
}

void psx_exception_longjmp(void) {
    CPUState* cpu = debug_cpu_ptr != nullptr ? debug_cpu_ptr : &g_psx_cpu;
    debug_server_log_restore_event(2, cpu, cpu->pc, 1);
    escape(1);
}

// Outside a handler there is no delivery to restart, so the call does nothing. Inside one, code 2
// makes run_handler() dispatch again at the context's pc.
void psx_restore_state_escape(void) {
    if (in_exception != 1) return;
    CPUState* cpu = debug_cpu_ptr != nullptr ? debug_cpu_ptr : &g_psx_cpu;
    debug_server_log_restore_event(1, cpu, cpu->pc, 2);
    escape(2);
}

uint64_t psx_exception_setjmp_epoch(void) { return g_exc_setjmp_epoch; }

// Site 0 passes at once. At other sites the context must be outside any handler or call unit, at
// most one dispatch deep, and `addr` must be the aligned physical match of the latched resume
// address. Sites 5 and 7 upwards are refused.
int psx_irq_resume_context_snapshot_safe_at(uint32_t addr) {
    const int site = g_cosim_dirty_pump_site;
    if (site == 0) return 1;
    if (in_exception || g_call_unit_depth != 0 || g_psx_dispatch_depth > 1 || addr == 0 || (addr & 3u) ||
        g_dirty_safe_resume_pc == 0 || ((g_dirty_safe_resume_pc ^ addr) & 0x1FFFFFFFu) != 0 || site >= 7)
        return 0;
    return site == 5 ? 0 : 1;
}

int psx_irq_resume_context_snapshot_safe(void) {
    return psx_irq_resume_context_snapshot_safe_at(g_dirty_safe_resume_pc);
}

int psx_irq_resume_context_snapshot_site(void) { return g_cosim_dirty_pump_site; }
uint32_t psx_irq_resume_context_snapshot_pc(void) { return g_dirty_safe_resume_pc; }

void interrupts_log_last_vblank_irqctx(const char* label) {
    const uint64_t n = g_irqctx_seq < PSX_IRQCTX_RING_SIZE ? g_irqctx_seq : PSX_IRQCTX_RING_SIZE;
    for (uint64_t i = 0; i < n; ++i) {
        // Walks from the newest record back: with a sequence of 3 it visits slots 2, 1 and 0. An
        // empty history makes n zero, so the subtraction cannot wrap.
        const PsxIrqContextRecord& r = g_irqctx_ring[(g_irqctx_seq - 1 - i) % PSX_IRQCTX_RING_SIZE];
        if (!r.vblank_pending) continue;
        std::fprintf(stderr,
                     "kelvaroth: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                     "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     label ? label : "?", static_cast<unsigned long long>(r.seq),
                     static_cast<unsigned long long>(r.cycle), r.restored, r.same_thread, r.reason, r.exit_pc, r.epc,
                     r.v0_exit, r.v0_saved, r.v1_exit, r.v1_saved);
        std::fflush(stderr);
        return;
    }
}

// Null pointers are skipped, so a caller can ask for just the values it wants.
void psx_get_freeze_diag(uint64_t* total, uint32_t* dispatches, uint32_t* in_exc, uint32_t* cooldown_left,
                         uint64_t* entries, uint64_t* reentry_blocks) {
    if (total) *total = total_checks;
    if (dispatches) *dispatches = dispatch_count;
    if (in_exc) *in_exc = in_exception;
    if (cooldown_left) {
        const uint64_t now = psx_get_cycle_count();
        *cooldown_left = post_exception_cooldown_until > now
                             ? static_cast<uint32_t>(post_exception_cooldown_until - now)
                             : 0;
    }
    if (entries) *entries = exception_entries_total;
    if (reentry_blocks) *reentry_blocks = exception_reentry_blocks;
}

void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none, uint64_t* skip_sr,
                                 uint64_t* skip_cooldown, uint64_t* skip_nested) {
    if (need_defer) *need_defer = g_delivery_stats.need_defer;
    if (need_irq) *need_irq = g_delivery_stats.need_irq;
    if (skip_none) *skip_none = g_delivery_stats.skip_none;
    if (skip_sr) *skip_sr = g_delivery_stats.skip_sr;
    if (skip_cooldown) *skip_cooldown = g_delivery_stats.skip_cooldown;
    if (skip_nested) *skip_nested = g_delivery_stats.skip_nested;
}

// In the full check, one that ends inside a handler with IEc clear raises `entry` alone, so the
// two fast counts and `total` need not add up to it.
void psx_interrupt_check_path_diag(uint64_t* entry, uint64_t* fast_sr, uint64_t* fast_none, uint64_t* total,
                                   uint64_t* eval, uint64_t* delivered) {
    psx_irq_gate_settle();
    if (entry) *entry = s_irq_path_entry;
    if (fast_sr) *fast_sr = s_irq_path_fast_sr;
    if (fast_none) *fast_none = s_irq_path_fast_none;
    if (total) *total = total_checks;
    if (eval) *eval = s_irq_path_eval;
    if (delivered) *delivered = g_delivery_stats.irq_deliver;
}

// Clears what belongs to the guest machine. Open deliveries, statistics and cached switches are
// left as they are; psx_exception_delivery_reset() clears those as well.
void psx_exception_delivery_reset_for_boot(void) {
    g_psx_dispatch_depth = 0;
    post_exception_cooldown_until = 0;
    exception_entries_total = 0;
    exception_reentry_blocks = 0;
    s_defer_switch_pending = 0;
    s_defer_switch_from = s_defer_switch_target = 0;
    g_exception_real_epc = 0;
    g_exc_escape_reason = 0;
    g_rfe_escape_pending = 0;
    g_pending_exception_longjmp = 0;
    g_dirty_safe_resume_pc = 0;
    g_irqctx_seq = 0;  // the interrupt-context history starts again with the machine
}

// Drops delivery state tied to the earlier execution point but keeps the totals, the history and
// the dispatch depth. A suspension still held by a running check is zeroed here, which
// end_suspension() allows for.
void psx_exception_delivery_resync(void) {
    post_exception_cooldown_until = 0;
    s_defer_switch_pending = 0;
    s_defer_switch_from = s_defer_switch_target = 0;
    g_exception_real_epc = 0;
    g_exc_escape_reason = 0;
    g_rfe_escape_pending = 0;
    g_pending_exception_longjmp = 0;
    g_dirty_safe_resume_pc = 0;
    g_ls_suppress_record = 0;
    gpu_vblank_clear_deferred_present();
}

// Puts back the unread markers, so each switch is read again on its next use.
void psx_exception_delivery_reset_switches(void) { s_switches = DeliverySwitches{}; }

void psx_exception_delivery_reset(void) {
    psx_exception_delivery_reset_for_boot();
    psx_exception_delivery_abandon();
    s_switches = DeliverySwitches{};
    s_delivery = Delivery{};
    g_delivery_stats = PsxDeliveryStats{};
    g_exc_setjmp_epoch = 0;
    g_irqctx_seq = 0;
    std::memset(g_irqctx_ring, 0, sizeof g_irqctx_ring);
}

}  // extern "C"
