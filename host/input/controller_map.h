// Controller maps: which host gamepad buttons and axes drive each of the 24 logical pad
// inputs, globally and per device (SDL GUID text), and the reading of a gamepad through them.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

struct PlayerInput;

// One host input: kind 1 button, 2 axis pushed positive, 3 axis pushed negative.
struct ControllerSource {
    int32_t kind;
    int32_t code;
    bool operator==(const ControllerSource&) const = default;
};

struct PsxButtonMap {
    uint16_t mask;  // button bit cleared when active; 0 for the stick directions
    const char* name;
    std::vector<ControllerSource> sources;  // any one active makes the input active
    uint16_t dpad_mask;  // left-stick directions: the d-pad bit they press on a digital pad
};

constexpr int kControllerMapSize = 24;
using ControllerMap = std::array<PsxButtonMap, kControllerMapSize>;

extern ControllerMap controller_map;
extern std::unordered_map<std::string, ControllerMap> controller_maps_by_guid;
extern int32_t controller_deadzone;
extern int32_t controller_anti_deadzone;

// The source-list grammar of "input.ini". Pieces that name nothing go to `unknown` when given.
std::vector<ControllerSource> parse_source_list(const std::string& text, std::vector<std::string>* unknown = nullptr);
// Replaces the source list of the entry called `name`; other names change nothing.
void apply_sources_to_map(ControllerMap& map, const char* name, const char* sources);
// Every entry of the map gets its default source list.
void controller_map_apply_defaults(ControllerMap& map);
// The player's per-GUID map when there is one, else the global map.
const ControllerMap& controller_map_for(const PlayerInput& player);
const ControllerMap& controller_map_for_guid(const char* guid);

uint16_t controller_pad_buttons(const ControllerMap& map, SDL_GameController* pad, bool analog, int32_t threshold);
void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti, uint8_t* out_x, uint8_t* out_y);
void pad_sticks_for(const PlayerInput& player, int number, uint8_t out[4]);

// Resets the maps to their defaults, then reads "input.ini" (mapping sections, deadzone,
// enabled). Unknown names are reported as "<path>:<line>: ..." and leave the entry as it
// was. False when the file does not open (the defaults stay).
bool controller_maps_load_input_ini(const std::string& path);
// The same from text over the current maps, problems to `report` (null: nowhere); returns
// the number of problems.
int controller_maps_load_input_text(const std::string& text, const char* label, std::FILE* report = stderr);
// Default maps, deadzones and no per-device maps.
void controller_maps_reset(void);
