// A CD-ROM XA disc image: an ISO9660 file system (primary volume descriptor, terminator, path
// tables, root directory with XA attributes) in Mode 2 Form 1 sectors, files of Form 2 sectors
// (XA audio), CD-DA tracks after the data track, and the cue sheet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kv::disc {

struct DiscFile {
    std::string name;  // root-directory file name, upper case "NAME.EXT"
    std::string data;
    // Form 2 file (XA audio): `data` holds whole 2324-byte sector payloads; sector i is written
    // on channel i % channels with this coding byte, as real-time audio.
    bool form2 = false;
    uint8_t channels = 1;
    uint8_t coding = 0;
};

struct DiscLayout {
    std::string volume_id = "KVDISC";
    std::string system_id = "PLAYSTATION";
    // CD-DA tracks 2, 3, ... after the data track: 44.1 kHz 16-bit stereo little-endian
    // samples, each track behind a two-second pregap of silence.
    std::vector<std::string> audio_tracks;
};

// Where the tracks lie in the image, in sectors from its start.
struct TrackLayout {
    uint32_t data_sectors = 0;
    std::vector<uint32_t> audio_pregap;  // first sector of each audio track's pregap
    uint32_t total_sectors = 0;
};

// Sectors before the volume descriptors (the system area).
constexpr uint32_t kSystemAreaSectors = 16;

// "BOOT = cdrom:\NAME;1" and the kernel's thread, event and stack lines (numbers in hex).
std::string system_cnf_text(const std::string& boot_name, uint32_t tcbs, uint32_t events, uint32_t stack);

// A file name the file system can hold: 1..8 characters of A-Z, 0-9 and "_", optionally a dot
// and 0..3 more, 12 characters at most.
bool valid_file_name(const std::string& name);

// The raw image (whole 2,352-byte sectors). False, with the reason, for an unusable file list
// (bad or repeated names, a root directory that would not fit one sector, Form 2 data that is
// not whole sectors).
bool build_disc_image(const std::vector<DiscFile>& files, const DiscLayout& layout, std::string& image,
                      std::string& error, TrackLayout* tracks = nullptr);

// The cue sheet of an image named `bin_name` with these tracks.
std::string cue_text(const std::string& bin_name, const TrackLayout& tracks = TrackLayout{});

// Writes STEM.bin and STEM.cue.
bool write_disc(const std::filesystem::path& stem, const std::vector<DiscFile>& files, const DiscLayout& layout,
                std::string& error);

}  // namespace kv::disc
