// Code guard: the evidence the dispatchers need to decide whether a translation may run for
// a guest address, or whether the code must go to a compiled overlay or the interpreter.
//   - kernel check: the RAM copy of the BIOS kernel still equals the ROM bytes each
//     translated kernel function was generated from (verified lazily, per function);
//   - game text guard: live game text against a registered pristine image;
//   - dirty-page map: one bit per 4 KiB RAM page holding code loaded or changed at run
//     time, plus fixed region rules;
//   - overlay watch: per-page write generations for the overlay loader.
// The bus feeds all four from every RAM store (the page bitmaps themselves are declared in
// memory.h). Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"

extern "C" {

// ---- kernel check ---------------------------------------------------------------------

// Rows of the kernel-body table the check handles; a longer table turns it off.
constexpr uint32_t PSX_KBLESS_MAX_ROWS = 4096;

extern int kbless_enabled;  // -1 unread, 0 off, 1 on
extern uint8_t kbless_state[PSX_KBLESS_MAX_ROWS];  // 0 unchecked, 1 verified, 2 mismatch
extern uint64_t kbless_native_hits;
extern uint64_t kbless_verifies;
extern uint64_t kbless_invalidations;

struct PsxKernelBlessStats {
    uint64_t rows;
    uint64_t verified;
    uint64_t mismatched;
    uint64_t native_hits;
    uint64_t verifies;
    uint64_t invalidations;
};

// 1 when the translated kernel function for this canonical key may run.
int psx_kernel_bless_dispatchable(uint32_t key);
// RAM [off, off + len) was replaced: every verdict is checked again.
void psx_kernel_bless_note_range(uint32_t ram_off, uint32_t len);
void psx_kernel_bless_stats(PsxKernelBlessStats* out);
void psx_kernel_bless_resync_after_restore(void);
void psx_kernel_bless_reset_for_boot(void);
// Bus store into the first 64 KiB: verdicts of the bodies holding the offset are reset.
void dirty_ram_kernel_store_hook(uint32_t ram_off);

// ---- game text guard ------------------------------------------------------------------

extern uint64_t g_text_native_blocked;
extern uint64_t g_text_exact_mismatches;
extern uint32_t g_text_exact_last_range_lo;
extern uint32_t g_text_exact_last_range_len;
extern uint32_t g_text_exact_last_mismatch;
extern uint32_t g_text_exact_last_live;
extern uint32_t g_text_exact_last_ref;

// Last failure of the range check, in the order of the globals above.
struct PsxTextExactMismatch {
    uint32_t range_lo;
    uint32_t range_len;
    uint32_t mismatch;  // address of the first differing byte
    uint32_t live;      // that byte in RAM
    uint32_t ref;       // that byte in the image
};

// What the game dispatcher's cache of passed text checks goes by: a generation that every
// change of the game's code bytes or of their reference moves on (stores into a granule of
// 16 bytes that some code range covers, code and RAM write notices, a new image or new
// tables), and the granule map of the current code ranges.
extern uint64_t g_text_code_gen;
extern uint32_t g_text_code_granules[PSX_RAM_SIZE / 16 / 32];
void dirty_ram_text_code_ranges_set(const PsxGameCodeRange* ranges, uint32_t count);

// The image is kept alive by the caller for the whole run; text blessing writes into it.
void dirty_ram_register_text_image(uint32_t ram_off, uint8_t* data, uint32_t size);
int dirty_ram_text_image_registered(void);
int dirty_ram_text_native_ok(uint32_t ram_off);
int dirty_ram_text_native_ok_ranges_from(const PsxGameCodeRange* ranges, uint32_t count);
int dirty_ram_text_native_ok_ranges(const PsxGameCodeRange* ranges, uint32_t count);
void dirty_ram_text_bless(uint32_t ram_off, const uint8_t* src, uint32_t len);
void dirty_ram_text_guard_resync_after_restore(void);

uint32_t dirty_ram_text_modified_bitmap_word(uint32_t index);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t index);
uint32_t dirty_ram_text_diverged_pages(void);
uint64_t dirty_ram_text_native_blocked(void);
void dirty_ram_text_exact_mismatch_stats(uint64_t* count, PsxTextExactMismatch* last);

// ---- dirty-page map -------------------------------------------------------------------

// RAM offsets set by the host shell at bring-up: the game's text image starts at
// g_text_image_lo and ends at g_overlay_region_floor, above which code is loaded at run time.
extern uint32_t g_text_image_lo;
extern uint32_t g_overlay_region_floor;

int dirty_ram_is_dirty(uint32_t ram_off);
void dirty_ram_mark_executable_range(uint32_t ram_off, uint32_t len);
void dirty_ram_clear_image_baseline(void);
void dirty_ram_set_bitmap_words(const uint32_t* src, uint32_t n);
void dirty_ram_reset_for_boot(void);

uint32_t dirty_ram_get_bitmap(void);
uint32_t dirty_ram_get_bitmap_word(uint32_t index);
uint32_t dirty_ram_get_bitmap_word_count(void);

// PSX_FORCE_INTERP and PSX_SHELLWIN_INTERP are read once; this forgets them (tests).
void code_guard_reset_switches(void);

// Power-on: every page clean and unwatched, the kernel check unread, the counters zero. The
// registered text image and its window stay as the program set them.
void code_guard_reset(void);
// code_guard_reset, the switches forgotten and no text image registered: a fresh process's
// state (tests).
void code_guard_reset_all(void);

// ---- overlay watch --------------------------------------------------------------------

void overlay_watch_set_range(uint32_t ram_off, uint32_t len);
void overlay_watch_clear_range(uint32_t ram_off, uint32_t len);
uint32_t overlay_watch_pagegen_sum(uint32_t ram_off, uint32_t len);
void overlay_watch_invalidate_after_ram_restore(void);

}  // extern "C"
