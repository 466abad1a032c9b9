// The launcher frame (background, header and navigation, body, footer with PLAY), the
// confirmation dialogs, the built-in file picker request and the pages of the views.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "launcher/launcher_imgui/launcher_netplay_ui.h"
#include "launcher/launcher_imgui/launcher_ui.h"
#include "launcher/launcher_imgui/launcher_widgets.h"

namespace {

// Set by play_decision when a mod commit fails and shown under the footer buttons until
// launcher_views_reset clears it.
char g_mods_error[256];
// Tells the game panel whether to stretch to the column's height. draw_dashboard sets it before
// drawing that panel, and launcher_game_fill_h hands it out.
bool g_game_fill_h = false;
// True only while draw_dashboard draws the save panel inside the fixed-height right column;
// elsewhere it stays false.
bool g_save_fill_h = false;

const char* T(const char* s) { return launcher_i18n_text(s); }

const char* noun(const LauncherModel* m) { return (m->media_noun && *m->media_noun) ? m->media_noun : "ROM"; }

// Paints into ImGui's background list, behind all windows; it shows through because draw_ui makes
// the launcher window transparent.
void draw_background(const LauncherTheme* th) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImDrawList* bg = ImGui::GetBackgroundDrawList();
    const ImVec2 a = vp->Pos, s = vp->Size;
    const ImU32 c_bg = col(g_th->bg), c_mid = col(g_th->bg_mid);
    // The lightest band sits 42% down: with a height of 1000, one gradient runs from 0 to 420 and
    // a second fades back from 420 to 1000. The colours are given clockwise from the top left.
    const float split = a.y + s.y * 0.42f;
    bg->AddRectFilledMultiColor(a, ImVec2(a.x + s.x, split), c_bg, c_bg, c_mid, c_mid);
    bg->AddRectFilledMultiColor(ImVec2(a.x, split), ImVec2(a.x + s.x, a.y + s.y), c_mid, c_mid, c_bg, c_bg);
    // An accent tint at 10% opacity that fades out over the top 90 units.
    const ImU32 glow = col(g_th->accent, 0.10f), clear = col(g_th->accent, 0.0f);
    bg->AddRectFilledMultiColor(a, ImVec2(a.x + s.x, a.y + 90), glow, glow, clear, clear);
    if (th->scanlines) {
        // The foreground list puts the lines over everything, dialogs included, one every 3 units.
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        for (float y = a.y; y < a.y + s.y; y += 3)
            fg->AddLine(ImVec2(a.x, y), ImVec2(a.x + s.x, y), col(th->scanline), 1.0f);
    }
}

// Draws the dashboard's page buttons right-aligned and returns how many there were. Pages the host
// does not offer get no button, and the rest close up.
int nav_row(LauncherModel* m, float right, float top) {
    struct B {
        const char* label;
        int view;
    } items[4];
    // The array holds exactly the four possible entries; a fifth button needs a larger one.
    int n = 0;
    items[n++] = {"Settings", kViewSettings};
    if (m->mod_provider) items[n++] = {"Mods", kViewMods};
    if (m->offers_assist_tools) items[n++] = {"Assist Tools", kViewAssistTools};
    if (m->credits_text && *m->credits_text) items[n++] = {"Credits", kViewCredits};
    // Three buttons take 3 * 110 + 2 * 6 = 342, so the row starts 342 left of the right edge. The
    // step of 116 below is one button plus one gap and has to change with these numbers.
    float x = right - (n * 110.0f + (n - 1) * 6.0f);
    for (int i = 0; i < n; ++i) {
        ImGui::SetCursorScreenPos(ImVec2(x, top));
        if (ImGui::Button(T(items[i].label), ImVec2(110, 34))) launcher_model_set_view(m, items[i].view);
        x += 116;
    }
    return n;
}

// Builds the header text for the lobby page. The lobby's own mod list wins when netplay offers
// one; otherwise the locally enabled mods are counted. Three mods led by "A" read "Mods: A +2
// more".
std::string lobby_mods_summary(LauncherModel* m) {
    if (RecompLauncherCNetplayCallbacks* cb = m->offers_netplay ? m->netplay : nullptr; cb && cb->lobby_mods_count) {
        const int n = cb->lobby_mods_count(cb->user);
        if (n <= 0) return "Mods: vanilla match";
        RecompLauncherCNetplayLobbyMod first{};
        // Stands in when the first entry cannot be read or has neither a name nor an id.
        char name[128] = "mods";
        if (cb->lobby_mods_get && cb->lobby_mods_get(cb->user, 0, &first) && (first.name[0] || first.id[0]))
            std::snprintf(name, sizeof name, "%s", first.name[0] ? first.name : first.id);
        char buf[192];
        if (n == 1)
            std::snprintf(buf, sizeof buf, "Mods: %s", name);
        else
            std::snprintf(buf, sizeof buf, "Mods: %s +%d more", name, n - 1);
        return buf;
    }
    RecompLauncherCModProvider* mp = m->mod_provider;
    if (!mp) return "LOBBY";
    if (!mp->feature_count || mp->feature_count(mp->user_data) <= 0) return "Mods: vanilla match";
    const int count = mp->feature_count(mp->user_data);
    int enabled = 0;
    std::string first;
    for (int i = 0; i < count; ++i) {
        RecompLauncherCModFeature f{};
        if (mp->feature_get && mp->feature_get(mp->user_data, i, &f) && f.enabled) {
            // The first enabled name is copied because f is rebuilt on each pass of the loop.
            if (!enabled) first = f.name;
            ++enabled;
        }
    }
    if (!enabled) return "Mods: vanilla match";
    char buf[192];
    if (enabled == 1)
        std::snprintf(buf, sizeof buf, "Mods: %s", first.c_str());
    else
        std::snprintf(buf, sizeof buf, "Mods: %s +%d more", first.c_str(), enabled - 1);
    return buf;
}

// Draws the brand picture, title and system label on the left, the view's own controls on the
// right, and a glowing rule below both. It positions most items by hand in screen coordinates, so
// the cursor is put back on the left before the rule.
void draw_header(LauncherModel* m, const LauncherTheme* th) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float line = ImGui::GetTextLineHeight();
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    if (g_brand.id && g_brand.width > 0) {
        // The picture is scaled to fit this box with its proportions kept. A profile image gets a
        // height of 32 and up to 130 of width: 400x100 becomes 128x32, while 800x100 is held to
        // 130 wide and comes out 16.25 high.
        float bw = 44, bh = 33;
        if (m->profile && m->profile->brand_image && g_brand.height > 0) {
            bh = 32;
            bw = std::min(130.0f, g_brand.width * 32.0f / g_brand.height);
        }
        const float sc = std::min(bw / g_brand.width, bh / std::max(1, g_brand.height));
        const float dw = g_brand.width * sc, dh = g_brand.height * sc;
        // Centres the picture on the text block beside it: a title line at 1.55 scale, the item
        // spacing and one normal line.
        const float y = top.y + (1.55f * line + ImGui::GetStyle().ItemSpacing.y + line - dh) / 2;
        ImGui::SetCursorScreenPos(ImVec2(top.x, y));
        ImGui::Image(tex_id(g_brand), ImVec2(dw, dh));
        ImGui::SameLine(0, 12);
        // Keeps the x that SameLine chose but returns to the top, undoing the picture's vertical
        // offset.
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top.y));
    }
    ImGui::BeginGroup();
    ImGui::SetWindowFontScale(1.55f);
    ImGui::TextUnformatted(m->title ? m->title : "(null)");
    ImGui::SetWindowFontScale(1.0f);
    if (m->system_label && *m->system_label) ImGui::TextColored(v4(th->text_muted), "%s", m->system_label);
    ImGui::EndGroup();
    // Taken before the right-hand controls move the cursor, so that the rule can go below
    // whichever side is taller.
    const float header_bottom = ImGui::GetCursorScreenPos().y;

    const float ny = top.y + 6;
    switch (m->view) {
        case kViewDashboard:
            nav_row(m, right, ny);
            break;
        case kViewLobby: {
            const std::string s = lobby_mods_summary(m);
            const ImVec2 sz = ImGui::CalcTextSize(s.c_str());
            // Right-aligned by its measured width and centred in the 34-high row the buttons use
            // on other views.
            ImGui::SetCursorScreenPos(ImVec2(right - sz.x, ny + (34 - sz.y) / 2));
            ImGui::TextColored(v4(th->eyebrow), "%s", s.c_str());
            break;
        }
        default:
            // The netplay page shows its name button beside Back. Every view handled here returns
            // to the dashboard.
            if (m->view == kViewNetplay) draw_netplay_name_button(m, right, ny);
            ImGui::SetCursorScreenPos(ImVec2(right - 110, ny));
            if (ImGui::Button(T("< Back"), ImVec2(110, 34))) launcher_model_set_view(m, kViewDashboard);
            break;
    }
    ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(header_bottom, ny + 34)));
    ImGui::Dummy(ImVec2(0, 8));
    const ImVec2 r0 = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float ea = th->eyebrow.a;
    const float grow[3] = {6, 4, 2}, div[3] = {60, 30, 20};
    // Three rounded rectangles, largest and faintest first, add up to a soft glow around the left
    // half of the rule.
    for (int i = 0; i < 3; ++i)
        dl->AddRectFilled(ImVec2(r0.x - grow[i], r0.y - grow[i]), ImVec2(r0.x + w / 2 + grow[i], r0.y + 2 + grow[i]),
                          col(th->eyebrow, ea / div[i]), grow[i]);
    // The rule fades from 90% of the eyebrow's opacity at the left to 15% at the right.
    dl->AddRectFilledMultiColor(r0, ImVec2(r0.x + w, r0.y + 2), col(th->eyebrow, ea * 0.9f),
                                col(th->eyebrow, ea * 0.15f), col(th->eyebrow, ea * 0.15f),
                                col(th->eyebrow, ea * 0.9f));
    ImGui::Dummy(ImVec2(w, 2));
    ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
}

// ---- pages ------------------------------------------------------------------------------------

const LauncherPanel* admitted(const char* const* list, const char* name, const LauncherModel* m) {
    if (!list) return nullptr;
    for (const char* const* p = list; *p; ++p)
        if (std::strcmp(*p, name) == 0) {
            const LauncherPanel* row = launcher_panel_find(name);
            return launcher_panel_available(row, m) ? row : nullptr;
        }
    return nullptr;
}

// Chooses the admitted panels and one of three layouts: a single stack when narrow, two columns
// that grow with their content, or a right column of fixed height when many players and a save
// panel compete for space.
void draw_dashboard(LauncherModel* m, const LauncherTheme* th, int window_w) {
    const char* const* list = m->profile ? m->profile->dashboard_panels : nullptr;
    const LauncherPanel* game = admitted(list, "game", m);
    const LauncherPanel* ctrl = admitted(list, "controller", m);
    const LauncherPanel* ident = admitted(list, "identity", m);
    const LauncherPanel* save = admitted(list, "save", m);
    const LauncherPanel* tpak = admitted(list, "tpak", m);
    const float gap = th->gap_md;
    // Below 820 there is no room for the 400-wide left column and a useful right one, so the
    // panels are stacked, and the game panel must not stretch because others follow it.
    if (window_w < 820) {
        g_game_fill_h = false;
        for (const LauncherPanel* p : {game, ctrl, ident, save, tpak})
            if (p) p->draw(m, th);
        return;
    }
    // The columns may take the full height only when neither a save nor a transfer-slot style
    // panel named "tpak" needs the space.
    const bool fill = !save && !tpak;
    g_game_fill_h = fill;
    if (game) {
        begin_auto_child("dash_l", 400, fill, false);
        game->draw(m, th);
        end_auto_child();
        // SameLine is issued only when a controller panel follows; without one, the save panel
        // goes below the game panel.
        if (ctrl) ImGui::SameLine(0, gap);
    }
    if (ctrl) {
        const int players = launcher_model_visible_player_count(m);
        // With three or more players the controller list can get long. It scrolls in a child of
        // its own here, which keeps the save panel in view.
        if (save && players >= 3) {
            const float h = std::max(80.0f, ImGui::GetContentRegionAvail().y);
            ImGui::BeginChild("dash_r", ImVec2(0, h), false, ImGuiWindowFlags_NoScrollbar);
            // Sets aside 300 and a gap for what follows the controllers: 700 of height with a gap
            // of 16 leaves 384 for them, and never less than 100.
            const float ch = std::max(100.0f, ImGui::GetContentRegionAvail().y - 300 - gap);
            ImGui::BeginChild("dash_ctrl", ImVec2(0, ch), false);
            ctrl->draw(m, th);
            ImGui::EndChild();
            if (ident) {
                ImGui::Dummy(ImVec2(0, gap - ImGui::GetStyle().ItemSpacing.y));
                ident->draw(m, th);
            }
            ImGui::Dummy(ImVec2(0, gap - ImGui::GetStyle().ItemSpacing.y));
            // The flag is raised just around this call; left set, it would also stretch the save
            // panel in the other layouts.
            g_save_fill_h = true;
            save->draw(m, th);
            g_save_fill_h = false;
            ImGui::EndChild();
        } else {
            begin_auto_child("dash_r", 0, fill, false);
            ctrl->draw(m, th);
            if (ident) {
                ImGui::Dummy(ImVec2(0, gap - ImGui::GetStyle().ItemSpacing.y));
                ident->draw(m, th);
            }
            if (save) {
                ImGui::Dummy(ImVec2(0, gap - ImGui::GetStyle().ItemSpacing.y));
                save->draw(m, th);
            }
            end_auto_child();
        }
    } else if (save) {
        save->draw(m, th);
    }
    if (tpak) {
        ImGui::Dummy(ImVec2(0, gap - ImGui::GetStyle().ItemSpacing.y));
        tpak->draw(m, th);
    }
}

// True when the video column has at least one option to show. draw_settings uses it to choose
// between a child that sizes itself and a fixed 240-high one, so a new video option needs its flag
// added here.
bool left_column_has_content(const LauncherModel* m) {
    return m->offers_window_size || m->offers_renderer || m->offers_supersampling || m->offers_antialiasing ||
           m->offers_texture_filtering || m->offers_fmv_filter || m->offers_screen_model ||
           m->offers_frame_interpolation || m->offers_rewind || m->offers_vsync || m->offers_skip_fmv ||
           m->offers_perspective_texturing || m->offers_scaling_filter || m->offers_affine_filter ||
           m->offers_frame_blend || m->offers_shader_presets || m->offers_integer_scale || m->offers_hd_pack ||
           m->display_layout_count > 0;
}

// Lays out two columns by hand: video on the left, audio on the right, and further panels stacked
// under audio. left_bottom and right_bottom record where each column ends, since ImGui's cursor
// does not track two columns.
void draw_settings(LauncherModel* m, const LauncherTheme* th) {
    const char* const* list = m->profile ? m->profile->settings_panels : nullptr;
    const bool psx = m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0;
    const LauncherPanel* video = admitted(list, "video", m);
    const LauncherPanel* audio = admitted(list, "audio", m);
    const float gap = th->gap_md;
    // Half of what remains after the gap: 1016 available with a gap of 16 gives columns of 500.
    const float col_w = (ImGui::GetContentRegionAvail().x - gap) / 2;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    float left_bottom = origin.y, right_bottom = origin.y, right_x = origin.x;
    if (video) {
        if (left_column_has_content(m))
            begin_auto_child("set_l", col_w, false, false);
        else
            ImGui::BeginChild("set_l", ImVec2(col_w, 240), false);
        video->draw(m, th);
        // The closing call must match the opening one, and the test is made again here, so drawing
        // the video panel must not change any flag that left_column_has_content reads.
        left_column_has_content(m) ? end_auto_child() : ImGui::EndChild();
        // After a child ends, the last item is the child itself, so this is its bottom edge.
        left_bottom = ImGui::GetItemRectMax().y;
        ImGui::SameLine(0, gap);
        // Without a video panel right_x stays at the origin, and the audio column moves to the
        // left edge.
        right_x = origin.x + col_w + gap;
    }
    bool drew_hotkeys = false, added = false;
    if (audio) {
        ImGui::SetCursorScreenPos(ImVec2(right_x, origin.y));
        const bool content = m->offers_spu_hq || m->language_count > 0 || m->audio_device_count > 0;
        if (content)
            begin_auto_child("set_r", col_w, false, false);
        else
            ImGui::BeginChild("set_r", ImVec2(col_w, 240), false);
        audio->draw(m, th);
        // The choice was stored in content, so opening and closing agree even if the panel changes
        // the model.
        content ? end_auto_child() : ImGui::EndChild();
        right_bottom = ImGui::GetItemRectMax().y;
    }
    if (list)
        for (const char* const* p = list; *p; ++p) {
            const char* id = *p;
            // Video and audio already have their places above; an empty name is skipped as well.
            if (!*id || !std::strcmp(id, "video") || !std::strcmp(id, "audio")) continue;
            const bool hotkeys = !std::strcmp(id, "hotkeys");
            // Only the "psx" profile places hotkeys in the right column; for others they are left
            // to the last step of this method.
            if (hotkeys && !psx) continue;
            const LauncherPanel* row = admitted(list, id, m);
            // Apart from hotkeys, only panels registered with zone 1 belong on this page.
            if (!row || !(row->zone == 1 || hotkeys)) continue;
            if (audio) {
                ImGui::SetCursorScreenPos(ImVec2(right_x, right_bottom + gap));
                char name[64];
                // Each stacked panel needs its own child name, or ImGui would treat them as one
                // window and merge their contents.
                std::snprintf(name, sizeof name, "set_r_%s", id);
                begin_auto_child(name, col_w, false, false);
                row->draw(m, th);
                end_auto_child();
                right_bottom = ImGui::GetItemRectMax().y;
                added = true;
            } else {
                row->draw(m, th);
            }
            drew_hotkeys = drew_hotkeys || hotkeys;
        }
    // The cursor was moved by hand, so bring it back to the left, below the longer column, before
    // anything else is drawn.
    if (audio && added) ImGui::SetCursorScreenPos(ImVec2(origin.x, std::max(left_bottom, right_bottom) + gap));
    // Hotkeys that found no place in the loop are drawn last, at the current cursor.
    if (!drew_hotkeys)
        if (const LauncherPanel* hk = admitted(list, "hotkeys", m)) hk->draw(m, th);
}

void draw_assist_tools(LauncherModel* m, const LauncherTheme* th) {
    begin_auto_child("assist_tools_page", 0, false, true);
    eyebrow(th, T("ASSIST TOOLS / CHEATS"));
    bool on = m->settings.virtual_stylus != 0;  // the assist switch of this record
    if (ImGui::Checkbox(T("Enable Assist Tools / Cheats"), &on)) m->settings.virtual_stylus = on ? 1 : 0;
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(v4(th->text_muted), "%s",
                       m->assist_note && *m->assist_note
                           ? m->assist_note
                           : T("This optional host mode enables game-specific convenience features. The game window "
                               "should disclose when it is active."));
    ImGui::PopTextWrapPos();
    // An empty range (minimum equal to or above the maximum) means the host offers no adjustable
    // speed, so the slider is left out.
    if (m->fast_forward_min < m->fast_forward_max) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::TextColored(v4(th->eyebrow), "%s", T("FAST-FORWARD SPEED"));
        ImGui::TextColored(v4(th->text_muted), "%s", T("Target emulation speed while Fast-forward is held or latched."));
        ImGui::SetNextItemWidth(360);
        // The slider writes straight into the settings. The "##" label gives it an id without
        // visible text.
        ImGui::SliderInt("##assist_fast_forward_speed", &m->settings.fast_forward_speed, m->fast_forward_min,
                         m->fast_forward_max, "%dx");
    }
    if (m->offers_shortcut_binds) {
        ImGui::Dummy(ImVec2(0, 8));
        // Caps the rows at eight and turns a negative count into none, whatever the host reports.
        const int n = std::clamp(m->shortcut_count, 0, 8);
        if (n > 0 && m->shortcut_labels) {
            ImGui::TextColored(v4(th->eyebrow), "%s", T(m->offers_assist_tools ? "ASSIST CONTROLS" : "HOST SHORTCUTS"));
            ImGui::TextColored(v4(th->text_muted), "%s",
                               T(m->offers_assist_tools ? "Global controls; they only operate while Assist Tools is enabled."
                                                        : "Press a controller button or chord."));
            if (ImGui::BeginTable("assist_binds", 3, ImGuiTableFlags_RowBg)) {
                ImGui::TableSetupColumn(T("Action"), ImGuiTableColumnFlags_WidthFixed, 150);
                ImGui::TableSetupColumn(T("Keyboard"), ImGuiTableColumnFlags_WidthFixed, 180);
                ImGui::TableSetupColumn(T("Controller"), ImGuiTableColumnFlags_WidthFixed, 180);
                for (int j = 0; j < n; ++j) {
                    // Rows repeat the same labels, so the row number is pushed to keep their
                    // button ids apart.
                    ImGui::PushID(j);
                    ImGui::TableNextRow();
                    ImGui::TableNextColumn();
                    ImGui::TextUnformatted(m->shortcut_labels[j] ? m->shortcut_labels[j] : "");
                    ImGui::TableNextColumn();
                    // At most one row matches the running capture; capture_pad then decides which
                    // of its two buttons shows the prompt.
                    const bool cap = m->capture_active && m->capture_shortcut && m->capture_slot == j;
                    std::string kl;
                    if (cap && !m->capture_pad) {
                        kl = T("[ press a key... ]");
                    } else {
                        const int code = m->settings.shortcut_key[j];
                        // Codes below 1 mean unbound, and a key without a label is shown the same
                        // way.
                        const char* name = code >= 1 ? scancode_label(uint32_t(code)) : nullptr;
                        kl = name && *name ? name : T("(unbound)");
                    }
                    // The part after "##" is not displayed. It keeps the key and pad buttons of
                    // one row distinct when both have the same text. The last argument picks the
                    // device: 0 for the keyboard, 1 for the pad.
                    if (ImGui::Button((kl + "##k").c_str(), ImVec2(170, 0))) launcher_model_begin_assist_capture(m, j, 0);
                    ImGui::TableNextColumn();
                    char pl[64];
                    if (cap && m->capture_pad)
                        std::snprintf(pl, sizeof pl, "%s", T("[ press a button... ]"));
                    else
                        settings_pad_label(m->settings.shortcut_pad[j], pl, sizeof pl);
                    if (ImGui::Button((std::string(pl) + "##p").c_str(), ImVec2(170, 0)))
                        launcher_model_begin_assist_capture(m, j, 1);
                    ImGui::PopID();
                }
                ImGui::EndTable();
            }
        }
        if (ImGui::Button(T(m->offers_assist_tools ? "Reset Assist Controls" : "Reset Host Shortcuts")))
            launcher_model_reset_assist_bindings(m);
        if (m->capture_active && m->capture_shortcut)
            ImGui::TextColored(v4(th->warn), "%s", T("Listening... (Esc cancels)"));
    }
    end_auto_child();
}

void draw_credits(LauncherModel* m, const LauncherTheme* th) {
    begin_auto_child("credits_page", 0, false, true);
    eyebrow(th, T("CREDITS"));
    ImGui::PushTextWrapPos(0);
    // The host's text goes through "%s", so a percent sign in it is printed and not read as a
    // format.
    ImGui::TextColored(v4(th->text), "%s",
                       m->credits_text && *m->credits_text ? m->credits_text
                                                           : T("Credits have not been supplied for this title."));
    ImGui::PopTextWrapPos();
    end_auto_child();
}

// Draws the page for m->view. The header has run by then, so a navigation click there already
// changes the page in the same frame.
void draw_body(LauncherModel* m, const LauncherTheme* th, int window_w) {
    switch (m->view) {
        case kViewDashboard: draw_dashboard(m, th, window_w); break;
        case kViewSettings: draw_settings(m, th); break;
        case kViewController:
            // The page needs the profile's controller_panels to name "controller_config";
            // otherwise the body stays empty.
            if (const LauncherPanel* p =
                    admitted(m->profile ? m->profile->controller_panels : nullptr, "controller_config", m))
                p->draw(m, th);
            break;
        case kViewAssistTools: draw_assist_tools(m, th); break;
        case kViewCredits: draw_credits(m, th); break;
        case kViewNetplay: draw_netplay_page(m, th, window_w); break;
        case kViewLobby: draw_lobby(m, th); break;
        default:
            // The Netplay, Mods and Lobby page bodies come with their own views.
            ImGui::TextColored(v4(th->text_muted), "%s", launcher_view_name(m->view));
            break;
    }
}

// ---- footer and PLAY ----------------------------------------------------------------------------

const char* play_block_reason(const LauncherModel* m, char* buf, size_t size) {
    if (m->offers_bios_choice && !m->bios_ok)
        return T("Select a valid BIOS first (or Use OpenBIOS when this build allows it).");
    const char* n = noun(m);
    // A size text of "--" counts as no usable file, even when the model says one is present.
    if (!m->rom_present || std::strcmp(m->rom_size_text, "--") == 0) {
        // The translated text is used as the format, so a translation must keep exactly one "%s"
        // for the media noun.
        std::snprintf(buf, size, T("Select a valid %s first"), n);
    } else if (m->profile && m->profile->uses_disc_identity &&
               (m->disc_info.verdict == 0 || m->disc_info.verdict == 3)) {
        std::snprintf(buf, size, T("Select a verified %s first"), n);
    } else if (m->job_running) {
        return T("Wait for the current setup job to finish");
    } else {
        // Reached when none of the causes above applies, so the message stays general.
        std::snprintf(buf, size, T("Select a valid %s first"), n);
    }
    return buf;
}

// Runs when PLAY is pressed. A BIOS that blocks play opens a prompt and nothing is launched;
// otherwise the mods are committed first, and exit_code becomes 1 only if that succeeds or there
// is nothing to commit.
void play_decision(LauncherModel* m) {
    if (launcher_model_bios_blocks_play(m)) {
        launcher_model_bios_play_prompt(m);
        return;
    }
    RecompLauncherCModProvider* mp = m->mod_provider;
    if (mp && mp->commit) {
        if (mp->commit(mp->user_data, launcher_model_effective_rom_path(m))) {
            m->exit_code = 1;
        } else {
            // The provider's own message is preferred; a missing or empty one falls back to a
            // general text. exit_code is left alone, so the player can read it in the footer.
            const char* e = mp->error ? mp->error(mp->user_data) : nullptr;
            std::snprintf(g_mods_error, sizeof g_mods_error, "%s", e && *e ? e : T("The mod operation failed."));
        }
        return;
    }
    m->exit_code = 1;
}

// Draws the rule, the view's extra controls, the error line and the NETPLAY and PLAY buttons at
// fixed offsets from the top. The netplay and lobby views replace the buttons with footers of
// their own.
void draw_footer(LauncherModel* m, const LauncherTheme* th) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float avail = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 l = col(th->border, th->border.a * 0.2f), r = col(th->eyebrow, th->eyebrow.a * 0.7f);
    dl->AddRectFilledMultiColor(top, ImVec2(top.x + avail, top.y + 1.5f), l, r, r, l);
    const float row_y = top.y + 23.75f;
    const float right = top.x + avail;
    if (m->view == kViewSettings && launcher_model_can_restore_defaults(m)) {
        ImGui::SetCursorScreenPos(ImVec2(top.x, row_y + 6));
        if (ImGui::Button(T("Restore Defaults"), ImVec2(150, 34))) launcher_model_request_restore_defaults(m);
    }
    if (m->view == kViewDashboard) {
        const float fh = ImGui::GetFrameHeight();
        ImGui::SetCursorScreenPos(ImVec2(top.x, row_y + (46 - fh) / 2));
        // The checkbox edits a local copy and the model is only asked for the change. Until the
        // setting itself changes, the box shows the old value again on the next frame.
        bool skip = m->settings.skip_launcher != 0;
        if (ImGui::Checkbox(T("Skip launcher on boot"), &skip)) launcher_model_request_skip_toggle(m);
    }
    if (!g_mods_error[0]) {
    } else {
        // The button row is 46 high, so the error line starts 4 below it.
        ImGui::SetCursorScreenPos(ImVec2(top.x, row_y + 46 + 4));
        ImGui::TextColored(v4(th->warn), "%s", g_mods_error);
    }
    if (m->view == kViewNetplay || m->view == kViewLobby) {
        // Back to the top of the footer, as the controls above have moved the cursor.
        ImGui::SetCursorScreenPos(top);
        if (m->view == kViewNetplay)
            draw_netplay_footer(m, th);
        else
            draw_lobby_footer(m, th);
        return;
    }
    const bool netplay_btn =
        m->offers_netplay && (m->view == kViewDashboard || m->view == kViewSettings || m->view == kViewController);
    // Backspace or the pad's right face button jumps to the first footer action.
    const bool jump = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false) ||
                      ImGui::IsNavInputTest(ImGuiNavInput_Cancel, ImGuiInputReadMode_Pressed);
    // With a right edge at 1000, PLAY starts at 790 and NETPLAY at 790 - 12 - 170 = 608.
    const float play_x = right - 210;
    if (netplay_btn) {
        ImGui::SetCursorScreenPos(ImVec2(play_x - 12 - 170, row_y));
        // The focus request applies to the next widget, so it has to come before the button.
        if (jump) ImGui::SetKeyboardFocusHere();
        if (ImGui::Button(T("NETPLAY"), ImVec2(170, 46))) {
            m->np_page_flag = 0;
            // A status is set before the page changes, so the netplay page does not open with an
            // old message.
            std::snprintf(g_npui.status, sizeof g_npui.status, "%s", T("Connecting to lobby server…"));
            launcher_model_set_view(m, kViewNetplay);
        }
    }
    ImGui::SetCursorScreenPos(ImVec2(play_x, row_y));
    if (jump && !netplay_btn) ImGui::SetKeyboardFocusHere();
    // PLAY also stays enabled when only the BIOS stands in the way, because pressing it is what
    // opens the BIOS prompt in play_decision.
    const bool enabled = launcher_model_can_launch(m) || launcher_model_bios_blocks_play(m);
    if (neon_cta("##play", T("PLAY"), ImVec2(210, 46), enabled)) play_decision(m);
    ImGui::SetItemDefaultFocus();
    // ImGui reports disabled items as not hovered unless asked, and the reason is needed exactly
    // when the button is disabled.
    if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        char buf[160];
        ImGui::SetTooltip("%s", play_block_reason(m, buf, sizeof buf));
        // Where the host offers code generation, clicking the disabled button opens the setup
        // instead of doing nothing.
        if (ImGui::IsMouseClicked(0) && m->offers_codegen) m->setup_open = 1;
    }
}

// ---- dialogs --------------------------------------------------------------------------------------

void centre_next() {
    // Centred on the viewport through the 0.5 pivot, but only when the dialog appears, not on
    // every frame.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
}

// Opens the modal while the flag is set, closes it once the flag is clear; true while drawn.
bool modal(const char* name, bool flag, ImGuiWindowFlags extra = 0) {
    // The model's flag is the source of truth and ImGui's popup state follows it. When this
    // returns true the caller must call EndPopup; when it returns false the popup is already
    // balanced.
    if (flag && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
    centre_next();
    if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize | extra)) return false;
    // A button handler that clears the flag runs inside the open popup, so the popup is closed
    // here on the next frame.
    if (!flag) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return false;
    }
    return true;
}

void wrapped(float at, const LauncherColor& c, const char* text) {
    // The limit is measured from the current cursor, so "at" acts as the text's width and not as a
    // window position.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + at);
    ImGui::TextColored(v4(c), "%s", text);
    ImGui::PopTextWrapPos();
}

// Shared by both BIOS dialogs; action runs on a press. The return value tells whether the button
// was enabled, not whether it was pressed.
bool generate_button(LauncherModel* m, void (*action)(LauncherModel*)) {
    const bool offered = m->generate || m->prepare_disc;
    // Needs a chosen disc and at least one way to generate. The tooltip below names whichever is
    // missing, with the missing generator taking priority.
    const bool enabled = m->rom_present && m->rom_path[0] && offered;
    ImGui::BeginDisabled(!enabled);
    if (ImGui::Button(T("Generate & rebuild…"), ImVec2(200, 32))) action(m);
    ImGui::EndDisabled();
    if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", offered ? T("Select a disc image first")
                                        : T("Generate is unavailable (project/SDK not found).\nLaunch from Velloch, or "
                                            "run the game from its source tree (src/current)."));
    return enabled;
}

// Draws each dialog whose flag is set in the model. The buttons only call model functions, which
// carry out or drop the pending request, so no dialog keeps state of its own here.
void draw_dialogs(LauncherModel* m, const LauncherTheme* th) {
    if (modal("Switch BIOS?", m->bios_confirm_open)) {
        wrapped(420, th->text,
                T("This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its BIOS C "
                  "and rebuild the game binary with your current disc and toolchain. OpenBIOS switches never need "
                  "this — use Use OpenBIOS instead."));
        ImGui::Dummy(ImVec2(0, 8));
        // An empty pending path stands for OpenBIOS, in the same way as an empty bios_path in the
        // settings.
        if (m->bios_pending_path[0]) {
            ImGui::TextColored(v4(th->text_muted), "%s", T("Selected:"));
            wrapped(420, th->text, m->bios_pending_path);
        } else {
            ImGui::TextColored(v4(th->text_muted), "%s", T("Selected: OpenBIOS"));
        }
        if (m->bios_message[0]) {
            ImGui::Dummy(ImVec2(0, 6));
            wrapped(420, th->warn, m->bios_message);
        }
        ImGui::Dummy(ImVec2(0, 12));
        generate_button(m, launcher_model_bios_confirm_accept);
        ImGui::SameLine();
        if (ImGui::Button(T("Use OpenBIOS"), ImVec2(130, 32))) {
            // The pending change is dropped first, then a new request is made with the empty path
            // that selects OpenBIOS.
            launcher_model_bios_confirm_cancel(m);
            launcher_model_request_bios_path(m, "");
        }
        ImGui::SameLine();
        if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) launcher_model_bios_confirm_cancel(m);
        ImGui::EndPopup();
    }
    // Follows from play_decision: PLAY was pressed while the BIOS blocked it. Unlike the dialog
    // above, this one is about the current setting and not a pending choice.
    if (modal("BIOS not ready to Play", m->bios_play_prompt_open)) {
        wrapped(440, th->text,
                T("The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc and "
                  "toolchain), switch to OpenBIOS to Play without rebuilding, or cancel and keep the current "
                  "selection."));
        ImGui::Dummy(ImVec2(0, 8));
        if (m->settings.bios_path[0]) {
            ImGui::TextColored(v4(th->text_muted), "%s", T("Current selection:"));
            wrapped(440, th->text, m->settings.bios_path);
        } else {
            ImGui::TextColored(v4(th->text_muted), "%s", T("Current selection: OpenBIOS"));
        }
        if (m->bios_message[0]) {
            ImGui::Dummy(ImVec2(0, 6));
            wrapped(440, th->warn, m->bios_message);
        }
        ImGui::Dummy(ImVec2(0, 12));
        generate_button(m, launcher_model_bios_play_generate);
        ImGui::SameLine();
        if (ImGui::Button(T("Use OpenBIOS"), ImVec2(130, 32))) launcher_model_bios_play_use_openbios(m);
        ImGui::SameLine();
        if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) launcher_model_bios_play_cancel(m);
        ImGui::EndPopup();
    }
    // A long rebuild, so it is confirmed first; accepting is the only button here that starts it.
    if (modal("Optimize FMV Playback?", m->pgo_confirm_open)) {
        wrapped(460, th->text,
                T("This will rebuild an instrumented binary, run the intro FMV in PGO training mode (video window open "
                  "— do not close or interact with it), then rebuild the game with those profiles. Existing generated "
                  "C is reused; the setup wizard is not run."));
        ImGui::Dummy(ImVec2(0, 8));
        wrapped(460, th->warn,
                T("Expect several minutes. Keep this launcher open until training finishes, then the optimized binary "
                  "relaunches."));
        ImGui::Dummy(ImVec2(0, 6));
        wrapped(460, th->text_muted, T("Each peer may run this independently for rollback netplay. Digests must still match."));
        ImGui::Dummy(ImVec2(0, 12));
        if (ImGui::Button(T("Start training"), ImVec2(160, 32))) launcher_model_pgo_confirm_accept(m);
        ImGui::SameLine();
        if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) launcher_model_pgo_confirm_cancel(m);
        ImGui::EndPopup();
    }
    if (modal("Apply FMV Timing Opt?", m->fmv_timing_confirm_open)) {
        wrapped(460, th->text,
                T("This regenerates game C from game.toml (including load_charge_batch for VLC leaves), then rebuilds. "
                  "It does not disable load-delay and does not run PGO training."));
        ImGui::Dummy(ImVec2(0, 8));
        wrapped(460, th->warn,
                T("Expect a few minutes for generate + rebuild. The launcher will relaunch the new binary when done."));
        ImGui::Dummy(ImVec2(0, 6));
        wrapped(460, th->text_muted, T("Both peers need the same load_charge_batch setting for matching rollback digests."));
        ImGui::Dummy(ImVec2(0, 12));
        if (ImGui::Button(T("Generate & rebuild"), ImVec2(180, 32))) launcher_model_fmv_timing_confirm_accept(m);
        ImGui::SameLine();
        if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) launcher_model_fmv_timing_confirm_cancel(m);
        ImGui::EndPopup();
    }
    draw_standalone_picker(m, th);
    // Confirms the request made by the footer's checkbox, and says how to get the launcher back,
    // since it will no longer be on screen to undo the choice.
    if (modal("Skip the launcher on boot?", m->skip_confirm_open)) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440);
        ImGui::TextUnformatted(T("The launcher will no longer appear - the game boots straight in. Run with "
                                 "\"--launcher\" or set \"SkipLauncher = 0\" in config.ini to bring it back."));
        ImGui::PopTextWrapPos();
        if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) launcher_model_skip_cancel(m);
        ImGui::SameLine();
        if (ImGui::Button(T("Skip on Boot"), ImVec2(140, 0))) launcher_model_skip_confirm(m);
        ImGui::EndPopup();
    }
    draw_netplay_dialogs(m, th);
    // Confirms the request from the settings footer; nothing is reset before the second button is
    // pressed.
    if (modal("Restore default settings?", m->restore_confirm_open)) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440);
        ImGui::TextUnformatted(T("This resets display, audio, controller, and launcher choices. Your selected ROM, "
                                 "SRAM, and save states are not changed."));
        ImGui::PopTextWrapPos();
        if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) launcher_model_cancel_restore_defaults(m);
        ImGui::SameLine();
        if (ImGui::Button(T("Restore Defaults"), ImVec2(150, 0))) launcher_model_restore_defaults(m);
        ImGui::EndPopup();
    }
}

}  // namespace

// These variables outlive a window, so a second run in the same process would otherwise start with
// the previous run's error and picker state.
void launcher_views_reset(void) {
    g_mods_error[0] = '\0';
    netplay_ui_reset();
    widgets_reset();
}

bool launcher_game_fill_h(void) { return g_game_fill_h; }
bool launcher_save_fill_h(void) { return g_save_fill_h; }

// Builds one frame: background, then a transparent full-viewport window with header, scrolling
// body, footer and dialogs. It must run between ImGui's NewFrame and Render.
void draw_ui(LauncherModel* m, const LauncherTheme* th, int window_w, int) {
    // Polled first, so that what a disc preparation changes in the model shows in this same frame.
    launcher_model_poll_prepare_disc(m);
    draw_background(th);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
    ImGui::Begin("##launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Begin has already used the colour. Popping it here keeps dialogs and other windows from
    // turning transparent too.
    ImGui::PopStyleColor();

    // Comes before the header and body, so whatever it changes in the model is drawn in this
    // frame.
    np_follow_lobby(m);
    draw_header(m, th);
    // Keeps 92 for the footer, whose error line begins at 23.75 + 46 + 4 = 73.75. With 700
    // available the body gets 608; in a very small window it still gets 80.
    const float body_h = std::max(80.0f, ImGui::GetContentRegionAvail().y - 92);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild("body", ImVec2(0, body_h), false);
    ImGui::PopStyleColor();
    draw_body(m, th, window_w);
    ImGui::EndChild();
    draw_footer(m, th);
    // Called inside the window and outside the body child, so popups are opened and begun under
    // the same ImGui id stack.
    draw_dialogs(m, th);
    ImGui::End();
}
