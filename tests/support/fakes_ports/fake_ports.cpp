// The recording host services of the core: the fatal stop is logged and thrown instead of
// ending the process, the run report is only logged. Installed with the other recording ports
// before any test runs.
#include "tests/support/fakes_ports/fake_ports.h"

#include "runtime/core/debug_tap.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/ports.h"
#include "runtime/core/session_port.h"
#include "tests/support/fakes/fake_calls.h"

namespace {

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

void crash_dump(const char* reason, const void* extra) {
    record("psx_crash_trace_dump", 0, {ptr_arg(reason), ptr_arg(extra)});
}

[[noreturn]] void fatal_halt(const char* message) {
    record("psx_fatal_halt", 0, {ptr_arg(message)});
    throw kv_test::fake::FatalHalt{message ? message : "(fatal)"};
}

const HostPort kPort{fatal_halt, crash_dump};

void reset_ports() {
    kv_test::fake::install_ports();
    debug_cpu_ptr = nullptr;
    s_frame_count = 0;
    g_ram_read_watch_active = 0;
    g_call_unit_depth = 0;
    g_overlay_flush_pending_cycles = nullptr;
}

[[maybe_unused]] const bool s_installed = (kv_test::fake::install_ports(), kv_test::fake::on_reset(reset_ports), true);

}  // namespace

namespace kv_test::fake {

void install_ports() {
    host_port_install(&kPort);
    debug_tap_install(debug_tap());
    overlay_port_install(overlay_port());
    session_port_install(session_port());
}

}  // namespace kv_test::fake
