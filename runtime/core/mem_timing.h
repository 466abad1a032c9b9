// Memory access timing: wait states by region and the load-delay scoreboard kept in
// CPUState, for every timed load that is not a plain RAM word or halfword load of
// translated code (those are the inline fast paths of hot.h).
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Cached switches, -1 until read from the environment on first use.
extern int g_psx_load_delay;  // PSX_LOAD_DELAY: on unless it begins with "0"
extern int g_psx_mmio_wait;   // PSX_MMIO_WAIT: on unless it begins with "0"
extern int g_psx_poll_proof;  // PSX_POLL_PROOF: extra cycles per timed RAM load, 0 when unset
extern uint8_t* g_psx_ram_fast;

int psx_load_delay_enabled(void);
// Forgets the cached switches (a fresh process's state; tests).
void mem_timing_reset(void);
int psx_mmio_wait_enabled(void);
int psx_poll_proof_count(void);
uint8_t* psx_ram_fast_bind(void);

// Wait states of a read of `size` bytes at physical address p; -1 for the scratchpad
// (which costs nothing at all, not even the load's own cycles).
int psx_mem_wait_states(uint32_t p, uint32_t size);

void psx_cyc_readmem(CPUState* cpu, uint32_t phys, uint32_t size, uint32_t base, uint32_t dest);
void psx_cyc_load_timing(CPUState* cpu, uint32_t addr, uint32_t size, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_word_slow(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint16_t psx_cyc_load_half_slow(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
void psx_cyc_load_word_timing_only(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint8_t psx_cyc_load_byte(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
// The byte load without the RAM fast path (for callers that have just tested it).
uint8_t psx_cyc_load_byte_slow(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_lwc2_read(CPUState* cpu, uint32_t addr);

}  // extern "C"
