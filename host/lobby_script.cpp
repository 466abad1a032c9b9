// The headless walk through the netplay lobby callbacks: each line of the script is one step
// a player would take on the lobby pages; waits pump the lobby and are bounded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/switches.h"
#include "host/netplay_lobby.h"
#include "mods/runtime/mod_provider.h"
#include "netplay/lobby/psx_lobby.h"

namespace kv::host {

// Drives the lobby callback table from a text file instead of the launcher window.
// lobby_script_run splits each line into a step word and its argument, runs the matching callback,
// and stops at the first step that is unknown or fails. Steps whose outcome arrives later go
// through netplay_script_wait, which pumps the lobby between checks. A successful "launch" step
// fills g_netplay_config, which main consults right after the script returns, and any lines after
// it are not read.
extern PsxNetplayConfig g_netplay_config;

namespace {

// The limit applies to each wait, not to each step: "join" waits twice, so it can take about 40
// seconds before it fails.
constexpr int kStepWaitMs = 20000;

RecompLauncherCNetplayCallbacks& cb() { return g_lnch_netplay_callbacks; }


}  // namespace

// Pumps before each test, so a condition that depends on lobby traffic can become true here. The
// deadline is checked only between rounds, so a slow pump or test can overrun it.
bool netplay_script_wait(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepWaitMs);
    while (std::chrono::steady_clock::now() < until) {
        cb().pump(nullptr);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// "chat hello there" gives step "chat" and rest "hello there". Only one separating space is
// dropped; further leading spaces stay in the argument. False means there is nothing to run, not
// an error.
bool netplay_script_split(const std::string& line, std::string& step, std::string& rest) {
    if (line.empty() || line[0] == '#') return false;
    std::istringstream words(line);
    words >> step;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    return true;
}

// The return value says whether the step was recognised; its outcome goes to *ok. A timed-out wait
// therefore returns true with *ok false, and an unrecognised step leaves *ok untouched.
bool netplay_script_common_step(const std::string& step, const std::string& rest, bool* ok) {
    if (step == "wait_members") {
        // A missing or non-numeric count reads as 0, which any non-negative member count meets on
        // the first round.
        const int n = std::atoi(rest.c_str());
        *ok = netplay_script_wait([n] { return cb().member_count(nullptr) >= n; });
    } else if (step == "chat") {
        *ok = cb().chat_send(nullptr, rest.c_str()) == 0;
    } else if (step == "wait_chat") {
        const int n = std::atoi(rest.c_str());
        *ok = netplay_script_wait([n] { return cb().chat_count(nullptr) >= n; });
    } else {
        return false;
    }
    return true;
}

void lobby_print_launch(const RecompLauncherCNetplayLaunch& rec) {
    for (int i = 0; i < cb().chat_count(nullptr); ++i) {
        RecompLauncherCNetplayChatMessage m{};
        if (cb().chat_get(nullptr, i, &m))
            std::printf("kelvaroth: lobby chat %s%s: %s\n", m.author, m.is_self ? " (me)" : "", m.text);
    }
    std::printf("kelvaroth: lobby launch slot=%d bind=%s peer=%s session=%d relay=%d\n", rec.local_slot, rec.bind,
                rec.peer, rec.session_id, rec.force_input_relay);
}

// Without a script this returns true, so a normal start goes on; with one, true means a launch was
// reached.
bool lobby_script_run() {
    const char* path = switch_text(Switch::TestLobbyScript);
    if (!path || !path[0]) return true;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "kelvaroth: lobby script %s cannot be read\n", path);
        return false;
    }
    netplay_callbacks_install();
    std::string line;
    int number = 0;
    bool launched = false;
    while (!launched && std::getline(in, line)) {
        ++number;
        // Declared anew for each line, so a step without an argument can't inherit the previous
        // one's.
        std::string step, rest;
        if (!netplay_script_split(line, step, rest)) continue;
        std::printf("kelvaroth: lobby script: %s\n", line.c_str());
        bool ok = true;
        if (step == "url") {
            cb().set_lobby_url(nullptr, rest.c_str());
        } else if (step == "name") {
            cb().set_player_name(nullptr, rest.c_str());
        } else if (step == "connect") {
            // A zero return alone isn't enough: the step also waits until the player id is
            // non-empty.
            ok = cb().connect(nullptr) == 0 &&
                 netplay_script_wait([] { return cb().connected(nullptr) && psx_lobby_player_id()[0] != 0; });
        } else if (step == "create") {
            std::istringstream parts(rest);
            std::string name, endpoint;
            parts >> name >> endpoint;
            char ep[96];
            std::snprintf(ep, sizeof ep, "%s", endpoint.c_str());
            ok = cb().create(nullptr, name.c_str(), ep, "", nullptr, 0, 2) == 0 && netplay_script_wait([] { return cb().in_lobby(nullptr) != 0; });
            if (ok) std::printf("kelvaroth: lobby created, match endpoint %s\n", ep);
        } else if (step == "join") {
            char bind[64];
            std::snprintf(bind, sizeof bind, "%s", rest.c_str());
            RecompLauncherCNetplayLobby row{};
            // The list is requested on rounds 1, 51, 101 and so on, roughly every half second
            // given the 10 ms sleep. The first listed lobby is the one joined.
            ok = netplay_script_wait([&] {
                static int asked = 0;
                if (++asked % 50 == 1) cb().request_list(nullptr);
                return cb().list_count(nullptr) > 0 && cb().list_get(nullptr, 0, &row);
            });
            ok = ok && cb().join(nullptr, row.id, "", bind) == 0 && netplay_script_wait([] { return cb().in_lobby(nullptr) != 0; });
            if (ok) std::printf("kelvaroth: lobby joined %s (%s)\n", row.name, row.id);
        } else if (netplay_script_common_step(step, rest, &ok)) {
        } else if (step == "mod") {
            // "mod PACKAGE FEATURE on|off": the host's toggle in the lobby's mods list.
            std::istringstream parts(rest);
            std::string package, feature, state;
            parts >> package >> feature >> state;
            RecompLauncherCModProvider* mp = mod_runtime_launcher_provider();
            // The two calls signal success in opposite ways: non-zero for the toggle, zero for the
            // push. The push happens only once the toggle succeeded.
            ok = mp->feature_enable(mp->user_data, package.c_str(), feature.c_str(), state == "on") != 0 &&
                 cb().push_match_caps(nullptr) == 0;
        } else if (step == "ready") {
            ok = cb().set_ready(nullptr, 1) == 0;
        } else if (step == "wait_ready") {
            ok = netplay_script_wait([] { return cb().all_ready(nullptr) != 0; });
        } else if (step == "start") {
            ok = cb().request_start(nullptr, nullptr) == 0;
        } else if (step == "launch") {
            // A reported error also ends the wait, sparing the full timeout, so launch_pending has
            // to be tested again below.
            ok = netplay_script_wait([] { return cb().launch_pending(nullptr) != 0 || cb().last_error(nullptr); });
            RecompLauncherCNetplayLaunch rec{};
            ok = ok && cb().launch_pending(nullptr) && cb().fill_launch(nullptr, &rec) && netplay_config_from_launch(rec, &g_netplay_config);
            if (ok) {
                lobby_print_launch(rec);
                // Cleared only after the record has been turned into the configuration and
                // printed; a failed conversion leaves the launch pending.
                cb().clear_launch_pending(nullptr);
                launched = true;
            }
        } else {
            std::fprintf(stderr, "kelvaroth: lobby script %s:%d: unknown step \"%s\"\n", path, number, step.c_str());
            return false;
        }
        if (!ok) {
            const char* err = cb().last_error(nullptr);
            std::fprintf(stderr, "kelvaroth: lobby script %s:%d: step \"%s\" failed%s%s\n", path, number, line.c_str(),
                         err ? ": " : "", err ? err : "");
            return false;
        }
    }
    if (!launched) {
        std::fprintf(stderr, "kelvaroth: lobby script %s ended without a launch\n", path);
        return false;
    }
    return true;
}

}  // namespace kv::host
