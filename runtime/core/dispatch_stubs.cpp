// Minimal weak bodies of later modules' services (see dispatch_stubs.h). Each gives the
// answer of a machine where that module has nothing to do.
#include "runtime/core/dispatch_stubs.h"

#define PSX_WEAK __attribute__((weak))

extern "C" {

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
