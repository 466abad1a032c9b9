// Host-shell stand-ins: no BIOS registry, no run report; a fatal halt ends the process.
#include <cstdio>
#include <cstdlib>

#include "host/host_services.h"

extern "C" {

const PsxBiosBackend* bios_backend_for_file(const char*, uint32_t* out_crc32, uint64_t* out_size) {
    if (out_crc32) *out_crc32 = 0;
    if (out_size) *out_size = 0;
    return nullptr;
}

void psx_crash_trace_dump(const char*, const void*) {}

// The fatal paths have written their own text before they get here.
void psx_fatal_halt(const char*) {
    std::fflush(nullptr);
    std::exit(1);
}

void netplay_soft_exit(const char*) {}

}  // extern "C"
