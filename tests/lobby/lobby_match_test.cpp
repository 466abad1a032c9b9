// Two real programs meet on the test lobby server over 127.0.0.1, driven headless through the
// host's lobby callbacks: one creates a lobby, the other joins, both chat and get ready, the
// host starts, and the match plays the demo to the state of the offline run fed the same pads,
// once through the server's UDP relay and once directly between the two.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/demo_mod.h"
#include "tests/support/netplay_match.h"
#include "tests/support/python_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/turn_server.h"

namespace {

using namespace netplay_match;
using Clock = std::chrono::steady_clock;

const std::string kDisc = std::string(KV_BINARY_DIR) + "/bin/demo/demo.cue";

TEST(LobbyMatch, MeetChatStartAndPlayToTheOfflineState) {
    TempDir dir;
    dir.write("p1.txt", kMatchPads1);
    dir.write("p2.txt", kMatchPads2);
    const std::string p1 = (dir / "p1.txt").string(), p2 = (dir / "p2.txt").string();
    Proc o = spawn(dir / "o", {"--disc", kDisc}, {{"KV_TEST_PAD_SCRIPT_1", p1}, {"KV_TEST_PAD_SCRIPT_2", p2}});
    wait(o, Clock::now(), 60);
    ASSERT_EQ(o.status, 0) << tail(o.err);
    const std::string want = state_line(o.out);
    ASSERT_FALSE(want.empty());
    ASSERT_NE(want, "kelvaroth demo: frames done 60/60 state 32035382") << "the pads change the state";
    struct Case {
        const char* name;
        bool relay;
    } cases[] = {{"relay", true}, {"direct", false}};
    int port = base_port();
    for (const Case& c : cases) {
        PythonServer server;
        std::vector<std::string> args = {std::string(KV_SOURCE_DIR) + "/tests/support/lobby_server.py", "--lifetime", "90"};
        if (c.relay) args.push_back("--relay");
        if (!server.start(args)) GTEST_SKIP() << server.why;
        const std::string url = "ws://127.0.0.1:" + std::to_string(server.ports[0]) + "/";
        const std::string host_ep = "127.0.0.1:" + std::to_string(port), guest_ep = "127.0.0.1:" + std::to_string(port + 1);
        port += 2;
        dir.write(std::string(c.name) + "_a.txt", "url " + url + "\nname Alice\nconnect\ncreate Room " + host_ep +
                                                     "\nwait_members 2\nchat hello <b>bold</b>\nwait_chat 2\nwait_ready\nstart\nlaunch\n");
        dir.write(std::string(c.name) + "_b.txt",
                  "url " + url + "\nname Bob\nconnect\njoin " + guest_ep + "\nready\nchat hi Alice\nwait_chat 2\nlaunch\n");
        const auto t0 = Clock::now();
        Proc a = spawn(dir / (std::string(c.name) + "_a"), {"--disc", kDisc},
                       {{"KV_TEST_LOBBY_SCRIPT", (dir / (std::string(c.name) + "_a.txt")).string()}, {"KV_TEST_PAD_SCRIPT_1", p1}});
        Proc b = spawn(dir / (std::string(c.name) + "_b"), {"--disc", kDisc},
                       {{"KV_TEST_LOBBY_SCRIPT", (dir / (std::string(c.name) + "_b.txt")).string()}, {"KV_TEST_PAD_SCRIPT_1", p2}});
        wait(a, t0, 90);
        wait(b, t0, 90);
        EXPECT_EQ(a.status, 0) << c.name << tail(a.err);
        EXPECT_EQ(b.status, 0) << c.name << tail(b.err);
        EXPECT_EQ(state_line(a.out), want) << c.name << tail(a.out);
        EXPECT_EQ(state_line(b.out), want) << c.name << tail(b.out);
        // Both saw both lines, the markup as plain text, each marking its own.
        EXPECT_NE(a.out.find("kelvaroth: lobby chat Alice (me): hello <b>bold</b>\n"), std::string::npos) << a.out;
        EXPECT_NE(a.out.find("kelvaroth: lobby chat Bob: hi Alice\n"), std::string::npos) << a.out;
        EXPECT_NE(b.out.find("kelvaroth: lobby chat Alice: hello <b>bold</b>\n"), std::string::npos) << b.out;
        const std::string relay_flag = c.relay ? "relay=1" : "relay=0";
        EXPECT_NE(a.out.find("kelvaroth: lobby launch slot=0 "), std::string::npos) << a.out;
        EXPECT_NE(b.out.find("kelvaroth: lobby launch slot=1 "), std::string::npos) << b.out;
        EXPECT_NE(b.out.find(relay_flag), std::string::npos) << b.out;
        if (c.relay) {
            EXPECT_NE(a.err.find("psx_netplay: server input relay"), std::string::npos) << tail(a.err);
        } else {
            EXPECT_NE(b.out.find("peer=" + host_ep), std::string::npos) << b.out;
        }
    }
}

// The host enables a lobby mod in the lobby; the guest, which has the package but not that
// feature enabled, runs the host's plan too: both apply the same plan and play to the same state.
TEST(LobbyMatch, TheHostsModPlanRunsOnBothPeers) {
    TempDir dir;
    PythonServer server;
    if (!server.start({std::string(KV_SOURCE_DIR) + "/tests/support/lobby_server.py", "--lifetime", "90", "--relay"}))
        GTEST_SKIP() << server.why;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.ports[0]) + "/";
    const int port = base_port() + 6;
    const std::string manifest = demo_mod::package("demo.check", demo_mod::entry(false), demo_mod::entry(true), false);
    std::string program[2];
    for (int i = 0; i < 2; ++i) {
        const std::filesystem::path home = dir / (i ? "guest" : "host");
        program[i] = demo_mod::install_program(home).string();
        dir.write((i ? "guest" : "host") + std::string("/mods/installed/demo.check/1.0.0/manifest.toml"), manifest);
    }
    dir.write("a.txt", "url " + url + "\nname Alice\nconnect\ncreate Room 127.0.0.1:" + std::to_string(port) +
                           "\nmod demo.check f on\nwait_members 2\nwait_ready\nstart\nlaunch\n");
    dir.write("b.txt", "url " + url + "\nname Bob\nconnect\njoin 127.0.0.1:" + std::to_string(port + 1) + "\nready\nlaunch\n");
    const auto t0 = Clock::now();
    Proc a = spawn(dir / "a", {"--disc", kDisc}, {{"KV_TEST_LOBBY_SCRIPT", (dir / "a.txt").string()}}, "", program[0]);
    Proc b = spawn(dir / "b", {"--disc", kDisc}, {{"KV_TEST_LOBBY_SCRIPT", (dir / "b.txt").string()}}, "", program[1]);
    wait(a, t0, 90);
    wait(b, t0, 90);
    ASSERT_EQ(a.status, 0) << tail(a.err);
    ASSERT_EQ(b.status, 0) << tail(b.err);
    auto applied = [](const std::string& out) {
        const size_t at = out.find("kelvaroth: applied mod plan ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_FALSE(applied(a.out).empty()) << tail(a.out);
    EXPECT_EQ(applied(b.out), applied(a.out)) << tail(b.out);
    EXPECT_EQ(state_line(a.out), "kelvaroth demo: frames done 60/60 state 32035382");
    EXPECT_EQ(state_line(b.out), state_line(a.out));
    // The guest's own selection is kept for its next local run.
    EXPECT_EQ(TempDir::read(dir / "guest/mods/state.toml").find("enabled = true"), std::string::npos)
        << TempDir::read(dir / "guest/mods/state.toml");
}

// ICE through the lobby's signalling, with coturn on 127.0.0.1 handed out as the lobby's TURN
// server: once on the direct (host) path, once forced through the relay.
TEST(LobbyMatch, IceMatchSignalledThroughTheLobby) {
    Turn turn;
    if (turn.pid <= 0) GTEST_SKIP() << "coturn (/usr/bin/turnserver) is not installed";
    TempDir dir;
    dir.write("p1.txt", kMatchPads1);
    dir.write("p2.txt", kMatchPads2);
    const std::string p1 = (dir / "p1.txt").string(), p2 = (dir / "p2.txt").string();
    Proc o = spawn(dir / "o", {"--disc", kDisc}, {{"KV_TEST_PAD_SCRIPT_1", p1}, {"KV_TEST_PAD_SCRIPT_2", p2}});
    wait(o, Clock::now(), 60);
    const std::string want = state_line(o.out);
    ASSERT_FALSE(want.empty()) << tail(o.err);
    PythonServer server;
    if (!server.start({std::string(KV_SOURCE_DIR) + "/tests/support/lobby_server.py", "--lifetime", "120", "--turn",
                       "127.0.0.1:" + std::to_string(turn.port) + ":kv:secret"}))
        GTEST_SKIP() << server.why;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.ports[0]) + "/";
    // The lines under "selected candidates": which pair each side chose.
    auto selected = [](const std::string& err) {
        const size_t at = err.find("rnet_ice: selected candidates\n");
        if (at == std::string::npos) return std::string();
        size_t end = at;
        for (int line = 0; line < 3 && end != std::string::npos; ++line) end = err.find('\n', end + 1);
        return err.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    struct Case {
        const char* name;
        const char* force_turn;
        bool relayed;  // one side of the chosen pair is a TURN relay
    } cases[] = {{"relay", "1", true}, {"direct", "0", false}};
    int port = base_port() + 2;
    for (const Case& c : cases) {
        const std::string host_ep = "127.0.0.1:" + std::to_string(port), guest_ep = "127.0.0.1:" + std::to_string(port + 1);
        port += 2;
        const std::string n = c.name;
        dir.write(n + "_a.txt", "url " + url + "\nname Alice\nconnect\ncreate Room " + host_ep + "\nwait_members 2\nwait_ready\nstart\nlaunch\n");
        dir.write(n + "_b.txt", "url " + url + "\nname Bob\nconnect\njoin " + guest_ep + "\nready\nlaunch\n");
        // On a loaded machine the host checks may take longer than the 5 s stall that turns a
        // direct match to the relay: the direct case stretches it so the host pair still wins.
        const Env ice = {{"PSX_NET_TRANSPORT", "ice"}, {"PSX_NET_FORCE_TURN", c.force_turn},
                         {"PSX_NET_STUN_HOST", "127.0.0.1"}, {"PSX_NET_STUN_PORT", std::to_string(turn.port)},
                         {"RNET_ICE_RELAY_FALLBACK_MS", c.relayed ? "5000" : "30000"}};
        Env ea = ice, eb = ice;
        ea.push_back({"KV_TEST_LOBBY_SCRIPT", (dir / (n + "_a.txt")).string()});
        ea.push_back({"KV_TEST_PAD_SCRIPT_1", p1});
        eb.push_back({"KV_TEST_LOBBY_SCRIPT", (dir / (n + "_b.txt")).string()});
        eb.push_back({"KV_TEST_PAD_SCRIPT_1", p2});
        const auto t0 = Clock::now();
        Proc a = spawn(dir / (n + "_a"), {"--disc", kDisc}, ea);
        Proc b = spawn(dir / (n + "_b"), {"--disc", kDisc}, eb);
        wait(a, t0, 90);
        wait(b, t0, 90);
        EXPECT_EQ(a.status, 0) << c.name << tail(a.err);
        EXPECT_EQ(b.status, 0) << c.name << tail(b.err);
        EXPECT_EQ(state_line(a.out), want) << c.name;
        EXPECT_EQ(state_line(b.out), want) << c.name;
        for (const Proc* p : {&a, &b}) {
            EXPECT_NE(p->err.find("psx_netplay: started transport=ice "), std::string::npos) << c.name << tail(p->err);
            EXPECT_NE(p->err.find("turn=127.0.0.1:" + std::to_string(turn.port) + " user=kv "), std::string::npos) << tail(p->err);
            EXPECT_EQ(p->err.find("secret"), std::string::npos) << "the TURN password is never printed";
        }
        // Which pair wins depends on which check answers first: relay to relay, or a host
        // reaching the other's relay; either way one end of it is the relay.
        const std::string sa = selected(a.err), sb = selected(b.err);
        ASSERT_FALSE(sa.empty() || sb.empty()) << c.name << tail(a.err) << tail(b.err);
        const bool relayed = sa.find(" typ relay") != std::string::npos || sb.find(" typ relay") != std::string::npos;
        EXPECT_EQ(relayed, c.relayed) << c.name << "\n" << sa << "\n" << sb;
        if (std::string(c.force_turn) == "1") {
            EXPECT_NE(a.err.find("psx_netplay: FORCE_TURN"), std::string::npos) << tail(a.err);
        }
    }
}

}  // namespace
