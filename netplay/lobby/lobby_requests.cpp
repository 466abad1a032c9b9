// The requests the lobby client sends: each checks its conditions, then writes one JSON
// message with escaped strings.
#include <cstdio>
#include <cstring>

#include "netplay/lobby/lobby_internal.h"
#include "netplay/lobby/rnet_ws.h"

namespace kv::lobby {

// These offers are remembered until a setter replaces them, and setting one sends nothing. The mod
// offer goes out with the next psx_lobby_join, the BIOS and memory card offers with the next
// psx_lobby_set_ready.
PsxLobbyBiosOffer g_bios_offer{};
PsxLobbyMemcardOffer g_memcard_offer{};
PsxLobbyModOffer g_mod_offer{};

namespace {

// Length at which a message is refused: 6143 characters pass, 6144 do not. Create, start and
// set_match_caps format into a larger 8192-byte buffer and then check against this limit, while
// join uses it as its buffer size.
constexpr size_t kBigMessage = 6144;

// One escaped copy of a text for a JSON string (bounded by its own field).
struct Esc {
    char s[1200];
    // An Esc written inside a snprintf argument list lives until that whole statement ends, so its
    // s pointer stays valid for the call. Do not keep the pointer beyond the statement.
    explicit Esc(const char* text, size_t limit = sizeof(s) - 1) { json_escape(text, s, sizeof s, limit); }
};

const char* tf(int v) { return v ? "true" : "false"; }
const char* version_or_default() { return g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion; }
bool connected() { return psx_lobby_connected() != 0; }

}  // namespace

void queue_hello() {
    // Room for two escaped fields of up to 1199 characters each plus 47 fixed ones: 2445 in all,
    // so the closing brace still fits.
    char msg[2600];
    std::snprintf(msg, sizeof msg, "{\"op\":\"hello\",\"display_name\":\"%s\",\"game_name\":\"%s\"}",
                  Esc(g_lc.display_name).s, Esc(g_lc.game_name).s);
    send_or_queue(msg);
}

// Builds one of three forms. A version other than "dev" sends game name and version, even if the
// name is empty; "dev" drops the version and sends the name alone; "dev" with no name asks for the
// list without a filter.
void format_list_request(char* msg, size_t cap) {
    const char* version = version_or_default();
    if (std::strcmp(version, "dev") != 0)
        std::snprintf(msg, cap, "{\"op\":\"list\",\"game_name\":\"%s\",\"game_version\":\"%s\"}",
                      Esc(g_lc.game_name).s, Esc(version).s);
    else if (g_lc.game_name[0])
        std::snprintf(msg, cap, "{\"op\":\"list\",\"game_name\":\"%s\"}", Esc(g_lc.game_name).s);
    else
        std::snprintf(msg, cap, "{\"op\":\"list\"}");
}

}  // namespace kv::lobby

using namespace kv::lobby;

extern "C" {

// There is no connection check here, unlike in create and join: the result is whatever
// send_or_queue reports. The probes are told about the refresh before the request goes out,
// whether or not sending then succeeds.
int psx_lobby_request_list(void) {
    char msg[512];
    format_list_request(msg, sizeof msg);
    probes_request_list_refresh();
    return send_or_queue(msg);
}

// Each empty argument falls back to remembered state and then to a fixed text. The chosen bind
// address, the caps and possibly the game identity are stored in g_lc before sending, so they stay
// set even when the length check or the send returns a failure.
int psx_lobby_create(const char* name, const char* game_name, const char* game_version, const char* password,
                     const char* host_bind, const PsxLobbyMatchCaps* caps) {
    if (!connected()) return -1;
    // The status key and the needed-mods values describe an earlier attempt, so they are reset
    // before a new one starts.
    g_lc.join.status_key[0] = '\0';
    g_lc.need_mods_count = 0;
    g_lc.need_mods_can_transfer = 0;
    const char* game = game_name && game_name[0] ? game_name : g_lc.game_name[0] ? g_lc.game_name : "Game";
    const char* version = game_version && game_version[0] ? game_version
                          : g_lc.game_version[0]          ? g_lc.game_version
                                                          : kDefaultVersion;
    // version may point into g_lc.game_version itself, which is written a few lines below. The
    // local copy keeps source and destination apart, and gives the message and g_lc the same,
    // possibly shortened, text.
    char version_used[32];
    copy_text(version_used, sizeof version_used, version);
    // Only an explicit game name replaces the remembered pair. A version passed without a name is
    // used for this one message and leaves g_lc as it was.
    if (game_name && game_name[0]) {
        copy_text(g_lc.game_name, sizeof g_lc.game_name, game_name);
        copy_text(g_lc.game_version, sizeof g_lc.game_version, version_used);
    }
    copy_text(g_lc.local_bind, sizeof g_lc.local_bind, host_bind && host_bind[0] ? host_bind : "0.0.0.0:7777");
    static char caps_json[4096];
    // The buffer is static, so it still holds the previous call's text. Without this reset, a
    // create without caps would repeat the old ones; an empty string simply adds nothing before
    // the closing brace.
    caps_json[0] = '\0';
    if (caps && caps->v) {
        g_lc.caps = *caps;
        append_match_caps_json(caps_json, caps);
    }
    static char msg[8192];
    const int n = std::snprintf(msg, sizeof msg,
                                "{\"op\":\"create\",\"name\":\"%s\",\"game_name\":\"%s\",\"game_version\":\"%s\","
                                "\"password\":\"%s\",\"max_slots\":%d,\"allow_spectators\":%s,\"host_bind\":\"%s\","
                                "\"display_name\":\"%s\",\"disc_fp\":\"%s\"%s}",
                                Esc(name && name[0] ? name : "Lobby").s, Esc(game).s, Esc(version_used).s,
                                Esc(password ? password : "").s, g_lobby_max_slots, tf(g_allow_spectators_pref),
                                Esc(g_lc.local_bind).s, Esc(g_lc.display_name[0] ? g_lc.display_name : "Host").s,
                                Esc(g_lc.disc_fp).s, caps_json);
    // snprintf returns the full length the text needed, so a message that was cut off is caught
    // here too. Broken JSON is therefore not sent.
    if (n < 0 || size_t(n) >= kBigMessage) return -1;
    return send_or_queue(msg);
}

int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind) {
    if (!lobby_id || !lobby_id[0] || !connected()) return -1;
    g_lc.join.status_key[0] = '\0';
    g_lc.need_mods_count = 0;
    g_lc.need_mods_can_transfer = 0;
    copy_text(g_lc.local_bind, sizeof g_lc.local_bind, guest_bind && guest_bind[0] ? guest_bind : "0.0.0.0:7778");
    // Holds the 4096-byte array buffer plus 22 characters of wrapping, at most 4117 characters. It
    // stays empty, and the join goes out without a mod offer, if no offer is present, its count is
    // zero or the array cannot be built.
    static char offer[4200];
    offer[0] = '\0';
    if (g_mod_offer.present && g_mod_offer.count > 0) {
        static char arr[4096];
        if (append_mod_pkg_array(arr, g_mod_offer.pkgs, g_mod_offer.count))
            std::snprintf(offer, sizeof offer, ",\"mod_offer\":{\"pkgs\":%s}", arr);
    }
    static char msg[kBigMessage];
    const int n = std::snprintf(msg, sizeof msg,
                                "{\"op\":\"join\",\"lobby_id\":\"%s\",\"password\":\"%s\",\"guest_bind\":\"%s\","
                                "\"display_name\":\"%s\",\"game_name\":\"%s\",\"game_version\":\"%s\",\"disc_fp\":\"%s\"%s}",
                                Esc(lobby_id).s, Esc(password ? password : "").s, Esc(g_lc.local_bind).s,
                                Esc(g_lc.display_name[0] ? g_lc.display_name : "Guest").s, Esc(g_lc.game_name).s,
                                Esc(version_or_default()).s, Esc(g_lc.disc_fp).s, offer);
    // Here the limit equals the buffer size, so this refuses exactly the messages that snprintf
    // had to shorten.
    if (n < 0 || size_t(n) >= sizeof msg) return -1;
    return send_or_queue(msg);
}

// The leave message goes first, but its result is only passed back: the local lobby state is torn
// down even if sending failed. A caller that gets an error is thus still out of the lobby on this
// side.
int psx_lobby_leave(void) {
    const int rc = send_or_queue("{\"op\":\"leave\"}");
    g_lc.match_running = 0;
    probes_on_lobby_end();
    g_lc.in_lobby = 0;
    g_lc.is_host = 0;
    g_lc.host_player_id[0] = '\0';
    member_block_clear();
    psx_lobby_clear_signals();
    // From here enqueue_signal drops what arrives, so late signals of the old lobby do not fill
    // the emptied queue. psx_lobby_set_ice_signal_accept has to turn it on again for the next
    // session.
    g_lc.sig_accept = 0;
    // -1 stands for no measurement, the same value psx_lobby_member_latency_ms gives for a seat it
    // cannot answer for.
    for (int& l : g_lc.seat_latency) l = -1;
    g_lc.next_member_ping_ms = 0;
    return rc;
}

// Host only. The seat must be in a legal range, but whether anyone sits there is not checked
// before sending.
int psx_lobby_kick(int seat) {
    if (!connected() || !g_lc.in_lobby || !g_lc.is_host || !psx_lobby_seat_valid(seat)) return -1;
    char msg[64];
    std::snprintf(msg, sizeof msg, "{\"op\":\"kick\",\"slot\":%d}", seat);
    return send_or_queue(msg);
}

// Host only. Both seats may be player or spectator seats, so a member can be moved between the two
// groups; a move onto the same seat is refused.
int psx_lobby_move_member(int from_seat, int to_seat) {
    if (!connected() || !g_lc.in_lobby || !g_lc.is_host || !psx_lobby_seat_valid(from_seat) ||
        !psx_lobby_seat_valid(to_seat) || from_seat == to_seat)
        return -1;
    char msg[96];
    std::snprintf(msg, sizeof msg, "{\"op\":\"move\",\"from_slot\":%d,\"to_slot\":%d}", from_seat, to_seat);
    return send_or_queue(msg);
}

// Any member may ask this for their own seat, so there is no host check. Local seat data is not
// changed here.
int psx_lobby_seat_move_self(int seat) {
    if (!connected() || !g_lc.in_lobby || !psx_lobby_seat_valid(seat)) return -1;
    char msg[64];
    std::snprintf(msg, sizeof msg, "{\"op\":\"seat_move\",\"to_slot\":%d}", seat);
    return send_or_queue(msg);
}

int psx_lobby_seat_swap_request(int seat) {
    psx_lobby_seat_swap_outgoing();  // lets an unanswered request time out first
    if (!connected() || !g_lc.in_lobby || !psx_lobby_seat_valid(seat) || g_lc.swap_out_state == 1) return -1;
    char msg[80];
    std::snprintf(msg, sizeof msg, "{\"op\":\"seat_swap_request\",\"target_slot\":%d}", seat);
    // A request the queue could not take is not waited for.
    if (send_or_queue(msg) != 0) return -1;
    // State 1 means waiting for an answer. It is set only after the send succeeded, and the
    // timestamp starts the timeout that psx_lobby_seat_swap_outgoing measures.
    g_lc.swap_out_state = 1;
    g_lc.swap_out_since_ms = now_ms();
    return 0;
}

int psx_lobby_seat_swap_respond(int accept) {
    if (!g_lc.swap_in_pending) return -1;
    // The pending question is used up before the connection check, so it can be answered once
    // only, even if this call then returns -1.
    g_lc.swap_in_pending = 0;
    if (!connected() || !g_lc.in_lobby) return -1;
    char msg[1400];
    std::snprintf(msg, sizeof msg, "{\"op\":\"seat_swap_answer\",\"accept\":%s,\"asker_player_id\":\"%s\"}", tf(accept),
                  Esc(g_lc.swap_asker_id).s);
    return send_or_queue(msg);
}

// Needs a lobby, unlike the server chat below. The line is not added to the local chat ring here.
// At most 519 escaped characters plus 23 fixed ones make 542, which fits the 600-byte message.
int psx_lobby_send_chat(const char* text) {
    if (!text || !text[0] || !connected() || !g_lc.in_lobby) return -1;
    char esc[520];
    json_escape(text, esc, sizeof esc, 518);
    char msg[600];
    std::snprintf(msg, sizeof msg, "{\"op\":\"chat\",\"text\":\"%s\"}", esc);
    return send_or_queue(msg);
}

int psx_lobby_send_server_chat(const char* text) {
    if (!text || !text[0] || !connected()) return -1;
    char esc[520];
    json_escape(text, esc, sizeof esc, 518);
    // Sized for a game name of up to 1199 escaped characters, 519 of text and 45 fixed ones: 1763
    // in all.
    char msg[1900];
    std::snprintf(msg, sizeof msg, "{\"op\":\"server_chat\",\"game_name\":\"%s\",\"text\":\"%s\"}",
                  Esc(g_lc.game_name).s, esc);
    return send_or_queue(msg);
}

// Sends the ready flag together with whichever BIOS and memory card offers are present; an absent
// offer leaves its key out entirely. g_lc.local_ready is not touched here.
int psx_lobby_set_ready(int ready) {
    if (!connected() || !g_lc.in_lobby) return -1;
    char card[128] = "";
    if (g_memcard_offer.present)
        std::snprintf(card, sizeof card, ",\"memcard_offer\":{\"v\":1,\"has_card\":%s,\"share\":%s}",
                      tf(g_memcard_offer.has_card), tf(g_memcard_offer.share));
    char msg[1024];
    int n;
    if (g_bios_offer.present)
        n = std::snprintf(msg, sizeof msg,
                          "{\"op\":\"set_ready\",\"ready\":%s,\"bios_offer\":{\"v\":1,\"prefer\":\"%s\","
                          "\"can_openbios\":%s,\"can_scph1001\":%s}%s}",
                          tf(ready), g_bios_offer.prefer_openbios ? "openbios" : "scph1001",
                          tf(g_bios_offer.can_openbios), tf(g_bios_offer.can_scph1001), card);
    else
        n = std::snprintf(msg, sizeof msg, "{\"op\":\"set_ready\",\"ready\":%s%s}", tf(ready), card);
    // The limit is 511 characters although the buffer holds more, so anything from 512 up is
    // refused, not shortened.
    if (n < 0 || n > 511) return -1;
    return send_or_queue(msg);
}

int psx_lobby_request_start(const PsxLobbyMatchCaps* caps) {
    if (!connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
    static char caps_json[4096];
    caps_json[0] = '\0';
    if (caps && caps->v) {
        g_lc.caps = *caps;
        // An empty session BIOS is settled in the stored copy, since the caller's struct is const.
        // The JSON below must therefore be built from g_lc.caps, or the settled value would be
        // missing from the message.
        if (!g_lc.caps.session_bios[0])
            psx_lobby_settle_session_bios(g_lc.caps.session_bios, sizeof g_lc.caps.session_bios);
        append_match_caps_json(caps_json, &g_lc.caps);
    }
    static char msg[8192];
    const int n = std::snprintf(msg, sizeof msg, "{\"op\":\"start\"%s}", caps_json);
    if (n < 0 || size_t(n) >= kBigMessage) return -1;
    return send_or_queue(msg);
}

// Unlike the start request, this one refuses missing caps, because the message would have nothing
// to say. It sends the caps as given, without settling an empty session BIOS.
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps) {
    if (!caps || !caps->v || !connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
    g_lc.caps = *caps;
    static char caps_json[4096];
    caps_json[0] = '\0';
    append_match_caps_json(caps_json, caps);
    static char msg[8192];
    const int n = std::snprintf(msg, sizeof msg, "{\"op\":\"set_match_caps\"%s}", caps_json);
    if (n < 0 || size_t(n) >= kBigMessage) return -1;
    return send_or_queue(msg);
}

int psx_lobby_send_signal(int type, int flag, const char* text) {
    if (!connected() || !g_lc.in_lobby) return -1;
    static char esc[4100];
    // Null text is sent as an empty string. With up to 4099 characters here, 1199 of lobby id and
    // at most 95 for the rest, the message stays below its 5600 bytes.
    json_escape(text ? text : "", esc, sizeof esc, 4094);
    static char msg[5600];
    std::snprintf(msg, sizeof msg,
                  "{\"op\":\"signal\",\"lobby_id\":\"%s\",\"to_player_id\":\"\",\"type\":%d,\"flag\":%d,\"text\":\"%s\"}",
                  Esc(g_lc.join.lobby_id).s, type, flag, esc);
    // Once the connection is upgraded, the signal is written straight to the socket and the result
    // reduced to 0 or -1. Before that it waits in the queue.
    if (g_lc.upgraded) return rnet_ws_write_text(g_lc.sock, msg, 1) == 0 ? 0 : -1;
    return enqueue(msg);
}

// Returns 0 both when the held credentials are still good and when a new request was queued, so
// callers must look at the credentials' ok field.
int psx_lobby_request_turn_credentials(void) {
    const PsxLobbyTurnCredentials* t = psx_lobby_turn_credentials();
    // Renews a minute before expiry. With a lifetime of 600 received at 1000, second 1539 still
    // gives 599 < 600 and keeps them; second 1540 asks again. This comes before the connection
    // check, so held credentials also serve while offline.
    if (t->ok && t->received_at > 0 && t->ttl_secs > 0 && now_secs() - t->received_at + 60 < t->ttl_secs) return 0;
    if (!connected()) return -1;
    if (enqueue("{\"op\":\"get_turn_credentials\"}") != 0) return -1;
    g_lc.turn_requested = 1;
    return 0;
}

// Clamps to 2 through 8, so 1 becomes 2 and 12 becomes 8. The value is read by the next create and
// does not alter a lobby that already exists.
void psx_lobby_set_max_slots(int n) { g_lobby_max_slots = n < 3 ? 2 : n > 8 ? 8 : n; }
int psx_lobby_max_slots(void) { return g_lobby_max_slots; }
int psx_lobby_set_allow_spectators(int on) { return g_allow_spectators_pref = on ? 1 : 0; }
int psx_lobby_allow_spectators_pref(void) { return g_allow_spectators_pref; }

void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer) {
    g_bios_offer = offer ? *offer : PsxLobbyBiosOffer{};
    // An offer that is present but names no usable BIOS is turned into one that can use OpenBIOS,
    // so the ready message does not announce a player with no option at all.
    if (g_bios_offer.present && !g_bios_offer.can_openbios && !g_bios_offer.can_scph1001) g_bios_offer.can_openbios = 1;
}
const PsxLobbyBiosOffer* psx_lobby_bios_offer(void) { return &g_bios_offer; }
void psx_lobby_set_memcard_offer(const PsxLobbyMemcardOffer* offer) {
    g_memcard_offer = offer ? *offer : PsxLobbyMemcardOffer{};
}
const PsxLobbyMemcardOffer* psx_lobby_memcard_offer(void) { return &g_memcard_offer; }
void psx_lobby_set_mod_offer(const PsxLobbyModOffer* offer) {
    g_mod_offer = offer ? *offer : PsxLobbyModOffer{};
    // Join passes this count along with the package array, so it is kept between zero and
    // PSX_LOBBY_MAX_MODS whatever the caller supplied.
    if (g_mod_offer.count < 0) g_mod_offer.count = 0;
    if (g_mod_offer.count > PSX_LOBBY_MAX_MODS) g_mod_offer.count = PSX_LOBBY_MAX_MODS;
}
const PsxLobbyModOffer* psx_lobby_mod_offer(void) { return &g_mod_offer; }

}  // extern "C"
