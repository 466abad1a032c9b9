// The host's netplay callback table: the slot order, which slots are offered, the match options'
// clamps, the chat line cleaning, refusals outside a lobby and the launch record's mapping to
// the session driver's settings.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "host/netplay_lobby.h"
#include "netplay/lobby/psx_lobby.h"

namespace {

using kv::host::g_lnch_netplay_callbacks;

TEST(NetplayCallbacks, SlotOrderAndOfferedSlots) {
    constexpr size_t p = sizeof(void*);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, default_url), 1 * p);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, create), 13 * p);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, connecting), 45 * p);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, push_match_caps), 56 * p);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, seat_move_self), 64 * p);
    EXPECT_EQ(sizeof(RecompLauncherCNetplayCallbacks), 89 * p);
    kv::host::netplay_callbacks_install();
    const void* const* slots = reinterpret_cast<const void* const*>(&g_lnch_netplay_callbacks);
    for (int slot = 0; slot <= 87; ++slot) {
        const bool empty = (slot >= 52 && slot <= 54) || slot == 61 || slot == 62;
        EXPECT_EQ(slots[slot + 1] == nullptr, empty) << "slot " << slot;
    }
    EXPECT_EQ(g_lnch_netplay_callbacks.user, nullptr);
}

TEST(NetplayCallbacks, OptionsClampAndRefusalsOutsideALobby) {
    kv::host::netplay_callbacks_install();
    auto& t = g_lnch_netplay_callbacks;
    psx_lobby_disconnect();
    struct {
        void (*set)(void*, int);
        int (*get)(void*);
        int in, out;
    } clamps[] = {
        {t.input_delay_set, t.input_delay_get, 1, 2},         {t.input_delay_set, t.input_delay_get, 25, 20},
        {t.input_delay_set, t.input_delay_get, 7, 7},         {t.input_prediction_set, t.input_prediction_get, 40, 16},
        {t.input_prediction_set, t.input_prediction_get, 0, 2}, {t.rollback_set, t.rollback_get, 5, 1},
        {t.force_turn_set, t.force_turn_get, 1, 1},           {t.force_turn_set, t.force_turn_get, 0, 0},
    };
    for (auto& c : clamps) {
        c.set(nullptr, c.in);
        EXPECT_EQ(c.get(nullptr), c.out) << c.in;
    }
    EXPECT_EQ(t.chat_send(nullptr, "\x01\x02\r"), -1);
    EXPECT_EQ(t.chat_send(nullptr, "hi"), -1);  // not in a lobby
    EXPECT_EQ(t.server_chat_send(nullptr, "hi"), -1);
    EXPECT_EQ(t.kick_member(nullptr, 1), -1);
    EXPECT_EQ(t.move_member(nullptr, 1, 1), -1);
    EXPECT_EQ(t.allow_spectators_set(nullptr, 1), -1);
    EXPECT_EQ(t.lobby_max_slots(nullptr), 0);
    EXPECT_EQ(t.spectator_slot(nullptr, 0), -1);
    EXPECT_EQ(t.online_count(nullptr), 0);
    // LAN joins: an empty key is refused, an address that is no IPv4 has no lobby.
    char bind[64] = "";
    EXPECT_EQ(t.join(nullptr, "lan:", "", bind), -1);
    EXPECT_STREQ(bind, "0.0.0.0:7778");
    EXPECT_EQ(t.join(nullptr, "lan:nowhere:7777", "", bind), -3);
    EXPECT_EQ(t.in_lobby(nullptr), 0);
    RecompLauncherCNetplayMember m{};
    EXPECT_EQ(t.member_get(nullptr, 0, &m), 0);
    EXPECT_EQ(t.member_get(nullptr, -1, &m), 0);
    RecompLauncherCNetplayLaunch l{};
    EXPECT_EQ(t.fill_launch(nullptr, &l), 0);
    EXPECT_EQ(l.valid, 0);
}

TEST(NetplayCallbacks, LaunchRecordBecomesTheMatchSettings) {
    RecompLauncherCNetplayLaunch l{};
    PsxNetplayConfig cfg{};
    EXPECT_FALSE(kv::host::netplay_config_from_launch(l, &cfg));
    l.valid = 1;
    l.local_slot = 1;
    l.input_player = -1;
    std::strcpy(l.bind, "0.0.0.0:0");
    std::strcpy(l.peer, "127.0.0.1:9100");
    l.session_id = 0;
    l.input_delay = 4;
    l.input_prediction = 8;
    l.slot_count = 2;
    l.player_count = 2;
    l.slot_mask = 3;
    l.force_input_relay = 1;
    ASSERT_TRUE(kv::host::netplay_config_from_launch(l, &cfg));
    EXPECT_EQ(cfg.enabled, 1);
    EXPECT_EQ(cfg.slot, 1);
    EXPECT_EQ(cfg.session, 1u);
    EXPECT_EQ(cfg.delay, 4);
    EXPECT_EQ(cfg.force_input_relay, 1);
    EXPECT_EQ(cfg.occupied_mask, 3u);
    EXPECT_STREQ(cfg.peer, "127.0.0.1:9100");
    EXPECT_STREQ(cfg.bind, "0.0.0.0:0");
}

}  // namespace
