// The LAN lobby's records and its text messages over UDP: one message per datagram, lines
// ended by "\n", the first line "ZELB<version> <WORD>". Every message is written and read
// here; what the host and the guests do with them lives in lan_lobby.cpp.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int QE_LAN_SEATS = 8;
constexpr int QE_LAN_DEFAULT_PORT = 7777;
constexpr int QE_LAN_SCAN_PORTS = 32;
constexpr size_t QE_LAN_RECV_LOBBY = 2559;
constexpr size_t QE_LAN_RECV_BROWSE = 1023;
constexpr size_t QE_LAN_RECV_PROBE = 63;

struct QeLanLobbyState {
    std::string name, game, endpoint, host_name, guest_name, password;
    int32_t started = 0;
    int32_t host_slot = 0;
    int32_t seat_count = 2;
    uint32_t session_id = 1;
    std::string seat_names[QE_LAN_SEATS];
    std::string seat_ids[QE_LAN_SEATS];
};

struct QeLanSlotBios {
    int32_t known, prefers_openbios, has_openbios, has_retail;
    bool operator==(const QeLanSlotBios&) const = default;
};
constexpr QeLanSlotBios kQeLanBiosDefault{0, 1, 1, 0};

struct QeLanSlotMemcard {
    int32_t known, has_card, share;
    bool operator==(const QeLanSlotMemcard&) const = default;
};

struct QeLanDiscoveredLobby {
    char key[64];
    char name[64];
    char game[64];
    int32_t player_count;
    int32_t seat_count;
    int32_t password;
    int32_t latency_ms;
    int32_t input_delay;
    int32_t input_prediction;
    int32_t rollback;
    uint32_t session_id;
    uint32_t last_seen_ms;
};

// Restores the record's invariants (seat count, host seat, the two legacy names).
void qe_np_lan_sync_legacy_names(QeLanLobbyState& st);
// Occupied seats among the first seat_count.
int qe_lan_player_count(const QeLanLobbyState& st);
// The port after the last colon when 1..65535, else 7777.
int qe_lan_endpoint_port(std::string_view endpoint);
// Splits "a.b.c.d:port" at its last colon; false unless the address is 1..63 characters of
// dotted IPv4. A missing or out-of-range port gives 7777.
bool qe_lan_split_endpoint(std::string_view endpoint, sockaddr_in* out);

// ---- Recognition: the exact first bytes of each message.
enum class QeLanMsg {
    kNone,
    kBrowse, kBeacon, kPing, kPong, kJoin3, kJoin1, kErr,
    kUpdate5, kUpdate4, kUpdate3, kUpdate2, kUpdate1,
    kLeave3, kLeave1, kKick, kStart,
    kChatReq, kChat, kSeatMove, kSwapAsk, kSwapAns, kSwapRes, kMemcard,
    kToken,
};
// Matches the messages in `order` only; kNone when none matches.
QeLanMsg qe_lan_recognise(std::string_view data, const QeLanMsg* order, size_t n);
// The message body: everything after the first line's "\n" (empty when there is none).
std::string_view qe_lan_body(std::string_view data);

// ---- Writing. Each result is cut at the message's size limit.
struct QeLanOffer {
    int bios_present;  // without it the BIOS lines are "openbios", 1, 0
    int prefers_openbios, has_openbios, has_retail;
    int has_card, share;  // the local card offer (0, 0 when unset)
};
struct QeLanOptions {
    int input_delay = 6, input_prediction = 10, rollback = 1;
};
std::string qe_lan_fmt_browse();
std::string qe_lan_fmt_ping();
std::string qe_lan_fmt_pong();
std::string qe_lan_fmt_kick();
std::string qe_lan_fmt_err(bool bad_password);
std::string qe_lan_fmt_beacon(const QeLanLobbyState& st, const QeLanOptions& o);
// `token` is the seat's secret from an earlier answer; a pulse that has one sends it in place
// of the password.
std::string qe_lan_fmt_join3(std::string_view id, std::string_view name, std::string_view password, const QeLanOffer& offer,
                             std::string_view token);
std::string qe_lan_fmt_update(int version, const QeLanLobbyState& st, const QeLanSlotBios bios[QE_LAN_SEATS],
                              const QeLanSlotMemcard cards[QE_LAN_SEATS], int guest_cards);
std::string qe_lan_fmt_leave3(std::string_view id);
std::string qe_lan_fmt_start(uint32_t session, const QeLanOptions& o, std::string_view bios_token, int guest_card);
std::string qe_lan_fmt_chatreq(std::string_view id, std::string_view text);
std::string qe_lan_fmt_chat(std::string_view id, std::string_view name, std::string_view text);
std::string qe_lan_fmt_seatmove(std::string_view id, int seat);
std::string qe_lan_fmt_swapask(std::string_view id, std::string_view name, int seat);
std::string qe_lan_fmt_swapans(std::string_view answerer, std::string_view asker, int accept);
std::string qe_lan_fmt_swapres(int swapped);
std::string qe_lan_fmt_memcard(std::string_view id, int has_card, int share);
// The host's answer to the seat's owner only: that seat's secret.
std::string qe_lan_fmt_token(std::string_view token);

// ---- Reading. Each takes the whole datagram (already cut to its receive buffer).
// A BEACON from `from`; false when malformed or the key is empty.
bool qe_lan_parse_beacon(std::string_view data, const sockaddr_in& from, uint32_t arrival_ms, uint32_t browse_t0_ms,
                         QeLanDiscoveredLobby* out);
struct QeLanJoin {
    int version = 3;
    std::string id, name, password, token;
    QeLanSlotBios bios = kQeLanBiosDefault;
    QeLanSlotMemcard card{};
};
bool qe_lan_parse_join3(std::string_view data, QeLanJoin* out);
bool qe_lan_parse_join1(std::string_view data, QeLanJoin* out);
// UPDATE of any version into `st` (a fresh copy is best); versions 4 and 5 reset the tables
// they carry before reading seats, even when the message is then rejected. `guest_cards` is
// written only by a whole version-5 message.
bool qe_lan_parse_update(int version, std::string_view data, QeLanLobbyState& st, QeLanSlotBios bios[QE_LAN_SEATS],
                         QeLanSlotMemcard cards[QE_LAN_SEATS], int* guest_cards);
struct QeLanStart {
    uint32_t session = 0;  // 0: not given
    bool rest = false;     // line 1 was terminated: the token applies
    bool has_delay = false, has_prediction = false, has_rollback = false, has_guest_card = false;
    int input_delay = 6, input_prediction = 10, rollback = 1, guest_card = 0;
    std::string bios_token = "openbios";
};
QeLanStart qe_lan_parse_start(std::string_view data);
// Messages of up to three field lines: `need` lines must be terminated, the next runs to "\n"
// or the end. False when malformed.
bool qe_lan_parse_fields(std::string_view data, int need, int total, std::string out[3]);
// The reason line of an ERR: true for a wrong password.
bool qe_lan_err_is_bad_password(std::string_view data);
