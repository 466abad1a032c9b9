// The netplay library's ICE agent: one ICE agent of the system's ICE library (its callbacks run
// on one shared event-loop thread) turned into queues that the main thread drains, signals
// (descriptions and candidate lines) for the lobby's signalling path, datagram send and receive
// for the session transport, a relay-only mode and the automatic restart into it (the relay
// fallback). The latency probe uses one agent of its own.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct RNetIceConfig {
    const char* stun_host;  // empty or null: no STUN server
    uint16_t stun_port;     // 0: 3478
    const char* turn_host;  // a TURN server is used only when host, user and password are set
    uint16_t turn_port;     // 0: 3478
    const char* turn_user;
    const char* turn_pass;
    const char* bind_address;  // empty: any
    uint16_t local_port;       // non-zero: bind exactly this port
    uint8_t gather_immediately;  // 0: wait for the remote description or a gather permission
    uint8_t force_relay;         // offer and accept relayed candidates only
};

enum {
    RNET_SIGNAL_LOCAL_DESCRIPTION = 1,
    RNET_SIGNAL_REMOTE_DESCRIPTION = 2,
    RNET_SIGNAL_LOCAL_CANDIDATE = 3,
    RNET_SIGNAL_REMOTE_CANDIDATE = 4,
    RNET_SIGNAL_GATHERING_DONE = 5,
    RNET_SIGNAL_GATHER_PERMISSION = 6,
};

struct RNetSignal {
    uint32_t kind;
    uint8_t seat;  // filled by the lobby layer; 0 in what the agent emits
    char text[2048];
};

using RNetIceEmitFn = void (*)(const RNetSignal* signal, void* user);

struct RNetIceAgent;

// States: 0 idle, 1 gathering, 2 connecting, 3 connected, 4 completed, 5 failed.
RNetIceAgent* rnet_ice_agent_create(const RNetIceConfig* config, RNetIceEmitFn emit, void* user);
void rnet_ice_agent_destroy(RNetIceAgent* agent);
int rnet_ice_agent_start_gathering(RNetIceAgent* agent);
void rnet_ice_agent_push_signal(RNetIceAgent* agent, const RNetSignal* signal);
// Main thread: emits the queued candidates, then gathering-done.
void rnet_ice_agent_poll(RNetIceAgent* agent);
int rnet_ice_agent_state(const RNetIceAgent* agent);
int rnet_ice_agent_send(RNetIceAgent* agent, const uint8_t* bytes, size_t length);
int rnet_ice_agent_recv(RNetIceAgent* agent, uint8_t* buffer, size_t capacity, size_t* out_length);
void rnet_ice_agent_selected_info(RNetIceAgent* agent, char* path, size_t path_cap, char* local, size_t local_cap,
                                  char* remote, size_t remote_cap);
int rnet_ice_agent_has_turn(const RNetIceAgent* agent);
int rnet_ice_agent_is_force_relay(const RNetIceAgent* agent);
int rnet_ice_agent_relay_fallback_done(const RNetIceAgent* agent);
void rnet_ice_agent_mark_relay_fallback_done(RNetIceAgent* agent);
int rnet_ice_agent_remote_only_private(const RNetIceAgent* agent);
// 1 once the peer said it has gathered all its candidates (since creation or the last restart).
int rnet_ice_agent_remote_gathering_done(const RNetIceAgent* agent);
int rnet_ice_agent_restart_force_relay(RNetIceAgent* agent);
const char* rnet_ice_state_name(int state);

// Pieces of the above that need no agent.
// Drops candidate lines without " typ relay"; -1 when the result would exceed 4,094 bytes.
int rnet_ice_sdp_strip_non_relay(const char* sdp, char* out, size_t capacity);
// "relay", "srflx", "prflx", "host" or "unknown" for a candidate line.
const char* rnet_ice_candidate_class(const char* candidate);
// 1 public IPv4, 0 private IPv4 (or loopback, link-local), -1 no IPv4 address (host name, IPv6).
int rnet_ice_candidate_is_public(const char* candidate);

// The relay fallback's timings (the RNET_ICE_* switches, range-checked).
struct RNetIceFallbackTimes {
    bool enabled;
    uint64_t stall_ms, private_ms, dead_ms;
};
RNetIceFallbackTimes rnet_ice_fallback_times();

// What the session knows when it asks whether to fall back (all times on one clock, in ms).
struct RNetIceFallbackView {
    int state;                  // the agent's state
    bool has_turn, force_relay, fallback_done;
    bool remote_only_private;
    // The timers run from when the peer was first heard (its description or a candidate): a
    // peer that starts late has had no chance to connect yet. 0: not heard.
    uint64_t now, heard_since;
    uint64_t connected_since;   // 0: not connected
    bool valid_datagram_seen;
    const char* path;           // selected path class
    // All-private remotes say "no public address" only once the peer has gathered everything:
    // its host candidates come first and its server-reflexive ones a round trip later.
    bool remote_gathering_done;
};
// 0 no fallback; 1 fall back (stall or failure); 2 fall back early (private remotes only).
int rnet_ice_fallback_decide(const RNetIceFallbackView* view, const RNetIceFallbackTimes* times);

}  // extern "C"

extern "C" {

// ---- The ICE latency probe: the round trip between two lobby members over an ICE path of
// its own, measured with "RNETIR1" PING/PONG datagrams every 2 s.
struct RNetIceRtt;
int rnet_ice_rtt_open(RNetIceRtt** out, const RNetIceConfig* config, RNetIceEmitFn signal, void* user);
void rnet_ice_rtt_push_signal(RNetIceRtt* probe, const RNetSignal* signal);
void rnet_ice_rtt_pump(RNetIceRtt* probe);
int rnet_ice_rtt_state(const RNetIceRtt* probe);
int rnet_ice_rtt_ms(const RNetIceRtt* probe);
void rnet_ice_rtt_selected_path(const RNetIceRtt* probe, char* out, size_t capacity);
void rnet_ice_rtt_close(RNetIceRtt** probe);

}  // extern "C"
