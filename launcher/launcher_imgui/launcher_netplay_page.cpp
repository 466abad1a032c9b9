// The Netplay view: the lobby browser, its footer, the lobby view's footer with the host's PLAY,
// the netplay dialogs, and the actions they share with the lobby page.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/launcher_imgui/launcher_netplay_ui.h"
#include "launcher/launcher_imgui/launcher_widgets.h"
#include "launcher/launcher_util.h"

// Draws the netplay screens anew each frame and turns clicks into calls on the netplay callback
// table that np_table returns. Footers and pages set open flags and edit buffers in g_npui, and
// the dialogs drawn by draw_netplay_dialogs act on those flags, so closing a dialog means clearing
// its flag. Actions leave their outcome as text in g_npui.status, or host_status for the host
// dialog, which the drawing code shows. A match start runs from np_match_start through
// request_start to a pending launch, which np_try_launch stores in the settings before it sets the
// exit code. Callbacks are optional, so each is tested for null before its use or by the caller
// that draws the part needing it.
NetplayUiState g_npui;
// Set to false on reset, when np_follow_lobby switches to or from the lobby view, and when the
// footer opens the lobby settings.
bool g_lobby_settings_synced = false;
// Relative to the working directory. The two parent folders are created by
// np_save_network_settings, so on a first run the read finds no file and keeps the current values.
const char* const kNpNetworkSettingsPath = "saves/netplay/network settings";

namespace {

// Several callers pass the result to snprintf or ImGui as the format string, so a translated text
// must keep the same % conversions in the same order as the English one.
const char* T(const char* s) { return launcher_i18n_text(s); }

// A LAN row names the hosting machine's endpoint; an online row names none.
void note_joined_row(const RecompLauncherCNetplayLobby& row) {
    // The prefix is four characters long, so row.id + 4 starts right after it: "lan:host:7778" is
    // stored as "host:7778". Any other id clears the endpoint, which keeps one from an earlier
    // lobby from lingering.
    g_npui.local_lobby = std::strncmp(row.id, "lan:", 4) == 0;
    np_put(g_npui.hosted_endpoint, g_npui.local_lobby ? row.id + 4 : "");
}


// A callback that is absent counts as the answer no, which lets callers query optional entries
// without a null test of their own.
bool ask(int (*fn)(void*), void* u) { return fn && fn(u) != 0; }

// draw_netplay_page recognises this notice by its first ten characters, so a rewording has to be
// matched by the comparisons there.
const char kConnecting[] = "Connecting to lobby server…";

// The disc check's own message wins when there is one. The fallback is an English text that gets
// translated here, so callers pass it untranslated.
void disc_refusal(const LauncherModel* m, const char* fallback, char* out, size_t size) {
    std::snprintf(out, size, "%s", m->disc_info.netplay_message[0] ? m->disc_info.netplay_message : T(fallback));
}

}  // namespace

// Returns the UI state to its defaults while carrying over the few values that came from the
// settings file.
void netplay_ui_reset(void) {
    const bool read = g_npui.settings_file_read;
    char url[256], preferred[64];
    // Both texts are copied aside first because the assignment below wipes the whole struct,
    // including the fields they come from.
    np_put(url, g_npui.url_edit);
    np_put(preferred, g_npui.preferred_ip);
    g_npui = NetplayUiState{};
    // The settings file is read once per run of the program: its values survive a new window.
    g_npui.settings_file_read = read;
    // Without an earlier read there is nothing to restore, and the fields stay at their defaults
    // until draw_netplay_page loads the file.
    if (read) {
        np_put(g_npui.url_edit, url);
        np_put(g_npui.preferred_ip, preferred);
    }
    // Lives outside NetplayUiState, so the assignment above does not reach it.
    g_lobby_settings_synced = false;
}

// ---- actions ----------------------------------------------------------------------------------

const char* np_error_text(const char* key, char* buf, size_t size) {
    // Maps error keys to English texts that are translated at lookup time, not when the table is
    // built. The search is linear and the first match wins, so a new key needs just one more row.
    static const struct {
        const char* key;
        const char* text;
    } kTexts[] = {
        {"need_players", "Need two players before starting."},
        {"missing_endpoints", "Peer connection info missing — have guests rejoin, then retry Play."},
        {"relay_unavailable",
         "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
        {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
        {"not_host", "Only the host can start the match."},
        {"not_all_ready", "Lobby server is outdated (ready gate). Retry Play, or redeploy tarnweld-server main."},
        {"connect_timeout_ice", "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
        {"connect_timeout_lan",
         "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
        {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
        {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
        {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
        {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
        {"version_mismatch", "Game version does not match the lobby."},
        {"game_mismatch", "This lobby is for a different game."},
        {"peer_needs_mods",
         "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
        {"need_mods", "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
        {"mod_offer_too_large", "Too many mods installed to announce to the lobby. Remove some and try again."},
    };
    for (const auto& t : kTexts)
        if (std::strcmp(key, t.key) == 0) {
            // The text is copied into the caller's buffer and cut to its size. The returned
            // pointer is that same buffer, so it lives as long as the caller keeps it.
            std::snprintf(buf, size, "%s", T(t.text));
            return buf;
        }
    // An unknown key is shown as it is, limited to 159 characters, so that an overlong one cannot
    // crowd out the sentence around it.
    char cut[160];
    std::snprintf(cut, sizeof cut, "%s", key);
    std::snprintf(buf, size, T("Lobby error: %s"), cut);
    return buf;
}

// Moves a waiting error into the status line. Without a waiting error the status stays untouched,
// so a message set by another action is not erased by this poll.
void np_ingest_last_error(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb || !cb->last_error) return;
    const char* key = cb->last_error(cb->user);
    if (!key || !key[0]) return;
    np_error_text(key, g_npui.status, sizeof g_npui.status);
    // Cleared after the text has been copied, since key points to storage owned by the callback
    // side. Clearing also keeps the same error from overwriting newer messages on the next frame.
    if (cb->clear_last_error) cb->clear_last_error(cb->user);
}

// Turns a pending launch into the program's exit. The order matters: fetch the record, apply the
// lobby's mods, store the record, clear the pending state, and set the exit code last.
void np_try_launch(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb || !cb->fill_launch) return;
    RecompLauncherCNetplayLaunch rec{};
    // Both the return value and the record's own valid field must agree; otherwise nothing is
    // changed and a later call can try again.
    if (!cb->fill_launch(cb->user, &rec) || !rec.valid) return;
    RecompLauncherCModProvider* mp = m->mod_provider;
    // Mods are committed before the record is stored, so a failure leaves the launcher open with
    // no launch in the settings and the exit code untouched. A missing provider or commit callback
    // means there is nothing to apply.
    if (mp && mp->commit_netplay && !mp->commit_netplay(mp->user_data, launcher_model_rom_path(m))) {
        const char* e = mp->error ? mp->error(mp->user_data) : nullptr;
        // The provider's own error text is preferred, with a general one for a null or empty
        // answer. It is kept in mod_status and also worked into the status line below.
        np_put(g_npui.mod_status, e && *e ? e : T("The mod operation failed."));
        std::snprintf(g_npui.status, sizeof g_npui.status, T("Cannot start: %s"),
                      g_npui.mod_status[0] ? g_npui.mod_status : T("this lobby's mods could not be applied on this machine."));
        return;
    }
    // The record has to be in the settings before the pending state is cleared, because after that
    // the callbacks may no longer supply it.
    m->settings.netplay_launch = rec;
    if (cb->clear_launch_pending) cb->clear_launch_pending(cb->user);
    m->exit_code = 1;
}

// Keeps the seat count between 2 and 8: a game for 1 or 2 players gives 2, one for 4 gives 4, and
// one for 12 gives 8.
int np_seat_limit(int game_players) { return game_players < 3 ? 2 : std::min(game_players, 8); }

// Prefers the lobby's own size and falls back to the game's. A row with 4 slots gives 4; a row
// with 0 or 1 slots gives the game's count held to 2 through 8, or 2 if that count is below 1.
static int seat_hint_for(int max_players, int game_players) {
    if (max_players > 1) return max_players;
    return game_players < 1 ? 2 : std::clamp(game_players, 2, 8);
}

// Joins the highlighted row, or hands over to the password dialog, where np_join_lobby_dialog
// finishes the work. g_npui.local_lobby and the seat hint change only after the join callback has
// returned 0.
void np_join_selected(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) return;
    if (m->np_selected_lobby < 0) {
        np_put(g_npui.status, T("Select a lobby from the server list."));
        return;
    }
    RecompLauncherCNetplayLobby row{};
    // The selection is an index into a list that can change between frames, so the row is fetched
    // again at the moment of joining. A refused fetch is reported as a lobby that has gone.
    if (!cb->list_get || !cb->list_get(cb->user, m->np_selected_lobby, &row)) {
        np_put(g_npui.status, T("Selected lobby is no longer available."));
        return;
    }
    if (row.has_password) {
        // Emptied so that a password typed for another lobby is not offered for this one.
        g_npui.join_password[0] = '\0';
        g_npui.join_open = true;
        return;
    }
    if (!cb->join) return;
    char bind[64];
    // Done after the password branch, so no local port is looked for while the player still has to
    // type.
    if (launcher_udp_prepare_guest_bind(bind, sizeof bind) != 0) {
        np_put(g_npui.status, T("No free UDP port near 7778. Try again."));
        return;
    }
    const int r = cb->join(cb->user, row.id, "", bind);
    // The code -3 gets its own text because it means no lobby answered at the address. Every other
    // nonzero result shares the general message.
    if (r == -3) {
        np_put(g_npui.status, T("No LAN/Direct IP lobby at that address. If the host is online, join from the server list."));
        return;
    }
    if (r != 0) {
        np_put(g_npui.status, T("Could not join lobby."));
        return;
    }
    note_joined_row(row);
    g_npui.seat_hint = seat_hint_for(row.max_slots, m->player_count);
}

// Rebuilds the list of local addresses and picks the one to advertise. The remembered choice is
// kept while it is still present; otherwise the first address takes its place, both in the model
// and in preferred_ip.
void np_refresh_host_ip(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) return;
    // Reset before the loop because the listed helper compares against the first address_count
    // entries, which must belong to this pass.
    g_npui.address_count = 0;
    auto listed = [](const char* a) {
        for (int i = 0; i < g_npui.address_count; ++i)
            if (std::strcmp(g_npui.addresses[i].address, a) == 0) return true;
        return false;
    };
    // Asks for at most eight rows, and each adds one entry at most, so the list cannot grow past
    // eight. The first refused index ends the scan.
    if (cb->local_address_get)
        for (int i = 0; i < 8; ++i) {
            RecompLauncherCNetplayLocalAddress row{};
            if (!cb->local_address_get(cb->user, i, &row)) break;
            // The strings were filled in by a callback, so both are terminated by force before
            // strcmp and the empty test read them.
            row.address[sizeof row.address - 1] = '\0';
            row.adapter[sizeof row.adapter - 1] = '\0';
            // Empty addresses and repeats are dropped, so the same address reported by two
            // adapters shows up once, under the first adapter's name.
            if (!row.address[0] || listed(row.address)) continue;
            g_npui.addresses[g_npui.address_count++] = row;
        }
    // The single-address callback is a fallback, used when the scan above produced no entry.
    if (g_npui.address_count == 0 && cb->local_ip) {
        char ip[64] = "";
        if (cb->local_ip(cb->user, ip, sizeof ip) && ip[0]) {
            RecompLauncherCNetplayLocalAddress row{};
            np_put(row.address, ip);
            np_put(row.adapter, "Local network");
            g_npui.addresses[g_npui.address_count++] = row;
        }
    }
    if (g_npui.address_count == 0) {
        // This exact untranslated word is what np_host_ip_ok rejects, which keeps Create Lobby
        // disabled. The return leaves preferred_ip alone, so a saved choice survives a moment
        // without network.
        np_put(m->np_public_ip, "Unavailable");
        return;
    }
    // The remembered address is the search key, or the model's current one if none is remembered.
    // With a list of A, B and a key of B, chosen becomes 1; with a key of C, it stays 0 and A is
    // taken.
    const char* key = g_npui.preferred_ip[0] ? g_npui.preferred_ip : m->np_public_ip;
    int chosen = 0;
    for (int i = 0; i < g_npui.address_count; ++i)
        if (std::strcmp(g_npui.addresses[i].address, key) == 0) {
            chosen = i;
            break;
        }
    char addr[64];
    np_put(addr, g_npui.addresses[chosen].address);
    np_put(m->np_public_ip, addr);
    np_put(g_npui.preferred_ip, addr);
}

// Rewrites the whole file from the current state, one key=value pair per line, in the form
// np_read_network_settings splits. The model may be null; the port is then written empty, and so
// is the address if none is remembered.
void np_save_network_settings(LauncherModel* m) {
    std::error_code ec;
    // create_directory makes one level at a time, so the outer folder comes first. With the error
    // code argument a failure does not throw; it shows up as a failed fopen, and the save is then
    // skipped without a message.
    std::filesystem::create_directory("saves", ec);
    std::filesystem::create_directory("saves/netplay", ec);
    std::FILE* f = std::fopen(kNpNetworkSettingsPath, "w");
    if (!f) return;
    std::fprintf(f, "lobby_url=%s\n", g_npui.url_edit);
    std::fprintf(f, "preferred_ip=%s\n", g_npui.preferred_ip[0] ? g_npui.preferred_ip : (m ? m->np_public_ip : ""));
    std::fprintf(f, "preferred_port=%s\n", m ? m->np_lan_port : "");
    std::fclose(f);
}

// Loads the saved values, passes the lobby URL on, and then settles the address to advertise. It
// has to run before the first connect so that the saved URL is already in force.
void np_read_network_settings(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    std::FILE* f = std::fopen(kNpNetworkSettingsPath, "r");
    if (f) {
        char line[320];
        while (std::fgets(line, sizeof line, f)) {
            // Cuts the line at the first carriage return or newline, so files with either line
            // ending give clean values.
            line[std::strcspn(line, "\r\n")] = '\0';
            // Splits at the first equals sign, so a value may contain more of them:
            // "lobby_url=host?a=b" yields the value "host?a=b". Lines without one are skipped.
            char* eq = std::strchr(line, '=');
            if (!eq) continue;
            *eq = '\0';
            const char* value = eq + 1;
            // An empty value is ignored, which leaves what is already in memory in place instead
            // of blanking it.
            if (!value[0]) continue;
            if (std::strcmp(line, "lobby_url") == 0) {
                np_put(g_npui.url_edit, value);
            } else if (std::strcmp(line, "preferred_ip") == 0) {
                // Stored in both places: preferred_ip is the key np_refresh_host_ip searches for,
                // and the model field is what the host dialog shows.
                np_put(m->np_public_ip, value);
                np_put(g_npui.preferred_ip, value);
            } else if (std::strcmp(line, "preferred_port") == 0) {
                np_put(m->np_lan_port, value);
            }
        }
        std::fclose(f);
        if (g_npui.url_edit[0] && cb && cb->set_lobby_url) cb->set_lobby_url(cb->user, g_npui.url_edit);
    }
    // Runs even if the file could not be opened, since the address list is needed either way. It
    // comes after the loop so that the loaded preference can steer the choice.
    np_refresh_host_ip(m);
}

// Shared by the page's first visit, Refresh, Host Lobby and the saving of a new URL. It can be
// repeated at will: connect is called only when there is neither a connection nor an attempt under
// way, while the list is requested each time.
void np_connect_sequence(LauncherModel* m, bool name_even_when_empty) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) return;
    void* u = cb->user;
    // An empty name is normally held back. The flag lets np_host_action send it anyway.
    if ((m->settings.player_name[0] || name_even_when_empty) && cb->set_player_name)
        cb->set_player_name(u, m->settings.player_name);
    // Both states are sampled before connect is called, so the notice at the end also appears for
    // an attempt that was started just now.
    const bool connected = ask(cb->connected, u), connecting = ask(cb->connecting, u);
    if (!connected && !connecting && cb->connect) cb->connect(u);
    if (cb->request_list) cb->request_list(u);
    // Tells draw_netplay_page that this sequence has run; without it the page would repeat the
    // sequence on every frame. Leaving a lobby sets it back to 0.
    m->np_page_flag = 1;
    if (!connected) np_put(g_npui.status, T(kConnecting));
}

// Maps the worst latency in milliseconds to an input delay. Rollback uses fixed steps from 3 to
// 10, with each limit belonging to the next step: 49 gives 3, 50 gives 4, and 260 gives 10.
int np_auto_delay(int u, bool rollback) {
    if (rollback) {
        if (u < 50) return 3;
        if (u < 80) return 4;
        if (u < 120) return 6;
        if (u < 160) return 7;
        if (u < 200) return 8;
        if (u < 260) return 9;
        return 10;
    }
    if (u <= 0) return 4;
    // Adding 32 before dividing by 33 rounds up: 1 gives 1 + 3 = 4, and 100 gives 132 / 33 = 4,
    // plus 3 = 7. The cap of 17 is reached at 529, so the result never exceeds 20.
    return std::min((u + 32) / 33, 17) + 3;
}

// Prediction grows with the delay: 3 gives 7 and 10 gives 14. From 12 upward it stays at 16, and a
// delay below 3 gives 6.
int np_auto_prediction(int delay) { return std::min(delay < 3 ? 6 : delay + 4, 16); }

// The host's PLAY. The match settings are sent first, then the ready state, and the start request
// last, so that the request is made with the final values already handed over.
void np_match_start(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) return;
    void* u = cb->user;
    const bool rollback = m->np_rollback != 0;
    if (cb->rollback_set) cb->rollback_set(u, rollback ? 1 : 0);
    // Starting from 0 means a negative latency is ignored, and a lobby whose other members report
    // nothing gets the smallest automatic delay: 3 with rollback, 4 without.
    int worst = 0;
    if (cb->member_count && cb->member_get) {
        const int n = cb->member_count(u);
        for (int i = 0; i < n; ++i) {
            RecompLauncherCNetplayMember mem{};
            // The own entry is skipped and the slowest other member decides, because one delay
            // value is set for the match.
            if (cb->member_get(u, i, &mem) && !mem.is_self) worst = std::max(worst, mem.latency_ms);
        }
    }
    // A delay chosen by hand is left alone. The automatic one is also written to the model, where
    // the prediction below picks it up.
    if (!g_npui.manual_delay && cb->input_delay_set) {
        m->np_input_delay = np_auto_delay(worst, rollback);
        cb->input_delay_set(u, m->np_input_delay);
    }
    // Must follow the delay step, since prediction is computed from np_input_delay, whether that
    // was automatic or set by hand. At a worst latency of 100 with rollback, delay becomes 6 and
    // prediction 10.
    if (rollback && !g_npui.manual_prediction && cb->input_prediction_set) {
        m->np_second_number = np_auto_prediction(m->np_input_delay);
        cb->input_prediction_set(u, m->np_second_number);
    }
    // If the check is not offered, mods count as missing, and the host is then not marked ready
    // from here. The start request below is still made.
    const bool missing = cb->lobby_mods_missing ? cb->lobby_mods_missing(u) > 0 : true;
    if (!missing && cb->set_ready) cb->set_ready(u, 1);
    // An absent callback and any nonzero result are treated alike, as a refused start.
    if (!cb->request_start || cb->request_start(u, &m->settings) != 0) {
        np_put(g_npui.status, T("Could not start lobby (need at least two players, or server rejected start)."));
        return;
    }
    g_npui.status[0] = '\0';
    // The start may already have produced a launch by the time request_start returns, in which
    // case it is taken up at once. Otherwise the player sees a waiting notice.
    if (ask(cb->launch_pending, u))
        np_try_launch(m);
    else
        np_put(g_npui.status, T("Starting match…"));
}

// Accepts 1 to 65535 written in digits alone, so signs and spaces fail. The limit of five
// characters comes before strtol, which keeps the number far from overflow: "65535" passes, while
// "0", "65536" and "" do not.
bool np_port_text_ok(const char* text) {
    if (!text || !text[0] || std::strlen(text) > 5) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    const long v = std::strtol(text, nullptr, 10);
    return v >= 1 && v <= 65535;
}

// Rejects the two placeholder words the address field may hold. They are compared in English, so
// whoever writes them into np_public_ip must not translate them. The form of the address itself is
// not checked.
bool np_host_ip_ok(const char* text) {
    return text && text[0] && std::strcmp(text, "Unavailable") != 0 && std::strcmp(text, "Detecting...") != 0;
}

// A LAN host is told to choose another port, an online host to try again, because np_create_lobby
// insists on the exact port for LAN but looks for a substitute online. The port shown is the one
// the player entered.
static void port_message(const LauncherModel* m, bool lan, char* out, size_t size) {
    if (lan)
        std::snprintf(out, size, T("Port %s is already in use. Choose a different port for this LAN lobby."),
                      m->np_lan_port);
    else
        std::snprintf(out, size, T("No free UDP port near %s. Try again."), m->np_lan_port);
}

// Returns 0 on success, -1 without a create callback, -4 for a port problem, and otherwise the
// callback's own code. On failure the dialog stays open with the reason in host_status; settings
// are saved and the dialog closed only after success.
int np_create_lobby(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb || !cb->create) return -1;
    void* u = cb->user;
    // An online lobby needs the server, so the connection is started before the lobby is created.
    // A LAN lobby skips this and works without a server.
    if (!g_npui.lan_only) np_connect_sequence(m, false);
    char endpoint[96];
    std::snprintf(endpoint, sizeof endpoint, "%s:%s", m->np_public_ip, m->np_lan_port);
    const int p = launcher_endpoint_port(endpoint);
    if (g_npui.lan_only) {
        // Guests of a LAN lobby enter the port by hand, so a busy port is refused and not silently
        // swapped for another.
        if (!launcher_udp_port_available(unsigned(p))) {
            port_message(m, true, g_npui.host_status, sizeof g_npui.host_status);
            return -4;
        }
    } else {
        const int q = launcher_udp_find_free_port(p, 32);
        // If the free port differs from the requested one, it is written into the endpoint, so the
        // lobby is created with the port that was found. Failure of either step counts as a port
        // problem.
        if (q < 0 || (q != p && launcher_endpoint_set_port(endpoint, sizeof endpoint, q) != 0)) {
            port_message(m, false, g_npui.host_status, sizeof g_npui.host_status);
            return -4;
        }
    }
    const char* name = m->np_default_lobby_name[0] ? m->np_default_lobby_name : "Netplay Lobby";
    // The clamp holds whatever the dialog or an earlier game left behind: 6 seats in a 4-player
    // game become 4. The result is written back so that the dialog and the created lobby agree.
    const int seats = std::clamp(m->lobby_max_players, 2, np_seat_limit(m->player_count));
    m->lobby_max_players = seats;
    // Rollback, prediction and delay are handed over before create, so the lobby starts out with
    // the host's current choices.
    if (cb->rollback_set) cb->rollback_set(u, m->np_rollback ? 1 : 0);
    if (cb->input_prediction_set) cb->input_prediction_set(u, m->np_second_number);
    if (cb->input_delay_set) cb->input_delay_set(u, m->np_input_delay);
    const int r = cb->create(u, name, endpoint, g_npui.host_password, &m->settings, g_npui.lan_only ? 1 : 0, seats);
    // The callback can report a port problem as well, even after the check above succeeded, and
    // gets the same message.
    if (r == -4) {
        port_message(m, g_npui.lan_only, g_npui.host_status, sizeof g_npui.host_status);
        return r;
    }
    if (r != 0) {
        np_put(g_npui.host_status, T("Could not create lobby."));
        return r;
    }
    // Takes the port back from the endpoint, which may have changed: with 7778 requested and 7780
    // found, 7780 goes into the model. It must happen before the save below so that the file gets
    // the port in use.
    const char* colon = std::strrchr(endpoint, ':');
    if (colon) np_put(m->np_lan_port, colon + 1);
    np_put(g_npui.hosted_endpoint, endpoint);
    np_put(g_npui.preferred_ip, m->np_public_ip);
    np_save_network_settings(m);
    g_npui.seat_hint = seats;
    g_npui.host_status[0] = '\0';
    // An online lobby created without an established connection is also marked local. np_in_lobby
    // relies on this mark when there is no in_lobby callback.
    g_npui.local_lobby = g_npui.lan_only ? true : !ask(cb->connected, u);
    g_npui.host_open = false;
    return 0;
}

// Fills bind with the local address a guest joins from. On failure it sets the status itself, so
// callers simply return.
static bool prepare_bind(char* bind, size_t size) {
    if (launcher_udp_prepare_guest_bind(bind, size) == 0) return true;
    np_put(g_npui.status, T("No free UDP port near 7778. Try again."));
    return false;
}

// The password path of joining. Any failure leaves join_open set, so the dialog stays up with the
// message and the player can correct the password; success clears both.
int np_join_lobby_dialog(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) return -1;
    RecompLauncherCNetplayLobby row{};
    // The row is looked up again by index, because the list may have changed while the password
    // was being typed. In that case the function returns -1 without a new message.
    if (!cb->list_get || !cb->list_get(cb->user, m->np_selected_lobby, &row) || !cb->join) return -1;
    char bind[64];
    if (!prepare_bind(bind, sizeof bind)) return -1;
    const int r = cb->join(cb->user, row.id, g_npui.join_password, bind);
    if (r != 0) {
        // The conditional picks an English text first and T translates the one chosen, so each of
        // the texts needs its own translation entry.
        np_put(g_npui.status, T(r == -3 ? "No LAN/Direct IP lobby at that address."
                           : r == -2 ? "Incorrect password."
                                     : "Could not join lobby."));
        return r;
    }
    note_joined_row(row);
    g_npui.seat_hint = row.max_slots > 1 ? row.max_slots : np_seat_limit(m->player_count);
    g_npui.join_open = false;
    g_npui.status[0] = '\0';
    return 0;
}

// Joins by typed address. No list row is involved, so the state that note_joined_row would derive
// from a row is set by hand after success.
int np_join_direct(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb || !cb->join) return -1;
    char id[96];
    // Builds the same id form that LAN rows carry, so the join callback needs no separate path for
    // typed addresses.
    std::snprintf(id, sizeof id, "lan:%s:%s", m->np_direct_host, m->np_direct_port);
    char bind[64];
    if (!prepare_bind(bind, sizeof bind)) return -1;
    const int r = cb->join(cb->user, id, g_npui.join_password, bind);
    if (r != 0) {
        np_put(g_npui.status,
            T(r == -3 ? "No response from that IP:port. Check the host is in the LAN waiting room, UDP is forwarded, "
                        "and the firewall allows the game port."
              : r == -2 ? "Incorrect password."
                        : "Could not join (lobby full, already started, or game/version mismatch)."));
        return r;
    }
    g_npui.local_lobby = true;
    // Skips the four characters of "lan:" and leaves host and port.
    np_put(g_npui.hosted_endpoint, id + 4);
    // The lobby's real size is not known without a row, so the game's own seat limit stands in.
    g_npui.seat_hint = np_seat_limit(m->player_count);
    g_npui.status[0] = '\0';
    g_npui.direct_open = false;
    return 0;
}

// Prepares and opens the host dialog; the lobby itself is created later by np_create_lobby. A
// refused disc stops everything before any connection is started.
void np_host_action(LauncherModel* m) {
    if (!launcher_model_netplay_disc_ok(m)) {
        disc_refusal(m, "Mount the supported .cue dump before hosting.", g_npui.status, sizeof g_npui.status);
        return;
    }
    if (!m->settings.player_name[0]) {
        // Despite its name, np_lobby_name is the edit buffer for the player name, and the lobby's
        // name lives in np_default_lobby_name. Mixing them up would save a lobby title as the
        // player's name.
        np_put(m->np_lobby_name, "");
        g_npui.name_open = true;
    }
    np_connect_sequence(m, true);
    g_npui.lan_only = false;
    np_refresh_host_ip(m);
    // A lobby name that is already there is kept. Without a player name this yields "'s Lobby",
    // which np_save_player_name recognises as a default and replaces once a name is saved.
    if (!m->np_default_lobby_name[0])
        std::snprintf(m->np_default_lobby_name, sizeof m->np_default_lobby_name, "%s's Lobby", m->settings.player_name);
    // Each new hosting attempt starts without a password, so an old one cannot lock a lobby
    // unnoticed.
    g_npui.host_password[0] = '\0';
    g_npui.host_open = true;
}

// Commits the edited name, passes it on, and closes the dialog. An empty edit buffer is refused,
// which leaves the dialog open.
void np_save_player_name(LauncherModel* m) {
    if (!m->np_lobby_name[0]) return;
    char old_default[96];
    // Computed before the name is overwritten, as the old name is needed to tell a generated lobby
    // name from a typed one. Going from P1 to P2, "P1's Lobby" becomes "P2's Lobby", while "Friday
    // games" stays.
    std::snprintf(old_default, sizeof old_default, "%s's Lobby", m->settings.player_name);
    if (!m->np_default_lobby_name[0] || std::strcmp(m->np_default_lobby_name, old_default) == 0)
        std::snprintf(m->np_default_lobby_name, sizeof m->np_default_lobby_name, "%s's Lobby", m->np_lobby_name);
    np_put(m->settings.player_name, m->np_lobby_name);
    if (RecompLauncherCNetplayCallbacks* cb = np_table(m))
        if (cb->set_player_name) cb->set_player_name(cb->user, m->settings.player_name);
    g_npui.name_open = false;
}

// The callback's answer has priority. The local_lobby mark, kept by the create, join and leave
// paths, decides only when there is no such callback.
bool np_in_lobby(const LauncherModel* m) {
    const RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) return false;
    return cb->in_lobby ? cb->in_lobby(cb->user) != 0 : g_npui.local_lobby;
}

// Keeps the view in step with lobby membership. It acts only when the two disagree, so repeated
// calls change nothing once the view has been switched.
void np_follow_lobby(LauncherModel* m) {
    if (!np_table(m)) return;
    const bool in = np_in_lobby(m);
    if (in && m->view != kViewLobby) {
        launcher_model_set_view(m, kViewLobby);
        g_lobby_settings_synced = false;
    } else if (!in && m->view == kViewLobby) {
        // Reached when membership ends while the lobby view is still showing. The lobby's dialogs
        // are closed with it, as they would otherwise reappear in the next lobby.
        g_npui.local_lobby = false;
        g_npui.lobby_settings_open = g_npui.lobby_mods_open = false;
        g_lobby_settings_synced = false;
        // Makes the page run its connect sequence again, which also requests a fresh list and
        // drops the old selection.
        m->np_page_flag = 0;
        launcher_model_set_view(m, kViewNetplay);
    }
}

// ---- the Netplay page -----------------------------------------------------------------------------

namespace {

// Appends a tag for link mode and password to the name: "Room" with a password becomes "Room
// [locked]".
void lobby_row_label(const RecompLauncherCNetplayLobby& row, char* out, size_t size) {
    const char* tag = row.link_mode == 1 && row.has_password ? "  [PSX-Link] [locked]"
                      : row.link_mode == 1                   ? "  [PSX-Link]"
                      : row.has_password                     ? "  [locked]"
                                                             : "";
    std::string full = std::string(row.name[0] ? row.name : T("Unnamed lobby")) + tag;
    // Limits the text to 95 bytes or size - 1, whichever is less, leaving room for the terminator
    // copied below. size must be at least 1, since the subtraction is unsigned. The tag sits at
    // the end, so a very long name pushes it out.
    full.resize(std::min<size_t>(full.size(), std::min<size_t>(size, 96) - 1));
    std::memcpy(out, full.c_str(), full.size() + 1);
}

void draw_lobby_column(LauncherModel* m, const LauncherTheme* th, float w, float h) {
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    // The transparent background is needed only while BeginChild draws the window, so it is popped
    // right after and does not spread to anything nested inside.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild("netplay_lobbies", ImVec2(w, h), false);
    ImGui::PopStyleColor();
    ImGui::TextColored(v4(th->eyebrow), "%s", T("LOBBIES"));
    if (g_npui.status[0]) ImGui::TextColored(v4(th->warn), "%s", g_npui.status);
    ImGui::Spacing();
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(14, 3));
    if (ImGui::BeginTable("netplay_lobby_table", 5,
                          ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn(T("Lobby"), ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn(T("Players"), ImGuiTableColumnFlags_WidthFixed, 64);
        ImGui::TableSetupColumn(T("Spectators"), ImGuiTableColumnFlags_WidthFixed, 82);
        ImGui::TableSetupColumn(T("Latency"), ImGuiTableColumnFlags_WidthFixed, 64);
        ImGui::TableSetupColumn(T("Join"), ImGuiTableColumnFlags_WidthFixed, 80);
        ImGui::TableHeadersRow();
        const int count = cb->list_count ? cb->list_count(cb->user) : 0;
        // Centres a line of text in a 32-pixel row: a text height of 16 leaves 8 above it.
        const float text_pad = (32 - ImGui::GetTextLineHeight()) / 2;
        if (count <= 0) {
            ImGui::TableNextRow(0, 32);
            ImGui::TableNextColumn();
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_pad);
            ImGui::TextUnformatted(T("No lobbies yet - host one."));
        }
        // Asked once per frame, outside the loop, since the answer is the same for every row.
        const bool disc_ok = launcher_model_netplay_disc_ok(m);
        for (int j = 0; j < count; ++j) {
            RecompLauncherCNetplayLobby row{};
            // A row that cannot be fetched is skipped but keeps its index, so np_selected_lobby
            // still matches the index list_get expects.
            if (!cb->list_get || !cb->list_get(cb->user, j, &row)) continue;
            // The widgets in each row use the same labels, so the index is pushed to give them
            // distinct ImGui ids.
            ImGui::PushID(j);
            ImGui::TableNextRow(0, 32);
            ImGui::TableNextColumn();
            // Remembered because the selectable moves the cursor; the cells of this row are placed
            // relative to it.
            const float row_y = ImGui::GetCursorPosY();
            // The selectable covers the full width of the row, and AllowItemOverlap lets the Join
            // button drawn later on top of it still receive its clicks.
            if (ImGui::Selectable("##lobby_row", m->np_selected_lobby == j,
                                  ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap |
                                      ImGuiSelectableFlags_AllowDoubleClick,
                                  ImVec2(0, 32))) {
                m->np_selected_lobby = j;
                // Clears a message that belonged to the previous choice before a join can set a
                // new one.
                g_npui.status[0] = '\0';
                if (ImGui::IsMouseDoubleClicked(0)) np_join_selected(m);
            }
            ImGui::SameLine(0, 0);
            ImGui::SetCursorPosY(row_y + text_pad);
            np_draw_country_flag(th, row.country);
            char label[96], shown[384];
            lobby_row_label(row, label, sizeof label);
            emoji_display(label, shown, sizeof shown);
            ImGui::TextUnformatted(shown);
            ImGui::TableNextColumn();
            ImGui::SetCursorPosY(row_y + text_pad);
            ImGui::Text("%d/%d", row.player_count, row.max_slots);
            ImGui::TableNextColumn();
            ImGui::SetCursorPosY(row_y + text_pad);
            if (row.allow_spectators && row.max_spectators > 0)
                ImGui::Text("%d/%d", row.spectator_count, row.max_spectators);
            else
                ImGui::TextColored(v4(th->text_muted), "%s", T("No"));
            ImGui::TableNextColumn();
            ImGui::SetCursorPosY(row_y + text_pad);
            // A negative latency marks a value that is not known and is shown as a dash; 0 is a
            // valid reading.
            if (row.latency_ms >= 0)
                ImGui::Text("%d ms", row.latency_ms);
            else
                ImGui::TextColored(v4(th->text_muted), "—");
            ImGui::TableNextColumn();
            ImGui::SetCursorPosY(row_y + 4);
            // Centres the 64-pixel button in what is left of the column: with 80 available it
            // moves 8 to the right. The offset of 4 above does the same vertically for a height of
            // 24 in 32.
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - 64) / 2);
            ImGui::BeginDisabled(!disc_ok);
            if (ImGui::Button(T("Join"), ImVec2(64, 24))) {
                m->np_selected_lobby = j;
                g_npui.status[0] = '\0';
                np_join_selected(m);
            }
            ImGui::EndDisabled();
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

// Calls online_count and online_get without testing them, so the caller must have checked both, as
// draw_netplay_page does.
void draw_online_column(LauncherModel* m, const LauncherTheme* th, float h) {
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild("netplay_online", ImVec2(300, h), false);
    ImGui::PopStyleColor();
    const int n = cb->online_count(cb->user);
    ImGui::TextColored(v4(th->eyebrow), "%s", T("PLAYERS ONLINE"));
    ImGui::SameLine();
    ImGui::TextColored(v4(th->text_muted), "%d", n);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Players on the lobby server for this game."));
    if (n < 1) {
        ImGui::TextColored(v4(th->text_muted), "%s", T("Nobody else is online for this game."));
    } else {
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
        if (ImGui::BeginTable("netplay_online_table", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
            ImGui::TableSetupColumn(T("Player"), ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableSetupColumn(T("Where"), ImGuiTableColumnFlags_WidthFixed, 72);
            for (int i = 0; i < n; ++i) {
                RecompLauncherCNetplayOnlinePlayer p{};
                if (!cb->online_get(cb->user, i, &p)) continue;
                ImGui::TableNextRow(0, 26);
                ImGui::TableNextColumn();
                np_draw_country_flag(th, p.country);
                char name[256];
                emoji_display(p.name[0] ? p.name : T("Player"), name, sizeof name);
                if (p.is_self) {
                    ImGui::TextColored(v4(th->eyebrow), "%s", name);
                    ImGui::SameLine(0, 4);
                    ImGui::TextColored(v4(th->text_muted), "%s", T("(you)"));
                } else {
                    ImGui::TextUnformatted(name);
                }
                ImGui::TableNextColumn();
                // Hosting is tested first, so a player flagged both ways is shown as hosting. The
                // lobby's name appears only in the tooltip, as the column is 72 pixels wide.
                if (p.hosting || p.in_lobby) {
                    if (p.hosting)
                        ImGui::TextColored(v4(th->ok), "%s", T("Hosting"));
                    else
                        ImGui::TextColored(v4(th->text), "%s", T("In lobby"));
                    if (p.lobby_name[0] && ImGui::IsItemHovered()) {
                        char lobby[256];
                        emoji_display(p.lobby_name, lobby, sizeof lobby);
                        ImGui::SetTooltip("%s", lobby);
                    }
                } else {
                    ImGui::TextColored(v4(th->text_muted), "%s", T("Browsing"));
                }
            }
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
    }
    ImGui::EndChild();
}

}  // namespace

// One frame of the lobby browser. State is brought up to date first (settings, name prompt,
// connection, errors, pending launch) and drawn afterwards, so the columns show the result of this
// frame's polling.
void draw_netplay_page(LauncherModel* m, const LauncherTheme* th, int) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) return;
    void* u = cb->user;
    // The flag is set before the read, so a missing or unreadable file is not tried again on every
    // frame.
    if (!g_npui.settings_file_read) {
        g_npui.settings_file_read = true;
        np_read_network_settings(m);
    }
    // name_required records that the prompt has been shown, so it opens once and not on each
    // frame. Cancelling without a name resets it, which brings the prompt back on the next visit.
    if (!m->settings.player_name[0] && !g_npui.name_open && !g_npui.name_required) {
        g_npui.name_open = g_npui.name_required = true;
        m->np_lobby_name[0] = '\0';
    }
    // The sequence runs when the page is entered afresh. The selection is dropped because its
    // index may point to a different lobby in the new list.
    if (!m->np_page_flag) {
        np_connect_sequence(m, false);
        m->np_selected_lobby = -1;
    }
    // Pumped before the queries below so that they see the newest state.
    if (cb->pump) cb->pump(u);
    np_ingest_last_error(m);
    if (ask(cb->launch_pending, u)) np_try_launch(m);
    const bool connected = ask(cb->connected, u);
    if (connected) {
        // Only a status beginning with "Connecting" is removed, so an error or a hint from another
        // action stays readable after the connection is up.
        if (std::strncmp(g_npui.status, "Connecting", 10) == 0) g_npui.status[0] = '\0';
    } else if (!ask(cb->connecting, u) && m->np_page_flag && std::strncmp(g_npui.status, "Connecting", 10) == 0) {
        np_put(g_npui.status, T("Could not reach lobby server."));
    }

    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // Below 880 pixels the list of players is left out in favour of the lobby table.
    const bool online = cb->online_count && cb->online_get && avail.x >= 880;
    const bool chat = cb->server_chat_send && cb->server_chat_count && cb->server_chat_get && connected;
    // The 320 pixels are the 300 of the online column plus the gap of 20 passed to SameLine.
    const float lobby_w = online ? avail.x - 320 : avail.x;
    float col_h = avail.y;
    // Reserves 230 pixels for the chat and the gap above it. With a height of 600 and an item
    // spacing of 4, the gap is 10 and the columns get 600 - 230 - 10 - 2 = 358.
    if (chat && avail.y > 430)
        col_h = avail.y - 230 - std::max(10.0f, 2 * ImGui::GetStyle().ItemSpacing.y) - 2;
    draw_lobby_column(m, th, lobby_w, col_h);
    if (online) {
        ImGui::SameLine(0, 20);
        draw_online_column(m, th, col_h);
    }
    if (chat) {
        // Takes one item spacing off the gap because ImGui adds that itself: a gap of 10 with a
        // spacing of 4 leaves a spacer of 6.
        ImGui::Dummy(ImVec2(0, std::max(10.0f, 2 * ImGui::GetStyle().ItemSpacing.y) - ImGui::GetStyle().ItemSpacing.y));
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
        ImGui::BeginChild("netplay_server_chat", ImVec2(0, 0), false);
        ImGui::PopStyleColor();
        draw_chat_panel_io(m, th, u, cb->server_chat_send, cb->server_chat_count, cb->server_chat_get, "server_chat",
                           T("SERVER CHAT"),
                           T("Everyone online for this game sees this — no history, only what is said while you are here."),
                           T("Message everyone playing this game…"), T("Server chat is not available right now."),
                           g_npui.server_chat_input, sizeof g_npui.server_chat_input, &g_npui.server_chat_seen,
                           &g_npui.server_chat_focus);
        ImGui::EndChild();
    }
}

// ---- footers --------------------------------------------------------------------------------------

void draw_netplay_footer(LauncherModel* m, const LauncherTheme*) {
    // Both layouts record the click in action, and one switch after them carries it out, so the
    // narrow menu and the wide buttons cannot drift apart in behaviour.
    if (!np_table(m)) return;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float avail = ImGui::GetContentRegionAvail().x;
    const float row_y = top.y + 23.75f;
    const char* refresh_tip = T("Reload server lobbies and rescan LAN/Direct IP");
    int action = -1;
    // The three left buttons end at 500 and the right one starts at avail - 190, so at 708 there
    // are still 18 pixels between them. Anything narrower gets the menu.
    if (avail < 708) {
        ImGui::SetCursorScreenPos(ImVec2(top.x, row_y));
        if (ImGui::Button(T("Actions##np_footer"), ImVec2(160, 46))) ImGui::OpenPopup("##netplay_footer_menu");
        if (ImGui::BeginPopup("##netplay_footer_menu")) {
            ImGui::BeginChild("##np_footer_scroll", ImVec2(220, 168), false, ImGuiWindowFlags_AlwaysVerticalScrollbar);
            // The position in this array becomes the action number, so its order must match the
            // cases of the switch below.
            const char* items[4] = {"Host Lobby", "Network Settings", "Refresh", "Join Direct"};
            for (int i = 0; i < 4; ++i) {
                if (ImGui::Selectable(T(items[i]))) action = i;
                if (i == 2 && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", refresh_tip);
            }
            ImGui::EndChild();
            // The entries sit in a child window inside the popup, so the popup is closed
            // explicitly once one has been picked.
            if (action >= 0) ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
    } else {
        ImGui::SetCursorScreenPos(ImVec2(top.x, row_y));
        if (ImGui::Button(T("Host Lobby"), ImVec2(190, 46))) action = 0;
        ImGui::SetCursorScreenPos(ImVec2(top.x + 200, row_y));
        if (ImGui::Button(T("Network Settings"), ImVec2(170, 46))) action = 1;
        ImGui::SetCursorScreenPos(ImVec2(top.x + 380, row_y));
        if (ImGui::Button(T("Refresh"), ImVec2(120, 46))) action = 2;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", refresh_tip);
        ImGui::SetCursorScreenPos(ImVec2(top.x + avail - 190, row_y));
        if (ImGui::Button(T("Join Direct"), ImVec2(190, 46))) action = 3;
    }
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    switch (action) {
        case 0: np_host_action(m); break;
        case 1: {
            const char* d = cb->default_url ? cb->default_url(cb->user) : nullptr;
            // The editor starts from the URL the callback reports, not from leftover text of an
            // earlier edit.
            np_put(g_npui.url_edit, d ? d : "");
            g_npui.settings_open = true;
            break;
        }
        case 2:
            np_connect_sequence(m, false);
            // The refreshed list may be in another order, so the old index could name the wrong
            // lobby.
            m->np_selected_lobby = -1;
            break;
        case 3: g_npui.direct_open = true; break;
        default: break;
    }
}

// Draws the lobby's buttons from one snapshot taken at the start, so host state, seat count and
// readiness agree with each other throughout the frame.
void draw_lobby_footer(LauncherModel* m, const LauncherTheme* th) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) return;
    LobbySnapshot s;
    np_lobby_snapshot(m, &s);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float avail = ImGui::GetContentRegionAvail().x;
    const float row_y = top.y + 23.75f;
    ImGui::SetCursorScreenPos(ImVec2(top.x, row_y));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.72f, 0.20f, 0.24f, 1));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.84f, 0.28f, 0.32f, 1));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.58f, 0.14f, 0.18f, 1));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    const bool leave = ImGui::Button(T("Leave Lobby"), ImVec2(150, 46));
    // Must equal the number of colours pushed above, and comes before the click is handled because
    // that branch returns early.
    ImGui::PopStyleColor(4);
    if (leave) {
        // Local state is cleared before the leave callback, and the page flag is reset so that the
        // browser reconnects and refreshes. The return skips the other buttons, as the snapshot no
        // longer applies.
        g_npui.local_lobby = false;
        g_npui.lobby_settings_open = g_npui.lobby_mods_open = false;
        g_npui.seat_hint = 0;
        if (cb->leave) cb->leave(cb->user);
        launcher_model_set_view(m, kViewNetplay);
        m->np_page_flag = 0;
        return;
    }
    ImGui::SetCursorScreenPos(ImVec2(top.x + 160, row_y));
    if (ImGui::Button(s.is_host ? T("Settings") : T("Room Info"), ImVec2(130, 46))) {
        // Cleared on each opening so that the dialog does not count as synchronised from an
        // earlier one.
        g_lobby_settings_synced = false;
        g_npui.lobby_settings_open = true;
    }
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", s.is_host ? T("Room address, match settings, and the mod plan")
                                          : T("Room address and the settings the host chose"));
    if (m->mod_provider) {
        ImGui::SetCursorScreenPos(ImVec2(top.x + 300, row_y));
        if (ImGui::Button(s.is_host ? T("Mods") : T("View Mods"), ImVec2(130, 46))) g_npui.lobby_mods_open = true;
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", s.is_host ? T("Pick the mods everyone in this lobby will run")
                                              : T("See the mods the host has enabled for this lobby"));
    }
    // PLAY is 210 wide, so this places it flush with the right edge; the guest's waiting text
    // starts at the same spot.
    const float right_x = top.x + avail - 210;
    if (!s.is_host) {
        const char* wait = T("Waiting for the host to start…");
        ImGui::SetCursorScreenPos(ImVec2(right_x, row_y + (46 - ImGui::GetTextLineHeight()) / 2));
        ImGui::TextColored(v4(th->text_muted), "%s", wait);
        return;
    }
    ImGui::SetCursorScreenPos(ImVec2(right_x, row_y));
    // PLAY needs two seated players and nobody listed as not ready. With one player the tooltip
    // speaks of waiting for another; with enough players it speaks of mods.
    const bool enabled = s.seated >= 2 && s.not_ready_count == 0;
    if (neon_cta("##lobby_play", T("PLAY"), ImVec2(210, 46), enabled)) np_match_start(m);
    if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", s.seated < 2 ? T("Waiting for another player to join")
                                             : T("Waiting for every player to install this lobby's mods"));
}

// right is the edge the button is measured from. It is 170 wide and ends 116 pixels short of that
// edge: with right at 1280 it spans 994 to 1164.
void draw_netplay_name_button(LauncherModel* m, float right, float top) {
    if (!m->offers_netplay) return;
    ImGui::SetCursorScreenPos(ImVec2(right - 110 - 6 - 170, top));
    const char* label = m->settings.player_name[0] ? m->settings.player_name : T("Set player name");
    char id[96];
    // ImGui hides the part after "##" but uses it for the id, so a player name equal to another
    // button's label does not clash with it.
    std::snprintf(id, sizeof id, "%s##np_name", label);
    if (ImGui::Button(id, ImVec2(170, 34))) {
        // The edit buffer is filled from the saved name, so the dialog opens with the current name
        // and not with an abandoned edit.
        np_put(m->np_lobby_name, m->settings.player_name);
        g_npui.name_open = true;
    }
}

// ---- dialogs --------------------------------------------------------------------------------------

namespace {

// Ties an ImGui modal to a flag. A set flag opens the popup, and a cleared one closes it on the
// next call. It returns true only when the popup is open for drawing, and the caller must then
// call EndPopup. A width of 0 means the window sizes itself to its content.
bool np_modal(const char* name, bool* flag, float width = 0) {
    if (*flag && !ImGui::IsPopupOpen(name)) {
        ImGui::OpenPopup(name);
        // Applied only on the frame that opens the popup.
        if (width > 0) ImGui::SetNextWindowSize(ImVec2(width, 0));
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(name, nullptr, width > 0 ? 0 : ImGuiWindowFlags_AlwaysAutoResize)) return false;
    // The flag was cleared since the last frame, by Cancel or by a successful action, so the popup
    // is closed here, and EndPopup is called because the caller will not do it.
    if (!*flag) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return false;
    }
    return true;
}

// ImGui calls this for each typed character; returning 1 discards it. Length and range are left to
// np_port_text_ok.
int digits_only(ImGuiInputTextCallbackData* d) {
    return (d->EventChar >= '0' && d->EventChar <= '9') ? 0 : 1;
}

// Edits a separate buffer, so the saved name changes only through np_save_player_name.
void draw_player_name(LauncherModel* m, const LauncherTheme*) {
    if (!np_modal("Player Name", &g_npui.name_open)) return;
    ImGui::SetNextItemWidth(320);
    // Focus is set just on the frame the dialog appears; doing it every frame would keep pulling
    // it back from the buttons.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    const bool enter = ImGui::InputText("##player_name", m->np_lobby_name, 64, ImGuiInputTextFlags_EnterReturnsTrue);
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
        np_put(m->np_lobby_name, m->settings.player_name);
        // Netplay needs a name, so cancelling without one leads back to the dashboard. Otherwise
        // the page would stay open with no name and, with name_required still set, no prompt.
        if (!m->settings.player_name[0]) {
            g_npui.name_required = false;
            launcher_model_set_view(m, kViewDashboard);
        }
        g_npui.name_open = false;
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!m->np_lobby_name[0]);
    const bool save = ImGui::Button(T("Save"), ImVec2(120, 0));
    ImGui::EndDisabled();
    // Enter in the text field is not blocked by the disabled Save button, so the empty name is
    // tested again.
    if ((save || enter) && m->np_lobby_name[0]) np_save_player_name(m);
    ImGui::EndPopup();
}

// Edits the lobby server URL in url_edit. Cancel restores the text from the callback; Save hands
// the URL over, writes the file and connects.
void draw_network_settings(LauncherModel* m, const LauncherTheme* th) {
    if (!np_modal("Network Settings", &g_npui.settings_open, 520)) return;
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    ImGui::TextColored(v4(th->text_muted), "%s", T("Lobby server URL"));
    ImGui::SetNextItemWidth(440);
    const bool enter =
        ImGui::InputText("##lobby_server_url", g_npui.url_edit, sizeof g_npui.url_edit, ImGuiInputTextFlags_EnterReturnsTrue);
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
        const char* d = cb->default_url ? cb->default_url(cb->user) : nullptr;
        np_put(g_npui.url_edit, d ? d : "");
        g_npui.settings_open = false;
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!g_npui.url_edit[0]);
    const bool save = ImGui::Button(T("Save"), ImVec2(120, 0));
    ImGui::EndDisabled();
    if ((save || enter) && g_npui.url_edit[0]) {
        // The URL is handed over before the connect sequence so that a new attempt uses it.
        if (cb->set_lobby_url) cb->set_lobby_url(cb->user, g_npui.url_edit);
        np_save_network_settings(m);
        np_connect_sequence(m, false);
        g_npui.settings_open = false;
    }
    ImGui::EndPopup();
}

// The form behind np_create_lobby. The fields write straight into the model and g_npui, so apart
// from the password and status, which are reset elsewhere, what was typed is still there after
// Cancel.
void draw_host_lobby(LauncherModel* m, const LauncherTheme* th) {
    // Runs while the dialog is closed, so an old failure message does not greet the next opening.
    if (!g_npui.host_open) g_npui.host_status[0] = '\0';
    if (!np_modal("Host Lobby", &g_npui.host_open, 520)) return;
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    void* u = cb->user;
    const int limit = np_seat_limit(m->player_count);
    ImGui::TextColored(v4(th->text_muted), "%s", T("Lobby name"));
    ImGui::SetNextItemWidth(430);
    ImGui::InputText("##host_lobby_name", m->np_default_lobby_name, 96);
    // Where lobby kinds are offered, the kind determines the seat count and the Max Players box
    // below becomes read-only.
    const bool kinds = ask(cb->lobby_kind_available, u);
    const char* kind_note = nullptr;
    if (kinds) {
        const int kind = cb->lobby_kind_get ? cb->lobby_kind_get(u) : 0;
        const char* labels[2] = {"Standard — 1 console, 2 players", "PSX-Link — 2 consoles, 4 players"};
        ImGui::TextColored(v4(th->text_muted), "%s", T("Lobby Type"));
        ImGui::SetNextItemWidth(220);
        // Any value other than 1 is displayed as the first entry, so an unexpected kind cannot
        // index outside the two labels.
        if (ImGui::BeginCombo("##host_lobby_kind", T(labels[kind == 1 ? 1 : 0]))) {
            for (int k = 0; k < 2; ++k)
                if (ImGui::Selectable(T(labels[k]), kind == k) && cb->lobby_kind_set) cb->lobby_kind_set(u, k);
            ImGui::EndCombo();
        }
        if (kind == 1) {
            ImGui::TextColored(v4(th->text_muted), "%s", T("P1/P2 on console A, P3/P4 on console B"));
            m->lobby_max_players = 4;
            kind_note = "(set by lobby type)";
        } else {
            m->lobby_max_players = 2;
            kind_note = "(one console seats 2)";
        }
    }
    // Applied after the lobby kind has set its number, so the game's limit has the last word: kind
    // 1 asks for 4, but with a limit of 2 it becomes 2.
    m->lobby_max_players = std::clamp(m->lobby_max_players, 2, limit);
    ImGui::TextColored(v4(th->text_muted), "%s", T("Max Players"));
    ImGui::SetNextItemWidth(140);
    // There is nothing to choose when the game seats two at most or the lobby kind dictates the
    // count. kind_note tells which of the two reasons is shown.
    const bool fixed = m->player_count < 3 || kinds;
    ImGui::BeginDisabled(fixed);
    char cur[8];
    std::snprintf(cur, sizeof cur, "%d", m->lobby_max_players);
    if (ImGui::BeginCombo("##host_max_players", cur)) {
        for (int n = 2; n <= limit; ++n) {
            char lab[8];
            std::snprintf(lab, sizeof lab, "%d", n);
            if (ImGui::Selectable(lab, n == m->lobby_max_players)) m->lobby_max_players = n;
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    if (fixed) {
        ImGui::SameLine();
        ImGui::TextColored(v4(th->text_muted), "%s", T(kind_note ? kind_note : "(this game is 2-player)"));
    }
    // Spectators are offered for online lobbies only, and only when the setting can be both read
    // and written.
    if (cb->allow_spectators_get && cb->allow_spectators_set && !g_npui.lan_only) {
        bool allow = cb->allow_spectators_get(u) != 0;
        if (ImGui::Checkbox(T("Allow Spectators"), &allow)) cb->allow_spectators_set(u, allow ? 1 : 0);
        ImGui::SameLine();
        ImGui::TextColored(v4(th->text_muted), T("up to %d, on top of the players"), 4);
    }
    // The addresses are looked up again on a toggle only if none are known, so a list that is
    // already filled keeps the player's choice.
    if (ImGui::Checkbox(T("LAN/Direct IP Only"), &g_npui.lan_only) && g_npui.address_count == 0) np_refresh_host_ip(m);
    if (ImGui::BeginTable("##host_lan_conn", 2)) {
        ImGui::TableSetupColumn("ip", ImGuiTableColumnFlags_WidthFixed, 300);
        ImGui::TableSetupColumn("port", ImGuiTableColumnFlags_WidthFixed, 120);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextColored(v4(th->text_muted), "%s", T("Advertised IP Address"));
        ImGui::TableNextColumn();
        ImGui::TextColored(v4(th->text_muted), "%s", T("Port"));
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::SetNextItemWidth(-1);
        // With one address or none there is nothing to pick, so the field is read-only and may
        // show the placeholder for a missing address.
        if (g_npui.address_count < 2) {
            ImGui::InputText("##host_ip", m->np_public_ip, sizeof m->np_public_ip, ImGuiInputTextFlags_ReadOnly);
        } else {
            // Falls back to the first entry if the current address is not in the list. This
            // affects the label shown, not the stored address.
            int sel = 0;
            for (int i = 0; i < g_npui.address_count; ++i)
                if (std::strcmp(g_npui.addresses[i].address, m->np_public_ip) == 0) {
                    sel = i;
                    break;
                }
            auto label = [](const RecompLauncherCNetplayLocalAddress& a, char* out, size_t size) {
                if (a.adapter[0])
                    std::snprintf(out, size, "%s (%s)", a.adapter, a.address);
                else
                    std::snprintf(out, size, "%s", a.address);
            };
            char shown[160];
            label(g_npui.addresses[sel], shown, sizeof shown);
            if (ImGui::BeginCombo("##host_ip", shown)) {
                for (int i = 0; i < g_npui.address_count; ++i) {
                    char row[160];
                    label(g_npui.addresses[i], row, sizeof row);
                    ImGui::PushID(i);
                    if (ImGui::Selectable(row, i == sel)) {
                        // The choice goes into the model for this lobby and into preferred_ip for
                        // later refreshes, and is saved at once, so it holds even if the dialog is
                        // cancelled.
                        np_put(m->np_public_ip, g_npui.addresses[i].address);
                        np_put(g_npui.preferred_ip, g_npui.addresses[i].address);
                        np_save_network_settings(m);
                    }
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
        }
        ImGui::TableNextColumn();
        ImGui::SetNextItemWidth(-1);
        ImGui::InputText("##host_port", m->np_lan_port, 16, ImGuiInputTextFlags_CallbackCharFilter, digits_only);
        // Saves once the field is left after a change, not on each keystroke.
        if (ImGui::IsItemDeactivatedAfterEdit()) np_save_network_settings(m);
        ImGui::EndTable();
    }
    ImGui::TextColored(v4(th->text_muted), "%s", T("Password (optional)"));
    ImGui::SetNextItemWidth(430);
    ImGui::InputText("##host_password", g_npui.host_password, sizeof g_npui.host_password, ImGuiInputTextFlags_Password);
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
        g_npui.host_status[0] = '\0';
        g_npui.host_open = false;
    }
    ImGui::SameLine();
    const bool disc_ok = launcher_model_netplay_disc_ok(m);
    // The button needs a valid port, a real address and an accepted disc. np_create_lobby does not
    // repeat these checks, so they have to stay here.
    const bool can = np_port_text_ok(m->np_lan_port) && np_host_ip_ok(m->np_public_ip) && disc_ok;
    ImGui::BeginDisabled(!can);
    if (ImGui::Button(T("Create Lobby"), ImVec2(150, 0))) np_create_lobby(m);
    ImGui::EndDisabled();
    // The button is disabled exactly when this tooltip is wanted, so the hover test must allow
    // disabled items.
    if (!disc_ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        char why[256];
        disc_refusal(m, "Mount the supported .cue dump for netplay.", why, sizeof why);
        ImGui::SetTooltip("%s", why);
    }
    if (g_npui.host_status[0]) ImGui::TextColored(v4(th->warn), "%s", g_npui.host_status);
    ImGui::EndPopup();
}

// Asks for the password of the selected row. Failed attempts appear through g_npui.status, the
// same text the page shows, and np_join_lobby_dialog clears join_open on success.
void draw_join_lobby(LauncherModel* m, const LauncherTheme* th) {
    if (!np_modal("Join Lobby", &g_npui.join_open)) return;
    ImGui::SetNextItemWidth(320);
    ImGui::InputText(T("Password"), g_npui.join_password, sizeof g_npui.join_password, ImGuiInputTextFlags_Password);
    if (g_npui.status[0]) ImGui::TextColored(v4(th->warn), "%s", g_npui.status);
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) g_npui.join_open = false;
    ImGui::SameLine();
    if (ImGui::Button(T("Join"), ImVec2(120, 0))) np_join_lobby_dialog(m);
    ImGui::EndPopup();
}

// Takes host, port and an optional password for np_join_direct. The dialog stays open after a
// failure, so the address can be corrected without typing it again.
void draw_join_direct(LauncherModel* m, const LauncherTheme* th) {
    if (!np_modal("Join Direct", &g_npui.direct_open)) return;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
    ImGui::TextUnformatted(
        T("Join a LAN/Direct IP lobby by IP (or pick a LAN row from the lobby list after Refresh — hosts announce via UDP "
          "broadcast). The host must create with LAN/Direct IP Only checked and keep the waiting room open. Use their LAN "
          "IP on the same network, or their Public IP with UDP port-forwarded to the host PC. Online (ZelB) lobbies: join "
          "from the server list instead."));
    ImGui::PopTextWrapPos();
    ImGui::SetNextItemWidth(280);
    ImGui::InputText(T("Host IP"), m->np_direct_host, 64);
    ImGui::SetNextItemWidth(160);
    ImGui::InputText(T("Port"), m->np_direct_port, 16, ImGuiInputTextFlags_CallbackCharFilter, digits_only);
    ImGui::SetNextItemWidth(280);
    ImGui::InputText(T("Password (optional)"), g_npui.join_password, sizeof g_npui.join_password,
                     ImGuiInputTextFlags_Password);
    if (g_npui.status[0]) ImGui::TextColored(v4(th->warn), "%s", g_npui.status);
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) g_npui.direct_open = false;
    ImGui::SameLine();
    // The host is only checked for being non-empty, since a name or address can be judged only by
    // trying it; the port must pass the full range check.
    ImGui::BeginDisabled(!(m->np_direct_host[0] && np_port_text_ok(m->np_direct_port)));
    if (ImGui::Button(T("Join Direct"), ImVec2(140, 0))) np_join_direct(m);
    ImGui::EndDisabled();
    ImGui::EndPopup();
}

}  // namespace

// Can be called on every frame: each dialog returns at once while its flag is clear. The null
// check covers the dialogs, which use m->netplay directly.
void draw_netplay_dialogs(LauncherModel* m, const LauncherTheme* th) {
    if (!np_table(m)) return;
    draw_player_name(m, th);
    draw_network_settings(m, th);
    draw_host_lobby(m, th);
    draw_join_lobby(m, th);
    draw_join_direct(m, th);
}
