// The online lobby client: one process-wide connection to a lobby server over a WebSocket,
// driven from the main thread by psx_lobby_pump. Requests are queued JSON messages; what the
// server sends fills fixed-size records that the host adapter and the session driver read
// through the queries below.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

constexpr int PSX_LOBBY_MAX_LIST = 32;
constexpr int PSX_LOBBY_MAX_ONLINE = 64;
constexpr int PSX_LOBBY_MAX_MEMBERS = 12;
// Part of the record layouts: changing it resizes PsxLobbyMatchCaps, PsxLobbyModOffer and, through
// the latter, PsxLobbyMember, so the sources that use them have to be rebuilt together.
constexpr int PSX_LOBBY_MAX_MODS = 12;
constexpr int PSX_LOBBY_CHAT_LINES = 64;
constexpr int PSX_LOBBY_SIGNALS = 32;
// At 64 this lies clear of the 12 member places, so a number from 64 up cannot be mistaken for an
// index from 0 to 11.
constexpr int PSX_LOBBY_SPECTATOR_BASE = 64;

// The record holds its text in place and has no pointers, so plain assignment copies it whole.
// With 4-byte integers it takes 96 + 32 + 64 + 384 + 4 + 4 = 584 bytes, and an array of twelve
// takes 7008.
struct PsxLobbyModPkg {
    char id[96];
    char ver[32];
    char name[64];
    char feats[384];
    int builtin;
    uint32_t size;
};

struct PsxLobbyMatchCaps {
    int v;
    int aspect_num, aspect_den;
    int turbo_loads, bios_hle, fast_boot, auto_skip_fmv;
    int input_delay, input_prediction;
    int force_input_relay, force_turn, rollback, multitap_analog;
    int guest_memcard, guest_memcard_active;
    char language[16];
    char session_bios[16];
    char mod_plan_fp[72];
    // Must stay between 0 and PSX_LOBBY_MAX_MODS, since a loop up to a larger count would run past
    // the end of mods.
    int mod_count;
    PsxLobbyModPkg mods[PSX_LOBBY_MAX_MODS];
};

struct PsxLobbyBiosOffer {
    // A separate mark is needed because the other three flags can all be 0 in a real offer;
    // PsxLobbyMember keeps the same distinction with has_bios_offer.
    int present, can_openbios, can_scph1001, prefer_openbios;
};
struct PsxLobbyMemcardOffer {
    int present, has_card, share;
};
struct PsxLobbyModOffer {
    int present, count;
    PsxLobbyModPkg pkgs[PSX_LOBBY_MAX_MODS];
};

struct PsxLobbyListEntry {
    char lobby_id[40];
    char name[64];
    char game_name[64];
    char game_version[32];
    int player_count, max_slots, has_password;
    char host_endpoint[64];
    char lan_endpoints[4][64];
    // Counts rows of lan_endpoints, so 4 is its highest usable value; each row has room for 63
    // characters and a NUL.
    int lan_endpoint_count;
    int latency_ms;
    char host_country[4];
    int allow_spectators, max_spectators, spectator_count;
};

struct PsxLobbyOnlinePlayer {
    char player_id[40];  // left empty
    char display_name[64];
    char country[4];
    char lobby_id[40];
    char lobby_name[64];
    int hosting;
    char tag[12];
    char game_name[64];
};

struct PsxLobbyJoinInfo {
    int valid;
    char lobby_id[40];
    int session_id;
    int local_slot;
    char host_endpoint[64];
    char guest_endpoint[64];
    char peer_bind[64];
    char peer_endpoint[64];
    int player_count, max_slots;
    int local_is_spectator;
    int allow_spectators, max_spectators, spectator_count;
    int spectator_slot_base, spectator_relay_base, host_spectates;
    char status_key[64];
};

struct PsxLobbyMember {
    int slot;
    char player_id[40];
    char display_name[64];
    int ready, spectator;
    int has_bios_offer, can_openbios, can_scph1001, prefer_openbios;
    int has_memcard_offer, has_card, share_card;
    char country[4];
    // Embeds a whole mod offer, which makes one member record larger than 7000 bytes; mind the
    // stack before declaring arrays of it.
    PsxLobbyModOffer mod_offer;
};

struct PsxLobbyChatLine {
    char from_player_id[40];
    char from[64];
    char text[256];
    int mine, system, seq;
};

struct PsxLobbyTurnCredentials {
    int ok;
    char stun_host[128];
    int stun_port;
    char turn_host[128];
    int turn_port;
    char username[192];
    char password[128];
    int ttl_secs;
    // Sixty-four bits keep the seconds valid past 2038, when a signed 32-bit count overflows. Add
    // ttl_secs to it in the same width.
    int64_t received_at;  // seconds since 1970; 0 when none
};

// ---- Connection and identity.
int psx_lobby_connect(const char* url);
void psx_lobby_disconnect(void);
int psx_lobby_connected(void);
int psx_lobby_connecting(void);
// 1 once the server accepted the WebSocket upgrade.
int psx_lobby_upgraded(void);
// The connection advances through this call, so a loop that waits for psx_lobby_upgraded or
// psx_lobby_in_lobby to change has to pump on each turn.
void psx_lobby_pump(void);
const char* psx_lobby_default_url(void);
// The last connection problem as a sentence for the page ("" when none); cleared by connect.
const char* psx_lobby_last_problem(void);
void psx_lobby_set_display_name(const char* name);
const char* psx_lobby_display_name(void);
const char* psx_lobby_player_id(void);
void psx_lobby_set_game_identity(const char* game_name, const char* game_version);
const char* psx_lobby_game_version(void);
void psx_lobby_set_disc_fp(const char* fp);
const char* psx_lobby_disc_fp(void);

// ---- Requests (0 sent or queued, -1 refused).
int psx_lobby_request_list(void);
int psx_lobby_create(const char* name, const char* game_name, const char* game_version, const char* password,
                     const char* host_bind, const PsxLobbyMatchCaps* caps);
// A result of 0 only says that the message went out or waits in the queue. Whether the server let
// the player in shows after later pumps, through psx_lobby_in_lobby and psx_lobby_join_info.
int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind);
int psx_lobby_leave(void);
int psx_lobby_kick(int seat);
int psx_lobby_move_member(int from_seat, int to_seat);
int psx_lobby_seat_move_self(int seat);
int psx_lobby_seat_swap_request(int seat);
int psx_lobby_seat_swap_respond(int accept);
int psx_lobby_send_chat(const char* text);
int psx_lobby_send_server_chat(const char* text);
int psx_lobby_set_ready(int ready);
int psx_lobby_request_start(const PsxLobbyMatchCaps* caps);
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps);
int psx_lobby_send_signal(int type, int flag, const char* text);
int psx_lobby_request_turn_credentials(void);

// ---- Settings and offers.
void psx_lobby_set_max_slots(int n);
int psx_lobby_max_slots(void);
int psx_lobby_set_allow_spectators(int on);
int psx_lobby_allow_spectators_pref(void);
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer);
const PsxLobbyBiosOffer* psx_lobby_bios_offer(void);
void psx_lobby_set_memcard_offer(const PsxLobbyMemcardOffer* offer);
const PsxLobbyMemcardOffer* psx_lobby_memcard_offer(void);
void psx_lobby_set_mod_offer(const PsxLobbyModOffer* offer);
const PsxLobbyModOffer* psx_lobby_mod_offer(void);

// ---- Match capabilities and mod packages.
const PsxLobbyMatchCaps* psx_lobby_match_caps(void);
void psx_lobby_match_caps_defaults(PsxLobbyMatchCaps* caps);
void append_match_caps_json(char* out, const PsxLobbyMatchCaps* caps);
void ingest_match_caps_from_json(const char* message);
// No buffer size is passed, so the caller must provide room for the longest array. Twelve packages
// with id, ver, name and feats filled hold 12 * (95 + 31 + 63 + 383) = 6864 characters before any
// JSON punctuation, escapes or numbers.
int append_mod_pkg_array(char* out, const PsxLobbyModPkg* pkgs, int count);
// The compiler sees a plain pointer and does not check the bound in the parameter; the caller must
// really pass twelve records, even when it expects fewer packages.
int parse_mod_pkg_array(const char* text, const char* key, PsxLobbyModPkg out[PSX_LOBBY_MAX_MODS]);
int json_feats_ok(const char* feats);
int psx_lobby_settle_session_bios(char* out, size_t cap);

// ---- State and queries.
int psx_lobby_list_count(void);
// Indexes belong to the list as it stands now. A later pump may bring a new list, so read the
// count and the entries without pumping in between.
int psx_lobby_list_get(int index, PsxLobbyListEntry* out);
int psx_lobby_online_count(void);
int psx_lobby_online_get(int index, PsxLobbyOnlinePlayer* out);
int psx_lobby_chat_count(void);
int psx_lobby_chat_get(int index, PsxLobbyChatLine* out);
void psx_lobby_chat_clear(void);
int psx_lobby_server_chat_count(void);
int psx_lobby_server_chat_get(int index, PsxLobbyChatLine* out);
int psx_lobby_in_lobby(void);
int psx_lobby_is_host(void);
const char* psx_lobby_host_player_id(void);
// Returned without const, unlike psx_lobby_match_caps and psx_lobby_turn_credentials, so the
// compiler will not stop a caller from writing to the record.
PsxLobbyJoinInfo* psx_lobby_join_info(void);
int psx_lobby_member_count(void);
int psx_lobby_member_get(int index, PsxLobbyMember* out);
int psx_lobby_member_is_host(const PsxLobbyMember* member);
int psx_lobby_local_ready(void);
int psx_lobby_all_ready(void);
int psx_lobby_allow_spectators(void);
int psx_lobby_max_spectators(void);
int psx_lobby_spectator_count(void);
int psx_lobby_local_is_spectator(void);
int psx_lobby_spectator_slot_base(void);
int psx_lobby_spectator_slot(int i);
int psx_lobby_local_wire_slot(void);
int psx_lobby_seat_valid(int seat);
int psx_lobby_need_mods_count(void);
int psx_lobby_need_mods_get(int index, PsxLobbyModPkg* out);
int psx_lobby_need_mods_can_transfer(void);
int psx_lobby_mod_xfer_start(void);
int psx_lobby_mod_xfer_progress(void);
void psx_lobby_mod_xfer_cancel(void);
int psx_lobby_mod_xfer_failed(char* buf, size_t size);
int psx_lobby_seat_swap_incoming(char* buf, size_t size, int* seat_out);
int psx_lobby_seat_swap_outgoing(void);
void psx_lobby_seat_swap_clear(void);
int psx_lobby_launch_pending(void);
void psx_lobby_clear_launch_pending(void);
void psx_lobby_resume_waiting_room_rtt(void);
int psx_lobby_poll_signal(int* type, int* flag, char* text, size_t size);
void psx_lobby_clear_signals(void);
void psx_lobby_set_ice_signal_accept(int on);
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void);
int psx_lobby_member_latency_ms(int seat);

// ---- Paths (latency, endpoint, relay).
int endpoint_is_public_ipv4(const char* text);
int endpoint_port_is_zero(const char* text);
// The endpoint is changed in place and no size is passed; the endpoint fields of PsxLobbyJoinInfo,
// for instance, hold 64 bytes, NUL included.
int rewrite_relay_endpoint_to_lobby_host(char* endpoint);
int using_server_input_relay(void);

}  // extern "C"
