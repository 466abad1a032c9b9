// Loadable overlay modules: plain C for a captured region of guest code, written against the
// runtime's 44-slot callback table, with its `.ranges` provenance manifest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::codegen {

struct OverlayModuleSpec {
    uint32_t base = 0;               // KSEG0 address of the first captured byte (a multiple of 4)
    std::vector<uint8_t> bytes;      // the captured code
    std::vector<uint32_t> entries;   // function entries inside it; empty: the first byte only
    bool has_pair = false;
    uint64_t pair_id = 0;
};

struct OverlayModule {
    std::string c_text;
    std::string ranges_text;
    uint32_t region = 0;  // physical address of the first 4 KiB page
    uint32_t crc = 0;     // CRC-32 of the captured bytes
    std::string file_stem;  // "RRRRRRRR_CCCCCCCC", the cache name without ".dll"
};

// False with `err` set when the request cannot make a module (no bytes, an entry outside them).
bool emit_overlay_module(const OverlayModuleSpec& spec, OverlayModule& out, std::string* err);

}  // namespace kv::codegen
