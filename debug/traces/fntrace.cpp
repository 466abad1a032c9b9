/*
 * Watches each dispatch of guest code and keeps several histories of it. fntrace_record_dispatch
 * is the centre: it first does the work that needs no arming (the dispatch tail, stack changes,
 * the parity event, bail records and game-start detection), then stores a full entry if the target
 * is armed. Targets are armed by number, from a text or from a switch, and all three ways end in
 * the same list and record-all flag. The large ring is allocated on the first armed record, so
 * readers must expect a null entry before that.
 */
#include "debug/traces/fntrace.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/switches.h"
#include "debug/traces/parity_trace.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/session_port.h"

namespace {

uint32_t s_spdom_prev_sp = 0;
uint32_t s_arm_targets[kFnTraceArmMax];
uint32_t s_arm_count = 0;
uint8_t s_arm_record_all = 0;
int s_boot_all = -1;  // PSX_FNTRACE_ALL, read once
uint64_t s_last_flat = 0;

// The PSX_FNTRACE_ALL switch and the record-all flag each bypass the list. List entries are
// compared with the unmasked target, so arming 0x44580 does not catch a dispatch to 0x80044580.
bool armed_match(uint32_t target) {
    if (__builtin_expect(s_boot_all < 0, 0)) s_boot_all = kv::switch_on(kv::Switch::FntraceAll) ? 1 : 0;
    if (s_boot_all == 1 || s_arm_record_all) return true;
    for (uint32_t i = 0; i < s_arm_count; ++i)
        if (s_arm_targets[i] == target) return true;
    return false;
}

// Taken on the first record: about 144 MiB that a run without the trace never touches.
bool ring_ready() {
    if (__builtin_expect(g_fntrace_ring != nullptr, 1)) return true;
    g_fntrace_ring = static_cast<FnTraceEntry*>(std::calloc(kFnTraceRingSize, sizeof(FnTraceEntry)));
    return g_fntrace_ring != nullptr;
}

// Both callers have already checked that the game is not marked as started, so these one-time
// resets do not run again over a running game.
void mark_started(CPUState* ctx, uint32_t pc) {
    game_start_mark(pc);
    dirty_ram_clear_image_baseline();
    memory_clear_low_boot_scratch();
    (void)ctx;  // the boot-state capture has no writer in this program
}

bool is_separator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';'; }

}  // namespace

extern "C" {

DispatchTailEntry g_disp_tail[kDispatchTailSize];
uint64_t g_disp_tail_seq = 0;
StackDomainEntry g_spdom_ring[kStackDomainRingSize];
uint64_t g_spdom_seq = 0;
FnTraceEntry* g_fntrace_ring = nullptr;
uint64_t g_fntrace_seq = 0;

uint32_t parity_rw_cb(CPUState* ctx, uint32_t address) {
    // Uses the context's own reader when there is one, and the global memory reader otherwise.
    return (ctx && ctx->read_word) ? ctx->read_word(address) : psx_read_word(address);
}

void fntrace_record_dispatch(CPUState* ctx, uint32_t target) {
    mod_runtime_on_dispatch(target);

    // The registers are read without a null test, so the caller must pass a valid context.
    const uint32_t ra = ctx->gpr[31], sp = ctx->gpr[29];
    DispatchTailEntry& t = g_disp_tail[g_disp_tail_seq % kDispatchTailSize];
    t.target = target;
    t.ra = ra;
    t.sp = sp;
    t.cycle = psx_get_cycle_count();
    ++g_disp_tail_seq;

    // The test is true when the upper 16 bits differ, that is, when the stack pointer has moved to
    // another 64 KiB block. 0x801FFF00 to 0x801FFE80 differs by 0x180 and is ignored; 0x801FFF00
    // to 0x8000F000 gives 0x1F0F00 and is recorded.
    if ((sp ^ s_spdom_prev_sp) >= 0x10000u) {
        // Zero means there is no earlier stack pointer to compare with, as on the first dispatch.
        if (s_spdom_prev_sp != 0) {
            const uint32_t pcb = psx_read_word(0x108);
            // The pointer is masked to a physical address before it is followed; a null pointer
            // gives thread 0.
            const uint32_t thread = pcb ? psx_read_word(pcb & 0x1FFFFFFFu) : 0;
            g_spdom_ring[g_spdom_seq % kStackDomainRingSize] =
                StackDomainEntry{g_spdom_seq, t.cycle, s_spdom_prev_sp, sp, target, ra, thread, uint32_t(s_frame_count)};
            ++g_spdom_seq;
        }
    }
    s_spdom_prev_sp = sp;

    text_xlate_on_dispatch(ctx, target);

    if (parity_trace_armed())
        parity_trace_record_event(0, target, ra, sp, target, parity_rw_cb, ctx);

    // The counter is compared with its last seen value, so several flattenings between two
    // dispatches produce one bail record.
    if (g_psx_bail_flattened != s_last_flat) {
        s_last_flat = g_psx_bail_flattened;
        psx_bail_record(g_debug_current_func_addr, sp, target, ra);
    }

    if (!g_game_start.started && g_game_start.entry_phys != 0) fntrace_detect_game_start(ctx, target);

    // The flag is sampled before it can be set, so the dispatch that triggers the freeze can still
    // be traced and the ones after it are not. The mask matches physical addresses 0 to 0x3F:
    // 0x8000003C freezes, 0x80000040 does not.
    const int frozen = g_insn_log_frozen;
    if ((target & 0x1FFFFFC0u) == 0) g_insn_log_frozen = 1;

    if (!armed_match(target) || frozen) return;
    if (!ring_ready()) return;
    // The number is taken after the ring is known to exist, so a failed allocation leaves no gap
    // in the sequence.
    const uint64_t seq = g_fntrace_seq++;
    // Registers 4 to 7 are the MIPS argument registers a0 to a3, and 19 is s3.
    g_fntrace_ring[seq % kFnTraceRingSize] = FnTraceEntry{
        uint32_t(s_frame_count), target, ra, ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], ctx->gpr[7], ctx->gpr[19], sp};
}

void fntrace_detect_game_start(CPUState* ctx, uint32_t target) {
    if (g_game_start.entry_phys == 0 || g_game_start.started) return;
    if ((target & 0x1FFFFFFFu) != g_game_start.entry_phys) {
        // A target other than the entry point also counts as the start, provided that a text image
        // is registered, the address lies in the game's text and that text passes the native
        // check.
        if (!dirty_ram_text_image_registered() || !psx_game_address_in_text(target) || !psx_game_text_native_ok(target))
            return;
    }
    mark_started(ctx, target);
}

void fntrace_mark_game_started(CPUState* ctx) {
    if (!g_game_start.started) mark_started(ctx, ctx ? ctx->pc : 0);
}

// Two values are commands, not addresses: all ones records every target and leaves the list as it
// is, while 0 empties the list and ends record-all. Duplicates and additions to a full list are
// ignored.
void fntrace_arm(uint32_t value) {
    if (value == 0xFFFFFFFFu) {
        s_arm_record_all = 1;
        return;
    }
    if (value == 0) {
        s_arm_count = 0;
        s_arm_record_all = 0;
        std::memset(s_arm_targets, 0, sizeof s_arm_targets);
        return;
    }
    for (uint32_t i = 0; i < s_arm_count; ++i)
        if (s_arm_targets[i] == value) return;
    if (s_arm_count < kFnTraceArmMax) s_arm_targets[s_arm_count++] = value;
}

void fntrace_arm_clear(void) { fntrace_arm(0); }
// Counts listed targets; record-all mode does not show here.
uint32_t fntrace_arm_count(void) { return s_arm_count; }
uint32_t fntrace_arm_get(uint32_t index) { return index < s_arm_count ? s_arm_targets[index] : 0; }

// Tokens act from left to right, and a 0 clears what came before it: "0x80010000,0,0x80020000"
// arms just the last address.
void fntrace_arm_from_text(const char* text) {
    if (!text) return;
    const char* p = text;
    while (*p) {
        while (*p && is_separator(*p)) ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && !is_separator(*p)) ++p;
        const size_t len = size_t(p - start);
        if (len == 3 && std::tolower((unsigned char)start[0]) == 'a' && std::tolower((unsigned char)start[1]) == 'l' &&
            std::tolower((unsigned char)start[2]) == 'l') {
            s_arm_record_all = 1;
            continue;
        }
        // A number with base detection; "-1" wraps to all ones like the C reader does.
        char* end = nullptr;
        const unsigned long v = std::strtoul(start, &end, 0);
        // A token that does not begin with a number is skipped. Trailing characters are tolerated,
        // so "12xyz" arms 12.
        if (end == start || end > p) continue;
        fntrace_arm(uint32_t(v));
    }
}

void fntrace_arm_from_env(const char* name) {
    kv::Switch sw;
    // A name that is not a known switch leaves the armed list unchanged.
    if (!name || !kv::switch_by_name(name, &sw)) return;
    fntrace_arm_from_text(kv::switch_text(sw));
}

// Restarts the numbering; the ring memory, its old entries and the armed targets stay.
void fntrace_clear(void) { g_fntrace_seq = 0; }

const FnTraceEntry* fntrace_entry(uint64_t seq) {
    // The number wraps and is not checked, so the caller must keep it below g_fntrace_seq and
    // within the last kFnTraceRingSize records.
    return g_fntrace_ring ? &g_fntrace_ring[seq % kFnTraceRingSize] : nullptr;
}

void fntrace_reset_for_tests(void) {
    std::memset(g_disp_tail, 0, sizeof g_disp_tail);
    std::memset(g_spdom_ring, 0, sizeof g_spdom_ring);
    g_disp_tail_seq = g_spdom_seq = g_fntrace_seq = 0;
    s_spdom_prev_sp = 0;
    fntrace_arm(0);
    // Makes the next dispatch read the switch again.
    s_boot_all = -1;
    // Taking over the current count keeps flattenings from before the reset from being recorded
    // after it.
    s_last_flat = g_psx_bail_flattened;
}

}  // extern "C"
