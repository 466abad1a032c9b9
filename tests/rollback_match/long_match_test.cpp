// Two programs play the whole long demo in rollback mode over 127.0.0.1 through a slow,
// jittery, lossy link with different scripted pads: predicted inputs are corrected by
// rewinding and resimulating, and both end in the state of the offline run fed both scripts.
// It runs alone: two busy programs for a minute would starve the timed tests beside it.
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

// The whole long demo: different scripted pads on both sides, a slow, jittery, lossy link.
TEST(NetplayRollback, LongMatchResimulatesAndEndsInTheOfflineState) {
    std::string p1, p2;
    for (int f = 100; f < 3600; f += 200)
        p1 += std::to_string(f) + " ff7f\n" + std::to_string(f + 60) + " ffff\n" + std::to_string(f + 100) +
              " ffdf\n" + std::to_string(f + 150) + " ffff\n";
    for (int f = 120; f < 3600; f += 240)
        p2 += std::to_string(f) + " ffef\n" + std::to_string(f + 40) + " ffff\n" + std::to_string(f + 90) +
              " ffbf\n" + std::to_string(f + 150) + " ffff\n";
    TempDir dir;
    const Env link = {{"RNET_SIM_LATENCY_MS", "60"}, {"RNET_SIM_JITTER_MS", "20"}, {"RNET_SIM_LOSS_PCT", "3"}};
    Match m = play(dir, kDiscs + "demo_long.cue", link, {}, {}, p1, p2, 240);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    EXPECT_EQ(m.o.status, 0) << tail(m.o.err);
    const std::string want = last_state_line(m.o.out);
    ASSERT_NE(want.find("frames done 3600/3600"), std::string::npos) << m.o.out;
    EXPECT_EQ(last_state_line(m.a.out), want);
    EXPECT_EQ(last_state_line(m.b.out), want);
    // Predictions were corrected: episodes were begun, replayed and committed on the peers.
    const int commits = count(m.a.err, "kelvaroth: rb episode commit") + count(m.b.err, "kelvaroth: rb episode commit");
    const int replays = count(m.a.err, "kelvaroth: rb replay ") + count(m.b.err, "kelvaroth: rb replay ");
    EXPECT_GT(commits, 0) << tail(m.a.err);
    EXPECT_GT(replays, 0);
    EXPECT_NE(m.a.err.find("LINK SIMULATOR ENGAGED"), std::string::npos);
}

}  // namespace
