// The one netplay session of the process: start (seats, role, transport, sandboxes), the
// orderly and the soft end, and the queries the rest of the program asks.
#include "netplay/session/netplay.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/switches.h"
#include "netplay/ice/rnet_ice.h"
#include "netplay/ice/rnet_session_ice.h"
#include "netplay/ice/rnet_stun.h"
#include "netplay/lobby/psx_lobby.h"
#include "netplay/rnet/rnet_transport.h"
#include "netplay/session/np_state.h"
#include "netplay/session/rollback_side.h"
#include "netplay/rollback/rb_engine.h"
#include "runtime/core/exceptions.h"
#include "runtime/sio/memcard.h"
#include "savestate/slots.h"

// Turns a settings record into one running peer session and keeps the program's cards, save states
// and pads in step with it. Start checks the settings, brings the transport up, and then clears
// and refills g_np, the state that the queries and later steps read. Card and save redirection is
// a separate call made after a successful start, and shutdown undoes it from paths kept in g_np,
// so the restore has to run before g_np is cleared. While a session runs, the identity step and
// the lobby signal drain are meant to be called repeatedly, since one call handles just what has
// arrived so far.
NpState g_np;
PsxNetplayHostHooks g_np_host;
// Kept outside g_np because start fills it before reset_driver_state clears g_np. Shutdown leaves
// it alone, so the seat-to-port queries go on answering with the last match's map.
NpPortMap g_np_ports;

namespace {

constexpr uint32_t kMagic = 0x524E4554u;

char s_arch[16] = "off";
// These diagnostics values also live outside g_np: they are written once the transport is up and
// survive shutdown, so a snapshot taken after the match still describes it.
int s_diag_seats = 0, s_diag_players = 0;
bool s_configured = false;
std::string s_identity;

// ICE signals of the session go to the lobby, which relays them to the peer. The flag tells
// them from the lobby's own latency probe, whose late signals may still be on their way.
constexpr int kMatchSignalFlag = 1;
void host_on_signal(const RNetSignal* signal, void*) {
    if (signal) psx_lobby_send_signal(int(signal->kind), kMatchSignalFlag, signal->text);
}

// An empty switch counts as unset, so it cannot blank out a value that came from the lobby or the
// defaults.
const char* first_set(kv::Switch sw) {
    const char* v = kv::switch_text(sw);
    return v && v[0] ? v : nullptr;
}

// The agent's configuration: the lobby's TURN credentials (asked for and awaited briefly), the
// switches over them, and relay-only when asked; -4 when it cannot run.
int start_ice(RNetSession* s, const PsxNetplayConfig* cfg, bool gather_now) {
    // The ICE configuration holds pointers into these buffers rather than copies. They are static
    // so that the text stays valid after this function returns; the next ICE start overwrites
    // them.
    static char stun_host[128], turn_host[128], turn_user[192], turn_pass[128], bind_addr[64];
    RNetIceConfig ic{};
    std::snprintf(stun_host, sizeof stun_host, "%s", RNET_STUN_DEFAULT_HOST);
    ic.stun_port = RNET_STUN_DEFAULT_PORT;
    ic.gather_immediately = gather_now ? 1 : 0;
    RNetIpv4Entry addrs[8];
    bind_addr[0] = '\0';
    // A match bound to one address keeps ICE on it; otherwise the first local address.
    const char* colon = std::strrchr(cfg->bind, ':');
    const std::string bind_host = colon ? std::string(cfg->bind, size_t(colon - cfg->bind)) : std::string(cfg->bind);
    if (!bind_host.empty() && bind_host != "0.0.0.0")
        std::snprintf(bind_addr, sizeof bind_addr, "%s", bind_host.c_str());
    else if (rnet_ipv4_enumerate(addrs, 8) > 0)
        std::snprintf(bind_addr, sizeof bind_addr, "%s", addrs[0].address);
    // Credentials already received are reused, and without a lobby connection the request is
    // skipped, which leaves the switches as the source of a TURN server.
    if (psx_lobby_connected() && !psx_lobby_turn_credentials()->ok) {
        psx_lobby_request_turn_credentials();
        // Up to 200 rounds of 10 ms, so the caller is blocked for about two seconds at worst. The
        // lobby is pumped in each round because the answer is awaited on this same thread. Without
        // an answer the code carries on and decides below whether it can run.
        for (int i = 0; i < 200 && !psx_lobby_turn_credentials()->ok; ++i) {
            psx_lobby_pump();
            rnet_os_sleep_micros(10000);
        }
    }
    bool turn = false;
    turn_host[0] = turn_user[0] = turn_pass[0] = '\0';
    const PsxLobbyTurnCredentials* t = psx_lobby_turn_credentials();
    if (t->ok) {
        // An empty STUN host from the lobby keeps the default host and port. A port of 0 or less
        // becomes 3478, the standard STUN and TURN port.
        if (t->stun_host[0]) {
            std::snprintf(stun_host, sizeof stun_host, "%s", t->stun_host);
            ic.stun_port = uint16_t(t->stun_port > 0 ? t->stun_port : 3478);
        }
        std::snprintf(turn_host, sizeof turn_host, "%s", t->turn_host);
        std::snprintf(turn_user, sizeof turn_user, "%s", t->username);
        std::snprintf(turn_pass, sizeof turn_pass, "%s", t->password);
        ic.turn_port = uint16_t(t->turn_port > 0 ? t->turn_port : 3478);
        turn = true;
    }
    // The switches are read after the lobby's values so that they win. Overriding the host alone
    // keeps the port chosen so far.
    if (const char* h = first_set(kv::Switch::NetStunHost)) {
        std::snprintf(stun_host, sizeof stun_host, "%s", h);
        if (!ic.stun_port) ic.stun_port = 3478;
    }
    if (const char* p = first_set(kv::Switch::NetStunPort)) ic.stun_port = uint16_t(std::atoi(p));
    const char *th = first_set(kv::Switch::NetTurnHost), *tu = first_set(kv::Switch::NetTurnUser),
               *tp = first_set(kv::Switch::NetTurnPass);
    // Host, user and password replace the lobby's values as a set. If one of the three is missing,
    // the others are ignored, so credentials from two sources are not mixed.
    if (th && tu && tp) {
        std::snprintf(turn_host, sizeof turn_host, "%s", th);
        std::snprintf(turn_user, sizeof turn_user, "%s", tu);
        std::snprintf(turn_pass, sizeof turn_pass, "%s", tp);
        const char* port = first_set(kv::Switch::NetTurnPort);
        ic.turn_port = uint16_t(port ? std::atoi(port) : 3478);
        turn = true;
    }
    ic.stun_host = stun_host;
    ic.bind_address = bind_addr;
    if (turn) {
        ic.turn_host = turn_host;
        ic.turn_user = turn_user;
        ic.turn_pass = turn_pass;
        std::fprintf(stderr, "psx_netplay: ICE stun=%s:%u turn=%s:%u user=%s bind=%s\n", stun_host, ic.stun_port,
                     turn_host, ic.turn_port, turn_user, bind_addr[0] ? bind_addr : "(any)");
    } else {
        std::fprintf(stderr, "psx_netplay: ICE STUN-only (no TURN) stun=%s:%u bind=%s — online matches need a TURN "
                             "server (the lobby's credentials or PSX_NET_TURN_*); set PSX_NET_ALLOW_STUN_ONLY=1 to override\n",
                     stun_host, ic.stun_port, bind_addr[0] ? bind_addr : "(any)");
        // Without a TURN server the start is refused, unless the switch accepts that peers which
        // cannot reach each other directly will fail to connect.
        if (!kv::switch_on(kv::Switch::NetAllowStunOnly)) return -4;
    }
    // A non-empty switch decides over the settings in both directions: "0" turns relay-only off
    // even when the match asks for it, "1" turns it on, and an unset or empty switch leaves the
    // choice to cfg->force_turn.
    const char* ft = kv::switch_text(kv::Switch::NetForceTurn);
    const bool force = ft && ft[0] ? ft[0] != '0' : cfg->force_turn != 0;
    if (force) {
        // Relay-only candidates come from a TURN server, so without one there would be nothing to
        // connect with, even when STUN-only was allowed above.
        if (!turn) {
            std::fprintf(stderr, "psx_netplay: FORCE_TURN requires TURN credentials (lobby get_turn_credentials or PSX_NET_TURN_*)\n");
            return -4;
        }
        ic.force_relay = 1;
        std::fprintf(stderr, "psx_netplay: FORCE_TURN — ICE will use relay-only candidates (host match_caps / all peers)\n");
    }
    if (rnet_session_start_ice(s, &ic) != 0) {
        std::fprintf(stderr, "psx_netplay: start_ice failed; refusing unsafe LAN fallback for an online lobby\n");
        return -4;
    }
    return 0;
}

// Clears the whole of g_np except the CPU pointer, which is bound by a separate call, and the
// generation counter, which has to go on counting across sessions. The session pointer and the
// saved card paths are lost here, so callers destroy the session and restore the cards first.
void reset_driver_state() {
    CPUState* cpu = g_np.cpu;
    const uint32_t generation = g_np.session_generation;
    std::memset(&g_np, 0, sizeof g_np);
    g_np.cpu = cpu;
    g_np.session_generation = generation;
}

// Save-state root with trailing separators stripped; "" when there is none.
std::string save_root() {
    // The root directory is preferred, and the current save-state directory stands in when the
    // root is null or empty.
    const char* r = savestate_root_dir();
    if (!r || !r[0]) r = savestate_dir();
    std::string root = r ? r : "";
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    return root;
}

// Built from the save root in force at the time of the call: "/data/saves/" gives
// "/data/saves/netplay". Call it before the save states are pointed elsewhere, or the result
// follows the new root.
std::string sandbox_dir() {
    const std::string root = save_root();
    return root.empty() ? std::string("saves/netplay") : root + "/netplay";
}

// An empty result means that the slot has no card file, which the sandbox code uses to tell an
// unbound slot from a bound one.
std::string card_path(uint32_t slot) {
    const char* p = nullptr;
    memcard_debug_info(slot, &p, nullptr, nullptr, nullptr);
    return p ? p : "";
}

// Moves the host's second card slot (index 1) to a file of its own for the guest's card. The flag
// makes a repeated call do nothing; otherwise the sandbox path would be saved as if it were the
// host's own card and shutdown would restore the wrong file.
void np_enter_host_card_sandbox() {
    if (g_np.host_card_sandbox) return;
    const std::string old = card_path(1);
    std::snprintf(g_np.saved_card_path[1], sizeof g_np.saved_card_path[1], "%s", old.c_str());
    g_np.host_card2_had_path = old.empty() ? 0 : 1;
    // Flushed while the old path is still bound, so that pending data goes to the host's own card
    // and not to the guest's file.
    memcard_flush(1);
    const std::string dir = sandbox_dir();
    memcard_ensure_dir(dir.c_str());
    const std::string path = dir + "/guest_card2.mcd";
    memcard_rebind_path(1, path.c_str());
    g_np.host_card_sandbox = 1;
    std::fprintf(stderr, "kelvaroth: netplay host slot-2 -> guest card (%s)\n", path.c_str());
}

}  // namespace

// The first reason wins, so a later follow-up failure does not hide the cause. The pointer is kept
// without copying the text, so pass a string literal or something that lives as long.
void np_fail_start(const char* reason) {
    if (!g_np.start_failure) g_np.start_failure = reason;
}

extern "C" {

// Copies the table, so the caller's struct need not outlive the call. Null clears every hook.
void psx_netplay_set_host_hooks(const PsxNetplayHostHooks* hooks) { g_np_host = hooks ? *hooks : PsxNetplayHostHooks{}; }

// Set this before psx_netplay_start, which looks at whether the text is empty to decide if the
// peers have to compare. Null counts as empty.
void psx_netplay_set_identity(const char* text) { s_identity = text ? text : ""; }

// An explicit map wins. Otherwise a spectating host shifts the seats down by one: seat 0 gets -1
// (no port), seat 1 gets port 0 and seat 2 gets port 1. Without a spectating host, seat and port
// are the same number.
int np_port_of_seat(int seat) {
    if (seat < 0 || seat > 2) return -1;
    if (g_np_ports.valid) return g_np_ports.port_of_slot[seat];
    return g_np_ports.host_spectates ? seat - 1 : seat;
}

// Returns the highest pad port in use plus one, not the number of seats: three seats mapped to -1,
// 0 and 1 give 2, and a lone seat on port 1 also gives 2. Ports outside 0 and 1 are ignored.
int np_pad_count(int seats) {
    int top = -1;
    for (int s = 0; s < std::min(seats, 3); ++s) {
        const int p = np_port_of_seat(s);
        if (p >= 0 && p <= 1) top = std::max(top, p);
    }
    return top + 1;
}

// Returns 0 on success, -1 for disabled settings or a bad relay slot, -2 when the session cannot
// be created, -3 when the LAN transport fails, -4 when ICE or the input relay cannot be used and
// -5 when rollback cannot start. A null or disabled record leaves a running session untouched;
// otherwise the old session ends first, even if the new start then fails. No failure leaves a
// half-started session behind.
int psx_netplay_start(const PsxNetplayConfig* cfg) {
    if (!cfg || !cfg->enabled) return -1;
    if (g_np.session) psx_netplay_shutdown();

    // Seats, role and map by the settings' rules.
    int seats = std::max(cfg->slots, 2);
    // The third seat exists only with a spectating host, where seat 0 has no pad. With slots at 4
    // this gives 3 seats for a spectating host and 2 otherwise; with slots at 1 it gives 2.
    seats = cfg->host_spectates ? std::min(seats, 3) : 2;
    g_np_ports.host_spectates = cfg->host_spectates ? 1 : 0;
    g_np_ports.valid = cfg->port_map_valid ? 1 : 0;
    for (int i = 0; i < 3; ++i) g_np_ports.port_of_slot[i] = g_np_ports.valid ? cfg->port_of_slot[i] : -1;
    if (g_np_ports.valid) {
        std::fprintf(stderr, "kelvaroth: netplay slot->port map:");
        for (int i = 0; i < std::min(seats, 3); ++i) std::fprintf(stderr, " %d->%d", i, g_np_ports.port_of_slot[i]);
        std::fprintf(stderr, "\n");
    }
    RNetSessionConfig sc{};
    sc.seats = uint8_t(seats);
    int local = std::clamp(cfg->slot, 0, seats - 1);
    if (cfg->spectator) {
        // The relay slot must lie past the player seats and fit in the 8-bit field: with 3 seats,
        // 3 to 255 is accepted.
        if (cfg->relay_slot < 1 || cfg->relay_slot > 255 || cfg->relay_slot < seats) {
            std::fprintf(stderr, "kelvaroth: spectator without a usable relay slot (%d, seats=%d) — refusing to start\n",
                         cfg->relay_slot, seats);
            return -1;
        }
        // One past the last seat, so a spectator matches no player: it is not taken for the host
        // and adds no bit to the occupied mask below.
        local = seats;
        sc.relay_slot = uint8_t(cfg->relay_slot);
    }
    sc.local_slot = uint8_t(local);
    int delay = std::clamp(cfg->delay, 0, 20);
    // Rollback raises a delay of 1 to 4 to 5. A delay of 0 passes unchanged, as does a lockstep
    // delay within 0 to 20.
    if (cfg->mode == 1 && delay >= 1 && delay <= 4) {
        std::printf("kelvaroth: rb session delay floor %u → 5 (rollback min)\n", unsigned(delay));
        delay = 5;
    }
    sc.delay = uint8_t(delay);
    // The session gets a fixed value here; the configured prediction goes to g_np.prediction
    // further down.
    sc.prediction = 3;
    sc.session_id = cfg->session ? cfg->session : 1;
    sc.magic = kMagic;
    uint32_t mask = cfg->occupied_mask;
    if (mask) {
        // Adds the local player's own seat and drops bits beyond the seats. With 3 seats, local
        // seat 1 and mask 0x9: 0x9 | 0x2 = 0xB, and 0xB & 0x7 = 0x3, so seat 2 is reported as
        // sparse. A mask of 0 skips this and is passed on as it is.
        mask = (mask | (local < seats ? 1u << local : 0u)) & ((1u << seats) - 1u);
        if (mask != (1u << seats) - 1u)
            std::fprintf(stderr, "psx_netplay: occupied_mask=0x%x (sparse seats get local neutral inputs)\n", mask);
    }
    sc.occupied_mask = mask;

    // Transport: plain UDP (direct, LAN, or to an input relay), or ICE with its signals carried
    // by the online lobby the match was started from.
    const bool ice = cfg->transport == 1 && !cfg->force_input_relay;
    // Checked before the session is created, so a refusal has nothing to undo. A forced input
    // relay takes the plain UDP path even when the settings name ICE.
    if (ice && !(psx_lobby_connected() && psx_lobby_in_lobby())) {
        std::fprintf(stderr,
                     "psx_netplay: ICE matches need a lobby to carry their signals, and this run is in none; "
                     "start the match from an online lobby, or use the direct or lan transport (PSX_NET_TRANSPORT=lan)\n");
        return -4;
    }
    if (cfg->force_input_relay) {
        if (!cfg->peer[0]) {
            std::fprintf(stderr,
                         "psx_netplay: ZelB online / force_input_relay needs a peer or SFU endpoint (empty peer)\n");
            return -4;
        }
        std::fprintf(stderr, "psx_netplay: server input relay — LAN transport to %s\n", cfg->peer);
    }
    RNetSessionCallbacks cb{};
    cb.sample_local = host_sample_local;
    cb.publish = host_publish;
    cb.user = &g_np;
    if (ice) cb.on_signal = host_on_signal;
    RNetSession* s = rnet_session_create(&sc, &cb);
    if (!s) return -2;
    if (ice) {
        // Seat 0 starts gathering its candidates at once; the other seats and spectators do not
        // ask for that.
        const int rc = start_ice(s, cfg, local == 0 && !cfg->spectator);
        if (rc != 0) {
            rnet_session_destroy(s);
            return rc;
        }
    } else if (rnet_session_start_lan(s, cfg->bind, cfg->peer) != 0) {
        rnet_session_destroy(s);
        return -3;
    }

    // Diagnostics identity.
    std::snprintf(s_arch, sizeof s_arch, "%s",
                  cfg->force_input_relay ? "server_relay" : seats == 3 ? "host_relay" : "p2p");
    s_diag_seats = seats;
    s_diag_players = cfg->player_count > 0 ? cfg->player_count : seats;
    s_configured = true;

    // Everything stored in g_np for this match must come after this call, which would wipe it.
    // Until here the new session is held just in the local pointer.
    reset_driver_state();
    g_np.session = s;
    if (g_np_host.force_sw_gpu) g_np_host.force_sw_gpu();
    g_np.enabled = 1;
    np_lockstep_reset();
    np_barriers_reset();
    g_np.rollback = cfg->mode == 1 ? 1 : 0;
    g_np.ice = ice ? 1 : 0;
    g_np.seats = seats;
    g_np.local_slot = local;
    g_np.spectator = cfg->spectator ? 1 : 0;
    g_np.host_spectates = g_np_ports.host_spectates;
    if (g_np.host_spectates)
        std::fprintf(stderr,
                     "kelvaroth: HOST SPECTATES - slot 0 runs the match with a muted pad; %d pad port(s) at session "
                     "slot - 1\n",
                     np_pad_count(seats));
    if (g_np.spectator)
        std::fprintf(stderr,
                     "kelvaroth: SPECTATING - simulating %d seat(s) from the wire, relay slot %u, contributing no "
                     "input\n",
                     seats, unsigned(sc.relay_slot));
    g_np.input_player = cfg->input_player == 0 || cfg->input_player == 1 ? cfg->input_player : 0;
    g_np.delay = delay;
    g_np.prediction = std::clamp(cfg->prediction, 2, 16);
    savestate_get_integrity(&g_np.saved_integrity[0], &g_np.saved_integrity[1]);
    g_np.guest_memcard = cfg->guest_memcard ? 1 : 0;
    // Without a guest card there is nothing to exchange, so the card step counts as done from the
    // start.
    g_np.guest_card_settled = !g_np.guest_memcard;
    g_np.force_input_relay = cfg->force_input_relay ? 1 : 0;
    g_np.session_id = sc.session_id;
    g_np.is_host = local == 0 ? 1 : 0;
    g_np.frames_finished = 0;
    // Counts up after the reset, which preserves it, so two matches in one process can be told
    // apart by this number.
    ++g_np.session_generation;
    np_diag_close();
    std::snprintf(g_np.bind, sizeof g_np.bind, "%s", cfg->bind);
    std::snprintf(g_np.peer, sizeof g_np.peer, "%s", cfg->peer);
    std::snprintf(g_np.match_kind, sizeof g_np.match_kind, "direct_ip");
    // Without an identity there is nothing to compare.
    g_np.identity_agreed = s_identity.empty() ? 1 : 0;
    sio_netplay_canonicalize_session_pads();
    // Runs once g_np is filled. The session already belongs to g_np by now, so a failure goes
    // through the full shutdown instead of a bare destroy.
    if (g_np.rollback && !np_rb_bind_and_start()) {
        std::fprintf(stderr, "psx_netplay: rollback could not start (no memory for its snapshots) — no match\n");
        psx_netplay_shutdown();
        return -5;
    }
    std::fprintf(stderr,
                 "psx_netplay: started transport=%s slot=%d input_player=%d session=%u delay=%u force_input_relay=%d "
                 "force_turn=%d bind=%s peer=%s\n",
                 ice ? "ice" : "lan", local, g_np.input_player, sc.session_id, unsigned(delay), g_np.force_input_relay,
                 cfg->force_turn ? 1 : 0, cfg->bind, ice ? "(ice)" : cfg->peer);
    // The experiment switches say at the start that they are on, not when their path first runs.
    psx_start_bisect_no_gc_update_in_admit();
    psx_start_bisect_no_catchup();
    if (g_np.rollback) {
        psx_start_bisect_no_tiphold_capture();
        psx_start_bisect_no_replay_produce();
    }
    return 0;
}

// Call after a successful start; without a session it does nothing. A non-host, spectators
// included, moves both cards and the save states into the sandbox, while the host moves just its
// second slot, and that only when a guest card is in use. The flags keep a second call from saving
// sandbox paths as the originals.
void psx_netplay_bind_guest_saves(void) {
    if (!g_np.enabled || !g_np.session) return;
    savestate_get_integrity(&g_np.saved_integrity[0], &g_np.saved_integrity[1]);
    if (!g_np.is_host && !g_np.guest_saves_bound) {
        const char* root = savestate_root_dir();
        if (!root || !root[0]) root = savestate_dir();
        // The originals are recorded before anything is redirected, because shutdown restores from
        // these copies.
        std::snprintf(g_np.saved_save_root, sizeof g_np.saved_save_root, "%s", root ? root : "");
        for (uint32_t n = 0; n < 2; ++n)
            std::snprintf(g_np.saved_card_path[n], sizeof g_np.saved_card_path[n], "%s", card_path(n).c_str());
        const std::string dir = sandbox_dir();
        memcard_ensure_dir(dir.c_str());
        savestate_configure(dir.c_str(), g_np.saved_integrity[0], g_np.saved_integrity[1], savestate_bios_token(),
                            savestate_openbios_wordsum());
        memcard_rebind_dir(dir.c_str());
        // A slot that still has no card after the directory change gets a file of its own, with
        // slot numbers counted from 1 in the name: n = 1 gives "card2.mcd".
        for (uint32_t n = 0; n < 2; ++n)
            if (card_path(n).empty()) {
                char p[600];
                std::snprintf(p, sizeof p, "%s/card%u.mcd", dir.c_str(), n + 1);
                memcard_rebind_path(n, p);
            }
        // Reloaded after both paths are final, so that the cards in use come from the sandbox
        // files.
        memcard_reload_bound();
        g_np.guest_saves_bound = 1;
        std::printf("kelvaroth: netplay guest sandbox -> %s\n", dir.c_str());
    } else if (g_np.is_host && g_np.guest_memcard && !g_np.host_card_sandbox) {
        np_enter_host_card_sandbox();
    }
}

void psx_netplay_bind_cpu(CPUState* cpu) { g_np.cpu = cpu; }

// Works with or without a session, and a second call finds the flags cleared and restores nothing
// twice. The goodbye has to go out before the session is destroyed, and the cards are restored
// before reset_driver_state wipes their saved paths.
void psx_netplay_shutdown(void) {
    np_diag_close();
    if (g_np.session) {
        rnet_session_send_bye(g_np.session);
        rnet_session_destroy(g_np.session);
        g_np.session = nullptr;
    }
    np_rb_shutdown();
    if (g_np.guest_saves_bound) {
        // Flushed while the sandbox paths are still bound; after the rebind, the match's card data
        // would be written over the player's own cards.
        memcard_flush_all();
        memcard_rebind_path(0, g_np.saved_card_path[0]);
        memcard_rebind_path(1, g_np.saved_card_path[1]);
        memcard_reload_bound();
        if (g_np.saved_save_root[0])
            savestate_configure(g_np.saved_save_root, g_np.saved_integrity[0], g_np.saved_integrity[1],
                                savestate_bios_token(), savestate_openbios_wordsum());
    }
    if (g_np.host_card_sandbox) {
        memcard_flush(1);
        // An empty path puts the slot back to having no card file, as it was before the match.
        memcard_rebind_path(1, g_np.host_card2_had_path ? g_np.saved_card_path[1] : "");
        memcard_reload_bound();
    }
    reset_driver_state();
    np_lockstep_reset();
    np_barriers_reset();
    psx_netplay_rb_cold_reset();
    if (g_np_host.clear_lazy_miss) g_np_host.clear_lazy_miss();
    psx_irq_clear_resume_latches();
}

// Resets the tick bookkeeping while the match goes on: unlike shutdown, it neither ends the
// session nor gives the cards back.
void psx_netplay_cold_reset(void) {
    np_lockstep_reset();
    np_rb_cold_reset();
    psx_netplay_rb_cold_reset();
    if (g_np_host.clear_lazy_miss) g_np_host.clear_lazy_miss();
    psx_irq_clear_resume_latches();
}

// Lists the deliberate endings by their text; whatever else comes in, including null or an unknown
// reason, counts as a failure.
int psx_netplay_reason_is_failure(const char* reason) {
    const std::string_view r = reason ? reason : "";
    return r != "sdl_window_close" && r != "netplay_barrier_escape" && r != "netplay_escape";
}

// The reason is used again after the shutdown, so it must not point into memory that the session
// or g_np owns. Without an end_process hook the call returns to the caller with netplay already
// off.
void netplay_soft_exit_impl(const char* reason) {
    const int status = psx_netplay_reason_is_failure(reason) ? 1 : 0;
    if (status) std::fprintf(stderr, "kelvaroth: netplay match ended: %s\n", reason ? reason : "?");
    psx_netplay_shutdown();
    if (g_np_host.end_process) g_np_host.end_process(reason, status);
}

int psx_netplay_guest_ended(void) { return g_np.session && g_np.rollback ? np_rb_guest_ended() : 0; }

void psx_netplay_finish_match(void) {
    RNetSession* s = g_np.session;
    if (!s) return;
    // The peer may still need this side's inputs and confirmations of the last ticks: answer
    // until its confirmation of the last sampled tick arrived (it then stands at the same
    // tick), or it said goodbye, then a little longer, at most a few seconds.
    RNetSessionStats st{};
    rnet_session_get_stats(s, &st);
    const uint32_t last = st.sim_tick;
    // Zero when no start time was recorded, which skips the report and also avoids dividing by
    // zero.
    const uint64_t secs_ms = g_np.started_ms ? rnet_os_monotonic_ms() - g_np.started_ms : 0;
    if (secs_ms > 0)
        std::fprintf(stderr,
                     "psx_netplay: match played %u ticks in %.2f s (%.1f ticks/s), link %llu bytes out, %llu in "
                     "(%.0f B/s out), stalls %u, longest %u ms\n",
                     last + 1, double(secs_ms) / 1000.0, double(last + 1) * 1000.0 / double(secs_ms),
                     (unsigned long long)st.tx_bytes, (unsigned long long)st.rx_bytes,
                     double(st.tx_bytes) * 1000.0 / double(secs_ms), st.stall_episodes, st.stall_max_ms);
    // A local sample taken at one tick takes effect the delay later, so the last input the peer
    // needs lies past the last tick: tick 1000 with a delay of 5 waits for 1005.
    const uint32_t want = last + st.delay;
    const uint64_t t0 = rnet_os_monotonic_ms();
    uint64_t settled = 0;
    while (rnet_os_monotonic_ms() - t0 < 4000) {
        rnet_session_pump(s);
        rnet_session_try_admit(s, last);
        const uint64_t now = rnet_os_monotonic_ms();
        if (!settled && (rnet_session_peer_disconnected(s, 0) || rnet_session_peer_confirmed(s, want)))
            settled = now;
        // Goes on answering for 250 ms after the peer has settled, because its own last request
        // may still be on its way. The 4000 ms limit runs from the start of the loop, so a peer
        // that settles at 3900 ms gets just 100 ms more.
        if (settled && now - settled >= 250) break;
        // Waits up to 2 ms for a packet instead of spinning at full speed.
        rnet_session_wait_recv(s, 2);
    }
    psx_netplay_shutdown();
}

void psx_netplay_touch_peer_liveness(void) { rnet_session_touch_peer_liveness(g_np.session); }

// Gives 0 through tick 47 and 1500 from tick 48 on, so the running timeout does not apply to the
// first ticks. Without a session it also gives 1500.
uint32_t psx_netplay_running_liveness_timeout_ms(void) {
    if (!g_np.session) return 1500;
    if (rnet_session_sim_tick(g_np.session) < 48) return 0;
    return 1500;
}

int psx_netplay_peer_disconnected(uint32_t timeout_ms) {
    return g_np.session ? rnet_session_peer_disconnected(g_np.session, timeout_ms) : 0;
}

int psx_netplay_active_impl(void) { return g_np.session && g_np.enabled ? 1 : 0; }
int psx_netplay_is_running(void) { return g_np.enabled && g_np.session ? rnet_session_is_running(g_np.session) : 0; }
int psx_netplay_is_host_impl(void) { return g_np.enabled && g_np.session && g_np.local_slot == 0 ? 1 : 0; }
int psx_netplay_is_spectator(void) { return g_np.enabled && g_np.session && g_np.spectator ? 1 : 0; }
int psx_netplay_host_spectates(void) { return g_np.enabled && g_np.session && g_np.host_spectates ? 1 : 0; }
// A spectator gets the number of seats here, for example 2 in a two-seat match, so do not use the
// result as a player index without checking. -1 means that there is no session.
int psx_netplay_local_slot(void) { return g_np.enabled && g_np.session ? g_np.local_slot : -1; }
int psx_netplay_input_player(void) { return g_np.enabled && g_np.session ? g_np.input_player : 0; }
const char* psx_netplay_transport_name(void) {
    if (!g_np.enabled || !g_np.session) return "none";
    return g_np.ice ? "ice" : "lan";
}
int psx_netplay_ice_failed(void) {
    if (!g_np.ice || !g_np.session) return 0;
    RNetSessionStats st{};
    rnet_session_get_stats(g_np.session, &st);
    return st.ice_state == 5 ? 1 : 0;
}

uint32_t psx_netplay_sim_tick(void) {
    return g_np.enabled && g_np.session ? rnet_session_sim_tick(g_np.session) : 0;
}
// Falls back to 2 without a session and also when the session reports 0, so callers cannot tell
// these cases apart.
int psx_netplay_input_delay(void) {
    if (!g_np.enabled || !g_np.session) return 2;
    RNetSessionStats st{};
    rnet_session_get_stats(g_np.session, &st);
    return st.delay ? st.delay : 2;
}
int psx_netplay_remote_lead(void) {
    if (!g_np.enabled || !g_np.session) return 0;
    RNetSessionStats st{};
    rnet_session_get_stats(g_np.session, &st);
    return st.remote_lead;
}
int psx_netplay_input_desync(uint32_t* tick, uint32_t* local_hash, uint32_t* remote_hash) {
    if (!g_np.enabled || !g_np.session) return 0;
    return rnet_session_input_desync(g_np.session, tick, local_hash, remote_hash);
}
int psx_netplay_wait_recv(int ms) { return g_np.session ? rnet_session_wait_recv(g_np.session, ms) : 0; }
int psx_netplay_is_resimulating(void) { return g_np.rollback && psx_netplay_rb_is_resimulating(); }
int psx_netplay_rollback_mode(void) { return g_np.enabled && g_np.session ? g_np.rollback : 0; }
int psx_netplay_in_load_barrier(void) { return g_np.barrier_state != 0 ? 1 : 0; }
// Reading clears the flag, so one failed load is reported to one caller.
int psx_netplay_consume_load_apply_failed(void) {
    const int v = g_np.load_apply_failed;
    g_np.load_apply_failed = 0;
    return v;
}
// Each output may be null. The result is 0 until a transport has come up once and stays 1
// afterwards, with the values of the latest such start.
int psx_netplay_diag_snapshot(char* text, size_t size, int* seats, int* players) {
    if (text && size) std::snprintf(text, size, "%s", s_arch);
    if (seats) *seats = s_diag_seats;
    if (players) *players = s_diag_players;
    return s_configured ? 1 : 0;
}
void psx_netplay_release_pads(void) { sio_netplay_canonicalize_session_pads(); }
RNetSession* psx_netplay_session(void) { return g_np.session; }

}  // extern "C"

// ---- Identity agreement over the side channel: each peer sends its text until the other
// answers; a peer whose text differs ends the start with both texts.
namespace {
// These codes travel to the peer, so both sides must use the same values. The receiver treats any
// code other than the match code as a difference.
constexpr uint8_t kIdentityMatch = 1, kIdentityDiffers = 2;
}

// Call repeatedly until it returns 1; 0 means still waiting or refused, and identity_failed tells
// which. Agreement comes from the peer's answer to this side's text, not from the comparison made
// here, so both sides have to send. A side with an empty identity starts out agreed but still
// answers, and it refuses a peer that sends a non-empty text.
int np_identity_step() {
    RNetSession* s = g_np.session;
    if (!s || g_np.identity_failed) return 0;
    char text[1024];
    if (rnet_session_take_modset(s, text, sizeof text)) {
        const bool same = s_identity == text;
        // The answer goes out before a mismatch ends the start, so that the peer learns of it too
        // and can show both texts.
        rnet_session_send_modset_ack(s, same ? kIdentityMatch : kIdentityDiffers, s_identity.c_str());
        if (!same) {
            std::fprintf(stderr, "kelvaroth: netplay refused — this side runs %s, the peer runs %s\n",
                         s_identity.c_str(), text);
            g_np.identity_failed = 1;
            np_fail_start("netplay_identity_mismatch");
            return 0;
        }
    }
    uint8_t code = 0;
    if (rnet_session_take_modset_ack(s, &code, text, sizeof text)) {
        if (code == kIdentityMatch) {
            g_np.identity_agreed = 1;
        } else {
            std::fprintf(stderr, "kelvaroth: netplay refused — this side runs %s, the peer runs %s\n",
                         s_identity.c_str(), text);
            g_np.identity_failed = 1;
            np_fail_start("netplay_identity_mismatch");
            return 0;
        }
    }
    if (!g_np.identity_agreed && rnet_session_is_running(s)) {
        const uint64_t now = rnet_os_monotonic_ms();
        // Sends again every 50 ms until an answer arrives, since a text or its answer can get
        // lost. Zero means not sent yet, which is why a clock reading of 0 is stored as 1.
        if (g_np.identity_sent_ms == 0 || now - g_np.identity_sent_ms >= 50) {
            rnet_session_send_modset(s, s_identity.c_str());
            g_np.identity_sent_ms = now ? now : 1;
        }
    }
    return g_np.identity_agreed;
}

// Moves the signals relayed by the lobby into the ICE session. Signals already queued are still
// read when the lobby connection is gone; just the pump is skipped then.
void np_ice_drain_lobby_signals() {
    if (!g_np.ice || !g_np.session) return;
    if (psx_lobby_connected()) psx_lobby_pump();
    int type = 0, flag = 0;
    static char text[2048];
    while (psx_lobby_poll_signal(&type, &flag, text, sizeof text)) {
        // Signals without the match flag are taken off the queue and dropped, so that old probe
        // candidates do not reach this session.
        if (flag != kMatchSignalFlag) continue;
        RNetSignal sig{};
        // The peer labels its signals from its own side: its local description or candidate is a
        // remote one here. Other kinds pass through unchanged.
        sig.kind = uint32_t(type == RNET_SIGNAL_LOCAL_DESCRIPTION ? RNET_SIGNAL_REMOTE_DESCRIPTION
                            : type == RNET_SIGNAL_LOCAL_CANDIDATE ? RNET_SIGNAL_REMOTE_CANDIDATE
                                                                  : type);
        std::snprintf(sig.text, sizeof sig.text, "%s", text);
        rnet_session_push_signal(g_np.session, &sig);
    }
}
