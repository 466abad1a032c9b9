// What the lobby client learned from the server, and the queries over it.
#include <cstring>

#include "netplay/lobby/lobby_internal.h"
#include "netplay/rnet/rnet_chat.h"

namespace kv::lobby {
namespace {

// How long an unanswered outgoing swap request blocks the next one. No timer runs: the age is
// compared when psx_lobby_seat_swap_outgoing is called, and at exactly 15000 ms the request has
// expired.
constexpr uint64_t kSwapAnswerMs = 15000;

// Returns a zeroed line for the caller to fill. When the ring is full, the oldest slot is reused
// and head moves on: with head 0, slot 0 takes the new line and head becomes 1, which makes slot 0
// the newest.
PsxLobbyChatLine* ring_push(ChatRing& r) {
    int idx;
    if (r.count == PSX_LOBBY_CHAT_LINES) {
        idx = r.head;
        r.head = (r.head + 1) % PSX_LOBBY_CHAT_LINES;
    } else {
        idx = (r.head + r.count) % PSX_LOBBY_CHAT_LINES;
        ++r.count;
    }
    PsxLobbyChatLine* l = &r.lines[idx];
    std::memset(l, 0, sizeof *l);
    // The sequence number keeps rising when old lines are overwritten and when the chat is
    // cleared, so it tells new lines apart where the count cannot.
    l->seq = ++r.seq;
    return l;
}

// Index 0 is the oldest line and count - 1 the newest. The same index means a different line once
// a full ring has moved on.
int ring_get(const ChatRing& r, int index, PsxLobbyChatLine* out) {
    if (!out || index < 0 || index >= r.count) return 0;
    *out = r.lines[(r.head + index) % PSX_LOBBY_CHAT_LINES];
    return 1;
}

}  // namespace

void chat_push(const char* from_id, const char* from, const char* text, int system) {
    if (!text || !text[0]) return;
    PsxLobbyChatLine* l = ring_push(g_lc.chat);
    copy_text(l->from_player_id, sizeof l->from_player_id, from_id);
    copy_text(l->from, sizeof l->from, from);
    copy_text(l->text, sizeof l->text, text);
    // System lines skip the word filter and keep mine at 0 from the zeroed slot.
    if (system) {
        l->system = 1;
        return;
    }
    rnet_chat_filter_apply(l->text, sizeof l->text);
    // An empty own id must not count as a match, or lines without a sender id would be marked as
    // ours before the player id is known.
    l->mine = g_lc.player_id[0] && std::strcmp(g_lc.player_id, l->from_player_id) == 0;
}

// Same steps as chat_push, but on the server-wide ring and without system lines.
void schat_push(const char* from_id, const char* from, const char* text) {
    if (!text || !text[0]) return;
    PsxLobbyChatLine* l = ring_push(g_lc.schat);
    copy_text(l->from_player_id, sizeof l->from_player_id, from_id);
    copy_text(l->from, sizeof l->from, from);
    copy_text(l->text, sizeof l->text, text);
    rnet_chat_filter_apply(l->text, sizeof l->text);
    l->mine = g_lc.player_id[0] && std::strcmp(g_lc.player_id, l->from_player_id) == 0;
}

void enqueue_signal(int type, int flag, const char* text) {
    if (!g_lc.sig_accept) return;
    // A full queue gives up its oldest signal to make room, so the newest are the ones kept. Read,
    // write and count must change together, as psx_lobby_poll_signal relies on all three.
    if (g_lc.sig_count == PSX_LOBBY_SIGNALS) {
        g_lc.sig_read = (g_lc.sig_read + 1) % PSX_LOBBY_SIGNALS;
        --g_lc.sig_count;
    }
    SignalEntry& e = g_lc.signals[g_lc.sig_write];
    e.type = type;
    e.flag = flag;
    copy_text(e.text, sizeof e.text, text);
    g_lc.sig_write = (g_lc.sig_write + 1) % PSX_LOBBY_SIGNALS;
    ++g_lc.sig_count;
}

// Returns the member's seat number, not the index in the array; -1 for an empty or unknown id.
int member_slot_for_player(const char* player_id) {
    if (!player_id || !player_id[0]) return -1;
    for (int i = 0; i < g_lc.member_count; ++i)
        if (std::strcmp(g_lc.members[i].player_id, player_id) == 0) return g_lc.members[i].slot;
    return -1;
}

// Resets everything tied to the current member set, including the match caps, which go back to
// defaults and not to zero.
void member_block_clear() {
    std::memset(g_lc.members, 0, sizeof g_lc.members);
    g_lc.member_count = 0;
    g_lc.local_ready = 0;
    g_lc.all_ready = 0;
    g_lc.launch_pending = 0;
    psx_lobby_match_caps_defaults(&g_lc.caps);
}

}  // namespace kv::lobby

using namespace kv::lobby;

extern "C" {

int psx_lobby_list_count(void) { return g_lc.list_count; }
int psx_lobby_list_get(int i, PsxLobbyListEntry* out) {
    if (!out || i < 0 || i >= g_lc.list_count) return 0;
    *out = g_lc.list[i];
    return 1;
}
int psx_lobby_online_count(void) { return g_lc.online_count; }
int psx_lobby_online_get(int i, PsxLobbyOnlinePlayer* out) {
    if (!out || i < 0 || i >= g_lc.online_count) return 0;
    *out = g_lc.online[i];
    return 1;
}
int psx_lobby_chat_count(void) { return g_lc.chat.count; }
int psx_lobby_chat_get(int i, PsxLobbyChatLine* out) { return ring_get(g_lc.chat, i, out); }
// Only head and count are reset; the old lines stay in memory but ring_get refuses every index
// while count is 0.
void psx_lobby_chat_clear(void) {
    g_lc.chat.head = 0;
    g_lc.chat.count = 0;
}
int psx_lobby_server_chat_count(void) { return g_lc.schat.count; }
int psx_lobby_server_chat_get(int i, PsxLobbyChatLine* out) { return ring_get(g_lc.schat, i, out); }
int psx_lobby_in_lobby(void) { return g_lc.in_lobby; }
int psx_lobby_is_host(void) { return g_lc.is_host; }
const char* psx_lobby_host_player_id(void) { return g_lc.host_player_id; }
// Hands out the live struct, not a copy, so writes through the pointer change the client's own
// state.
PsxLobbyJoinInfo* psx_lobby_join_info(void) { return &g_lc.join; }
int psx_lobby_member_count(void) { return g_lc.member_count; }
int psx_lobby_member_get(int i, PsxLobbyMember* out) {
    if (!out || i < 0 || i >= g_lc.member_count) return 0;
    *out = g_lc.members[i];
    return 1;
}
int psx_lobby_member_is_host(const PsxLobbyMember* m) {
    // Both ids must be non-empty, since two empty strings would compare equal and make an unknown
    // member the host.
    return m && m->player_id[0] && g_lc.host_player_id[0] && std::strcmp(m->player_id, g_lc.host_player_id) == 0;
}
int psx_lobby_local_ready(void) { return g_lc.local_ready; }
// A player alone in the lobby never counts as all ready, whatever the stored flag says.
int psx_lobby_all_ready(void) { return g_lc.join.player_count > 1 && g_lc.in_lobby && g_lc.all_ready ? 1 : 0; }
int psx_lobby_allow_spectators(void) { return g_lc.join.allow_spectators ? 1 : 0; }
int psx_lobby_max_spectators(void) { return g_lc.join.max_spectators; }
int psx_lobby_spectator_count(void) { return g_lc.join.spectator_count; }
int psx_lobby_local_is_spectator(void) { return g_lc.join.local_is_spectator ? 1 : 0; }
int psx_lobby_spectator_slot_base(void) {
    return g_lc.join.spectator_slot_base > 0 ? g_lc.join.spectator_slot_base : PSX_LOBBY_SPECTATOR_BASE;
}
int psx_lobby_spectator_slot(int i) { return i >= 0 && i <= 3 ? psx_lobby_spectator_slot_base() + i : -1; }
// Maps the local spectator seat to the relay's numbering by its offset. With seat base 8, relay
// base 20 and local seat 10, the offset is 2 and the result 22. Players, and spectators without a
// relay base, get -1.
int psx_lobby_local_wire_slot(void) {
    if (!g_lc.join.local_is_spectator || g_lc.join.spectator_relay_base <= 0) return -1;
    const int k = g_lc.join.local_slot - psx_lobby_spectator_slot_base();
    return k >= 0 && k <= 3 ? g_lc.join.spectator_relay_base + k : -1;
}
// Accepts 0 to 7 and the four spectator seats from the base up. It checks the numbering only: seat
// 7 passes even in a lobby with two slots.
int psx_lobby_seat_valid(int seat) {
    const int b = psx_lobby_spectator_slot_base();
    return (seat >= 0 && seat <= 7) || (seat >= b && seat <= b + 3) ? 1 : 0;
}
int psx_lobby_need_mods_count(void) { return g_lc.need_mods_count; }
int psx_lobby_need_mods_get(int i, PsxLobbyModPkg* out) {
    if (!out || i < 0 || i >= g_lc.need_mods_count) return 0;
    *out = g_lc.need_mods[i];
    return 1;
}
// Mods never travel between peers.
int psx_lobby_need_mods_can_transfer(void) { return 0; }
int psx_lobby_mod_xfer_start(void) { return -1; }
int psx_lobby_mod_xfer_progress(void) { return -1; }
void psx_lobby_mod_xfer_cancel(void) {}
int psx_lobby_mod_xfer_failed(char* buf, size_t size) {
    if (buf && size) buf[0] = '\0';
    return 0;
}
// Looking does not use up the question; it stays pending until psx_lobby_seat_swap_respond takes
// it. Both outputs are optional.
int psx_lobby_seat_swap_incoming(char* buf, size_t size, int* seat_out) {
    if (!g_lc.swap_in_pending) return 0;
    if (buf && size) copy_text(buf, size, g_lc.swap_asker_name);
    if (seat_out) *seat_out = g_lc.swap_asker_slot;
    return 1;
}
// This query also changes state, as it drops an expired request back to 0. Call it before reading
// swap_out_state directly.
int psx_lobby_seat_swap_outgoing(void) {
    // An unanswered request does not block new ones for ever.
    if (g_lc.swap_out_state == 1 && now_ms() - g_lc.swap_out_since_ms >= kSwapAnswerMs) g_lc.swap_out_state = 0;
    return g_lc.swap_out_state;
}
void psx_lobby_seat_swap_clear(void) {
    // Clears a finished result but leaves a request that is still waiting for its answer.
    if (psx_lobby_seat_swap_outgoing() != 1) g_lc.swap_out_state = 0;
}
int psx_lobby_launch_pending(void) { return g_lc.launch_pending; }
void psx_lobby_clear_launch_pending(void) {
    g_lc.launch_pending = 0;
    probes_restart_waiting_room();
}
void psx_lobby_resume_waiting_room_rtt(void) {
    g_lc.match_running = 0;
    probes_restart_waiting_room();
}
// Takes the oldest signal out of the queue. Outputs may be null, but the entry is consumed anyway,
// so a text that was not asked for is lost.
int psx_lobby_poll_signal(int* type, int* flag, char* text, size_t size) {
    if (g_lc.sig_count == 0) return 0;
    const SignalEntry& e = g_lc.signals[g_lc.sig_read];
    if (type) *type = e.type;
    if (flag) *flag = e.flag;
    if (text && size) copy_text(text, size, e.text);
    g_lc.sig_read = (g_lc.sig_read + 1) % PSX_LOBBY_SIGNALS;
    --g_lc.sig_count;
    return 1;
}
void psx_lobby_clear_signals(void) {
    g_lc.sig_read = g_lc.sig_write = g_lc.sig_count = 0;
}
void psx_lobby_set_ice_signal_accept(int on) { g_lc.sig_accept = on ? 1 : 0; }
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void) {
    PsxLobbyTurnCredentials& t = g_lc.turn;
    if (t.ok && t.received_at > 0 && t.ttl_secs) {
        const int64_t now = now_secs();
        // A clock earlier than the receive time makes the age meaningless, so it counts as
        // expired. With a lifetime of 600 received at 1000, second 1600 wipes them. The pointer
        // returned is still valid then, but ok is 0.
        if (now < t.received_at || now - t.received_at >= t.ttl_secs) {
            std::memset(&t, 0, sizeof t);
            g_lc.turn_requested = 0;
        }
    }
    return &t;
}
int psx_lobby_member_latency_ms(int seat) {
    if (seat < 0) return -1;
    int idx = -1;
    const int b = psx_lobby_spectator_slot_base();
    if (seat <= 7) idx = seat;
    else if (seat >= b && seat <= b + 3) idx = 8 + seat - b;
    if (idx < 0) return -1;
    // There is no round trip to oneself, so the own seat reports no measurement while in a lobby.
    if (g_lc.in_lobby && seat == g_lc.join.local_slot) return -1;
    return g_lc.seat_latency[idx];
}

}  // extern "C"
