#include "overlays/overlay_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_fake::ptr_arg;
using kv_fake::record;

extern "C" {

int g_call_unit_depth = 0;
void (*g_overlay_flush_pending_cycles)(void) = nullptr;

void overlay_capture_before_dma(uint32_t addr, uint32_t len) { record("overlay_capture_before_dma", 0, {addr, len}); }
void overlay_capture_on_dma(uint32_t addr, uint32_t len, const uint8_t* bytes) {
    record("overlay_capture_on_dma", 0, {addr, len, ptr_arg(bytes)});
}
int overlay_fp_enabled(void) { return (int)record("overlay_fp_enabled", 0, {}); }
void overlay_fp_log(uint32_t pc, const void* snapshot, CPUState* cpu, int native) {
    record("overlay_fp_log", 0, {pc, ptr_arg(snapshot), ptr_arg(cpu), (uint64_t)native});
}
void overlay_regs_snap(void* snapshot, const CPUState* cpu) { record("overlay_regs_snap", 0, {ptr_arg(snapshot), ptr_arg(cpu)}); }
int overlay_loader_active_write_check(uint32_t ram_off, uint32_t width) {
    return (int)record("overlay_loader_active_write_check", 0, {ram_off, width});
}
int overlay_loader_call_native(CPUState* cpu, uint32_t target) { return (int)record("overlay_loader_call_native", 0, {ptr_arg(cpu), target}); }
int overlay_loader_dispatch(CPUState* cpu, uint32_t pc) { return (int)record("overlay_loader_dispatch", 0, {ptr_arg(cpu), pc}); }
int overlay_loader_is_candidate(uint32_t phys) { return (int)record("overlay_loader_is_candidate", 0, {phys}); }
void overlay_loader_note_code_write(void) { record("overlay_loader_note_code_write", 0, {}); }
void overlay_loader_resync_validation_after_restore(void) { record("overlay_loader_resync_validation_after_restore", 0, {}); }
void overlay_loader_shadow_escape_fixup(uint32_t epoch) { record("overlay_loader_shadow_escape_fixup", 0, {epoch}); }
int overlay_loader_shadow_native_thread_switch_bail(void) { return (int)record("overlay_loader_shadow_native_thread_switch_bail", 0, {}); }
void overlay_loader_shadow_scheduler_escape_fixup(void) { record("overlay_loader_shadow_scheduler_escape_fixup", 0, {}); }
uint32_t psx_overlay_resident_crc_at(uint32_t addr, int* out_flag) {
    if (out_flag) *out_flag = 0;
    return (uint32_t)record("psx_overlay_resident_crc_at", 0, {addr});
}

}  // extern "C"
