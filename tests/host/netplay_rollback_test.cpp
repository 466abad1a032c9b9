// Two programs play the short demo in rollback mode over 127.0.0.1: a peer's altered digest is
// reported with its tick and both digests and the host's recovery runs; a snapshot that gets
// no memory ends the match. (The long match is in tests/rollback_match.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/netplay_match.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace netplay_match;
using Clock = std::chrono::steady_clock;

const std::string kDiscs = std::string(KV_BINARY_DIR) + "/bin/demo/";

std::vector<std::string> peer_args(int slot, int port, int peer_port, const std::string& disc) {
    return {"--disc",     disc, "--netplay", "--net-slot", std::to_string(slot), "--net-bind",
            "127.0.0.1:" + std::to_string(port), "--net-peer", "127.0.0.1:" + std::to_string(peer_port)};
}

// A replay prints the guest's lines again: the state is the last line printed.
std::string last_state_line(const std::string& out) {
    const size_t at = out.rfind("kelvaroth demo: frames done");
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Match {
    Proc a, b, o;
};

Match play(TempDir& dir, const std::string& disc, const Env& link, const Env& extra_a, const Env& extra_b,
           const std::string& script1, const std::string& script2, double limit_s) {
    Env env_a = link, env_b = link, env_o;
    env_a.push_back({"PSX_NET_MODE", "rollback"});
    env_b.push_back({"PSX_NET_MODE", "rollback"});
    env_b.push_back({"RNET_SIM_SEED", "77"});
    env_a.insert(env_a.end(), extra_a.begin(), extra_a.end());
    env_b.insert(env_b.end(), extra_b.begin(), extra_b.end());
    if (!script1.empty()) {
        dir.write("p1.txt", script1);
        dir.write("p2.txt", script2);
        env_a.push_back({"KV_TEST_PAD_SCRIPT_1", (dir / "p1.txt").string()});
        env_b.push_back({"KV_TEST_PAD_SCRIPT_1", (dir / "p2.txt").string()});
        env_o = {{"KV_TEST_PAD_SCRIPT_1", (dir / "p1.txt").string()}, {"KV_TEST_PAD_SCRIPT_2", (dir / "p2.txt").string()}};
    }
    const int port = base_port() + 3;
    const auto t0 = Clock::now();
    Match m;
    m.a = spawn(dir / "a", peer_args(0, port, port + 1, disc), env_a);
    m.b = spawn(dir / "b", peer_args(1, port + 1, port, disc), env_b);
    m.o = spawn(dir / "o", {"--disc", disc}, env_o);
    wait(m.a, t0, limit_s);
    wait(m.b, t0, limit_s);
    wait(m.o, t0, limit_s);
    return m;
}

// The bad-input paths on the short demo, without pads (no prediction is ever wrong).
TEST(NetplayRollback, AlteredPeerDigestIsReportedAndRecovered) {
    TempDir dir;
    Match m = play(dir, kDiscs + "demo.cue", {}, {}, {{"KV_TEST_RB_DIGEST_FLIP", "40"}}, "", "", 60);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    // The host names the tick and both digests; the guest's digest is the altered one.
    const size_t at = m.a.err.find("kelvaroth: rb FIRST CORE DIVERGE sim=40 local=");
    ASSERT_NE(at, std::string::npos) << tail(m.a.err);
    const size_t local_at = m.a.err.find("local=", at);
    const unsigned long local = std::stoul(m.a.err.substr(local_at + 6, 8), nullptr, 16);
    const size_t peer_at = m.a.err.find("peer=", at);
    ASSERT_NE(peer_at, std::string::npos);
    EXPECT_EQ(std::stoul(m.a.err.substr(peer_at + 5, 8), nullptr, 16), local ^ 0x5A5A5A5Au);
    EXPECT_NE(m.a.err.find("kelvaroth: rb hc-fork recovery begin t=40"), std::string::npos) << tail(m.a.err);
    EXPECT_GT(count(m.a.err, "kelvaroth: rb replay "), 0);
    EXPECT_EQ(count(m.b.err, "hc-fork recovery"), 0) << "only the host recovers";
    EXPECT_EQ(last_state_line(m.a.out), last_state_line(m.o.out));
    EXPECT_EQ(last_state_line(m.b.out), last_state_line(m.o.out));
}

TEST(NetplayRollback, SnapshotWithoutMemoryEndsTheMatchWithItsReason) {
    TempDir dir;
    Match m = play(dir, kDiscs + "demo.cue", {}, {{"KV_TEST_RB_SNAP_FAIL", "30"}}, {}, "", "", 60);
    EXPECT_EQ(m.a.status, 1) << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: rb snap save FAILED tick="), std::string::npos) << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: netplay match ended: netplay_rb_snapshot_failed"), std::string::npos)
        << tail(m.a.err);
    EXPECT_EQ(m.a.out.find("kelvaroth demo: frames done"), std::string::npos) << "no drift on to the end";
    EXPECT_NE(m.b.status, 0) << "the peer sees the match end";
}

}  // namespace
