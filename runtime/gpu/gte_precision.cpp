// The precision timeline, the geometry-correction grid and the widescreen depth controls of the
// perspective projection.
#include "runtime/gpu/gte_precision.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/gpu/pgxp.h"

namespace {

constexpr int kGrid = 2048;  // screen positions -1024..1023 on each axis
constexpr int kMaxDomeSites = 32;
constexpr int kProbeRecords = 48;

// One grid cell: the precise position a projection had at this integer position.
struct GeomCell {
    int32_t x, y;  // 16.16
    uint32_t generation;
    uint32_t ambiguous;
};

struct ProbeRecord {
    uint32_t site, count, largest;
};

struct PrecisionMachine {
    int speculative_depth = 0;
    bool speculative_timeline_invalidated = false;
    uint32_t geom_generation = 1;
    GeomCell* geom_cache = nullptr;  // allocated on first enable, kept for the process
    bool geom_enabled = false;
    // Widescreen depth controls.
    int ws_far_threshold = 900;
    bool ws_suppress = false;
    bool ws_dome_on = false;
    int ws_dome_num = 1, ws_dome_den = 1;
    uint32_t ws_dome_call_sites[kMaxDomeSites] = {};
    int ws_dome_call_site_count = 0;
    bool dome_probe_on = false;
    int dome_probe_thr = 4000;
    int xnum = 1, xden = 1;  // the GTE's x-squash, for "wider than 4:3"
};

struct PrecisionDiagnostics {
    uint32_t geom_lookups = 0, geom_hits = 0, geom_miss_unrecorded = 0, geom_miss_ambiguous = 0;
    int ws_sz_min = INT_MAX, ws_sz_max = 0, ws_sz_n = 0, ws_sz_far = 0;
    ProbeRecord probe[kProbeRecords] = {};
};

PrecisionMachine s_prec;
PrecisionDiagnostics s_pdiag;

void new_geometry_generation() {
    if (++s_prec.geom_generation == 0) {
        if (s_prec.geom_cache) std::memset(s_prec.geom_cache, 0, sizeof(GeomCell) * kGrid * kGrid);
        s_prec.geom_generation = 1;
    }
}

inline bool geometry_live() { return s_prec.geom_cache && s_prec.geom_enabled && s_prec.speculative_depth == 0; }

inline void note_depth(uint32_t sz3) {
    const int z = int(sz3);
    if (z < s_pdiag.ws_sz_min) s_pdiag.ws_sz_min = z;
    if (z > s_pdiag.ws_sz_max) s_pdiag.ws_sz_max = z;
    ++s_pdiag.ws_sz_n;
}

void probe_note(uint32_t sz3) {
    // Records are keyed by site; the projection knows no caller, so everything lands in site 0.
    for (ProbeRecord& r : s_pdiag.probe) {
        if (r.count != 0 && r.site != 0) continue;
        ++r.count;
        if (sz3 > r.largest) r.largest = sz3;
        return;
    }
}

}  // namespace

extern "C" {

void gte_precision_tracking_set(int on) { pgxp_set_enabled(on); }

void gte_precision_timeline_invalidate(void) {
    pgxp_invalidate_all();
    if (s_prec.speculative_depth > 0)
        s_prec.speculative_timeline_invalidated = true;
    else
        new_geometry_generation();
}

int gte_precision_speculative_begin(void) {
    if (s_prec.speculative_depth == 0) s_prec.speculative_timeline_invalidated = false;
    pgxp_suppress_begin();
    return ++s_prec.speculative_depth;
}

void gte_precision_speculative_end(void) {
    if (s_prec.speculative_depth == 0) return;
    pgxp_suppress_end();
    if (--s_prec.speculative_depth == 0 && s_prec.speculative_timeline_invalidated) {
        new_geometry_generation();
        s_prec.speculative_timeline_invalidated = false;
    }
}

int gte_precision_load_word(uint32_t addr, uint32_t value, int32_t* x, int32_t* y, int32_t* z) {
    if (s_prec.speculative_depth > 0) return 0;
    return pgxp_load_precise_word(addr, value, x, y, z);
}

void gte_precision_invalidate_word(uint32_t) {}

int gte_precision_speculating(void) { return s_prec.speculative_depth > 0 ? 1 : 0; }

void gte_precision_state_loaded(void) {
    if (s_prec.speculative_depth > 0)
        s_prec.speculative_timeline_invalidated = true;
    else
        new_geometry_generation();
}

// ---- geometry correction ----

int gte_geometry_correction_switch(int on) {
    s_prec.geom_enabled = on != 0;
    s_pdiag.geom_lookups = s_pdiag.geom_hits = s_pdiag.geom_miss_unrecorded = s_pdiag.geom_miss_ambiguous = 0;
    if (s_prec.geom_enabled && !s_prec.geom_cache) {
        s_prec.geom_cache = static_cast<GeomCell*>(std::calloc(size_t(kGrid) * kGrid, sizeof(GeomCell)));
        if (!s_prec.geom_cache) {
            std::fprintf(stderr, "kelvaroth: cannot allocate the geometry-correction grid (%zu bytes); "
                                 "geometry correction stays off\n",
                         size_t(kGrid) * kGrid * sizeof(GeomCell));
            s_prec.geom_enabled = false;
        }
    }
    new_geometry_generation();
    return s_prec.geom_enabled ? 1 : 0;
}

int gte_geometry_correction_enabled(void) { return s_prec.geom_enabled ? 1 : 0; }
uint64_t gte_geometry_correction_hits(void) { return s_pdiag.geom_hits; }

void gte_geometry_correction_stats(uint64_t* lookups, uint64_t* hits, uint64_t* misses_unrecorded,
                                   uint64_t* misses_ambiguous) {
    if (lookups) *lookups = s_pdiag.geom_lookups;
    if (hits) *hits = s_pdiag.geom_hits;
    if (misses_unrecorded) *misses_unrecorded = s_pdiag.geom_miss_unrecorded;
    if (misses_ambiguous) *misses_ambiguous = s_pdiag.geom_miss_ambiguous;
}

void gte_geometry_record(int32_t sx, int32_t sy, int32_t x, int32_t y) {
    if (!geometry_live()) return;
    // The outermost positions are where clamped vertices pile up: never recorded.
    if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022) return;
    GeomCell& c = s_prec.geom_cache[(sy + 1024) * kGrid + (sx + 1024)];
    if (c.generation != s_prec.geom_generation) {
        c = GeomCell{x, y, s_prec.geom_generation, 0};
    } else if (c.x != x || c.y != y) {
        c.ambiguous = 1;
    }
}

int gte_geometry_correction_lookup(uint32_t sxy, int32_t* x, int32_t* y) {
    if (!geometry_live()) return 0;
    const int32_t sx = int16_t(sxy), sy = int16_t(sxy >> 16);
    if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023) return 0;
    ++s_pdiag.geom_lookups;
    const GeomCell& c = s_prec.geom_cache[(sy + 1024) * kGrid + (sx + 1024)];
    if (c.generation != s_prec.geom_generation) {
        ++s_pdiag.geom_miss_unrecorded;
        return 0;
    }
    if (c.ambiguous) {
        ++s_pdiag.geom_miss_ambiguous;
        return 0;
    }
    if (x) *x = c.x;
    if (y) *y = c.y;
    ++s_pdiag.geom_hits;
    return 1;
}

// ---- widescreen depth controls ----

int64_t gte_ws_project_x(int64_t px, uint32_t sz3, int squash, int xnum, int xden, int native_43, int sandbox) {
    const int far = s_prec.ws_far_threshold;
    bool dome = false;
    for (int i = 0; i < s_prec.ws_dome_call_site_count; ++i) {
        // The projection knows nothing of its caller: only this fixed value selects it.
        if (s_prec.ws_dome_call_sites[i] == 0x1FFFFFF8u) {
            dome = true;
            break;
        }
    }
    if (!dome) {
        if (!squash) {
            dome = true;
        } else if (s_prec.ws_suppress) {
            if (!sandbox) note_depth(sz3);
            if (int64_t(sz3) >= far) {
                if (!sandbox) ++s_pdiag.ws_sz_far;
                dome = true;
            }
        }
        if (!dome) px = px * xnum / xden;
    }
    if (dome && s_prec.ws_dome_on && s_prec.ws_dome_num != s_prec.ws_dome_den && !native_43) {
        if (!sandbox) note_depth(sz3);
        if (int64_t(sz3) >= far) {
            px = px * s_prec.ws_dome_num / s_prec.ws_dome_den;
            if (!sandbox) ++s_pdiag.ws_sz_far;
        }
    }
    if (!sandbox && s_prec.dome_probe_on && int64_t(sz3) >= s_prec.dome_probe_thr) probe_note(sz3);
    return px;
}

void gte_precision_note_x_squash(int xnum, int xden) {
    s_prec.xnum = xnum;
    s_prec.xden = xden;
}

void gte_ws_set_far_threshold(int threshold) { s_prec.ws_far_threshold = threshold; }
int gte_ws_get_far_threshold(void) { return s_prec.ws_far_threshold; }
void gte_ws_set_suppress(int on) { s_prec.ws_suppress = on != 0; }

void gte_ws_get_sz_stats(int* min, int* max, int* count, int* far) {
    if (min) *min = s_pdiag.ws_sz_n ? s_pdiag.ws_sz_min : 0;
    if (max) *max = s_pdiag.ws_sz_max;
    if (count) *count = s_pdiag.ws_sz_n;
    if (far) *far = s_pdiag.ws_sz_far;
    s_pdiag.ws_sz_min = INT_MAX;
    s_pdiag.ws_sz_max = s_pdiag.ws_sz_n = s_pdiag.ws_sz_far = 0;
}

void gte_ws_set_dome_expand(int on, int num, int den) {
    s_prec.ws_dome_on = on != 0;
    if (num > 0 && den > 0 && s_prec.xnum < s_prec.xden && num <= INT_MAX / 3 && den <= INT_MAX / 4) {
        s_prec.ws_dome_num = 3 * num;
        s_prec.ws_dome_den = 4 * den;
    } else {
        s_prec.ws_dome_num = s_prec.ws_dome_den = 1;
    }
}

void gte_ws_configure_dome_sites(const uint32_t* addrs, int count) {
    if (!addrs || count < 0) count = 0;
    if (count > kMaxDomeSites) count = kMaxDomeSites;
    for (int i = 0; i < count; ++i) s_prec.ws_dome_call_sites[i] = addrs[i] & 0x1FFFFFFFu;
    s_prec.ws_dome_call_site_count = count;
}

void gte_dome_probe(int on, int threshold) {
    s_prec.dome_probe_on = on != 0;
    if (threshold > 0) s_prec.dome_probe_thr = threshold;
    if (s_prec.dome_probe_on) std::memset(s_pdiag.probe, 0, sizeof s_pdiag.probe);
}

int gte_dome_probe_dump(uint32_t* sites, uint32_t* counts, uint32_t* depths, int capacity) {
    int n = 0;
    for (const ProbeRecord& r : s_pdiag.probe) {
        if (n >= capacity) break;
        if (r.count == 0) continue;
        if (sites) sites[n] = r.site;
        if (counts) counts[n] = r.count;
        if (depths) depths[n] = r.largest;
        ++n;
    }
    return n;
}

// ---- stubs ----

uint64_t gte_rtp_ring_total(void) { return 0; }
uint64_t gte_latch_total(void) { return 0; }
uint64_t gte_intpl_ring_total(void) { return 0; }

namespace {
int empty_json(char* buf, size_t size) {
    if (buf && size) buf[0] = '\0';
    return 0;
}
}  // namespace

int gte_rtp_ring_dump_json(char* buf, size_t size) { return empty_json(buf, size); }
int gte_intpl_ring_dump_json(char* buf, size_t size) { return empty_json(buf, size); }
int gte_fstat_dump_json(char* buf, size_t size) { return empty_json(buf, size); }
int gte_latch_dump_json(char* buf, size_t size) { return empty_json(buf, size); }

uint32_t gte_geometry_test_generation(void) { return s_prec.geom_generation; }
void gte_geometry_test_set_generation(uint32_t generation) { s_prec.geom_generation = generation; }

}  // extern "C"
