// Loader diagnostics: escape clean-up around native code, the fingerprint log, the getters and
// the JSON dumps that the debug commands, the run report and the presentation read.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/crc32.h"
#include "config/switches.h"
#include "overlays/loader/loader_internal.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"

// Hands out the loader's shared state in three forms: getters that copy values into optional
// out-pointers, JSON writers that fill a caller's buffer, and a ring of register records that can
// be written to a file. The records need an order of calls: overlay_regs_snap before the native
// call, overlay_fp_log after it. The dumps compute the CRC of RAM afresh and leave the candidates
// as they are, whereas overlay_loader_take_hot_native clears the counts it reports.
extern "C" void (*g_overlay_flush_pending_cycles)(void);

namespace kv::ovl {

// ---- fingerprints ----

int overlay_fp_enabled(void) {
    // A negative fp_enabled means the switch has not been read yet. The answer is then kept as 0
    // or 1, so a later change of the switch goes unnoticed.
    LoaderState& s = state();
    if (s.fp_enabled < 0) s.fp_enabled = kv::switch_on(kv::Switch::OverlayFpLog) ? 1 : 0;
    return s.fp_enabled;
}

// The snapshot needs room for 34 words (136 bytes): the 32 general registers, hi at index 32 and
// lo at 33. regs_crc and the file writer rely on this layout.
void overlay_regs_snap(void* snapshot, const CPUState* cpu) {
    auto* w = static_cast<uint32_t*>(snapshot);
    std::memcpy(w, cpu->gpr, 32 * 4);
    w[32] = cpu->hi;
    w[33] = cpu->lo;
}

// Skips word 0, because register 0 is hardwired to zero on MIPS, and covers the other 33 words,
// 132 bytes. Starting from all ones and inverting the result is the usual CRC-32 convention.
static uint32_t regs_crc(const uint32_t* w) { return ~crc32_update(0xFFFFFFFFu, w + 1, 33 * 4); }

uint32_t overlay_regs_crc(const CPUState* cpu) {
    uint32_t w[34];
    overlay_regs_snap(w, cpu);
    return regs_crc(w);
}

// Pairs the registers saved before a call with those the CPU holds now, so it must run after the
// call and before anything else changes them. Returns the CRC of the later set.
uint32_t overlay_fp_log(uint32_t pc, const void* snapshot, CPUState* cpu, int native) {
    LoaderState& s = state();
    const uint64_t seq = s.fp_seq++;
    // The sequence number keeps growing and its low 16 bits pick the slot, so record 65536
    // overwrites record 0.
    auto& r = s.fp[seq & 0xFFFFu];
    r.seq = seq;
    r.cycle = psx_get_cycle_count();
    // Drops the segment bits so that mirrors of one address log alike: 0x80012340 and 0xA0012340
    // both become 0x00012340.
    r.addr = pc & 0x1FFFFFFFu;
    std::memcpy(r.in_regs, snapshot, sizeof r.in_regs);
    overlay_regs_snap(r.out_regs, cpu);
    r.in_crc = regs_crc(r.in_regs);
    r.out_crc = regs_crc(r.out_regs);
    r.native = native;
    return r.out_crc;
}

int overlay_loader_write_fp_file(const char* path) { return overlay_loader_write_fp(path ? std::fopen(path, "w") : nullptr); }

// Takes over the file and closes it, so the caller must not use it afterwards. Returns the number
// of records, or -1 for a null file or a failed close.
int overlay_loader_write_fp(FILE* f) {
    const LoaderState& s = state();
    if (!f) return -1;
    std::fputs("[", f);
    const uint64_t n = s.fp_seq < 65536 ? s.fp_seq : 65536;
    // Goes from the oldest record still held to the newest. With fp_seq at 70000, n is 65536 and
    // the loop covers 4464 to 69999.
    for (uint64_t i = s.fp_seq - n; i < s.fp_seq; ++i) {
        const auto& r = s.fp[i & 0xFFFFu];
        std::fprintf(f, "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",\"native\":%d,\"in_regs\":[",
                     i == s.fp_seq - n ? "" : ",\n", static_cast<unsigned long long>(r.seq),
                     static_cast<unsigned long long>(r.cycle), r.addr, r.in_crc, r.out_crc, r.native);
        for (int k = 0; k < 34; ++k) std::fprintf(f, "%s\"0x%08X\"", k ? "," : "", r.in_regs[k]);
        std::fputs("],\"out_regs\":[", f);
        for (int k = 0; k < 34; ++k) std::fprintf(f, "%s\"0x%08X\"", k ? "," : "", r.out_regs[k]);
        std::fputs("]}", f);
    }
    std::fputs("]\n", f);
    const bool ok = std::fclose(f) == 0;
    return ok ? int(n) : -1;
}

// ---- getters ----

void overlay_loader_get_status(int* active, int* valid, int* nchecked, char* root, size_t root_size, char* game_id,
                               size_t id_size, uint32_t* checked, int max_checked, int* checked_count,
                               uint32_t* last_crc, int* file_found) {
    const LoaderState& s = state();
    if (active) *active = s.active;
    if (valid) *valid = s.valid_count;
    if (nchecked) *nchecked = s.nchecked;
    if (root && root_size) {
        // Clearing first and copying at most root_size - 1 characters keeps the text terminated
        // even when it is cut short; game_id is handled the same way.
        std::memset(root, 0, root_size);
        std::strncpy(root, s.cache_root, root_size - 1);
    }
    if (game_id && id_size) {
        std::memset(game_id, 0, id_size);
        std::strncpy(game_id, s.game_id, id_size - 1);
    }
    int n = 0;
    for (; checked && n < s.nchecked && n < max_checked; ++n) checked[n] = s.checked[n];
    if (checked_count) *checked_count = n;
    if (last_crc) *last_crc = s.last_crc;
    if (file_found) *file_found = s.last_file_found;
}

void overlay_loader_get_counters(int* ndlls, int* invalidations, uint32_t* no_manifest, uint64_t* native,
                                 uint64_t* declines, uint64_t* stale, uint32_t* write_pc, uint32_t* write_addr,
                                 uint32_t* write_size, int* ndlls_again, int* revalidations) {
    const LoaderState& s = state();
    if (ndlls) *ndlls = s.ndlls;
    if (invalidations) *invalidations = s.invalidations;
    if (no_manifest) *no_manifest = s.no_manifest;
    if (native) *native = s.disp_native;
    if (declines) *declines = s.disp_interp;
    if (stale) *stale = s.stale_blocked;
    if (write_pc) *write_pc = s.last_write_pc;
    if (write_addr) *write_addr = s.last_write_addr;
    if (write_size) *write_size = s.last_write_size;
    if (ndlls_again) *ndlls_again = s.ndlls;
    if (revalidations) *revalidations = s.revalidations;
}

void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us) {
    const LoaderState& s = state();
    if (total_us) *total_us = s.load_total_us;
    if (max_us) *max_us = s.load_max_us;
    if (last_us) *last_us = s.load_last_us;
}

// Counts valid candidates only, unlike the registered value of the eight-argument
// overlay_loader_get_reload_debug, which is the size of the whole candidate table.
int overlay_loader_registered_count(void) { return state().valid_count; }

void overlay_loader_get_reload_debug(int* rehashes, int* rehash_miss, int* selfmod, int* cand_n) {
    const LoaderState& s = state();
    if (rehashes) *rehashes = s.rehashes;
    if (rehash_miss) *rehash_miss = s.rehash_miss;
    if (selfmod) *selfmod = s.selfmod;
    if (cand_n) *cand_n = s.cand_n;
}
uint64_t overlay_loader_gen_fastpath(void) { return state().gen_fastpath; }
int overlay_loader_range_link_count(void) { return state().range_link_n; }
int overlay_loader_range_index_overflow(void) { return state().range_index_overflow; }
int overlay_loader_lazy_manifest_count(void) { return state().lazy_man_n; }
int overlay_loader_lazy_manifest_overflow(void) { return state().lazy_man_overflow; }
uint64_t overlay_loader_candidate_overflow(void) { return state().cand_overflow; }
uint64_t overlay_loader_pair_aliases(void) { return state().pair_aliases; }

// The address is ignored: the result is the last CRC the loader recorded, whatever range it
// belongs to, and the flag is set to 0.
uint32_t psx_overlay_resident_crc_at(uint32_t, int* out_flag) {
    if (out_flag) *out_flag = 0;
    return state().last_crc;
}

// ---- dumps ----

void JsonOut::add(const char* fmt, ...) {
    if (size <= 0 || len >= size - 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, size_t(size - len), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had. With size 100, len 90 and 20
    // characters to add, the sum of 110 does not fit and len becomes 99.
    if (n > 0) len = len + n < size ? len + n : size - 1;
}


int overlay_loader_dump_native_ring(char* buf, int size) {
    const LoaderState& s = state();
    JsonOut o{buf, size};
    o.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[", s.native_exec,
          static_cast<unsigned long long>(s.native_calls_total), static_cast<unsigned long long>(s.would_run_native),
          s.native_inprogress);
    bool first = true;
    for (uint32_t i = 0; i < 16384 && o.len < size - 140; ++i) {
        // nring_pos is the next slot to write, so the newest entry lies one before it. The
        // unsigned subtraction may wrap and the mask brings it back: position 0 leads to slot
        // 16383.
        const PsxOverlayRingEntry& e = s.nring[(s.nring_pos - 1 - i) & 0x3FFFu];
        // native_call raises the sequence number before storing it, so 0 marks a slot not yet
        // used, and the slots before it are unused as well.
        if (e.seq == 0) break;
        o.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}", first ? "" : ",",
              e.addr, e.crc, e.frame, static_cast<unsigned long long>(e.seq), e.returned);
        first = false;
    }
    o.add("]}");
    return o.len;
}

int overlay_loader_dump_candidates(char* buf, int size) {
    const LoaderState& s = state();
    JsonOut o{buf, size};
    o.add("[");
    for (int i = 0; i < s.cand_n && o.len < size - 160; ++i) {
        const PsxOverlayCandidate& c = s.cand[i];
        // val_gen is the page generation at the last check and gen the current one. When they
        // differ, the next check has to hash the bytes again, whatever match says here.
        const uint32_t live = ranges_crc(c.range_start, c.range_len, c.nranges);
        o.add("%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
              "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
              i ? "," : "", c.entry, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0, c.pagegen,
              ranges_pagegen(c.range_start, c.range_len, c.nranges), c.owner, c.shadow_passes);
    }
    o.add("]");
    return o.len;
}

}  // namespace kv::ovl

namespace kv::ovl {

int overlay_loader_dump_candidates_at(uint32_t addr, char* buf, int size) {
    const LoaderState& s = state();
    const uint32_t a = addr & 0x1FFFFFFFu;
    JsonOut o{buf, size};
    o.add("[");
    bool first = true;
    // Walks the whole table rather than an entry chain, so dead and stale candidates are listed
    // too. index is the number the probe reports as its candidate.
    for (int i = 0; i < s.cand_n && o.len < size - 180; ++i) {
        const PsxOverlayCandidate& c = s.cand[i];
        if (c.entry != a) continue;
        const uint32_t live = ranges_crc(c.range_start, c.range_len, c.nranges);
        o.add("%s{\"index\":%d,\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\","
              "\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u,\"device_touch\":%d}",
              first ? "" : ",", i, c.entry, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0, c.pagegen,
              ranges_pagegen(c.range_start, c.range_len, c.nranges), c.owner, c.shadow_passes, c.interp_only);
        first = false;
    }
    o.add("]");
    return o.len;
}

int overlay_loader_dump_lazy_at(uint32_t addr, char* buf, int size) {
    const LoaderState& s = state();
    const uint32_t a = addr & 0x1FFFFFFFu;
    JsonOut o{buf, size};
    o.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", overlay_region_of(a));
    bool first = true;
    // The hash must agree with has_manifest_entry in dispatch.cpp, which walks the same chains.
    // Different entries can share a bucket, hence the comparison inside the loop.
    const uint32_t h = ((a | 0x80000000u) * 0x79B1u) & 0xFFFFu;
    for (int li = s.lazy_entry_head[h]; li >= 0 && o.len < size - 320; li = s.lazy_man[li].next_addr) {
        const PsxOverlayLazyFunc& l = s.lazy_man[li];
        if ((l.mf.entry & 0x1FFFFFFFu) != a) continue;
        const PsxOverlayCacheEntry& e = s.cache_idx[l.cache_index];
        uint32_t starts[PSX_OVERLAY_MAX_RANGES];
        int contains = 0;
        for (int k = 0; k < l.mf.range_count; ++k) {
            starts[k] = l.mf.range_start[k] & 0x1FFFFFFFu;
            // The first test keeps the unsigned difference from wrapping. For a range at 0x10000
            // of length 0x100, 0x100FC is inside and 0x10100 is not.
            contains |= a >= starts[k] && a - starts[k] < l.mf.range_len[k];
        }
        const uint32_t live = ranges_crc(starts, l.mf.range_len, l.mf.range_count);
        const char* name = std::strrchr(e.path, '/');
        o.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,\"indexed\":%d,\"loaded\":%d,"
              "\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
              first ? "" : ",", li, l.cache_index, e.region, name ? name + 1 : e.path, e.nfuncs, e.nindexed,
              path_loaded(e.path) ? 1 : 0, l.mf.crc, live, live == l.mf.crc ? 1 : 0, contains);
        first = false;
    }
    o.add("]}");
    return o.len;
}

void overlay_loader_get_reload_debug(int* valid, int* selfmod, int* registered, int* ndlls, uint32_t* last_crc,
                                     int* rehashes, int* rehash_miss, uint32_t* last_crc_again) {
    const LoaderState& s = state();
    if (valid) *valid = s.valid_count;
    if (selfmod) *selfmod = s.selfmod;
    if (registered) *registered = s.cand_n;
    if (ndlls) *ndlls = s.ndlls;
    if (last_crc) *last_crc = s.last_crc;
    if (rehashes) *rehashes = s.rehashes;
    if (rehash_miss) *rehash_miss = s.rehash_miss;
    if (last_crc_again) *last_crc_again = s.last_crc;
}

// Reports the busiest entry since the previous call. Only a larger count replaces the best, so a
// tie goes to the lower slot; with counting off, address and count are both 0.
uint64_t overlay_loader_take_hot_native(uint32_t* addr, uint64_t* calls) {
    LoaderState& s = state();
    uint32_t best_addr = 0;
    uint64_t best = 0;
    if (s.hot_on) {
        for (auto& h : s.native_hot) {
            if (h.calls > best) {
                best = h.calls;
                best_addr = h.addr;
            }
            // Each slot is reset, not just the winner's. The address stays, so the next call of
            // the same entry counts as 1.
            h.calls = 0;
        }
    }
    if (addr) *addr = best_addr;
    if (calls) *calls = best;
    return best;
}

}  // namespace kv::ovl
