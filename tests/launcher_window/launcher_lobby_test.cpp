// Two real programs with their launcher windows on the X server, driven by scripts: they meet
// on the test lobby server (127.0.0.1, its UDP relay carrying the match), the host creates a
// lobby from the Netplay view, the guest joins from the list, both take seats and chat, the
// host presses PLAY and both play the demo to the offline run's state. Screens are probed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/launcher_window/program_dir.h"
#include "tests/support/netplay_match.h"
#include "tests/support/python_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace launcher_runs;
using Clock = std::chrono::steady_clock;

struct Running {
    pid_t pid = -1;
    fs::path dir;
    int status = -1;
    std::string out, err;
};

Running start(const ProgramDir& p, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env, const std::string& netns = "") {
    // Each window on an X server of its own: one pointer shared by two windows would move
    // under the other's synthetic clicks.
    std::vector<std::string> argv_s = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                       (p.dir / "kelvaroth").string(), "--memcard-dir", p.dir.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    Running r;
    r.dir = p.dir;
    r.pid = fork();
    if (r.pid == 0) {
        setpgid(0, 0);
        if (!enter_netns(netns)) _exit(122);
        exec_in_program_dir(p, argv, env);
    }
    return r;
}

// Waits for the end (killed `seconds` after t0) and reads what it printed.
void finish(Running& r, Clock::time_point t0, int seconds) {
    int st = 0;
    for (;;) {
        if (waitpid(r.pid, &st, WNOHANG) == r.pid) break;
        if (Clock::now() - t0 > std::chrono::seconds(seconds)) {
            kill(-r.pid, SIGKILL);
            waitpid(r.pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(r.dir / "stdout.txt");
    r.err = slurp(r.dir / "stderr.txt");
}

std::string tail(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

// Places in the 1100 x 880 window: the footer row, the Host Lobby dialog's Create button,
// the first lobby row's Join button, the lobby page's chat input and Send.
constexpr const char* kHostLobby = "click:100,818";
constexpr const char* kRefresh = "click:480,818";
constexpr const char* kCreateLobby = "click:524,635";
constexpr const char* kJoinRow0 = "click:701,200";
constexpr const char* kChatInput = "click:840,745";
constexpr const char* kSend = "click:1038,745";
constexpr const char* kPlay = "click:970,818";

// Whether some pixel of the rectangle passes `pred` (texts and marks are found, not placed).
template <typename Pred>
bool any_in(const Png& img, int x0, int y0, int x1, int y1, Pred pred) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (pred(img.at(x, y))) return true;
    return false;
}
bool bright(const uint8_t* p) { return p[0] > 170 && p[1] > 170 && p[2] > 170; }
bool greenish(const uint8_t* p) { return p[1] > 150 && p[1] > p[0] + 50 && p[1] > p[2]; }
bool blue_text(const uint8_t* p) { return p[2] > 170 && p[2] > p[0] + 80 && p[2] > p[1]; }
bool red(const uint8_t* p) { return p[0] > 150 && p[0] > p[2] + 80; }
bool title_bar(const uint8_t* p) { return p[2] > 100 && p[2] > p[0] + 40; }


const std::string kDisc = (kBin / "demo" / "demo.cue").string();

// The state line of the offline run fed both pad scripts.
std::string offline_state(const TempDir& tmp, const fs::path& pads1, const fs::path& pads2) {
    netplay_match::Proc o = netplay_match::spawn(tmp / "offline", {"--disc", kDisc},
                                                 {{"KV_TEST_PAD_SCRIPT_1", pads1.string()},
                                                  {"KV_TEST_PAD_SCRIPT_2", pads2.string()}});
    netplay_match::wait(o, Clock::now(), 60);
    EXPECT_EQ(o.status, 0) << tail(o.err);
    return netplay_match::state_line(o.out);
}

// Alice hosts from `a`, Bob joins from `b`, both through the lobby at `url`; the host
// advertises the loopback address and the given port.
void name_players(const ProgramDir& a, const ProgramDir& b, const std::string& url, int port) {
    for (const auto& [p, name] : {std::pair<const ProgramDir*, const char*>{&a, "Alice"}, {&b, "Bob"}}) {
        std::ofstream(p->dir / "settings.toml") << "[netplay]\nplayer_name = \"" << name << "\"\nlobby_url = \"" << url
                                                << "\"\n";
    }
    fs::create_directories(a.dir / "saves" / "netplay");
    std::ofstream(a.dir / "saves" / "netplay" / "network settings")
        << "lobby_url=" << url << "\npreferred_ip=127.0.0.1\npreferred_port=" << port << "\n";
}

TEST(LauncherLobby, TwoLaunchersMeetChatStartAndPlayToTheOfflineState) {
    TempDir tmp;
    const fs::path pads1 = tmp.write("p1.txt", netplay_match::kMatchPads1);
    const fs::path pads2 = tmp.write("p2.txt", netplay_match::kMatchPads2);
    const std::string disc = kDisc;
    const std::string want = offline_state(tmp, pads1, pads2);
    ASSERT_FALSE(want.empty());

    PythonServer server;
    if (!server.start({std::string(KV_SOURCE_DIR) + "/tests/support/lobby_server.py", "--lifetime", "240", "--relay"}))
        GTEST_SKIP() << server.why;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.ports[0]) + "/";

    ProgramDir a("lobby_host"), b("lobby_guest");
    name_players(a, b, url, netplay_match::base_port());
    const fs::path host_netplay = a.dir / "netplay.png", host_lobby = a.dir / "lobby.png",
                   guest_netplay = b.dir / "netplay.png", guest_lobby = b.dir / "lobby.png";
    // Frame counts, not times: under load a step may come late, so the steps that depend on the
    // other side are repeated (a join, a chat line, PLAY) until the other side has caught up.
    std::string host_script = std::string("view:netplay;wait:40;") + kHostLobby + ";wait:10;shot:" +
                              host_netplay.string() + ";" + kCreateLobby + ";wait:400;";
    for (int i = 0; i < 2; ++i)
        host_script += std::string(kChatInput) + ";wait:2;text:hello <b>bold</b>;wait:2;" + kSend + ";wait:100;";
    host_script += "shot:" + host_lobby.string() + ";";
    for (int i = 0; i < 8; ++i) host_script += std::string(kPlay) + ";wait:60;";
    host_script += "wait:600";
    std::string guest_script = std::string("view:netplay;wait:150;") + kRefresh + ";wait:40;shot:" +
                               guest_netplay.string() + ";";
    for (int i = 0; i < 3; ++i)
        guest_script += std::string(kJoinRow0) + ";wait:30;" + kChatInput + ";wait:2;text:hi Alice;wait:2;" + kSend +
                        ";wait:20;" + kRefresh + ";wait:30;";
    guest_script += "shot:" + guest_lobby.string() + ";wait:2000";
    const auto t0 = Clock::now();
    const std::vector<std::string> args = {"--headless", "--launcher", "--disc", disc};
    Running ha = start(a, args, {{"LNG_SCRIPT", host_script}, {"KV_TEST_PAD_SCRIPT_1", pads1.string()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // xvfb-run -a picks its display number
    Running gb = start(b, args, {{"LNG_SCRIPT", guest_script}, {"KV_TEST_PAD_SCRIPT_1", pads2.string()}});
    finish(ha, t0, 240);
    finish(gb, t0, 240);
    EXPECT_EQ(ha.status, 0) << tail(ha.out) << tail(ha.err);
    EXPECT_EQ(gb.status, 0) << tail(gb.out) << tail(gb.err);
    EXPECT_EQ(netplay_match::state_line(ha.out), want) << tail(ha.out);
    EXPECT_EQ(netplay_match::state_line(gb.out), want) << tail(gb.out);
    EXPECT_NE(ha.out.find("kelvaroth: lobby launch slot=0 "), std::string::npos) << ha.out;
    EXPECT_NE(gb.out.find("kelvaroth: lobby launch slot=1 "), std::string::npos) << gb.out;
    EXPECT_NE(ha.err.find("psx_netplay: server input relay"), std::string::npos) << tail(ha.err);
    // Both saw both lines, the markup as plain text, each marking its own.
    EXPECT_NE(ha.out.find("kelvaroth: lobby chat Alice (me): hello <b>bold</b>\n"), std::string::npos) << ha.out;
    EXPECT_NE(ha.out.find("kelvaroth: lobby chat Bob: hi Alice\n"), std::string::npos) << ha.out;
    EXPECT_NE(gb.out.find("kelvaroth: lobby chat Alice: hello <b>bold</b>\n"), std::string::npos) << gb.out;
    EXPECT_NE(gb.out.find("kelvaroth: lobby chat Bob (me): hi Alice\n"), std::string::npos) << gb.out;
    // The screens on the way.
    const Png hn = load(host_netplay), hl = load(host_lobby), gn = load(guest_netplay), gl = load(guest_lobby);
    for (const Png* p : {&hn, &hl, &gn, &gl}) {
        ASSERT_EQ(p->w, 1100);
        ASSERT_EQ(p->h, 880);
    }
    // The Host Lobby dialog (its title bar) over the host's Netplay view; the guest's list shows
    // the lobby with its Join label.
    EXPECT_TRUE(any_in(hn, 300, 208, 800, 234, title_bar));
    EXPECT_TRUE(any_in(gn, 680, 194, 722, 212, bright));
    // The lobby view: Leave Lobby in red on both; PLAY lit for the host with both seated, none
    // for the guest; each side's chat names itself in green and the other in the accent blue.
    EXPECT_TRUE(red(hl.at(60, 830)));
    EXPECT_TRUE(red(gl.at(60, 830)));
    EXPECT_TRUE(bluish(hl.at(900, 830)));
    EXPECT_FALSE(bluish(gl.at(900, 830)));
    EXPECT_TRUE(any_in(hl, 716, 180, 760, 400, blue_text)) << "Bob in the host's chat";
    EXPECT_TRUE(any_in(hl, 716, 180, 760, 400, greenish)) << "Alice (self) in the host's chat";
    EXPECT_TRUE(any_in(gl, 716, 180, 760, 400, greenish)) << "Bob (self) in the guest's chat";
}

// A LAN lobby between two launchers on one machine, in a namespace of their own (loopback
// only, so the lobby's broadcasts stay there): the host creates it from the Host Lobby dialog
// with "LAN/Direct IP Only", the guest finds it in the lobby list and joins, the host presses
// PLAY and both play the demo to the offline run's state. After the match both launchers open
// again in the lobby, the host presses PLAY once more and the second match ends in the same
// state; then both quit from the lobby.
constexpr const char* kLanOnly = "click:330,457";
constexpr const char* kCreateLanLobby = "click:524,593";
// The first row's Join button, below the server's error line (no server in the namespace),
// and where it is while that line is not shown yet.
constexpr const char* kJoinRow0AfterError = "click:715,228";

// Every line of `out` that starts with `prefix`.
std::vector<std::string> lines_with(const std::string& out, const std::string& prefix) {
    std::vector<std::string> v;
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
        if (at == 0 || out[at - 1] == '\n') v.push_back(out.substr(at, out.find('\n', at) - at));
    return v;
}

std::string session_of(const std::string& launch_line) {
    const size_t s = launch_line.find("session=");
    return s == std::string::npos ? "" : launch_line.substr(s, launch_line.find(' ', s) - s);
}

// The first launcher run of each side: Alice hosts a LAN lobby at 127.0.0.1:7790 and presses
// PLAY until Bob, who joins from the list, is seated. Each part ends with "run_end": the
// launcher's next run in the program (after the match) goes on with what follows it.
std::string lan_host_meets(const fs::path& lobby_shot) {
    std::string s = std::string("view:netplay;wait:40;") + kHostLobby + ";wait:10;" + kLanOnly + ";wait:10;" +
                    kCreateLanLobby + ";wait:400;shot:" + lobby_shot.string() + ";";
    for (int i = 0; i < 8; ++i) s += std::string(kPlay) + ";wait:60;";
    return s + "wait:600;run_end;";
}
std::string lan_guest_meets(const fs::path& list_shot) {
    std::string s = std::string("view:netplay;wait:150;") + kRefresh + ";wait:40;shot:" + list_shot.string() + ";";
    for (int i = 0; i < 4; ++i) s += std::string(kJoinRow0AfterError) + ";wait:20;" + kJoinRow0 + ";wait:40;";
    return s + "wait:2000;run_end;";
}

// Both programs in the namespace, sharing the lobby folder as two programs on one machine do.
void run_lan_pair(const LoopbackNetns& ns, const ProgramDir& a, const ProgramDir& b, const fs::path& lan_dir,
                  const std::string& host_script, const std::string& guest_script, const fs::path& pads1,
                  const fs::path& pads2, const std::vector<std::pair<std::string, std::string>>& guest_extra,
                  Running& ha, Running& gb) {
    auto env = [&](const std::string& script, const fs::path& pads) {
        std::vector<std::pair<std::string, std::string>> e = {
            {"KV_TEST_LAN_DIR", lan_dir.string()}, {"LNG_SCRIPT", script}, {"KV_TEST_PAD_SCRIPT_1", pads.string()}};
        return e;
    };
    const auto t0 = Clock::now();
    const std::vector<std::string> args = {"--headless", "--launcher", "--disc", kDisc};
    ha = start(a, args, env(host_script, pads1), ns.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // xvfb-run -a picks its display number
    auto ge = env(guest_script, pads2);
    ge.insert(ge.end(), guest_extra.begin(), guest_extra.end());
    gb = start(b, args, ge, ns.name);
    finish(ha, t0, 240);
    finish(gb, t0, 240);
}

TEST(LauncherLan, TwoLaunchersMeetInALanLobbyAndPlayTwoMatchesToTheOfflineState) {
    LoopbackNetns ns("kvlan");
    if (!ns.made) GTEST_SKIP() << ns.why;
    TempDir tmp;
    const fs::path pads1 = tmp.write("p1.txt", netplay_match::kMatchPads1);
    const fs::path pads2 = tmp.write("p2.txt", netplay_match::kMatchPads2);
    const std::string want = offline_state(tmp, pads1, pads2);
    ASSERT_FALSE(want.empty());

    ProgramDir a("lan_host"), b("lan_guest");
    name_players(a, b, "ws://127.0.0.1:1/", 7790);  // no lobby server listens there
    const fs::path lan_dir = tmp / "lan";
    fs::create_directories(lan_dir);
    const fs::path guest_list = b.dir / "list.png", host_lobby = a.dir / "lobby.png", host_back = a.dir / "back.png";
    // Meet and play; back in the lobby, play again; back once more, quit. (The guest's launcher
    // may start the second match on its first frames, as the host's PLAY can come first.)
    std::string host_script = lan_host_meets(host_lobby) + "wait:30;shot:" + host_back.string() + ";";
    for (int i = 0; i < 8; ++i) host_script += std::string(kPlay) + ";wait:60;";
    host_script += "wait:600;run_end;wait:10;quit";
    const std::string guest_script = lan_guest_meets(guest_list) + "wait:2000;run_end;wait:10;quit";
    Running ha, gb;
    run_lan_pair(ns, a, b, lan_dir, host_script, guest_script, pads1, pads2, {}, ha, gb);
    EXPECT_EQ(ha.status, 0) << tail(ha.out) << tail(ha.err);
    EXPECT_EQ(gb.status, 0) << tail(gb.out) << tail(gb.err);
    EXPECT_NE(ha.out.find("kelvaroth: LAN lobby \"Alice's Lobby\" hosted at 127.0.0.1:7790"), std::string::npos) << ha.out;
    // Two matches on each side, each to the offline state, the second started from the lobby.
    for (const Running* r : {&ha, &gb}) {
        const std::vector<std::string> states = lines_with(r->out, "kelvaroth demo: frames done");
        ASSERT_EQ(states.size(), 2u) << tail(r->out);
        EXPECT_EQ(states[0], want);
        EXPECT_EQ(states[1], want);
        EXPECT_EQ(lines_with(r->out, "kelvaroth: rematch from lobby (netplay=1)").size(), 1u) << tail(r->out);
        EXPECT_NE(r->out.find("kelvaroth: rematch session BIOS = OpenBIOS (preference unchanged)"), std::string::npos);
        EXPECT_NE(r->out.find("kelvaroth: launcher closed; exiting."), std::string::npos) << "quit from the lobby";
    }
    // Both launch the same matches: the host binds its lobby's port, the guest names it; each
    // match has its own session.
    const std::vector<std::string> hl = lines_with(ha.out, "kelvaroth: lobby launch slot=0 bind=0.0.0.0:7790 peer= session=");
    const std::vector<std::string> gl = lines_with(gb.out, "kelvaroth: lobby launch slot=1 bind=0.0.0.0:0 peer=127.0.0.1:7790 session=");
    ASSERT_EQ(hl.size(), 2u) << ha.out;
    ASSERT_EQ(gl.size(), 2u) << gb.out;
    EXPECT_EQ(session_of(hl[0]), session_of(gl[0]));
    EXPECT_EQ(session_of(hl[1]), session_of(gl[1]));
    EXPECT_NE(session_of(hl[0]), session_of(hl[1]));
    EXPECT_FALSE(fs::exists(lan_dir / "netplay_lan_lobby.txt")) << "the host removes its lobby file at exit";
    // The guest's list showed the lobby with its Join label; the host was on its lobby view, and
    // after the first match back on it.
    const Png gls = load(guest_list), hls = load(host_lobby), hb = load(host_back);
    for (const Png* p : {&gls, &hls, &hb}) ASSERT_EQ(p->w, 1100) << "a screenshot is missing";
    EXPECT_TRUE(any_in(gls, 684, 190, 748, 240, bright));
    EXPECT_TRUE(red(hls.at(60, 830)));
    EXPECT_TRUE(red(hb.at(60, 830))) << "the host's launcher after the match: Leave Lobby";
}

// The guest's program stops after 20 frames of the match (a frame limit ends its run): the host
// hears its goodbye, says why the match ended and is back in its lobby.
TEST(LauncherLanLostPeer, TheHostGoesBackToItsLobbyWithTheReason) {
    LoopbackNetns ns("kvlost");
    if (!ns.made) GTEST_SKIP() << ns.why;
    TempDir tmp;
    const fs::path pads1 = tmp.write("p1.txt", netplay_match::kMatchPads1);
    const fs::path pads2 = tmp.write("p2.txt", netplay_match::kMatchPads2);
    ProgramDir a("lan_lost_host"), b("lan_lost_guest");
    name_players(a, b, "ws://127.0.0.1:1/", 7790);
    const fs::path lan_dir = tmp / "lan";
    fs::create_directories(lan_dir);
    const fs::path host_back = a.dir / "back.png";
    const std::string host_script = lan_host_meets(a.dir / "lobby.png") + "wait:30;shot:" + host_back.string() + ";quit";
    Running ha, gb;
    run_lan_pair(ns, a, b, lan_dir, host_script, lan_guest_meets(b.dir / "list.png"), pads1, pads2,
                 {{"PSX_FRAME_LIMIT", "20"}}, ha, gb);
    EXPECT_EQ(gb.status, 0) << tail(gb.out) << tail(gb.err);
    EXPECT_NE(gb.out.find("kelvaroth: frame limit 20 reached"), std::string::npos) << tail(gb.out);
    EXPECT_EQ(ha.status, 0) << tail(ha.out) << tail(ha.err);
    EXPECT_NE(ha.out.find("kelvaroth: netplay ended (netplay_peer_disconnect) \xE2\x80\x94 returning to lobby"),
              std::string::npos)
        << tail(ha.out);
    EXPECT_NE(ha.err.find("kelvaroth: netplay match ended: netplay_peer_disconnect"), std::string::npos) << tail(ha.err);
    EXPECT_EQ(netplay_match::state_line(ha.out), "") << "the match did not run to its end";
    EXPECT_NE(ha.out.find("kelvaroth: launcher closed; exiting."), std::string::npos) << tail(ha.out);
    const Png back = load(host_back);
    ASSERT_EQ(back.w, 1100) << "no screenshot after the match";
    EXPECT_TRUE(red(back.at(60, 830))) << "the host's launcher after the match: Leave Lobby";
    EXPECT_EQ(lines_with(ha.out, "kelvaroth: lobby launch slot=0 ").size(), 1u) << "no second match without PLAY";
}

}  // namespace
