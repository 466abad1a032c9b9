// Small services shared by the configuration loaders: hexadecimal fields, the project
// directory that relative paths resolve against, output stems and controller pad modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace KelvarothV4 {

// Pad modes as stored in the configuration records.
inline constexpr int kPadModeAnalog = 1;
inline constexpr int kPadModeDigital = 2;

// Reads a hexadecimal text (leading blanks, an optional sign and an optional "0x" allowed;
// conversion stops at the first non-digit) as an unsigned 32-bit value. Throws
// std::runtime_error "config field '<label>': expected hex string, got '<text>' (<reason>)"
// when no digit converts or the value needs more than 32 bits.
uint32_t parse_hex(std::string_view text, std::string_view label);

// The nearest directory, from the file's own upwards (8 at most), holding ".gitignore",
// ".git" or "CMakeLists.txt"; the file's own directory when none does. Never throws.
std::filesystem::path find_project_root(const std::filesystem::path& config_path);

// The name without a final ".bin" or ".exe" (any letter case); other names unchanged.
std::string derive_out_stem(std::string_view name);

// game.toml words: "analog" 1, "digital" 2, anything else `fallback`; "hybrid" throws
// std::runtime_error because it is not a game.toml value.
int pad_mode_from_string(std::string_view text, int fallback);
// settings.toml words: as above, but "hybrid" reads as analog.
int pad_mode_from_settings_string(std::string_view text, int fallback);
// "digital" for 2, "analog" for anything else.
const char* pad_mode_to_string(int mode);

}  // namespace KelvarothV4
