// The loader's file-level state, shared by its sources (module loading, cache index, dispatch,
// diagnostics). One instance; the emulation thread owns it after overlay_loader_init.
#pragma once

#include <cstdint>

#include "overlays/loader/overlay_loader.h"

namespace kv::ovl {

// Bounds handles, loaded_paths, dll_flush and loaded_pairs alike, so raising it grows four tables.
// loaded_paths alone takes 4096 * 768 bytes, or 3 MiB.
constexpr int kMaxLoadedDlls = 4096;
constexpr int kCandCap = 0x8000;
constexpr int kIdxSlots = 65536;
// Over a kRamSize of 0x200000 bytes, 512 pages come to 4096 bytes each, so the two constants have
// to change together.
constexpr int kPages = 512;
// Leaves eight links per candidate on average: 0x40000 / 0x8000. kLazyLinkCap gives the lazy
// records the same ratio, 0x80000 / 65536.
constexpr int kRangeLinkCap = 0x40000;
constexpr int kCacheIdxCap = 4096;
constexpr int kLazyCap = 65536;
constexpr int kLazyLinkCap = 0x80000;
constexpr int kPathMax = 768;
constexpr uint32_t kRamSize = 0x200000;

enum : uint8_t { kFlavorNone = 0, kFlavorTcc = 1, kFlavorGcc = 2 };
// kValid is 0, so a zeroed candidate also reads as valid. The state of a slot at or past cand_n
// therefore means nothing.
enum : int32_t { kValid = 0, kStale = 1, kDead = 2 };

// range_start[i] and range_len[i] describe one piece of code, and just the first nranges pairs
// count. Links to other candidates are indices, not pointers, since the records live in a fixed
// array.
struct PsxOverlayCandidate {
    uint32_t entry;
    PsxTranslatedFn fn;
    uint32_t range_start[PSX_OVERLAY_MAX_RANGES];
    uint32_t range_len[PSX_OVERLAY_MAX_RANGES];
    int32_t nranges;
    uint32_t crc;
    uint32_t pagegen;
    int32_t state;
    int32_t owner;
    uint8_t flavor;
    int32_t next;
    uint32_t shadow_passes;
    int32_t interp_only;
};

struct PsxOverlayCacheEntry {
    uint32_t region;
    uint32_t crc;
    uint64_t mtime;
    int32_t nfuncs;
    int32_t nindexed;
    uint8_t flavor;
    uint8_t manifest_ok;
    uint8_t failed;
    int32_t resident;
    int32_t suppressed;
    char path[kPathMax];
};

// Holds its manifest record by value, so it does not depend on the array that parse_manifest
// returned. Its state has its own coding and must not be mixed with kValid, kStale and kDead.
struct PsxOverlayLazyFunc {
    int32_t cache_index;
    PsxOverlayManifestFunc mf;
    uint32_t pagegen;
    uint8_t state;  // 0 matched, 1 not, 255 never checked
    int32_t next_addr;
    int32_t next_file;
};

struct PsxOverlayLoadedPair {
    uint64_t pair_id;
    // A pointer, unlike the copy in PsxOverlayLazyFunc: the array of count elements has to outlive
    // this record, and freeing it earlier would leave the pair dangling.
    PsxOverlayManifestFunc* funcs;
    int32_t count;
    int32_t flavor;
    // As the manifest parser reports it: 1 for hosted-v1, 2 for orphan-v1, 0 without a header and
    // -1 for an unknown or repeated one, hence the signed type.
    int32_t provenance;
};

struct IdxSlot {
    uint32_t addr;
    int32_t head;
};

// A link of its own, rather than a next field in the item, lets one item with code on several
// pages sit in several chains. Both fields are indices.
struct RangeLink {
    int32_t item;
    int32_t next;
};

struct MissSlot {
    uint32_t addr;
    int32_t dirty_gen, write_gen, loader_gen;
};

struct RangeCacheSlot {
    uint32_t addr;
    uint32_t gen;
    int32_t cand;
};

struct PsxOverlayShadowRecord {
    uint64_t seq;
    uint32_t addr;
    int32_t kind;
    int32_t index;
    uint64_t cycle_native, cycle_interp;
    uint32_t trace_ops, replay_ops;
    int32_t trace_kind;
    uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
    int32_t reg;
    uint32_t reg_native, reg_interp;
    int32_t hi, lo;
    int64_t ram_off;
    uint32_t ram_native, ram_interp;
};

struct PsxOverlayRingEntry {
    uint32_t addr;
    uint32_t crc;
    uint32_t frame;
    uint64_t seq;
    int32_t returned;
};

// Everything the loader keeps; zeroed by overlay_loader_reset.
struct LoaderState {
    uint8_t active;
    char cache_root[512];
    char game_id[64];
    uint32_t config_hash;
    PsxOverlayCallbacks callbacks;
    char last_msg[256];

    // Modules.
    void* handles[kMaxLoadedDlls];  // every library this loader holds open
    // handles, loaded_paths, dll_flush and loaded_pairs each have their own count, so an index
    // into one table must not be used for another.
    int nhandles;
    char loaded_paths[kMaxLoadedDlls][kPathMax];
    int nloaded_paths;
    void (*dll_flush[kMaxLoadedDlls])(void);
    int ndlls;
    PsxOverlayLoadedPair loaded_pairs[kMaxLoadedDlls];
    int loaded_pair_n;

    // Candidates and their indexes.
    PsxOverlayCandidate cand[kCandCap];
    int cand_n;
    IdxSlot idx[kIdxSlots];
    // One bit for each aligned word of RAM: 0x200000 / 4 / 32 gives 16384 elements, or 64 KiB.
    // Entries carry the 0x80000000 bit, which has to be masked off before indexing.
    uint32_t exact_entry_bitmap[kRamSize / 4 / 32];
    int32_t range_page_head[kPages];
    // A tail beside the head allows appending without walking the chain, which keeps links in the
    // order they were added. The lazy page lists have a head only.
    int32_t range_page_tail[kPages];
    RangeLink range_links[kRangeLinkCap];
    int range_link_n;
    uint8_t range_index_overflow;
    uint32_t range_candidate_generation;

    // Counters of module loading.
    uint32_t no_manifest;
    uint64_t cand_overflow;
    uint64_t pair_aliases;
    int valid_count;
    uint64_t load_total_us, load_max_us, load_last_us;
    uint8_t warm_dropped;
    uint32_t bad_entry_owner, bad_entry_addr;
    uint64_t bad_entry_count;
    int backend;

    // Cache index and lazy records.
    PsxOverlayCacheEntry cache_idx[kCacheIdxCap];
    int cache_idx_count;
    PsxOverlayLazyFunc lazy_man[kLazyCap];
    int lazy_man_n;
    int32_t lazy_entry_head[kIdxSlots];
    int32_t lazy_bundle_head[kCacheIdxCap];
    int32_t lazy_page_head[kPages];
    RangeLink lazy_range_links[kLazyLinkCap];
    int lazy_range_link_n;
    uint8_t lazy_man_overflow;
    uint32_t checked[256];
    int nchecked;
    uint8_t last_file_found;
    uint8_t load_freeze;

    // Dispatch.
    MissSlot miss[16384];
    int32_t watched_code_gen;
    int32_t loader_gen;
    RangeCacheSlot range_pc_cache[16384];
    int native_exec;
    uint32_t native_block[64];
    int native_block_n;
    uint64_t native_block_hits;
    int32_t active_stack[64];
    int active_depth;
    uint32_t native_inprogress;
    PsxOverlayRingEntry nring[16384];
    uint32_t nring_pos;
    uint64_t nring_seq;
    uint8_t hot_on;
    struct {
        uint32_t addr;
        uint64_t calls;
    } native_hot[256];
    int native_bad_entry;
    int suppress_irq;
    uint32_t irq_ratelimit, irq_callcount, irq_budget_cycles;
    uint64_t irq_last_check_cycle;
    uint8_t irq_suppress_cdrom_only, irq_defer_cdrom, irq_post_dispatch_pump;
    uint64_t irq_suppressed, ci_skip_unit, ci_skip_supp, ci_skip_none, ci_skip_sr, ci_skip_deliv, ci_enter;
    int unit_defer;  // -1 unread
    uint32_t probe_pc, probe_count, probe_entry;
    int probe_found, probe_cand, probe_nranges, probe_matched, probe_outcome, probe_in_range;
    uint64_t disp_native, disp_interp, would_run_native, native_calls_total, gen_fastpath, stale_blocked;
    int rehashes, rehash_miss, revalidations, invalidations, selfmod;
    uint32_t last_crc, last_write_pc, last_write_addr, last_write_size;

    // Shadow comparison.
    int diff_mode;
    uint32_t diff_addr;
    uint64_t diffgate_interp;
    uint8_t in_shadow;
    uint64_t shadow_epoch;
    // Zero names candidate 0 here, so zeroing the state is not enough: this field, unit_defer and
    // fp_enabled each need -1 written afterwards.
    int32_t shadow_cand;  // the candidate being replayed natively, -1 none
    uint8_t shadow_scheduler_bail;
    struct {
        // native_exec, suppress_irq, irq_callcount and irq_suppressed repeat the types of the
        // same-named fields above. A field widened there must be widened here too, or a copy would
        // be cut.
        int native_exec, suppress_irq, exec_phase, call_bail;
        uint32_t func_addr, irq_callcount;
        uint64_t irq_suppressed;
    } shadow_saved;
    uint64_t shadow_calls, shadow_divs, shadow_skipped_dev;
    uint32_t shadow_escapes, shadow_escapes_native;
    uint8_t detail_captured;
    uint32_t detail_addr;
    uint32_t detail_native[34], detail_interp[34];  // 32 registers, hi, lo
    PsxOverlayShadowRecord sdiv[512];
    int sdiv_n;

    // Diagnostics.
    struct FpRecord {
        uint64_t seq, cycle;
        uint32_t addr, in_crc, out_crc;
        int32_t native;
        // With these arrays a record takes 304 bytes, and 65536 of them 19 MiB. A LoaderState
        // therefore must never be a local variable.
        uint32_t in_regs[34], out_regs[34];
    } fp[65536];
    uint64_t fp_seq;
    int fp_enabled;  // -1 unread
};

// Null until state() has run, so code that may come first has to call state() or test the pointer.
extern LoaderState* g_state;  // never null after the first use (see state())
LoaderState& state();

void loader_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A bounded JSON text: appends while room is left, like snprintf into the rest of the buffer.
struct JsonOut {
    char* buf;
    int size;
    int len = 0;
    // The implicit this counts as argument 1, so the format string is argument 2 here, against 1
    // in loader_log.
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Shadow comparison (shadow.cpp), asked by dispatch.
bool shadow_applies(const PsxOverlayCandidate& c, uint32_t pc);
bool shadow_gates_range(const PsxOverlayCandidate& c, uint32_t pc);
int shadow_compare(CPUState* cpu, int cand, uint32_t pc);
int shadow_replaying(int cand);

// Paths compare without regard to case, "/" equal to a backslash.
bool path_equal(const char* a, const char* b);
bool path_loaded(const char* path);
int cache_index_of(const char* path);

// Validation helpers over RAM.
uint32_t ranges_crc(const uint32_t* starts, const uint32_t* lengths, int count);
uint32_t ranges_pagegen(const uint32_t* starts, const uint32_t* lengths, int count);
bool ranges_well_formed(const PsxOverlayManifestFunc& mf);
void advance_loader_gen(void);
void set_exact_bit(uint32_t addr);
int warm_cancel(int cache_index);
// Region loading takes a cache entry's warm-up slot: the module the warm-up thread mapped (the
// caller releases that reference), or null.
void* warm_claim(int cache_index);
void warm_start(void);
void warm_stop(void);

}  // namespace kv::ovl
