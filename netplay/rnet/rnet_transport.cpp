/*
 * Carries datagrams over a bound UDP socket (kind 1) or attached callbacks (kind 2), and stores
 * inputs by tick. Both LAN starts and the attach begin by resetting the transport, so
 * rnet_transport_init must have run on the struct before them. A received datagram passes
 * recv_raw, which filters by peer or relays for a hub, then the link simulator when one exists. On
 * a socket started without a peer, the sender is only pending until
 * rnet_transport_accept_pending_peer adopts it, and until then sending returns -1.
 */
#include "netplay/rnet/rnet_transport.h"

#include <cstring>

namespace {

bool same_addr(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

int bind_socket(RNetTransport* t, const char* bind_text) {
    // Closes an earlier socket, so one transport can be started again. Of its fields only magic
    // and session_id survive, which hub_relay compares against.
    rnet_transport_shutdown(t);
    rnet_os_startup();
    char host[256];
    uint16_t port = 0;
    sockaddr_in addr{};
    if (rnet_os_parse_hostport(bind_text, host, sizeof host, &port) != 0 ||
        rnet_os_resolve_sockaddr(host, port, &addr) != 0)
        return -1;
    t->sock = rnet_os_socket_create_dgram();
    if (!rnet_os_socket_valid(t->sock)) return -1;
    rnet_os_setsockopt_reuseaddr(t->sock, 1);
    rnet_os_setsockopt_recvbuf(t->sock, 262144);
    if (rnet_os_bind(t->sock, &addr) != 0 || rnet_os_set_nonblocking(t->sock) != 0) {
        // kind is still 0 here, so a later shutdown would not close this socket.
        rnet_os_socket_destroy(&t->sock);
        return -1;
    }
    t->kind = 1;
    return 0;
}

// The hub learns a seat's address from a datagram of this session and forwards it to the
// other known seats.
void hub_relay(RNetTransport* t, const uint8_t* bytes, size_t len, const sockaddr_in& src) {
    static thread_local RNetMessage m;
    if (rnet_proto_decode(bytes, len, t->magic, &m) != 0 || m.session_id != t->session_id) return;
    // START and DELAY_SYNC datagrams are relayed but teach no address, and neither does a slot
    // beyond the seat arrays.
    if (m.type != RNET_MSG_START && m.type != RNET_MSG_DELAY_SYNC && m.slot < RNET_MAX_SEATS) {
        t->seat_known[m.slot] = 1;
        t->seat_addr[m.slot] = src;
        t->has_peer = 1;
    }
    // The sender is left out by address, not by slot, so a seat sharing its address gets no copy
    // either.
    for (int s = 0; s < RNET_MAX_SEATS; ++s)
        if (t->seat_known[s] && !same_addr(t->seat_addr[s], src))
            rnet_os_sendto(t->sock, bytes, len, &t->seat_addr[s]);
}

// One raw datagram: its length, 0 when none is waiting, -1 on error.
int recv_raw(RNetTransport* t, uint8_t* buf, size_t cap, sockaddr_in* from) {
    if (t->kind == 2) {
        size_t n = 0;
        if (!t->recv_fn || t->recv_fn(t->ctx, buf, cap, &n) != 0) return 0;
        return n <= cap ? int(n) : -1;
    }
    if (t->kind != 1) return 0;
    if (!rnet_os_socket_valid(t->sock)) return -1;
    // Reads on past empty and foreign datagrams, so they never look like an idle socket to the
    // caller.
    for (;;) {
        sockaddr_in src{};
        int would_block = 0;
        const int n = rnet_os_recvfrom(t->sock, buf, cap, &src, &would_block);
        if (n < 0) return would_block ? 0 : -1;
        if (n == 0) continue;  // an empty datagram carries nothing
        if (!t->hub && t->has_peer && !same_addr(src, t->peer)) {
            ++t->foreign_dropped;
            continue;
        }
        // Relaying comes before the simulator sees the datagram, so simulated delay and loss touch
        // only what the hub itself receives.
        if (t->hub) hub_relay(t, buf, size_t(n), src);
        *from = src;
        return n;
    }
}

// Each new datagram overwrites the candidate until one is accepted.
void learn_source(RNetTransport* t, const sockaddr_in& src) {
    if (t->kind == 1 && !t->hub && t->learn_peer && !t->has_peer) {
        t->pending = src;
        t->pending_valid = 1;
    }
}

}  // namespace

extern "C" {

void rnet_transport_init(RNetTransport* t) {
    if (!t) return;
    std::memset(t, 0, sizeof *t);
    t->sock = RNET_INVALID_SOCKET;
}

void rnet_transport_shutdown(RNetTransport* t) {
    if (!t) return;
    if (t->kind == 1) rnet_os_socket_destroy(&t->sock);
    rnet_netsim_destroy(t->sim);
    const uint32_t magic = t->magic, sid = t->session_id;
    rnet_transport_init(t);
    t->magic = magic;
    t->session_id = sid;
}

int rnet_transport_start_lan(RNetTransport* t, const char* bind, const char* peer) {
    if (!t || bind_socket(t, bind) != 0) return -1;
    if (peer && peer[0]) {
        char host[256];
        uint16_t port = 0;
        if (rnet_os_parse_hostport(peer, host, sizeof host, &port) != 0 || port == 0 ||
            rnet_os_resolve_sockaddr(host, port, &t->peer) != 0) {
            rnet_os_socket_destroy(&t->sock);
            t->kind = 0;
            return -1;
        }
        t->has_peer = 1;
    } else {
        t->has_peer = 0;
        t->learn_peer = 1;
    }
    return 0;
}

int rnet_transport_start_lan_hub(RNetTransport* t, const char* bind) {
    if (!t || bind_socket(t, bind) != 0) return -1;
    t->has_peer = 0;
    t->learn_peer = 0;
    t->hub = 1;
    return 0;
}

void rnet_transport_attach(RNetTransport* t, RNetSendFn send, RNetRecvFn recv, void* ctx) {
    if (!t) return;
    rnet_transport_shutdown(t);
    t->kind = 2;
    t->send_fn = send;
    t->recv_fn = recv;
    t->ctx = ctx;
}

int rnet_transport_send(RNetTransport* t, const uint8_t* bytes, size_t len) {
    if (!t || !bytes || len == 0) return -1;
    t->tx_bytes += len;
    if (t->kind == 2) return t->send_fn ? t->send_fn(t->ctx, bytes, len) : -1;
    if (t->kind != 1) return -1;
    // A hub sends to each known seat from 1 up and returns the last positive result; 0 means that
    // no send succeeded.
    if (t->hub) {
        int sent = 0;
        for (int s = 1; s < RNET_MAX_SEATS; ++s) {
            if (!t->seat_known[s]) continue;
            const int n = rnet_os_sendto(t->sock, bytes, len, &t->seat_addr[s]);
            if (n > 0) sent = n;
        }
        return sent;
    }
    return t->has_peer ? rnet_os_sendto(t->sock, bytes, len, &t->peer) : -1;
}

int rnet_transport_recv(RNetTransport* t, uint8_t* buf, size_t cap) {
    if (!t || !buf) return -1;
    // Null is a valid answer from the creation, so the flag keeps it from being asked again on
    // each receive. Shutdown clears the flag.
    if (!t->sim_checked) {
        t->sim = rnet_netsim_create();
        t->sim_checked = 1;
    }
    sockaddr_in src{};
    if (!t->sim) {
        const int n = recv_raw(t, buf, cap, &src);
        if (n > 0) learn_source(t, src);
        return n;
    }
    rnet_netsim_heartbeat(t->sim);
    uint8_t scratch[RNET_MAX_DATAGRAM];
    bool failed = false;
    // Feeds waiting datagrams to the simulator first; one that it does not take and that fits is
    // returned at once, ahead of those held.
    for (;;) {
        const int n = recv_raw(t, scratch, sizeof scratch, &src);
        if (n <= 0) {
            // The error is kept back so that a held datagram now due is still delivered.
            failed = n < 0;
            break;
        }
        if (rnet_netsim_hold(t->sim, scratch, size_t(n), &src)) continue;
        if (size_t(n) <= cap) {
            std::memcpy(buf, scratch, size_t(n));
            learn_source(t, src);
            return n;
        }
        break;
    }
    const int n = rnet_netsim_due(t->sim, buf, cap, &src);
    if (n > 0) {
        learn_source(t, src);
        return n;
    }
    return failed ? -1 : 0;
}

void rnet_transport_accept_pending_peer(RNetTransport* t) {
    if (!t || !t->learn_peer || t->has_peer || !t->pending_valid) return;
    t->peer = t->pending;
    t->has_peer = 1;
    t->pending_valid = 0;
}

void rnet_ring_clear(RNetInputRing* r) {
    if (r) std::memset(r, 0, sizeof *r);
}

void rnet_ring_store(RNetInputRing* r, const RNetInput* in) {
    // Tick 133 lands at index 133 mod 128 = 5 and replaces tick 5 there.
    if (r && in && in->valid) r->e[in->tick % RNET_RING_SIZE] = *in;
}

int rnet_ring_get(const RNetInputRing* r, uint32_t tick, RNetInput* out) {
    if (!r) return 0;
    const RNetInput& e = r->e[tick % RNET_RING_SIZE];
    // The slot may hold another tick of the same index: with 133 stored, asking for 5 gives 0.
    if (!e.valid || e.tick != tick) return 0;
    if (out) *out = e;
    return 1;
}

uint32_t rnet_ring_highest_valid(const RNetInputRing* r) {
    // An empty ring and one holding only tick 0 both give 0.
    uint32_t hi = 0;
    if (!r) return 0;
    for (const RNetInput& e : r->e)
        if (e.valid && e.tick > hi) hi = e.tick;
    return hi;
}

}  // extern "C"
