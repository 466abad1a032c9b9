// The audio section and the controller page: binding tables for the keyboard and game
// controllers, pad-code labels from SDL's names, capture buttons, the host shortcut table and the
// gamepad naming dialog. Every change goes through the model and its binding files.
#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_imgui/launcher_platform.h"
#include "launcher/launcher_imgui/launcher_widgets.h"

namespace {

// Some results serve as printf formats, so a translation has to keep the % conversions and their
// order.
const char* T(const char* s) { return launcher_i18n_text(s); }

// Three columns of eight pad buttons; row r of a table shows entry r of each column.
constexpr int kPsxGamepadBindOrder[3][8] = {
    {0, 1, 2, 3, 16, 17, 18, 19},
    {6, 5, 7, 4, 20, 21, 22, 23},
    {8, 9, 10, 11, 14, 15, 12, 13},
};

// Asks for the naming dialog. ImGui clears it as well when the dialog's own close button is used.
bool s_rename_open = false;
// A gamepad capture started while a button of that pad was held waits for it to come up (the
// model's own waiting flag means "waiting for an input").
bool s_wait_release = false;
// Holds a name of at most 63 bytes plus the terminator.
char s_rename_buf[64];
// ImGui times until which the saved message shows. Pad and keyboard have their own, so switching
// the input source does not carry a message over.
double s_profile_saved_until = 0, s_kb_profile_saved_until = 0;

bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0; }
const LauncherModel* s_model;  // the page being drawn: its profile names the pad buttons
// Prefers the profile's own input names and falls back to the launcher's when the profile has none
// or lists fewer inputs. Numbers outside 0 to 23 give "?".
const char* button_name(int b) {
    if (b < 0 || b >= 24) return "?";
    const LauncherSystemProfile* p = s_model ? s_model->profile : nullptr;
    return p && p->inputs && uint64_t(b) < p->input_count ? p->inputs[b].name : launcher_button_name(b);
}
// Source 2 with a stored device makes the page show pad bindings; anything else shows the keyboard
// table. p must lie within 0 to 7.
bool pad_matched(const LauncherModel* m, int p) {
    return m->settings.player_source[p] == 2 && m->settings.player_device[p][0];
}

void label_then_gap(const LauncherTheme* th, const char* text) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(v4(th->text_muted), "%s", T(text));
    ImGui::SameLine(0, th->gap_sm);
}

// After a gamepad capture starts: a button of that pad still held must be let go first.
void release_check(LauncherModel* m, int p) {
    if (m->capture_active && m->pad_instance_id[p] != 0 && !launcher_input_gamepad_at_rest(m->pad_instance_id[p]))
        s_wait_release = true;
}

// Draws the 24 bindings of player p and starts captures from clicks. Nothing is bound here: the
// click puts the model into capture mode, launcher_capture_route_event stores the input, and the
// new label appears when the table is next drawn.
void binding_table(LauncherModel* m, const LauncherTheme* th, int p) {
    const bool pad = pad_matched(m, p);
    // Ends the wait once the capture is over or the pad is at rest. Doing it before drawing keeps
    // the captions below from showing an outdated prompt.
    if (!m->capture_active || (s_wait_release && launcher_input_gamepad_at_rest(m->pad_instance_id[p])))
        s_wait_release = false;
    char buf[160];
    std::snprintf(buf, sizeof buf, T(pad ? "GAMEPAD BINDINGS - PLAYER %d" : "KEYBOARD BINDINGS - PLAYER %d"), p + 1);
    ImGui::TextColored(v4(th->eyebrow), "%s", buf);
    if (!pad) {
        ImGui::SameLine(0, 0);
        ImGui::TextColored(v4(th->text_muted), "%s", T("  (right-click a bind for an alternate)"));
    }
    float label_w = 90;
    // Measures the translated names, so the widest one plus a gap of 20 sets the column and no
    // label runs under its button.
    for (int b = 0; b < 24; ++b) label_w = std::max(label_w, ImGui::CalcTextSize(T(button_name(b))).x + 20);
    if (ImGui::BeginTable(pad ? "psx_pad_binds" : "psx_key_binds", 3)) {
        // Label width, then the 140 wide button, then 16 of spacing.
        for (int c = 0; c < 3; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, label_w + 140 + 16);
        for (int r = 0; r < 8; ++r) {
            ImGui::TableNextRow();
            for (int c = 0; c < 3; ++c) {
                ImGui::TableNextColumn();
                // The order table is stored by column while ImGui fills by row, hence the swapped
                // indices: row 0 shows buttons 0, 6 and 8, row 1 shows 1, 5 and 9.
                const int b = kPsxGamepadBindOrder[c][r];
                // Many buttons read "(unbound)", so the button number in the ID stack is what
                // keeps them apart.
                ImGui::PushID(b);
                const float x0 = ImGui::GetCursorPosX();
                ImGui::AlignTextToFramePadding();
                ImGui::TextColored(v4(th->text_muted), "%s", T(button_name(b)));
                ImGui::SameLine();
                // Measured from the cell's own start, so the buttons line up in each of the three
                // columns.
                ImGui::SetCursorPosX(x0 + label_w);
                // Worked out before the button is drawn and not changed by its click, so the style
                // push and pop below stay balanced even in the frame that starts a capture.
                const bool capturing = m->capture_active && !m->capture_shortcut && m->capture_slot == b &&
                                       (pad ? m->capture_pad : !m->capture_pad);
                const char* text;
                if (pad) {
                    text = capturing ? T(s_wait_release ? "[ release button... ]" : "[ press a button... ]")
                                     : (m->pad_label[p][b][0] ? m->pad_label[p][b] : T("(unbound)"));
                } else {
                    text = capturing ? T(m->capture_alt ? "[ press an alt... ]" : "[ press a key... ]")
                                     : (m->key_label[p][b][0] ? m->key_label[p][b] : T("(unbound)"));
                }
                if (capturing)
                    for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive})
                        ImGui::PushStyleColor(c, v4(th->accent));
                const bool pressed = ImGui::Button((std::string(text) + "##bind").c_str(), ImVec2(140, 0));
                if (capturing) ImGui::PopStyleColor(3);
                if (pad) {
                    if (pressed) {
                        // Picking a single binding leaves a Map All run; otherwise the capture
                        // would go on to the next button afterwards.
                        m->map_all_active = 0;
                        s_wait_release = false;
                        launcher_model_begin_pad_capture(m, b);
                        // Has to follow the start of the capture, because release_check does
                        // nothing while capture_active is off.
                        release_check(m, p);
                    }
                } else {
                    if (pressed) {
                        m->map_all_active = 0;
                        launcher_model_begin_capture_slot(m, b, 0);
                    }
                    const bool hovered = ImGui::IsItemHovered();
                    // An ImGui button reacts to the left mouse button, so the right click is
                    // tested by hand. The last argument is 0 for the main binding and 1 for the
                    // alternate.
                    if (hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
                        m->map_all_active = 0;
                        launcher_model_begin_capture_slot(m, b, 1);
                    }
                    const char* alt = m->key_alt_label[p][b];
                    // No alternate shows up either as an empty label or as the literal
                    // "(unbound)".
                    const bool has_alt = alt[0] && std::strcmp(alt, "(unbound)") != 0;
                    if (has_alt && !capturing) {
                        // A small dot in the button's top right corner marks an existing
                        // alternate. It is placed from the last item's rectangle, so no other
                        // widget may come between it and the button.
                        const ImVec2 q(ImGui::GetItemRectMax().x - 6, ImGui::GetItemRectMin().y + 6);
                        ImGui::GetWindowDrawList()->AddCircleFilled(q, 2.5f, col(th->eyebrow));
                    }
                    if (hovered) {
                        if (has_alt)
                            ImGui::SetTooltip(T("Alternate: %s\nRight-click to rebind it (key or mouse button)"), alt);
                        else
                            ImGui::SetTooltip("%s", T("No alternate bound\nRight-click to set one (key or mouse button)"));
                    }
                }
                ImGui::PopID();
            }
        }
        ImGui::EndTable();
    }
    ImGui::Spacing();
    if (ImGui::Button(T("Map All Bindings"))) {
        launcher_model_begin_map_all(m);
        // The click on Map All may come while a pad button is held, so the same release check
        // applies as for a single binding.
        if (pad) release_check(m, p);
    }
    ImGui::SameLine();
    if (ImGui::Button(T("Reset to Defaults"))) launcher_binds_reset_player(m, p + 1);
    // Places the button so that its 120 width ends at the right edge of the content area.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 120);
    if (ImGui::Button(T("Save Profile"), ImVec2(120, 0))) {
        if (pad) {
            launcher_binds_save_psx_gamepad(m, p + 1);
            s_profile_saved_until = ImGui::GetTime() + 2.5;
        } else {
            launcher_binds_save_psx_keyboard(m, p + 1);
            s_kb_profile_saved_until = ImGui::GetTime() + 2.5;
        }
    }
    // Shown when the running capture is of the kind this table displays; a shortcut capture has
    // its own line in shortcut_table.
    if (m->capture_active && !m->capture_shortcut && (pad ? m->capture_pad : !m->capture_pad)) {
        // Fills the final %s of the three formats below. The escaped bytes are a dash in UTF-8.
        const char* tail = m->map_all_active ? " \xE2\x80\x94 Map All" : "";
        if (pad && s_wait_release)
            std::snprintf(buf, sizeof buf, T("Release Button (Esc cancels)%s"), tail);
        else if (pad)
            std::snprintf(buf, sizeof buf, T("Map an input to %s (Esc cancels)%s"), T(button_name(m->capture_slot)), tail);
        else
            std::snprintf(buf, sizeof buf, T("Map %s to %s (Esc cancels)%s"),
                          T(m->capture_alt ? "an alternate key / mouse button" : "a key"), T(button_name(m->capture_slot)),
                          tail);
        ImGui::TextColored(v4(th->warn), "%s", buf);
    }
    if (ImGui::GetTime() < (pad ? s_profile_saved_until : s_kb_profile_saved_until))
        ImGui::TextColored(v4(th->eyebrow), "%s", T("Input Profile Saved!"));
}

void shortcut_table(LauncherModel* m, const LauncherTheme* th) {
    ImGui::TextColored(v4(th->eyebrow), "%s", T(m->offers_assist_tools ? "ASSIST SHORTCUTS" : "HOST SHORTCUTS"));
    ImGui::SameLine();
    ImGui::TextColored(v4(th->text_muted), "%s",
                       T(m->offers_assist_tools ? "(global; requires Assist Tools)" : "(keyboard and controller)"));
    if (ImGui::BeginTable("controller_assist_binds", 3, ImGuiTableFlags_RowBg)) {
        ImGui::TableSetupColumn(T("Action"), ImGuiTableColumnFlags_WidthStretch, 1.1f);
        ImGui::TableSetupColumn(T("Keyboard"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableSetupColumn(T("Controller"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableHeadersRow();
        // At most eight rows are drawn, even if shortcut_count is larger.
        for (int i = 0; i < m->shortcut_count && i < 8; ++i) {
            ImGui::PushID(i);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(T(m->shortcut_labels && m->shortcut_labels[i] ? m->shortcut_labels[i] : "?"));
            const bool cap = m->capture_active && m->capture_shortcut && m->capture_slot == i;
            ImGui::TableNextColumn();
            const int key = m->settings.shortcut_key[i];
            // Shortcut keys are stored as SDL scancodes. One that SDL has no name for comes back
            // as an empty string and is shown as unbound.
            const char* kn = key > 0 ? SDL_GetScancodeName(SDL_Scancode(key)) : "";
            std::string text = cap && !m->capture_pad ? T("[ key... ]") : (kn && *kn ? kn : T("(unbound)"));
            // The "##key" and "##pad" endings keep the row's two buttons distinct when both read
            // "(unbound)"; PushID does the same between rows.
            if (ImGui::Button((text + "##key").c_str(), ImVec2(-1, 0))) launcher_model_begin_assist_capture(m, i, 0);
            ImGui::TableNextColumn();
            char pl[48];
            // A label that does not fit in the 48 bytes of pl, such as a long button combination,
            // is cut off.
            settings_pad_label(m->settings.shortcut_pad[i], pl, sizeof pl);
            text = cap && m->capture_pad ? T("[ button... ]") : pl;
            if (ImGui::Button((text + "##pad").c_str(), ImVec2(-1, 0))) launcher_model_begin_assist_capture(m, i, 1);
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    if (m->capture_active && m->capture_shortcut)
        ImGui::TextColored(v4(th->warn), "%s", T("Listening... (Esc cancels)"));
}

}  // namespace

// Writes *delta on a click and leaves it alone otherwise, so the caller has to set it to 0 first.
// The step is 5 either way; limits are up to the function that receives the delta.
void stepper(const char* id, int value, const char* suffix, int* delta) {
    ImGui::PushID(id);
    if (ImGui::Button("-", ImVec2(32, 30))) *delta = -5;
    ImGui::SameLine(0, 6);
    const float slot = ImGui::GetCursorPosX();
    char text[32];
    std::snprintf(text, sizeof text, "%d%s", value, suffix);
    // Centres the text in a slot 58 wide: a text of 30 starts 14 to the right.
    ImGui::SetCursorPosX(slot + (58 - ImGui::CalcTextSize(text).x) / 2);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    // Measured from the slot and not from the text, so the plus button does not shift when 5%
    // becomes 100%.
    ImGui::SameLine(slot + 58 + 6);
    if (ImGui::Button("+", ImVec2(32, 30))) *delta = 5;
    ImGui::PopID();
}

// Turns SDL's button names into PlayStation-style ones where they differ and passes the rest
// through. launcher_capture_route_event compares the result with "select", so changing that entry
// also changes which button can start a combination.
const char* settings_pad_button_label(int button) {
    const char* n = SDL_GameControllerGetStringForButton(SDL_GameControllerButton(button));
    if (!n || !*n) return "button";
    static const char* const kRenames[][2] = {
        {"back", "select"}, {"leftstick", "l3"}, {"rightstick", "r3"}, {"leftshoulder", "l1"}, {"rightshoulder", "r1"}};
    for (const auto& r : kRenames)
        if (std::strcmp(n, r[0]) == 0) return r[1];
    return n;
}

// Reads the codes that launcher_capture_route_event stores. 1 is button 0, "a"; 103 is axis 1 on
// its positive side, "lefty+"; 1017 has bits 0 and 4 set, "a + select". Zero or less is unbound.
int settings_pad_label(int code, char* out, size_t size) {
    char work[96] = "";
    if (code <= 0) {
        std::snprintf(work, sizeof work, "%s", T("(unbound)"));
    } else if (code < 100) {
        std::snprintf(work, sizeof work, "%s", settings_pad_button_label(code - 1));
    } else if (code < 1000) {
        const char* n = SDL_GameControllerGetStringForAxis(SDL_GameControllerAxis((code - 100) / 2));
        // 100 is even, so the parity of the whole code equals the direction bit.
        std::snprintf(work, sizeof work, "%s%c", n && *n ? n : "axis", code % 2 ? '+' : '-');
    } else {
        const uint32_t bits = uint32_t(code - 1000);
        size_t len = 0;
        for (int b = 0; b < 32; ++b) {
            if (!(bits & (1u << b))) continue;
            const int w = std::snprintf(work + len, sizeof work - len, "%s%s", len ? " + " : "",
                                        settings_pad_button_label(b));
            // snprintf returns the length it wanted, which may be more than fitted. Capping at 95
            // keeps the next write inside work, where there is then room for the terminator alone.
            len = std::min(sizeof work - 1, len + size_t(std::max(w, 0)));
        }
        if (!len) std::snprintf(work, sizeof work, "%s", T("(unbound)"));
    }
    // The result is the full label length, so a value of size or more tells the caller that out
    // was cut.
    return std::snprintf(out, size, "%s", work);
}

void draw_audio_controls(LauncherModel* m, const LauncherTheme* th) {
    eyebrow(th, "AUDIO");
    float label_w = ImGui::CalcTextSize(T("Sample rate")).x;
    // The optional row takes part in the width just when it is drawn, so the column is not wider
    // than needed.
    if (m->offers_spu_hq) label_w = std::max(label_w, ImGui::CalcTextSize(T("High-quality SPU")).x);
    label_w += 18;
    row_label("Sample rate", th, label_w);
    if (ImGui::Button((std::string(launcher_model_freq_label(m)) + "##rate").c_str(), ImVec2(120, 30)))
        launcher_model_cycle_freq(m);
    row_label("Volume", th, label_w);
    int delta = 0;
    stepper("vol", m->settings.volume, "%", &delta);
    if (delta) launcher_model_volume_delta(m, delta);
    if (m->audio_device_count > 0 && m->audio_devices) {
        row_label("Output device", th, label_w);
        ImGui::SetNextItemWidth(-1);
        if (ImGui::BeginCombo("##audiodev", launcher_model_audio_device_label(m))) {
            // An empty device name stands for the system default, which is chosen by passing a
            // null pointer.
            if (ImGui::Selectable(T("(system default)"), !m->settings.audio_device[0]))
                launcher_model_set_audio_device(m, nullptr);
            for (int i = 0; i < m->audio_device_count; ++i) {
                const char* d = m->audio_devices[i];
                // Missing or empty names are skipped; an empty one would look the same as the
                // system default.
                if (!d || !*d) continue;
                if (ImGui::Selectable(d, std::strcmp(d, m->settings.audio_device) == 0)) launcher_model_set_audio_device(m, d);
            }
            ImGui::EndCombo();
        }
    }
    if (m->offers_spu_hq) {
        row_label("High-quality SPU", th, label_w);
        // A throwaway copy for ImGui to flip. The model does the real toggle, and the next frame
        // reads the value back from it.
        bool v = m->settings.spu_hq != 0;
        if (ImGui::Checkbox("##spuhq", &v)) launcher_model_toggle_spu_hq(m);
    }
    if (m->language_count >= 1) {
        ImGui::Dummy(ImVec2(0, 6));
        eyebrow(th, "LOCALIZATION");
        label_then_gap(th, "Language");
        if (ImGui::Button((std::string(launcher_model_language_label(m)) + "##language").c_str(), ImVec2(140, 30)))
            launcher_model_cycle_language(m);
    }
}

// Draws the page for one player: input source, naming and deadzone, then the binding table for
// "psx", then the shortcuts if they are offered. The player number is clamped first because it
// indexes the settings arrays.
void draw_controller_config_view(LauncherModel* m, const LauncherTheme* th) {
    const int p = std::clamp(m->config_player, 0, 7);
    const bool psx = is_psx(m);
    // Must be set before binding_table runs, since button_name takes the profile from it.
    s_model = m;
    // Loads names when a stored pad has none yet. While the name stays empty this runs again in
    // every frame.
    if (psx && m->settings.player_source[p] == 2 && m->settings.player_device[p][0] && !m->pad_name[p][0])
        launcher_binds_hydrate_psx_pad_names(m);

    begin_auto_child("cfg_src", 0, false);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %d", T("CONTROLLER - PLAYER"), p + 1);
    ImGui::TextColored(v4(th->eyebrow), "%s", buf);
    label_then_gap(th, "Input source");
    ImGui::SetNextItemWidth(200);
    if (ImGui::BeginCombo("##csrc", T(launcher_model_player_src_label(m, p)))) {
        draw_source_selectables(m, p);
        ImGui::EndCombo();
    }
    if (psx) {
        // Read after the source list, so a change made there greys out or enables the two buttons
        // in the same frame.
        const bool matched = pad_matched(m, p);
        ImGui::SameLine();
        ImGui::BeginDisabled(!matched);
        if (ImGui::Button(T("Rename Gamepad"))) {
            // Starts the dialog from the current name, cut to the buffer if it is longer.
            std::snprintf(s_rename_buf, sizeof s_rename_buf, "%s", m->pad_name[p]);
            s_rename_open = true;
        }
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 130);
        if (ImGui::Button(T("Delete Gamepad"), ImVec2(130, 0))) launcher_binds_delete_psx_gamepad(m, p + 1);
        ImGui::EndDisabled();
    }
    if (s_rename_open) {
        // The popup is opened once and then lives in ImGui; the flag keeps this block drawing it
        // until it is confirmed or cancelled.
        if (!ImGui::IsPopupOpen("Rename Gamepad")) ImGui::OpenPopup("Rename Gamepad");
        ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        if (ImGui::BeginPopupModal("Rename Gamepad", &s_rename_open, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::TextUnformatted(T("Display name for this gamepad:"));
            ImGui::SetNextItemWidth(320);
            const bool enter = ImGui::InputText("##rename_pad", s_rename_buf, sizeof s_rename_buf,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
            ImGui::Spacing();
            if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
                s_rename_open = false;
                ImGui::CloseCurrentPopup();
            }
            ImGui::SameLine();
            ImGui::BeginDisabled(!s_rename_buf[0]);
            const bool ok = ImGui::Button(T("OK"), ImVec2(120, 0));
            ImGui::EndDisabled();
            // The empty test is repeated because Enter in the text field bypasses the greyed-out
            // OK button.
            if ((ok || enter) && s_rename_buf[0]) {
                launcher_binds_rename_psx_gamepad(m, p + 1, s_rename_buf);
                s_rename_open = false;
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
    }
    label_then_gap(th, "Deadzone");
    int delta = 0;
    stepper("dz", m->settings.deadzone_pct[p], "%", &delta);
    // The change is passed on as a difference of 5 or -5, and the model works out the new
    // deadzone.
    if (delta) launcher_model_deadzone_delta(m, p, delta);
    end_auto_child();

    if (psx) {
        begin_auto_child("cfg_binds", 0, false);
        binding_table(m, th, p);
        end_auto_child();
    }
    if (m->offers_shortcut_binds && m->shortcut_count > 0) {
        begin_auto_child("cfg_assist_binds", 0, false);
        shortcut_table(m, th);
        end_auto_child();
    }
}

// Clears the page's own dialog, wait and message state, so nothing from an earlier visit shows
// again. A capture running in the model is not stopped here.
void controller_page_reset(void) {
    s_rename_open = false;
    s_wait_release = false;
    s_rename_buf[0] = '\0';
    s_profile_saved_until = s_kb_profile_saved_until = 0;
}
