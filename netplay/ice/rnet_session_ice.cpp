/*
 * Plugs an ICE agent into a session, both as its transport and as a set of hooks kept in s->ice.
 * Starting creates the agent, attaches send_fn and recv_fn, installs the hooks and begins
 * gathering; after that, pump drives the agent and push_signal feeds it the peer's signals. The
 * field hs_state ties the two layers together: 0 holds the handshake back until the agent
 * completes, and a relay restart puts it back to 0.
 */
#include "netplay/ice/rnet_session_ice.h"

#include <cstdio>
#include <cstring>

#include "netplay/rnet/rnet_session_internal.h"

namespace {

RNetIceAgent* agent_of(const RNetSession* s) { return static_cast<RNetIceAgent*>(s->ice.agent); }

// The user pointer is the session passed at creation, so the session must outlive the agent.
void to_session(const RNetSignal* signal, void* user) {
    auto* s = static_cast<RNetSession*>(user);
    if (s->cb.on_signal) s->cb.on_signal(signal, s->cb.user);
}

// Here ctx is the agent itself, not the session. A relay restart works on the same agent object,
// so the transport stays attached across it.
int send_fn(void* ctx, const uint8_t* bytes, size_t len) {
    return rnet_ice_agent_send(static_cast<RNetIceAgent*>(ctx), bytes, len);
}

int recv_fn(void* ctx, uint8_t* buf, size_t cap, size_t* out_len) {
    return rnet_ice_agent_recv(static_cast<RNetIceAgent*>(ctx), buf, cap, out_len);
}

// The relay fallback, while the handshake has not reached RUNNING.
void relay_fallback(RNetSession* s) {
    RNetIceAgent* a = agent_of(s);
    const RNetIceFallbackTimes times = rnet_ice_fallback_times();
    RNetIceFallbackView v{};
    v.state = rnet_ice_agent_state(a);
    // The selected pair matters only once connected; asking for it costs the ICE library's lock
    // and two formatted candidate lines, so not at every pump before that.
    char path[16] = "unknown";
    if (v.state == 3 || v.state == 4) rnet_ice_agent_selected_info(a, path, sizeof path, nullptr, 0, nullptr, 0);
    v.has_turn = rnet_ice_agent_has_turn(a);
    v.force_relay = rnet_ice_agent_is_force_relay(a);
    v.fallback_done = rnet_ice_agent_relay_fallback_done(a);
    v.remote_only_private = rnet_ice_agent_remote_only_private(a);
    v.now = rnet_session_now(s);
    v.remote_gathering_done = rnet_ice_agent_remote_gathering_done(a);
    v.heard_since = s->ice.start_ms;
    v.connected_since = s->ice.connected_since_ms;
    v.valid_datagram_seen = s->rx_datagrams > 0;
    v.path = path;
    const int decision = rnet_ice_fallback_decide(&v, &times);
    if (!decision) return;
    if (v.remote_only_private)
        std::fprintf(stderr,
                     "rnet_ice: TURN fallback with RFC1918-only remotes so far — restarting force_relay so both sides "
                     "can gather typ relay (early=%llums stall=%llums)\n",
                     (unsigned long long)(times.private_ms < times.stall_ms ? times.private_ms : times.stall_ms),
                     (unsigned long long)times.stall_ms);
    else
        std::fprintf(stderr, "rnet_ice: TURN fallback after host/STUN stall (%llums) — restarting force_relay\n",
                     (unsigned long long)times.stall_ms);
    // Both clocks and the handshake belonged to the old path, so they start over, and the peer
    // must be heard again before the stall timer runs. If the restart fails they keep their
    // values.
    if (rnet_ice_agent_restart_force_relay(a) == 0) {
        s->ice.start_ms = 0;
        s->ice.connected_since_ms = 0;
        s->hs_state = 0;
    }
}

void pump(RNetSession* s) {
    // The fallback goes first, so that after a restart the poll and the state test below already
    // deal with the restarted agent.
    if (s->hs_state != 3) relay_fallback(s);
    rnet_ice_agent_poll(agent_of(s));
    // Connected (3) is not enough to open the handshake; it takes completed (4). The connection
    // time is stamped here as well, so the fallback's dead-path timer counts from completion.
    if (s->hs_state == 0 && rnet_ice_agent_state(agent_of(s)) == 4) {
        s->hs_state = 1;
        if (!s->ice.connected_since_ms) s->ice.connected_since_ms = rnet_session_now(s);
    }
}

uint32_t state(const RNetSession* s) { return uint32_t(rnet_ice_agent_state(agent_of(s))); }

void stats(const RNetSession* s, RNetSessionStats* out) {
    RNetIceAgent* a = agent_of(s);
    out->ice_state = uint32_t(rnet_ice_agent_state(a));
    rnet_ice_agent_selected_info(a, out->path, sizeof out->path, out->local_addr, sizeof out->local_addr,
                                 out->remote_addr, sizeof out->remote_addr);
    // These overrides tell a failed agent and one still on its way apart from a connected one
    // whose path class is unknown.
    if (out->ice_state == 5) std::strcpy(out->path, "failed");
    else if (out->ice_state != 3 && out->ice_state != 4 && !std::strcmp(out->path, "unknown"))
        std::strcpy(out->path, "pending");
}

void push_signal(RNetSession* s, const RNetSignal* signal) {
    // The fallback clock starts when the peer is first heard (never 0 once started).
    if (!s->ice.start_ms && signal &&
        (signal->kind == RNET_SIGNAL_REMOTE_DESCRIPTION || signal->kind == RNET_SIGNAL_REMOTE_CANDIDATE)) {
        const uint64_t now = rnet_session_now(s);
        s->ice.start_ms = now ? now : 1;
    }
    rnet_ice_agent_push_signal(agent_of(s), signal);
}

void destroy(RNetSession* s) {
    rnet_ice_agent_destroy(agent_of(s));
    // Clearing the hooks together with the agent keeps a later rnet_session_start_ice from
    // destroying the same agent again.
    s->ice = RNetSessionIce{};
}

}  // namespace

extern "C" int rnet_session_start_ice(RNetSession* s, const RNetIceConfig* config) {
    if (!s || !config) return -1;
    if (s->ice.destroy) s->ice.destroy(s);
    RNetIceAgent* a = rnet_ice_agent_create(config, to_session, s);
    if (!a) return -1;
    if (rnet_session_start_attached(s, send_fn, recv_fn, a) != 0) {
        rnet_ice_agent_destroy(a);
        return -1;
    }
    // Both clocks begin at 0: push_signal sets the first when the peer is heard, and pump sets the
    // second on completion.
    s->ice = RNetSessionIce{a, pump, state, stats, push_signal, destroy, 0, 0};
    s->hs_state = 0;
    if (rnet_ice_agent_start_gathering(a) != 0) {
        destroy(s);
        return -1;
    }
    return 0;
}
