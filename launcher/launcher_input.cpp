// Each player's input source and pad mode, the multitap switches, and binding capture (one
// input at a time, or the guided "map all" sequence). Writing the binding files is
// launcher_binds.cpp's; routing raw key and pad events into a capture is the window's.
#include <cstring>

#include "launcher/launcher_model.h"

// Edits the control settings and the capture state held in a LauncherModel. A button or shortcut
// capture goes through begin(), which records the slot and the kind of device awaited; a
// set_captured method then stores the code for config_player or for the shortcut. Storing does not
// end the capture, so the caller has to follow up with map_all_advance or cancel_capture. The
// guided sequence walks this table, which names each slot from 0 to 23 once, one entry per step.
const int kMapAllOrder[24] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4, 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};

namespace {

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Gives 12 slots without a profile, else the profile's count capped at 24: a profile with 30
// inputs still yields 24.
int input_count(const LauncherModel* m) {
    if (!m->profile) return 12;
    return int(m->profile->input_count < 24 ? m->profile->input_count : 24);
}

// Compares addresses, so a copy of the PSX profile with equal contents would not count.
bool is_psx(const LauncherModel* m) { return m->profile == &kSystemProfilePsx; }

// Fallback rule (no pad-mode table): keyboard plays digital, a gamepad analog.
void mode_for_source(LauncherModel* m, int p, int kind) {
    if (!m->offers_per_player_pad_mode || (m->profile && m->profile->pad_mode_count > 0)) return;
    // Mode 2 is digital and 1 is analog. Source 0 matches neither line, so a player set to none
    // keeps the old mode.
    if (kind == 1) m->settings.pad_mode[p] = 2;
    if (kind == 2) m->settings.pad_mode[p] = 1;
}

// Overwrites every field of a single capture, including the shortcut flag, but leaves the map_all
// fields alone so that a guided sequence survives from step to step.
void begin(LauncherModel* m, int slot, int alt, int pad) {
    m->capture_active = 1;
    m->capture_slot = slot;
    m->capture_alt = alt;
    m->capture_waiting = 1;
    m->capture_shortcut = 0;
    m->capture_pad = uint8_t(pad);
}

}  // namespace

void launcher_model_cycle_player_src(LauncherModel* m, int p) {
    if (!m) return;
    p = clampi(p, 0, 7);
    const int next = (m->settings.player_source[p] + 1) % 3;
    launcher_model_set_source(m, p, next, 0, nullptr, nullptr);
}

// Out-of-range players and kinds are clamped, not refused.
void launcher_model_set_source(LauncherModel* m, int p, int kind, int instance, const char* name, const char* guid) {
    if (!m) return;
    p = clampi(p, 0, 7);
    kind = clampi(kind, 0, 2);
    m->settings.player_source[p] = kind;
    if (kind == 2) {
        m->pad_instance_id[p] = instance;
        lm_copy(m->pad_name[p], sizeof m->pad_name[p], name && *name ? name : "Gamepad");
        lm_copy(m->settings.player_device[p], sizeof m->settings.player_device[p], guid);
    } else {
        // Instance, name and device id go together, so no old pad identity stays behind a keyboard
        // or an empty source.
        m->pad_instance_id[p] = 0;
        m->pad_name[p][0] = 0;
        m->settings.player_device[p][0] = 0;
    }
    mode_for_source(m, p, kind);
}

void launcher_model_set_pad_mode(LauncherModel* m, int p, int mode) {
    if (!m || !m->offers_pad_modes || !m->offers_per_player_pad_mode) return;
    p = clampi(p, 0, 7);
    if (m->profile && m->profile->pad_mode_count > 0) {
        bool known = false;
        // The mode table is flat with six entries per mode and the mode value first, so the values
        // compared sit at 0, 6, 12 and so on.
        for (int i = 0; i < m->profile->pad_mode_count; ++i) known = known || m->profile->pad_modes[i * 6] == mode;
        if (!known) return;
    } else if (mode < 2 && m->settings.player_source[p] == 1) {
        return;  // the keyboard has no analog sticks
    }
    const int stored = mode < 2 ? 1 : 2;
    // The host's pad ports: player 1 is port 1, every other player sets port 2.
    m->settings.pad_mode[p == 0 ? 0 : 1] = stored;
}

// Forces the stored modes into what the game offers. Without per-player modes everyone gets the
// default; with a table, an unknown mode becomes the first one listed.
void lm_normalize_pad_modes(LauncherModel* m) {
    RecompLauncherCSettings& s = m->settings;
    const bool table = m->profile && m->profile->pad_mode_count > 0;
    for (int p = 0; p < 8; ++p) {
        if (!m->offers_per_player_pad_mode) {
            s.pad_mode[p] = m->default_pad_mode;
            continue;
        }
        if (table) {
            bool known = false;
            for (int i = 0; i < m->profile->pad_mode_count; ++i)
                known = known || m->profile->pad_modes[i * 6] == s.pad_mode[p];
            if (!known) s.pad_mode[p] = m->profile->pad_modes[0];
        } else {
            if (s.pad_mode[p] == 0) s.pad_mode[p] = 1;
            // Must come after the zero check so the keyboard wins: a stored 0 on a keyboard player
            // turns into 1, then into 2.
            if (s.player_source[p] == 1) s.pad_mode[p] = 2;
        }
    }
}

int launcher_model_active_button_count(const LauncherModel* m, int p) {
    if (!m) return 0;
    (void)p;
    return clampi(input_count(m), 0, 24);
}

void launcher_model_deadzone_delta(LauncherModel* m, int p, int d) {
    if (!m) return;
    p = clampi(p, 0, 7);
    m->settings.deadzone_pct[p] = clampi(m->settings.deadzone_pct[p] + d, 0, 100);
}

// The text may point into the model, so a later set_source can change it under a caller that kept
// the pointer.
const char* launcher_model_player_src_label(const LauncherModel* m, int p) {
    if (!m) return "None";
    p = clampi(p, 0, 7);
    switch (m->settings.player_source[p]) {
        case 1: return p == 0 && m->offers_mouse && m->settings.mouse_source ? "Keyboard + Mouse" : "Keyboard";
        case 2:
            // "Gamepad" is the placeholder set_source writes for a nameless pad, so it is passed
            // over in favour of the device id.
            if (m->pad_name[p][0] && std::strcmp(m->pad_name[p], "Gamepad") != 0) return m->pad_name[p];
            if (m->settings.player_device[p][0]) return m->settings.player_device[p];
            return "Gamepad";
        default: return "None";
    }
}

bool launcher_model_multitap_available(const LauncherModel* m) {
    return m && is_psx(m) && m->player_count > 2;
}
bool launcher_model_multitap_enabled(const LauncherModel* m) {
    return launcher_model_multitap_available(m) && m->settings.multitap;
}
void launcher_model_toggle_multitap(LauncherModel* m) {
    if (!launcher_model_multitap_available(m)) return;
    m->settings.multitap = !m->settings.multitap;
    const int visible = launcher_model_visible_player_count(m);
    // Keeps the edited player among the visible ones: with four players and index 3 open,
    // switching multitap off leaves two visible and moves the index to 1.
    if (m->config_player >= visible) m->config_player = visible - 1;
}
int launcher_model_visible_player_count(const LauncherModel* m) {
    if (!m) return 2;
    const int n = clampi(m->player_count, 1, 8);
    // A PSX game for more than two players shows only two until multitap is on; other systems show
    // their full count.
    if (is_psx(m) && n > 2) return m->settings.multitap ? n : 2;
    return n;
}
bool launcher_model_multitap_analog_available(const LauncherModel* m) {
    // A fixed pad mode of 2 is digital, which leaves no analog choice to offer.
    return launcher_model_multitap_available(m) && (m->offers_per_player_pad_mode || m->default_pad_mode != 2);
}
bool launcher_model_multitap_analog_enabled(const LauncherModel* m) {
    return launcher_model_multitap_analog_available(m) && m->settings.multitap_analog;
}
void launcher_model_toggle_multitap_analog(LauncherModel* m) {
    if (launcher_model_multitap_analog_available(m)) m->settings.multitap_analog = !m->settings.multitap_analog;
}

void launcher_model_begin_capture(LauncherModel* m, int slot) {
    if (m && slot >= 0 && slot < input_count(m)) begin(m, slot, 0, 0);
}
void launcher_model_begin_capture_slot(LauncherModel* m, int slot, int alt) {
    if (m && slot >= 0 && slot < input_count(m)) begin(m, slot, alt ? 1 : 0, 0);
}
void launcher_model_begin_pad_capture(LauncherModel* m, int slot) {
    if (!m) return;
    // Takes effect even when the slot is out of range: calling with -1 during a key capture keeps
    // its slot and merely switches it to wait for the pad.
    if (m->capture_active) m->capture_pad = 1;
    if (slot >= 0 && slot < input_count(m)) begin(m, slot, 0, 1);
}

void launcher_model_begin_assist_capture(LauncherModel* m, int i, int pad) {
    if (!m || !m->offers_shortcut_binds || i < 0 || i >= m->shortcut_count) return;
    begin(m, i, 0, pad ? 1 : 0);
    // Has to follow begin(), which clears this flag. From here capture_slot is a shortcut index,
    // not a button slot.
    m->capture_shortcut = 1;
}

// Ignores keys while a pad capture is running. The capture stays active after the code is stored.
void launcher_model_set_captured_key(LauncherModel* m, int code) {
    if (!m || !m->capture_active || m->capture_pad) return;
    const int slot = m->capture_slot;
    if (m->capture_shortcut) {
        // The shortcut arrays hold eight entries, so a higher index is dropped here even if
        // shortcut_count allowed it.
        if (slot >= 0 && slot < 8) m->settings.shortcut_key[slot] = code;
        return;
    }
    const int p = clampi(m->config_player, 0, 7);
    if (slot >= 0 && slot < launcher_model_active_button_count(m, p)) m->settings.key_binds[p][slot] = code;
}

void launcher_model_set_captured_pad(LauncherModel* m, int code) {
    if (!m || !m->capture_active || !m->capture_pad) return;
    const int slot = m->capture_slot;
    if (m->capture_shortcut) {
        if (slot >= 0 && slot < 8) m->settings.shortcut_pad[slot] = code;
        return;
    }
    const int p = clampi(m->config_player, 0, 7);
    if (slot >= 0 && slot < launcher_model_active_button_count(m, p)) m->settings.pad_binds[p][slot] = code;
}

void launcher_model_begin_map_all(LauncherModel* m) {
    if (!m || !is_psx(m)) return;
    const int p = clampi(m->config_player, 0, 7);
    // Mapping by pad needs both the gamepad source and a device id; otherwise the sequence asks
    // for keys.
    const bool by_pad = m->settings.player_source[p] == 2 && m->settings.player_device[p][0];
    m->map_all_active = 1;
    m->map_all_pad = by_pad;
    m->map_all_step = 0;
    begin(m, kMapAllOrder[0], 0, by_pad ? 1 : 0);
}

void launcher_model_map_all_advance(LauncherModel* m) {
    if (!m || !m->map_all_active) return;
    // Counts up before reading the table: step 3 becomes 4 and asks for slot 16, while step 23
    // becomes 24 and ends the sequence.
    if (++m->map_all_step >= 24) {
        launcher_model_cancel_capture(m);
        return;
    }
    begin(m, kMapAllOrder[m->map_all_step], 0, m->map_all_pad);
}

// Codes already stored stay bound; only the capture and the guided sequence are reset. Hotkey
// capture has its own cancel.
void launcher_model_cancel_capture(LauncherModel* m) {
    if (!m) return;
    m->capture_active = 0;
    m->capture_pad = 0;
    m->capture_alt = 0;
    m->capture_shortcut = 0;
    m->capture_waiting = 0;
    m->map_all_active = 0;
    m->map_all_pad = 0;
    m->map_all_step = 0;
}

void launcher_model_begin_hk_capture(LauncherModel* m, int h) {
    if (!m || h < 0 || h > 15) return;
    // Button, camera and hotkey captures exclude each other, so the other two are stopped before
    // this one starts.
    launcher_model_cancel_capture(m);
    m->camera_capture_active = 0;
    m->hotkey_capture_active = 1;
    m->hotkey_capture_index = h;
}

void launcher_model_cancel_hk_capture(LauncherModel* m) {
    if (m) m->hotkey_capture_active = 0;
}

void launcher_model_reset_player_bindings(LauncherModel* m, int p) {
    if (!m || !m->offers_shortcut_binds || !m->has_default_settings) return;
    p = clampi(p, 0, 7);
    // Copies the player's whole row, including slots the current profile does not use.
    std::memcpy(m->settings.key_binds[p], m->default_settings.key_binds[p], sizeof m->settings.key_binds[p]);
    std::memcpy(m->settings.pad_binds[p], m->default_settings.pad_binds[p], sizeof m->settings.pad_binds[p]);
}

void launcher_model_reset_assist_bindings(LauncherModel* m) {
    if (!m) return;
    for (int i = 0; i < 8; ++i) {
        // These defaults are kept apart from default_settings, so this reset also works when
        // has_default_settings is not set.
        m->settings.shortcut_key[i] = m->default_shortcut_keys[i];
        m->settings.shortcut_pad[i] = m->default_shortcut_pads[i];
    }
}
