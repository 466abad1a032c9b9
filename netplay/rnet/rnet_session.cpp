// The session object: creation, the start operations, the handshake that brings every seat
// to RUNNING, the pump and the receive dispatcher, and the statistics.
#include <cstdio>
#include <cstring>
#include <new>

#include "netplay/rnet/rnet_session_internal.h"

namespace {

// Maps a clock reading of 0 to 1, because a stored stamp of 0 means "never" to due() and to the
// statistics.
uint64_t stamp(uint64_t now) { return now ? now : 1; }

// A stamp of 0 means never; a clock reading below its stamp never times out.
bool due(uint64_t now, uint64_t last, uint64_t interval) { return last == 0 || (now >= last && now - last >= interval); }

// Mask 0 counts each seat as occupied. With mask 0b0101, seats 0 and 2 are occupied and seats 1
// and 3 are not.
bool seat_occupied(const RNetSession* s, int seat) {
    return s->cfg.occupied_mask == 0 || (s->cfg.occupied_mask >> seat) & 1u;
}

// The stamp is set even when nothing could be encoded, so a failed attempt also waits out the
// interval before the next one.
void send_hello(RNetSession* s, uint64_t now) {
    uint8_t buf[RNET_MAX_DATAGRAM];
    rnet_session_send_raw(s, buf,
                          rnet_proto_encode_hello(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot,
                                                  s->cfg.seats, s->committed_delay));
    s->last_hello_ms = stamp(now);
}

void send_ready(RNetSession* s, uint64_t now) {
    uint8_t buf[RNET_MAX_DATAGRAM];
    rnet_session_send_raw(s, buf, rnet_proto_encode_ready(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot));
    s->last_ready_ms = stamp(now);
    s->ready_sent_once = 1;
}

// Both copies of the delay change together: HELLO and the statistics read committed_delay. The
// neutral prefix depends on the delay, so it is stored again afterwards.
void adopt_delay(RNetSession* s, uint8_t delay) {
    s->committed_delay = delay;
    s->cfg.delay = delay;
    rnet_input_store_neutral_prefix(s);
}

void on_hello(RNetSession* s, const RNetMessage& m) {
    if (m.seats != s->cfg.seats) return;
    // Hearing a peer with the same seat count ends the HELLO repeats of state 1; READY keeps
    // repeating in state 2.
    if (s->hs_state == 1) s->hs_state = 2;
    // Seat 0 owns the delay: it ignores what others announce, and the other peers follow only a
    // HELLO from slot 0. Delays outside 2..20 are ignored, and an unchanged one needs no work.
    if (s->cfg.local_slot == 0 || m.slot != 0 || m.delay < 2 || m.delay > 20 || m.delay == s->committed_delay) return;
    if (s->hs_state != 3) {
        adopt_delay(s, m.delay);
    } else if (s->tick == 0) {
        // Ticks below the new delay are never sampled: they start neutral as at START.
        adopt_delay(s, m.delay);
    } else {
        // Static, so the notice appears once per process, not once per session, although HELLO may
        // repeat.
        static bool s_told = false;
        if (!s_told) {
            s_told = true;
            std::fprintf(stderr, "tarnweld: HELLO delay mismatch local=%u peer=%u after RUNNING — not adopting\n",
                         unsigned(s->committed_delay), unsigned(m.delay));
            std::fflush(stderr);
        }
    }
}

// Repeated STARTs are ignored once running, otherwise a late one would set the tick back. The
// bundle goes out at once because a guest's input is what makes the host stop repeating START.
void on_start(RNetSession* s, const RNetMessage& m) {
    if (s->hs_state == 3) return;
    s->tick = m.tick;
    s->hs_state = 3;
    rnet_input_store_neutral_prefix(s);
    rnet_input_send_bundle(s);
}

void dispatch(RNetSession* s, const RNetMessage& m) {
    switch (m.type) {
    case RNET_MSG_HELLO: on_hello(s, m); break;
    case RNET_MSG_READY:
        // The slot comes off the wire and may be as high as 255. The bound protects the array and
        // also skips observers, whose wire slots lie at or above the seat count.
        if (m.slot < s->cfg.seats) s->ready[m.slot] = 1;
        break;
    case RNET_MSG_START: on_start(s, m); break;
    case RNET_MSG_INPUT:
    case RNET_MSG_DELAY_SYNC:
    case RNET_MSG_INPUT_CONFIRM:
    case RNET_MSG_BYE: rnet_input_on_message(s, m); break;
    default: rnet_state_on_message(s, m); break;
    }
}

void send_start(RNetSession* s, uint64_t now) {
    uint8_t buf[RNET_MAX_DATAGRAM];
    rnet_session_send_raw(s, buf, rnet_proto_encode_start(buf, sizeof buf, rnet_magic(s), rnet_sid(s), 0));
    s->last_start_ms = stamp(now);
}

void handshake(RNetSession* s) {
    const uint64_t now = rnet_session_now(s);
    // One lost START would hold a guest in READY for good: the host says it again until a
    // guest's input shows that it runs (a running guest ignores it).
    if (s->hs_state == 3 && s->is_host && s->start_sent && !s->peer_seen_running && due(now, s->last_start_ms, 100))
        send_start(s, now);
    // State 0 is a session not yet started and 3 a running one; neither takes part in the READY
    // exchange below.
    if (s->hs_state != 1 && s->hs_state != 2) return;
    if (s->hs_state == 1 && due(now, s->last_hello_ms, 100)) send_hello(s, now);
    if (due(now, s->last_ready_ms, 100)) send_ready(s, now);
    // An observer's local slot equals the seat count, so it has no entry of its own to mark.
    if (!s->is_observer) s->ready[s->cfg.local_slot] = 1;
    for (int i = 0; i < s->cfg.seats; ++i) {
        // Nobody will send READY for an empty seat, so it counts as ready. With 4 seats and mask
        // 0b0011, only seats 0 and 1 are waited for.
        if (i >= RNET_MAX_SEATS || !seat_occupied(s, i)) s->ready[i] = 1;
        if (!s->ready[i]) return;
    }
    // Guests stop here even with all seats ready, and leave the handshake only through on_start().
    if (!s->is_host || s->start_sent) return;
    send_start(s, now);
    s->start_sent = 1;
    s->tick = 0;
    s->hs_state = 3;
    rnet_input_store_neutral_prefix(s);
    rnet_input_send_bundle(s);
}

// A failed transport start leaves the handshake state untouched. On success the zeroed stamp makes
// the next pump send HELLO without waiting 100 ms.
int start_common(RNetSession* s, int rc) {
    if (rc != 0) return -1;
    s->hs_state = 1;
    s->last_hello_ms = 0;
    return 0;
}

void prepare_transport(RNetSession* s) {
    s->transport.magic = s->cfg.magic;
    s->transport.session_id = s->cfg.session_id;
}

}  // namespace

uint64_t rnet_session_now(const RNetSession* s) {
    return s->cb.clock_ms ? s->cb.clock_ms(s->cb.user) : rnet_os_monotonic_ms();
}

// Encoders return -1 on failure, so their result can be passed straight in and nothing is sent.
void rnet_session_send_raw(RNetSession* s, const uint8_t* bytes, int len) {
    if (len > 0) rnet_transport_send(&s->transport, bytes, size_t(len));
}

void rnet_session_pump_recv(RNetSession* s) {
    // One message buffer serves all sessions on this thread and is overwritten by the next decode.
    // Handlers must copy what they keep and must not pump from inside a dispatch.
    static thread_local RNetMessage m;
    uint8_t buf[RNET_MAX_DATAGRAM];
    // Caps the work of one pump. During a transfer, 512 datagrams can carry up to 512 * 1120 =
    // 573440 chunk bytes, against 71680 with the usual 64.
    const int limit = s->xfer_active ? 512 : 64;
    for (int i = 0; i < limit; ++i) {
        const int n = rnet_transport_recv(&s->transport, buf, sizeof buf);
        if (n <= 0) return;
        s->transport.rx_bytes += uint64_t(n);
        // The decoder does not judge session ids, so that check follows here. Rejected datagrams
        // count in rx_bytes but touch neither liveness nor session state.
        if (rnet_proto_decode(buf, size_t(n), s->cfg.magic, &m) != 0 || m.session_id != s->cfg.session_id) {
            ++s->rx_foreign;
            continue;
        }
        // The slot test keeps this peer's own datagrams, should they come back, from ending the
        // START repeats.
        if ((m.type == RNET_MSG_INPUT || m.type == RNET_MSG_INPUT_CONFIRM) && m.slot != s->wire_slot)
            s->peer_seen_running = 1;
        rnet_transport_accept_pending_peer(&s->transport);
        // Once bye_received is set, late datagrams no longer refresh the stamp here, so they do
        // not make the departed peer look alive.
        if (!s->bye_received) s->last_arrival_ms = stamp(rnet_session_now(s));
        ++s->rx_datagrams;
        dispatch(s, m);
    }
}

int rnet_session_start_attached(RNetSession* s, RNetSendFn send, RNetRecvFn recv, void* ctx) {
    if (!s || !send || !recv) return -1;
    rnet_transport_attach(&s->transport, send, recv, ctx);
    prepare_transport(s);
    return start_common(s, 0);
}

extern "C" {

// Returns null on a bad configuration or failed allocation. sample_local and publish are required;
// clock_ms may be null. The callbacks are copied, but what user points to must outlive the
// session.
RNetSession* rnet_session_create(const RNetSessionConfig* config, const RNetSessionCallbacks* callbacks) {
    if (!config || !callbacks || !callbacks->sample_local || !callbacks->publish) return nullptr;
    const RNetSessionConfig& c = *config;
    if (c.seats < 2 || c.seats > RNET_MAX_SEATS || c.local_slot > c.seats) return nullptr;
    // An observer using a playing seat's wire slot would be taken for that player. Zero is
    // accepted and falls back to local_slot, which equals the seat count.
    if (c.local_slot == c.seats && c.relay_slot != 0 && c.relay_slot < c.seats) return nullptr;
    auto* s = new (std::nothrow) RNetSession();
    if (!s) return nullptr;
    s->cfg = c;
    s->cb = *callbacks;
    s->is_observer = c.local_slot >= c.seats;
    s->is_host = c.local_slot == 0 && !s->is_observer;
    s->wire_slot = c.relay_slot ? c.relay_slot : c.local_slot;
    s->committed_delay = c.delay;
    s->rb_peer_slot = -1;
    // Reads the clock through s->cb, so the callbacks must already be in place.
    s->created_ms = stamp(rnet_session_now(s));
    rnet_transport_init(&s->transport);
    prepare_transport(s);
    return s;
}

void rnet_session_destroy(RNetSession* s) {
    if (!s) return;
    rnet_state_free(s);
    rnet_transport_shutdown(&s->transport);
    delete s;
}

int rnet_session_start_lan(RNetSession* s, const char* bind, const char* peer) {
    if (!s) return -1;
    prepare_transport(s);
    return start_common(s, rnet_transport_start_lan(&s->transport, bind, peer));
}

int rnet_session_start_lan_hub(RNetSession* s, const char* bind) {
    if (!s) return -1;
    prepare_transport(s);
    return start_common(s, rnet_transport_start_lan_hub(&s->transport, bind));
}

// Receiving comes first so that the handshake acts on a READY in the same pump that delivers it.
void rnet_session_pump(RNetSession* s) {
    if (!s) return;
    rnet_session_pump_recv(s);
    handshake(s);
    rnet_state_pump(s);
    // While inputs are held back, a HELLO every 250 ms still refreshes the peer's arrival stamp.
    if (s->hs_state == 3 && (s->send_suppressed || s->inputs_frozen)) {
        const uint64_t now = rnet_session_now(s);
        if (due(now, s->last_hello_ms, 250)) send_hello(s, now);
    }
    rnet_input_send_bundle(s);
    rnet_input_pump_delay_sync(s);
}

// Returns 1 only when the socket has something to read. Without a usable socket it sleeps the full
// time and returns 0, so the caller's loop keeps its pace; a negative wait counts as zero.
int rnet_session_wait_recv(RNetSession* s, int ms) {
    if (s && s->transport.kind == 1 && rnet_os_socket_valid(s->transport.sock))
        return rnet_os_poll_recv(s->transport.sock, ms < 0 ? 0 : ms) == 1;
    if (ms > 0) rnet_os_sleep_micros(uint64_t(ms) * 1000);
    return 0;
}

int rnet_session_is_running(const RNetSession* s) { return s && s->hs_state == 3; }
int rnet_session_local_slot(const RNetSession* s) { return s ? s->cfg.local_slot : -1; }
int rnet_session_is_observer(const RNetSession* s) { return s ? s->is_observer : 0; }
uint32_t rnet_session_sim_tick(const RNetSession* s) { return s ? s->tick : 0; }
uint32_t rnet_session_ice_state(const RNetSession*) { return 0; }

// The output is zeroed first, so a null session yields all zeros.
void rnet_session_get_stats(const RNetSession* s, RNetSessionStats* out) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    if (!s) return;
    const uint64_t now = rnet_session_now(s);
    out->sim_tick = s->tick;
    out->delay = s->committed_delay;
    out->local_slot = s->cfg.local_slot;
    out->seats = s->cfg.seats;
    out->running = s->hs_state == 3;
    out->peer_bye = s->bye_received != 0;
    out->since_peer_ms = s->last_arrival_ms && now > s->last_arrival_ms ? now - s->last_arrival_ms : 0;
    bool any_remote = false;
    for (int i = 0; i < s->cfg.seats; ++i) {
        if (i == s->cfg.local_slot || !seat_occupied(s, i)) continue;
        any_remote = true;
        const uint32_t hi = rnet_ring_highest_valid(&s->remote[i]);
        if (hi > out->remote_tip) out->remote_tip = hi;
    }
    // The unsigned difference is read as signed: tip 95 at tick 97 gives -2, meaning the remote
    // inputs trail the simulation.
    out->remote_lead = any_remote ? int32_t(out->remote_tip - s->tick) : 0;
    out->stall_reason = s->stall_reason;
    out->stall_count = s->stall_count;
    out->admits = s->admits;
    out->stall_episodes = s->stall_episodes;
    out->stall_ms = s->stall_ms;
    out->stall_max_ms = s->stall_max_ms;
    // An open stall is reported live without changing the session. Started at 1000 with now at
    // 1250 and a stored maximum of 200, both figures become 250.
    if (s->stall_start_ms && now > s->stall_start_ms) {
        out->stall_ms = uint32_t(now - s->stall_start_ms);
        if (out->stall_ms > out->stall_max_ms) out->stall_max_ms = out->stall_ms;
    }
    out->desync = s->desync != 0;
    out->desync_tick = s->desync_tick;
    out->desync_local_hash = s->desync_local;
    out->desync_remote_hash = s->desync_other;
    std::strcpy(out->path, "lan");
    if (s->xfer_active) {
        out->xfer_busy = 1;
        out->xfer_op = s->xfer_op;
        out->xfer_sending = s->xfer_sending != 0;
        out->xfer_size = s->xfer_size;
        // A sender's progress is what the peer has acknowledged, a receiver's is the gapless part
        // received so far.
        out->xfer_done = s->xfer_sending ? s->acked : s->rx_contiguous;
    } else if (s->probe_active) {
        out->xfer_busy = 1;
        out->xfer_op = s->probe_mode;
    }
    out->rx_datagrams = s->rx_datagrams;
    out->tx_input_datagrams = s->tx_input_datagrams;
    // Adds the datagrams the transport dropped itself to those rejected in
    // rnet_session_pump_recv().
    out->rx_foreign = s->rx_foreign + s->transport.foreign_dropped;
    out->tx_bytes = s->transport.tx_bytes;
    out->rx_bytes = s->transport.rx_bytes;
}

}  // extern "C"
