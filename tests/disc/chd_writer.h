// A small CHD v5 writer for the tests: CD images whose hunks are all cdzs (zstd), the one
// CD codec chdman cannot write. Not part of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace disc_test {

struct ChdTrackSpec {
    std::string type;     // "MODE2_RAW", "MODE1_RAW", "AUDIO"
    uint32_t frames = 0;  // frames of the source, pregap included
    uint32_t pregap = 0;  // stored at the start of the track (PGTYPE V...)
};

// `bin`: the tracks' raw 2352-byte sectors end to end, audio little-endian. Sectors whose
// sync and parity can be rebuilt are stored without them and flagged, as the format allows.
void write_cdzs_chd(const std::filesystem::path& out, const std::string& bin, const std::vector<ChdTrackSpec>& tracks,
                    uint32_t frames_per_hunk);

}  // namespace disc_test
