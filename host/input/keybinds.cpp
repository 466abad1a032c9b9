/*
 * Keeps each player's keyboard and mouse bindings, reads and writes them as ini text, and converts
 * held keys into pad words and stick bytes. Two parallel tables hold a primary and an alternate
 * code per input row; a code is an SDL scancode, a mouse button numbered above the scancodes, or 0
 * for unbound. psx_keybinds_init picks the path, then loads the file or creates it. The queries
 * combine the caller's key array with SDL's mouse state and the noted mouse buttons. Names,
 * defaults, bindings and the fixed row numbers in the queries share one row order and must change
 * together.
 */
#include "host/input/keybinds.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/input/text_util.h"
#include "platform/platform.h"

namespace {

using kv::input::lower;
using kv::input::trim;

// The mask is the button's bit in the pad word. Stick directions carry 0, as they have no bit
// there and are read through psx_keybinds_sticks.
struct ButtonRow {
    const char* name;
    const char* label;
    uint16_t mask;
};

// The order matters: rows 0 to 3 are the d-pad, 0 to 15 the buttons that make up the pad word, and
// 16 to 23 the stick directions. Names are matched against lower-cased text, so they must be lower
// case.
constexpr ButtonRow s_buttons[KB_ROWS] = {
    {"up", "Up", 0x0010},           {"down", "Down", 0x0040},
    {"left", "Left", 0x0080},       {"right", "Right", 0x0020},
    {"cross", "Cross (X)", 0x4000}, {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},   {"triangle", "Triangle", 0x1000},
    {"l1", "L1", 0x0400},           {"r1", "R1", 0x0800},
    {"l2", "L2", 0x0100},           {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},   {"r3", "R3 (stick)", 0x0004},
    {"start", "Start", 0x0008},     {"select", "Select", 0x0001},
    {"ls_up", "L-Stick Up", 0},     {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0}, {"ls_right", "L-Stick Right", 0},
    {"rs_up", "R-Stick Up", 0},     {"rs_down", "R-Stick Down", 0},
    {"rs_left", "R-Stick Left", 0}, {"rs_right", "R-Stick Right", 0},
};

// The left stick shares the arrow keys with the d-pad.
constexpr int32_t s_default_binds[KB_ROWS] = {82, 81, 80, 79, 27, 22, 29, 4,  20, 26, 8, 21,
                                              23, 28, 40, 229, 82, 81, 80, 79, 0,  0,  0, 0};

// Far more than five players' binds and their comments.
constexpr size_t kMaxFileSize = 1u << 20;

int32_t s_binds[KB_PLAYERS][KB_ROWS];
int32_t s_alt_binds[KB_PLAYERS][KB_ROWS];
std::string s_ini_path;
uint32_t s_noted_mouse = 0;

// Fills the tables during static initialisation, so binds work even before any file is loaded. It
// must stay below the variables above, since the reset clears s_ini_path and that string has to be
// constructed first.
struct TablesInit {
    TablesInit() { psx_keybinds_reset_all(); }
} s_tables_init;

constexpr const char* kHeader[] = {
    "# Kelvaroth Keyboard Keybinds (keyboard -> DualShock).",
    "# Edit values and restart, or rebind live in the launcher's Controls page.",
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,",
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,",
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.",
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),",
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.",
    "# Each input accepts an optional SECOND binding after a comma - both",
    "# assert the input:  cross = X, Mouse1",
    "#",
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,",
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right",
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).",
    "#",
    "# Every player slot defaults to the same keyboard map. Rebind per slot",
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").",
};

// Players count from 1 in the interface and from 0 in the tables, hence the `player - 1` at each
// access.
bool valid_player(int player) { return player >= 1 && player <= KB_PLAYERS; }

// The code of a key name, and whether the name is known at all ("None" and "" are known).
bool lookup_key_name(const std::string& name, int32_t& code) {
    // An empty name is a valid way to say unbound, which the loader relies on for lines without a
    // second key.
    if (name.empty()) {
        code = 0;
        return true;
    }
    // SDL's own names come first, and the alias list serves only what SDL does not know, such as
    // "lshift" or "none".
    const SDL_Scancode sc = SDL_GetScancodeFromName(name.c_str());
    if (sc != SDL_SCANCODE_UNKNOWN) {
        code = int32_t(sc);
        return true;
    }
    const std::string n = lower(name.substr(0, 31));
    static const struct {
        const char* name;
        int32_t code;
    } kAliases[] = {{"enter", 40},        {"return", 40},       {"tab", 43},          {"space", 44},
                    {"lshift", 225},      {"rshift", 229},      {"lctrl", 224},       {"rctrl", 228},
                    {"lalt", 226},        {"ralt", 230},        {"backslash", 49},    {"esc", 41},
                    {"escape", 41},       {"backspace", 42},    {"none", 0},          {"lmb", 513},
                    {"mouse left", 513},  {"mmb", 514},         {"mouse middle", 514}, {"rmb", 515},
                    {"mouse right", 515}, {"mouse x1", 516},    {"mouse x2", 517}};
    for (const auto& a : kAliases)
        if (n == a.name) {
            code = a.code;
            return true;
        }
    // "mouse3" has '3' - '1' = 2, so it gives the third mouse code. "mouse6" fails the range test
    // and stays unknown.
    if (n.size() == 6 && n.compare(0, 5, "mouse") == 0 && n[5] >= '1' && n[5] <= '5') {
        code = KB_MOUSE_FIRST + (n[5] - '1');
        return true;
    }
    // The code is 0 here as well, so only the return value tells an unknown name from "None". The
    // loader uses it to keep the old binding, while name_to_scancode drops it.
    code = 0;
    return false;
}

uint32_t mouse_buttons() {
    // SDL is asked only while its video subsystem runs; otherwise the noted buttons alone count.
    // Both masks have button 1 in bit 0, so they can be joined directly.
    const uint32_t sdl = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetMouseState(nullptr, nullptr) : 0;
    return sdl | s_noted_mouse;
}

bool code_active(int32_t code, const uint8_t* state, uint32_t mouse) {
    // The key array must have 512 entries, SDL's scancode count. Code 0 falls in neither range, so
    // an unbound row is never active.
    if (code >= 1 && code <= 511) return state[code] != 0;
    if (code >= KB_MOUSE_FIRST && code <= KB_MOUSE_LAST) return (mouse >> (code - KB_MOUSE_FIRST)) & 1u;
    return false;
}

// Either binding is enough. The player must already be checked, because it is used as an index
// without a test.
bool row_active(int player, int row, const uint8_t* state, uint32_t mouse) {
    return code_active(s_binds[player - 1][row], state, mouse) || code_active(s_alt_binds[player - 1][row], state, mouse);
}

// Through a temporary file and a rename, so that a reader (the launcher, another run) never
// sees half a file.
int write_ini() {
    std::string err;
    if (!platform_replace_file(s_ini_path, keybinds_text(), &err)) {
        std::fprintf(stderr, "[Keybinds] cannot write %s: %s\n", s_ini_path.c_str(), err.c_str());
        return 0;
    }
    std::printf("[Keybinds] Wrote %s\n", s_ini_path.c_str());
    return 1;
}

// "%skeybinds.ini" after the directory part of the given text.
std::string ini_path_for(const char* text) {
    std::string t = text ? text : "";
    std::string dir;
    if (!t.empty()) {
        const size_t sep = t.find_last_of("/\\");
        if (t.back() == '/' || t.back() == '\\') {
            dir = t;
        } else {
            // Looks for a dot only after the last separator. "data/game" has none and gives
            // "data/game/", "data/game.exe" gives "data/", and "game.exe" alone leaves the
            // directory empty, meaning the current one.
            const bool has_dot = t.find('.', sep == std::string::npos ? 0 : sep + 1) != std::string::npos;
            if (!has_dot) dir = t + "/";
            else if (sep != std::string::npos) dir = t.substr(0, sep + 1);
        }
    }
    std::string path = dir + "keybinds.ini";
    if (path.size() > 1023) path.resize(1023);
    return path;
}

}  // namespace

void psx_keybinds_reset_all(void) {
    for (int p = 0; p < KB_PLAYERS; ++p) {
        std::copy(std::begin(s_default_binds), std::end(s_default_binds), s_binds[p]);
        std::fill(std::begin(s_alt_binds[p]), std::end(s_alt_binds[p]), 0);
    }
    // The path is forgotten too, so a save after this goes to "keybinds.ini" in the current
    // directory until psx_keybinds_init sets a path again.
    s_ini_path.clear();
    s_noted_mouse = 0;
}

int32_t name_to_scancode(const char* name) {
    int32_t code = 0;
    lookup_key_name(name ? name : "", code);
    return code;
}

std::string keybinds_code_name(int32_t code) {
    if (code == 0) return "None";
    if (code >= KB_MOUSE_FIRST && code <= KB_MOUSE_LAST) return "Mouse" + std::to_string(code - KB_MOUSE_FIRST + 1);
    const char* n = (code > 0 && code < SDL_NUM_SCANCODES) ? SDL_GetScancodeName(SDL_Scancode(code)) : "";
    // A scancode that SDL has no name for is written as "None" and so reads back as unbound.
    return (n && *n) ? n : "None";
}

std::string keybinds_text(void) {
    std::string out;
    char line[256];
    for (const char* h : kHeader) out += std::string(h) + "\n";
    out += "\n";
    for (int p = 0; p < KB_PLAYERS; ++p) {
        out += "[player" + std::to_string(p + 1) + "]\n";
        for (int r = 0; r < KB_ROWS; ++r) {
            const std::string primary = keybinds_code_name(s_binds[p][r]);
            // The second name is left out when unbound; the loader takes a line without a comma as
            // having no second binding, so the text reads back the same.
            if (s_alt_binds[p][r] != 0)
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", s_buttons[r].name, primary.c_str(),
                              keybinds_code_name(s_alt_binds[p][r]).c_str());
            else
                std::snprintf(line, sizeof line, "%-9s = %s\n", s_buttons[r].name, primary.c_str());
            out += line;
        }
        out += "\n";
    }
    return out;
}

// Applies the text over the current tables, so inputs it does not mention keep their bindings.
// Returns the number of problems, which are counted even when there is no report stream; a bad
// line is skipped and never stops the load.
int keybinds_load_text(const std::string& text, const char* label, std::FILE* report) {
    std::istringstream in(text);
    std::string raw;
    int line_no = 0, problems = 0, player = 0;
    bool in_section = false;
    // Each format may hold one or two %s; with one, the second argument is simply ignored.
    auto warn = [&](const char* fmt, const std::string& a, const std::string& b = std::string()) {
        ++problems;
        if (!report) return;
        std::fprintf(report, "%s:%d: ", label, line_no);
        std::fprintf(report, fmt, a.c_str(), b.c_str());
        std::fputc('\n', report);
    };
    while (std::getline(in, raw)) {
        ++line_no;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // A missing bracket is tolerated: "[player2]" and "[player2" both give "player2".
            const std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            // Player 0 means that lines are skipped. With in_section set, the lines under a bad
            // section stay silent, since its header has already been reported.
            player = 0;
            in_section = true;
            if (name.size() == 7 && name.compare(0, 6, "player") == 0 && name[6] >= '1' && name[6] <= '5')
                player = name[6] - '0';
            else
                warn("section [%s] is not player1 to player5; its lines are ignored", name);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            warn("'%s' is not 'input = key'; ignored", line);
            continue;
        }
        if (player == 0) {
            if (!in_section) warn("'%s' stands before any [playerN] section; ignored", line);
            continue;
        }
        const std::string key = lower(trim(line.substr(0, eq)));
        const std::string value = trim(line.substr(eq + 1));
        int row = -1;
        for (int r = 0; r < KB_ROWS; ++r)
            if (key == s_buttons[r].name) row = r;
        if (row < 0) {
            warn("unknown input '%s'; ignored", key);
            continue;
        }
        // Only the first comma splits: "X, Mouse1" gives "X" and "Mouse1". Without a comma,
        // substr(0, npos) takes the whole value as the primary.
        const size_t comma = value.find(',');
        const std::string primary = trim(value.substr(0, comma));
        const std::string alternate = comma == std::string::npos ? std::string() : trim(value.substr(comma + 1));
        int32_t code = 0;
        // The two names are judged separately, so an unknown primary does not stop a good second
        // binding from being stored.
        if (lookup_key_name(primary, code)) s_binds[player - 1][row] = code;
        else
            warn("unknown key name '%s' for %s; the binding stays as it was", primary,
                 std::string(s_buttons[row].name) + " (player " + std::to_string(player) + ")");
        // Without a comma the alternate is empty, which is a known name with code 0, so the line
        // clears any earlier second binding.
        if (lookup_key_name(alternate, code)) s_alt_binds[player - 1][row] = code;
        else
            warn("unknown key name '%s' for the second binding of %s; the binding stays as it was", alternate,
                 std::string(s_buttons[row].name) + " (player " + std::to_string(player) + ")");
    }
    // A player with nothing bound at all gets the defaults back.
    for (int p = 0; p < KB_PLAYERS; ++p)
        if (std::all_of(std::begin(s_binds[p]), std::end(s_binds[p]), [](int32_t c) { return c == 0; }))
            std::copy(std::begin(s_default_binds), std::end(s_default_binds), s_binds[p]);
    return problems;
}

void psx_keybinds_init(const char* dir_or_path) {
    // Set before the read because creating a missing file and any later save both use this path.
    s_ini_path = ini_path_for(dir_or_path);
    std::string text, err;
    bool missing = false;
    if (!platform_read_file(s_ini_path, text, kMaxFileSize, &err, &missing)) {
        // Only a file that is not there is written; anything else that cannot be read is the
        // user's and stays as it is.
        if (missing) write_ini();
        else std::fprintf(stderr, "[Keybinds] %s; using the current binds\n", err.c_str());
        return;
    }
    // No report stream is passed here, so what happens to the messages depends on the default
    // argument in the header.
    keybinds_load_text(text, s_ini_path.c_str());
    std::printf("[Keybinds] Loaded %s\n", s_ini_path.c_str());
}

int psx_keybinds_save(void) {
    if (s_ini_path.empty()) s_ini_path = "keybinds.ini";
    return write_ini();
}

// Points at the live table, so later changes show through it. The first index is the player from
// 0, and the alternates are not included.
const int32_t (*psx_keybinds_get(void))[KB_ROWS] { return s_binds; }

const char* psx_keybinds_path(void) { return s_ini_path.c_str(); }

uint16_t psx_keybinds_pad_word(const uint8_t* state, int player) {
    if (!state || !valid_player(player)) return 0xFFFF;
    const uint32_t mouse = mouse_buttons();
    // Starts with all bits set, meaning nothing pressed, and each active row clears its bit. Up
    // and Cross together give 0xFFFF & ~0x0010 & ~0x4000 = 0xBFEF.
    uint16_t word = 0xFFFF;
    for (int r = 0; r < 16; ++r)
        if (row_active(player, r, state, mouse)) word &= uint16_t(~s_buttons[r].mask);
    return word;
}

// The bytes are left X, left Y, right X, right Y, with 0x00 for left or up and 0xFF for right or
// down. A byte whose keys are both released keeps the caller's value, so the caller must fill in
// the resting position first.
void psx_keybinds_sticks(const uint8_t* state, int player, uint8_t sticks[4]) {
    if (!state || !sticks || !valid_player(player)) return;
    const uint32_t mouse = mouse_buttons();
    // Rows of the minus and plus key of each stick byte; plus wins when both are held.
    static constexpr int kAxes[4][2] = {{18, 19}, {16, 17}, {22, 23}, {20, 21}};
    for (int a = 0; a < 4; ++a) {
        if (row_active(player, kAxes[a][0], state, mouse)) sticks[a] = 0x00;
        if (row_active(player, kAxes[a][1], state, mouse)) sticks[a] = 0xFF;
    }
}

int psx_keybinds_dpad_active(const uint8_t* state, int player) {
    if (!state || !valid_player(player)) return 0;
    const uint32_t mouse = mouse_buttons();
    // Tests only the d-pad rows 0 to 3. The default left stick uses the same arrow keys, so this
    // tells a caller when an arrow is also acting as the d-pad.
    for (int r = 0; r < 4; ++r)
        if (row_active(player, r, state, mouse)) return 1;
    return 0;
}

int psx_keybinds_button_count(void) { return KB_ROWS; }

const char* psx_keybinds_button_name(uint32_t row) { return row < KB_ROWS ? s_buttons[row].name : "?"; }

const char* psx_keybinds_button_label(uint32_t row) { return row < KB_ROWS ? s_buttons[row].label : "?"; }

// 0 stands for an unbound row as well as for a player or row out of range.
int32_t psx_keybinds_get_button(int player, uint32_t row) {
    return valid_player(player) && row < KB_ROWS ? s_binds[player - 1][row] : 0;
}

// A code is bound at most once per player: setting it removes it from the other bindings.
void psx_keybinds_set_button(int player, uint32_t row, int32_t code) {
    if (!valid_player(player) || row >= KB_ROWS) return;
    int32_t* prim = s_binds[player - 1];
    int32_t* alt = s_alt_binds[player - 1];
    // Unbinding skips the sweep, since 0 may stand in many rows at once. For a real code the sweep
    // also covers the stick rows: setting "up" to its default 82 unbinds "ls_up", which shares
    // that key.
    if (code != 0)
        for (uint32_t r = 0; r < KB_ROWS; ++r) {
            if (r != row && prim[r] == code) prim[r] = 0;
            // The row's own alternate is cleared too, so one input does not hold the same code
            // twice.
            if (alt[r] == code) alt[r] = 0;
        }
    prim[row] = code;
}

// A player out of range reads player 1's alternates, unlike psx_keybinds_get_button, which returns
// 0.
int32_t psx_keybinds_get_button_alt(int player, uint32_t row) {
    if (row >= KB_ROWS) return 0;
    return s_alt_binds[valid_player(player) ? player - 1 : 0][row];
}

void psx_keybinds_set_button_alt(int player, uint32_t row, int32_t code) {
    if (row >= KB_ROWS) return;
    int32_t* prim = s_binds[valid_player(player) ? player - 1 : 0];
    int32_t* alt = s_alt_binds[valid_player(player) ? player - 1 : 0];
    if (code != 0)
        for (uint32_t r = 0; r < KB_ROWS; ++r) {
            // Here the row's own primary is cleared as well: giving an input's primary key as its
            // alternate moves the key instead of doubling it.
            if (prim[r] == code) prim[r] = 0;
            if (r != row && alt[r] == code) alt[r] = 0;
        }
    alt[row] = code;
}

// Changes the tables only; the file keeps the old binds until psx_keybinds_save is called.
void psx_keybinds_reset_player(int player) {
    if (!valid_player(player)) return;
    std::copy(std::begin(s_default_binds), std::end(s_default_binds), s_binds[player - 1]);
    std::fill(std::begin(s_alt_binds[player - 1]), std::end(s_alt_binds[player - 1]), 0);
}

// Replaces the whole mask, so the caller must pass all the buttons held at that moment; 0 releases
// them.
void psx_keybinds_note_mouse(uint32_t mask) { s_noted_mouse = mask; }
