// Once per frame: each player's keyboard or gamepad into the emulated pads (button word,
// sticks, pad type); the assignment of gamepads to players; the mods' pad-mode policy; the
// input guard after a save-state load; the samples netplay sends.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "runtime/sio/sio.h"
#include "savestate/savestate_services.h"  // the input guard after a load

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

// What the play session's rollback self-check and Start diagnostics take from the pad
// sampling. The session installs them (copied; null empties every slot); an empty slot means
// no self-check and no Start logs.
struct PadSampleReports {
    // 1 when the self-check's input mash supplies this frame's word for pad 0 (in *word).
    int (*selfcheck_mash_override)(uint16_t* word);
    // The pad as sampled: the self-check records it while it records or compares.
    void (*selfcheck_note_pad)(uint32_t slot, uint16_t buttons, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3,
                               int analog);
    int (*start_consumer_enabled)(void);
    // The next offline frame number (from 1) while the Start consumer logs, else 0.
    uint32_t (*start_consumer_offline_frame)(void);
    void (*start_consumer_note)(uint32_t port, uint32_t tick, uint16_t buttons);
    int (*start_bisect_enabled)(void);
    // One Start bisect line; a sample below 0 is not available.
    void (*start_bisect_log)(const char* path, uint32_t tick, int sdl, int cap, int deb, int sio, int latch,
                             int tip_hold, int resim);
};
void pad_sampling_set_reports(const PadSampleReports* reports);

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
