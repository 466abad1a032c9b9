// The netplay session: seat layout, transport, handshake (HELLO, READY, START), input
// exchange and lockstep admission, delay changes, liveness, state transfers and probes, and
// the inboxes of the rollback and side-channel messages. One thread drives it; nothing locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rnet/rnet_proto.h"

extern "C" {

struct RNetSession;

struct RNetSessionConfig {
    uint8_t seats;       // playing seats, 2..8
    uint8_t local_slot;  // this peer's seat; == seats for an observer
    uint8_t relay_slot;  // an observer's wire slot (>= seats); 0 for players
    uint8_t delay;       // initial input delay in ticks
    uint8_t prediction;  // extra slack of the input windows
    uint32_t session_id;
    uint32_t magic;
    uint32_t occupied_mask;  // bit n: seat n is played by a peer; 0 = all seats
};

struct RNetSignal;  // the ICE signalling record (not part of this build)

struct RNetSessionCallbacks {
    void (*sample_local)(uint32_t tick, RNetInput* out, void* user);
    void (*publish)(uint32_t tick, const RNetInput* entries, int seats, void* user);
    uint64_t (*clock_ms)(void* user);
    void (*on_signal)(const RNetSignal* signal, void* user);
    void* user;
};

struct RNetSessionStats {
    uint32_t sim_tick;
    uint8_t delay;
    uint8_t local_slot;
    uint8_t seats;
    uint32_t running;
    uint32_t peer_bye;
    uint64_t since_peer_ms;
    uint32_t remote_tip;
    int32_t remote_lead;
    uint32_t stall_reason;
    uint32_t stall_count;
    uint32_t admits;
    uint32_t stall_episodes;
    uint32_t stall_ms;
    uint32_t stall_max_ms;
    uint32_t desync, desync_tick, desync_local_hash, desync_remote_hash;
    uint32_t ice_state;
    char path[16];
    char local_addr[96];
    char remote_addr[96];
    uint32_t xfer_busy;
    uint8_t xfer_op;
    uint32_t xfer_sending;
    uint32_t xfer_size;
    uint32_t xfer_done;
    uint32_t rx_datagrams;
    uint32_t tx_input_datagrams;
    // Datagrams dropped unread: from a third address, or of another session or protocol.
    uint32_t rx_foreign;
    uint64_t tx_bytes, rx_bytes;
};

// Admission result codes.
enum : uint32_t {
    RNET_ADMIT_OK = 0,
    RNET_ADMIT_NOT_RUNNING = 1,
    RNET_ADMIT_STATE_XFER = 2,
    RNET_ADMIT_SIM_MISMATCH = 3,
    RNET_ADMIT_DESYNC = 4,
    RNET_ADMIT_WAIT_LOCAL_INPUT = 5,
    RNET_ADMIT_WAIT_REMOTE_INPUT = 6,
    RNET_ADMIT_WAIT_CONFIRM = 7,
};

// ---- Session object, handshake and pump
RNetSession* rnet_session_create(const RNetSessionConfig* config, const RNetSessionCallbacks* callbacks);
void rnet_session_destroy(RNetSession* s);
int rnet_session_start_lan(RNetSession* s, const char* bind, const char* peer);
int rnet_session_start_lan_hub(RNetSession* s, const char* bind);
void rnet_session_pump(RNetSession* s);
int rnet_session_wait_recv(RNetSession* s, int ms);
int rnet_session_is_running(const RNetSession* s);
int rnet_session_local_slot(const RNetSession* s);
int rnet_session_is_observer(const RNetSession* s);
uint32_t rnet_session_sim_tick(const RNetSession* s);
uint32_t rnet_session_ice_state(const RNetSession* s);
void rnet_session_get_stats(const RNetSession* s, RNetSessionStats* out);

// ---- Input exchange, delay changes and admission
int rnet_session_try_admit(RNetSession* s, uint32_t tick);
void rnet_session_advance(RNetSession* s);
void rnet_session_set_sim_tick(RNetSession* s, uint32_t tick);
uint8_t rnet_session_committed_delay(const RNetSession* s);
int rnet_session_request_delay_change(RNetSession* s, uint8_t delay);
int rnet_session_input_desync(const RNetSession* s, uint32_t* tick, uint32_t* local_hash, uint32_t* other_hash);
int rnet_session_prepare_local_tip(RNetSession* s, uint32_t tick);
void rnet_session_prime_delay_inputs(RNetSession* s, const uint8_t* payload, size_t len);
void rnet_session_hard_resync(RNetSession* s);
void rnet_session_set_input_send_suppress(RNetSession* s, int on);
int rnet_session_peek_input(const RNetSession* s, int seat, uint32_t tick, RNetInput* out);
int rnet_session_peek_remote_input(const RNetSession* s, int seat, uint32_t tick, RNetInput* out);
uint32_t rnet_session_remote_arrival_age_ms(const RNetSession* s, int seat, uint32_t tick);
void rnet_session_clear_remote_inputs(RNetSession* s);
void rnet_session_touch_peer_liveness(RNetSession* s);
int rnet_session_peer_disconnected(const RNetSession* s, uint32_t timeout_ms);
// Sends this peer's confirmations of the current tick's window without admitting anything (a
// driver that holds admission back must still let the peer admit).
void rnet_session_refresh_confirms(RNetSession* s);
// 1 when every occupied remote seat's confirmation of that tick has arrived.
int rnet_session_peer_confirmed(const RNetSession* s, uint32_t tick);
int rnet_session_send_bye(RNetSession* s);
const char* rnet_admit_stall_name(uint32_t code);

// ---- State transfer and probes
int rnet_session_state_begin(RNetSession* s, uint8_t op, uint8_t value, const void* data, uint32_t size);
int rnet_session_state_take_ready(RNetSession* s, uint8_t* op, uint8_t* value, const uint8_t** data, uint32_t* size);
void rnet_session_state_finish(RNetSession* s, int reset);
int rnet_session_state_busy(const RNetSession* s);
int rnet_session_state_probe(RNetSession* s, uint8_t mode, uint8_t slot, uint32_t size, uint32_t value);
int rnet_session_state_probe_take_reply(RNetSession* s, int* match);
int rnet_session_state_probe_pending(const RNetSession* s, uint8_t* mode, uint8_t* slot, uint32_t* size,
                                     uint32_t* value);
int rnet_session_state_probe_reply(RNetSession* s, int match);
void rnet_session_state_probe_finish(RNetSession* s);

// ---- Rollback messages and side channels
// One seat's input of one tick in the rollback input history.
struct RbeInputFrame {
    uint32_t tick;
    uint16_t buttons;
    int8_t stick_x, stick_y;
    uint8_t predicted, present, analog, reserved;
};
static_assert(sizeof(RbeInputFrame) == 12);

int rnet_session_send_rb_sync(RNetSession* s, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target,
                              uint8_t seat, uint8_t kind, uint8_t flags);
int rnet_session_take_rb_sync(RNetSession* s, uint32_t* epoch, uint32_t* mismatch, uint32_t* load, uint32_t* target,
                              uint8_t* seat, uint8_t* kind, uint8_t* flags);
int rnet_session_send_rb_seal_rows(RNetSession* s, uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat,
                                   uint32_t first_row, const RbeInputFrame* rows, int count);
int rnet_session_take_rb_seal_rows(RNetSession* s, uint32_t* epoch, uint32_t* base, uint32_t* target, uint8_t* seat,
                                   uint32_t* first_row, RbeInputFrame* rows, int* count);
int rnet_session_send_rb_baseline(RNetSession* s, uint32_t epoch, uint32_t load_tick, uint32_t core, uint32_t ready,
                                  uint32_t av, uint32_t ext);
int rnet_session_take_rb_baseline(RNetSession* s, uint32_t* epoch, uint32_t* load_tick, uint32_t* core,
                                  uint32_t* ready, uint32_t* av, uint32_t* ext);
int rnet_session_send_rb_post(RNetSession* s, uint32_t epoch, uint32_t tip, uint32_t core, uint32_t av, int flag);
int rnet_session_take_rb_post(RNetSession* s, uint32_t* epoch, uint32_t* tip, uint32_t* core, uint32_t* av,
                              uint8_t* flag);
int rnet_session_send_rb_frame_commit(RNetSession* s, uint32_t tick, uint32_t digest);
int rnet_session_take_rb_frame_commit(RNetSession* s, uint32_t* tick, uint32_t* digest);
int rnet_session_send_rb_resolved(RNetSession* s, uint32_t tick);
int rnet_session_take_rb_resolved(RNetSession* s, uint32_t* tick);
int rnet_session_send_sio_multi_xfer(RNetSession* s, uint8_t first, uint32_t second, uint16_t third, uint16_t fourth);
int rnet_session_poll_sio_multi_xfer(RNetSession* s, uint8_t* first, uint32_t* second, uint16_t* third,
                                     uint16_t* fourth);
int rnet_session_send_modset(RNetSession* s, const char* text);
int rnet_session_take_modset(RNetSession* s, char* out, size_t cap);
int rnet_session_send_modset_ack(RNetSession* s, uint8_t code, const char* text);
int rnet_session_take_modset_ack(RNetSession* s, uint8_t* code, char* out, size_t cap);
void rnet_session_set_rb_peer_slot(RNetSession* s, int slot);

}  // extern "C"
