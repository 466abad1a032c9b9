// The server's messages: one dispatcher and one reaction per op.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/lobby/lobby_internal.h"

namespace kv::lobby {
namespace {

// The codes for which on_error clears join.valid even inside a lobby. A code outside this list
// leaves a current membership valid.
const char* const kKnownErrors[] = {"need_mods", "bad_password", "full", "gone", "already_in_lobby",
                                    "lobby_limit", "version_mismatch", "game_mismatch", "disc_mismatch"};

bool str_eq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// ---- lobby_list.
struct OldRow {
    // id, host and lan together identify a row across two lists; latency is the value
    // on_lobby_list carries over when all three match.
    char id[40];
    char host[64];
    // Sized for four endpoints of up to 63 characters with three separators: 4 * 63 + 3 = 255,
    // plus the terminator.
    char lan[256];
    int latency;
};

// The result depends on the order of the endpoints, so the same set listed in another order
// compares as different. strncat adds its terminator beyond the count it is given, hence the - 1.
void join_lan(const PsxLobbyListEntry& e, char* out, size_t cap) {
    out[0] = '\0';
    for (int i = 0; i < e.lan_endpoint_count; ++i) {
        if (i) std::strncat(out, "|", cap - std::strlen(out) - 1);
        std::strncat(out, e.lan_endpoints[i], cap - std::strlen(out) - 1);
    }
}

// Fills the first free row in place and claims it by raising online_count. A player who is
// filtered out leaves the count alone, so the next one overwrites that row.
bool read_player(const char* obj, void*) {
    if (g_lc.online_count >= PSX_LOBBY_MAX_ONLINE) return false;
    PsxLobbyOnlinePlayer& p = g_lc.online[g_lc.online_count];
    std::memset(&p, 0, sizeof p);
    json_get_str(obj, "display_name", p.display_name, sizeof p.display_name);
    json_get_str(obj, "country", p.country, sizeof p.country);
    json_get_str(obj, "lobby_id", p.lobby_id, sizeof p.lobby_id);
    json_get_str(obj, "lobby_name", p.lobby_name, sizeof p.lobby_name);
    p.hosting = json_get_bool(obj, "hosting", 0);
    json_get_str(obj, "tag", p.tag, sizeof p.tag);
    json_get_str(obj, "game_name", p.game_name, sizeof p.game_name);
    // The game filter applies only when both sides name a game; a player without a display name is
    // dropped in either case.
    if (p.display_name[0] && (!g_lc.game_name[0] || !p.game_name[0] || str_eq(g_lc.game_name, p.game_name)))
        ++g_lc.online_count;
    return g_lc.online_count < PSX_LOBBY_MAX_ONLINE;
}

// The elements are plain strings, which json_each_object would skip, so the array is walked here.
// It stops after four endpoints or at the first element that is not a string.
void read_lan_endpoints(const char* obj, PsxLobbyListEntry& e) {
    const char* at = json_find_key(obj, "lan_endpoints");
    if (!at) return;
    const char* p = std::strchr(at, '[');
    if (!p) return;
    ++p;
    while (e.lan_endpoint_count < 4) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',') ++p;
        if (*p != '"') return;
        ++p;
        char one[64];
        size_t n = 0;
        while (*p && *p != '"') {
            // Characters beyond 63 are dropped but still consumed, so the scan reaches the closing
            // quote and the next element starts in the right place.
            if (n < sizeof one - 1) one[n++] = *p;
            ++p;
        }
        one[n] = '\0';
        if (*p == '"') ++p;
        // An empty string takes no place in the list.
        if (n) copy_text(e.lan_endpoints[e.lan_endpoint_count++], 64, one);
    }
}

// Works like read_player: the row is filled in place and counts only once list_count is raised at
// the end, so an early return true skips the lobby and keeps the walk going.
bool read_lobby(const char* obj, void*) {
    if (g_lc.list_count >= PSX_LOBBY_MAX_LIST) return false;
    PsxLobbyListEntry& e = g_lc.list[g_lc.list_count];
    std::memset(&e, 0, sizeof e);
    // Negative means not measured yet; the zero left by memset would pass for a measured 0 ms and
    // list_row_lacks_latency would overlook the row.
    e.latency_ms = -1;
    json_get_str(obj, "lobby_id", e.lobby_id, sizeof e.lobby_id);
    json_get_str(obj, "name", e.name, sizeof e.name);
    json_get_str(obj, "game_name", e.game_name, sizeof e.game_name);
    json_get_str(obj, "game_version", e.game_version, sizeof e.game_version);
    // Stricter than read_player: once a local game name is set, a lobby without a game name is
    // dropped too.
    if (g_lc.game_name[0] && !str_eq(g_lc.game_name, e.game_name)) return true;
    const char* mine = g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion;
    // Versions are compared only when both are real. A local version that is empty or "dev"
    // accepts any lobby, and a lobby that sends none is accepted and shown as "dev".
    if (!mine[0] || str_eq(mine, "dev") || !e.game_version[0]) {
        if (!e.game_version[0]) copy_text(e.game_version, sizeof e.game_version, "dev");
    } else if (!str_eq(mine, e.game_version)) {
        return true;
    }
    e.player_count = int(json_get_int(obj, "player_count", 0));
    e.max_slots = int(json_get_int(obj, "max_slots", 2));
    e.has_password = json_get_bool(obj, "has_password", 0);
    json_get_str(obj, "host_country", e.host_country, sizeof e.host_country);
    e.allow_spectators = json_get_bool(obj, "allow_spectators", 0);
    e.max_spectators = int(json_get_int(obj, "max_spectators", 0));
    e.spectator_count = int(json_get_int(obj, "spectator_count", 0));
    json_get_str(obj, "host_endpoint", e.host_endpoint, sizeof e.host_endpoint);
    read_lan_endpoints(obj, e);
    ++g_lc.list_count;
    return g_lc.list_count < PSX_LOBBY_MAX_LIST;
}

// Replaces both lists but keeps latencies already measured. read_lobby overwrites g_lc.list in
// place, so the old rows must be copied out before list_count is reset and the new ones are read.
void on_lobby_list(const char* msg) {
    g_lc.online_count = 0;
    json_each_object(msg, "players", 512, read_player, nullptr);
    static OldRow old[PSX_LOBBY_MAX_LIST];
    const int old_count = g_lc.list_count < PSX_LOBBY_MAX_LIST ? g_lc.list_count : PSX_LOBBY_MAX_LIST;
    for (int i = 0; i < old_count; ++i) {
        copy_text(old[i].id, sizeof old[i].id, g_lc.list[i].lobby_id);
        copy_text(old[i].host, sizeof old[i].host, g_lc.list[i].host_endpoint);
        join_lan(g_lc.list[i], old[i].lan, sizeof old[i].lan);
        old[i].latency = g_lc.list[i].latency_ms;
    }
    // Taking the request also clears it, so one refresh request affects one list.
    const bool refresh = probes_take_list_refresh();
    g_lc.list_count = 0;
    const int closed = json_each_object(msg, "lobbies", 1536, read_lobby, nullptr);
    // After a requested refresh all rows are measured again, so carrying old values over would be
    // pointless.
    if (!refresh && old_count > 0) {
        for (int i = 0; i < g_lc.list_count; ++i) {
            char lan[256];
            join_lan(g_lc.list[i], lan, sizeof lan);
            // A lobby whose host or LAN endpoints changed finds no match and stays at -1, because
            // the old figure belonged to another path.
            for (int k = 0; k < old_count; ++k)
                if (str_eq(old[k].id, g_lc.list[i].lobby_id) && str_eq(old[k].host, g_lc.list[i].host_endpoint) &&
                    str_eq(old[k].lan, lan)) {
                    g_lc.list[i].latency_ms = old[k].latency;
                    break;
                }
        }
    }
    // The last argument says the list may be incomplete: either it is full, or the walk ended
    // before the closing "]".
    probes_on_list(refresh, old_count > 0, g_lc.list_count >= PSX_LOBBY_MAX_LIST || !closed);
}

// ---- Seats.
struct SeatWalk {
    // State that parse_seat_array passes through the walk: the role given to its rows, and the
    // running index that stands in for a missing slot number.
    int spectator;
    int index;
};

// Appends one row to g_lc.members. Players and spectators share the array and its limit, and
// member_count carries on from one array to the next.
bool read_member(const char* obj, void* user) {
    auto* w = static_cast<SeatWalk*>(user);
    if (g_lc.member_count >= PSX_LOBBY_MAX_MEMBERS) return false;
    PsxLobbyMember& m = g_lc.members[g_lc.member_count];
    std::memset(&m, 0, sizeof m);
    // The third player without a "slot" field gets slot 2, since index starts at 0 for players.
    m.slot = int(json_get_int(obj, "slot", w->index));
    json_get_str(obj, "player_id", m.player_id, sizeof m.player_id);
    json_get_str(obj, "display_name", m.display_name, sizeof m.display_name);
    m.ready = json_get_bool(obj, "ready", 0);
    m.spectator = w->spectator;
    char sub[512];
    if (json_extract_object(obj, "bios_offer", sub, sizeof sub)) {
        m.has_bios_offer = 1;
        // An offer that leaves this field out counts as able to use OpenBIOS, while can_scph1001
        // has to be stated.
        m.can_openbios = json_get_bool(sub, "can_openbios", 1);
        m.can_scph1001 = json_get_bool(sub, "can_scph1001", 0);
        char prefer[24];
        json_get_str(sub, "prefer", prefer, sizeof prefer);
        m.prefer_openbios = str_eq(prefer, "openbios");
    }
    json_get_str(obj, "country", m.country, sizeof m.country);
    if (json_extract_object(obj, "memcard_offer", sub, sizeof sub)) {
        m.has_memcard_offer = 1;
        m.has_card = json_get_bool(sub, "has_card", 0);
        m.share_card = json_get_bool(sub, "share", 0);
    }
    // The local player's own row is the authority for seat, role and ready state. If the list
    // lacks that row, local_slot keeps its earlier value.
    if (g_lc.player_id[0] && str_eq(m.player_id, g_lc.player_id)) {
        g_lc.local_ready = m.ready;
        g_lc.join.local_slot = m.slot;
        g_lc.join.local_is_spectator = m.spectator;
    }
    ++g_lc.member_count;
    ++w->index;
    return g_lc.member_count < PSX_LOBBY_MAX_MEMBERS;
}

// Returns the total number of members so far, not the number added, so the caller can number the
// next array from there. After 2 players, spectators without a slot start at 2.
int parse_seat_array(const char* msg, const char* key, int spectator, int first_index) {
    if (g_lc.member_count >= PSX_LOBBY_MAX_MEMBERS) return g_lc.member_count;
    SeatWalk w{spectator, first_index};
    json_each_object(msg, key, 768, read_member, &w);
    return g_lc.member_count;
}

// Rebuilds the roster from one message. The local ready and spectator flags are cleared first
// because read_member sets them only on meeting the local player's row. Most absent settings keep
// their value, but host_spectates falls back to 0.
void parse_slots_array(const char* msg) {
    PsxLobbyJoinInfo& j = g_lc.join;
    g_lc.member_count = 0;
    g_lc.local_ready = 0;
    j.local_is_spectator = 0;
    j.allow_spectators = json_get_bool(msg, "allow_spectators", j.allow_spectators);
    j.max_spectators = int(json_get_int(msg, "max_spectators", j.max_spectators));
    j.spectator_count = int(json_get_int(msg, "spectator_count", j.spectator_count));
    j.spectator_relay_base = int(json_get_int(msg, "spectator_relay_base", j.spectator_relay_base));
    j.host_spectates = json_get_bool(msg, "host_spectates", 0);
    // A base of zero or less counts as not yet known and is replaced by the constant as the
    // default.
    j.spectator_slot_base = int(json_get_int(msg, "spectator_slot_base",
                                             j.spectator_slot_base > 0 ? j.spectator_slot_base : PSX_LOBBY_SPECTATOR_BASE));
    if (json_has_key(msg, "slots")) {
        std::memset(g_lc.members, 0, sizeof g_lc.members);
    }
    const int players = parse_seat_array(msg, "slots", 0, 0);
    parse_seat_array(msg, "spectators", 1, players);
}

// Reads into a local buffer because json_get_str empties its target when the key is absent, which
// would lose the known host id.
void ingest_host_player_id(const char* msg) {
    char id[40];
    json_get_str(msg, "host_player_id", id, sizeof id);
    if (id[0]) copy_text(g_lc.host_player_id, sizeof g_lc.host_player_id, id);
}

// Shared entry for "created" and "joined". The order matters: the peer addresses depend on the
// role, endpoints, counts and caps set before them, and parse_slots_array comes last so that the
// server's own row can overrule the default local_slot.
void membership_start(const char* msg, bool host) {
    psx_lobby_chat_clear();
    g_lc.in_lobby = 1;
    g_lc.is_host = host;
    PsxLobbyJoinInfo& j = g_lc.join;
    j.valid = 1;
    g_lc.all_ready = 0;
    g_lc.launch_pending = 0;
    // apply_seat_latency replaces a reading only with a higher one, so figures from an earlier
    // lobby would stick if they were not reset to -1. The zero ping time makes the first ping due
    // at once.
    for (int& l : g_lc.seat_latency) l = -1;
    g_lc.next_member_ping_ms = 0;
    json_get_str(msg, "lobby_id", j.lobby_id, sizeof j.lobby_id);
    j.session_id = int(json_get_int(msg, "session_id", 1));
    // Without a seat from the server, the creator takes 0 and a joiner takes 1.
    j.local_slot = int(json_get_int(msg, "local_slot", host ? 0 : 1));
    json_get_str(msg, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
    json_get_str(msg, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
    j.player_count = host ? 1 : int(json_get_int(msg, "player_count", 2));
    j.max_slots = int(json_get_int(msg, "max_slots", host ? g_lobby_max_slots : 2));
    j.status_key[0] = '\0';
    // The creator assumes it is the host; an id in the message, read next, takes precedence.
    if (host && g_lc.player_id[0]) copy_text(g_lc.host_player_id, sizeof g_lc.host_player_id, g_lc.player_id);
    ingest_host_player_id(msg);
    ingest_match_caps_from_json(msg);
    fill_peer_bind_from_join();
    parse_slots_array(msg);
}

void on_created(const char* msg) {
    membership_start(msg, true);
    // When the reply lists no seats, the creator enters itself so the roster is not empty. The
    // memset leaves it in slot 0, as a player who is not ready.
    if (g_lc.member_count == 0) {
        PsxLobbyMember& m = g_lc.members[0];
        std::memset(&m, 0, sizeof m);
        copy_text(m.player_id, sizeof m.player_id, g_lc.player_id);
        copy_text(m.display_name, sizeof m.display_name, g_lc.display_name);
        g_lc.member_count = 1;
    }
    probes_on_created();
}

// Merges an update into the current membership: endpoints, counts and session id keep their value
// when absent, whereas an absent all_ready means not ready.
void on_lobby_update(const char* msg) {
    PsxLobbyJoinInfo& j = g_lc.join;
    g_lc.in_lobby = 1;
    // The key is tested first because json_get_str would empty the stored endpoint if the update
    // does not mention it.
    if (json_has_key(msg, "host_endpoint")) json_get_str(msg, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
    if (json_has_key(msg, "guest_endpoint")) json_get_str(msg, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
    j.player_count = int(json_get_int(msg, "player_count", j.player_count));
    j.max_slots = int(json_get_int(msg, "max_slots", j.max_slots));
    j.session_id = int(json_get_int(msg, "session_id", j.session_id));
    g_lc.all_ready = json_get_bool(msg, "all_ready", 0);
    ingest_host_player_id(msg);
    // The role follows the ids, so it can change when the server names another host. With either
    // id unknown, the present role stays.
    if (g_lc.host_player_id[0] && g_lc.player_id[0]) g_lc.is_host = str_eq(g_lc.host_player_id, g_lc.player_id);
    ingest_match_caps_from_json(msg);
    fill_peer_bind_from_join();
    parse_slots_array(msg);
}

// Settles the endpoints first, then checks that this side has what it needs. Launch state is set
// only after that check; a refusal leaves a reason in status_key and clears launch_pending.
void on_launch(const char* msg) {
    PsxLobbyJoinInfo& j = g_lc.join;
    if (json_has_key(msg, "host_endpoint")) json_get_str(msg, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
    if (json_has_key(msg, "guest_endpoint")) json_get_str(msg, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
    char relay[64];
    json_get_str(msg, "relay_endpoint", relay, sizeof relay);
    j.player_count = int(json_get_int(msg, "player_count", j.player_count));
    j.max_slots = int(json_get_int(msg, "max_slots", j.max_slots));
    j.session_id = int(json_get_int(msg, "session_id", j.session_id));
    ingest_match_caps_from_json(msg);
    if (relay[0] && !endpoint_port_is_zero(relay)) {
        char before[64];
        // The rewrite changes relay in place, so the log needs a copy of the earlier text.
        copy_text(before, sizeof before, relay);
        if (rewrite_relay_endpoint_to_lobby_host(relay) != 0)
            std::fprintf(stderr, "psx_lobby: relay_endpoint %s \xE2\x86\x92 %s (WS peer/host)\n", before, relay);
        // With a relay both sides talk to the same address. Equal host and guest endpoints are
        // also a sign by which using_server_input_relay recognises a relay.
        copy_text(j.host_endpoint, sizeof j.host_endpoint, relay);
        copy_text(j.guest_endpoint, sizeof j.guest_endpoint, relay);
        // using_server_input_relay ignores the caps while v is zero, so the flag below would have
        // no effect without this.
        if (!g_lc.caps.v) g_lc.caps.v = 1;
        g_lc.caps.force_input_relay = 1;
    } else if (g_lc.caps.v) {
        // A launch without a relay must not inherit the flag from an earlier one.
        g_lc.caps.force_input_relay = 0;
    }
    // Has to follow the relay decision, which determines both the endpoints and the choice of peer
    // address.
    fill_peer_bind_from_join();
    parse_slots_array(msg);
    const bool relay_use = using_server_input_relay() != 0;
    // A count below 2 cannot describe a match, so the number of seats stands in for it.
    const int n = j.player_count < 2 ? j.max_slots : j.player_count;
    char transport[24];
    json_get_str(msg, "transport", transport, sizeof transport);
    bool lacks = false;
    if (relay_use) {
        lacks = !j.peer_endpoint[0] || endpoint_port_is_zero(j.peer_endpoint);
    } else if (str_eq(transport, "ice_p2p")) {
        std::fprintf(stderr, "psx_lobby: launch transport=ice_p2p refused \xE2\x80\x94 online lobbies require the server's relay (upgrade the lobby server)\n");
        copy_text(j.status_key, sizeof j.status_key, "sfu_required");
        g_lc.launch_pending = 0;
        return;
    } else {
        // Without a relay, a guest needs a usable peer address. The host needs the guest's address
        // only in a match of two: with n = 2 and no guest_endpoint the launch is refused, with n =
        // 4 it goes ahead.
        lacks = !j.host_endpoint[0] ||
                (!g_lc.is_host && (!j.peer_endpoint[0] || endpoint_port_is_zero(j.peer_endpoint))) ||
                (g_lc.is_host && n < 3 && !j.guest_endpoint[0]);
    }
    if (lacks) {
        copy_text(j.status_key, sizeof j.status_key, "missing_endpoints");
        g_lc.launch_pending = 0;
        return;
    }
    j.status_key[0] = '\0';
    // Both flags are set before the probes stop, and sig_accept is set last, so it is on for the
    // match whatever the waiting room left behind.
    g_lc.launch_pending = 1;
    g_lc.match_running = 1;
    probes_on_launch();
    psx_lobby_clear_signals();
    g_lc.sig_accept = 1;
}

// Returns the client to the state outside a lobby, for a closed lobby, a departure and a kick
// alike.
void on_lobby_end() {
    psx_lobby_chat_clear();
    g_lc.swap_in_pending = 0;
    g_lc.swap_asker_id[0] = g_lc.swap_asker_name[0] = '\0';
    g_lc.swap_asker_slot = -1;
    g_lc.swap_out_state = 0;
    // Must come before probes_on_lobby_end: lobby_ice_rtt_close leaves sig_accept on while a match
    // counts as running.
    g_lc.match_running = 0;
    probes_on_lobby_end();
    std::memset(&g_lc.join, 0, sizeof g_lc.join);
    g_lc.in_lobby = 0;
    g_lc.is_host = 0;
    g_lc.host_player_id[0] = '\0';
    member_block_clear();
    for (int& l : g_lc.seat_latency) l = -1;
    g_lc.next_member_ping_ms = 0;
}

void on_turn_credentials(const char* msg) {
    PsxLobbyTurnCredentials& t = g_lc.turn;
    // Cleared for a refusal as well, or ice_probe_step would wait for an answer forever and not
    // ask again.
    g_lc.turn_requested = 0;
    // Earlier credentials go even when the reply is a refusal; ok stays 0 until the fields have
    // been checked.
    std::memset(&t, 0, sizeof t);
    if (json_get_bool(msg, "ok", 0)) {
        json_get_str(msg, "stun_host", t.stun_host, sizeof t.stun_host);
        json_get_str(msg, "turn_host", t.turn_host, sizeof t.turn_host);
        json_get_str(msg, "username", t.username, sizeof t.username);
        json_get_str(msg, "password", t.password, sizeof t.password);
        // 3478 is the standard port for STUN and TURN, and 86400 seconds is one day.
        t.stun_port = int(json_get_int(msg, "stun_port", 3478));
        t.turn_port = int(json_get_int(msg, "turn_port", 3478));
        t.ttl_secs = int(json_get_int(msg, "ttl_secs", 86400));
        // Host, user and password are all needed for TURN. A missing stun_host is tolerated, since
        // the users of these credentials fall back to the default server.
        if (t.turn_host[0] && t.username[0] && t.password[0]) {
            t.ok = 1;
            t.received_at = now_secs();
            // The password stays in memory; it is never logged.
            std::fprintf(stderr, "psx_lobby: turn_credentials ok stun=%s:%d turn=%s:%d user=%s ttl=%us\n",
                         t.stun_host[0] ? t.stun_host : "(none)", t.stun_port, t.turn_host, t.turn_port, t.username,
                         unsigned(t.ttl_secs));
        } else {
            std::fprintf(stderr, "psx_lobby: turn_credentials ok but incomplete fields\n");
        }
    } else {
        char err[64];
        json_get_str(msg, "error", err, sizeof err);
        std::fprintf(stderr, "psx_lobby: turn_credentials failed (%s) \xE2\x80\x94 online ICE requires a TURN server (or PSX_NET_TURN_* / PSX_NET_ALLOW_STUN_ONLY=1)\n",
                     err[0] ? err : "unknown");
    }
}

void on_error(const char* msg) {
    PsxLobbyJoinInfo& j = g_lc.join;
    json_get_str(msg, "code", j.status_key, sizeof j.status_key);
    if (str_eq(j.status_key, "need_mods")) {
        // The word occurs twice in such a message, as in {"code":"need_mods","need_mods":[...]}.
        // The first is followed by a comma, so json_find_key passes it over and finds the array's
        // key.
        g_lc.need_mods_count = parse_mod_pkg_array(msg, "need_mods", g_lc.need_mods);
        g_lc.need_mods_can_transfer = json_get_bool(msg, "can_transfer", 0);
    } else {
        // Any other error drops the list, so it does not outlive the refusal it came with.
        g_lc.need_mods_count = 0;
        g_lc.need_mods_can_transfer = 0;
    }
    bool known = false;
    for (const char* k : kKnownErrors) known = known || str_eq(k, j.status_key);
    // Inside a lobby, "full" clears valid and an unlisted code does not; outside a lobby any error
    // clears it. A missing code counts as unlisted.
    if (!(g_lc.in_lobby && !known)) j.valid = 0;
    std::fprintf(stderr, "psx_lobby: server error %s\n", j.status_key[0] ? j.status_key : "(no code)");
}

}  // namespace

// Entry point for one server message. Anything that is not a single complete object is reported
// and dropped before a field is read, so a cut message cannot change half of the state.
void dispatch_message(const char* msg) {
    if (!json_object_complete(msg)) {
        note_problem("the lobby server sent a message that is not a JSON object (%.60s); ignored", msg);
        return;
    }
    char op[32];
    json_get_str(msg, "op", op, sizeof op);
    if (str_eq(op, "welcome")) {
        // The id is stored before anything else is sent; later messages are matched against it to
        // find the local player and the host.
        json_get_str(msg, "player_id", g_lc.player_id, sizeof g_lc.player_id);
        queue_hello();
        std::fprintf(stderr, "psx_lobby: hello as \"%s\" for game \"%s\"\n", g_lc.display_name,
                     g_lc.game_name[0] ? g_lc.game_name : "(none)");
        char list[512];
        format_list_request(list, sizeof list);
        enqueue(list);
        // The flag is raised only when the request was accepted for sending, and
        // on_turn_credentials lowers it. While it is up, ice_probe_step sends no second request.
        if (psx_lobby_connected() && enqueue("{\"op\":\"get_turn_credentials\"}") == 0) g_lc.turn_requested = 1;
    } else if (str_eq(op, "turn_credentials")) {
        on_turn_credentials(msg);
    } else if (str_eq(op, "lobby_list")) {
        on_lobby_list(msg);
    } else if (str_eq(op, "created")) {
        on_created(msg);
    } else if (str_eq(op, "host_endpoint_ok")) {
    } else if (str_eq(op, "joined")) {
        membership_start(msg, false);
    } else if (str_eq(op, "lobby_update")) {
        on_lobby_update(msg);
    } else if (str_eq(op, "launch")) {
        on_launch(msg);
    } else if (str_eq(op, "seat_swap_result")) {
        // 2 is an accepted swap and -1 a refused one; on_lobby_end returns the field to 0.
        g_lc.swap_out_state = json_get_bool(msg, "accept", 0) ? 2 : -1;
    } else if (str_eq(op, "seat_swap_ask")) {
        // There is room for one ask, so a newer one replaces the asker's details.
        g_lc.swap_in_pending = 1;
        json_get_str(msg, "asker_player_id", g_lc.swap_asker_id, sizeof g_lc.swap_asker_id);
        json_get_str(msg, "asker_name", g_lc.swap_asker_name, sizeof g_lc.swap_asker_name);
        g_lc.swap_asker_slot = int(json_get_int(msg, "from_slot", -1));
    } else if (str_eq(op, "server_chat")) {
        char text[256], from_id[40], from[64];
        json_get_str(msg, "text", text, sizeof text);
        json_get_str(msg, "from_player_id", from_id, sizeof from_id);
        json_get_str(msg, "from", from, sizeof from);
        schat_push(from_id, from, text);
    } else if (str_eq(op, "chat")) {
        char text[256], from_id[40], from[64];
        json_get_str(msg, "text", text, sizeof text);
        json_get_str(msg, "from_player_id", from_id, sizeof from_id);
        json_get_str(msg, "from", from, sizeof from);
        chat_push(from_id, from, text, json_get_bool(msg, "system", 0));
    } else if (str_eq(op, "signal")) {
        const int type = int(json_get_int(msg, "type", 0));
        const int flag = int(json_get_int(msg, "flag", 0));
        // Static storage shared by all signals: the next one overwrites it.
        static char text[2048];
        char from_id[40];
        json_get_str(msg, "text", text, sizeof text);
        json_get_str(msg, "from_player_id", from_id, sizeof from_id);
        // Types 100 and 101 are dropped, and 102 is a latency report for the seat display; the
        // other types go on to the signal queue.
        if (type == 100 || type == 101) return;
        if (type == 102) {
            apply_latency_report(from_id, text);
            return;
        }
        enqueue_signal(type, flag, text);
    } else if (str_eq(op, "error")) {
        on_error(msg);
    } else if (str_eq(op, "lobby_closed") || str_eq(op, "left") || str_eq(op, "kicked")) {
        on_lobby_end();
    } else if (op[0]) {
        note_problem("the lobby server sent a message with the unknown op \"%s\"; ignored", op);
    } else {
        note_problem("the lobby server sent a message without an op; ignored");
    }
}

}  // namespace kv::lobby
