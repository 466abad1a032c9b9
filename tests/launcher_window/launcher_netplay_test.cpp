// The launcher's netplay actions against a scripted callback table: status texts, joins and
// seat hints, local addresses, the network settings file, the match start's delay choice, the
// host and join dialogs' port rules, the lobby snapshot, seat drops, chat and emoji text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_imgui/launcher_netplay_ui.h"
#include "launcher/launcher_model.h"
#include "tests/support/temp_dir.h"

namespace {

// A lobby the test scripts: every answer is a field, every call is recorded.
struct Fake {
    // Empty means that no error is pending: the callback then answers null.
    std::string last_error;
    int clear_calls = 0;
    std::vector<RecompLauncherCNetplayLobby> list;
    std::vector<RecompLauncherCNetplayMember> members;
    std::vector<RecompLauncherCNetplayLocalAddress> addresses;
    // When this is empty, the local_ip callback writes an empty text and returns 0 for failure.
    std::string local_ip;
    int join_result = 0, join_calls = 0;
    std::string joined_id, joined_password;
    int create_result = 0, create_calls = 0;
    std::string created_endpoint;
    int is_host = 0, max_slots = 0, allow_spectators = 0, max_spectators = 0, spectator_base = 0;
    bool has_spectator_slot = true;
    int host_can_spectate = 0;
    // Each pair is the member's present seat, then the seat asked for.
    std::vector<std::pair<int, int>> moves;
    std::vector<int> self_moves, swaps;
    int move_result = 0, self_move_result = 0;
    std::vector<int> delays, predictions;
    int ready_calls = 0, start_result = 0, mods_missing = 0, launch_pending = 0;
    std::vector<std::string> sent;
    int send_result = 0;
};
// The table holds plain function pointers made from lambdas without captures, so the callbacks can
// reach their answers only through a global. Their context argument is ignored.
Fake f;

// Value initialisation leaves each callback that is not set below null. Tests rely on this: the
// hosting test, for one, expects the result of having no connected query.
RecompLauncherCNetplayCallbacks fake_table() {
    RecompLauncherCNetplayCallbacks t{};
    // The pointer leads into f.last_error, so its text is gone once clear_last_error runs. The
    // caller has to use or copy it first.
    t.last_error = [](void*) -> const char* { return f.last_error.empty() ? nullptr : f.last_error.c_str(); };
    t.clear_last_error = [](void*) {
        ++f.clear_calls;
        f.last_error.clear();
    };
    t.list_count = [](void*) { return int(f.list.size()); };
    // An index outside the list returns 0 and leaves the output untouched. A selection of -1 or
    // past the end therefore never reads the vector.
    t.list_get = [](void*, int i, RecompLauncherCNetplayLobby* out) {
        if (i < 0 || i >= int(f.list.size())) return 0;
        *out = f.list[size_t(i)];
        return 1;
    };
    // Both texts are assigned to std::string, so the id and the password must not be null, even
    // for a lobby without a password.
    t.join = [](void*, const char* id, const char* pw, char*) {
        ++f.join_calls;
        f.joined_id = id;
        f.joined_password = pw;
        return f.join_result;
    };
    // Only the endpoint is recorded. The parameter is writable, but the fake leaves the caller's
    // text as it was.
    t.create = [](void*, const char*, char* endpoint, const char*, const RecompLauncherCSettings*, int, int) {
        ++f.create_calls;
        f.created_endpoint = endpoint;
        return f.create_result;
    };
    // The table offers no address count, so the 0 returned past the last row is what marks the end
    // of the list.
    t.local_address_get = [](void*, int i, RecompLauncherCNetplayLocalAddress* out) {
        if (i < 0 || i >= int(f.addresses.size())) return 0;
        *out = f.addresses[size_t(i)];
        return 1;
    };
    t.local_ip = [](void*, char* buf, size_t size) {
        std::snprintf(buf, size, "%s", f.local_ip.c_str());
        return f.local_ip.empty() ? 0 : 1;
    };
    t.is_host = [](void*) { return f.is_host; };
    t.member_count = [](void*) { return int(f.members.size()); };
    t.member_get = [](void*, int i, RecompLauncherCNetplayMember* out) {
        if (i < 0 || i >= int(f.members.size())) return 0;
        *out = f.members[size_t(i)];
        return 1;
    };
    t.lobby_max_slots = [](void*) { return f.max_slots; };
    t.lobby_allow_spectators = [](void*) { return f.allow_spectators; };
    t.lobby_max_spectators = [](void*) { return f.max_spectators; };
    // The same base is returned whatever index is passed, so a test sets where the spectator seats
    // begin with one number.
    t.spectator_slot = [](void*, int) { return f.spectator_base; };
    t.host_can_spectate = [](void*) { return f.host_can_spectate; };
    t.move_member = [](void*, int a, int b) {
        f.moves.push_back({a, b});
        return f.move_result;
    };
    t.seat_move_self = [](void*, int s) {
        f.self_moves.push_back(s);
        return f.self_move_result;
    };
    t.seat_swap_request = [](void*, int s) {
        f.swaps.push_back(s);
        return 0;
    };
    t.rollback_set = [](void*, int) {};
    t.input_delay_set = [](void*, int d) { f.delays.push_back(d); };
    t.input_prediction_set = [](void*, int p) { f.predictions.push_back(p); };
    t.set_ready = [](void*, int) {
        ++f.ready_calls;
        return 0;
    };
    t.request_start = [](void*, const RecompLauncherCSettings*) { return f.start_result; };
    t.lobby_mods_missing = [](void*) { return f.mods_missing; };
    t.launch_pending = [](void*) { return f.launch_pending; };
    return t;
}

// The model keeps a pointer to this table, so the table has to live as long as the model. Both are
// globals, and SetUp fills them again for each test.
RecompLauncherCNetplayCallbacks g_table;
LauncherModel g_model;

// Gives each test a fresh fake, table, model and page state. All four are globals, so whatever
// SetUp does not reset would leak from one test into the next.
class NetplayActions : public ::testing::Test {
protected:
    void SetUp() override {
        f = Fake{};
        g_table = fake_table();
        std::memset(&g_model, 0, sizeof g_model);
        g_model.offers_netplay = 1;
        g_model.netplay = &g_table;
        g_model.player_count = 2;
        // After the memset this would be 0, which is the first row of the list. -1 stands for no
        // selection.
        g_model.np_selected_lobby = -1;
        g_model.np_rollback = 1;
        // A placeholder that np_host_ip_ok refuses, so a test that hosts a lobby has to put a real
        // address here first.
        std::snprintf(g_model.np_public_ip, sizeof g_model.np_public_ip, "Detecting...");
        std::snprintf(g_model.np_lan_port, sizeof g_model.np_lan_port, "7777");
        netplay_ui_reset();
        g_npui.settings_file_read = false;
    }
    LauncherModel* m = &g_model;
};

RecompLauncherCNetplayLobby lobby(const char* id, int max_slots, int password = 0) {
    RecompLauncherCNetplayLobby l{};
    std::snprintf(l.id, sizeof l.id, "%s", id);
    std::snprintf(l.name, sizeof l.name, "Room");
    l.max_slots = max_slots;
    l.has_password = password;
    return l;
}

// Seats count from 0 while the texts count from 1, so seat 1 is shown as P2. Spectators use seat
// numbers from the spectator base upwards.
RecompLauncherCNetplayMember member(int seat, const char* name, bool self = false, bool host = false, int ready = 0,
                                    bool spectator = false) {
    RecompLauncherCNetplayMember mem{};
    mem.seat = seat;
    std::snprintf(mem.name, sizeof mem.name, "%s", name);
    mem.is_self = self;
    mem.is_host = host;
    mem.ready = ready;
    mem.is_spectator = spectator;
    return mem;
}

TEST_F(NetplayActions, LastErrorBecomesOneStatusLineAndIsClearedOnce) {
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"relay_unavailable",
         "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
        {"need_players", "Need two players before starting."},
        {"made_up_key", "Lobby error: made_up_key"},
    };
    for (const Case& c : cases) {
        f.last_error = c.key;
        f.clear_calls = 0;
        // Takes the pending key through last_error, writes the line into g_npui.status and then
        // clears the key through the table. A key without a text of its own is shown as it is
        // after "Lobby error: ".
        np_ingest_last_error(m);
        EXPECT_STREQ(g_npui.status, c.text);
        EXPECT_EQ(f.clear_calls, 1) << c.key;
    }
    // Measures the expected text itself. With the equality check above, it shows that a line of 96
    // characters fits the status buffer without being cut.
    EXPECT_EQ(std::strlen(cases[0].text), 96u);
    // No key: the line stays and nothing is cleared.
    f.clear_calls = 0;
    // The clear callback emptied the key in the last round, so this call finds null.
    np_ingest_last_error(m);
    EXPECT_STREQ(g_npui.status, "Lobby error: made_up_key");
    EXPECT_EQ(f.clear_calls, 0);
}

TEST_F(NetplayActions, JoinSelectedSetsTheSeatHintAndStopsAtPasswords) {
    // The lobby's own maximum wins when it is set, so 3 against 2 gives 3. Otherwise the game's
    // player count is used, held between 2 and 8: 4 stays 4, 12 becomes 8 and 0 becomes 2.
    struct Case {
        int max_slots, game_players, hint;
    } cases[] = {{0, 4, 4}, {0, 12, 8}, {0, 0, 2}, {3, 2, 3}};
    for (const Case& c : cases) {
        f.list = {lobby("abc", c.max_slots)};
        m->player_count = c.game_players;
        m->np_selected_lobby = 0;
        np_join_selected(m);
        EXPECT_EQ(g_npui.seat_hint, c.hint) << c.max_slots << "/" << c.game_players;
        EXPECT_FALSE(g_npui.local_lobby);
    }
    // The "lan:" prefix marks a local lobby, and the rest of the id is the address and port to
    // connect to.
    f.list = {lobby("lan:10.0.0.2:7777", 2)};
    np_join_selected(m);
    EXPECT_TRUE(g_npui.local_lobby);
    EXPECT_STREQ(g_npui.hosted_endpoint, "10.0.0.2:7777");

    // Earlier joins have already raised the counter, so the check compares with its value at this
    // point and not with zero.
    const int calls = f.join_calls;
    f.list = {lobby("locked", 2, 1)};
    np_join_selected(m);
    EXPECT_TRUE(g_npui.join_open);
    EXPECT_EQ(f.join_calls, calls) << "a password row asks for the password first";

    f.list = {lobby("abc", 2)};
    // This result code has a status text of its own. The join is attempted first, and the text
    // depends on what it returns.
    f.join_result = -3;
    np_join_selected(m);
    EXPECT_STREQ(g_npui.status, "No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
    m->np_selected_lobby = -1;
    np_join_selected(m);
    EXPECT_STREQ(g_npui.status, "Select a lobby from the server list.");
    // The list holds one row, so index 5 is like a selection whose lobby has dropped out of the
    // list since.
    m->np_selected_lobby = 5;
    np_join_selected(m);
    EXPECT_STREQ(g_npui.status, "Selected lobby is no longer available.");
}

RecompLauncherCNetplayLocalAddress addr(const char* a, const char* adapter) {
    RecompLauncherCNetplayLocalAddress r{};
    std::snprintf(r.address, sizeof r.address, "%s", a);
    std::snprintf(r.adapter, sizeof r.adapter, "%s", adapter);
    return r;
}

TEST_F(NetplayActions, LocalAddressesDropRepeatsAndKeepAListedPreference) {
    f.addresses = {addr("10.0.0.5", "eth0"), addr("10.0.0.5", "wlan0"), addr("192.168.1.9", "wlan0")};
    std::snprintf(g_npui.preferred_ip, sizeof g_npui.preferred_ip, "192.168.1.9");
    np_refresh_host_ip(m);
    ASSERT_EQ(g_npui.address_count, 2);
    EXPECT_STREQ(m->np_public_ip, "192.168.1.9");
    // A preference no longer listed falls back to the first row in both texts.
    std::snprintf(g_npui.preferred_ip, sizeof g_npui.preferred_ip, "172.16.0.1");
    np_refresh_host_ip(m);
    EXPECT_STREQ(m->np_public_ip, "10.0.0.5");
    EXPECT_STREQ(g_npui.preferred_ip, "10.0.0.5");
    // No adapter row: the single local address, named "Local network".
    f.addresses.clear();
    f.local_ip = "10.1.1.1";
    np_refresh_host_ip(m);
    ASSERT_EQ(g_npui.address_count, 1);
    EXPECT_STREQ(g_npui.addresses[0].adapter, "Local network");
    // With neither adapter rows nor a local address, the text becomes "Unavailable", which
    // np_host_ip_ok refuses as an address to host on.
    f.local_ip.clear();
    np_refresh_host_ip(m);
    EXPECT_STREQ(m->np_public_ip, "Unavailable");
}

TEST_F(NetplayActions, NetworkSettingsFileWritesThreeLinesAndReadsBack) {
    TempDir dir;
    const std::filesystem::path here = std::filesystem::current_path();
    // The settings path is relative, so the working folder is moved into the temporary one. That
    // folder setting belongs to the whole process and must be put back at the end; the checks
    // between are EXPECTs, which do not leave the test early.
    std::filesystem::current_path(dir.path());
    std::snprintf(g_npui.url_edit, sizeof g_npui.url_edit, "ws://127.0.0.1:9/");
    std::snprintf(m->np_public_ip, sizeof m->np_public_ip, "10.0.0.7");
    std::snprintf(m->np_lan_port, sizeof m->np_lan_port, "7790");
    np_save_network_settings(m);
    const std::string text = TempDir::read(dir / kNpNetworkSettingsPath);
    EXPECT_EQ(text, "lobby_url=ws://127.0.0.1:9/\npreferred_ip=10.0.0.7\npreferred_port=7790\n");

    // Read back into a fresh page; an empty value leaves its field alone.
    dir.write(kNpNetworkSettingsPath, "lobby_url=ws://h:1/\r\npreferred_ip=\nnot a pair\npreferred_port=7801\n");
    // Empties the page so that the values checked below can come only from the file. The file just
    // written also has a CRLF ending and a line without "=", and neither may spoil the other
    // values.
    netplay_ui_reset();
    std::snprintf(m->np_public_ip, sizeof m->np_public_ip, "Detecting...");
    // The file's preferred_ip is empty, so no preference is set and the first listed address
    // replaces "Detecting...".
    f.addresses = {addr("10.0.0.5", "eth0")};
    np_read_network_settings(m);
    EXPECT_STREQ(g_npui.url_edit, "ws://h:1/");
    EXPECT_STREQ(m->np_lan_port, "7801");
    EXPECT_STREQ(m->np_public_ip, "10.0.0.5");
    std::filesystem::current_path(here);
}

TEST_F(NetplayActions, AutomaticDelayAndPredictionFollowTheWorstLatency) {
    struct Case {
        int worst;
        bool rollback;
        int delay;
    } cases[] = {{0, true, 3},    {49, true, 3},  {50, true, 4},   {120, true, 7}, {159, true, 7},
                 {259, true, 9},  {260, true, 10}, {0, false, 4},  {120, false, 7}, {600, false, 20},
                 {1, false, 4}};
    // The pairs 49 and 50, and 259 and 260, lie on either side of a step with rollback on. A
    // change in rounding would show there first.
    for (const Case& c : cases) EXPECT_EQ(np_auto_delay(c.worst, c.rollback), c.delay) << c.worst << c.rollback;
    struct P {
        int delay, window;
    } windows[] = {{7, 11}, {12, 16}, {20, 16}, {2, 6}, {3, 7}};
    // The rows fit the delay plus 4 with a ceiling of 16: 7 gives 11 and 12 gives 16, while 20
    // would give 24 and is held at 16.
    for (const P& p : windows) EXPECT_EQ(np_auto_prediction(p.delay), p.window) << p.delay;
}

TEST_F(NetplayActions, MatchStartSendsTheChosenDelayAndReportsARefusal) {
    RecompLauncherCNetplayMember me = member(0, "Me", true, true), peer = member(1, "Peer");
    // If this latency counted, the delay would be above 7, since 260 ms already gives 10.
    me.latency_ms = 500;  // the local player's own latency does not count
    peer.latency_ms = 120;
    f.members = {me, peer};
    np_match_start(m);
    ASSERT_EQ(f.delays.size(), 1u);
    // The worst remote latency is 120 ms and SetUp turned rollback on, so the delay is 7, and the
    // prediction that follows from it is 7 + 4 = 11.
    EXPECT_EQ(f.delays[0], 7);
    ASSERT_EQ(f.predictions.size(), 1u);
    EXPECT_EQ(f.predictions[0], 11);
    EXPECT_EQ(f.ready_calls, 1);
    EXPECT_STREQ(g_npui.status, "Starting match…");

    // Fixed by the user: nothing chosen; missing mods: not ready; a refused start says so.
    g_npui.manual_delay = g_npui.manual_prediction = true;
    f.mods_missing = 1;
    f.start_result = -1;
    np_match_start(m);
    // The fake is not reset between the two starts, so a count still at 1 means that the second
    // start sent nothing.
    EXPECT_EQ(f.delays.size(), 1u);
    EXPECT_EQ(f.predictions.size(), 1u);
    EXPECT_EQ(f.ready_calls, 1);
    EXPECT_STREQ(g_npui.status, "Could not start lobby (need at least two players, or server rejected start).");
}

TEST_F(NetplayActions, PortTextsAndAdvertisedAddressGateCreateAndJoinDirect) {
    // The whole text must be digits with a value from 1 to 65535. A letter in the middle refuses
    // it, so "77a7" is not read as 77.
    struct Case {
        const char* text;
        bool ok;
    } ports[] = {{"0", false}, {"65536", false}, {"77a7", false}, {"", false}, {"65535", true}, {"1", true}};
    for (const Case& c : ports) EXPECT_EQ(np_port_text_ok(c.text), c.ok) << c.text;
    for (const char* bad : {"", "Unavailable", "Detecting..."}) EXPECT_FALSE(np_host_ip_ok(bad)) << bad;
    EXPECT_TRUE(np_host_ip_ok("10.0.0.1"));
    // The same bounds as for the seat hint: no answer counts as 2, and more than 8 is cut to 8.
    EXPECT_EQ(np_seat_limit(0), 2);
    EXPECT_EQ(np_seat_limit(4), 4);
    EXPECT_EQ(np_seat_limit(12), 8);
}

// A UDP socket holding a port for the test's lifetime.
struct HeldPort {
    int fd = -1;
    // Stays 0 when no port could be bound, which the test asserts against before it uses the
    // number.
    int port = 0;
    HeldPort() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // Starting from the process id keeps test programs that run side by side from trying the
        // same ports first. Process 12345 starts at 42345 and tries 42352 next.
        for (int p = 30000 + int(getpid() % 20000); p < 65000; p += 7) {
            a.sin_port = htons(uint16_t(p));
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                port = p;
                break;
            }
        }
    }
    ~HeldPort() { close(fd); }
};

TEST_F(NetplayActions, HostingOnATakenPortRefusesOnLanAndMovesOnOnline) {
    HeldPort held;
    ASSERT_GT(held.port, 0);
    std::snprintf(m->np_public_ip, sizeof m->np_public_ip, "127.0.0.1");
    std::snprintf(m->np_lan_port, sizeof m->np_lan_port, "%d", held.port);
    g_npui.lan_only = true;
    EXPECT_NE(np_create_lobby(m), 0);
    // The port is checked before the lobby is created, so a refusal never reaches the create
    // callback.
    EXPECT_EQ(f.create_calls, 0);
    EXPECT_EQ(std::string(g_npui.host_status),
              "Port " + std::to_string(held.port) + " is already in use. Choose a different port for this LAN lobby.");

    TempDir dir;  // the settings file goes to the working folder
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    g_npui.lan_only = false;
    // Set by hand so that the check for false below shows that a successful create closes the
    // dialog.
    g_npui.host_open = true;
    EXPECT_EQ(np_create_lobby(m), 0);
    std::filesystem::current_path(here);
    EXPECT_EQ(f.create_calls, 1);
    // The port that was found is written back into the model's text, so the dialog and the
    // endpoint name the same one.
    const int moved = std::atoi(m->np_lan_port);
    EXPECT_GT(moved, held.port);
    // The search goes upwards and ends at most 31 ports above the taken one.
    EXPECT_LE(moved, held.port + 31);
    EXPECT_EQ(f.created_endpoint, "127.0.0.1:" + std::to_string(moved));
    EXPECT_FALSE(g_npui.host_open);
    EXPECT_TRUE(g_npui.local_lobby) << "without a connected query the lobby is taken as local";
}

TEST_F(NetplayActions, RenamingThePlayerRenamesOnlyTheDefaultLobbyName) {
    // The old player name is Ann in each row. A lobby name built from it follows the change, a
    // name of the user's own stays, and an empty one gets the default.
    struct Case {
        const char* lobby_before;
        const char* lobby_after;
    } cases[] = {{"Ann's Lobby", "Bea's Lobby"}, {"Friday Night", "Friday Night"}, {"", "Bea's Lobby"}};
    for (const Case& c : cases) {
        std::snprintf(m->settings.player_name, sizeof m->settings.player_name, "Ann");
        std::snprintf(m->np_default_lobby_name, sizeof m->np_default_lobby_name, "%s", c.lobby_before);
        // In this dialog np_lobby_name holds the typed player name, not a lobby's name;
        // np_save_player_name copies it into the settings.
        std::snprintf(m->np_lobby_name, sizeof m->np_lobby_name, "Bea");
        g_npui.name_open = true;
        np_save_player_name(m);
        EXPECT_STREQ(m->np_default_lobby_name, c.lobby_after);
        EXPECT_STREQ(m->settings.player_name, "Bea");
        EXPECT_FALSE(g_npui.name_open);
    }
}

TEST_F(NetplayActions, SnapshotCountsSeatsSpectatorsAndGuestsNotReady) {
    m->player_count = 3;
    // The members come out of seat order on purpose. The host is not marked ready either, yet only
    // Cat is counted, because the host is left out of that count.
    f.members = {member(0, "Host", true, true), member(2, "Cat", false, false, 0), member(1, "Bob", false, false, 1)};
    LobbySnapshot s;
    np_lobby_snapshot(m, &s);
    EXPECT_EQ(s.seat_count, 3) << "no max-slots answer and no hint: the game's player count";
    EXPECT_EQ(s.seated, 3);
    EXPECT_EQ(s.not_ready_count, 1);
    EXPECT_STREQ(s.not_ready_names, "Cat");

    f.max_slots = 4;
    f.allow_spectators = 1;
    // The lobby offers nine spectator places, but the snapshot reports 4 once the base is set.
    f.max_spectators = 9;
    f.spectator_base = 0;
    // Her table row is her seat less the spectator base, 4 - 4 = 0, so she is expected in the
    // first spectator row.
    f.members.push_back(member(4, "Eve", false, false, 0, true));
    np_lobby_snapshot(m, &s);
    EXPECT_EQ(s.seat_count, 4);
    EXPECT_EQ(g_npui.seat_hint, 4);
    EXPECT_EQ(s.spectator_capacity, 0) << "a spectator base of 0 hides the table";
    f.spectator_base = 4;
    np_lobby_snapshot(m, &s);
    EXPECT_EQ(s.spectator_capacity, 4);
    EXPECT_TRUE(s.spectator_present[0]);
    EXPECT_STREQ(s.spectators[0].name, "Eve");
}

// A drop names the dragged seat, then the target table and the row in it. The result tells whether
// a request was sent, not whether it was accepted: refused moves still return true and leave their
// reason in the status.
TEST_F(NetplayActions, DropsMoveSwapOrAreRefusedWithTheirTexts) {
    LobbySnapshot s{};
    s.seat_count = 2;
    s.seats[0] = member(0, "Host", false, true);
    s.seat_present[0] = true;
    s.spectators[0] = member(4, "Me", true, false, 0, true);
    s.spectator_present[0] = true;
    s.spectator_capacity = 2;
    s.spectator_base = 4;
    // The fourth value is the table's first seat number and the last is the letter used in texts.
    // Row 1 of the first table is seat 0 + 1 and is called P2; row 0 of the second is seat 4.
    const LobbyTable tables[2] = {{s.seats, s.seat_present, 2, 0, false, "P"},
                                  {s.spectators, s.spectator_present, 2, 4, true, "S"}};
    // A guest watching drops itself on the host's seat in a room that cannot seat the host aside.
    f.host_can_spectate = 0;
    EXPECT_FALSE(np_lobby_drop(m, s, tables, 2, 4, 0, 0));
    EXPECT_STREQ(g_npui.status, "This room cannot run the match with the host in the spectator table.");
    EXPECT_TRUE(f.swaps.empty());
    EXPECT_TRUE(f.self_moves.empty());
    // Onto the empty seat P2: a move of its own, refused.
    f.self_move_result = -1;
    EXPECT_TRUE(np_lobby_drop(m, s, tables, 2, 4, 0, 1));
    ASSERT_EQ(f.self_moves.size(), 1u);
    EXPECT_EQ(f.self_moves[0], 1);
    EXPECT_STREQ(g_npui.status, "Could not move to P2 (seat refused by the host).");
    // On itself: nothing.
    EXPECT_FALSE(np_lobby_drop(m, s, tables, 2, 4, 1, 0));
    // A guest dragging someone else's row: nothing.
    EXPECT_FALSE(np_lobby_drop(m, s, tables, 2, 0, 0, 1));
    EXPECT_TRUE(f.moves.empty());
    // The host moves a guest; a refusal names the guest and the seat.
    s.is_host = true;
    // The snapshot is filled by hand, so making the local player the host means moving the self
    // mark along with is_host.
    s.seats[0].is_self = true;
    s.spectators[0].is_self = false;
    f.move_result = -1;
    EXPECT_TRUE(np_lobby_drop(m, s, tables, 2, 4, 0, 1));
    ASSERT_EQ(f.moves.size(), 1u);
    // The host's move gives both seats, from 4 to 1, whereas a guest's own move above sends only
    // the destination.
    EXPECT_EQ(f.moves[0], std::make_pair(4, 1));
    EXPECT_STREQ(g_npui.status, "Could not move Me to P2.");
}

int g_sends = 0;
std::string g_last_sent;
int send_ok(void*, const char* t) {
    ++g_sends;
    g_last_sent = t;
    return 0;
}
// Does not count the call, which is why the refused row expects 0 sends although the sender was
// called.
int send_refused(void*, const char*) { return -1; }

// Blank input is neither sent nor cleared. A sent line empties the field, and a refused one stays
// in it so that the user can try again. Markup goes out unchanged.
TEST_F(NetplayActions, ChatInputIsTrimmedSentAsTypedOrKept) {
    struct Case {
        const char* input;
        ChatSend send;
        int sends;
        const char* sent;
        const char* left;
        const char* status;
    } cases[] = {
        {"   ", send_ok, 0, "", "   ", ""},
        {"  hi <b>there</b>  ", send_ok, 1, "hi <b>there</b>", "", ""},
        {"lost", send_refused, 0, "", "lost", "Chat is not available in this room."},
    };
    for (const Case& c : cases) {
        g_sends = 0;
        g_last_sent.clear();
        // The status outlives each round, so it is emptied to keep one row's refusal out of the
        // next.
        g_npui.status[0] = '\0';
        char input[256];
        std::snprintf(input, sizeof input, "%s", c.input);
        np_chat_submit(c.send, nullptr, input, sizeof input, "Chat is not available in this room.");
        EXPECT_EQ(g_sends, c.sends) << c.input;
        EXPECT_EQ(g_last_sent, c.sent) << c.input;
        EXPECT_STREQ(input, c.left) << c.input;
        EXPECT_STREQ(g_npui.status, c.status) << c.input;
    }
}

TEST(LauncherEmoji, TextWithoutSpritesKeepsItsBytesBothWays) {
    // Without a rasteriser no sprite exists: emoji stay as their own bytes and are restored unchanged.
    const char* texts[] = {"plain text", "gg \xF0\x9F\x98\x80 wp", "\xF0\x9F\x87\xB8\xF0\x9F\x87\xAA flag", ""};
    for (const char* t : texts) {
        // emoji_restore is passed no size, so its output buffer is made much larger than the
        // displayed text.
        char shown[64], typed[1024];
        emoji_display(t, shown, sizeof shown);
        EXPECT_STREQ(shown, t);
        emoji_restore(shown, typed);
        EXPECT_STREQ(typed, t);
    }
    // Six bytes hold five characters and the terminator, so "abcdefgh" is cut after "e".
    char small[6];
    emoji_display("abcdefgh", small, sizeof small);
    EXPECT_STREQ(small, "abcde") << "the output is cut to its size";
    // Starts with a text in it, so the empty result shows that a null input still writes a
    // terminator.
    char none[8] = "x";
    emoji_display(nullptr, none, sizeof none);
    EXPECT_STREQ(none, "");
}

}  // namespace
