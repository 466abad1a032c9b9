/*
 * Builds both guest image formats in memory as byte vectors. Each builder checks its input first,
 * then fills a zeroed buffer, so whatever is not stored stays zero. An empty result means failure,
 * with the reason in message.
 */
#include "tools/psxexe/psxexe_writer.h"

#include <cstring>

namespace kv::tools {
namespace {

// Low byte first on any host; at + 3 must lie inside the vector.
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
    out[at + 2] = uint8_t(v >> 16);
    out[at + 3] = uint8_t(v >> 24);
}

}  // namespace

std::vector<uint8_t> make_psx_exe(const ExeLayout& layout, const std::vector<uint8_t>& image,
                                  std::string& message) {
    if (image.empty()) {
        message = "empty image";
        return {};
    }
    // Rounds up in 64 bits: 1 byte gives 2048, 2049 give 4096.
    const uint64_t padded = (uint64_t(image.size()) + kExeHeaderBytes - 1) / kExeHeaderBytes * kExeHeaderBytes;
    const uint32_t ram_off = layout.load_address & 0x1FFFFFFFu;
    // Loaded at 0x801FF800, 2048 bytes end exactly at 2 MiB and pass; one more pads to 4096 and
    // fails.
    if ((layout.load_address & 0xE0000000u) != 0x80000000u || ram_off + padded > 0x200000u) {
        message = "image does not fit in guest RAM from the load address";
        return {};
    }
    std::vector<uint8_t> out(kExeHeaderBytes + padded, 0);
    std::memcpy(out.data(), "PS-X EXE", 8);
    put32(out, 0x10, layout.entry_pc);
    put32(out, 0x14, layout.initial_gp);
    put32(out, 0x18, layout.load_address);
    put32(out, 0x1C, uint32_t(padded));
    put32(out, 0x28, layout.bss_address);
    put32(out, 0x2C, layout.bss_size);
    put32(out, 0x30, layout.stack_base);
    put32(out, 0x34, layout.stack_offset);
    std::memcpy(out.data() + kExeHeaderBytes, image.data(), image.size());
    return out;
}

std::vector<uint8_t> make_rom_image(const std::vector<uint8_t>& bytes, std::string& message) {
    if (bytes.size() > kRomBytes) {
        message = "ROM contents larger than 512 KiB";
        return {};
    }
    std::vector<uint8_t> out(kRomBytes, 0);
    // An empty vector's data() may be null, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace kv::tools
