// Crossings between interpreted and compiled guest code, and the precise time slice.
#include "runtime/core/interp_boundary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "platform/fiber.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interp.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/title.h"

extern "C" {

// Raised around each dispatch in interp_enter_compiled, so it tells how many
// interpreted-to-compiled crossings are nested on the host stack right now.
int g_mixed_depth = 0;
PsxSiteCounter g_site_interp = {{}, 0, 0, 0xFFFFFFFFu, 0};
int g_nl_exit_code = 0;

PsxCallRetRecord g_callret_ring[64];
// Total records begun. Its low six bits choose the next ring slot, so record 64 overwrites slot 0.
uint64_t g_callret_seq = 0;
// Half-open range of call addresses to record. Equal bounds, as at start, keep recording off.
uint32_t g_callret_lo = 0, g_callret_hi = 0;

int g_mixed_owner_switch = -1;
int g_mixed_stack_kb = -1;

int g_precise_mode = 0;
uint64_t g_slice_fired = 0, g_slice_irq_taken = 0;
uint32_t g_slice_entry_deliverable = 0, g_slice_last_block = 0, g_slice_last_first_pc = 0,
         g_slice_last_first_insn = 0, g_slice_last_committed = 0, g_slice_last_istat = 0, g_slice_last_imask = 0,
         g_slice_last_sr = 0, g_slice_exit_pc = 0, g_slice_exit_reason = 0, g_slice_exit_iter = 0,
         g_slice_exit_want = 0, g_slice_exit_dispatchable = 0, g_slice_exit_dirty = 0, g_slice_exit_in_text = 0;

}  // extern "C"

namespace {

int s_slice_always = -1;
int s_slice_margin = -1;

// Reads the switch once and keeps it as 0 or 1; a negative value means it has not been read yet.
bool mixed_owner_on() {
    if (g_mixed_owner_switch < 0) {
        g_mixed_owner_switch = kv::switch_on(kv::Switch::MixedOwner) ? 1 : 0;
    }
    return g_mixed_owner_switch != 0;
}

// ---- host stack in use ----

size_t host_stack_in_use() {
    // The host stack grows down, so the distance from the upper bound to this frame is what is in
    // use. With unknown bounds or a frame outside them the result is 0, and the stack guard in
    // interp_enter_compiled then does not trip.
    const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t lo = 0, hi = 0;
    if (!platform_stack_bounds(&lo, &hi) || sp < lo || sp >= hi) return 0;
    return hi - sp;
}

// True when an interrupt would be taken before the next instruction: no handler running, SR bit 0
// set, and either an enabled software request (bits 8 and 9) or a raised and unmasked line with SR
// bit 10 set. With SR 0x401, i_stat 1 and i_mask 1 it holds; with SR 0x001 the same line does not
// count.
bool deliverable(const CPUState* cpu) {
    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
    const uint32_t soft = sr & cpu->cop0[PSX_COP0_CAUSE] & 0x300u;
    const uint32_t hw = i_stat & i_mask;
    return (soft | hw) != 0 && !psx_get_in_exception() && (sr & 1u) != 0 && ((sr & 0x400u) != 0 || soft != 0);
}

// Strips the segment bits first, so 0x80012340 and 0x00012340 name the same RAM byte.
bool is_dirty_pc(uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFFu;
    return p < PSX_RAM_SIZE && dirty_ram_is_dirty(p) != 0;
}

// Tells whether a slice may stop at pc. Inside the game's text, unmodified code qualifies only at
// a function entry, so a slice that stands in the middle of such a function must go on
// interpreting.
bool dispatchable(uint32_t pc) {
    return !psx_game_address_in_text(pc) || is_dirty_pc(pc) || psx_game_is_function_entry(pc);
}

// Takes a due interrupt with pc as the interrupted address; returns where execution goes on
// (pc when the check came back with 0).
uint32_t slice_deliver(CPUState* cpu, uint32_t pc, bool count_async) {
    // The latches are taken before the check, because a delivery changes SR and may change the
    // lines.
    g_slice_last_committed = pc;
    g_slice_last_istat = i_stat;
    g_slice_last_imask = i_mask;
    g_slice_last_sr = cpu->cop0[PSX_COP0_SR];
    cpu->pc = pc;
    const int saved_site = g_cosim_dirty_pump_site;
    // The resume address and the pump site are valid only during this check: the first is cleared
    // and the second put back right after it.
    g_dirty_safe_resume_pc = pc;
    g_cosim_dirty_pump_site = PSX_PUMP_SLICE;
    psx_check_interrupts(cpu);
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = saved_site;
    ++g_slice_irq_taken;
    if (cpu->pc == 0) {
        if (count_async) ++g_async_rfe_fire_count;
        return pc;
    }
    return cpu->pc;
}

}  // namespace

extern "C" {

int psx_mixed_stack_limit_kb(void) {
    if (g_mixed_stack_kb < 0) {
        // Clamps to 64 through 0x3FFFFF KB. The upper bound times 1024 is 0xFFFFFC00, which still
        // fits a 32-bit size_t when interp_enter_compiled converts it to bytes.
        const int64_t n = kv::switch_int(kv::Switch::MixedStackKb);
        g_mixed_stack_kb = n < 65 ? 64 : (n > 0x3FFFFF ? 0x3FFFFF : static_cast<int>(n));
    }
    return g_mixed_stack_kb;
}

// Returns 0 when the target may not run as compiled code, leaving the CPU state alone. Otherwise
// it returns the dispatcher's result, or 1 with a bail pending when the host stack is too deep.
int interp_enter_compiled(CPUState* cpu, uint32_t target) {
    if (target == kv::title::kReenteredRoutine) psx_site_count(&g_site_interp);
    if (!psx_game_text_native_ok(target)) return 0;
    if (mixed_owner_on() && host_stack_in_use() > size_t(psx_mixed_stack_limit_kb()) * 1024u) {
        // Instead of nesting further, the target is left in pc and a bail is raised; callers that
        // see the flag return, which frees host stack before the guest goes on at pc.
        cpu->pc = target;
        g_psx_call_bail = 1;
        return 1;
    }
    ++g_mixed_depth;
    // The phase is saved rather than reset because crossings nest and each one must hand back its
    // caller's value.
    const int phase = g_exec_phase;
    g_exec_phase = 3;
    psx_irq_gate_shut();  // the interpreted code may have changed what a check reads
    const int r = psx_dispatch_game_compiled(cpu, target);
    g_exec_phase = phase;
    --g_mixed_depth;
    return r;
}

// Decides whether a finished call really came back to its caller: 0 lets the caller continue at
// link, 1 tells it to return as well. A proper return needs both the same stack pointer as at the
// call and a return address equal to link apart from the segment bits.
int psx_call_contract(CPUState* cpu, uint32_t link, uint32_t sp_at_call) {
    const uint32_t sp = cpu->gpr[29];
    if (g_psx_call_bail) {
        // A pending bail ends at the frame it was heading for. Matching pc alone is not enough: in
        // a recursive function several frames share one link, and the stack pointer tells them
        // apart.
        if (((cpu->pc ^ link) & 0x1FFFFFFFu) == 0 && sp == sp_at_call) {
            ++g_psx_bail_resolved;
            g_psx_call_bail = 0;
            cpu->pc = 0;
            return 0;
        }
        return 1;
    }
    const uint32_t ra = cpu->gpr[31];
    if (sp == sp_at_call && ((ra ^ link) & 0x1FFFFFFFu) == 0) return 0;
    // First frame to notice the mismatch: it records the event and makes ra the address to go on
    // at, while outer frames test that address against their own link.
    g_psx_call_bail = 1;
    ++g_psx_bail_first;
    psx_bail_record(link, sp_at_call, ra, sp);
    cpu->pc = ra;
    return 1;
}

int dirty_ram_finish_call_return(CPUState* cpu, uint32_t link, uint32_t* next) {
    const uint32_t saved = cpu->pc;
    // The boundary check must see link as the current address. If it returns nonzero, pc stays as
    // the check left it and next is not written; otherwise the old pc comes back.
    cpu->pc = link;
    if (dirty_ram_pump_boundary(cpu, link, PSX_PUMP_CALL_RETURN)) return 1;
    cpu->pc = saved;
    *next = link;
    return 0;
}

int dispatch_nonlocal_call(CPUState* cpu, uint32_t target, uint32_t link, uint32_t* next) {
    // Cleared first so that a nonzero pc after the dispatch can only have been left by the call.
    cpu->pc = 0;
    const int phase = g_exec_phase;
    g_exec_phase = 3;
    psx_irq_gate_shut();
    psx_dispatch_call(cpu, target, link);
    g_exec_phase = phase;
    if (g_psx_call_bail) {
        g_nl_exit_code = 11;
        return 1;
    }
    if (cpu->pc != 0) {
        g_nl_exit_code = 12;
        return 1;
    }
    // Set before the boundary check, so 13 also stands when that check makes this function return
    // 1.
    g_nl_exit_code = 13;
    cpu->pc = link;
    if (dirty_ram_pump_boundary(cpu, link, PSX_PUMP_CALL_RETURN)) return 1;
    cpu->pc = 0;
    *next = link;
    return 0;
}

int callret_armed(void) { return g_callret_hi > g_callret_lo ? 1 : 0; }

// Opens a record and returns its slot, or -1 when recording is off or the call lies outside the
// range. The slot goes to callret_end, which ignores -1.
int callret_begin(CPUState* cpu, uint32_t call_pc, uint32_t target) {
    if (!callret_armed() || call_pc < g_callret_lo || call_pc >= g_callret_hi) return -1;
    const int slot = static_cast<int>(g_callret_seq & 63);
    ++g_callret_seq;
    PsxCallRetRecord& r = g_callret_ring[slot];
    r = PsxCallRetRecord{};
    const uint32_t* g = cpu->gpr;
    r.cycle = psx_get_cycle_count();
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.call_pc = call_pc;
    r.target = target;
    r.sp = g[29];
    r.ra = g[31];
    r.r16 = g[16];
    r.r19 = g[19];
    // These three hold start values until callret_end replaces them with differences.
    r.static_hits = static_cast<uint32_t>(g_dispatch_static_hits);
    r.blocks_run = static_cast<uint32_t>(g_dirty_ram_blocks_run);
    r.exception_entries = static_cast<uint32_t>(exception_entries_total);
    return slot;
}

void callret_end(int slot, CPUState* cpu, uint32_t outcome) {
    if (slot < 0 || slot > 63) return;
    PsxCallRetRecord& r = g_callret_ring[slot];
    const uint32_t* g = cpu->gpr;
    r.outcome = outcome;
    r.ret_pc = cpu->pc;
    r.ret_ra = g[31];
    r.ret_sp = g[29];
    r.ret_r16 = g[16];
    r.ret_r19 = g[19];
    r.ret_r2 = g[2];
    r.bail = static_cast<uint32_t>(g_psx_call_bail);
    r.rfe_pending = static_cast<uint32_t>(g_rfe_escape_pending);
    r.escape_reason = g_exc_escape_reason;
    r.in_exception = psx_get_in_exception();
    // Unsigned subtraction survives a wrap of the low word: a start of 0xFFFFFFFE and an end of 1
    // give 3.
    r.static_hits = static_cast<uint32_t>(g_dispatch_static_hits) - r.static_hits;
    r.blocks_run = static_cast<uint32_t>(g_dirty_ram_blocks_run) - r.blocks_run;
    r.exception_entries = static_cast<uint32_t>(exception_entries_total) - r.exception_entries;
    r.current_func = g_debug_current_func_addr;
}

void psx_precise_slice_init_from_env(void) {
    g_psx_precise_slice = kv::switch_on(kv::Switch::PreciseSlice) ? 1 : 0;
}

int psx_precise_slice_always(void) {
    if (s_slice_always < 0) {
        s_slice_always = kv::switch_on(kv::Switch::PreciseAlways) ? 1 : 0;
    }
    return s_slice_always;
}

int psx_precise_slice_margin(void) {
    if (s_slice_margin < 0) {
        // Zero and negative settings mean no margin; larger ones are capped to fit an int.
        const int64_t n = kv::switch_int(kv::Switch::PreciseMargin);
        s_slice_margin = n > 0 ? (n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n)) : 0;
    }
    return s_slice_margin;
}

void interp_boundary_reset_switches(void) {
    s_slice_always = -1;
    s_slice_margin = -1;
    g_mixed_owner_switch = -1;
    g_mixed_stack_kb = -1;
}

void interp_boundary_reset(void) {
    interp_boundary_reset_switches();
    g_precise_mode = 0;
    g_mixed_depth = 0;
    g_site_interp = PsxSiteCounter{{}, 0, 0, 0xFFFFFFFFu, 0};
    g_nl_exit_code = 0;
    std::memset(g_callret_ring, 0, sizeof g_callret_ring);
    g_callret_seq = 0;
    g_callret_lo = g_callret_hi = 0;
    g_slice_fired = g_slice_irq_taken = 0;
    g_slice_entry_deliverable = g_slice_last_block = g_slice_last_first_pc = g_slice_last_first_insn = 0;
    g_slice_last_committed = g_slice_last_istat = g_slice_last_imask = g_slice_last_sr = 0;
    g_slice_exit_pc = g_slice_exit_reason = g_slice_exit_iter = g_slice_exit_want = 0;
    g_slice_exit_dispatchable = g_slice_exit_dirty = g_slice_exit_in_text = 0;
}

// Returns 0 without touching the CPU when no slice is needed. Otherwise it interprets from
// block_pc until a place where execution can go on elsewhere, leaves that address in pc and
// returns 1. The g_precise_mode test keeps slices from nesting.
int psx_slice_block_impl(CPUState* cpu, uint32_t block_pc, uint32_t insn_count, int force) {
    if (!g_psx_precise_slice || g_precise_mode || psx_get_in_exception()) return 0;
    const int always = psx_precise_slice_always();
    const uint64_t margin = static_cast<uint64_t>(psx_precise_slice_margin());
    // Counts one cycle per instruction. Twelve instructions with a margin of 20 give 32, so an
    // event 30 cycles away starts a slice and one 40 away does not. The sum is made in 64 bits so
    // it cannot wrap to a small number.
    uint64_t span = uint64_t(insn_count) + margin;
    if (span > 0xFFFFFFFFull) span = 0xFFFFFFFFull;
    const bool due = deliverable(cpu);
    if (!(due || always || force || span >= cycles_to_next_event())) return 0;

    g_slice_entry_deliverable = due ? 1 : 0;
    ++g_slice_fired;
    cpu->pc = block_pc;
    const int saved_precise = g_precise_mode;
    const int saved_active = g_dirty_interp_active;
    const int saved_phase = g_exec_phase;
    g_precise_mode = 1;
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    g_slice_last_block = block_pc;
    g_slice_last_first_pc = block_pc;
    g_slice_last_first_insn = fetch_word(block_pc & 0x1FFFFFFFu);
    g_slice_exit_pc = block_pc;
    g_slice_exit_reason = 0;
    g_slice_exit_iter = 0;
    g_slice_exit_dispatchable = 0;
    g_slice_exit_want = 0;
    g_slice_exit_dirty = is_dirty_pc(block_pc) ? 1 : 0;
    g_slice_exit_in_text = psx_game_address_in_text(block_pc) ? 1 : 0;
    // Cleared so that only an instruction met in this slice can end it with reason 2.
    g_unsupported_seen = 0;

    constexpr uint32_t kMaxIter = 200000;
    uint32_t pc = block_pc;
    bool taken = false;
    bool want = false;
    // Exit reasons: 1 a dispatchable address, 2 an unsupported instruction, 3 a bail, 4 the
    // iteration limit, which stands unless a break sets another.
    uint32_t reason = 4;
    uint32_t iter = 0;
    for (; iter < kMaxIter; ++iter) {
        // Covers an interrupt already due before the next instruction. At most one is taken per
        // slice; after it, interpretation continues only until a dispatchable address is reached.
        if (!taken && deliverable(cpu)) {
            pc = slice_deliver(cpu, pc, true);
            if (dispatchable(pc)) {
                reason = 1;
                want = true;
                break;
            }
            taken = true;
            continue;
        }
        if (!taken) {
            // Register-only instructions change nothing a delivery or an exit looks at.
            const uint32_t k = exec_plain_run(cpu, pc, kMaxIter - iter);
            if (k != 0) {
                g_dirty_ram_insns_run += k;
                pc += 4 * k;
                cpu->pc = pc;
                // The loop header adds the last one: a run of 5 adds 4 here and 1 there, so the
                // limit counts instructions.
                iter += k - 1;
                continue;
            }
        }
        const uint32_t w = fetch_word(pc & 0x1FFFFFFFu);
        uint32_t next = pc + 4;
        const int ended = exec_one_fetched(cpu, pc, w, &next);
        ++g_dirty_ram_insns_run;
        // When the instruction ended the straight line, the next address is in pc; otherwise it is
        // in next.
        uint32_t np = ended ? cpu->pc : next;
        if (g_unsupported_seen) {
            pc = np;
            reason = 2;
            break;
        }
        // Tested after each single instruction, so the handler sees the address of the following
        // one, or the branch target, as the interrupted address.
        if (!taken && deliverable(cpu)) {
            np = slice_deliver(cpu, np, false);
            taken = true;
        }
        cpu->pc = np;
        pc = np;
        if (g_psx_call_bail) {
            reason = 3;
            break;
        }
        // Plain fall-through into a function entry is not an exit; a transfer of control or a
        // delivery must have come first.
        if ((ended || taken) && dispatchable(pc)) {
            reason = 1;
            want = true;
            break;
        }
    }
    // A load may still be waiting in its delay slot; its value has to reach the registers before
    // other code goes on from them.
    dirty_ram_ld_delay_flush(cpu->gpr);
    g_slice_exit_reason = reason;
    g_slice_exit_iter = iter;
    g_slice_exit_want = want ? 1 : 0;
    cpu->pc = pc;
    g_slice_exit_pc = pc;
    g_slice_exit_dispatchable = dispatchable(pc) ? 1 : 0;
    g_slice_exit_dirty = is_dirty_pc(pc) ? 1 : 0;
    g_slice_exit_in_text = psx_game_address_in_text(pc) ? 1 : 0;
    g_precise_mode = saved_precise;
    g_dirty_interp_active = saved_active;
    g_exec_phase = saved_phase;
    return 1;
}

}  // extern "C"
