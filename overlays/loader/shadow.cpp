// The shadow comparison: a candidate under comparison runs in the interpreter first, then its
// native body is replayed from the same starting state against the interpreter's recorded
// memory accesses and cycle count; the first difference makes it interpreter-only for good.
// The interpreter's result always stands.
#include <cstdio>
#include <cstring>

#include "config/switches.h"
#include "overlays/loader/loader_internal.h"
#include "runtime/core/clock.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/gte_precision.h"

// A comparison runs one call twice: dirty_ram_dispatch works on the caller's CPU state, then the
// candidate's function works on a copy taken beforehand, so nothing has to be copied back
// afterwards. The two gate functions decide whether a call is due for this, and shadow_compare
// records, replays, judges and files the outcome. LoaderState carries the flags, the saved globals
// and the divergence records between these steps. The escape fixups read the same fields to wind
// up a comparison that control has jumped out of, so the fields must be set before either run
// begins.
extern "C" void (*g_overlay_flush_pending_cycles)(void);

namespace kv::ovl {

// The address alone does not turn comparison on: both gates test diff_mode first, so diff_addr
// only narrows a mode enabled here or through overlay_loader_set_diff_mode.
void read_shadow_switches(void) {
    LoaderState& s = state();
    if (kv::switch_on(kv::Switch::OverlayDiff)) {
        s.diff_mode = 1;
        loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    }
    if (kv::switch_is_set(kv::Switch::OverlayDiffAddr)) {
        s.diff_addr = uint32_t(kv::switch_int(kv::Switch::OverlayDiffAddr));
        loader_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", s.diff_addr);
    }
}

int overlay_loader_set_diff_mode(int on) { return state().diff_mode = on ? 1 : 0; }

namespace {

// Ranges are half open, so neighbours that merely touch do not overlap: 0x100 with length 0x10 and
// a range starting at 0x110 share no byte.
bool ranges_overlap(const PsxOverlayCandidate& a, const PsxOverlayCandidate& b) {
    for (int i = 0; i < a.nranges; ++i)
        for (int k = 0; k < b.nranges; ++k)
            if (a.range_start[i] < b.range_start[k] + b.range_len[k] && b.range_start[k] < a.range_start[i] + a.range_len[i])
                return true;
    return false;
}

// The start is subtracted before the length is tested, so no end address is computed that could
// wrap. With start 0x1000 and length 0x20, 0x101F gives 0x1F and is covered, while 0x1020 gives
// 0x20 and is not.
bool covers(const PsxOverlayCandidate& c, uint32_t a) {
    for (int k = 0; k < c.nranges; ++k)
        if (a >= c.range_start[k] && a - c.range_start[k] < c.range_len[k]) return true;
    return false;
}

// The function under comparison when a target is set: its entry is the target, it covers the
// target, or it shares code with a candidate whose entry is the target.
bool touches_target(const PsxOverlayCandidate& c) {
    const LoaderState& s = state();
    // Masking drops the segment bits, so a target given as 0x80012340 or 0xA0012340 becomes
    // 0x00012340, the form compared with entries and ranges here.
    const uint32_t t = s.diff_addr & 0x1FFFFFFFu;
    if (c.entry == t || covers(c, t)) return true;
    for (int i = 0; i < s.cand_n; ++i)
        if (s.cand[i].entry == t && ranges_overlap(s.cand[i], c)) return true;
    return false;
}

// Called twice per comparison, before the interpreter's run and again before the replay. After the
// second call restore_globals brings back what the interpreter left, which is the result that
// stands. suppress_irq and native_exec are saved elsewhere, because by the second call they
// already hold the comparison's own values.
void save_globals(LoaderState& s) {
    s.shadow_saved.exec_phase = g_exec_phase;
    s.shadow_saved.call_bail = g_psx_call_bail;
    s.shadow_saved.func_addr = g_debug_current_func_addr;
    s.shadow_saved.irq_callcount = s.irq_callcount;
    s.shadow_saved.irq_suppressed = s.irq_suppressed;
}

void restore_globals(LoaderState& s) {
    g_exec_phase = s.shadow_saved.exec_phase;
    g_psx_call_bail = s.shadow_saved.call_bail;
    g_debug_current_func_addr = s.shadow_saved.func_addr;
    s.irq_callcount = s.shadow_saved.irq_callcount;
    s.irq_suppressed = s.shadow_saved.irq_suppressed;
}

// Puts back only the two switches changed for the comparison. The globals are restored separately,
// since a skipped comparison must keep those the interpreter's run produced.
void end_comparison(LoaderState& s) {
    s.native_exec = s.shadow_saved.native_exec;
    s.suppress_irq = s.shadow_saved.suppress_irq;
    s.in_shadow = 0;
    s.shadow_cand = -1;
}

// Fills 34 words: the general registers at 0 to 31, then hi at 32 and lo at 33.
// overlay_loader_dump_shadow_detail reads the same layout.
void snap_regs(uint32_t* out, const CPUState& c) {
    std::memcpy(out, c.gpr, sizeof c.gpr);
    out[32] = c.hi;
    out[33] = c.lo;
}

// Kind 0 means no difference. Index stays -1 for single fields and holds the element number for
// arrays.
struct Diff {
    int kind = 0, index = -1;
    uint32_t native = 0, interp = 0;
};

// The first difference between the native replay N and the interpreter's result I, in the
// order of the divergence kinds (memory accessors are not compared).
Diff compare(const CPUState& n, const CPUState& i, uint64_t dn, uint64_t di) {
    auto arr = [](int kind, const uint32_t* a, const uint32_t* b, int count, Diff& d) {
        for (int k = 0; k < count; ++k)
            if (a[k] != b[k]) {
                d = Diff{kind, k, a[k], b[k]};
                return true;
            }
        return false;
    };
    // The test uses all 64 bits, but only the low 32 bits of each value are kept for the report.
    auto one = [](int kind, uint64_t a, uint64_t b, Diff& d) {
        if (a == b) return false;
        d = Diff{kind, -1, uint32_t(a), uint32_t(b)};
        return true;
    };
    Diff d;
    // The chain stops at the first mismatch, so d holds that one and later fields go unreported.
    // The cycle totals come last, as kind 15, and show up only when all the state before them
    // agrees.
    if (one(1, n.pc, i.pc, d) || arr(2, n.gpr, i.gpr, 32, d) || one(3, n.hi, i.hi, d) || one(4, n.lo, i.lo, d) ||
        arr(5, n.cop0, i.cop0, 32, d) || arr(6, n.cop2_data, i.cop2_data, 32, d) || arr(7, n.cop2_ctrl, i.cop2_ctrl, 32, d) ||
        one(8, n.muldiv_ready_cycle, i.muldiv_ready_cycle, d) || one(9, n.gte_ready_cycle, i.gte_ready_cycle, d))
        return d;
    for (int k = 0; k < 33; ++k)
        if (n.load_scoreboard[k] != i.load_scoreboard[k]) return Diff{10, k, n.load_scoreboard[k], i.load_scoreboard[k]};
    if (one(11, n.load_inflight_reg, i.load_inflight_reg, d) || one(12, n.load_prev_dest, i.load_prev_dest, d) ||
        one(13, n.load_dest, i.load_dest, d) || one(14, n.load_latency, i.load_latency, d) || one(15, dn, di, d))
        return d;
    return d;
}

}  // namespace

// Without a target a candidate is compared until it has 32 clean comparisons, a count that any
// divergence resets. With a target the count is ignored and every touching function is compared on
// each call. The in_shadow test stops a comparison from starting inside another.
bool shadow_applies(const PsxOverlayCandidate& c, uint32_t pc) {
    const LoaderState& s = state();
    if (!s.diff_mode || pc < 0x10000u || s.in_shadow) return false;
    if (!s.diff_addr) return c.shadow_passes < 32;
    return touches_target(c);
}

// Uses the same bounds as shadow_applies but leaves out in_shadow, so the answer does not change
// while a comparison is running.
bool shadow_gates_range(const PsxOverlayCandidate& c, uint32_t pc) {
    const LoaderState& s = state();
    if (!s.diff_mode || pc <= 0xFFFFu) return false;
    if (!s.diff_addr) return c.shadow_passes < 32;
    return touches_target(c);
}

// Returns 0 when nothing was executed, so the call still has to be run, and 1 when the interpreter
// has already completed it in cpu. Running the call again after a 1 would apply its effects twice.
int shadow_compare(CPUState* cpu, int ci, uint32_t pc) {
    LoaderState& s = state();
    PsxOverlayCandidate& c = s.cand[ci];
    if (psx_get_in_exception()) {
        ++s.diffgate_interp;
        ++s.disp_interp;
        return 0;
    }
    s.in_shadow = 1;
    // Remembered so that overlay_loader_shadow_escape_fixup can tell an escape past this frame
    // from one that lands inside the comparison.
    s.shadow_epoch = psx_exception_setjmp_epoch();
    s.shadow_saved.suppress_irq = s.suppress_irq;
    s.shadow_saved.native_exec = s.native_exec;
    s.suppress_irq = 1;
    s.native_exec = 0;
    save_globals(s);
    s.shadow_scheduler_bail = 0;

    // The state, the clock and the return address are taken before the interpreter changes them;
    // the replay needs all three.
    const CPUState start = *cpu;
    const uint64_t t0 = psx_get_cycle_count();
    const uint32_t ret = cpu->gpr[31];

    // The interpreter's run, recorded.
    const int ic = psx_icache_shadow_record_begin();
    // The second recorder starts only if the first did. If either refuses, the call is still
    // interpreted below, but usable stays 0 and no replay follows.
    const int ls = ic ? ls_shadow_record_begin() : 0;
    uint32_t recorded = 0;
    int saw_exception = 0, usable = 0;
    if (ic && ls) {
        dirty_ram_dispatch(cpu, pc, ret);
        usable = ls_shadow_record_end(&recorded, &saw_exception);
    } else {
        dirty_ram_dispatch(cpu, pc, ret);
    }
    ++s.shadow_calls;
    const CPUState interp = *cpu;
    const uint64_t t1 = psx_get_cycle_count();

    // A run that was not fully recorded, met an exception or touched I/O cannot be judged by
    // replay. It counts neither as a pass nor as a divergence, and the return is 1 because the
    // guest call is already done.
    if (!usable || saw_exception || ls_shadow_recorded_io() != 0) {
        ++s.shadow_skipped_dev;
        psx_icache_shadow_abort();
        end_comparison(s);
        return 1;
    }

    // The native replay from the same start, reads answered from the record.
    CPUState n = start;
    // Each replay stage begins only if the one before it did, and the ends below run in reverse
    // order for just the stages that began. The clock is set to t0 so that both runs are measured
    // from the same point.
    const int rl = ls_shadow_replay_begin();
    const int ri = rl ? psx_icache_shadow_replay_begin() : 0;
    const int rc = ri ? psx_cycle_replay_begin(t0) : 0;
    const int rg = rc ? gte_replay_side_effects_begin() : 0;
    const bool started = rl && ri && rc && rg;
    uint64_t t2 = t1;
    if (started) {
        save_globals(s);
        // Set only while native code runs, which is how shadow_replaying and the escape code tell
        // the replay from the interpreter's half.
        s.shadow_cand = ci;
        void (*outer)(void) = g_overlay_flush_pending_cycles;
        if (outer) outer();
        // The hook must belong to the module being run, as it charges cycles that module has
        // counted but not yet reported. It is called once more after the function returns, so the
        // remainder enters t2, and then the outer hook goes back.
        g_overlay_flush_pending_cycles = (c.owner >= 0 && c.owner < kMaxLoadedDlls) ? s.dll_flush[c.owner] : nullptr;
        const int phase = g_exec_phase;
        g_exec_phase = 2;
        c.fn(&n);
        if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
        g_overlay_flush_pending_cycles = outer;
        g_exec_phase = phase;
        // Native code may come back with pc naming a further target instead of finishing. Dispatch
        // goes on until pc is zero, a bail is raised or pc equals the return address apart from
        // segment bits. The limit of 8192 steps ends a replay that never returns, and the state
        // reached by then is what gets compared.
        for (int k = 0; k < 8192 && n.pc && !g_psx_call_bail && (n.pc & 0x1FFFFFFFu) != (ret & 0x1FFFFFFFu); ++k) {
            const uint32_t next = n.pc;
            // Cleared first, so that a nonzero pc after the call is a new target and not the old
            // one.
            n.pc = 0;
            g_exec_phase = 3;
            psx_dispatch_call(&n, next, ret);
            g_exec_phase = phase;
        }
        s.shadow_cand = -1;
    }
    const bool bail = s.shadow_scheduler_bail;
    if (rg) gte_replay_side_effects_end();
    if (rc) t2 = psx_cycle_replay_end();
    if (ri) psx_icache_shadow_replay_end();
    uint32_t consumed = 0, mkind = 0, mpc = 0, maddr = 0, mexp = 0, mact = 0;
    const int replay_ok = rl ? ls_shadow_replay_end(&consumed, &mkind, &mpc, &maddr, &mexp, &mact) : 0;
    psx_icache_shadow_abort();
    if (started) restore_globals(s);

    Diff d;
    // Kind 16 means the replay did not start or did not follow the recorded accesses, so the
    // registers are not examined. Otherwise, with t0 1000, t1 1040 and t2 1042 and equal state,
    // the result is kind 15 with native 42 and interp 40.
    if (!started || !replay_ok) d = Diff{16, -1, 0, 0};
    else d = compare(n, interp, t2 - t0, t1 - t0);
    if (d.kind == 0 && !bail) {
        if (c.shadow_passes < 32) ++c.shadow_passes;
    } else {
        // Kind 18 marks a replay that matched but was cut short by a thread switch.
        if (d.kind == 0) d.kind = 18;
        c.shadow_passes = 0;
        c.interp_only = 1;
        ++s.shadow_divs;
        // A thread switch retires the candidate altogether. valid_count falls only if the
        // candidate was valid, so that the count stays in step with the states.
        if (bail && c.state != kDead) {
            if (c.state == kValid) --s.valid_count;
            c.state = kDead;
            loader_log("blacklist shadow scheduler divergence 0x%08X", c.entry);
        }
        // Only the first divergence keeps full register sets; later ones get just a record.
        if (!s.detail_captured) {
            s.detail_captured = 1;
            s.detail_addr = c.entry;
            snap_regs(s.detail_native, n);
            snap_regs(s.detail_interp, interp);
        }
        // One entry may hold at most 16 of the 512 records, so a single function cannot crowd out
        // the others.
        int same = 0;
        for (int i = 0; i < s.sdiv_n; ++i) same += s.sdiv[i].addr == c.entry;
        if (s.sdiv_n < 512 && same < 16) {
            PsxOverlayShadowRecord& r = s.sdiv[s.sdiv_n++];
            r = PsxOverlayShadowRecord{};
            r.seq = s.shadow_calls;
            r.addr = c.entry;
            r.kind = d.kind;
            r.index = d.index;
            r.cycle_native = t2 - t0;
            r.cycle_interp = t1 - t0;
            r.trace_ops = recorded;
            r.replay_ops = consumed;
            r.trace_kind = int32_t(mkind);
            r.trace_pc = mpc;
            r.trace_addr = maddr;
            r.trace_expected = mexp;
            r.trace_actual = mact;
            r.reg = d.kind == 2 ? d.index : -1;
            // Kinds 16 and 18 have no pair of values, so their register fields stay zero from the
            // reset above.
            if (d.kind >= 1 && d.kind <= 15) {
                r.reg_native = d.native;
                r.reg_interp = d.interp;
            }
            r.hi = d.kind == 3;
            r.lo = d.kind == 4;
            r.ram_off = -1;
        }
    }
    end_comparison(s);
    return 1;
}

int shadow_replaying(int ci) { return state().in_shadow && state().shadow_cand == ci; }

// An escape leaves native code without its return path: the running module's counted cycles
// are charged now, and a comparison the escape leaves is wound up.
static void escape_cleanup(LoaderState& s) {
    // A candidate index is present only during the replay. Leaving the native half makes the
    // candidate interpreter-only, while leaving the interpreter's half says nothing about it.
    const bool native = s.shadow_cand >= 0;
    if (native) {
        PsxOverlayCandidate& c = s.cand[s.shadow_cand];
        c.shadow_passes = 0;
        c.interp_only = 1;
    }
    gte_replay_side_effects_end();
    if (s_cycle_replay_active) psx_cycle_replay_end();
    psx_icache_shadow_abort();
    ls_shadow_abort();
    ++s.shadow_escapes;
    if (native) {
        ++s.shadow_escapes_native;
        gte_precision_speculative_end();
    }
    s.in_shadow = 0;
    s.shadow_cand = -1;
    s.native_exec = s.shadow_saved.native_exec;
    s.suppress_irq = s.shadow_saved.suppress_irq;
    // Brings back the latest save: the globals from before the interpreter's run or from before
    // the replay, depending on which half was left.
    restore_globals(s);
}

void overlay_loader_shadow_escape_fixup(uint32_t epoch) {
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    g_overlay_flush_pending_cycles = nullptr;
    LoaderState& s = state();
    // With a shadow epoch of 5, an escape to epoch 5 or lower ends the comparison, while one to 6
    // lets it continue. The flush hook is cleared in both cases.
    if (s.in_shadow && epoch <= uint32_t(s.shadow_epoch)) escape_cleanup(s);
}

void overlay_loader_shadow_scheduler_escape_fixup(void) {
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    g_overlay_flush_pending_cycles = nullptr;
    LoaderState& s = state();
    if (s.in_shadow) escape_cleanup(s);
}

// Returns 1 only during a native replay. The bail flag ends the dispatch loop in shadow_compare,
// and the scheduler flag makes it reject the candidate even if the state matches.
int overlay_loader_shadow_native_thread_switch_bail(void) {
    LoaderState& s = state();
    if (!s.in_shadow || s.shadow_cand < 0) return 0;
    s.shadow_scheduler_bail = 1;
    g_psx_call_bail = 1;
    return 1;
}

// ---- getters and dumps of the comparison ----

void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divs, uint32_t* detail_addr) {
    const LoaderState& s = state();
    if (calls) *calls = s.shadow_calls;
    if (divs) *divs = s.shadow_divs;
    if (detail_addr) *detail_addr = s.detail_captured ? s.detail_addr : 0;
}

int overlay_loader_dump_shadow(char* buf, int size) {
    const LoaderState& s = state();
    JsonOut o{buf, size};
    // The casts make the 64-bit counters match %llu, because uint64_t may be a different type of
    // the same width.
    o.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
          "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,\"records\":[",
          s.diff_mode, (unsigned long long)s.shadow_calls, (unsigned long long)s.shadow_divs,
          (unsigned long long)s.shadow_skipped_dev, (unsigned long long)s.diffgate_interp, s.in_shadow, s.native_exec,
          s.shadow_escapes, s.shadow_escapes_native);
    for (int i = 0; i < s.sdiv_n && o.len < size - 200; ++i) {
        const PsxOverlayShadowRecord& r = s.sdiv[i];
        o.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
              "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\",\"ram_interp\":\"0x%08X\","
              "\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,\"replay_ops\":%u,\"trace_kind\":%d,"
              "\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\",\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
              i ? "," : "", (unsigned long long)r.seq, r.addr, r.kind, r.index, r.reg, r.reg_native, r.reg_interp, r.hi,
              r.lo, (long long)r.ram_off, r.ram_native, r.ram_interp, (unsigned long long)r.cycle_native,
              (unsigned long long)r.cycle_interp, r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr,
              r.trace_expected, r.trace_actual);
    }
    o.add("]}");
    return o.len;
}

int overlay_loader_dump_shadow_detail(char* buf, int size) {
    static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                           "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                           "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    const LoaderState& s = state();
    JsonOut o{buf, size};
    o.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", s.detail_captured, s.detail_addr);
    // Equal registers are skipped, so the loop index cannot tell whether a comma is due. The list
    // can be empty when the runs differed in something other than general registers.
    bool first = true;
    for (int r = 0; r < 32; ++r) {
        if (s.detail_native[r] == s.detail_interp[r]) continue;
        o.add("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", first ? "" : ",", r, kNames[r],
              s.detail_native[r], s.detail_interp[r]);
        first = false;
    }
    o.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
          s.detail_native[32], s.detail_interp[32], s.detail_native[33], s.detail_interp[33]);
    return o.len;
}

}  // namespace kv::ovl
