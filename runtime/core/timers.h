// The three root counters (0x1F801100 to 0x1F80112F), interrupt lines 4, 5 and 6.
// Advanced in bulk by the device service loop; one instance, main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Interrupt events raised per counter (diagnostics; the freeze watchdog reads them).
extern uint64_t g_timer_irq_fired[3];

// Bring-up: every counter, mode, target, toggle and divider remainder to 0.
void timers_init(void);

// Advances all three counters by elapsed guest cycles; 0 does nothing.
void timers_advance(uint32_t cycles);

// Cycles until the next counter interrupt among the counters whose line (bits 4, 5, 6)
// is set in mask; 0xFFFFFFFF when none.
uint32_t timers_cycles_to_irq(uint32_t mask);

// Guest register access; reads outside the block or at offsets other than 0, 4, 8 give 0.
uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);

// Whole state in and out (save states, rewind, netplay digest). Each pointer is an array
// of three, one entry per counter.
void timers_get_snapshot(uint16_t counters[3], uint32_t modes[3], uint16_t targets[3],
                         uint32_t toggles[3], uint32_t remainders[3]);
// Answers 1 after taking the state over, 0 (nothing changed) for a null array or a value
// the counters can never hold (mode bits above 12, toggle above 1, remainder not below
// the counter's divider).
int timers_set_snapshot(const uint16_t counters[3], const uint32_t modes[3], const uint16_t targets[3],
                        const uint32_t toggles[3], const uint32_t remainders[3]);

// The packed little-endian save-state section: counters, modes, targets, toggles, remainders.
constexpr size_t TIMERS_SNAPSHOT_BYTES = 48;
void timers_snapshot_write(uint8_t out[TIMERS_SNAPSHOT_BYTES]);
// 1 after loading; 0 with nothing changed for a null buffer, another length or a bad value.
int timers_snapshot_read(const uint8_t* buf, size_t len);

// Watchdog view of one counter; any pointer may be null; an index above 2 does nothing.
void timers_get_debug(uint32_t index, uint16_t* counter, uint16_t* target, uint32_t* mode,
                      uint64_t* irqs_fired);

// Single-step advance by the given cycles (kept for tools; the service loop uses timers_advance).
void timers_tick(int32_t cycles);

}  // extern "C"
