/*
 * Matches key events, held keys and gamepad chords to host actions, and keeps the fast-forward
 * speed and its latch. Key map text is parsed into one table, s_actions, with up to four bindings
 * per action; actions that the text leaves out then get built-in defaults, and the match, down and
 * label functions read that table. Each load starts by clearing it, so nothing of an earlier key
 * map remains. Pad chords do not use the table: they are integer codes that
 * hotkey_pad_binding_down decodes against the first player's pad.
 */
#include "host/input/hotkeys.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config/switches.h"
#include "host/input/osd.h"
#include "host/input/pad_sampling.h"
#include "host/input/text_util.h"

// Codes above 1000 are 1000 plus a mask of SDL buttons that must all be down: 1272 - 1000 = 272 =
// bit 8 + bit 4. A code of 0 is unbound.
int g_hotkey_pad_rewind = 1272;           // back + right stick button
int g_hotkey_pad_save_state_menu = 2040;  // back + right shoulder
int g_hotkey_pad_fast_forward = 1528;     // back + left shoulder
int g_hotkey_pad_fast_forward_toggle = 0;
int32_t g_manual_turbo_latched = 0;

namespace {

using kv::input::trim;

// Indexed by action, so the order has to follow the HK_ action numbers, as must that of kDefaults.
constexpr const char* kNames[HK_ACTION_COUNT] = {"Fullscreen",  "Turbo",  "VolumeUp",      "VolumeDown", "DisplayPerf",
                                                 "Rewind",      "SaveStateMenu", "Scanlines", "TurboToggle"};

// Each binding is key code, scancode and modifier mask, in that order.
struct DefaultBindings {
    HotkeyBinding b[2];
    int32_t count;
};

constexpr DefaultBindings kDefaults[HK_ACTION_COUNT] = {
    {{{0x0D, 40, 0x0300}, {0x66, 9, 0x00C0}}, 2},  // Alt+Return, Ctrl+F
    {{{0x09, 43, 0}}, 1},                          // Tab
    {{{0x40000057, 87, 0}}, 1},                    // keypad +
    {{{0x40000056, 86, 0}}, 1},                    // keypad -
    {{{0x66, 9, 0}}, 1},                           // F
    {{{0x40000041, 65, 0}}, 1},                    // F8
    {{{0x40000040, 64, 0}}, 1},                    // F7
    {{{0x4000003F, 63, 0}}, 1},                    // F6
    {{{0x40000042, 66, 0}}, 1},                    // F9
};

HotkeyAction s_actions[HK_ACTION_COUNT];
int32_t s_ff_multiplier = -2;  // -2 not read yet

// Fills the table during static initialisation, so the lookups have bindings even before a key map
// is loaded. It must stay below s_actions, which it writes.
struct DefaultsAtStart {
    DefaultsAtStart() { host_keymap_load_text("", "", nullptr); }
} s_defaults_at_start;

// Case-insensitive equality of whole strings. The final comparison needs both to end together, so
// "Turbo" does not match "TurboToggle". A null on either side is unequal.
int ieq(const char* a, const char* b) {
    if (!a || !b) return 0;
    while (*a && *b)
        if (std::tolower(static_cast<unsigned char>(*a++)) != std::tolower(static_cast<unsigned char>(*b++))) return 0;
    return *a == *b;
}

bool strip_prefix(std::string& s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (s.size() < n || !ieq(s.substr(0, n).c_str(), prefix)) return false;
    s.erase(0, n);
    return true;
}

void apply_defaults() {
    for (uint32_t a = 0; a < HK_ACTION_COUNT; ++a) {
        HotkeyAction& act = s_actions[a];
        // An action that the user unbound has count 0 as well; only its cleared flag keeps the
        // defaults from coming back.
        if (act.count != 0 || act.cleared) continue;
        for (int i = 0; i < kDefaults[a].count; ++i) act.bindings[i] = kDefaults[a].b[i];
        act.count = kDefaults[a].count;
    }
}

// Replaces the action's bindings, so the last line for an action wins. Only the first 255
// characters of the value are read.
void read_binding_line(HotkeyAction& act, const std::string& value, std::FILE* report) {
    act.count = 0;
    act.cleared = 0;
    const std::string v = value.substr(0, 255);
    size_t start = 0;
    while (start <= v.size()) {
        const size_t comma = v.find(',', start);
        std::string piece = trim(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Moving past the end after the last piece stops the loop; an empty value still makes one
        // pass, with an empty piece.
        start = comma == std::string::npos ? v.size() + 1 : comma + 1;
        if (piece.empty() || ieq(piece.c_str(), "(unbound)") || ieq(piece.c_str(), "None")) continue;
        int32_t mods = 0;
        // Repeats until no prefix is left, so the modifiers may come in any order: "Shift+Ctrl+F"
        // loses Shift+ in the first pass and Ctrl+ in the second. Only these prefixes are cut, so
        // a plus sign in a key's own name survives.
        for (bool more = true; more;) {
            more = false;
            if (strip_prefix(piece, "Ctrl+")) mods |= HK_MOD_CTRL, more = true;
            if (strip_prefix(piece, "Alt+")) mods |= HK_MOD_ALT, more = true;
            if (strip_prefix(piece, "Shift+")) mods |= HK_MOD_SHIFT, more = true;
        }
        const std::string name = trim(piece);
        const SDL_Keycode key = SDL_GetKeyFromName(name.c_str());
        if (key == SDLK_UNKNOWN) {
            if (report) std::fprintf(report, "host_keymap: unknown key '%s'\n", name.c_str());
            continue;
        }
        // Bindings after the fourth are dropped without a message.
        if (act.count < 4) act.bindings[act.count++] = {int32_t(key), int32_t(SDL_GetScancodeFromName(name.c_str())), mods};
    }
    // A line that yields no binding counts as a deliberate unbinding, as with "None".
    if (act.count == 0) act.cleared = 1;
}

// Drops lock keys and other modifiers, and widens either side's bit to the whole mask, so the left
// and right keys compare equal.
uint32_t reduce_mods(uint32_t m) {
    uint32_t r = 0;
    if (m & HK_MOD_SHIFT) r |= HK_MOD_SHIFT;
    if (m & HK_MOD_CTRL) r |= HK_MOD_CTRL;
    if (m & HK_MOD_ALT) r |= HK_MOD_ALT;
    return r;
}

// Gives words for punctuation keys, shifted or not. Without them the brackets, backslash and
// grave, which lie above 'Z' in ASCII, would turn into '?' in host_keymap_label.
const char* word_for(char c) {
    switch (c) {
    case '\'': case '"': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
    }
}

bool button(SDL_GameController* pad, int b) {
    return b >= 0 && b < SDL_CONTROLLER_BUTTON_MAX && SDL_GameControllerGetButton(pad, SDL_GameControllerButton(b));
}

}  // namespace

// A null or empty path, or a file that does not open, gives empty text, which resets every action
// to its defaults.
void host_keymap_load(const char* path) {
    std::string text;
    if (path && *path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    host_keymap_load_text(text, path ? path : "", stderr);
}

void host_keymap_load_text(const std::string& text, const char* label, std::FILE* report) {
    for (HotkeyAction& a : s_actions) a = HotkeyAction{};
    std::istringstream in(text);
    std::string line;
    bool in_keymap = false;
    while (std::getline(in, line)) {
        size_t b = 0;
        while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
        line.erase(0, b);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // Only lines under [KeyMap] count, in any letter case; any other section header
            // switches reading off again.
            in_keymap = ieq(line.substr(1, close == std::string::npos ? std::string::npos : close - 1).c_str(), "KeyMap");
            continue;
        }
        const size_t eq = line.find('=');
        if (!in_keymap || eq == std::string::npos) continue;
        const std::string name = trim(line.substr(0, eq));
        uint32_t a = 0;
        while (a < HK_ACTION_COUNT && !ieq(name.c_str(), kNames[a])) ++a;
        if (a == HK_ACTION_COUNT) {
            if (report) std::fprintf(report, "host_keymap: unknown action '%s' in %s\n", name.c_str(), label);
            continue;
        }
        read_binding_line(s_actions[a], trim(line.substr(eq + 1)), report);
    }
    // Must come after the last line, when it is known which actions the text has set or cleared.
    apply_defaults();
}

const HotkeyAction& host_keymap_action(uint32_t action) {
    static const HotkeyAction kNone{};
    return action < HK_ACTION_COUNT ? s_actions[action] : kNone;
}

const char* host_keymap_action_name(uint32_t action) { return action < HK_ACTION_COUNT ? kNames[action] : ""; }

// Modifiers must match exactly, so Ctrl+F triggers Fullscreen and not DisplayPerf, which is plain
// F by default. Either the key code or the scancode is enough for the key itself.
int32_t host_keymap_match_event(uint32_t action, int32_t key, int32_t scancode, uint32_t modifiers) {
    if (action >= HK_ACTION_COUNT) return 0;
    const uint32_t m = reduce_mods(modifiers);
    const HotkeyAction& a = s_actions[action];
    for (int i = 0; i < a.count; ++i) {
        const HotkeyBinding& b = a.bindings[i];
        if (uint32_t(b.modifiers) != m) continue;
        if (b.key == key || (scancode > 0 && b.scancode == scancode)) return 1;
    }
    return 0;
}

int32_t host_keymap_match(uint32_t action, int32_t key, uint32_t modifiers) {
    // Scancode 0 switches the scancode comparison off, leaving only the key code.
    return host_keymap_match_event(action, key, 0, modifiers);
}

int32_t host_keymap_down(uint32_t action, const uint8_t* state, uint32_t modifiers) {
    if (!state || action >= HK_ACTION_COUNT) return 0;
    const uint32_t m = reduce_mods(modifiers);
    const HotkeyAction& a = s_actions[action];
    for (int i = 0; i < a.count; ++i) {
        const HotkeyBinding& b = a.bindings[i];
        // The state array is indexed by scancode, and SDL's has 512 entries, hence the range test
        // before the read.
        if (uint32_t(b.modifiers) == m && b.scancode >= 1 && b.scancode <= 511 && state[b.scancode]) return 1;
    }
    return 0;
}

// Describes only the first binding, as in "Alt+RETURN". The text is cut to the buffer size; a null
// buffer or size 0 gives an empty literal.
const char* host_keymap_label(uint32_t action, char* buffer, size_t size) {
    if (!buffer || size == 0) return "";
    buffer[0] = '\0';
    if (action >= HK_ACTION_COUNT) return buffer;
    const HotkeyAction& a = s_actions[action];
    std::string text;
    if (a.count == 0) {
        if (!a.cleared && action == HK_REWIND) text = "F8";
        if (!a.cleared && action == HK_SAVE_STATE_MENU) text = "F7";
    } else {
        const HotkeyBinding& b = a.bindings[0];
        if (b.modifiers & HK_MOD_CTRL) text += "Ctrl+";
        if (b.modifiers & HK_MOD_ALT) text += "Alt+";
        if (b.modifiers & HK_MOD_SHIFT) text += "Shift+";
        const char* sdl = SDL_GetKeyName(b.key);
        std::string name = (sdl && *sdl) ? sdl : "?";
        // Only one-character names are replaced by a word, so a longer name that contains a sign
        // keeps it.
        if (name.size() == 1)
            if (const char* w = word_for(name[0])) name = w;
        for (char& c : name) {
            c = char(std::toupper(static_cast<unsigned char>(c)));
            // Each byte outside space to 'Z' becomes '?', so a two-byte UTF-8 letter shows as two
            // question marks.
            if (c < ' ' || c > 'Z') c = '?';
        }
        text += name;
    }
    std::snprintf(buffer, size, "%s", text.c_str());
    return buffer;
}

int32_t hotkey_pad_binding_down(int32_t code) {
    SDL_GameController* pad = g_players[0].gamepad;
    if (!pad || code <= 0) return 0;
    const bool back = button(pad, SDL_CONTROLLER_BUTTON_BACK);
    // Codes 1 to 26 mean Back together with SDL button code - 1.
    if (code <= 26) return back && button(pad, code - 1);
    if (code >= 100 && code <= 111) {
        // Two codes per axis, the even one for negative and the odd one for positive: 102 is axis
        // 1 below -16000 and 103 the same axis above 16000. Back must be held too.
        const int axis = (code - 100) / 2;
        const int16_t v = SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(axis));
        return back && ((code & 1) ? v > 16000 : v < -16000);
    }
    if (code > 1000) {
        const uint32_t bits = uint32_t(code - 1000);
        // Every set bit must be a held button. A bit beyond SDL's button range reads as not held,
        // so such a chord never fires.
        for (int n = 0; n < 32; ++n)
            if (((bits >> n) & 1u) && !button(pad, n)) return 0;
        return 1;
    }
    return 0;
}

// Returns -1 for no limit ("max", "MAX" or "0") or a factor from 2 to 16. Anything else, such as
// "1", "17" or "8x", gives 4.
int32_t fast_forward_speed_parse(const char* text) {
    if (!text || !*text) return 4;
    if (!std::strcmp(text, "max") || !std::strcmp(text, "MAX") || !std::strcmp(text, "0")) return -1;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return *end == '\0' && n >= 2 && n <= 16 ? int32_t(n) : 4;
}

int32_t fast_forward_multiplier(void) {
    // The switch is read once and kept; the parser never returns -2, so that value can stand for
    // not read yet.
    if (s_ff_multiplier == -2) s_ff_multiplier = fast_forward_speed_parse(kv::switch_text(kv::Switch::FastForwardSpeed));
    return s_ff_multiplier;
}

void fast_forward_toggle_flip(void) {
    g_manual_turbo_latched = !g_manual_turbo_latched;
    if (!g_manual_turbo_latched) {
        host_osd_push("Fast forward: off", 900);
        return;
    }
    const int32_t m = fast_forward_multiplier();
    char text[64];
    if (m < 0) std::snprintf(text, sizeof text, "Fast forward: max (locked)");
    else std::snprintf(text, sizeof text, "Fast forward: %dx (locked)", m);
    host_osd_push(text, 900);
}

// Besides releasing the latch, this makes the next fast_forward_multiplier call read the switch
// again.
void fast_forward_reset(void) {
    s_ff_multiplier = -2;
    g_manual_turbo_latched = 0;
}
