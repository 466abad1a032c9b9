// The compiled-overlay cache index: module files of both back-ends, the lazy records of their
// manifests keyed by entry address and page, BIOS-resident modules, and loading the module
// that matches RAM for a guest address that has no candidate yet.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/switches.h"
#include "overlays/loader/loader_internal.h"
#include "platform/platform.h"
#include "runtime/core/code_guard.h"

namespace kv::ovl {

namespace {

// The rollback engine resimulates frames only in netplay, which this build does not carry.
bool resimulating() { return false; }

// Module files of a folder whose names have the module shape, sorted for a stable index.
std::vector<std::string> module_names(const char* dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir);
    // A folder that cannot be opened gives an empty list, the same as one without modules.
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (psx_overlay_cache_name_parse(n, nullptr, nullptr)) out.emplace_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A failed stat gives 0, which loses to any later file time in better(). The seconds are widened
// before the multiplication so that nanoseconds fit.
uint64_t file_mtime_ns(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
}

// Adds to the index instead of rebuilding it. Paths already present are skipped, so after a rescan
// they keep their failed and suppressed marks and their recorded file time.
void index_dir(const char* dir, uint8_t flavor) {
    LoaderState& s = state();
    for (const std::string& name : module_names(dir)) {
        char path[kPathMax];
        const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name.c_str());
        // snprintf returns the length it wanted to write, so this also drops paths that were cut
        // off.
        if (n <= 0 || n >= kPathMax) continue;
        if (cache_index_of(path) >= 0) continue;
        if (s.cache_idx_count >= kCacheIdxCap) {
            loader_log("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED \xe2\x80\x94 their regions will run "
                       "interpreted. Raise CACHE_IDX_CAP.",
                       kCacheIdxCap, dir);
            return;
        }
        PsxOverlayCacheEntry& e = s.cache_idx[s.cache_idx_count++];
        e = PsxOverlayCacheEntry{};
        psx_overlay_cache_name_parse(name.c_str(), &e.region, &e.crc);
        e.mtime = file_mtime_ns(path);
        e.flavor = flavor;
        std::memcpy(e.path, path, size_t(n) + 1);
        e.resident = cache_path_is_bios_resident(path);
    }
}

// Opens each module once and takes those with a missing or different overlay_abi value out of the
// index. A marker file lets later scans skip the folder; its name carries the ABI value, so a
// build with another value does the sweep again.
void abi_preflight_sweep(const char* dir) {
    LoaderState& s = state();
    char marker[kPathMax + 32];
    std::snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", dir, unsigned(PSX_OVERLAY_ABI));
    struct stat st;
    if (stat(marker, &st) == 0) return;
    const std::vector<std::string> names = module_names(dir);
    // An empty folder gets no marker, so the first modules to appear in it are still checked.
    if (names.empty()) return;
    int rejected = 0, kept = 0;
    for (const std::string& name : names) {
        const std::string path = std::string(dir) + "/" + name;
        void* lib = platform_library_open(path.c_str(), nullptr);
        auto abi = reinterpret_cast<int (*)(void)>(platform_library_symbol(lib, "overlay_abi"));
        const bool ok = lib && abi && abi() == int(PSX_OVERLAY_ABI);
        platform_library_close(lib);
        if (ok) {
            ++kept;
            continue;
        }
        ++rejected;
        const int ci = cache_index_of(path.c_str());
        if (ci >= 0) {
            // The last entry fills the hole, which changes that entry's index. Lazy records refer
            // to files by index, so rebuild_lazy_index has to run after the sweep.
            s.cache_idx[ci] = s.cache_idx[s.cache_idx_count - 1];
            --s.cache_idx_count;
        }
    }
    if (rejected) {
        loader_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir);
        // Rejected files stay on disk and no marker is written, so the next scan checks the folder
        // again.
        return;
    }
    platform_write_file_now(marker, "", 0);
}

// Refills three sets of chains over the same records: by hashed entry address, by module file and
// by 4 KiB page of RAM. New items go in at the head, and -1 ends a chain.
void rebuild_lazy_index() {
    LoaderState& s = state();
    std::memset(s.exact_entry_bitmap, 0, sizeof s.exact_entry_bitmap);
    for (int i = 0; i < kIdxSlots; ++i) s.lazy_entry_head[i] = -1;
    for (int i = 0; i < kCacheIdxCap; ++i) s.lazy_bundle_head[i] = -1;
    for (int i = 0; i < kPages; ++i) s.lazy_page_head[i] = -1;
    s.lazy_man_n = 0;
    s.lazy_range_link_n = 0;
    s.lazy_man_overflow = 0;
    for (int ci = 0; ci < s.cache_idx_count && !s.lazy_man_overflow; ++ci) {
        PsxOverlayCacheEntry& e = s.cache_idx[ci];
        e.nfuncs = e.nindexed = 0;
        e.manifest_ok = 0;
        std::string mp(e.path);
        mp.replace(mp.size() - 4, 4, ".ranges");
        int count = 0, has_pair = 0, prov = 0;
        uint64_t pair = 0;
        PsxOverlayManifestFunc* funcs = parse_manifest(mp.c_str(), &count, &pair, &has_pair, &prov);
        // Without a readable manifest the file stays in the index with manifest_ok at 0, and the
        // lookups pass over it.
        if (!funcs) continue;
        e.manifest_ok = 1;
        e.nfuncs = count;
        for (int i = 0; i < count; ++i) {
            const PsxOverlayManifestFunc& mf = funcs[i];
            // A function skipped here still counts in nfuncs but not in nindexed. That difference
            // keeps the file from ever being taken as a complete match.
            if (!mf.f_seen || mf.range_count < 1) continue;
            // A full table ends the whole rebuild once this file's manifest has been freed; the
            // files after it get no records.
            if (s.lazy_man_n >= kLazyCap) {
                s.lazy_man_overflow = 1;
                break;
            }
            set_exact_bit(mf.entry);
            const int li = s.lazy_man_n++;
            PsxOverlayLazyFunc& r = s.lazy_man[li];
            // 255 lies above the two judged states of lazy_man_matches (0 match, 1 no match), so
            // the first query has to hash RAM.
            r = PsxOverlayLazyFunc{ci, mf, 0, 255, -1, -1};
            ++e.nindexed;
            r.next_file = s.lazy_bundle_head[ci];
            s.lazy_bundle_head[ci] = li;
            const uint32_t h = (mf.entry * 0x79B1u) & 0xFFFFu;
            r.next_addr = s.lazy_entry_head[h];
            s.lazy_entry_head[h] = li;
            for (int k = 0; k < mf.range_count && !s.lazy_man_overflow; ++k) {
                const uint32_t st = mf.range_start[k] & 0x1FFFFFFFu;
                // Ranges outside RAM are watched too; the test below only keeps them out of the
                // page chains.
                overlay_watch_set_range(st, mf.range_len[k]);
                if (st >= kRamSize) continue;
                // The last page is that of the last byte, not of the end. A range at 0x10FF0 with
                // length 0x20 ends at byte 0x1100F, so it is linked under pages 0x10 and 0x11.
                uint32_t last = (st + mf.range_len[k] - 1) >> 12;
                if (last > kPages - 1) last = kPages - 1;
                for (uint32_t p = st >> 12; p <= last; ++p) {
                    const int head = s.lazy_page_head[p];
                    // Two ranges of one function may touch the same page. Records are linked one
                    // after another, so if this one is already in the chain it is at the head, and
                    // checking the head is enough.
                    if (head >= 0 && s.lazy_range_links[head].item == li) continue;
                    if (s.lazy_range_link_n >= kLazyLinkCap) {
                        s.lazy_man_overflow = 1;
                        break;
                    }
                    const int link = s.lazy_range_link_n++;
                    s.lazy_range_links[link] = RangeLink{li, head};
                    s.lazy_page_head[p] = link;
                }
            }
        }
        std::free(funcs);
    }
    // The bitmap was cleared above, so the entries of candidates already loaded must be set again,
    // whether or not their files are still indexed.
    for (int i = 0; i < s.cand_n; ++i) set_exact_bit(s.cand[i].entry);
}

// A diagnostic for an empty index that changes no state. It looks beside the expected folder for
// another "cg" folder that holds modules and reports the first one it finds.
void warn_on_cgtag_mismatch(const char* backend) {
    const LoaderState& s = state();
    char base[kPathMax], expected[128];
    std::snprintf(base, sizeof base, "%s/%s/%s/%s", s.cache_root, s.game_id, backend, overlay_loader_arch_abi());
    std::snprintf(expected, sizeof expected, "cg%d_%08x_gc%08x_f%u", int(PSX_OVERLAY_CODEGEN_VERSION),
                  unsigned(PSX_OVERLAY_CODEGEN_HASH), unsigned(s.config_hash), 0u);
    DIR* d = opendir(base);
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "cg", 2) != 0 || std::strcmp(e->d_name, expected) == 0) continue;
        const std::string sub = std::string(base) + "/" + e->d_name;
        if (module_names(sub.c_str()).empty()) continue;
        loader_log("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The "
                   "autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL overlays "
                   "run INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS "
                   "build's framework.",
                   backend, expected, backend, e->d_name);
        break;
    }
    closedir(d);
}

bool entry_usable(const PsxOverlayCacheEntry& e) { return !e.failed && !e.suppressed && !path_loaded(e.path); }

// Tells whether RAM now holds the code this record was compiled from. The CRC is costly, so the
// verdict is kept in state and reused while the page generation sum of the ranges stays the same.
bool lazy_man_matches(PsxOverlayLazyFunc& r) {
    LoaderState& s = state();
    if (!ranges_well_formed(r.mf)) {
        r.state = 1;
        return false;
    }
    const uint32_t sum = ranges_pagegen(r.mf.range_start, r.mf.range_len, r.mf.range_count);
    if (r.state <= 1 && sum == r.pagegen) return r.state == 0;
    // last_crc is written only when RAM is really hashed; an answer from the kept verdict leaves
    // the earlier value in place.
    s.last_crc = ranges_crc(r.mf.range_start, r.mf.range_len, r.mf.range_count);
    r.pagegen = sum;
    // A matching CRC is not enough: the delay slot check over the same ranges must pass as well.
    const bool ok = s.last_crc == r.mf.crc &&
                    ranges_delay_slots_hashed(r.mf.range_start, r.mf.range_len, r.mf.range_count);
    r.state = ok ? 0 : 1;
    return ok;
}

// True when every function of the module matches RAM. The count comparison comes first because the
// chain holds indexed functions only, and a partly indexed file could otherwise pass.
bool file_complete_match(int ci) {
    LoaderState& s = state();
    const PsxOverlayCacheEntry& e = s.cache_idx[ci];
    if (e.nfuncs <= 0 || e.nfuncs != e.nindexed) return false;
    for (int li = s.lazy_bundle_head[ci]; li >= 0; li = s.lazy_man[li].next_file)
        if (!lazy_man_matches(s.lazy_man[li])) return false;
    return true;
}

// Higher flavor, then the newer file, then the greater path.
bool better(int a, int b) {
    // A negative b means nothing has been chosen yet, so the first candidate is taken.
    if (b < 0) return true;
    const LoaderState& s = state();
    const PsxOverlayCacheEntry& x = s.cache_idx[a];
    const PsxOverlayCacheEntry& y = s.cache_idx[b];
    if (x.flavor != y.flavor) return x.flavor > y.flavor;
    if (x.mtime != y.mtime) return x.mtime > y.mtime;
    return std::strcmp(x.path, y.path) > 0;
}

}  // namespace

int cache_path_is_bios_resident(const char* path) {
    std::string p(path);
    if (p.size() < 4) return 0;
    p.replace(p.size() - 4, 4, ".resident");
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return 0;
    char buf[256];
    // Only the first 255 bytes are read, so the mark must lie wholly within them.
    const size_t n = std::fread(buf, 1, 255, f);
    std::fclose(f);
    buf[n] = 0;
    static const char kMark[] = "kelvaroth bios resident shard v1";
    // Searches by bytes, so zero bytes before the mark do no harm. The mark is 32 characters long:
    // with 255 bytes read the last start tried is 223, and a file under 32 bytes never enters the
    // loop.
    for (size_t i = 0; i + sizeof kMark - 1 <= n; ++i)
        if (std::memcmp(buf + i, kMark, sizeof kMark - 1) == 0) return 1;
    return 0;
}

// Indexing and the sweep come before the lazy rebuild, because both change which file an index
// number stands for. Returns the number of indexed files.
int scan_cache_dir(void) {
    LoaderState& s = state();
    const char* backends[2] = {"gcc", "tcc"};
    const uint8_t flavors[2] = {kFlavorGcc, kFlavorTcc};
    for (int b = 0; b < 2; ++b) {
        char dir[kPathMax];
        if (!overlay_cache_dir(dir, sizeof dir, backends[b])) continue;
        index_dir(dir, flavors[b]);
        abi_preflight_sweep(dir);
    }
    // index_dir skips files it already knows, so the marker is read again here to catch one that
    // was added or removed since.
    for (int i = 0; i < s.cache_idx_count; ++i) s.cache_idx[i].resident = cache_path_is_bios_resident(s.cache_idx[i].path);
    rebuild_lazy_index();
    if (s.cache_idx_count == 0) {
        warn_on_cgtag_mismatch("gcc");
        warn_on_cgtag_mismatch("tcc");
    }
    if (kv::switch_on(kv::Switch::OverlayCacheInventory)) {
        std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", s.cache_idx_count,
                     overlay_loader_arch_abi());
        for (int i = 0; i < s.cache_idx_count; ++i) {
            const PsxOverlayCacheEntry& e = s.cache_idx[i];
            const char* slash = std::strrchr(e.path, '/');
            std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, slash ? slash + 1 : e.path,
                         unsigned(e.region), int(e.nfuncs), e.resident ? ", BIOS-resident" : "");
        }
        std::fflush(stderr);
    }
    return s.cache_idx_count;
}

void load_bios_resident_shards(void) {
    LoaderState& s = state();
    int files = 0, cands = 0;
    for (int i = 0; i < s.cache_idx_count; ++i) {
        const PsxOverlayCacheEntry& e = s.cache_idx[i];
        // Only files whose every function was indexed are preloaded. Loaded files are skipped,
        // which lets each rescan call this again.
        if (!e.resident || e.nfuncs <= 0 || e.nfuncs != e.nindexed || e.suppressed || path_loaded(e.path)) continue;
        const int r = load_one_dll(e.path, nullptr);
        if (r > 0) {
            ++files;
            cands += r;
        }
    }
    if (files) loader_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", files, cands);
}

// Walks down from the address's page while the page below is marked dirty, and returns the start
// of that run. With the floor at page 0x20 and address 0x25010, dirty pages 0x24 and 0x23 and a
// clean 0x22 give 0x23000. The address's own page is not tested.
uint32_t overlay_region_of(uint32_t addr) {
    const uint32_t a = addr & 0x1FFFFFFFu;
    uint32_t p = a >> 12;
    const uint32_t floor_page = g_overlay_region_floor >> 12;
    // Lower limit of the walk: page 0 for addresses under 0x10000, page 16 for those between there
    // and the floor, and the floor page for the rest.
    const uint32_t bound = a < 0x10000u ? 0 : (p < floor_page ? 16 : floor_page);
    while (p > bound && p - 1 < kPages) {
        const uint32_t q = p - 1;
        // Each bitmap word covers 32 pages: page 0x24 is bit 4 of word 1.
        if (((dirty_ram_get_bitmap_word(q >> 5) >> (q & 31)) & 1u) == 0) break;
        p = q;
    }
    return p << 12;
}

// Finds the best module file whose code matches RAM at this address and loads it. Returns 1 after
// a load, and 0 when loading is frozen or nothing suitable remains.
int try_load_region(uint32_t addr) {
    LoaderState& s = state();
    if (s.load_freeze || resimulating()) return 0;
    const uint32_t a = addr & 0x1FFFFFFFu;
    const uint32_t r = overlay_region_of(a);
    bool seen = false;
    // Notes the region once, up to 256 of them. A region already in the list does not cut the
    // search short.
    for (int i = 0; i < s.nchecked; ++i) seen |= s.checked[i] == r;
    if (!seen && s.nchecked < 256) s.checked[s.nchecked++] = r;

    // A file that fails to load is marked failed, so the next round picks the next best one. No
    // more rounds than indexed files are needed.
    for (int round = 0; round < s.cache_idx_count; ++round) {
        int region_best = -1, complete_best = -1;
        // The low 16 bits of the product depend only on the low 16 bits of the address, so the
        // segment bits do not affect the slot: 0x80010004 and 0x00010004 both give 0xE6C4.
        // Addresses 64 KiB apart also share a slot, hence the full comparison inside the loop.
        const uint32_t h = (((a & 0x1FFFFFFFu) | 0x80000000u) * 0x79B1u) & 0xFFFFu;
        for (int li = s.lazy_entry_head[h]; li >= 0; li = s.lazy_man[li].next_addr) {
            PsxOverlayLazyFunc& rec = s.lazy_man[li];
            if ((rec.mf.entry & 0x1FFFFFFFu) != a) continue;
            const PsxOverlayCacheEntry& e = s.cache_idx[rec.cache_index];
            if (!e.manifest_ok || !entry_usable(e) || !lazy_man_matches(rec)) continue;
            // One function matching RAM is enough for region_best, but the file must belong to
            // this region. complete_best may come from another region, since there every function
            // of the file has to match.
            if (e.region == r && better(rec.cache_index, region_best)) region_best = rec.cache_index;
            if (file_complete_match(rec.cache_index) && better(rec.cache_index, complete_best))
                complete_best = rec.cache_index;
        }
        // With no match at the entry itself, looks for functions of this region whose ranges
        // contain the address. The page chain narrows the search to records touching that page,
        // and it exists for RAM only.
        if (region_best < 0 && a < kRamSize) {
            for (int link = s.lazy_page_head[a >> 12]; link >= 0; link = s.lazy_range_links[link].next) {
                PsxOverlayLazyFunc& rec = s.lazy_man[s.lazy_range_links[link].item];
                if ((rec.mf.entry & 0x1FFFFFFFu) == a) continue;
                const PsxOverlayCacheEntry& e = s.cache_idx[rec.cache_index];
                if (e.region != r || !e.manifest_ok || !entry_usable(e)) continue;
                bool contains = false;
                for (int k = 0; k < rec.mf.range_count; ++k) {
                    const uint32_t st = rec.mf.range_start[k] & 0x1FFFFFFFu;
                    // The first test keeps the unsigned subtraction from wrapping when the address
                    // lies below the range.
                    contains |= a >= st && a - st < rec.mf.range_len[k];
                }
                if (!contains || !lazy_man_matches(rec)) continue;
                if (better(rec.cache_index, region_best)) region_best = rec.cache_index;
                if (file_complete_match(rec.cache_index) && better(rec.cache_index, complete_best))
                    complete_best = rec.cache_index;
            }
        }
        int chosen;
        // A complete match wins unless the region match has a higher flavor; at equal flavor the
        // complete one is kept.
        if (complete_best < 0) chosen = region_best;
        else if (region_best >= 0 && s.cache_idx[complete_best].flavor < s.cache_idx[region_best].flavor)
            chosen = region_best;
        else chosen = complete_best;
        if (chosen < 0) return 0;
        PsxOverlayCacheEntry& e = s.cache_idx[chosen];
        if (e.failed || e.suppressed || path_loaded(e.path) || e.nfuncs <= 0) continue;
        s.last_file_found = 1;
        void* warmed = warm_claim(chosen);
        const int loaded = load_one_dll(e.path, nullptr);
        // Released after the load, so the library stays open while load_one_dll takes its own
        // reference.
        if (warmed) platform_library_close(warmed);  // the warm-up's extra reference
        if (loaded > 0) return 1;
        e.failed = 1;
    }
    return 0;
}

// Tells whether an indexed file with this region and CRC matches RAM in full. It hashes directly
// and leaves the lazy records and last_crc alone. Files already loaded count too.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc) {
    LoaderState& s = state();
    for (int ci = 0; ci < s.cache_idx_count; ++ci) {
        const PsxOverlayCacheEntry& e = s.cache_idx[ci];
        if (e.region != region || e.crc != crc || !e.manifest_ok || e.failed) continue;
        if (e.nfuncs <= 0 || e.nfuncs != e.nindexed) continue;
        bool all = true;
        for (int li = s.lazy_bundle_head[ci]; li >= 0 && all; li = s.lazy_man[li].next_file) {
            const PsxOverlayManifestFunc& mf = s.lazy_man[li].mf;
            all = ranges_well_formed(mf) && ranges_crc(mf.range_start, mf.range_len, mf.range_count) == mf.crc &&
                  ranges_delay_slots_hashed(mf.range_start, mf.range_len, mf.range_count);
        }
        if (all) return 1;
    }
    return 0;
}

// Picks up files added since the last scan. The checked regions are forgotten and the loader
// generation advances after the new index is complete. While loading is frozen nothing changes.
void overlay_loader_rescan(void) {
    LoaderState& s = state();
    if (!s.active || s.load_freeze || resimulating()) return;
    scan_cache_dir();
    load_bios_resident_shards();
    s.nchecked = 0;
    advance_loader_gen();
}

// Forgets the checked regions without reading the cache folders again.
void overlay_loader_clear_lazy_miss(void) {
    advance_loader_gen();
    state().nchecked = 0;
}

int overlay_loader_set_load_freeze(int on) { return state().load_freeze = on ? 1 : 0; }
int overlay_loader_load_frozen(void) { return state().load_freeze; }

}  // namespace kv::ovl

// ---- modules published by the background compiler ----

namespace kv::ovl {

// A module opened but not yet given to the loader. The holder must end it with exactly one call to
// commit or discard; both free the structure.
struct PsxOverlayPublished {
    void* module;
    char path[kPathMax];
};

// realpath resolves links and needs an existing path. out is written only on success, and a result
// over 1023 characters is refused however large the buffer is.
int overlay_path_canonicalize(const char* path, char* out, size_t size) {
    if (!path || !*path || !out || size == 0) return 0;
    char* real = realpath(path, nullptr);
    if (!real) return 0;
    const size_t n = std::strlen(real);
    const bool ok = n >= 1 && n < size && n <= 1023;
    if (ok) std::memcpy(out, real, n + 1);
    std::free(real);
    return ok;
}

// The file behind an open descriptor, as the system names it now.
int overlay_path_canonicalize_handle(int fd, char* out, size_t size) {
    char link[64], buf[1024];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    // readlink adds no terminator; requiring n < size leaves room for the zero written below.
    if (n < 1 || size_t(n) >= size) return 0;
    std::memcpy(out, buf, size_t(n));
    out[n] = 0;
    return 1;
}

namespace {

// The resolved cache root, kept after its first use until overlay_loader_reset_publication clears
// it.
char s_root_canon[kPathMax];
bool s_root_canon_done = false;

bool under_root(const char* canonical) {
    size_t n = std::strlen(s_root_canon);
    while (n > 1 && s_root_canon[n - 1] == '/') --n;
    // The slash after the prefix is required, so with root /c/cache a file in /c/cache2 does not
    // pass.
    if (std::strncmp(canonical, s_root_canon, n) != 0 || canonical[n] != '/') return false;
    // Subfolders of the root are accepted; only the last path component must have the shape of a
    // module name.
    const char* name = std::strrchr(canonical, '/') + 1;
    return psx_overlay_cache_name_parse(name, nullptr, nullptr) == 1;
}

}  // namespace

int published_path_valid(const char* path, char* canonical_out) {
    const LoaderState& s = state();
    if (!s.active || !path || !*path) return 0;
    // A root that fails to resolve is not remembered, so the next call tries again.
    if (!s_root_canon_done) {
        if (!overlay_path_canonicalize(s.cache_root, s_root_canon, sizeof s_root_canon)) {
            loader_log("publication rejected: cache root %s does not canonicalize", s.cache_root);
            return 0;
        }
        s_root_canon_done = true;
    }
    char canon[kPathMax];
    if (!overlay_path_canonicalize(path, canon, sizeof canon) || !under_root(canon)) return 0;
    // canonical_out may be null; otherwise it needs room for kPathMax bytes.
    if (canonical_out) std::memcpy(canonical_out, canon, std::strlen(canon) + 1);
    return 1;
}

// The path is checked as given and again under the name the system reports for the open
// descriptor. That second name is the one loaded and stored. The result belongs to the caller, and
// null means nothing was kept open.
PsxOverlayPublished* overlay_loader_prepare_published(const char* path) {
    char canon[kPathMax], by_fd[kPathMax];
    if (!published_path_valid(path, canon)) return nullptr;
    const int fd = open(canon, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The file is held open from the check to the load, so it cannot be swapped in between.
    PsxOverlayPublished* p = nullptr;
    if (overlay_path_canonicalize_handle(fd, by_fd, sizeof by_fd) && under_root(by_fd)) {
        void* lib = platform_library_open(by_fd, nullptr);
        if (lib) {
            p = static_cast<PsxOverlayPublished*>(std::calloc(1, sizeof *p));
            if (p) {
                p->module = lib;
                std::memcpy(p->path, by_fd, std::strlen(by_fd) + 1);
            } else {
                platform_library_close(lib);
            }
        }
    }
    close(fd);
    return p;
}

void overlay_loader_discard_prepared(PsxOverlayPublished* p) {
    if (!p) return;
    platform_library_close(p->module);
    std::free(p);
}

// Takes over p on every path, so the caller must not use or discard it afterwards. Returns the
// result of load_one_dll, or 0 when the module is refused.
int overlay_loader_commit_published(PsxOverlayPublished* p) {
    if (!p) return 0;
    LoaderState& s = state();
    // Checked again because loading may have been frozen, or the same file loaded, since the
    // module was prepared.
    if (s.load_freeze || resimulating() || !published_path_valid(p->path, nullptr) || path_loaded(p->path)) {
        overlay_loader_discard_prepared(p);
        return 0;
    }
    const int r = load_one_dll(p->path, p->module);
    // Frees the structure only; the module handle has gone to load_one_dll.
    std::free(p);
    return r;
}

// Needed when the cache root changes, since published paths would otherwise be compared with the
// old one.
void overlay_loader_reset_publication(void) {
    s_root_canon_done = false;
    s_root_canon[0] = 0;
}

}  // namespace kv::ovl
