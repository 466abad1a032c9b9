// The save-state CPU section: the 524-byte persistent register file of CPUState (general
// registers, pc, HI, LO, COP0, GTE data, GTE control, little-endian words in that order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : uint32_t { PSX_CPU_SECTION_TAG = 1, PSX_CPU_SECTION_BYTES = 524 };

// Writes the section into out (PSX_CPU_SECTION_BYTES bytes).
void psx_cpu_section_save(const CPUState* cpu, uint8_t* out);
// Loads a section; refuses (returns 0, CPU untouched) any length but 524. After a load the
// GTE registers are brought to their canonical form.
int psx_cpu_section_load(CPUState* cpu, const uint8_t* data, size_t len);

}  // extern "C"
