// Compiled overlay modules: the callback table, loading one module against its manifest,
// registering its functions as native candidates, the back-end choice and the loader's start.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/crc32.h"
#include "config/switches.h"
#include "overlays/loader/loader_internal.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/data_shards.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/stalls.h"
#include "runtime/core/threads.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/gpu/pgxp.h"

// The module reads CPUState through its own copy of the layout.
static_assert(sizeof(void*) == 8, "overlay modules are built for 64-bit hosts");
static_assert(offsetof(CPUState, pc) == 128 && offsetof(CPUState, hi) == 132 && offsetof(CPUState, lo) == 136,
              "CPUState layout is part of the overlay module ABI");
// The last field checked ends at 628 + 4 = 632, the size of the struct, so a field added at the
// end fails the build just as one inserted in the middle does.
static_assert(offsetof(CPUState, read_word) == 528 && offsetof(CPUState, load_latency) == 628 && sizeof(CPUState) == 632,
              "CPUState layout is part of the overlay module ABI");

namespace kv::ovl {

// Null until state() is first called. overlay_loader_reset clears the block but does not free it,
// so the address stays the same once taken.
LoaderState* g_state = nullptr;

// Expects memory that is already zero and sets the fields whose starting value is not zero. Both
// state() and overlay_loader_reset run it after zeroing.
static void init_defaults(LoaderState& s) {
    s.watched_code_gen = 1;
    s.loader_gen = 1;
    s.native_exec = 1;
    s.irq_last_check_cycle = ~0ull;
    s.unit_defer = -1;
    s.fp_enabled = -1;
    s.probe_cand = -2;
    s.shadow_cand = -1;
    // Index 0 is a real link, so an empty list has to be marked with -1; heads left at zero would
    // all point at the first link.
    for (int i = 0; i < kPages; ++i) s.range_page_head[i] = s.range_page_tail[i] = s.lazy_page_head[i] = -1;
    for (int i = 0; i < kIdxSlots; ++i) s.lazy_entry_head[i] = -1;
    for (int i = 0; i < kCacheIdxCap; ++i) s.lazy_bundle_head[i] = -1;
    for (auto& r : s.range_pc_cache) r.cand = -1;
}

LoaderState& state() {
    if (!g_state) {
        // Tens of megabytes of fixed tables: taken once, zero pages until used.
        g_state = static_cast<LoaderState*>(std::calloc(1, sizeof(LoaderState)));
        // state() returns a reference and its callers have no way to see a failure, so running out
        // of memory ends the process here.
        if (!g_state) {
            std::fprintf(stderr, "overlay loader: cannot allocate its tables (%zu bytes)\n", sizeof(LoaderState));
            std::abort();
        }
        init_defaults(*g_state);
    }
    return *g_state;
}

// Prints nothing: the text replaces the previous message in last_msg and is cut to the buffer
// size. Read it through overlay_loader_last_msg before the next call overwrites it.
void loader_log(const char* fmt, ...) {
    LoaderState& s = state();
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s.last_msg, sizeof s.last_msg, fmt, ap);
    va_end(ap);
}

const char* overlay_loader_last_msg(void) { return state().last_msg; }

// Looks at g_state directly instead of calling state(), so asking whether the loader runs does not
// allocate the tables.
int overlay_loader_started(void) { return g_state && g_state->active; }

// Treats both slash styles as one and ignores ASCII case, so "Cache\GCC\a.dll" equals
// "cache/gcc/A.DLL". Nothing else is normalised: "a//b" and "a/b" stay different.
bool path_equal(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x == '\\') x = '/';
        if (y == '\\') y = '/';
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
        // x equals y at this point, so a zero means both strings ended together.
        if (x == 0) return true;
    }
}

bool path_loaded(const char* path) {
    const LoaderState& s = state();
    for (int i = 0; i < s.nloaded_paths; ++i)
        if (path_equal(s.loaded_paths[i], path)) return true;
    return false;
}

int cache_index_of(const char* path) {
    const LoaderState& s = state();
    for (int i = 0; i < s.cache_idx_count; ++i)
        if (path_equal(s.cache_idx[i].path, path)) return i;
    return -1;
}

// ---- validation over RAM ----

uint32_t ranges_crc(const uint32_t* starts, const uint32_t* lengths, int count) {
    const uint8_t* ram = memory_get_ram_ptr();
    // The ranges feed one running CRC in the order given, with the inversion at the end. The same
    // ranges in another order give another value, so the order must stay that of the manifest.
    uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & 0x1FFFFFFFu;
        // A range outside RAM is left out of the sum and not reported. Comparing against kRamSize
        // - s avoids the 32-bit wrap that s + length could have.
        if (s >= kRamSize || lengths[i] > kRamSize - s) continue;
        c = crc32_update(c, ram + s, lengths[i]);
    }
    return ~c;
}

// The sum wraps at 32 bits. cand_register stores it with the candidate as a snapshot for the same
// ranges.
uint32_t ranges_pagegen(const uint32_t* starts, const uint32_t* lengths, int count) {
    uint32_t sum = 0;
    for (int i = 0; i < count; ++i) sum += overlay_watch_pagegen_sum(starts[i] & 0x1FFFFFFFu, lengths[i]);
    return sum;
}

// True for MIPS jumps and branches, the instructions that have a delay slot: jr and jalr under
// opcode 0, opcodes 1 to 7, the branch-likely group 0x14 to 0x17, and coprocessor branches, where
// the rs field is 8. For example 0x03E00008 (jr ra) has opcode 0 and function 8, so it counts.
static bool is_control_word(uint32_t w) {
    const uint32_t op = w >> 26;
    if (op == 0) {
        const uint32_t fn = w & 0x3F;
        return fn == 8 || fn == 9;
    }
    if (op >= 1 && op <= 7) return true;
    if (op >= 0x14 && op <= 0x17) return true;
    return op >= 0x10 && op <= 0x13 && ((w >> 21) & 0x1F) == 8;
}

// Returns 1 when each jump or branch in the ranges has its delay slot inside one of the ranges
// too, which puts the slot under the same CRC. With a range 0x10000 to 0x1000F and a jr in its
// last word at 0x1000C, the slot at 0x10010 must belong to another range, or the answer is 0.
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count) {
    if (count < 1 || count > int(PSX_OVERLAY_MAX_RANGES)) return 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & 0x1FFFFFFFu, n = lengths[i];
        // Stricter than ranges_crc, which skips a range outside RAM: here one bad range fails the
        // whole set. The word loop below relies on this for its aligned reads and for s + length
        // not wrapping.
        if ((s & 3u) || n < 4 || (n & 3u) || s >= kRamSize || n > kRamSize - s) return 0;
    }
    const uint8_t* ram = memory_get_ram_ptr();
    auto covered = [&](uint32_t a) {
        for (int i = 0; i < count; ++i) {
            const uint32_t s = starts[i] & 0x1FFFFFFFu;
            if (a >= s && a - s < lengths[i]) return true;
        }
        return false;
    };
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & 0x1FFFFFFFu;
        for (uint32_t a = s; a < s + lengths[i]; a += 4) {
            uint32_t w;
            std::memcpy(&w, ram + a, 4);
            const uint32_t op = w >> 26;
            // Branch-likely and coprocessor branches fail the check wherever they stand, even with
            // a covered slot.
            if ((op >= 0x14 && op <= 0x17) || (op >= 0x10 && op <= 0x13 && ((w >> 21) & 0x1F) == 8)) return 0;
            // Bits 17 to 19 lie in the rt field of opcode 1. Requiring them to be zero leaves rt
            // values 0, 1, 16 and 17, which are bltz, bgez, bltzal and bgezal.
            if (op == 1 && ((w >> 17) & 7u) != 0) return 0;
            if (!is_control_word(w)) continue;
            const uint32_t slot = a + 4;
            // The slot may lie in a different range from its branch, so the search covers the
            // whole set. The RAM limit is tested first because a branch in the last word of RAM
            // has its slot just past the end.
            if (slot > kRamSize - 4 || !covered(slot)) return 0;
            uint32_t d;
            std::memcpy(&d, ram + slot, 4);
            // A jump or branch sitting in a delay slot is refused as well.
            if (is_control_word(d)) return 0;
        }
    }
    return 1;
}

// Accepts a manifest function when its ranges are word-aligned, not empty, inside RAM and
// disjoint, and one of them holds the entry.
bool ranges_well_formed(const PsxOverlayManifestFunc& mf) {
    if (!mf.f_seen || mf.range_count < 1 || mf.range_count > int(PSX_OVERLAY_MAX_RANGES)) return false;
    const uint32_t e = mf.entry;
    // Bit 31 must be set and bits 21 to 30 clear, which limits addresses to 0x80000000 to
    // 0x801FFFFF. So 0x80010000 passes, while 0xA0010000 and the bare 0x00010000 fail.
    if ((e & 0x80000000u) == 0 || (e & 0x7FE00000u) != 0 || (e & 3u)) return false;
    bool inside = false;
    for (int i = 0; i < mf.range_count; ++i) {
        const uint32_t raw = mf.range_start[i], n = mf.range_len[i];
        if ((raw & 0x80000000u) == 0 || (raw & 0x7FE00000u) != 0 || (raw & 3u) || (n & 3u) || n < 4) return false;
        const uint32_t s = raw & 0x1FFFFFFFu;
        if (n > kRamSize - s) return false;
        for (int j = 0; j < i; ++j) {
            const uint32_t s2 = mf.range_start[j] & 0x1FFFFFFFu, n2 = mf.range_len[j];
            // Both ranges are half-open, so neighbours that merely touch are allowed: one ending
            // at 0x10010 and another starting there do not overlap.
            if (s < s2 + n2 && s2 < s + n) return false;
        }
        if ((e & 0x1FFFFFFFu) >= s && (e & 0x1FFFFFFFu) - s < n) inside = true;
    }
    return inside;
}

// One bit per aligned word, 32 words or 128 bytes to each array element. For 0x80010084 the masked
// address is 0x10084, which gives element 0x201 and bit 1. Unaligned addresses and those outside
// RAM are ignored.
void set_exact_bit(uint32_t addr) {
    const uint32_t a = addr & 0x1FFFFFFFu;
    if (a < kRamSize && (a & 3u) == 0) state().exact_entry_bitmap[a >> 7] |= 1u << ((a >> 2) & 31);
}

void advance_loader_gen(void) {
    LoaderState& s = state();
    // When the counter wraps, old entries in the miss table could look current again, so the table
    // is cleared and counting restarts at 1. Zero is skipped, which keeps cleared entries distinct
    // from a live generation.
    if (++s.loader_gen == 0) {
        std::memset(s.miss, 0, sizeof s.miss);
        s.loader_gen = 1;
    }
}

// ---- candidates ----

int cand_register(uint32_t addr, PsxTranslatedFn fn, const PsxOverlayManifestFunc* mf, int owner, uint8_t flavor) {
    // Returns 1 when the function got a candidate slot, even if RAM does not hold its code at the
    // moment, and 0 when the table is full or the ranges are malformed. Only the full table is
    // counted in cand_overflow.
    LoaderState& s = state();
    if (s.cand_n >= kCandCap) {
        ++s.cand_overflow;
        return 0;
    }
    if (!mf || !ranges_well_formed(*mf)) return 0;
    // The position in the table is the candidate's identity: the entry chains and page links store
    // this index, so entries must not be moved.
    const int ci = s.cand_n++;
    PsxOverlayCandidate& c = s.cand[ci];
    c = PsxOverlayCandidate{};
    c.entry = addr & 0x1FFFFFFFu;
    c.fn = fn;
    c.owner = owner;
    c.flavor = flavor;
    c.state = kValid;
    c.nranges = mf->range_count;
    c.crc = mf->crc;
    c.next = -1;
    for (int i = 0; i < c.nranges; ++i) {
        c.range_start[i] = mf->range_start[i] & 0x1FFFFFFFu;
        c.range_len[i] = mf->range_len[i];
        // The ranges are put under watch before the page sum and the CRC are taken below, so the
        // snapshot describes pages that are already watched.
        overlay_watch_set_range(c.range_start[i], c.range_len[i]);
    }
    c.pagegen = ranges_pagegen(c.range_start, c.range_len, c.nranges);
    s.last_crc = ranges_crc(c.range_start, c.range_len, c.nranges);
    // A CRC mismatch is not an error: the module may belong to code that is not in RAM now. The
    // candidate is still indexed, but starts as stale and stays out of valid_count.
    if (s.last_crc != c.crc || !ranges_delay_slots_hashed(c.range_start, c.range_len, c.nranges)) c.state = kStale;

    // Entry index: the chain is ordered by flavor, newest first among equals.
    uint32_t slot = (c.entry * 0x79B1u) & 0xFFFFu;
    // Linear probing, with address 0 marking a free slot. Entry 0x10004 hashes to 0xE6C4; 0x20004
    // hashes there too, because only the low 16 bits count, and moves on to 0xE6C5. Candidates
    // with the same entry share one slot and are chained from its head.
    for (int n = 0; n < kIdxSlots; ++n, slot = (slot + 1) & 0xFFFFu)
        if (s.idx[slot].addr == c.entry || s.idx[slot].addr == 0) break;
    IdxSlot& is = s.idx[slot];
    if (is.addr == 0) {
        is.addr = c.entry;
        is.head = ci;
    } else if (s.cand[is.head].flavor > flavor) {
        // Walks past the candidates with a higher flavor value and inserts before the first equal
        // or lower one. Adding flavor 1 to a chain of 2, 2, 1 gives 2, 2, new 1, old 1.
        int prev = is.head;
        while (s.cand[prev].next >= 0 && s.cand[s.cand[prev].next].flavor > flavor) prev = s.cand[prev].next;
        c.next = s.cand[prev].next;
        s.cand[prev].next = ci;
    } else {
        c.next = is.head;
        is.head = ci;
    }
    set_exact_bit(c.entry);

    for (int i = 0; i < c.nranges && !s.range_index_overflow; ++i) {
        const uint32_t st = c.range_start[i];
        if (st >= kRamSize) continue;
        // Uses the last byte, not the end address, so a range ending on a page border does not
        // claim the next page. A start of 0x10FF8 with length 0x10 ends at 0x11007 and is linked
        // on pages 0x10 and 0x11.
        uint32_t last = (st + c.range_len[i] - 1) >> 12;
        if (last > kPages - 1) last = kPages - 1;
        for (uint32_t p = st >> 12; p <= last; ++p) {
            // Links are appended and this candidate is the newest, so if it is already on the page
            // it must be the tail; the rest of the list need not be searched.
            const int tail = s.range_page_tail[p];
            if (tail >= 0 && s.range_links[tail].item == ci) continue;  // linked by an earlier range
            if (s.range_link_n >= kRangeLinkCap) {
                // From here the page lists are incomplete. The flag also ends the loop above, for
                // this candidate and for later ones, until overlay_loader_init or a reset clears
                // it.
                s.range_index_overflow = 1;
                break;
            }
            const int li = s.range_link_n++;
            s.range_links[li] = RangeLink{ci, -1};
            if (tail >= 0) s.range_links[tail].next = li;
            else s.range_page_head[p] = li;
            s.range_page_tail[p] = li;
        }
    }
    // Zero is skipped on wrap, so it cannot stand for a current generation.
    if (++s.range_candidate_generation == 0) s.range_candidate_generation = 1;
    if (c.state == kValid) ++s.valid_count;
    return 1;
}

// ---- duplicate pairs ----

static bool same_funcs(const PsxOverlayLoadedPair& p, const PsxOverlayManifestFunc* funcs, int count) {
    // Compares the raw bytes of the tables, so the same functions listed in another order count as
    // a different set.
    return p.count == count && std::memcmp(p.funcs, funcs, size_t(count) * sizeof *funcs) == 0;
}

// The pair id alone does not decide: flavor, provenance and the complete function table must agree
// as well. Returns the index, or -1.
int loaded_pair_find(int flavor, int provenance, uint64_t pair_id, const PsxOverlayManifestFunc* funcs, int count) {
    const LoaderState& s = state();
    for (int i = 0; i < s.loaded_pair_n; ++i) {
        const PsxOverlayLoadedPair& p = s.loaded_pairs[i];
        if (p.pair_id == pair_id && p.flavor == flavor && p.provenance == provenance && same_funcs(p, funcs, count))
            return i;
    }
    return -1;
}

// Remembers a fully registered set so that a later copy can be recognised. Returns the index of
// the existing record if there is one, and -1 when provenance is -1, the table is full, the count
// is not positive or memory runs out.
int loaded_pair_commit(int flavor, int provenance, uint64_t pair_id, const PsxOverlayManifestFunc* funcs, int count) {
    LoaderState& s = state();
    if (provenance == -1 || s.loaded_pair_n >= kMaxLoadedDlls || count <= 0) return -1;
    const int found = loaded_pair_find(flavor, provenance, pair_id, funcs, count);
    if (found >= 0) return found;
    // The record needs its own copy because load_one_dll frees its manifest when it finishes.
    // overlay_loader_reset frees this one.
    auto* copy = static_cast<PsxOverlayManifestFunc*>(std::malloc(size_t(count) * sizeof *funcs));
    if (!copy) return -1;
    std::memcpy(copy, funcs, size_t(count) * sizeof *funcs);
    s.loaded_pairs[s.loaded_pair_n] = PsxOverlayLoadedPair{pair_id, copy, count, flavor, provenance};
    return s.loaded_pair_n++;
}

// Returns 1 and marks the cache entry suppressed when its functions do not all fit. With 10 slots
// free, a need of 10 returns 0 and a need of 12 suppresses the module; it is not loaded in part.
int cache_entry_suppress_for_shortfall(int cache_index, int needed) {
    LoaderState& s = state();
    if (cache_index < 0 || cache_index >= s.cache_idx_count) return 0;
    PsxOverlayCacheEntry& e = s.cache_idx[cache_index];
    const int free_slots = kCandCap - s.cand_n;
    if (needed <= free_slots) return 0;
    // The first time the table is found completely full, warm work is cancelled for the whole
    // cache index, since no other module could get a slot either. Otherwise just this entry is
    // cancelled.
    if (free_slots == 0 && !s.warm_dropped) {
        s.warm_dropped = 1;
        for (int i = 0; i < s.cache_idx_count; ++i) warm_cancel(i);
    } else {
        warm_cancel(cache_index);
    }
    e.suppressed = 1;
    s.cand_overflow += uint64_t(needed);
    loader_log("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
               "coverage is falling back to the interpreter",
               kCandCap, e.path, needed, free_slots);
    return 1;
}


// ---- one module ----

namespace {

// Carries the state of one load through the void pointer of the export callback; registered is its
// result.
struct ExportWalk {
    LoaderState* s;
    void* lib;
    const PsxOverlayManifestFunc* funcs;
    int count;
    int owner;
    uint8_t flavor;
    int registered;
};

void on_export(void* user, const char* name) {
    auto& w = *static_cast<ExportWalk*>(user);
    // Exports of other shapes, such as overlay_init, are passed over silently. The length 13 is
    // the prefix "func_" plus eight hex digits.
    if (std::strncmp(name, "func_", 5) != 0 || std::strlen(name) != 13) return;
    uint32_t v = 0;
    if (!parse_hex8(name + 5, &v) || v == 0) return;
    const PsxOverlayManifestFunc* match = nullptr;
    // The address is brought to the 0x80000000 form used by manifest entries, so func_00012340 and
    // func_80012340 both look for 0x80012340.
    for (int i = 0; i < w.count; ++i)
        if (w.funcs[i].entry == ((v & 0x1FFFFFFFu) | 0x80000000u)) {
            match = &w.funcs[i];
            break;
        }
    if (!match || match->range_count < 1) {
        // Counts over the whole session, not per module, so the figure logged by load_one_dll is
        // cumulative.
        ++w.s->no_manifest;
        return;
    }
    auto fn = reinterpret_cast<PsxTranslatedFn>(platform_library_symbol(w.lib, name));
    if (fn && cand_register(v & 0x1FFFFFFFu, fn, match, w.owner, w.flavor)) ++w.registered;
}

// Looks for a whole path component, ignoring case: "cache/GCC/a.dll" counts as gcc, while
// "gcc-old/a.dll" and "gcc.dll" do not. If both names occur, gcc wins.
uint8_t flavor_of_path(const char* path) {
    bool gcc = false, tcc = false;
    const char* p = path;
    while (*p) {
        const char* e = p;
        while (*e && *e != '/' && *e != '\\') ++e;
        const size_t n = size_t(e - p);
        if (n == 3 && strncasecmp(p, "gcc", 3) == 0) gcc = true;
        if (n == 3 && strncasecmp(p, "tcc", 3) == 0) tcc = true;
        p = *e ? e + 1 : e;
    }
    return gcc ? kFlavorGcc : tcc ? kFlavorTcc : kFlavorNone;
}

// The library must stay open because the candidates hold function pointers into it.
// overlay_loader_reset closes the kept handles.
void hold_handle(LoaderState& s, void* lib) {
    if (s.nhandles < kMaxLoadedDlls) s.handles[s.nhandles++] = lib;
}

}  // namespace

// Returns the number of candidates registered, 0 when the module is refused, or -1 when it
// duplicates a loaded set. Takes over module, which may be null; the library is then opened here,
// after the manifest and the room for it have been checked.
int load_one_dll(const char* path, void* module) {
    LoaderState& s = state();
    if (s.nloaded_paths >= kMaxLoadedDlls) {
        loader_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
                   kMaxLoadedDlls, path);
        platform_library_close(module);
        return 0;
    }
    uint8_t flavor = flavor_of_path(path);
    const int ci = cache_index_of(path);
    // The flavor recorded in the cache index takes precedence over the one read from the path.
    if (ci >= 0) flavor = s.cache_idx[ci].flavor;

    const uint64_t t0 = platform_mono_us();
    std::string manifest_path(path);
    // "x/a.dll" becomes "x/a.ranges", while a name with another ending keeps it, as in
    // "x/a.so.ranges".
    if (manifest_path.size() >= 4 && manifest_path.compare(manifest_path.size() - 4, 4, ".dll") == 0)
        manifest_path.resize(manifest_path.size() - 4);
    manifest_path += ".ranges";
    int count = 0, has_pair = 0, provenance = 0;
    uint64_t pair = 0;
    PsxOverlayManifestFunc* funcs = parse_manifest(manifest_path.c_str(), &count, &pair, &has_pair, &provenance);
    if (!funcs || count <= 0) {
        std::free(funcs);
        loader_log("no/empty manifest %s \xe2\x80\x94 DLL left to interpreter", manifest_path.c_str());
        platform_library_close(module);
        return 0;
    }
    // Being a known pair is only noted here. The module still has to pass the checks below before
    // it is accepted as a duplicate.
    const bool pair_loaded = has_pair && loaded_pair_find(flavor, provenance, pair, funcs, count) >= 0;

    int result = 0;
    void* lib = module;
    const uint64_t overflow_before = s.cand_overflow;
    // The exits below go through this: it frees the manifest, so funcs must not be used
    // afterwards, and records the time. A nonzero result, including -1, also stores the path and
    // starts a new generation; a refused path is not stored.
    auto finish = [&](int r) {
        std::free(funcs);
        const uint64_t dt = platform_mono_us() - t0;
        s.load_last_us = dt;
        s.load_total_us += dt;
        if (dt > s.load_max_us) s.load_max_us = dt;
        if (r != 0) {
            advance_loader_gen();
            std::snprintf(s.loaded_paths[s.nloaded_paths++], kPathMax, "%s", path);
        }
        return r;
    };

    // Tests the room before the library is opened. Modules outside the cache index have no entry
    // to suppress and are tested later; a duplicate needs no slots.
    if (ci >= 0 && !pair_loaded) {
        int need = count;
        if (s.cand_n >= kCandCap) {
            const PsxOverlayCacheEntry& e = s.cache_idx[ci];
            if (e.suppressed) {
                platform_library_close(module);
                return finish(0);
            }
            // With the table full, the need comes from the counts in the index and is at least 1,
            // so it exceeds the zero free slots and the entry gets suppressed.
            need = e.nindexed > 0 ? e.nindexed : (e.nfuncs > 0 ? e.nfuncs : 1);
        }
        if (s.cache_idx[ci].suppressed || cache_entry_suppress_for_shortfall(ci, need)) {
            platform_library_close(module);
            return finish(0);
        }
    }

    // The number is taken now, but ndlls grows only at the end of a successful load. A refused
    // module leaves it to the next one, which is why its flush pointer is cleared on the way out.
    const int owner = s.ndlls;
    if (!lib) {
        std::string err;
        lib = platform_library_open(path, &err);
        if (!lib) {
            loader_log("LoadLibrary(%s) failed: %s", path, err.c_str());
            return finish(0);
        }
    }
    auto refuse = [&]() {
        platform_library_close(lib);
        return finish(0);
    };

    // Asked before other exports are called, since their signatures depend on the ABI version. A
    // missing export is logged as 0.
    auto abi = reinterpret_cast<int (*)(void)>(platform_library_symbol(lib, "overlay_abi"));
    const int abi_value = abi ? abi() : 0;
    if (!abi || abi_value != int(PSX_OVERLAY_ABI)) {
        loader_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X \xe2\x80\x94 rejecting without pathname deletion", path,
                   unsigned(abi_value), unsigned(PSX_OVERLAY_ABI));
        return refuse();
    }
    auto pair_fn = reinterpret_cast<uint64_t (*)(void)>(platform_library_symbol(lib, "overlay_pair_id"));
    // Module and manifest are separate files and may come from different builds. Either both carry
    // a pair id and the ids agree, or neither has one.
    if ((pair_fn != nullptr) != (has_pair != 0) || (pair_fn && pair_fn() != pair)) {
        loader_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)", path);
        return refuse();
    }
    auto init = reinterpret_cast<void (*)(const PsxOverlayCallbacks*)>(platform_library_symbol(lib, "overlay_init"));
    if (!init) {
        loader_log("no overlay_init in %s", path);
        return refuse();
    }
    // on_export sees just what the module exports, so a function listed in the manifest but absent
    // from the module has to be found here, before overlay_init runs and candidates are
    // registered.
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "func_%08X", funcs[i].entry);
        if (!platform_library_symbol(lib, name)) {
            loader_log("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
            return refuse();
        }
    }
    auto flush = reinterpret_cast<void (*)(void)>(platform_library_symbol(lib, "overlay_flush_cycles"));
    if (!flush) {
        loader_log("no ABI-v11 cycle flush export in %s", path);
        return refuse();
    }
    // The candidates from the first copy already serve this code, so the second library is closed
    // without calling its overlay_init. The result -1 still makes finish store the path.
    if (pair_loaded) {
        ++s.pair_aliases;
        loader_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
        platform_library_close(lib);
        return finish(-1);
    }
    if (owner >= kMaxLoadedDlls) {
        loader_log("overlay DLL owner table full for %s", path);
        return refuse();
    }
    // Covers modules that skipped the earlier test. The set is taken whole or not at all.
    if (kCandCap - s.cand_n < count) {
        s.cand_overflow += uint64_t(count);
        loader_log("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native "
                   "coverage is falling back to the interpreter",
                   kCandCap, path, count);
        return refuse();
    }

    // The module receives the address of the table inside the loader state, so fill_callbacks must
    // have run before the first load.
    init(&s.callbacks);
    s.dll_flush[owner] = flush;
    ExportWalk walk{&s, lib, funcs, count, owner, flavor, 0};
    if (!platform_library_exports(lib, on_export, &walk)) {
        s.dll_flush[owner] = nullptr;
        loader_log("no export dir in %s", path);
        return refuse();
    }
    result = walk.registered;
    // Committed only if each manifest function was registered; after a partial load, a later copy
    // would otherwise be treated as a duplicate of an incomplete set.
    if (has_pair && result == count) loaded_pair_commit(flavor, provenance, pair, funcs, count);
    if (s.cand_overflow > overflow_before)
        loader_log("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling "
                   "back to the interpreter. Raise CAND_CAP.",
                   kCandCap, path, result, static_cast<unsigned long long>(s.cand_overflow - overflow_before));
    else
        loader_log("loaded %s -> %d candidates (%u no-manifest)", path, result, s.no_manifest);
    // No candidate points into the library in this case, so it can be closed.
    if (result == 0) {
        s.dll_flush[owner] = nullptr;
        return refuse();
    }
    hold_handle(s, lib);
    ++s.ndlls;
    return finish(result);
}

// ---- bad entries ----

void psx_native_bad_entry(CPUState*, uint32_t owner, uint32_t addr) {
    // Modules reach this through callback slot 16. It records and returns: the owner and address
    // are those of the latest event, the count is the total, and the CPU state is not touched.
    LoaderState& s = state();
    s.native_bad_entry = 1;
    s.bad_entry_owner = owner;
    s.bad_entry_addr = addr;
    ++s.bad_entry_count;
}

void overlay_loader_bad_entry_stats(uint32_t* out_owner, uint32_t* out_addr, uint64_t* out_count) {
    const LoaderState& s = state();
    if (out_owner) *out_owner = s.bad_entry_owner;
    if (out_addr) *out_addr = s.bad_entry_addr;
    if (out_count) *out_count = s.bad_entry_count;
}

// ---- back-end ----

const char* overlay_backend_name(int code) {
    switch (code) {
    case 1: return "gcc";
    case 3: return "tcc";
    case 4: return "auto-no-gcc";
    default: return "auto";
    }
}

// Settles on 1 (gcc) or 3 (tcc). The environment switch beats the wanted name, and text it does
// not recognise is ignored. With wanted "tcc", the switch at "auto" and gcc available, the result
// is 1. An explicit "gcc" is kept even when gcc is not available.
int overlay_backend_resolve(const char* wanted, int gcc_available) {
    int code = 0;
    if (wanted) {
        if (std::strcmp(wanted, "gcc") == 0) code = 1;
        else if (std::strcmp(wanted, "tcc") == 0) code = 3;
        else if (std::strcmp(wanted, "auto-no-gcc") == 0) code = 4;
    }
    int result = -1;
    const char* env = kv::switch_text(kv::Switch::OverlayBackend);
    if (env && *env) {
        if (std::strcmp(env, "gcc") == 0) result = 1;
        else if (std::strcmp(env, "tcc") == 0 || std::strcmp(env, "auto-no-gcc") == 0) result = 3;
        else if (std::strcmp(env, "auto") == 0) result = gcc_available ? 1 : 3;
    }
    if (result < 0) {
        if (code == 4) result = 3;
        else if (code == 1 || code == 3) result = code;
        else result = gcc_available ? 1 : 3;
    }
    state().backend = result;
    return result;
}

// Reads 0 until overlay_backend_resolve has run, and again after a reset.
int overlay_backend_active(void) { return state().backend; }

const char* overlay_loader_arch_abi(void) { return psx_overlay_arch_tag(); }

// Builds on the root, game id and configuration hash stored by overlay_loader_init, so it is
// meaningful only after that call.
int overlay_cache_dir(char* out, size_t size, const char* backend) {
    const LoaderState& s = state();
    return psx_overlay_cache_subdir(out, size, s.cache_root, s.game_id, backend, s.config_hash);
}

// ---- start ----

static void fill_callbacks(PsxOverlayCallbacks& cb) {
    auto p = [](auto fn) { return reinterpret_cast<void*>(fn); };
    // Modules find callbacks by position, so a slot's number and type are part of the ABI.
    // Reordering them would make a compiled module call the wrong function.
    void** t = cb.slot;
    t[0] = p(&overlay_dispatch_call_probed);
    t[1] = p(&overlay_ci_wrapper);
    t[2] = p(&overlay_ci_at_wrapper);
    t[3] = p(static_cast<void (*)(uint32_t)>(&psx_advance_cycles));
    // The cast names the exact signature for the slot; the generic lambda could not choose between
    // overloads.
    t[4] = p(&gte_execute);
    t[5] = p(&psx_syscall);
    t[6] = p(&psx_unknown_dispatch);
    t[7] = nullptr;
    // Kept empty so that the slots after it keep their numbers.
    t[8] = p(&psx_restore_state_escape);
    t[9] = &g_psx_call_bail;
    // Slots 9 to 11 hold addresses of runtime variables, not functions, so modules work on the
    // live values.
    t[10] = &g_psx_bail_first;
    t[11] = &g_psx_bail_resolved;
    t[12] = p(&psx_ws_backdrop_x);
    t[13] = p(&psx_ws_x_margin);
    t[14] = p(&psx_ws_sprite_tag);
    t[15] = p(&psx_ws_backdrop_value);
    t[16] = p(&psx_native_bad_entry);
    t[17] = p(&psx_cyc_load_word_slow);
    t[18] = p(&psx_cyc_load_half_slow);
    t[19] = p(&psx_cyc_load_byte);
    t[20] = p(&psx_cyc_lwc2_read);
    t[21] = p(&psx_icache_fetch_fn);
    t[22] = p(&psx_muldiv_set);
    t[23] = p(&psx_muldiv_stall);
    t[24] = p(&psx_mult_latency_s);
    t[25] = p(&psx_mult_latency_u);
    t[26] = p(&psx_gte_stall);
    t[27] = p(&psx_gte_read);
    t[28] = p(&psx_slice_block_impl);
    t[29] = p(&gte_read_data);
    t[30] = p(&gte_read_ctrl);
    t[31] = p(&gte_write_data);
    t[32] = p(&gte_write_ctrl);
    t[33] = p(&psx_rfe_mark_escape);
    t[34] = p(&psx_ws_player_x_bound);
    t[35] = p(&gte_precision_store_word);
    t[36] = p(&psx_ws_depth_bound);
    t[37] = p(&psx_ws_plane_nx);
    t[38] = p(&psx_ws_xclip_bound);
    t[39] = p(&psx_ws_cull_keep_result);
    t[40] = p(&psx_ws_aspect_cone_result);
    t[41] = p(&psx_ws_angle_widen);
    t[42] = p(&psx_game_text_native_ok);
    t[43] = const_cast<void**>(&pgxp_hooks_table[0]);
}

void read_dispatch_switches(void);
void read_shadow_switches(void);

int overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash) {
    LoaderState& s = state();
    // Checked before the state is changed, so a refused call leaves just a log message behind.
    if (!cache_root || !game_id || std::strlen(cache_root) > 511 || std::strlen(game_id) > 63) {
        loader_log("overlay loader: cache root or game id too long");
        return 0;
    }
    s.hot_on = kv::switch_on(kv::Switch::RuntimePerfDiag) ? 1 : 0;
    for (int i = 0; i < kPages; ++i) s.range_page_head[i] = s.range_page_tail[i] = -1;
    s.range_link_n = 0;
    s.range_index_overflow = 0;
    for (auto& r : s.range_pc_cache) r = RangeCacheSlot{0, 0, -1};
    std::snprintf(s.cache_root, sizeof s.cache_root, "%s", cache_root);
    // The id names folders: "../../x" must not reach outside the cache.
    psx_overlay_plain_game_id(game_id, s.game_id, sizeof s.game_id);
    s.config_hash = config_hash;
    ds_init(cache_root, s.game_id);
    // Must come before the steps that can load modules, because load_one_dll hands this table to
    // overlay_init.
    fill_callbacks(s.callbacks);
    scan_cache_dir();
    load_bios_resident_shards();
    warm_start();
    read_dispatch_switches();
    read_shadow_switches();
    // Set last, so overlay_loader_started reports true only once the start has run through.
    s.active = 1;
    return 1;
}

void overlay_loader_reset_publication(void);

void overlay_loader_reset(void) {
    // Warm work is stopped first, before the libraries are closed and the tables are cleared.
    warm_stop();
    overlay_loader_reset_publication();
    if (!g_state) return;
    LoaderState& s = *g_state;
    // The function pointers in the candidates become invalid here, and the clearing below removes
    // them. The manifest copies must also be freed before that, while their pointers still exist.
    for (int i = 0; i < s.nhandles; ++i) platform_library_close(s.handles[i]);
    for (int i = 0; i < s.loaded_pair_n; ++i) std::free(s.loaded_pairs[i].funcs);
    std::memset(g_state, 0, sizeof *g_state);
    init_defaults(s);
}

}  // namespace kv::ovl
