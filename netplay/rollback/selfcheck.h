// The single-player rollback self-check: every few hundred frames it snapshots the machine at
// a safe point, records the pads and state digests of the next frames, then reloads the
// snapshot several times and replays the recorded pads, comparing every replayed frame's
// digests with the previous replay's. Main thread only.
#pragma once

#include <cstdint>

#include "netplay/rollback/rbe_digest.h"
#include "runtime/core/cpu_state.h"

extern "C" {

struct SelfcheckPadRow {
    uint16_t buttons;  // active low
    uint8_t sticks[4];
    uint8_t analog;
    uint8_t present;
};

struct SelfcheckFrame {
    SelfcheckPadRow pads[8];
    CoreDigestParts core;
    uint32_t av, aux, cd, spad, dma;
    SioDigestParts sio;
};

// What the check asks of the program around it; an empty slot reads as 0 / does nothing.
struct SelfcheckHostHooks {
    uint64_t (*host_frame)(void);
    void (*set_host_frame)(uint64_t frame);
    // Overlay loading stays as it is while a window runs, so that replays run the same code.
    void (*overlay_freeze)(int on);
    void (*overlay_clear_lazy_miss)(void);
    // For the reload lines: registered overlay candidates and whether loading is frozen.
    int (*overlay_registered)(void);
    int (*overlay_frozen)(void);
};

void psx_selfcheck_set_host_hooks(const SelfcheckHostHooks* hooks);
void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry);
// Back to the state before init (tests).
void psx_selfcheck_reset(void);

int psx_selfcheck_enabled_impl(void);
int psx_selfcheck_resim_active(void);
int psx_selfcheck_replay_input(void);
int psx_selfcheck_input_locked(void);
int psx_selfcheck_defer_present(void);
void psx_selfcheck_note_pad(uint32_t pad, uint16_t buttons, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3, int analog);
int psx_selfcheck_mash_override(uint16_t* buttons);
void psx_selfcheck_finish_frame(int hold);
void psx_selfcheck_poll_impl(CPUState* cpu, uint32_t pc);
void psx_selfcheck_flush_load(void);

// The differing values among the fourteen compared ones, named in order into `out`; the count.
int selfcheck_diff_parts(const SelfcheckFrame* a, const SelfcheckFrame* b, char* out, size_t cap);

struct SelfcheckStats {
    uint32_t phase, window_no, passed, failed, mash_edges;
    uint32_t interval, span, prime;
    uint32_t next_window, boundary;
};
void psx_selfcheck_stats(SelfcheckStats* out);

}  // extern "C"
