// Two programs, each behind its own NAT (network namespaces with iptables MASQUERADE), meet
// on the test lobby server in a third "public" namespace that also runs coturn, and play the
// demo over ICE: directly between the NATs' outer addresses when the public side forwards
// between them, and through the TURN relay when it forwards nothing. Skips with a line where
// namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/netplay_match.h"
#include "tests/support/python_server.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/turn_server.h"

namespace {

using namespace netplay_match;
using Clock = std::chrono::steady_clock;

const std::string kDisc = std::string(KV_BINARY_DIR) + "/bin/demo/demo.cue";

// pub: 198.51.100.1 (toward NAT a) and 203.0.113.1 (toward NAT b); NAT a: 198.51.100.2 /
// 10.1.0.1; NAT b: 203.0.113.2 / 10.2.0.1; a: 10.1.0.2; b: 10.2.0.2.
struct Nets {
    std::string p, why;
    bool made = false;
    std::string ns(const char* n) const { return p + n; }
    Nets() {
        p = "kv" + std::to_string(getpid() % 100000);
        if (access("/usr/sbin/iptables", X_OK) != 0) {
            why = "iptables is not installed";
            return;
        }
        std::string cmd = "set -e\n";
        for (const char* n : {"pub", "na", "nb", "a", "b"}) cmd += "ip netns add " + ns(n) + "\n";
        struct Link {
            const char *a, *b, *ns_a, *ns_b, *ip_a, *ip_b;
        } links[] = {{"pa", "ap", "pub", "na", "198.51.100.1/24", "198.51.100.2/24"},
                     {"pb", "bp", "pub", "nb", "203.0.113.1/24", "203.0.113.2/24"},
                     {"ha", "ah", "na", "a", "10.1.0.1/24", "10.1.0.2/24"},
                     {"hb", "bh", "nb", "b", "10.2.0.1/24", "10.2.0.2/24"}};
        for (const Link& l : links) {
            cmd += "ip link add " + p + l.a + " type veth peer name " + p + l.b + "\n";
            cmd += "ip link set " + p + l.a + " netns " + ns(l.ns_a) + "\n";
            cmd += "ip link set " + p + l.b + " netns " + ns(l.ns_b) + "\n";
            cmd += "ip -n " + ns(l.ns_a) + " addr add " + l.ip_a + " dev " + p + l.a + "\n";
            cmd += "ip -n " + ns(l.ns_b) + " addr add " + l.ip_b + " dev " + p + l.b + "\n";
            cmd += "ip -n " + ns(l.ns_a) + " link set " + p + l.a + " up\n";
            cmd += "ip -n " + ns(l.ns_b) + " link set " + p + l.b + " up\n";
        }
        for (const char* n : {"pub", "na", "nb", "a", "b"}) cmd += "ip -n " + ns(n) + " link set lo up\n";
        cmd += "ip -n " + ns("na") + " route add default via 198.51.100.1\n";
        cmd += "ip -n " + ns("nb") + " route add default via 203.0.113.1\n";
        cmd += "ip -n " + ns("a") + " route add default via 10.1.0.1\n";
        cmd += "ip -n " + ns("b") + " route add default via 10.2.0.1\n";
        for (const char* n : {"pub", "na", "nb"}) cmd += "ip netns exec " + ns(n) + " sysctl -qw net.ipv4.ip_forward=1\n";
        cmd += "ip netns exec " + ns("na") + " iptables -t nat -A POSTROUTING -o " + p + "ap -j MASQUERADE\n";
        cmd += "ip netns exec " + ns("nb") + " iptables -t nat -A POSTROUTING -o " + p + "bp -j MASQUERADE\n";
        // Like a home router, each NAT drops what arrives unasked on its outer side. Without this
        // the first check from the far peer creates a conntrack entry on the NAT's own address
        // and port, which then makes MASQUERADE give this side's own check to that peer another
        // source port: neither side's hole matches the other's, and only the relay connects.
        cmd += "ip netns exec " + ns("na") + " iptables -A INPUT -i " + p + "ap -m conntrack --ctstate NEW -j DROP\n";
        cmd += "ip netns exec " + ns("nb") + " iptables -A INPUT -i " + p + "bp -m conntrack --ctstate NEW -j DROP\n";
        const ShellRun r = run_shell("( " + cmd + ") 2>&1");
        made = r.status == 0;
        if (!made) why = "network namespaces with NAT cannot be made here: " + r.out;
    }
    // The public side forwards nothing between the two NATs: only the relay connects them.
    bool block_direct() {
        return run_shell("ip netns exec " + ns("pub") + " iptables -A FORWARD -j DROP 2>&1").status == 0;
    }
    ~Nets() {
        std::string cmd;
        for (const char* n : {"a", "b", "na", "nb", "pub"}) cmd += "ip netns del " + ns(n) + " 2>/dev/null; ";
        run_shell(cmd);
    }
};

TEST(LobbyNat, IceThroughTwoNatsDirectAndRelayed) {
    Nets nets;
    if (!nets.made) {
        GTEST_SKIP() << nets.why;
    }
    TempDir dir;
    Proc o = spawn(dir / "o", {"--disc", kDisc}, {});
    wait(o, Clock::now(), 60);
    const std::string want = state_line(o.out);
    ASSERT_FALSE(want.empty()) << tail(o.err);
    Turn turn("198.51.100.1", nets.ns("pub"));
    if (turn.pid <= 0) GTEST_SKIP() << "coturn (/usr/bin/turnserver) is not installed";
    struct Case {
        const char* name;
        bool blocked;
        const char* selected;  // the pair a selects: its NAT's outer address to b's, or the relay's
    } cases[] = {{"open", false, "rnet_ice: selected addresses local="}, {"relayed", true, "remote=198.51.100.1:"}};
    for (const Case& c : cases) {
        if (c.blocked) {
            ASSERT_TRUE(nets.block_direct());
        }
        PythonServer server;
        server.netns = nets.ns("pub");
        if (!server.start({std::string(KV_SOURCE_DIR) + "/tests/support/lobby_server.py", "--host", "198.51.100.1",
                           "--lifetime", "120", "--turn", "198.51.100.1:3478:kv:secret"}))
            GTEST_SKIP() << server.why;
        const std::string url = "ws://198.51.100.1:" + std::to_string(server.ports[0]) + "/";
        const std::string n = c.name;
        dir.write(n + "_a.txt", "url " + url + "\nname Alice\nconnect\ncreate Room 0.0.0.0:31000\nwait_members 2\nwait_ready\nstart\nlaunch\n");
        dir.write(n + "_b.txt", "url " + url + "\nname Bob\nconnect\njoin 0.0.0.0:31001\nready\nlaunch\n");
        // Open: on a loaded machine the checks through both NATs may take longer than the 5 s
        // stall; the direct path must still win, so the stall is stretched there.
        const Env env = {{"PSX_NET_TRANSPORT", "ice"}, {"RNET_ICE_RELAY_FALLBACK_MS", c.blocked ? "5000" : "30000"}};
        Env env_a = env, env_b = env;
        env_a.push_back({"KV_TEST_LOBBY_SCRIPT", (dir / (n + "_a.txt")).string()});
        env_b.push_back({"KV_TEST_LOBBY_SCRIPT", (dir / (n + "_b.txt")).string()});
        const auto t0 = Clock::now();
        Proc a = spawn(dir / (n + "_a"), {"--disc", kDisc}, env_a, nets.ns("a"));
        Proc b = spawn(dir / (n + "_b"), {"--disc", kDisc}, env_b, nets.ns("b"));
        wait(a, t0, 90);
        wait(b, t0, 90);
        EXPECT_EQ(a.status, 0) << c.name << tail(a.err);
        EXPECT_EQ(b.status, 0) << c.name << tail(b.err);
        EXPECT_EQ(state_line(a.out), want) << c.name;
        EXPECT_EQ(state_line(b.out), want) << c.name;
        EXPECT_NE(a.err.find(c.selected), std::string::npos) << c.name << tail(a.err);
        const bool fell_back =
            a.err.find("TURN fallback") != std::string::npos || b.err.find("TURN fallback") != std::string::npos;
        if (c.blocked) {
            // Where the public side forwards nothing, only the relay fallback can connect them.
            EXPECT_TRUE(fell_back) << tail(a.err);
        } else {
            // Open: the server-reflexive pair through both NATs wins, without the relay.
            EXPECT_FALSE(fell_back) << tail(a.err) << tail(b.err);
            EXPECT_NE(a.err.find("remote=203.0.113.2:"), std::string::npos) << tail(a.err);
            EXPECT_NE(b.err.find("rnet_ice: selected addresses local=203.0.113.2:"), std::string::npos) << tail(b.err);
            EXPECT_NE(a.err.find("typ srflx raddr 10.1.0.2"), std::string::npos) << tail(a.err);
        }
    }
}

}  // namespace
