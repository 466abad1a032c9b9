// The LAN room beacon's announcement text and table, and the UDP latency probe over loopback.
// No test broadcasts: announcements are injected or sent to 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "netplay/rnet/rnet_lan.h"

namespace {

// The text is read by line position. The default tail ends the endpoint line and adds three empty
// ones, the first for the game name, and leaves the flags line blank.
std::string announce(const std::string& id, const std::string& endpoint, const std::string& tail = "\n\n\n\n") {
    return "RNETBC1\nANNOUNCE\n" + id + "\n" + endpoint + tail;
}

// Hands the text over as if it had arrived in a datagram, without a terminator. The result is 1
// when the room was kept and 0 when it was refused.
int inject(RNetLanBeacon* b, const std::string& text) {
    return rnet_lan_beacon_listen_inject(b, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A free loopback UDP port, found by binding port 0.
uint16_t free_port() {
    RNetSocket s = rnet_os_socket_create_dgram();
    sockaddr_in a{};
    rnet_os_resolve_sockaddr("127.0.0.1", 0, &a);
    rnet_os_bind(s, &a);
    // Overwrites the address with the one the system assigned, which is where the real port number
    // comes from.
    platform_socket_local_addr(s, &a);
    // The socket must be closed before the port is returned, or the listener could not bind it.
    rnet_os_socket_destroy(&s);
    return ntohs(a.sin_port);
}

struct Listener {
    RNetLanBeacon* b = nullptr;
    // A constructor can't use ASSERT, since that returns from the function, so a failed open is
    // only recorded here and the test goes on.
    Listener() { EXPECT_EQ(rnet_lan_beacon_listen_open(&b, free_port()), 0); }
    ~Listener() { rnet_lan_beacon_close(&b); }
};

TEST(RnetLanBeacon, AnnouncementsAreCheckedBeforeTheyAreKept) {
    Listener l;
    struct Case {
        std::string text;
        int ok;
    };
    // Only private IPv4 addresses pass: 172.31 is the last block of its range and 172.32 the first
    // outside it. Ports run from 1 to 65535 with nothing after them, and 256 is no valid octet.
    // The padded address in "l" is refused for its length of digits, while CRLF line ends are
    // accepted.
    const Case cases[] = {
        {announce("a", "10.1.2.3:7777"), 1},
        {announce("b", "172.31.0.9:7777"), 1},
        {announce("c", "192.168.1.20:1"), 1},
        {announce("d", "172.32.0.9:7777"), 0},
        {announce("e", "8.8.8.8:7777"), 0},
        {announce("f", "10.1.2.3:7777x"), 0},
        {announce("g", "10.1.2.3:0"), 0},
        {announce("h", "10.1.2.3:65536"), 0},
        {announce("i", "10.1.2.256:5"), 0},
        {announce("j", "10.1.2:5"), 0},
        {announce("l", "192.168." + std::string(60, '0') + "1.4:7000"), 0},
        {announce("", "10.1.2.3:5"), 0},
        {"RNETBC2\nANNOUNCE\nk\n10.1.2.3:5\n", 0},
        {"RNETBC1\nLEAVE\nk\n10.1.2.3:5\n", 0},
        {"RNETBC1\r\nANNOUNCE\r\nm\r\n10.1.2.3:5\r\n", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(inject(l.b, c.text), c.ok) << c.text;
    // The four that were kept are a, b, c and m.
    EXPECT_EQ(rnet_lan_beacon_count(l.b), 4);
    // Eight bytes hold seven characters and the terminator, so the endpoint comes back cut to
    // "172.31." while the lookup still reports success.
    char ep[8];
    ASSERT_EQ(rnet_lan_beacon_lookup(l.b, "b", ep, sizeof ep), 1);
    EXPECT_STREQ(ep, "172.31.");
    EXPECT_EQ(rnet_lan_beacon_lookup(l.b, "d", ep, sizeof ep), 0);
}

TEST(RnetLanBeacon, FlagsLineAndReplacement) {
    Listener l;
    // The password field is a yes or no: pw=7 is read back as 1.
    ASSERT_EQ(inject(l.b, announce("room", "10.0.0.2:9000", "\nGame\nx\ny\npw=7 players=2 max=4 started=1\n")), 1);
    RNetLanRoom r{};
    ASSERT_EQ(rnet_lan_beacon_get(l.b, 0, &r), 1);
    EXPECT_STREQ(r.game_name, "Game");
    EXPECT_EQ(r.password, 1);
    EXPECT_EQ(r.players, 2);
    EXPECT_EQ(r.max_players, 4);
    EXPECT_EQ(r.started, 1);
    // This flags line lacks max and started. All four values must then be 0, including the two
    // that were given, and since r still holds the earlier numbers, the call has to overwrite
    // them.
    ASSERT_EQ(inject(l.b, announce("room", "10.0.0.3:9000", "\nGame\n\n\npw=1 players=2\n")), 1);
    ASSERT_EQ(rnet_lan_beacon_get(l.b, 0, &r), 1);
    EXPECT_STREQ(r.endpoint, "10.0.0.3:9000") << "the same id is replaced";
    EXPECT_EQ(r.password + r.players + r.max_players + r.started, 0) << "an incomplete flags line counts nothing";
    EXPECT_EQ(l.b->heard_count, 1);
    // A room heard 5,001 ms ago is neither counted, returned nor looked up.
    l.b->heard[0].heard_ms -= 5001;
    EXPECT_EQ(rnet_lan_beacon_count(l.b), 0);
    EXPECT_EQ(rnet_lan_beacon_get(l.b, 0, &r), 0);
    char ep[64];
    EXPECT_EQ(rnet_lan_beacon_lookup(l.b, "room", ep, sizeof ep), 0);
}

TEST(RnetLanBeacon, ThirtyThirdLobbyReplacesTheOldest) {
    Listener l;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(inject(l.b, announce("id" + std::to_string(i), "10.0.0.1:1")), 1);
    // Injections can fall within the same millisecond, so the times are spread by hand: entry 0 is
    // moved back 100 ms and entry 31 only 69. All stay far below the age at which a room is
    // dropped.
    for (int i = 0; i < 32; ++i) l.b->heard[i].heard_ms -= 100 - i;  // entry 0 heard longest ago
    ASSERT_EQ(inject(l.b, announce("id32", "10.0.0.1:2")), 1);
    EXPECT_EQ(l.b->heard_count, 32);
    // The new room takes over the oldest one's slot, and its neighbour does not move.
    EXPECT_STREQ(l.b->heard[0].room.lobby_id, "id32");
    EXPECT_STREQ(l.b->heard[1].room.lobby_id, "id1");
}

TEST(RnetLanBeacon, PublisherTextAndRoom) {
    RNetLanBeacon* pub = nullptr;
    // Port 0 asks for the default beacon port.
    ASSERT_EQ(rnet_lan_beacon_publish_open(&pub, 0), 0);
    EXPECT_EQ(pub->port, RNET_LAN_BEACON_PORT);
    EXPECT_EQ(rnet_lan_beacon_publish_set(pub, "x", "8.8.8.8:1", "G"), -1) << "a public endpoint";
    EXPECT_EQ(pub->room.lobby_id[0], '\0');
    EXPECT_EQ(rnet_lan_beacon_publish_tick(pub), 0) << "nothing to announce";
    // Line breaks would shift every later field of the line-based text, so they are turned into
    // spaces in both the id and the name.
    ASSERT_EQ(rnet_lan_beacon_publish_set(pub, "lobby\nid", "192.168.0.5:4000", "My\rGame"), 0);
    char text[512];
    const int n = rnet_lan_beacon_format_announce(&pub->room, text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(text, size_t(n)),
              "RNETBC1\nANNOUNCE\nlobby id\n192.168.0.5:4000\nMy Game\n\n\npw=0 players=0 max=0 started=0\n");
    // The full text has 84 characters, so neither 31 nor 40 bytes can hold it; the result is -1
    // and not a shortened text.
    EXPECT_EQ(rnet_lan_beacon_format_announce(&pub->room, text, 31), -1);
    EXPECT_EQ(rnet_lan_beacon_format_announce(&pub->room, text, 40), -1) << "does not fit";
    // Formatted once more because the failed calls may have left part of a text in the buffer, and
    // the complete one is needed below.
    ASSERT_EQ(rnet_lan_beacon_format_announce(&pub->room, text, sizeof text), n);
    // The text reads back into the same room.
    Listener l;
    ASSERT_EQ(inject(l.b, text), 1);
    RNetLanRoom r{};
    ASSERT_EQ(rnet_lan_beacon_get(l.b, 0, &r), 1);
    EXPECT_STREQ(r.lobby_id, "lobby id");
    EXPECT_STREQ(r.game_name, "My Game");
    EXPECT_EQ(rnet_lan_beacon_listen_inject(pub, reinterpret_cast<const uint8_t*>(text), size_t(n)), 0)
        << "a publisher does not listen";
    rnet_lan_beacon_close(&pub);
    EXPECT_EQ(pub, nullptr);
}

TEST(RnetLanBeacon, ListenerReadsDatagrams) {
    const uint16_t port = free_port();
    RNetLanBeacon* b = nullptr;
    ASSERT_EQ(rnet_lan_beacon_listen_open(&b, port), 0);
    RNetSocket s = rnet_os_socket_create_dgram();
    sockaddr_in to{};
    ASSERT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", port, &to), 0);
    // The second endpoint is a public address, so one of the two datagrams must be dropped.
    const std::string good = announce("net", "10.9.8.7:6000"), bad = announce("bad", "1.2.3.4:5");
    rnet_os_sendto(s, good.data(), good.size(), &to);
    rnet_os_sendto(s, bad.data(), bad.size(), &to);
    int got = 0;
    // Waits at most about half a second, 100 rounds of 5 ms, and ends as soon as one room is kept.
    for (int i = 0; i < 100 && got < 1; ++i) {
        got += rnet_lan_beacon_listen_pump(b);
        rnet_os_poll_recv(b->sock, 5);
    }
    // One more pump gives the bad datagram its chance to be read; the total must still be 1.
    got += rnet_lan_beacon_listen_pump(b);
    EXPECT_EQ(got, 1);
    char ep[64];
    EXPECT_EQ(rnet_lan_beacon_lookup(b, "net", ep, sizeof ep), 1);
    rnet_os_socket_destroy(&s);
    rnet_lan_beacon_close(&b);
}

// Takes only the port from the socket and pairs it with the loopback address, as the socket's own
// address need not be one that can be sent to.
std::string local_endpoint(const RNetRttProbe* p) {
    sockaddr_in a{};
    platform_socket_local_addr(p->sock, &a);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(RnetRttProbe, PingPongOverLoopback) {
    RNetRttProbe *a = nullptr, *b = nullptr;
    ASSERT_EQ(rnet_rtt_probe_open(&a, nullptr), 0);
    ASSERT_EQ(rnet_rtt_probe_open(&b, "127.0.0.1:0"), -1) << "a bind text needs a port";
    ASSERT_EQ(rnet_rtt_probe_open(&b, nullptr), 0);
    EXPECT_EQ(rnet_rtt_probe_ping(a), -1) << "no peer yet";
    EXPECT_EQ(rnet_rtt_probe_set_peer(a, ":5"), -1);
    EXPECT_EQ(rnet_rtt_probe_set_peer(a, "127.0.0.1:0"), -1);
    // An empty text is accepted and means "no peer", unlike the malformed ones above.
    EXPECT_EQ(rnet_rtt_probe_set_peer(a, ""), 0);
    EXPECT_EQ(rnet_rtt_probe_peer_known(a), 0);
    ASSERT_EQ(rnet_rtt_probe_set_peer(a, local_endpoint(b).c_str()), 0);
    uint64_t sent = 0;
    // Keeps the time carried by the ping, so that the echo can be matched with it below.
    ASSERT_EQ(rnet_rtt_probe_ping_ts(a, &sent), 0);
    // b learns its peer from the ping and answers it.
    for (int i = 0; i < 100 && !rnet_rtt_probe_peer_known(b); ++i) {
        rnet_os_poll_recv(b->sock, 5);
        // The probe called b only answers, so it has no latency to receive and passes null.
        rnet_rtt_probe_pump(b, nullptr);
    }
    ASSERT_EQ(rnet_rtt_probe_peer_known(b), 1);
    // The start value lies above the 60,000 limit checked below, so a latency that was never
    // written fails the test.
    uint32_t rtt = 99999;
    uint64_t echoed = 0;
    int r = 0;
    for (int i = 0; i < 100 && r != 1; ++i) {
        rnet_os_poll_recv(a->sock, 5);
        r = rnet_rtt_probe_pump_ex(a, &rtt, &echoed);
    }
    ASSERT_EQ(r, 1);
    EXPECT_EQ(echoed, sent);
    EXPECT_LE(rtt, 60000u);
    // A pong with a time in the future gives no latency.
    sockaddr_in to{};
    platform_socket_local_addr(a->sock, &to);
    // The port stays as read; only the address is replaced, so that the datagram goes over
    // loopback.
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string future = "RNETDJ1\nPONG\n" + std::to_string(rnet_os_monotonic_ms() + 100000) + "\n";
    // Sent through b's socket, so the pong arrives from the peer that a was given.
    rnet_os_sendto(b->sock, future.data(), future.size(), &to);
    rnet_os_poll_recv(a->sock, 50);
    // Returns 0 because the echoed time lies about 100 seconds ahead and no latency can be taken
    // from it. The time itself is still handed out through echoed.
    EXPECT_EQ(rnet_rtt_probe_pump_ex(a, &rtt, &echoed), 0);
    EXPECT_GT(echoed, rnet_os_monotonic_ms());
    rnet_rtt_probe_close(&a);
    rnet_rtt_probe_close(&b);
    EXPECT_EQ(a, nullptr);
}

TEST(RnetRttProbe, OnceWithoutAnAnswerGivesUp) {
    RNetRttProbe* silent = nullptr;
    ASSERT_EQ(rnet_rtt_probe_open(&silent, nullptr), 0);
    uint32_t rtt = 0;
    // The silent probe is never pumped, so nothing answers.
    EXPECT_EQ(rnet_rtt_probe_once(local_endpoint(silent).c_str(), 20, &rtt), 0);
    rnet_rtt_probe_close(&silent);
}

}  // namespace
