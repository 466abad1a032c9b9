/*
 * Turns keyboard and gamepad input into pad words and stick bytes for the emulated serial port.
 * refresh_player_devices() opens or closes each player's gamepad and announces connection and pad
 * type; sample_pad_into_sio() then reads the devices, lets a mod policy choose the mode, applies
 * the guard and writes the result. capture_pad_slot_exclusive() makes a similar sample but returns
 * it in a struct, and apply_input_override_to_sio() feeds a given word to the first pad. In a pad
 * word a pressed button is a 0 bit, so 0xFFFF is neutral and sources are combined with AND. Stick
 * bytes rest at 0x80.
 */
#include "host/input/pad_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "host/input/controller_map.h"
#include "host/input/keybinds.h"
#include "runtime/core/session_port.h"
#include "runtime/sio/pad_input.h"

// Kind 0 is no device, 1 the keyboard and 2 a gamepad. Mode 1 is an analog pad and 2 a digital
// one. The index is the slot; the player number used for key binds is the slot plus one.
PlayerInput g_players[2] = {{0, "", 1, 0, nullptr, -1, {0, 0, 0, 0}}, {0, "", 1, 0, nullptr, -1, {0, 0, 0, 0}}};
int g_offline_pad_count = 2;
// A null callback means that the slot has no policy.
ModControllerPolicy g_mod_controller_policy[2] = {};

// The save-state layer sets the guard after a load; pad sampling, which honours it, owns it.
extern "C" {
// Both are times of input_now_ms(), and a zero maximum means the guard is off. Until the minimum
// input is blocked outright, and from there to the maximum only while something is held.
uint32_t g_savestate_input_guard_min_until = 0;
uint32_t g_savestate_input_guard_max_until = 0;
}

namespace {

uint8_t s_noted_keys[SDL_NUM_SCANCODES];
// Shared result buffer of input_keyboard_state(), refilled on each call.
uint8_t s_merged_keys[SDL_NUM_SCANCODES];

// Cutting to 32 bits makes the time wrap after about 49.7 days, so times are compared by signed
// difference.
uint32_t sdl_now() { return uint32_t(SDL_GetTicks64()); }
uint32_t (*s_clock)(void) = sdl_now;

struct ConnectedPad {
    SDL_GameController* pad;
    SDL_JoystickGUID guid;
};

std::string guid_text(SDL_JoystickGUID guid) {
    char buf[40] = {};
    SDL_JoystickGetGUIDString(guid, buf, sizeof buf);
    return buf;
}

// The joysticks SDL lists that are gamepads, opened when they are not open yet (they stay open).
std::vector<ConnectedPad> connected_pads() {
    std::vector<ConnectedPad> out;
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return out;
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (!SDL_IsGameController(i)) continue;
        // Looking for an open handle first matters because SDL counts each open of the same
        // controller; opening it on every sample would keep raising that count.
        SDL_GameController* pad = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
        if (!pad) pad = SDL_GameControllerOpen(i);
        if (pad) out.push_back({pad, SDL_JoystickGetDeviceGUID(i)});
    }
    return out;
}

// Leaves the slot without a device but keeps its GUID, so open_gamepad_for() can find the same
// controller again. Running motors are stopped while the handle is still valid.
void stop_and_close(PlayerInput& p) {
    if (p.gamepad) {
        if (p.rumble[0] || p.rumble[1]) SDL_GameControllerRumble(p.gamepad, 0, 0, 0);
        SDL_GameControllerClose(p.gamepad);
    }
    p.gamepad = nullptr;
    p.joystick_id = -1;
    std::fill(std::begin(p.rumble), std::end(p.rumble), 0);
}

void open_gamepad_for(int slot) {
    PlayerInput& p = g_players[slot];
    const PlayerInput& other = g_players[slot ^ 1];
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return;
    const int n = SDL_NumJoysticks();
    int chosen = -1;
    for (int i = 0; i < n; ++i) {
        if (!SDL_IsGameController(i)) continue;
        // Instance ids, unlike GUIDs, tell two controllers of the same model apart, so the other
        // slot's pad is skipped and its twin can still be chosen.
        if (other.gamepad && SDL_JoystickGetDeviceInstanceID(i) == other.joystick_id) continue;
        if (p.guid[0] && guid_text(SDL_JoystickGetDeviceGUID(i)) == p.guid) {
            chosen = i;
            break;
        }
        // The first free gamepad is only a fallback: the search goes on, and a later one with the
        // remembered GUID replaces it.
        if (chosen < 0) chosen = i;
    }
    if (chosen < 0) return;
    SDL_GameController* pad = SDL_GameControllerOpen(chosen);
    if (!pad) {
        std::fprintf(stderr, "kelvaroth runtime: cannot open controller for slot %d: %s\n", slot, SDL_GetError());
        return;
    }
    p.gamepad = pad;
    p.joystick_id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
    const std::string g = guid_text(SDL_JoystickGetDeviceGUID(chosen));
    // The GUID of the controller actually opened is remembered, even when it was the fallback.
    std::snprintf(p.guid, sizeof p.guid, "%s", g.c_str());
    const char* name = SDL_GameControllerName(pad);
    std::printf("kelvaroth runtime: opened controller for slot: %s\n", name ? name : "(unnamed)");
    p.rumble[2] = 0;
}

bool has_policy(int slot) { return g_mod_controller_policy[slot].callback != nullptr; }

// Needs a slot with a policy. An answer other than 1 or 2 is logged and replaced by the fallback.
uint32_t ask_policy(int slot, const PadPolicyQuery& q, int32_t fallback, int32_t number) {
    const uint32_t r = g_mod_controller_policy[slot].callback(&q);
    if (r == 1 || r == 2) return r;
    std::fprintf(stderr, "kelvaroth: mod controller policy returned invalid mode %u (player %u)\n", r, uint32_t(number));
    return uint32_t(fallback);
}

// Length of the left stick's deflection, so diagonals count fully: axes of 6000 and 8000 give
// 10000. Doubles are used because two squared full-range axes do not fit in a signed 32-bit
// integer.
double stick_magnitude(SDL_GameController* pad) {
    const double x = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
    const double y = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY);
    return std::sqrt(x * x + y * y);
}

// A deadzone below 1 means the player has none of its own and the shared one applies.
int32_t player_deadzone(const PlayerInput& p) { return p.deadzone >= 1 ? p.deadzone : controller_deadzone; }

// Holds the pads neutral for a moment after a save-state load, and after that until every
// input is released, so that the keys that loaded the state do not reach the game.
bool input_guard_holds(const uint8_t* keys) {
    if (g_savestate_input_guard_max_until == 0) return false;
    const uint32_t now = input_now_ms();
    // The maximum ends the guard even with a key still down, so a stuck input cannot block the
    // pads for good. With a minimum of 1000 and a maximum of 5000, input is blocked at 900, passes
    // at 3000 once all is released, and passes at 5000 regardless.
    if (int32_t(now - g_savestate_input_guard_max_until) >= 0) {
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        return false;
    }
    if (int32_t(now - g_savestate_input_guard_min_until) < 0) return true;
    bool held = keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_KP_ENTER] || keys[SDL_SCANCODE_SPACE] ||
                keys[SDL_SCANCODE_L] || psx_keybinds_pad_word(keys, 1) != 0xFFFF;
    // Buttons of all connected gamepads count here, not just those assigned to a player.
    for (const ConnectedPad& c : connected_pads())
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && !held; ++b)
            held = SDL_GameControllerGetButton(c.pad, SDL_GameControllerButton(b)) != 0;
    if (held) return true;
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    return false;
}

// The pad word of a player's own device.
uint16_t device_word(const PlayerInput& p, int number, bool analog, const uint8_t* keys) {
    if (p.kind == 2) return controller_pad_buttons(controller_map_for(p), p.gamepad, analog, p.deadzone);
    if (p.kind == 1) return psx_keybinds_pad_word(keys, number);
    return 0xFFFF;
}

}  // namespace

int32_t psx_mod_set_controller_presentation_policy(uint32_t player, PadPolicyCallback callback, uint32_t initial_mode,
                                                   int32_t config_capable) {
    // A refused call leaves the earlier policy in place. As a null callback is refused too, this
    // can replace a policy but not remove it.
    if (!callback || player >= 2 || (initial_mode != 1 && initial_mode != 2)) {
        std::fprintf(stderr, "kelvaroth: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                     player, initial_mode);
        return 0;
    }
    g_mod_controller_policy[player] = {callback, int32_t(initial_mode), config_capable ? 1 : 0};
    return 1;
}

uint32_t input_now_ms(void) { return s_clock(); }

// Null restores the SDL clock.
void input_set_clock(uint32_t (*now)(void)) { s_clock = now ? now : sdl_now; }

void input_note_key(int32_t scancode, bool down) {
    // A noted key stays down until its release is noted as well; codes outside the table are
    // dropped.
    if (scancode > 0 && scancode < SDL_NUM_SCANCODES) s_noted_keys[scancode] = down ? 1 : 0;
}

// A key counts as down if SDL or input_note_key() says so. The returned pointer is to a shared
// buffer, so a later call changes what an earlier caller sees.
const uint8_t* input_keyboard_state(void) {
    int n = 0;
    const uint8_t* sdl = SDL_GetKeyboardState(&n);
    for (int i = 0; i < SDL_NUM_SCANCODES; ++i) s_merged_keys[i] = uint8_t(s_noted_keys[i] | (i < n ? sdl[i] : 0));
    return s_merged_keys;
}

// The keyboard is requested as a digital pad whatever the player's mode says; a policy may still
// make it analog.
int32_t requested_pad_mode(const PlayerInput& player) { return player.kind == 1 ? 2 : player.mode; }

void refresh_player_devices(void) {
    for (int slot = 0; slot < 2; ++slot) {
        PlayerInput& p = g_players[slot];
        // Safe to repeat: a gamepad already open is kept, and a slot without one searches again on
        // each call.
        if (p.kind != 2) stop_and_close(p);
        else if (!p.gamepad) open_gamepad_for(slot);
        if (psx_netplay_active()) continue;  // the session driver owns the pads
        int32_t mode = requested_pad_mode(p);
        // The policy's initial mode stands until sampling asks its callback.
        if (has_policy(slot)) mode = g_mod_controller_policy[slot].initial_mode;
        // Player 1 listening to every gamepad keeps its pad plugged in without a device.
        const bool connected = p.kind != 0 || (slot == 0 && dev_any_input_enabled());
        sio_set_pad_connected(uint32_t(slot), connected ? 1 : 0);
        sio_set_pad_analog(uint32_t(slot), mode == 1 ? 1 : 0, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_config_capable(uint32_t(slot),
                                   has_policy(slot) ? g_mod_controller_policy[slot].config_capable : (mode != 2 ? 1 : 0));
    }
}

void close_controller(void) {
    for (PlayerInput& p : g_players) stop_and_close(p);
}

int32_t controller_policy_resolve_mode(int32_t slot, int32_t number, int32_t requested, PadSources sources,
                                       const PlayerInput& player, uint16_t buttons, const uint8_t sticks[4]) {
    if (slot < 0 || slot > 1 || !has_policy(slot)) return requested;
    // The policy is told 1 or 2 only, so any requested value other than 2 is presented as 1.
    const uint32_t def = requested == 2 ? 2 : 1;
    // Activity comes from the player's own gamepad if it is open, otherwise from all gamepads when
    // those are listened to. The keyboard is asked about the D-pad only when neither applies.
    const bool own_pad = sources.device && player.kind == 2 && player.gamepad;
    uint32_t stick_active = 0, dpad_active = 0;
    if (own_pad) {
        stick_active = stick_magnitude(player.gamepad) > player_deadzone(player);
    } else if (sources.any) {
        for (const ConnectedPad& c : connected_pads()) stick_active |= stick_magnitude(c.pad) > controller_deadzone;
    }
    if (sources.device && player.gamepad) {
        // The four D-pad bits are 1 when released, so the masked word differs from 0x00F0 as soon
        // as one is pressed: right alone gives 0x00D0.
        dpad_active = (controller_pad_buttons(controller_map_for(player), player.gamepad, true, player.deadzone) & 0x00F0) !=
                      0x00F0;
    } else if (sources.any) {
        for (const ConnectedPad& c : connected_pads()) {
            const ControllerMap& m = controller_map_for_guid(guid_text(c.guid).c_str());
            dpad_active |= (controller_pad_buttons(m, c.pad, true, controller_deadzone) & 0x00F0) != 0x00F0;
        }
    } else if (sources.keyboard) {
        dpad_active = psx_keybinds_dpad_active(input_keyboard_state(), number) ? 1 : 0;
    }
    const PadPolicyQuery q{48,           uint32_t(number), uint32_t(slot), def,        def,        stick_active,
                           dpad_active,  buttons,          {sticks[0], sticks[1], sticks[2], sticks[3]}};
    return int32_t(ask_policy(slot, q, requested, number));
}

namespace {

PadSampleReports s_reports{};

// A sampled pad as the self-check and the Start diagnostics see it.
void report_sample(uint32_t slot, uint16_t word, const uint8_t sticks[4], bool analog, uint32_t offline_frame) {
    if (s_reports.selfcheck_note_pad)
        s_reports.selfcheck_note_pad(slot, word, sticks[0], sticks[1], sticks[2], sticks[3], analog ? 1 : 0);
    if (s_reports.start_consumer_note && s_reports.start_consumer_enabled && s_reports.start_consumer_enabled())
        s_reports.start_consumer_note(slot, offline_frame, word);
    if (slot == 0 && s_reports.start_bisect_log && s_reports.start_bisect_enabled && s_reports.start_bisect_enabled())
        s_reports.start_bisect_log("sio", offline_frame, -1, -1, -1, (word & 0x0008) ? 0 : 1, 0, 0, 0);
}

}  // namespace

// The table is copied, so the caller need not keep it; null turns the reports off.
void pad_sampling_set_reports(const PadSampleReports* reports) { s_reports = reports ? *reports : PadSampleReports{}; }

void sample_pad_into_sio(int32_t) {
    uint16_t mash = 0xFFFF;
    // An override replaces the whole sample: devices are not read, the guard is not consulted, and
    // only the first pad is written.
    if (s_reports.selfcheck_mash_override && s_reports.selfcheck_mash_override(&mash)) {
        apply_input_override_to_sio(mash);
        return;
    }
    const uint32_t offline_frame =
        s_reports.start_consumer_offline_frame && s_reports.start_consumer_enabled && s_reports.start_consumer_enabled()
            ? s_reports.start_consumer_offline_frame()
            : 0;
    const int n = std::clamp(g_offline_pad_count, 1, 2);
    const uint8_t* keys = input_keyboard_state();
    for (int i = 0; i < n; ++i) {
        const PlayerInput& p = g_players[i];
        const int number = i + 1;
        const bool any = i == 0 && dev_any_input_enabled();
        if (p.kind == 0 && !any) continue;  // the pad keeps its state
        const PadSources sources{uint8_t(p.kind != 0), 1, uint8_t(any)};
        const int32_t requested = requested_pad_mode(p);
        uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
        // A policy can turn a digital request into analog, so its slot needs stick values even if
        // analog was not requested.
        if (requested == 1 || has_policy(i)) pad_sticks_for(p, number, sticks);
        // The mapping of buttons depends on the mode, while the policy wants the buttons before it
        // picks the mode. The device is therefore read once in the requested mode for the policy
        // and again in the final one.
        const uint16_t provisional = device_word(p, number, requested == 1, keys);
        const int32_t mode = controller_policy_resolve_mode(i, number, requested, sources, p, provisional, sticks);
        const bool analog = mode == 1;
        uint16_t word = 0xFFFF;
        // While the guard holds, a neutral sample is still written, so buttons pressed earlier do
        // not stay down in the emulated pad.
        if (input_guard_holds(keys)) {
            std::fill(std::begin(sticks), std::end(sticks), 0x80);
        } else {
            // The keyboard binds of the player's number add to whatever device it uses.
            word = device_word(p, number, analog, keys) & psx_keybinds_pad_word(keys, number);
            // AND keeps a button pressed if one source presses it: 0xFFF7 & 0xBFFF is 0xBFF7, with
            // both down.
            const std::vector<ConnectedPad> pads = any ? connected_pads() : std::vector<ConnectedPad>();
            for (const ConnectedPad& c : pads)
                word &= controller_pad_buttons(controller_map_for_guid(guid_text(c.guid).c_str()), c.pad, analog,
                                               controller_deadzone);
            if (analog) {
                psx_keybinds_sticks(keys, number, sticks);
                for (const ConnectedPad& c : pads)
                    for (int s = 0; s < 2; ++s) {
                        // Axes 0 and 1 are the left stick, 2 and 3 the right. A centred stick
                        // leaves the earlier value alone; among several deflected ones the last
                        // gamepad wins.
                        uint8_t x, y;
                        psx_stick_to_dualshock(SDL_GameControllerGetAxis(c.pad, SDL_GameControllerAxis(2 * s)),
                                               SDL_GameControllerGetAxis(c.pad, SDL_GameControllerAxis(2 * s + 1)),
                                               controller_deadzone, controller_anti_deadzone, &x, &y);
                        if (x != 0x80 || y != 0x80) {
                            sticks[2 * s] = x;
                            sticks[2 * s + 1] = y;
                        }
                    }
            } else {
                // Drops stick values that were read only for the policy.
                std::fill(std::begin(sticks), std::end(sticks), 0x80);
            }
        }
        sio_set_pad_state_slot(uint32_t(i), word);
        sio_set_pad_sticks(uint32_t(i), sticks[0], sticks[1], sticks[2], sticks[3]);
        sio_request_pad_type(uint32_t(i), analog ? 1 : 0);
        report_sample(uint32_t(i), word, sticks, analog, offline_frame);
    }
}

void apply_input_override_to_sio(uint16_t word) {
    sio_set_pad_state_slot(0, word);
    const PlayerInput& p = g_players[0];
    // Without a device the first pad counts as analog when it listens to all gamepads.
    int32_t mode = p.kind == 0 ? (dev_any_input_enabled() ? 1 : p.mode) : requested_pad_mode(p);
    if (has_policy(0)) {
        const uint32_t def = mode == 2 ? 2 : 1;
        // The word is the only input here, so the policy hears of D-pad activity but of no stick
        // activity.
        const PadPolicyQuery q{48, 1, 0, def, def, 0, (word & 0x00F0) != 0x00F0, word, {0x80, 0x80, 0x80, 0x80}};
        mode = int32_t(ask_policy(0, q, mode, 1));
    }
    const bool analog = mode == 1;
    uint8_t lx = 0x80, ly = 0x80;
    if (analog) {
        // In analog mode the D-pad also moves the left stick. 0xFFDF, right alone, gives x 0xFF
        // and y 0x80; with opposite directions pressed, right beats left and down beats up.
        if (!(word & 0x0020)) lx = 0xFF;
        else if (!(word & 0x0080)) lx = 0x00;
        if (!(word & 0x0040)) ly = 0xFF;
        else if (!(word & 0x0010)) ly = 0x00;
    }
    sio_set_pad_sticks(0, lx, ly, 0x80, 0x80);
    sio_request_pad_type(0, analog ? 1 : 0);
    if (s_reports.selfcheck_note_pad) s_reports.selfcheck_note_pad(0, word, lx, ly, 0x80, 0x80, analog ? 1 : 0);
}

int32_t capture_pad_slot_exclusive(int32_t slot, PsxNetPad* out, int32_t) {
    // The neutral pad is written before the other checks, so a caller that gets 0 still has usable
    // values, with present at 0.
    if (!out) return 0;
    *out = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0};
    if (slot < 0 || slot > 1) return 0;
    const PlayerInput& p = g_players[slot];
    if (p.kind == 0) return 0;
    const uint8_t* keys = input_keyboard_state();
    const int number = slot + 1;
    const int32_t requested = requested_pad_mode(p);
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    if (requested == 1 || has_policy(slot)) pad_sticks_for(p, number, sticks);
    const uint16_t provisional = device_word(p, number, requested == 1, keys);
    // Only the player's own device counts: the other gamepads are left out, and below neither the
    // guard nor extra key binds for a gamepad player are applied.
    const int32_t mode = controller_policy_resolve_mode(slot, number, requested, PadSources{1, 1, 0}, p, provisional, sticks);
    const bool analog = mode == 1;
    out->buttons = device_word(p, number, analog, keys);
    for (int k = 0; k < 4; ++k) out->sticks[k] = analog ? sticks[k] : 0x80;
    out->analog = analog ? 1 : 0;
    out->present = 1;
    return 1;
}
