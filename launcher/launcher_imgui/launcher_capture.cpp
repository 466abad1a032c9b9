// Binding capture routing: while a capture runs, SDL events go here instead of to ImGui.
#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_imgui/launcher_ui.h"

namespace {

// Indexed by capture slot: slots 0 to 3 are up, down, left and right. In SDL these buttons are
// numbers 11 to 14.
constexpr int kExpect[4] = {SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_DOWN,
                            SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_CONTROLLER_BUTTON_DPAD_RIGHT};

bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && !std::strcmp(m->profile->id, "psx"); }

// Called after a binding is stored. In a Map All run it moves on to the next binding, otherwise it
// ends the capture.
void finish(LauncherModel* m) {
    if (m->map_all_active)
        launcher_model_map_all_advance(m);
    else
        launcher_model_cancel_capture(m);
}

// The pad feeding the player being configured. SDL numbers pads from 0, so the first pad
// plugged in has id 0: whether there is one is told apart from its id.
bool player_pad(const LauncherModel* m, const LauncherPad* pads, int count, int32_t* id) {
    // Outside 0 to 7 there is no settings entry to read. In the false cases *id is left unwritten.
    const int p = m->config_player;
    if (p < 0 || p > 7) return false;
    if (m->pad_instance_id[p]) {
        *id = m->pad_instance_id[p];
        return true;
    }
    // An id of 0 may mean no pad or SDL's first pad, so the stored GUID decides. If two connected
    // pads share a GUID, the first in the list wins.
    if (m->settings.player_source[p] == 2 && m->settings.player_device[p][0])
        for (int i = 0; i < count; ++i)
            if (!std::strcmp(pads[i].guid, m->settings.player_device[p])) {
                *id = pads[i].id;
                return true;
            }
    return false;
}

}  // namespace

bool launcher_capture_in_progress(const LauncherModel* m) {
    return m->capture_active || m->hotkey_capture_active || m->camera_capture_active;
}

// Takes one event through a chain of early returns: Escape, camera, hotkey, shortcut on a pad,
// player binding on a pad, then keyboard and mouse. Call it just while
// launcher_capture_in_progress is true, because the hotkey branch stores a key without checking
// its own flag.
void launcher_capture_route_event(LauncherModel* m, const SDL_Event* e, const LauncherPad* pads, int count) {
    // The binding functions count players from 1, config_player from 0.
    const int player = m->config_player + 1;
    // Escape ends every kind of capture, and so cannot itself be bound.
    if (e->type == SDL_KEYDOWN && e->key.keysym.sym == SDLK_ESCAPE) {
        launcher_model_cancel_capture(m);
        launcher_model_cancel_hk_capture(m);
        m->camera_capture_active = 0;
        return;
    }
    if (m->camera_capture_active) return;  // no camera inputs on this console
    if (!m->capture_active) {
        // Scancodes 224 to 231 are the modifier keys. Skipping them lets Ctrl go down first, so
        // that Ctrl+P is stored as P together with its modifier state.
        if (e->type == SDL_KEYDOWN && !(e->key.keysym.scancode >= 224 && e->key.keysym.scancode <= 231)) {
            launcher_binds_set_hotkey(m, m->hotkey_capture_index, e->key.keysym.sym, e->key.keysym.mod);
            launcher_model_cancel_hk_capture(m);
        }
        return;
    }
    const bool shortcut = m->capture_shortcut && m->offers_shortcut_binds;
    if (m->capture_pad) {
        if (shortcut) {
            // An axis runs to about 32767, so 20000 asks for a clear push and ignores drift. The
            // code is 100 plus twice the axis, plus 1 for the positive side: axis 1 gives 102 or
            // 103.
            if (e->type == SDL_CONTROLLERAXISMOTION && std::abs(int(e->caxis.value)) >= 20000) {
                launcher_model_set_captured_pad(m, 100 + e->caxis.axis * 2 + (e->caxis.value > 0 ? 1 : 0));
                launcher_model_cancel_capture(m);
            } else if (e->type == SDL_CONTROLLERBUTTONDOWN) {
                uint32_t mask = launcher_input_gamepad_button_mask(e->cbutton.which);
                // Adds the button from this event in case the polled mask does not hold it yet;
                // the range test keeps the shift valid.
                if (e->cbutton.button < 32) mask |= 1u << e->cbutton.button;
                // Two or more held buttons become 1000 plus the mask: buttons 0 and 4 give 1 + 16
                // = 17, stored as 1017.
                if (__builtin_popcount(mask) >= 2) {
                    launcher_model_set_captured_pad(m, int(1000 + mask));
                    launcher_model_cancel_capture(m);
                } else if (std::strcmp(settings_pad_button_label(e->cbutton.button), "select") != 0) {
                    launcher_model_set_captured_pad(m, e->cbutton.button + 1);
                    launcher_model_cancel_capture(m);
                }
            }
            return;
        }
        int32_t pad = 0;
        const bool has_pad = player_pad(m, pads, count, &pad);
        const bool psx = is_psx(m);
        // With a known pad, the others are ignored. Without one, "psx" ignores every pad and other
        // profiles accept them all.
        auto from_other = [&](int32_t which) { return has_pad ? which != pad : psx; };
        if (e->type == SDL_CONTROLLERAXISMOTION) {
            if (from_other(e->caxis.which)) return;
            // Between two steps of Map All, input is swallowed until the pad is at rest, so one
            // long push cannot fill two bindings. The event that clears the flag is swallowed too.
            if (m->map_all_pad) {
                if (launcher_input_gamepad_at_rest(e->caxis.which)) m->map_all_pad = 0;
                return;
            }
            if (std::abs(int(e->caxis.value)) < 20000) return;
            // Axes 0 to 3 are the two sticks, which may bind slots 16 to 23 here. The triggers,
            // axes 4 and 5, may bind any slot.
            if (psx && e->caxis.axis <= 3 && !(m->capture_slot >= 16 && m->capture_slot <= 23)) return;
            launcher_binds_set_pad_button(m, player, m->capture_slot, 2, e->caxis.axis, e->caxis.value >= 0 ? 1 : -1);
            finish(m);
        } else if (e->type == SDL_CONTROLLERBUTTONUP) {
            if (from_other(e->cbutton.which)) return;
            if (m->map_all_pad && launcher_input_gamepad_at_rest(e->cbutton.which)) m->map_all_pad = 0;
        } else if (e->type == SDL_CONTROLLERBUTTONDOWN) {
            if (from_other(e->cbutton.which)) return;
            if (m->map_all_pad) {
                if (launcher_input_gamepad_at_rest(e->cbutton.which)) m->map_all_pad = 0;
                return;
            }
            const int b = e->cbutton.button;
            if (psx) {
                // A direction slot takes just its own d-pad button, so slot 2 waits for left, 13.
                // The other slots refuse buttons 11 to 14.
                if (m->capture_slot >= 0 && m->capture_slot <= 3) {
                    if (b != kExpect[m->capture_slot]) return;
                } else if (b >= 11 && b <= 14) {
                    return;
                }
            }
            launcher_binds_set_pad_button(m, player, m->capture_slot, 1, b, 0);
            finish(m);
        }
        return;
    }
    if (launcher_binds_wants_pad_capture(m, player)) return;  // other consoles' pad files only
    const int level = m->profile ? m->profile->profile_level_b : 0;
    if (e->type == SDL_KEYDOWN) {
        // A held key sends repeats, and without this test one long press would run through several
        // Map All steps.
        if (m->map_all_active && e->key.repeat) return;
        const int sc = e->key.keysym.scancode;
        if (shortcut) {
            launcher_model_set_captured_key(m, sc);
            finish(m);
            return;
        }
        // From level 2 on, capture_alt chooses between the main and the alternate binding; below
        // that there is a single binding per button.
        if (level >= 2)
            launcher_binds_set_button_slot(m, player, m->capture_slot, m->capture_alt, uint32_t(sc));
        else
            launcher_binds_set_button(m, player, m->capture_slot, uint32_t(sc));
        finish(m);
    } else if (e->type == SDL_MOUSEBUTTONDOWN && level >= 2 && m->capture_waiting) {
        const int b = e->button.button;
        if (b < 1 || b > 5) return;
        // SDL scancodes stay below 512, so mouse buttons 1 to 5 are stored as 513 to 517 and
        // cannot clash with a key.
        launcher_binds_set_button_slot(m, player, m->capture_slot, m->capture_alt, uint32_t(512 + b));
        finish(m);
    }
}

// Polls the pad once per frame in addition to the events, for states that send no new event: a pad
// already back at rest, or a d-pad direction that is already down.
void launcher_capture_frame_checks(LauncherModel* m, const LauncherPad* pads, int count) {
    if (!m->capture_active || !m->capture_pad) return;
    int32_t pad = 0;
    const bool has_pad = player_pad(m, pads, count, &pad);
    if (m->map_all_pad) {
        if (has_pad && launcher_input_gamepad_at_rest(pad)) m->map_all_pad = 0;
        return;
    }
    if (is_psx(m) && m->capture_slot >= 0 && m->capture_slot <= 3 && has_pad) {
        const int b = kExpect[m->capture_slot];
        // For slot 0 the test is bit 11 of the mask, 2048. The binding is stored exactly as the
        // event path would store it.
        if (launcher_input_gamepad_button_mask(pad) & (1u << b)) {
            launcher_binds_set_pad_button(m, m->config_player + 1, m->capture_slot, 1, b, 0);
            finish(m);
        }
    }
}
