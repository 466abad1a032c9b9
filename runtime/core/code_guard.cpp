/*
 * Decides whether natively translated code may stand in for the bytes now in guest RAM, by
 * comparing them with the bytes the translation came from. Kernel bodies are checked against the
 * BIOS ROM, one remembered verdict per body; game text is checked against a registered image, and
 * only where a page is flagged as changed. Both rely on writes being reported through the hooks
 * and range calls here, since a verdict or a clean page is believed without looking at RAM. The
 * dirty-page map adds address limits and two switches to its bits, and the generation counters
 * tell holders of cached results that code may have changed.
 */
#include "runtime/core/code_guard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/dispatch.h"

extern "C" {

// Code-change state fed by the bus (declared in memory.h).
uint32_t dirty_ram_bitmap[16];
// Modified is only a hint that makes the text checks compare bytes; diverged, below, is a verdict
// that refuses the page without another compare. Both hold one bit per 4 KiB page, so 16 words
// cover 512 pages.
uint32_t text_modified_bitmap[16];
uint32_t text_diverged_bitmap[16];
uint32_t g_text_diverged_pages = 0;
uint32_t overlay_watch_bitmap[16];
// One counter per page. Readers compare sums over a range, so a counter must move whenever the
// content of its page may have changed.
uint32_t overlay_page_gen[512];
uint32_t g_dirty_ram_code_gen = 0;
const uint8_t* text_ref_image = nullptr;
uint32_t text_ref_lo = 0;
uint32_t text_ref_hi = 0;

// Only counted up here, on events that may change game code or what is known about it. A cached
// result is current only while the value it was taken under still stands.
uint64_t g_text_code_gen = 1;
// One bit per 16 bytes of RAM, set where a registered game code range touches the granule.
uint32_t g_text_code_granules[PSX_RAM_SIZE / 16 / 32];

// From 0x10000 up, the page bits decide only between these two limits; everything outside them
// counts as dirty. With the starting values that stretch is 0x10000 to 0x97FFF.
uint32_t g_text_image_lo = 0x10000u;
uint32_t g_overlay_region_floor = 0x98000u;

// -1 until the first kernel check reads the switch and the window, then 0 or 1 until the next boot
// reset.
int kbless_enabled = -1;
// Verdict per row of the kernel body table, by row index: 0 not compared since the last reset, 1
// equal to ROM, 2 different.
uint8_t kbless_state[PSX_KBLESS_MAX_ROWS];
uint64_t kbless_native_hits = 0;
uint64_t kbless_verifies = 0;
uint64_t kbless_invalidations = 0;

uint64_t g_text_native_blocked = 0;
uint64_t g_text_exact_mismatches = 0;
uint32_t g_text_exact_last_range_lo = 0;
uint32_t g_text_exact_last_range_len = 0;
uint32_t g_text_exact_last_mismatch = 0;
uint32_t g_text_exact_last_live = 0;
uint32_t g_text_exact_last_ref = 0;

}  // extern "C"

namespace {

// Serves both as the highest valid RAM offset and as an address mask, which needs a RAM size that
// is a power of two.
constexpr uint32_t kRamMask = PSX_RAM_SIZE - 1;
constexpr uint32_t kPages = PSX_RAM_SIZE >> 12;

// Kernel window in RAM and its source in ROM, read with the switch on the first check.
uint32_t s_kb_lo = 0;
uint32_t s_kb_span = 0;
uint32_t s_kb_rom_off = 0;

// 16-byte granules of the window that some body covers, so that stores to kernel data skip
// the row scan. Built with the window; the window never exceeds the ROM.
constexpr uint32_t kCoverGranules = PSX_BIOS_ROM_SIZE / 16;
uint32_t s_kb_cover[kCoverGranules / 32];

// Writable view of the registered text image (text blessing patches it).
uint8_t* s_text_image = nullptr;

// -1 means the switch has not been read yet; code_guard_reset_switches brings that state back so
// that a changed setting is noticed.
int s_force_interp = -1;
int s_shellwin_interp = -1;

// Page 0x98 (152) is bit 24 of word 4. There is no bounds check, so callers must pass a page
// inside RAM.
inline bool page_bit(const uint32_t* bm, uint32_t page) { return (bm[page >> 5] >> (page & 31)) & 1u; }
inline void set_page(uint32_t* bm, uint32_t page) { bm[page >> 5] |= 1u << (page & 31); }
inline void clear_page(uint32_t* bm, uint32_t page) { bm[page >> 5] &= ~(1u << (page & 31)); }

inline bool force_interp() {
    if (s_force_interp < 0)
        s_force_interp = kv::switch_on(kv::Switch::ForceInterp);
    return s_force_interp != 0;
}

inline bool shellwin_interp() {
    if (s_shellwin_interp < 0)
        s_shellwin_interp = kv::switch_on(kv::Switch::ShellwinInterp);
    return s_shellwin_interp != 0;
}

// Last page of [off, off + len) inside RAM; off must be a RAM offset and len non-zero.
inline uint32_t last_page(uint32_t off, uint32_t len) {
    // Summed in 64 bits so that a huge length is clamped to the end of RAM instead of wrapping to
    // a low page. Offset 0x1FFF0 with length 0x20 ends at 0x2000F, so the last page is 0x20.
    const uint64_t end = uint64_t(off) + len - 1;
    return uint32_t(std::min<uint64_t>(end, kRamMask) >> 12);
}

// ---- kernel check ----

uint32_t kernel_rows() {
    return psx_bios_kernel_bodies ? psx_bios_kernel_body_count : 0;
}

// True only once the switch has been read as on and the table fits the verdict array. Code that
// walks kbless_state by row relies on the second part to stay in bounds.
bool kernel_tracking() {
    const uint32_t n = kernel_rows();
    return kbless_enabled == 1 && n >= 1 && n <= PSX_KBLESS_MAX_ROWS;
}

// Settles the switch, the window and the cover map together, so the three always agree. An
// oversized table or an empty window turns the check off quietly; a window that runs past the ROM
// ends the program, because the compare would read beyond the ROM.
void kernel_read_config() {
    int on = kv::switch_on(kv::Switch::KernelBless);
    if (kernel_rows() > PSX_KBLESS_MAX_ROWS)
        on = 0;
    s_kb_lo = psx_bios_image.kernel_ram_start;
    // An inverted window is an empty one.
    s_kb_span = psx_bios_image.kernel_ram_end > psx_bios_image.kernel_ram_start
                    ? psx_bios_image.kernel_ram_end - psx_bios_image.kernel_ram_start
                    : 0;
    s_kb_rom_off = psx_bios_image.kernel_rom_offset;
    if (s_kb_span == 0)
        on = 0;
    if (on && uint64_t(s_kb_rom_off) + s_kb_span > PSX_BIOS_ROM_SIZE) {
        std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                     s_kb_rom_off, s_kb_span, unsigned(PSX_BIOS_ROM_SIZE));
        std::exit(1);
    }
    std::memset(s_kb_cover, 0, sizeof s_kb_cover);
    if (on) {
        const PsxKernelBodyRow* rows = psx_bios_kernel_bodies;
        for (uint32_t i = 0, n = kernel_rows(); i < n; ++i) {
            // Bodies are clipped to the window first, as the map has bits for the window alone.
            // With a window at 0x500, a body from 0x520 to 0x534 sets granules 2 and 3.
            const uint32_t start = std::max(rows[i].body_start, s_kb_lo);
            const uint32_t end = std::min(rows[i].body_end, s_kb_lo + s_kb_span);
            if (start >= end)
                continue;
            for (uint32_t g = (start - s_kb_lo) >> 4; g <= (end - 1 - s_kb_lo) >> 4; ++g)
                s_kb_cover[g >> 5] |= 1u << (g & 31);
        }
    }
    kbless_enabled = on;
}

// Compares a body's RAM bytes with the ROM bytes it was generated from. A body that does not
// lie inside the kernel window (and so has no ROM source) never matches.
bool kernel_body_matches(const PsxKernelBodyRow& row) {
    if (row.body_end <= row.body_start)
        return false;
    // Unsigned subtraction makes one compare cover both sides: a start below the window wraps to a
    // huge value. The end is exclusive, so it may equal the span.
    if (row.body_start - s_kb_lo >= s_kb_span || row.body_end - s_kb_lo > s_kb_span)
        return false;
    if (row.body_end > PSX_RAM_SIZE)
        return false;
    const uint8_t* ram = memory_get_ram_ptr();
    const uint8_t* rom = memory_get_bios_rom_ptr();
    const uint32_t len = row.body_end - row.body_start;
    return std::memcmp(ram + row.body_start, rom + s_kb_rom_off + (row.body_start - s_kb_lo), len) == 0;
}

void kernel_invalidate_all_counted() {
    const uint32_t n = kernel_rows();
    for (uint32_t i = 0; i < n; ++i) {
        if (kbless_state[i] != 0) {
            kbless_state[i] = 0;
            ++kbless_invalidations;
        }
    }
}

// A write to RAM [off, off + len) that overlaps the window resets every verdict.
void kernel_note_write_range(uint32_t off, uint32_t len) {
    if (len == 0 || !kernel_tracking())
        return;
    const uint64_t end = std::min<uint64_t>(uint64_t(off) + len, 0xFFFFFFFFu);
    const uint64_t lo = s_kb_lo;
    const uint64_t hi = uint64_t(s_kb_lo) + s_kb_span;
    if (off < hi && end > lo)
        kernel_invalidate_all_counted();
}

// ---- text guard ----

inline bool image_registered() { return text_ref_image != nullptr; }

}  // namespace

extern "C" {

// ---- kernel check -----------------------------------------------------------------------

int psx_kernel_bless_dispatchable(uint32_t key) {
    if (kbless_enabled < 0)
        kernel_read_config();
    // A table swapped for a longer one since the switch was read is never indexed past the
    // verdicts.
    if (kbless_enabled == 0 || kernel_rows() > PSX_KBLESS_MAX_ROWS)
        return 0;
    if (key - s_kb_lo >= s_kb_span)
        return 0;
    const PsxKernelBodyRow* rows = psx_bios_kernel_bodies;
    uint32_t lo = 0, hi = kernel_rows();
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t pc = rows[mid].pc;
        if (key < pc) {
            hi = mid;
        } else if (key > pc) {
            lo = mid + 1;
        } else {
            uint8_t& verdict = kbless_state[mid];
            // A mismatch is remembered too, so a patched body costs one compare rather than one
            // per call. It is tried again only after a reported write or a reset puts the verdict
            // back to 0.
            if (verdict == 2)
                return 0;
            if (verdict == 0) {
                ++kbless_verifies;
                if (!kernel_body_matches(rows[mid])) {
                    verdict = 2;
                    return 0;
                }
                verdict = 1;
            }
            ++kbless_native_hits;
            return 1;
        }
    }
    return 0;
}

void dirty_ram_kernel_store_hook(uint32_t ram_off) {
    // An offset below the window wraps to a large value and fails the span test. The order of the
    // tests matters: the span and tracking tests keep the cover index in bounds. For rel 0x234 the
    // granule is 35, which is word 1, bit 3.
    const uint32_t rel = ram_off - s_kb_lo;
    if (rel >= s_kb_span || !kernel_tracking() || !((s_kb_cover[rel >> 9] >> ((rel >> 4) & 31)) & 1u))
        return;
    const PsxKernelBodyRow* rows = psx_bios_kernel_bodies;
    const uint32_t n = kernel_rows();
    for (uint32_t i = 0; i < n; ++i) {
        // Bodies may overlap, so the scan does not stop at the first hit. A mismatch is cleared as
        // well as a match, since the store may have completed the original bytes.
        if (kbless_state[i] != 0 && ram_off >= rows[i].body_start && ram_off < rows[i].body_end) {
            kbless_state[i] = 0;
            ++kbless_invalidations;
        }
    }
}

void psx_kernel_bless_note_range(uint32_t ram_off, uint32_t len) {
    ++g_text_code_gen;  // RAM written wholesale (a state restore): the game's text too
    kernel_note_write_range(ram_off, len);
}

void psx_kernel_bless_stats(PsxKernelBlessStats* out) {
    if (!out)
        return;
    const uint32_t n = kernel_rows();
    // The table can be longer than the verdict array, in which case the check is off but the full
    // row count is still reported.
    const uint32_t tracked = std::min(n, PSX_KBLESS_MAX_ROWS);
    uint64_t verified = 0, mismatched = 0;
    for (uint32_t i = 0; i < tracked; ++i) {
        verified += kbless_state[i] == 1;
        mismatched += kbless_state[i] == 2;
    }
    // verified and mismatched describe the verdicts as they stand now, while the last three fields
    // are running totals that a boot reset leaves alone.
    out->rows = n;
    out->verified = verified;
    out->mismatched = mismatched;
    out->native_hits = kbless_native_hits;
    out->verifies = kbless_verifies;
    out->invalidations = kbless_invalidations;
}

void psx_kernel_bless_resync_after_restore(void) { std::memset(kbless_state, 0, sizeof kbless_state); }

// Returns to the unread state, so the next dispatch check reads the switch and the BIOS image's
// window afresh. Until then kernel_tracking is false and stores are ignored, which loses nothing
// because no verdict is held.
void psx_kernel_bless_reset_for_boot(void) {
    kbless_enabled = -1;
    s_kb_lo = 0;
    s_kb_span = 0;
    s_kb_rom_off = 0;
    std::memset(kbless_state, 0, sizeof kbless_state);
    std::memset(s_kb_cover, 0, sizeof s_kb_cover);
}

// ---- game text guard --------------------------------------------------------------------

void dirty_ram_text_code_ranges_set(const PsxGameCodeRange* ranges, uint32_t count) {
    std::memset(g_text_code_granules, 0, sizeof g_text_code_granules);
    for (uint32_t i = 0; ranges != nullptr && i < count; ++i) {
        const uint32_t start = ranges[i].start & kRamMask;
        if (ranges[i].length == 0)
            continue;
        const uint32_t last = uint32_t(std::min<uint64_t>(uint64_t(start) + ranges[i].length - 1, kRamMask) >> 4);
        for (uint32_t g = start >> 4; g <= last; ++g)
            g_text_code_granules[g >> 5] |= 1u << (g & 31);
    }
    ++g_text_code_gen;
}

// Keeps the pointer and not a copy: the buffer must outlive the registration, and
// dirty_ram_text_bless writes into it. Bad arguments leave the previous registration in force. The
// page flags start clear, so RAM is taken to equal the image until a write is flagged.
void dirty_ram_register_text_image(uint32_t ram_off, uint8_t* data, uint32_t size) {
    if (ram_off > kRamMask || data == nullptr || size == 0)
        return;
    ++g_text_code_gen;
    s_text_image = data;
    text_ref_image = data;
    text_ref_lo = ram_off;
    // The image is clipped at the end of RAM, with the subtraction keeping the sum from
    // overflowing.
    text_ref_hi = ram_off + std::min(size, PSX_RAM_SIZE - ram_off);
    std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
    std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
    g_text_native_blocked = 0;
    g_text_diverged_pages = 0;
    g_text_exact_mismatches = 0;
    g_text_exact_last_range_lo = 0;
    g_text_exact_last_range_len = 0;
    g_text_exact_last_mismatch = 0;
    g_text_exact_last_live = 0;
    g_text_exact_last_ref = 0;
}

int dirty_ram_text_image_registered(void) { return image_registered() ? 1 : 0; }

// Quick check for an entry address whose exact code ranges are not given. Outside the image there
// is nothing to compare with, so only the dirty map decides.
int dirty_ram_text_native_ok(uint32_t ram_off) {
    if (!image_registered() || ram_off < text_ref_lo || ram_off >= text_ref_hi)
        return !dirty_ram_is_dirty(ram_off);
    const uint32_t page = ram_off >> 12;
    if (page_bit(text_diverged_bitmap, page)) {
        ++g_text_native_blocked;
        return 0;
    }
    if (!page_bit(text_modified_bitmap, page) && !dirty_ram_is_dirty(ram_off))
        return 1;
    // Looks at no more than 256 bytes from the entry, fewer at the end of the image. A match is
    // not remembered, so a flagged page is compared on each call.
    const uint32_t len = std::min(text_ref_hi - ram_off, 256u);
    const uint8_t* ram = memory_get_ram_ptr();
    if (std::memcmp(ram + ram_off, text_ref_image + (ram_off - text_ref_lo), len) == 0)
        return 1;
    // The mismatch is kept for the whole page: later entries in the same 4 KiB are refused without
    // a compare until the bit is cleared.
    set_page(text_diverged_bitmap, page);
    ++g_text_diverged_pages;
    ++g_text_native_blocked;
    return 0;
}

// Exact form of the check: every byte of every range must equal the image, and one failing range
// refuses the lot. It neither reads nor sets the diverged bits, so a change elsewhere in the page
// does not block the code.
int dirty_ram_text_native_ok_ranges_from(const PsxGameCodeRange* ranges, uint32_t count) {
    if (count == 0 || ranges == nullptr || !image_registered())
        return 0;
    const uint8_t* ram = memory_get_ram_ptr();
    for (uint32_t r = 0; r < count; ++r) {
        const uint32_t length = ranges[r].length;
        // Dropping the top three bits turns a KSEG0 or KSEG1 address into a physical one, so
        // 0x80010000 becomes 0x10000.
        const uint32_t pos = ranges[r].start & 0x1FFFFFFFu;
        // The length is tested against the room left in the image, because pos + length could
        // wrap.
        if (length == 0 || pos < text_ref_lo || pos >= text_ref_hi || text_ref_hi - pos < length) {
            ++g_text_native_blocked;
            return 0;
        }
        const uint8_t* live = ram + pos;
        const uint8_t* ref = text_ref_image + (pos - text_ref_lo);
        const uint32_t first = pos >> 12;
        const uint32_t last = (pos + length - 1) >> 12;
        for (uint32_t page = first; page <= last; ++page) {
            if (!page_bit(text_modified_bitmap, page) && !dirty_ram_is_dirty(page << 12))
                continue;
            // The compare spans the whole range and not just this page, so one success settles the
            // remaining pages too.
            if (std::memcmp(live, ref, length) == 0)
                break;
            // Needs no bound: memcmp has just found a difference, so the loop stops inside the
            // range.
            uint32_t i = 0;
            while (live[i] == ref[i]) ++i;
            ++g_text_exact_mismatches;
            g_text_exact_last_range_lo = pos;
            g_text_exact_last_range_len = length;
            g_text_exact_last_mismatch = pos + i;
            g_text_exact_last_live = live[i];
            g_text_exact_last_ref = ref[i];
            ++g_text_native_blocked;
            return 0;
        }
    }
    return 1;
}

int dirty_ram_text_native_ok_ranges(const PsxGameCodeRange* ranges, uint32_t count) {
    return dirty_ram_text_native_ok_ranges_from(ranges, count);
}

// Makes the given bytes the new reference for the text they cover, so that code changed on purpose
// passes the checks. The generation moves even when the range misses the image or changes nothing.
void dirty_ram_text_bless(uint32_t ram_off, const uint8_t* src, uint32_t len) {
    // Only an image registered here is known to be writable.
    if (len == 0 || src == nullptr || !image_registered() || s_text_image != text_ref_image)
        return;
    ++g_text_code_gen;
    // Clips to the image and moves the source by the same amount. For an image at 0x10000, 0x200
    // bytes at 0xFF00 become 0x100 bytes taken from src + 0x100.
    const uint64_t lo = std::max<uint64_t>(ram_off, text_ref_lo);
    const uint64_t hi = std::min<uint64_t>(uint64_t(ram_off) + len, text_ref_hi);
    if (lo >= hi)
        return;
    const uint32_t n = uint32_t(hi - lo);
    uint8_t* dst = s_text_image + (lo - text_ref_lo);
    const uint8_t* from = src + (lo - ram_off);
    if (std::memcmp(dst, from, n) == 0)
        return;
    // memmove, because src may point into the image buffer itself.
    std::memmove(dst, from, n);
    // The old verdict was reached against the old reference; clearing it lets the next check
    // compare again.
    for (uint32_t page = uint32_t(lo >> 12); page <= uint32_t((hi - 1) >> 12); ++page)
        clear_page(text_diverged_bitmap, page);
}

void dirty_ram_text_guard_resync_after_restore(void) {
    std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
    std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
    g_text_diverged_pages = 0;
}

uint32_t dirty_ram_text_modified_bitmap_word(uint32_t index) {
    return index < 16 ? text_modified_bitmap[index] : 0;
}

uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t index) {
    return index < 16 ? text_diverged_bitmap[index] : 0;
}

uint32_t dirty_ram_text_diverged_pages(void) { return g_text_diverged_pages; }

uint64_t dirty_ram_text_native_blocked(void) { return g_text_native_blocked; }

void dirty_ram_text_exact_mismatch_stats(uint64_t* count, PsxTextExactMismatch* last) {
    if (count)
        *count = g_text_exact_mismatches;
    if (last) {
        last->range_lo = g_text_exact_last_range_lo;
        last->range_len = g_text_exact_last_range_len;
        last->mismatch = g_text_exact_last_mismatch;
        last->live = g_text_exact_last_live;
        last->ref = g_text_exact_last_ref;
    }
}

// ---- dirty-page map ---------------------------------------------------------------------

int dirty_ram_is_dirty(uint32_t ram_off) {
    if (ram_off > kRamMask)
        return 0;
    if (ram_off >= 0x10000u && force_interp())
        return 1;
    if (ram_off >= 0x30000u && ram_off <= 0x5AFFFu && shellwin_interp())
        return 1;
    if (ram_off >= g_overlay_region_floor)
        return 1;
    if (ram_off >= 0x10000u && ram_off < g_text_image_lo)
        return 1;
    return page_bit(dirty_ram_bitmap, ram_off >> 12) ? 1 : 0;
}

void dirty_ram_mark_executable_range(uint32_t ram_off, uint32_t len) {
    if (ram_off > kRamMask || len == 0)
        return;
    // Marking a range means new bytes were put there, so kernel verdicts fall along with the page
    // bits and both generations.
    kernel_note_write_range(ram_off, len);
    const uint32_t last = last_page(ram_off, len);
    for (uint32_t page = ram_off >> 12; page <= last; ++page)
        set_page(dirty_ram_bitmap, page);
    ++g_dirty_ram_code_gen;
    ++g_text_code_gen;
}

void dirty_ram_clear_image_baseline(void) {
    // Besides leaving nothing to clear, a floor of 0 would make the subtraction below wrap.
    if (g_overlay_region_floor <= 0x10000u)
        return;
    // With the starting limits this clears pages 0x10 to 0x97; kernel pages and the overlay area
    // keep their bits.
    const uint32_t first = std::max(g_text_image_lo, 0x10000u) >> 12;
    const uint32_t last = (std::min(g_overlay_region_floor, PSX_RAM_SIZE) - 1) >> 12;
    for (uint32_t page = first; page <= last; ++page)
        clear_page(dirty_ram_bitmap, page);
}

void dirty_ram_set_bitmap_words(const uint32_t* src, uint32_t n) {
    if (n > 0 && src != nullptr)
        std::memcpy(dirty_ram_bitmap, src, std::min(n, 16u) * sizeof(uint32_t));
    ++g_dirty_ram_code_gen;
}

void dirty_ram_reset_for_boot(void) {
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
    std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
    g_text_diverged_pages = 0;
    std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    // Cached views of code (the interpreter's site caches) must not outlive the reset.
    ++g_dirty_ram_code_gen;
    ++g_text_code_gen;
}

uint32_t dirty_ram_get_bitmap(void) { return dirty_ram_bitmap[0]; }

uint32_t dirty_ram_get_bitmap_word(uint32_t index) { return index < 16 ? dirty_ram_bitmap[index] : 0; }

uint32_t dirty_ram_get_bitmap_word_count(void) { return 16; }

// Clears flags, verdicts and statistics but keeps the registered image, the address limits and the
// cached switches; code_guard_reset_all drops those as well.
void code_guard_reset(void) {
    dirty_ram_reset_for_boot();
    std::memset(overlay_page_gen, 0, sizeof overlay_page_gen);
    psx_kernel_bless_reset_for_boot();
    kbless_native_hits = kbless_verifies = kbless_invalidations = 0;
    g_text_native_blocked = g_text_exact_mismatches = 0;
    g_text_exact_last_range_lo = g_text_exact_last_range_len = 0;
    g_text_exact_last_mismatch = g_text_exact_last_live = g_text_exact_last_ref = 0;
}

void code_guard_reset_switches(void) {
    s_force_interp = -1;
    s_shellwin_interp = -1;
}

void code_guard_reset_all(void) {
    // The bump of the code generation inside drops every cached view of code.
    code_guard_reset();
    text_ref_image = nullptr;
    text_ref_lo = text_ref_hi = 0;
    g_text_image_lo = 0x10000u;
    g_overlay_region_floor = 0x98000u;
    code_guard_reset_switches();
}

// ---- overlay watch ----------------------------------------------------------------------

void overlay_watch_set_range(uint32_t ram_off, uint32_t len) {
    if (ram_off > kRamMask || len == 0)
        return;
    // Watching works in whole pages, so a range of a few bytes across a page border sets two bits.
    const uint32_t last = last_page(ram_off, len);
    for (uint32_t page = ram_off >> 12; page <= last; ++page)
        set_page(overlay_watch_bitmap, page);
}

void overlay_watch_clear_range(uint32_t ram_off, uint32_t len) {
    if (ram_off > kRamMask || len == 0)
        return;
    const uint32_t last = last_page(ram_off, len);
    for (uint32_t page = ram_off >> 12; page <= last; ++page)
        clear_page(overlay_watch_bitmap, page);
}

// A caller keeps the sum and compares it later: one bump of any page in the range changes it.
// Counters 3, 0 and 5 give 8, and a write counted on the middle page gives 9.
uint32_t overlay_watch_pagegen_sum(uint32_t ram_off, uint32_t len) {
    if (ram_off >= PSX_RAM_SIZE || len == 0)
        return 0;
    const uint32_t last = last_page(ram_off, len);
    uint32_t sum = 0;
    for (uint32_t page = ram_off >> 12; page <= last; ++page)
        sum += overlay_page_gen[page];
    return sum;
}

void overlay_watch_invalidate_after_ram_restore(void) {
    ++g_text_code_gen;
    // Every page is bumped, watched or not, because a restore replaces all of RAM without passing
    // through the store hooks. Sums remembered from before then no longer match.
    for (uint32_t page = 0; page < kPages; ++page)
        ++overlay_page_gen[page];
    overlay_loader_note_code_write();
    dirty_ram_text_guard_resync_after_restore();
    // The restored kernel bytes may differ from those the verdicts were reached on, so each body
    // is compared again at its next dispatch.
    std::memset(kbless_state, 0, sizeof kbless_state);
    overlay_loader_resync_validation_after_restore();
}

}  // extern "C"
