// Stand-ins for what the GTE calls of the widescreen layer: no frame forced to plain 4:3,
// precise NCLIP off.
#include "runtime/gpu/gte_deps.h"

extern "C" {

void psx_ws_note_gte_project(int) {}
int gpu_ws_present_native_43(void) { return 0; }
int gpu_ws_precise_nclip_enabled(void) { return 0; }

}  // extern "C"
