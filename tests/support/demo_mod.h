// A mod package for the demo title whose one patch rewrites the demo's first two instructions
// (lui t0,hi; addiu t0,t0,lo) under an expected-bytes guard: with the same value built another
// way (lui; ori) the run prints the applied plan and still plays to the stock state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace demo_mod {

// The two instructions as hexadecimal bytes: as the EXE holds them, or the same value otherwise.
inline std::string entry(bool same_value_otherwise) {
    const std::string exe = TempDir::read(std::filesystem::path(KV_BINARY_DIR) / "guest/demo/demo.exe");
    uint32_t w[2] = {0, 0};
    if (exe.size() >= 2056) std::memcpy(w, exe.data() + 2048, 8);
    if (same_value_otherwise) {
        const uint32_t v = (w[0] << 16) + uint32_t(int32_t(int16_t(w[1] & 0xFFFFu)));
        w[0] = 0x3C080000u | (v >> 16);
        w[1] = 0x35080000u | (v & 0xFFFFu);
    }
    std::string hex;
    char b[3];
    for (uint32_t x : w)
        for (int i = 0; i < 4; ++i) {
            std::snprintf(b, sizeof b, "%02x", unsigned((x >> (8 * i)) & 0xFFu));
            hex += b;
        }
    return hex;
}

// A manifest with one feature "f" patching the entry from `expected` to `replace`.
inline std::string package(const std::string& id, const std::string& expected, const std::string& replace,
                           bool enabled = true) {
    return "format_version = 6\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"Check\"\n[[target]]\n"
           "game_id = \"KVDEMO-01\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = " +
           (enabled ? "true" : "false") + "\n[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80176E90\n"
           "expected = \"" + expected + "\"\nreplace = \"" + replace + "\"\n";
}

// A folder that runs the program as if installed there (its own "mods" folder and settings):
// a hard link of the program beside links to the built BIOS, demo and assets.
inline std::filesystem::path install_program(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const std::string bin = std::string(KV_BINARY_DIR) + "/bin";
    fs::create_directories(dir);
    fs::create_hard_link(bin + "/kelvaroth", dir / "kelvaroth");
    for (const char* name : {"bios", "demo", "assets"}) fs::create_directory_symlink(bin + "/" + name, dir / name);
    fs::copy_file(bin + "/game.toml", dir / "game.toml");
    return dir / "kelvaroth";
}

}  // namespace demo_mod
