// The compiled-overlay loader: modules from the cache, their native candidates, dispatch of
// guest addresses to them under CRC checks, and the loader's diagnostics. Plain functions over
// one file-level state; everything after overlay_loader_init runs on the emulation thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "overlays/loader/overlay_module.h"
#include "runtime/core/cpu_state.h"

struct OverlayPort;

// The names are the core port's own (runtime/core/overlay_port.h declares inline forwarders
// of the same names), so the loader keeps them in its own namespace.
namespace kv::ovl {

// ---- module interface and cache (load, register, back-end) ----
int overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash);
int load_one_dll(const char* path, void* module);
int cand_register(uint32_t addr, PsxTranslatedFn fn, const PsxOverlayManifestFunc* mf, int owner, uint8_t flavor);
int loaded_pair_find(int flavor, int provenance, uint64_t pair_id, const PsxOverlayManifestFunc* funcs, int count);
int loaded_pair_commit(int flavor, int provenance, uint64_t pair_id, const PsxOverlayManifestFunc* funcs, int count);
int cache_entry_suppress_for_shortfall(int cache_index, int needed);
int overlay_backend_resolve(const char* wanted, int gcc_available);
const char* overlay_backend_name(int code);
int overlay_backend_active(void);
const char* overlay_loader_arch_abi(void);
void psx_native_bad_entry(CPUState* cpu, uint32_t owner, uint32_t addr);
void overlay_loader_bad_entry_stats(uint32_t* out_owner, uint32_t* out_addr, uint64_t* out_count);
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count);
// The cache directory of one back-end ("gcc" or "tcc") for the loader's root, id and hash.
int overlay_cache_dir(char* out, size_t size, const char* backend);
const char* overlay_loader_last_msg(void);
// 1 once overlay_loader_init succeeded; never allocates the loader's tables (safe in a report).
int overlay_loader_started(void);
// Back to a fresh process: every module released, every table empty, inactive (tests).
void overlay_loader_reset(void);

// ---- cache index and region loading ----
int scan_cache_dir(void);
int cache_path_is_bios_resident(const char* path);
void load_bios_resident_shards(void);
int try_load_region(uint32_t addr);
int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc);
uint32_t overlay_region_of(uint32_t addr);
void overlay_loader_rescan(void);
void overlay_loader_clear_lazy_miss(void);
int overlay_loader_set_load_freeze(int on);
// Adoption of a freshly compiled module: prepared off the main thread (path checks, load by
// the canonical path while the file is held open), committed on it.
struct PsxOverlayPublished;
int published_path_valid(const char* path, char* canonical_out);
int overlay_path_canonicalize(const char* path, char* out, size_t size);
int overlay_path_canonicalize_handle(int fd, char* out, size_t size);
PsxOverlayPublished* overlay_loader_prepare_published(const char* path);
int overlay_loader_commit_published(PsxOverlayPublished* published);
void overlay_loader_discard_prepared(PsxOverlayPublished* published);
int overlay_loader_load_frozen(void);
// The warm-up: requests not yet processed and modules pre-mapped.
int overlay_loader_warm_pending(void);
int overlay_loader_warm_loaded(void);

// ---- dispatch ----
int overlay_loader_dispatch(CPUState* cpu, uint32_t pc);
int overlay_loader_call_native(CPUState* cpu, uint32_t pc);
int overlay_loader_is_candidate(uint32_t addr);
int overlay_find_by_range(uint32_t addr);
int range_candidate_matches(int cand, uint32_t addr);
void overlay_loader_note_code_write(void);
int overlay_loader_active_write_check(uint32_t addr, uint32_t size);
void overlay_loader_resync_validation_after_restore(void);
int overlay_loader_set_native_exec(int on);
int overlay_loader_get_native_exec(void);
int overlay_loader_native_block_add(uint32_t addr);
void overlay_loader_native_block_clear(void);
int overlay_loader_native_block_list(uint32_t* out, int max);
uint64_t overlay_loader_native_block_hits(void);
int overlay_native_blocked(uint32_t addr);
int overlay_loader_set_irq_suppress(int on, uint32_t rate);
void overlay_loader_get_irq_suppress(int* on, uint32_t* rate, uint64_t* suppressed);
void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* supp, uint64_t* none, uint64_t* sr, uint64_t* deliv,
                                     uint64_t* enter);
int overlay_unit_defer_enabled(void);
uint32_t overlay_loader_native_inprogress(void);
uint32_t overlay_loader_get_inprogress(void);
int overlay_loader_call_unit_depth(void);
void overlay_loader_cps_probe_set(uint32_t addr);
void overlay_loader_cps_probe_get(uint32_t* addr, uint32_t* count, int* found, int* cand, int* nranges, int* matched,
                                  int* outcome, int* in_range);
void overlay_ci_wrapper(CPUState* cpu);
void overlay_ci_at_wrapper(CPUState* cpu, uint32_t addr);
void overlay_dispatch_call_probed(CPUState* cpu, uint32_t target, uint32_t ret);

// ---- diagnostics ----
void overlay_loader_shadow_escape_fixup(uint32_t epoch);
void overlay_loader_shadow_scheduler_escape_fixup(void);
int overlay_loader_shadow_native_thread_switch_bail(void);
int overlay_loader_set_diff_mode(int on);
int overlay_fp_enabled(void);
void overlay_regs_snap(void* snapshot, const CPUState* cpu);
uint32_t overlay_fp_log(uint32_t pc, const void* snapshot, CPUState* cpu, int native);
uint32_t overlay_regs_crc(const CPUState* cpu);
int overlay_loader_write_fp_file(const char* path);
// The same log into an open file, which it closes; the entries written, or -1.
int overlay_loader_write_fp(FILE* f);
void overlay_loader_get_status(int* active, int* valid, int* nchecked, char* root, size_t root_size, char* game_id,
                               size_t id_size, uint32_t* checked, int max_checked, int* checked_count,
                               uint32_t* last_crc, int* file_found);
void overlay_loader_get_counters(int* ndlls, int* invalidations, uint32_t* no_manifest, uint64_t* native,
                                 uint64_t* declines, uint64_t* stale, uint32_t* write_pc, uint32_t* write_addr,
                                 uint32_t* write_size, int* ndlls_again, int* revalidations);
void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);
int overlay_loader_registered_count(void);
uint64_t overlay_loader_gen_fastpath(void);
int overlay_loader_range_link_count(void);
int overlay_loader_range_index_overflow(void);
int overlay_loader_lazy_manifest_count(void);
int overlay_loader_lazy_manifest_overflow(void);
uint64_t overlay_loader_candidate_overflow(void);
uint64_t overlay_loader_pair_aliases(void);
uint32_t psx_overlay_resident_crc_at(uint32_t addr, int* out_flag);
int overlay_loader_dump_native_ring(char* buf, int size);
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divs, uint32_t* detail_addr);
int overlay_loader_dump_shadow(char* buf, int size);
int overlay_loader_dump_shadow_detail(char* buf, int size);
int overlay_loader_dump_candidates_at(uint32_t addr, char* buf, int size);
int overlay_loader_dump_lazy_at(uint32_t addr, char* buf, int size);
void overlay_loader_get_reload_debug(int* valid, int* selfmod, int* registered, int* ndlls, uint32_t* last_crc,
                                     int* rehashes, int* rehash_miss, uint32_t* last_crc_again);
uint64_t overlay_loader_take_hot_native(uint32_t* addr, uint64_t* calls);
int overlay_loader_dump_candidates(char* buf, int size);
// Candidates, and manifest functions not yet loaded, whose entry or code covers one address.
int overlay_loader_dump_candidates_at(uint32_t pc, char* buf, int size);
int overlay_loader_dump_lazy_at(uint32_t pc, char* buf, int size);
// The shadow comparison: its mode, the interpreter runs it caused and the passes per candidate.
int overlay_loader_dump_shadow(char* buf, int size);
int overlay_loader_dump_shadow_detail(char* buf, int size);
// Revalidation attempts and misses, self-modification writes, and the candidate count.
void overlay_loader_get_reload_debug(int* rehashes, int* rehash_miss, int* selfmod, int* cand_n);

// The port the core calls through; the host selects it at power-on when the overlay cache is on.
const OverlayPort* overlay_loader_port(void);

}  // namespace kv::ovl
