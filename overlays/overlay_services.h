// Overlay capture and compiled-overlay loader operations that the guest machine core calls.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Nesting depth of calls into compiled overlay units; reset after a non-local exit.
extern int g_call_unit_depth;
// Set only while compiled overlay code runs; the bus calls it before every guest store.
extern void (*g_overlay_flush_pending_cycles)(void);

// CD-ROM DMA into RAM that may hold captured overlay code.
void overlay_capture_before_dma(uint32_t addr, uint32_t len);
void overlay_capture_on_dma(uint32_t addr, uint32_t len, const uint8_t* bytes);

// Overlay floating-point trace.
int overlay_fp_enabled(void);
void overlay_fp_log(uint32_t pc, const void* snapshot, CPUState* cpu, int native);
void overlay_regs_snap(void* snapshot, const CPUState* cpu);

// Loader.
int overlay_loader_active_write_check(uint32_t ram_off, uint32_t width);
int overlay_loader_call_native(CPUState* cpu, uint32_t target);
int overlay_loader_dispatch(CPUState* cpu, uint32_t pc);
int overlay_loader_is_candidate(uint32_t phys);
void overlay_loader_note_code_write(void);
void overlay_loader_resync_validation_after_restore(void);
void overlay_loader_shadow_escape_fixup(uint32_t epoch);
int overlay_loader_shadow_native_thread_switch_bail(void);
void overlay_loader_shadow_scheduler_escape_fixup(void);
uint32_t psx_overlay_resident_crc_at(uint32_t addr, int* out_flag);

}  // extern "C"
