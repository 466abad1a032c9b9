// Precise geometry: beside every guest RAM and scratchpad word, every general register with
// HI and LO, and every GTE data register, a shadow record keeps the sub-pixel screen position
// the GTE computed, so that a vertex word reaching the GPU can be drawn at its precise place
// while its integer value still matches. Shadows of an older generation count as empty, so
// everything is dropped at once by bumping the generation.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/gte_deps.h"

extern "C" {

// The shadow of one 32-bit word. x and y are the precise values of its low and high halves
// in 16.16 fixed point; it is believed only per half while the live word equals value.
struct PGXPValue {
    int32_t x;
    int32_t y;
    int16_t z;
    uint16_t flags;  // PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z
    uint32_t value;
    uint32_t generation;
};

enum : uint16_t { PGXP_VALID_X = 1, PGXP_VALID_Y = 2, PGXP_VALID_Z = 4 };

struct PGXPStats {
    uint64_t lookups;
    uint64_t shadow_hits;
    uint64_t correction_hits;
    uint64_t fallbacks;
    uint64_t shadow_rejects;
    uint64_t integer_mismatches;
    uint64_t tolerance_rejects;
    uint64_t depth_hits;
    uint64_t sxy_pushes;
    uint64_t gte_stores;
};

// Tracking runs while enabled and not suppressed; the hooks test only this.
extern int g_pgxp_active;

// Enabling allocates the 10 MiB RAM shadow the first time (failure leaves tracking off);
// returns whether tracking is now active.
int pgxp_set_enabled(int on);
int pgxp_enabled(void);
void pgxp_set_cpu_mode(int on);  // also follow arithmetic, not only moves
int pgxp_cpu_mode(void);
void pgxp_set_tolerance(float tolerance);  // largest accepted fraction; negative: no check
float pgxp_tolerance(void);
void pgxp_get_stats(PGXPStats* out);

// What the GTE calls is declared in gte_deps.h (push, register note, SXY reads, invalidation,
// suppression, SWC2 store).
int pgxp_get_gte_sxy(int i, int32_t* x, int32_t* y);

// Precise x, y and z of the RAM or scratchpad word at addr while it still holds value with
// both halves valid; returns 1 when z is valid and non-zero.
int pgxp_load_precise_word(uint32_t addr, uint32_t value, int32_t* x, int32_t* y, int32_t* z);

// The precise position of a vertex word the GP0 engine fetched from guest address addr
// (0xFFFFFFFF when it came through the CPU port): 2 from the shadow, 1 from geometry
// correction, 0 for the integer position (ix, iy in 16.16, z 0).
int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t ix, int32_t iy, int32_t* x, int32_t* y,
                            int32_t* z);

// The hooks compiled overlays call: load, store, alu, muldiv, cop2.
extern void* const pgxp_hooks_table[5];

// Test hooks.
void pgxp_test_seed_gte_sxy(int i, uint32_t value, int32_t x, int32_t y, int32_t z, int current);
int pgxp_test_get_gte_sxy(int i, int32_t* x, int32_t* y, int32_t* z, uint32_t* value);
uint32_t pgxp_test_generation(void);
void pgxp_test_set_generation(uint32_t generation);
int pgxp_test_suppress_depth(void);
int pgxp_test_active(void);
// The shadow of a general register (0..31, 32 HI, 33 LO) or of a RAM/scratchpad word; null for
// any other address. The record may be of an old generation.
const PGXPValue* pgxp_test_gpr(unsigned reg);
const PGXPValue* pgxp_test_word(uint32_t addr);

}  // extern "C"
