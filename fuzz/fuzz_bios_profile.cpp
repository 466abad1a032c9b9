// Feeds arbitrary text to the BIOS profile loader through a temporary file. Refusals are
// exceptions; only crashes and sanitizer reports count as findings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "config/bios_profile.h"
#include "fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path path = kv::fuzz::write_file("profile.toml", data, size);
    try {
        KelvarothV4::load_bios_config(path);
    } catch (const std::exception&) {
    }
    return 0;
}
