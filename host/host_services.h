// Host shell operations that the guest machine core calls.
#pragma once

#include <cstdint>
#include <filesystem>

#include "runtime/core/cpu_state.h"

extern "C" {

// The registered BIOS back-end whose image has the file's exact length and CRC-32, else null.
// The CRC-32 and length it computed go to the optional outputs.
const PsxBiosBackend* bios_backend_for_file(const char* path, uint32_t* out_crc32, uint64_t* out_size);

// Writes the run report "psx_last_run_report.json" for the current exit path.
void psx_crash_trace_dump(const char* reason, const void* extra);

// The one fatal stop: records the reason, writes the reports, ends the process (status 1).
// A null message stands for "(fatal)".
[[noreturn]] void psx_fatal_halt(const char* message);

// Ends a netplay match (records the reason as exit origin).
void netplay_soft_exit(const char* reason);

}  // extern "C"

namespace KelvarothV4 {
// The BIOS image path of a profile, or a matching image found beside it or in "bios" next to it.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& configured);
}
