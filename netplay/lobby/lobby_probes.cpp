// Paths around the lobby: the host's public endpoint (STUN) and its advertisement, the LAN
// beacon of a hosted lobby, latency to the listed lobbies and to the other members (UDP and
// ICE), the ICE path report, the server relay's endpoint and whether a match uses it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/ice/rnet_ice.h"
#include "netplay/ice/rnet_stun.h"
#include "netplay/lobby/lobby_internal.h"
#include "netplay/rnet/rnet_lan.h"

namespace kv::lobby {
namespace {

// The limit for one run over all rows. With up to 5 addresses per lobby, 160 pings cover at least
// 32 lobbies.
constexpr int kListPings = 160;
constexpr uint64_t kListRunMs = 1500;
constexpr uint64_t kMemberPingMs = 2500;
// How long the host waits for TURN credentials before it looks up its public endpoint without
// them.
constexpr uint64_t kAdvertWaitMs = 500;
constexpr uint64_t kPathReportMs = 10000;
constexpr uint64_t kIceLogMs = 3000;
constexpr uint64_t kTurnRetryMs = 30000;

// 0 is idle, 1 means an advertisement is due, and 2 means it has been dealt with, whether sent or
// found unnecessary. probes_on_created sets 1 and host_advert_step moves it on.
int g_host_adv_state = 0;
uint64_t g_host_adv_deadline_ms = 0;
RNetLanBeacon* g_lan_beacon_pub = nullptr;
RNetLanBeacon* g_lan_beacon_listen = nullptr;
RNetRttProbe* g_rtt_probe = nullptr;
RNetIceRtt* g_ice_rtt = nullptr;
// The peer and relay setting the current ICE probe was opened for; ice_probe_step starts over when
// either differs from what it wants now.
char g_ice_rtt_peer_id[40];
int g_ice_rtt_force_relay = 0;
uint64_t g_ice_rtt_last_log_ms = 0;
char g_ice_path_reported[16];
uint64_t g_ice_path_report_ms = 0;
int g_ice_last_reported_ms = -1;
uint64_t g_turn_failed_ms = 0;
RNetRttProbe* g_list_rtt_probe = nullptr;
int g_list_rtt_active = 0;
uint64_t g_list_rtt_deadline_ms = 0;
// A latch set by probes_request_list_refresh and consumed by the next lobby list.
int g_list_rtt_on_next_list = 0;
// These three arrays run in parallel, one entry per ping sent: whether it still awaits a reply,
// its timestamp, and the index of its row in g_lc.list.
int g_list_rtt_pend_active[kListPings];
uint64_t g_list_rtt_sent_ts[kListPings];
int g_list_rtt_lobby_idx[kListPings];
int g_list_rtt_pend_count = 0;

bool parse_ipv4(const char* s, unsigned out[4]) {
    int n = 0;
    // %n records how much was read, so trailing text after the fourth number is refused. It does
    // not add to sscanf's result, which therefore is 4 on success.
    if (std::sscanf(s, "%u.%u.%u.%u%n", &out[0], &out[1], &out[2], &out[3], &n) != 4 || s[n] != '\0') return false;
    for (int i = 0; i < 4; ++i)
        if (out[i] > 255) return false;
    return true;
}

// Splits "host:port" at the last colon; false when there is none.
bool split_endpoint(const char* text, char* host, size_t cap, long* port) {
    const char* colon = text ? std::strrchr(text, ':') : nullptr;
    // The host part must leave room for its terminator in the buffer.
    if (!colon || size_t(colon - text) >= cap) return false;
    std::memcpy(host, text, size_t(colon - text));
    host[colon - text] = '\0';
    char* end = nullptr;
    *port = std::strtol(colon + 1, &end, 10);
    // Succeeds when at least one digit follows the colon; the range of the port is left to the
    // callers.
    return end != colon + 1;
}

bool private_ipv4(const unsigned a[4]) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool private_ipv4_text(const char* host) {
    unsigned a[4];
    return parse_ipv4(host, a) && private_ipv4(a);
}

// Prefix matching already covers a port after "127."; allow_port extends that to the two named
// forms, which are otherwise compared whole.
bool loopback_text(const char* h, bool allow_port) {
    if (std::strncmp(h, "127.", 4) == 0) return true;
    if (std::strcmp(h, "::1") == 0 || std::strcmp(h, "localhost") == 0) return true;
    if (allow_port && (std::strncmp(h, "::1:", 4) == 0 || std::strncmp(h, "localhost:", 10) == 0)) return true;
    return false;
}

// Maps a seat to its place in seat_latency: players 0 to 7 keep their number and four spectator
// seats follow. With a base of 16, seat 17 becomes 8 + 17 - 16 = 9. Other seats give -1, which
// callers must check.
int seat_index(int seat) {
    const int b = psx_lobby_spectator_slot_base();
    if (seat >= 0 && seat <= 7) return seat;
    if (seat >= b && seat <= b + 3) return 8 + seat - b;
    return -1;
}

// The first other member with a player id: the peer the latency probes measure.
const PsxLobbyMember* measured_peer() {
    for (int i = 0; i < g_lc.member_count; ++i) {
        const PsxLobbyMember& m = g_lc.members[i];
        if (!m.player_id[0]) continue;
        if (!g_lc.player_id[0] || std::strcmp(m.player_id, g_lc.player_id) != 0) return &m;
    }
    return nullptr;
}

// Keeps the highest reading since the last reset to -1: 40, 35 and 52 leave 52. Unknown seats and
// values outside 0 to 60000 ms are ignored.
void apply_seat_latency(int seat, int ms) {
    const int idx = seat_index(seat);
    if (idx < 0 || ms < 0 || ms > 60000) return;
    if (g_lc.seat_latency[idx] < 0 || g_lc.seat_latency[idx] < ms) g_lc.seat_latency[idx] = ms;
}

// Resets the probe together with its log and report memory. If g_ice_last_reported_ms survived, a
// new probe measuring the same figure would not send it.
void ice_rtt_forget() {
    rnet_ice_rtt_close(&g_ice_rtt);
    g_ice_rtt_peer_id[0] = '\0';
    g_ice_rtt_force_relay = 0;
    g_ice_rtt_last_log_ms = 0;
    g_ice_path_reported[0] = '\0';
    g_ice_path_report_ms = 0;
    g_ice_last_reported_ms = -1;
}

// Signals stay accepted during a launch or a match, because on_launch turned them on for the match
// itself. Returns whether that was the case.
bool lobby_ice_rtt_close() {
    ice_rtt_forget();
    const bool busy = g_lc.launch_pending || g_lc.match_running;
    if (!busy) g_lc.sig_accept = 0;
    return busy;
}

// Ends a run without touching the latencies already written to the list.
void list_rtt_close() {
    rnet_rtt_probe_close(&g_list_rtt_probe);
    g_list_rtt_active = 0;
    g_list_rtt_pend_count = 0;
}

// Signals produced by the local ICE probe travel to the other member through the lobby server.
void lobby_ice_rtt_emit(const RNetSignal* s, void*) {
    if (s) psx_lobby_send_signal(int(s->kind), s->seat, s->text);
}

// Makes up to four attempts: 1 and 2 ask the STUN server from the credentials, 3 and 4 the
// configured default. Without credentials the first two are skipped. out is written only when the
// result is 0.
int lobby_host_stun_public(char out[64]) {
    long port = 0;
    char host[128];
    if (!split_endpoint(g_lc.local_bind, host, sizeof host, &port) || port < 1 || port > 65535) port = 7777;
    // The wildcard address keeps the same port, since a NAT mapping belongs to the local port it
    // was requested from.
    char any[32];
    std::snprintf(any, sizeof any, "0.0.0.0:%ld", port);
    const PsxLobbyTurnCredentials* t = psx_lobby_turn_credentials();
    int rc = -1;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        RNetExternalIpv4Config cfg;
        rnet_external_ipv4_config_init(&cfg);
        const bool from_creds = attempt <= 2 && t->ok && t->stun_host[0];
        if (attempt <= 2 && !from_creds) continue;
        if (from_creds) {
            cfg.stun_host = t->stun_host;
            cfg.stun_port = uint16_t(t->stun_port > 0 ? t->stun_port : 3478);
        }
        // Odd attempts use the configured address and even ones the wildcard, so an address that
        // cannot be bound does not spoil both tries at a server.
        const char* bind = (attempt % 2 == 1 && g_lc.local_bind[0]) ? g_lc.local_bind : any;
        char mapped[64] = "";
        rc = rnet_external_udp_endpoint_discover(&cfg, bind, mapped, sizeof mapped);
        if (rc == 0 && mapped[0] && endpoint_is_public_ipv4(mapped)) {
            copy_text(out, 64, mapped);
            return 0;
        }
        if (rc == 0 && mapped[0])
            std::fprintf(stderr, "psx_lobby: STUN mapped private %s (bind=%s stun=%s) \xE2\x80\x94 retrying\n", mapped, bind,
                         from_creds ? t->stun_host : "(default)");
    }
    // A lookup that worked but gave a private address leaves rc at 0, which would look like
    // success to the caller.
    return rc != 0 ? rc : -1;
}

// Opens or closes the UDP probe to suit the current state. It exists only in the waiting room, and
// not when a relay carries the match, since direct latency would say nothing about that path.
void lobby_rtt_ensure() {
    const bool want = g_lc.in_lobby && !g_lc.launch_pending && !g_lc.match_running && !using_server_input_relay();
    if (!want) {
        rnet_rtt_probe_close(&g_rtt_probe);
        return;
    }
    if (!g_rtt_probe) {
        // The host, or a guest in a lobby of fewer than three seats, measures from its configured
        // address; other guests pass none.
        const bool own_bind = g_lc.local_bind[0] && (g_lc.is_host || g_lc.join.max_slots < 3);
        if (rnet_rtt_probe_open(&g_rtt_probe, own_bind ? g_lc.local_bind : nullptr) != 0) {
            g_rtt_probe = nullptr;
            return;
        }
    }
    const PsxLobbyJoinInfo& j = g_lc.join;
    // Runs on each step, so an endpoint that arrives or changes later is picked up. A guest
    // without a peer address falls back to the host's.
    if (!endpoint_port_is_zero(j.peer_endpoint))
        rnet_rtt_probe_set_peer(g_rtt_probe, j.peer_endpoint);
    else if (!g_lc.is_host && !endpoint_port_is_zero(j.host_endpoint))
        rnet_rtt_probe_set_peer(g_rtt_probe, j.host_endpoint);
}

void member_probe_step() {
    lobby_rtt_ensure();
    if (!g_rtt_probe) return;
    uint32_t ms = 0;
    // Drains all waiting replies. A reply with no identified peer is read and discarded, so it
    // cannot be credited to a later member.
    while (rnet_rtt_probe_pump(g_rtt_probe, &ms) == 1) {
        const PsxLobbyMember* peer = measured_peer();
        if (!peer) continue;
        apply_seat_latency(peer->slot, int(ms));
        // Guests pass their reading on through the server, and apply_latency_report enters it on
        // the receiving side.
        if (!g_lc.is_host) {
            char text[16];
            std::snprintf(text, sizeof text, "%u", ms);
            psx_lobby_send_signal(102, 0, text);
        }
    }
    const uint64_t now = now_ms();
    // No ping time is used up while the peer is unknown, so the first ping goes out as soon as an
    // address is set.
    if (now >= g_lc.next_member_ping_ms && rnet_rtt_probe_peer_known(g_rtt_probe)) {
        rnet_rtt_probe_ping(g_rtt_probe);
        g_lc.next_member_ping_ms = now + kMemberPingMs;
    }
}

// Advertises the host's endpoint once per created lobby. probes_pump calls it repeatedly, and it
// returns early while it is still waiting for credentials.
void host_advert_step() {
    if (g_host_adv_state != 1) return;
    if (!g_lc.is_host || !g_lc.in_lobby || g_lc.launch_pending) {
        g_host_adv_state = 0;
        g_host_adv_deadline_ms = 0;
        return;
    }
    // Players reach the relay rather than the host, so there is nothing to advertise.
    if (using_server_input_relay()) {
        g_host_adv_state = 2;
        return;
    }
    // lobby_host_stun_public prefers the STUN server from the credentials, so this waits for them,
    // but not beyond the deadline.
    if (!psx_lobby_turn_credentials()->ok && now_ms() < g_host_adv_deadline_ms) return;
    if (!g_lc.local_bind[0]) {
        g_host_adv_state = 2;
        return;
    }
    char* host_ep = g_lc.join.host_endpoint;
    // A loopback endpoint is kept and advertised as it is; a public lookup would replace it.
    if (!loopback_text(host_ep, true)) {
        // The host's probe holds local_bind, the address the STUN lookup needs to bind. It is
        // closed first and reopened by lobby_rtt_ensure below.
        rnet_rtt_probe_close(&g_rtt_probe);
        char mapped[64];
        const int rc = lobby_host_stun_public(mapped);
        if (rc == 0) {
            copy_text(host_ep, 64, mapped);
        } else {
            std::fprintf(stderr, "psx_lobby: STUN advertise failed (%d) \xE2\x80\x94 keeping %s%s\n", rc,
                         host_ep[0] ? host_ep : "(none)",
                         endpoint_is_public_ipv4(host_ep) ? "" : " (use LAN beacon for local list RTT)");
        }
        lobby_rtt_ensure();
    }
    lan_beacon_update();
    g_host_adv_state = 2;
    if (host_ep[0]) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"%s\"}", host_ep);
        send_or_queue(msg);
        std::fprintf(stderr, "psx_lobby: advertised host_endpoint=%s (LAN via local beacon)\n", host_ep);
    }
}

// Keeps one ICE session to the measured peer while the waiting room has at least two members, and
// turns it into a seat latency and a path report. It needs TURN credentials and asks for them when
// there are none.
void ice_probe_step() {
    const bool want = g_lc.in_lobby && !g_lc.match_running && !g_lc.launch_pending && g_lc.member_count >= 2;
    if (!want) {
        if (g_ice_rtt || g_ice_rtt_peer_id[0]) lobby_ice_rtt_close();
        return;
    }
    const PsxLobbyTurnCredentials* t = psx_lobby_turn_credentials();
    if (!t->ok) {
        // A server without TURN answers every request with a refusal: ask again only now and then.
        const uint64_t now = now_ms();
        if (!g_lc.turn_requested && (g_turn_failed_ms == 0 || now - g_turn_failed_ms >= kTurnRetryMs)) {
            if (enqueue("{\"op\":\"get_turn_credentials\"}") == 0) g_lc.turn_requested = 1;
            // Zero means no request was made yet, so a clock value of 0 is stored as 1. The same
            // holds for the log and report times below.
            g_turn_failed_ms = now ? now : 1;
        }
        return;
    }
    const bool force = g_lc.caps.v && g_lc.caps.force_turn;
    const PsxLobbyMember* peer = measured_peer();
    if (!peer) {
        ice_rtt_forget();
        return;
    }
    g_lc.sig_accept = 1;
    // Another peer or relay setting needs a new session, and signals still queued belong to the
    // old one, so they are dropped with it.
    if (g_ice_rtt && (std::strcmp(g_ice_rtt_peer_id, peer->player_id) != 0 || g_ice_rtt_force_relay != int(force))) {
        ice_rtt_forget();
        psx_lobby_clear_signals();
    }
    if (!g_ice_rtt) {
        RNetIceConfig cfg{};
        cfg.stun_host = t->stun_host[0] ? t->stun_host : RNET_STUN_DEFAULT_HOST;
        // The port from the credentials goes with their host; without that host, both come from
        // the default server.
        cfg.stun_port = uint16_t(t->stun_host[0] ? (t->stun_port > 0 ? t->stun_port : 3478) : RNET_STUN_DEFAULT_PORT);
        const bool turn = t->turn_host[0] && t->username[0] && t->password[0];
        // A forced relay cannot work without TURN data, so no probe is opened and the next step
        // looks again.
        if (!turn && force) return;
        if (turn) {
            cfg.turn_host = t->turn_host;
            cfg.turn_port = uint16_t(t->turn_port > 0 ? t->turn_port : 3478);
            cfg.turn_user = t->username;
            cfg.turn_pass = t->password;
        }
        RNetIpv4Entry addrs[4];
        // The config holds only a pointer to this text, and static storage keeps it readable after
        // the function returns.
        static char first_addr[16];
        first_addr[0] = '\0';
        if (rnet_ipv4_enumerate(addrs, 4) > 0) copy_text(first_addr, sizeof first_addr, addrs[0].address);
        cfg.bind_address = first_addr;
        cfg.gather_immediately = g_lc.is_host ? 1 : 0;
        cfg.force_relay = force ? 1 : 0;
        if (rnet_ice_rtt_open(&g_ice_rtt, &cfg, lobby_ice_rtt_emit, nullptr) != 0) {
            g_ice_rtt = nullptr;
            return;
        }
        copy_text(g_ice_rtt_peer_id, sizeof g_ice_rtt_peer_id, peer->player_id);
        g_ice_rtt_force_relay = force;
        std::fprintf(stderr, "psx_lobby: ICE RTT probe start (controlling=%d force_relay=%d)\n", g_lc.is_host, int(force));
    }
    int type = 0, flag = 0;
    static char text[2048];
    // Queued signals are handed over before the pump, so it works with the newest information from
    // the peer.
    while (psx_lobby_poll_signal(&type, &flag, text, sizeof text)) {
        RNetSignal s{};
        s.kind = uint32_t(type == 1 ? 2 : type == 3 ? 4 : type);
        s.seat = uint8_t(flag);
        copy_text(s.text, sizeof s.text, text);
        rnet_ice_rtt_push_signal(g_ice_rtt, &s);
    }
    rnet_ice_rtt_pump(g_ice_rtt);
    const int ms = rnet_ice_rtt_ms(g_ice_rtt);
    if (ms >= 0) {
        apply_seat_latency(peer->slot, ms);
        // The pump runs far more often than the figure changes, so a guest sends it only when it
        // differs from the last one sent.
        if (!g_lc.is_host && ms != g_ice_last_reported_ms) {
            char v[16];
            std::snprintf(v, sizeof v, "%d", ms);
            psx_lobby_send_signal(102, 0, v);
            g_ice_last_reported_ms = ms;
        }
    }
    char path[16];
    rnet_ice_rtt_selected_path(g_ice_rtt, path, sizeof path);
    const uint64_t now = now_ms();
    if (g_ice_rtt_last_log_ms == 0 || now - g_ice_rtt_last_log_ms >= kIceLogMs) {
        std::fprintf(stderr, "psx_lobby: ICE RTT state=%s path=%s rtt=%d\n",
                     rnet_ice_state_name(rnet_ice_rtt_state(g_ice_rtt)), path, ms);
        g_ice_rtt_last_log_ms = now ? now : 1;
    }
    // In ICE terms host, srflx and prflx are direct routes and relay goes through TURN. Any other
    // text means no outcome yet, so nothing is reported.
    const char* cls = nullptr;
    if (!std::strcmp(path, "host") || !std::strcmp(path, "srflx") || !std::strcmp(path, "prflx")) cls = "direct";
    else if (!std::strcmp(path, "relay")) cls = "relay";
    else if (!std::strcmp(path, "failed")) cls = "fail";
    // Reported only for a pair, since the message names no peer. A change goes out at once and a
    // repeat after 10 seconds: "direct" again after 4 seconds is held back, "relay" after 5 is
    // sent.
    if (cls && g_lc.member_count == 2 &&
        !(std::strcmp(g_ice_path_reported, cls) == 0 && now - g_ice_path_report_ms < kPathReportMs)) {
        char msg[80];
        std::snprintf(msg, sizeof msg, "{\"op\":\"path_report\",\"path\":\"%s\"}", cls);
        enqueue(msg);
        copy_text(g_ice_path_reported, sizeof g_ice_path_reported, cls);
        g_ice_path_report_ms = now ? now : 1;
        std::fprintf(stderr, "psx_lobby: path_report %s (telemetry)\n", cls);
    }
}

bool list_row_lacks_latency() {
    for (int i = 0; i < g_lc.list_count; ++i)
        if (g_lc.list[i].latency_ms < 0) return true;
    return false;
}

// Drops duplicates and anything beyond five, so callers must add the most promising address first.
void add_candidate(char cands[5][64], int* n, const char* ep) {
    if (*n >= 5 || !ep || !ep[0]) return;
    for (int i = 0; i < *n; ++i)
        if (std::strcmp(cands[i], ep) == 0) return;
    copy_text(cands[(*n)++], 64, ep);
}

bool private_endpoint(const char* ep, unsigned a[4]) {
    char host[128];
    long port = 0;
    return split_endpoint(ep, host, sizeof host, &port) && port >= 1 && port <= 65535 && parse_ipv4(host, a) &&
           private_ipv4(a);
}

// Sends all pings of a run at once and returns; list_rtt_collect gathers the replies on later
// pumps. A forced run measures all rows anew, any other run only those without a latency.
void lobby_list_rtt_start(bool forced) {
    list_rtt_close();
    if (g_lc.list_count == 0) return;
    if (!g_lan_beacon_listen && rnet_lan_beacon_listen_open(&g_lan_beacon_listen, 0) != 0) g_lan_beacon_listen = nullptr;
    if (g_lan_beacon_listen) rnet_lan_beacon_listen_pump(g_lan_beacon_listen);
    if (rnet_rtt_probe_open(&g_list_rtt_probe, nullptr) != 0) {
        g_list_rtt_probe = nullptr;
        return;
    }
    RNetIpv4Entry locals[16];
    unsigned nets[8][4];
    int net_count = 0;
    const int ln = rnet_ipv4_enumerate(locals, 16);
    // net_count rises only for a private address, so a rejected one is overwritten by the next.
    for (int i = 0; i < ln && i < 16 && net_count < 8; ++i)
        if (parse_ipv4(locals[i].address, nets[net_count]) && private_ipv4(nets[net_count])) ++net_count;
    for (int r = 0; r < g_lc.list_count; ++r) {
        PsxLobbyListEntry& e = g_lc.list[r];
        if (forced) e.latency_ms = -1;
        else if (e.latency_ms >= 0) continue;
        char cands[5][64];
        int n = 0;
        char heard[64];
        // An address heard from the lobby's own beacon comes first, as it has been seen on this
        // network.
        if (g_lan_beacon_listen && rnet_lan_beacon_lookup(g_lan_beacon_listen, e.lobby_id, heard, sizeof heard) &&
            !endpoint_port_is_zero(heard))
            add_candidate(cands, &n, heard);
        // The first pass takes LAN addresses that share their first three numbers with a local
        // one, the second pass the remaining private ones. Neighbours thus get their place before
        // addresses that may lie on an unrelated network.
        for (int pass = 0; pass < 2; ++pass)
            for (int k = 0; k < e.lan_endpoint_count; ++k) {
                unsigned a[4];
                if (!private_endpoint(e.lan_endpoints[k], a)) continue;
                bool same_net = false;
                for (int m = 0; m < net_count; ++m)
                    same_net = same_net || (a[0] == nets[m][0] && a[1] == nets[m][1] && a[2] == nets[m][2]);
                if (same_net == (pass == 0)) add_candidate(cands, &n, e.lan_endpoints[k]);
            }
        if (!endpoint_port_is_zero(e.host_endpoint)) add_candidate(cands, &n, e.host_endpoint);
        // One probe is aimed at the addresses in turn. An address that cannot be set or pinged
        // leaves no entry, so the run does not wait for it.
        for (int c = 0; c < n && g_list_rtt_pend_count < kListPings; ++c) {
            uint64_t ts = 0;
            if (rnet_rtt_probe_set_peer(g_list_rtt_probe, cands[c]) != 0) continue;
            if (rnet_rtt_probe_ping_ts(g_list_rtt_probe, &ts) != 0) continue;
            g_list_rtt_pend_active[g_list_rtt_pend_count] = 1;
            g_list_rtt_sent_ts[g_list_rtt_pend_count] = ts;
            g_list_rtt_lobby_idx[g_list_rtt_pend_count] = r;
            ++g_list_rtt_pend_count;
        }
    }
    if (g_list_rtt_pend_count > 0) {
        g_list_rtt_active = 1;
        g_list_rtt_deadline_ms = now_ms() + kListRunMs;
    } else {
        list_rtt_close();
    }
}

// Matches replies to rows by the echoed timestamp and ends the run when nothing is outstanding or
// the time is up. Rows without a reply stay at -1.
void list_rtt_collect() {
    if (!g_list_rtt_active) return;
    uint32_t ms = 0;
    uint64_t echoed = 0;
    const bool late = now_ms() >= g_list_rtt_deadline_ms;
    while (!late && rnet_rtt_probe_pump_ex(g_list_rtt_probe, &ms, &echoed) == 1) {
        int row = -1;
        for (int i = 0; i < g_list_rtt_pend_count; ++i)
            if (g_list_rtt_pend_active[i] && g_list_rtt_sent_ts[i] == echoed) row = g_list_rtt_lobby_idx[i];
        // No active ping carries this timestamp, for example because a faster address already
        // answered for the row.
        if (row < 0) continue;
        if (row < g_lc.list_count && g_lc.list[row].latency_ms < 0) g_lc.list[row].latency_ms = int(ms);
        // The first reply settles the row, and its other pings are retired. With replies after 3
        // ms on the LAN and 40 ms on the public address, the row keeps 3.
        for (int i = 0; i < g_list_rtt_pend_count; ++i)
            if (g_list_rtt_lobby_idx[i] == row) g_list_rtt_pend_active[i] = 0;
    }
    bool pending = false;
    for (int i = 0; i < g_list_rtt_pend_count; ++i) pending = pending || g_list_rtt_pend_active[i];
    if (!pending || late) list_rtt_close();
}

}  // namespace

// Derives the local bind and remote address from the role, endpoints, player count and relay state
// in g_lc. It must run again whenever one of these changes; both results are emptied first, so no
// old address survives.
void fill_peer_bind_from_join() {
    PsxLobbyJoinInfo& j = g_lc.join;
    j.peer_bind[0] = j.peer_endpoint[0] = '\0';
    const int n = j.player_count < 2 ? j.max_slots : j.player_count;
    if (using_server_input_relay()) {
        // Port 0 lets the system choose, since the relay is contacted from here and no one needs
        // to know the local port beforehand.
        copy_text(j.peer_bind, sizeof j.peer_bind, "0.0.0.0:0");
        if (!endpoint_port_is_zero(j.host_endpoint)) copy_text(j.peer_endpoint, sizeof j.peer_endpoint, j.host_endpoint);
        else if (!endpoint_port_is_zero(j.guest_endpoint))
            copy_text(j.peer_endpoint, sizeof j.peer_endpoint, j.guest_endpoint);
    } else if (!g_lc.is_host) {
        // In a match of two the guest uses its configured address; with three or more it takes any
        // free port.
        copy_text(j.peer_bind, sizeof j.peer_bind, n < 3 ? g_lc.local_bind : "0.0.0.0:0");
        copy_text(j.peer_endpoint, sizeof j.peer_endpoint, j.host_endpoint);
    } else {
        copy_text(j.peer_bind, sizeof j.peer_bind, g_lc.local_bind);
        // The host has a single peer only in a match of two. With n = 4, peer_endpoint stays
        // empty.
        if (n < 3 && !endpoint_port_is_zero(j.guest_endpoint))
            copy_text(j.peer_endpoint, sizeof j.peer_endpoint, j.guest_endpoint);
    }
}

// Files another member's reading under the sender's own seat. A sender without a known seat, text
// without a number and values outside 0 to 60000 ms are ignored.
void apply_latency_report(const char* from_player_id, const char* text) {
    const int seat = member_slot_for_player(from_player_id);
    if (seat < 0 || seat_index(seat) < 0) return;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || v < 0 || v > 60000) return;
    apply_seat_latency(seat, int(v));
}

// Closes all probes and beacons and forgets pending work. Signals stay accepted when a launch is
// pending, as the match still needs them.
void probes_stop_all() {
    g_lc.match_running = 0;
    ice_rtt_forget();
    if (!g_lc.launch_pending) g_lc.sig_accept = 0;
    rnet_rtt_probe_close(&g_rtt_probe);
    list_rtt_close();
    rnet_lan_beacon_close(&g_lan_beacon_pub);
    rnet_lan_beacon_close(&g_lan_beacon_listen);
    g_host_adv_state = 0;
    g_host_adv_deadline_ms = 0;
    g_list_rtt_on_next_list = 0;
    // Lets ice_probe_step ask for credentials at once the next time, without the 30 second pause.
    g_turn_failed_ms = 0;
}

void probes_on_created() {
    g_host_adv_state = 1;
    g_host_adv_deadline_ms = now_ms() + kAdvertWaitMs;
    lan_beacon_update();
}

// Frees the sockets before the match starts: the UDP probe may hold local_bind, which peer_bind
// can name as the match's own address. sig_accept is left to on_launch.
void probes_on_launch() {
    ice_rtt_forget();
    rnet_rtt_probe_close(&g_rtt_probe);
    rnet_lan_beacon_close(&g_lan_beacon_pub);
    g_host_adv_state = 0;
    g_host_adv_deadline_ms = 0;
}

// Expects match_running to be cleared already. The published beacon is closed by the next
// probes_pump, once in_lobby is 0.
void probes_on_lobby_end() {
    lobby_ice_rtt_close();
    rnet_rtt_probe_close(&g_rtt_probe);
    g_host_adv_state = 0;
    g_host_adv_deadline_ms = 0;
}

void probes_restart_waiting_room() {
    lobby_ice_rtt_close();
    rnet_rtt_probe_close(&g_rtt_probe);
}

void probes_request_list_refresh() { g_list_rtt_on_next_list = 1; }

bool probes_take_list_refresh() {
    const bool r = g_list_rtt_on_next_list != 0;
    g_list_rtt_on_next_list = 0;
    return r;
}

// A requested refresh restarts the measurement outright. Otherwise a run starts only for rows
// without a latency, and a run in progress is left alone unless the list was cut.
void probes_on_list(bool refresh_taken, bool, bool cut) {
    if (refresh_taken) {
        lobby_list_rtt_start(true);
        return;
    }
    if (!list_row_lacks_latency()) return;
    if (!g_list_rtt_active || cut) lobby_list_rtt_start(false);
}

// Publishes the lobby on the local network, but only with a concrete private address. A wildcard,
// loopback or public bind closes the beacon, as others on the LAN could not use it.
void lan_beacon_update() {
    if (!g_lc.is_host || !g_lc.in_lobby || !g_lc.join.lobby_id[0] || g_lc.launch_pending) return;
    if (!g_lc.local_bind[0]) {
        rnet_lan_beacon_close(&g_lan_beacon_pub);
        return;
    }
    char host[128];
    long port = 0;
    if (!split_endpoint(g_lc.local_bind, host, sizeof host, &port) || !host[0] || std::strcmp(host, "0.0.0.0") == 0 ||
        !private_ipv4_text(host) || port < 1 || port > 65535) {
        rnet_lan_beacon_close(&g_lan_beacon_pub);
        return;
    }
    char ep[160];
    std::snprintf(ep, sizeof ep, "%s:%ld", host, port);
    // An open publisher is reused and merely given the new data. After a failure the pointer is
    // null, so probes_pump tries again.
    if (!g_lan_beacon_pub && rnet_lan_beacon_publish_open(&g_lan_beacon_pub, 0) != 0) {
        g_lan_beacon_pub = nullptr;
        return;
    }
    if (rnet_lan_beacon_publish_set(g_lan_beacon_pub, g_lc.join.lobby_id, ep, g_lc.game_name) == 0)
        std::fprintf(stderr, "psx_lobby: LAN beacon publish %s \xE2\x86\x92 %s\n", g_lc.join.lobby_id, ep);
    else
        rnet_lan_beacon_close(&g_lan_beacon_pub);
}

// Drives all periodic work and must be called regularly, because the steps poll and keep their own
// deadlines. The advertisement goes first, so the member probe that follows sees the updated
// endpoint.
void probes_pump() {
    host_advert_step();
    if (g_lc.is_host && g_lc.in_lobby && !g_lc.launch_pending) {
        if (!g_lan_beacon_pub) lan_beacon_update();
        if (g_lan_beacon_pub) rnet_lan_beacon_publish_tick(g_lan_beacon_pub);
    } else {
        rnet_lan_beacon_close(&g_lan_beacon_pub);
    }
    if (!g_lc.is_host) {
        if (!g_lan_beacon_listen && rnet_lan_beacon_listen_open(&g_lan_beacon_listen, 0) != 0) g_lan_beacon_listen = nullptr;
        // A newly heard beacon may offer an address for a lobby that had no reply, so it can start
        // another run, though not while one is active.
        if (g_lan_beacon_listen && rnet_lan_beacon_listen_pump(g_lan_beacon_listen) > 0 && g_lc.list_count > 0 &&
            !g_list_rtt_active && list_row_lacks_latency())
            lobby_list_rtt_start(false);
    }
    member_probe_step();
    ice_probe_step();
    list_rtt_collect();
}

}  // namespace kv::lobby

using namespace kv::lobby;

extern "C" {

// Also returns 1 for null, empty text, a missing colon and a port that is not a number, so callers
// can use it as a test for an unusable endpoint.
int endpoint_port_is_zero(const char* text) {
    if (!text || !text[0]) return 1;
    const char* colon = std::strrchr(text, ':');
    if (!colon || !colon[1]) return 1;
    return std::atoi(colon + 1) == 0 ? 1 : 0;
}

int endpoint_is_public_ipv4(const char* text) {
    char host[128];
    long port = 0;
    if (!text || !split_endpoint(text, host, sizeof host, &port) || port < 1 || port > 65535) return 0;
    unsigned a[4];
    if (!parse_ipv4(host, a)) return 0;
    // Leaves out 0, loopback, and 224 upwards, which is multicast and reserved space; the next
    // line excludes the private and link-local ranges.
    if (a[0] < 1 || a[0] > 223 || a[0] == 127) return 0;
    if (private_ipv4(a) || (a[0] == 169 && a[1] == 254)) return 0;
    return 1;
}

// Returns 0 when the endpoint is left alone, 1 when it was rewritten and -1 when the new text was
// cut to fit. The buffer must hold 64 bytes.
int rewrite_relay_endpoint_to_lobby_host(char* endpoint) {
    char host[128];
    long port = 0;
    if (!endpoint || !split_endpoint(endpoint, host, sizeof host, &port) || port < 1 || port > 65535) return 0;
    if (private_ipv4_text(host)) return 0;
    const char* repl = nullptr;
    const char* w = g_lc.peer_addr;
    // A server reached over a private or loopback address is local, so its relay is sought at that
    // same address. Failing that, a loopback relay host is replaced by the configured lobby host,
    // because it would point back at this machine. The port is kept.
    if (w[0] && (private_ipv4_text(w) || loopback_text(w, false))) repl = w;
    else if (loopback_text(host, false) && g_lc.host[0] && !loopback_text(g_lc.host, false)) repl = g_lc.host;
    if (!repl || std::strcmp(repl, host) == 0) return 0;
    char out[256];
    const int n = std::snprintf(out, sizeof out, "%s:%ld", repl, port);
    copy_text(endpoint, 64, out);
    return n <= 63 ? 1 : -1;
}

// True through the caps flag, or when host and guest endpoints are the same usable address, which
// is how on_launch stores a relay. If that address is this client's own local_bind, the match does
// not count as relayed.
int using_server_input_relay(void) {
    if (g_lc.caps.v && g_lc.caps.force_input_relay) return 1;
    const PsxLobbyJoinInfo& j = g_lc.join;
    if (!endpoint_port_is_zero(j.host_endpoint) && !endpoint_port_is_zero(j.guest_endpoint) &&
        std::strcmp(j.host_endpoint, j.guest_endpoint) == 0 &&
        (!g_lc.local_bind[0] || std::strcmp(g_lc.local_bind, j.host_endpoint) != 0))
        return 1;
    return 0;
}

}  // extern "C"
