// Mod runtime operations that the guest machine core calls.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Runs the function-entry plug-in hooks registered for exactly this guest address.
void psx_mod_function_entry(CPUState* cpu, uint32_t entry);

}  // extern "C"
