// The LAN lobby's messages: what each writer produces, what each reader takes from well-formed,
// cut-short and malformed datagrams, and that the two agree.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "netplay/lan/lan_proto.h"

namespace {

// The address is zeroed first and inet_pton's result is not checked, so ip has to be a dotted IPv4
// literal. The port is given in host order and stored in network order, as a received sender
// address would hold it.
sockaddr_in addr(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(uint16_t(port));
    return a;
}

// The host sits in seat 1 rather than seat 0, so a reader that took the first seat for the host's
// would be caught. The first guest is then Ann in seat 0, which the update test relies on when it
// checks guest_name.
QeLanLobbyState three_seats() {
    QeLanLobbyState st;
    st.endpoint = "10.0.0.1:7777";
    st.seat_count = 3;
    st.host_slot = 1;
    st.session_id = 42;
    st.seat_names[0] = "Ann";
    st.seat_ids[0] = "id-a";
    st.seat_names[1] = "Host";
    st.seat_ids[1] = "id-h";
    st.seat_names[2] = "Cy";
    st.seat_ids[2] = "id-c";
    // Fills host_name and guest_name from the seats. It has to run after the seats and host_slot
    // are set, because those decide which name goes where.
    qe_np_lan_sync_legacy_names(st);
    return st;
}

TEST(LanProto, RecognitionMatchesOnlyTheListedFirstBytes) {
    // The caller names the messages it is willing to accept, and anything outside this list comes
    // back as kNone. A ZELB2 JOIN is refused that way here.
    const QeLanMsg host[] = {QeLanMsg::kPing, QeLanMsg::kBrowse, QeLanMsg::kJoin3, QeLanMsg::kJoin1};
    struct Case {
        std::string data;
        QeLanMsg want;
    } cases[] = {
        {"ZELB1 PING", QeLanMsg::kPing},
        {"ZELB1 PINGxyz\x01", QeLanMsg::kPing},  // only the first 10 bytes count
        {"ZELB1 BROWSE\n", QeLanMsg::kBrowse},
        {"ZELB3 JOIN\nid\n", QeLanMsg::kJoin3},
        {"ZELB3 JOIN", QeLanMsg::kNone},  // the line feed is part of the match
        {"ZELB2 JOIN\n", QeLanMsg::kNone},
        {"zelb1 PING", QeLanMsg::kNone},
        {"", QeLanMsg::kNone},
    };
    for (const Case& c : cases) EXPECT_EQ(qe_lan_recognise(c.data, host, std::size(host)), c.want) << c.data;
}

TEST(LanProto, FixedMessagesAreExact) {
    EXPECT_EQ(qe_lan_fmt_browse(), "ZELB1 BROWSE\n");
    EXPECT_EQ(qe_lan_fmt_ping(), "ZELB1 PING\n");
    EXPECT_EQ(qe_lan_fmt_pong(), "ZELB1 PONG\n");
    EXPECT_EQ(qe_lan_fmt_kick(), "ZELB1 KICK\n");
    // The flag picks the reason line: true gives bad_password, false gives full. The reader below
    // has to tell the two apart by that second line alone.
    EXPECT_EQ(qe_lan_fmt_err(true), "ZELB1 ERR\nbad_password\n");
    EXPECT_EQ(qe_lan_fmt_err(false), "ZELB1 ERR\nfull\n");
    EXPECT_TRUE(qe_lan_err_is_bad_password("ZELB1 ERR\nbad_password\n"));
    EXPECT_FALSE(qe_lan_err_is_bad_password("ZELB1 ERR\nfull\n"));
}

TEST(LanProto, BeaconRoundTripsAndFillsDefaults) {
    QeLanLobbyState st = three_seats();
    // An empty name goes out as "LAN Lobby", and the game, left unset here, as "PSX".
    st.name = "";
    // Only the fact that a password is set is announced. The beacon carries 1 on its sixth body
    // line, and the digest itself does not appear in the expected text.
    st.password = "digest";
    QeLanOptions o;
    o.input_delay = 40;  // clamped to 20 when written
    o.input_prediction = 3;
    o.rollback = 0;
    const std::string b = qe_lan_fmt_beacon(st, o);
    // After the tag come name, game, endpoint, players, seats, password flag, session, input
    // delay, prediction and rollback, one per line. The delay of 40 has become 20.
    EXPECT_EQ(b, "ZELB1 BEACON\nLAN Lobby\nPSX\n10.0.0.1:7777\n3\n3\n1\n42\n20\n3\n0\n");
    QeLanDiscoveredLobby r{};
    // The two numbers are the time of arrival and the time the request went out, so the latency
    // below is 1300 - 1000 = 300 ms. The sender's own port, 40000, has no part in the result.
    ASSERT_TRUE(qe_lan_parse_beacon(b, addr("192.168.5.9", 40000), 1300, 1000, &r));
    EXPECT_STREQ(r.key, "192.168.5.9:7777");  // the sender's address, the announced port
    EXPECT_STREQ(r.name, "LAN Lobby");
    EXPECT_EQ(r.player_count, 3);
    EXPECT_EQ(r.seat_count, 3);
    EXPECT_EQ(r.password, 1);
    EXPECT_EQ(r.latency_ms, 300);
    EXPECT_EQ(r.input_delay, 20);
    EXPECT_EQ(r.input_prediction, 3);
    EXPECT_EQ(r.rollback, 0);
    EXPECT_EQ(r.session_id, 42u);
    EXPECT_EQ(r.last_seen_ms, 1300u);

    // The expected values show the repairs. A seat count of 1 becomes 2 and 12 becomes 8; a
    // missing session becomes 1, and missing options become delay 6, prediction 10 and rollback 1.
    // Options are filled in one by one: the third row carries only a delay of 4, and the other two
    // keep their defaults.
    struct Case {
        const char* body;
        bool ok;
        int seats, delay, prediction, rollback;
        uint32_t session;
    } cases[] = {
        {"n\ng\n1.2.3.4:7780\n2\n1\n0\n", true, 2, 6, 10, 1, 1},     // seven lines, the last empty
        {"n\ng\n1.2.3.4:7780\n2\n12\n0\n9", true, 8, 6, 10, 1, 9},   // unterminated session line
        {"n\ng\n1.2.3.4:7780\n2\n3\n0\n9\n4\n", true, 3, 4, 10, 1, 9},
        {"n\ng\n1.2.3.4:7780\n2\n3\n0", false, 0, 0, 0, 0, 0},       // the sixth line must end
        {"n\ng\n", false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        QeLanDiscoveredLobby d{};
        const bool ok = qe_lan_parse_beacon(std::string("ZELB1 BEACON\n") + c.body, addr("10.1.1.1", 1), 5, 5, &d);
        ASSERT_EQ(ok, c.ok) << c.body;
        // A refused beacon has no result worth checking, so the expected numbers in those rows are
        // only placeholders.
        if (!ok) continue;
        EXPECT_STREQ(d.key, "10.1.1.1:7780");
        EXPECT_EQ(d.seat_count, c.seats) << c.body;
        EXPECT_EQ(d.input_delay, c.delay) << c.body;
        EXPECT_EQ(d.input_prediction, c.prediction) << c.body;
        EXPECT_EQ(d.rollback, c.rollback) << c.body;
        EXPECT_EQ(d.session_id, c.session) << c.body;
    }
}

TEST(LanProto, JoinOfferLinesAndToken) {
    const QeLanOffer offer{1, 0, 1, 1, 1, 0};
    // After the password come the BIOS token, two BIOS flags and two card flags, then the lobby
    // token if there is one. The empty name is written as "Player", and the empty token adds no
    // line at all.
    EXPECT_EQ(qe_lan_fmt_join3("id", "", "pw", offer, ""), "ZELB3 JOIN\nid\nPlayer\npw\nscph1001\n1\n1\n1\n0\n");
    // An empty password still takes its own empty line, since the reader finds the fields by
    // position.
    EXPECT_EQ(qe_lan_fmt_join3("id", "Bo", "", QeLanOffer{}, "t0k"), "ZELB3 JOIN\nid\nBo\n\nopenbios\n1\n0\n0\n0\nt0k\n");
    // A name that fills the message leaves the offer lines cut at 447 characters.
    EXPECT_EQ(qe_lan_fmt_join3("id", std::string(600, 'n'), "", offer, "").size(), 447u);

    // The BIOS record reads: reported, prefers OpenBIOS, has OpenBIOS, has the retail BIOS. BIOS
    // and card lines are judged apart: the unknown token "retail" resets only the BIOS record, and
    // the card line "1x" clears only the card record. A join without an offer is still accepted,
    // as long as id and name are complete lines.
    struct Case {
        const char* body;
        bool ok;
        QeLanSlotBios bios;
        QeLanSlotMemcard card;
        const char* password;
        const char* token;
    } cases[] = {
        {"id\nBo\npw\nscph1001\n0\n0\n1\n1\n", true, {1, 0, 1, 0}, {1, 1, 1}, "pw", ""},  // both zero: OpenBIOS assumed
        {"id\nBo\npw\nopenbios\n1\n1\n0\n1\nsecret\n", true, {1, 1, 1, 1}, {1, 0, 1}, "pw", "secret"},
        {"id\nBo\npw\nretail\n1\n1\n1\n1\n", true, kQeLanBiosDefault, {1, 1, 1}, "pw", ""},  // unknown token
        {"id\nBo\npw\nopenbios\n1\n1\n1x\n1\n", true, {1, 1, 1, 1}, {0, 0, 0}, "pw", ""},   // card line not a number
        {"id\nBo\npw", true, kQeLanBiosDefault, {0, 0, 0}, "pw", ""},                      // no offer at all
        {"id\nBo\n", true, kQeLanBiosDefault, {0, 0, 0}, "", ""},
        {"id\nBo", false, {}, {}, "", ""},  // the name line must end
    };
    for (const Case& c : cases) {
        // A fresh record for each row, so a password or token from the row before cannot pass for
        // one that was read.
        QeLanJoin j;
        const bool ok = qe_lan_parse_join3(std::string("ZELB3 JOIN\n") + c.body, &j);
        ASSERT_EQ(ok, c.ok) << c.body;
        if (!ok) continue;
        EXPECT_EQ(j.id, "id");
        EXPECT_EQ(j.name, "Bo");
        EXPECT_EQ(j.password, c.password) << c.body;
        EXPECT_EQ(j.token, c.token) << c.body;
        EXPECT_EQ(j.bios, c.bios) << c.body;
        EXPECT_EQ(j.card, c.card) << c.body;
    }
    QeLanJoin v1;
    // Version 1 has no id, only name and password. The password may end without a line feed, but
    // the name may not, which is why the message that stops after "Old" is refused below.
    ASSERT_TRUE(qe_lan_parse_join1("ZELB1 JOIN\nOld\nsecret", &v1));
    EXPECT_EQ(v1.name, "Old");
    EXPECT_EQ(v1.password, "secret");
    EXPECT_FALSE(qe_lan_parse_join1("ZELB1 JOIN\nOld", &v1));
}

// Each version adds to the one before: 3 carries ids and names, 4 adds the BIOS records, 5 adds
// the card records and the guest-card flag. The test writes with one version, reads with the same
// one, and checks both what arrives and what stays untouched.
TEST(LanProto, UpdateVersionsRoundTrip) {
    const QeLanLobbyState st = three_seats();
    QeLanSlotBios bios[QE_LAN_SEATS];
    QeLanSlotMemcard cards[QE_LAN_SEATS] = {};
    for (QeLanSlotBios& b : bios) b = kQeLanBiosDefault;
    // Differs from the default and from its neighbours, so a record that landed in the wrong seat
    // would show.
    bios[2] = {1, 0, 0, 1};
    cards[0] = {1, 1, 1};
    for (int version : {3, 4, 5}) {
        const std::string m = qe_lan_fmt_update(version, st, bios, cards, 0);
        QeLanLobbyState got;
        QeLanSlotBios gb[QE_LAN_SEATS];
        QeLanSlotMemcard gc[QE_LAN_SEATS];
        // The sevens are marks that no writer here produces. Where they survive parsing, the
        // reader has left the array alone, which is how version 3 is checked for BIOS and versions
        // 3 and 4 for cards.
        for (QeLanSlotBios& b : gb) b = {7, 7, 7, 7};
        for (QeLanSlotMemcard& c : gc) c = {7, 7, 7};
        // The 9 serves as the same kind of mark: only version 5 may replace it, with the 0 passed
        // to the writer above.
        int guest_cards = 9;
        ASSERT_TRUE(qe_lan_parse_update(version, m, got, gb, gc, &guest_cards)) << m;
        EXPECT_EQ(got.seat_count, 3);
        EXPECT_EQ(got.host_slot, 1);
        EXPECT_EQ(got.session_id, 42u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got.seat_names[i], st.seat_names[i]) << version;
            EXPECT_EQ(got.seat_ids[i], st.seat_ids[i]) << version;
        }
        // The reader works out the older single guest name itself: it is the first occupied seat
        // that is not the host's, here seat 0.
        EXPECT_EQ(got.guest_name, "Ann");
        if (version >= 4) {
            EXPECT_EQ(gb[2], (QeLanSlotBios{1, 0, 0, 1}));
            EXPECT_EQ(gb[0], kQeLanBiosDefault);
        } else {
            EXPECT_EQ(gb[0], (QeLanSlotBios{7, 7, 7, 7})) << "version 3 carries no offers";
        }
        EXPECT_EQ(gc[0], version == 5 ? (QeLanSlotMemcard{1, 1, 1}) : (QeLanSlotMemcard{7, 7, 7}));
        EXPECT_EQ(guest_cards, version == 5 ? 0 : 9);
    }
}

// A refused update is not free of side effects. The reader resets the per-seat records its version
// carries before it knows whether the message is whole, so a caller must not take a false result
// to mean that its arrays are unchanged.
TEST(LanProto, UpdateRejectsShortMessagesButKeepsItsResets) {
    QeLanSlotBios bios[QE_LAN_SEATS];
    QeLanSlotMemcard cards[QE_LAN_SEATS];
    for (QeLanSlotBios& b : bios) b = {1, 0, 0, 1};
    for (QeLanSlotMemcard& c : cards) c = {1, 1, 1};
    QeLanLobbyState st;
    int guest_cards = 5;
    // Three seats announced, two carried.
    const std::string v4 = "ZELB4 UPDATE\n3\n0\n0\n7\na\nA\n1\n0\n1\n1\nb\nB\n1\n0\n1\n1\n";
    // The header promises three seats of six lines each (id, name, four BIOS numbers), but only a
    // and b follow.
    EXPECT_FALSE(qe_lan_parse_update(4, v4, st, bios, cards, &guest_cards));
    for (const QeLanSlotBios& b : bios) EXPECT_EQ(b, kQeLanBiosDefault);
    EXPECT_EQ(cards[0], (QeLanSlotMemcard{1, 1, 1})) << "version 4 leaves the card records";
    // Each seat in version 5 has nine lines: id, name, four BIOS numbers and three card numbers.
    // Seat b has only two of its card numbers, so the message is one line short.
    const std::string v5 = "ZELB5 UPDATE\n2\n0\n0\n7\n0\na\nA\n0\n0\n0\n0\n0\n0\n0\nb\nB\n0\n0\n0\n0\n0\n0\n";
    EXPECT_FALSE(qe_lan_parse_update(5, v5, st, bios, cards, &guest_cards));
    EXPECT_EQ(guest_cards, 5) << "only a whole message sets the guest-card flag";
    EXPECT_EQ(cards[0], (QeLanSlotMemcard{0, 0, 0}));
    // The session line is missing from the header. The flag pointer may be null here, since
    // version 3 has no guest-card line to store.
    EXPECT_FALSE(qe_lan_parse_update(3, "ZELB3 UPDATE\n2\n0\n0", st, bios, cards, nullptr));

    // Header repairs and the older versions.
    QeLanLobbyState a;
    // The header reads seats 1, host slot 5, started 1, session 0. The count is raised to 2, the
    // slot outside it falls back to 0, and session 0 becomes 1. The last name needs no line feed.
    ASSERT_TRUE(qe_lan_parse_update(3, "ZELB3 UPDATE\n1\n5\n1\n0\nh\nHost\ng\nGuest", a, bios, cards, nullptr));
    EXPECT_EQ(a.seat_count, 2);
    EXPECT_EQ(a.host_slot, 0);
    EXPECT_EQ(a.started, 1);
    EXPECT_EQ(a.session_id, 1u);
    EXPECT_EQ(a.seat_names[1], "Guest");
    QeLanLobbyState b;
    // Version 2 carries names without ids. With host slot 1, the second name, Y, also becomes the
    // host name.
    ASSERT_TRUE(qe_lan_parse_update(2, "ZELB2 UPDATE\n2\n1\n0\n3\nX\nY", b, bios, cards, nullptr));
    EXPECT_EQ(b.seat_names[0], "X");
    EXPECT_EQ(b.host_name, "Y");
    QeLanLobbyState c;
    // Version 1 sends the host's name first and the guest's second, whatever their seats. With
    // host slot 1 the reader has to put H in seat 1 and G in seat 0. The two numbers after the
    // names are required, so the shorter message below is refused.
    ASSERT_TRUE(qe_lan_parse_update(1, "ZELB1 UPDATE\nH\nG\n1\n1", c, bios, cards, nullptr));
    EXPECT_EQ(c.host_slot, 1);
    EXPECT_EQ(c.seat_names[1], "H");
    EXPECT_EQ(c.seat_names[0], "G");
    EXPECT_FALSE(qe_lan_parse_update(1, "ZELB1 UPDATE\nH\nG", c, bios, cards, nullptr));
}

// Eight seats with 300-letter names need at least 8 * 305 = 2440 bytes for ids, names and line
// feeds, more than even the largest cap of 2303. The writer drops the seats that do not fit, but
// the header still counts eight, so the reader refuses the message instead of showing a partly
// filled lobby.
TEST(LanProto, UpdateLeavesOutSeatsPastItsCap) {
    QeLanLobbyState st;
    st.seat_count = 8;
    for (int i = 0; i < 8; ++i) {
        st.seat_names[i] = std::string(300, char('a' + i));
        st.seat_ids[i] = "id" + std::to_string(i);
    }
    QeLanSlotBios bios[QE_LAN_SEATS];
    QeLanSlotMemcard cards[QE_LAN_SEATS] = {};
    for (QeLanSlotBios& b : bios) b = kQeLanBiosDefault;
    for (int version : {3, 4, 5}) {
        const std::string m = qe_lan_fmt_update(version, st, bios, cards, 1);
        EXPECT_LE(m.size(), version == 5 ? 2303u : version == 4 ? 2047u : 1535u);
        QeLanLobbyState got;
        EXPECT_FALSE(qe_lan_parse_update(version, m, got, bios, cards, nullptr)) << "the seats left out make it short";
    }
}

TEST(LanProto, StartFields) {
    QeLanOptions o;
    o.input_delay = 1;
    o.input_prediction = 99;
    o.rollback = 1;
    // Delay 1 is raised to 2 and prediction 99 lowered to 16. The empty BIOS token is written as
    // openbios, so the line is never blank; a blank line would end the fields for the reader.
    const std::string m = qe_lan_fmt_start(77, o, "", 1);
    EXPECT_EQ(m, "ZELB1 START\n77\n2\n16\n1\nopenbios\n1\n");
    const QeLanStart full = qe_lan_parse_start(m);
    EXPECT_EQ(full.session, 77u);
    // rest says that the session line was ended by a line feed, and the has_ flags say which of
    // the later lines arrived. A caller needs them to tell a value that was sent from one that was
    // not.
    EXPECT_TRUE(full.rest && full.has_delay && full.has_prediction && full.has_rollback && full.has_guest_card);
    EXPECT_EQ(full.input_delay, 2);
    EXPECT_EQ(full.input_prediction, 16);
    EXPECT_EQ(full.guest_card, 1);

    const QeLanStart bare = qe_lan_parse_start("ZELB1 START\n7");
    EXPECT_EQ(bare.session, 7u);
    EXPECT_FALSE(bare.rest) << "nothing after an unterminated session line applies";
    const QeLanStart ended = qe_lan_parse_start("ZELB1 START\n7\n");
    EXPECT_TRUE(ended.rest);
    EXPECT_FALSE(ended.has_delay);
    EXPECT_EQ(ended.bios_token, "openbios");
    // Delay 9 is read, then the empty line stops the reader. The 1, scph1001 and 1 behind it are
    // ignored, so the token keeps its default.
    const QeLanStart gap = qe_lan_parse_start("ZELB1 START\n7\n9\n\n1\nscph1001\n1\n");
    EXPECT_TRUE(gap.has_delay);
    EXPECT_FALSE(gap.has_prediction) << "an empty line ends the fields";
    EXPECT_EQ(gap.bios_token, "openbios");
    EXPECT_EQ(qe_lan_parse_start("ZELB1 START\n5\n4\n4\n0\nscph1001\n0\n").bios_token, "scph1001");
}

TEST(LanProto, InLobbyRequestsRoundTrip) {
    // need is how many fields must end with a line feed, and total is how many are read. In these
    // rows need is one less than total, so the last field may be cut or empty while those before
    // it must be whole. Fields past total stay empty.
    struct Case {
        std::string msg;
        int need, total;
        std::string f0, f1, f2;
    } cases[] = {
        {qe_lan_fmt_chatreq("id", "hi there"), 1, 2, "id", "hi there", ""},
        {qe_lan_fmt_chat("", "", "Bo has joined."), 2, 3, "", "", "Bo has joined."},
        {qe_lan_fmt_seatmove("id", 3), 1, 2, "id", "3", ""},
        {qe_lan_fmt_swapask("id", "Bo", 2), 2, 3, "id", "Bo", "2"},
        {qe_lan_fmt_swapans("me", "you", 1), 2, 3, "me", "you", "1"},
        {qe_lan_fmt_swapres(1), 0, 1, "1", "", ""},
        {qe_lan_fmt_memcard("id", 1, 0), 2, 3, "id", "1", "0"},
        {qe_lan_fmt_leave3(""), 0, 1, "", "", ""},
        {qe_lan_fmt_token("abc"), 0, 1, "abc", "", ""},
    };
    for (const Case& c : cases) {
        std::string f[3];
        ASSERT_TRUE(qe_lan_parse_fields(c.msg, c.need, c.total, f)) << c.msg;
        EXPECT_EQ(f[0], c.f0) << c.msg;
        EXPECT_EQ(f[1], c.f1) << c.msg;
        EXPECT_EQ(f[2], c.f2) << c.msg;
        // Cut before the last required line feed: refused.
        if (c.need > 0) {
            // The inner find gives the end of the tag line and the outer one the end of the first
            // field. Dropping that line feed and what follows leaves, for a chat request, the tag
            // and "id" with no end to the id.
            const std::string cut = c.msg.substr(0, c.msg.find('\n', c.msg.find('\n') + 1));
            EXPECT_FALSE(qe_lan_parse_fields(cut, c.need, c.total, f)) << cut;
        }
    }
    EXPECT_EQ(qe_lan_fmt_chatreq("id", std::string(1000, 'x')).size(), 399u);
}

// The port and the address are judged separately. A port that is missing, 0 or above 65535 falls
// back to 7777 without spoiling the endpoint, while "host:9000" and ":9000" give a port but do not
// split, because they hold no numeric address.
TEST(LanProto, EndpointsAndStateInvariants) {
    struct Case {
        const char* ep;
        int port;
        bool splits;
    } cases[] = {{"1.2.3.4:9000", 9000, true}, {"1.2.3.4:0", 7777, true},   {"1.2.3.4:70000", 7777, true},
                 {"1.2.3.4", 7777, true},      {"host:9000", 9000, false}, {":9000", 9000, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(qe_lan_endpoint_port(c.ep), c.port) << c.ep;
        sockaddr_in a{};
        EXPECT_EQ(qe_lan_split_endpoint(c.ep, &a), c.splits) << c.ep;
        if (c.splits) {
            EXPECT_EQ(ntohs(a.sin_port), c.port) << c.ep;
        }
    }
    QeLanLobbyState st;
    st.seat_count = 4;
    // Slot 5 lies outside the four seats and is reset to 0. Seat 0 is empty, so it takes the old
    // host name, and seat 2, the first occupied one after it, supplies guest_name.
    st.host_slot = 5;
    st.host_name = "Old";
    st.seat_names[2] = "C";
    st.seat_names[3] = "D";
    qe_np_lan_sync_legacy_names(st);
    EXPECT_EQ(st.host_slot, 0);
    EXPECT_EQ(st.seat_names[0], "Old") << "the host's empty seat takes the legacy host name";
    EXPECT_EQ(st.guest_name, "C");
    st.seat_count = 12;
    qe_np_lan_sync_legacy_names(st);
    EXPECT_EQ(st.seat_count, 8);
}

}  // namespace
