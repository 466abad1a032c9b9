// Guest memory map and bus: main RAM, scratchpad, BIOS ROM, the two mod arenas, the
// cache-control register, and the decode of every guest address. Every RAM store tells the
// code-change tracking, the overlay loader, the traces and the memory-card probe.
// One instance, main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

constexpr uint32_t PSX_RAM_SIZE = 0x200000;
constexpr uint32_t PSX_SCRATCHPAD_SIZE = 0x400;
constexpr uint32_t PSX_BIOS_ROM_SIZE = 0x80000;
constexpr uint32_t PSX_MOD_ARENA_SIZE = 0x100000;
constexpr uint32_t PSX_MOD_ARENA_BASE = 0x9F000000u;
constexpr uint32_t PSX_MOD_GPU_DMA_ARENA_BASE = 0x80F00000u;
constexpr uint32_t PSX_CACHE_CTRL_ADDR = 0xFFFE0130u;

// ---- bus accessors (guest virtual addresses) ----

// Wrappers: load/store shadow and data-shard hooks, then the raw access. These six are the
// accessors of CPUState.
uint32_t psx_read_word(uint32_t addr);
uint16_t psx_read_half(uint32_t addr);
uint8_t psx_read_byte(uint32_t addr);
void psx_write_word(uint32_t addr, uint32_t value);
void psx_write_half(uint32_t addr, uint16_t value);
void psx_write_byte(uint32_t addr, uint8_t value);

// Decode only (stores still notify every RAM watcher).
uint32_t psx_read_word_raw(uint32_t addr);
uint16_t psx_read_half_raw(uint32_t addr);
void psx_write_word_raw(uint32_t addr, uint32_t value);
void psx_write_half_raw(uint32_t addr, uint16_t value);
void psx_write_byte_raw(uint32_t addr, uint8_t value);

// The wrappers, for host code (mods, debug server, high-level BIOS calls).
uint32_t psx_guest_read_word(uint32_t addr);
uint16_t psx_guest_read_half(uint32_t addr);
uint8_t psx_guest_read_byte(uint32_t addr);

// ---- memories ----

// Zeroes RAM, scratchpad, the I/O registers, the interrupt registers and the code-change
// state, then loads the first 512 KiB of the ROM image (null with size 0: a blank ROM).
// Returns 0 and changes nothing when the image is shorter than 512 KiB.
int memory_init(const uint8_t* rom, size_t rom_size);
uint8_t* memory_get_ram_ptr(void);
uint8_t* memory_get_scratchpad_ptr(void);
const uint8_t* memory_get_bios_rom_ptr(void);
void memory_clear_low_boot_scratch(void);  // RAM bytes 0 to 15
void memory_set_sr_ptr(uint32_t* sr);      // SR bit 16 (isolate cache) drops stores
uint32_t memory_get_sr(void);              // 0 while none is bound
uint32_t memory_get_bios_checksum(void);   // sum of the ROM's 131,072 little-endian words
// PSX_KELP_CARD_EVCB_PROTECT is read on first use; this forgets it (tests).
void memory_reset_switches(void);
// The bus back to a fresh process's state, the ROM image excepted: RAM, scratchpad and I/O
// registers zeroed, no SR bound, switches forgotten, store counters and rings cleared (tests).
void memory_reset(void);

// ---- mod arenas ----

uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align);          // guest address or 0
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align);  // guest address or 0
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr);
uint32_t memory_mod_memory_used(void);
uint32_t memory_mod_gpu_dma_memory_used(void);

// Save-state section "PXMM" of both arenas.
size_t memory_mod_snapshot_bytes(void);
void memory_mod_snapshot_write(uint8_t* buf);
int memory_mod_snapshot_check(const uint8_t* buf, size_t size);
int memory_mod_snapshot_read(const uint8_t* buf, size_t size);
int memory_mod_snapshot_required(void);

// ---- counters and diagnostics ----

extern uint64_t g_guest_store_count;  // every raw store, dropped ones included

struct PsxWatchedWordEntry {
    uint64_t seq;
    uint32_t new_value;
    uint32_t old_value;
    uint32_t store_pc;
    uint32_t dma_depth;
    uint32_t dma_channel;
    uint32_t dma_madr;
    uint32_t dma_bcr;
    uint32_t frame;
};
constexpr uint32_t PSX_WATCHED_WORD_RING_SIZE = 32;
extern uint64_t g_d44_seq;
extern PsxWatchedWordEntry g_d44_ring[PSX_WATCHED_WORD_RING_SIZE];

// ---- code-change state fed by every RAM store ----
// Page bitmaps are 16 words: page n (RAM offset >> 12) is bit n & 31 of word n >> 5.
// Per-word bitmaps are indexed by RAM offset >> 7, bit (offset >> 2) & 31.
extern uint32_t dirty_ram_bitmap[16];
extern uint32_t text_modified_bitmap[16];
extern uint32_t text_diverged_bitmap[16];
extern uint32_t g_text_diverged_pages;
extern uint32_t overlay_watch_bitmap[16];
extern uint32_t overlay_page_gen[512];
extern uint32_t g_dirty_ram_code_gen;
extern uint32_t g_dirty_ram_exec_page_bitmap[16];
extern uint32_t g_dirty_ram_exec_pc_bitmap[PSX_RAM_SIZE / 128];
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[PSX_RAM_SIZE / 128];

// Registered pristine game text covering RAM [text_ref_lo, text_ref_hi); null when none.
// A store that changes its bytes marks the page in text_modified_bitmap.
extern const uint8_t* text_ref_image;
extern uint32_t text_ref_lo;
extern uint32_t text_ref_hi;

// ---- per-store notifications ----
// Owners that want to see every guest store to RAM, in the order they are told: the debug
// tap's write check (scratchpad stores too), the parity trace, the memory-card data probe.
// Each owner's bit is set while it is armed, so that with none armed a store pays one test.
enum : uint32_t { kStoreWatchDebug = 1u, kStoreWatchParity = 2u, kStoreWatchCard = 4u };
extern uint32_t g_store_watch_armed;
void memory_arm_store_watch(uint32_t owner, bool armed);
// The memory-card data probe (the serial port's); a non-null probe arms it, null disarms.
void memory_set_card_store_watch(int (*check)(uint32_t ram_off, uint32_t value, uint32_t width));

}  // extern "C"
