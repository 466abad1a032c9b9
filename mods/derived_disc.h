// Derived discs: a mod's VCDIFF delta turns the user's stock disc image into a new image,
// decoded by an outside, trusted decoder program into a private cache beside the mods, checked
// against the size and SHA-256 the package declares, and reused by later commits of the same
// plan. The stock image is never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_resolution.h"

namespace KelvarothV4 {

// The raw image behind a disc path: the first file a cue sheet names (in the sheet's folder),
// else the path itself. Empty with `err` set when a cue sheet cannot be read or names no file.
std::filesystem::path raw_image_path(const std::filesystem::path& disc, std::string* err);

// Lower-case hexadecimal SHA-256 of a file's bytes; false with `err` naming the file.
bool sha256_of_file(const std::filesystem::path& path, std::string& hex, std::string* err);

// The decoder program: KELVAROTH_XDELTA3 when set, else "xdelta3.exe" in the program's folder
// (the folder that holds the mods folder), else the system's own xdelta3.
std::filesystem::path derived_disc_decoder(const std::filesystem::path& mods_dir);

// How long one decode may take before the decoder is ended.
constexpr uint64_t kDerivedDiscDecodeLimitMs = 20ull * 60 * 1000;

// Builds, or reuses, the derived disc of the plan with this fingerprint from the stock image
// at `disc_path`: "cache/<fingerprint>.bin" under the mods folder. False with one sentence in
// `err` on any failure (the temporary output is removed then).
bool derived_disc_build(const ModResolution::DerivedDisc& disc, const std::string& fingerprint,
                        const std::filesystem::path& mods_dir, const std::filesystem::path& disc_path,
                        std::filesystem::path& out, std::string& err,
                        uint64_t decode_limit_ms = kDerivedDiscDecodeLimitMs);

}  // namespace KelvarothV4
