// The panels of the Dashboard, Settings and Controller views, the helpers they share and the
// requests they make of the built-in file browser.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_imgui/launcher_widgets.h"

namespace fs = std::filesystem;

namespace {

// Looks UI text up by its English wording, so the literals passed here double as translation keys;
// rewording one also changes the key that is looked up.
const char* T(const char* s) { return launcher_i18n_text(s); }
// Falls back to "ROM" for a null or empty media noun, so callers can format the result without a
// check of their own.
const char* noun(const LauncherModel* m) { return (m->media_noun && *m->media_noun) ? m->media_noun : "ROM"; }

// Content heights measured by end_auto_child, keyed by ImGui id. begin_auto_child reads them on
// the next frame, so a panel's height follows a change in its content one frame late.
std::map<ImGuiID, float> s_child_h;
// Keys of the auto children now open, innermost last, so nested begin and end calls pair up. A
// child that fills its space pushes 0, which tells end_auto_child to store no height.
std::vector<ImGuiID> s_child_stack;

const char* const kBiosPatterns[] = {"*.bin", "*.rom"};
const char* const kCardPatterns[] = {"*.mcd", "*.mcr", "*.mc"};
const char* const kShaderPatterns[] = {"*.glsl", "*.glslp"};

// The name is the tidied text shown in the combo. The path is what gets stored in the shader
// setting and compared with it, so its spelling must stay the same from one scan to the next.
struct ShaderPresetEntry {
    std::string name, path;
};
// Cleared and refilled by refresh_shader_presets, so a reference or c_str() taken from an entry
// does not outlive the next scan.
std::vector<ShaderPresetEntry> g_shader_presets;


}  // namespace

// ---- helpers --------------------------------------------------------------------------------------

void widgets_reset(void) {
    // Call this outside any begin_auto_child/end_auto_child pair: with the stack emptied in
    // between, the end call finds no key and stores no height. Dropping the heights also makes
    // every auto child start again from one pixel.
    s_child_h.clear();
    s_child_stack.clear();
    builtin_picker_reset();
    controller_page_reset();
    mods_page_reset();
}

// Opens a child window that is as tall as its content, or with fill takes the remaining height.
// ImGui needs the height before the content is drawn, so the one measured on the previous frame is
// used. Each call needs a matching end_auto_child in the same frame.
void begin_auto_child(const char* id, float width, bool fill, bool border) {
    // The id is hashed with the caller's id stack, so the same text under another PushID gets its
    // own height. This has to happen before BeginChild, which switches to the child's own id
    // stack.
    const ImGuiID key = ImGui::GetID(id);
    float h = 0;
    if (!fill) {
        auto it = s_child_h.find(key);
        // A child seen for the first time is one pixel tall for one frame. The floor of 1 also
        // keeps the height away from 0, which ImGui would take as "use all remaining height".
        h = it == s_child_h.end() ? 1.0f : std::max(1.0f, it->second);
    }
    // An auto-sized child has no scrollbar, because for the frame after its content grows it is
    // still too short and a bar would flash up. A filling child has a fixed space and may need to
    // scroll.
    ImGui::BeginChild(id, ImVec2(width, h), border, fill ? 0 : ImGuiWindowFlags_NoScrollbar);
    s_child_stack.push_back(fill ? 0 : key);
}

// Must run while the child is still the current window, since the measurement reads that window's
// layout. An empty stack gives key 0, so EndChild is still called and only the measurement is left
// out.
void end_auto_child() {
    const ImGuiID key = s_child_stack.empty() ? 0 : s_child_stack.back();
    if (!s_child_stack.empty()) s_child_stack.pop_back();
    if (key) {
        // What was drawn this frame, so the next frame's child fits it.
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        // The distance from the first cursor position to the lowest point reached, plus padding
        // above and below. Content 200 pixels tall with a padding of 8 stores 216.
        s_child_h[key] = w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y + w->WindowPadding.y * 2;
    }
    ImGui::EndChild();
}

// Section heading with a small accent bar. The text goes through T, so callers pass the English
// key. Everything is painted through the draw list, which does not move the layout cursor; the
// Dummy at the end claims the space instead.
void eyebrow(const LauncherTheme* th, const char* text) {
    const char* t = T(text);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The global theme wins when it is set; the th argument is the fallback.
    const ImU32 c = col(g_th ? g_th->eyebrow : th->eyebrow);
    dl->AddRectFilled(ImVec2(p.x, p.y + 0.12f * h), ImVec2(p.x + 3, p.y + 0.9f * h), c, 1.5f);
    float x = p.x + 10;
    for (const char* q = t; *q; ++q) {
        const char ch[2] = {*q, 0};
        dl->AddText(ImVec2(x, p.y), c, ch);
        x += ImGui::CalcTextSize(ch).x + 2.2f;
    }
    ImGui::Dummy(ImVec2(x - p.x, h));
}

// Paints a tick or a cross in a square one text line high. All points are fractions of that
// height, so the mark scales with the font, and the Dummy reserves the square for SameLine and
// table layout.
void state_mark(bool ok, const LauncherTheme* th) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight(), x = p.x, mid = p.y + 0.5f * h;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (ok) {
        const ImVec2 pts[3] = {ImVec2(x + 0.16f * h, mid), ImVec2(x + 0.40f * h, mid + 0.26f * h),
                               ImVec2(x + 0.84f * h, mid - 0.26f * h)};
        dl->AddPolyline(pts, 3, col(th->ok), 0, 2.0f);
    } else {
        dl->AddLine(ImVec2(x + 0.22f * h, mid - 0.24f * h), ImVec2(x + 0.78f * h, mid + 0.24f * h), col(th->warn), 2.0f);
        dl->AddLine(ImVec2(x + 0.78f * h, mid - 0.24f * h), ImVec2(x + 0.22f * h, mid + 0.24f * h), col(th->warn), 2.0f);
    }
    ImGui::Dummy(ImVec2(h, h));
}

// Fills one row of a three-column table that the caller has already begun. The key is translated
// and the value is shown as given, with null shown as empty text. Without with_mark the third cell
// stays blank and ok is ignored.
void kv_row(const char* key, const char* value, const LauncherTheme* th, bool with_mark, bool ok) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextColored(v4(th->text_muted), "%s", T(key));
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(value ? value : "");
    ImGui::TableNextColumn();
    if (with_mark) state_mark(ok, th);
}

// Draws a muted label and leaves the cursor on the same line, ready for the row's widget. A
// positive column_offset places that widget at a fixed distance from the label's start, so rows
// line up whatever the label length; otherwise it follows after the theme gap.
void row_label(const char* text, const LauncherTheme* th, float column_offset) {
    const float x0 = ImGui::GetCursorPosX();
    // Lowers the text to the baseline of a framed widget, so the label lines up with the button or
    // checkbox drawn next to it.
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(v4(th->text_muted), "%s", T(text));
    if (column_offset > 0)
        ImGui::SameLine(x0 + column_offset);
    else
        ImGui::SameLine(0, th->gap_md);
}

// Scales the texture to fit the box without distortion and centres it in avail_w. A 200x100
// texture in a 120x78 box takes the smaller factor, 0.6, and is drawn at 120x60. The height used
// is then 60 and not 78, while a missing texture reserves the whole box.
void image_fit_centered(const LauncherTexture& t, float box_w, float box_h, float avail_w) {
    const bool valid = t.id && t.width > 0 && t.height > 0;
    float dw = box_w, dh = box_h;
    if (valid) {
        const float s = std::min(box_w / t.width, box_h / t.height);
        dw = t.width * s;
        dh = t.height * s;
    }
    // Moves only to the right: when the picture is wider than the available width, it starts at
    // the cursor instead of left of it.
    if ((avail_w - dw) / 2 > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail_w - dw) / 2);
    if (valid)
        ImGui::Image(tex_id(t), ImVec2(dw, dh), ImVec2(0, 0), ImVec2(1, 1));
    else
        ImGui::Dummy(ImVec2(box_w, box_h));
}

// Shortens a text from the left so that its end stays readable, which suits paths, where the file
// name comes last. The result is always written to out and returned; null counts as empty text.
const char* elide_left(const char* text, float width, char* out, size_t size) {
    const char* t = text ? text : "";
    if (ImGui::CalcTextSize(t).x <= width) {
        std::snprintf(out, size, "%s", t);
        return out;
    }
    const size_t n = std::strlen(t);
    if (n >= 2) {
        char buf[320];
        // Drops one more leading byte per step and stops at the first result that fits, so the
        // longest fitting tail is kept. If no tail fits, the ellipsis alone is returned.
        for (size_t skip = 1; skip < n; ++skip) {
            std::snprintf(buf, sizeof buf, "…%s", t + skip);
            if (ImGui::CalcTextSize(buf).x <= width) {
                std::snprintf(out, size, "%s", buf);
                return out;
            }
        }
    }
    std::snprintf(out, size, "…");
    return out;
}

// Large accent button with a play triangle, painted by hand over an InvisibleButton that supplies
// the input handling. It reads the colours from g_th, which must be set before the first call. The
// size is used directly for painting, so ImGui's zero or negative automatic sizes do not work
// here.
bool neon_cta(const char* id, const char* label, ImVec2 size, bool enabled) {
    const LauncherTheme* th = g_th;
    // Taken before the button is submitted, because that moves the cursor and everything below is
    // painted relative to this corner.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::InvisibleButton(id, size);
    ImGui::EndDisabled();
    const bool hovered = enabled && ImGui::IsItemHovered();
    const bool focused = ImGui::IsItemFocused();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + size.x, p.y + size.y);
    const float r = th->radius_sm;
    const float a = enabled ? 1.0f : 0.35f;
    // The glow reaches 4 pixels beyond the button on every side, outside the space the layout
    // reserves, so neighbours and clip edges need that much room.
    dl->AddRectFilled(ImVec2(p.x - 4, p.y - 4), ImVec2(q.x + 4, q.y + 4), col(th->accent, 0.18f * a), r + 4);
    dl->AddRectFilledMultiColor(p, q, col(th->accent, a), col(th->accent, a), col(th->accent_deep, a),
                                col(th->accent_deep, a));
    dl->AddRect(p, q, col(th->on_accent, (hovered ? 0.8f : 0.35f) * a), r, 0, 1.5f);
    if (focused) dl->AddRect(ImVec2(p.x - 3, p.y - 3), ImVec2(q.x + 3, q.y + 3), col(th->focus), r + 3, 0,
                             th->focus_thickness);
    const ImVec2 ts = ImGui::CalcTextSize(label);
    const float tri = ts.y * 0.7f, gap = 10;
    const float total = tri + gap + ts.x;
    // Centres the triangle, the gap and the label as one group. With a 200 pixel button, a 14
    // pixel triangle, the gap of 10 and a 76 pixel label, the total is 100 and the group starts 50
    // pixels in.
    const float x0 = p.x + (size.x - total) / 2, cy = p.y + size.y / 2;
    dl->AddTriangleFilled(ImVec2(x0, cy - tri / 2), ImVec2(x0, cy + tri / 2), ImVec2(x0 + tri * 0.85f, cy),
                          col(th->on_accent, a));
    dl->AddText(ImVec2(x0 + tri + gap, cy - ts.y / 2), col(th->on_accent, a), label);
    return clicked && enabled;
}

// Fills an open combo with the input sources for player p: none, keyboard, then pads. The pad list
// is collected first and drawn afterwards, with the GUID as the identity that removes duplicates.
// For the "psx" profile it starts with the remembered pads, connected or not; other profiles list
// connected pads alone.
void draw_source_selectables(LauncherModel* m, int p) {
    const bool psx = m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0;
    // Source kinds are 0 for none, 1 for keyboard and 2 for a pad. The value is read once, so the
    // selection marks in this frame show the state from before any click.
    const int kind = m->settings.player_source[p];
    if (ImGui::Selectable(T("None"), kind == 0)) {
        launcher_model_set_source(m, p, 0, 0, nullptr, nullptr);
        // The psx bindings belong to the chosen source, so they are reloaded after the model has
        // taken the change; the order matters.
        if (psx) launcher_binds_refresh(m);
    }
    if (ImGui::Selectable(T("Keyboard"), kind == 1)) {
        launcher_model_set_source(m, p, 1, 0, nullptr, nullptr);
        if (psx) launcher_binds_refresh(m);
    }
    struct Entry {
        char guid[40];
        char name[64];
        int id;
        bool connected;
    };
    // Fixed capacity: every step that adds an entry checks n < 32 first, so further pads are left
    // out of the list.
    Entry list[32];
    int n = 0;
    auto listed = [&](const char* g) {
        for (int i = 0; i < n; ++i)
            if (!std::strcmp(list[i].guid, g)) return true;
        return false;
    };
    auto connected_pad = [&](const char* g) -> const LauncherPad* {
        for (int i = 0; i < g_pad_count; ++i)
            if (!std::strcmp(g_pads[i].guid, g)) return &g_pads[i];
        return nullptr;
    };
    if (psx) {
        for (int i = 0; i < launcher_binds_psx_known_count() && n < 32; ++i) {
            Entry e{};
            if (!launcher_binds_psx_known_at(i, e.guid, sizeof e.guid, e.name, sizeof e.name) || !e.guid[0] ||
                listed(e.guid))
                continue;
            // A remembered pad that is plugged in takes the live instance id. Its live name
            // replaces the remembered one unless the player named the pad, or the live name is
            // empty or just the generic "Gamepad".
            if (const LauncherPad* c = connected_pad(e.guid)) {
                e.id = c->id;
                e.connected = true;
                if (!launcher_binds_psx_name_is_custom(e.guid) && c->name[0] && std::strcmp(c->name, "Gamepad"))
                    lm_copy(e.name, sizeof e.name, c->name);
            }
            list[n++] = e;
        }
        const char* dev = m->settings.player_device[p];
        // The player's assigned pad is added even when it is neither remembered nor connected;
        // otherwise the combo would have no row for the current choice. Its id and name come from
        // the model until a connected pad with the same GUID supplies a live id.
        if (kind == 2 && dev[0] && !listed(dev) && n < 32) {
            Entry e{};
            lm_copy(e.guid, sizeof e.guid, dev);
            e.id = m->pad_instance_id[p];
            lm_copy(e.name, sizeof e.name, m->pad_name[p]);
            if (const LauncherPad* c = connected_pad(dev)) e.id = c->id, e.connected = true;
            list[n++] = e;
        }
    }
    // Connected pads not yet listed come last. A pad without a GUID is skipped, since the GUID is
    // what the selection and the duplicate test compare.
    for (int i = 0; i < g_pad_count && n < 32; ++i) {
        if (!g_pads[i].guid[0] || listed(g_pads[i].guid)) continue;
        Entry e{};
        lm_copy(e.guid, sizeof e.guid, g_pads[i].guid);
        lm_copy(e.name, sizeof e.name, g_pads[i].name);
        e.id = g_pads[i].id;
        e.connected = true;
        list[n++] = e;
    }
    for (int i = 0; i < n; ++i) {
        Entry& e = list[i];
        if (!e.name[0] || !std::strcmp(e.name, "Gamepad")) lm_copy(e.name, sizeof e.name, "Controller");
        std::string label = e.connected ? e.name : std::string(e.name) + " " + T("(disconnected)");
        // A pad assigned to another visible player is shown but cannot be picked, so one device
        // does not drive two seats. Assignments of players beyond the visible count do not block
        // it.
        bool taken = false;
        for (int q = 0; q < launcher_model_visible_player_count(m); ++q)
            if (q != p && m->settings.player_source[q] == 2 && !std::strcmp(m->settings.player_device[q], e.guid))
                taken = true;
        // The index in the id stack keeps two pads with the same name apart, as ImGui otherwise
        // identifies a selectable by its label.
        ImGui::PushID(i);
        if (ImGui::Selectable(label.c_str(), kind == 2 && !std::strcmp(m->settings.player_device[p], e.guid),
                              taken ? ImGuiSelectableFlags_Disabled : 0)) {
            launcher_model_set_source(m, p, 2, e.id, e.name, e.guid);
            if (psx) {
                // The pad's stored profile is applied after the source is set and before the
                // refresh, so the refreshed bindings are those of the newly chosen pad.
                launcher_binds_apply_psx_pad_profile(m, p);
                launcher_binds_refresh(m);
            }
        }
        ImGui::PopID();
    }
    if (n == 0) ImGui::Selectable(T("(no gamepad connected)"), false, ImGuiSelectableFlags_Disabled);
}

// ---- dashboard panels -----------------------------------------------------------------------------

bool avail_identity(const LauncherModel* m) { return m->offers_identity; }
// Whether the save panel has something to offer. Kind 2, the memory cards drawn by
// panel_save_draw, always counts; kind 1 counts while save RAM is available; any other kind, or no
// profile, does not.
bool avail_save(const LauncherModel* m) {
    if (!m->profile) return false;
    if (m->profile->save_kinds[0] == 2) return true;
    if (m->profile->save_kinds[0] == 1) return m->save_ram_available;
    return false;
}
bool avail_tpak(const LauncherModel* m) { return m->accessory_slots > 0; }
// True when at least one of the two checkboxes in panel_input_draw would be shown. A new option
// there needs its condition added here too.
bool avail_input(const LauncherModel* m) {
    return launcher_model_multitap_available(m) || launcher_model_multitap_analog_available(m);
}
bool avail_system(const LauncherModel* m) { return m->offers_bios_choice; }
bool avail_solar(const LauncherModel* m) { return m->offers_solar_sensor; }

// Disc status for games identified by disc: a centred verdict line, a disc picker for multi-disc
// games, then a checklist of what was read from the image. The verdict is looked at only when a
// disc is present, so old disc_info does not show through after the disc is gone.
void draw_verdict_block(LauncherModel* m, const LauncherTheme* th, float width) {
    const char* text;
    LauncherColor c;
    const LauncherTexture* icon;
    if (!m->rom_present) {
        text = "No disc selected", c = th->text_muted, icon = &g_verdict_none;
    } else {
        switch (m->disc_info.verdict) {
            case 1: text = "Disc verified", c = th->ok, icon = &g_verdict_ok; break;
            case 2: text = "Disc verified (warnings)", c = th->warn, icon = &g_verdict_warn; break;
            case 3: text = "Disc verification failed", c = {0.945f, 0.322f, 0.322f, 1}, icon = &g_verdict_bad; break;
            default: text = "Disc not recognized", c = th->warn, icon = &g_verdict_none; break;
        }
    }
    // The choices above hold English keys and are translated here once, before the width is
    // measured; measuring the key would put a translated line off centre.
    text = T(text);
    const float lh = ImGui::GetTextLineHeight();
    const float ih = 1.35f * lh;
    // Keeps the icon's proportions at 1.35 text lines high. A 64x32 icon at a height of 20 becomes
    // 40 wide.
    const float iw = icon->id && icon->height > 0 ? ih * icon->width / icon->height : ih;
    const float total = (icon->id ? iw : lh) + 6 + ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - total) / 2));
    // Groups mark and text into one item, so the layout after it continues below the taller of the
    // two.
    ImGui::BeginGroup();
    if (icon->id)
        ImGui::Image(tex_id(*icon), ImVec2(iw, ih));
    else if (m->rom_present)
        state_mark(m->disc_info.verdict == 1, th);
    else
        ImGui::Dummy(ImVec2(lh, lh));
    ImGui::SameLine(0, 6);
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(v4(c), "%s", text);
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, 8));
    if (launcher_model_disc_count(m) > 1) {
        ImGui::TextColored(v4(th->text_muted), "%s", T("Disc Selection"));
        ImGui::SetNextItemWidth(width);
        const int sel = launcher_model_disc_selected(m);
        // The selection can be negative when no disc is chosen; the preview is then blank, because
        // the label is looked up only for a valid index.
        if (ImGui::BeginCombo("##disc_selection", sel >= 0 ? launcher_model_disc_label(m, sel) : "")) {
            for (int i = 0; i < launcher_model_disc_count(m); ++i) {
                if (ImGui::Selectable(launcher_model_disc_label(m, i), i == sel)) launcher_model_select_disc(m, i);
                if (i == sel) ImGui::SetItemDefaultFocus();
            }
            ImGui::EndCombo();
        }
        ImGui::Dummy(ImVec2(0, 10));
    }
    if (ImGui::BeginTable("verdict_checklist", 3)) {
        ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 76);
        ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("m", ImGuiTableColumnFlags_WidthFixed, 28);
        const RecompLauncherCDiscVerify& d = m->disc_info;
        if (m->rom_present) {
            kv_row("Serial", d.serial[0] ? d.serial : "—", th, true, d.serial[0] != 0);
            kv_row("Region", d.region[0] ? d.region : "—", th, true, d.region[0] != 0);
            kv_row("ISO header", d.iso_found ? "OK" : "Mismatch", th, true, d.iso_found != 0);
            // The Tracks row appears only where netplay is offered and there is a track count or a
            // message to show. Its mark follows netplay_disc_ok and not the count, so a disc with
            // tracks can still get a cross.
            if (m->offers_netplay && (d.track_count > 0 || d.netplay_message[0])) {
                char n[16];
                std::snprintf(n, sizeof n, "%d", d.track_count);
                kv_row("Tracks", d.track_count > 0 ? n : "—", th, true, d.netplay_disc_ok != 0);
            }
        } else {
            kv_row("Serial", "—", th, false, false);
            kv_row("Region", "—", th, false, false);
            kv_row("ISO header", "—", th, false, false);
        }
        ImGui::EndTable();
    }
    if (m->rom_present && m->offers_netplay && m->disc_info.netplay_message[0] && !m->disc_info.netplay_disc_ok) {
        ImGui::Dummy(ImVec2(0, 4));
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
        ImGui::TextColored(v4(th->warn), "%s", m->disc_info.netplay_message);
        ImGui::PopTextWrapPos();
    }
}

// Game panel from top to bottom: box art or a painted placeholder, verification state, file
// details and the browse button. The art height is worked out first, from what the parts below it
// are expected to need.
void panel_game_draw(LauncherModel* m, const LauncherTheme* th) {
    begin_auto_child("game", 0, launcher_game_fill_h());
    const float w = ImGui::GetContentRegionAvail().x;
    const bool disc_id = m->profile && m->profile->uses_disc_identity == 1;
    // Estimated height of everything below the art, raised for each optional part. A part added
    // below the art needs its share here, or the panel grows past the space it has.
    float extra = disc_id ? 318 : 198;
    if (launcher_model_disc_count(m) > 1) extra += 62;
    if (m->save_ram_available) extra += 96;
    if (m->offers_msu1_patch) extra += 198;
    // With 700 pixels free, disc identity and two discs, extra is 318 + 62 = 380 and the art gets
    // 320. With one disc, 382 would remain and the upper limit cuts it to 368. Below 248 the art
    // stops shrinking and the content overflows instead.
    const float art_h = std::clamp(ImGui::GetContentRegionAvail().y - extra, 248.0f, 368.0f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (g_boxart.id && g_boxart.height > 0) {
        float aw = art_h * g_boxart.width / g_boxart.height, ah = art_h;
        // Art wider than the panel is scaled down on both axes. The height must be changed first,
        // as it needs the old width: 480x320 art in a 300 pixel panel gets height 320 * 300 / 480
        // = 200, then width 300.
        if (aw > w) ah = ah * w / aw, aw = w;
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - aw) / 2);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        dl->AddImageRounded(tex_id(g_boxart), p, ImVec2(p.x + aw, p.y + ah), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE,
                            4);
        dl->AddRect(p, ImVec2(p.x + aw, p.y + ah), col(th->border), 4, 0, 1);
        ImGui::Dummy(ImVec2(aw, ah));
    } else {
        const float pw = std::min(w, 0.72f * art_h);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - pw) / 2);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        dl->AddRectFilled(p, ImVec2(p.x + pw, p.y + art_h), col(th->panel_raised), 6);
        dl->AddRect(p, ImVec2(p.x + pw, p.y + art_h), col(th->border), 6);
        const float iw = 0.52f * pw, ih = 1.04f * iw;
        const ImVec2 i0(p.x + (pw - iw) / 2, p.y + (art_h - ih) / 2);
        dl->AddRectFilled(i0, ImVec2(i0.x + iw, i0.y + ih), col(th->accent_deep), 0.1f * iw);
        for (int k = 0; k < 3; ++k)
            dl->AddRectFilled(ImVec2(i0.x + iw * 0.15f, i0.y + ih * (0.2f + 0.1f * k)),
                              ImVec2(i0.x + iw * (0.85f - 0.15f * k), i0.y + ih * (0.2f + 0.1f * k) + 3),
                              col(th->accent), 1.5f);
        dl->AddRectFilled(ImVec2(i0.x, i0.y + ih * 0.62f), ImVec2(i0.x + iw, i0.y + ih * 0.74f), col(th->panel));
        ImGui::Dummy(ImVec2(pw, art_h));
    }
    ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
    if (disc_id) {
        draw_verdict_block(m, th, w);
    } else {
        const bool ok = launcher_model_rom_verified(m);
        char line[96];
        if (m->rom_present)
            std::snprintf(line, sizeof line, ok ? T("%s verified") : T("%s not recognized"), noun(m));
        else
            std::snprintf(line, sizeof line, T("No %s loaded"), noun(m));
        state_mark(ok, th);
        ImGui::SameLine(0, 6);
        ImGui::TextColored(v4(ok ? th->ok : th->warn), "%s", line);
    }
    ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
    if (ImGui::BeginTable("meta", 2)) {
        ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 76);
        ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
        // The subtitle is shown as the region only for games without disc identity; for the others
        // the checklist above already has a Region row.
        if (!disc_id && m->subtitle && *m->subtitle) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::TextColored(v4(th->text_muted), "%s", T("Region"));
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(m->subtitle);
        }
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextColored(v4(th->text_muted), "%s", T("File"));
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(m->rom_display);
        ImGui::EndTable();
    }
    ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
    char label[96], title[96];
    const int sel = launcher_model_disc_selected(m);
    // The index of a disc in the list and the number shown to the player are separate values. The
    // button names a number only when there are several discs and the number is at least 1.
    const int num = sel >= 0 ? launcher_model_disc_number(m, sel) : 0;
    if (launcher_model_disc_count(m) > 1 && num >= 1) {
        std::snprintf(label, sizeof label, "%s %s %d", T("Browse For"), T(noun(m)), num);
        std::snprintf(title, sizeof title, "Select %s %d", noun(m), num);
    } else {
        std::snprintf(label, sizeof label, "%s %s", T("Browse For"), T(noun(m)));
        std::snprintf(title, sizeof title, "Select %s", noun(m));
    }
    if (ImGui::Button(label, ImVec2(w, 34))) {
        const LauncherSystemProfile* p = m->profile;
        // The profile's patterns are used only as a complete set. Without them the picker gets
        // null, 0 and null, so the label never appears without the patterns it describes.
        const bool has = p && p->file_patterns && p->file_pattern_count > 0;
        request_file_picker(m, kPickRom, title, has ? p->file_patterns : nullptr, has ? p->file_pattern_count : 0,
                            has ? p->file_filter_label : nullptr, false);
    }
    end_auto_child();
}

// One card per visible player, laid out in a grid, each with a pad picture, an optional
// Analog/D-Pad switch, a source combo, a Configure button and an assignment light.
void panel_controller_draw(LauncherModel* m, const LauncherTheme* th) {
    if (m->hide_controller_panel) return;
    const int n = std::clamp(launcher_model_visible_player_count(m), 1, 8);
    const float avail = ImGui::GetContentRegionAvail().x, gap = th->gap_md;
    // Counts how many cards of at least 300 pixels fit, with the gap added once because n cards
    // have n - 1 gaps. At 960 pixels with a gap of 12 this is 972 / 312, so 3 columns of (960 -
    // 24) / 3 = 312. The clamp stretches the cards when there are fewer players than columns.
    const int c = std::clamp(int(std::floor((avail + gap) / (300 + gap))), 1, n);
    float w = (avail - (c - 1) * gap) / c;
    if (w < 1) w = avail;
    for (int p = 0; p < n; ++p) {
        // Every card but the first in a row stays on the line of the one before; the first card of
        // a later row gets a spacer above it.
        if (p % c) ImGui::SameLine(0, gap);
        else if (p) ImGui::Dummy(ImVec2(0, gap - ImGui::GetStyle().ItemSpacing.y));
        ImGui::PushID(p);
        char id[16];
        std::snprintf(id, sizeof id, "player%d", p);
        begin_auto_child(id, w, false);
        char cap[48];
        std::snprintf(cap, sizeof cap, "%s %d", T("PLAYER"), p + 1);
        eyebrow(th, cap);
        const LauncherSystemProfile* prof = m->profile;
        const LauncherTexture* pic = &g_pad;
        if (prof && prof->pad_image_analog) {
            // Pad mode 2 shows the digital picture. So does a keyboard player when the profile
            // lists no pad modes, matching the condition that disables the Analog button below.
            const bool digital = (m->settings.player_source[p] == 1 && (!prof->pad_modes || prof->pad_mode_count < 1)) ||
                                 m->settings.pad_mode[p] == 2;
            pic = digital ? &g_pad_digital : &g_pad_analog;
        }
        image_fit_centered(*pic, 120, 78, ImGui::GetContentRegionAvail().x);
        ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
        const float cw = ImGui::GetContentRegionAvail().x;
        if (m->offers_pad_modes && m->offers_per_player_pad_mode) {
            const int modes[2] = {1, 2};
            const char* names[2] = {"Analog", "D-Pad"};
            const float bw = (cw - 4) / 2;
            for (int k = 0; k < 2; ++k) {
                if (k) ImGui::SameLine(0, 4);
                // Read once before the button, so the colour push and pop stay balanced even when
                // the click changes the mode in between.
                const bool cur = m->settings.pad_mode[p] == modes[k];
                const bool off = modes[k] == 1 && m->settings.player_source[p] == 1 &&
                                 (!prof || !prof->pad_modes || prof->pad_mode_count < 1);
                if (cur) {
                    ImGui::PushStyleColor(ImGuiCol_Button, v4(th->accent));
                    ImGui::PushStyleColor(ImGuiCol_Text, v4(th->on_accent));
                }
                ImGui::BeginDisabled(off);
                if (ImGui::Button(T(names[k]), ImVec2(bw, 28))) launcher_model_set_pad_mode(m, p, modes[k]);
                ImGui::EndDisabled();
                if (cur) ImGui::PopStyleColor(2);
            }
        }
        ImGui::SetNextItemWidth(cw);
        if (ImGui::BeginCombo("##src", T(launcher_model_player_src_label(m, p)))) {
            draw_source_selectables(m, p);
            ImGui::EndCombo();
        }
        const float half = (cw - th->gap_sm) / 2;
        if (ImGui::Button(T("Configure"), ImVec2(half, 32))) launcher_model_open_config(m, p);
        ImGui::SameLine(0, th->gap_sm);
        // Follows the assignment alone: any source other than none lights the dot, the keyboard
        // included.
        const bool on = m->settings.player_source[p] != 0;
        const char* st = T(on ? "connected" : "not assigned");
        const float sw = 10 + 8 + ImGui::CalcTextSize(st).x;
        // Centres the dot, its gap of 8 and the text in the right half of the row, next to
        // Configure. A text wider than the half starts at its left edge.
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (half - sw) / 2));
        const ImVec2 q = ImGui::GetCursorScreenPos();
        const ImVec2 dot(q.x + 5, q.y + 16);
        if (on)
            ImGui::GetWindowDrawList()->AddCircleFilled(dot, 5, col(th->ok));
        else
            ImGui::GetWindowDrawList()->AddCircle(dot, 5, col(th->text_muted), 0, 1.5f);
        ImGui::Dummy(ImVec2(10, 32));
        ImGui::SameLine(0, 8);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (32 - ImGui::GetTextLineHeight()) / 2);
        ImGui::TextColored(v4(on ? th->ok : th->text_muted), "%s", st);
        end_auto_child();
        ImGui::PopID();
    }
}

// The name is edited directly in the settings buffer, with no setter call here; ImGui keeps the
// text within the buffer size passed to it.
void panel_identity_draw(LauncherModel* m, const LauncherTheme* th) {
    begin_auto_child("identity", 0, false);
    eyebrow(th, "ONLINE");
    ImGui::TextColored(v4(th->text_muted), "%s", T("Player name"));
    ImGui::InputTextWithHint("##identity_name", T("console default"), m->settings.identity_name,
                             sizeof m->settings.identity_name);
    if (m->identity_note && *m->identity_note) ImGui::TextColored(v4(th->text_muted), "%s", m->identity_note);
    end_auto_child();
}

// For save kind 2, draws one card panel per memory card slot, with an enable box, file name, used
// block count, block map and the file buttons.
void panel_save_draw(LauncherModel* m, const LauncherTheme* th) {
    const int kind = m->profile ? m->profile->save_kinds[0] : 0;
    if (kind != 2) {
        begin_auto_child("save", 0, false);
        eyebrow(th, "SAVES");
        end_auto_child();
        return;
    }
    // The second save_kinds entry is the number of slots. Values other than 1 and 2 fall back to
    // 2, which also bounds the index s used for the per-slot arrays below.
    const int slots = (m->profile->save_kinds[1] == 1 || m->profile->save_kinds[1] == 2) ? m->profile->save_kinds[1] : 2;
    const bool fill = launcher_save_fill_h() && ImGui::GetContentRegionAvail().y > 180;
    const float avail = ImGui::GetContentRegionAvail().x, gap = th->gap_sm;
    // The width is settled in two steps. First count how many 300 pixel cards fit; if one column
    // is left and the space is under 300, the card shrinks to the space, and the columns are
    // counted again with that width. At 250 pixels the card is 250 wide; at 700 with a gap of 8
    // there are two of 300.
    const int c0 = std::min(slots, std::max(1, int(std::floor((avail + gap) / (300 + gap)))));
    const float cw = (c0 == 1 && avail < 300) ? avail : 300;
    const int cols = std::min(slots, std::max(1, int(std::floor((avail + gap) / (cw + gap)))));
    for (int s = 0; s < slots; ++s) {
        if (s % cols) ImGui::SameLine(0, gap);
        char id[16];
        std::snprintf(id, sizeof id, "mcp%d", s);
        ImGui::PushID(s);
        // The fill flag also picks the closing call at the end of the loop. The two must agree,
        // because end_auto_child pops an entry that a plain BeginChild never pushed.
        if (fill)
            ImGui::BeginChild(id, ImVec2(cw, ImGui::GetContentRegionAvail().y), true, ImGuiWindowFlags_NoScrollbar);
        else
            begin_auto_child(id, cw, false);
        uint16_t used_mask;
        if (m->memcard_inspected[s]) used_mask = m->memcard_blocks[s];
        else if (m->memcard_created[s]) used_mask = 0;
        else used_mask = s == 0 ? 0x25 : 0x09;
        int used = 0;
        // Bit b of the mask stands for block b; bit 15 is not counted. A mask of 0x0007 gives 3,
        // shown as "3 / 15".
        for (int b = 0; b < 15; ++b) used += (used_mask >> b) & 1;
        const float ph = 108, pw = ph * 37 / 41;
        const ImVec2 top = ImGui::GetCursorPos();
        if (g_memcard.id && g_memcard.height > 0)
            ImGui::Image(tex_id(g_memcard), ImVec2(ph * g_memcard.width / g_memcard.height, ph));
        else
            ImGui::Dummy(ImVec2(pw, ph));
        // Window-local position just right of the picture. It combines the item's size with the
        // saved cursor because SetCursorPos takes window coordinates, while an item rectangle's
        // corners are screen coordinates.
        const float right_x = ImGui::GetItemRectSize().x + top.x + 14;
        ImGui::SetCursorPos(ImVec2(right_x, top.y));
        bool en = m->settings.memcard_enabled[s] != 0;
        // The checkbox flips the local copy as the model is toggled, so the name colour and block
        // map below already show the new state in this frame.
        if (ImGui::Checkbox(T("Enabled"), &en)) launcher_model_toggle_memcard(m, s);
        ImGui::SetCursorPos(ImVec2(right_x, top.y + ImGui::GetFrameHeight() + 10));
        const char* path = m->settings.memcard_path[s];
        // Ends up after the last slash or backslash, so both path styles give the bare file name.
        // A slot without a path shows a numbered default name instead.
        const char* base = path;
        for (const char* q = path; *q; ++q)
            if (*q == '/' || *q == '\\') base = q + 1;
        char name[96];
        if (*path) std::snprintf(name, sizeof name, "%s", base);
        else std::snprintf(name, sizeof name, "%s %d", T("Memory Card"), s + 1);
        ImGui::TextColored(v4(en ? th->accent : th->text_muted), "%s", name);
        ImGui::SetCursorPosX(right_x);
        ImGui::TextColored(v4(th->text_muted), "%d / 15", used);
        ImGui::SetCursorPos(ImVec2(top.x, top.y + ph + 14));
        // Fourteen gaps of 4 pixels take 56, and the fifteen squares share the rest. A 300 pixel
        // card gives 244 / 15, about 16.3 each; wider squares are capped at 18.
        const float b = std::min(18.0f, (cw - 56) / 15);
        const ImVec2 o = ImGui::GetCursorScreenPos();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const float a = en ? 1.0f : 0.4f;
        for (int k = 0; k < 15; ++k) {
            const ImVec2 p0(o.x + k * (b + 4), o.y), p1(p0.x + b, p0.y + b);
            const LauncherColor& fc = (used_mask >> k) & 1 ? th->accent : th->control;
            dl->AddRectFilled(p0, p1, col(fc, fc.a * a), 3);
            dl->AddRect(p0, p1, col(th->border, th->border.a * a), 3);
        }
        ImGui::Dummy(ImVec2(15 * (b + 4), b));
        ImGui::Dummy(ImVec2(0, 16 - ImGui::GetStyle().ItemSpacing.y));
        const float half = (ImGui::GetContentRegionAvail().x - gap) / 2;
        if (ImGui::Button(T("Browse"), ImVec2(half, 32))) {
            request_file_picker(m, kPickCardFile, "Select memory card", kCardPatterns, 3, "Memory card (.mcd .mcr .mc)",
                                false);
            // The picker request has no slot argument, so the slot is handed over separately.
            // Without this call the chosen file could not be matched to this card; the New button
            // does the same.
            builtin_picker_set_target(s);
        }
        ImGui::SameLine(0, gap);
        if (ImGui::Button(T("New"), ImVec2(half, 32))) {
            request_file_picker(m, kPickNewCard, "New memory card", kCardPatterns, 3, "Memory card (.mcd .mcr .mc)",
                                false);
            builtin_picker_set_target(s);
        }
        if (fill) ImGui::EndChild();
        else end_auto_child();
        ImGui::PopID();
    }
}

void panel_tpak_draw(LauncherModel*, const LauncherTheme* th) {
    begin_auto_child("tpak", 0, false);
    eyebrow(th, "TRANSFER PAK");
    end_auto_child();
}

// ---- settings panels --------------------------------------------------------------------------------

namespace {

// A label and a button showing the current value; a click runs the action, which moves the model
// to its next value. The id after ## is not displayed, but it keeps two rows with the same value
// from sharing an ImGui id.
void cycle_row(const char* label, const char* id, const char* value, float width, void (*action)(LauncherModel*),
               LauncherModel* m, const LauncherTheme* th, const char* tip = nullptr) {
    row_label(label, th, 0);
    if (ImGui::Button((std::string(T(value)) + "##" + id).c_str(), ImVec2(width, 30))) action(m);
    if (tip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T(tip));
}

// The checkbox works on a copy. The action changes the model itself and is not told the new state,
// so it has to be a toggle and not a setter.
void check_row(const char* label, const char* id, bool value, void (*action)(LauncherModel*), LauncherModel* m,
               const LauncherTheme* th, const char* tip = nullptr) {
    row_label(label, th, 0);
    bool v = value;
    if (ImGui::Checkbox(id, &v)) action(m);
    if (tip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T(tip));
}

template <typename F>
void call_int(LauncherModel* m, F f) {
    (void)f(m);
}

// Rebuilds the preset list from assets/shaders, relative to the working directory, including
// subfolders. A missing folder leaves the list empty. File system errors come back through error
// codes and not as exceptions, which would otherwise escape into the drawing code.
void refresh_shader_presets() {
    g_shader_presets.clear();
    const fs::path root = fs::path("assets") / "shaders";
    std::error_code ec;
    if (!fs::exists(root, ec) || ec) return;
    // An error while stepping ends the scan but keeps the presets found so far.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!fs::is_regular_file(it->path(), e2)) continue;
        std::string ext = it->path().extension().string();
        // The extension is lowered for the comparison, so ".GLSLP" is accepted too. The cast to
        // unsigned char is needed because tolower is undefined for negative char values.
        for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (ext != ".glslp" && ext != ".glsl") continue;
        const fs::path rel = it->path().lexically_relative(root);
        if (rel.empty()) continue;
        bool hidden = false;
        // One folder or file name starting with a dot or underscore anywhere below the root hides
        // the preset, so support files can be kept in such a folder without being listed.
        for (const fs::path& part : rel) hidden = hidden || part.string()[0] == '.' || part.string()[0] == '_';
        if (hidden) continue;
        // Turns the relative path into a title: "crt/soft-glow_2x.glslp" loses its extension,
        // becomes "crt soft glow 2x" and then "Crt Soft Glow 2x".
        std::string name = fs::path(rel).replace_extension().string();
        for (char& ch : name)
            if (ch == '\\' || ch == '-' || ch == '/' || ch == '_') ch = ' ';
        for (size_t i = 0; i < name.size(); ++i)
            if (i == 0 || name[i - 1] == ' ') name[i] = char(std::toupper(static_cast<unsigned char>(name[i])));
        std::string path = it->path().string();
        // Forward slashes on every platform, so the path stored in the settings equals the one a
        // later scan produces.
        for (char& ch : path)
            if (ch == '\\') ch = '/';
        g_shader_presets.push_back({name, path});
    }
    std::sort(g_shader_presets.begin(), g_shader_presets.end(),
              [](const ShaderPresetEntry& a, const ShaderPresetEntry& b) { return a.name < b.name; });
}

void draw_shader_row(LauncherModel* m, const LauncherTheme* th, float offset) {
    if (!m->offers_shader_presets) return;
    row_label("Shader", th, offset);
    refresh_shader_presets();
    const char* sp = m->settings.shader_path;
    // A stored path that matches no scanned preset is shown as "Custom". That is how a file picked
    // through Browse appears when it lies outside the preset folder.
    std::string preview = sp[0] ? T("Custom") : T("None");
    for (const auto& e : g_shader_presets)
        if (e.path == sp) preview = e.name;
    // Leaves room for the three buttons after the combo, 78, 72 and 64 wide, and their gaps.
    // Changing a button's width means changing it here as well.
    ImGui::SetNextItemWidth(std::max(120.0f, ImGui::GetContentRegionAvail().x - 78 - 72 - 64 - 3 * th->gap_sm));
    if (ImGui::BeginCombo("##shader_preset", preview.c_str())) {
        refresh_shader_presets();
        if (ImGui::Selectable(T("None"), !sp[0])) launcher_model_clear_shader_path(m);
        for (const auto& e : g_shader_presets) {
            if (ImGui::Selectable(e.name.c_str(), e.path == sp)) launcher_model_set_shader_path(m, e.path.c_str());
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", e.path.c_str());
        }
        // Gives a custom path a selected row of its own. It is disabled because there is no preset
        // behind it to choose.
        if (sp[0] && preview == T("Custom")) ImGui::Selectable(T("Custom"), true, ImGuiSelectableFlags_Disabled);
        ImGui::EndCombo();
    } else if (sp[0] && ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", sp);
    }
    ImGui::SameLine(0, th->gap_sm);
    if (ImGui::Button(T("Browse##shader"), ImVec2(78, 30)))
        request_file_picker(m, kPickShader, "Select GLSL shader", kShaderPatterns, 2, "GLSL shader (.glsl .glslp)", false);
    ImGui::SameLine(0, th->gap_sm);
    if (ImGui::Button(T("Folder"), ImVec2(72, 30))) {
        std::error_code ec;
        fs::create_directories(fs::path("assets") / "shaders", ec);
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Open assets/shaders to add presets."));
    ImGui::SameLine(0, th->gap_sm);
    ImGui::BeginDisabled(!sp[0]);
    if (ImGui::Button(T("Clear##shader"), ImVec2(64, 30))) launcher_model_clear_shader_path(m);
    ImGui::EndDisabled();
}

}  // namespace

// The display rows, most of them shown only when the host offers the feature. Every change goes
// through a model action; the code here only reads the settings.
void draw_display_controls(LauncherModel* m, const LauncherTheme* th) {
    eyebrow(th, "DISPLAY");
    // A reference and not a copy, so a toggle made by one row is already visible to the rows drawn
    // after it in the same frame.
    const RecompLauncherCSettings& s = m->settings;
    if (m->offers_window_size)
        cycle_row("Window size", "window_size", launcher_model_window_size_label(m), 150, launcher_model_cycle_window_size, m, th);
    else
        cycle_row("Window scale", "window_scale", launcher_model_scale_label(m), 120, launcher_model_cycle_scale, m, th);
    if (m->offers_renderer)
        cycle_row("Renderer", "renderer", launcher_model_renderer_label(m), 220, launcher_model_toggle_renderer, m, th);
    if (m->offers_supersampling)
        cycle_row("Supersampling", "supersampling", launcher_model_supersampling_label(m), 120,
                  launcher_model_cycle_supersampling, m, th,
                  "Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): present quality "
                  "via GPU FBO;\nCPU VRAM authority stays at 1x for snaps/digests.");
    cycle_row("Fullscreen", "fullscreen", launcher_model_fullscreen_label(m), 120, launcher_model_cycle_fullscreen, m, th);
    if (m->display_layout_count > 0)
        cycle_row("Screen layout", "screen_layout", launcher_model_display_layout_label(m), 180,
                  launcher_model_cycle_display_layout, m, th);
    // Three forms of the same choice, of which exactly one is drawn: the scaling filter first,
    // then texture filtering, and the plain linear checkbox when neither is offered.
    if (m->offers_scaling_filter)
        cycle_row("Scaling filter", "scaling_filter", launcher_model_scaling_filter_label(m), 180,
                  launcher_model_cycle_scaling_filter, m, th);
    else if (m->offers_texture_filtering)
        cycle_row("Texture filtering", "texture_filter", launcher_model_texture_filter_label(m), 120,
                  launcher_model_toggle_texture_filter, m, th);
    else
        check_row("Linear filtering", "##filter", s.linear_filter != 0, launcher_model_toggle_filter, m, th);
    if (m->offers_frame_blend)
        check_row("Frame blending", "##frame_blend", s.frame_blend != 0, launcher_model_toggle_frame_blend, m, th,
                  "Average each frame with the previous one.\nSteadies alternate-frame flicker transparency\n(thrusters, "
                  "explosions) as a CRT would; costs a\nlittle motion ghosting.");
    if (m->offers_antialiasing)
        cycle_row("Antialiasing", "antialiasing", launcher_model_aa_label(m), 90, launcher_model_cycle_aa, m, th);
    if (m->offers_fmv_filter) {
        // With antialiasing offered but set to 0, the video filter has no say: the button reads
        // "Nearest" and is disabled. The stored filter is left alone and shows again once
        // antialiasing is on.
        const bool hard = m->offers_antialiasing && s.antialiasing == 0;
        row_label("FMV filtering", th, 0);
        ImGui::BeginDisabled(hard);
        if (ImGui::Button((std::string(hard ? T("Nearest") : T(launcher_model_fmv_filter_label(m))) + "##fmv_filter").c_str(),
                          ImVec2(120, 30)))
            launcher_model_cycle_fmv_filter(m);
        ImGui::EndDisabled();
        // ImGui reports a disabled item as not hovered unless this flag is given, so without it
        // the explanation would not show in the one case it is for.
        if (hard && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", T("Antialiasing is off, so video is presented with hard pixels."));
    }
    if (m->offers_affine_filter)
        check_row("Affine background smoothing", "##affine_filter", s.affine_filter != 0,
                  launcher_model_toggle_affine_filter, m, th);
    draw_shader_row(m, th, 0);
    if (m->offers_perspective_texturing)
        check_row("Perspective textures", "##persptex", s.perspective_texturing != 0,
                  launcher_model_toggle_perspective_texturing, m, th,
                  "Interpolates textures with perspective, which stops large floors and walls from warping as the "
                  "camera moves.\n\nApplied only to polygons the runtime can prove came from the 3D pipeline, so 2D art "
                  "and menus are left alone.");
    if (m->offers_screen_model) {
        row_label("Screen model", th, 0);
        if (ImGui::Button((std::string(T(launcher_model_screen_kind_label(m))) + "##screen").c_str(), ImVec2(220, 30)))
            launcher_model_cycle_screen_kind(m);
    }
    // Needs a renderer other than 0, so the row disappears when the player switches to that one;
    // the stored setting is not changed by hiding it.
    if (m->offers_frame_interpolation && s.renderer != 0) {
        row_label("Frame interpolation", th, 0);
        bool fi = s.frame_interpolation != 0;
        if (ImGui::Checkbox("##fi", &fi)) launcher_model_toggle_frame_interp(m);
        if (s.frame_interpolation) {
            row_label("Presentation target", th, 0);
            if (ImGui::Button((std::string(T(launcher_model_interp_fps_label(m))) + "##fps").c_str(), ImVec2(150, 30)))
                launcher_model_cycle_interp_fps(m);
        }
    }
    if (m->offers_vsync)
        cycle_row("VSync", "vsync", launcher_model_vsync_label(m), 120, launcher_model_cycle_vsync, m, th,
                  "On: the swap waits for the panel — no tearing.\nOff: swap immediately — lowest display latency, may "
                  "tear.\nAdaptive: vsync while the game keeps up, immediate when it drops below the refresh rate.\n\nThe "
                  "runtime still paces frames to the console's own rate either way, so Off does not run the game fast.");
    if (m->offers_skip_fmv) {
        row_label("Skip FMVs", th, 0);
        bool v = s.skip_fmv != 0;
        if (ImGui::Checkbox("##skipfmv", &v)) launcher_model_toggle_skip_fmv(m);
    }
    if (m->offers_rewind) {
        check_row("Rewind", "##rewind_enabled", s.rewind != 0, launcher_model_toggle_rewind_enabled, m, th,
                  "Rewind the last few seconds of play (F8, or Select+R3).\nOff by default: it keeps whole-machine "
                  "snapshots in memory,\nwhich costs hundreds of MB and a capture every few frames.\nTurning it off "
                  "frees that immediately.");
        // Buffer and interval stay visible but locked while rewind is off. The value is read after
        // the checkbox above, so they unlock in the frame it is ticked.
        ImGui::BeginDisabled(!s.rewind);
        cycle_row("Rewind buffer", "rewind_depth", launcher_model_rewind_depth_label(m), 100,
                  launcher_model_cycle_rewind_depth, m, th,
                  "How many local rewind snapshots to keep (50 / 100 / 150 / 200).\nEach one is a few MB of machine "
                  "state.\nTakes effect on the next launch.");
        cycle_row("Rewind interval", "rewind_interval", launcher_model_rewind_interval_label(m), 100,
                  launcher_model_cycle_rewind_interval, m, th);
        ImGui::EndDisabled();
    }
}

void panel_video_draw(LauncherModel* m, const LauncherTheme* th) {
    begin_auto_child("disp", 0, false);
    draw_display_controls(m, th);
    end_auto_child();
}

void panel_audio_draw(LauncherModel* m, const LauncherTheme* th) {
    // With any of these extra controls the panel sizes itself to its content; without them it
    // fills the remaining height.
    const bool grow = m->offers_spu_hq || m->language_count > 0 || m->audio_device_count > 0;
    begin_auto_child("audio", 0, !grow);
    draw_audio_controls(m, th);
    end_auto_child();
}

void panel_input_draw(LauncherModel* m, const LauncherTheme* th) {
    begin_auto_child("input", 0, false);
    eyebrow(th, "INPUT");
    if (launcher_model_multitap_available(m)) {
        // A local copy for ImGui to flip; the model changes through its own toggle. The analog box
        // below works the same way.
        bool v = launcher_model_multitap_enabled(m);
        if (ImGui::Checkbox(T("Multitap"), &v)) launcher_model_toggle_multitap(m);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", T("Enable SCPH-1070 multitap for 3+ player seats. Off limits Play Local to two "
                                      "native controller ports. Netplay lobbies with 3 or more players always use "
                                      "multitap."));
    }
    if (launcher_model_multitap_analog_available(m)) {
        bool v = launcher_model_multitap_analog_enabled(m);
        if (ImGui::Checkbox(T("Multitap analog (hack)"), &v)) launcher_model_toggle_multitap_analog(m);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", T("Allow DualShock sticks on multitap tap seats (not faithful — many titles expect "
                                      "digital taps). Saved to game.toml / settings. Netplay hosts can enforce this for "
                                      "the lobby."));
    }
    end_auto_child();
}

// BIOS choice and, where the host supplies it, the video optimisation job. With no BIOS path set
// the row reads "OpenBIOS" in the muted colour, and the button that switches to it is disabled.
void panel_system_draw(LauncherModel* m, const LauncherTheme* th) {
    begin_auto_child("system", 0, false);
    eyebrow(th, "SYSTEM");
    const char* bp = m->settings.bios_path;
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(v4(th->text_muted), "%s", T("BIOS"));
    ImGui::SameLine(0, th->gap_md);
    char shown[512];
    // The path gets what is left after the 96 pixel Browse button and its gap, but at least 50
    // pixels. It is cut from the left, so the file name stays visible.
    elide_left(bp[0] ? bp : "OpenBIOS", std::max(50.0f, ImGui::GetContentRegionAvail().x - 96 - th->gap_sm), shown,
               sizeof shown);
    ImGui::TextColored(v4(bp[0] ? th->text : th->text_muted), "%s", shown);
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 96);
    if (ImGui::Button(T("Browse##bios"), ImVec2(96, 34)))
        request_file_picker(m, kPickBios, "Select BIOS file", kBiosPatterns, 2, "BIOS image (.bin .rom)", false);
    // Indents the second row by the width of the "BIOS" label and its gap, so the button starts
    // under the path.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::CalcTextSize(T("BIOS")).x + th->gap_md);
    ImGui::BeginDisabled(!bp[0]);
    if (ImGui::Button(T("Use OpenBIOS##sys"), ImVec2(0, 34))) launcher_model_request_bios_path(m, "");
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", T(bp[0] ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected."));
    if (m->pgo_optimize) {
        ImGui::Dummy(ImVec2(0, 14));
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(v4(th->text_muted), "%s",
                           T("Train this PC on the intro FMV, then rebuild with profile-guided optimization. Safe for "
                             "rollback netplay — each peer may optimize independently."));
        ImGui::PopTextWrapPos();
        // The job needs a disc with a path, a size text other than "--" and no build already
        // running. The tooltip checks the running job first, so that reason is given even when the
        // disc is missing as well.
        const bool ok = m->rom_present && m->rom_path[0] && std::strcmp(m->rom_size_text, "--") && !m->job_running;
        ImGui::BeginDisabled(!ok);
        if (ImGui::Button(T("Optimize FMV Playback"), ImVec2(0, 34))) launcher_model_request_pgo_optimize(m);
        ImGui::EndDisabled();
        if (!ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", T(m->job_running ? "A build job is already running." : "Select a disc image first."));
    }
    end_auto_child();
}

void panel_solar_draw(LauncherModel*, const LauncherTheme* th) {
    begin_auto_child("solar", 0, false);
    eyebrow(th, "SOLAR SENSOR");
    end_auto_child();
}

// Lists the hotkeys allowed by a bit mask, where bit h enables hotkey h. Clicking a button starts
// capture for that key, and the button shows a prompt until the capture ends.
void panel_hotkeys_draw(LauncherModel* m, const LauncherTheme* th) {
    begin_auto_child("hotkeys", 0, false);
    eyebrow(th, "HOTKEYS");
    // Without a profile, 0x7FF enables hotkeys 0 to 10. Offering the solar sensor adds 0x3800,
    // which is 11, 12 and 13, whatever the profile allows.
    int mask = m->profile ? m->profile->hotkey_mask : 0x7FF;
    if (m->offers_solar_sensor) mask |= 0x3800;
    float label_w = 0;
    // Measures the widest visible label first, so the buttons of all rows line up; hidden hotkeys
    // do not widen the column.
    for (int h = 0; h < 16; ++h)
        if (mask & (1 << h)) label_w = std::max(label_w, ImGui::CalcTextSize(T(launcher_hotkey_name(h))).x);
    // One column per 280 pixels, between 1 and 3: 600 pixels give 2, and 200 still give 1.
    const int cols = std::max(1, std::min(3, int(ImGui::GetContentRegionAvail().x / 280)));
    if (ImGui::BeginTable("hk", cols)) {
        for (int h = 0; h < 16; ++h) {
            if (!(mask & (1 << h))) continue;
            ImGui::TableNextColumn();
            ImGui::PushID(h);
            const float x0 = ImGui::GetCursorPosX();
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(v4(th->text_muted), "%s", T(launcher_hotkey_name(h)));
            ImGui::SameLine(x0 + label_w + 16);
            // Fixed before the button is drawn. The click below can start a capture for this very
            // row, and testing the model again afterwards would pop a colour that was never
            // pushed.
            const bool cap = m->hotkey_capture_active && m->hotkey_capture_index == h;
            if (cap) ImGui::PushStyleColor(ImGuiCol_Button, v4(th->accent));
            const char* lbl = cap ? T("[ press... ]") : (m->hotkey_label[h][0] ? m->hotkey_label[h] : T("(unbound)"));
            if (ImGui::Button((std::string(lbl) + "##hk").c_str(), ImVec2(130, 0))) launcher_model_begin_hk_capture(m, h);
            if (cap) ImGui::PopStyleColor();
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    end_auto_child();
}

void panel_controller_config_draw(LauncherModel* m, const LauncherTheme* th) { draw_controller_config_view(m, th); }
