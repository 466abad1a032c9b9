// Mod runtime operations that the guest machine core calls.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Runs the function-entry plug-in hooks registered for exactly this guest address.
void psx_mod_function_entry(CPUState* cpu, uint32_t entry);

// The mods' per-frame hooks, run at every vertical blank before its interrupt.
void mod_runtime_on_vblank(void);

// After a CPU-to-VRAM upload of this rectangle: the text translation's glyph patches over it.
void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);
// Rewrites in place the bytes of the sector at `lba` that the active plan's disc patches
// cover; form 0: 2048 bytes of user data, form 1: a 2352-byte raw sector.
void mod_runtime_patch_disc_sector(uint32_t lba, int form, uint8_t* buffer, int size);
// After a state load: checks the guarded writes against the restored RAM again and applies
// the main-executable writes again.
void mod_runtime_on_savestate_loaded(void);

}  // extern "C"
