/*
 * Measures the round trip to one peer over an ICE agent that belongs to the probe alone. The owner
 * opens the probe, passes the peer's signals in and pumps it regularly. Each pump polls the agent,
 * may restart it once as relay-only and, while the path is connected, drains datagrams into
 * handle() and sends the next ping when it is due. A pong carries the ping's own timestamp back,
 * so the two machines' clocks need not agree.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "netplay/ice/rnet_ice.h"
#include "netplay/rnet/rnet_transport.h"

struct RNetIceRtt {
    RNetIceAgent* agent = nullptr;
    RNetIceEmitFn signal = nullptr;
    void* user = nullptr;
    // -1 until the first pong is accepted, and again after a relay restart, since a figure from
    // the old path no longer applies.
    int rtt_ms = -1;
    uint64_t next_ping = 0, opened = 0;
    int fallback_tried = 0;
    char path[16] = "pending";
};

namespace {

constexpr const char* kMagic = "RNETIR1";

// One probe datagram: answers a ping, takes a pong's round trip.
void handle(RNetIceRtt* p, const char* text, size_t n, uint64_t now) {
    // The strchr and strcspn calls below need a NUL after the text; the pump writes it at buf[n]
    // before calling.
    if (n >= 160) return;
    const char* nl = static_cast<const char*>(std::memchr(text, '\n', n));
    if (!nl || size_t(nl - text) != std::strlen(kMagic) || std::memcmp(text, kMagic, nl - text) != 0) return;
    const char* kind = nl + 1;
    const char* nl2 = std::strchr(kind, '\n');
    if (!nl2) return;
    const char* number = nl2 + 1;
    char value[64] = "";
    std::snprintf(value, sizeof value, "%.*s", int(std::strcspn(number, "\n")), number);
    if (nl2 - kind == 4 && !std::memcmp(kind, "PING", 4)) {
        char pong[128];
        // The number goes back without being interpreted: it is a time on the sender's clock and
        // means nothing on this side.
        const int m = std::snprintf(pong, sizeof pong, "%s\nPONG\n%s\n", kMagic, value);
        if (m > 0 && m < 96) rnet_ice_agent_send(p->agent, reinterpret_cast<const uint8_t*>(pong), size_t(m));
    } else if (nl2 - kind == 4 && !std::memcmp(kind, "PONG", 4)) {
        char* end = nullptr;
        const unsigned long long t = std::strtoull(value, &end, 10);
        // A ping stamped 10000 whose pong is handled at 10045 gives 45 ms. A stamp later than now
        // is dropped, because the unsigned difference would wrap to a huge value.
        if (end != value && t <= now) {
            const uint64_t rtt = now - t;
            p->rtt_ms = rtt > 60000 ? 60000 : int(rtt);
        }
    }
}

}  // namespace

extern "C" {

int rnet_ice_rtt_open(RNetIceRtt** out, const RNetIceConfig* config, RNetIceEmitFn signal, void* user) {
    if (!out) return -1;
    *out = nullptr;
    auto* p = new (std::nothrow) RNetIceRtt();
    if (!p) return -1;
    p->signal = signal;
    p->user = user;
    p->opened = rnet_os_monotonic_ms();
    p->agent = rnet_ice_agent_create(config, signal, user);
    if (!p->agent || rnet_ice_agent_start_gathering(p->agent) != 0) {
        rnet_ice_agent_destroy(p->agent);
        delete p;
        return -1;
    }
    *out = p;
    return 0;
}

void rnet_ice_rtt_push_signal(RNetIceRtt* p, const RNetSignal* s) {
    if (p) rnet_ice_agent_push_signal(p->agent, s);
}

void rnet_ice_rtt_pump(RNetIceRtt* p) {
    if (!p) return;
    rnet_ice_agent_poll(p->agent);
    const uint64_t now = rnet_os_monotonic_ms();
    const int st = rnet_ice_agent_state(p->agent);
    if (!p->fallback_tried && !rnet_ice_agent_is_force_relay(p->agent) && rnet_ice_agent_has_turn(p->agent) &&
        st <= 2 && now - p->opened >= 3500) {
        // Set before the restart, so that a restart that fails is not tried again at the next
        // pump.
        p->fallback_tried = 1;
        if (rnet_ice_agent_restart_force_relay(p->agent) == 0) {
            p->opened = now;
            p->rtt_ms = -1;
            std::snprintf(p->path, sizeof p->path, "pending");
        }
    }
    if (st == 3 || st == 4) {
        rnet_ice_agent_selected_info(p->agent, p->path, sizeof p->path, nullptr, 0, nullptr, 0);
        uint8_t buf[256];
        size_t n = 0;
        while (rnet_ice_agent_recv(p->agent, buf, sizeof buf - 1, &n) == 0) {
            buf[n] = 0;
            handle(p, reinterpret_cast<const char*>(buf), n, now);
        }
        if (p->next_ping == 0 || now >= p->next_ping) {
            char ping[96];
            const int m = std::snprintf(ping, sizeof ping, "%s\nPING\n%llu\n", kMagic, (unsigned long long)now);
            // next_ping moves on only when the send succeeded; otherwise the next pump tries
            // again.
            if (rnet_ice_agent_send(p->agent, reinterpret_cast<const uint8_t*>(ping), size_t(m)) > 0)
                p->next_ping = now + 2000;
        }
    } else if (st == 5) {
        std::snprintf(p->path, sizeof p->path, "failed");
    }
}

int rnet_ice_rtt_state(const RNetIceRtt* p) { return p ? rnet_ice_agent_state(p->agent) : 0; }
int rnet_ice_rtt_ms(const RNetIceRtt* p) { return p ? p->rtt_ms : -1; }

void rnet_ice_rtt_selected_path(const RNetIceRtt* p, char* out, size_t capacity) {
    if (!out || !capacity) return;
    std::snprintf(out, capacity, "%s", !p ? "none" : p->path[0] ? p->path : "pending");
}

void rnet_ice_rtt_close(RNetIceRtt** p) {
    if (!p || !*p) return;
    rnet_ice_agent_destroy((*p)->agent);
    delete *p;
    *p = nullptr;
}

}  // extern "C"
