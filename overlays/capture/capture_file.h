// A capture file as the capture store writes it: its windows with their bytes and word lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::ovl {

// One window of a capture file ("kelvaroth overlay capture v2").
struct CaptureWindow {
    uint32_t load_addr = 0;        // KSEG0 address of the first byte
    uint32_t guard_bytes = 0;
    std::vector<uint8_t> bytes;    // size bytes, guard included
    std::vector<uint32_t> executed, dispatch_entries;
};

// Reads the windows of a capture file; false with `err` set when the text is not one.
bool parse_capture_file(const std::string& text, std::vector<CaptureWindow>& out, std::string* err);

}  // namespace kv::ovl
