// The save-state menu and the rewind browser as the frame loop runs them: each is modal, so
// while it is open the frame body stays in its loop (the guest frozen, the paused frame with
// the overlay presented every 8 ms), driven by the keyboard and player 1's gamepad. When a
// loop ends the pads are held released for a moment, so that the buttons used in the menu
// do not reach the game.
#pragma once

#include <cstdint>

union SDL_Event;

namespace kv::host {

// The "SaveStateMenu" hotkey: `key` is the keycode that pressed it, 0 for the gamepad binding.
// Ignored while the rewind browser is open; closes an open menu, else opens it on the last
// selected slot.
void modal_action_save_state_menu(int32_t key);
// The same with the key of the event the frame's event loop is handling (0 after it).
void modal_action_save_state_menu_from_event(void);
// The "Rewind" hotkey: opens or closes the browser.
void modal_action_rewind(void);

// Every event of the frame's own event loop passes here first (a released opening key).
void modal_menus_note_event(const SDL_Event& event);
void modal_menus_events_done(void);

// Runs the save-state menu loop and then the rewind browser loop while they are open.
void modal_menus_run(void);

// One pass of each loop without the present and the sleep: events already queued, then
// player 1's gamepad. `now` is the host clock in ms. Whether the loop is still open.
bool savestate_menu_pass(uint64_t now);
bool rewind_browser_pass(uint64_t now);

// Player 1's gamepad as the save-state menu reads it.
struct MenuPadInput {
    bool dpad_left, dpad_up, dpad_right, dpad_down;
    int16_t left_x;
    bool south, west, east;
    bool toggle;  // the save-state-menu gamepad binding
};
// Navigation memory: the buttons at the previous pass, the held direction and its last step.
struct MenuPadNav {
    bool load_was, save_was, cancel_was, toggle_was;
    int held_dir;
    uint64_t last_step_ms;
};
// What one pass of the gamepad asks for.
struct MenuPadResult {
    int step;  // -1, 0, +1
    bool load, save, close;
};
// The gamepad step of the menu: a new direction steps at once, a held one every 160 ms.
// `ignore_toggle` holds the binding that opened the menu until it is seen released (cleared
// here when it is).
MenuPadResult savestate_menu_poll_nav(MenuPadNav* nav, const MenuPadInput& in, bool* ignore_toggle, uint64_t now);

// The rewind browser's four held inputs from player 1's pad word (active low), the keyboard
// state (SDL scancodes) and the gamepad: left, right, confirm, cancel.
struct RewindHeld {
    bool left, right, confirm, cancel;
};
struct RewindPadInput {
    bool present;
    bool dpad_left, dpad_right;
    int16_t left_x;
    bool south, east, back, right_stick;
};
RewindHeld rewind_held_inputs(uint16_t pad_word, const uint8_t* keys, const RewindPadInput& pad);

// The key that opened the menu, 0 when it was released or the gamepad opened it (tests).
int32_t modal_menu_open_key(void);
// Forgets the loops' state (tests).
void modal_menus_reset(void);

}  // namespace kv::host
