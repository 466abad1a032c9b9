/*
 * Turns SDL events and per-frame polling into hotkey actions, emulated pad state and gamepad
 * rumble. Keyboard and gamepad hotkeys meet in one table that maps an action's name to a function,
 * so both end in input_run_action. Key and mouse events also leave behind noted keys, buttons and
 * modifiers, which the keyboard binds and the fast-forward test read later. input_startup loads
 * the maps and fills the players before it refreshes their devices; after that, events go through
 * input_handle_event and the per-frame work through input_frame.
 */
#include "host/input/input_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "config/switches.h"
#include "host/input/controller_map.h"
#include "host/input/hotkeys.h"
#include "host/input/keybinds.h"
#include "host/input/pad_sampling.h"
#include "runtime/core/session_port.h"
#include "runtime/sio/pad_input.h"
#include "savestate/savestate_services.h"

namespace fs = std::filesystem;

namespace {

using ActionMap = std::map<std::string, std::function<void()>>;

ActionMap built_in_actions() {
    return {
        {"VolumeUp", [] { host_volume_adjust(5); }},
        {"VolumeDown", [] { host_volume_adjust(-5); }},
        {"TurboToggle", [] { fast_forward_toggle_flip(); }},
    };
}

ActionMap& actions() {
    static ActionMap s = built_in_actions();
    return s;
}

std::set<std::string> s_told_missing;
uint32_t s_mouse_mask = 0;
uint32_t s_key_mods = 0;
bool s_pad_hotkey_down[3] = {};
bool s_rumble_trace_read = false, s_rumble_trace = false;

// Key-down hotkeys in the order the frame code tests them.
constexpr HotkeyActionId kEventActions[] = {HK_REWIND,       HK_SAVE_STATE_MENU, HK_SCANLINES,   HK_DISPLAY_PERF,
                                            HK_TURBO_TOGGLE, HK_VOLUME_UP,       HK_VOLUME_DOWN, HK_FULLSCREEN};

bool rumble_trace() {
    if (!s_rumble_trace_read) {
        s_rumble_trace = kv::switch_on(kv::Switch::RumbleTrace);
        s_rumble_trace_read = true;
    }
    return s_rumble_trace;
}

}  // namespace

void input_register_action(const std::string& name, std::function<void()> action) {
    if (action) actions()[name] = std::move(action);
    else actions().erase(name);
    // With the name forgotten here, an action that is removed again later gets its message once
    // more.
    s_told_missing.erase(name);
}

bool input_run_action(const std::string& name) {
    auto it = actions().find(name);
    if (it == actions().end()) {
        // insert().second is true only for a name not yet in the set, so pressing the same key
        // repeatedly prints one message.
        if (s_told_missing.insert(name).second)
            std::fprintf(stderr, "kelvaroth: hotkey %s: this action is not available in this build\n", name.c_str());
        return false;
    }
    // The function runs in place inside the table, so an action must not replace or remove its own
    // entry while it runs.
    it->second();
    return true;
}

// Clearing the edge states makes a gamepad hotkey that is held across the reset count as a new
// press at the next poll.
void input_actions_reset(void) {
    actions() = built_in_actions();
    s_told_missing.clear();
    std::fill(std::begin(s_pad_hotkey_down), std::end(s_pad_hotkey_down), false);
}

void input_forget_keys(void) {
    for (int sc = 1; sc < SDL_NUM_SCANCODES; ++sc) input_note_key(sc, false);
    s_mouse_mask = 0;
    s_key_mods = 0;
    psx_keybinds_note_mouse(0);
}

void input_startup(const InputSettings& s) {
    const fs::path dir = s.exe_dir.empty() ? fs::path(".") : fs::path(s.exe_dir);
    controller_maps_load_input_ini((dir / "input.ini").string());
    // Clamped to 0..32767, the positive range of an SDL axis: -5 becomes 0 and 40000 becomes
    // 32767.
    controller_anti_deadzone = s.anti_deadzone < 0 ? 0 : s.anti_deadzone > 32767 ? 32767 : s.anti_deadzone;
    // The slash marks the text as a directory. Without it, a dot in the last folder name, as in
    // "games/v1.2", would make ini_path_for take that folder for a file and use "games/" instead.
    psx_keybinds_init((dir.string() + "/").c_str());
    std::error_code ec;
    std::string config;
    // The first regular file wins, so one beside the executable hides one in the current
    // directory. With the error_code overload a failing lookup counts as absent instead of
    // throwing.
    for (const fs::path& p : {dir / "config.ini", fs::path("config.ini")})
        if (fs::is_regular_file(p, ec)) {
            config = p.string();
            break;
        }
    host_keymap_load(config.empty() ? nullptr : config.c_str());

    for (int i = 0; i < 2; ++i) {
        PlayerInput& p = g_players[i];
        const std::string& dev = s.device[i];
        p.kind = player_device_kind(dev);
        const bool any_pad = dev == "auto" || dev == "gamepad" || dev == "controller";
        // Only a specific device leaves a GUID here; the three generic gamepad names and the other
        // kinds leave it empty.
        std::snprintf(p.guid, sizeof p.guid, "%s", p.kind == 2 && !any_pad ? dev.c_str() : "");
        p.mode = s.pad_mode[i];
        p.deadzone = s.deadzone[i];
    }
    if (s.open_gamepads) {
        if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
            std::fprintf(stderr, "kelvaroth: gamepads unavailable: %s\n", SDL_GetError());
    }
    // Comes last because it works from the player fields set above and needs the game controller
    // subsystem running.
    refresh_player_devices();
}

void input_shutdown(void) { close_controller(); }

bool input_handle_event(const SDL_Event& e) {
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const bool down = e.type == SDL_KEYDOWN;
        input_note_key(int32_t(e.key.keysym.scancode), down);
        s_key_mods = e.key.keysym.mod;
        if (!down) return false;
        bool fired = false;
        const bool ctrl_c = e.key.keysym.sym == SDLK_c && (e.key.keysym.mod & KMOD_CTRL);
        // HK_TURBO is not in this list, because it acts while held and is polled by
        // input_fast_forward_held.
        for (HotkeyActionId a : kEventActions) {
            // The CD reinsert (either Ctrl with C, repeats too) comes after the save-state menu.
            if (a == HK_SCANLINES && ctrl_c) {
                input_run_action("CdReinsert");
                fired = true;
            }
            // Held keys repeat only the volume steps; a toggle fires once per press.
            if (e.key.repeat && a != HK_VOLUME_UP && a != HK_VOLUME_DOWN) continue;
            // The loop goes on after a match, so a key bound to two actions performs both in list
            // order. The event counts as fired even when no function is registered for the name.
            if (host_keymap_match_event(a, e.key.keysym.sym, int32_t(e.key.keysym.scancode), e.key.keysym.mod)) {
                input_run_action(host_keymap_action_name(a));
                fired = true;
            }
        }
        return fired;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (e.button.button >= 1 && e.button.button <= 5) {
            // Same bit layout as SDL_GetMouseState: button 1 is bit 0, button 3 is bit 2 (0x4).
            const uint32_t bit = 1u << (e.button.button - 1);
            s_mouse_mask = e.type == SDL_MOUSEBUTTONDOWN ? (s_mouse_mask | bit) : (s_mouse_mask & ~bit);
            psx_keybinds_note_mouse(s_mouse_mask);
        }
        return false;
    case SDL_CONTROLLERDEVICEADDED:
        refresh_player_devices();
        return false;
    case SDL_CONTROLLERDEVICEREMOVED:
        // For a removal, `which` is the joystick instance id, not a device index, so it can be
        // compared with the stored id. One close and refresh serves both players, hence the break.
        for (const PlayerInput& p : g_players)
            if (p.gamepad && p.joystick_id == e.cdevice.which) {
                close_controller();
                refresh_player_devices();
                break;
            }
        return false;
    default:
        return false;
    }
}

void input_sample_frame(bool have_window) {
    if (psx_netplay_active()) return;
    if (!have_window) {
        sio_set_pad_state_slot(0, 0xFFFF);
        sio_set_pad_state_slot(1, 0xFFFF);
        return;
    }
    sample_pad_into_sio(0);
}

void input_poll_pad_hotkeys(void) {
    // The codes are read anew at each poll, so a changed binding takes effect at once. The row
    // number is also the index into s_pad_hotkey_down, so both must keep the same length and
    // order.
    const struct {
        int code;
        const char* action;
    } kPad[3] = {{g_hotkey_pad_save_state_menu, "SaveStateMenu"},
                 {g_hotkey_pad_rewind, "Rewind"},
                 {g_hotkey_pad_fast_forward_toggle, "TurboToggle"}};
    for (int i = 0; i < 3; ++i) {
        const bool down = hotkey_pad_binding_down(kPad[i].code) != 0;
        if (down && !s_pad_hotkey_down[i]) input_run_action(kPad[i].action);
        s_pad_hotkey_down[i] = down;
    }
}

bool input_fast_forward_held(void) {
    // A modifier counts when either SDL's current state or the last key event reports it.
    const uint32_t mods = uint32_t(SDL_GetModState()) | s_key_mods;
    return host_keymap_down(HK_TURBO, input_keyboard_state(), mods) ||
           hotkey_pad_binding_down(g_hotkey_pad_fast_forward);
}

int input_rumble_player(int player, uint16_t low, uint16_t high, uint32_t duration_ms) {
    if (player < 0 || player > 1 || !g_players[player].gamepad) return -1;
    return SDL_GameControllerRumble(g_players[player].gamepad, low, high, duration_ms) == 0 ? 0 : 1;
}

uint16_t input_player1_pad_word(void) {
    const PlayerInput& p = g_players[0];
    const uint16_t pad = p.kind == 2 ? controller_pad_buttons(controller_map_for(p), p.gamepad, false, p.deadzone) : 0xFFFF;
    // Both words are active low, so AND merges the presses: 0xBFFF (Cross) and 0xFFEF (Up) give
    // 0xBFEF, with both held.
    return uint16_t(pad & psx_keybinds_pad_word(input_keyboard_state(), 1));
}

void input_forward_rumble(void) {
    for (int slot = 0; slot < 2; ++slot) {
        PlayerInput& p = g_players[slot];
        uint8_t small = 0, large = 0;
        sio_get_pad_rumble(uint32_t(slot), &small, &large);
        const bool changed = small != p.rumble[0] || large != p.rumble[1];
        // Motors that stay off need no call, but the change to off still passes, because it is
        // what stops the gamepad.
        if (!changed && !small && !large) continue;
        if (changed && rumble_trace()) std::printf("kelvaroth rumble: slot=%d small=%u large=%u\n", slot, small, large);
        if (p.gamepad) {
            // The large motor's byte spreads over 16 bits, 128 becoming 32896 and 255 becoming
            // 65535; the small motor is only on or off.
            const Uint16 low = Uint16(large * 257), high = small ? 0xFFFF : 0;
            // Each effect lasts 100 ms and is sent again on each call while a motor runs, so the
            // rumble dies out by itself if the calls stop.
            const Uint32 ms = (small || large) ? 100 : 0;
            if (SDL_GameControllerRumble(p.gamepad, low, high, ms) != 0 && !p.rumble[2]) {
                std::printf("kelvaroth runtime: controller for slot %d rejected rumble: %s\n", slot, SDL_GetError());
                p.rumble[2] = 1;
            }
        }
        p.rumble[0] = small;
        p.rumble[1] = large;
    }
}

void input_frame(bool have_window) {
    input_sample_frame(have_window);
    // Without a window only the pad step runs. In netplay that step does nothing, yet the hotkeys
    // and the rumble below still work.
    if (!have_window) return;
    input_poll_pad_hotkeys();
    input_forward_rumble();
}
