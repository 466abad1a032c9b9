#include "host/host_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

extern "C" {

const PsxBiosBackend* bios_backend_for_file(const char* path, uint32_t* out_crc32, uint64_t* out_size) {
    if (out_crc32) *out_crc32 = 0;
    if (out_size) *out_size = 0;
    return reinterpret_cast<const PsxBiosBackend*>(
        static_cast<uintptr_t>(record("bios_backend_for_file", 0, {ptr_arg(path)})));
}
}  // extern "C"
