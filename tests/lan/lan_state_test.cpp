// The LAN lobby's state file, seats and names, discovered rows, the slot plan and the session
// BIOS choice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "netplay/lan/lan_lobby.h"
#include "netplay/lan/lan_proto.h"
#include "netplay/lan/lan_state.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace {

// The lines run: name, game, endpoint, host name, guest name, started, host slot, password digest,
// session, seat count, then one line per seat for the names and again for the ids. Empty seats
// keep an empty line, so the position of a line still tells its seat.
TEST(LanStateFile, WritesTheLinesAndReadsThemBack) {
    QeLanLobbyState st;
    st.name = "Room";
    st.game = "Game";
    st.endpoint = "10.0.0.1:7790";
    st.password = qe_lan_password_digest("pw");
    st.host_slot = 1;
    st.seat_count = 3;
    // Zero is not kept as a session number: the writer puts 1 in its place, as the ninth line of
    // the expected text shows.
    st.session_id = 0;
    st.seat_names[1] = "Host";
    st.seat_ids[1] = "h";
    st.seat_names[2] = "Gus";
    st.seat_ids[2] = "g";
    const std::string text = qe_lan_state_text(st);
    EXPECT_EQ(text, "Room\nGame\n10.0.0.1:7790\nHost\nGus\n0\n1\n" + qe_lan_password_digest("pw") + "\n1\n3\n\nHost\nGus\n\nh\ng\n");
    EXPECT_EQ(qe_lan_password_digest("pw").size(), 64u);
    EXPECT_TRUE(qe_lan_password_matches(st.password, "pw"));
    EXPECT_FALSE(qe_lan_password_matches(st.password, "PW"));
    // With no stored digest only an empty password matches. A password given to an open lobby
    // counts as wrong, not as ignored.
    EXPECT_TRUE(qe_lan_password_matches("", ""));
    EXPECT_FALSE(qe_lan_password_matches("", "pw"));
    QeLanLobbyState back;
    ASSERT_TRUE(qe_lan_state_parse(text, &back));
    // Writing the parsed state out again compares every line of the format at once, including
    // those not checked by name.
    EXPECT_EQ(qe_lan_state_text(back), text);

    TempDir dir;
    const auto file = dir / "netplay_lan_lobby.txt";
    ASSERT_TRUE(qe_lan_state_write_file(file, st));
    QeLanLobbyState disk;
    ASSERT_TRUE(qe_lan_state_read_file(file, &disk));
    EXPECT_EQ(disk.seat_names[2], "Gus");
    EXPECT_FALSE(qe_lan_state_read_file(dir / "missing.txt", &disk));
}

// An out-of-range seat count falls back to 2 here, so 9 gives 2, where the beacon reader would cut
// a large count to 8. A host slot of -3 becomes 0, and an empty or zero session becomes 1. A file
// that stops after nine lines has no seats, so they are built from host name, guest name and host
// slot: with slot 1, H goes to seat 1 and G to seat 0.
TEST(LanStateFile, RepairsOddAndOlderFiles) {
    struct Case {
        const char* text;
        bool ok;
        int started, host_slot, seats;
        uint32_t session;
        const char *seat0, *seat1, *id1;
    } cases[] = {
        {"n\ng\ne:1\nH\nG\n1 \n0\n\n5\n2\nA\nB\nia\nib\n", true, 0, 0, 2, 5, "A", "B", "ib"},  // "1 " is not started
        {"n\ng\ne:1\nH\nG\n1\n1\n\n0\n", true, 1, 1, 2, 1, "G", "H", ""},               // nine lines, host in seat 1
        {"n\ng\ne:1\nH\nG\n0\n-3\n\n\n9\nA\nB\nia\nib\n", true, 0, 0, 2, 1, "A", "B", "ib"},
        {"n\ng\ne:1\nH\nG\n0\n0\n\n2\n1\nA\nB\nia", true, 0, 0, 2, 2, "A", "B", ""},      // a missing id line
        {"n\ng\n\nH\n", false, 0, 0, 2, 1, "H", "", ""},                                   // no endpoint
    };
    for (const Case& c : cases) {
        QeLanLobbyState st;
        // Refused files are checked as well. The row without an endpoint returns false, yet the
        // state still holds the host's name in seat 0 and valid defaults for the rest.
        EXPECT_EQ(qe_lan_state_parse(c.text, &st), c.ok) << c.text;
        EXPECT_EQ(st.started, c.started) << c.text;
        EXPECT_EQ(st.host_slot, c.host_slot) << c.text;
        EXPECT_EQ(st.seat_count, c.seats) << c.text;
        EXPECT_EQ(st.session_id, c.session) << c.text;
        EXPECT_EQ(st.seat_names[0], c.seat0) << c.text;
        EXPECT_EQ(st.seat_names[1], c.seat1) << c.text;
        EXPECT_EQ(st.seat_ids[1], c.id1) << c.text;
    }
}

// Two processes each add one seat many times through the lock: no change is lost.
TEST(LanStateFile, LockedChangesFromTwoProcessesAllLand) {
    TempDir dir;
    const auto file = dir / "netplay_lan_lobby.txt";
    QeLanLobbyState st;
    // The endpoint is needed for the test to work at all, since a state file without one is
    // refused on reading.
    st.endpoint = "127.0.0.1:7777";
    st.seat_count = 2;
    ASSERT_TRUE(qe_lan_state_write_file(file, st));
    constexpr int kRounds = 100;
    auto bump = [&](int seat) {
        for (int i = 0; i < kRounds; ++i) {
            // The lock has to cover the read, the change and the write together. If it were taken
            // for the write alone, both processes could read the same count and the later write
            // would undo the other's step. It is released at the end of each round, so the two can
            // take turns.
            QeLanFileLock lock(file);
            if (!lock.held()) return false;
            QeLanLobbyState s;
            if (!qe_lan_state_read_file(file, &s)) return false;
            // The seat's id serves as a counter kept as text. It starts empty, which atoi reads as
            // 0, so the first round writes "1".
            s.seat_ids[seat] = std::to_string(std::atoi(s.seat_ids[seat].c_str()) + 1);
            if (!qe_lan_state_write_file(file, s)) return false;
        }
        return true;
    };
    const pid_t child = fork();
    // The child reports through its exit status, because a failed expectation recorded in its copy
    // of the memory would not reach the parent. _exit ends it on the spot, so it does not go on
    // into the checks below or the remaining tests.
    if (child == 0) _exit(bump(1) ? 0 : 1);
    EXPECT_TRUE(bump(0));
    int status = 0;
    // The final counts may be read only after the child has ended; before that it could still be
    // adding rounds.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QeLanLobbyState end;
    ASSERT_TRUE(qe_lan_state_read_file(file, &end));
    // A write that overwrote the other process's change would leave one of the two counters below
    // 100.
    EXPECT_EQ(end.seat_ids[0], std::to_string(kRounds));
    EXPECT_EQ(end.seat_ids[1], std::to_string(kRounds));
}

// A guest is known by id, not by name. A new id takes a free seat, and its name gets the lowest
// free number from 2 if it is already in use; an id that is already seated gets the same seat back
// and does not clash with its own name.
TEST(LanSeats, SeatingAndUniqueNames) {
    QeLanLobbyState st;
    st.seat_count = 4;
    st.host_slot = 0;
    st.seat_names[0] = "Bo";
    st.seat_ids[0] = "host";
    EXPECT_EQ(qe_np_lan_seat_guest(st, "g1", "Bo"), 1);
    EXPECT_EQ(st.seat_names[1], "Bo (2)");
    EXPECT_EQ(qe_np_lan_seat_guest(st, "g2", "Bo"), 2);
    EXPECT_EQ(st.seat_names[2], "Bo (3)");
    EXPECT_EQ(qe_np_lan_seat_guest(st, "g1", "Bo"), 1) << "a seated id keeps its seat";
    EXPECT_EQ(st.seat_names[1], "Bo (2)");
    EXPECT_EQ(qe_np_lan_seat_guest(st, "host", "X"), -1) << "the host's id never takes a guest seat";
    EXPECT_EQ(qe_np_lan_seat_guest(st, "", "X"), -1);
    EXPECT_EQ(qe_np_lan_seat_guest(st, "g3", ""), 3);
    EXPECT_EQ(st.seat_names[3], "Player");
    EXPECT_EQ(qe_np_lan_seat_guest(st, "g4", "Z"), -1) << "full";
    EXPECT_EQ(qe_np_lan_find_slot_by_id(st, "g2"), 2);
    EXPECT_EQ(qe_np_lan_find_guest_slot_by_name(st, "Bo"), -1) << "the host's seat is not searched";
    // Line feed and carriage return become spaces, since a line feed would split the message into
    // another field. Other control bytes below the space are dropped, while 0x7f and the UTF-8
    // bytes pass unchanged.
    EXPECT_EQ(qe_np_lan_sanitise_chat("a\nb\rc\x01\x7f\xc3\xa9"), "a b c\x7f\xc3\xa9");
    EXPECT_EQ(qe_np_lan_sanitise_chat("\x01\x02"), "");
}

// The host comes first in the plan, even when the list leaves it out, then the other seats without
// repeats or negative entries. For seats 0, 2, 5, 0 with host 2 the plan is 2, 0, 5, so local seat
// 5 has index 2, and three players give mask 7. The count is at least 2: a host alone still gets
// mask 3 with an empty second place. A local seat that is not in the plan gives index -1.
TEST(LanSeats, SlotPlans) {
    struct Case {
        std::vector<int> seats;
        int host, local;
        bool hosting;
        int local_index, count;
        uint32_t mask;
        std::vector<int> plan;
    } cases[] = {
        {{0}, 0, 0, true, 0, 2, 3u, {0, -1}},
        {{0, 2, 5, 0}, 2, 5, false, 2, 3, 7u, {2, 0, 5}},
        {{3, 1, 6}, 1, 1, true, 0, 3, 7u, {1, 3, 6}},
        {{-1, 4}, 0, 7, false, -1, 2, 3u, {0, 4}},
    };
    for (const Case& c : cases) {
        const QeSlotPlan p = qe_np_plan_session_slots(c.seats.data(), int(c.seats.size()), c.host, c.local, c.hosting);
        EXPECT_EQ(p.local_index, c.local_index);
        EXPECT_EQ(p.count, c.count);
        EXPECT_EQ(p.mask, c.mask);
        // Unused places must read -1 up to the ninth, so that they cannot be taken for seat 0.
        for (size_t i = 0; i < 9; ++i) EXPECT_EQ(p.seats[i], i < c.plan.size() ? c.plan[i] : -1) << i;
    }
}

// The retail BIOS is chosen only if the host prefers it and each occupied seat has reported that
// it has it. In the other cases the answer is openbios, which also covers a guest that never
// reported.
TEST(LanSeats, SessionBiosChoice) {
    QeLanLobbyState st;
    st.seat_count = 3;
    st.seat_names[0] = "H";
    st.seat_names[1] = "G";
    const QeLanSlotBios retail_pref{1, 0, 1, 1}, retail_open_pref{1, 1, 1, 1}, open_only{1, 1, 1, 0};
    struct Case {
        QeLanSlotBios host, guest;
        const char* want;
    } cases[] = {
        {retail_pref, retail_pref, "scph1001"},
        {retail_pref, retail_open_pref, "scph1001"},  // the host's wish decides
        {retail_open_pref, retail_pref, "openbios"},
        {retail_open_pref, retail_open_pref, "openbios"},
        {retail_pref, open_only, "openbios"},
        {retail_pref, kQeLanBiosDefault, "openbios"},  // never reported
    };
    for (const Case& c : cases) {
        QeLanSlotBios b[QE_LAN_SEATS];
        // Seat 2 exists but has no name, and it keeps this default record. The first row still
        // settles on scph1001, so an empty seat has no say in the choice.
        for (QeLanSlotBios& x : b) x = kQeLanBiosDefault;
        b[0] = c.host;
        b[1] = c.guest;
        EXPECT_STREQ(qe_np_lan_settle_bios(st, b), c.want);
    }
    QeLanLobbyState empty;
    QeLanSlotBios b[QE_LAN_SEATS] = {};
    EXPECT_STREQ(qe_np_lan_settle_bios(empty, b), "openbios");
}

TEST(LanDiscovered, InsertReplaceAndExpire) {
    const uint32_t base = uint32_t(platform_mono_ms()) - 200;  // every row lies in the past
    // The list is shared by the whole process, so rows from elsewhere could otherwise take places
    // and shift the indexes checked below.
    qe_np_lan_discovered_prune(base + 100000u);                // empty the list
    auto row = [](int i, uint32_t seen) {
        QeLanDiscoveredLobby r{};
        std::snprintf(r.key, sizeof r.key, "10.0.0.%d:7777", i);
        r.last_seen_ms = seen;
        return r;
    };
    // Fills the 16 places with times from base - 100 for row 0 up to base - 85 for row 15, which
    // makes row 0 the oldest.
    for (int i = 0; i < 16; ++i) qe_np_lan_discovered_insert(row(i, base - 100 + uint32_t(i)));
    qe_np_lan_discovered_insert(row(3, base));       // same key: overwritten in place
    qe_np_lan_discovered_insert(row(99, base + 1));  // a 17th: replaces the least recently seen (row 0)
    QeLanDiscoveredLobby r{};
    ASSERT_TRUE(qe_np_lan_list_get(0, &r));
    EXPECT_STREQ(r.key, "10.0.0.99:7777");
    ASSERT_TRUE(qe_np_lan_list_get(3, &r));
    EXPECT_EQ(r.last_seen_ms, base);
    ASSERT_TRUE(qe_np_lan_list_get(15, &r));
    // Row 99 was seen at base + 1 and is exactly 8000 ms old, which is still allowed; row 3 at
    // 8001 ms is not. The survivor stays at index 0 and nothing is left at index 1.
    qe_np_lan_discovered_prune(base + 8001);  // 8001 ms after the row seen at base: only row 99 stays
    ASSERT_TRUE(qe_np_lan_list_get(0, &r));
    EXPECT_STREQ(r.key, "10.0.0.99:7777");
    EXPECT_FALSE(qe_np_lan_list_get(1, &r));
}

}  // namespace

namespace {

// Binding to port 0 lets the system choose a port, which is read back before the socket is closed
// so that the lobby can bind it itself. Returns 0 on failure, which the callers check.
int free_udp_port() {
    PlatformSocket s = platform_udp_socket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in got{};
    const bool ok = s != kPlatformNoSocket && platform_socket_bind(s, a) && platform_socket_local_addr(s, &got);
    platform_socket_close(&s);
    return ok ? ntohs(got.sin_port) : 0;
}

// A hosted lobby with a guest seated through the file, started: what the end of a match leaves.
TEST(LanAfterMatch, EndsOnlyTheMatchPlayedAndOpensTheLobbyAgain) {
    TempDir tmp;
    // Must come before the lobby is created, so that its state file is written to the temporary
    // directory.
    qe_np_lan_set_dir(tmp.path());
    const int port = free_udp_port();
    ASSERT_GT(port, 0);
    std::string ep = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(qe_np_lan_create("Room", &ep, "", 2), 0);
    {
        QeLanLobbyState st;
        ASSERT_TRUE(qe_np_read_lan_state(st));
        // Seats Bob by changing the file, as a join would, without any network traffic. The state
        // has to be written back, because the seating call changes only the copy in memory.
        ASSERT_GE(qe_np_lan_seat_guest(st, "guest-1", "Bob"), 0);
        ASSERT_TRUE(qe_np_write_lan_state(st));
    }
    // Reads the file again on each call, so the checks see what was stored and not an earlier
    // copy.
    auto state = [] {
        QeLanLobbyState st;
        EXPECT_TRUE(qe_np_read_lan_state(st));
        return st;
    };
    ASSERT_EQ(qe_np_lan_request_start(), 0);
    ASSERT_TRUE(qe_np_lan_ready_to_launch());
    const uint32_t played = state().session_id;

    // The other side came back late: the host has already started the next match.
    qe_np_lan_after_match(played + 1);
    EXPECT_EQ(state().started, 1);
    EXPECT_TRUE(qe_np_lan_ready_to_launch()) << "the next match still launches";
    EXPECT_FALSE(qe_np_lan_list_visible());

    // The number matches now. Only the started mark is taken back: session number, seats and
    // membership stay, so the same group can play again without joining anew.
    qe_np_lan_after_match(played);
    const QeLanLobbyState back = state();
    EXPECT_EQ(back.started, 0);
    EXPECT_EQ(back.session_id, played);
    EXPECT_EQ(qe_lan_player_count(back), 2) << "the guest keeps its seat";
    EXPECT_FALSE(qe_np_lan_ready_to_launch()) << "no launch until the next start";
    EXPECT_TRUE(qe_np_lan_list_visible()) << "listed again";
    EXPECT_TRUE(qe_np_lan_in_lobby());

    // A second match starts under a new number.
    ASSERT_EQ(qe_np_lan_request_start(), 0);
    EXPECT_TRUE(qe_np_lan_ready_to_launch());
    // The new number is what lets a late call for the first match be told from one for the second.
    EXPECT_NE(state().session_id, played);
    qe_np_lan_leave();
    EXPECT_FALSE(std::filesystem::exists(qe_np_lan_file()));
}

// After the host's start, what a JOIN does to it: a seated guest's 400 ms pulse keeps it (the
// guest has the START and launches), a new member calls it off.
TEST(LanStart, OnlyANewMemberCallsOffAStart) {
    struct Case {
        const char* name;
        const char* joiner;  // the id that sends a JOIN after the start
        bool still_started;
    } cases[] = {{"pulse of the seated guest", "guest-1", true}, {"new member", "guest-2", false}};
    for (const Case& c : cases) {
        // Each row gets its own directory, port and lobby, so a start or a member from the row
        // before cannot affect it.
        TempDir tmp;
        qe_np_lan_set_dir(tmp.path());
        const int port = free_udp_port();
        ASSERT_GT(port, 0);
        std::string ep = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(qe_np_lan_create("Room", &ep, "", 3), 0) << c.name;
        PlatformSocket guest = platform_udp_socket();
        ASSERT_NE(guest, kPlatformNoSocket);
        sockaddr_in host{};
        host.sin_family = AF_INET;
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        host.sin_port = htons(uint16_t(port));
        // Sends one JOIN for the id and pumps the host until the member count is reached, for at
        // most 200 rounds of about 2 ms. Both ids are sent from the same socket, so it is the id,
        // not the sender's address, that makes a new member.
        auto join = [&](const char* id, int members) {
            const std::string m = qe_lan_fmt_join3(id, id, "", QeLanOffer{}, "");
            platform_socket_sendto(guest, m.data(), m.size(), host);
            for (int i = 0; i < 200 && qe_np_lan_member_count() < members; ++i) {
                qe_np_lan_udp_pump();
                usleep(2000);
            }
            // For the repeated join of guest-1 the count is already 2 and the loop above ends at
            // once. These extra pumps give the host the chance to handle that datagram before the
            // result is checked.
            for (int i = 0; i < 20; ++i) qe_np_lan_udp_pump();
            return qe_np_lan_member_count() >= members;
        };
        ASSERT_TRUE(join("guest-1", 2)) << c.name;
        ASSERT_EQ(qe_np_lan_request_start(), 0) << c.name;
        const bool new_member = std::string(c.joiner) != "guest-1";
        // A new member brings the count to 3, which the lobby's three seats allow, while the pulse
        // leaves it at 2. Without this check, a JOIN that never seated guest-2 could be mistaken
        // for one that did.
        ASSERT_TRUE(join(c.joiner, new_member ? 3 : 2)) << c.name;
        QeLanLobbyState st;
        ASSERT_TRUE(qe_np_read_lan_state(st));
        EXPECT_EQ(st.started != 0, c.still_started) << c.name;
        // The file and the launch flag must agree: a start that was called off in the file but
        // still launched here would leave the new member behind.
        EXPECT_EQ(qe_np_lan_ready_to_launch(), c.still_started) << c.name;
        platform_socket_close(&guest);
        qe_np_lan_leave();
    }
}

}  // namespace
