/*
 * Runs the save-state menu and the rewind browser as loops nested inside the frame, each pass
 * draining SDL events, reading the gamepad, then presenting and sleeping. Opening a menu only sets
 * state; modal_menus_run does the looping. The press that opened the save-state menu must not also
 * act in it, so the opening key and the gamepad binding are each tracked until released. For that,
 * the frame's event loop has to pass each event to modal_menus_note_event before acting on it and
 * call modal_menus_events_done afterwards.
 */
#include "host/modal_menus.h"

#include <SDL.h>

#include <algorithm>
#include <iterator>

#include "debug/freeze/freeze_watchdog.h"
#include "host/crash_report.h"
#include "host/frame_loop.h"
#include "host/input/hotkeys.h"
#include "host/input/input_host.h"
#include "host/input/pad_sampling.h"
#include "savestate/menu.h"
#include "savestate/rewind.h"
#include "savestate/savestate_services.h"

namespace kv::host {

namespace {

// About half of the stick's travel, as SDL axes run from -32768 to 32767.
constexpr int16_t kStickThreshold = 16000;
// Slept in full after each present, so a pass takes at least this long.
constexpr uint64_t kPassMs = 8;

int32_t s_open_key = 0;              // keycode that opened the menu, 0 once released
bool s_ignore_toggle_release = false;  // the gamepad binding must be seen released first
MenuPadNav s_nav{};
int32_t s_event_key = 0;  // key of the event being handled by the frame's event loop

// Null unless player 1's input kind is 2. The two helpers below read null as "not pressed" and
// "centred", so callers need no test of their own.
SDL_GameController* player1_gamepad() {
    const PlayerInput& p = g_players[0];
    return p.kind == 2 ? p.gamepad : nullptr;
}

bool button(SDL_GameController* pad, SDL_GameControllerButton b) {
    return pad && SDL_GameControllerGetButton(pad, b) != 0;
}

int16_t left_x(SDL_GameController* pad) { return pad ? SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX) : 0; }

// Window close inside a menu is the orderly exit, in netplay too.
[[noreturn]] void quit_from_menu() { frame_action_quit("sdl_window_close"); }

// Keys, mouse buttons and gamepads keep the input layer's view up to date; only the key
// presses act in the menus.
void note_key(const SDL_Event& ev) {
    input_note_key(int32_t(ev.key.keysym.scancode), ev.type == SDL_KEYDOWN);
}

bool device_event(const SDL_Event& ev) {
    if (ev.type != SDL_CONTROLLERDEVICEADDED && ev.type != SDL_CONTROLLERDEVICEREMOVED) return false;
    input_handle_event(ev);
    return true;
}

// The global is what the menu code works from and the second call updates the displayed state;
// both must change together.
void select_slot(int slot) {
    savestate_menu_slot = slot;
    psx_savestate_menu_set_state(1, slot);
}

void close_menu() {
    // The test matters because closing goes through a toggle: a second close request in the same
    // pass must not toggle again.
    if (savestate_menu_open) savestate_menu_toggle();  // closes with "Save states closed"
}

// -1 for keys that select no slot.
int slot_of_key(int32_t sym) {
    // Slots count from 0 along the number row: 1 gives 0, 9 gives 8, 0 gives 9, minus gives 10 and
    // equals gives 11.
    if (sym >= SDLK_1 && sym <= SDLK_9) return int(sym - SDLK_1);
    if (sym == SDLK_0) return 9;
    if (sym == SDLK_MINUS) return 10;
    if (sym == SDLK_EQUALS) return 11;
    return -1;
}

void menu_key_down(const SDL_KeyboardEvent& key) {
    const int32_t sym = key.keysym.sym;
    // A held key acts once; only the gamepad direction repeats while held.
    if (key.repeat) return;
    if (s_open_key != 0 && sym == s_open_key) return;  // still the press that opened it
    // Tested before the slot keys, so a menu hotkey bound to a digit closes the menu instead of
    // selecting a slot.
    if (host_keymap_match_event(HK_SAVE_STATE_MENU, sym, int32_t(key.keysym.scancode), key.keysym.mod) ||
        sym == SDLK_ESCAPE || sym == SDLK_BACKSPACE) {
        close_menu();
        return;
    }
    if (const int slot = slot_of_key(sym); slot >= 0) {
        select_slot(slot);
        return;
    }
    switch (sym) {
    case SDLK_LEFT:
    case SDLK_UP:
        savestate_menu_step(-1);
        break;
    case SDLK_RIGHT:
    case SDLK_DOWN:
        savestate_menu_step(1);
        break;
    case SDLK_RETURN:
    case SDLK_SPACE:
        // The argument is 1 to save and 0 to load, so Return or Space loads and Shift with either
        // saves.
        savestate_menu_submit((key.keysym.mod & KMOD_SHIFT) ? 1 : 0);
        break;
    case SDLK_l:
        savestate_menu_submit(0);
        break;
    case SDLK_s:
        savestate_menu_submit(1);
        break;
    default:
        break;
    }
}

// Drains the queued events while `open()` holds: a window close exits, keys are noted (the
// opening key's release too), presses go to `key_down`, gamepads come and go.
template <typename Open, typename KeyDown>
void drain_events(Open open, KeyDown key_down) {
    SDL_Event ev;
    // open() has to be tested before the poll, because SDL_PollEvent removes the event it returns.
    // Once a key closes the menu, the remaining events stay queued for the frame's own loop.
    while (open() && SDL_PollEvent(&ev)) {
        switch (ev.type) {
        case SDL_QUIT:
            // Does not return, so there is no fall-through into the key cases.
            quit_from_menu();
        case SDL_KEYUP:
            note_key(ev);
            // The frame's event loop is not running while a menu is open, so the release has to be
            // noticed here as well.
            if (ev.key.keysym.sym == s_open_key) s_open_key = 0;
            break;
        case SDL_KEYDOWN:
            note_key(ev);
            key_down(ev.key);
            break;
        default:
            device_event(ev);
            break;
        }
    }
}

// Reports what is down right now; savestate_menu_poll_nav turns it into new presses by comparing
// with the previous pass.
MenuPadInput read_menu_pad() {
    SDL_GameController* pad = player1_gamepad();
    MenuPadInput in{};
    in.dpad_left = button(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    in.dpad_up = button(pad, SDL_CONTROLLER_BUTTON_DPAD_UP);
    in.dpad_right = button(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    in.dpad_down = button(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    in.left_x = left_x(pad);
    in.south = button(pad, SDL_CONTROLLER_BUTTON_A);
    in.west = button(pad, SDL_CONTROLLER_BUTTON_X);
    in.east = button(pad, SDL_CONTROLLER_BUTTON_B);
    in.toggle = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu) != 0;
    return in;
}

RewindPadInput read_rewind_pad() {
    SDL_GameController* pad = player1_gamepad();
    RewindPadInput in{};
    in.present = pad != nullptr;
    in.dpad_left = button(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    in.dpad_right = button(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    in.left_x = left_x(pad);
    in.south = button(pad, SDL_CONTROLLER_BUTTON_A);
    in.east = button(pad, SDL_CONTROLLER_BUTTON_B);
    in.back = button(pad, SDL_CONTROLLER_BUTTON_BACK);
    in.right_stick = button(pad, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    return in;
}

// One paused frame with the overlay, then the rest of the 8 ms pass.
void pause_pass() {
    rewind_pause_present();
    SDL_Delay(uint32_t(kPassMs));
}

}  // namespace

void modal_action_save_state_menu(int32_t key) {
    // Keeps the two menus from being open at once through this hotkey.
    if (psx_rewind_is_open()) return;
    if (savestate_menu_open) {
        close_menu();
        return;
    }
    savestate_menu_open = 1;
    psx_savestate_menu_set_state(1, savestate_menu_slot);
    s_open_key = key;
    // Set for a keyboard opening too; it then clears on the first pass that finds the binding up.
    s_ignore_toggle_release = true;
    // Buttons already held when the menu opens act only once pressed anew.
    s_nav = MenuPadNav{true, true, true, true, 0, 0};
}

// Valid only while the event loop is handling the event; after modal_menus_events_done the key is
// 0, as for a gamepad opening.
void modal_action_save_state_menu_from_event(void) { modal_action_save_state_menu(s_event_key); }

void modal_action_rewind(void) { psx_rewind_toggle(); }

void modal_menus_note_event(const SDL_Event& event) {
    // Anything but a key press stores 0, so an action triggered by another kind of event does not
    // pick up an old key.
    s_event_key = event.type == SDL_KEYDOWN ? event.key.keysym.sym : 0;
    // Catches a release before the menu loop starts, or after the menu closed with the opening key
    // still down.
    if (event.type == SDL_KEYUP && event.key.keysym.sym == s_open_key) s_open_key = 0;
}

// Actions fired later in the frame, outside event handling, must not see the last event's key.
void modal_menus_events_done(void) { s_event_key = 0; }

MenuPadResult savestate_menu_poll_nav(MenuPadNav* nav, const MenuPadInput& in, bool* ignore_toggle, uint64_t now) {
    MenuPadResult r{};
    int dir = 0;
    if (in.dpad_left || in.dpad_up || in.left_x < -kStickThreshold) dir = -1;
    // Checked second, so right or down wins when opposite directions are held.
    if (in.dpad_right || in.dpad_down || in.left_x > kStickThreshold) dir = 1;
    if (dir == 0) {
        // Forgetting the direction makes the next push step at once, however soon it comes.
        nav->held_dir = 0;
    } else if (dir != nav->held_dir) {
        r.step = dir;
        nav->held_dir = dir;
        // The repeat time counts from the last step. After a step at 1000 ms, a pass at 1159 does
        // nothing and one at 1160 steps again. A late pass gives one step, not several to catch
        // up.
        nav->last_step_ms = now;
    } else if (now - nav->last_step_ms > 159) {
        r.step = dir;
        nav->last_step_ms = now;
    }
    r.load = in.south && !nav->load_was;
    r.save = in.west && !nav->save_was;
    bool toggle = in.toggle && !nav->toggle_was;
    // While the flag is set the binding closes nothing, not even on the pass that sees it
    // released. The next press then counts as new because toggle_was has been kept up to date.
    if (*ignore_toggle) {
        if (!in.toggle) *ignore_toggle = false;
        toggle = false;
    }
    r.close = (in.east && !nav->cancel_was) || toggle;
    // Stored only after all comparisons above, which need the values of the previous pass.
    nav->load_was = in.south;
    nav->save_was = in.west;
    nav->cancel_was = in.east;
    nav->toggle_was = in.toggle;
    return r;
}

// Merges three sources, any of which is enough to count as held. In the pad word a clear bit means
// pressed: 0xFFFF is nothing and 0xFF7F, with 0x0080 clear, is left. `keys` may be null; otherwise
// it is indexed by scancode. Left and right can both come out true.
RewindHeld rewind_held_inputs(uint16_t pad_word, const uint8_t* keys, const RewindPadInput& pad) {
    auto pressed = [pad_word](uint16_t bit) { return (pad_word & bit) == 0; };
    auto key = [keys](SDL_Scancode sc) { return keys && keys[sc] != 0; };
    RewindHeld h{};
    h.left = pressed(0x0080) || key(SDL_SCANCODE_LEFT) ||
             (pad.present && (pad.dpad_left || pad.left_x < -kStickThreshold));
    h.right = pressed(0x0020) || key(SDL_SCANCODE_RIGHT) ||
              (pad.present && (pad.dpad_right || pad.left_x > kStickThreshold));
    h.confirm = pressed(0x4000) || key(SDL_SCANCODE_RETURN) || key(SDL_SCANCODE_SPACE) || key(SDL_SCANCODE_Z) ||
                key(SDL_SCANCODE_A) || (pad.present && pad.south);
    h.cancel = pressed(0x0001) || pressed(0x0004) || pressed(0x2000) || key(SDL_SCANCODE_ESCAPE) ||
               key(SDL_SCANCODE_BACKSPACE) || key(SDL_SCANCODE_X) || key(SDL_SCANCODE_B) ||
               (pad.present && (pad.east || pad.back || pad.right_stick));
    return h;
}

bool savestate_menu_pass(uint64_t now) {
    // Events after the menu closed are the game's again.
    drain_events([] { return savestate_menu_open != 0; }, menu_key_down);
    // If a key closed the menu, the gamepad is not read, so a button pressed in the same pass does
    // nothing.
    if (!savestate_menu_open) return false;
    const MenuPadResult r = savestate_menu_poll_nav(&s_nav, read_menu_pad(), &s_ignore_toggle_release, now);
    if (r.step) savestate_menu_step(r.step);
    if (r.load) savestate_menu_submit(0);
    // Load goes first; if it closed the menu, a save pressed in the same pass is dropped.
    if (r.save && savestate_menu_open) savestate_menu_submit(1);
    if (r.close) close_menu();
    return savestate_menu_open != 0;
}

bool rewind_browser_pass(uint64_t now) {
    bool toggled = false;
    // A key pressed and released again within one pass still counts as held in it.
    static uint8_t pressed[SDL_NUM_SCANCODES];
    // The array is static and must be cleared on each pass, or a key tapped once would stay held.
    std::fill(std::begin(pressed), std::end(pressed), uint8_t(0));
    drain_events([] { return psx_rewind_is_open() != 0; }, [&toggled](const SDL_KeyboardEvent& key) {
        if (key.keysym.scancode > 0 && key.keysym.scancode < SDL_NUM_SCANCODES) pressed[key.keysym.scancode] = 1;
        // At most one toggle per pass, and key repeats do not count.
        if (!key.repeat && !toggled &&
            host_keymap_match_event(HK_REWIND, key.keysym.sym, int32_t(key.keysym.scancode), key.keysym.mod)) {
            toggled = true;
            psx_rewind_toggle();
        }
    });
    if (!psx_rewind_is_open()) return false;
    const uint8_t* state = input_keyboard_state();
    // Adds the keys still down to those pressed in this pass. A quick tap of Return leaves the
    // live state at 0 but pressed at 1, so confirm is held for this pass and released on the next.
    for (int i = 0; i < SDL_NUM_SCANCODES; ++i) pressed[i] |= state[i];
    const RewindHeld h = rewind_held_inputs(input_player1_pad_word(), pressed, read_rewind_pad());
    psx_rewind_nav_held(h.left, h.right, h.confirm, h.cancel, now);
    return psx_rewind_is_open() != 0;
}

void modal_menus_run(void) {
    // Returning before the hold is taken keeps the hold and its release below paired.
    if (!savestate_menu_open && !psx_rewind_is_open()) return;
    // The guest stands still on purpose while a menu is open.
    freeze_heartbeat_hold(1);
    bool ran = false;
    while (savestate_menu_open && !psx_host_soft_exit_pending()) {
        ran = true;
        // Leaves before the present, so no further paused frame is shown once the menu has closed.
        // A pending soft exit ends the loop even with the menu still open.
        if (!savestate_menu_pass(savestate_ticks_ms())) break;
        pause_pass();
    }
    // Only a loop that really ran sets the guard.
    if (ran) savestate_set_input_guard();
    ran = false;
    while (psx_rewind_is_open() && !psx_host_soft_exit_pending()) {
        ran = true;
        if (!rewind_browser_pass(savestate_ticks_ms())) break;
        pause_pass();
    }
    if (ran) savestate_set_input_guard();
    freeze_heartbeat_hold(0);
}

int32_t modal_menu_open_key(void) { return s_open_key; }

// Clears the menu flags directly instead of through the toggle, and leaves the rewind browser as
// it is.
void modal_menus_reset(void) {
    s_open_key = 0;
    s_ignore_toggle_release = false;
    s_nav = MenuPadNav{};
    s_event_key = 0;
    savestate_menu_open = 0;
    savestate_menu_slot = 0;
    psx_savestate_menu_set_state(0, 0);
}

}  // namespace kv::host
