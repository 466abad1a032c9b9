// The lobby client's state record and the steps its files share (main thread only, except
// the connect worker's results, which are atomics).
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/lobby/psx_lobby.h"
#include "netplay/ice/rnet_ice.h"

namespace kv::lobby {

constexpr int kQueueSlots = 8;
constexpr size_t kQueueText = 8192;
constexpr char kDefaultVersion[] = "0.1.3";

struct ChatRing {
    PsxLobbyChatLine lines[PSX_LOBBY_CHAT_LINES];
    int head, count, seq;
};

struct SignalEntry {
    int type, flag;
    char text[2048];
};

struct ClientState {
    // Connection.
    int sock;
    int connected, upgraded;
    char host[128];
    int port;
    char path[128];
    char peer_addr[64];
    char ws_key[25];
    char hs_buf[4096];
    uint64_t hs_len;
    uint8_t frame_buf[4096];
    uint64_t frame_len;
    // Identity.
    char player_id[40];
    char display_name[64];
    char game_name[64];
    char game_version[32];
    char disc_fp[65];
    char local_bind[64];
    // Outgoing queue.
    char queue[kQueueSlots][kQueueText];
    int queue_count;
    // Lists.
    PsxLobbyListEntry list[PSX_LOBBY_MAX_LIST];
    int list_count;
    PsxLobbyOnlinePlayer online[PSX_LOBBY_MAX_ONLINE];
    int online_count;
    // Lobby.
    int in_lobby, is_host;
    char host_player_id[40];
    PsxLobbyJoinInfo join;
    PsxLobbyMember members[PSX_LOBBY_MAX_MEMBERS];
    int member_count, local_ready, all_ready, launch_pending;
    PsxLobbyMatchCaps caps;
    PsxLobbyModPkg need_mods[PSX_LOBBY_MAX_MODS];
    int need_mods_count, need_mods_can_transfer;
    ChatRing chat, schat;
    // Seat swap.
    int swap_in_pending;
    char swap_asker_id[40];
    char swap_asker_name[64];
    int swap_asker_slot;
    int swap_out_state;
    uint64_t swap_out_since_ms;
    // ICE signals.
    SignalEntry signals[PSX_LOBBY_SIGNALS];
    int sig_read, sig_write, sig_count, sig_accept;
    int match_running;
    PsxLobbyTurnCredentials turn;
    int turn_requested;
    int seat_latency[12];
    uint64_t next_member_ping_ms;
};

extern ClientState g_lc;
extern int g_lobby_max_slots;
extern int g_allow_spectators_pref;
extern PsxLobbyBiosOffer g_bios_offer;
extern PsxLobbyMemcardOffer g_memcard_offer;
extern PsxLobbyModOffer g_mod_offer;

// Clocks (tests may replace them).
uint64_t now_ms();
int64_t now_secs();
using MsClock = uint64_t (*)();
using SecsClock = int64_t (*)();
void set_clocks(MsClock ms, SecsClock secs);

// Text helpers.
void copy_text(char* dst, size_t cap, const char* src);
// Escapes for a JSON string; `limit` bounds the escaped bytes (pairs never split).
void json_escape(const char* src, char* dst, size_t cap, size_t limit);
void json_get_str(const char* text, const char* key, char* dst, size_t cap);
int json_get_bool(const char* text, const char* key, int dflt);
long json_get_int(const char* text, const char* key, long dflt);
bool json_has_key(const char* text, const char* key);
// The ":" after the first occurrence of the quoted key that is followed by one, or null.
const char* json_find_key(const char* text, const char* key);
// Whether the text is one object: "{" first, its braces balanced, only blanks after it.
bool json_object_complete(const char* text);
int json_extract_object(const char* text, const char* key, char* dst, size_t cap);
// Walks the array of objects after `key`: calls `fn` for each object cut to `obj_cap` - 1
// characters until it returns false or `max` objects were given. 1 when the array closed.
using ObjectFn = bool (*)(const char* object, void* user);
int json_each_object(const char* text, const char* key, size_t obj_cap, ObjectFn fn, void* user);

// Queue and frames.
int enqueue(const char* text);
int send_or_queue(const char* text);
void flush_pending();
void queue_hello();
void format_list_request(char* out, size_t cap);
void drain_ws_pending();
void dispatch_message(const char* text);
void client_reset_keep_identity();
void note_problem(const char* fmt, ...);

// State updaters.
void chat_push(const char* from_id, const char* from, const char* text, int system);
void schat_push(const char* from_id, const char* from, const char* text);
void enqueue_signal(int type, int flag, const char* text);
int member_slot_for_player(const char* player_id);
void member_block_clear();
void join_info_clear_membership();

// Paths (latency probes, endpoint advertisement, relay, beacon).
void probes_stop_all();
void probes_on_created();
void probes_on_launch();
void probes_on_lobby_end();
void probes_restart_waiting_room();
void probes_on_list(bool refresh_taken, bool had_old, bool cut);
void probes_request_list_refresh();
bool probes_take_list_refresh();
void probes_pump();
void lan_beacon_update();
void apply_latency_report(const char* from_player_id, const char* text);
void fill_peer_bind_from_join();

}  // namespace kv::lobby
