// Dispatch of guest addresses to native candidates: exact and range entries, validation of the
// bytes in RAM (page generations first, a CRC only after a write), the native call with its
// cycle and interrupt contract, the miss cache, the block list and the self-modification guard.
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "overlays/loader/loader_internal.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "runtime/core/ports.h"

// Decides for a guest address whether native code may run, and runs it. overlay_loader_dispatch
// searches by exact entry and then, in g_psx_cps_mode, by address range, and passes a candidate
// whose bytes still match to native_call; a result of 0 tells the caller that no native code took
// the address. While a call runs, native_call keeps it on the active stack, which the write check
// uses to retire code that overwrites itself and the interrupt wrapper uses to recognise its own
// addresses. Writes, loads and restores take effect through generation numbers, which lookups
// compare before they reuse an earlier answer.
extern "C" void (*g_overlay_flush_pending_cycles)(void);
extern "C" int g_call_unit_depth;

namespace kv::ovl {

namespace {

// Covers the low 64 KB, everything from the region floor up, and the RAM between them that is
// marked dirty. Dispatch caches misses and tries to load regions only for these addresses.
bool in_territory(uint32_t a) {
    return a < 0x10000u || a >= g_overlay_region_floor || (a < kRamSize && dirty_ram_is_dirty(a));
}

// There are 16384 slots picked by word address, so addresses 64 KB apart collide: 0x10000 and
// 0x20000 both use slot 0. That is why miss_hit compares the full address.
MissSlot& miss_slot(uint32_t a) { return state().miss[(a >> 2) & 0x3FFFu]; }

// A cached miss holds only while the dirty-RAM, watched-write and loader generations are those of
// the time it was stored. Moving any one of them outdates the slot without clearing it.
bool miss_hit(uint32_t a) {
    const LoaderState& s = state();
    const MissSlot& m = miss_slot(a);
    return m.addr == a && m.dirty_gen == int32_t(g_dirty_ram_code_gen) && m.write_gen == s.watched_code_gen &&
           m.loader_gen == s.loader_gen;
}

void miss_store(uint32_t a) {
    const LoaderState& s = state();
    miss_slot(a) = MissSlot{a, int32_t(g_dirty_ram_code_gen), s.watched_code_gen, s.loader_gen};
}

// Probes linearly from the hashed slot and wraps at 65536; 0x10004 starts at slot 0xE6C4. A free
// slot ends the search, so zeroing an entry in the middle of a run would hide those behind it.
int exact_head(uint32_t a) {
    const LoaderState& s = state();
    uint32_t slot = (a * 0x79B1u) & 0xFFFFu;
    for (int n = 0; n < kIdxSlots; ++n, slot = (slot + 1) & 0xFFFFu) {
        if (s.idx[slot].addr == a) return s.idx[slot].head;
        if (s.idx[slot].addr == 0) return -1;
    }
    return -1;
}

// Full check of a candidate whose pages were written: returns whether it is valid now.
bool rehash(PsxOverlayCandidate& c, uint32_t sum) {
    LoaderState& s = state();
    ++s.rehashes;
    s.last_crc = ranges_crc(c.range_start, c.range_len, c.nranges);
    // Stored whether the check passes or fails, so unchanged bytes are not hashed a second time.
    c.pagegen = sum;
    return s.last_crc == c.crc && ranges_delay_slots_hashed(c.range_start, c.range_len, c.nranges);
}

// valid_count drops only if the candidate was valid, so a stale one that fails again is not
// subtracted twice.
void make_stale(PsxOverlayCandidate& c) {
    LoaderState& s = state();
    ++s.rehash_miss;
    if (c.state == kValid) {
        ++s.invalidations;
        --s.valid_count;
    }
    c.state = kStale;
    ++s.stale_blocked;
}

bool has_manifest_entry(uint32_t a) {
    const LoaderState& s = state();
    const uint32_t h = ((a | 0x80000000u) * 0x79B1u) & 0xFFFFu;
    for (int li = s.lazy_entry_head[h]; li >= 0; li = s.lazy_man[li].next_addr)
        if ((s.lazy_man[li].mf.entry & 0x1FFFFFFFu) == a) return true;
    return false;
}

// Outcomes are 0 for no range candidate, 1 for bytes that do not match, 2 for a native run, 3 for
// an interpreter-only candidate, 4 for native execution switched off or blocked, and 5 for the
// shadow gate. A probe address of 0 means the probe is off.
void probe_note(uint32_t a, int cand, int matched, int outcome) {
    LoaderState& s = state();
    if (s.probe_pc == 0 || s.probe_pc != a) return;
    ++s.probe_count;
    s.probe_cand = cand;
    s.probe_found = cand >= 0;
    int in_range = 0;
    for (int i = 0; i < s.cand_n; ++i) {
        const PsxOverlayCandidate& c = s.cand[i];
        if (c.state == kDead) continue;
        for (int k = 0; k < c.nranges; ++k)
            if (a >= c.range_start[k] && a - c.range_start[k] < c.range_len[k]) {
                ++in_range;
                break;
            }
    }
    s.probe_in_range = in_range;
    s.probe_entry = cand >= 0 ? s.cand[cand].entry : 0;
    s.probe_nranges = cand >= 0 ? s.cand[cand].nranges : -1;
    s.probe_matched = matched;
    s.probe_outcome = outcome;
}

int decline() {
    ++state().disp_interp;
    return 0;
}

// Calls can nest, so the ring slot, the entry in progress, the phase and the flush hook are held
// in locals and restored or checked after the call. Returns 1 when the candidate ran and 0 when it
// reported a bad entry.
int native_call(CPUState* cpu, int ci, uint32_t ring_addr) {
    LoaderState& s = state();
    PsxOverlayCandidate& c = s.cand[ci];
    const uint32_t ring_pos = s.nring_pos;
    const uint64_t my_seq = ++s.nring_seq;
    s.nring[ring_pos] = PsxOverlayRingEntry{ring_addr, c.crc, uint32_t(s_frame_count), my_seq, 0};
    s.nring_pos = (s.nring_pos + 1) & 0x3FFFu;
    ++s.native_calls_total;
    const uint32_t saved_inprogress = s.native_inprogress;
    s.native_inprogress = c.entry;
    if (s.hot_on) {
        // Each of the 256 slots holds one entry. A different entry that hashes to the same slot
        // takes it over and starts at 1.
        auto& h = s.native_hot[((c.entry >> 2) * 177u) & 0xFFu];
        if (h.addr != c.entry) h = {c.entry, 1};
        else ++h.calls;
    }
    // The stack records 64 calls. Deeper ones still raise the depth, which keeps the later
    // decrement balanced, but the write check cannot see them.
    const bool pushed = s.active_depth < 64;
    if (pushed) s.active_stack[s.active_depth] = ci;
    ++s.active_depth;
    ++s.disp_native;

    const int saved_phase = g_exec_phase;
    void (*saved_flush)(void) = g_overlay_flush_pending_cycles;
    // The caller's hook runs before it is replaced, and the callee's own hook runs before the
    // caller's is put back, so that each settles its pending cycles while it is still installed.
    if (saved_flush) saved_flush();
    g_overlay_flush_pending_cycles = (c.owner >= 0 && c.owner < kMaxLoadedDlls) ? s.dll_flush[c.owner] : nullptr;
    g_exec_phase = 2;
    c.fn(cpu);
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    g_overlay_flush_pending_cycles = saved_flush;
    g_exec_phase = saved_phase;

    if (s.irq_post_dispatch_pump && !s.in_shadow) {
        const uint64_t now = psx_get_cycle_count();
        // Uses the same irq_last_check_cycle as ci_should_deliver, so a check made by a wrapper
        // during the call also counts against this budget.
        if (s.irq_budget_cycles && s.irq_last_check_cycle != ~0ull && now - s.irq_last_check_cycle < s.irq_budget_cycles) {
            ++s.irq_suppressed;
        } else {
            s.irq_last_check_cycle = now;
            if (cpu->pc) psx_check_interrupts_at(cpu, cpu->pc);
            else psx_check_interrupts(cpu);
        }
    }
    if (s.active_depth > 0) --s.active_depth;
    // Nested calls may have gone round the ring and reused this slot; the sequence number shows
    // whether it still belongs to this call.
    if (s.nring[ring_pos].seq == my_seq) s.nring[ring_pos].returned = 1;
    s.native_inprogress = saved_inprogress;
    // The flag is cleared at once so that it does not spill over to an enclosing call. The call
    // moves from the native count to the declines.
    if (s.native_bad_entry) {
        s.native_bad_entry = 0;
        --s.disp_native;
        return decline();
    }
    return 1;
}

// An interpreter-only candidate is refused even in a replay, while a replay bypasses the shadow
// gate, the native switch and the block list. The block list is tested for both the entry and the
// address being resumed.
int range_run(CPUState* cpu, int r, uint32_t pc, uint32_t a) {
    LoaderState& s = state();
    const PsxOverlayCandidate& c = s.cand[r];
    if (c.interp_only) {
        probe_note(a, r, 1, 3);
        return decline();
    }
    const bool replayed = shadow_replaying(r);
    if (!replayed && shadow_gates_range(c, pc)) {
        ++s.diffgate_interp;
        probe_note(a, r, 1, 5);
        return decline();
    }
    if (!replayed && (!s.native_exec || overlay_native_blocked(c.entry) || overlay_native_blocked(pc))) {
        ++s.would_run_native;
        probe_note(a, r, 1, 4);
        return decline();
    }
    probe_note(a, r, 1, 2);
    // The address may lie inside the candidate rather than at its entry, so the callee is given it
    // through cpu->pc.
    cpu->pc = pc;
    return native_call(cpu, r, a);
}

}  // namespace

int overlay_find_by_range(uint32_t addr) {
    LoaderState& s = state();
    const uint32_t a = addr & 0x1FFFFFFFu;
    if (!s.active || a >= kRamSize) return -1;
    RangeCacheSlot& slot = s.range_pc_cache[(a * 0x39B1u) & 0x3FFFu];
    // A cached candidate is validated again, since its bytes may have changed under the same
    // generation. A cached -1 is not relied on, so a failed lookup searches afresh.
    if (slot.addr == a && slot.gen == s.range_candidate_generation && slot.cand >= 0 &&
        range_candidate_matches(slot.cand, a))
        return slot.cand;
    int best = -1;
    auto consider = [&](int ci) {
        if (!range_candidate_matches(ci, a)) return;
        // The highest flavor wins and a tie goes to the higher index: flavors 1, 2 and 2 at
        // indexes 3, 5 and 9 give 9.
        if (best < 0 || s.cand[ci].flavor > s.cand[best].flavor || (s.cand[ci].flavor == s.cand[best].flavor && ci > best))
            best = ci;
    };
    // After an overflow the page lists may lack candidates, so the whole table is tried instead.
    if (s.range_index_overflow) {
        for (int ci = 0; ci < s.cand_n; ++ci) consider(ci);
    } else {
        for (int li = s.range_page_head[a >> 12]; li >= 0; li = s.range_links[li].next) consider(s.range_links[li].item);
    }
    slot = RangeCacheSlot{a, s.range_candidate_generation, best};
    return best;
}

// More than a test: when the page generation has moved it hashes the bytes and may switch the
// candidate between valid and stale, adjusting the counters with it.
int range_candidate_matches(int ci, uint32_t addr) {
    LoaderState& s = state();
    if (ci < 0 || ci >= s.cand_n) return 0;
    PsxOverlayCandidate& c = s.cand[ci];
    if (c.state == kDead || c.nranges < 1) return 0;
    const uint32_t a = addr & 0x1FFFFFFFu;
    bool inside = false;
    uint32_t lowest = 0xFFFFFFFFu;
    for (int k = 0; k < c.nranges; ++k) {
        inside |= a >= c.range_start[k] && a - c.range_start[k] < c.range_len[k];
        if (c.range_start[k] < lowest) lowest = c.range_start[k];
    }
    // Only a candidate whose entry is its lowest range start can be found by range; others are
    // reached through their exact entry alone.
    if (!inside || lowest != c.entry) return 0;
    const uint32_t sum = ranges_pagegen(c.range_start, c.range_len, c.nranges);
    if (sum == c.pagegen && c.state == kValid) {
        ++s.gen_fastpath;
        return 1;
    }
    // Nothing was written since the check that failed, so hashing again would give the same
    // answer.
    if (sum == c.pagegen && c.state == kStale) return 0;
    if (rehash(c, sum)) {
        if (c.state != kValid) ++s.valid_count;
        c.state = kValid;
        return 1;
    }
    make_stale(c);
    return 0;
}

// A cached miss is answered before any lookup, and only territory addresses use that cache.
// Candidates that are refused for policy reasons, such as the block list, are declined without
// storing a miss, so a change of policy takes effect on the next call.
int overlay_loader_dispatch(CPUState* cpu, uint32_t pc) {
    LoaderState& s = state();
    if (!s.active) return 0;
    const uint32_t a = pc & 0x1FFFFFFFu;
    const bool territory = in_territory(a);
    if (territory && miss_hit(a)) return decline();

    // A successful region load in the first pass may have added candidates, so the search starts
    // over. The second pass does not load, which bounds the loop.
    for (int pass = 0; pass < 2; ++pass) {
        const int head = exact_head(a);
        int r = -2;  // not looked up yet
        if (head < 0) {
            // This is the exact opposite of in_territory: text below the region floor that has not
            // been marked dirty, for which no load is tried.
            const bool static_text = a >= 0x10000u && a < g_overlay_region_floor && !(a < kRamSize && dirty_ram_is_dirty(a));
            if (!static_text) {
                bool try_load = true;
                if (g_psx_cps_mode) {
                    r = overlay_find_by_range(a);
                    const bool manifest = has_manifest_entry(a);
                    // With a range match in hand, a load is still tried if a manifest names this
                    // very address and the match is interpreter-only.
                    try_load = r < 0 || (manifest && s.cand[r].interp_only);
                }
                if (try_load && pass == 0 && try_load_region(a)) continue;
            }
            if (g_psx_cps_mode) {
                if (r == -2) r = overlay_find_by_range(a);
                if (r >= 0) {
                    PsxOverlayCandidate& c = s.cand[r];
                    const uint32_t sum = ranges_pagegen(c.range_start, c.range_len, c.nranges);
                    if (c.state == kValid && sum == c.pagegen) {
                        ++s.gen_fastpath;
                        return range_run(cpu, r, pc, a);
                    }
                    if (rehash(c, sum)) {
                        if (c.state != kValid) ++s.valid_count;
                        c.state = kValid;
                        return range_run(cpu, r, pc, a);
                    }
                    probe_note(a, r, 0, 1);
                } else {
                    probe_note(a, -1, -1, 0);
                }
            }
        }
        int chosen = -1;
        // Several candidates can share one entry, each for different contents of the same memory.
        // The first whose bytes match is taken, and those that fail the hash on the way become
        // stale.
        for (int ci = head; ci >= 0; ci = s.cand[ci].next) {
            PsxOverlayCandidate& c = s.cand[ci];
            if (c.state == kDead) continue;
            const uint32_t sum = ranges_pagegen(c.range_start, c.range_len, c.nranges);
            if (c.state == kStale && sum == c.pagegen) continue;
            if (c.state == kValid && sum == c.pagegen) {
                ++s.gen_fastpath;
                chosen = ci;
                break;
            }
            if (rehash(c, sum)) {
                if (c.state == kStale) {
                    ++s.revalidations;
                    ++s.valid_count;
                }
                c.state = kValid;
                chosen = ci;
                break;
            }
            make_stale(c);
        }
        if (chosen < 0) {
            if (pass == 0 && territory && try_load_region(a)) continue;
            if (territory) miss_store(a);
            return decline();
        }
        PsxOverlayCandidate& c = s.cand[chosen];
        if (c.interp_only) return decline();
        // Comes before the native switch and block list, so a candidate under shadow comparison is
        // not held back by them here.
        if (shadow_applies(c, pc)) return shadow_compare(cpu, chosen, pc);
        if (!s.native_exec || overlay_native_blocked(c.entry)) {
            ++s.would_run_native;
            return decline();
        }
        return native_call(cpu, chosen, c.entry);
    }
    if (territory) miss_store(a);
    return decline();
}

// One bit stands for each aligned word and one bitmap element for 128 bytes: 0x10084 is bit 1 of
// element 0x201. Says only that an entry is registered, not that its bytes still match.
int overlay_loader_is_candidate(uint32_t addr) {
    const LoaderState& s = state();
    const uint32_t a = addr & 0x1FFFFFFFu;
    if (!s.active || a >= kRamSize || (a & 3u)) return 0;
    return (s.exact_entry_bitmap[a >> 7] >> ((a >> 2) & 31)) & 1u;
}

int overlay_unit_defer_enabled(void) {
    LoaderState& s = state();
    if (s.unit_defer < 0) {
        const char* v = kv::switch_text(kv::Switch::OverlayUnitDefer);
        // Deferral is on by default: an unset switch leaves it on, and only a text starting with
        // 0, n or N turns it off. The answer is cached.
        s.unit_defer = !(v && (v[0] == '0' || v[0] == 'n' || v[0] == 'N'));
    }
    return s.unit_defer;
}

int overlay_loader_call_native(CPUState* cpu, uint32_t pc) {
    LoaderState& s = state();
    if (!s.active || !s.native_exec || !overlay_loader_is_candidate(pc)) return 0;
    uint32_t snap[34];
    const bool fp = overlay_fp_enabled();
    // Taken before dispatch because the native code changes the registers in place; the record is
    // written only if something ran.
    if (fp) overlay_regs_snap(snap, cpu);
    const bool defer = overlay_unit_defer_enabled();
    // While the depth is above zero, ci_should_deliver skips its checks, so the interrupt wrappers
    // deliver nothing until the unit returns. The decrement must match on the way out.
    if (defer) ++g_call_unit_depth;
    const int r = overlay_loader_dispatch(cpu, pc);
    if (defer) --g_call_unit_depth;
    if (fp && r) overlay_fp_log(pc, snap, cpu, 1);
    return r;
}

void overlay_loader_note_code_write(void) {
    LoaderState& s = state();
    // When the counter wraps to 0, old slots could seem current again. They are wiped, and
    // counting restarts at 1 so that a zeroed slot does not match.
    if (++s.watched_code_gen == 0) {
        std::memset(s.miss, 0, sizeof s.miss);
        s.watched_code_gen = 1;
    }
}

// Retires active candidates that the write overlaps, then returns the current depth, not the
// number retired. Ranges are half-open: a 4-byte write at 0x100FC touches a range starting at
// 0x100FE, but not one starting at 0x10100.
int overlay_loader_active_write_check(uint32_t addr, uint32_t size) {
    LoaderState& s = state();
    const uint32_t a = addr & 0x1FFFFFFFu;
    const int depth = s.active_depth < 64 ? s.active_depth : 64;
    for (int i = 0; i < depth; ++i) {
        PsxOverlayCandidate& c = s.cand[s.active_stack[i]];
        for (int k = 0; k < c.nranges; ++k) {
            if (!(a < c.range_start[k] + c.range_len[k] && c.range_start[k] < a + size)) continue;
            if (c.state != kDead) {
                ++s.selfmod;
                if (c.state == kValid) --s.valid_count;
                // Dispatch and the range lookup both skip dead candidates, so the entry is not
                // started again even if its old bytes return. The call already running is not
                // interrupted here.
                c.state = kDead;
                s.last_write_pc = g_debug_last_store_pc;
                s.last_write_addr = addr;
                s.last_write_size = size;
                loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, addr);
            }
            break;
        }
    }
    return s.active_depth;
}

void overlay_loader_resync_validation_after_restore(void) {
    LoaderState& s = state();
    // Flips the top bit of each stored generation, for example 5 to 0x80000005, so a candidate
    // that matched its pages no longer does and must be hashed against the restored RAM. Its state
    // is left for that check to settle.
    for (int i = 0; i < s.cand_n; ++i) s.cand[i].pagegen -= 0x80000000u;
}

// ---- switches, block list, interrupt policy ----

int overlay_loader_set_native_exec(int on) { return state().native_exec = on ? 1 : 0; }
int overlay_loader_get_native_exec(void) { return state().native_exec; }

// Returns the list length, also for an address already present, or -1 when all 64 places are
// taken. Addresses are stored without segment bits.
int overlay_loader_native_block_add(uint32_t addr) {
    LoaderState& s = state();
    const uint32_t a = addr & 0x1FFFFFFFu;
    for (int i = 0; i < s.native_block_n; ++i)
        if (s.native_block[i] == a) return s.native_block_n;
    if (s.native_block_n >= 64) return -1;
    s.native_block[s.native_block_n++] = a;
    return s.native_block_n;
}

void overlay_loader_native_block_clear(void) {
    state().native_block_n = 0;
    state().native_block_hits = 0;
}

int overlay_loader_native_block_list(uint32_t* out, int max) {
    const LoaderState& s = state();
    for (int i = 0; out && i < s.native_block_n && i < max; ++i) out[i] = s.native_block[i];
    return s.native_block_n;
}

uint64_t overlay_loader_native_block_hits(void) { return state().native_block_hits; }

// Each match raises the hit counter, so calling this merely to look would distort the count.
int overlay_native_blocked(uint32_t addr) {
    LoaderState& s = state();
    const uint32_t a = addr & 0x1FFFFFFFu;
    for (int i = 0; i < s.native_block_n; ++i)
        if (s.native_block[i] == a) {
            ++s.native_block_hits;
            return 1;
        }
    return 0;
}

// A rate of 0 suppresses the checks entirely; a rate of n lets each n-th one through. Both
// counters restart, so the first n - 1 checks after this call are skipped.
int overlay_loader_set_irq_suppress(int on, uint32_t rate) {
    LoaderState& s = state();
    s.suppress_irq = on ? 1 : 0;
    s.irq_ratelimit = rate;
    s.irq_callcount = 0;
    s.irq_suppressed = 0;
    return s.suppress_irq;
}

void overlay_loader_get_irq_suppress(int* on, uint32_t* rate, uint64_t* suppressed) {
    const LoaderState& s = state();
    if (on) *on = s.suppress_irq;
    if (rate) *rate = s.irq_ratelimit;
    if (suppressed) *suppressed = s.irq_suppressed;
}

void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* supp, uint64_t* none, uint64_t* sr, uint64_t* deliv,
                                     uint64_t* enter) {
    const LoaderState& s = state();
    if (unit) *unit = s.ci_skip_unit;
    if (supp) *supp = s.ci_skip_supp;
    if (none) *none = s.ci_skip_none;
    if (sr) *sr = s.ci_skip_sr;
    if (deliv) *deliv = s.ci_skip_deliv;
    if (enter) *enter = s.ci_enter;
}

uint32_t overlay_loader_native_inprogress(void) { return state().native_inprogress; }
uint32_t overlay_loader_get_inprogress(void) { return state().native_inprogress; }
int overlay_loader_call_unit_depth(void) { return g_call_unit_depth; }

void overlay_loader_cps_probe_set(uint32_t addr) {
    LoaderState& s = state();
    s.probe_pc = addr & 0x1FFFFFFFu;
    s.probe_count = 0;
    // -2 means the probe has not fired yet, as opposed to -1, which records that no range
    // candidate was found.
    s.probe_cand = -2;
    s.probe_nranges = -1;
    s.probe_matched = -1;
    s.probe_outcome = -1;
    s.probe_found = 0;
    s.probe_in_range = 0;
    s.probe_entry = 0;
}

void overlay_loader_cps_probe_get(uint32_t* addr, uint32_t* count, int* found, int* cand, int* nranges, int* matched,
                                  int* outcome, int* in_range) {
    const LoaderState& s = state();
    if (addr) *addr = s.probe_pc;
    if (count) *count = s.probe_count;
    if (found) *found = s.probe_found;
    if (cand) *cand = s.probe_cand;
    if (nranges) *nranges = s.probe_nranges;
    if (matched) *matched = s.probe_matched;
    if (outcome) *outcome = s.probe_outcome;
    if (in_range) *in_range = s.probe_in_range;
}

namespace {

// The common steps of slots 1 and 2; false when the check is skipped.
bool ci_should_deliver(CPUState* cpu) {
    LoaderState& s = state();
    if (g_call_unit_depth > 0) {
        ++s.ci_skip_unit;
        return false;
    }
    // The call counter advances only if the shadow test has not already decided. With a rate of 4,
    // calls 1 to 3 are suppressed and call 4 goes on. The last test applies when CD-ROM, bit 2, is
    // the only enabled interrupt pending.
    const bool suppressed = s.in_shadow ||
        (s.suppress_irq && (s.irq_ratelimit == 0 || (++s.irq_callcount % s.irq_ratelimit) != 0)) ||
        (s.irq_suppress_cdrom_only && (i_stat & i_mask) == 4u);
    if (suppressed) {
        ++s.irq_suppressed;
        ++s.ci_skip_supp;
        return false;
    }
    if (s.irq_budget_cycles) {
        const uint64_t now = psx_get_cycle_count();
        // With a budget of 1000 and a last check at cycle 5000, cycle 5600 is skipped and 6000
        // goes through. All ones means no check has been made yet. The time is stored even if
        // nothing turns out to be pending.
        if (s.irq_last_check_cycle != ~0ull && now - s.irq_last_check_cycle < s.irq_budget_cycles) {
            ++s.irq_suppressed;
            ++s.ci_skip_supp;
            return false;
        }
        s.irq_last_check_cycle = now;
    }
    if ((i_stat & i_mask) == 0) {
        ++s.ci_skip_none;
        return false;
    }
    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
    // Bit 0 of SR is the global interrupt enable and bit 10 the mask for the hardware interrupt
    // line; delivery needs both.
    if ((sr & 1u) == 0 || (sr & 0x400u) == 0) {
        ++s.ci_skip_sr;
        return false;
    }
    if (!psx_interrupt_delivery_needed(cpu)) {
        ++s.ci_skip_deliv;
        return false;
    }
    ++s.ci_enter;
    return true;
}

// With deferral on, the CD-ROM bit is hidden from the check and raised again afterwards, so other
// sources are delivered while this one stays pending.
void deliver(CPUState* cpu, bool at, uint32_t addr) {
    LoaderState& s = state();
    const bool defer = s.irq_defer_cdrom && (i_stat & 4u);
    if (defer) i_stat &= ~4u;
    if (at) psx_check_interrupts_at(cpu, addr);
    else psx_check_interrupts(cpu);
    if (defer) i_stat |= 4u;
}

}  // namespace

void overlay_ci_wrapper(CPUState* cpu) {
    if (ci_should_deliver(cpu)) deliver(cpu, false, 0);
}

void overlay_ci_at_wrapper(CPUState* cpu, uint32_t addr) {
    if (!ci_should_deliver(cpu)) return;
    LoaderState& s = state();
    const uint32_t a = addr & 0x1FFFFFFFu;
    // An address is quiet when it is the return address or lies within the innermost active
    // candidate. The idle notes are held back for the delivery only, so the counter must be
    // lowered again afterwards.
    bool quiet = a == (cpu->gpr[31] & 0x1FFFFFFFu);
    // Beyond a depth of 64 the innermost call was not recorded, and the index would leave the
    // stack.
    if (!quiet && s.active_depth > 0 && s.active_depth <= 64) {
        const PsxOverlayCandidate& c = s.cand[s.active_stack[s.active_depth - 1]];
        for (int k = 0; k < c.nranges && !quiet; ++k) quiet = a >= c.range_start[k] && a - c.range_start[k] < c.range_len[k];
    }
    if (quiet) ++g_idle_note_suppress;
    deliver(cpu, true, addr);
    if (quiet) --g_idle_note_suppress;
}

// The two notes bracket the call, 0 before and 1 after, and the phase is restored so that the
// calling code continues under its own.
void overlay_dispatch_call_probed(CPUState* cpu, uint32_t target, uint32_t ret) {
    dirty_ram_xprobe_call_note(cpu, target, ret, 0);
    const int saved = g_exec_phase;
    g_exec_phase = 3;
    psx_dispatch_call(cpu, target, ret);
    g_exec_phase = saved;
    dirty_ram_xprobe_call_note(cpu, target, ret, 1);
}

void read_dispatch_switches(void) {
    LoaderState& s = state();
    using kv::Switch;
    if (const char* v = kv::switch_text(Switch::NativeBlock)) {
        int added = 0;
        const char* p = v;
        while (*p) {
            while (*p == ' ' || *p == '\t' || *p == ',') ++p;
            if (!*p) break;
            char* end = nullptr;
            // Base 0 accepts hexadecimal with 0x, octal with a leading 0, and decimal. Parsing
            // stops at the first text that is not a number, and entries added before it remain.
            const unsigned long long n = std::strtoull(p, &end, 0);
            if (end == p) break;
            if (n != 0 && overlay_loader_native_block_add(uint32_t(n)) > 0) ++added;
            p = end;
        }
        loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", added, added == 1 ? "y" : "ies", v);
    }
    if (kv::switch_on(Switch::OverlayNativeOff)) {
        s.native_exec = 0;
        loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    // Full suppression takes precedence: the rate limit is read only when this switch is off.
    if (kv::switch_on(Switch::OverlayIrqSuppress)) {
        overlay_loader_set_irq_suppress(1, 0);
        loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (kv::switch_is_set(Switch::OverlayIrqRatelimit)) {
        uint32_t n = uint32_t(kv::switch_int(Switch::OverlayIrqRatelimit));
        // A rate of 0 would mean total suppression in overlay_loader_set_irq_suppress, so it is
        // raised to 1, which lets each check through.
        if (n == 0) n = 1;
        overlay_loader_set_irq_suppress(1, n);
        loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", n);
    }
    if (kv::switch_is_set(Switch::OverlayIrqBudget)) {
        s.irq_budget_cycles = uint32_t(kv::switch_int(Switch::OverlayIrqBudget));
        // Marks that no check has happened yet, so the first one is not held back by the budget.
        s.irq_last_check_cycle = ~0ull;
        loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", s.irq_budget_cycles);
    }
    if (kv::switch_on(Switch::OverlayIrqNoCdrom)) {
        s.irq_suppress_cdrom_only = 1;
        loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (kv::switch_on(Switch::OverlayIrqDeferCdrom)) {
        s.irq_defer_cdrom = 1;
        loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (kv::switch_on(Switch::OverlayIrqPostPump)) {
        s.irq_post_dispatch_pump = 1;
        s.irq_last_check_cycle = ~0ull;
        loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
}

}  // namespace kv::ovl
