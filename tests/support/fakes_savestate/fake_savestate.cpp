// The save-state layer's polls, for machines that do not link the real one. Apart from the
// other fakes so that a program linking the real layer never pulls this file in.
#include "savestate/savestate_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

extern "C" {

void savestate_poll(CPUState* cpu, uint32_t resume_pc) { record("savestate_poll", 0, {ptr_arg(cpu), resume_pc}); }
void psx_rewind_poll(CPUState* cpu, uint32_t resume_pc) { record("psx_rewind_poll", 0, {ptr_arg(cpu), resume_pc}); }
void psx_frontend_on_savestate_loaded(void) { record("psx_frontend_on_savestate_loaded", 0, {}); }

}  // extern "C"
