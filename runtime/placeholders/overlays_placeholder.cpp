// Overlay stand-ins: no captures, no compiled modules, nothing resident.
#include "overlays/overlay_services.h"

extern "C" {

int g_call_unit_depth = 0;
void (*g_overlay_flush_pending_cycles)(void) = nullptr;

void overlay_capture_before_dma(uint32_t, uint32_t) {}
void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*) {}
int overlay_fp_enabled(void) { return 0; }
void overlay_fp_log(uint32_t, const void*, CPUState*, int) {}
void overlay_regs_snap(void*, const CPUState*) {}
int overlay_loader_active_write_check(uint32_t, uint32_t) { return 0; }
int overlay_loader_call_native(CPUState*, uint32_t) { return 0; }
int overlay_loader_dispatch(CPUState*, uint32_t) { return 0; }
int overlay_loader_is_candidate(uint32_t) { return 0; }
void overlay_loader_note_code_write(void) {}
void overlay_loader_resync_validation_after_restore(void) {}
void overlay_loader_shadow_escape_fixup(uint32_t) {}
int overlay_loader_shadow_native_thread_switch_bail(void) { return 0; }
void overlay_loader_shadow_scheduler_escape_fixup(void) {}
uint32_t psx_overlay_resident_crc_at(uint32_t, int* out_flag) {
    if (out_flag) *out_flag = 0;
    return 0;
}

}  // extern "C"
