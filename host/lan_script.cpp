// The headless walk through a LAN lobby: each line of the script is one step a player would
// take on the lobby pages, through the same callbacks; every wait pumps the lobby and is
// bounded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/switches.h"
#include "host/netplay_lan.h"
#include "host/netplay_lobby.h"

namespace kv::host {

// The launch step writes the match settings here; no other step of the script loop assigns it.
extern PsxNetplayConfig g_netplay_config;

namespace {


RecompLauncherCNetplayCallbacks& cb() { return g_lnch_netplay_callbacks; }


// Looks for the member flagged is_self and gives its seat. -1 means this player is not in the
// list, which a wait for a seat of 0 or more cannot match.
int my_seat() {
    for (int i = 0; i < cb().member_count(nullptr); ++i) {
        RecompLauncherCNetplayMember m{};
        if (cb().member_get(nullptr, i, &m) && m.is_self) return m.seat;
    }
    return -1;
}

void print_members() {
    for (int i = 0; i < cb().member_count(nullptr); ++i) {
        RecompLauncherCNetplayMember m{};
        if (cb().member_get(nullptr, i, &m))
            std::printf("kelvaroth: LAN seat %d %s%s%s\n", m.seat, m.name, m.is_host ? " (host)" : "", m.is_self ? " (me)" : "");
    }
}

// A system message prints "*" in place of an author.
void print_chat() {
    for (int i = 0; i < cb().chat_count(nullptr); ++i) {
        RecompLauncherCNetplayChatMessage m{};
        if (cb().chat_get(nullptr, i, &m))
            std::printf("kelvaroth: LAN chat %s%s: %s\n", m.is_system ? "*" : m.author, m.is_self ? " (me)" : "", m.text);
    }
}

// Finds the LAN row of `key` ("*": the first LAN row) in the list, asking again now and then.
bool find_row(const std::string& key, RecompLauncherCNetplayLobby* row) {
    // Counts the polls of this wait: polls 0, 40 and 80 ask for a fresh list, and those between
    // only read what has arrived so far.
    int asked = 0;
    return netplay_script_wait([&] {
        if (asked++ % 40 == 0) cb().request_list(nullptr);
        // A LAN row's id is "lan:" plus the key, so the key "abc" matches "lan:abc". Rows that do
        // not match are also written into *row, so its content counts only when the wait succeeds.
        for (int i = 0; i < cb().list_count(nullptr); ++i)
            if (cb().list_get(nullptr, i, row) && std::strncmp(row->id, "lan:", 4) == 0 && (key == "*" || key == row->id + 4))
                return true;
        return false;
    });
}

}  // namespace

// Runs the script named by the switch, one step per line, and stops at the first step that fails.
// Returns 0 without a script or after a launch, 1 for an unreadable script, an unknown step or a
// failed one, and 2 when the script ends with no match.
int lan_script_run() {
    const char* path = switch_text(Switch::TestLanScript);
    if (!path || !path[0]) return 0;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "kelvaroth: LAN script %s cannot be read\n", path);
        return 1;
    }
    netplay_callbacks_install();
    std::string line;
    int number = 0;
    bool launched = false;
    // A successful launch ends the loop, so lines after it are not run.
    while (!launched && std::getline(in, line)) {
        ++number;
        std::string step, rest;
        // Lines the splitter turns down are skipped but already counted, so the numbers in error
        // messages match the file.
        if (!netplay_script_split(line, step, rest)) continue;
        std::istringstream args(rest);
        std::printf("kelvaroth: LAN script: %s\n", line.c_str());
        // Flushed before the step runs, so a step that waits long is already named in the output.
        std::fflush(stdout);
        // Steps that only set or print something leave this true; the others replace it with their
        // outcome.
        bool ok = true;
        if (step == "name") {
            cb().set_player_name(nullptr, rest.c_str());
        } else if (step == "create") {
            std::string name, endpoint, password;
            int seats = 2;
            args >> name >> endpoint >> seats >> password;
            char ep[96];
            std::snprintf(ep, sizeof ep, "%s", endpoint.c_str());
            // A return of 0 is not enough, the lobby must also have been entered. A line that ends
            // after the endpoint keeps 2 seats and an empty password.
            ok = cb().create(nullptr, name.c_str(), ep, password.c_str(), nullptr, 1, seats) == 0 && cb().in_lobby(nullptr);
        } else if (step == "join" || step == "refused") {
            int want = 0;
            // "refused" takes the expected return code before the key: "refused 3 abc" passes only
            // when the join returns 3. "join" expects 0.
            if (step == "refused") args >> want;
            std::string key, password;
            args >> key >> password;
            RecompLauncherCNetplayLobby row{};
            ok = find_row(key, &row);
            if (ok) {
                const int rc = cb().join(nullptr, row.id, password.c_str(), nullptr);
                std::printf("kelvaroth: LAN join %s (%s, %d players, password %d) = %d\n", row.name, row.id, row.player_count,
                            row.has_password, rc);
                // With an expected code of 0 the player must also be in the lobby; a refusal is
                // judged by its code alone.
                ok = rc == want && (want != 0 || cb().in_lobby(nullptr));
            }
        } else if (netplay_script_common_step(step, rest, &ok)) {
        } else if (step == "swap") {
            ok = cb().seat_swap_request(nullptr, std::atoi(rest.c_str())) == 0;
        } else if (step == "answer") {
            char name[64] = "";
            int seat = -1;
            // The answer is sent only once a request has come in, because a failed wait stops the
            // && chain. Text other than "yes" declines.
            ok = netplay_script_wait([&] { return cb().seat_swap_incoming(nullptr, name, sizeof name, &seat) != 0; }) &&
                 cb().seat_swap_respond(nullptr, rest == "yes") == 0;
            if (ok) std::printf("kelvaroth: LAN swap asked by %s in seat %d: %s\n", name, seat, rest.c_str());
        } else if (step == "wait_swapped") {
            ok = netplay_script_wait([] { return cb().seat_swap_outgoing(nullptr) == 2; });
            // Cleared whether or not the wait succeeded, so this swap's result is not left for a
            // later wait_swapped.
            cb().seat_swap_clear(nullptr);
        } else if (step == "move") {
            ok = cb().seat_move_self(nullptr, std::atoi(rest.c_str())) == 0;
        } else if (step == "wait_seat") {
            const int seat = std::atoi(rest.c_str());
            ok = netplay_script_wait([seat] { return my_seat() == seat; });
        } else if (step == "kick") {
            ok = cb().kick_member(nullptr, std::atoi(rest.c_str())) == 0;
        } else if (step == "wait_out") {
            ok = netplay_script_wait([] { return !cb().in_lobby(nullptr); });
            if (ok) std::printf("kelvaroth: LAN lobby left\n");
        } else if (step == "leave") {
            ok = cb().leave(nullptr) == 0;
        } else if (step == "sleep") {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(rest.c_str()));
            // Pauses in 10 ms slices with a pump in each, so the lobby keeps running meanwhile.
            while (std::chrono::steady_clock::now() < until) {
                cb().pump(nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (step == "members") {
            print_members();
        } else if (step == "start") {
            ok = cb().request_start(nullptr, nullptr) == 0;
        } else if (step == "launch") {
            print_members();
            ok = netplay_script_wait([] { return cb().launch_pending(nullptr) != 0; });
            RecompLauncherCNetplayLaunch rec{};
            // Each part runs only if the one before it succeeded, so the match config is built
            // only from a record that fill_launch accepted.
            ok = ok && cb().fill_launch(nullptr, &rec) && netplay_config_from_launch(rec, &g_netplay_config);
            if (ok) {
                // The lobby's match is plain UDP between the players.
                g_netplay_config.transport = 0;
                print_chat();
                std::printf("kelvaroth: LAN launch session=%d players=%d mask=%x seats=%d,%d,%d,%d delay=%d prediction=%d "
                            "rollback=%d card=%d\n",
                            rec.session_id, rec.player_count, rec.slot_mask, rec.seat_map[0], rec.seat_map[1], rec.seat_map[2],
                            rec.seat_map[3], rec.input_delay, rec.input_prediction, rec.rollback, rec.guest_memcard_active);
                std::printf("kelvaroth: LAN launch slot=%d bind=%s peer=%s\n", rec.local_slot, rec.bind, rec.peer);
                // The pending launch is cleared only after its record has been read and turned
                // into the config.
                cb().clear_launch_pending(nullptr);
                launched = true;
            }
        } else {
            std::fprintf(stderr, "kelvaroth: LAN script %s:%d: unknown step \"%s\"\n", path, number, step.c_str());
            return 1;
        }
        std::fflush(stdout);
        if (!ok) {
            std::fprintf(stderr, "kelvaroth: LAN script %s:%d: step \"%s\" failed\n", path, number, line.c_str());
            return 1;
        }
    }
    if (!launched) {
        // A script that only exercises the lobby ends here: the program has nothing to play.
        std::printf("kelvaroth: LAN script %s done without a match\n", path);
        return 2;
    }
    return 0;
}

}  // namespace kv::host
