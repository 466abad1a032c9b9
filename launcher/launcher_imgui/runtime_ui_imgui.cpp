// The in-game settings menu drawn through Dear ImGui, in the launcher theme of the menu's system.
// It keeps no state: clicks, taps and hovering become calls of the menu's own operations.
#include "launcher/launcher_imgui/runtime_ui_imgui.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/launcher_imgui/launcher_ui.h"

namespace {

// Draws the settings menu as one centred ImGui window, rebuilt each frame from the caller's
// RecompRuntimeUi. The render function picks pointer or touch sizes, pushes the theme, and lays
// out title, body and footer. A window wide enough shows the section list beside the items; a
// narrower one shows either the list or one section's items, as ui->in_section says. The lists
// share ui->section, ui->item and ui->in_section as the cursor. Rows set that cursor before they
// ask for a change, because the adjust call names no item.
ImVec4 v4(const LauncherColor& c, float alpha = 1.0f) { return ImVec4(c.r, c.g, c.b, alpha); }
ImU32 u32(const LauncherColor& c, float alpha = 1.0f) { return ImGui::GetColorU32(v4(c, alpha)); }

// Sizes in pixels for one input style. threshold is the window width from which sections and items
// stand side by side; max_w and max_h cap the window, and margin is kept free on each side of it.
struct Metrics {
    bool touch;
    float threshold, spacing, window_rounding, rounding, margin, max_w, max_h, padding, section_row;
    float scrollbar, grab;
};

// Pointer sizes are fixed and ignore shortest. Touch sizes scale with the shorter display side: k
// is the section row height over its pointer height of 44. With shortest 1080, 91.8 is raised to
// 92, so k is about 2.09, section_row 92 and spacing about 16.7. The 1e9 caps leave the touch
// window limited by its margins alone.
Metrics metrics_for(bool touch, float shortest) {
    const ImGuiStyle& st = ImGui::GetStyle();
    if (!touch) return {false, 640, 8, 14, 6, 24, 780, 680, 24, 44, st.ScrollbarSize, st.GrabMinSize};
    const float k = std::clamp(0.085f * shortest, 92.0f, 124.0f) / 44.0f;
    const float bar = std::max(1.5f * 24.0f * k, 30.0f);
    return {true, 900, 8 * k, 14 * k, 6 * k, std::max(0.025f * shortest, 20.0f), 1e9f, 1e9f, 24 * k, 44 * k, bar, bar};
}

// Makes a section current from the pointer; the item cursor goes back to its first row.
void make_section_current(RecompRuntimeUi* ui, size_t s) {
    // Hovering calls this on each frame, so without the early return a pointer resting on the
    // current section would keep throwing the item cursor back to the first row.
    if (ui->section == s) return;
    ui->section = s;
    ui->item = 0;
    ui->in_section = 0;
}

// n counts within the current section. Setting in_section as well moves the cursor out of the
// section list, which is what lets a row show as selected.
void focus_item(RecompRuntimeUi* ui, size_t n) {
    ui->item = n;
    ui->in_section = 1;
}

// Writes the text shown at the right of a row, cut to cap bytes by snprintf. Text and action items
// return early, since the numeric read below is meant for the other types.
void value_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* it, char* out, size_t cap) {
    if (it->type == RECOMP_RUNTIME_UI_TEXT) {
        recomp_runtime_ui_current_text(ui, it, out, cap);
        if (!out[0]) std::snprintf(out, cap, "(not set)");
        return;
    }
    if (it->type == RECOMP_RUNTIME_UI_ACTION) {
        std::snprintf(out, cap, "OPEN");
        return;
    }
    int32_t v = 0;
    if (!recomp_runtime_ui_current_value(ui, it, &v)) {
        std::snprintf(out, cap, "Unavailable");
        return;
    }
    if (it->type == RECOMP_RUNTIME_UI_CHOICE && it->choice_labels) {
        // Without an explicit count, the labels cover min to max inclusive: min 2 and max 5 give
        // 4. The 64-bit arithmetic keeps a wide int32 range from overflowing.
        const int64_t labels = it->choice_count > 0 ? int64_t(it->choice_count) : int64_t(it->max) - it->min + 1;
        int64_t index = -1;
        // With choice_values the label is found by matching the value, and the last match wins if
        // values repeat. Otherwise it is the offset from min: value 3 with min 1 gives label 2. A
        // value with no match leaves -1 and reads as unavailable.
        if (it->choice_values) {
            for (int64_t i = 0; i < labels; ++i)
                if (it->choice_values[i] == v) index = i;
        } else {
            index = int64_t(v) - it->min;
        }
        if (index < 0 || index >= labels || !it->choice_labels[index])
            std::snprintf(out, cap, "Unavailable");
        else
            std::snprintf(out, cap, "%s", it->choice_labels[index]);
    } else if (it->type == RECOMP_RUNTIME_UI_TOGGLE) {
        std::snprintf(out, cap, "%s", v ? "On" : "Off");
    } else if (it->key && std::strcmp(it->key, "input.gyro_sensitivity") == 0) {
        std::snprintf(out, cap, "%.2fx", double(v) / 100.0);
    } else {
        std::snprintf(out, cap, "%d", int(v));
    }
}

}  // namespace

// With enter set, a click opens the section in place of the list; without it, a click or mere
// hovering makes the section current while the list stays visible. A row_height of zero or less
// falls back to the theme's height.
void draw_sections(RecompRuntimeUi* ui, const LauncherTheme* th, bool enter, float row_height) {
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.0f, 0.5f));
    for (size_t s = 0; s < ui->section_count; ++s) {
        // The index as ID keeps two sections with the same name apart.
        ImGui::PushID(int(s));
        const bool selected = ui->section == s;
        if (ImGui::Selectable(ui->sections[s], selected, 0, ImVec2(0, row_height > 0 ? row_height : th->row_height))) {
            if (enter)
                recomp_runtime_ui_enter_section(ui, s);
            else
                make_section_current(ui, s);
        }
        if (ImGui::IsItemHovered() && !enter) make_section_current(ui, s);
        // Hovering here moves just the highlight. Opening the section waits for a click, as it
        // would replace the list under the pointer.
        if (ImGui::IsItemHovered() && enter) ui->section = s;
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
}

// Lays a full-width selectable under each row, then draws label, value and help over it and places
// the edit field or the step buttons on top. Positions are computed from the row's top left
// corner, not from ImGui's running cursor.
void draw_items(RecompRuntimeUi* ui, const LauncherTheme* th, bool touch) {
    const size_t section = size_t(ui->section);
    const size_t count = recomp_runtime_ui_section_item_count(ui, section);
    const ImGuiStyle& st = ImGui::GetStyle();
    // The theme's sizes follow the window's font scale (the touch layout enlarges the text), so
    // that a row still holds its label and description.
    const float f = std::max(1.0f, ImGui::GetFontSize() / ImGui::GetFont()->FontSize);
    const float s1 = th->gap_sm * f, s2 = th->gap_md * f, s6 = th->row_height * f;
    for (size_t n = 0; n < count; ++n) {
        const RecompRuntimeUiItem* it = recomp_runtime_ui_section_item(ui, section, n);
        // Skipping comes before PushID, so the ID stack stays balanced.
        if (!it) continue;
        ImGui::PushID(int(n));
        char value[128];
        value_text(ui, it, value, sizeof value);
        const bool enabled = recomp_runtime_ui_item_enabled(ui, it) != 0;
        const bool selected = ui->in_section && ui->item == n;
        const bool has_help = it->help && *it->help;
        const bool range = it->type == RECOMP_RUNTIME_UI_RANGE;
        const bool text = it->type == RECOMP_RUNTIME_UI_TEXT;
        // Fixed before the row handles its click, so a change the click makes to text_entry shows
        // as a field on the next frame.
        const bool editing = text && selected && ui->text_entry;
        if (!enabled) ImGui::BeginDisabled();

        const float row_h = s6 + (has_help ? s1 : 0.0f);
        const float button_w = touch ? std::max(0.9f * row_h, 76.0f) : 38.0f;
        const float button_gap = touch ? 12.0f : 6.0f;
        const float control_h = touch ? std::max(0.72f * row_h, ImGui::GetFrameHeight()) : ImGui::GetFrameHeight();
        const ImVec2 row = ImGui::GetCursorScreenPos();
        const float row_w = ImGui::GetContentRegionAvail().x;
        const float row_right = row.x + row_w;

        // The selectable spans the whole row and would otherwise take the mouse from the buttons
        // or the edit field drawn over it.
        const ImGuiSelectableFlags flags = (range || text) ? ImGuiSelectableFlags_AllowItemOverlap : 0;
        if (ImGui::Selectable("##setting", selected, flags, ImVec2(0, row_h))) {
            focus_item(ui, n);
            // A click on a range row only focuses it, since its value has separate buttons for up
            // and down. Other types take the click as one step forward.
            if (!range) recomp_runtime_ui_adjust_current(ui, 1, 1, 0);
        }
        if (ImGui::IsItemHovered()) focus_item(ui, n);

        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImU32 label_col = enabled ? u32(th->text) : u32(th->text_muted, 0.65f);
        dl->AddText(ImVec2(row.x + s2, row.y + s1), label_col, it->label ? it->label : "");
        if (!editing) {
            float value_right = row_right - s2;
            // Leaves room for both buttons, their gap and the right inset. With pointer sizes that
            // is 2 * 38 + 6 = 82 pixels plus s1, so the value ends s2 to the left of the minus
            // button.
            if (range) value_right -= 2 * button_w + button_gap + s1;
            const float w = ImGui::CalcTextSize(value).x;
            // Reads the cursor again instead of using selected, because a click or hover just
            // above may have moved it to this row.
            const ImU32 value_col = (ui->in_section && ui->item == n && enabled) ? u32(th->eyebrow) : u32(th->text_muted);
            dl->AddText(ImVec2(value_right - w, row.y + s1), value_col, value);
        }
        if (has_help)
            dl->AddText(ImVec2(row.x + s2, row.y + s1 + ImGui::GetTextLineHeight()), u32(th->text_muted),
                        it->help);

        if (editing) {
            const float w = touch ? std::clamp(0.42f * row_w, 240.0f, 520.0f) : 200.0f;
            const float h = control_h;
            ImGui::SetCursorScreenPos(ImVec2(row_right - s2 - w, row.y + (row_h - h) * 0.5f));
            ImGui::SetNextItemWidth(w);
            // ImGui makes an input field as tall as its font plus twice the vertical padding, so
            // this padding stretches the field to h.
            const float pad_y = std::max(0.0f, (h - ImGui::GetFontSize()) * 0.5f);
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(st.FramePadding.x, pad_y));
            // Focus is requested only while no item is active. Asking on each frame would keep
            // restarting the field and disturb the typing.
            if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
            const bool entered = ImGui::InputText("##edit", ui->text_buffer, sizeof ui->text_buffer,
                                                  ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
            ImGui::PopStyleVar();
            // Enter also deactivates the field, so it must be tested first; otherwise the text
            // would be dropped as if the edit had been abandoned.
            if (entered) {
                recomp_runtime_ui_commit_text(ui, it, ui->text_buffer);
                ui->text_entry = 0;
            } else if (ImGui::IsItemDeactivated()) {
                ui->text_entry = 0;  // Escape or focus elsewhere: nothing stored
            }
        }

        if (range && enabled) {
            const float y = row.y + (row_h - control_h) * 0.5f;
            const float plus_x = row_right - s1 - button_w;
            const float minus_x = plus_x - button_gap - button_w;
            // Zero lets ImGui use its standard frame height, which equals control_h for pointer
            // input, so y still centres the button.
            const float h = touch ? control_h : 0.0f;
            ImGui::SetCursorScreenPos(ImVec2(minus_x, y));
            if (ImGui::Button("-", ImVec2(button_w, h))) {
                focus_item(ui, n);
                recomp_runtime_ui_adjust_current(ui, -1, 1, 0);
            }
            ImGui::SetCursorScreenPos(ImVec2(plus_x, y));
            if (ImGui::Button("+", ImVec2(button_w, h))) {
                focus_item(ui, n);
                recomp_runtime_ui_adjust_current(ui, 1, 1, 0);
            }
        }
        if (!enabled) ImGui::EndDisabled();
        // The overlaid controls have moved the cursor, so the next row's start is set from this
        // row's origin and height.
        ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + row_h + st.ItemSpacing.y));
        ImGui::PopID();
    }
    // An empty item after the last cursor move makes ImGui count that position in the content size
    // used for scrolling.
    ImGui::Dummy(ImVec2(0, 0));
}

// Must run between ImGui's NewFrame and Render. It does nothing if the menu is closed, no ImGui
// context exists or the display has no area.
extern "C" void recomp_runtime_ui_render_imgui(RecompRuntimeUi* ui) {
    if (!ui || !ui->open || !ImGui::GetCurrentContext()) return;
    const ImGuiIO& io = ImGui::GetIO();
    const float W = io.DisplaySize.x, H = io.DisplaySize.y;
    if (W <= 0 || H <= 0) return;
    const LauncherTheme theme = launcher_theme_for(ui->config.system_id);
    const LauncherTheme* th = &theme;
    const float S = std::min(W, H);
    const bool touch = (ui->config.hint_flags & 1) != 0;

    // The background list lies behind all ImGui windows, so this dims the picture beneath without
    // darkening the menu.
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), IM_COL32(0, 0, 0, 150));
    const Metrics mt = metrics_for(touch, S);

    ImGui::SetNextWindowPos(ImVec2(W * 0.5f, H * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // On a 1280 x 720 display with pointer sizes this gives 780 x 672: the width meets its cap,
    // the height is 720 less two margins of 24.
    ImGui::SetNextWindowSize(ImVec2(std::min(W - 2 * mt.margin, mt.max_w), std::min(H - 2 * mt.margin, mt.max_h)),
                             ImGuiCond_Always);
    // The 11 colours and 7 style variables pushed from here on must match the counts popped at the
    // end.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, v4(th->bg, 0.98f));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(th->panel, 0.96f));
    ImGui::PushStyleColor(ImGuiCol_Border, v4(th->border));
    ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, v4(th->text_muted));
    ImGui::PushStyleColor(ImGuiCol_Header, v4(th->control_hover));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, v4(th->panel_raised));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, v4(th->accent_deep));
    ImGui::PushStyleColor(ImGuiCol_Button, v4(th->control));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(th->control_hover));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(th->accent_deep));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(mt.spacing, mt.spacing));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, mt.window_rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, mt.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, mt.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(mt.padding, mt.padding));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, mt.scrollbar);
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, mt.grab);

    const ImGuiWindowFlags wflags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                    ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##recomp-runtime-ui", nullptr, wflags)) {
        if (touch) {
            const float want = std::clamp(0.036f * S, 34.0f, 48.0f);
            // The font's own size and the global scale, not this window's scale of the last frame.
            const float base = ImGui::GetFont()->FontSize * ImGui::GetIO().FontGlobalScale;
            // Must come before anything is measured, as later text and frame heights follow this
            // scale. With S = 1080 and a base of 13, want is 38.88 and the scale about 2.99.
            ImGui::SetWindowFontScale(std::clamp(want / base, 1.0f, 4.0f));
        }
        const char* title = ui->config.title ? ui->config.title : "Settings";
        ImGui::TextColored(v4(th->eyebrow), "%s", title);
        if (const char* sub = ui->config.subtitle; sub && *sub) {
            ImGui::SameLine();
            const float x = ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(sub).x;
            // Right-aligns the subtitle, but never starts it left of the cursor, so a long one
            // does not run over the title.
            ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), x));
            ImGui::TextDisabled("%s", sub);
        }
        ImGui::Separator();

        const float touch_button_h = std::max(0.82f * mt.section_row, ImGui::GetFrameHeight());
        const float footer_h = touch ? 2 * mt.spacing + touch_button_h
                                     : ImGui::GetTextLineHeightWithSpacing() + mt.padding + 2;
        // A child height of zero or below has a special meaning in ImGui, filling the remaining
        // space, so a very short window still gets one pixel.
        const float body_h = std::max(1.0f, ImGui::GetContentRegionAvail().y - footer_h);
        const bool wide = ImGui::GetWindowWidth() >= mt.threshold;
        // Guards the lookup when there are no sections or the index is past the end.
        const char* section_name =
            ui->section < ui->section_count ? ui->sections[ui->section] : "";
        if (wide) {
            const float list_w = touch ? std::clamp(0.2f * ImGui::GetWindowWidth(), 280.0f, 520.0f) : 190.0f;
            if (ImGui::BeginChild("##sections", ImVec2(list_w, body_h), true))
                draw_sections(ui, th, false, mt.section_row);
            // EndChild is due whatever BeginChild returned, hence its place outside the condition.
            ImGui::EndChild();
            ImGui::SameLine();
            if (ImGui::BeginChild("##items", ImVec2(0, body_h), true)) {
                ImGui::TextColored(v4(th->eyebrow), "%s", section_name);
                ImGui::Separator();
                draw_items(ui, th, touch);
            }
            ImGui::EndChild();
        } else {
            if (ImGui::BeginChild("##content", ImVec2(0, body_h), true)) {
                if (!ui->in_section) {
                    draw_sections(ui, th, true, th->row_height);
                } else {
                    if (ImGui::SmallButton("< Back")) recomp_runtime_ui_leave_section(ui);
                    ImGui::SameLine();
                    ImGui::TextColored(v4(th->eyebrow), "%s", section_name);
                    ImGui::Separator();
                    draw_items(ui, th, touch);
                }
            }
            ImGui::EndChild();
        }

        ImGui::Separator();
        if (touch) {
            ImGui::TextDisabled("Tap a section or setting");
        } else {
            ImGui::TextDisabled("%s  Select    %s  Back    D-pad / Arrows  Navigate",
                                ui->config.accept_label ? ui->config.accept_label : "Select",
                                ui->config.back_label ? ui->config.back_label : "Back");
        }
        if (ui->status_frames > 0) {
            ImGui::SameLine();
            ImGui::TextColored(v4(th->eyebrow), "%s", ui->status);
            // The message's lifetime counts frames in which it is drawn, not time.
            --ui->status_frames;
        }
        const float text_w = ImGui::CalcTextSize("Resume").x;
        const float bw = touch ? std::max(2 * mt.padding + text_w, 320.0f) : 2 * mt.padding + text_w;
        ImGui::SameLine();
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - bw));
        // Closing does not cut the frame short: the window is still ended and the style stacks are
        // popped below.
        if (ImGui::Button("Resume", ImVec2(bw, touch ? touch_button_h : 0.0f))) recomp_runtime_ui_close(ui);
    }
    ImGui::End();
    ImGui::PopStyleVar(7);
    ImGui::PopStyleColor(11);
}
