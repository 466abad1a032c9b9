// The serial port with two pads and two memory cards, as the guest and the host see it.
// One instance in file-level state, main thread only. The core's entry points (register
// access, service step, card workarounds) are declared in sio_services.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/sio/sio_services.h"

// One pad sample as it travels between input mapping, netplay and the debug server.
struct PsxNetPad {
    uint16_t buttons;   // active low, PS1 bit order
    uint8_t sticks[4];  // left X, left Y, right X, right Y; 0x80 at rest
    uint8_t analog;     // 1 when sampled in analog mode
    uint8_t present;    // 1 when a device or the keyboard produced it
};

struct SioTraceRecord {
    uint32_t seq;
    uint8_t tx, rx;
    uint8_t mc_state_before, mc_state_after;
    uint8_t device_before, device_after;
    uint16_t ctrl;
    uint32_t func;
    uint8_t card_abort;
    uint8_t legacy_countdown;
    uint8_t in_exception;
    uint8_t guest_byte_7514;
    uint32_t sr;
    uint8_t slot0_state, slot1_state;
};

struct SioIrqRecord {
    uint32_t irq_seq;
    uint32_t byte_seq;
    uint32_t istat_before, istat_after;
    uint32_t mc_state;
    uint32_t active_device;
    uint32_t ctrl;
    uint32_t func;
    uint32_t guest_byte_7514;
    uint8_t source, slot, delay;
};

struct SioPaceState {
    uint64_t v[16];
};

struct SioArmAudit {
    // card, pad and none classes, in that order: bytes, acknowledged with interrupt
    // scheduled, not acknowledged, acknowledged with CTRL bit 12 clear, last CTRL, last STAT
    // before, last STAT after.
    uint32_t cls[3][7];
};

struct SioBurstStats {
    uint64_t v[8];
};

struct CardReadSummary {
    uint64_t seq;
    uint64_t cycle;
    uint32_t func;
    uint32_t store_pc;
    int16_t sector;
    uint8_t slot;
    uint8_t cmd;
    uint8_t checksum;
    uint8_t data_idx;
    uint32_t dest;
    uint8_t data[16];
};

struct CardDataWrite {
    uint64_t seq;
    uint64_t cycle;
    uint32_t addr;
    uint32_t store_pc;
    uint32_t func;
    uint32_t value;
    uint16_t state;
    uint8_t data_idx;
    uint8_t width;
    uint8_t slot;
};

struct CardTxnRecord {
    uint32_t seq;
    uint32_t seq_open;
    uint32_t seq_last;
    uint32_t func_open;
    uint32_t func_close;
    uint8_t slot;
    uint8_t cmd;
    int16_t sector;
    uint16_t addr_acked;
    uint8_t state_close;
    uint8_t end_reason;
    uint16_t byte_count;
    uint8_t sent[256];
    uint8_t recv[256];
};

struct CardHandoffRecord {
    uint8_t kind;
    uint8_t detail;
    uint16_t imask;
    uint32_t store_pc;
    uint32_t func;
    uint32_t gate_word;
    uint32_t wait_word;
    uint32_t block_word;
    uint64_t cycle;
};

constexpr uint32_t SIO_TRACE_RING = 1u << 20;
constexpr uint32_t SIO_IRQ_RING = 1u << 20;
constexpr uint32_t SIO_TXN_RING = 65536;
constexpr uint32_t SIO_HANDOFF_RING = 256;
constexpr uint32_t CARD_READ_SUMMARY_MAX = 32;
constexpr uint32_t CARD_DATA_WRITES_RING = 4096;

extern "C" {

// ---- Port (power-on, pacing, diagnostics) ----
void sio_init(void);
// Moves the guest clock on by the given cycles with only the port serviced, stopping at each of
// its events; for driving the port alone (tests, benchmarks, fuzzing).
void sio_run_cycles(uint32_t cycles);
void sio_tick_quantum(void);
void sio_pace_walk(int32_t cycles);
void sio_handle_shift_complete(void);
void sio_fire_ack_irq(void);
void sio_process_byte(uint8_t byte);
int sio_hold_present_for_card(void);
int sio_timing_active(void);
uint16_t sio_peek_stat(void);
uint16_t sio_peek_ctrl(void);
uint8_t sio_peek_rx_data(void);
uint32_t sio_get_trace(const SioTraceRecord** ring, uint32_t* write_index);
uint32_t sio_get_irq_ring(const SioIrqRecord** ring, uint32_t* write_index);
void sio_get_freeze_diag(int32_t* legacy_pending, int32_t* legacy_countdown, uint32_t* stat, uint32_t* ctrl,
                         int32_t* card_busy);
void sio_get_pace_state(SioPaceState* out);
void sio_get_burst_stats(SioBurstStats* out);
uint64_t sio_get_advance_called(void);
uint64_t sio_get_advance_with_work(void);
uint32_t sio_get_tx_writes(void);
uint32_t sio_get_tx_gated(void);
uint16_t sio_get_last_ctrl_on_tx(void);
void sio_get_card_arm_audit(SioArmAudit* out);
uint32_t sio_get_card_arm_countdown_after(void);

// ---- Pads ----
void pad_process_byte(uint8_t byte);
void sio_set_pad_state_slot(uint32_t port, uint16_t word);
void sio_set_pad_state(uint16_t word);
void sio_set_pad_sticks(uint32_t port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_set_pad_analog(uint32_t port, int32_t analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_request_pad_type(uint32_t port, int32_t analog);
void sio_set_pad_config_capable(uint32_t port, int32_t capable);
void sio_set_pad_connected(uint32_t port, int32_t connected);
void sio_connect_pad(uint32_t port);
uint16_t sio_get_pad_buttons(void);
uint16_t sio_get_pad_buttons_slot(uint32_t port);
int32_t sio_get_pad_connected(uint32_t port);
int32_t sio_get_pad_analog(uint32_t port);
void sio_get_pad_sticks(uint32_t port, uint8_t out[4]);
uint8_t sio_get_pad_rumble(uint32_t port, uint8_t* small_motor, uint8_t* large_motor);
int32_t sio_get_legacy_cfg(void);
void sio_set_legacy_cfg(int32_t flag);
void sio_set_multitap(int32_t on);
void sio_set_multitap_port(int32_t port);
int32_t sio_get_multitap(void);
int32_t sio_get_multitap_port(void);
int32_t sio_pad_on_multitap(uint32_t port);
void sio_set_multitap_analog(int32_t flag);
int32_t sio_get_multitap_analog(void);
void sio_netplay_canonicalize_session_pads(void);

// ---- Memory-card protocol ----
void mc_process_byte(uint8_t byte);
int32_t sio_get_mc_probe_count(void);
int32_t sio_get_mc_ack_count(void);
int32_t sio_get_mc_cmd_count(void);
int32_t sio_get_mc_read_count(void);
int32_t sio_get_mc_read_done(void);
int32_t sio_get_mc_last_caller(void);
int32_t sio_get_mc_abort_count(void);
int32_t sio_get_mc_abort_state(void);
int32_t sio_get_mc_abort_ctrl(void);
int32_t sio_get_mc_max_state(void);
void card_read_summary_record(uint8_t slot, uint8_t cmd, int16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* data);
uint32_t card_read_summary_get(CardReadSummary* out);
void card_read_summary_reset(void);
void card_read_summary_set_dest(uint32_t dest);
// The memory-card data probe: armed for one byte value, it records the next RAM store of that
// value (the bus calls it for every store while armed; 1 when it recorded the store).
void card_data_writes_arm(uint8_t value, int32_t state, uint8_t index, uint8_t slot);
int card_data_writes_check(uint32_t ram_off, uint32_t value, uint32_t width);
uint32_t card_data_writes_get(const CardDataWrite** ring, uint64_t* seq, uint32_t* head);
void card_data_writes_reset(void);

// ---- Save-state section ----
constexpr uint32_t SIO_SNAPSHOT_BYTES = 557;
constexpr uint32_t SIO_SNAPSHOT_LEGACY_BYTES = 541;
uint32_t sio_snapshot_bytes(void);
void sio_snapshot_write(uint8_t* buffer);
// 1 after restoring; 0 with nothing changed for a null section, another length or a value the
// port can never hold.
int32_t sio_snapshot_read(const uint8_t* section, uint32_t length);
uint32_t sio_snapshot_section_ends(uint32_t out[5]);

// ---- Card transactions and the hand-off workaround ----
void txn_close(uint8_t reason, uint8_t state, uint32_t func);
uint32_t card_handoff_push(uint8_t kind, uint8_t detail);
void yul_card_unstick_maybe(void);
int sio_should_defer_thread_switch(void);
uint32_t sio_get_card_txns(const CardTxnRecord** ring, uint32_t* index, uint8_t* open);
const CardTxnRecord* sio_get_card_txn_live(void);
const CardHandoffRecord* sio_get_card_handoff(uint32_t* index, uint32_t* count);
uint32_t sio_card_handoff_cap(void);
int32_t sio_card_handoff_armed(void);

}  // extern "C"
