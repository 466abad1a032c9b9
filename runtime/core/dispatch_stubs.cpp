// Minimal weak bodies of later modules' services (see dispatch_stubs.h). Each gives the
// answer of a machine where that module has nothing to do.
#include "runtime/core/dispatch_stubs.h"

#define PSX_WEAK __attribute__((weak))

extern "C" {

PSX_WEAK void psx_rfe_escape_check(CPUState*) {}
PSX_WEAK void psx_exception_longjmp(void) {}
PSX_WEAK void psx_restore_state_escape(void) {}
PSX_WEAK void psx_rfe_mark_escape(void) {
    if (psx_get_in_exception()) {
        g_rfe_escape_pending = 1;
        if (g_exc_escape_reason != 3)
            g_exc_escape_reason = 1;
    }
}
PSX_WEAK uint64_t psx_exception_setjmp_epoch(void) { return 0; }
PSX_WEAK uint32_t g_exc_escape_reason = 0;
PSX_WEAK int32_t g_rfe_escape_pending = 0;
PSX_WEAK void* g_exception_owner_fiber = nullptr;
PSX_WEAK int32_t g_pending_exception_longjmp = 0;


PSX_WEAK int dirty_ram_is_dirty(uint32_t) { return 0; }
PSX_WEAK int psx_kernel_bless_dispatchable(uint32_t) { return 1; }
PSX_WEAK int dirty_ram_text_native_ok_ranges(const PsxGameCodeRange* ranges, uint32_t count) {
    return ranges != nullptr && count != 0;
}

PSX_WEAK PsxBiosHleHook g_psx_bios_hle_hook = nullptr;
PSX_WEAK void psx_bios_hle_configure(int, int) { g_psx_bios_hle_hook = nullptr; }

PSX_WEAK int psx_vsync_query_hle_try(CPUState*, uint32_t) { return 0; }

PSX_WEAK void ds_note_thread_switch(void) {}

}  // extern "C"
