// Real programs in LAN lobbies, each run inside network namespaces the test makes (so that no
// broadcast leaves them): two programs on one machine meeting through the state file, two
// machines on a bridge meeting by broadcast; both play the demo to the offline run's state.
// Then a host faced with bad input: cut and malformed messages, a wrong password, a full lobby,
// a member's id used from another address, and a stale state file. Skips with a line where
// namespaces cannot be made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netplay_match.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace netplay_match;
using Clock = std::chrono::steady_clock;

const std::string kDisc = std::string(KV_BINARY_DIR) + "/bin/demo/demo.cue";

// "solo": loopback only. "a" (10.77.0.1) and "b" (10.77.0.2) joined by a bridge in "br".
struct LanNets {
    std::string p, why;
    bool made = false;
    std::string ns(const char* n) const { return p + n; }
    LanNets() {
        p = "kl" + std::to_string(getpid() % 100000);
        std::string cmd = "set -e\n";
        for (const char* n : {"solo", "br", "a", "b"}) cmd += "ip netns add " + ns(n) + "\n";
        for (const char* n : {"solo", "br", "a", "b"}) cmd += "ip -n " + ns(n) + " link set lo up\n";
        cmd += "ip -n " + ns("br") + " link add " + p + "br type bridge\n";
        cmd += "ip -n " + ns("br") + " link set " + p + "br up\n";
        struct Side {
            const char *n, *ip;
        } sides[] = {{"a", "10.77.0.1/24"}, {"b", "10.77.0.2/24"}};
        for (const Side& s : sides) {
            const std::string in = p + s.n, out = p + s.n + "x";
            cmd += "ip link add " + in + " type veth peer name " + out + "\n";
            cmd += "ip link set " + in + " netns " + ns(s.n) + "\n";
            cmd += "ip link set " + out + " netns " + ns("br") + "\n";
            cmd += "ip -n " + ns("br") + " link set " + out + " master " + p + "br\n";
            cmd += "ip -n " + ns("br") + " link set " + out + " up\n";
            cmd += "ip -n " + ns(s.n) + " addr add " + s.ip + " dev " + in + "\n";
            cmd += "ip -n " + ns(s.n) + " link set " + in + " up\n";
            // Broadcasts to 255.255.255.255 leave through the bridge and nowhere else.
            cmd += "ip -n " + ns(s.n) + " route add default dev " + in + "\n";
        }
        const ShellRun r = run_shell("( " + cmd + ") 2>&1");
        made = r.status == 0;
        if (!made) why = "network namespaces cannot be made here: " + r.out;
    }
    ~LanNets() {
        std::string cmd;
        for (const char* n : {"a", "b", "br", "solo"}) cmd += "ip netns del " + ns(n) + " 2>/dev/null; ";
        run_shell(cmd);
    }
};

std::string offline_state(TempDir& dir) {
    const std::string p1 = dir.write("p1.txt", kMatchPads1).string(), p2 = dir.write("p2.txt", kMatchPads2).string();
    Proc o = spawn(dir / "o", {"--disc", kDisc}, {{"KV_TEST_PAD_SCRIPT_1", p1}, {"KV_TEST_PAD_SCRIPT_2", p2}});
    wait(o, Clock::now(), 60);
    return state_line(o.out);
}

// One line of a program's output that begins with `prefix` (empty when none).
std::string line_of(const std::string& out, const std::string& prefix) {
    const size_t at = out.find(prefix);
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

struct Pair {
    Proc a, b;
};

// Starts host `a` and guest `b` with their scripts and pad files; on one machine they share
// the lobby folder, on two each has its own.
Pair run_pair(TempDir& dir, const std::string& tag, const std::string& script_a, const std::string& script_b,
              const std::string& ns_a, const std::string& ns_b) {
    const std::string lan_dir = (dir / (tag + "_lan")).string();
    const std::string lan_dir_b = ns_a == ns_b ? lan_dir : lan_dir + "_b";
    std::filesystem::create_directories(lan_dir);
    std::filesystem::create_directories(lan_dir_b);
    const std::string sa = dir.write(tag + "_a.txt", script_a).string(), sb = dir.write(tag + "_b.txt", script_b).string();
    const auto t0 = Clock::now();
    Pair p;
    p.a = spawn(dir / (tag + "_a"), {"--disc", kDisc},
                {{"KV_TEST_LAN_SCRIPT", sa}, {"KV_TEST_LAN_DIR", lan_dir}, {"KV_TEST_PAD_SCRIPT_1", (dir / "p1.txt").string()}},
                ns_a);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.b = spawn(dir / (tag + "_b"), {"--disc", kDisc},
                {{"KV_TEST_LAN_SCRIPT", sb}, {"KV_TEST_LAN_DIR", lan_dir_b}, {"KV_TEST_PAD_SCRIPT_1", (dir / "p2.txt").string()}},
                ns_b);
    wait(p.a, t0, 90);
    wait(p.b, t0, 90);
    return p;
}

TEST(LanMatch, SameMachineThroughTheStateFileAndTwoMachinesOnABridge) {
    LanNets nets;
    if (!nets.made) GTEST_SKIP() << nets.why;
    TempDir dir;
    const std::string want = offline_state(dir);
    ASSERT_FALSE(want.empty());

    // One machine: the second program finds the lobby in the shared file and joins through it.
    {
        Pair p = run_pair(dir, "solo", "name Ann\ncreate Room 127.0.0.1:7790 2\nwait_members 2\nstart\nlaunch\n",
                          "name Bob\njoin 127.0.0.1:7790\nlaunch\n", nets.ns("solo"), nets.ns("solo"));
        ASSERT_EQ(p.a.status, 0) << tail(p.a.out) << tail(p.a.err);
        ASSERT_EQ(p.b.status, 0) << tail(p.b.out) << tail(p.b.err);
        EXPECT_NE(p.b.out.find("kelvaroth: LAN join LAN - Room (lan:127.0.0.1:7790, 1 players, password 0) = 0"), std::string::npos)
            << p.b.out;
        const std::string rec = line_of(p.a.out, "kelvaroth: LAN launch session=");
        EXPECT_FALSE(rec.empty()) << p.a.out;
        EXPECT_EQ(rec, line_of(p.b.out, "kelvaroth: LAN launch session=")) << "both launch the same match";
        EXPECT_NE(p.a.out.find("kelvaroth: LAN launch slot=0 bind=0.0.0.0:7790 peer=\n"), std::string::npos) << p.a.out;
        EXPECT_NE(p.b.out.find("kelvaroth: LAN launch slot=1 bind=0.0.0.0:0 peer=127.0.0.1:7790\n"), std::string::npos) << p.b.out;
        EXPECT_EQ(state_line(p.a.out), want) << tail(p.a.err);
        EXPECT_EQ(state_line(p.b.out), want) << tail(p.b.err);
        EXPECT_FALSE(std::filesystem::exists(dir / "solo_lan" / "netplay_lan_lobby.txt")) << "the host removes its file at exit";
    }

    // Two machines: broadcast browse, a wrong password, then the right one; the same name made
    // unique; chat both ways; the guest asks for the host's seat and gets it; start.
    {
        const std::string host = "name Ann\ncreate Room 0.0.0.0:7790 2 secret\nwait_members 2\nchat hello from Ann\nwait_chat 3\n"
                                 "answer yes\nwait_seat 1\nsleep 300\nstart\nlaunch\n";
        const std::string guest = "name Ann\nrefused -2 * wrong\njoin * secret\nchat hi there\nwait_chat 3\nswap 0\n"
                                  "wait_swapped\nwait_seat 0\nlaunch\n";
        Pair p = run_pair(dir, "bridge", host, guest, nets.ns("a"), nets.ns("b"));
        ASSERT_EQ(p.a.status, 0) << tail(p.a.out) << tail(p.a.err);
        ASSERT_EQ(p.b.status, 0) << tail(p.b.out) << tail(p.b.err);
        EXPECT_NE(p.b.out.find("kelvaroth: LAN join LAN - Room (lan:10.77.0.1:7790, 1 players, password 1) = -2"), std::string::npos)
            << p.b.out;
        const std::string rec = line_of(p.a.out, "kelvaroth: LAN launch session=");
        EXPECT_FALSE(rec.empty()) << p.a.out;
        EXPECT_EQ(rec, line_of(p.b.out, "kelvaroth: LAN launch session="));
        EXPECT_NE(rec.find(" seats=1,0,"), std::string::npos) << "the host moved to seat 1, slot 0 stays the host's: " << rec;
        for (const Proc* x : {&p.a, &p.b}) {
            EXPECT_NE(x->out.find("kelvaroth: LAN seat 0 Ann (2)"), std::string::npos) << x->out;
            EXPECT_NE(x->out.find("kelvaroth: LAN seat 1 Ann (host)"), std::string::npos) << x->out;
            EXPECT_NE(x->out.find("kelvaroth: LAN chat *: Ann (2) has joined.\n"), std::string::npos) << x->out;
            EXPECT_EQ(state_line(x->out), want) << tail(x->err);
        }
        EXPECT_NE(p.a.out.find("kelvaroth: LAN chat Ann (me): hello from Ann\n"), std::string::npos) << p.a.out;
        EXPECT_NE(p.a.out.find("kelvaroth: LAN chat Ann (2): hi there\n"), std::string::npos) << p.a.out;
        EXPECT_NE(p.b.out.find("kelvaroth: LAN chat Ann (2) (me): hi there\n"), std::string::npos) << p.b.out;
        EXPECT_NE(p.a.out.find("kelvaroth: LAN swap asked by Ann (2) in seat 1: yes"), std::string::npos) << p.a.out;
        EXPECT_NE(p.b.out.find("kelvaroth: LAN launch slot=1 bind=0.0.0.0:0 peer=10.77.0.1:7790\n"), std::string::npos) << p.b.out;
    }
}

// A UDP client of the test inside a namespace (a thread that entered it).
struct RawClient {
    int fd = -1;
    sockaddr_in host{};
    explicit RawClient(const char* ip, int port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        host.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &host.sin_addr);
        host.sin_port = htons(uint16_t(port));
    }
    ~RawClient() { close(fd); }
    void send(const std::string& m) const { sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&host), sizeof host); }
    // Every datagram that arrives within about `ms`.
    std::vector<std::string> hear(int ms) const {
        std::vector<std::string> got;
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        while (Clock::now() < until) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n >= 0) got.emplace_back(buf, size_t(n));
        }
        return got;
    }
    static bool has(const std::vector<std::string>& got, const std::string& prefix) {
        for (const std::string& g : got)
            if (g.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

std::string join3(const std::string& id, const std::string& name, const std::string& password, const std::string& token = "") {
    return "ZELB3 JOIN\n" + id + "\n" + name + "\n" + password + "\nopenbios\n1\n0\n0\n0\n" + (token.empty() ? "" : token + "\n");
}

std::string token_of(const std::vector<std::string>& got) {
    for (const std::string& g : got)
        if (g.rfind("ZELB5 TOKEN\n", 0) == 0) return g.substr(12, g.find('\n', 12) - 12);
    return "";
}

TEST(LanMatch, HostRefusesBadInputAndKeepsRunning) {
    LanNets nets;
    if (!nets.made) GTEST_SKIP() << nets.why;
    TempDir dir;
    std::filesystem::create_directories(dir / "lan");
    const std::string host_script = dir.write("host.txt", "name Hana\ncreate Room 0.0.0.0:7791 3 pw\nwait_chat 3\nleave\n").string();
    const auto t0 = Clock::now();
    Proc host = spawn(dir / "host", {"--disc", kDisc}, {{"KV_TEST_LAN_SCRIPT", host_script}, {"KV_TEST_LAN_DIR", (dir / "lan").string()}},
                      nets.ns("a"));
    std::string failure;
    std::thread probe([&] {
        if (!enter_netns(nets.ns("b"))) {
            failure = "cannot enter the namespace";
            return;
        }
        auto check = [&](bool ok, const char* what) {
            if (!ok && failure.empty()) failure = what;
        };
        RawClient x("10.77.0.1", 7791), y("10.77.0.1", 7791), z("10.77.0.1", 7791);
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            x.send("ZELB1 PING");
            up = RawClient::has(x.hear(100), "ZELB1 PONG");
        }
        check(up, "the host never answered PING");
        // Cut, malformed and unknown messages get no answer.
        for (const char* bad : {"ZELB3 JOIN\nx-1", "ZELB3 JOIN", "ZELB5 UPDATE\n9\n", "ZELB5 SEATMOVE\n", "ZELB9 WHAT\n", ""})
            x.send(bad);
        check(x.hear(300).empty(), "a malformed message was answered");
        x.send(join3("x-1", "Xa", "nope"));
        check(RawClient::has(x.hear(300), "ZELB1 ERR\nbad_password\n"), "no bad_password for a wrong password");
        x.send(join3("x-1", "Xa", "pw"));
        const std::vector<std::string> xs = x.hear(400);
        const std::string tok = token_of(xs);
        check(RawClient::has(xs, "ZELB3 UPDATE\n3\n0\n0\n") && tok.size() == 32, "no seat and token for a good join");
        // Y knows X's id and the password, but neither X's address nor its token.
        y.send(join3("x-1", "Xa", "pw"));
        y.send("ZELB5 CHATREQ\nx-1\nI am X now\n");
        y.send("ZELB3 LEAVE\nx-1\n");
        check(y.hear(400).empty(), "another address took over a seat");
        for (const std::string& m : x.hear(300)) check(m.find("I am X now") == std::string::npos, "a chat in another's name got through");
        // The token rebinds the seat to a new address (a guest back from a match).
        y.send(join3("x-1", "Xa", "", tok));
        check(RawClient::has(y.hear(400), "ZELB3 UPDATE\n"), "the seat's token did not rebind it");
        z.send(join3("z-1", "Zed", "pw"));
        check(RawClient::has(z.hear(400), "ZELB5 TOKEN\n"), "the third seat was not given");
        RawClient w("10.77.0.1", 7791);
        w.send(join3("w-1", "Wu", "pw"));
        check(RawClient::has(w.hear(400), "ZELB1 ERR\nfull\n"), "no full for a fourth player");
        y.send("ZELB5 CHATREQ\nx-1\ndone\n");
        check(RawClient::has(z.hear(600), "ZELB5 CHAT\nx-1\nXa\ndone\n"), "the owner's chat was not relayed");
    });
    probe.join();
    wait(host, t0, 60);
    EXPECT_TRUE(failure.empty()) << failure << tail(host.out) << tail(host.err);
    EXPECT_EQ(host.status, 0) << tail(host.err);
    EXPECT_NE(host.err.find("kelvaroth: LAN join for seat 1 from another address refused (no seat token)"), std::string::npos)
        << tail(host.err);

    // A state file left by a host that is gone: listed, and refused as no lobby at that address.
    std::filesystem::create_directories(dir / "stale");
    dir.write("stale/netplay_lan_lobby.txt", "Old\nPSX\n10.77.0.2:7799\nGone\n\n0\n0\n\n5\n2\nGone\n\nid\n\n");
    const std::string guest = dir.write("guest.txt", "name Bob\nrefused -3 10.77.0.2:7799\n").string();
    Proc g = spawn(dir / "guest", {"--disc", kDisc}, {{"KV_TEST_LAN_SCRIPT", guest}, {"KV_TEST_LAN_DIR", (dir / "stale").string()}},
                   nets.ns("b"));
    wait(g, Clock::now(), 60);
    EXPECT_EQ(g.status, 0) << tail(g.out) << tail(g.err);
    EXPECT_NE(g.out.find("(lan:10.77.0.2:7799, 1 players, password 0) = -3"), std::string::npos) << g.out;
}

}  // namespace
