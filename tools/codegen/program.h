// The code generator's view of a guest image: code regions, function discovery and the
// partition of swept code into translated functions.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/codegen/mips.h"

namespace kv::codegen {

enum class RegionKind : uint8_t { Exe, Rom, Kernel, Shell };

// Guest code that executes at run_base.. (run addresses carry their segment bits) and whose
// bytes come from an image. rom_phys is the physical ROM address of the first byte for BIOS
// regions (the kernel and the shell run from RAM copies of ROM bytes), 0 for an EXE.
struct Region {
    RegionKind kind = RegionKind::Exe;
    uint32_t run_base = 0;
    uint32_t size = 0;
    const uint8_t* bytes = nullptr;
    uint32_t rom_phys = 0;

    uint32_t phys_base() const { return run_base & 0x1FFFFFFFu; }
    bool contains_phys(uint32_t phys) const { return phys - phys_base() < size; }
    uint32_t word_at(uint32_t run_addr) const;
    // The ROM address in KSEG1 form of a run address (the label BIOS resume points carry).
    uint32_t rom_kseg1(uint32_t run_addr) const { return 0xA0000000u | (rom_phys + (run_addr - run_base)); }
};

struct Function {
    const Region* region = nullptr;
    uint32_t start = 0;  // run address of the entry
    uint32_t end = 0;    // exclusive
    std::vector<uint32_t> resume_points;  // return addresses of calls inside [start, end)
    bool hooked = false;
};

struct DiscoverOptions {
    // Also seed every aligned word of the regions that points at plausible code (call tables).
    bool scan_pointers = false;
};

// Physical addresses that stand for code of another region: the kernel's and the shell's
// source bytes in ROM are the same code as their RAM copies.
struct Alias {
    uint32_t phys_start = 0;
    uint32_t len = 0;
    uint32_t run_base = 0;  // run address that phys_start stands for
};

struct Program {
    std::vector<Region> regions;
    std::vector<Alias> aliases;
    std::vector<Function> functions;             // sorted by start, non-overlapping per region
    std::set<uint32_t> code;                     // run addresses of swept instruction words
    std::set<uint32_t> external_targets;         // static targets outside every region
    std::vector<std::string> warnings;

    const Region* region_of(uint32_t addr) const;
    // The address in the run form of the region that holds it (same physical byte), or 0.
    uint32_t normalize(uint32_t addr) const;
    const Function* function_at(uint32_t run_addr) const;  // function whose range holds it
    Insn insn_at(uint32_t run_addr) const;
};

// Sweeps from the seeds, following fall-through, branches, jumps, calls and (optionally) call
// tables; then cuts the swept code into functions at every entry, so that every target that
// leaves a function is the entry of another one.
void discover(Program& prog, const std::vector<uint32_t>& seeds, const DiscoverOptions& opt);

}  // namespace kv::codegen
