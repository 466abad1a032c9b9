/*
 * Converts the loose text found in configuration files into definite values: hex strings to 32-bit
 * numbers, a file's location to a project directory, file names to stems and words to pad modes.
 * The functions hold no state and do not depend on each other beyond the private character
 * helpers. Bad hex text and one reserved pad word throw, while other unknown words give the
 * caller's fallback.
 */
#include "config/config_helpers.h"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>
#include <system_error>

namespace KelvarothV4 {

namespace {

// Gives -1 for a character that is no hex digit, which parse_hex uses both to test for a prefix
// and to stop.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A fixed set, so the result does not change with the process locale.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter because std::tolower is undefined for negative values, which a plain
        // char above 0x7F can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// Examples: " -0x10" gives 0xFFFFFFF0, "12G4" gives 0x12, and "0xZZ" gives 0 because the reading
// stops at the x.
uint32_t parse_hex(std::string_view text, std::string_view label) {
    auto fail = [&](const char* reason) -> uint32_t {
        throw std::runtime_error(
            fmt::format("config field '{}': expected hex string, got '{}' ({})", label, text, reason));
    };
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A "0x" prefix counts only when a hex digit follows; otherwise the 0 is the number.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_digit(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    size_t digits = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        int d = hex_digit(text[i]);
        if (d < 0) break;
        ++digits;
        if (!overflow) value = value * 16 + uint64_t(d);
        // Accumulation stops once the value passes 32 bits, so the 64-bit variable cannot wrap
        // back to a small number on a long string. Leading zeros do no harm: "0000000001" is 1,
        // while "100000000" overflows.
        if (value > 0xFFFFFFFFull) overflow = true;
    }
    if (digits == 0) return fail("no hexadecimal digits");
    if (overflow) return fail("value does not fit in 32 bits");
    uint32_t v = static_cast<uint32_t>(value);
    // The sign negates modulo 2^32: "-1" gives 0xFFFFFFFF.
    return negative ? uint32_t(0u - v) : v;
}

std::filesystem::path find_project_root(const std::filesystem::path& config_path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path abs = fs::absolute(config_path, ec);
    if (ec) abs = config_path;
    const fs::path start = abs.parent_path();
    fs::path dir = start;
    static const char* const kMarkers[] = {".gitignore", ".git", "CMakeLists.txt"};
    // The file's own directory counts as the first of the eight. At the filesystem root the parent
    // equals the directory itself, which ends the climb early.
    for (int examined = 0; examined < 8; ++examined) {
        for (const char* m : kMarkers) {
            // A marker that cannot be queried counts as absent, and the search goes on.
            std::error_code sec;
            // symlink_status: a dangling link still counts as an entry.
            if (fs::exists(fs::symlink_status(dir / m, sec)) && !sec) return dir;
        }
        fs::path parent = dir.parent_path();
        if (parent == dir) break;
        dir = parent;
    }
    // Falls back to the starting directory, not to the last one reached.
    return start;
}

std::string derive_out_stem(std::string_view name) {
    // The length test keeps the subtraction from wrapping. Only one suffix goes: "a.bin.exe"
    // becomes "a.bin", and ".bin" alone becomes empty.
    if (name.size() >= 4) {
        std::string_view tail = name.substr(name.size() - 4);
        if (iequals(tail, ".bin") || iequals(tail, ".exe"))
            return std::string(name.substr(0, name.size() - 4));
    }
    return std::string(name);
}

int pad_mode_from_string(std::string_view text, int fallback) {
    if (iequals(text, "analog")) return kPadModeAnalog;
    if (iequals(text, "digital")) return kPadModeDigital;
    if (iequals(text, "hybrid"))
        throw std::runtime_error(
            "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
            "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
    // An empty or misspelt word ends here without an error.
    return fallback;
}

int pad_mode_from_settings_string(std::string_view text, int fallback) {
    // Here "hybrid" must not throw, unlike in pad_mode_from_string, so the two parsers cannot be
    // merged.
    if (iequals(text, "analog") || iequals(text, "hybrid")) return kPadModeAnalog;
    if (iequals(text, "digital")) return kPadModeDigital;
    return fallback;
}

const char* pad_mode_to_string(int mode) {
    return mode == kPadModeDigital ? "digital" : "analog";
}

}  // namespace KelvarothV4
