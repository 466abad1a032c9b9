// A one-track CD-ROM XA disc image: an ISO9660 file system (primary volume descriptor,
// terminator, path tables, root directory) in Mode 2 Form 1 sectors, with its cue sheet.
// Form 2 (XA audio) sectors and CD-DA tracks are not written yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kvdisc {

struct DiscFile {
    std::string name;  // root-directory file name, upper case "NAME.EXT"
    std::string data;
};

struct DiscLayout {
    std::string volume_id = "KVDISC";
    std::string system_id = "PLAYSTATION";
};

// Sectors before the volume descriptors (the system area).
constexpr uint32_t kSystemAreaSectors = 16;

// "BOOT = cdrom:\NAME;1" and the kernel's thread, event and stack lines (numbers in hex).
std::string system_cnf_text(const std::string& boot_name, uint32_t tcbs, uint32_t events, uint32_t stack);

// A file name the file system can hold: 1..8 characters of A-Z, 0-9 and "_", optionally a dot
// and 0..3 more, 12 characters at most.
bool valid_file_name(const std::string& name);

// The raw image (whole 2,352-byte sectors). False, with the reason, for an unusable file list
// (bad or repeated names, a root directory that would not fit one sector).
bool build_disc_image(const std::vector<DiscFile>& files, const DiscLayout& layout, std::string& image,
                      std::string& error);

// The cue sheet of a one-track image named `bin_name`.
std::string cue_text(const std::string& bin_name);

// Writes STEM.bin and STEM.cue.
bool write_disc(const std::filesystem::path& stem, const std::vector<DiscFile>& files, const DiscLayout& layout,
                std::string& error);

}  // namespace kvdisc
