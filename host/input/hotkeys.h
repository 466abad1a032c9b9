// Host hotkeys: nine keyboard actions with up to four bindings each (from the [KeyMap]
// section of "config.ini", else built-in defaults), key matching, labels for the menus, the
// gamepad hotkey codes tested on player 1's gamepad, and the fast-forward latch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

enum HotkeyActionId : uint32_t {
    HK_FULLSCREEN = 0,
    HK_TURBO = 1,
    HK_VOLUME_UP = 2,
    HK_VOLUME_DOWN = 3,
    HK_DISPLAY_PERF = 4,
    HK_REWIND = 5,
    HK_SAVE_STATE_MENU = 6,
    HK_SCANLINES = 7,
    HK_TURBO_TOGGLE = 8,
    HK_ACTION_COUNT = 9,
};

// SDL key modifier groups; a binding stores the whole group of every modifier it needs.
constexpr uint32_t HK_MOD_SHIFT = 0x0003, HK_MOD_CTRL = 0x00C0, HK_MOD_ALT = 0x0300;

struct HotkeyBinding {
    int32_t key;       // SDL keycode
    int32_t scancode;  // 0 when SDL has none
    int32_t modifiers;
};

struct HotkeyAction {
    HotkeyBinding bindings[4];
    int32_t count;
    int32_t cleared;  // listed with no usable binding: the defaults stay away
};

extern int g_hotkey_pad_rewind;
extern int g_hotkey_pad_save_state_menu;
extern int g_hotkey_pad_fast_forward;
extern int g_hotkey_pad_fast_forward_toggle;
extern int32_t g_manual_turbo_latched;

// Reads [KeyMap] of the file (null or missing: none), then gives the defaults to every
// action that has no binding and was not cleared.
void host_keymap_load(const char* path);
// The same over the text of such a file; messages to `report` (null: nowhere).
void host_keymap_load_text(const std::string& text, const char* label, std::FILE* report);
const HotkeyAction& host_keymap_action(uint32_t action);
// The action's name in the file, "" outside 0..8.
const char* host_keymap_action_name(uint32_t action);

int32_t host_keymap_match_event(uint32_t action, int32_t key, int32_t scancode, uint32_t modifiers);
int32_t host_keymap_match(uint32_t action, int32_t key, uint32_t modifiers);
int32_t host_keymap_down(uint32_t action, const uint8_t* keyboard_state, uint32_t modifiers);
const char* host_keymap_label(uint32_t action, char* buffer, size_t size);

// 1 while the gamepad hotkey code is held on player 1's open gamepad.
int32_t hotkey_pad_binding_down(int32_t code);

void fast_forward_toggle_flip(void);
// Fast-forward multiplier of PSX_FAST_FORWARD_SPEED, read once: -1 unlimited, else 2..16.
int32_t fast_forward_multiplier(void);
// The rule it reads by: "max", "MAX" or "0" -1 (unlimited), 2..16 as given, anything else 4.
int32_t fast_forward_speed_parse(const char* text);
// Forgets the cached multiplier and drops the latch (tests).
void fast_forward_reset(void);
