// Once per frame: each player's keyboard or gamepad into the emulated pads (button word,
// sticks, pad type); the assignment of gamepads to players; the mods' pad-mode policy; the
// input guard after a save-state load; the samples netplay sends.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "runtime/sio/sio.h"

struct PlayerInput {
    int32_t kind;    // 0 none, 1 keyboard, 2 gamepad
    char guid[40];   // wanted gamepad; empty: the first free one
    int32_t mode;    // 1 analog, 2 digital, other: digital with configuration mode
    int32_t deadzone;  // 0 or less: controller_deadzone
    SDL_GameController* gamepad;
    int32_t joystick_id;  // -1 none
    uint8_t rumble[4];    // last small and large motor values, refusal told, rumble sent
};

extern PlayerInput g_players[2];
extern int g_offline_pad_count;
// SDL millisecond ticks that bound the input guard after a save-state load; 0: no guard.
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;

struct PadPolicyQuery {
    uint32_t size;  // 48
    uint32_t player;
    uint32_t slot;
    uint32_t current_mode;
    uint32_t default_mode;
    uint32_t stick_active;
    uint32_t dpad_active;
    uint32_t buttons;
    uint32_t sticks[4];
};
using PadPolicyCallback = uint32_t (*)(const PadPolicyQuery*);
struct ModControllerPolicy {
    PadPolicyCallback callback;
    int32_t initial_mode;
    int32_t config_capable;
};
extern ModControllerPolicy g_mod_controller_policy[2];

struct PadSources {
    uint8_t device;
    uint8_t keyboard;
    uint8_t any;
};

// A mod's choice between analog and digital for one player (index 0 or 1, mode 1 or 2).
int32_t psx_mod_set_controller_presentation_policy(uint32_t player, PadPolicyCallback callback, uint32_t initial_mode,
                                                   int32_t config_capable);

void sample_pad_into_sio(int32_t unused);
void refresh_player_devices(void);
void close_controller(void);
int32_t controller_policy_resolve_mode(int32_t slot, int32_t number, int32_t requested, PadSources sources,
                                       const PlayerInput& player, uint16_t buttons, const uint8_t sticks[4]);
void apply_input_override_to_sio(uint16_t word);
int32_t capture_pad_slot_exclusive(int32_t slot, PsxNetPad* out, int32_t tap);

// Mode a player asks for: 2 for a keyboard player, its preference otherwise.
int32_t requested_pad_mode(const PlayerInput& player);
// The keyboard state the sampling reads: SDL's, with the keys of events handed to
// input_note_key that SDL's state does not show (synthetic events).
const uint8_t* input_keyboard_state(void);
void input_note_key(int32_t scancode, bool down);
// Milliseconds clock of the input guard and the messages (SDL_GetTicks64 unless replaced).
uint32_t input_now_ms(void);
void input_set_clock(uint32_t (*now)(void));
