// LAN lobbies without a server: one process hosts (its state is the state file next to the
// executable, shared with other instances started there), guests on other machines keep the
// host's view in memory. Discovery by broadcast, joins through the file or the network, seats,
// swaps, chat, offers, start, kick and leave. Main thread only; once per launcher frame
// qe_np_lan_browse_pump and qe_np_lan_udp_pump run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "netplay/lan/lan_proto.h"

struct QeLanSwapState {
    uint8_t incoming_pending;
    char asker_id[48];
    char asker_name[64];
    int32_t asker_seat;
    int32_t outgoing;  // 0 none, 1 waiting, 2 accepted, -1 refused
};

struct QeLanChatLine {
    char player_id[48];
    char name[64];
    char text[256];
    int32_t system;
};

struct QeSlotPlan {
    int32_t local_index;
    int32_t count;
    uint32_t mask;
    int32_t seats[9];
};

struct QeLanMember {
    int seat;
    std::string name;
    bool is_host, is_self;
    QeLanSlotBios bios;
    QeLanSlotMemcard card;
};

struct QeLanChatView {
    std::string name, text;
    bool system, is_self;
    int seq;
};

// What the program around the lobby provides.
struct QeLanHooks {
    void (*refresh_bios_offer)();  // publishes the local BIOS offer (psx_lobby_set_bios_offer)
};
void qe_np_lan_set_hooks(const QeLanHooks& hooks);
// The folder of the state file (the executable's); the game name hosted lobbies carry.
void qe_np_lan_set_dir(const std::filesystem::path& dir);
void qe_np_lan_set_game(const std::string& game);

std::filesystem::path qe_np_lan_file();
bool qe_np_read_lan_state(QeLanLobbyState& st);
bool qe_np_write_lan_state(const QeLanLobbyState& st);
bool qe_np_lan_list_visible();

bool qe_np_lan_hosting();
bool qe_np_lan_joined();
bool qe_np_lan_remote();
const std::string& qe_np_lan_local_player_id();
int qe_np_lan_my_slot();

// Lobby options (adapter-wide; a guest takes the host's from START).
QeLanOptions& qe_np_lan_options();
int& qe_np_lan_guest_memcard();  // the host allows guest cards
int qe_np_lan_guest_memcard_allow();
int qe_np_lan_guest_memcard_active();
const std::string& qe_np_lan_session_bios();

// Operations of the callback table. Results: 0 done, -1 refused, -2 wrong password, -3 no
// lobby at that address, -4 no usable port.
int qe_np_lan_create(const char* name, std::string* endpoint, const char* password, int seats);
int qe_np_lan_join(const std::string& key, const char* password);
int qe_np_lan_leave();
void qe_np_lan_udp_pump();
void qe_np_lan_browse_start(int window_ms);
void qe_np_lan_browse_pump();
void qe_np_lan_request_list();
int qe_np_lan_list_count();
bool qe_np_lan_list_get(int row, QeLanDiscoveredLobby* out);
bool qe_np_lan_in_lobby();
int qe_np_lan_member_count();
bool qe_np_lan_member_get(int index, QeLanMember* out);
int qe_np_lan_seat_move_self(int seat);
int qe_np_lan_seat_swap_request(int seat);
bool qe_np_lan_seat_swap_incoming(std::string* name, int* seat);
int qe_np_lan_seat_swap_respond(int accept);
int qe_np_lan_seat_swap_outgoing();
void qe_np_lan_seat_swap_clear();
int qe_np_lan_move_member(int from, int to);
int qe_np_lan_kick(int seat);
int qe_np_lan_chat_send(const char* line);
int qe_np_lan_chat_count();
bool qe_np_lan_chat_get(int index, QeLanChatView* out);
void qe_np_lan_memcard_offer_set(int has_card, int share);
int qe_np_lan_guest_memcard_set(int on);
int qe_np_lan_request_start();
// The match has started and the launch can be planned (the socket is closed then).
bool qe_np_lan_ready_to_launch();
// Back from the match numbered `played` (0: whichever): the lobby is no longer started, the
// host listens on its port again and a network guest pulses its join from a new socket. A
// lobby already started again under another number keeps that start.
void qe_np_lan_after_match(uint32_t played);

// Seat helpers (exposed for the tests).
int qe_np_lan_find_slot_by_id(const QeLanLobbyState& st, const std::string& id);
int qe_np_lan_find_guest_slot_by_name(const QeLanLobbyState& st, const std::string& name);
std::string qe_np_lan_unique_display_name(const QeLanLobbyState& st, const std::string& name, int exclude);
int qe_np_lan_seat_guest(QeLanLobbyState& st, const std::string& id, const std::string& name);
std::string qe_np_lan_sanitise_chat(const char* text);
// Inserts by key: overwrite, append below 16, else replace the least recently seen.
void qe_np_lan_discovered_insert(const QeLanDiscoveredLobby& row);
void qe_np_lan_discovered_prune(uint32_t now_ms);
QeSlotPlan qe_np_plan_session_slots(const int* seats, int n, int host_seat, int local_seat, bool hosting);
// The settled session BIOS over the occupied seats' records.
const char* qe_np_lan_settle_bios(const QeLanLobbyState& st, const QeLanSlotBios bios[QE_LAN_SEATS]);
