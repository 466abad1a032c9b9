// Guest stores and byte loads as translated units inline them. A store to plain RAM (no
// watcher armed, no shadow or shard recording, no overlay cycles to flush, cache not
// isolated, outside low RAM, the game's code granules and every page whose code is tracked,
// not the title's watched word or a word its store filters look at) only counts and lands;
// every other store takes the bus accessor, with the store's pc set first for what the bus
// reaches.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/code_guard.h"
#include "runtime/core/hot.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/title.h"

namespace kv::hot {

constexpr uint32_t kSrIsolateCacheBit = 0x10000u;

// Whether an aligned store of Size bytes at guest address ea may land directly; a store into
// the game's image outside its code granules lands here too, marking its page modified when
// it differs from the pristine image, as the bus does.
template <uint32_t Size>
PSX_HOT_INLINE bool ram_store_direct(const CPUState* cpu, uint32_t ea, uint32_t value) {
    const uint32_t off = ea & 0x1FFFFFu;
    const uint32_t page = off >> 12;
    // Bit 30 set is the top segment; bits 28..23 set is above the RAM mirrors.
    const uint32_t off_bus = (ea & 0x5F800000u) | (cpu->cop0[12] & kSrIsolateCacheBit) |
                             static_cast<uint32_t>(g_ls_mode | g_ds_recording) | g_store_watch_armed;
    if (PSX_HOT_UNLIKELY(off_bus != 0 || g_overlay_flush_pending_cycles != nullptr || off <= 0xFFFFu ||
                         g_psx_ram_fast == nullptr))
        return false;
    const uint32_t pages = g_dirty_ram_exec_page_bitmap[page >> 5] | overlay_watch_bitmap[page >> 5];
    if (PSX_HOT_UNLIKELY((pages >> (page & 31)) & 1u)) return false;
    if (off - text_ref_lo < text_ref_hi - text_ref_lo) {
        if (off + Size > text_ref_hi || ((g_text_code_granules[off >> 9] >> ((off >> 4) & 31)) & 1u)) return false;
        uint32_t pristine = 0;
        std::memcpy(&pristine, text_ref_image + (off - text_ref_lo), Size);
        if (pristine != value) text_modified_bitmap[page >> 5] |= 1u << (page & 31);
    }
    return true;
}

// Whether a store of Size bytes (the value in its low bytes) lands in RAM directly rather than
// through the bus: register stores (polled devices) leave after the first test.
template <uint32_t Size>
PSX_HOT_INLINE bool store_lands_direct(const CPUState* cpu, uint32_t ea, uint32_t v) {
    if ((ea & 0x5F800000u) != 0) return false;
    if constexpr (Size == 4)
        return cpu->write_word == psx_write_word && (ea & 0x1FFFFFu) != kv::title::kWatchedWordOffset &&
               !kv::title::may_drop_store(ea & 0x1FFFFFu, v) && ram_store_direct<4>(cpu, ea, v);
    else if constexpr (Size == 2)
        return cpu->write_half == psx_write_half && ram_store_direct<2>(cpu, ea, v);
    else
        return cpu->write_byte == psx_write_byte && ram_store_direct<1>(cpu, ea, v);
}

PSX_HOT_INLINE void store_word(CPUState* cpu, uint32_t ea, uint32_t v, uint32_t pc) {
    if (PSX_HOT_LIKELY(store_lands_direct<4>(cpu, ea, v))) {
        ++g_guest_store_count;
        std::memcpy(g_psx_ram_fast + (ea & 0x1FFFFCu), &v, 4);
        return;
    }
    g_debug_last_store_pc = pc;
    cpu->write_word(ea, v);
}

PSX_HOT_INLINE void store_half(CPUState* cpu, uint32_t ea, uint16_t v, uint32_t pc) {
    if (PSX_HOT_LIKELY(store_lands_direct<2>(cpu, ea, v))) {
        ++g_guest_store_count;
        std::memcpy(g_psx_ram_fast + (ea & 0x1FFFFEu), &v, 2);
        return;
    }
    g_debug_last_store_pc = pc;
    cpu->write_half(ea, v);
}

PSX_HOT_INLINE void store_byte(CPUState* cpu, uint32_t ea, uint8_t v, uint32_t pc) {
    if (PSX_HOT_LIKELY(store_lands_direct<1>(cpu, ea, v))) {
        ++g_guest_store_count;
        g_psx_ram_fast[ea & 0x1FFFFFu] = v;
        return;
    }
    g_debug_last_store_pc = pc;
    cpu->write_byte(ea, v);
}

// A byte load on the same fast path as word and halfword loads (RAM timing does not depend
// on the width); everything else takes the full load.
PSX_HOT_INLINE uint8_t load_byte_short(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    if (PSX_HOT_LIKELY(ram_load_plain(addr))) {
        const RamLoadCycles c = ram_load_scoreboard(cpu, dest, mask);
        g_psx_cyc_batch += c.own + c.cost;
        return g_psx_ram_fast[addr & 0x1FFFFFu];
    }
    return psx_cyc_load_byte_slow(cpu, addr, dest, mask);
}

}  // namespace kv::hot
