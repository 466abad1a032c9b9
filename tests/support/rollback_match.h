// Two programs in rollback mode over 127.0.0.1, and the offline run fed both pad scripts: the
// match both rollback suites play.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/netplay_match.h"
#include "tests/support/temp_dir.h"

namespace rollback_match {

using namespace netplay_match;
using Clock = std::chrono::steady_clock;

// Rollback matches run in parallel test processes: each process gets four ports of its own,
// in a range the other match harnesses do not use (their offsets overlap between processes).
inline int rb_port() { return 50020 + int(getpid() % 2000) * 4; }

inline const std::string kDiscs = std::string(KV_BINARY_DIR) + "/bin/demo/";

inline std::vector<std::string> peer_args(int slot, int port, int peer_port, const std::string& disc) {
    return {"--disc",     disc, "--netplay", "--net-slot", std::to_string(slot), "--net-bind",
            "127.0.0.1:" + std::to_string(port), "--net-peer", "127.0.0.1:" + std::to_string(peer_port)};
}

// A replay prints the guest's lines again: the state is the last line printed.
inline std::string last_state_line(const std::string& out) {
    const size_t at = out.rfind("kelvaroth demo: frames done");
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Lines holding `head` whose rest (up to and with the newline) holds `end`.
inline int count_lines_with(const std::string& text, const std::string& head, const std::string& end) {
    int n = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
        if (line.find(end) != std::string::npos) ++n;
    }
    return n;
}

// One peer's held tips are each committed, or replayed again inside their episode (over a
// correction the hold deferred, or over the span the initiator grew) and then held anew; the
// match's end cuts one short at most. Only a deferred correction is flushed, and a held follower
// re-replays the initiator's grown span only after deferring it.
inline void expect_holds_accounted(const std::string& err) {
    const int held = count(err, "kelvaroth: rb tip-hold through=");
    const int committed = count(err, "kelvaroth: rb episode commit through=");
    const int flushed = count(err, "kelvaroth: rb tip-hold deferred rereplay flush ");
    const int regrown = count_lines_with(err, "kelvaroth: rb tip-extend FOLLOW epoch=", " rereplay=1\n");
    EXPECT_LE(held - committed - flushed - regrown, 1) << tail(err);
    EXPECT_LE(flushed, count(err, "kelvaroth: rb tip-extend rereplay DEFER ") +
                           count(err, "kelvaroth: rb tip-extend FOLLOW rereplay DEFER "))
        << tail(err);
    EXPECT_LE(count(err, "kelvaroth: rb tip-extend FOLLOW flush-rereplay epoch="),
              count(err, "kelvaroth: rb tip-extend FOLLOW rereplay DEFER "))
        << tail(err);
    // Every re-replay goes on to its replay, from the snapshot it loaded or from the live machine.
    EXPECT_EQ(count(err, "kelvaroth: rb tip-extend snap applied tick=") + count(err, "kelvaroth: rb tip-extend KEEP-LIVE tick="),
              count_lines_with(err, "kelvaroth: rb tip-extend rereplay ", " (load="))
        << tail(err);
}

struct Match {
    Proc a, b, o;
};

inline Match play(TempDir& dir, const std::string& disc, const Env& link, const Env& extra_a, const Env& extra_b,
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
    const int port = rb_port();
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

}  // namespace rollback_match
