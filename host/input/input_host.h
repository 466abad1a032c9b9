// The input module as the host's frame loop uses it: hand it every SDL event, call it once
// per frame, and register the functions that the hotkeys perform by the hotkey's name.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <string>

// Player settings the host shell passes on at start-up.
struct InputSettings {
    std::string exe_dir;          // "input.ini", "keybinds.ini" and "config.ini" live here
    std::string device[2];        // "none", "keyboard", "auto"/"gamepad"/"controller" or a GUID
    int pad_mode[2] = {1, 1};     // 1 analog, 2 digital, other: digital with configuration mode
    int deadzone[2] = {0, 0};
    int anti_deadzone = 0;
    bool open_gamepads = true;    // false without a window: the pads read neutral anyway
};

// Reads "input.ini", "keybinds.ini" (written when missing) and the [KeyMap] of "config.ini",
// fills the players and, when asked, opens their gamepads.
void input_startup(const InputSettings& settings);
// Closes the players' gamepads.
void input_shutdown(void);

// Hotkey actions by name: "Fullscreen", "DisplayPerf", "Rewind", "SaveStateMenu",
// "Scanlines" come from the window and save-state layers; "VolumeUp", "VolumeDown" and
// "TurboToggle" are built in and may be replaced. An empty function removes the name.
void input_register_action(const std::string& name, std::function<void()> action);
// Runs the action; false (and one message per name) when nothing is registered.
bool input_run_action(const std::string& name);

// Back to the built-in actions only (tests).
void input_actions_reset(void);
// Forgets the keys, mouse buttons and modifiers noted from events (tests).
void input_forget_keys(void);

// Key and mouse state, gamepads coming and going, hotkeys. True when a hotkey fired.
bool input_handle_event(const SDL_Event& event);

// Once per emulated frame: the pads (neutral without a window; left to the session driver
// in netplay), the gamepad hotkeys and the rumble forwarding.
void input_frame(bool have_window);
// Pads alone (the same rules as input_frame).
void input_sample_frame(bool have_window);
// The gamepad hotkeys on their press edges.
void input_poll_pad_hotkeys(void);
// The emulated pads' motors onto the players' gamepads.
void input_forward_rumble(void);
// Rumble on a player's gamepad (0 or 1): -1 without an open gamepad, 0 sent, 1 refused
// (SDL_GetError tells why).
int input_rumble_player(int player, uint16_t low, uint16_t high, uint32_t duration_ms);
// Player 1's buttons for the host's own menus: its gamepad through its map, and its
// keyboard binds (active low, as the pad's word).
uint16_t input_player1_pad_word(void);
// Fast-forward while held: the Turbo key or the gamepad fast-forward code.
bool input_fast_forward_held(void);
