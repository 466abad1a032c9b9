// The session record shared by the session's own files (handshake and pump, input exchange,
// state transfer and inboxes).
#pragma once

#include "netplay/rnet/rnet_session.h"
#include "netplay/rnet/rnet_transport.h"

constexpr uint32_t kRnetChunkMapBytes = 937;  // one bit per 1,120-byte chunk of 8 MiB

struct RNetConfirm {
    uint32_t tick;
    uint32_t hash;
    uint8_t valid;
};

struct RNetArrival {
    uint32_t tick;
    uint64_t when_ms;  // 0: none
};

template <class T, int N>
struct RNetInbox {
    T e[N];
    int head = 0, count = 0;
    // Drop new (full: discard) or drop oldest (full: replace the oldest).
    void push(const T& v, bool drop_oldest) {
        if (count == N) {
            if (!drop_oldest) return;
            head = (head + 1) % N;
            --count;
        }
        e[(head + count) % N] = v;
        ++count;
    }
    bool take(T* out) {
        if (count == 0) return false;
        *out = e[head];
        head = (head + 1) % N;
        --count;
        return true;
    }
};

struct RNetRbSync {
    uint32_t epoch, mismatch, load, target;
    uint8_t seat, kind, flags;
};
struct RNetRbSeal {
    uint32_t epoch, base, target, first_row;
    uint8_t seat;
    uint16_t count;
    uint8_t rows[RNET_SEAL_ROWS_MAX][8];
};
struct RNetRbBaseline {
    uint32_t epoch, load_tick, core, ready, av, ext;
};
struct RNetRbPost {
    uint32_t epoch, tip, core, av;
    uint8_t flag;
};
struct RNetRbCommit {
    uint32_t tick, digest;
};
struct RNetSio {
    uint32_t second;
    uint16_t third, fourth;
    uint8_t first;
};

// An ICE agent driving the session's transport: the ICE layer (netplay/ice) installs these
// when it starts a session over ICE; the session calls them and knows nothing more of ICE.
struct RNetSessionIce {
    void* agent;
    void (*pump)(RNetSession* s);  // at the start of every pump
    uint32_t (*state)(const RNetSession* s);
    void (*stats)(const RNetSession* s, RNetSessionStats* out);
    void (*push_signal)(RNetSession* s, const RNetSignal* signal);
    void (*destroy)(RNetSession* s);
    uint64_t start_ms;  // the relay fallback's clock: when the peer was first heard, 0 before
    uint64_t connected_since_ms;
};

struct RNetSession {
    RNetSessionConfig cfg;
    RNetSessionIce ice;
    RNetSessionCallbacks cb;
    RNetTransport transport;
    int32_t hs_state;  // 0 waiting for ICE, 1 HELLO, 2 READY, 3 RUNNING

    RNetInputRing local_ring;
    RNetInputRing remote[RNET_MAX_SEATS];

    uint8_t ready[RNET_MAX_SEATS];
    uint8_t ready_sent_once, start_sent;

    // Input state.
    uint8_t committed_delay;
    int32_t delay_pending;
    uint8_t pending_delay;
    uint32_t pending_tick;
    uint64_t last_delay_sync_ms;
    uint32_t tick;
    uint32_t acked_tick;
    uint64_t last_hello_ms, last_ready_ms;
    uint64_t last_bundle_ms;
    uint32_t last_bundle_tip;
    int32_t bundle_sent;

    int32_t is_host, is_observer;
    uint8_t wire_slot;

    RNetConfirm local_confirm[RNET_RING_SIZE];
    RNetConfirm remote_confirm[RNET_RING_SIZE][RNET_MAX_SEATS];
    uint64_t confirm_sent_ms[RNET_RING_SIZE];
    int32_t desync;
    uint32_t desync_tick, desync_local, desync_other;

    uint64_t last_arrival_ms, created_ms;
    int32_t bye_received;

    // State transfer.
    int32_t xfer_active, xfer_sending, xfer_complete, inputs_frozen;
    uint8_t xfer_op, xfer_value;
    uint32_t xfer_id, xfer_counter, xfer_last_finished, xfer_last_finished_size;
    uint32_t xfer_size, xfer_checksum;
    uint32_t rx_contiguous, acked, send_pos;
    uint8_t* blob;
    uint8_t chunk_map[kRnetChunkMapBytes];
    uint64_t last_send_ms, last_ack_ms, last_begin_ms, last_progress_ms, xfer_start_ms;
    int32_t progress_printed;
    uint32_t last_logged_acked;
    uint32_t cwnd_bytes, cwnd_chunks, timeout_ms;
    uint32_t learned_bytes, learned_chunks;

    // Probe.
    int32_t probe_active, probe_asking, probe_replied, probe_pending, probe_match;
    uint8_t probe_mode, probe_slot;
    uint32_t probe_size, probe_value;
    uint64_t last_probe_ms;

    int32_t send_suppressed;
    uint16_t generation;

    // Admission statistics.
    uint32_t stall_reason, stall_count, admits, stall_episodes;
    uint64_t stall_start_ms;
    uint32_t stall_ms, stall_max_ms;
    int32_t last_admit_ok;

    uint32_t rx_datagrams, tx_input_datagrams, rx_foreign;
    // The host repeats START until a remote seat's input shows that it runs.
    int32_t peer_seen_running;
    uint64_t last_start_ms;
    RNetArrival arrival[RNET_MAX_SEATS][RNET_RING_SIZE];

    int32_t rb_peer_slot;
    RNetInbox<RNetRbSync, 8> in_sync;
    RNetInbox<RNetRbSeal, 8> in_seal;
    RNetInbox<RNetRbBaseline, 8> in_baseline;
    RNetInbox<RNetRbPost, 8> in_post;
    RNetInbox<uint32_t, 8> in_resolved;
    RNetInbox<RNetRbCommit, 64> in_commit;
    RNetInbox<RNetSio, 32> in_sio;
    char modset[RNET_MODSET_TEXT_MAX + 1];
    int32_t modset_pending;
    char modset_ack[RNET_MODSET_ACK_TEXT_MAX + 1];
    uint8_t modset_ack_code;
    int32_t modset_ack_pending;
};

// Shared between the session's files.
uint64_t rnet_session_now(const RNetSession* s);
// Sends one encoded datagram (ignored when encoding failed).
void rnet_session_send_raw(RNetSession* s, const uint8_t* bytes, int len);
// The session's datagram magic and id, for the encoders.
inline uint32_t rnet_magic(const RNetSession* s) { return s->cfg.magic; }
inline uint32_t rnet_sid(const RNetSession* s) { return s->cfg.session_id; }

void rnet_input_send_bundle(RNetSession* s);
void rnet_input_store_neutral_prefix(RNetSession* s);
void rnet_input_on_message(RNetSession* s, const RNetMessage& m);
void rnet_input_pump_delay_sync(RNetSession* s);

void rnet_state_on_message(RNetSession* s, const RNetMessage& m);
void rnet_state_pump(RNetSession* s);
void rnet_state_free(RNetSession* s);
bool rnet_state_transfer_running(const RNetSession* s);
// Kind 2 transports (attached services) get the adaptive window.
inline bool rnet_on_attached(const RNetSession* s) { return s->transport.kind == 2; }

// Attaches a datagram service as the session's transport (as the ICE start does), in
// handshake state 1.
int rnet_session_start_attached(RNetSession* s, RNetSendFn send, RNetRecvFn recv, void* ctx);
// Receives and dispatches up to the pump's bound of datagrams.
void rnet_session_pump_recv(RNetSession* s);
