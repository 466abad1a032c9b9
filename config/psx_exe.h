// Reader and validator of PS-X EXE files: a 2048-byte header followed by the image that is
// copied to one contiguous range of main RAM. Failures are reported through a message string
// and an empty or false result; nothing here throws for bad input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kelvaroth {

namespace kv::exe_tag {
// Optional analysis guard trailer at header offset 0x7E0.
inline constexpr char kGuardMagic[8] = {'K', 'E', 'L', 'V', 'G', 'R', 'D', '1'};
} // namespace kv::exe_tag

// The first 2048 bytes of the file. Address words in the KSEG0 range are kept as read;
// physical main-RAM addresses (1..0x1FFFFF) are normalised to their KSEG0 form on parse.
struct PS1ExeHeader {
    char magic[8];
    uint8_t unread_008[8];
    uint32_t entry_pc;
    uint32_t initial_gp;
    uint32_t load_address;
    uint32_t text_size;
    uint8_t data_section[8];
    uint32_t bss_address;
    uint32_t bss_size;
    uint32_t stack_address;
    uint32_t stack_offset;
    uint32_t stack_pointer;
    uint8_t unread_03c[1956];
    char guard_magic[8];
    uint32_t guard_bytes;
    uint8_t unread_7ec[20];
};
static_assert(sizeof(PS1ExeHeader) == 2048, "PS-X EXE header is 2048 bytes");

struct PS1Executable {
    PS1ExeHeader header{};
    std::vector<uint8_t> payload;  // the text_size bytes after the header
    uint32_t guard_bytes = 0;      // accepted guard length, 0 without a valid trailer

    // True when header and payload agree; on failure `message` holds the reason.
    bool validate(std::string& message) const;
};

class PS1ExeParser {
public:
    static std::optional<PS1Executable> parse_file(const std::filesystem::path& path, std::string& message);
    static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& data, std::string& message);
    // Accepts an entry point outside the loaded range but leaves a warning in `message`.
    static bool validate_header(const PS1ExeHeader& header, std::string& message);
};

// Guard length of the header's trailer for an image of `text_size` bytes, or 0.
uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t text_size);

// Bounds the analysed image to a configured text size; changes `exe` only on success.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t text_size, std::string& message);

} // namespace Kelvaroth
