// The two host services the guest machine core calls, for the fuzz targets that link the
// core without the host shell. A fatal stop reached from a state a reader accepted is a
// fault of that reader, so it ends the run where libFuzzer sees it.
#include <cstdio>
#include <cstdlib>

#include "host/host_services.h"

extern "C" {

void psx_fatal_halt(const char* message) {
    std::fprintf(stderr, "FATAL: %s\n", message ? message : "(fatal)");
    std::abort();
}

void psx_crash_trace_dump(const char*, const void*) {}

}  // extern "C"
