// GTE-side services around precise geometry: the precision timeline (generations and
// speculative regions), geometry correction (a 2048 x 2048 grid keyed by the integer screen
// position of every projected vertex, holding the sub-pixel position it had), the widescreen
// depth controls the perspective projection consults, and diagnostic stubs.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Same as pgxp_set_enabled.
void gte_precision_tracking_set(int on);
// Drops every precise record: a new PGXP generation and, outside a speculative region, a new
// geometry generation (inside one, when the region ends).
void gte_precision_timeline_invalidate(void);
int gte_precision_speculative_begin(void);  // returns the new depth
void gte_precision_speculative_end(void);
// Precise x, y and z of a guest word through the shadows; 0 while speculating.
int gte_precision_load_word(uint32_t addr, uint32_t value, int32_t* x, int32_t* y, int32_t* z);
void gte_precision_invalidate_word(uint32_t addr);  // does nothing

// Geometry correction. Switching it allocates the 64 MiB grid on first enable (failure leaves
// it off), clears the counters, starts a new generation and re-derives whether PGXP runs.
void gte_geometry_correction_set(int on);
int gte_geometry_correction_enabled(void);
uint64_t gte_geometry_correction_hits(void);
void gte_geometry_correction_stats(uint64_t* lookups, uint64_t* hits, uint64_t* misses_unrecorded,
                                   uint64_t* misses_ambiguous);
// The recorded precise position (16.16) of an SXY word; 0 when there is none.
int gte_geometry_correction_lookup(uint32_t sxy, int32_t* x, int32_t* y);

// Widescreen depth controls.
void gte_ws_set_far_threshold(int threshold);
int gte_ws_get_far_threshold(void);
void gte_ws_set_suppress(int on);
// Depth statistics since the last call (min 0 when none), then cleared.
void gte_ws_get_sz_stats(int* min, int* max, int* count, int* far);
void gte_ws_set_dome_expand(int on, int num, int den);
void gte_ws_configure_dome_sites(const uint32_t* addrs, int count);
void gte_dome_probe(int on, int threshold);
int gte_dome_probe_dump(uint32_t* sites, uint32_t* counts, uint32_t* depths, int capacity);

// Stubs kept for the debug protocol: nothing is recorded.
uint64_t gte_rtp_ring_total(void);
uint64_t gte_latch_total(void);
uint64_t gte_intpl_ring_total(void);
int gte_rtp_ring_dump_json(char* buf, size_t size);
int gte_intpl_ring_dump_json(char* buf, size_t size);
int gte_fstat_dump_json(char* buf, size_t size);
int gte_latch_dump_json(char* buf, size_t size);

// ---- what the GTE itself calls ----

// A speculative region is open.
int gte_precision_speculating(void);
// A state was loaded: a new geometry generation (or the region's mark while speculating).
void gte_precision_state_loaded(void);
// The projection's x after the widescreen adjustments: the x-squash xnum / xden when squash
// is active, the far-depth suppression and the dome step, the dome probe; the dome step is off
// while the
// frame is shown at plain 4:3 (native_43) or the replay sandbox is on (no statistics then).
int64_t gte_ws_project_x(int64_t px, uint32_t sz3, int squash, int xnum, int xden, int native_43, int sandbox);
// The GTE's current x-squash factor (dome expansion applies only to displays wider than 4:3).
void gte_precision_note_x_squash(int xnum, int xden);
// Switches the grid (see gte_geometry_correction_set) without re-deriving PGXP; returns the
// resulting state.
int gte_geometry_correction_switch(int on);
// Records one projected vertex (integer sx, sy; precise 16.16 x, y) in the grid.
void gte_geometry_record(int32_t sx, int32_t sy, int32_t x, int32_t y);

// Test hooks: the geometry generation, and setting it (to reach the wrap-around).
uint32_t gte_geometry_test_generation(void);
void gte_geometry_test_set_generation(uint32_t generation);

}  // extern "C"
