/*
 * Runs the core modules' reset routines one after another in a fixed sequence, then clears what
 * the test fakes have recorded. It takes no arguments and reports no result, so a fixture can run
 * it both before and after a test.
 */
#include "tests/core/core_reset.h"

#include "runtime/core/bios_hle.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/data_shards.h"
#include "runtime/core/devices.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interp.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "runtime/core/timers.h"
#include "tests/support/fakes/fake_calls.h"

namespace core_test {

// The fixture's own GuestMemory, trace log and CPUState are not handed in here; CoreFixture clears
// those in reset_machine, which its SetUp runs right after this.
void reset_core_modules() {
    // A reset added for another module belongs above the closing fake reset, or fake calls it
    // makes would stay in the log.
    psx_cycles_reset_for_boot();
    psx_devices_reset();
    mem_timing_reset();
    psx_icache_reset_all();
    psx_cpu_state_reset();
    memory_reset();
    timers_init();
    dma_init();
    interrupts_reset();
    psx_exceptions_reset();
    psx_exception_delivery_reset();
    psx_bios_hle_reset();
    psx_dispatch_reset();
    psx_scheduler_reset();
    psx_threads_reset();
    code_guard_reset_all();
    dirty_ram_reset();
    interp_reset();
    interp_boundary_reset();
    ls_shadow_reset();
    dirty_ram_xprobe_reset();
    ds_reset();
    idle_skip_reset();
    idle_skip_reset_switches();
    psx_vsync_query_hle_reset();
    // Last: some resets above ask the fakes (the SIO sequence) and must not show in the log.
    kv_test::fake::reset();
}

}  // namespace core_test
