// The overlay port the core calls through, filled with the loader's functions. Captures of
// CD-ROM DMA are not taken here: their slots stay empty.
#include "overlays/loader/overlay_loader.h"
#include "runtime/core/overlay_port.h"

namespace kv::ovl {

const OverlayPort* overlay_loader_port(void) {
    static const OverlayPort port = [] {
        OverlayPort p{};
        p.fp_enabled = &kv::ovl::overlay_fp_enabled;
        p.fp_log = [](uint32_t pc, const void* snap, CPUState* cpu, int native) { kv::ovl::overlay_fp_log(pc, snap, cpu, native); };
        p.regs_snap = &kv::ovl::overlay_regs_snap;
        p.active_write_check = &kv::ovl::overlay_loader_active_write_check;
        p.call_native = &kv::ovl::overlay_loader_call_native;
        p.dispatch = &kv::ovl::overlay_loader_dispatch;
        p.is_candidate = &kv::ovl::overlay_loader_is_candidate;
        p.note_code_write = &kv::ovl::overlay_loader_note_code_write;
        p.resync_validation_after_restore = &kv::ovl::overlay_loader_resync_validation_after_restore;
        p.shadow_escape_fixup = &kv::ovl::overlay_loader_shadow_escape_fixup;
        p.shadow_native_thread_switch_bail = &kv::ovl::overlay_loader_shadow_native_thread_switch_bail;
        p.shadow_scheduler_escape_fixup = &kv::ovl::overlay_loader_shadow_scheduler_escape_fixup;
        p.resident_crc_at = &kv::ovl::psx_overlay_resident_crc_at;
        return p;
    }();
    return &port;
}

}  // namespace kv::ovl
