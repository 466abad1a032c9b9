// The MDEC movie decoder as the guest, the host and the debug server see it: the command and
// status registers, DMA channels 0 (in) and 1 (out), the activity queries, the save-state
// section and the debug record. One instance in file-level state, main thread only. Decoding
// happens at once when a command's last parameter arrives. The core's entry points are
// declared in mdec_services.h.
#pragma once

#include <cstdint>

#include "runtime/cdrom/mdec_services.h"

// Fields in this order, each u32.
struct MdecDebugState {
    uint32_t command;
    uint32_t expected;
    uint32_t received;
    uint32_t output_length;
    uint32_t output_position;
    uint32_t depth;
    uint32_t signed_flag;
    uint32_t bit15_flag;
    uint32_t busy;
    uint32_t reserved;
    uint32_t dma_in_enable;
    uint32_t dma_out_enable;
    uint32_t last_status;
    uint32_t macroblocks;
    uint32_t blocks;
    uint32_t result;
    uint32_t consumed;
    uint32_t decode_size;
    uint32_t dma_in_words;
    uint32_t words_read;
    uint32_t reads_past_end;
};

constexpr uint32_t MDEC_SNAPSHOT_FIXED_BYTES = 340;

extern "C" {

// Power-on: clears the decoder, quant tables of 1s, scale table of 0s, depth 3, block 4.
// Checks once per process that the vector paths agree with the scalar ones; a mismatch ends
// the process. Returns 1.
int32_t mdec_init(void);

// DMA channel 1 in blocks: up to `count` output words; fewer when the output runs out.
uint32_t mdec_dma_read_words(uint32_t* dest, uint32_t count);

// ---- Activity queries ----
uint32_t mdec_get_decode_count(void);
// Guest cycles since the last colour decode; -1 when none happened.
int64_t mdec_color_age_cycles(void);

// ---- Debug ----
void mdec_debug_get_state(MdecDebugState* out);
uint32_t mdec_debug_get_event_total(void);  // 0: the decoder keeps no event log
uint32_t mdec_debug_copy_events(void* out, uint32_t max);
void mdec_debug_clear(void);

}  // extern "C"
