// Recording fakes of what the GTE calls of the widescreen layer (precise geometry is the real
// one, in the GPU library). Kept apart from the GTE's own fakes so that a test linking the real GTE gets these.
#include "runtime/gpu/gte_deps.h"
#include "tests/support/fakes/fake_calls.h"

using kv_fake::record;

extern "C" {

void psx_ws_note_gte_project(int count) { record("psx_ws_note_gte_project", 0, {uint64_t(int64_t(count))}); }
int gpu_ws_present_native_43(void) { return int(record("gpu_ws_present_native_43", 0, {})); }
int gpu_ws_precise_nclip_enabled(void) { return int(record("gpu_ws_precise_nclip_enabled", 0, {})); }

}  // extern "C"
