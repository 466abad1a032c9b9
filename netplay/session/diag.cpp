// Netplay diagnostics: "saves/netplay/net_diag.jsonl" (one summary of the match, then status
// records a few times a second) and the switch of the starvation lines. Nothing here changes
// what the match does, and a file that cannot be opened is tried again on the next call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

#include "config/switches.h"
#include "netplay/rnet/rnet_transport.h"
#include "netplay/session/netplay.h"
#include "netplay/session/np_state.h"

namespace {

std::FILE* g_diag_file = nullptr;
uint32_t g_diag_file_session = 0;
bool g_diag_summary_written = false;
uint64_t g_diag_last_write_ms = 0;
bool g_diag_mkdir_done = false;
int s_diag_on = -1;
uint32_t s_interval_ms = 0;

const char* kIceStates[] = {"idle", "gathering", "connecting", "connected", "completed", "failed"};

const char* ice_state_name(uint32_t s) { return s < 6 ? kIceStates[s] : "idle"; }

const char* diag_path(const RNetSessionStats& st) {
    if (!g_np.ice) return "lan";
    if (st.ice_state == 5) return "failed";
    if (st.path[0]) return st.path;
    return st.ice_state == 3 || st.ice_state == 4 ? "unknown" : "pending";
}

bool path_known(const char* p) {
    const std::string_view v = p ? p : "";
    return !v.empty() && v != "pending" && v != "unknown";
}

}  // namespace

void np_diag_close() {
    if (g_diag_file) std::fclose(g_diag_file);
    g_diag_file = nullptr;
    g_diag_summary_written = false;
    g_diag_last_write_ms = 0;
}

extern "C" {

void np_diag_escape(const char* in, char* out, size_t limit) {
    size_t n = 0;
    for (const char* p = in ? in : ""; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) continue;
        const bool esc = c == '"' || c == '\\';
        if (n + (esc ? 2 : 1) > limit) break;
        if (esc) out[n++] = '\\';
        out[n++] = char(c);
    }
    out[n] = '\0';
}

const char* np_diag_ice_nat(const char* path) {
    const std::string_view p = path ? path : "";
    if (!g_np.ice) return "lan";
    if (p.empty() || p == "pending") return "pending";
    if (p == "failed") return "failed";
    if (p == "relay") return "turn";
    if (p == "srflx" || p == "prflx") return "stun";
    if (p == "host") return "host";
    return "unknown";
}

int np_delay_sync_diag_enabled(void) {
    const char* v = kv::switch_text(kv::Switch::NetDelaySyncDiag);
    if (v && v[0]) return v[0] != '0';
    return kv::switch_on(kv::Switch::NetStarvationDiag) ? 1 : 0;
}

void psx_netplay_diag_tick(void) {
    if (s_diag_on < 0) {
        s_diag_on = kv::switch_on(kv::Switch::NetDiag) ? 1 : 0;
        const char* v = kv::switch_text(kv::Switch::NetDiagHz);
        long hz = v && v[0] ? std::strtol(v, nullptr, 10) : 2;
        if (hz <= 0) hz = 1;
        if (hz > 30) hz = 30;
        s_interval_ms = uint32_t(1000 / hz);
    }
    if (!s_diag_on || !g_np.enabled || !g_np.session) return;
    RNetSessionStats st{};
    rnet_session_get_stats(g_np.session, &st);
    const char* path = diag_path(st);
    if (!g_diag_summary_written && g_np.ice && st.ice_state != 5 && st.ice_state != 3 && st.ice_state != 4 &&
        !path_known(st.path))
        return;
    const uint64_t now = rnet_os_monotonic_ms();
    if (g_diag_last_write_ms && now - g_diag_last_write_ms < s_interval_ms && g_diag_summary_written) return;
    g_diag_last_write_ms = now ? now : 1;
    if (!g_diag_mkdir_done) {
        g_diag_mkdir_done = true;
        mkdir("saves", 0755);
        mkdir("saves/netplay", 0755);
    }
    if (g_diag_file && g_diag_file_session != g_np.session_generation) np_diag_close();
    if (!g_diag_file) {
        g_diag_file = std::fopen("saves/netplay/net_diag.jsonl", "w");
        if (!g_diag_file) return;
        std::setvbuf(g_diag_file, nullptr, _IOLBF, 4096);
        g_diag_file_session = g_np.session_generation;
        g_diag_summary_written = false;
        std::fprintf(stderr, "psx_netplay: diag writing %s (PSX_NET_DIAG_HZ interval %ums)\n",
                     "saves/netplay/net_diag.jsonl", s_interval_ms);
    }
    const char* transport = g_np.ice ? "ice" : "lan";
    const char* nat = np_diag_ice_nat(path);
    char local[128], remote[128];
    np_diag_escape(st.local_addr, local, 118);
    np_diag_escape(st.remote_addr, remote, 118);
    const uint32_t t_ms = uint32_t(now);
    if (!g_diag_summary_written) {
        char server[300], lobby[90], bind[90], peer[90], stun[150], turn[150];
        np_diag_escape(g_np.lobby_server, server, 278);
        np_diag_escape(g_np.lobby_id, lobby, 78);
        np_diag_escape(g_np.bind, bind, 78);
        np_diag_escape(g_np.peer, peer, 78);
        np_diag_escape(g_np.stun_host, stun, 138);
        np_diag_escape(g_np.turn_host, turn, 138);
        std::fprintf(g_diag_file,
                     "{\"type\":\"summary\",\"t_ms\":%u,\"match\":\"%s\",\"lobby_server\":\"%s\",\"lobby_id\":\"%s\","
                     "\"is_host\":%d,\"slot\":%d,\"session_id\":%u,\"input_delay\":%d,\"force_input_relay\":%d,"
                     "\"transport\":\"%s\",\"bind\":\"%s\",\"peer\":\"%s\",\"turn_configured\":%d,\"stun_host\":\"%s\","
                     "\"stun_port\":%u,\"turn_host\":\"%s\",\"turn_port\":%u,\"ice_state\":\"%s\",\"ice_path\":\"%s\","
                     "\"ice_nat\":\"%s\",\"ice_local\":\"%s\",\"ice_remote\":\"%s\"}\n",
                     t_ms, g_np.match_kind[0] ? g_np.match_kind : "unknown", server, lobby, g_np.is_host,
                     g_np.local_slot, g_np.session_id, g_np.delay, g_np.force_input_relay, transport, bind, peer,
                     g_np.turn_configured, stun, unsigned(g_np.stun_port), turn, unsigned(g_np.turn_port),
                     ice_state_name(st.ice_state), path, nat, local, remote);
        g_diag_summary_written = true;
    }
    const char* stall = rnet_admit_stall_name(st.stall_reason);
    std::fprintf(g_diag_file,
                 "{\"t_ms\":%u,\"slot\":%d,\"transport\":\"%s\",\"ice_state\":\"%s\",\"ice_path\":\"%s\",\"ice_nat\":"
                 "\"%s\",\"turn\":%d,\"ice_local\":\"%s\",\"ice_remote\":\"%s\",\"running\":%d,\"sim_tick\":%u,"
                 "\"frames_finished\":%u,\"delay\":%u,\"stall\":\"%s\",\"stall_ms\":%u,\"stall_max_ms\":%u,"
                 "\"stall_streaks\":%u,\"consec_stalls\":%u,\"admit_ok\":%u,\"remote_lead\":%d,\"remote_wire\":%u,"
                 "\"peer_rx_age_ms\":%llu,\"peer_gone\":%d,\"desync\":%d,\"desync_tick\":%u,\"state_busy\":%d,"
                 "\"state_op\":%u,\"pkts_rx\":%u,\"input_sends\":%u}\n",
                 t_ms, g_np.local_slot, transport, ice_state_name(st.ice_state), path, nat,
                 std::string_view(path) == "relay" ? 1 : 0, local, remote, st.running ? 1 : 0, st.sim_tick,
                 g_np.frames_finished, unsigned(st.delay), stall && stall[0] ? stall : "unknown", st.stall_ms,
                 st.stall_max_ms, st.stall_episodes, st.stall_count, st.admits, st.remote_lead, st.remote_tip,
                 (unsigned long long)st.since_peer_ms, st.peer_bye ? 1 : 0, st.desync ? 1 : 0, st.desync_tick,
                 st.xfer_busy ? 1 : 0, unsigned(st.xfer_op), st.rx_datagrams, st.tx_input_datagrams);
}

}  // extern "C"
