// Minimal weak bodies of later modules' services (see dispatch_stubs.h). Each gives the
// answer of a machine where that module has nothing to do.
#include "runtime/core/dispatch_stubs.h"

#define PSX_WEAK __attribute__((weak))

extern "C" {

PSX_WEAK int psx_vsync_query_hle_try(CPUState*, uint32_t) { return 0; }

PSX_WEAK void ds_note_thread_switch(void) {}

}  // extern "C"
