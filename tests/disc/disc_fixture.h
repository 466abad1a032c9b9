// Disc images for the disc-media tests: made at test time with the project's disc builder,
// by hand for Mode 1 and odd layouts, and converted with the system's chdman.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace disc_test {

// A data track (SYSTEM.CNF booting SLES_123.45, a text file, an XA file of Form 2 sectors)
// and one CD-DA track of samples whose two bytes differ. Writes STEM.bin and STEM.cue.
void make_xa_audio_disc(const std::filesystem::path& stem);
// One Mode 1 track of `sectors` sectors with valid EDC and parity. Writes STEM.bin/.cue.
void make_mode1_disc(const std::filesystem::path& stem, uint32_t sectors);
// A Mode 1 sector with its EDC and parity.
void make_mode1_sector(uint8_t out[2352], uint32_t lba, const uint8_t* user);

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& data);

// Runs a program with arguments (no shell); its output goes to `log` when given, else is
// dropped. Returns the exit status, or -1.
int run_command(const std::vector<std::string>& argv, const std::filesystem::path& log = {});

// Runs several commands at once; the exit status of each, in order.
std::vector<int> run_commands(const std::vector<std::vector<std::string>>& commands);

// chdman, when the system has it.
std::string chdman_path();

}  // namespace disc_test
