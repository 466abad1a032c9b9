// Host shell operations: BIOS image matching and search.
#pragma once

#include <cstdint>
#include <filesystem>

#include "runtime/core/cpu_state.h"
#include "runtime/core/ports.h"

extern "C" {

// The registered BIOS back-end whose image has the file's exact length and CRC-32, else null.
// The CRC-32 and length it computed go to the optional outputs.
const PsxBiosBackend* bios_backend_for_file(const char* path, uint32_t* out_crc32, uint64_t* out_size);

}  // extern "C"

namespace KelvarothV4 {
// The BIOS image path of a profile, or a matching image found beside it or in "bios" next to it.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& configured);
}
