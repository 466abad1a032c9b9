// Dirty-RAM dispatch and the bookkeeping of interpreted guest code.
#include "runtime/core/dirty_ram.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/ports.h"
#include "runtime/core/session_port.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/clock.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interp.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/memory.h"
#include "runtime/core/title.h"

extern "C" {

// Runs guest code from one address until another executor should take over, and leaves the next
// address in cpu->pc. dispatch_dirty offers the address to translated game text, then to a
// compiled overlay, and interprets it block by block if neither takes it. While interpreting, it
// checks for interrupts at block ends, at the stop address and on reaching clean code; a further
// check on the way out covers long gaps, measured from last_pump_insns. The active flag and phase
// are saved on entry and put back on exit, so dispatches can nest. The remaining code keeps the
// counters, latches and logs this path fills.
int g_dirty_interp_active = 0;
int g_exec_phase = 0;
uint32_t g_dirty_safe_resume_pc = 0;
int g_cosim_dirty_pump_site = 0;
uint32_t g_dirty_interp_chain_target = 0;

// Open-addressed table keyed by physical address, where a zero pc marks a free slot. Its size must
// stay a power of two because pc_record masks the hash with size - 1.
PsxDirtyPcRecord g_dirty_ram_pc_table[PSX_DIRTY_PC_TABLE_SIZE];

uint64_t g_dirty_ram_blocks_run = 0, g_dirty_ram_insns_run = 0, g_dirty_ram_aborts = 0, g_dirty_ram_guard_yields = 0,
         g_dirty_ram_native_handoffs = 0, g_dirty_window_dispatches = 0, g_dirty_ram_unsupported_midblock = 0,
         g_dirty_pump_count = 0, g_dirty_pump_max_gap_insns = 0, g_async_rfe_fire_count = 0,
         g_sentinel_reach_dirty = 0, g_pczero_count = 0;
uint32_t g_async_rfe_resume_pc = 0;
uint32_t g_sentinel_reach_async = 0;

uint32_t g_dirty_ram_last_unsupported_entry = 0, g_dirty_ram_last_unsupported_entry_ra = 0,
         g_dirty_ram_last_unsupported_entry_sp = 0, g_dirty_ram_last_unsupported_insns = 0,
         g_dirty_ram_last_unsupported_pc = 0, g_dirty_ram_last_unsupported_insn = 0;
// Borrowed pointer: the loop stores g_unsupported_reason or a string literal here and copies no
// text.
const char* g_dirty_ram_last_unsupported_reason = nullptr;

// State at the first exit with a zero pc. Later ones raise g_pczero_count but leave these values
// alone until dirty_ram_reset.
uint32_t g_pczero_latched = 0, g_pczero_addr = 0, g_pczero_ra = 0, g_pczero_in_exc = 0, g_pczero_async_rfe = 0,
         g_pczero_dirty_safe = 0;

// cur_frame starts at a value that stands for no frame, so the first count opens a frame without
// pushing an empty entry into the history.
constexpr PsxSiteCounter kFreshSite = {{}, 0, 0, 0xFFFFFFFFu, 0};
PsxSiteCounter g_site_dd264 = kFreshSite;
PsxSiteCounter g_site_dd954 = kFreshSite;

// Address 0 turns the freeze off. The address is compared with the masked pc, so 0x80010000 has to
// be given as 0x00010000.
uint32_t g_insn_freeze_addr = 0, g_insn_freeze_nth = 0, g_insn_freeze_count = 0;
int g_insn_log_frozen = 0;
PsxInsnLogRecord g_dirty_ram_insn_log = {};
uint64_t g_dirty_ram_insn_log_seq = 0;

}  // extern "C"

namespace {

// The dispatcher's own run state; what other modules read is published above.
struct DirtyRam {
    // Set before the halt is requested, so the limit is reported once per reset.
    uint8_t rec_guard;              // the recursion limit was reported
    uint64_t last_pump_insns;       // interpreted instructions at the last interrupt check
    // A poll does not zero this. Polls fall on multiples of 64, and the 32-bit wrap keeps that
    // rhythm because 2^32 is divisible by 64.
    uint32_t entry_poll;            // entries since the last polled one
};
// Switches as read on first use (-1 unread).
struct DirtyRamSwitches {
    int rec_limit = -1;
    int entry_poll = -1;
};
DirtyRam s_dirty;
DirtyRamSwitches s_dirty_switches;

// Upper bound on instructions interpreted in one dispatch. A guest loop that stays in dirty code
// then still returns to the dispatcher.
constexpr uint32_t kGuardSteps = 1000000;
// Instructions that may pass without an interrupt check before the exit path makes one itself.
constexpr uint64_t kPumpGap = 4096;

// Reads the switch once and clamps it to 32..0x7FFFFFFF, so a setting of 10 gives 32 and 33 stays
// 33.
int recursion_limit() {
    if (s_dirty_switches.rec_limit < 0) {
        const int64_t n = kv::switch_int(kv::Switch::RecursionLimit);
        s_dirty_switches.rec_limit = n < 33 ? 32 : (n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n));
    }
    return s_dirty_switches.rec_limit;
}

bool entry_poll_on() {
    if (s_dirty_switches.entry_poll < 0) {
        s_dirty_switches.entry_poll = kv::switch_on(kv::Switch::DirtyEntryPoll) ? 1 : 0;
    }
    return s_dirty_switches.entry_poll != 0;
}

// Masking makes the mirrors agree: 0x80010000 and 0xA0010000 both test 0x00010000. The size test
// comes first, so ROM and I/O addresses count as clean without a lookup.
inline bool is_dirty_pc(uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFFu;
    return p < PSX_RAM_SIZE && dirty_ram_is_dirty(p) != 0;
}

inline uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

// A loaded value may still wait for its register. It has to be written before a handler or
// compiled code reads the register file.
void flush_pending_load(CPUState* cpu) { dirty_ram_ld_delay_flush(cpu->gpr); }

// Interrupt check on behalf of interpreted code at `pc`; restores the published pc and site.
void pump_check(CPUState* cpu, uint32_t pc, int site) {
    // Saved rather than cleared afterwards, so a check made inside another one gives the outer one
    // its own values back.
    const uint32_t saved_pc = g_dirty_safe_resume_pc;
    const int saved_site = g_cosim_dirty_pump_site;
    g_dirty_safe_resume_pc = pc;
    g_cosim_dirty_pump_site = site;
    psx_check_interrupts(cpu);
    g_dirty_safe_resume_pc = saved_pc;
    g_cosim_dirty_pump_site = saved_site;
}

// Finds or claims the record by linear probing over at most 128 slots, and returns null when all
// of them hold other addresses, so callers must test the result. The mask keeps the low 18 bits of
// the hash, which depend on the low 18 bits of pc alone; the mirrors 0x80010000 and 0xA0010000
// therefore start at the same slot.
PsxDirtyPcRecord* pc_record(uint32_t pc, uint32_t phys) {
    const uint32_t hash = pc * 0x379B1u;
    PsxDirtyPcRecord* rec = nullptr;
    for (uint32_t k = 0; k < 128; ++k) {
        PsxDirtyPcRecord& r = g_dirty_ram_pc_table[(hash + k) & (PSX_DIRTY_PC_TABLE_SIZE - 1)];
        if (r.pc == phys) {
            rec = &r;
            break;
        }
        if (r.pc == 0) {
            r.pc = phys;
            rec = &r;
            break;
        }
    }
    return rec;
}

// Appends at *len. vsnprintf returns the untruncated length, so the new length is clamped to size
// - 1: with size 100, length 90 and 20 characters to add, it becomes 99 and the text stays
// terminated.
__attribute__((format(printf, 4, 5))) void appendf(char* buf, size_t size, size_t* len, const char* fmt, ...) {
    if (*len >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + *len, size - *len, fmt, ap);
    va_end(ap);
    if (n > 0) *len = (*len + static_cast<size_t>(n) < size) ? *len + static_cast<size_t>(n) : size - 1;
}

void site_json(char* buf, size_t size, size_t* len, const char* name, const PsxSiteCounter& s) {
    appendf(buf, size, len, "  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name, s.max_per_frame,
        s.cur_frame, s.cur_count);
    // Closed frames, oldest first. With seq 40 the ring holds 32 entries: i = 0 reads slot 8 and i
    // = 31 reads slot 7.
    const uint64_t n = s.seq < 32 ? s.seq : 32;
    for (uint64_t i = 0; i < n; ++i) {
        // An entry takes at most 59 characters, so stopping with 96 bytes left keeps room for the
        // closing brackets. Testing size first keeps size - 96 from wrapping.
        if (size < 96 || *len >= size - 96) break;
        const PsxSiteHistory& h = s.history[(s.seq - n + i) & 31];
        appendf(buf, size, len, "%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", i == 0 ? "" : ",", h.frame, h.count,
            static_cast<unsigned long long>(h.cycle));
    }
    appendf(buf, size, len, "]},\n");
}

}  // namespace

extern "C" {

// Tallies calls in the current frame and pushes the tally into the ring when the first call of
// another frame arrives. Three calls in frame 10 and one in frame 12 give the entry {10, 3} and a
// running count of 1; frame 11 leaves no entry, and frame 12 is not in the history yet.
void psx_site_count(PsxSiteCounter* s) {
    const uint32_t frame = frame_now();
    if (s->cur_frame == frame) {
        ++s->cur_count;
        return;
    }
    if (s->cur_frame != 0xFFFFFFFFu) {
        PsxSiteHistory& h = s->history[s->seq & 31];
        h.frame = s->cur_frame;
        h.count = s->cur_count;
        // The clock when the tally is closed, which is later than the frame it describes.
        h.cycle = psx_cycle_count;
        ++s->seq;
        if (s->cur_count > s->max_per_frame) s->max_per_frame = s->cur_count;
    }
    s->cur_frame = frame;
    s->cur_count = 1;
}

int dirty_ram_recursion_limit(void) { return recursion_limit(); }

void dirty_ram_reset_switches(void) {
    s_dirty_switches = DirtyRamSwitches{};
    s_dirty = DirtyRam{};
    // Left at zero, the next gap would span all instructions counted so far and force a check at
    // the next exit.
    s_dirty.last_pump_insns = g_dirty_ram_insns_run;
}

void dirty_ram_reset(void) {
    g_dirty_interp_active = 0;
    g_exec_phase = 0;
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = 0;
    g_dirty_interp_chain_target = 0;
    std::memset(g_dirty_ram_pc_table, 0, sizeof g_dirty_ram_pc_table);
    g_dirty_ram_blocks_run = g_dirty_ram_insns_run = g_dirty_ram_aborts = g_dirty_ram_guard_yields = 0;
    g_dirty_ram_native_handoffs = g_dirty_window_dispatches = g_dirty_ram_unsupported_midblock = 0;
    g_dirty_pump_count = g_dirty_pump_max_gap_insns = g_async_rfe_fire_count = 0;
    g_sentinel_reach_dirty = g_pczero_count = 0;
    g_async_rfe_resume_pc = 0;
    g_sentinel_reach_async = 0;
    g_dirty_ram_last_unsupported_entry = g_dirty_ram_last_unsupported_entry_ra = 0;
    g_dirty_ram_last_unsupported_entry_sp = g_dirty_ram_last_unsupported_insns = 0;
    g_dirty_ram_last_unsupported_pc = g_dirty_ram_last_unsupported_insn = 0;
    g_dirty_ram_last_unsupported_reason = nullptr;
    g_pczero_latched = g_pczero_addr = g_pczero_ra = g_pczero_in_exc = g_pczero_async_rfe = 0;
    g_pczero_dirty_safe = 0;
    g_site_dd264 = kFreshSite;
    g_site_dd954 = kFreshSite;
    g_insn_freeze_addr = g_insn_freeze_nth = g_insn_freeze_count = 0;
    g_insn_log_frozen = 0;
    g_dirty_ram_insn_log = {};
    g_dirty_ram_insn_log_seq = 0;
    // After the counters: the pump gap is measured from the instruction count.
    dirty_ram_reset_switches();
    dirty_ram_ld_delay_discard();
}

int dirty_ram_interp_is_active(void) { return g_dirty_interp_active; }
int psx_exec_phase(void) { return g_exec_phase; }

// Drops a waiting load without writing its register, where dirty_ram_ld_delay_flush commits it.
void dirty_ram_ld_delay_discard(void) {
    s_ld_pend_armed = 0;
    s_ld_pend_age = 0;
    s_ld_pend_rt = 0;
    s_ld_pend_val = 0;
}

// Restarts the two check rhythms, so checks after a restore do not depend on what ran before it.
// The next periodic entry poll is then the 64th entry.
void dirty_ram_irq_ambient_resync_after_restore(void) {
    s_dirty.last_pump_insns = g_dirty_ram_insns_run;
    s_dirty.entry_poll = 0;
}

// Commits the waiting load and disarms it, so a second call does nothing. A load into register 0
// is dropped, and register 0 is set to zero again.
void dirty_ram_ld_delay_flush(uint32_t* regs) {
    if (!s_ld_pend_armed) return;
    s_ld_pend_armed = 0;
    s_ld_pend_age = 0;
    if (s_ld_pend_rt != 0) regs[s_ld_pend_rt & 31] = s_ld_pend_val;
    regs[0] = 0;
}

// Overwrites the one log record with a marker. Kinds 0 to 55 are stored as 200 to 255; 56 would
// wrap to 0 in the byte. While the log is frozen, the record and the sequence number both stay as
// they are.
void dirty_ram_log_marker(uint32_t a, uint32_t b, uint8_t kind) {
    if (g_insn_log_frozen) return;
    g_dirty_ram_insn_log = PsxInsnLogRecord{};
    g_dirty_ram_insn_log.seq = g_dirty_ram_insn_log_seq++;
    g_dirty_ram_insn_log.pc = a;
    g_dirty_ram_insn_log.insn = b;
    g_dirty_ram_insn_log.frame = frame_now();
    g_dirty_ram_insn_log.kind = static_cast<uint8_t>(kind + 200);
}

// Tests the operation fields alone and ignores operands, so data can pass as code; a zero word
// passes too, being a nop.
int dirty_ram_word_looks_decodable(uint32_t w) {
    if (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu) return 0;
    const uint32_t op = w >> 26;
    if (op == 0) {
        const uint32_t fn = w & 63;
        // One bit per SPECIAL function code, built at compile time. Code 33 (addu) has its bit
        // set, while code 1 has none and is refused.
        static constexpr uint64_t kSpecial = [] {
            uint64_t m = 0;
            for (int f : {0, 2, 3, 4, 6, 7, 8, 9, 12, 13, 16, 17, 18, 19, 24, 25, 26, 27, 32, 33, 34, 35, 36, 37, 38,
                          39, 42, 43})
                m |= 1ull << f;
            return m;
        }();
        return (kSpecial >> fn) & 1 ? 1 : 0;
    }
    if (op == 1) {
        // The branch-on-sign group: bltz, bgez and their two linking forms.
        const uint32_t rt = (w >> 16) & 31;
        return (rt == 0 || rt == 1 || rt == 16 || rt == 17) ? 1 : 0;
    }
    if (op >= 2 && op <= 16) return 1;
    // Coprocessor 2, the integer loads and stores, and the coprocessor 0 and 2 load and store
    // forms. Coprocessors 1 and 3 fall to the default.
    switch (op) {
    case 18: case 32: case 33: case 34: case 35: case 36: case 37: case 38:
    case 40: case 41: case 42: case 43: case 46: case 48: case 50: case 56: case 58:
        return 1;
    default: return 0;
    }
}

// Appends to the string already in buf, which must therefore be terminated, and returns the number
// of characters added. A null or full buffer gives 0.
int dirty_ram_re954_json(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    size_t len = std::strlen(buf);
    if (len >= size) return 0;
    const size_t start = len;
    site_json(buf, size, &len, "reentry_interp_8001A954", g_site_interp);
    site_json(buf, size, &len, "dispatch_8001A954", g_site_dd954);
    site_json(buf, size, &len, "dispatch_80046264", g_site_dd264);
    return static_cast<int>(len - start);
}

// Expects cpu->pc to hold pc already. It restarts the gap count and skips the check if one was
// made at this cycle. It returns 1 on a pending bail or when the check moved the guest elsewhere,
// with cpu->pc saying where.
int dirty_ram_pump_boundary(CPUState* cpu, uint32_t pc, int site) {
    s_dirty.last_pump_insns = g_dirty_ram_insns_run;
    if (!psx_interrupts_checked_at_current_cycle(pc)) pump_check(cpu, pc, site);
    if (g_psx_call_bail) return 1;
    // A zero pc after the check names no new address, so the run resumes where it was.
    if (cpu->pc == 0 && pc != 0) {
        cpu->pc = pc;
        ++g_async_rfe_fire_count;
    }
    // Compared as physical addresses, so a mirror of pc is no redirection; the exact address is
    // then written back.
    if (((cpu->pc ^ pc) & 0x1FFFFFFFu) != 0) return 1;
    cpu->pc = pc;
    return 0;
}

namespace {
int dispatch_dirty(CPUState* cpu, uint32_t pc, uint32_t stop);
}

// Interpreted code may change what an interrupt check reads (status register, interrupt
// mask) without a check of its own before translated code runs again: the gate of
// translated code's checks is shut on the way in and out.
int dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t stop) {
    psx_irq_gate_shut();
    const int r = dispatch_dirty(cpu, pc, stop);
    psx_irq_gate_shut();
    return r;
}

namespace {

// Returns 1 when the address was taken, even if the run then stopped at an unsupported
// instruction. Returns 0 when not one instruction was interpreted, so that the caller can try
// something else. A zero stop means there is no stop address.
int dispatch_dirty(CPUState* cpu, uint32_t pc, uint32_t stop) {
    if (!s_dirty.rec_guard && g_psx_dispatch_depth > recursion_limit()) {
        s_dirty.rec_guard = 1;
        psx_fatal_halt(
            "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + dirty_block cycle "
            "for the recursing PC)");
    }
    fntrace_maybe_mark_game_started(cpu, pc);
    debug_dirty_dispatch_note(pc, cpu);
    if (pc == kv::title::kCountedRoutine) psx_site_count(&g_site_dd264);
    if (pc == kv::title::kReenteredRoutine) psx_site_count(&g_site_dd954);

    // Kept because a dispatch can start inside another; each return below puts the outer values
    // back.
    const int saved_active = g_dirty_interp_active;
    const int saved_phase = g_exec_phase;
    g_dirty_interp_active = 1;
    g_exec_phase = 1;

    bool log_overlay_fp = false;
    alignas(16) uint8_t snap[1024];

    // Sentinel return address of an interrupt handler.
    if (pc == 0x80000048u) {
        ++g_sentinel_reach_dirty;
        if (!psx_get_in_exception()) ++g_sentinel_reach_traps;
        cpu->pc = 0;
        if (psx_get_in_exception()) {
            // Put back before the jump, since leaving through it skips the restores at the end.
            g_dirty_interp_active = saved_active;
            g_exec_phase = saved_phase;
            psx_exception_longjmp();
        }
        goto exit_pump;
    }

    // Translated text comes first. Phase 3 and the raised depth last for the compiled call alone;
    // if it declines, the overlay and interpreter paths follow.
    if (psx_game_text_native_ok(pc)) {
        ++g_mixed_depth;
        g_exec_phase = 3;
        const int took = psx_dispatch_game_compiled(cpu, pc);
        g_exec_phase = 1;
        --g_mixed_depth;
        if (took) goto exit_pump;
    }

    {
        const bool in_text = psx_game_address_in_text(pc) != 0;
        const uint32_t phys = pc & 0x1FFFFFFFu;
        // Addresses where code may be replaced at run time: the low 64 KB, the overlay region and
        // changed RAM.
        const bool window = phys < 0x10000u || phys >= g_overlay_region_floor || is_dirty_pc(pc);
        if (overlay_fp_enabled() && window && overlay_loader_is_candidate(phys)) {
            // Registers are captured before anything runs, so the log can pair them with the
            // result. The log's last argument is 1 after an overlay run and 0 after an interpreted
            // one.
            overlay_regs_snap(snap, cpu);
            if (g_insn_freeze_addr != 0 && g_insn_freeze_addr == phys) {
                if (++g_insn_freeze_count == g_insn_freeze_nth) g_insn_log_frozen = 1;
            }
            if (overlay_loader_dispatch(cpu, pc)) {
                overlay_fp_log(pc, snap, cpu, 1);
                goto exit_pump;
            }
            log_overlay_fp = true;
        } else if (overlay_loader_dispatch(cpu, pc)) {
            goto exit_pump;
        }

        const bool entry_dirty = is_dirty_pc(pc);
        // Clean code outside the game text is declined. Game text goes on even when clean, because
        // no translated row accepted it above.
        if (!entry_dirty && !in_text) {
            g_dirty_interp_active = saved_active;
            g_exec_phase = saved_phase;
            return 0;
        }
        if (window) ++g_dirty_window_dispatches;
        // The loop reads this flag after each run, so a value left from an earlier dispatch would
        // end this one.
        g_unsupported_seen = 0;
        psx_mod_function_entry(cpu, pc);

        PsxDirtyPcRecord* rec = nullptr;
        if (phys < PSX_RAM_SIZE) {
            // One bit per word and 128 bytes per element: physical 0x10084 sets bit 1 of element
            // 0x201.
            g_dirty_ram_dispatch_pc_bitmap[phys >> 7] |= 1u << ((pc >> 2) & 31);
            rec = pc_record(pc, phys);
        }
        if (rec != nullptr) {
            ++rec->hits;
            // A pc equal to the last chain target continues the previous run and counts as a hit.
            // Arrivals from elsewhere also count as entries and refresh the checksum and return
            // address.
            if (pc != g_dirty_interp_chain_target) {
                ++rec->entries;
                int ok = 0;
                rec->occ_crc = psx_overlay_resident_crc_at(phys, &ok);
                rec->occ_ok = static_cast<uint8_t>(ok != 0);
                rec->ext_ra = cpu->gpr[31];
            }
        }
        g_dirty_interp_chain_target = 0;

        // Kept for the reports below, because the run changes these registers.
        const uint32_t entry_ra = cpu->gpr[31], entry_sp = cpu->gpr[29];
        uint32_t chain = 0;
        bool set_chain = true;
        uint64_t steps = 0;

        // Entry poll.
        bool early_exit = false;
        if (entry_poll_on()) {
            const uint32_t sr = cpu->cop0[PSX_COP0_SR];
            // Status bits 0 and 10 must both be set: interrupts enabled, and the hardware
            // interrupt line unmasked.
            const bool deliverable = (i_stat & i_mask) != 0 && !psx_get_in_exception() && (sr & 0x401u) == 0x401u;
            ++s_dirty.entry_poll;
            // A deliverable interrupt is polled for at once; otherwise one entry in 64 is polled.
            if (deliverable || (s_dirty.entry_poll & 63u) == 0) {
                cpu->pc = pc;
                s_dirty.last_pump_insns = g_dirty_ram_insns_run;
                psx_check_interrupts_at(cpu, pc);
                if (cpu->pc == 0) cpu->pc = pc;
                // The check sent the guest elsewhere, so nothing is interpreted at pc and the run
                // leaves with the new address.
                if (((cpu->pc ^ pc) & 0x1FFFFFFFu) != 0) {
                    chain = cpu->pc;
                    early_exit = true;
                }
            }
        }

        if (!early_exit) {
            // A run that starts in the low 64 KB ends at its first block end.
            const bool entry_low = phys < 0x10000u;
            bool run_dirty = entry_dirty;
            uint32_t cur = pc;
            for (;;) {
                // A straight run of register-only instructions in the same call, up to the last
                // word of the page, the stop address or the guard: the steps the checks below
                // could end. The checks then see the instruction after the run.
                uint32_t room = 0;
                if (!in_text && run_dirty) {
                    // At 0x80010FF0 four words remain in the page, so room is 3 and the fourth
                    // goes through the checks.
                    room = (0x1000u - (cur & 0xFFFu)) / 4 - 1;
                    // With stop 12 bytes ahead, room is 2; the instruction after those two is the
                    // one whose successor equals stop.
                    if (stop > cur && stop - cur < 0x1000u) room = std::min(room, (stop - cur - 1) / 4);
                    // Keeps steps within the guard: after 999,990 steps room is at most 9, and the
                    // instruction that follows brings the total to 1,000,000. The inner min
                    // prevents an unsigned wrap.
                    room = static_cast<uint32_t>(std::min<uint64_t>(room, kGuardSteps - 1 - std::min<uint64_t>(steps, kGuardSteps - 1)));
                }
                uint32_t ran = 0;
                uint32_t next = cur + 4;
                const int ended = exec_run_fetched(cpu, cur, room, &ran, &next);
                g_dirty_ram_insns_run += ran;
                steps += ran;
                // ran excludes the last instruction executed, so cur now points at that one and w
                // is its word.
                cur += 4 * ran;
                const uint32_t w = fetch_word(cur & 0x1FFFFFFFu);
                if (g_unsupported_seen) {
                    // Nothing was interpreted, so the address is handed back. Later in a run, the
                    // details are recorded and the run ends with a zero pc.
                    if (steps == 0) {
                        g_dirty_interp_active = saved_active;
                        g_exec_phase = saved_phase;
                        return 0;
                    }
                    ++g_dirty_ram_unsupported_midblock;
                    g_dirty_ram_last_unsupported_entry = pc;
                    g_dirty_ram_last_unsupported_entry_ra = entry_ra;
                    g_dirty_ram_last_unsupported_entry_sp = entry_sp;
                    g_dirty_ram_last_unsupported_insns = static_cast<uint32_t>(steps);
                    g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
                    g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
                    g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
                    cpu->pc = 0;
                    chain = 0;
                    break;
                }
                ++g_dirty_ram_insns_run;
                ++steps;
                {
                    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rd = (w >> 11) & 31;
                    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
                    // A write to the status or cause register can raise a software interrupt by
                    // itself. With status 0x101 and cause 0x100, bit 8 is pending, unmasked and
                    // enabled, so the check is made right after the write instead of at the block
                    // end.
                    if (op == 16 && (rs == 4 || rs == 6) && (rd == 12 || rd == 13) &&
                        (sr & cpu->cop0[PSX_COP0_CAUSE] & 0x300u) != 0 && (sr & 1u) != 0) {
                        const uint32_t at = next != 0 ? next : cur + 4;
                        const uint32_t saved = g_dirty_safe_resume_pc;
                        cpu->pc = at;
                        g_dirty_safe_resume_pc = at;
                        flush_pending_load(cpu);
                        psx_check_interrupts(cpu);
                        g_dirty_safe_resume_pc = saved;
                    }
                }
                if (ended) {
                    if (g_psx_call_bail) {
                        chain = cpu->pc;
                        break;
                    }
                    if (g_rfe_escape_pending) psx_rfe_escape_check(cpu);
                    const uint32_t t = cpu->pc;
                    if (t != 0 && dirty_ram_pump_boundary(cpu, t, PSX_PUMP_BLOCK_END)) {
                        chain = cpu->pc;
                        break;
                    }
                    chain = t;
                    // Leave for the dispatcher when the target is zero, the stop address, low
                    // memory or clean code.
                    if (entry_low || t == 0 || t == stop || (t & 0x1FFFFFFFu) < 0x10000u || !is_dirty_pc(t)) break;
                    if (overlay_loader_is_candidate(t & 0x1FFFFFFFu) && overlay_loader_dispatch(cpu, t)) {
                        ++g_dirty_ram_native_handoffs;
                        // The overlay has already run from t, so t is not a point where
                        // interpretation will continue.
                        set_chain = false;
                        break;
                    }
                    if (in_text && interp_enter_compiled(cpu, t)) {
                        ++g_dirty_ram_native_handoffs;
                        chain = cpu->pc;
                        break;
                    }
                    run_dirty = true;
                    if ((steps & 4095u) == 0) {
                        debug_server_poll();
                        debug_server_wait_if_paused();
                    }
                    cur = t;
                } else {
                    // Inside game text each fall-through address may be the entry of an intact
                    // translated function, which is why room stays 0 there.
                    if (in_text && psx_game_text_native_ok_full(next) && interp_enter_compiled(cpu, next)) {
                        ++g_dirty_ram_native_handoffs;
                        chain = cpu->pc;
                        break;
                    }
                    if (stop != 0 && next == stop) {
                        cpu->pc = next;
                        dirty_ram_pump_boundary(cpu, next, PSX_PUMP_STOP_ADDR);
                        chain = cpu->pc;
                        break;
                    }
                    const bool same_page = ((next ^ cur) & ~0xFFFu) == 0;
                    // Within a page known to be dirty the lookup is skipped. Clean text fails both
                    // tests, so it advances one instruction per dispatch until it reaches dirty
                    // code.
                    if (!((same_page && run_dirty) || is_dirty_pc(next))) {
                        cpu->pc = next;
                        dirty_ram_pump_boundary(cpu, next, PSX_PUMP_CLEAN_CODE);
                        chain = next;
                        break;
                    }
                    cur = next;
                }
                if (steps >= kGuardSteps) {
                    // The guard is not an error: pc stays at the next instruction, so a later
                    // dispatch can carry on. The details share the fields of the
                    // unsupported-instruction report.
                    const uint32_t at = cur;
                    g_dirty_ram_last_unsupported_entry = pc;
                    g_dirty_ram_last_unsupported_entry_ra = entry_ra;
                    g_dirty_ram_last_unsupported_entry_sp = entry_sp;
                    g_dirty_ram_last_unsupported_insns = static_cast<uint32_t>(steps);
                    g_dirty_ram_last_unsupported_pc = at;
                    g_dirty_ram_last_unsupported_insn = fetch_word(at & 0x1FFFFFFFu);
                    g_dirty_ram_last_unsupported_reason = "instruction guard";
                    ++g_dirty_ram_guard_yields;
                    cpu->pc = at;
                    if (g_dirty_ram_insns_run - s_dirty.last_pump_insns >= kPumpGap) {
                        s_dirty.last_pump_insns = g_dirty_ram_insns_run;
                        flush_pending_load(cpu);
                        g_dirty_safe_resume_pc = at;
                        const int saved_site = g_cosim_dirty_pump_site;
                        g_cosim_dirty_pump_site = PSX_PUMP_GUARD;
                        psx_check_interrupts(cpu);
                        g_cosim_dirty_pump_site = saved_site;
                        g_dirty_safe_resume_pc = 0;
                        if (cpu->pc == 0) cpu->pc = at;
                    }
                    chain = cpu->pc;
                    break;
                }
            }
        }

        // Leaving the run.
        ++g_dirty_ram_blocks_run;
        if (rec != nullptr) rec->insns += steps;
        if (set_chain) g_dirty_interp_chain_target = chain;
        // Done on each way out of the interpreter that returns 1, so the code that runs next finds
        // complete registers.
        flush_pending_load(cpu);
        if (log_overlay_fp) overlay_fp_log(pc, snap, cpu, 0);
    }

exit_pump:
    if (cpu->pc == 0) {
        ++g_pczero_count;
        if (!g_pczero_latched) {
            g_pczero_latched = 1;
            g_pczero_addr = pc;
            g_pczero_ra = cpu->gpr[31];
            g_pczero_in_exc = psx_get_in_exception();
            g_pczero_async_rfe = g_async_rfe_resume_pc;
            g_pczero_dirty_safe = g_dirty_safe_resume_pc;
        }
    }
    {
        // Instructions since the last check: with the mark at 10,000 and the count at 14,096 the
        // gap is 4096 and a check is made.
        const uint64_t gap = g_dirty_ram_insns_run - s_dirty.last_pump_insns;
        if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
        if (gap >= kPumpGap) {
            ++g_dirty_pump_count;
            s_dirty.last_pump_insns = g_dirty_ram_insns_run;
            const uint32_t before = cpu->pc;
            pump_check(cpu, before, PSX_PUMP_EXIT);
            // A zero pc after the check means no redirection, so the pending address is kept.
            if (cpu->pc == 0 && before != 0) cpu->pc = before;
        }
    }
    g_dirty_interp_active = saved_active;
    g_exec_phase = saved_phase;
    return 1;
}

}  // namespace

}  // extern "C"
