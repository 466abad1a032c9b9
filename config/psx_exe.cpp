#include "config/psx_exe.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace Kelvaroth {

namespace {

constexpr size_t kHeaderSize = 2048;
constexpr size_t kMinFileSize = kHeaderSize + 4;
constexpr uint32_t kMaxTextSize = 0x200000;
constexpr uint32_t kRamEnd = 0x80200000;
// No valid file is longer; a longer one is refused after reading its header only.
constexpr uint64_t kMaxFileSize = kHeaderSize + kMaxTextSize;

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool in_kseg0(uint32_t a) { return a >= 0x80000000u && a <= 0x9FFFFFFFu; }

// A physical main-RAM address becomes the KSEG0 address of the same byte.
uint32_t normalise(uint32_t a) { return (a >= 1 && a <= 0x1FFFFF) ? (a | 0x80000000u) : a; }

PS1ExeHeader decode_header(const uint8_t* p)
{
    PS1ExeHeader h{};
    std::memcpy(h.magic, p + 0x000, 8);
    std::memcpy(h.unread_008, p + 0x008, 8);
    h.entry_pc = normalise(le32(p + 0x010));
    h.initial_gp = normalise(le32(p + 0x014));
    h.load_address = normalise(le32(p + 0x018));
    h.text_size = le32(p + 0x01C);
    std::memcpy(h.data_section, p + 0x020, 8);
    h.bss_address = normalise(le32(p + 0x028));
    h.bss_size = le32(p + 0x02C);
    h.stack_address = normalise(le32(p + 0x030));
    h.stack_offset = normalise(le32(p + 0x034));
    h.stack_pointer = normalise(le32(p + 0x038));
    std::memcpy(h.unread_03c, p + 0x03C, sizeof h.unread_03c);
    std::memcpy(h.guard_magic, p + 0x7E0, 8);
    h.guard_bytes = le32(p + 0x7E8);
    std::memcpy(h.unread_7ec, p + 0x7EC, sizeof h.unread_7ec);
    return h;
}

std::string size_mismatch(uint32_t text_size, uint64_t got)
{
    return fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                       uint64_t(kHeaderSize) + text_size, text_size, got);
}

} // namespace

bool PS1ExeParser::validate_header(const PS1ExeHeader& h, std::string& message)
{
    if (std::memcmp(h.magic, "PS-X EXE", 8) != 0) {
        const size_t n = std::find(h.magic, h.magic + 8, '\0') - h.magic;
        message = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'",
                              std::string_view(h.magic, n));
        return false;
    }
    if (!in_kseg0(h.load_address)) {
        message = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)",
                              h.load_address);
        return false;
    }
    if (h.text_size == 0) {
        message = "Invalid file size: 0 bytes";
        return false;
    }
    if (h.text_size > kMaxTextSize) {
        message = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", h.text_size);
        return false;
    }
    // Cannot wrap: the load address is at most 0x9FFFFFFF and the size at most 2 MiB.
    const uint32_t end = h.load_address + h.text_size;
    if (end > kRamEnd) {
        message = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)",
                              h.load_address, end);
        return false;
    }
    if (!in_kseg0(h.entry_pc)) {
        message = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", h.entry_pc);
        return false;
    }
    if (h.entry_pc < h.load_address || h.entry_pc >= end) {
        message = fmt::format("Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). "
                              "This may indicate overlay-based loading.",
                              h.entry_pc, h.load_address, end);
    }
    return true;
}

bool PS1Executable::validate(std::string& message) const
{
    if (!PS1ExeParser::validate_header(header, message))
        return false;
    if (payload.size() != header.text_size) {
        message = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", header.text_size,
                              payload.size());
        return false;
    }
    const uint32_t load = header.load_address;
    const uint32_t end = load + header.text_size;
    const uint32_t bss = header.bss_address;
    if (header.bss_size == 0 || bss >= end)
        return true;
    const uint32_t bss_end = bss + header.bss_size;
    if (bss < load) {
        message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", bss,
                              bss_end, load, end);
        return false;
    }
    const auto first = payload.begin() + (bss - load);
    if (std::any_of(first, payload.end(), [](uint8_t b) { return b != 0; })) {
        message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                              bss, bss_end, load, end);
        return false;
    }
    return true;
}

uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t text_size)
{
    if (std::memcmp(header.guard_magic, kv::exe_tag::kGuardMagic, 8) != 0)
        return 0;
    const uint32_t g = header.guard_bytes;
    if (g < 1 || g > 4096 || g % 4 != 0 || uint64_t(text_size) < uint64_t(g) + 4)
        return 0;
    return g;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& data, std::string& message)
{
    if (data.size() < kMinFileSize) {
        message = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", data.size());
        return std::nullopt;
    }
    PS1Executable exe;
    exe.header = decode_header(data.data());
    if (!validate_header(exe.header, message))
        return std::nullopt;
    if (data.size() != kHeaderSize + exe.header.text_size) {
        message = size_mismatch(exe.header.text_size, data.size());
        return std::nullopt;
    }
    exe.payload.assign(data.begin() + kHeaderSize, data.end());
    exe.guard_bytes = decode_analysis_guard_bytes(exe.header, exe.header.text_size);
    if (!exe.validate(message))
        return std::nullopt;
    return exe;
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path& path, std::string& message)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        message = fmt::format("Failed to open file: {}", path.string());
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        message = fmt::format("Failed to open file: {}", path.string());
        return std::nullopt;
    }
    const std::streamoff end = in.tellg();
    if (end < 0) {
        message = "Failed to read file";
        return std::nullopt;
    }
    const uint64_t size = uint64_t(end);
    in.seekg(0, std::ios::beg);
    if (size < kMinFileSize) {
        message = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
        return std::nullopt;
    }
    if (size > kMaxFileSize) {
        // Too long for any valid header: check the header alone so that the answer is the one
        // the whole file would get, without holding an arbitrarily large file in memory.
        uint8_t head[kHeaderSize];
        if (!in.read(reinterpret_cast<char*>(head), kHeaderSize)) {
            message = "Failed to read file";
            return std::nullopt;
        }
        const PS1ExeHeader h = decode_header(head);
        if (validate_header(h, message))
            message = size_mismatch(h.text_size, size);
        return std::nullopt;
    }
    std::vector<uint8_t> data(size);
    if (!in.read(reinterpret_cast<char*>(data.data()), std::streamsize(size))) {
        message = "Failed to read file";
        return std::nullopt;
    }
    return parse_buffer(data, message);
}

bool apply_static_analysis_bound(PS1Executable& exe, uint32_t size, std::string& message)
{
    const uint32_t T = exe.header.text_size;
    const uint64_t L = exe.header.load_address;
    const uint64_t E = exe.header.entry_pc;
    if (size == 0) {
        message = "game.text_size must be nonzero";
        return false;
    }
    if (size % 4 != 0) {
        message = fmt::format("game.text_size 0x{:X} is not instruction-aligned", size);
        return false;
    }
    if (L + size > kRamEnd) {
        message = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", size);
        return false;
    }
    if (E < L || E >= L + std::min(size, T)) {
        message = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", size, uint32_t(E));
        return false;
    }
    if (size > T) {
        const uint64_t page_rounded = (uint64_t(T) + 4095) & ~uint64_t(4095);
        if (size == page_rounded)
            return true;
        message = fmt::format(
            "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical page-rounded reservation",
            size, T);
        return false;
    }
    if (size == T)
        return true;
    if (size % 4096 != 0) {
        message = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", size);
        return false;
    }
    if (exe.payload.size() != T) {
        message = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}",
                              exe.payload.size(), T);
        return false;
    }
    exe.header.text_size = size;
    exe.payload.resize(size);
    exe.guard_bytes = 0;
    return true;
}

} // namespace Kelvaroth
