/*
 * Turns the interrupt, clock, instruction cache and dirty-page state into section payloads and
 * back. Each kind has a write, a check and a read. The checks change nothing, so a caller can test
 * several sections before restoring the first. Each read repeats its check and returns 0 before
 * touching the machine if it fails. Values are copied in host byte order.
 */
#include "savestate/core_sections.h"

#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"

namespace {

// memcpy because a payload pointer need not be aligned for a 32-bit access.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// I_MASK holds lines 0 to 10 only; a wider mask was not written by this machine.
constexpr uint32_t kIrqLines = 0x7FFu;

}  // namespace

// The cache copies below use the section size for both sides, so a larger constant would run past
// the array and a smaller one would drop its tail.
static_assert(PSX_ICACHE_SECTION_BYTES == sizeof g_psx_icache_tv);

extern "C" {

void psx_irq_section_write(uint8_t out[PSX_IRQ_SECTION_BYTES]) {
    put32(out, i_stat);
    put32(out + 4, i_mask);
    put32(out + 8, interrupts_get_cycles_since_vblank());
}

int psx_irq_section_check(const uint8_t* data, size_t len) {
    if (!data || (len != PSX_IRQ_SECTION_BYTES && len != PSX_IRQ_SECTION_SHORT_BYTES)) return 0;
    // Bits 0 to 10 pass; a mask of 0x800 is refused.
    if (get32(data + 4) & ~kIrqLines) return 0;
    // The frame position can never pass a whole frame.
    if (len == PSX_IRQ_SECTION_BYTES && get32(data + 8) > vblank_cycles) return 0;
    return 1;
}

int psx_irq_section_read(const uint8_t* data, size_t len) {
    if (!psx_irq_section_check(data, len)) return 0;
    i_stat = get32(data);
    i_mask = get32(data + 4);
    // The short form carries no frame position, so the frame restarts at 0.
    interrupts_set_cycles_since_vblank(len == PSX_IRQ_SECTION_BYTES ? get32(data + 8) : 0);
    // Runs last, when both interrupt registers already hold their restored values.
    psx_irq_refresh_cause_ip2();
    return 1;
}

void psx_clock_section_write(uint8_t out[PSX_CLOCK_SECTION_BYTES]) {
    std::memcpy(out, &psx_cycle_count, 8);
}

int psx_clock_section_check(const uint8_t* data, size_t len) { return data && len == PSX_CLOCK_SECTION_BYTES; }

int psx_clock_section_read(const uint8_t* data, size_t len) {
    if (!psx_clock_section_check(data, len)) return 0;
    std::memcpy(&psx_cycle_count, data, 8);
    return 1;
}

void psx_icache_section_write(uint8_t out[PSX_ICACHE_SECTION_BYTES]) {
    std::memcpy(out, g_psx_icache_tv, PSX_ICACHE_SECTION_BYTES);
}

int psx_icache_section_check(const uint8_t* data, size_t len) { return data && len == PSX_ICACHE_SECTION_BYTES; }

int psx_icache_section_read(const uint8_t* data, size_t len) {
    if (!psx_icache_section_check(data, len)) return 0;
    std::memcpy(g_psx_icache_tv, data, PSX_ICACHE_SECTION_BYTES);
    return 1;
}

size_t psx_dirty_section_bytes(void) {
    uint32_t n = dirty_ram_get_bitmap_word_count();
    // The writer takes its word count from here too, so a buffer of this size always fits what it
    // writes.
    if (n > PSX_DIRTY_SECTION_MAX_WORDS) n = PSX_DIRTY_SECTION_MAX_WORDS;
    return size_t(n) * 4;
}

void psx_dirty_section_write(uint8_t* out) {
    const size_t n = psx_dirty_section_bytes() / 4;
    for (size_t i = 0; i < n; ++i) put32(out + 4 * i, dirty_ram_get_bitmap_word(uint32_t(i)));
}

int psx_dirty_section_check(const uint8_t* data, size_t len) {
    // An empty section is valid even with a null pointer; 8 bytes are two words, 6 are refused.
    return (data || len == 0) && len % 4 == 0;
}

int psx_dirty_section_read(const uint8_t* data, size_t len) {
    if (!psx_dirty_section_check(data, len)) return 0;
    uint32_t words[PSX_DIRTY_SECTION_MAX_WORDS];
    // Words past the bitmap's sixteen are carried by the format but have no page.
    const uint32_t n = uint32_t(len / 4 < PSX_DIRTY_SECTION_MAX_WORDS ? len / 4 : uint32_t(PSX_DIRTY_SECTION_MAX_WORDS));
    // n is capped at the local array's size, so a longer section is accepted and its surplus words
    // ignored.
    for (uint32_t i = 0; i < n; ++i) words[i] = get32(data + 4 * i);
    dirty_ram_set_bitmap_words(words, n);
    return 1;
}

}  // extern "C"
