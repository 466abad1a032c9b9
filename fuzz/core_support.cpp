// The host services of the guest machine core, for the fuzz targets that link the core
// without the host shell. A fatal stop reached from a state a reader accepted is a
// fault of that reader, so it ends the run where libFuzzer sees it.
#include <cstdio>
#include <cstdlib>

#include "runtime/core/ports.h"

namespace {

[[noreturn]] void abort_run(const char* message) {
    std::fprintf(stderr, "FATAL: %s\n", message ? message : "(fatal)");
    std::abort();
}

const HostPort kPort{abort_run, nullptr};
[[maybe_unused]] const bool s_port_installed = (host_port_install(&kPort), true);

}  // namespace
