#include "runtime/core/ports.h"

#include <cstdio>
#include <cstdlib>

namespace {

HostPort s_host_port{};

}  // namespace

void host_port_install(const HostPort* port) { s_host_port = port ? *port : HostPort{}; }

extern "C" {

void psx_fatal_halt(const char* message) {
    if (s_host_port.fatal_halt) s_host_port.fatal_halt(message);
    std::fprintf(stderr, "FATAL: %s\n", message ? message : "(fatal)");
    std::fflush(nullptr);
    std::exit(1);
}

void psx_crash_trace_dump(const char* reason, const void* extra) {
    if (s_host_port.crash_dump) s_host_port.crash_dump(reason, extra);
}

}  // extern "C"
