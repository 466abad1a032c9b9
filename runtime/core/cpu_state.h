// The guest CPU context and the records the translation units are generated with.
// Translated code and the runtime both include this header; its layout is part of the
// contract with the generated units, so field order and types must not change.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct CPUState {
    uint32_t gpr[32];
    uint32_t pc;  // continuation / resume address; 0 = none
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint32_t cop2_data[32];
    uint32_t cop2_ctrl[32];
    uint32_t (*read_word)(uint32_t addr);
    void (*write_word)(uint32_t addr, uint32_t value);
    uint16_t (*read_half)(uint32_t addr);
    void (*write_half)(uint32_t addr, uint16_t value);
    uint8_t (*read_byte)(uint32_t addr);
    void (*write_byte)(uint32_t addr, uint8_t value);
    uint64_t muldiv_ready_cycle;
    uint64_t gte_ready_cycle;
    uint8_t load_scoreboard[33];  // index 32 = no register
    uint8_t load_inflight_reg;
    uint8_t load_prev_dest;       // 32 = none
    uint8_t load_dest;            // 32 = none
    uint32_t load_latency;
};

// COP0 register numbers used by the runtime.
enum : unsigned { PSX_COP0_BPC = 3, PSX_COP0_BDA = 5, PSX_COP0_BADVADDR = 8, PSX_COP0_SR = 12,
                  PSX_COP0_CAUSE = 13, PSX_COP0_EPC = 14, PSX_COP0_PRID = 15 };

// gpr through cop2_ctrl: the persistent register file, saved as the CPU state section.
constexpr size_t PSX_CPU_REGFILE_BYTES = offsetof(CPUState, cop2_ctrl) + sizeof(CPUState::cop2_ctrl);
static_assert(PSX_CPU_REGFILE_BYTES == 524, "register file must be 524 bytes");

// Contract globals shared by every translation unit.
extern uint32_t g_psx_last_fn_entry;
extern uint32_t g_debug_last_store_pc;
extern int g_psx_cyc_bb_defer;
extern int g_psx_precise_slice;
extern int g_psx_cps_mode;

typedef void (*PsxTranslatedFn)(CPUState* cpu);

struct PsxBiosImage {
    uint32_t kernel_ram_start;
    uint32_t kernel_ram_end;
    uint32_t kernel_rom_offset;
    uint32_t shell_ram_base;
    uint32_t event_return_pc;
    uint32_t rom_size;
    uint32_t rom_crc32;
    uint32_t rom_word_sum;
    const char* sha256_hex;
    const char* label;
    uint32_t builtin;
};

struct PsxKernelBodyRow {
    uint32_t pc;
    uint32_t body_start;
    uint32_t body_end;  // exclusive
};

struct PsxBiosBackend {
    const PsxBiosImage* image;
    void (*dispatch)(CPUState* cpu, uint32_t pc);
    void (*dispatch_call)(CPUState* cpu, uint32_t pc, uint32_t return_pc);
    const PsxKernelBodyRow* kernel_bodies;
    uint32_t kernel_body_count;
};

struct PsxBiosDispatchRow {
    uint32_t key;       // canonical key, ascending, unique
    uint32_t reserved;  // always 0
    PsxTranslatedFn fn;
};

struct PsxGameDispatchRow {
    uint32_t pc;           // KSEG0 address; sorted on the low 29 bits
    uint32_t resume_pc;    // 0 for a function entry, == pc for a resume point
    uint32_t range_index;  // first row in k_psx_game_code_ranges
    uint32_t range_count;
    PsxTranslatedFn fn;
};

struct PsxGameCodeRange {
    uint32_t start;
    uint32_t length;
};

// The one CPU context of the program.
extern CPUState g_psx_cpu;

// Zero-fills the record and sets it up for a run from the reset vector: bus accessors,
// pc = 0xBFC00000, SR = 0x00400000 (BEV), load_dest = 32.
void psx_cpu_state_setup(CPUState* cpu);

// The context zeroed and the execution-form globals back to those of a process without
// translated code (tests of the core).
void psx_cpu_state_reset(void);

}  // extern "C"
