// The client's requests: their conditions, their exact texts (escaped, cut), the queue before
// the upgrade, and the settings and offers that shape them.
#include "tests/lobby/lobby_fixture.h"

#include <cstring>

namespace {

using lobby_test::Wired;

// Checks that a refused request returns -1 and puts nothing on the wire, first outside a lobby and
// then as a host with arguments at the edges of the slot ranges.
TEST_F(Wired, RequestsCheckTheirConditions) {
    // Outside a lobby every in-lobby request is refused and sends nothing.
    EXPECT_EQ(psx_lobby_kick(1), -1);
    EXPECT_EQ(psx_lobby_send_chat("hi"), -1);
    EXPECT_EQ(psx_lobby_set_ready(1), -1);
    EXPECT_EQ(psx_lobby_request_start(nullptr), -1);
    EXPECT_EQ(psx_lobby_seat_move_self(1), -1);
    EXPECT_TRUE(sent().empty());
    enter_lobby(true);
    // The requests run while this table is being built. A braced list is evaluated from left to
    // right, so "leave" takes effect before the kick that follows it. Player seats end at 7 and
    // spectator slots run from 64 to 67, hence the refusals of 8 and 68.
    struct Case {
        const char* what;
        int rc;
        const char* text;  // the frame sent, or null for none
    } cases[] = {
        {"kick 8", psx_lobby_kick(8), nullptr},
        {"kick 64", psx_lobby_kick(64), "{\"op\":\"kick\",\"slot\":64}"},
        {"kick 68", psx_lobby_kick(68), nullptr},
        {"move same", psx_lobby_move_member(1, 1), nullptr},
        {"move", psx_lobby_move_member(0, 1), "{\"op\":\"move\",\"from_slot\":0,\"to_slot\":1}"},
        {"seat_move", psx_lobby_seat_move_self(3), "{\"op\":\"seat_move\",\"to_slot\":3}"},
        {"empty chat", psx_lobby_send_chat(""), nullptr},
        {"set_match_caps v0", psx_lobby_set_match_caps(nullptr), nullptr},
        {"leave", psx_lobby_leave(), "{\"op\":\"leave\"}"},
        {"kick after leave", psx_lobby_kick(1), nullptr},
    };
    (void)cases;
    // The cases ran in order above; each sent at most one frame, in that order.
    std::vector<std::string> frames = sent();
    size_t next = 0;
    for (const Case& c : cases) {
        // The expected return value follows from the text: a row with a frame must return 0, a row
        // without one -1.
        EXPECT_EQ(c.rc, c.text ? 0 : -1) << c.what;
        if (!c.text) continue;
        ASSERT_LT(next, frames.size()) << c.what;
        EXPECT_EQ(frames[next++], c.text) << c.what;
    }
    // No frame may be left over, which would mean that a refused request was sent after all.
    EXPECT_EQ(next, frames.size());
    EXPECT_EQ(psx_lobby_in_lobby(), 0);
}

// Chat text is limited to 518 bytes, counted after escaping. A character whose escape no longer
// fits ends the text, so no half escape is sent.
TEST_F(Wired, TextsAreEscapedAndCut) {
    enter_lobby(false);
    ASSERT_EQ(psx_lobby_send_chat(std::string(600, 'c').c_str()), 0);
    // Control characters without a short escape are dropped. The message is still sent with empty
    // text, unlike an empty input, which is refused.
    ASSERT_EQ(psx_lobby_send_chat("\x01\x02\x1f"), 0);
    // 516 letters plus the two bytes of the escaped quote make exactly 518, so "tail" is cut.
    ASSERT_EQ(psx_lobby_send_chat(std::string(516, 'a').append("\"tail").c_str()), 0);
    // 517 plus 2 would be 519, so the quote is left out whole and the text ends at 517 letters.
    ASSERT_EQ(psx_lobby_send_chat(std::string(517, 'a').append("\"tail").c_str()), 0);
    ASSERT_EQ(psx_lobby_send_chat("tab\there \\ \"q\" <b>x</b>"), 0);
    const std::vector<std::string> chat = sent_op("chat");
    ASSERT_EQ(chat.size(), 5u);
    EXPECT_EQ(chat[0], "{\"op\":\"chat\",\"text\":\"" + std::string(518, 'c') + "\"}");
    EXPECT_EQ(chat[1], "{\"op\":\"chat\",\"text\":\"\"}");
    EXPECT_EQ(chat[2], "{\"op\":\"chat\",\"text\":\"" + std::string(516, 'a') + "\\\"\"}");
    EXPECT_EQ(chat[3], "{\"op\":\"chat\",\"text\":\"" + std::string(517, 'a') + "\"}");
    EXPECT_EQ(chat[4], "{\"op\":\"chat\",\"text\":\"tab\\there \\\\ \\\"q\\\" <b>x</b>\"}");
    psx_lobby_leave();
    // Clears the chat and leave frames before the create request is examined.
    sent();
    psx_lobby_set_display_name("A \"quoted\" \\ name");
    ASSERT_EQ(psx_lobby_create("Room \"1\"", nullptr, nullptr, "p\\w", nullptr, nullptr), 0);
    const std::vector<std::string> create = sent_op("create");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0],
              "{\"op\":\"create\",\"name\":\"Room \\\"1\\\"\",\"game_name\":\"Game\",\"game_version\":\"0.1.3\","
              "\"password\":\"p\\\\w\",\"max_slots\":2,\"allow_spectators\":false,\"host_bind\":\"0.0.0.0:7777\","
              "\"display_name\":\"A \\\"quoted\\\" \\\\ name\",\"disc_fp\":\"\"}");
}

// The version "dev" removes the version filter from the request, and with an empty game name the
// game filter too. An empty version is sent as 0.1.3, and then even an empty game name is written
// out.
TEST_F(Wired, ListAndTurnRequests) {
    struct Case {
        const char* game;
        const char* version;
        const char* text;
    } cases[] = {
        {"Demo", "1.2", "{\"op\":\"list\",\"game_name\":\"Demo\",\"game_version\":\"1.2\"}"},
        {"Demo", "dev", "{\"op\":\"list\",\"game_name\":\"Demo\"}"},
        {"", "dev", "{\"op\":\"list\"}"},
        {"", "", "{\"op\":\"list\",\"game_name\":\"\",\"game_version\":\"0.1.3\"}"},
    };
    for (const Case& c : cases) {
        psx_lobby_set_game_identity(c.game, c.version);
        ASSERT_EQ(psx_lobby_request_list(), 0);
        const std::vector<std::string> list = sent_op("list");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], c.text);
    }
    // Credentials valid for a day are not asked again; 30 s before they end they are.
    feed("{\"op\":\"turn_credentials\",\"ok\":true,\"turn_host\":\"t\",\"username\":\"u\",\"password\":\"p\",\"ttl_secs\":86400}");
    sent();
    EXPECT_EQ(psx_lobby_request_turn_credentials(), 0);
    // The request returns 0 whether or not anything has to be asked, and a needed frame leaves
    // only with the pump; the check is meaningful only after this call.
    psx_lobby_pump();
    EXPECT_TRUE(sent_op("get_turn_credentials").empty());
    // Leaves exactly 30 s of the day's lifetime, the point at which a new request is due.
    lobby_test::g_fake_secs += 86400 - 30;
    EXPECT_EQ(psx_lobby_request_turn_credentials(), 0);
    psx_lobby_pump();
    EXPECT_EQ(sent_op("get_turn_credentials").size(), 1u);
}

TEST_F(Wired, QueueBeforeUpgradeKeepsEightAndRefusesTheNinth) {
    enter_lobby(false);
    kv::lobby::g_lc.upgraded = 0;
    int rc[9];
    // The remainder keeps every seat number within 0 to 7, so the ninth call, for seat 0, can fail
    // only because the queue is full.
    for (int i = 0; i < 9; ++i) rc[i] = psx_lobby_seat_move_self(i % 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rc[i], 0) << i;
    EXPECT_EQ(rc[8], -1);
    EXPECT_TRUE(sent().empty());
    kv::lobby::g_lc.upgraded = 1;
    kv::lobby::flush_pending();
    const std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 8u);
    // Seat 7 was queued last and leaves last: the queue keeps its order.
    EXPECT_EQ(out[7], "{\"op\":\"seat_move\",\"to_slot\":7}");
}

// The outgoing state is 0 for none, 1 while waiting and 2 once accepted. A request that could not
// be queued must stay at 0, or the player would wait for an answer to something that was never
// sent.
TEST_F(Wired, SeatSwapRequestIsPendingOnlyWhenQueuedAndTimesOut) {
    enter_lobby(false);
    kv::lobby::g_lc.upgraded = 0;
    kv::lobby::g_lc.queue_count = 8;  // full
    EXPECT_EQ(psx_lobby_seat_swap_request(0), -1);
    EXPECT_EQ(psx_lobby_seat_swap_outgoing(), 0);
    // The count was set by hand with no real entries behind it, so it goes back to 0 before the
    // connection counts as upgraded and frames may leave.
    kv::lobby::g_lc.queue_count = 0;
    kv::lobby::g_lc.upgraded = 1;
    EXPECT_EQ(psx_lobby_seat_swap_request(0), 0);
    EXPECT_EQ(psx_lobby_seat_swap_outgoing(), 1);
    EXPECT_EQ(psx_lobby_seat_swap_request(0), -1);
    psx_lobby_seat_swap_clear();
    // Clearing does not withdraw a request that is still waiting for its answer.
    EXPECT_EQ(psx_lobby_seat_swap_outgoing(), 1);
    // At 15000 ms the wait is over, and a new request is accepted again.
    lobby_test::g_fake_ms += 15000;
    EXPECT_EQ(psx_lobby_seat_swap_outgoing(), 0);
    EXPECT_EQ(psx_lobby_seat_swap_request(0), 0);
    feed("{\"op\":\"seat_swap_result\",\"accept\":true}");
    EXPECT_EQ(psx_lobby_seat_swap_outgoing(), 2);
    // An incoming request is answered once.
    feed("{\"op\":\"seat_swap_ask\",\"asker_player_id\":\"p9\",\"asker_name\":\"Nine\",\"from_slot\":3}");
    char name[64];
    int seat = 0;
    ASSERT_EQ(psx_lobby_seat_swap_incoming(name, sizeof name, &seat), 1);
    EXPECT_STREQ(name, "Nine");
    EXPECT_EQ(seat, 3);
    sent();
    EXPECT_EQ(psx_lobby_seat_swap_respond(1), 0);
    EXPECT_EQ(psx_lobby_seat_swap_respond(1), -1);
    const std::vector<std::string> ans = sent_op("seat_swap_answer");
    ASSERT_EQ(ans.size(), 1u);
    // The answer names the asker by the id kept from the ask message, which the caller does not
    // pass in.
    EXPECT_EQ(ans[0], "{\"op\":\"seat_swap_answer\",\"accept\":true,\"asker_player_id\":\"p9\"}");
}

TEST_F(Wired, SettingsAndOffers) {
    // The slot count is held between 2 and 8: -1 becomes 2 and 9 becomes 8.
    struct {
        int in, out;
    } slots[] = {{-1, 2}, {2, 2}, {3, 3}, {8, 8}, {9, 8}};
    for (auto c : slots) {
        psx_lobby_set_max_slots(c.in);
        EXPECT_EQ(psx_lobby_max_slots(), c.out) << c.in;
    }
    PsxLobbyBiosOffer neither{1, 0, 0, 0};
    psx_lobby_set_bios_offer(&neither);
    // An offer with no BIOS at all is not kept as given; openbios stays available.
    EXPECT_EQ(psx_lobby_bios_offer()->can_openbios, 1);
    // A fingerprint is exactly 64 hex digits, stored in lower case. Rows with 63 or 65 digits or a
    // "g" follow the valid one, so they also show that bad input clears the stored value.
    struct {
        const char* in;
        const char* out;
    } fps[] = {
        {"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789",
         "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
        {"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF012345678", ""},
        {"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF01234567890", ""},
        {"gBCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789", ""},
    };
    for (auto c : fps) {
        psx_lobby_set_disc_fp(c.in);
        EXPECT_STREQ(psx_lobby_disc_fp(), c.out);
    }
    enter_lobby(false);
    PsxLobbyMemcardOffer card{1, 1, 0};
    psx_lobby_set_memcard_offer(&card);
    // The ready frame carries both offers as set earlier, so they have to be in place before this
    // call.
    ASSERT_EQ(psx_lobby_set_ready(1), 0);
    const std::vector<std::string> ready = sent_op("set_ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0],
              "{\"op\":\"set_ready\",\"ready\":true,\"bios_offer\":{\"v\":1,\"prefer\":\"scph1001\",\"can_openbios\":true,"
              "\"can_scph1001\":false},\"memcard_offer\":{\"v\":1,\"has_card\":true,\"share\":false}}");
    // A display name change sends hello while connected; identity survives a disconnect.
    psx_lobby_set_display_name("Zed");
    EXPECT_EQ(sent_op("hello").size(), 1u);
    psx_lobby_set_game_identity("Demo", "dev");
    // Ends the connection's own data, such as the player id, but keeps what the player and the
    // game have set.
    psx_lobby_disconnect();
    EXPECT_STREQ(psx_lobby_player_id(), "");
    EXPECT_STREQ(psx_lobby_display_name(), "Zed");
    EXPECT_STREQ(psx_lobby_game_version(), "dev");
}

}  // namespace
