// Two programs play the demo in lockstep over 127.0.0.1 through the link simulator, each with
// its own scripted pad; both end in the state of the offline run fed both scripts. A killed
// peer ends the other with its reason; different discs are refused with both names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/netplay_match.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace netplay_match;
using Clock = std::chrono::steady_clock;

const std::string kDiscs = std::string(KV_BINARY_DIR) + "/bin/demo/";

// Frames are the host's (the demo's loop starts near frame 58 and ends near 118). Player 1
// walks left, then right; player 2 walks up, then presses Start (bit 3).
const char* kScript1 = "10 ffef\n40 ffff\n50 ff7f\n90 ffff\n100 ffdf\n";
const char* kScript2 = "5 ffbf\n30 ffff\n70 ffef\n100 fff7\n110 ffff\n";

// The Start consumer's edge lines, without their counters and clocks.
std::vector<std::string> start_edges(const std::string& err) {
    std::vector<std::string> out;
    for (size_t at = err.find("start-consumer n="); at != std::string::npos; at = err.find("start-consumer n=", at + 1)) {
        const std::string line = err.substr(at, err.find('\n', at) - at);
        const size_t sim = line.find("sim="), buttons = line.find(" buttons=");
        if (sim == std::string::npos || buttons == std::string::npos || line.find("edge=-") != std::string::npos) continue;
        out.push_back(line.substr(sim, buttons - sim));
    }
    return out;
}

std::vector<std::string> peer_args(int slot, int port, int peer_port, const std::string& disc) {
    return {"--disc",     disc, "--netplay", "--net-slot", std::to_string(slot), "--net-bind",
            "127.0.0.1:" + std::to_string(port), "--net-peer", "127.0.0.1:" + std::to_string(peer_port)};
}

TEST(NetplayMatch, LossyLinkEndsInTheOfflineState) {
    TempDir dir;
    dir.write("p1.txt", kScript1);
    dir.write("p2.txt", kScript2);
    const std::string p1 = (dir / "p1.txt").string(), p2 = (dir / "p2.txt").string();
    const int port = base_port();
    const Env sim = {{"RNET_SIM_LOSS_PCT", "10"}, {"RNET_SIM_LATENCY_MS", "15"}, {"RNET_SIM_JITTER_MS", "15"}};
    Env env_a = sim, env_b = sim;
    env_a.push_back({"KV_TEST_PAD_SCRIPT_1", p1});
    env_a.push_back({"PSX_START_CONSUMER", "1"});
    env_b.push_back({"KV_TEST_PAD_SCRIPT_1", p2});
    env_b.push_back({"RNET_SIM_SEED", "99"});
    const auto t0 = Clock::now();
    Proc a = spawn(dir / "a", peer_args(0, port, port + 1, kDiscs + "demo.cue"), env_a);
    Proc b = spawn(dir / "b", peer_args(1, port + 1, port, kDiscs + "demo.cue"), env_b);
    Proc o = spawn(dir / "o", {"--disc", kDiscs + "demo.cue"},
                   {{"KV_TEST_PAD_SCRIPT_1", p1}, {"KV_TEST_PAD_SCRIPT_2", p2}, {"PSX_START_CONSUMER", "1"}});
    wait(a, t0, 60);
    wait(b, t0, 60);
    wait(o, t0, 60);
    EXPECT_EQ(a.status, 0) << tail(a.err);
    EXPECT_EQ(b.status, 0) << tail(b.err);
    EXPECT_EQ(o.status, 0) << tail(o.err);
    const std::string want = state_line(o.out);
    ASSERT_FALSE(want.empty()) << o.out;
    EXPECT_NE(want, "kelvaroth demo: frames done 60/60 state 32035382") << "the scripts changed the state";
    EXPECT_EQ(state_line(a.out), want) << a.out;
    EXPECT_EQ(state_line(b.out), want) << b.out;
    // Each player's pad moved its own object, on both machines.
    for (const Proc* p : {&a, &b, &o}) {
        EXPECT_NE(p->out.find("kelvaroth demo: object at 136,120\n"), std::string::npos) << p->out;
        EXPECT_NE(p->out.find("kelvaroth demo: object 2 at 160,60\n"), std::string::npos) << p->out;
    }
    EXPECT_NE(b.out.find("kelvaroth: netplay guest sandbox -> "), std::string::npos) << b.out;
    // The game sees player 2's Start at the same frames in the match as offline.
    const std::vector<std::string> want_edges = {"sim=100 slot=1 start=1 edge=↓", "sim=110 slot=1 start=0 edge=↑"};
    EXPECT_EQ(start_edges(a.err), want_edges) << tail(a.err);
    EXPECT_EQ(start_edges(o.err), want_edges) << tail(o.err);
    EXPECT_NE(a.err.find("LINK SIMULATOR ENGAGED"), std::string::npos);
}

// Every line of a stderr that holds `tag`, from `from` on (counters and clocks cut off), for
// comparing one peer's lines with the other's.
std::vector<std::string> lines_with(const std::string& err, const std::string& tag, const std::string& from = "") {
    std::vector<std::string> out;
    for (size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
        std::string line = err.substr(at, err.find('\n', at) - at);
        if (!from.empty()) {
            const size_t f = line.find(from);
            if (f == std::string::npos) continue;
            line = line.substr(f);
        }
        out.push_back(line);
    }
    return out;
}

// The diagnostic logs of a match: both peers print the same CD lines for each tick of the
// window and the same pad-port edges; the trace says where each pad edge entered.
TEST(NetplayMatch, DiagnosticLinesAgreeBetweenPeers) {
    TempDir dir;
    dir.write("p1.txt", kScript1);
    dir.write("p2.txt", kScript2);
    const int port = base_port() + 2;
    const Env common = {{"PSX_RB_CD_BISECT", "60-80"}, {"PSX_START_BISECT", "1"}};
    Env env_a = common, env_b = common;
    env_a.push_back({"KV_TEST_PAD_SCRIPT_1", (dir / "p1.txt").string()});
    env_a.push_back({"PSX_RB_PAD_TRACE", "1"});
    env_b.push_back({"KV_TEST_PAD_SCRIPT_1", (dir / "p2.txt").string()});
    env_b.push_back({"PSX_RB_PAD_LOG", "1"});
    const auto t0 = Clock::now();
    Proc a = spawn(dir / "a", peer_args(0, port, port + 1, kDiscs + "demo.cue"), env_a);
    Proc b = spawn(dir / "b", peer_args(1, port + 1, port, kDiscs + "demo.cue"), env_b);
    wait(a, t0, 60);
    wait(b, t0, 60);
    ASSERT_EQ(a.status, 0) << tail(a.err);
    ASSERT_EQ(b.status, 0) << tail(b.err);
    EXPECT_NE(a.err.find("kelvaroth: rb CD bisect ON sim=60..80 +arm=48"), std::string::npos) << tail(a.err);

    const std::vector<std::string> cd_a = lines_with(a.err, "kelvaroth: rb cd-bisect sim=");
    ASSERT_EQ(cd_a.size(), 21u) << "one line per tick 60..80\n" << tail(a.err, 4000);
    EXPECT_EQ(cd_a.front().rfind("kelvaroth: rb cd-bisect sim=60 cyc=", 0), 0u) << cd_a.front();
    EXPECT_EQ(cd_a, lines_with(b.err, "kelvaroth: rb cd-bisect sim=")) << "the machines agree tick by tick";
    for (const std::string& l : cd_a) EXPECT_EQ(l.find(" pc=00000000 "), std::string::npos) << "a guest pc: " << l;
    EXPECT_EQ(lines_with(a.err, "kelvaroth: rb cd-cmd "), lines_with(b.err, "kelvaroth: rb cd-cmd "));

    // The pads written to the ports, edge by edge, are the same on both machines: player 1's
    // first press (frame 10, down) and player 2's Start at frame 100.
    const std::vector<std::string> sio_a = lines_with(a.err, "kelvaroth: rb pad-edge sio ");
    EXPECT_EQ(sio_a, lines_with(b.err, "kelvaroth: rb pad-edge sio "));
    const std::vector<std::string> want_sio = {
        "kelvaroth: rb pad-edge sio slot=0 sim=10 buttons=ffff→ffef press=0010 release=0000",
        "kelvaroth: rb pad-edge sio slot=1 sim=100 buttons=ffef→fff7 press=0008 release=0010 START↓"};
    for (const std::string& w : want_sio)
        EXPECT_NE(std::find(sio_a.begin(), sio_a.end(), w), sio_a.end()) << w << "\n" << tail(a.err, 4000);
    // Player 1's press entered at the stage two ticks (the delay) before the port.
    EXPECT_NE(a.err.find("kelvaroth: rb pad-edge local slot=0 sim=8 buttons=ffff→ffef"), std::string::npos);
    EXPECT_NE(a.err.find("kelvaroth: rb pad-trace stage sim=8 buttons=ffff→ffef latch=new"), std::string::npos);
    EXPECT_NE(a.err.find("kelvaroth: rb pad-trace sio sim=10 slot=0 buttons=ffff→ffef apply_n=1"), std::string::npos);
    EXPECT_EQ(b.err.find("rb pad-trace "), std::string::npos) << "the pad log alone prints no trace";
    // The Start bisect follows player 2's Start from the staged sample to the port.
    const std::vector<std::string> sio_b = lines_with(b.err, "path=sio ", "path=");
    EXPECT_NE(b.err.find("path=stage wall_ms="), std::string::npos);
    bool pressed_at_100 = false;
    for (const std::string& l : sio_b)
        pressed_at_100 |= l.find(" sim=100 ") != std::string::npos && l.find(" sio=1 ") != std::string::npos;
    EXPECT_TRUE(pressed_at_100) << tail(b.err, 4000);
    EXPECT_NE(b.err.find("mode=online path=stage"), std::string::npos);
}

// The game's description says which dump a match needs: the whole description, or an entry
// for this disc file; a disc that does not match is refused before any peer is asked, and the
// launcher's check warns of it.
TEST(NetplayMatch, DiscExpectationsRefuseAnotherDump) {
    TempDir dir;
    const std::string game = TempDir::read(std::string(KV_BINARY_DIR) + "/bin/game.toml");
    const std::string disc = kDiscs + "demo.cue";
    ASSERT_NE(game.find("disc = \"demo/demo.cue\"\n"), std::string::npos);
    std::string per_disc = game;
    per_disc.replace(per_disc.find("disc = \"demo/demo.cue\"\n"), 23, "discs = [\"" + disc + "\"]\n");
    const struct {
        const char* name;
        std::string toml;
        const char* why;
    } cases[] = {
        {"tracks", game + "\n[netplay]\nrequired_tracks = 7\n", "netplay requires 7 (use the supported"},
        {"fingerprint", game + "\n[netplay]\nrequired_disc_fp = \"00\"\n", "Disc TOC fingerprint does not match"},
        {"this disc's fingerprint", per_disc + "\n[netplay]\nrequired_disc_fps = [\"11\"]\n",
         "Disc TOC fingerprint does not match"},
    };
    const int port = base_port() + 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string toml = dir.write(std::string(c.name) + ".toml", c.toml).string();
        Proc p = spawn(dir / c.name, {"--game", toml, "--disc", disc, "--netplay", "--net-slot", "0", "--net-bind",
                                      "127.0.0.1:" + std::to_string(port), "--net-peer",
                                      "127.0.0.1:" + std::to_string(port + 1)},
                       {});
        wait(p, Clock::now(), 30);
        EXPECT_EQ(p.status, 1) << tail(p.err);
        EXPECT_NE(p.err.find(std::string("kelvaroth: netplay refused — ")), std::string::npos) << tail(p.err);
        EXPECT_NE(p.err.find(c.why), std::string::npos) << tail(p.err);
        EXPECT_NE(p.err.find("(disc " + disc + ")"), std::string::npos) << tail(p.err);
        EXPECT_EQ(p.err.find("waiting for peer"), std::string::npos) << "refused before the match";
        // The launcher's check reads the same description.
        EXPECT_NE(p.out.find("kelvaroth: launcher check: disc " + disc + ": (no serial), usable with a warning\n"),
                  std::string::npos)
            << p.out;
    }
}

TEST(NetplayMatch, KilledPeerEndsTheOtherWithItsReason) {
    TempDir dir;
    const int port = base_port() + 2;
    const std::string disc = kDiscs + "demo_long.cue";
    const auto t0 = Clock::now();
    Proc a = spawn(dir / "a", peer_args(0, port, port + 1, disc), {});
    Proc b = spawn(dir / "b", peer_args(1, port + 1, port, disc), {});
    // Once both play, well past tick 48 (from which a silent peer counts as gone), and long
    // before the end: an idle machine plays the whole disc in under four seconds.
    for (int i = 0; i < 500; ++i) {
        const bool armed = TempDir::read(dir / "a" / "stderr.txt").find("netplay lockstep armed") != std::string::npos &&
                           TempDir::read(dir / "b" / "stderr.txt").find("netplay lockstep armed") != std::string::npos;
        if (armed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(a.pid, SIGKILL);
    const auto killed = Clock::now();
    wait(a, t0, 10);
    wait(b, killed, 10);
    EXPECT_EQ(a.status, 200 + SIGKILL);
    EXPECT_EQ(b.status, 1) << tail(b.err);
    EXPECT_LT(b.seconds, 2.5) << "ended within about 2 s of the kill";
    EXPECT_NE(b.err.find("kelvaroth: netplay match ended: netplay_peer_disconnect"), std::string::npos) << tail(b.err);
}

TEST(NetplayMatch, DifferentDiscsAreRefusedWithBothNames) {
    TempDir dir;
    const int port = base_port() + 2;
    const auto t0 = Clock::now();
    Proc a = spawn(dir / "a", peer_args(0, port, port + 1, kDiscs + "demo.cue"), {});
    Proc b = spawn(dir / "b", peer_args(1, port + 1, port, kDiscs + "demo_pal.cue"), {});
    wait(a, t0, 30);
    wait(b, t0, 30);
    for (const Proc* p : {&a, &b}) {
        EXPECT_EQ(p->status, 1) << tail(p->err);
        EXPECT_NE(p->err.find("kelvaroth: netplay refused — this side runs disc "), std::string::npos) << tail(p->err);
        EXPECT_NE(p->err.find("disc demo.cue with BIOS OPENBIOS"), std::string::npos) << tail(p->err);
        EXPECT_NE(p->err.find("disc SLES-00001 with BIOS OPENBIOS"), std::string::npos) << tail(p->err);
        EXPECT_NE(p->err.find("kelvaroth: netplay match ended: netplay_identity_mismatch"), std::string::npos);
        EXPECT_EQ(p->out.find("kelvaroth demo: frames done"), std::string::npos) << "no tick was played";
    }
}

}  // namespace
