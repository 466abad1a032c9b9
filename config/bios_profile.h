// BIOS profile files: the TOML description of one BIOS image for code generation (where the
// image is, how it loads, the translation seeds and output, and its address facts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KelvarothV4 {

struct BiosVectorTable {
    uint32_t ram_addr = 0;
    int32_t index_reg = 0;
    uint32_t table_rom_addr = 0;
    uint32_t table_count = 0;
    uint32_t table_ram_addr = 0;
};

struct BiosAlias {
    uint32_t ram_addr = 0;
    uint32_t target_key = 0;
};

// A range of ROM that the kernel copies to RAM.
struct BiosAddrCopy {
    std::string name;
    uint32_t rom_lo = 0;
    uint32_t rom_hi = 0;
    uint32_t ram_lo = 0;
    uint32_t runtime_base = 0;
    bool dispatch_from_ram = false;
    bool kernel_bless = false;
};

struct BiosConfig {
    std::filesystem::path config_path;
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::filesystem::path rom_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    std::string image_sha256;
    bool redistributable = false;
    std::filesystem::path seeds_path;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string out_stem;
    std::vector<BiosVectorTable> vector_tables;
    std::vector<BiosAlias> aliases;
    std::vector<BiosAddrCopy> address_copies;
    std::vector<uint32_t> install_slots;
    uint32_t shell_entry_phys = 0;
    uint32_t deliver_event_ret = 0;
};

// Finds the image a profile names (the host's search beside it); null keeps the path as given.
using BiosRomResolver = std::filesystem::path (*)(const std::filesystem::path& configured);

// Reads a profile. Throws std::runtime_error (texts naming the absolute profile path), or the
// TOML library's exception for a missing required key or a value of the wrong type.
BiosConfig load_bios_config(const std::filesystem::path& path, BiosRomResolver resolve_rom = nullptr);

}  // namespace KelvarothV4
