// State shared by the port, the pad and card protocols, the section and the card tracking.
// Not for other subsystems: they use sio.h.
#pragma once

#include <cstdint>

#include "runtime/sio/sio.h"

namespace kv::sio {

enum : int32_t { kDevNone = 0, kDevPad = 1, kDevCard = 2 };

// STAT bits.
constexpr uint16_t kStatTxReady = 0x0001;
constexpr uint16_t kStatRxWaiting = 0x0002;
constexpr uint16_t kStatTxDone = 0x0004;
constexpr uint16_t kStatAck = 0x0080;
constexpr uint16_t kStatIrq = 0x0200;
constexpr uint16_t kStatIdle = kStatTxReady | kStatTxDone;
constexpr uint16_t kStatAnswered = kStatTxReady | kStatRxWaiting | kStatTxDone;

constexpr int32_t kShiftCycles = 1088;
constexpr int32_t kAckDelay = 170;
constexpr int32_t kSyncAckDelay = 1258;
constexpr int32_t kCardAckRetry = 16;
constexpr int32_t kMaxCardState = 22;

struct CardSlotState {
    int32_t state;
    uint8_t cmd;
    uint16_t sector;
    uint8_t msb, lsb;
    uint8_t data[128];
    int32_t data_idx;
    uint8_t checksum;
    uint8_t flag;
};

// Everything the guest can observe; reset by sio_init, saved in the section.
struct SioMachine {
    // Registers.
    uint8_t tx_data, rx_data;
    uint16_t stat, mode, ctrl, baud;
    // Transfer.
    int32_t shift_active;
    uint8_t shift_byte;
    int32_t shift_remaining;
    int32_t shift_ack_irq_en;
    int32_t tx_buffered;
    uint8_t tx_buffer;
    int32_t tx_buffer_ack_irq_en;
    int32_t pending_ack;
    int32_t ack_remaining;
    int32_t pending_ack_irq_en;
    int32_t ack_visible_reads;
    int32_t timing_active;
    int32_t irq_pending, irq_countdown;  // legacy countdown, in register accesses
    // Routing.
    int32_t active_device;
    uint32_t selected_slot;
    uint32_t bus_owner;
    uint32_t bus_byte_index;
    // Pending-interrupt descriptor.
    uint8_t irq_src, irq_slot, irq_delay, irq_mc_state;
    uint32_t irq_byte_seq;
    uint32_t trace_seq;  // one step per routed byte
    // Pads.
    uint16_t pad_buttons[2];
    uint8_t pad_stick[2][4];
    uint8_t pad_connected;
    uint8_t pad_analog[2];
    uint8_t pad_in_config[2];
    uint8_t analog_mode_locked[2];
    uint8_t pad_supports_config[2];
    int8_t pad_type_req[2];
    uint8_t rumble_map[2][6];
    uint8_t rumble_small[2], rumble_large[2];
    int32_t legacy_cfg;
    int32_t multitap_analog;
    uint32_t pad_state;
    int32_t pad_active_logical;
    uint8_t pad_cmd, pad_resp_idx, pad_resp_len;
    uint8_t pad_response[8];
    // Cards: the working state of the current access and one saved state per slot.
    CardSlotState mc;
    uint32_t mc_slot;
    CardSlotState mc_slots[2];
    // Presentation hold.
    int32_t hold_armed;
    uint32_t hold_seq;
    uint64_t hold_cycle;
};

extern SioMachine g_sio;

// Pad protocol.
void pad_reset(void);
void pad_end_exchange(void);
// Card protocol.
void mc_reset(void);
void mc_load_working(uint32_t slot);
void mc_save_working(uint32_t slot);
void mc_count_abort(int32_t state, uint16_t ctrl);
void mc_count_probe(void);
// Card tracking (transactions, hand-off workaround).
void txn_reset(void);
int txn_is_open(void);
void txn_open(void);
void txn_note_byte(uint8_t sent, uint8_t recv, int32_t state_before, int32_t state_after, int acked_address);
void handoff_note_tx(uint8_t byte);
void handoff_extend_defer(void);
int handoff_unstick_pending(void);

inline void stat_answer(bool ack) {
    g_sio.stat |= kStatAnswered;
    if (ack) g_sio.stat |= kStatAck;
}

}  // namespace kv::sio
