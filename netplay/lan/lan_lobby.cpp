// The LAN lobby's host and guest flows over lan_proto's messages and lan_state's file.
//
// Seat ownership: every seat a network guest holds carries a secret token that the host sends
// only to that guest. Requests that name a seated player count only from the address recorded
// for the seat, and a seat is rebound to a new address only with its token (or from its
// recorded address with the password), so a member who knows another's player id (ids travel
// in every UPDATE) cannot take that seat over. A guest sends the password in its first JOIN and
// the token in every later one.
#include "netplay/lan/lan_lobby.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "netplay/lan/lan_state.h"
#include "netplay/lobby/psx_lobby.h"
#include "netplay/rnet/rnet_chat.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace {

// Number of chat lines the ring in Lan holds; once it is full, chat_push overwrites the oldest
// line.
constexpr int kChatRing = 64;
constexpr int kDiscovered = 16;
constexpr uint32_t kBeaconEveryMs = 2000;
// A network guest repeats its JOIN this often; each pulse renews its recorded address on the host
// and is answered with a fresh set of UPDATE messages.
constexpr uint32_t kPulseEveryMs = 400;
constexpr uint32_t kProbeMs = 750;
constexpr uint32_t kAnswerMs = 1000;
// A discovered row not seen for longer than this is dropped by qe_np_lan_discovered_prune, which
// the list functions run before they count or return rows.
constexpr uint32_t kExpireMs = 8000;
// The bound makes one pump return to its caller even when datagrams keep arriving; what is left
// waits in the socket for the next pump.
constexpr int kDrainMax = 256;  // datagrams read per pump

// The whole state of the LAN lobby in this process, shared by the host, the guest and the browsing
// side. The per-seat arrays are indexed by seat number, so whatever moves or frees a seat has to
// treat all of them alike; swap_seats and reset_seat_tables do that.
struct Lan {
    std::filesystem::path dir;
    std::string game = "PSX";
    QeLanHooks hooks{};
    // Three roles come out of these flags: hosting alone is the host, joined with remote is a
    // guest over UDP, and joined without remote is a guest on the host's own machine that works
    // through the lobby file.
    bool hosting = false, joined = false, remote = false;
    // A network guest's copy of the lobby. While remote is set, qe_np_read_lan_state and
    // qe_np_write_lan_state use this copy in place of the file.
    QeLanLobbyState remote_state;
    std::string endpoint, player_id;
    PlatformSocket udp = kPlatformNoSocket;
    // Tells whether the peers entry of the same index holds a usable address. Host messages to a
    // seat go out only when it is set, and from_owner rejects every sender for a seat without it.
    bool peer_ok[QE_LAN_SEATS] = {};
    sockaddr_in peers[QE_LAN_SEATS] = {};
    std::string seat_token[QE_LAN_SEATS];  // host side: each network guest's secret
    std::string my_token;                  // guest side: the secret of the own seat
    int my_slot = -1;
    QeLanSlotBios slot_bios[QE_LAN_SEATS];
    QeLanSlotMemcard slot_card[QE_LAN_SEATS] = {};
    QeLanSwapState swap{};
    QeLanChatLine chat[kChatRing] = {};
    int chat_head = 0, chat_count = 0;
    // Line numbers start at 1 and go on across clears. Outside chat_push, the oldest number plus
    // chat_count equals chat_pushes plus one, which lets qe_np_lan_chat_get number a line from its
    // index.
    uint32_t chat_pushes = 0, chat_oldest_seq = 1;
    std::string chat_membership;
    QeLanDiscoveredLobby discovered[kDiscovered] = {};
    int discovered_n = 0;
    PlatformSocket browse = kPlatformNoSocket;
    uint32_t browse_t0 = 0, browse_deadline = 0;
    // Set by qe_np_lan_request_list and used up by the next browse pump, which then looks once for
    // a lobby in this machine's file.
    bool browse_file_pending = false;
    QeLanOptions opts;
    int guest_memcard = 1, guest_memcard_allow = 1, guest_memcard_active = 0;
    // The BIOS settled for the coming match. Empty means not settled yet, and a network guest does
    // not launch while it is empty.
    std::string session_bios;
    // False makes the next host pump send a beacon at once, whatever last_beacon holds; hosting
    // anew and returning from a match both clear it.
    bool beacon_sent = false;
    uint32_t last_beacon = 0, last_pulse = 0;
    bool exit_hook = false;
    // Nesting depth of StateTxn objects; only the one that raises it from zero takes the file
    // lock.
    int lock_depth = 0;
    Lan() {
        for (QeLanSlotBios& b : slot_bios) b = kQeLanBiosDefault;
        // Zero would name a real seat, so the value for no asker has to be set by hand here and
        // after every reset of swap.
        swap.asker_seat = -1;
    }
};
Lan g;

uint32_t now_ms() { return uint32_t(platform_mono_ms()); }

template <size_t N>
void put(char (&dst)[N], const std::string& s) {
    std::snprintf(dst, N, "%s", s.c_str());
}

// Returns two lower-case hex digits per byte, so 16 bytes become 32 characters. The count must not
// exceed 32, the size of the local buffer.
std::string random_hex(size_t bytes) {
    uint8_t b[32] = {};
    if (!platform_random_bytes(b, bytes)) {
        uint64_t x = platform_mono_ns() ^ (uint64_t(getpid()) << 32);
        for (size_t i = 0; i < bytes; ++i) {
            x = x * 6364136223846793005ull + 1;
            b[i] = uint8_t(x >> 56);
        }
    }
    std::string s;
    char h[3];
    for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(h, sizeof h, "%02x", b[i]);
        s += h;
    }
    return s;
}

// Draws 4 random bytes and reads their 8 hex digits as one number, again until it is not zero.
// Zero has to stay free because a guest takes a zero session in START as none given and keeps its
// old number.
uint32_t random_session() {
    uint32_t v = 0;
    while (v == 0) v = uint32_t(std::strtoul(random_hex(4).c_str(), nullptr, 16));
    return v;
}

// Compares two secrets without an early exit.
bool same_secret(const std::string& a, const std::string& b) {
    // An empty secret matches nothing, so a seat that has no token yet cannot be claimed by a JOIN
    // that carries none.
    if (a.empty() || a.size() != b.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= unsigned(uint8_t(a[i]) ^ uint8_t(b[i]));
    return diff == 0;
}

// Address and port must both agree; two guests behind the same address are told apart by their
// ports.
bool same_addr(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string display_name() {
    const char* n = psx_lobby_display_name();
    return n && n[0] ? n : "Player";
}

void clear_peers() {
    for (bool& p : g.peer_ok) p = false;
}

// The recorded peers go with the socket. After a reopening the host sends to nobody until the
// guests' next JOIN pulses record their addresses again.
void close_udp() {
    platform_socket_close(&g.udp);
    clear_peers();
}

// The lock of one read-change-write on the file (the outermost caller takes it).
class StateTxn {
public:
    // Host functions that hold a transaction call others that open their own, as host_seat_answer
    // does with swap_seats; the depth counter keeps the inner one from locking the file a second
    // time. A network guest takes no lock, since its state is in memory.
    StateTxn() {
        if (g.lock_depth++ == 0 && !g.remote) lock_ = std::make_unique<QeLanFileLock>(qe_np_lan_file());
    }
    ~StateTxn() { --g.lock_depth; }

private:
    std::unique_ptr<QeLanFileLock> lock_;
};

// Opens the lobby socket once; a host binds it to its port, a guest leaves the port to the system.
// An open socket is kept whatever port was asked for, so a caller that wants another port must run
// close_udp first. On failure nothing stays open.
bool udp_ensure(bool bind, int port) {
    if (g.udp != kPlatformNoSocket) return true;
    g.udp = platform_udp_socket();
    bool ok = g.udp != kPlatformNoSocket && platform_socket_set_nonblocking(g.udp);
    if (ok && bind) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(uint16_t(port));
        ok = platform_socket_bind(g.udp, a);
    }
    if (!ok) close_udp();
    return ok;
}

// The result of the send is not looked at, and without a socket the text is dropped. Lost messages
// are normal here; the guests' repeated JOINs bring new UPDATEs.
void udp_sendto(const sockaddr_in& to, const std::string& text) {
    if (g.udp == kPlatformNoSocket) return;
    platform_socket_sendto(g.udp, text.data(), text.size(), to);
}

bool host_addr(sockaddr_in* out) { return qe_lan_split_endpoint(g.endpoint, out); }

// True means only that the message was handed to the socket, not that the host received it. False
// comes back when this process is no network guest, has no socket or cannot read the endpoint.
bool send_to_host(const std::string& text) {
    sockaddr_in to{};
    if (!g.remote || g.udp == kPlatformNoSocket || !host_addr(&to)) return false;
    udp_sendto(to, text);
    return true;
}

// Builds what the JOIN tells the host about this player. The BIOS and card parts are filled
// independently, and a part whose offer is not present stays zero.
QeLanOffer local_offer() {
    const PsxLobbyBiosOffer* b = psx_lobby_bios_offer();
    const PsxLobbyMemcardOffer* c = psx_lobby_memcard_offer();
    QeLanOffer o{};
    if (b && b->present) o = {1, b->prefer_openbios, b->can_openbios, b->can_scph1001, 0, 0};
    if (c && c->present) {
        o.has_card = c->has_card;
        o.share = c->share;
    }
    return o;
}

// A host that has the lobby state at hand passes it in, which spares a second read of the file;
// otherwise the file is read. A guest's seat is the one last taken from the host's list.
int local_seat_of(const QeLanLobbyState* hosted) {
    if (g.hosting) {
        QeLanLobbyState st;
        if (hosted) return hosted->host_slot;
        return qe_np_read_lan_state(st) ? st.host_slot : -1;
    }
    return g.my_slot;
}

// Puts this player's own BIOS offer into the row of the seat held now. The refresh hook runs first
// so that the offer is current; without a present offer or a valid seat the row stays as it was.
void sync_local_slot_bios(const QeLanLobbyState* hosted = nullptr) {
    if (g.hooks.refresh_bios_offer) g.hooks.refresh_bios_offer();
    const PsxLobbyBiosOffer* b = psx_lobby_bios_offer();
    const int seat = local_seat_of(hosted);
    if (seat < 0 || seat >= QE_LAN_SEATS || !b || !b->present) return;
    QeLanSlotBios r{1, b->prefer_openbios ? 1 : 0, b->can_openbios ? 1 : 0, b->can_scph1001 ? 1 : 0};
    // A player who offers neither BIOS is entered as having OpenBIOS, so a row written here never
    // shows an empty choice.
    if (!r.has_openbios && !r.has_retail) r.has_openbios = 1;
    g.slot_bios[seat] = r;
}

void sync_local_slot_memcard(const QeLanLobbyState* hosted = nullptr) {
    const PsxLobbyMemcardOffer* c = psx_lobby_memcard_offer();
    const int seat = local_seat_of(hosted);
    if (seat < 0 || seat >= QE_LAN_SEATS || !c || !c->present) return;
    g.slot_card[seat] = {1, c->has_card ? 1 : 0, c->share ? 1 : 0};
}

// Sends the full lobby state to every recorded peer in the message versions 3, 4 and 5. It works
// on its own copy because the legacy name fields are brought in line with the seats first, and the
// host's own BIOS row is refreshed before anything is formatted.
void send_update_to_peers(const QeLanLobbyState& in) {
    QeLanLobbyState st = in;
    qe_np_lan_sync_legacy_names(st);
    if (g.hosting) sync_local_slot_bios(&st);
    const std::string m[3] = {qe_lan_fmt_update(3, st, g.slot_bios, g.slot_card, g.guest_memcard),
                              qe_lan_fmt_update(4, st, g.slot_bios, g.slot_card, g.guest_memcard),
                              qe_lan_fmt_update(5, st, g.slot_bios, g.slot_card, g.guest_memcard)};
    for (int i = 0; i < QE_LAN_SEATS; ++i)
        if (g.peer_ok[i])
            for (const std::string& s : m) udp_sendto(g.peers[i], s);
}

// Sends the text as given, without the word filter; each receiver runs the filter when its own
// chat_push stores the line.
void send_chat_to_peers(const std::string& id, const std::string& name, const std::string& text) {
    const std::string m = qe_lan_fmt_chat(id, name, text);
    for (int i = 0; i < QE_LAN_SEATS; ++i)
        if (g.peer_ok[i]) udp_sendto(g.peers[i], m);
}

void chat_clear() {
    g.chat_head = g.chat_count = 0;
    // The next line pushed gets the number chat_pushes + 1, so after a clear the numbers go on
    // rising and are not handed out twice.
    g.chat_oldest_seq = g.chat_pushes + 1;
}

// Appends a line to the ring. With 64 lines and head 0, the 65th goes into slot 0, the head moves
// to 1 and the oldest sequence number from 1 to 2. Below that the line goes behind the last one
// and the count grows. Empty text is ignored and gets no number.
void chat_push(const std::string& id, const std::string& name, const std::string& text, bool system) {
    if (text.empty()) return;
    int slot;
    if (g.chat_count == kChatRing) {
        slot = g.chat_head;
        g.chat_head = (g.chat_head + 1) % kChatRing;
        ++g.chat_oldest_seq;
    } else {
        slot = (g.chat_head + g.chat_count) % kChatRing;
        ++g.chat_count;
    }
    QeLanChatLine& l = g.chat[slot];
    l = {};
    put(l.player_id, id);
    put(l.name, name);
    put(l.text, text);
    l.system = system ? 1 : 0;
    // Only players' lines pass through the filter; the lobby's own announcements are stored
    // unchanged.
    if (!system) rnet_chat_filter_apply(l.text, sizeof l.text);
    ++g.chat_pushes;
}

// Shows a system line locally and sends it with empty id and name. The empty name is the mark by
// which guest_datagram recognises a system line.
void chat_announce(const std::string& name, const char* what) {
    if (name.empty()) return;
    char line[224];
    std::snprintf(line, sizeof line, "%s %s", name.c_str(), what);
    chat_push("", "", line, true);
    send_chat_to_peers("", "", line);
}

// The ring belongs to one lobby membership; a new one starts empty.
void chat_check_membership() {
    // The key joins the role and the endpoint, so hosting and joining the same address count as
    // two memberships. Leaving gives a third key and so empties the ring as well.
    const std::string m = (g.hosting ? "h:" : g.joined ? "g:" : "-:") + g.endpoint;
    if (m != g.chat_membership) {
        g.chat_membership = m;
        chat_clear();
    }
}

// Ends a guest's membership from the host's side, after a KICK, an ERR or an UPDATE that no longer
// lists the player. It sends nothing. Callers that loop over the socket must test g.udp and
// g.remote again afterwards, as guest_pump does.
void drop_out() {
    g.joined = g.remote = false;
    g.endpoint.clear();
    g.my_slot = -1;
    g.my_token.clear();
    close_udp();
    g.remote_state = QeLanLobbyState();
}

// Returns a seat's rows to their defaults and forgets its token, so that the last holder's secret
// no longer opens the seat. The peer address is not touched; the caller clears peer_ok once it has
// no more to send there.
void reset_seat_tables(int seat) {
    if (seat < 0 || seat >= QE_LAN_SEATS) return;
    g.slot_bios[seat] = kQeLanBiosDefault;
    g.slot_card[seat] = {0, 0, 0};
    g.seat_token[seat].clear();
}

// Exchanges two seats, either of which may be empty, and tells the peers. It serves free moves,
// accepted swaps and the host's own rearranging. Seats outside the lobby or equal to each other
// are refused before anything changes.
bool swap_seats(int a, int b) {
    if (!g.hosting) return false;
    StateTxn txn;
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st)) return false;
    if (a < 0 || b < 0 || a >= st.seat_count || b >= st.seat_count || a == b) return false;
    std::swap(st.seat_names[a], st.seat_names[b]);
    std::swap(st.seat_ids[a], st.seat_ids[b]);
    // The host slot follows the host: with the host in seat 0, swapping seats 0 and 2 makes it 2.
    // Without this, the checks that protect the host's seat would guard the wrong player.
    if (st.host_slot == a) st.host_slot = b;
    else if (st.host_slot == b) st.host_slot = a;
    // Address, token and offers travel with the player. If one stayed behind, from_owner and the
    // token check would tie the seat to the other player.
    if (a < QE_LAN_SEATS && b < QE_LAN_SEATS) {
        std::swap(g.peers[a], g.peers[b]);
        std::swap(g.peer_ok[a], g.peer_ok[b]);
        std::swap(g.slot_bios[a], g.slot_bios[b]);
        std::swap(g.slot_card[a], g.slot_card[b]);
        std::swap(g.seat_token[a], g.seat_token[b]);
    }
    // A changed seating calls off a start that has not launched yet, because the plan for the
    // match depends on the seats.
    st.started = 0;
    if (!qe_np_write_lan_state(st)) return false;
    send_update_to_peers(st);
    return true;
}

// Settles a swap request on the host, whether a guest or the host itself gave the answer. Both ids
// are looked up again under the lock, so a player who has left since the request turns an accept
// into a refusal.
void host_seat_answer(const std::string& answerer, const std::string& asker, int accept) {
    if (!g.hosting) return;
    StateTxn txn;
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st)) return;
    const int a = qe_np_lan_find_slot_by_id(st, answerer), b = qe_np_lan_find_slot_by_id(st, asker);
    const int result = a >= 0 && b >= 0 && accept && swap_seats(a, b) ? 1 : 0;
    if (asker != qe_np_lan_local_player_id()) {
        QeLanLobbyState now;
        // The asker's seat is looked up afresh, since a swap has just moved it. With the asker in
        // seat 2 and the answerer in seat 1, the result has to go to the peer now recorded at seat
        // 1.
        const int seat = qe_np_read_lan_state(now) ? qe_np_lan_find_slot_by_id(now, asker) : -1;
        if (seat >= 0 && seat < QE_LAN_SEATS && g.peer_ok[seat]) udp_sendto(g.peers[seat], qe_lan_fmt_swapres(result));
    } else {
        // The asker is the host itself, so the result goes straight into its own swap state: 2 for
        // accepted, -1 for refused.
        g.swap.outgoing = result ? 2 : -1;
    }
}

// The gate for requests that name a player: true only when the sender is the address recorded for
// that seat. The host's own seat and a seat without a recorded peer yield false.
bool from_owner(int seat, const sockaddr_in& from) {
    return seat >= 0 && seat < QE_LAN_SEATS && g.peer_ok[seat] && same_addr(g.peers[seat], from);
}

// ---- Host side.

void host_join(std::string_view data, bool v3, const sockaddr_in& from) {
    QeLanJoin j;
    if (!(v3 ? qe_lan_parse_join3(data, &j) : qe_lan_parse_join1(data, &j))) return;
    if (!v3) {
        char id[32];
        std::snprintf(id, sizeof id, "zelb1-%08x-%04x", ntohl(from.sin_addr.s_addr), unsigned(ntohs(from.sin_port)));
        j.id = id;
    }
    StateTxn txn;
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st)) return;
    const bool password_ok = qe_lan_password_matches(st.password, j.password);
    const int held = qe_np_lan_find_slot_by_id(st, j.id);
    if (held >= 0 && held != st.host_slot) {
        const bool token_ok = held < QE_LAN_SEATS && same_secret(g.seat_token[held], j.token);
        // The token alone is enough to move a seat to a new address, which a guest needs after a
        // match when its new socket has another port. Without the token, the sender must have both
        // the recorded address and the right password.
        if (!token_ok && !(from_owner(held, from) && password_ok)) {
            if (!password_ok) udp_sendto(from, qe_lan_fmt_err(true));
            else std::fprintf(stderr, "kelvaroth: LAN join for seat %d from another address refused (no seat token)\n", held);
            return;
        }
    } else if (held < 0 && !password_ok) {
        udp_sendto(from, qe_lan_fmt_err(true));
        return;
    }
    // Also refuses a JOIN that carries the host's own id, which the two branches above let
    // through. A negative seat therefore means a full lobby, an empty id or the host's id.
    const int seat = qe_np_lan_seat_guest(st, j.id, j.name);
    if (seat < 0) {
        udp_sendto(from, qe_lan_fmt_err(false));
        return;
    }
    if (seat < QE_LAN_SEATS) {
        if (v3) {
            g.slot_card[seat] = j.card;
            g.slot_bios[seat] = j.bios;
        } else {
            // An old JOIN says nothing about BIOS or card, so the rows go back to the defaults and
            // do not keep the values of whoever sat there before.
            g.slot_bios[seat] = kQeLanBiosDefault;
            g.slot_card[seat] = {0, 0, 0};
        }
    }
    // A new member calls off a start; a seated guest's pulse must not, or a pulse that lands
    // between the start and the host's launch leaves the guest launched and the host waiting.
    if (held < 0) st.started = 0;
    if (!qe_np_write_lan_state(st)) return;
    if (seat < QE_LAN_SEATS) {
        g.peers[seat] = from;
        g.peer_ok[seat] = true;
        // A token is made for a new member or for a seat that has none. A pulse must leave it
        // alone, or the guest would hold an outdated token until the answer reached it.
        if (held < 0 || g.seat_token[seat].empty()) g.seat_token[seat] = random_hex(16);
        // Sent before the UPDATE on purpose: a joining guest stops waiting at the first UPDATE it
        // can use, so the token should arrive ahead of it. Every pulse gets it again, which makes
        // up for a lost one.
        if (v3) udp_sendto(from, qe_lan_fmt_token(g.seat_token[seat]));
    }
    send_update_to_peers(st);
    if (held < 0) chat_announce(st.seat_names[seat], "has joined.");
}

// One message serves for moving and for asking to swap; the target seat decides. An empty seat is
// taken at once, the host's seat raises a request in the host's own interface, and another guest's
// seat passes the question on to that guest.
void host_seatmove(std::string_view data, const sockaddr_in& from) {
    std::string f[3];
    if (!qe_lan_parse_fields(data, 1, 2, f)) return;
    StateTxn txn;
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st)) return;
    const int mover = qe_np_lan_find_slot_by_id(st, f[0]);
    const int target = std::atoi(f[1].c_str());
    if (mover < 0 || !from_owner(mover, from) || target < 0 || target >= st.seat_count || target == mover) return;
    if (st.seat_names[target].empty()) {
        swap_seats(mover, target);
    } else if (target == st.host_slot) {
        g.swap.incoming_pending = 1;
        put(g.swap.asker_id, f[0]);
        put(g.swap.asker_name, st.seat_names[mover]);
        g.swap.asker_seat = mover;
    } else if (target < QE_LAN_SEATS && g.peer_ok[target]) {
        udp_sendto(g.peers[target], qe_lan_fmt_swapask(f[0], st.seat_names[mover], mover));
    }
}

void host_leave(std::string_view data, bool v3, const sockaddr_in& from) {
    std::string f[3];
    if (!qe_lan_parse_fields(data, 0, 1, f)) return;
    StateTxn txn;
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st)) return;
    int seat = -1;
    // The seat count comes from the file, while the tables here have QE_LAN_SEATS entries; the
    // smaller number bounds the loop.
    const int n = std::min(st.seat_count, QE_LAN_SEATS);
    for (int i = 0; i < n && seat < 0; ++i) {
        if (i == st.host_slot || st.seat_names[i].empty()) continue;
        if (f[0].empty() || (v3 ? st.seat_ids[i] == f[0] : st.seat_names[i] == f[0])) seat = i;
    }
    // Only the seat's own address may give it up.
    if (seat < 0 || !from_owner(seat, from)) return;
    const std::string name = st.seat_names[seat];
    st.seat_names[seat].clear();
    st.seat_ids[seat].clear();
    reset_seat_tables(seat);
    st.started = 0;
    if (!qe_np_write_lan_state(st)) return;
    // Cleared before the UPDATE goes out, so the guest who left is not sent a list in which it no
    // longer appears.
    g.peer_ok[seat] = false;
    send_update_to_peers(st);
    chat_announce(name, "has left.");
}

void host_datagram(std::string_view d, const sockaddr_in& from) {
    static const QeLanMsg order[] = {QeLanMsg::kPing,     QeLanMsg::kBrowse,  QeLanMsg::kJoin3,   QeLanMsg::kJoin1,
                                     QeLanMsg::kSeatMove, QeLanMsg::kSwapAns, QeLanMsg::kChatReq, QeLanMsg::kMemcard,
                                     QeLanMsg::kLeave3,   QeLanMsg::kLeave1};
    std::string f[3];
    switch (qe_lan_recognise(d, order, std::size(order))) {
    case QeLanMsg::kPing:
        udp_sendto(from, qe_lan_fmt_pong());
        break;
    case QeLanMsg::kBrowse: {
        QeLanLobbyState st;
        // A lobby whose match has started does not answer, just as it is left out of the list made
        // from the file.
        if (qe_np_read_lan_state(st) && !st.started) udp_sendto(from, qe_lan_fmt_beacon(st, g.opts));
        break;
    }
    case QeLanMsg::kJoin3:
    case QeLanMsg::kJoin1:
        host_join(d, qe_lan_recognise(d, order, std::size(order)) == QeLanMsg::kJoin3, from);
        break;
    case QeLanMsg::kSeatMove:
        host_seatmove(d, from);
        break;
    case QeLanMsg::kSwapAns: {
        if (!qe_lan_parse_fields(d, 2, 3, f)) break;
        QeLanLobbyState st;
        // The answering player is checked against the sender's address, so a guest cannot accept a
        // swap in the name of another.
        if (qe_np_read_lan_state(st) && from_owner(qe_np_lan_find_slot_by_id(st, f[0]), from))
            host_seat_answer(f[0], f[1], std::atoi(f[2].c_str()));
        break;
    }
    case QeLanMsg::kChatReq: {
        if (!qe_lan_parse_fields(d, 1, 2, f)) break;
        const std::string text = qe_np_lan_sanitise_chat(f[1].c_str());
        QeLanLobbyState st;
        if (text.empty() || !qe_np_read_lan_state(st)) break;
        const int seat = qe_np_lan_find_slot_by_id(st, f[0]);
        if (seat < 0 || seat >= QE_LAN_SEATS || !from_owner(seat, from)) break;
        chat_check_membership();
        // The name comes from the host's seat table and not from the message, so a guest cannot
        // speak under a name of its choice. The sender also sees its own line only when it comes
        // back through send_chat_to_peers.
        chat_push(f[0], st.seat_names[seat], text, false);
        send_chat_to_peers(f[0], st.seat_names[seat], text);
        break;
    }
    case QeLanMsg::kMemcard: {
        if (!qe_lan_parse_fields(d, 2, 3, f)) break;
        QeLanLobbyState st;
        if (!qe_np_read_lan_state(st)) break;
        const int seat = qe_np_lan_find_slot_by_id(st, f[0]);
        if (seat < 0 || seat >= QE_LAN_SEATS || seat == st.host_slot || !from_owner(seat, from)) break;
        g.slot_card[seat] = {1, std::atoi(f[1].c_str()) ? 1 : 0, std::atoi(f[2].c_str()) ? 1 : 0};
        send_update_to_peers(st);
        break;
    }
    case QeLanMsg::kLeave3:
    case QeLanMsg::kLeave1:
        host_leave(d, qe_lan_recognise(d, order, std::size(order)) == QeLanMsg::kLeave3, from);
        break;
    default:
        break;
    }
}

// One round of the host's work: open the socket if it is closed, send the beacon when due, then
// handle waiting datagrams. When the lobby file cannot be read, the round does nothing.
void host_pump() {
    QeLanLobbyState st;
    const bool ok = qe_np_read_lan_state(st);
    if (ok && g.udp == kPlatformNoSocket) udp_ensure(true, qe_lan_endpoint_port(st.endpoint));
    if (ok && g.udp != kPlatformNoSocket && !st.started) {
        const uint32_t now = now_ms();
        // The unsigned difference stays right when the millisecond counter wraps: from 4294967000
        // to 704 it gives 1000.
        if (!g.beacon_sent || now - g.last_beacon >= kBeaconEveryMs) {
            g.beacon_sent = true;
            g.last_beacon = now;
            platform_socket_set_option(g.udp, PlatformSockOpt::kBroadcast, 1);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
            to.sin_port = htons(uint16_t(qe_lan_endpoint_port(st.endpoint)));
            udp_sendto(to, qe_lan_fmt_beacon(st, g.opts));
        }
    }
    if (!ok || g.udp == kPlatformNoSocket) return;
    char buf[QE_LAN_RECV_LOBBY];
    for (int i = 0; i < kDrainMax && g.udp != kPlatformNoSocket; ++i) {
        sockaddr_in from{};
        bool wb = false;
        const long n = platform_socket_recvfrom(g.udp, buf, sizeof buf, &from, &wb);
        // A negative count ends the batch, usually because the non-blocking socket is empty. A
        // datagram of length zero is no end and goes to the handler like the rest.
        if (n < 0) break;
        host_datagram(std::string_view(buf, size_t(n)), from);
    }
}

// ---- Remote guest side.

void guest_adopt_update(int version, std::string_view d) {
    QeLanLobbyState copy = g.remote_state;
    if (!qe_lan_parse_update(version, d, copy, g.slot_bios, g.slot_card, &g.guest_memcard_allow)) return;
    // The guest keeps the address it joined by, because send_to_host and the sender check in
    // guest_datagram both work from the endpoint; a host may describe itself as 0.0.0.0.
    copy.endpoint = g.endpoint;
    g.remote_state = copy;
    const std::string& me = qe_np_lan_local_player_id();
    int seat = -1;
    if (version >= 3) {
        seat = qe_np_lan_find_slot_by_id(copy, me);
    } else if (version == 2) {
        // Version 2 is searched by name and not by id. The seat already held goes first as long as
        // it is occupied, because the host may have changed the name to keep it unique.
        if (g.my_slot >= 0 && g.my_slot < copy.seat_count && !copy.seat_names[g.my_slot].empty()) seat = g.my_slot;
        else seat = qe_np_lan_find_guest_slot_by_name(copy, display_name());
    } else {
        // Version 1 knows two seats, so the guest has the one the host does not: host slot 0 gives
        // 1, and host slot 1 gives 0.
        seat = copy.guest_name == display_name() ? 1 - copy.host_slot : -1;
    }
    if (seat < 0) {
        std::fprintf(stderr, "kelvaroth: the LAN lobby's host no longer lists this player\n");
        drop_out();
        return;
    }
    g.my_slot = seat;
    // The parser was handed the whole BIOS table, so the own row is filled again from the local
    // offer, which may be newer than what the host has heard.
    if (version >= 4) sync_local_slot_bios();
    if (version == 5 && seat < QE_LAN_SEATS) {
        // Keeps what the host published for this seat before the local offer overwrites it. Only a
        // difference between the two sends a MEMCARD message, so once the host has caught up, its
        // updates cause no more replies.
        const QeLanSlotMemcard published = g.slot_card[seat];
        sync_local_slot_memcard();
        const PsxLobbyMemcardOffer* c = psx_lobby_memcard_offer();
        if (c && c->present && (!published.known || published.has_card != (c->has_card ? 1 : 0) || published.share != (c->share ? 1 : 0)))
            send_to_host(qe_lan_fmt_memcard(me, c->has_card, c->share));
    }
}

void guest_datagram(std::string_view d, const sockaddr_in& from) {
    sockaddr_in host{};
    // Whatever does not come from the host's exact address and port is ignored, including the
    // messages that would end the membership.
    if (!host_addr(&host) || !same_addr(host, from)) return;
    static const QeLanMsg order[] = {QeLanMsg::kSwapAsk, QeLanMsg::kSwapRes, QeLanMsg::kChat,    QeLanMsg::kUpdate5,
                                     QeLanMsg::kUpdate4, QeLanMsg::kUpdate3, QeLanMsg::kUpdate2, QeLanMsg::kUpdate1,
                                     QeLanMsg::kStart,   QeLanMsg::kKick,    QeLanMsg::kErr,     QeLanMsg::kToken};
    std::string f[3];
    switch (const QeLanMsg m = qe_lan_recognise(d, order, std::size(order))) {
    case QeLanMsg::kSwapAsk:
        if (!qe_lan_parse_fields(d, 2, 3, f)) break;
        g.swap.incoming_pending = 1;
        put(g.swap.asker_id, f[0]);
        put(g.swap.asker_name, f[1]);
        g.swap.asker_seat = std::atoi(f[2].c_str());
        break;
    case QeLanMsg::kSwapRes:
        if (!qe_lan_parse_fields(d, 0, 1, f)) break;
        g.swap.outgoing = std::atoi(f[0].c_str()) ? 2 : -1;
        break;
    case QeLanMsg::kChat:
        if (!qe_lan_parse_fields(d, 2, 3, f)) break;
        chat_check_membership();
        chat_push(f[0], f[1], f[2], f[1].empty());
        break;
    case QeLanMsg::kUpdate5:
    case QeLanMsg::kUpdate4:
    case QeLanMsg::kUpdate3:
    case QeLanMsg::kUpdate2:
    case QeLanMsg::kUpdate1:
        guest_adopt_update(m == QeLanMsg::kUpdate5   ? 5
                           : m == QeLanMsg::kUpdate4 ? 4
                           : m == QeLanMsg::kUpdate3 ? 3
                           : m == QeLanMsg::kUpdate2 ? 2
                                                     : 1,
                           d);
        break;
    case QeLanMsg::kStart: {
        const QeLanStart s = qe_lan_parse_start(d);
        g.remote_state.started = 1;
        // A zero session means that START named none, and the number already held stays.
        if (s.session) g.remote_state.session_id = s.session;
        // Cleared first, so a START without this field turns the guest card off and does not keep
        // the value of an earlier match.
        g.guest_memcard_active = 0;
        if (s.has_delay) g.opts.input_delay = s.input_delay;
        if (s.has_prediction) g.opts.input_prediction = s.input_prediction;
        if (s.has_rollback) g.opts.rollback = s.rollback;
        if (s.has_guest_card) g.guest_memcard_active = s.guest_card;
        if (s.rest) g.session_bios = s.bios_token;
        break;
    }
    case QeLanMsg::kToken:
        if (qe_lan_parse_fields(d, 0, 1, f) && !f[0].empty()) g.my_token = f[0];
        break;
    case QeLanMsg::kKick:
    case QeLanMsg::kErr:
        std::fprintf(stderr, "kelvaroth: the LAN lobby's host %s this player\n", m == QeLanMsg::kKick ? "removed" : "refused");
        drop_out();
        break;
    default:
        break;
    }
}

// Sends the password only while there is no token, so a guest that missed its token goes on
// proving itself by the password until one arrives.
std::string join_message(const std::string& password) {
    return qe_lan_fmt_join3(qe_np_lan_local_player_id(), display_name(), g.my_token.empty() ? password : "", local_offer(),
                            g.my_token);
}

// One round of a network guest's work: make sure of a socket, send the JOIN pulse when it is due,
// then read the host's messages.
void guest_pump() {
    if (g.udp == kPlatformNoSocket && !udp_ensure(false, 0)) return;
    const uint32_t now = now_ms();
    if (now - g.last_pulse >= kPulseEveryMs) {
        g.last_pulse = now;
        send_to_host(join_message(g.remote_state.password));
    }
    char buf[QE_LAN_RECV_LOBBY];
    // The role is tested on each turn because a KICK, an ERR or an unlisting UPDATE runs drop_out
    // inside the loop and closes the socket.
    for (int i = 0; i < kDrainMax && g.udp != kPlatformNoSocket && g.remote; ++i) {
        sockaddr_in from{};
        bool wb = false;
        const long n = platform_socket_recvfrom(g.udp, buf, sizeof buf, &from, &wb);
        if (n < 0) break;
        guest_datagram(std::string_view(buf, size_t(n)), from);
    }
}

// Reads the lobby in this machine's file even while the process is a network guest. The remote
// flag is switched off for the one call, since it would direct the read to the guest's copy, and
// is put back afterwards.
bool read_file_state(QeLanLobbyState& st) {
    const bool remote = g.remote;
    g.remote = false;
    const bool ok = qe_np_read_lan_state(st);
    g.remote = remote;
    return ok;
}

void atexit_cleanup() {
    if (g.hosting) {
        // Under the lock: a guest's change in flight must not write the file back afterwards.
        StateTxn txn;
        std::error_code ec;
        std::filesystem::remove(qe_np_lan_file(), ec);
        g.hosting = false;
    }
}

// The list row of a lobby hosted on this machine, as its state file describes it.
QeLanDiscoveredLobby row_of_file_lobby(const QeLanLobbyState& st) {
    QeLanDiscoveredLobby r{};
    put(r.key, st.endpoint);
    put(r.name, st.name);
    put(r.game, st.game.empty() ? "PSX" : st.game);
    r.player_count = qe_lan_player_count(st);
    r.seat_count = st.seat_count;
    r.password = st.password.empty() ? 0 : 1;
    r.latency_ms = -1;
    r.input_delay = g.opts.input_delay;
    r.input_prediction = g.opts.input_prediction;
    r.rollback = g.opts.rollback;
    r.session_id = st.session_id;
    r.last_seen_ms = now_ms();
    return r;
}

// Adds the lobby in the local file to the discovered rows, unless a network answer has already
// produced a row with the same endpoint; that row stays as it is.
void promote_file_lobby() {
    QeLanLobbyState st;
    if (!read_file_state(st) || st.started) return;
    for (int i = 0; i < g.discovered_n; ++i)
        if (st.endpoint == g.discovered[i].key) return;
    QeLanDiscoveredLobby r = row_of_file_lobby(st);
    put(r.name, st.name.empty() ? "LAN Lobby" : st.name);
    r.seat_count = std::max(2, st.seat_count);
    qe_np_lan_discovered_insert(r);
}

// Waits up to `ms` for a datagram on `s` that `accept` takes; polls every 5 ms.
template <class F>
bool poll_for(PlatformSocket s, uint32_t ms, size_t cap, F accept) {
    const uint32_t t0 = now_ms();
    std::string buf(cap, '\0');
    // The clock is read between batches, and the pause after each keeps the wait from using a full
    // processor core. A false result means that the time ran out without an accepted datagram.
    while (now_ms() - t0 < ms) {
        for (int i = 0; i < kDrainMax; ++i) {
            sockaddr_in from{};
            bool wb = false;
            const long n = platform_socket_recvfrom(s, buf.data(), cap, &from, &wb);
            if (n < 0) break;
            if (accept(std::string_view(buf.data(), size_t(n)), from)) return true;
        }
        platform_sleep_micros(5000);
    }
    return false;
}

}  // namespace

void qe_np_lan_set_hooks(const QeLanHooks& hooks) { g.hooks = hooks; }
void qe_np_lan_set_dir(const std::filesystem::path& dir) { g.dir = dir; }
void qe_np_lan_set_game(const std::string& game) { g.game = game.empty() ? "PSX" : game; }

std::filesystem::path qe_np_lan_file() {
    const std::filesystem::path base = g.dir.empty() ? std::filesystem::current_path() : g.dir;
    return base / "netplay_lan_lobby.txt";
}

// The single way to the lobby state for all roles: the copy in memory for a network guest, the
// file for everyone else. A guest's copy without an endpoint counts as no lobby. Code that reads,
// changes and writes should hold a StateTxn over all three steps.
bool qe_np_read_lan_state(QeLanLobbyState& st) {
    if (g.remote) {
        st = g.remote_state;
        qe_np_lan_sync_legacy_names(st);
        return !st.endpoint.empty();
    }
    return qe_lan_state_read_file(qe_np_lan_file(), &st);
}

bool qe_np_write_lan_state(const QeLanLobbyState& in) {
    QeLanLobbyState st = in;
    qe_np_lan_sync_legacy_names(st);
    if (g.remote) {
        g.remote_state = st;
        return true;
    }
    return qe_lan_state_write_file(qe_np_lan_file(), st);
}

bool qe_np_lan_list_visible() {
    QeLanLobbyState st;
    return read_file_state(st) && !st.started;
}

bool qe_np_lan_hosting() { return g.hosting; }
bool qe_np_lan_joined() { return g.joined; }
bool qe_np_lan_remote() { return g.remote; }
int qe_np_lan_my_slot() { return g.my_slot; }
QeLanOptions& qe_np_lan_options() { return g.opts; }
int& qe_np_lan_guest_memcard() { return g.guest_memcard; }
int qe_np_lan_guest_memcard_allow() { return g.guest_memcard_allow; }
int qe_np_lan_guest_memcard_active() { return g.guest_memcard_active; }
const std::string& qe_np_lan_session_bios() { return g.session_bios; }

// An online player id, once there is one, takes the place of a made-up one, so the value can
// change between calls. The result refers to g.player_id; a caller that needs a fixed id during a
// longer exchange must copy it, as qe_np_lan_join does.
const std::string& qe_np_lan_local_player_id() {
    const char* online = psx_lobby_player_id();
    if (online && online[0]) {
        g.player_id = online;
    } else if (g.player_id.empty()) {
        const std::string h = random_hex(16);
        // Cuts 32 hex digits into groups of 8, 4, 4, 4 and 12.
        g.player_id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
    }
    return g.player_id;
}

int qe_np_lan_find_slot_by_id(const QeLanLobbyState& st, const std::string& id) {
    if (id.empty()) return -1;
    for (int i = 0; i < std::min(st.seat_count, QE_LAN_SEATS); ++i)
        if (st.seat_ids[i] == id) return i;
    return -1;
}

int qe_np_lan_find_guest_slot_by_name(const QeLanLobbyState& st, const std::string& name) {
    if (name.empty()) return -1;
    for (int i = 0; i < std::min(st.seat_count, QE_LAN_SEATS); ++i)
        if (i != st.host_slot && st.seat_names[i] == name) return i;
    return -1;
}

// Finds a name no other seat uses: with Ann taken, the next one becomes Ann (2), then Ann (3), up
// to 99. When all are taken the plain name comes back and is a duplicate. The excluded seat is the
// player's own, so a repeated JOIN arrives at the same name again.
std::string qe_np_lan_unique_display_name(const QeLanLobbyState& st, const std::string& in, int exclude) {
    const std::string name = in.empty() ? "Player" : in;
    auto taken = [&](const std::string& n) {
        for (int i = 0; i < std::min(st.seat_count, QE_LAN_SEATS); ++i)
            if (i != exclude && st.seat_names[i] == n) return true;
        return false;
    };
    if (!taken(name)) return name;
    for (int n = 2; n < 100; ++n) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s (%d)", name.c_str(), n);
        if (!taken(buf)) return buf;
    }
    return name;
}

// Seats a guest in the state passed in; the caller writes it. A known id keeps its seat and gets
// only its name renewed, which makes repeated JOINs harmless. Otherwise the lowest empty seat
// other than the host's is used, and -1 reports that there is none.
int qe_np_lan_seat_guest(QeLanLobbyState& st, const std::string& id, const std::string& name) {
    if (id.empty()) return -1;
    const int held = qe_np_lan_find_slot_by_id(st, id);
    if (held >= 0) {
        if (held == st.host_slot) return -1;
        st.seat_names[held] = qe_np_lan_unique_display_name(st, name, held);
        return held;
    }
    for (int i = 0; i < std::min(st.seat_count, QE_LAN_SEATS); ++i) {
        if (i == st.host_slot || !st.seat_names[i].empty()) continue;
        st.seat_ids[i] = id;
        st.seat_names[i] = qe_np_lan_unique_display_name(st, name, i);
        return i;
    }
    return -1;
}

// Makes one line out of the text: line breaks become spaces, other control characters below 32,
// tabs included, are dropped, and 255 bytes is the limit. Bytes above 127 are kept, so UTF-8
// letters pass. Null gives an empty string, which callers treat as nothing to send.
std::string qe_np_lan_sanitise_chat(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p && out.size() < 255; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n') out += ' ';
        else if (c >= 32) out += char(c);
    }
    return out;
}

// Rows are unique by key: a lobby seen again replaces its row in place. With all 16 rows in use,
// the one not seen for the longest time gives way.
void qe_np_lan_discovered_insert(const QeLanDiscoveredLobby& row) {
    for (int i = 0; i < g.discovered_n; ++i)
        if (std::strcmp(g.discovered[i].key, row.key) == 0) {
            g.discovered[i] = row;
            return;
        }
    if (g.discovered_n < kDiscovered) {
        g.discovered[g.discovered_n++] = row;
        return;
    }
    int oldest = 0;
    for (int i = 1; i < kDiscovered; ++i)
        if (g.discovered[i].last_seen_ms < g.discovered[oldest].last_seen_ms) oldest = i;
    g.discovered[oldest] = row;
}

// Moves the rows that are still fresh to the front in their old order, so row numbers can shift
// with every call.
void qe_np_lan_discovered_prune(uint32_t now) {
    int kept = 0;
    for (int i = 0; i < g.discovered_n; ++i)
        if (now - g.discovered[i].last_seen_ms <= kExpireMs) g.discovered[kept++] = g.discovered[i];
    g.discovered_n = kept;
}

// Orders the seats for a match: the host first, the others ascending, without negatives and
// duplicates. Seats 0, 1 and 3 with host 1 and local seat 3 give 1, 0, 3, local index 2, count 3
// and mask 7. A guest whose seat is not among them gets local index -1.
QeSlotPlan qe_np_plan_session_slots(const int* seats, int n, int host_seat, int local_seat, bool hosting) {
    QeSlotPlan p{};
    p.local_index = hosting ? 0 : -1;
    p.count = 1;
    for (int& s : p.seats) s = -1;
    p.seats[0] = host_seat;
    int others[8], k = 0;
    for (int i = 0; i < n && k < 8; ++i) {
        const int s = seats[i];
        if (s < 0 || s == host_seat || std::find(others, others + k, s) != others + k) continue;
        others[k++] = s;
    }
    std::sort(others, others + k);
    for (int i = 0; i < k && p.count <= 8; ++i) {
        if (!hosting && others[i] == local_seat) p.local_index = p.count;
        p.seats[p.count++] = others[i];
    }
    p.mask = p.count >= 32 ? ~0u : (1u << p.count) - 1u;
    // A host alone still gets a session of two players; the second entry keeps seat -1.
    if (p.count == 1) {
        p.count = 2;
        p.mask = 3;
    }
    return p;
}

// The retail BIOS is chosen only when every occupied seat is known to have it. Then the host's
// wish decides: if it does not prefer OpenBIOS, a guest who does is overruled. With one seat
// lacking the retail BIOS the result is OpenBIOS whatever anyone prefers.
const char* qe_np_lan_settle_bios(const QeLanLobbyState& st, const QeLanSlotBios bios[QE_LAN_SEATS]) {
    bool any = false, all_retail = true, someone_prefers_open = false;
    for (int i = 0; i < std::min(st.seat_count, QE_LAN_SEATS); ++i) {
        if (st.seat_names[i].empty()) continue;
        any = true;
        if (!bios[i].known || !bios[i].has_retail) all_retail = false;
        if (bios[i].prefers_openbios) someone_prefers_open = true;
    }
    const QeLanSlotBios& host = bios[std::clamp(st.host_slot, 0, QE_LAN_SEATS - 1)];
    const bool host_wants_retail = host.known && !host.prefers_openbios;
    return any && all_retail && (host_wants_retail || !someone_prefers_open) ? "scph1001" : "openbios";
}

// ---- Lifecycle.

int qe_np_lan_create(const char* name, std::string* endpoint, const char* password, int seats) {
    close_udp();
    g.joined = g.remote = false;
    g.remote_state = QeLanLobbyState();
    g.my_slot = 0;
    g.my_token.clear();
    QeLanLobbyState st;
    st.name = name && name[0] ? name : "LAN Lobby";
    st.game = g.game;
    st.endpoint = endpoint && !endpoint->empty() ? *endpoint : "0.0.0.0:7777";
    st.host_name = display_name();
    // The file gets a digest of the password, while a guest keeps the text it typed, because that
    // is what its JOIN has to carry.
    st.password = qe_lan_password_digest(password ? password : "");
    st.host_slot = 0;
    st.seat_count = std::clamp(seats, 2, QE_LAN_SEATS);
    st.session_id = random_session();
    st.seat_names[0] = st.host_name;
    st.seat_ids[0] = qe_np_lan_local_player_id();
    const int port = qe_lan_endpoint_port(st.endpoint);
    // The port is taken before the file is written, so a port in use leaves no file announcing a
    // lobby nobody can reach.
    if (!udp_ensure(true, port)) {
        std::fprintf(stderr, "kelvaroth: the LAN lobby cannot use UDP port %d\n", port);
        return -4;
    }
    {
        StateTxn txn;
        if (!qe_np_write_lan_state(st)) {
            close_udp();
            return -1;
        }
    }
    g.hosting = true;
    g.endpoint = st.endpoint;
    g.beacon_sent = false;
    // Offers and tokens of an earlier lobby must not carry over; the host's own rows are filled in
    // again just below, once hosting is set and the seat can be found.
    for (int i = 0; i < QE_LAN_SEATS; ++i) reset_seat_tables(i);
    g.session_bios.clear();
    g.swap = {};
    g.swap.asker_seat = -1;
    sync_local_slot_bios(&st);
    sync_local_slot_memcard(&st);
    if (!g.exit_hook) {
        g.exit_hook = true;
        std::atexit(atexit_cleanup);
    }
    chat_check_membership();
    if (endpoint) *endpoint = st.endpoint;
    std::printf("kelvaroth: LAN lobby \"%s\" hosted at %s\n", st.name.c_str(), st.endpoint.c_str());
    return 0;
}

// Joins the lobby at an endpoint: 0 for success, -2 for a wrong password, -3 when the address is
// unusable or does not answer, and -1 for other refusals such as a full lobby. After a PING, it
// joins through the file if that names the same endpoint, otherwise over the network.
int qe_np_lan_join(const std::string& key, const char* password_in) {
    const std::string password = password_in ? password_in : "";
    if (key.empty()) return -1;
    for (int i = 0; i < g.discovered_n; ++i)
        if (key == g.discovered[i].key) {
            g.opts.input_delay = g.discovered[i].input_delay;
            g.opts.input_prediction = g.discovered[i].input_prediction;
            g.opts.rollback = g.discovered[i].rollback;
        }
    sockaddr_in host{};
    if (!qe_lan_split_endpoint(key, &host)) return -3;
    // Reachability: a PING answered by a PONG.
    {
        PlatformSocket probe = platform_udp_socket();
        if (probe == kPlatformNoSocket || !platform_socket_set_nonblocking(probe)) {
            platform_socket_close(&probe);
            return -3;
        }
        const std::string ping = qe_lan_fmt_ping();
        platform_socket_sendto(probe, ping.data(), ping.size(), host);
        const bool answered = poll_for(probe, kProbeMs, QE_LAN_RECV_PROBE, [](std::string_view d, const sockaddr_in&) {
            return d.substr(0, 10) == "ZELB1 PONG";
        });
        platform_socket_close(&probe);
        if (!answered) return -3;
    }
    // Same machine: through the file.
    QeLanLobbyState file;
    if (read_file_state(file) && !g.hosting && file.endpoint == key) {
        StateTxn txn;
        // The first read was made without the lock, so the state is read again under it; the lobby
        // may have closed or changed in between.
        if (!qe_np_read_lan_state(file) || file.endpoint != key) return -1;
        if (!qe_lan_password_matches(file.password, password)) return -2;
        const int seat = qe_np_lan_seat_guest(file, qe_np_lan_local_player_id(), display_name());
        if (seat < 0) return -1;
        file.started = 0;
        if (!qe_np_write_lan_state(file)) return -1;
        g.hosting = false;
        g.joined = true;
        g.remote = false;
        g.my_slot = seat;
        g.endpoint = file.endpoint;
        chat_check_membership();
        return 0;
    }
    // Over the network.
    QeLanLobbyState st;
    st.name = "Direct";
    st.game = g.game;
    st.endpoint = key;
    st.password = password;
    close_udp();
    g.my_token.clear();
    if (!udp_ensure(false, 0)) return -3;
    // The token was cleared above, so this JOIN carries the password.
    udp_sendto(host, join_message(password));
    int result = -3, seat = -1;
    std::string token;
    const std::string me = qe_np_lan_local_player_id();
    poll_for(g.udp, kAnswerMs, QE_LAN_RECV_LOBBY, [&](std::string_view d, const sockaddr_in& from) {
        if (!same_addr(from, host)) return false;
        static const QeLanMsg order[] = {QeLanMsg::kToken, QeLanMsg::kErr, QeLanMsg::kUpdate3, QeLanMsg::kUpdate2,
                                         QeLanMsg::kUpdate1};
        // These tables serve only to satisfy the parser and are thrown away; the UPDATEs that
        // answer the first pulse fill the shared ones.
        QeLanSlotBios bios[QE_LAN_SEATS];
        QeLanSlotMemcard cards[QE_LAN_SEATS];
        QeLanLobbyState copy = st;
        std::string f[3];
        switch (qe_lan_recognise(d, order, std::size(order))) {
        case QeLanMsg::kToken:
            if (qe_lan_parse_fields(d, 0, 1, f)) token = f[0];
            // A token does not finish the join; the wait goes on until an UPDATE shows which seat
            // was given.
            return false;
        case QeLanMsg::kErr:
            result = qe_lan_err_is_bad_password(d) ? -2 : -1;
            return true;
        case QeLanMsg::kUpdate3:
            if (!qe_lan_parse_update(3, d, copy, bios, cards, nullptr)) return false;
            seat = qe_np_lan_find_slot_by_id(copy, me);
            break;
        case QeLanMsg::kUpdate2: {
            if (!qe_lan_parse_update(2, d, copy, bios, cards, nullptr)) return false;
            seat = qe_np_lan_find_guest_slot_by_name(copy, display_name());
            for (int i = 0; seat < 0 && i < std::min(copy.seat_count, QE_LAN_SEATS); ++i)
                if (i != copy.host_slot && copy.seat_names[i].rfind(display_name(), 0) == 0) seat = i;
            break;
        }
        case QeLanMsg::kUpdate1:
            if (!qe_lan_parse_update(1, d, copy, bios, cards, nullptr)) return false;
            seat = copy.guest_name == display_name() ? 1 - copy.host_slot : -1;
            break;
        default:
            return false;
        }
        result = seat >= 0 ? 0 : -1;
        if (result == 0) {
            copy.endpoint = key;
            // Kept in the guest's copy because guest_pump takes the password from there for as
            // long as no token has arrived.
            copy.password = password;
            st = copy;
        }
        return true;
    });
    if (result != 0) {
        close_udp();
        g.joined = false;
        g.remote_state = QeLanLobbyState();
        return result;
    }
    qe_np_lan_sync_legacy_names(st);
    g.remote = true;
    g.remote_state = st;
    g.hosting = false;
    g.joined = true;
    g.endpoint = key;
    g.my_slot = seat;
    g.my_token = token;
    g.last_pulse = now_ms();
    chat_check_membership();
    return 0;
}

// Ends the membership in whichever role it is. A host tells its guests and removes the file, a
// network guest sends LEAVE, and a guest on the same machine clears its seat in the file. The
// messages must go out before the socket and the endpoint are cleared at the end.
int qe_np_lan_leave() {
    if (g.hosting) {
        for (int i = 0; i < QE_LAN_SEATS; ++i)
            if (g.peer_ok[i]) udp_sendto(g.peers[i], qe_lan_fmt_kick());
        StateTxn txn;
        std::error_code ec;
        std::filesystem::remove(qe_np_lan_file(), ec);
        g.hosting = false;
    } else if (g.joined && g.remote) {
        send_to_host(qe_lan_fmt_leave3(qe_np_lan_local_player_id()));
    } else if (g.joined) {
        StateTxn txn;
        QeLanLobbyState st;
        if (qe_np_read_lan_state(st)) {
            // Looks for the own seat by id, then by the seat last known, then by name; the second
            // step leaves out the host's slot so that the host is not removed by mistake.
            int seat = qe_np_lan_find_slot_by_id(st, qe_np_lan_local_player_id());
            if (seat < 0 && g.my_slot >= 0 && g.my_slot < st.seat_count && g.my_slot != st.host_slot) seat = g.my_slot;
            if (seat < 0) seat = qe_np_lan_find_guest_slot_by_name(st, display_name());
            if (seat >= 0) {
                st.seat_names[seat].clear();
                st.seat_ids[seat].clear();
            }
            st.started = 0;
            qe_np_write_lan_state(st);
        }
    }
    close_udp();
    g.joined = g.remote = false;
    g.remote_state = QeLanLobbyState();
    g.endpoint.clear();
    g.my_slot = -1;
    g.my_token.clear();
    return 0;
}

void qe_np_lan_udp_pump() {
    if (g.hosting) host_pump();
    else if (g.joined && g.remote) guest_pump();
}

// Sends one BROWSE to each port of the scanned range by broadcast and leaves the socket open for
// answers; the browse pump collects them and closes it when the window ends. A search already
// running is left alone.
void qe_np_lan_browse_start(int window_ms) {
    if (g.browse != kPlatformNoSocket) return;
    g.browse = platform_udp_socket();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = g.browse != kPlatformNoSocket && platform_socket_set_nonblocking(g.browse) &&
              platform_socket_set_option(g.browse, PlatformSockOpt::kBroadcast, 1) && platform_socket_bind(g.browse, any);
    if (ok) {
        const std::string m = qe_lan_fmt_browse();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        for (int p = QE_LAN_DEFAULT_PORT; p < QE_LAN_DEFAULT_PORT + QE_LAN_SCAN_PORTS; ++p) {
            to.sin_port = htons(uint16_t(p));
            platform_socket_sendto(g.browse, m.data(), m.size(), to);
        }
    }
    if (!ok) {
        platform_socket_close(&g.browse);
        return;
    }
    g.browse_t0 = now_ms();
    g.browse_deadline = g.browse_t0 + uint32_t(window_ms);
}

void qe_np_lan_browse_pump() {
    if (g.browse != kPlatformNoSocket) {
        char buf[QE_LAN_RECV_BROWSE];
        for (int i = 0; i < kDrainMax; ++i) {
            sockaddr_in from{};
            bool wb = false;
            const long n = platform_socket_recvfrom(g.browse, buf, sizeof buf, &from, &wb);
            if (n < 0) break;
            static const QeLanMsg order[] = {QeLanMsg::kBeacon};
            const std::string_view d(buf, size_t(n));
            QeLanDiscoveredLobby row{};
            if (qe_lan_recognise(d, order, 1) == QeLanMsg::kBeacon && qe_lan_parse_beacon(d, from, now_ms(), g.browse_t0, &row))
                qe_np_lan_discovered_insert(row);
        }
        // The signed difference decides correctly even when the millisecond counter wraps between
        // start and deadline.
        if (int32_t(now_ms() - g.browse_deadline) >= 0) {
            platform_socket_close(&g.browse);
            g.browse_deadline = g.browse_t0 = 0;
            qe_np_lan_discovered_prune(now_ms());
        }
    }
    if (g.browse_file_pending) {
        g.browse_file_pending = false;
        // Done after the network answers were read, so a lobby that answered keeps its row with
        // the measured values.
        if (!g.hosting && !g.joined) promote_file_lobby();
    }
}

void qe_np_lan_request_list() {
    if (g.hosting) {
        qe_np_lan_browse_start(200);
        QeLanLobbyState st;
        if (read_file_state(st) && !st.started) {
            promote_file_lobby();
            for (int i = 0; i < g.discovered_n; ++i)
                if (st.endpoint == g.discovered[i].key) {
                    // The host's own lobby is reached without the network, so its latency is shown
                    // as zero; renewing the time keeps the row from expiring while the list is
                    // being asked for.
                    g.discovered[i].latency_ms = 0;
                    g.discovered[i].last_seen_ms = now_ms();
                }
        }
    } else if (!g.joined) {
        g.browse_file_pending = true;
        qe_np_lan_browse_start(300);
        qe_np_lan_browse_pump();
    }
}

int qe_np_lan_list_count() {
    qe_np_lan_discovered_prune(now_ms());
    if (g.discovered_n) return g.discovered_n;
    // With no discovered rows, a lobby in the local file counts as one row; qe_np_lan_list_get
    // returns that lobby for row 0 under the same condition, and the two must stay in step.
    return qe_np_lan_list_visible() ? 1 : 0;
}

bool qe_np_lan_list_get(int row, QeLanDiscoveredLobby* out) {
    qe_np_lan_discovered_prune(now_ms());
    if (row >= 0 && row < g.discovered_n) {
        *out = g.discovered[row];
        return true;
    }
    if (row != 0 || g.discovered_n) return false;
    QeLanLobbyState st;
    if (!read_file_state(st) || st.started) return false;
    *out = row_of_file_lobby(st);
    return true;
}

// More than a query: for a guest on the host's machine it reads the file, follows the player to a
// new seat, and ends the membership when the file is gone or no longer lists the player. That is
// how such a guest learns of a kick, since it gets no messages.
bool qe_np_lan_in_lobby() {
    if (g.joined && !g.remote) {
        QeLanLobbyState st;
        int seat = -1;
        if (qe_np_read_lan_state(st)) {
            seat = qe_np_lan_find_slot_by_id(st, qe_np_lan_local_player_id());
            if ((seat < 0 || seat == st.host_slot) && g.my_slot >= 0 && g.my_slot < st.seat_count &&
                !st.seat_names[g.my_slot].empty())
                seat = g.my_slot;
            if (seat < 0) seat = qe_np_lan_find_guest_slot_by_name(st, display_name());
        }
        if (seat < 0) {
            g.joined = false;
            g.endpoint.clear();
            g.my_slot = -1;
            return false;
        }
        g.my_slot = seat;
    }
    if (g.hosting) {
        QeLanLobbyState st;
        return qe_np_read_lan_state(st);
    }
    return g.joined;
}

int qe_np_lan_member_count() {
    QeLanLobbyState st;
    return qe_np_read_lan_state(st) ? qe_lan_player_count(st) : 0;
}

// The index counts occupied seats only: with seats 0 and 2 taken, index 1 is seat 2. False marks
// the end of the members.
bool qe_np_lan_member_get(int index, QeLanMember* out) {
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st)) return false;
    const int me = g.hosting ? st.host_slot : g.my_slot;
    for (int i = 0, k = 0; i < std::min(st.seat_count, QE_LAN_SEATS); ++i) {
        if (st.seat_names[i].empty()) continue;
        if (k++ != index) continue;
        out->seat = i;
        out->name = st.seat_names[i];
        out->is_host = i == st.host_slot;
        out->is_self = i == me;
        out->bios = g.slot_bios[i];
        out->card = g.slot_card[i];
        return true;
    }
    return false;
}

int qe_np_lan_seat_move_self(int seat) {
    if (g.hosting) {
        QeLanLobbyState st;
        if (!qe_np_read_lan_state(st) || seat < 0 || seat >= st.seat_count || seat == st.host_slot || !st.seat_names[seat].empty())
            return -1;
        return swap_seats(st.host_slot, seat) ? 0 : -1;
    }
    // A network guest can only ask; 0 means that the request was sent, and the move shows when an
    // UPDATE brings the new seat.
    if (g.remote) return send_to_host(qe_lan_fmt_seatmove(qe_np_lan_local_player_id(), seat)) ? 0 : -1;
    return -1;
}

int qe_np_lan_seat_swap_request(int seat) {
    // The outgoing state is 0 for none, 1 while waiting, 2 for accepted and -1 for refused. Only
    // one request may wait at a time, because the answer does not say which one it belongs to.
    if (g.swap.outgoing == 1) return -1;
    if (g.hosting) {
        QeLanLobbyState st;
        if (!qe_np_read_lan_state(st) || seat < 0 || seat >= std::min(st.seat_count, QE_LAN_SEATS) || seat == st.host_slot ||
            st.seat_names[seat].empty() || !g.peer_ok[seat])
            return -1;
        udp_sendto(g.peers[seat], qe_lan_fmt_swapask(qe_np_lan_local_player_id(), st.seat_names[st.host_slot], st.host_slot));
        g.swap.outgoing = 1;
        return 0;
    }
    // A guest sends the same message as for a move; the host sees that the seat is occupied and
    // passes the question on.
    if (g.remote && send_to_host(qe_lan_fmt_seatmove(qe_np_lan_local_player_id(), seat))) {
        g.swap.outgoing = 1;
        return 0;
    }
    return -1;
}

bool qe_np_lan_seat_swap_incoming(std::string* name, int* seat) {
    if (!g.swap.incoming_pending) return false;
    if (name) *name = g.swap.asker_name;
    if (seat) *seat = g.swap.asker_seat;
    return true;
}

int qe_np_lan_seat_swap_respond(int accept) {
    if (!g.swap.incoming_pending) return -1;
    // Cleared before the answer is handled, so one request is answered at most once.
    g.swap.incoming_pending = 0;
    const std::string asker = g.swap.asker_id;
    if (g.hosting) {
        host_seat_answer(qe_np_lan_local_player_id(), asker, accept);
        return 0;
    }
    return send_to_host(qe_lan_fmt_swapans(qe_np_lan_local_player_id(), asker, accept)) ? 0 : -1;
}

int qe_np_lan_seat_swap_outgoing() { return g.swap.outgoing; }
void qe_np_lan_seat_swap_clear() {
    // Lets the interface put away a result it has shown; a request still waiting for its answer is
    // kept.
    if (g.swap.outgoing != 1) g.swap.outgoing = 0;
}

int qe_np_lan_move_member(int from, int to) { return g.hosting && swap_seats(from, to) ? 0 : -1; }

int qe_np_lan_kick(int seat) {
    if (!g.hosting) return -1;
    StateTxn txn;
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st) || seat < 0 || seat >= std::min(st.seat_count, QE_LAN_SEATS) || seat == st.host_slot ||
        st.seat_names[seat].empty())
        return -1;
    const std::string name = st.seat_names[seat];
    st.seat_names[seat].clear();
    st.seat_ids[seat].clear();
    reset_seat_tables(seat);
    st.started = 0;
    if (!qe_np_write_lan_state(st)) return -1;
    // The KICK has to go out while the address is still recorded. Clearing the flag next leaves
    // the removed guest out of the UPDATE and the announcement that follow.
    if (g.peer_ok[seat]) udp_sendto(g.peers[seat], qe_lan_fmt_kick());
    g.peer_ok[seat] = false;
    send_update_to_peers(st);
    chat_announce(name, "was kicked.");
    return 0;
}

int qe_np_lan_chat_send(const char* line) {
    const std::string text = qe_np_lan_sanitise_chat(line);
    if (text.empty()) return -1;
    chat_check_membership();
    const std::string& me = qe_np_lan_local_player_id();
    if (g.hosting) {
        QeLanLobbyState st;
        std::string name = display_name();
        if (qe_np_read_lan_state(st) && !st.seat_names[st.host_slot].empty()) name = st.seat_names[st.host_slot];
        chat_push(me, name, text, false);
        send_chat_to_peers(me, name, text);
        return 0;
    }
    // A guest's line is not put into its own ring here; it appears when the host sends it back to
    // all peers. A guest that works through the file has no chat and gets -1.
    return send_to_host(qe_lan_fmt_chatreq(me, text)) ? 0 : -1;
}

int qe_np_lan_chat_count() {
    chat_check_membership();
    return g.chat_count;
}

bool qe_np_lan_chat_get(int index, QeLanChatView* out) {
    if (index < 0 || index >= g.chat_count) return false;
    const QeLanChatLine& l = g.chat[(g.chat_head + index) % kChatRing];
    out->name = l.name;
    out->text = l.text;
    out->system = l.system != 0;
    out->is_self = l.player_id[0] && qe_np_lan_local_player_id() == l.player_id;
    out->seq = int(g.chat_oldest_seq + uint32_t(index));
    return true;
}

// The arguments are not used; the values come from the current lobby offer, so the caller has to
// update that offer first.
void qe_np_lan_memcard_offer_set(int, int) {
    if (g.hosting) {
        QeLanLobbyState st;
        if (!qe_np_read_lan_state(st)) return;
        sync_local_slot_memcard(&st);
        send_update_to_peers(st);
    } else if (g.remote) {
        sync_local_slot_memcard();
        const PsxLobbyMemcardOffer* c = psx_lobby_memcard_offer();
        if (c && c->present) send_to_host(qe_lan_fmt_memcard(qe_np_lan_local_player_id(), c->has_card, c->share));
    }
}

int qe_np_lan_guest_memcard_set(int on) {
    if (g.joined) return -1;
    g.guest_memcard = on ? 1 : 0;
    QeLanLobbyState st;
    if (g.hosting && qe_np_read_lan_state(st)) send_update_to_peers(st);
    return 0;
}

// Settles what all players must agree on, writes it to the lobby and then tells the guests. It
// needs at least two players. START goes out last, after the file and the UPDATE already show the
// lobby as started.
int qe_np_lan_request_start() {
    if (!g.hosting) return -1;
    StateTxn txn;
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st) || qe_lan_player_count(st) < 2) return -1;
    sync_local_slot_bios(&st);
    g.session_bios = qe_np_lan_settle_bios(st, g.slot_bios);
    std::printf("kelvaroth: LAN settled session BIOS = %s\n", g.session_bios.c_str());
    st.started = 1;
    // A fresh random session number, so that no stray datagram of an earlier match fits.
    uint32_t next = random_session();
    while (next == st.session_id) next = random_session();
    st.session_id = next;
    if (!qe_np_write_lan_state(st)) return -1;
    send_update_to_peers(st);
    sync_local_slot_memcard(&st);
    const QeLanSlotMemcard& p2 = g.slot_card[1];
    // The second player's card is used only if the host allows it, seat 1 is taken, and its player
    // is known to have a card and to share it. One missing condition turns it off for everybody,
    // as START carries the result.
    g.guest_memcard_active = g.guest_memcard && st.seat_count >= 2 && (!st.seat_names[1].empty() || !st.seat_ids[1].empty()) &&
                                     p2.known && p2.has_card && p2.share
                                 ? 1
                                 : 0;
    std::printf("kelvaroth: LAN guest memcard (P2 card as slot 2) = %s\n", g.guest_memcard_active ? "on" : "off");
    const std::string m = qe_lan_fmt_start(st.session_id, g.opts, g.session_bios, g.guest_memcard_active);
    for (int i = 0; i < QE_LAN_SEATS; ++i)
        if (g.peer_ok[i]) udp_sendto(g.peers[i], m);
    return 0;
}

// Returns to the lobby after a match: takes back the start, forgets what was settled for it and
// opens a fresh socket. The seat tokens stay, and with them the guests' next JOINs reclaim their
// seats from new ports.
void qe_np_lan_after_match(uint32_t played) {
    if (!g.hosting && !g.joined) return;
    {
        StateTxn txn;
        QeLanLobbyState st;
        // The number of the match just played must fit the lobby's, so a late report cannot call
        // off a newer start. Zero stands for an unknown match and fits any.
        if (qe_np_read_lan_state(st) && st.started && (played == 0 || st.session_id == played)) {
            st.started = 0;
            if (!qe_np_write_lan_state(st))
                std::fprintf(stderr, "kelvaroth: the LAN lobby file %s cannot be written after the match\n",
                             qe_np_lan_file().c_str());
        }
    }
    // The next start settles these again.
    g.session_bios.clear();
    g.guest_memcard_active = 0;
    g.swap = {};
    g.swap.asker_seat = -1;
    close_udp();
    if (g.hosting) {
        QeLanLobbyState st;
        const bool ok = qe_np_read_lan_state(st);
        const int port = qe_lan_endpoint_port(ok ? st.endpoint : g.endpoint);
        if (!udp_ensure(true, port)) {
            std::fprintf(stderr, "kelvaroth: the LAN lobby cannot use UDP port %d after the match\n", port);
            return;
        }
        g.beacon_sent = false;
        if (ok) send_update_to_peers(st);
    } else if (g.remote) {
        if (!udp_ensure(false, 0)) std::fprintf(stderr, "kelvaroth: the LAN lobby has no UDP socket after the match\n");
        g.last_pulse = now_ms() - kPulseEveryMs;  // the join pulse goes out on the next pump
    }
}

// True once the match may begin. Reporting true also closes the lobby socket; a pump would open it
// again, so pumping has to rest until qe_np_lan_after_match.
bool qe_np_lan_ready_to_launch() {
    if (!g.hosting && !g.joined) return false;
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st) || !st.started) return false;
    if (g.joined && g.session_bios.empty()) {
        // The started flag alone is not enough for a network guest; it waits for the START that
        // names the BIOS, so that it does not launch with another one than the host.
        if (g.remote) return false;
        // A guest through the file hears no START: this machine's own offer decides, as it
        // decided the host's seat on the same machine.
        if (g.hooks.refresh_bios_offer) g.hooks.refresh_bios_offer();
        const PsxLobbyBiosOffer* b = psx_lobby_bios_offer();
        g.session_bios = b && b->present && !b->prefer_openbios && b->can_scph1001 ? "scph1001" : "openbios";
    }
    close_udp();
    return true;
}
