// The launcher's netplay pages: the lobby browser (Netplay view) with its dialogs and footer,
// the lobby page (Lobby view) with its seat tables, chat, settings, seat swaps and the lobby
// mods dialog, and the actions between them and the host's netplay callback table. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "launcher/launcher_imgui/launcher_ui.h"
#include "launcher/launcher_netplay.h"

struct ImGuiInputTextCallbackData;

// Page state the model does not hold (the model keeps the lobby name, port text, advertised
// IP, direct address, selected row, delay, prediction, rollback flag and connected-once flag).
struct NetplayUiState {
    char status[160];
    char url_edit[256];
    char preferred_ip[64];
    RecompLauncherCNetplayLocalAddress addresses[8];
    int address_count;
    char hosted_endpoint[96];
    bool local_lobby;
    bool lan_only;
    bool manual_delay;
    bool manual_prediction;
    int seat_hint;
    bool name_open, name_required, host_open, settings_open, join_open, direct_open, lobby_settings_open,
        lobby_mods_open;
    char join_password[64];
    char host_password[64];
    char host_status[160];
    char public_ip[64];
    bool public_ip_fetched;
    bool settings_file_read;
    bool force_relay, force_turn;
    char server_chat_input[256];
    int server_chat_seen;
    bool server_chat_focus;
    char chat_input[256];
    int chat_seen;
    bool chat_focus;
    char mod_status[256];
};
extern NetplayUiState g_npui;
extern bool g_lobby_settings_synced;

// Every field back to its start value (a new launcher run).
void netplay_ui_reset(void);

// ---- actions (launcher_netplay_page.cpp) ---------------------------------------------------
extern const char* const kNpNetworkSettingsPath;
const char* np_error_text(const char* key, char* buf, size_t size);
void np_ingest_last_error(LauncherModel* m);
void np_try_launch(LauncherModel* m);
void np_join_selected(LauncherModel* m);
void np_refresh_host_ip(LauncherModel* m);
void np_save_network_settings(LauncherModel* m);
void np_read_network_settings(LauncherModel* m);
void np_connect_sequence(LauncherModel* m, bool name_even_when_empty);
// The seat limit a game's player count allows for hosting (2..8).
int np_seat_limit(int game_players);
// The input delay and prediction window chosen at match start from the worst peer latency.
int np_auto_delay(int worst_ms, bool rollback);
int np_auto_prediction(int delay);
void np_match_start(LauncherModel* m);
bool np_port_text_ok(const char* text);
bool np_host_ip_ok(const char* text);
int np_create_lobby(LauncherModel* m);
int np_join_lobby_dialog(LauncherModel* m);
int np_join_direct(LauncherModel* m);
void np_host_action(LauncherModel* m);
void np_save_player_name(LauncherModel* m);
// The lobby entry/exit the frame does every frame (before the header).
void np_follow_lobby(LauncherModel* m);
bool np_in_lobby(const LauncherModel* m);

// ---- drawing ------------------------------------------------------------------------------
void draw_netplay_page(LauncherModel* m, const LauncherTheme* th, int window_w);
void draw_netplay_footer(LauncherModel* m, const LauncherTheme* th);
void draw_lobby_footer(LauncherModel* m, const LauncherTheme* th);
void draw_netplay_dialogs(LauncherModel* m, const LauncherTheme* th);
void draw_netplay_name_button(LauncherModel* m, float right, float top);

// ---- the lobby page (launcher_lobby_page.cpp) ------------------------------------------------
struct LobbySnapshot {
    RecompLauncherCNetplayMember seats[8];
    bool seat_present[8];
    RecompLauncherCNetplayMember spectators[4];
    bool spectator_present[4];
    int seat_count;
    int spectator_capacity;
    int spectator_base;
    int seated;
    int not_ready_count;
    char not_ready_names[160];
    bool is_host;
};
void np_lobby_snapshot(LauncherModel* m, LobbySnapshot* s);
void draw_lobby(LauncherModel* m, const LauncherTheme* th);

// A drop of the member at slot `from` on row `row` of a table (slots first..first+rows-1);
// false when the drop asked nothing of the lobby. Status texts go to g_npui.status.
struct LobbyTable {
    const RecompLauncherCNetplayMember* rows;
    const bool* present;
    int count;
    int first_slot;
    bool spectator;
    const char* prefix;
};
bool np_lobby_drop(LauncherModel* m, const LobbySnapshot& s, const LobbyTable* tables, int table_count, int from,
                   int target_table, int row);

// Chat: trims blanks, restores the typed form and sends; the input is emptied on success.
using ChatSend = int (*)(void* user, const char* text);
bool np_chat_submit(ChatSend send, void* user, char* input, size_t size, const char* failure);
void draw_chat_panel_io(LauncherModel* m, const LauncherTheme* th, void* user, int (*send)(void*, const char*),
                        int (*count)(void*), int (*get)(void*, int, RecompLauncherCNetplayChatMessage*), const char* id,
                        const char* title, const char* empty, const char* hint, const char* failure, char* input,
                        size_t size, int* seen, bool* focus);
// The match settings of the lobby copied into the page (a guest every frame, the host once).
void np_sync_lobby_settings(LauncherModel* m);

// Emoji as font glyphs: the display form (sequences become private-use code points when a
// sprite was rendered), the typed form back, and the edit callback of inputs showing them.
void emoji_display(const char* text, char* out, size_t size);
void emoji_restore(const char* text, char* out);
int emoji_input_callback(ImGuiInputTextCallbackData* data);
void emoji_set_pixel_size(int px);
size_t emoji_sprite_count(void);
void np_draw_country_flag(const LauncherTheme* th, const char* code);

// Copies what fits into a fixed text field (texts are cut at the field's size).
template <size_t N>
inline void np_put(char (&dst)[N], const char* src) {
    const size_t n = src ? strnlen(src, N - 1) : 0;
    std::memmove(dst, src ? src : "", n);
    dst[n] = '\0';
}

// The netplay callback table when the host offers netplay, else null.
inline RecompLauncherCNetplayCallbacks* np_table(const LauncherModel* m) {
    return m && m->offers_netplay && m->netplay ? m->netplay : nullptr;
}
