/*
 * Turns the state of a host gamepad into the emulated pad's button word and stick bytes, by way of
 * a table of 24 entries that each hold a list of host sources. Text from input.ini goes through
 * parse_source_list and source_of into those lists, either in the global map or in a copy kept per
 * device GUID. Reading picks the device's own map if there is one, then tests the listed sources
 * against the pad. Buttons come out as an active-low word, sticks as two bytes each, centred on
 * 0x80. The maps and deadzones are shared globals, and loading a file resets them all first.
 */
#include "host/input/controller_map.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/input/keybinds.h"
#include "host/input/pad_sampling.h"
#include "host/input/text_util.h"

namespace {

using kv::input::lower;
using kv::input::trim;

// The fixed part of a map entry plus its default sources, written in the same grammar as
// input.ini.
struct MapRow {
    const char* name;
    uint16_t mask;
    uint16_t dpad_mask;
    const char* sources;
};

// The position of a row is its index in every ControllerMap, and the names are the keys accepted
// in mapping sections. The stick rows must stay in the order up, down, left, right, because
// stick_bytes reaches them by offset.
constexpr MapRow kRows[kControllerMapSize] = {
    {"up", 0x0010, 0, "dpup"},
    {"down", 0x0040, 0, "dpdown"},
    {"left", 0x0080, 0, "dpleft"},
    {"right", 0x0020, 0, "dpright"},
    {"cross", 0x4000, 0, "a"},
    {"circle", 0x2000, 0, "b"},
    {"square", 0x8000, 0, "x"},
    {"triangle", 0x1000, 0, "y"},
    {"l1", 0x0400, 0, "leftshoulder"},
    {"r1", 0x0800, 0, "rightshoulder"},
    {"l2", 0x0100, 0, "lefttrigger"},
    {"r2", 0x0200, 0, "righttrigger"},
    {"l3", 0x0002, 0, "leftstick"},
    {"r3", 0x0004, 0, "rightstick"},
    {"start", 0x0008, 0, "start"},
    {"select", 0x0001, 0, "back"},
    {"ls_up", 0, 0x0010, "lefty-"},
    {"ls_down", 0, 0x0040, "lefty+"},
    {"ls_left", 0, 0x0080, "leftx-"},
    {"ls_right", 0, 0x0020, "leftx+"},
    {"rs_up", 0, 0, "righty-"},
    {"rs_down", 0, 0, "righty+"},
    {"rs_left", 0, 0, "rightx-"},
    {"rs_right", 0, 0, "rightx+"},
};

// Indices of the stick rows in kRows; a row added or moved before them has to be matched here.
enum { kLsUp = 16, kLsDown, kLsLeft, kLsRight, kRsUp, kRsDown, kRsLeft, kRsRight };

// The values of ControllerSource::kind. Zero, as in a value-initialised source, is none of these
// and is never active.
constexpr int32_t kButton = 1, kAxisPos = 2, kAxisNeg = 3;

// Names and masks go in first, because the defaults are applied by looking entries up by name.
ControllerMap make_map() {
    ControllerMap m;
    for (int i = 0; i < kControllerMapSize; ++i) m[i] = PsxButtonMap{kRows[i].mask, kRows[i].name, {}, kRows[i].dpad_mask};
    controller_map_apply_defaults(m);
    return m;
}

int row_of(const std::string& name) {
    for (int i = 0; i < kControllerMapSize; ++i)
        if (name == kRows[i].name) return i;
    return -1;
}

// A code outside SDL's axis range reads as 0, a centred axis, so it never passes a threshold of 0
// or more.
int16_t axis(SDL_GameController* pad, int32_t code) {
    if (code < 0 || code >= SDL_CONTROLLER_AXIS_MAX) return 0;
    return SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(code));
}

// Axis comparisons are strict: with a threshold of 3277 a value of 3277 is still inactive and 3278
// is active.
bool source_active(SDL_GameController* pad, const ControllerSource& s, int32_t threshold) {
    switch (s.kind) {
    case kButton:
        return s.code >= 0 && s.code < SDL_CONTROLLER_BUTTON_MAX &&
               SDL_GameControllerGetButton(pad, SDL_GameControllerButton(s.code)) != 0;
    case kAxisPos: return axis(pad, s.code) > threshold;
    case kAxisNeg: return axis(pad, s.code) < -threshold;
    default: return false;
    }
}

bool entry_active(SDL_GameController* pad, const PsxButtonMap& e, int32_t threshold) {
    for (const ControllerSource& s : e.sources)
        if (source_active(pad, s, threshold)) return true;
    return false;
}

bool single_axis_source(const PsxButtonMap& e, int32_t kind, int32_t code) {
    return e.sources.size() == 1 && e.sources[0].kind == kind && e.sources[0].code == code;
}

// One stick's two bytes from its four direction entries: straight from the axes when the
// entries hold exactly the stick's own axes, else built from whatever sources they name.
void stick_bytes(SDL_GameController* pad, const ControllerMap& m, int up, int x_axis, int32_t deadzone, uint8_t* out) {
    // SDL numbers the axes left x 0, left y 1, right x 2, right y 3, so each y follows its x.
    const int y_axis = x_axis + 1;
    // One extra or different source in any of the four entries makes the whole stick take the
    // built-up path below.
    const bool plain = single_axis_source(m[up], kAxisNeg, y_axis) && single_axis_source(m[up + 1], kAxisPos, y_axis) &&
                       single_axis_source(m[up + 2], kAxisNeg, x_axis) &&
                       single_axis_source(m[up + 3], kAxisPos, x_axis);
    if (plain) {
        psx_stick_to_dualshock(axis(pad, x_axis), axis(pad, y_axis), deadzone, controller_anti_deadzone, &out[0],
                               &out[1]);
        return;
    }
    // Here each direction is on or off, so an axis past the deadzone gives full deflection. When
    // opposite directions are both active the later test wins: right over left, and down over up.
    out[0] = 0x80;
    if (entry_active(pad, m[up + 2], deadzone)) out[0] = 0x00;
    if (entry_active(pad, m[up + 3], deadzone)) out[0] = 0xFF;
    out[1] = 0x80;
    if (entry_active(pad, m[up], deadzone)) out[1] = 0x00;
    if (entry_active(pad, m[up + 1], deadzone)) out[1] = 0xFF;
}

// Which source a name gives; false when it names nothing. `dir` is +1, -1 or 0 (none).
bool source_of(const std::string& name, int dir, ControllerSource& out) {
    // The numbers are SDL's own button codes, with several accepted spellings for the same button.
    // The names used by kRows are all found in these local tables.
    static const struct {
        const char* name;
        int32_t button;
    } kButtons[] = {{"a", 0},          {"b", 1},          {"x", 2},           {"y", 3},
                    {"back", 4},       {"view", 4},       {"select", 4},      {"guide", 5},
                    {"start", 6},      {"menu", 6},       {"leftstick", 7},   {"rightstick", 8},
                    {"leftshoulder", 9}, {"lb", 9},       {"l1", 9},          {"rightshoulder", 10},
                    {"rb", 10},        {"r1", 10},        {"dpup", 11},       {"dpadup", 11},
                    {"dpdown", 12},    {"dpaddown", 12},  {"dpleft", 13},     {"dpadleft", 13},
                    {"dpright", 14},   {"dpadright", 14}};
    for (const auto& b : kButtons)
        if (name == b.name) {
            out = {kButton, b.button};
            return true;
        }
    // A trigger named without a sign counts as pushed positive, which is the direction in which
    // SDL reports trigger travel.
    const int32_t signed_kind = dir < 0 ? kAxisNeg : kAxisPos;
    static const struct {
        const char* name;
        int32_t axis;
    } kTriggers[] = {{"lefttrigger", 4}, {"lt", 4}, {"l2", 4}, {"righttrigger", 5}, {"rt", 5}, {"r2", 5}};
    for (const auto& t : kTriggers)
        if (name == t.name) {
            out = {signed_kind, t.axis};
            return true;
        }
    static const char* const kSticks[] = {"leftx", "lefty", "rightx", "righty"};
    for (int a = 0; a < 4; ++a)
        if (name == kSticks[a]) {
            if (dir == 0) return false;  // a stick axis needs its side
            out = {signed_kind, a};
            return true;
        }
    // These names already contain their side, so a sign after them is ignored. Down is the
    // positive y direction in SDL.
    static const struct {
        const char* name;
        ControllerSource src;
    } kDirections[] = {{"lsright", {kAxisPos, 0}}, {"lsleft", {kAxisNeg, 0}}, {"lsdown", {kAxisPos, 1}},
                       {"lsup", {kAxisNeg, 1}},    {"rsright", {kAxisPos, 2}}, {"rsleft", {kAxisNeg, 2}},
                       {"rsdown", {kAxisPos, 3}},  {"rsup", {kAxisNeg, 3}}};
    for (const auto& d : kDirections)
        if (name == d.name) {
            out = d.src;
            return true;
        }
    // Buttons outside the table above, such as paddle1, are still found through SDL's own names.
    const SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(name.c_str());
    if (b != SDL_CONTROLLER_BUTTON_INVALID) {
        out = {kButton, int32_t(b)};
        return true;
    }
    const SDL_GameControllerAxis a = SDL_GameControllerGetAxisFromString(name.c_str());
    if (a != SDL_CONTROLLER_AXIS_INVALID) {
        out = {signed_kind, int32_t(a)};
        return true;
    }
    return false;
}

}  // namespace

ControllerMap controller_map = make_map();
// Keys are lower case, because the loader lowers section names, and lookups compare the GUID text
// exactly.
std::unordered_map<std::string, ControllerMap> controller_maps_by_guid;
// A tenth of the axis range 32767, rounded. It doubles as the threshold at which an axis counts as
// pressed when the caller gives none.
int32_t controller_deadzone = 3277;
// The output length at which stick movement starts once past the deadzone; 0 lets it grow from the
// centre.
int32_t controller_anti_deadzone = 0;

std::vector<ControllerSource> parse_source_list(const std::string& text, std::vector<std::string>* unknown) {
    std::vector<ControllerSource> out;
    std::stringstream in(text);
    std::string piece;
    while (std::getline(in, piece, ',')) {
        std::string name = lower(trim(piece));
        // These words add no source and are not reported as unknown, so "cross = none" leaves the
        // button without input.
        if (name.empty() || name == "none" || name == "disabled") continue;
        int dir = 0;
        const char last = name.back();
        // A trailing sign is the axis direction: "lefty-" becomes "lefty" with dir -1. It is split
        // off only after a letter, digit or underscore.
        if (name.size() > 1 && (last == '+' || last == '-')) {
            const unsigned char before = static_cast<unsigned char>(name[name.size() - 2]);
            if (std::isalnum(before) || before == '_') {
                dir = last == '+' ? 1 : -1;
                name.pop_back();
            }
        }
        ControllerSource s{};
        // The unknown piece is kept in the user's spelling, not the lowered one, for the message.
        if (source_of(name, dir, s)) out.push_back(s);
        else if (unknown) unknown->push_back(trim(piece));
    }
    return out;
}

// A null source list empties the entry, just as an empty text does.
void apply_sources_to_map(ControllerMap& map, const char* name, const char* sources) {
    if (!name) return;
    for (PsxButtonMap& e : map)
        if (std::string(e.name) == name) e.sources = parse_source_list(sources ? sources : "");
}

void controller_map_apply_defaults(ControllerMap& map) {
    for (int i = 0; i < kControllerMapSize; ++i) apply_sources_to_map(map, kRows[i].name, kRows[i].sources);
}

// The result refers into the shared maps: controller_maps_reset destroys the per-device ones, so
// do not keep the reference across a reload.
const ControllerMap& controller_map_for_guid(const char* guid) {
    if (guid && *guid) {
        auto it = controller_maps_by_guid.find(guid);
        if (it != controller_maps_by_guid.end()) return it->second;
    }
    return controller_map;
}

const ControllerMap& controller_map_for(const PlayerInput& player) { return controller_map_for_guid(player.guid); }

// Bits are active-low: no pad or nothing pressed gives 0xFFFF, and cross alone gives 0xFFFF &
// ~0x4000 = 0xBFFF. A threshold of 0 or less means the global deadzone.
uint16_t controller_pad_buttons(const ControllerMap& map, SDL_GameController* pad, bool analog, int32_t threshold) {
    if (!pad) return 0xFFFF;
    if (threshold <= 0) threshold = controller_deadzone;
    uint16_t word = 0xFFFF;
    for (const PsxButtonMap& e : map) {
        bool active = false;
        for (const ControllerSource& s : e.sources) {
            // In analog mode the sticks go to the stick bytes, not the word.
            if (analog && s.kind != kButton && s.code >= 0 && s.code <= 3) continue;
            if (source_active(pad, s, threshold)) {
                active = true;
                break;
            }
        }
        if (!active) continue;
        word &= uint16_t(~e.mask);
        // On a digital pad the left stick presses the d-pad, so ls_up clears the same bit 0x0010
        // as up. The right stick rows have both masks 0 and change nothing.
        if (!analog) word &= uint16_t(~e.dpad_mask);
    }
    return word;
}

// The deadzone is radial: the length of the vector is rescaled and its direction kept. With
// deadzone 3277, anti 0 and y 0, x = 20000 gives t = 16723 / 29490 = 0.567, a length of about
// 18581, and 18581 >> 8 = 72, so the byte is 72 + 128 = 0xC8. x = 32767 gives 0xFF and x = -32768
// gives 0x00.
void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti, uint8_t* out_x, uint8_t* out_y) {
    anti = std::clamp(anti, 0, 32767);
    uint8_t rx = 0x80, ry = 0x80;
    const double d = std::max(deadzone, 0);
    const double fx = int16_t(x), fy = int16_t(y);
    const double m = std::sqrt(fx * fx + fy * fy);
    // A deadzone of 32767 would make the divisor below zero, so from there on the stick stays
    // centred.
    if (deadzone <= 32766 && m > d && m != 0.0) {
        // The length is capped at 32767, so a corner with x = y = 32767 is drawn in to about 23170
        // per axis and gives 0xDA, not 0xFF.
        const double t = std::clamp((std::min(m, 32767.0) - d) / (32767.0 - d), 0.0, 1.0);
        const double scale = ((32767.0 - anti) * t + anti) / m;
        auto byte = [scale](double v) {
            const long r = std::clamp(std::lround(v * scale), -32768L, 32767L);
            return uint8_t(((r >> 8) + 0x80) & 0xFF);
        };
        rx = byte(fx);
        ry = byte(fy);
    }
    if (out_x) *out_x = rx;
    if (out_y) *out_y = ry;
}

// Writes left x, left y, right x, right y. Kind 2 reads the gamepad and kind 1 the keyboard; other
// kinds, or kind 2 without an open pad, leave both sticks centred.
void pad_sticks_for(const PlayerInput& player, int number, uint8_t out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0x80;
    if (player.kind == 2 && player.gamepad) {
        const ControllerMap& m = controller_map_for(player);
        // A player's own deadzone counts from 1 upwards; 0 or less falls back to the global one.
        const int32_t dz = player.deadzone >= 1 ? player.deadzone : controller_deadzone;
        stick_bytes(player.gamepad, m, kLsUp, 0, dz, &out[0]);
        stick_bytes(player.gamepad, m, kRsUp, 2, dz, &out[2]);
    } else if (player.kind == 1) {
        psx_keybinds_sticks(input_keyboard_state(), number, out);
    }
}

void controller_maps_reset(void) {
    controller_map = make_map();
    controller_maps_by_guid.clear();
    controller_deadzone = 3277;
    controller_anti_deadzone = 0;
}

int controller_maps_load_input_text(const std::string& text, const char* label, std::FILE* report) {
    std::istringstream in(text);
    std::string raw, section;
    int line_no = 0, problems = 0;
    bool enabled = true;
    // Problems are counted even when there is no report stream, so the return value does not
    // depend on it.
    auto warn = [&](const std::string& what) {
        if (report) std::fprintf(report, "%s:%d: %s\n", label, line_no, what.c_str());
        ++problems;
    };
    while (std::getline(in, raw)) {
        ++line_no;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = lower(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = lower(trim(line.substr(0, eq)));
        const std::string value = trim(line.substr(eq + 1));
        ControllerMap* map = nullptr;
        if (section == "mapping") {
            map = &controller_map;
        } else if (section.compare(0, 8, "mapping.") == 0) {
            // A new device map starts as a copy of the global map as it stands at this line.
            // Entries of [mapping] read earlier are inherited, later ones are not; a repeated
            // section goes on with the existing map.
            auto [it, added] = controller_maps_by_guid.try_emplace(section.substr(8), controller_map);
            map = &it->second;
        }
        if (map) {
            const int row = row_of(key);
            if (row < 0) {
                warn("unknown button '" + key + "' ignored");
                continue;
            }
            std::vector<std::string> unknown;
            std::vector<ControllerSource> sources = parse_source_list(value, &unknown);
            // One unknown name rejects the whole line, so an entry is never left with half of its
            // new list. Only the first such name is printed.
            if (!unknown.empty()) {
                warn("unknown gamepad input '" + unknown.front() + "' for " + key + "; the entry keeps its sources");
                continue;
            }
            (*map)[row].sources = std::move(sources);
        } else if (key == "deadzone") {
            // The whole value has to be a number: "12x" is refused, while 40000 is clamped to
            // 32767 and -5 to 0. This key and enabled are taken in any section that is not a
            // mapping section.
            char* end = nullptr;
            const long v = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end) warn("deadzone '" + value + "' is not a number; it stays " +
                                            std::to_string(controller_deadzone));
            else controller_deadzone = int32_t(std::clamp(v, 0L, 32767L));
        } else if (key == "enabled") {
            const std::string v = lower(value);
            if (v == "1" || v == "on" || v == "yes" || v == "true") enabled = true;
            else if (v == "0" || v == "off" || v == "no" || v == "false") enabled = false;
            else warn("enabled '" + value + "' is not on or off; ignored");
        }
    }
    // Applied after the last line, so the place of enabled in the text does not matter. Only the
    // source lists are emptied; names and masks stay.
    if (!enabled) {
        for (PsxButtonMap& e : controller_map) e.sources.clear();
        for (auto& [guid, m] : controller_maps_by_guid)
            for (PsxButtonMap& e : m) e.sources.clear();
    }
    return problems;
}

bool controller_maps_load_input_ini(const std::string& path) {
    // The reset comes before the file is opened, so a failed open leaves the defaults and not the
    // previous maps.
    controller_maps_reset();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    controller_maps_load_input_text(text.str(), path.c_str());
    return true;
}
