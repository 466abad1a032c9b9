// BIOS high-level emulation. The BIOS runs as translated code, so every kernel service works
// without help; two things are nonetheless done natively when asked for and when the active
// image allows them:
//   - the six event services of the B0 table (deliver, open, close, test, enable, disable)
//     are carried out directly on the kernel's event control blocks;
//   - the BIOS shell (start-up intro) is skipped once at boot.
// Every call through the A0, B0 and C0 vectors is recorded in a ring for diagnostics.
// The dispatcher offers each address to g_psx_bios_hle_hook before its table search; an
// answer of 1 means the call is complete and execution continues at ra. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// What the configuration asks for and what the active image and game offer (filled by the
// host shell at bring-up).
struct PsxBiosHleRequest {
    uint32_t kernel_call_requested;
    uint32_t keep_intro;
    uint32_t boot_skip_requested;
    uint32_t has_event_anchor;  // the image's event_return_pc is not 0
    uint32_t has_shell_anchor;  // the image's shell_ram_base is not 0
    uint32_t boot_skip_allowed; // the game has an entry address
};

struct PsxBiosHlePlan {
    uint32_t kernel_call_on;
    uint32_t boot_skip_on;
    uint32_t kernel_call_unavailable;
    uint32_t boot_skip_unavailable;
};

// Ring entry modes.
enum : uint8_t {
    PSX_HLE_MODE_BIOS = 0,      // left to the translated BIOS
    PSX_HLE_MODE_EMULATED = 1,
    PSX_HLE_MODE_BOOT_SKIP = 2,
};

struct PsxHleRingEntry {
    uint64_t seq;
    uint64_t first_cycle;
    uint64_t last_cycle;
    uint32_t vector;  // 0xA0, 0xB0, 0xC0, or the shell address for a boot skip
    uint32_t function;  // t1 at the call
    uint32_t a0, a1, a2, a3;
    uint32_t ra;
    uint32_t result;  // r2 after an emulated call, else 0
    uint32_t repeat;
    uint32_t thread;  // current thread control block, 0 when none
    uint8_t mode;
    uint8_t in_exception;
};

constexpr uint32_t PSX_HLE_RING_SIZE = 16384;

// Guest kernel structures used by the event services.
constexpr uint32_t PSX_KERNEL_PCB_PTR = 0xA0000108u;
constexpr uint32_t PSX_KERNEL_EVCB_TABLE = 0xA0000120u;
constexpr uint32_t PSX_KERNEL_EVCB_TABLE_SIZE = 0xA0000124u;
constexpr uint32_t PSX_EVCB_SIZE = 28;
constexpr uint32_t PSX_EVCB_CLASS = 0, PSX_EVCB_STATUS = 4, PSX_EVCB_SPEC = 8, PSX_EVCB_MODE = 12,
                   PSX_EVCB_HANDLER = 16;
constexpr uint32_t PSX_EVENT_FREE = 0, PSX_EVENT_DISABLED = 0x1000, PSX_EVENT_ENABLED = 0x2000,
                   PSX_EVENT_OCCURRED = 0x4000;
constexpr uint32_t PSX_EVENT_MODE_CALL = 0x1000, PSX_EVENT_MODE_MARK = 0x2000;
constexpr uint32_t PSX_EVENT_DESCRIPTOR = 0xF1000000u;

// Pure decision from the request; also written to *out when out is not null.
PsxBiosHlePlan psx_bios_hle_plan(PsxBiosHlePlan* out, const PsxBiosHleRequest* request);
// Sets the runtime state from the plan; (0, 0) turns everything off.
void psx_bios_hle_configure(int kernel_call, int boot_skip);
// Everything off and the call ring empty: a fresh process's state (tests).
void psx_bios_hle_reset(void);

// The dispatcher's hook: 1 when the call at phys_pc was carried out natively.
typedef int (*PsxBiosHleHook)(CPUState* cpu, uint32_t phys_pc);
extern PsxBiosHleHook g_psx_bios_hle_hook;
// The hook: 1 when the address was handled (the call is complete).
int bios_hle_dispatch(CPUState* cpu, uint32_t key);

int psx_bios_hle_enabled(void);
int psx_bios_hle_boot_skip_enabled(void);
int psx_bios_hle_boot_turbo_active(void);
const char* psx_bios_hle_backend_name(void);

uint64_t psx_hle_ring_seq(void);
// The entry of that sequence number while the ring still holds it, else null.
const PsxHleRingEntry* psx_hle_ring_entry(uint64_t seq);

}  // extern "C"
