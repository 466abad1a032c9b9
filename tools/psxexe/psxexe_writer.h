// Writers for the two guest image formats the build produces: PS-X EXE files and raw ROM images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::tools {

struct ExeLayout {
    uint32_t entry_pc = 0;
    uint32_t initial_gp = 0;
    uint32_t load_address = 0;
    uint32_t bss_address = 0;
    uint32_t bss_size = 0;
    uint32_t stack_base = 0;
    uint32_t stack_offset = 0;
};

constexpr uint32_t kExeHeaderBytes = 2048;
constexpr uint32_t kRomBytes = 512 * 1024;

// The whole EXE file: the 2,048-byte header, then the image padded with zeros to a multiple
// of 2,048 bytes (the size the header records). Fails (empty result, message set) for an empty
// image or one that would not fit in guest RAM from the load address.
std::vector<uint8_t> make_psx_exe(const ExeLayout& layout, const std::vector<uint8_t>& image,
                                  std::string& message);

// A 512 KiB ROM image: the bytes, then zero fill. Fails for a larger input.
std::vector<uint8_t> make_rom_image(const std::vector<uint8_t>& bytes, std::string& message);

}  // namespace kv::tools
