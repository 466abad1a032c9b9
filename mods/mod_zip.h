// The store's own reader of ZIP package archives: the central directory and stored or
// deflate entries, with every size, offset and checksum checked against the archive.
#pragma once

#include "mods/mod_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KelvarothV4 {

inline constexpr uint32_t kZipMaxEntries = 4096;
inline constexpr uint64_t kZipMaxExpandedBytes = 268435456;

struct ZipEntry {
    std::string name;  // backslashes turned into "/"
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_header_offset = 0;
    bool is_directory = false;
};

// Reads the end record and the central directory; refuses encrypted entries, other methods,
// unsafe names and archives that expand beyond the limit.
bool zip_read_directory(const ModBytes& archive, std::vector<ZipEntry>& entries, std::string* error);
// The entry's data, decoded and matched against its size and CRC-32.
bool zip_entry_data(const ModBytes& archive, const ZipEntry& entry, ModBytes& data, std::string* error);

}  // namespace KelvarothV4
