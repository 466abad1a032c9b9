// Writing and reading the LAN lobby's messages. Readers work on the datagram as received
// (cut to the receive buffer); a field is the text of its line up to a NUL, as the peers that
// write them treat texts.
#include "netplay/lan/lan_proto.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The bounds are inclusive, so a call with 2 and 20 turns 0 into 2 and 25 into 20.
int clampi(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// The leading decimal number of a text, as the C conversions read it.
long to_long(std::string_view s, bool* whole = nullptr) {
    // strtol needs a NUL at the end and a view into the datagram has none, so the text is copied;
    // the copy stops at the first NUL, or takes the whole view when there is none.
    std::string t(s.substr(0, s.find('\0')));
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(t.c_str(), &end, 10);
    // Whole means at least one digit and nothing after the number: "12" is whole, while "12x"
    // still reads as 12 but is not, and an empty text reads as 0 and is not.
    if (whole) *whole = end != t.c_str() && *end == '\0';
    // Held to the range of int so that the narrowing in to_int and in the port reader cannot
    // change the value.
    return std::clamp<long>(v, INT_MIN, INT_MAX);
}
int to_int(std::string_view s) { return int(to_long(s)); }
// A text without digits gives 0, which the session fields treat as "no number".
uint32_t to_u32(std::string_view s) {
    std::string t(s.substr(0, s.find('\0')));
    return uint32_t(std::strtoul(t.c_str(), nullptr, 10));
}
std::string text(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// Walks the body's lines.
struct Lines {
    // The view points into the datagram, so lines taken from it live only as long as the caller's
    // buffer.
    std::string_view s;
    size_t pos = 0;
    // The next line ended by "\n"; false (nothing taken) when no "\n" is left.
    bool term(std::string_view* out) {
        const size_t nl = s.find('\n', pos);
        if (pos > s.size() || nl == std::string_view::npos) return false;
        *out = s.substr(pos, nl - pos);
        // After a final "\n" this equals the size of the text; term then fails and any returns an
        // empty, unended line.
        pos = nl + 1;
        return true;
    }
    // The next line up to "\n" or the end.
    std::string_view any(bool* terminated = nullptr) {
        // A missing line and an unended one both report terminated as false; an empty line in the
        // middle of the body reports true.
        if (pos >= s.size()) {
            if (terminated) *terminated = false;
            return {};
        }
        const size_t nl = s.find('\n', pos);
        std::string_view out = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (terminated) *terminated = nl != std::string_view::npos;
        pos = nl == std::string_view::npos ? s.size() : nl + 1;
        return out;
    }
};

// Counts bytes and may cut in the middle of a line. The line then lacks its "\n", which is how the
// readers notice it.
std::string cut(std::string s, size_t limit) {
    if (s.size() > limit) s.resize(limit);
    return s;
}

void add(std::string& s, std::string_view v) {
    s.append(v);
    s.push_back('\n');
}
// Takes every integer the writers pass. A uint32_t session above INT_MAX keeps its value, and a
// literal 0 lands here rather than being taken as a null text.
void add(std::string& s, long long v) { add(s, std::to_string(v)); }

// Beacons and updates carry no session 0: it goes out as 1, and the update reader applies the same
// rule to what it receives. START does not use this, because there 0 means "not given".
uint32_t session_out(uint32_t v) { return v ? v : 1; }

struct Pattern {
    QeLanMsg msg;
    const char* bytes;
};
// Recognised by exact first bytes (the "\n" is part of the match where it is listed).
constexpr Pattern kPatterns[] = {
    {QeLanMsg::kBrowse, "ZELB1 BROWSE"},     {QeLanMsg::kBeacon, "ZELB1 BEACON\n"},   {QeLanMsg::kPing, "ZELB1 PING"},
    {QeLanMsg::kPong, "ZELB1 PONG"},         {QeLanMsg::kJoin3, "ZELB3 JOIN\n"},      {QeLanMsg::kJoin1, "ZELB1 JOIN\n"},
    {QeLanMsg::kErr, "ZELB1 ERR\n"},         {QeLanMsg::kUpdate5, "ZELB5 UPDATE\n"},  {QeLanMsg::kUpdate4, "ZELB4 UPDATE\n"},
    {QeLanMsg::kUpdate3, "ZELB3 UPDATE\n"},  {QeLanMsg::kUpdate2, "ZELB2 UPDATE\n"},  {QeLanMsg::kUpdate1, "ZELB1 UPDATE\n"},
    {QeLanMsg::kLeave3, "ZELB3 LEAVE\n"},    {QeLanMsg::kLeave1, "ZELB1 LEAVE\n"},    {QeLanMsg::kKick, "ZELB1 KICK\n"},
    {QeLanMsg::kStart, "ZELB1 START\n"},     {QeLanMsg::kChatReq, "ZELB5 CHATREQ\n"}, {QeLanMsg::kChat, "ZELB5 CHAT\n"},
    {QeLanMsg::kSeatMove, "ZELB5 SEATMOVE\n"}, {QeLanMsg::kSwapAsk, "ZELB5 SWAPASK\n"}, {QeLanMsg::kSwapAns, "ZELB5 SWAPANS\n"},
    {QeLanMsg::kSwapRes, "ZELB5 SWAPRES\n"}, {QeLanMsg::kMemcard, "ZELB5 MEMCARD\n"}, {QeLanMsg::kToken, "ZELB5 TOKEN\n"},
};

// A message without an entry, such as kNone, gives an empty pattern; qe_lan_recognise relies on
// that to skip it.
const char* pattern_of(QeLanMsg m) {
    for (const Pattern& p : kPatterns)
        if (p.msg == m) return p.bytes;
    return "";
}

// The bytes to start a message with: the pattern, with its "\n" when it has none.
std::string head(QeLanMsg m) {
    // The message must be listed in kPatterns: back() below needs a text that is not empty, so
    // kNone must not be passed.
    std::string s = pattern_of(m);
    if (s.back() != '\n') s.push_back('\n');
    return s;
}

// Builds a known record from raw numbers, turning each non-zero flag into 1.
void bios_record(QeLanSlotBios* b, int prefers, int ob, int retail) {
    *b = {1, prefers ? 1 : 0, ob ? 1 : 0, retail ? 1 : 0};
    // A known record has at least one BIOS: flags 0, 0, 0 become {1, 0, 1, 0}, so openbios counts
    // as present though it is not preferred.
    if (!b->has_openbios && !b->has_retail) b->has_openbios = 1;
}

}  // namespace

// Works in a fixed order: the seat count is brought into range first, because the host seat is
// checked against it, and the names are settled last, because they depend on the host seat.
void qe_np_lan_sync_legacy_names(QeLanLobbyState& st) {
    st.seat_count = clampi(st.seat_count, 2, QE_LAN_SEATS);
    if (st.host_slot < 0 || st.host_slot >= st.seat_count) st.host_slot = 0;
    std::string& host_seat = st.seat_names[st.host_slot];
    // The seat's name wins over host_name; host_name fills the seat only when the seat is empty.
    // With seats "", "B", "C", host seat 0 and host_name "A", seat 0 becomes "A" and guest_name
    // becomes "B".
    if (!host_seat.empty()) st.host_name = host_seat;
    else if (!st.host_name.empty()) host_seat = st.host_name;
    // Cleared first, so that a lobby whose last guest has gone does not keep the old name;
    // otherwise the lowest occupied seat other than the host's supplies it.
    st.guest_name.clear();
    for (int i = 0; i < st.seat_count; ++i)
        if (i != st.host_slot && !st.seat_names[i].empty()) {
            st.guest_name = st.seat_names[i];
            break;
        }
}

int qe_lan_player_count(const QeLanLobbyState& st) {
    int n = 0;
    // The bound keeps a seat_count that has not been through the sync from reading past the array.
    for (int i = 0; i < std::min(st.seat_count, QE_LAN_SEATS); ++i) n += st.seat_names[i].empty() ? 0 : 1;
    return n;
}

int qe_lan_endpoint_port(std::string_view endpoint) {
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return QE_LAN_DEFAULT_PORT;
    // Digits followed by other characters still count, so ":8000x" gives 8000, while ":0",
    // ":70000" and ":" give the default.
    const long p = to_long(endpoint.substr(colon + 1));
    return p >= 1 && p <= 65535 ? int(p) : QE_LAN_DEFAULT_PORT;
}

bool qe_lan_split_endpoint(std::string_view endpoint, sockaddr_in* out) {
    const size_t colon = endpoint.rfind(':');
    // Without a colon the count is npos and the whole text is the address.
    const std::string_view addr = endpoint.substr(0, colon);
    if (addr.empty() || addr.size() > 63) return false;
    // From here on the output is overwritten even if the address is then refused, so use it only
    // after a true result.
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    if (inet_pton(AF_INET, std::string(addr).c_str(), &out->sin_addr) != 1) return false;
    out->sin_port = htons(uint16_t(colon == std::string_view::npos ? QE_LAN_DEFAULT_PORT : qe_lan_endpoint_port(endpoint)));
    return true;
}

QeLanMsg qe_lan_recognise(std::string_view data, const QeLanMsg* order, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const std::string_view p = pattern_of(order[i]);
        // An empty pattern would match any datagram, hence the check. No listed pattern is the
        // start of another, so the order decides which messages are accepted, not which one wins.
        if (!p.empty() && data.substr(0, p.size()) == p) return order[i];
    }
    return QeLanMsg::kNone;
}

std::string_view qe_lan_body(std::string_view data) {
    const size_t nl = data.find('\n');
    return nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
}

// ---- Writing.

std::string qe_lan_fmt_browse() { return head(QeLanMsg::kBrowse); }
std::string qe_lan_fmt_ping() { return head(QeLanMsg::kPing); }
std::string qe_lan_fmt_pong() { return head(QeLanMsg::kPong); }
std::string qe_lan_fmt_kick() { return head(QeLanMsg::kKick); }
std::string qe_lan_fmt_err(bool bad_password) { return head(QeLanMsg::kErr) + (bad_password ? "bad_password\n" : "full\n"); }

// The order of the lines is the contract with qe_lan_parse_beacon: the first six must arrive ended
// or the beacon is dropped, while the session and the three options after them may be missing. New
// lines belong at the end.
std::string qe_lan_fmt_beacon(const QeLanLobbyState& st, const QeLanOptions& o) {
    std::string s = head(QeLanMsg::kBeacon);
    add(s, st.name.empty() ? "LAN Lobby" : st.name);
    add(s, st.game.empty() ? "PSX" : st.game);
    add(s, st.endpoint);
    add(s, qe_lan_player_count(st));
    add(s, st.seat_count < 3 ? 2 : st.seat_count);
    // Only whether a password is set goes out, not its text, since this message is for machines
    // that have not joined.
    add(s, st.password.empty() ? 0 : 1);
    add(s, session_out(st.session_id));
    add(s, clampi(o.input_delay, 2, 20));
    add(s, clampi(o.input_prediction, 2, 16));
    add(s, o.rollback ? 1 : 0);
    return cut(s, 767);
}

std::string qe_lan_fmt_join3(std::string_view id, std::string_view name, std::string_view password, const QeLanOffer& offer,
                             std::string_view token) {
    constexpr size_t kLimit = 447;
    std::string s = head(QeLanMsg::kJoin3);
    add(s, id);
    add(s, name.empty() ? "Player" : name);
    add(s, password);
    // When the three texts alone pass the limit, the offer lines are left out and the cut below
    // falls inside those texts.
    if (s.size() <= kLimit) {
        if (offer.bios_present) {
            add(s, offer.prefers_openbios ? "openbios" : "scph1001");
            add(s, offer.has_openbios ? 1 : 0);
            add(s, offer.has_retail ? 1 : 0);
        } else {
            // Without a local offer the same three lines are still written, so the card lines keep
            // their place. The receiver reads them as a known record, not as kQeLanBiosDefault
            // with known 0.
            add(s, "openbios");
            add(s, 1);
            add(s, 0);
        }
        if (s.size() >= 1 && s.size() <= kLimit) {
            add(s, offer.has_card ? 1 : 0);
            add(s, offer.share ? 1 : 0);
            // The token comes last because it is optional: an empty one adds no line, and the
            // reader looks for it only after an ended share line.
            if (!token.empty()) add(s, token);
        }
    }
    return cut(s, kLimit);
}

std::string qe_lan_fmt_update(int version, const QeLanLobbyState& st, const QeLanSlotBios bios[QE_LAN_SEATS],
                              const QeLanSlotMemcard cards[QE_LAN_SEATS], int guest_cards) {
    // Any version other than 5 or 4 is written as version 3; versions 1 and 2 are only read.
    const QeLanMsg m = version == 5 ? QeLanMsg::kUpdate5 : version == 4 ? QeLanMsg::kUpdate4 : QeLanMsg::kUpdate3;
    const size_t limit = version == 5 ? 2303 : version == 4 ? 2047 : 1535;
    // The size up to which another seat may still be started. The gap to the limit is the room for
    // that seat: 2303 - 2127 = 176 bytes in version 5, 160 in version 4 and 128 in version 3.
    const size_t seat_cap = version == 5 ? 2127 : version == 4 ? 1887 : 1407;
    std::string s = head(m);
    add(s, st.seat_count);
    add(s, st.host_slot);
    add(s, st.started ? 1 : 0);
    add(s, session_out(st.session_id));
    if (version == 5) add(s, guest_cards ? 1 : 0);
    for (int i = 0; i < std::min(st.seat_count, QE_LAN_SEATS); ++i) {
        // Stopping here leaves fewer seats than the header announces, and qe_lan_parse_update
        // refuses such a message instead of showing a partial table.
        if (s.size() < 1 || s.size() > seat_cap) break;
        add(s, st.seat_ids[i]);
        add(s, st.seat_names[i]);
        // A seat takes 2 lines in version 3, 6 in version 4 and 9 in version 5. The reader indexes
        // them as v[0] to v[8] in this order, so both sides must change together.
        if (version >= 4) {
            add(s, bios[i].known);
            add(s, bios[i].prefers_openbios);
            add(s, bios[i].has_openbios);
            add(s, bios[i].has_retail);
        }
        if (version == 5) {
            add(s, cards[i].known);
            add(s, cards[i].has_card);
            add(s, cards[i].share);
        }
    }
    return cut(s, limit);
}

std::string qe_lan_fmt_leave3(std::string_view id) {
    std::string s = head(QeLanMsg::kLeave3);
    add(s, id);
    return cut(s, 159);
}

std::string qe_lan_fmt_start(uint32_t session, const QeLanOptions& o, std::string_view bios_token, int guest_card) {
    std::string s = head(QeLanMsg::kStart);
    // Written as it is, unlike in beacons and updates: the reader takes 0 as "not given".
    add(s, session);
    add(s, clampi(o.input_delay, 2, 20));
    add(s, clampi(o.input_prediction, 2, 16));
    add(s, o.rollback ? 1 : 0);
    // Any token other than "scph1001" goes out as "openbios"; the reader narrows it the same way.
    add(s, bios_token == "scph1001" ? "scph1001" : "openbios");
    add(s, guest_card ? 1 : 0);
    return cut(s, 127);
}

std::string qe_lan_fmt_chatreq(std::string_view id, std::string_view t) {
    std::string s = head(QeLanMsg::kChatReq);
    add(s, id);
    // The text goes last so that the size limit shortens the chat and not the id before it. A "\n"
    // inside the text would end the line there for the reader.
    add(s, t);
    return cut(s, 399);
}

std::string qe_lan_fmt_chat(std::string_view id, std::string_view name, std::string_view t) {
    std::string s = head(QeLanMsg::kChat);
    add(s, id);
    add(s, name);
    add(s, t);
    return cut(s, 447);
}

std::string qe_lan_fmt_seatmove(std::string_view id, int seat) {
    std::string s = head(QeLanMsg::kSeatMove);
    add(s, id);
    add(s, seat);
    return cut(s, 95);
}

std::string qe_lan_fmt_swapask(std::string_view id, std::string_view name, int seat) {
    std::string s = head(QeLanMsg::kSwapAsk);
    add(s, id);
    add(s, name);
    add(s, seat);
    return cut(s, 223);
}

// Both ids are plain texts, so the compiler does not notice them exchanged: the one who answers
// comes first, the one who asked second.
std::string qe_lan_fmt_swapans(std::string_view answerer, std::string_view asker, int accept) {
    std::string s = head(QeLanMsg::kSwapAns);
    add(s, answerer);
    add(s, asker);
    add(s, accept ? 1 : 0);
    return cut(s, 159);
}

std::string qe_lan_fmt_swapres(int swapped) {
    std::string s = head(QeLanMsg::kSwapRes);
    add(s, swapped ? 1 : 0);
    return cut(s, 47);
}

std::string qe_lan_fmt_memcard(std::string_view id, int has_card, int share) {
    std::string s = head(QeLanMsg::kMemcard);
    add(s, id);
    add(s, has_card ? 1 : 0);
    add(s, share ? 1 : 0);
    return cut(s, 191);
}

std::string qe_lan_fmt_token(std::string_view token) {
    std::string s = head(QeLanMsg::kToken);
    add(s, token);
    // The first line takes 12 bytes, so a token of up to 82 characters still arrives with its
    // "\n".
    return cut(s, 95);
}

// ---- Reading.

bool qe_lan_parse_beacon(std::string_view data, const sockaddr_in& from, uint32_t arrival_ms, uint32_t browse_t0_ms,
                         QeLanDiscoveredLobby* out) {
    Lines l{qe_lan_body(data)};
    std::string_view f[6];
    // Six ended lines are required; `out` is written only at the very end, so a refused beacon
    // leaves it untouched.
    for (std::string_view& v : f)
        if (!l.term(&v)) return false;
    QeLanDiscoveredLobby r{};
    char addr[INET_ADDRSTRLEN] = "";
    const std::string endpoint = text(f[2]);
    // The address comes from the datagram's sender and only the port from the advertised text. An
    // endpoint ending in ":7780" sent from a.b.c.d gives the key "a.b.c.d:7780", whatever address
    // the host wrote.
    if (inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr))
        std::snprintf(r.key, sizeof r.key, "%s:%d", addr, qe_lan_endpoint_port(endpoint));
    else
        std::snprintf(r.key, sizeof r.key, "%s", endpoint.c_str());
    // Longer texts are cut to the field, 63 characters and a NUL.
    std::snprintf(r.name, sizeof r.name, "%s", text(f[0]).c_str());
    std::snprintf(r.game, sizeof r.game, "%s", text(f[1]).c_str());
    r.player_count = to_int(f[3]);
    r.seat_count = clampi(to_int(f[4]), 2, QE_LAN_SEATS);
    r.password = to_int(f[5]) ? 1 : 0;
    // Unsigned subtraction stays right when the millisecond counter wraps: a browse begun at
    // 0xFFFFFFF0 and answered at 0x10 gives 32.
    r.latency_ms = int32_t(arrival_ms - browse_t0_ms);
    // Values for a beacon that ends before its option lines; they equal the defaults of
    // QeLanOptions.
    r.input_delay = 6;
    r.input_prediction = 10;
    r.rollback = 1;
    // Lines 8..10 count only after an ended line and when bytes follow.
    bool more = false;
    r.session_id = to_u32(l.any(&more));
    if (more && l.pos < l.s.size()) {
        // An empty line that is present counts as 0, so it gives 2 and not the default 6.
        r.input_delay = clampi(to_int(l.any(&more)), 2, 20);
        if (more && l.pos < l.s.size()) {
            r.input_prediction = clampi(to_int(l.any(&more)), 2, 16);
            if (more && l.pos < l.s.size()) r.rollback = to_int(l.any()) ? 1 : 0;
        }
    }
    if (r.session_id == 0) r.session_id = 1;
    r.last_seen_ms = arrival_ms;
    if (!r.key[0]) return false;
    *out = r;
    return true;
}

bool qe_lan_parse_join3(std::string_view data, QeLanJoin* out) {
    Lines l{qe_lan_body(data)};
    std::string_view id, name;
    // Only the id and the name must be ended. Everything after them is optional, and a bad offer
    // leaves its defaults without refusing the join.
    if (!l.term(&id) || !l.term(&name)) return false;
    QeLanJoin j;
    j.version = 3;
    j.id = text(id);
    j.name = text(name);
    bool more = false;
    j.password = text(l.any(&more));
    if (more) {
        // A cursor of its own, because the card lines lie behind the three BIOS lines, which are
        // read again below under looser rules.
        Lines tail{l.s.substr(l.pos)};
        std::string_view t[3];
        bool three = true;
        for (std::string_view& v : t) three = three && tail.term(&v);
        if (three) {
            std::string_view has, share;
            bool whole_has = false, whole_share = false;
            // The card offer counts only if both values are whole numbers and the first line is
            // ended. After the BIOS lines, "1\n0" gives {1, 1, 0} without a token, while "1\n"
            // alone leaves the card unknown.
            if (tail.term(&has) && !has.empty()) {
                const long h = to_long(has, &whole_has);
                bool share_end = false;
                share = tail.any(&share_end);
                const long s = to_long(share, &whole_share);
                if (whole_has && !share.empty() && whole_share) {
                    j.card = {1, h ? 1 : 0, s ? 1 : 0};
                    if (share_end) j.token = text(tail.any());
                }
            }
        }
        // Starts again at the first line after the password. Here the third line may lack its
        // "\n", so a join ending in "openbios\n1\n0" has a BIOS record but no card.
        Lines b{l.s.substr(l.pos)};
        const std::string_view token = b.any(), ob = b.any(), retail = b.any();
        if (!token.empty() && !ob.empty() && !retail.empty() && (token == "openbios" || token == "scph1001"))
            bios_record(&j.bios, token == "openbios", to_int(ob), to_int(retail));
    }
    *out = j;
    return true;
}

// Version 1 has no id, so it stays empty, and the BIOS and card keep their unknown defaults.
bool qe_lan_parse_join1(std::string_view data, QeLanJoin* out) {
    Lines l{qe_lan_body(data)};
    std::string_view name;
    if (!l.term(&name)) return false;
    QeLanJoin j;
    j.version = 1;
    j.name = text(name);
    j.password = text(l.any());
    *out = j;
    return true;
}

bool qe_lan_parse_update(int version, std::string_view data, QeLanLobbyState& st, QeLanSlotBios bios[QE_LAN_SEATS],
                         QeLanSlotMemcard cards[QE_LAN_SEATS], int* guest_cards) {
    Lines l{qe_lan_body(data)};
    // Version 1 knows two seats and no ids, session or offers; session_id and both tables keep
    // what the caller passed.
    if (version == 1) {
        std::string_view host, guest, seat;
        if (!l.term(&host) || !l.term(&guest) || !l.term(&seat)) return false;
        const std::string_view started = l.any();
        for (int i = 0; i < QE_LAN_SEATS; ++i) {
            st.seat_names[i].clear();
            st.seat_ids[i].clear();
        }
        st.seat_count = 2;
        // The third line is the host's seat: "A", "B", "1" puts "A" in seat 1 and "B" in seat 0.
        st.host_slot = to_int(seat) == 1 ? 1 : 0;
        st.started = to_int(started) ? 1 : 0;
        st.seat_names[st.host_slot] = text(host);
        st.seat_names[1 - st.host_slot] = text(guest);
        st.host_name = text(host);
        st.guest_name = text(guest);
        qe_np_lan_sync_legacy_names(st);
        return true;
    }
    std::string_view h[5];
    // Version 5 has one more header line, the guest card switch.
    const int header = version == 5 ? 5 : 4;
    for (int i = 0; i < header; ++i)
        if (!l.term(&h[i])) return false;
    int seats = to_int(h[0]);
    seats = seats < 3 ? 2 : std::min(seats, QE_LAN_SEATS);
    const int host = to_int(h[1]);
    // The state is changed from here on, before the seats are read, so a false result can leave it
    // half filled. Pass a copy and keep it only on true.
    st.seat_count = seats;
    st.host_slot = host >= 0 && host < seats ? host : 0;
    st.started = to_int(h[2]) ? 1 : 0;
    st.session_id = session_out(to_u32(h[3]));
    for (int i = 0; i < QE_LAN_SEATS; ++i) {
        st.seat_names[i].clear();
        st.seat_ids[i].clear();
    }
    if (version >= 4)
        for (int i = 0; i < QE_LAN_SEATS; ++i) bios[i] = kQeLanBiosDefault;
    if (version == 5)
        for (int i = 0; i < QE_LAN_SEATS; ++i) cards[i] = {0, 0, 0};
    // Seat offers apply only once the whole message has been read.
    QeLanSlotBios seat_bios[QE_LAN_SEATS];
    QeLanSlotMemcard seat_cards[QE_LAN_SEATS];
    // Seeded from the caller's tables after the resets above, so versions 2 and 3, which carry no
    // offers, copy the same values back at the end. Both tables must hold QE_LAN_SEATS entries for
    // every version from 2 up.
    for (int i = 0; i < QE_LAN_SEATS; ++i) {
        seat_bios[i] = bios[i];
        seat_cards[i] = cards[i];
    }
    for (int i = 0; i < seats; ++i) {
        const bool last = i == seats - 1;
        std::string_view v[9];
        if (version == 2) {
            bool term = false;
            v[0] = l.any(&term);
            // Only the very last line of a version 2 or 3 message may lack its "\n"; versions 4
            // and 5 need every line ended, which also catches a message cut short.
            if (!term && !last) return false;
            st.seat_names[i] = text(v[0]);
            continue;
        }
        if (!l.term(&v[0])) return false;
        if (version == 3) {
            bool term = false;
            v[1] = l.any(&term);
            if (!term && !last) return false;
        } else {
            const int n = version == 5 ? 9 : 6;
            for (int k = 1; k < n; ++k)
                if (!l.term(&v[k])) return false;
            // A seat sent as unknown keeps the default put there above, whatever its other flags
            // say.
            if (to_int(v[2])) bios_record(&seat_bios[i], to_int(v[3]), to_int(v[4]), to_int(v[5]));
            if (version == 5 && to_int(v[6])) seat_cards[i] = {1, to_int(v[7]) ? 1 : 0, to_int(v[8]) ? 1 : 0};
        }
        st.seat_ids[i] = text(v[0]);
        st.seat_names[i] = text(v[1]);
    }
    for (int i = 0; i < QE_LAN_SEATS; ++i) {
        bios[i] = seat_bios[i];
        cards[i] = seat_cards[i];
    }
    if (version == 5 && guest_cards) *guest_cards = to_int(h[4]) ? 1 : 0;
    // Runs after the seats are filled, because it derives the two legacy names from them.
    qe_np_lan_sync_legacy_names(st);
    return true;
}

QeLanStart qe_lan_parse_start(std::string_view data) {
    Lines l{qe_lan_body(data)};
    QeLanStart s;
    bool term = false;
    s.session = to_u32(l.any(&term));
    // Tells a bare session number from a message whose option lines were meant to follow.
    s.rest = term;
    if (!term) return s;
    // Lines 2..6 count only while each earlier one was ended and each is not empty.
    std::string_view v[5];
    int present = 0;
    for (int k = 0; k < 5 && term; ++k) {
        // The first missing or empty line ends the list, so a later field cannot count without
        // those before it. The body "7\n4\n8" gives session 7, delay 4 and prediction 8, and the
        // rest keep their defaults with their flags false.
        if (l.pos >= l.s.size() || l.s[l.pos] == '\0' || l.s[l.pos] == '\n') break;
        v[k] = l.any(&term);
        present = k + 1;
    }
    if (present >= 1) s.has_delay = true, s.input_delay = clampi(to_int(v[0]), 2, 20);
    if (present >= 2) s.has_prediction = true, s.input_prediction = clampi(to_int(v[1]), 2, 16);
    if (present >= 3) s.has_rollback = true, s.rollback = to_int(v[2]) ? 1 : 0;
    if (present >= 4 && !text(v[3]).empty()) s.bios_token = text(v[3]) == "scph1001" ? "scph1001" : "openbios";
    if (present >= 5) s.has_guest_card = true, s.guest_card = to_int(v[4]) ? 1 : 0;
    return s;
}

bool qe_lan_parse_fields(std::string_view data, int need, int total, std::string out[3]) {
    Lines l{qe_lan_body(data)};
    for (int i = 0; i < total && i < 3; ++i) {
        std::string_view v;
        if (i < need) {
            // Entries read before the failure are already filled, so use the array only after a
            // true result.
            if (!l.term(&v)) return false;
        } else {
            // A missing line gives an empty text, not a failure. With need 1 and total 2,
            // "id\nhello" gives "id" and "hello", "id\n" gives "id" and "", and "id" alone is
            // refused.
            v = l.any();
        }
        out[i] = text(v);
    }
    return true;
}

bool qe_lan_err_is_bad_password(std::string_view data) {
    // Compares just the 12 characters of the word, so its "\n" may be missing; "full" and an empty
    // body give false.
    return qe_lan_body(data).substr(0, 12) == "bad_password";
}
