// The sound processor's entry points behind its table in the machine core (spu_port(),
// runtime/core/device_ports.h).
#pragma once

#include <cstdint>

#include "runtime/core/device_ports.h"

extern "C" {

uint32_t spu_read(uint32_t addr);                // 0x1F801C00 to 0x1F801FFF, 16 bits in the low half
void spu_write(uint32_t addr, uint32_t value);   // low 16 bits used
uint32_t spu_ctrl_read(void);                    // SPUCNT; bit 6 = SPU interrupt enable

// DMA channel 4: one word at the transfer address, which advances by 4.
uint32_t spu_dma_read(void);
void spu_dma_write(uint32_t word);

// Audio trace ring (type 8: DMA write to the SPU, 11: DMA read).
void audio_trace_event(uint32_t type, uint32_t value, uint32_t addr);

// The CD input ring: interleaved stereo frames at 44,100 Hz from the CD-ROM drive's XA and
// CD-DA audio; reset empties it.
void spu_cd_audio_push(const int16_t* frames, int count);
void spu_cd_audio_reset(void);
// The frames still queued, oldest first (at most max_frames); a reload that must continue
// the run it was taken from puts them back with refill (which empties the ring first).
uint32_t spu_cd_audio_queued(void);
uint32_t spu_cd_audio_copy(int16_t* out, uint32_t max_frames);
void spu_cd_audio_refill(const int16_t* frames, uint32_t count);

// The host audio pump used as the mid-frame pump.
void sdl_audio_pump_midframe(void);

// The sound processor's table for machine power-on.
const SpuPort* spu_port(void);

}  // extern "C"
