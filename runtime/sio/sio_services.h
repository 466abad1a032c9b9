// The serial port's (pads and memory cards) entry points behind its table in the machine core
// (sio_port(), runtime/core/device_ports.h).
#pragma once

#include <cstdint>

#include "runtime/core/device_ports.h"

extern "C" {

uint32_t sio_read(uint32_t addr);               // 0x1F801040 to 0x1F80105F
void sio_write(uint32_t addr, uint32_t value);
void sio_tick(uint32_t cycles);                 // 0: only completes a pending acknowledge
void sio_advance(int32_t n);                    // device service; 0 does nothing
uint32_t sio_cycles_to_irq(uint32_t imask);     // 0xFFFFFFFF when bit 7 is clear or nothing pending
uint32_t sio_get_seq(void);                     // changes with every transfer step

// Memory-card workarounds around I_MASK bit 7.
int sio_card_protocol_active(void);
int sio_card_should_hold_imask_bit7(void);
void sio_card_handoff_on_imask(uint32_t prev_mask, uint32_t new_mask);
void sio_yul_card_unstick_pump(void);

// The port's table for machine power-on.
const SioPort* sio_port(void);

}  // extern "C"
