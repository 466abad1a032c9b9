// The sound processor: 512 KiB of sound RAM, 24 ADPCM voices with envelopes and sweeps, the
// noise generator, the reverb unit, the CD audio input ring and the capture buffers, mixed
// by spu_render into 44,100 Hz stereo frames. One instance, main thread only; the guest
// reaches it through runtime/spu/spu_services.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/spu/spu_services.h"

extern "C" {

constexpr uint32_t SPU_RAM_BYTES = 0x80000;
constexpr uint32_t SPU_CD_RING_FRAMES = 352800;
constexpr uint32_t SPU_EVENT_RING = 1u << 20;

struct SpuVoice {
    int32_t active;
    int32_t cur_addr;     // next 16-byte block to decode
    int32_t repeat_addr;  // where a block with the end flag continues
    int16_t decoded[28];
    int16_t prev_tail[3];  // samples 25..27 of the previous block
    int32_t sample_idx;    // 0..28; 28 = decode a new block first
    uint32_t phase;        // bits 0-11: fraction between samples
    int16_t hist1, hist2;
    uint8_t flags;  // flag byte of the block playing
    int16_t env;
    int32_t env_counter;
    uint8_t env_phase;  // 0 attack, 1 decay, 2 sustain, 3 release
};

struct SpuSweep {
    int16_t level;
    int32_t counter;
};

// Power-on: clears RAM, registers, voices, latches, statistics, the event log, the CD
// input ring and the shadow mixer. Called by every machine bring-up.
void spu_init(void);

// Renders count stereo frames (left, right) into frames; nothing for count < 1 or null.
// Callers pass at most 2048 frames.
void spu_render(int16_t* frames, int count);

uint8_t* spu_get_ram(void);
uint8_t* spu_get_ram_ptr(void);
uint32_t spu_get_ram_bytes(void);

// One volume-sweep step for a volume register in sweep mode (bit 15); others stay.
void sweep_env_step(SpuSweep* sweep, uint16_t reg);

// The 16-byte ADPCM block decoder; updates the two history samples.
void spu_decode_block(const uint8_t block[16], int16_t out[28], int16_t* hist1, int16_t* hist2);
extern const int16_t spu_gauss_table[512];

// --- Reverb and the CD audio input ring ---
void reverb_step(int32_t in_l, int32_t in_r, int master_enable);

// --- DMA channel 4 ---
int spu_dma_ready(void);

// --- Save-state section, digests ---
constexpr size_t SPU_SNAPSHOT_BYTES = 3120;
uint32_t spu_snapshot_bytes(void);
void spu_snapshot_write(uint8_t* buffer);
// 1 after taking the section over; 0 with nothing changed for a null buffer, another
// length or any field the SPU can never hold.
int spu_snapshot_read(const uint8_t* buffer, size_t length);

struct SpuPartDigests {
    uint32_t regs;
    uint32_t voices;
    uint32_t tail;
};
void spu_snapshot_part_digests(SpuPartDigests* out);

// --- Debug records and the event log ---
struct SpuEvent {
    uint64_t seq;
    uint32_t frame;
    uint8_t kind;  // 1 KEYON, 2 KEYOFF, 3 END_STOP, 4 END_LOOP, 5 IRQ
    uint8_t voice;
    uint16_t pitch;
    uint32_t address;
    uint32_t adsr;
    uint32_t volume;
};
static_assert(sizeof(SpuEvent) == 32);

struct SpuDebugInfo {
    uint16_t ctrl;
    uint32_t active_mask;
    int16_t main_l, main_r;
    int16_t cd_l, cd_r;
    uint32_t key_on_count;
    uint64_t render_frames;
    uint64_t nonzero_frames;
    int32_t last_peak;
    int32_t peak;
    uint32_t cd_frame_count;
    uint64_t cd_push_frames;
    uint64_t cd_overflow_frames;
    uint64_t cd_underflow_frames;
};
static_assert(sizeof(SpuDebugInfo) == 80 && offsetof(SpuDebugInfo, render_frames) == 24 &&
              offsetof(SpuDebugInfo, cd_frame_count) == 48 && offsetof(SpuDebugInfo, cd_underflow_frames) == 72);

struct SpuGlobalState {
    uint16_t ctrl;
    uint16_t main_l, main_r;
    uint32_t kon, koff;
    uint16_t pmon[2], non[2];
    uint16_t eon[2];
    uint32_t endx;
    uint32_t active_mask;
    uint16_t irq_flag;
    uint16_t reverb_enabled;
    uint32_t irq_addr;
    uint32_t reverb_base;
    uint32_t rev_cur;
    uint32_t capture_pos;
    uint32_t noise_lfsr;
    uint32_t sweep_mask_l, sweep_mask_r;
    uint32_t main_sweep_mask;
};
static_assert(sizeof(SpuGlobalState) == 72 && offsetof(SpuGlobalState, kon) == 8 &&
              offsetof(SpuGlobalState, eon) == 24 && offsetof(SpuGlobalState, irq_flag) == 36 &&
              offsetof(SpuGlobalState, noise_lfsr) == 56);

struct SpuVoiceState {
    int32_t active;
    uint16_t vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, loop;
    uint32_t cur_addr;
    uint32_t repeat_addr;
    uint8_t flags;
    uint8_t sample_idx;
    uint16_t phase;
    int16_t env;
    uint8_t env_phase;
    int16_t eff_vol_l, eff_vol_r;
};
static_assert(sizeof(SpuVoiceState) == 40 && offsetof(SpuVoiceState, cur_addr) == 20 &&
              offsetof(SpuVoiceState, env) == 32 && offsetof(SpuVoiceState, eff_vol_l) == 36);

void spu_debug_info(SpuDebugInfo* out);
void spu_get_global_state(SpuGlobalState* out);
void spu_get_voice_state(uint32_t voice, SpuVoiceState* out);
uint32_t spu_ram_peek(uint32_t address, uint8_t* dst, uint32_t length);

uint64_t spu_event_total(void);
uint32_t spu_event_get(SpuEvent* out, uint32_t count);
void spu_event_reset(void);

}  // extern "C"
