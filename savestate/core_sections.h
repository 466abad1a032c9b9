// The image sections of the core's own modules that the state layer packs itself: the
// interrupt controller, the guest clock, the instruction-cache tags and the dirty-page
// bitmap. Each reader checks its length (and values) before it changes anything.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
    PSX_IRQ_SECTION_BYTES = 12,
    PSX_IRQ_SECTION_SHORT_BYTES = 8,  // older form without the cycles since vertical blank
    PSX_CLOCK_SECTION_BYTES = 8,
    PSX_ICACHE_SECTION_BYTES = 4096,
    PSX_DIRTY_SECTION_MAX_WORDS = 16,
};

// I_STAT, I_MASK, cycles since the last vertical blank.
void psx_irq_section_write(uint8_t out[PSX_IRQ_SECTION_BYTES]);
int psx_irq_section_check(const uint8_t* data, size_t len);
int psx_irq_section_read(const uint8_t* data, size_t len);

// The committed guest clock (the serializer commits every batched charge first).
void psx_clock_section_write(uint8_t out[PSX_CLOCK_SECTION_BYTES]);
int psx_clock_section_check(const uint8_t* data, size_t len);
int psx_clock_section_read(const uint8_t* data, size_t len);

void psx_icache_section_write(uint8_t out[PSX_ICACHE_SECTION_BYTES]);
int psx_icache_section_check(const uint8_t* data, size_t len);
int psx_icache_section_read(const uint8_t* data, size_t len);

// As many words as the dirty-RAM layer reports (16), one bit per 4 KiB page.
size_t psx_dirty_section_bytes(void);
void psx_dirty_section_write(uint8_t* out);
int psx_dirty_section_check(const uint8_t* data, size_t len);
int psx_dirty_section_read(const uint8_t* data, size_t len);

}  // extern "C"
