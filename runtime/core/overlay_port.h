// What the core asks of the overlay layer (captures of code loaded at run time, the compiled
// overlay loader, its floating-point trace). The core declares the table and calls it; the
// overlay layer or a test's recording fake installs it. An empty slot answers "nothing
// captured, nothing compiled, nothing resident" at the cost of one untaken branch.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/ports.h"

struct OverlayPort {
    // CD-ROM DMA into RAM that may hold captured overlay code.
    void (*capture_before_dma)(uint32_t addr, uint32_t len);
    void (*capture_on_dma)(uint32_t addr, uint32_t len, const uint8_t* bytes);
    // Floating-point trace.
    int (*fp_enabled)(void);
    void (*fp_log)(uint32_t pc, const void* snapshot, CPUState* cpu, int native);
    void (*regs_snap)(void* snapshot, const CPUState* cpu);
    // Loader.
    int (*active_write_check)(uint32_t ram_off, uint32_t width);
    int (*call_native)(CPUState* cpu, uint32_t target);
    int (*dispatch)(CPUState* cpu, uint32_t pc);
    int (*is_candidate)(uint32_t phys);
    void (*note_code_write)(void);
    void (*resync_validation_after_restore)(void);
    void (*shadow_escape_fixup)(uint32_t epoch);
    int (*shadow_native_thread_switch_bail)(void);
    void (*shadow_scheduler_escape_fixup)(void);
    // CRC of the resident overlay at addr; *out_flag 1 when one is resident.
    uint32_t (*resident_crc_at)(uint32_t addr, int* out_flag);
};

// Installs the overlay layer (copied); null empties every slot. Selected at machine power-on.
void overlay_port_install(const OverlayPort* port);

extern "C" {

extern OverlayPort g_overlay_port;

// Nesting depth of calls into compiled overlay units; reset after a non-local exit.
extern int g_call_unit_depth;
// Set only while compiled overlay code runs; the bus calls it before every guest store.
extern void (*g_overlay_flush_pending_cycles)(void);

inline void overlay_capture_before_dma(uint32_t addr, uint32_t len) { KV_PORT_CALL(g_overlay_port, capture_before_dma, addr, len); }
inline void overlay_capture_on_dma(uint32_t addr, uint32_t len, const uint8_t* bytes) {
    KV_PORT_CALL(g_overlay_port, capture_on_dma, addr, len, bytes);
}
inline int overlay_fp_enabled(void) { return KV_PORT_ANSWER(g_overlay_port, fp_enabled, 0); }
inline void overlay_fp_log(uint32_t pc, const void* snapshot, CPUState* cpu, int native) {
    KV_PORT_CALL(g_overlay_port, fp_log, pc, snapshot, cpu, native);
}
inline void overlay_regs_snap(void* snapshot, const CPUState* cpu) { KV_PORT_CALL(g_overlay_port, regs_snap, snapshot, cpu); }
inline int overlay_loader_active_write_check(uint32_t ram_off, uint32_t width) {
    return KV_PORT_ANSWER(g_overlay_port, active_write_check, 0, ram_off, width);
}
inline int overlay_loader_call_native(CPUState* cpu, uint32_t target) { return KV_PORT_ANSWER(g_overlay_port, call_native, 0, cpu, target); }
inline int overlay_loader_dispatch(CPUState* cpu, uint32_t pc) { return KV_PORT_ANSWER(g_overlay_port, dispatch, 0, cpu, pc); }
inline int overlay_loader_is_candidate(uint32_t phys) { return KV_PORT_ANSWER(g_overlay_port, is_candidate, 0, phys); }
inline void overlay_loader_note_code_write(void) { KV_PORT_CALL(g_overlay_port, note_code_write); }
inline void overlay_loader_resync_validation_after_restore(void) { KV_PORT_CALL(g_overlay_port, resync_validation_after_restore); }
inline void overlay_loader_shadow_escape_fixup(uint32_t epoch) { KV_PORT_CALL(g_overlay_port, shadow_escape_fixup, epoch); }
inline int overlay_loader_shadow_native_thread_switch_bail(void) {
    return KV_PORT_ANSWER(g_overlay_port, shadow_native_thread_switch_bail, 0);
}
inline void overlay_loader_shadow_scheduler_escape_fixup(void) { KV_PORT_CALL(g_overlay_port, shadow_scheduler_escape_fixup); }
inline uint32_t psx_overlay_resident_crc_at(uint32_t addr, int* out_flag) {
    if (g_overlay_port.resident_crc_at) return g_overlay_port.resident_crc_at(addr, out_flag);
    if (out_flag) *out_flag = 0;
    return 0;
}

}  // extern "C"
