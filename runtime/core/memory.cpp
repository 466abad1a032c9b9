/*
 * Carries guest reads and writes of 1, 2 or 4 bytes to RAM, scratchpad, BIOS ROM, I/O ports and
 * two mod arenas. The ordinary entry points go through a wrapper that handles pending overlay
 * cycles, recording and replay, then through a raw layer that decodes the address; the raw entry
 * points skip the wrapper. A RAM store updates the watchers and the code-change state before its
 * bytes land, so cached or translated code can be seen as stale. The arenas only grow, and both
 * memory_init and memory_reset leave them alone.
 */
#include "runtime/core/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/code_guard.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/data_shards.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/title.h"

extern "C" {

// Counted in write_raw, so dropped stores are included, while stores answered by a replay are not.
uint64_t g_guest_store_count = 0;
// One bit per owner; the store path needs a single test against 0 when nobody watches.
uint32_t g_store_watch_armed = 0;
uint64_t g_d44_seq = 0;
PsxWatchedWordEntry g_d44_ring[PSX_WATCHED_WORD_RING_SIZE];

// Executed-code maps of the interpreter and the dirty-RAM dispatcher; the bus clears them
// when code is rewritten.
uint32_t g_dirty_ram_exec_page_bitmap[16];
// One bit per RAM word: an entry covers 128 bytes, so a 4 KiB page owns 32 entries, the run that
// store_ram clears.
uint32_t g_dirty_ram_exec_pc_bitmap[PSX_RAM_SIZE / 128];
uint32_t g_dirty_ram_dispatch_pc_bitmap[PSX_RAM_SIZE / 128];

}  // extern "C"

namespace {

alignas(64) uint8_t ram[PSX_RAM_SIZE];
alignas(64) uint8_t scratchpad[PSX_SCRATCHPAD_SIZE];
alignas(64) uint8_t bios_rom[PSX_BIOS_ROM_SIZE];
alignas(64) uint8_t mod_memory[PSX_MOD_ARENA_SIZE];
alignas(64) uint8_t mod_gpu_dma_memory[PSX_MOD_ARENA_SIZE];
// Bytes handed out from the start of the arena. Addresses beyond this count do not hit the arena
// and fall through to the ordinary decoding.
uint32_t mod_memory_used = 0;
uint32_t mod_gpu_dma_memory_used = 0;
uint32_t cache_ctrl = 0;
uint32_t* sr_ptr = nullptr;
uint32_t s_bios_checksum = 0;
// Set while a recorded access is carried out, so that bus accesses made from inside it are not
// recorded a second time.
uint8_t s_ls_op_active = 0;

constexpr uint32_t kSrIsolateCache = 1u << 16;

// Little-endian access of `Size` bytes at `off` inside a power-of-two sized memory. An
// access that would run past the end wraps to the start, so no guest address ever reaches
// host memory outside the array.
template <uint32_t Size, uint32_t N>
inline uint32_t mem_load(const uint8_t* base, uint32_t off) {
    static_assert((N & (N - 1)) == 0, "power-of-two memory");
    off &= N - 1;
    if (__builtin_expect(off <= N - Size, 1)) {
        if constexpr (Size == 4) {
            uint32_t v;
            std::memcpy(&v, base + off, 4);
            return v;
        } else if constexpr (Size == 2) {
            uint16_t v;
            std::memcpy(&v, base + off, 2);
            return v;
        } else {
            return base[off];
        }
    }
    // Reached only when the access crosses the end. A RAM word at 0x1FFFFE is built from bytes
    // 0x1FFFFE, 0x1FFFFF, 0 and 1, lowest first.
    uint32_t v = 0;
    for (uint32_t i = 0; i < Size; ++i) v |= uint32_t(base[(off + i) & (N - 1)]) << (8 * i);
    return v;
}

template <uint32_t Size, uint32_t N>
inline void mem_store(uint8_t* base, uint32_t off, uint32_t value) {
    off &= N - 1;
    if (__builtin_expect(off <= N - Size, 1)) {
        if constexpr (Size == 4) {
            std::memcpy(base + off, &value, 4);
        } else if constexpr (Size == 2) {
            const uint16_t v = uint16_t(value);
            std::memcpy(base + off, &v, 2);
        } else {
            base[off] = uint8_t(value);
        }
        return;
    }
    // Wraps in the same way as mem_load, so a crossing store reads back unchanged.
    for (uint32_t i = 0; i < Size; ++i) base[(off + i) & (N - 1)] = uint8_t(value >> (8 * i));
}

// Arena access, already known to lie inside the used part.
template <uint32_t Size>
inline uint32_t arena_load(const uint8_t* base, uint32_t off) {
    // Starting from 0 zero-extends byte and halfword loads; copying into the low bytes relies on a
    // little-endian host.
    uint32_t v = 0;
    std::memcpy(&v, base + off, Size);
    return v;
}

template <uint32_t Size>
inline void arena_store(uint8_t* base, uint32_t off, uint32_t value) {
    std::memcpy(base + off, &value, Size);
}

constexpr uint32_t all_ones(uint32_t size) { return size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu; }

// Bits 23 to 28 must be clear, which admits the first 8 MiB of each segment below 0xC0000000.
// 0x80200010 passes and, masked later, means RAM offset 0x10.
inline bool is_ram(uint32_t g) { return g < 0xC0000000u && (g & 0x1F800000u) == 0; }

inline bool in_exception_now() { return psx_get_in_exception() != 0; }

template <uint32_t Size>
uint32_t mmio_read(uint32_t p) {
    if constexpr (Size == 4) return mmio_read32(p);
    else if constexpr (Size == 2) return mmio_read16(p);
    else return mmio_read8(p);
}

template <uint32_t Size>
void mmio_write(uint32_t p, uint32_t v) {
    if constexpr (Size == 4) mmio_write32(p, v);
    else if constexpr (Size == 2) mmio_write16(p, v);
    else mmio_write8(p, v);
}

// Everything above the RAM mirrors, in order: the two mod arenas, the unmapped expansion
// window (all ones), scratchpad, I/O ports, BIOS ROM; anything else reads 0.
template <uint32_t Size>
uint32_t read_upper(uint32_t g) {
    const uint32_t p = g & 0x1FFFFFFFu;
    const uint32_t a24 = g & 0xFFFFFFu;
    // Only the low 24 bits count, so 0x00F00010 and 0x80F00010 both mean offset 0x10. With nothing
    // allocated the size test can't succeed.
    if (a24 >= 0xF00000u) {
        const uint32_t off = a24 - 0xF00000u;
        if (off + Size <= mod_gpu_dma_memory_used) return arena_load<Size>(mod_gpu_dma_memory, off);
    }
    if (p >= 0x1F000000u) {
        const uint32_t off = p - 0x1F000000u;
        if (off + Size <= mod_memory_used) return arena_load<Size>(mod_memory, off);
    }
    // Comes after the arena test, so the allocated part of the window holds data and the rest
    // reads as ones.
    if ((g & 0x1F800000u) == 0x1F000000u) return all_ones(Size);
    if ((g & 0x1FFFFC00u) == 0x1F800000u) return mem_load<Size, PSX_SCRATCHPAD_SIZE>(scratchpad, p);
    if (p >= 0x1F801000u && p <= 0x1F803FFFu) return mmio_read<Size>(p);
    if ((g & 0x1FF80000u) == 0x1FC00000u) return mem_load<Size, PSX_BIOS_ROM_SIZE>(bios_rom, p);
    return 0;
}

template <uint32_t Size>
uint32_t read_raw(uint32_t g) {
    if (__builtin_expect(is_ram(g), 1)) {
        const uint32_t off = g & 0x1FFFFFu;
        const uint32_t v = mem_load<Size, PSX_RAM_SIZE>(ram, off);
        if constexpr (Size == 4) {
            if (__builtin_expect(g_ram_read_watch_active != 0, 0)) debug_server_trace_ram_read_watch(off, v);
        }
        return v;
    }
    // Must come before the test below, which answers 0 for the whole upper segment. Byte and
    // halfword reads do not reach the register.
    if constexpr (Size == 4) {
        if (g == PSX_CACHE_CTRL_ADDR) return cache_ctrl;
    }
    if (g >= 0xC0000000u) return 0;
    return read_upper<Size>(g);
}

// Runs before the store and overwrites the oldest entry once the ring is full. The sequence number
// advances last, so the newest entry sits at g_d44_seq - 1, masked by the ring size.
void note_watched_word(uint32_t old_value, uint32_t value) {
    PsxWatchedWordEntry& e = g_d44_ring[g_d44_seq & (PSX_WATCHED_WORD_RING_SIZE - 1)];
    e.seq = g_d44_seq;
    e.new_value = value;
    e.old_value = old_value;
    e.store_pc = g_debug_last_store_pc;
    e.dma_depth = uint32_t(g_dma_exec_depth);
    e.dma_channel = uint32_t(g_dma_cur_ch);
    e.dma_madr = g_dma_cur_madr;
    e.dma_bcr = g_dma_cur_bcr;
    e.frame = uint32_t(s_frame_count);
    ++g_d44_seq;
}

// 32 pages per entry: page 37 is bit 5 of entry 1.
inline bool page_bit(const uint32_t* bitmap, uint32_t page) { return (bitmap[page >> 5] >> (page & 31)) & 1u; }

int (*s_card_store_watch)(uint32_t, uint32_t, uint32_t) = nullptr;

// Kept out of line so the common store carries only the test for armed watchers.
__attribute__((noinline)) void notify_store_watchers(uint32_t off, uint32_t old_value, uint32_t value, uint32_t size) {
    if (g_store_watch_armed & kStoreWatchDebug) debug_server_trace_write_check(off, old_value, value, size);
    if (g_store_watch_armed & kStoreWatchParity) {
        // A store made by DMA is credited to the code that started the transfer, when that is
        // known, and not to the last CPU store.
        const uint32_t pc =
            (g_dma_exec_depth > 0 && g_dma_initiator_pc != 0) ? g_dma_initiator_pc : g_debug_last_store_pc;
        parity_trace_note_write(off, size, pc);
    }
    // The pointer is tested as well because memory_arm_store_watch can set this bit without a
    // callback.
    if ((g_store_watch_armed & kStoreWatchCard) && s_card_store_watch) s_card_store_watch(off, value, size);
}

// A store to RAM: the watched word, the traces and the card probe, then the code-change
// state (low-RAM bitmap and kernel check, game text, executed-code bitmaps, overlay pages)
// before the bytes change.
template <uint32_t Size>
void store_ram(uint32_t off, uint32_t value) {
    // Read before anything else, since both the watched-word ring and the debug watch report the
    // old value.
    const uint32_t old_value = mem_load<Size, PSX_RAM_SIZE>(ram, off);
    if constexpr (Size == 4) {
        if (__builtin_expect(off == kv::title::kWatchedWordOffset, 0)) note_watched_word(old_value, value);
    }
    if (__builtin_expect(g_store_watch_armed != 0, 0)) notify_store_watchers(off, old_value, value, Size);

    const uint32_t page = off >> 12;
    if (off <= 0xFFFFu) {
        // The generation moves only when a page first becomes dirty; repeated stores to that page
        // leave it alone. The kernel hook below still sees each store to the low 64 KiB.
        if (!page_bit(dirty_ram_bitmap, page)) ++g_dirty_ram_code_gen;
        dirty_ram_bitmap[page >> 5] |= 1u << (page & 31);
        dirty_ram_kernel_store_hook(off);
    }
    if (text_ref_image && off >= text_ref_lo && off + Size <= text_ref_hi) {
        // Zeroed first so that a byte or halfword compares equal to the zero-extended value. The
        // modified bit is only ever set here: storing the pristine value again does not clear it.
        uint32_t pristine = 0;
        std::memcpy(&pristine, text_ref_image + (off - text_ref_lo), Size);
        if (pristine != value) text_modified_bitmap[page >> 5] |= 1u << (page & 31);
        // One bit per 16 bytes: offset 0x1234 is bit 3 of entry 9. The generation moves even when
        // the stored value equals the pristine one, because this test doesn't depend on the
        // comparison above.
        if ((g_text_code_granules[off >> 9] >> ((off >> 4) & 31)) & 1u) ++g_text_code_gen;
    }
    // Code has run from this page, so everything noted as executed or dispatched there is
    // forgotten. Clearing the page bit as well lets further stores skip this work until the page
    // is marked again.
    if (__builtin_expect(page_bit(g_dirty_ram_exec_page_bitmap, page), 0)) {
        std::memset(&g_dirty_ram_exec_pc_bitmap[page * 32], 0, 32 * sizeof(uint32_t));
        std::memset(&g_dirty_ram_dispatch_pc_bitmap[page * 32], 0, 32 * sizeof(uint32_t));
        g_dirty_ram_exec_page_bitmap[page >> 5] &= ~(1u << (page & 31));
    }
    // The page generation is raised before the loader is told, so the loader's checks already see
    // the new number.
    if (__builtin_expect(page_bit(overlay_watch_bitmap, page), 0)) {
        ++overlay_page_gen[page];
        overlay_loader_note_code_write();
        overlay_loader_active_write_check(off, Size);
    }
    mem_store<Size, PSX_RAM_SIZE>(ram, off, value);
}

// A store above the RAM mirrors: the mod arenas, scratchpad, I/O ports; ROM and everything
// unmapped drop it.
template <uint32_t Size>
void store_upper(uint32_t g, uint32_t value) {
    // Tests the regions in the same order as read_upper; a change to one must be made in the
    // other, or loads and stores would disagree about an address.
    const uint32_t p = g & 0x1FFFFFFFu;
    const uint32_t a24 = g & 0xFFFFFFu;
    if (a24 >= 0xF00000u) {
        const uint32_t off = a24 - 0xF00000u;
        if (off + Size <= mod_gpu_dma_memory_used) return arena_store<Size>(mod_gpu_dma_memory, off, value);
    }
    if (p >= 0x1F000000u) {
        const uint32_t off = p - 0x1F000000u;
        if (off + Size <= mod_memory_used) return arena_store<Size>(mod_memory, off, value);
    }
    if ((g & 0x1F800000u) == 0x1F000000u) return;
    if ((g & 0x1FFFFC00u) == 0x1F800000u) {
        // The debug watch gets a physical address here, but a RAM offset from store_ram. The other
        // watchers are not told about scratchpad stores.
        if (__builtin_expect(g_store_watch_armed & kStoreWatchDebug, 0))
            debug_server_trace_write_check(p, mem_load<Size, PSX_SCRATCHPAD_SIZE>(scratchpad, p), value, Size);
        mem_store<Size, PSX_SCRATCHPAD_SIZE>(scratchpad, p, value);
        return;
    }
    if (p >= 0x1F801000u && p <= 0x1F803FFFu) mmio_write<Size>(p, value);
    // ROM and everything unmapped drop the store.
}

template <uint32_t Size>
void write_raw(uint32_t g, uint32_t value) {
    ++g_guest_store_count;
    if constexpr (Size == 4) {
        // Handled before the isolation test, so the cache control register can be written while
        // the cache is isolated.
        if (g == PSX_CACHE_CTRL_ADDR) {
            cache_ctrl = value;
            return;
        }
        if (g >= 0xC0000000u) return;
        // With the cache isolated, stores go to the cache and not to memory. The BIOS clears the
        // instruction cache this way, and letting those stores through would wipe low RAM.
        if (sr_ptr && (*sr_ptr & kSrIsolateCache)) return;
    } else {
        if (sr_ptr && (*sr_ptr & kSrIsolateCache)) return;
        if (g >= 0xC0000000u) return;
    }
    const uint32_t p = g & 0x1FFFFFFFu;
    if (__builtin_expect(p <= 0x7FFFFFu, 1)) {
        const uint32_t off = g & 0x1FFFFFu;
        if constexpr (Size == 4) {
            // The cheap test runs first and the full one only if it agrees. A store dropped here
            // has been counted but leaves no trace in the watchers or bitmaps.
            if (__builtin_expect(kv::title::may_drop_store(off, value), 0) && kv::title::drops_store(off, value)) return;
        }
        store_ram<Size>(off, value);
        return;
    }
    store_upper<Size>(g, value);
}

template <uint32_t Size>
uint32_t read_wrapped(uint32_t g) {
    if (__builtin_expect(g_ls_mode == 0 && g_ds_recording == 0, 1)) return read_raw<Size>(g);
    // In a replay the record answers the read, so neither memory nor a device is touched.
    if (g_ls_mode == 2) return ls_read_hook(g, Size, 0);
    if constexpr (Size != 1) {
        // Shard notes cover halfword and word reads made by the CPU outside exceptions; byte reads
        // are not noted.
        if (g_ds_recording && g_dma_exec_depth == 0 && !in_exception_now()) ds_note_read(g, Size);
    }
    // The value must be known before it can be recorded, so the real read comes first, guarded
    // against nested recording. Whether an exception is in progress is asked after the read.
    if (g_ls_mode == 1 && !s_ls_op_active && g_ls_suppress_record == 0 && g_dma_exec_depth <= 0) {
        s_ls_op_active = 1;
        const uint32_t v = read_raw<Size>(g);
        s_ls_op_active = 0;
        if (!in_exception_now()) ls_read_hook(g, Size, v);
        return v;
    }
    return read_raw<Size>(g);
}

template <uint32_t Size>
__attribute__((noinline)) void write_wrapped_full(uint32_t g, uint32_t value) {
    // Comes before every other step, so the cycles owed are handed over before the store takes
    // effect.
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    if (g_ls_mode == 0 && g_ds_recording == 0) return write_raw<Size>(g, value);
    if (g_ls_mode == 2) {
        ls_write_hook(g, Size, value);
        return;
    }
    if constexpr (Size != 1) {
        if (g_ds_recording) {
            // DMA writes are noted even during an exception, CPU writes only outside one.
            if (g_dma_exec_depth > 0) ds_note_dma_write();
            else if (!in_exception_now()) ds_note_write(g, Size);
        }
    }
    if (g_ls_mode == 1 && !s_ls_op_active && g_ls_suppress_record == 0 && g_dma_exec_depth <= 0) {
        // Unlike a read, the store is recorded before it is carried out, and the exception state
        // is asked at that point too.
        if (!in_exception_now()) ls_write_hook(g, Size, value);
        s_ls_op_active = 1;
        write_raw<Size>(g, value);
        s_ls_op_active = 0;
        return;
    }
    write_raw<Size>(g, value);
}

// With no overlay cycles to flush and no shadow or shard recording, the wrapper is a plain
// jump to the raw store; every other case takes the full sequence above.
template <uint32_t Size>
inline void write_wrapped(uint32_t g, uint32_t value) {
    // Joining the two flags with a bitwise or tests both with one comparison.
    if (__builtin_expect(g_overlay_flush_pending_cycles == nullptr && (g_ls_mode | g_ds_recording) == 0, 1))
        return write_raw<Size>(g, value);
    write_wrapped_full<Size>(g, value);
}

// Hands out the next free bytes and returns their guest address, or 0 for an empty request, a bad
// alignment or a full arena. Alignment 0 means none. With 10 bytes used, 8 bytes aligned to 16
// start at offset 16 and leave 24 used.
uint32_t arena_alloc(uint8_t* arena, uint32_t& used, uint32_t base, uint32_t len, uint32_t align) {
    if (len == 0 || align > 4096 || (align != 0 && (align & (align - 1)) != 0)) return 0;
    const uint64_t offset = align ? (uint64_t(used) + align - 1) / align * align : used;
    // The offset is checked first so the subtraction can't go below zero, and a huge length can't
    // overflow as it could in a sum.
    if (offset > PSX_MOD_ARENA_SIZE || PSX_MOD_ARENA_SIZE - offset < len) return 0;
    std::memset(arena + offset, 0, len);
    used = uint32_t(offset + len);
    return base + uint32_t(offset);
}

constexpr uint32_t kPxmmMagic = 0x4D4D5850u;  // "PXMM"
constexpr uint32_t kPxmmVersion = 1;

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

extern "C" {

// The raw entry points flush no overlay cycles and record nothing, and they reach real memory even
// during a replay.
uint32_t psx_read_word_raw(uint32_t addr) { return read_raw<4>(addr); }
uint16_t psx_read_half_raw(uint32_t addr) { return uint16_t(read_raw<2>(addr)); }
void psx_write_word_raw(uint32_t addr, uint32_t value) { write_raw<4>(addr, value); }
void psx_write_half_raw(uint32_t addr, uint16_t value) { write_raw<2>(addr, value); }
void psx_write_byte_raw(uint32_t addr, uint8_t value) { write_raw<1>(addr, value); }

uint32_t psx_read_word(uint32_t addr) { return read_wrapped<4>(addr); }
uint16_t psx_read_half(uint32_t addr) { return uint16_t(read_wrapped<2>(addr)); }
uint8_t psx_read_byte(uint32_t addr) { return uint8_t(read_wrapped<1>(addr)); }
void psx_write_word(uint32_t addr, uint32_t value) { write_wrapped<4>(addr, value); }
void psx_write_half(uint32_t addr, uint16_t value) { write_wrapped<2>(addr, value); }
void psx_write_byte(uint32_t addr, uint8_t value) { write_wrapped<1>(addr, value); }

uint32_t psx_guest_read_word(uint32_t addr) { return psx_read_word(addr); }
uint16_t psx_guest_read_half(uint32_t addr) { return psx_read_half(addr); }
uint8_t psx_guest_read_byte(uint32_t addr) { return psx_read_byte(addr); }

// A refused ROM returns 0 with nothing changed. The SR pointer and the cache control value are
// kept, so the caller binds SR itself.
int memory_init(const uint8_t* rom, size_t rom_size) {
    if (rom_size != 0 && (rom == nullptr || rom_size < PSX_BIOS_ROM_SIZE)) return 0;
    std::memset(ram, 0, sizeof ram);
    std::memset(scratchpad, 0, sizeof scratchpad);
    mmio_reset_registers();
    i_stat = 0;
    i_mask = 0;

    // RAM starts over, and so does what the code guard knows of it.
    code_guard_reset();

    if (rom_size) std::memcpy(bios_rom, rom, sizeof bios_rom);
    else std::memset(bios_rom, 0, sizeof bios_rom);
    // The sum of the ROM's 32-bit words, wrapping at 32 bits; a blank ROM gives 0.
    uint32_t sum = 0;
    for (uint32_t off = 0; off < PSX_BIOS_ROM_SIZE; off += 4) sum += le32(bios_rom + off);
    s_bios_checksum = sum;
    return 1;
}

uint8_t* memory_get_ram_ptr(void) { return ram; }
uint8_t* memory_get_scratchpad_ptr(void) { return scratchpad; }
const uint8_t* memory_get_bios_rom_ptr(void) { return bios_rom; }
// Clears the bytes directly, so no watcher, dirty bit or store count notices.
void memory_clear_low_boot_scratch(void) { std::memset(ram, 0, 16); }
void memory_set_sr_ptr(uint32_t* sr) { sr_ptr = sr; }
uint32_t memory_get_sr(void) { return sr_ptr ? *sr_ptr : 0; }
uint32_t memory_get_bios_checksum(void) { return s_bios_checksum; }

void memory_arm_store_watch(uint32_t owner, bool armed) {
    if (armed) g_store_watch_armed |= owner;
    else g_store_watch_armed &= ~owner;
}

// A null callback disarms the watch; the other owners' bits are not affected.
void memory_set_card_store_watch(int (*check)(uint32_t ram_off, uint32_t value, uint32_t width)) {
    s_card_store_watch = check;
    memory_arm_store_watch(kStoreWatchCard, check != nullptr);
}
void memory_reset_switches(void) { kv::title::reset_switches(); }

// Keeps the ROM, its checksum and the armed store watches. Until a new SR pointer is set,
// memory_get_sr answers 0 and no store is treated as isolated.
void memory_reset(void) {
    std::memset(ram, 0, sizeof ram);
    std::memset(scratchpad, 0, sizeof scratchpad);
    mmio_reset_registers();
    memory_reset_switches();
    sr_ptr = nullptr;
    cache_ctrl = 0;
    s_ls_op_active = 0;
    g_guest_store_count = 0;
    g_d44_seq = 0;
    std::memset(g_d44_ring, 0, sizeof g_d44_ring);
}

uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align) {
    return arena_alloc(mod_memory, mod_memory_used, PSX_MOD_ARENA_BASE, len, align);
}
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align) {
    return arena_alloc(mod_gpu_dma_memory, mod_gpu_dma_memory_used, PSX_MOD_GPU_DMA_ARENA_BASE, len, align);
}
uint32_t memory_mod_memory_used(void) { return mod_memory_used; }
uint32_t memory_mod_gpu_dma_memory_used(void) { return mod_gpu_dma_memory_used; }

// Keeps a word address whose four bytes lie in the allocated part of the DMA arena and folds any
// other into RAM: 0x80345678 becomes 0x145678.
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr) {
    const uint32_t a = addr & 0xFFFFFCu;
    if (a >= 0xF00000u && (a - 0xF00000u) + 4 <= mod_gpu_dma_memory_used) return a;
    return addr & 0x1FFFFCu;
}

size_t memory_mod_snapshot_bytes(void) { return 16 + size_t(mod_memory_used) + mod_gpu_dma_memory_used; }

// The buffer must hold memory_mod_snapshot_bytes(): a 16-byte header with magic, version and both
// used sizes, then the used bytes of each arena.
void memory_mod_snapshot_write(uint8_t* buf) {
    if (!buf) return;
    const uint32_t head[4] = {kPxmmMagic, kPxmmVersion, mod_memory_used, mod_gpu_dma_memory_used};
    std::memcpy(buf, head, 16);
    std::memcpy(buf + 16, mod_memory, mod_memory_used);
    std::memcpy(buf + 16 + mod_memory_used, mod_gpu_dma_memory, mod_gpu_dma_memory_used);
}

int memory_mod_snapshot_check(const uint8_t* buf, size_t size) {
    if (!buf || size < 16) return 0;
    const uint32_t a = le32(buf + 8);
    const uint32_t b = le32(buf + 12);
    // Both sizes are bounded before they are added to find the expected length.
    if (a > PSX_MOD_ARENA_SIZE || b > PSX_MOD_ARENA_SIZE) return 0;
    if (le32(buf) != kPxmmMagic || le32(buf + 4) != kPxmmVersion) return 0;
    if (size != 16 + size_t(a) + b) return 0;
    // A snapshot smaller than what is allocated now is refused, as it would leave addresses
    // already handed out without memory. With 0x40 bytes in use, 0x20 fails and 0x60 passes.
    return a >= mod_memory_used && b >= mod_gpu_dma_memory_used;
}

int memory_mod_snapshot_read(const uint8_t* buf, size_t size) {
    // The check comes first, so a refused snapshot leaves both arenas as they were.
    if (!memory_mod_snapshot_check(buf, size)) return 0;
    const uint32_t a = le32(buf + 8);
    const uint32_t b = le32(buf + 12);
    mod_memory_used = a;
    mod_gpu_dma_memory_used = b;
    std::memcpy(mod_memory, buf + 16, a);
    // Clears what lies past the restored part, so no bytes from before the load remain.
    std::memset(mod_memory + a, 0, PSX_MOD_ARENA_SIZE - a);
    std::memcpy(mod_gpu_dma_memory, buf + 16 + a, b);
    std::memset(mod_gpu_dma_memory + b, 0, PSX_MOD_ARENA_SIZE - b);
    return 1;
}

// Nothing needs saving until one of the arenas has handed out memory.
int memory_mod_snapshot_required(void) { return mod_memory_used != 0 || mod_gpu_dma_memory_used != 0; }

}  // extern "C"
