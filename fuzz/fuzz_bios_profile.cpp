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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz_bios_profile." + std::to_string(getpid()) + ".toml");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        KelvarothV4::load_bios_config(path);
    } catch (const std::exception&) {
    }
    std::remove(path.c_str());
    return 0;
}
