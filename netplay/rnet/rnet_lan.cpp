/*
 * Finds game rooms on the local network and measures round-trip times, both with short text
 * datagrams. A publishing beacon is given a room and, ticked by its owner, broadcasts it once a
 * second; a listening beacon is pumped, parses what arrives into a fixed table and answers queries
 * from the entries that are still fresh. The probe sends its own clock reading, answers the pings
 * of others from the same pump and takes the echoed reading from the current time. Sockets do not
 * block, so nothing happens between calls; only rnet_rtt_probe_once waits.
 */
#include "netplay/rnet/rnet_lan.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* kBeaconTag = "RNETBC1";
constexpr const char* kProbeTag = "RNETDJ1";
// Without the terminating NUL; text buffers are one byte larger.
constexpr size_t kAnnounceMax = 511;
constexpr size_t kProbeMax = 256;
// Keeps a reply within kProbeMax: the tag line takes 8 bytes, "PONG" with its line feed 5, the
// number up to 240 and the last line feed 1, which makes 254.
constexpr size_t kNumberMax = 240;

// Copies at most cap - 1 bytes and fills the rest with zeros, so the result is terminated; a null
// source gives an empty text. cap must be at least 1.
void copy_cut(char* dst, size_t cap, const char* src) {
    size_t n = 0;
    if (src)
        while (n + 1 < cap && src[n]) ++n;
    if (n) std::memcpy(dst, src, n);
    std::memset(dst + n, 0, cap - n);
}

// A decimal number 0..max with nothing else; false otherwise.
bool read_decimal(const char*& p, uint32_t max, uint32_t* out) {
    if (*p < '0' || *p > '9') return false;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint32_t(*p++ - '0');
        // Checking after each digit also rules out overflow: with max 65535, v never gets beyond
        // 655359. Leading zeros are accepted.
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// Four decimal numbers 0..255 with dots, a colon and a port 1..65535, in a private range.
bool endpoint_looks_ok(const char* text) {
    // It must fit the room's field whole (leading zeros could make it longer).
    if (!text || std::strlen(text) >= sizeof(RNetLanRoom::endpoint)) return false;
    const char* p = text;
    uint32_t o[4], port = 0;
    for (int i = 0; i < 4; ++i) {
        // Returning on the first mismatch keeps the pointer from being read beyond the end of a
        // text that is too short.
        if (i && *p++ != '.') return false;
        if (!read_decimal(p, 255, &o[i])) return false;
    }
    if (*p++ != ':' || !read_decimal(p, 65535, &port) || port == 0 || *p != '\0') return false;
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

// Copies a text for one line of the announcement: line ends inside become spaces.
void one_line(char* dst, size_t cap, const char* src) {
    copy_cut(dst, cap, src);
    // The receiver tells the fields apart by line number, so a line feed inside a name would shift
    // all those after it.
    for (char* c = dst; *c; ++c)
        if (*c == '\n' || *c == '\r') *c = ' ';
}

// The socket may be invalid on return; open_beacon checks it. A port of 0 selects the default.
RNetLanBeacon* new_beacon(uint16_t port, bool publisher) {
    auto* b = new (std::nothrow) RNetLanBeacon;
    if (!b) return nullptr;
    std::memset(b, 0, sizeof *b);
    b->sock = rnet_os_socket_create_dgram();
    b->port = port ? port : RNET_LAN_BEACON_PORT;
    b->publisher = publisher;
    return b;
}

// A listener binds the beacon port itself, while a publisher binds port 0 and gets a free one,
// since the beacon port is only its destination. Address reuse must be set before the bind to have
// an effect on it. On failure *out stays null and the half-open beacon is closed.
int open_beacon(RNetLanBeacon** out, uint16_t port, bool publisher) {
    if (!out) return -1;
    *out = nullptr;
    RNetLanBeacon* b = new_beacon(port, publisher);
    if (!b) return -1;
    sockaddr_in any{};
    bool ok = rnet_os_socket_valid(b->sock) &&
              rnet_os_resolve_sockaddr("", publisher ? 0 : b->port, &any) == 0 &&
              (publisher || rnet_os_setsockopt_reuseaddr(b->sock, 1) == 0) &&
              rnet_os_setsockopt_broadcast(b->sock, 1) == 0 && rnet_os_set_nonblocking(b->sock) == 0 &&
              rnet_os_bind(b->sock, &any) == 0;
    if (!ok) {
        rnet_lan_beacon_close(&b);
        return -1;
    }
    *out = b;
    return 0;
}

// Nothing removes old entries from the table; they merely stop counting here, and their slots are
// reused later. A clock reading before heard_ms counts as fresh.
bool fresh(const RNetLanHeard& h, uint64_t now) {
    return h.room.lobby_id[0] && (now < h.heard_ms || now - h.heard_ms <= RNET_LAN_BEACON_FRESH_MS);
}

// Splits a NUL-terminated text into at most n lines at line feeds, in place; trailing carriage
// returns are dropped. Returns the number of lines.
int split_lines(char* text, char** lines, int n) {
    int count = 0;
    char* p = text;
    // Empty lines in the middle count, so the positions of the fields hold: "a", an empty line and
    // "b" give three lines. A final line feed adds none, and an empty text gives 0.
    while (count < n && *p) {
        lines[count++] = p;
        char* nl = std::strchr(p, '\n');
        char* end = nl ? nl : p + std::strlen(p);
        if (nl) *nl = '\0';
        for (char* e = end; e > p && (e[-1] == '\r' || e[-1] == '\n');) *--e = '\0';
        if (!nl) break;
        p = nl + 1;
    }
    return count;
}

int send_text(RNetSocket s, const char* text, const sockaddr_in& to) {
    return rnet_os_sendto(s, text, std::strlen(text), &to) > 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int rnet_lan_beacon_publish_open(RNetLanBeacon** out, uint16_t port) { return open_beacon(out, port, true); }

int rnet_lan_beacon_listen_open(RNetLanBeacon** out, uint16_t port) { return open_beacon(out, port, false); }

// Also resets the caller's pointer, so a second call does nothing.
void rnet_lan_beacon_close(RNetLanBeacon** b) {
    if (!b || !*b) return;
    rnet_os_socket_destroy(&(*b)->sock);
    delete *b;
    *b = nullptr;
}

// A null or unusable room withdraws the current one, so that the announcements stop, and returns
// -1.
int rnet_lan_beacon_publish_set_room(RNetLanBeacon* b, const RNetLanRoom* room) {
    if (!b || !b->publisher) return -1;
    if (!room || !room->lobby_id[0] || !endpoint_looks_ok(room->endpoint)) {
        std::memset(&b->room, 0, sizeof b->room);
        return -1;
    }
    b->room = *room;
    b->room.lobby_id[sizeof b->room.lobby_id - 1] = '\0';
    // Makes the next tick announce the new room at once instead of waiting out the second.
    b->next_send_ms = 0;
    return 0;
}

// Rooms set this way carry empty extra texts, no password flag and player counts of 0.
int rnet_lan_beacon_publish_set(RNetLanBeacon* b, const char* lobby_id, const char* endpoint, const char* game_name) {
    if (!b || !b->publisher) return -1;
    RNetLanRoom room{};
    copy_cut(room.lobby_id, sizeof room.lobby_id, lobby_id);
    copy_cut(room.endpoint, sizeof room.endpoint, endpoint);
    copy_cut(room.game_name, sizeof room.game_name, game_name);
    return rnet_lan_beacon_publish_set_room(b, &room);
}

// Writes the eight lines that rnet_lan_beacon_listen_inject reads by position, so the two must
// change together. Returns the length without the NUL.
int rnet_lan_beacon_format_announce(const RNetLanRoom* room, char* buf, size_t cap) {
    if (!room || !buf || cap < 32 || !room->lobby_id[0] || !endpoint_looks_ok(room->endpoint)) return -1;
    RNetLanRoom r{};
    one_line(r.lobby_id, sizeof r.lobby_id, room->lobby_id);
    copy_cut(r.endpoint, sizeof r.endpoint, room->endpoint);
    one_line(r.game_name, sizeof r.game_name, room->game_name);
    one_line(r.extra_short, sizeof r.extra_short, room->extra_short);
    one_line(r.extra_long, sizeof r.extra_long, room->extra_long);
    const int n = std::snprintf(buf, cap, "%s\nANNOUNCE\n%s\n%s\n%s\n%s\n%s\npw=%d players=%d max=%d started=%d\n",
                                kBeaconTag, r.lobby_id, r.endpoint, r.game_name, r.extra_short, r.extra_long,
                                room->password ? 1 : 0, int(room->players), int(room->max_players),
                                room->started ? 1 : 0);
    // snprintf returns the length the whole text would have had, so n >= cap means it was cut;
    // such an announcement is refused, not sent in part.
    return n < 0 || size_t(n) >= cap ? -1 : n;
}

// Returns 0 also when there is no room or the next send is not yet due.
int rnet_lan_beacon_publish_tick(RNetLanBeacon* b) {
    if (!b || !b->publisher || !rnet_os_socket_valid(b->sock)) return -1;
    if (!b->room.lobby_id[0]) return 0;
    const uint64_t now = rnet_os_monotonic_ms();
    if (b->next_send_ms && now < b->next_send_ms) return 0;
    char text[kAnnounceMax + 1];
    if (rnet_lan_beacon_format_announce(&b->room, text, sizeof text) < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(b->port);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (send_text(b->sock, text, to) != 0) return -1;
    // Reached only after a successful send, so a failed one is tried again on the next tick.
    b->next_send_ms = now + 1000;
    return 0;
}

// Takes one datagram as if it had just arrived and returns 1 if it updated the table.
int rnet_lan_beacon_listen_inject(RNetLanBeacon* b, const uint8_t* bytes, size_t len) {
    if (!b || b->publisher || !bytes) return 0;
    char text[kAnnounceMax + 1];
    const size_t n = len < kAnnounceMax ? len : kAnnounceMax;
    std::memcpy(text, bytes, n);
    text[n] = '\0';
    // Lines that are absent stay null, which copy_cut turns into empty fields; only the first four
    // are required.
    char* lines[8] = {};
    const int count = split_lines(text, lines, 8);
    if (count < 4 || std::strcmp(lines[0], kBeaconTag) != 0 || std::strcmp(lines[1], "ANNOUNCE") != 0 ||
        !lines[2][0] || !endpoint_looks_ok(lines[3]))
        return 0;
    RNetLanRoom room{};
    copy_cut(room.lobby_id, sizeof room.lobby_id, lines[2]);
    copy_cut(room.endpoint, sizeof room.endpoint, lines[3]);
    copy_cut(room.game_name, sizeof room.game_name, lines[4]);
    copy_cut(room.extra_short, sizeof room.extra_short, lines[5]);
    copy_cut(room.extra_long, sizeof room.extra_long, lines[6]);
    int pw = 0, players = 0, max = 0, started = 0;
    // The status line counts only when all four numbers can be read; otherwise the flags and
    // player counts stay 0.
    if (lines[7] && std::sscanf(lines[7], "pw=%d players=%d max=%d started=%d", &pw, &players, &max, &started) == 4) {
        room.password = pw != 0;
        room.players = players;
        room.max_players = max;
        room.started = started != 0;
    }
    const uint64_t now = rnet_os_monotonic_ms();
    RNetLanHeard* slot = nullptr;
    // An announcement first looks for its lobby's own slot, then for an empty one, and in a full
    // table replaces the room heard longest ago. A lobby thus has one entry, with its latest
    // endpoint.
    for (RNetLanHeard& h : b->heard)
        if (h.room.lobby_id[0] && std::strcmp(h.room.lobby_id, room.lobby_id) == 0) slot = &h;
    if (!slot)
        for (RNetLanHeard& h : b->heard)
            if (!h.room.lobby_id[0]) {
                slot = &h;
                break;
            }
    if (!slot) {
        slot = &b->heard[0];
        for (RNetLanHeard& h : b->heard)
            if (h.heard_ms < slot->heard_ms) slot = &h;
    }
    // Only filling an empty slot raises the count; replacing a room leaves it unchanged.
    if (!slot->room.lobby_id[0] && b->heard_count < RNET_LAN_BEACON_ROOMS) ++b->heard_count;
    slot->room = room;
    slot->heard_ms = now ? now : 1;
    return 1;
}

// Reads until nothing is waiting or an error occurs. The result counts accepted datagrams, so one
// room heard twice gives 2.
int rnet_lan_beacon_listen_pump(RNetLanBeacon* b) {
    if (!b || b->publisher || !rnet_os_socket_valid(b->sock)) return 0;
    int accepted = 0;
    uint8_t buf[kAnnounceMax];
    for (;;) {
        int would_block = 0;
        const int n = rnet_os_recvfrom(b->sock, buf, sizeof buf, nullptr, &would_block);
        if (n < 0) break;
        accepted += rnet_lan_beacon_listen_inject(b, buf, size_t(n));
    }
    return accepted;
}

// On 0 the output is left untouched; a small buffer gets a cut but terminated endpoint.
int rnet_lan_beacon_lookup(const RNetLanBeacon* b, const char* lobby_id, char* out, size_t cap) {
    if (!b || !lobby_id || !lobby_id[0] || !out || cap == 0) return 0;
    const uint64_t now = rnet_os_monotonic_ms();
    for (const RNetLanHeard& h : b->heard)
        if (fresh(h, now) && std::strcmp(h.room.lobby_id, lobby_id) == 0 && h.room.endpoint[0]) {
            copy_cut(out, cap, h.room.endpoint);
            return 1;
        }
    return 0;
}

int rnet_lan_beacon_count(const RNetLanBeacon* b) {
    if (!b) return 0;
    const uint64_t now = rnet_os_monotonic_ms();
    int n = 0;
    for (const RNetLanHeard& h : b->heard) n += fresh(h, now);
    return n;
}

// n counts fresh rooms only, in slot order. A room can expire between a call of
// rnet_lan_beacon_count and this one, so callers must expect 0 even for an index below that count.
int rnet_lan_beacon_get(const RNetLanBeacon* b, int n, RNetLanRoom* out) {
    if (!b || n < 0) return 0;
    const uint64_t now = rnet_os_monotonic_ms();
    for (const RNetLanHeard& h : b->heard) {
        if (!fresh(h, now)) continue;
        if (n-- == 0) {
            if (out) *out = h.room;
            return 1;
        }
    }
    return 0;
}

int rnet_rtt_probe_open(RNetRttProbe** out, const char* bind) {
    if (!out) return -1;
    *out = nullptr;
    auto* p = new (std::nothrow) RNetRttProbe;
    if (!p) return -1;
    std::memset(p, 0, sizeof *p);
    p->sock = rnet_os_socket_create_dgram();
    sockaddr_in addr{};
    bool ok = rnet_os_socket_valid(p->sock);
    if (ok && bind && bind[0]) {
        char host[256];
        uint16_t port = 0;
        // An address given explicitly must name a port other than 0; without an address, any free
        // port is taken.
        ok = rnet_os_parse_hostport(bind, host, sizeof host, &port) == 0 && port != 0 &&
             rnet_os_resolve_sockaddr(host, port, &addr) == 0;
    } else if (ok) {
        ok = rnet_os_resolve_sockaddr("", 0, &addr) == 0;
    }
    ok = ok && rnet_os_setsockopt_reuseaddr(p->sock, 1) == 0 && rnet_os_set_nonblocking(p->sock) == 0 &&
         rnet_os_bind(p->sock, &addr) == 0;
    if (!ok) {
        rnet_rtt_probe_close(&p);
        return -1;
    }
    *out = p;
    return 0;
}

void rnet_rtt_probe_close(RNetRttProbe** p) {
    if (!p || !*p) return;
    rnet_os_socket_destroy(&(*p)->sock);
    delete *p;
    *p = nullptr;
}

int rnet_rtt_probe_set_peer(RNetRttProbe* p, const char* endpoint) {
    if (!p) return -1;
    // Cleared first, so a failed call leaves no peer set and pings are refused. An empty endpoint
    // just forgets the peer and returns 0.
    p->peer_known = 0;
    if (!endpoint || !endpoint[0]) return 0;
    char host[256];
    uint16_t port = 0;
    if (rnet_os_parse_hostport(endpoint, host, sizeof host, &port) != 0 || port == 0 || !host[0] ||
        std::strchr(endpoint, ':') == endpoint || rnet_os_resolve_sockaddr(host, port, &p->peer) != 0)
        return -1;
    p->peer_known = 1;
    return 0;
}

int rnet_rtt_probe_peer_known(const RNetRttProbe* p) { return p ? p->peer_known : 0; }

// The sender's own monotonic clock travels in the ping and comes back in the reply, so the two
// machines' clocks need not agree.
int rnet_rtt_probe_ping_ts(RNetRttProbe* p, uint64_t* sent_ms) {
    if (!p || !p->peer_known) return -1;
    const uint64_t now = rnet_os_monotonic_ms();
    char text[kProbeMax];
    std::snprintf(text, sizeof text, "%s\nPING\n%llu\n", kProbeTag, (unsigned long long)now);
    if (send_text(p->sock, text, p->peer) != 0) return -1;
    if (sent_ms) *sent_ms = now;
    return 0;
}

int rnet_rtt_probe_ping(RNetRttProbe* p) { return rnet_rtt_probe_ping_ts(p, nullptr); }

// Returns 1 at the first usable reply and leaves later datagrams for the next call, 0 when nothing
// is left to read and -1 on a socket error. Pings met on the way are answered, so both sides have
// to keep pumping.
int rnet_rtt_probe_pump_ex(RNetRttProbe* p, uint32_t* latency, uint64_t* echoed) {
    if (!p || !rnet_os_socket_valid(p->sock)) return -1;
    for (;;) {
        char buf[kProbeMax + 1];
        sockaddr_in from{};
        int would_block = 0;
        const int n = rnet_os_recvfrom(p->sock, buf, sizeof buf, &from, &would_block);
        if (n < 0) return would_block ? 0 : -1;
        // The buffer holds one byte more than kProbeMax, so an overlong datagram shows as n = 257
        // and is skipped, and the NUL below still fits otherwise.
        if (n < 1 || size_t(n) > kProbeMax) continue;
        buf[n] = '\0';
        char* lines[3] = {};
        const int count = split_lines(buf, lines, 3);
        if (count < 2 || std::strcmp(lines[0], kProbeTag) != 0) continue;
        if (std::strcmp(lines[1], "PING") == 0) {
            char number[kNumberMax + 1];
            // The number goes back as text, unread, since it means something only to its sender.
            copy_cut(number, sizeof number, count >= 3 && lines[2][0] ? lines[2] : "0");
            char text[kProbeMax + 1];
            std::snprintf(text, sizeof text, "%s\nPONG\n%s\n", kProbeTag, number);
            send_text(p->sock, text, from);
            // A probe without a peer adopts the first one that pings it; a peer already set is
            // kept.
            if (!p->peer_known) {
                p->peer = from;
                p->peer_known = 1;
            }
        } else if (std::strcmp(lines[1], "PONG") == 0 && count >= 3 && lines[2][0] >= '0' && lines[2][0] <= '9') {
            char* end = nullptr;
            // strtoull reports an overflow through errno but never resets it, so an older error
            // would otherwise spoil a good number.
            errno = 0;
            const unsigned long long t = std::strtoull(lines[2], &end, 10);
            if (*end != '\0' || errno != 0) continue;
            if (echoed) *echoed = t;
            const uint64_t now = rnet_os_monotonic_ms();
            // A reading later than the current time cannot give a duration and is passed over.
            // When latency is null, replies are still consumed and echoed is filled in, but the
            // result never becomes 1. Times are capped at 60000 ms: a reply after 75 seconds reads
            // as 60000.
            if (latency && t <= now) {
                const uint64_t rtt = now - t;
                *latency = uint32_t(rtt > 60000 ? 60000 : rtt);
                return 1;
            }
        }
    }
}

int rnet_rtt_probe_pump(RNetRttProbe* p, uint32_t* latency) { return rnet_rtt_probe_pump_ex(p, latency, nullptr); }

// Blocks until a reply comes or the timeout, at least 1 ms, has passed. Only one ping is sent, so
// a lost datagram gives 0.
int rnet_rtt_probe_once(const char* endpoint, int timeout_ms, uint32_t* latency) {
    RNetRttProbe* p = nullptr;
    if (rnet_rtt_probe_open(&p, nullptr) != 0) return 0;
    int got = 0;
    if (rnet_rtt_probe_set_peer(p, endpoint) == 0 && p->peer_known && rnet_rtt_probe_ping(p) == 0) {
        const uint64_t until = rnet_os_monotonic_ms() + uint64_t(timeout_ms > 1 ? timeout_ms : 1);
        uint32_t rtt = 0;
        while (!got && rnet_os_monotonic_ms() < until) {
            if (rnet_rtt_probe_pump(p, &rtt) == 1) {
                got = 1;
                if (latency) *latency = rtt;
                break;
            }
            rnet_os_poll_recv(p->sock, 5);
        }
    }
    rnet_rtt_probe_close(&p);
    return got;
}

}  // extern "C"
