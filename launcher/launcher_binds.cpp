// The model's side of the binding files: labels loaded from keybinds.ini, input.ini and the
// KeyMap section of config.ini, every binding change of the controller page, which connected
// pad each player uses (by GUID), and the pad profiles written before the game starts.
#include <SDL_keyboard.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_model.h"

namespace {

// Only the pointers are kept, so the caller's strings must stay valid for as long as binding
// functions are called. Null or empty falls back to the plain file names below.
const char* g_launcher_config_path = nullptr;
const char* g_launcher_keybinds_path = nullptr;

// The index is the hotkey number used by launcher_binds_set_hotkey and by hotkey_label, and the
// default labels below follow the same order. Index 9, for example, is DisplayPerf with default F.
// A new entry has to go into both tables at the same place.
const char* const kHotkeyKey[16] = {"Fullscreen",   "Reset",         "Pause",         "PauseDimmed",
                                    "Turbo",        "WindowBigger",  "WindowSmaller", "VolumeUp",
                                    "VolumeDown",   "DisplayPerf",   "ToggleRenderer", "SolarBrighter",
                                    "SolarDimmer",  "SolarLive",     "Rewind",        "SaveStateMenu"};
const char* const kHotkeyDefaultLabel[16] = {"Alt+Return", "Ctrl+R",    "Shift+P", "P",  "Tab", "",   "",   "Keypad +",
                                             "Keypad -",   "F",         "R",       "",   "",    "",   "F8", "F7"};

const char* config_path() {
    return g_launcher_config_path && *g_launcher_config_path ? g_launcher_config_path : "config.ini";
}
const char* keybinds_path() {
    return g_launcher_keybinds_path && *g_launcher_keybinds_path ? g_launcher_keybinds_path : "keybinds.ini";
}

// Accepts a null model or a model without a profile, which is why the public functions can use it
// as their first check before touching the model.
bool is_psx(const LauncherModel* m) { return m && m->profile && std::strcmp(m->profile->id, "psx") == 0; }

// "Gamepad" counts as no name at all, so a stored name, a device name or a GUID label may replace
// it.
bool named(const char* name) { return name && *name && std::strcmp(name, "Gamepad") != 0; }

// Gives an unnamed pad a label that still tells it apart: an ellipsis and the last eight
// characters of the GUID, the whole GUID if it is shorter than eight, or just "Controller" if
// there is none.
std::string guid_fallback(const char* guid) {
    const size_t n = guid ? std::strlen(guid) : 0;
    if (n == 0) return "Controller";
    if (n < 8) return std::string("Controller ") + guid;
    return std::string("Controller \xE2\x80\xA6") + (guid + n - 8);
}

// The helpers taking p count players from 0, while most public functions take a player from 1 and
// subtract one first.
const char* player_guid(const LauncherModel* m, int p) { return m->settings.player_device[p]; }
bool is_gamepad(const LauncherModel* m, int p) { return m->settings.player_source[p] == 2; }

// Rereads the labels of one player, counted from 1, from the binding stores: two keyboard slots
// and one pad label for each of the 24 inputs. A player without a gamepad source asks with an
// empty GUID. Each key label is copied at once because scancode_label may reuse its buffer on the
// next call.
void reload_player_display(LauncherModel* m, int player) {
    const int p = player - 1;
    const char* guid = is_gamepad(m, p) ? player_guid(m, p) : "";
    for (int i = 0; i < 24; ++i) {
        lm_copy(m->key_label[p][i], 32, scancode_label(rui_psx_binds_get_slot(keybinds_path(), p, i, 0)));
        lm_copy(m->key_alt_label[p][i], 32, scancode_label(rui_psx_binds_get_slot(keybinds_path(), p, i, 1)));
        rui_psx_pad_binds_label(psx_input_ini_path(), guid, i, m->pad_label[p][i], 32);
    }
}

// Checks all eight players, not just the visible ones. An empty GUID is never claimed, and a GUID
// left behind on a player whose source is no longer a gamepad does not count.
bool claimed_by_other(const LauncherModel* m, int p, const char* guid) {
    if (!guid || !*guid) return false;
    for (int q = 0; q < 8; ++q)
        if (q != p && is_gamepad(m, q) && std::strcmp(player_guid(m, q), guid) == 0) return true;
    return false;
}

// An empty GUID finds nothing, so a pad that reports none is not matched to a player who has none.
const LauncherPad* pad_with_guid(const LauncherPad* pads, int count, const char* guid) {
    for (int i = 0; pads && i < count && i < 8; ++i)
        if (guid && *guid && std::strcmp(pads[i].guid, guid) == 0) return &pads[i];
    return nullptr;
}

// Overwrites only the labels whose keys stand in the KeyMap section, so the caller fills in the
// defaults first. Without a readable file those defaults remain. If a key appears twice, the later
// line wins.
void read_hotkeys(LauncherModel* m) {
    std::string text;
    if (!launcher_read_file(config_path(), text)) return;
    bool in_keymap = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline ends at the end of the text; pos then passes the size and
        // the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t b = 0;
        while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
        line = line.substr(b);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // A header without its closing bracket is taken to the end of the line, so "[KeyMap"
            // still opens the section. Any other header closes it.
            in_keymap = lps_streq_ci(line.substr(1, close == std::string::npos ? std::string::npos : close - 1).c_str(),
                                     "KeyMap");
            continue;
        }
        if (!in_keymap) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(eq + 1);
        size_t v = 0;
        while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
        value = value.substr(v);
        // The comment is cut before the trailing blanks are trimmed, so "Tab  # hold" leaves
        // "Tab".
        if (const size_t hash = value.find('#'); hash != std::string::npos) value.resize(hash);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        for (int h = 0; h < 16; ++h)
            if (lps_streq_ci(key.c_str(), kHotkeyKey[h])) lm_copy(m->hotkey_label[h], 32, value.c_str());
    }
}

}  // namespace

// Places input.ini beside the keybinds file: "data/keybinds.ini" gives "data/input.ini", and a
// bare file name gives "input.ini". Both slash styles are accepted. The result lives in a static
// buffer that each call rewrites, so its text follows the path last given to launcher_binds_load.
const char* psx_input_ini_path(void) {
    static char buf[1024];
    const std::string kb = keybinds_path();
    const size_t sep = kb.find_last_of("/\\");
    std::string p = sep == std::string::npos ? std::string("input.ini")
                                             : kb.substr(0, sep + 1 > 1023 ? 1023 : sep + 1) + "input.ini";
    lm_copy(buf, sizeof buf, p.c_str());
    return buf;
}

// Turns a stored code into display text. Codes 513 to 517 lie beyond SDL's scancode range and
// stand for the mouse buttons, so 515 gives index 2, "Mouse3". Zero, other codes past the range
// and keys SDL has no name for read as unbound. Key names share one static buffer, so copy the
// result before the next call.
const char* scancode_label(uint32_t code) {
    static const char* const kMouseNames[5] = {"Mouse1", "Mouse2", "Mouse3", "Mouse4", "Mouse5"};
    static char buf[32];
    if (code == 0) return "(unbound)";
    if (code >= 513 && code <= 517) return kMouseNames[code - 513];
    const char* n = code < SDL_NUM_SCANCODES ? SDL_GetScancodeName(SDL_Scancode(code)) : "";
    if (!n || !*n) return "(unbound)";
    lm_copy(buf, sizeof buf, n);
    return buf;
}

// Returns a malloc'd copy that the caller must release with free. A zero byte is added after the
// text but not counted in the length, so the result works as a C string and as a sized buffer. On
// failure the result is null and the length 0.
char* read_whole(const char* path, size_t* length) {
    if (length) *length = 0;
    std::string text;
    if (!path || !launcher_read_file(path, text)) return nullptr;
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    if (length) *length = text.size();
    return out;
}

// Sets one key in one section and writes the whole file back, keeping the other lines and their
// order. It looks for a place in four steps: the active line of the key, a commented-out line of
// it, the end of the section, and finally a new section at the end of the file. A null value is
// written as an empty one.
void launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value) {
    if (!path || !section || !key) return;
    std::string text;
    launcher_read_file(path, text);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const bool last = nl == std::string::npos;
        if (last) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        // Line ends written on another system become plain newlines at once, not one per rewrite.
        while (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pos = nl + 1;
    }
    char buf[768];
    std::snprintf(buf, sizeof buf, "%s = %s", key, value ? value : "");
    const std::string new_line = buf;
    auto skip_blanks = [](const std::string& s, size_t i = 0) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        return i;
    };
    // "key" then optional blanks and "=", ignoring case.
    auto is_key_line = [&](const std::string& s, size_t at) {
        const size_t n = std::strlen(key);
        if (s.size() < at + n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(s[at + i])) != std::tolower(static_cast<unsigned char>(key[i])))
                return false;
        // The key must be followed by blanks and "=", otherwise a longer key with the same
        // beginning would match: "Turbo" must not hit "TurboHold = 1".
        const size_t e = skip_blanks(s, at + n);
        return e < s.size() && s[e] == '=';
    };
    // lines.size() means not found. The loop stops at the first match, so a repeated section
    // further down is left alone.
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size() && header == lines.size(); ++i) {
        const size_t b = skip_blanks(lines[i]);
        if (b >= lines[i].size() || lines[i][b] != '[') continue;
        const size_t close = lines[i].find(']', b);
        const std::string name = lines[i].substr(b + 1, close == std::string::npos ? std::string::npos : close - b - 1);
        if (lps_streq_ci(name.c_str(), section)) header = i;
    }
    if (header < lines.size()) {
        // The section reaches to the next header or the end of the file. The searches stay inside
        // it because the same key may stand in another section.
        size_t end = header + 1;
        while (end < lines.size()) {
            const size_t b = skip_blanks(lines[end]);
            if (b < lines[end].size() && lines[end][b] == '[') break;
            ++end;
        }
        bool done = false;
        // Active lines are searched through the whole section first, so a commented sample above
        // the real entry is not turned into a second active one.
        for (size_t i = header + 1; i < end && !done; ++i) {
            const size_t b = skip_blanks(lines[i]);
            if (b < lines[i].size() && lines[i][b] != '#' && is_key_line(lines[i], b)) {
                lines[i] = new_line;
                done = true;
            }
        }
        // A commented entry such as "# Turbo = Tab" is replaced where it stands, so the setting
        // becomes active in its documented place.
        for (size_t i = header + 1; i < end && !done; ++i) {
            const size_t b = skip_blanks(lines[i]);
            if (b < lines[i].size() && lines[i][b] == '#' && is_key_line(lines[i], skip_blanks(lines[i], b + 1))) {
                lines[i] = new_line;
                done = true;
            }
        }
        if (!done) {
            // The new line goes after the last line with content, so blank lines before the next
            // header stay there. With the header at 0, keys at 1 and 2 and a blank at 3, it is
            // inserted at 3. In an empty section it follows the header directly.
            size_t after = header;
            for (size_t i = header + 1; i < end; ++i)
                if (skip_blanks(lines[i]) < lines[i].size()) after = i;
            lines.insert(lines.begin() + long(after + 1), new_line);
        }
    } else {
        // A blank line separates the new section from what came before, unless the file is empty
        // or already ends with one.
        if (!lines.empty() && !lines.back().empty()) lines.push_back("");
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(new_line);
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    launcher_write_file(path, out);
}

// Starts the binding side of the launcher and must run before the other functions if the files are
// not at their default names. The paths are stored first because every later step asks for them,
// and both stores are initialised before names and labels are read from them.
void launcher_binds_load(LauncherModel* m, const char* config, const char* keybinds) {
    g_launcher_config_path = config;
    g_launcher_keybinds_path = keybinds;
    if (!is_psx(m)) return;  // other consoles keep their own stores; this program runs "psx" only
    rui_psx_binds_init(keybinds_path());
    rui_psx_pad_binds_init(psx_input_ini_path());
    launcher_binds_hydrate_psx_pad_names(m);
    launcher_binds_refresh(m);
    // Defaults go in first, since read_hotkeys touches only the keys it finds.
    for (int h = 0; h < 16; ++h) lm_copy(m->hotkey_label[h], 32, kHotkeyDefaultLabel[h]);
    read_hotkeys(m);
}

void launcher_binds_refresh(LauncherModel* m) {
    if (!is_psx(m)) return;
    for (int p = 1; p <= 8; ++p) reload_player_display(m, p);
}

// Fills in a name only for gamepad players who have a GUID but no real name yet. The name stored
// for that GUID comes first, then the label made from the GUID.
void launcher_binds_hydrate_psx_pad_names(LauncherModel* m) {
    if (!is_psx(m)) return;
    for (int p = 0; p < 8; ++p) {
        if (!is_gamepad(m, p) || !player_guid(m, p)[0] || named(m->pad_name[p])) continue;
        char stored[64];
        rui_psx_pad_binds_name(psx_input_ini_path(), player_guid(m, p), stored, sizeof stored);
        lm_copy(m->pad_name[p], 64, named(stored) ? stored : guid_fallback(player_guid(m, p)).c_str());
    }
}

void launcher_binds_set_button(LauncherModel* m, int player, int input, uint32_t code) {
    launcher_binds_set_button_slot(m, player, input, 0, code);
}

// Slot 1 is the alternative key; any other slot number means the main one. The labels are read
// back from the store afterwards, so the page shows what the store holds and not what was asked
// for.
void launcher_binds_set_button_slot(LauncherModel* m, int player, int input, int slot, uint32_t code) {
    if (!is_psx(m) || player < 1 || player > 8 || input < 0 || input > 23) return;
    rui_psx_binds_set_slot(keybinds_path(), player - 1, input, slot == 1 ? 1 : 0, code);
    reload_player_display(m, player);
}

void launcher_binds_save_psx_keyboard(LauncherModel* m, int player) {
    if (!is_psx(m) || player < 1 || player > 8) return;
    rui_psx_binds_save(keybinds_path());
    reload_player_display(m, player);
}

// Resets what the player is using: the bindings of the pad's GUID for a gamepad, otherwise the
// player's keyboard bindings. A gamepad player without a GUID also falls to the keyboard branch.
void launcher_binds_reset_player(LauncherModel* m, int player) {
    if (!is_psx(m) || player < 1 || player > 8) return;
    const int p = player - 1;
    if (is_gamepad(m, p) && player_guid(m, p)[0])
        rui_psx_pad_binds_reset(psx_input_ini_path(), player_guid(m, p));
    else
        rui_psx_binds_reset(keybinds_path(), p);
    reload_player_display(m, player);
}

// Pad bindings belong to a GUID and not to a player number, so without one there is nothing to
// write to. The pad's current name is recorded along with the binding, and only the changed label
// is read back.
void launcher_binds_set_pad_button(LauncherModel* m, int player, int input, int kind, int id, int direction) {
    if (!is_psx(m) || player < 1 || player > 8 || input < 0 || input > 23) return;
    const int p = player - 1;
    const char* guid = player_guid(m, p);
    if (!guid[0]) return;
    rui_psx_pad_binds_set(psx_input_ini_path(), guid, input, kind, id, direction);
    rui_psx_pad_binds_remember(psx_input_ini_path(), guid, m->pad_name[p], -1);
    rui_psx_pad_binds_label(psx_input_ini_path(), guid, input, m->pad_label[p][input], 32);
}

// Brings the stored name and dead zone of the player's pad into the model, the opposite direction
// of launcher_binds_save_psx_gamepad. The index counts from 0 here and is clamped instead of
// rejected: -1 becomes 0 and 9 becomes 7.
void launcher_binds_apply_psx_pad_profile(LauncherModel* m, int player_index) {
    if (!is_psx(m)) return;
    const int p = player_index < 0 ? 0 : player_index > 7 ? 7 : player_index;
    const char* guid = player_guid(m, p);
    if (!is_gamepad(m, p) || !guid[0]) return;
    char stored[64];
    rui_psx_pad_binds_name(psx_input_ini_path(), guid, stored, sizeof stored);
    if (named(stored)) lm_copy(m->pad_name[p], 64, stored);
    m->settings.deadzone_pct[p] = rui_psx_pad_binds_deadzone(psx_input_ini_path(), guid);
    reload_player_display(m, p + 1);
}

// Writes the player's pad name and dead zone to the profile of its GUID. The dead zone is held to
// 0 to 100, so 120 is saved as 100, and the model keeps its own figure.
void launcher_binds_save_psx_gamepad(LauncherModel* m, int player) {
    if (!is_psx(m) || player < 1 || player > 8) return;
    const int p = player - 1;
    const char* guid = player_guid(m, p);
    if (!is_gamepad(m, p) || !guid[0]) return;
    const std::string name = named(m->pad_name[p]) ? std::string(m->pad_name[p]) : guid_fallback(guid);
    const int dz = m->settings.deadzone_pct[p] < 0 ? 0 : m->settings.deadzone_pct[p] > 100 ? 100 : m->settings.deadzone_pct[p];
    // The custom mark is read from the store and handed back as it was, so saving does not turn a
    // device name into one chosen by the user.
    rui_psx_pad_binds_save_profile(psx_input_ini_path(), guid, name.c_str(),
                                   rui_psx_pad_binds_name_is_custom(psx_input_ini_path(), guid), dz);
    lm_copy(m->pad_name[p], 64, name.c_str());
    reload_player_display(m, player);
}

void launcher_binds_rename_psx_gamepad(LauncherModel* m, int player, const char* name) {
    if (!is_psx(m) || player < 1 || player > 8 || !name || !*name) return;
    const int p = player - 1;
    const char* guid = player_guid(m, p);
    if (!guid[0]) return;
    rui_psx_pad_binds_rename(psx_input_ini_path(), guid, name);
    lm_copy(m->pad_name[p], 64, name);
}

void launcher_binds_delete_psx_gamepad(LauncherModel* m, int player) {
    if (!is_psx(m) || player < 1 || player > 8) return;
    // This has to be a copy: player_guid points into the model, and launcher_model_set_source may
    // change that field while the loop still compares against it.
    const std::string guid = player_guid(m, player - 1);
    if (guid.empty()) return;
    rui_psx_pad_binds_delete(psx_input_ini_path(), guid.c_str());
    // Several players can share one GUID, so each gamepad player using it is moved to source 1
    // before all labels are reloaded.
    for (int q = 0; q < 8; ++q)
        if (is_gamepad(m, q) && guid == player_guid(m, q)) launcher_model_set_source(m, q, 1, 0, nullptr, nullptr);
    launcher_binds_refresh(m);
}

int launcher_binds_psx_known_count(void) { return rui_psx_pad_binds_known_count(psx_input_ini_path()); }

int launcher_binds_psx_known_at(int index, char* guid, size_t guid_size, char* name, size_t name_size) {
    return rui_psx_pad_binds_known_at(psx_input_ini_path(), index, guid, guid_size, name, name_size);
}

int launcher_binds_psx_name_is_custom(const char* guid) {
    if (!guid || !*guid) return 0;
    return rui_psx_pad_binds_name_is_custom(psx_input_ini_path(), guid);
}

// Matches the visible gamepad players with the connected pads. A player without a GUID first gets
// one, then the instance id and the name are brought up to date. It runs every frame, so a player
// with a GUID keeps it and files are written only when needed.
void launcher_binds_sync_psx_pad_sources(LauncherModel* m, const LauncherPad* pads, int count) {
    if (!is_psx(m)) return;
    if (!pads) count = 0;
    if (count > 8) count = 8;
    const int n = launcher_model_visible_player_count(m);
    for (int p = 0; p < n; ++p) {
        if (!is_gamepad(m, p)) continue;
        if (!player_guid(m, p)[0]) {
            if (count > 0) {
                // Takes the first pad with a GUID that no other gamepad player holds. With pads A
                // and B and A already held, the player gets B; if only A is connected, the
                // fallback to the first pad lets both share it.
                const LauncherPad* pick = nullptr;
                for (int i = 0; i < count && !pick; ++i)
                    if (pads[i].guid[0] && !claimed_by_other(m, p, pads[i].guid)) pick = &pads[i];
                if (!pick) pick = &pads[0];
                launcher_model_set_source(m, p, 2, pick->id, pick->name, pick->guid);
            } else {
                // With nothing connected, the first remembered pad not claimed by another player
                // is taken with id 0, so its bindings can still be shown. Unlike connected pads,
                // remembered ones are not shared here.
                const int known = launcher_binds_psx_known_count();
                for (int k = 0; k < known; ++k) {
                    char guid[40], name[64];
                    if (!launcher_binds_psx_known_at(k, guid, sizeof guid, name, sizeof name)) continue;
                    if (claimed_by_other(m, p, guid)) continue;
                    const std::string shown = named(name) ? std::string(name) : guid_fallback(guid);
                    launcher_model_set_source(m, p, 2, 0, shown.c_str(), guid);
                    break;
                }
            }
            // Still no pad to assign; the next call tries again.
            if (!player_guid(m, p)[0]) continue;
        }
        const char* guid = player_guid(m, p);
        char stored[64];
        rui_psx_pad_binds_name(psx_input_ini_path(), guid, stored, sizeof stored);
        if (const LauncherPad* pad = pad_with_guid(pads, count, guid)) {
            m->pad_instance_id[p] = pad->id;
            // A custom name wins over what the device reports. Otherwise the device's own name is
            // used, unless it is only the generic one.
            if (rui_psx_pad_binds_name_is_custom(psx_input_ini_path(), guid)) {
                if (stored[0]) lm_copy(m->pad_name[p], 64, stored);
            } else if (named(pad->name)) {
                // The comparison must come before the copy, which makes the two names equal.
                const bool changed = std::strcmp(m->pad_name[p], pad->name) != 0;
                lm_copy(m->pad_name[p], 64, pad->name);
                // Only a new device name costs a file write: this runs every frame.
                if (changed) rui_psx_pad_binds_remember(psx_input_ini_path(), guid, pad->name, -1);
            }
        } else {
            // The pad is not connected: its id is cleared but the GUID stays, so the player gets
            // the same pad back when it returns.
            m->pad_instance_id[p] = 0;
            if (named(stored))
                lm_copy(m->pad_name[p], 64, stored);
            else if (!named(m->pad_name[p]))
                lm_copy(m->pad_name[p], 64, guid_fallback(guid).c_str());
        }
    }
}

// Makes sure that each gamepad player with a GUID has a saved profile before the game starts. It
// goes through all eight players, not just the visible ones, and unlike the sync it gives a
// missing GUID only from the listed pads, not from remembered ones.
void launcher_binds_prepare_psx_launch(LauncherModel* m, const LauncherPad* pads, int count) {
    if (!is_psx(m)) return;
    if (!pads) count = 0;
    if (count > 8) count = 8;
    for (int p = 0; p < 8; ++p) {
        if (!is_gamepad(m, p)) continue;
        if (!player_guid(m, p)[0] && count > 0) {
            // Player 0 takes the first pad. Later players take the first one not held by a player
            // before them, and share the first pad if all are held.
            const LauncherPad* pick = &pads[0];
            if (p > 0) {
                for (int i = 0; i < count; ++i) {
                    bool held = false;
                    for (int q = 0; q < p; ++q)
                        held = held || (is_gamepad(m, q) && std::strcmp(player_guid(m, q), pads[i].guid) == 0);
                    if (!held) {
                        pick = &pads[i];
                        break;
                    }
                }
            }
            launcher_model_set_source(m, p, 2, pick->id, pick->name, pick->guid);
        }
        const char* guid = player_guid(m, p);
        if (!guid[0]) continue;
        const int custom = rui_psx_pad_binds_name_is_custom(psx_input_ini_path(), guid);
        std::string name;
        if (custom) {
            char stored[64];
            rui_psx_pad_binds_name(psx_input_ini_path(), guid, stored, sizeof stored);
            name = stored[0] ? std::string(stored) : guid_fallback(guid);
        } else {
            // The model's name is the starting point, and a connected pad's own name replaces it.
            // A custom name never gets here, so the device cannot overwrite it.
            name = named(m->pad_name[p]) ? std::string(m->pad_name[p]) : guid_fallback(guid);
            if (const LauncherPad* pad = pad_with_guid(pads, count, guid); pad && pad->name[0]) {
                name = pad->name;
                lm_copy(m->pad_name[p], 64, pad->name);
                m->pad_instance_id[p] = pad->id;
            }
        }
        const int dz = m->settings.deadzone_pct[p] < 0 ? 0 : m->settings.deadzone_pct[p] > 100 ? 100 : m->settings.deadzone_pct[p];
        rui_psx_pad_binds_save_profile(psx_input_ini_path(), guid, name.c_str(), custom, dz);
    }
}

// Writes the key combination to the KeyMap section and shows it at once. Keycode 0, or a key SDL
// has no name for, is written as an empty value and shown as unbound.
void launcher_binds_set_hotkey(LauncherModel* m, int hotkey, int32_t keycode, uint16_t modifiers) {
    if (!is_psx(m) || hotkey < 0 || hotkey > 15) return;
    std::string value;
    if (keycode != 0) {
        const char* name = SDL_GetKeyName(SDL_Keycode(keycode));
        if (name && *name) {
            // Left and right keys count as the same modifier, and the order in the text is fixed
            // whatever was pressed first: modifiers 0x0041 with the P key give "Ctrl+Shift+P".
            if (modifiers & (0x0040 | 0x0080)) value += "Ctrl+";
            if (modifiers & (0x0100 | 0x0200)) value += "Alt+";
            if (modifiers & (0x0001 | 0x0002)) value += "Shift+";
            value += name;
            if (value.size() > 63) value.resize(63);
        }
    }
    launcher_ini_kv_write(config_path(), "KeyMap", kHotkeyKey[hotkey], value.c_str());
    lm_copy(m->hotkey_label[hotkey], 32, value.empty() ? "(unbound)" : value.c_str());
}

// The answer is 0 for every model and player; neither argument is looked at.
int launcher_binds_wants_pad_capture(const LauncherModel* m, int player) {
    (void)m;
    (void)player;
    return 0;
}
