// Instruction cache: 256 lines of 16 bytes, one tag per word (the full fetch address).
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

constexpr uint32_t PSX_ICACHE_WORDS = 1024;
extern uint32_t g_psx_icache_tv[PSX_ICACHE_WORDS];
extern int32_t g_psx_icache_active;  // -1 undecided, 0 off, 1 on
extern int32_t s_icache_shadow_state;

int psx_icache_enabled(void);
void psx_icache_reset(void);
// The cache, its shadow and the cached switch back to a fresh process's (tests).
void psx_icache_reset_all(void);
void psx_icache_fetch(CPUState* cpu, uint32_t addr);
void psx_icache_fetch_fn(CPUState* cpu, uint32_t addr);
void psx_icache_fetch_miss(CPUState* cpu, uint32_t addr);

int psx_icache_shadow_record_begin(void);
int psx_icache_shadow_replay_begin(void);
void psx_icache_shadow_replay_end(void);
void psx_icache_shadow_abort(void);

}  // extern "C"
