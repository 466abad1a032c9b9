// The picture as PNG: the scanned-out display area (what the screen shows) or any RGB8 image.
// Used by the GPU word tool, the guest runner and the program's last-frame dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::gpuwords {

// Writes w x h RGB8 pixels as a PNG file; false with the reason in `err`.
bool write_png(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb, std::string* err);

// Writes the display area as the GPU scans it out now; false with the reason in `err` when the
// display area is empty or the file cannot be written.
bool write_display_png(const std::string& path, std::string* err);

}  // namespace kv::gpuwords
