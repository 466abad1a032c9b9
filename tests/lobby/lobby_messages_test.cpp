// The server's messages and what they leave in the lobby state, the state's rings and
// queries, and the match capabilities with their mod lists.
#include "tests/lobby/lobby_fixture.h"

#include <cstring>

#include "netplay/rnet/rnet_chat.h"

namespace {

using lobby_test::Wired;

// Uses the fixture's two ends of the wire: feed() hands the client one server message and sent()
// returns and empties the frames the client has written. A welcome stores the player id and is
// answered with hello, list and a credentials request. The rest follows TURN credentials from
// refusal through acceptance to expiry on the fake clock.
TEST_F(Wired, WelcomeAndCredentials) {
    psx_lobby_set_display_name("Ann");
    psx_lobby_set_game_identity("Demo", "1.0");
    // Drops whatever the setters sent, so that the count of three below covers the frames that
    // follow the welcome alone.
    sent();
    feed("{\"op\":\"welcome\",\"player_id\":\"" + std::string(50, 'p') + "\"}");
    // A 50-character id is cut to 39 rather than refused.
    EXPECT_EQ(std::string(psx_lobby_player_id()), std::string(39, 'p'));
    psx_lobby_pump();  // the list and credentials requests leave with the next flush
    const std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "{\"op\":\"hello\",\"display_name\":\"Ann\",\"game_name\":\"Demo\"}");
    EXPECT_EQ(out[1], "{\"op\":\"list\",\"game_name\":\"Demo\",\"game_version\":\"1.0\"}");
    EXPECT_EQ(out[2], "{\"op\":\"get_turn_credentials\"}");
    // The accepted message has to stay last, because the port and expiry checks after the loop
    // read what it stored. The first row shows that "ok":true is not enough: an empty password
    // still leaves ok at 0.
    struct Case {
        const char* msg;
        int ok;
    } cases[] = {
        {"{\"op\":\"turn_credentials\",\"ok\":true,\"turn_host\":\"t\",\"username\":\"u\",\"password\":\"\"}", 0},
        {"{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"no_turn\"}", 0},
        {"{\"op\":\"turn_credentials\",\"ok\":true,\"turn_host\":\"t\",\"username\":\"u\",\"password\":\"p\",\"ttl_secs\":60}", 1},
    };
    for (const Case& c : cases) {
        feed(c.msg);
        EXPECT_EQ(psx_lobby_turn_credentials()->ok, c.ok) << c.msg;
    }
    // No message above names a port, so the usual TURN port 3478 is filled in.
    EXPECT_EQ(psx_lobby_turn_credentials()->turn_port, 3478);
    // With ttl_secs 60, moving the clock 61 s on puts the credentials past their end. No message
    // or pump is needed: the getter itself reports ok 0 and a cleared received_at.
    lobby_test::g_fake_secs += 61;
    EXPECT_EQ(psx_lobby_turn_credentials()->ok, 0);
    EXPECT_EQ(psx_lobby_turn_credentials()->received_at, 0);
}

TEST_F(Wired, LobbyListFiltersAndKeepsLatency) {
    psx_lobby_set_game_identity("Demo", "dev");
    const std::string list =
        "{\"op\":\"lobby_list\",\"players\":[{\"display_name\":\"A\",\"game_name\":\"Demo\"},"
        "{\"display_name\":\"B\",\"game_name\":\"Other\"},{\"display_name\":\"\"},{\"display_name\":\"C\"}],"
        "\"lobbies\":[{\"lobby_id\":\"x1\",\"name\":\"Mine\",\"game_name\":\"Demo\",\"game_version\":\"dev\","
        "\"host_endpoint\":\"127.0.0.1:7777\",\"lan_endpoints\":[\"10.0.0.2:7777\", \"\", \"10.0.0.3:7777\",7,\"x\"]},"
        "{\"lobby_id\":\"x2\",\"name\":\"Other game\",\"game_name\":\"Other\"},"
        "{\"lobby_id\":\"x3\",\"name\":\"No version\",\"game_name\":\"Demo\",\"max_slots\":4,\"has_password\":true}]}";
    feed(list);
    // Four players are sent and two count. One entry plays another game and one has an empty name,
    // while a player without any game_name is not held back for that.
    ASSERT_EQ(psx_lobby_online_count(), 2);
    // x2 belongs to another game and is dropped, so x3 moves up to index 1.
    ASSERT_EQ(psx_lobby_list_count(), 2);
    PsxLobbyListEntry e{};
    ASSERT_EQ(psx_lobby_list_get(0, &e), 1);
    EXPECT_STREQ(e.lobby_id, "x1");
    EXPECT_EQ(e.lan_endpoint_count, 2);
    EXPECT_STREQ(e.lan_endpoints[1], "10.0.0.3:7777");
    // -1 stands for a latency that has not been measured yet.
    EXPECT_EQ(e.latency_ms, -1);
    ASSERT_EQ(psx_lobby_list_get(1, &e), 1);
    EXPECT_STREQ(e.game_version, "dev");
    EXPECT_EQ(e.max_slots, 4);
    EXPECT_EQ(e.has_password, 1);
    EXPECT_EQ(psx_lobby_list_get(2, &e), 0);
    // A refresh without the client's request keeps the latency of unchanged rows; one that
    // answers psx_lobby_request_list forgets it.
    kv::lobby::g_lc.list[0].latency_ms = 12;
    // The same text is fed again so that the row matches the stored one; the 12 written straight
    // into the state must survive the rebuilt list.
    feed(list);
    psx_lobby_list_get(0, &e);
    EXPECT_EQ(e.latency_ms, 12);
    psx_lobby_request_list();
    feed(list);
    psx_lobby_list_get(0, &e);
    EXPECT_EQ(e.latency_ms, -1);
    // Another version is hidden unless one side is "dev".
    psx_lobby_set_game_identity("Demo", "2.0");
    feed(list);
    // The two Demo rows part here: x1 is marked "dev", while x3 names no version at all, so one
    // row remains under client version 2.0.
    EXPECT_EQ(psx_lobby_list_count(), 1);
    // A list message without its arrays counts as an empty list and clears both counts instead of
    // keeping the old rows.
    feed("{\"op\":\"lobby_list\"}");
    EXPECT_EQ(psx_lobby_list_count(), 0);
    EXPECT_EQ(psx_lobby_online_count(), 0);
}

// Follows a host from creating a lobby to a full roster. The welcome must come first, since the
// client takes its own id from it and later compares that id with the host and the members.
TEST_F(Wired, CreatedJoinedAndSeats) {
    feed("{\"op\":\"welcome\",\"player_id\":\"me\"}");
    psx_lobby_set_display_name("Host");
    psx_lobby_set_max_slots(4);
    // The message carries no slots, yet the client already counts as a member: it seats itself in
    // slot 0 as host and takes max_slots from its own setting of 4.
    feed("{\"op\":\"created\",\"lobby_id\":\"L1\",\"host_endpoint\":\"127.0.0.1:7777\"}");
    EXPECT_EQ(psx_lobby_in_lobby(), 1);
    EXPECT_EQ(psx_lobby_is_host(), 1);
    EXPECT_STREQ(psx_lobby_host_player_id(), "me");
    EXPECT_EQ(psx_lobby_join_info()->max_slots, 4);
    ASSERT_EQ(psx_lobby_member_count(), 1);
    PsxLobbyMember m{};
    psx_lobby_member_get(0, &m);
    EXPECT_STREQ(m.player_id, "me");
    EXPECT_EQ(m.slot, 0);
    EXPECT_EQ(psx_lobby_member_is_host(&m), 1);
    // The fill pattern shows that a failed lookup leaves the caller's struct alone: the slot still
    // reads 0x5a5a5a5a.
    std::memset(&m, 0x5a, sizeof m);
    EXPECT_EQ(psx_lobby_member_get(1, &m), 0);
    EXPECT_EQ(m.slot, 0x5a5a5a5a);
    feed("{\"op\":\"lobby_update\",\"player_count\":2,\"all_ready\":true,\"host_player_id\":\"me\","
         "\"spectator_slot_base\":0,\"spectator_relay_base\":9,"
         "\"slots\":[{\"slot\":0,\"player_id\":\"me\",\"ready\":true,\"bios_offer\":{\"can_scph1001\":true,\"prefer\":\"scph1001\"}},"
         "{\"slot\":1,\"player_id\":\"g\",\"display_name\":\"Guest\",\"memcard_offer\":{\"has_card\":true,\"share\":true}}],"
         "\"spectators\":[{\"slot\":65,\"player_id\":\"s\"}]}");
    // Two seats and one spectator make three members in one index range, with the spectator after
    // the seats at index 2.
    ASSERT_EQ(psx_lobby_member_count(), 3);
    EXPECT_EQ(psx_lobby_local_ready(), 1);
    EXPECT_EQ(psx_lobby_all_ready(), 1);
    psx_lobby_member_get(0, &m);
    EXPECT_EQ(m.has_bios_offer, 1);
    // The offer did not mention openbios; it reads as available all the same.
    EXPECT_EQ(m.can_openbios, 1);
    EXPECT_EQ(m.can_scph1001, 1);
    psx_lobby_member_get(1, &m);
    EXPECT_EQ(m.share_card, 1);
    psx_lobby_member_get(2, &m);
    EXPECT_EQ(m.spectator, 1);
    // The update sent a base of 0, which would overlap the player seats, and 64 is reported
    // instead.
    EXPECT_EQ(psx_lobby_spectator_slot_base(), 64);
    EXPECT_EQ(psx_lobby_spectator_slot(0), 64);
    // Spectator indexes 0 to 3 map to slots 64 to 67; index 4 is past the end.
    EXPECT_EQ(psx_lobby_spectator_slot(4), -1);
    EXPECT_EQ(psx_lobby_local_wire_slot(), -1);
    // Latency reports: a spectator on 65 fills entry 9; beyond 60000 is ignored; only rises.
    const char* reports[][2] = {{"s", "42"}, {"s", "70000"}, {"s", "30"}, {"g", "15"}};
    // Type 102 carries the latency as decimal text. The sender is known only by player id, so the
    // roster update above has to be fed before these reports can find their seat.
    for (auto& r : reports)
        feed(std::string("{\"op\":\"signal\",\"type\":102,\"from_player_id\":\"") + r[0] + "\",\"text\":\"" + r[1] + "\"}");
    EXPECT_EQ(kv::lobby::g_lc.seat_latency[9], 42);
    // Slot 65 reads the same entry 9, which equals 8 + (65 - 64): spectator entries follow those
    // of the eight player seats.
    EXPECT_EQ(psx_lobby_member_latency_ms(65), 42);
    EXPECT_EQ(psx_lobby_member_latency_ms(1), 15);
    EXPECT_EQ(psx_lobby_member_latency_ms(0), -1);  // the local seat
    // Slot 8 lies between the last player seat, 7, and the first spectator slot, 64, so it has no
    // latency.
    EXPECT_EQ(psx_lobby_member_latency_ms(8), -1);
}

// Each row is one launch message, seen as guest or host, with the peer address or refusal key it
// must leave. A launch that names no endpoint uses the one the lobby already holds, 7777 for the
// guest and 7778 for the host. An endpoint sent empty or with port 0 is not replaced that way and
// gives missing_endpoints.
TEST_F(Wired, LaunchDecisions) {
    struct Case {
        bool host;
        const char* launch;
        int pending;
        const char* status;
        const char* peer;
    } cases[] = {
        {false, "\"transport\":\"ice_p2p\"", 0, "sfu_required", nullptr},
        {false, "\"transport\":\"ice_p2p\",\"relay_endpoint\":\"127.0.0.1:9100\"", 1, "", "127.0.0.1:9100"},
        {false, "\"host_endpoint\":\"127.0.0.1:0\"", 0, "missing_endpoints", nullptr},
        {false, "", 1, "", "127.0.0.1:7777"},
        {true, "", 1, "", "127.0.0.1:7778"},
        {true, "\"guest_endpoint\":\"\"", 0, "missing_endpoints", nullptr},
    };
    for (const Case& c : cases) {
        // Every row starts from a fresh connection and lobby, otherwise the endpoints or status
        // key of the row before could satisfy its checks.
        psx_lobby_disconnect();
        SetUp();
        enter_lobby(c.host, ",\"player_count\":2");
        // The comma is added only after a non-empty fragment, so that the rows with an empty one
        // still form valid JSON.
        feed(std::string("{\"op\":\"launch\",") + c.launch + (c.launch[0] ? "," : "") + "\"session_id\":5}");
        if (c.peer) {
            EXPECT_STREQ(psx_lobby_join_info()->peer_endpoint, c.peer) << c.launch;
        }
        EXPECT_STREQ(psx_lobby_join_info()->status_key, c.status) << c.launch;
    }
    // The relay endpoint's launch runs through the server's relay on an any-port bind.
    EXPECT_EQ(using_server_input_relay(), 0);
}

// Separates errors that end the membership from those that only report. "full" and "need_mods"
// leave the join info invalid, while "rate_limited" sets the status key and keeps the lobby.
TEST_F(Wired, ErrorsAndLobbyEnd) {
    feed("{\"op\":\"error\",\"code\":\"full\"}");
    EXPECT_EQ(psx_lobby_join_info()->valid, 0);
    EXPECT_STREQ(psx_lobby_join_info()->status_key, "full");
    enter_lobby(false);
    feed("{\"op\":\"error\",\"code\":\"rate_limited\"}");
    EXPECT_EQ(psx_lobby_join_info()->valid, 1);
    EXPECT_STREQ(psx_lobby_join_info()->status_key, "rate_limited");
    feed("{\"op\":\"error\",\"code\":\"need_mods\",\"can_transfer\":true,\"need_mods\":[{\"id\":\"a.b\",\"ver\":\"1\"},{\"id\":\"bad id\"}]}");
    // The id with a space in it is left out of the needed mods, so one of two is counted.
    EXPECT_EQ(psx_lobby_need_mods_count(), 1);
    EXPECT_EQ(psx_lobby_need_mods_can_transfer(), 0);
    EXPECT_EQ(psx_lobby_join_info()->valid, 0);
    feed("{\"op\":\"chat\",\"from_player_id\":\"g\",\"from\":\"G\",\"text\":\"hello\"}");
    feed("{\"op\":\"server_chat\",\"from_player_id\":\"g\",\"from\":\"G\",\"text\":\"all\"}");
    // Lobby chat and server chat go to separate rings, so the server line does not add to this
    // count.
    ASSERT_EQ(psx_lobby_chat_count(), 1);
    feed("{\"op\":\"kicked\"}");
    EXPECT_EQ(psx_lobby_in_lobby(), 0);
    EXPECT_EQ(psx_lobby_chat_count(), 0);
    // Being kicked empties the lobby's chat but not the server's, which does not belong to the
    // lobby.
    EXPECT_EQ(psx_lobby_server_chat_count(), 1);
    // Match capabilities fall back to their defaults as well: v 0 means none are set, and the
    // input delay returns to 6.
    EXPECT_EQ(psx_lobby_match_caps()->v, 0);
    EXPECT_EQ(psx_lobby_match_caps()->input_delay, 6);
}

TEST_F(Wired, ChatRingsAndSignalQueue) {
    enter_lobby(false);
    for (int i = 1; i <= 65; ++i)
        feed("{\"op\":\"chat\",\"from_player_id\":\"" + std::string(i == 2 ? "me" : "g") + "\",\"from\":\"G\",\"text\":\"line " +
             std::to_string(i) + "\"}");
    ASSERT_EQ(psx_lobby_chat_count(), 64);
    PsxLobbyChatLine l{};
    psx_lobby_chat_get(0, &l);
    EXPECT_STREQ(l.text, "line 2");
    EXPECT_EQ(l.mine, 1);
    // seq numbers the lines from 1 and keeps counting when old ones drop, so index 0 holds 2 and
    // index 63 holds 65.
    EXPECT_EQ(l.seq, 2);
    psx_lobby_chat_get(63, &l);
    EXPECT_EQ(l.seq, 65);
    // Player lines pass the chat filter and keep markup as plain text; system lines are kept
    // whole and are never "mine".
    kv::rnet::chat_filter_reload("badword\n");
    feed("{\"op\":\"chat\",\"from_player_id\":\"me\",\"text\":\"a badword <b>x</b>\"}");
    feed("{\"op\":\"chat\",\"from_player_id\":\"me\",\"text\":\"a badword\",\"system\":true}");
    // The ring stays at 64 lines, so the two new ones sit at indexes 62 and 63.
    psx_lobby_chat_get(62, &l);
    // Each of the seven letters of the word becomes one asterisk, which keeps the length of the
    // line.
    EXPECT_STREQ(l.text, "a ******* <b>x</b>");
    psx_lobby_chat_get(63, &l);
    EXPECT_STREQ(l.text, "a badword");
    EXPECT_EQ(l.mine, 0);
    EXPECT_EQ(l.system, 1);
    kv::rnet::chat_filter_reload(nullptr);
    // Signals wait only while accepted; the 33rd drops the oldest; 100 and 101 never wait.
    feed("{\"op\":\"signal\",\"type\":3,\"text\":\"early\"}");
    EXPECT_EQ(psx_lobby_poll_signal(nullptr, nullptr, nullptr, 0), 0);
    psx_lobby_set_ice_signal_accept(1);
    feed("{\"op\":\"signal\",\"type\":100,\"text\":\"reserved\"}");
    // Texts c0 to c32 make 33 signals for 32 places, so c0 is lost and c1 comes out first.
    for (int i = 0; i < 33; ++i) feed("{\"op\":\"signal\",\"type\":3,\"flag\":1,\"text\":\"c" + std::to_string(i) + "\"}");
    int type = 0, flag = 0, n = 0;
    char text[64];
    ASSERT_EQ(psx_lobby_poll_signal(&type, &flag, text, sizeof text), 1);
    EXPECT_STREQ(text, "c1");
    EXPECT_EQ(type, 3);
    EXPECT_EQ(flag, 1);
    while (psx_lobby_poll_signal(&type, &flag, text, sizeof text)) ++n;
    // After c1 was taken, c2 to c32 remain, which is 31.
    EXPECT_EQ(n, 31);
}

// Writes capabilities to JSON, reads them back and then tries values outside their limits. Bad
// fields are emptied or clamped one by one; they do not make the whole message fail.
TEST(LobbyCaps, WriteReadAndClamps) {
    PsxLobbyMatchCaps c{};
    psx_lobby_match_caps_defaults(&c);
    char out[4096] = "";
    // With v at 0 there is nothing to announce, and the buffer stays empty.
    append_match_caps_json(out, &c);
    EXPECT_STREQ(out, "");
    c.v = 1;
    std::strcpy(c.language, "pt-BR!");
    // BIOS names are matched by exact case, so the upper-case form is written as an empty string.
    std::strcpy(c.session_bios, "OPENBIOS");
    std::strcpy(c.mod_plan_fp, "abcg");
    // The count claims one more than the twelve entries filled below; writer and reader have to
    // stay within twelve.
    c.mod_count = 13;
    for (int i = 0; i < 12; ++i) std::snprintf(c.mods[i].id, sizeof c.mods[i].id, "mod.%d", i);
    std::strcpy(c.mods[3].id, "bad id");
    std::strcpy(c.mods[4].name, "Say \"hi\"");
    append_match_caps_json(out, &c);
    EXPECT_NE(std::strstr(out, "\"language\":\"pt-BR\""), nullptr);
    EXPECT_NE(std::strstr(out, "\"session_bios\":\"\""), nullptr);
    EXPECT_NE(std::strstr(out, "\"mod_plan_fp\":\"\""), nullptr);
    EXPECT_EQ(std::strstr(out, "bad id"), nullptr);
    EXPECT_NE(std::strstr(out, "Say \\\"hi\\\""), nullptr);
    // The appended text brings its own leading comma, so it can directly follow an existing field.
    const std::string msg = std::string("{\"op\":\"x\"") + out + "}";
    ingest_match_caps_from_json(msg.c_str());
    const PsxLobbyMatchCaps* r = psx_lobby_match_caps();
    EXPECT_EQ(r->v, 1);
    // Thirteen is held to twelve, and the entry with the bad id is left out, which gives 11. Later
    // entries close the gap, so mod.4 is now at index 3.
    EXPECT_EQ(r->mod_count, 11);
    EXPECT_STREQ(r->mods[3].id, "mod.4");
    EXPECT_STREQ(r->mods[3].name, "Say \"hi\"");
    // Input delay is kept within 0 to 20 and prediction within 2 to 16. The third row names
    // neither and gets 6 and 10, not the 20 and 16 of the row before, so each read starts from the
    // defaults.
    struct Case {
        const char* json;
        int delay, prediction, bios_hle, guest_memcard;
        const char* bios;
    } cases[] = {
        {"{\"match_caps\":{\"input_delay\":-3,\"input_prediction\":1}}", 0, 2, 1, 1, ""},
        {"{\"match_caps\":{\"input_delay\":99,\"input_prediction\":40,\"bios_hle\":false,\"session_bios\":\"scph1001\"}}", 20, 16,
         0, 1, "scph1001"},
        {"{\"match_caps\":{\"guest_memcard\":false,\"session_bios\":\"SCPH1001\"}}", 6, 10, 1, 0, ""},
    };
    for (const Case& k : cases) {
        // r points at the live state, so each read shows through it without fetching it again.
        ingest_match_caps_from_json(k.json);
        EXPECT_EQ(r->input_delay, k.delay) << k.json;
        EXPECT_EQ(r->input_prediction, k.prediction) << k.json;
        EXPECT_EQ(r->bios_hle, k.bios_hle) << k.json;
        EXPECT_EQ(r->guest_memcard, k.guest_memcard) << k.json;
        EXPECT_STREQ(r->session_bios, k.bios) << k.json;
    }
    // Thirteen valid packages read as twelve.
    std::string arr = "{\"mods\":[";
    for (int i = 0; i < 13; ++i) arr += std::string(i ? "," : "") + "{\"id\":\"m" + std::to_string(i) + "\",\"feats\":\"a b\"}";
    arr += "]}";
    PsxLobbyModPkg pk[PSX_LOBBY_MAX_MODS];
    EXPECT_EQ(parse_mod_pkg_array(arr.c_str(), "mods", pk), 12);
    // A feature text with a space is emptied, but its package still counts.
    EXPECT_STREQ(pk[0].feats, "");
}

// Settles on scph1001 only where both members offer it. A guest that alone prefers openbios does
// not change that, while the row where both prefer it gives openbios. A member without an offer,
// or an empty roster, also ends in openbios.
TEST_F(Wired, SessionBiosSettlement) {
    struct Case {
        const char* slots;
        PsxLobbyBiosOffer local;
        const char* want;
    } cases[] = {
        {"[{\"player_id\":\"h\",\"bios_offer\":{\"can_scph1001\":true}},{\"player_id\":\"me\",\"bios_offer\":{\"can_scph1001\":true}}]",
         {0, 0, 0, 0}, "scph1001"},
        {"[{\"player_id\":\"h\",\"bios_offer\":{\"can_scph1001\":true}},{\"player_id\":\"me\",\"bios_offer\":{\"can_scph1001\":true,\"prefer\":\"openbios\"}}]",
         {0, 0, 0, 0}, "scph1001"},
        {"[{\"player_id\":\"h\",\"bios_offer\":{\"can_scph1001\":true,\"prefer\":\"openbios\"}},{\"player_id\":\"me\",\"bios_offer\":{\"can_scph1001\":true,\"prefer\":\"openbios\"}}]",
         {0, 0, 0, 0}, "openbios"},
        {"[{\"player_id\":\"h\",\"bios_offer\":{\"can_scph1001\":true}},{\"player_id\":\"me\"}]", {0, 0, 0, 0}, "openbios"},
        {"[]", {0, 0, 0, 0}, "openbios"},
        {"[{\"player_id\":\"h\",\"bios_offer\":{\"can_scph1001\":true}}]", {1, 1, 0, 0}, "openbios"},
    };
    for (const Case& c : cases) {
        psx_lobby_disconnect();
        SetUp();
        psx_lobby_set_bios_offer(&c.local);
        enter_lobby(false, std::string(",\"host_player_id\":\"h\",\"slots\":") + c.slots);
        char out[16];
        ASSERT_EQ(psx_lobby_settle_session_bios(out, sizeof out), 0);
        EXPECT_STREQ(out, c.want) << c.slots;
    }
    // Both names have eight characters and need nine bytes with the terminator, so eight are
    // refused instead of cutting the name.
    char small[8];
    EXPECT_EQ(psx_lobby_settle_session_bios(small, sizeof small), -1);
}

}  // namespace
