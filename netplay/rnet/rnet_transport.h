// The bottom of the netplay library: the OS layer (sockets, clocks, sleeps, random bytes,
// addresses), the transport that moves raw datagrams over one UDP socket or an attached
// datagram service, the 128-tick input ring and the receive-side link simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "netplay/rnet/rnet_proto.h"
#include "platform/net.h"

extern "C" {

using RNetSocket = PlatformSocket;
constexpr RNetSocket RNET_INVALID_SOCKET = kPlatformNoSocket;

// ---- OS layer
int rnet_os_startup();
int rnet_os_socket_valid(RNetSocket s);
RNetSocket rnet_os_socket_create_dgram();
void rnet_os_socket_destroy(RNetSocket* s);
int rnet_os_setsockopt_reuseaddr(RNetSocket s, int on);
int rnet_os_setsockopt_broadcast(RNetSocket s, int on);
int rnet_os_setsockopt_recvbuf(RNetSocket s, int bytes);
int rnet_os_bind(RNetSocket s, const sockaddr_in* addr);
int rnet_os_set_nonblocking(RNetSocket s);
int rnet_os_recvfrom(RNetSocket s, void* buf, size_t cap, sockaddr_in* from, int* would_block);
int rnet_os_sendto(RNetSocket s, const void* data, size_t len, const sockaddr_in* to);
uint64_t rnet_os_wall_ms();
uint64_t rnet_os_monotonic_ms();
void rnet_os_sleep_micros(uint64_t us);
int rnet_os_poll_recv(RNetSocket s, int timeout_ms);
int rnet_os_last_error();
int rnet_os_random_bytes(void* buf, size_t len);
// "host:port" split at the last colon; host may be null (then only checked).
int rnet_os_parse_hostport(const char* text, char* host, size_t host_cap, uint16_t* port);
int rnet_os_resolve_sockaddr(const char* host, uint16_t port, sockaddr_in* out);

// ---- Link simulator
constexpr int RNET_NETSIM_SLOTS = 256;
constexpr uint32_t RNET_NETSIM_MAX_LATENCY_MS = 2000;
constexpr uint32_t RNET_NETSIM_MAX_LOSS_PCT = 90;
constexpr uint32_t RNET_NETSIM_DEFAULT_SEED = 0x5EED1234u;

struct RNetNetsimSlot {
    uint8_t bytes[RNET_MAX_DATAGRAM];
    uint32_t len;
    uint64_t due_ms;
    sockaddr_in from;
    int32_t in_use;
};

struct RNetNetsim {
    RNetNetsimSlot slots[RNET_NETSIM_SLOTS];
    uint32_t latency_ms, jitter_ms, loss_pct;
    uint32_t rng;
    uint64_t next_heartbeat_ms;
    uint64_t held, overflow, dropped;
    uint32_t held_now, held_peak;
};

// A simulator configured by the RNET_SIM_ switches, or null when none is asked for.
RNetNetsim* rnet_netsim_create();
void rnet_netsim_destroy(RNetNetsim* sim);
// 1 when the datagram was taken (held or dropped), 0 when it must be delivered at once.
int rnet_netsim_hold(RNetNetsim* sim, const uint8_t* bytes, size_t len, const sockaddr_in* from);
// The length of one due datagram copied out, or 0.
int rnet_netsim_due(RNetNetsim* sim, uint8_t* buf, size_t cap, sockaddr_in* from);
void rnet_netsim_heartbeat(RNetNetsim* sim);
// The same three at a given library-clock time.
int rnet_netsim_hold_at(RNetNetsim* sim, const uint8_t* bytes, size_t len, const sockaddr_in* from, uint64_t now);
int rnet_netsim_due_at(RNetNetsim* sim, uint8_t* buf, size_t cap, sockaddr_in* from, uint64_t now);
void rnet_netsim_heartbeat_at(RNetNetsim* sim, uint64_t now);

// ---- Transport
constexpr int RNET_MAX_SEATS = 8;

using RNetSendFn = int (*)(void* ctx, const uint8_t* bytes, size_t len);
// 0 when a datagram was copied (its length in *out_len), non-zero when none is waiting.
using RNetRecvFn = int (*)(void* ctx, uint8_t* buf, size_t cap, size_t* out_len);

struct RNetTransport {
    int32_t kind;  // 0 none, 1 UDP socket, 2 attached datagram service
    RNetSocket sock;
    sockaddr_in peer;
    sockaddr_in pending;
    int32_t has_peer, pending_valid, learn_peer, hub;
    int32_t seat_known[RNET_MAX_SEATS];
    sockaddr_in seat_addr[RNET_MAX_SEATS];
    RNetSendFn send_fn;
    RNetRecvFn recv_fn;
    void* ctx;
    RNetNetsim* sim;
    int32_t sim_checked;
    // The hub's datagram check: the session's magic and id.
    uint32_t magic, session_id;
    // Datagrams from an address other than the peer's, dropped.
    uint32_t foreign_dropped;
    // Bytes of the datagrams sent and received (the benchmark's link load).
    uint64_t tx_bytes, rx_bytes;
};

void rnet_transport_init(RNetTransport* t);
void rnet_transport_shutdown(RNetTransport* t);
int rnet_transport_start_lan(RNetTransport* t, const char* bind, const char* peer);
int rnet_transport_start_lan_hub(RNetTransport* t, const char* bind);
// Makes the transport a kind-2 one over the given functions.
void rnet_transport_attach(RNetTransport* t, RNetSendFn send, RNetRecvFn recv, void* ctx);
int rnet_transport_send(RNetTransport* t, const uint8_t* bytes, size_t len);
// One datagram's length, 0 when none is waiting, -1 on error.
int rnet_transport_recv(RNetTransport* t, uint8_t* buf, size_t cap);
void rnet_transport_accept_pending_peer(RNetTransport* t);

// ---- Input ring: 128 ticks of one seat, the entry of tick t at index t mod 128.
constexpr uint32_t RNET_RING_SIZE = 128;
struct RNetInputRing {
    RNetInput e[RNET_RING_SIZE];
};
void rnet_ring_clear(RNetInputRing* r);
void rnet_ring_store(RNetInputRing* r, const RNetInput* in);
int rnet_ring_get(const RNetInputRing* r, uint32_t tick, RNetInput* out);
uint32_t rnet_ring_highest_valid(const RNetInputRing* r);

}  // extern "C"
