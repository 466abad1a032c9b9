// Multiply/divide and GTE waits, and the unaligned load/store halves (LWL, LWR, SWL, SWR).
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

extern const uint8_t PSX_MULT_TAB24[24];  // latency by leading-zero count
extern const uint8_t PSX_GTE_LAT_M1[64];  // busy cycles by GTE command number

constexpr uint32_t PSX_DIV_LATENCY = 37;

uint32_t psx_mult_latency_s(int32_t rs);
uint32_t psx_mult_latency_u(uint32_t rs);
uint64_t psx_muldiv_set(CPUState* cpu, uint32_t latency);
void psx_muldiv_stall(CPUState* cpu);

uint32_t psx_gte_cmd_latency(uint32_t command);
void psx_gte_set(CPUState* cpu, uint32_t latency);
void psx_gte_stall(CPUState* cpu);
void psx_gte_read(CPUState* cpu, uint32_t dest);

uint32_t psx_lwl(CPUState* cpu, uint32_t addr, uint32_t old, uint32_t dest, uint32_t mask);
uint32_t psx_lwr(CPUState* cpu, uint32_t addr, uint32_t old, uint32_t dest, uint32_t mask);
void psx_swl(CPUState* cpu, uint32_t addr, uint32_t value);
void psx_swr(CPUState* cpu, uint32_t addr, uint32_t value);

}  // extern "C"
