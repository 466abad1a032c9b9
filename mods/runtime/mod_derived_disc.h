// Derived discs: a mod's VCDIFF delta turns the user's stock disc image into a new image,
// decoded by an outside, trusted decoder program into a private cache beside the mods, checked
// against the size and SHA-256 the package declares, and reused by later commits of the same
// plan. The stock image is never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/runtime/mod_runtime.h"

namespace KelvarothV4 {

// The decoder program: KELVAROTH_XDELTA3 when set, else "xdelta3.exe" in the program's folder
// (the folder that holds the mods folder), else the system's own xdelta3.
std::filesystem::path derived_disc_decoder(const std::filesystem::path& mods_dir);

// How long one decode may take before the decoder is ended.
constexpr uint64_t kDerivedDiscDecodeLimitMs = 20ull * 60 * 1000;

// The commit's derived-disc step (a ModDerivedDiscBuilder): builds, or reuses,
// "cache/<fingerprint>.bin" under the mods folder from the stock image. False with one sentence
// in `error` on any failure (the temporary output is removed then).
bool derived_disc_build(const ModDerivedDiscRequest& request, std::filesystem::path& image, std::string& error);
// The same with another limit on the decoder's time.
bool derived_disc_build_within(const ModDerivedDiscRequest& request, uint64_t limit_ms, std::filesystem::path& image,
                               std::string& error);

}  // namespace KelvarothV4
