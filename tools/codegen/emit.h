// Writes translation units in the form the runtime links: translated functions, the game's
// dispatch and code-range tables, or a BIOS dispatcher unit with its records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/codegen/program.h"

namespace kv::codegen {

struct OutputFile {
    std::string name;
    std::string text;
};

struct GameOptions {
    std::string stem = "game";          // file names: <stem>_decls.h, <stem>_NN.cpp, <stem>_tables.cpp
    std::vector<uint32_t> hooks;        // entries that call psx_mod_function_entry
    unsigned units = 1;                 // function units written (some may be empty)
    bool inline_helpers = false;        // expand the cycle helpers at every instruction
};

struct BiosLayout {
    std::string prefix = "OpenBIOS";    // name prefix, without the underscore
    std::string label = "OPENBIOS";
    bool builtin = true;
    uint32_t kernel_ram_start = 0x500;
    uint32_t kernel_ram_end = 0x500;    // exclusive; equal to start when there is no kernel
    uint32_t kernel_rom_offset = 0;
    uint32_t shell_ram_base = 0x30000;
    uint32_t shell_len = 0;
    uint32_t shell_rom_addr = 0x1FC00000;  // physical
    uint32_t event_return_pc = 0;
    unsigned units = 1;
    bool inline_helpers = false;
    // Run addresses of register jumps that leave an exception through the kernel's exit
    // buffer: after setting the continuation they take the state-restore escape.
    std::vector<uint32_t> restore_escapes;

    uint32_t kernel_src_start() const { return 0x1FC00000u + kernel_rom_offset; }
    uint32_t kernel_len() const { return kernel_ram_end - kernel_ram_start; }
};

// The key under which the BIOS dispatcher finds a guest address: RAM folds to 2 MiB, the
// kernel's ROM source maps to its RAM address, the shell's RAM copy to its ROM address.
uint32_t bios_canonical_key(uint32_t pc, const BiosLayout& layout);

// Function names.
std::string game_function_name(uint32_t entry);
std::string bios_function_name(const BiosLayout& layout, uint32_t key);

std::vector<OutputFile> emit_game(const Program& prog, const GameOptions& opt);
std::vector<OutputFile> emit_bios(const Program& prog, const BiosLayout& layout, const std::vector<uint8_t>& rom,
                                  std::vector<std::string>* warnings = nullptr);

// Row data the tables are written from (exposed for checks of order and uniqueness).
struct GameRow {
    uint32_t pc;
    uint32_t resume_pc;
    uint32_t range_index;
    std::string fn;
};
std::vector<GameRow> game_rows(const Program& prog);

struct BiosRow {
    uint32_t key;
    std::string fn;
    enum Kind { Entry, Continuation, OutOfImage } kind;
    uint32_t resume_label;   // continuation: the KSEG1 ROM address; out-of-image: the address passed
    std::string target_fn;   // continuation: the function it resumes
};
std::vector<BiosRow> bios_rows(const Program& prog, const BiosLayout& layout, std::vector<std::string>* warnings);

}  // namespace kv::codegen
