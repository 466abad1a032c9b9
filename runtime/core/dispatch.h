// Dispatch by guest address: the registry of translated BIOS images, the entry points that
// run guest code from an address, the game dispatcher over the generated game table, and
// the last-resort path for addresses no table covers.
//
// The BIOS dispatcher loop itself is compiled into each generated BIOS unit from
// runtime/core/bios_dispatch_impl.h; the helpers it calls are declared at the end.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// ---- BIOS registry -------------------------------------------------------------------

// Each generated BIOS unit registers its backend at start-up, so the registry lists exactly
// the translations linked into this program: built-in images first, then by label, whatever
// order the units start in.
constexpr uint32_t PSX_BIOS_REGISTRY_MAX = 8;
// 0 when the backend has no image, is registered already or the registry is full (the
// message names the label).
int psx_bios_register(const PsxBiosBackend* backend);
uint32_t psx_bios_registry_count(void);
const PsxBiosBackend* psx_bios_registry_at(uint32_t i);  // null past the end
// Replaces the registered backends with `n` others (tests put theirs in and back).
void psx_bios_registry_replace(const PsxBiosBackend* const* list, uint32_t n);

extern const PsxBiosBackend* psx_bios_active;     // null until activated
extern PsxBiosImage psx_bios_image;               // copy of the active image
extern const PsxKernelBodyRow* psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;

const PsxBiosBackend* psx_bios_find(const char* label);
const PsxBiosBackend* psx_bios_bundled(void);
int psx_bios_has_selectable(void);
int psx_bios_activate(const PsxBiosBackend* backend);
// No BIOS active, no game tables installed, the counters zero and the switch unread: a fresh
// process's state, the registrations kept (tests).
void psx_dispatch_reset(void);

// ---- Entry points ---------------------------------------------------------------------

void psx_dispatch(CPUState* cpu, uint32_t pc);
void psx_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t ret);

// Dispatcher counters and globals.
extern int g_psx_dispatch_depth;
extern int g_psx_call_bail;
extern uint64_t g_psx_bail_first;
extern uint64_t g_psx_bail_resolved;
extern uint64_t g_psx_bail_flattened;
extern uint64_t g_dispatch_static_hits;
extern uint32_t g_debug_current_func_addr;
extern uint64_t g_sentinel_reach_traps;

// ---- Game dispatcher -----------------------------------------------------------------

// The game unit registers its tables at start-up: rows sorted on the low 29 bits of pc, and
// the code ranges the rows index. A program without translated game code has none. A second
// registration is refused with a message.
void psx_game_tables_register(const PsxGameDispatchRow* rows, uint32_t row_count,
                              const PsxGameCodeRange* ranges, uint32_t range_count);

// Replaces the game tables the dispatcher searches (null rows: back to the registered tables).
void psx_game_tables_install(const PsxGameDispatchRow* rows, uint32_t row_count,
                             const PsxGameCodeRange* ranges, uint32_t range_count);

int psx_game_address_in_text(uint32_t addr);
int psx_game_text_native_ok(uint32_t addr);
int psx_game_text_native_ok_full(uint32_t addr);
int psx_game_is_function_entry(uint32_t addr);
int psx_dispatch_game_compiled(CPUState* cpu, uint32_t pc);

// 1 when a dispatch from the top level at `pc` runs guest code there: a call vector, a row of
// the active BIOS table (a kernel row only while its RAM copy is intact), an intact game row,
// or code the interpreter takes (the game's text, changed RAM). A resume point that answers 0
// would end in the last resort. Without a BIOS unit that can look up its table, 1.
int psx_dispatch_can_enter(uint32_t pc);
// Each BIOS dispatcher unit registers its table look-up under its dispatch entry point.
typedef int (*PsxBiosRowProbe)(uint32_t pc);
void psx_bios_register_row_probe(void (*dispatch)(CPUState*, uint32_t), PsxBiosRowProbe probe);

// ---- Last resort ---------------------------------------------------------------------

void psx_unknown_dispatch(CPUState* cpu, uint32_t pc, uint32_t key);
// PSX_FAIL_FAST_UNKNOWN_DISPATCH as read on first use: -1 unread, 0 off, 1 on (default).
extern int g_fail_fast_unknown_dispatch;

// ---- Helpers of the generated BIOS dispatcher loop ------------------------------------

// The per-image constants a BIOS dispatcher unit is compiled with.
struct PsxBiosDispatchConsts {
    uint32_t shell_ram_start;   // shell window in RAM (physical)
    uint32_t shell_ram_len;
    uint32_t shell_rom_addr;    // ROM address the shell window maps to
    uint32_t kernel_src_start;  // kernel source window in ROM (physical)
    uint32_t kernel_src_len;
    uint32_t kernel_ram_start;  // keys subject to the kernel check
    uint32_t kernel_ram_end;    // exclusive
};

// Canonical table key of a guest address: RAM folds to 2 MiB, the kernel's ROM source is
// keyed by its RAM address and the shell's RAM copy by its ROM address.
static inline uint32_t psx_dispatch_canonical_key(uint32_t pc, const PsxBiosDispatchConsts& c) {
    const uint32_t e = pc & 0x1FFFFFFFu;
    uint32_t k = e >= 0x800000u ? e : (pc & 0x1FFFFFu);
    if (k - c.kernel_src_start < c.kernel_src_len)
        k = k - c.kernel_src_start + 0x500u;
    if (k - c.shell_ram_start < c.shell_ram_len)
        k = k - c.shell_ram_start + c.shell_rom_addr;
    return k;
}

// Start of one loop step: function trace, clears pc.
void psx_dispatch_step_begin(CPUState* cpu, uint32_t pc);
// Paths that run an address before the table search (BIOS high-level emulation, the call
// vector stubs, changed RAM code); 1 when one of them took the address.
int psx_dispatch_prelude(CPUState* cpu, uint32_t pc, uint32_t ret, uint32_t shell_ram_start,
                         uint32_t shell_ram_len);
// The vector-stub shortcut alone: 1 when the standard four-word stub at 0xA0/0xB0/0xC0 ran.
int psx_dispatch_vector_stub(CPUState* cpu, uint32_t pc);
// Kernel check for a table hit inside the kernel RAM range.
int psx_dispatch_kernel_ok(uint32_t key);
// Runs a table hit.
void psx_dispatch_run_row(CPUState* cpu, uint32_t key, PsxTranslatedFn fn);
// A table miss: the dirty-RAM dispatcher, else the last resort.
void psx_dispatch_miss(CPUState* cpu, uint32_t pc, uint32_t ret, uint32_t key);
// After every dispatched function: a pending RFE escape.
void psx_dispatch_step_end(CPUState* cpu);
// Outermost activation leaving a plain dispatch: interrupt check.
void psx_dispatch_outer_return(CPUState* cpu);
// Outermost activation finishing a call at its return address.
void psx_dispatch_outer_finish(CPUState* cpu, uint32_t ret);

}  // extern "C"
