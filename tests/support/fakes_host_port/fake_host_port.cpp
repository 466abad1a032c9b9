// The recording host services of the core: the fatal stop is logged and thrown instead of
// ending the process, the run report is only logged. Installed before any test runs.
#include "runtime/core/ports.h"
#include "tests/support/fakes/fake_calls.h"

namespace {

using kv_fake::ptr_arg;
using kv_fake::record;

void crash_dump(const char* reason, const void* extra) {
    record("psx_crash_trace_dump", 0, {ptr_arg(reason), ptr_arg(extra)});
}

[[noreturn]] void fatal_halt(const char* message) {
    record("psx_fatal_halt", 0, {ptr_arg(message)});
    throw kv_fake::FatalHalt{message ? message : "(fatal)"};
}

const HostPort kPort{fatal_halt, crash_dump};
[[maybe_unused]] const bool s_installed = (host_port_install(&kPort), true);

}  // namespace
