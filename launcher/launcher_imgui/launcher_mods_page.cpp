// The Mods page: features grouped and sorted with a detail pane, or the installed packages with
// version choice and removal; the option editors, the author line and the diagnostics block.
// Nothing is cached from the mod provider between frames; every change is a provider call.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "launcher/launcher_imgui/launcher_platform.h"
#include "launcher/launcher_imgui/launcher_widgets.h"

namespace {

// Some results are used as printf formats, as in draw_resources and draw_packages_mode, so a
// translation of such a string must keep the same %s specifiers in the same order.
const char* T(const char* s) { return launcher_i18n_text(s); }

constexpr const char* kExperimental =
    "Works, but has not been validated on this game. Expect rough edges, and turn it off if something looks wrong.";
constexpr const char* kDeveloper =
    "A work-in-progress instrument rather than a player feature. Released builds do not include it -- you are seeing "
    "it because this is a local build.";

// Keeps a number being typed alive between frames, because the option itself is read from the
// provider again on each draw.
struct ModIntegerEditState {
    int64_t value = 0;
    // The provider text that value was loaded from or last written as. When the option's text
    // differs from it, draw_mod_integer_option reloads value.
    std::string source;
};
// Keyed by ImGui ID, which includes the option id its callers push. Created on first use by
// draw_mod_integer_option.
std::map<ImGuiID, ModIntegerEditState>* s_edits;
// One buffer shared by the text options. It holds the unsaved text of the field named by s_owner;
// other fields reload it from their own value just before they draw.
char s_edit[128];
// ImGui ID of the text field being edited, or 0 when there is none.
ImGuiID s_owner = 0;
// Set by the Remove button and cleared when the dialog closes itself. While it is set,
// draw_packages_mode opens the popup again if it is not open.
bool s_remove_open = false;
// True while this page waits for a package to install. draw_resources can request the same
// kPickModPackage kind, so the kind alone does not say who asked.
bool s_install_pending = false;

std::string lower(std::string s) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gate for the features view. draw_features_mode and the functions below it call these five
// callbacks without checking them again, so a callback they come to depend on has to be added
// here. Callbacks left out of this test, such as feature_choice_get, are tested where they are
// used.
bool has_features(const RecompLauncherCModProvider* p) {
    return p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable && p->feature_set_option;
}

const char* ext_of(const RecompLauncherCModProvider* p) {
    return p->package_extension && *p->package_extension ? p->package_extension : ".psxmod";
}
const char* filter_of(const RecompLauncherCModProvider* p) {
    return p->package_file_label && *p->package_file_label ? p->package_file_label : "Kelvaroth mod package (.psxmod)";
}

void status(LauncherModel* m, const char* text) { lm_copy(m->mod_status, sizeof m->mod_status, text); }

void hyperlink(const LauncherTheme* th, const char* label, const char* url) { setup_url_link(th, label, url); }

// Draws nothing unless the channel is 1 or 2. It continues the current line, so it must follow the
// item it marks. The short form moves the explanation into a tooltip; with the long form,
// draw_feature_detail prints the explanation itself.
void channel_badge(const RecompLauncherCModFeature& f, const LauncherTheme* th, bool short_text) {
    if (f.channel != 1 && f.channel != 2) return;
    ImGui::SameLine();
    const bool exp = f.channel == 1;
    ImGui::TextColored(v4(exp ? th->warn : th->eyebrow), "%s",
                       short_text ? (exp ? "EXP" : "DEV") : (exp ? "EXPERIMENTAL" : "DEVELOPER"));
    if (short_text && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s\n%s", exp ? "EXPERIMENTAL" : "DEVELOPER", T(exp ? kExperimental : kDeveloper));
}

// The package picked by the install button comes back from the built-in browser.
void install_button(LauncherModel* m, const RecompLauncherCModProvider* p) {
    char label[64];
    std::snprintf(label, sizeof label, "%s %s", T("Install"), ext_of(p));
    if (ImGui::Button(label)) {
        // pats points into this string, so it must stay alive until request_file_picker has
        // returned.
        const std::string pattern = std::string("*") + ext_of(p);
        const char* pats[] = {pattern.c_str()};
        request_file_picker(m, kPickModPackage, "Install Mod Package", pats, 1, filter_of(p), false);
        s_install_pending = true;
    }
    std::string picked;
    // The flag is tested first, so a pick requested by draw_resources is not consumed here and
    // installed as a package.
    if (s_install_pending && builtin_picker_take_result(kPickModPackage, &picked)) {
        s_install_pending = false;
        if (p->install && p->install(p->user_data, picked.c_str()))
            status(m, T("Package installed. Changes apply when you press PLAY."));
        else
            mod_note_error(m);
    }
    // Covers a cancelled pick: the browser has closed without a result, so stop waiting. It has to
    // come after the result check, or a pick that arrives as the browser closes would be dropped.
    if (s_install_pending && !builtin_picker_open()) s_install_pending = false;
}

// Lists the files or folders a feature needs and lets the user choose each one. The section is
// left out when one of its three callbacks is missing or the feature has no resources. The
// provider judges a chosen path; this code only reports whether it was accepted.
void draw_resources(LauncherModel* m, const LauncherTheme* th, const RecompLauncherCModFeature& f) {
    const RecompLauncherCModProvider* p = m->mod_provider;
    if (!p->feature_resource_count || !p->feature_resource_get || !p->feature_resource_set_path) return;
    const int n = p->feature_resource_count(p->user_data, f.package_id, f.id);
    if (n < 1) return;
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::TextColored(v4(th->accent), "%s", T("Required owner files"));
    // Holds the picker kind being waited for, or -1 when idle. Together with s_resource_feature it
    // ties a result to one resource, although the loop runs for each resource in every frame.
    static int s_resource_pending = -1;
    static std::string s_resource_feature;
    for (int i = 0; i < n; ++i) {
        RecompLauncherCModResource r;
        std::memset(&r, 0, sizeof r);
        if (!p->feature_resource_get(p->user_data, f.package_id, f.id, i, &r)) continue;
        ImGui::PushID(r.id);
        ImGui::TextUnformatted(r.label);
        if (r.description[0]) ImGui::TextWrapped("%s", r.description);
        ImGui::TextColored(v4(r.valid ? th->eyebrow : th->warn), "%s", r.status[0] ? r.status : T("Not selected"));
        if (r.path[0]) {
            // Shows only the last path component and leaves the full path to the tooltip. Both
            // separators count, so "/data/x\disc.bin" is shown as "disc.bin".
            const char* base = r.path;
            for (const char* q = r.path; *q; ++q)
                if (*q == '/' || *q == '\\') base = q + 1;
            ImGui::TextColored(v4(th->text_muted), "%s", base);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.path);
        }
        const bool folder = !std::strcmp(r.format, "directory") || !std::strcmp(r.format, "folder");
        const char* b = folder ? (r.path[0] ? "Change folder" : "Select folder") : (r.path[0] ? "Change file" : "Select file");
        // Resource ids are combined with package and feature ids, so the same resource id in
        // another feature does not claim this pick.
        const std::string key = std::string(f.package_id) + "/" + f.id + "/" + r.id;
        if (ImGui::Button(T(b))) {
            std::vector<std::string> pats;
            // Splits the comma-separated patterns and drops empty ones. For "*.bin,,*.cue" the
            // first pass takes 5 characters and advances 6, the second finds length 0 and advances
            // 1, and the third takes "*.cue" and reaches the terminator.
            for (const char* s = r.file_patterns; *s;) {
                const char* e = std::strchr(s, ',');
                const size_t len = e ? size_t(e - s) : std::strlen(s);
                if (len) pats.emplace_back(s, len);
                s += len + (e ? 1 : 0);
            }
            // These pointers refer to the strings in pats, so it is built only after pats has
            // stopped growing; a reallocation could leave earlier pointers dangling.
            std::vector<const char*> pp;
            for (const std::string& s : pats) pp.push_back(s.c_str());
            request_file_picker(m, folder ? kPickFolder : kPickModPackage, r.label, pp.data(), int(pp.size()),
                                r.file_description[0] ? r.file_description : nullptr, false);
            s_resource_pending = folder ? kPickFolder : kPickModPackage;
            s_resource_feature = key;
        }
        std::string picked;
        // Take the result only for the resource whose button started the request. Testing the key
        // before the call matters, because the call would otherwise consume the pick for the wrong
        // row.
        if (s_resource_pending >= 0 && s_resource_feature == key && builtin_picker_take_result(s_resource_pending, &picked)) {
            s_resource_pending = -1;
            if (p->feature_resource_set_path(p->user_data, f.package_id, f.id, r.id, picked.c_str())) {
                char buf[320];
                std::snprintf(buf, sizeof buf, T("%s verified. Changes apply on PLAY."), r.label);
                status(m, buf);
            } else {
                mod_note_error(m);
            }
        }
        ImGui::Spacing();
        ImGui::PopID();
    }
    // The picker closed without a result for this feature, so the request is forgotten. This runs
    // after the loop to give each resource its chance to claim the pick first.
    if (s_resource_pending >= 0 && !builtin_picker_open()) s_resource_pending = -1;
}

// n is the provider's feature count, not the number of rows listed. The selection is a provider
// index, so the search box can hide the selected row while its details stay visible here.
// mod_feature_list must have run earlier in the frame, because it brings the selection back into
// range.
void draw_feature_detail(LauncherModel* m, const LauncherTheme* th, int n) {
    const RecompLauncherCModProvider* p = m->mod_provider;
    RecompLauncherCModFeature f;
    // Structs are zeroed before each provider call, so fields the provider leaves alone read as
    // empty strings and zeros.
    std::memset(&f, 0, sizeof f);
    if (n < 1 || !p->feature_get(p->user_data, m->mod_selected_feature, &f)) {
        ImGui::TextColored(v4(th->text_muted), "%s", T("Install or select a feature to configure it."));
        return;
    }
    ImGui::TextColored(v4(th->eyebrow), "%s", f.name);
    channel_badge(f, th, false);
    if (f.group[0]) {
        ImGui::SameLine();
        ImGui::TextColored(v4(th->text_muted), "%s", f.group);
    }
    ImGui::TextColored(v4(th->text_muted), "%s %s%s%s", T("From"), f.package_name[0] ? f.package_name : f.package_id,
                       f.package_version[0] ? " " : "", f.package_version);
    if (f.author[0]) draw_linkified_mod_author(f.author, f.author_links, f.author_link_count, th);
    if (f.source_url[0]) {
        ImGui::TextColored(v4(th->text_muted), "%s", T("Source: "));
        ImGui::SameLine(0, 0);
        hyperlink(th, f.source_name[0] ? f.source_name : T("Project page"), f.source_url);
    }
    if (f.channel == 1 || f.channel == 2) {
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(v4(f.channel == 1 ? th->warn : th->eyebrow), "%s", T(f.channel == 1 ? kExperimental : kDeveloper));
        ImGui::PopTextWrapPos();
        ImGui::Spacing();
    }
    if (f.description[0]) ImGui::TextWrapped("%s", f.description);
    ImGui::Spacing();
    draw_resources(m, th, f);
    draw_mod_feature_diagnostics(p, th, &f);
    if (f.option_count >= 1) {
        ImGui::Spacing();
        ImGui::Separator();
        // A heading is drawn whenever the group differs from the previous option's, so options of
        // one group must be adjacent to share it. Starting empty means leading ungrouped options
        // get no heading: groups "", "Video", "" give no heading, then "Video", then
        // "Configuration".
        std::string group;
        for (int k = 0; k < f.option_count; ++k) {
            RecompLauncherCModOption o;
            std::memset(&o, 0, sizeof o);
            if (!p->feature_option_get(p->user_data, f.package_id, f.id, k, &o)) continue;
            if (group != o.group) {
                group = o.group;
                ImGui::Spacing();
                ImGui::TextColored(v4(th->accent), "%s", group.empty() ? T("Configuration") : group.c_str());
                ImGui::Separator();
            }
            draw_mod_feature_option(m, &f, &o);
        }
    }
}

// Buttons act before the list is fetched, so an install or a bulk enable made in this frame
// already shows in the rows drawn below.
void draw_features_mode(LauncherModel* m, const LauncherTheme* th) {
    const RecompLauncherCModProvider* p = m->mod_provider;
    install_button(m, p);
    ImGui::SameLine();
    if (ImGui::Button(T("Enable all"))) set_all_mod_features(m, true);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Enable every installed mod feature"));
    ImGui::SameLine();
    if (ImGui::Button(T("Disable all"))) set_all_mod_features(m, false);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Disable every installed mod feature"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300);
    ImGui::InputTextWithHint("##mod_search", T("Search features, groups, packages..."), m->mod_search, sizeof m->mod_search);
    if (m->mod_status[0]) {
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(v4(th->warn), "%s", m->mod_status);
        ImGui::PopTextWrapPos();
    }
    ImGui::Spacing();

    const int n = p->feature_count(p->user_data);
    // Also clamps m->mod_selected_feature, which the detail pane relies on. The rows are copies,
    // so their ids stay valid while the provider is called from inside the loop.
    const std::vector<ModFeatureListItem> list = mod_feature_list(m);
    ImGui::BeginChild("##mod_feature_list", ImVec2(330, 0), true);
    size_t i = 0;
    while (i < list.size()) {
        // Finds the end of the run that shares a group. This works because mod_feature_less sorts
        // by group first: groups A, A, B give the run 0 to 2 and then 2 to 3.
        size_t j = i;
        while (j < list.size() && std::strcmp(list[j].feature.group, list[i].feature.group) == 0) ++j;
        const char* g = list[i].feature.group;
        ImGui::PushID(g[0] ? g : "##general");
        // Forces groups open while a search is active, since a collapsed header would hide the
        // matches inside it.
        if (m->mod_search[0]) ImGui::SetNextItemOpen(true);
        const bool open = ImGui::CollapsingHeader(g[0] ? g : T("General"), ImGuiTreeNodeFlags_DefaultOpen);
        for (size_t k = i; open && k < j; ++k) {
            const RecompLauncherCModFeature& f = list[k].feature;
            // Both ids are pushed, because features from different packages may share a feature id
            // and would then share ImGui state.
            ImGui::PushID(f.package_id);
            ImGui::PushID(f.id);
            bool en = f.enabled != 0;
            if (ImGui::Checkbox("##enabled", &en)) {
                // A refused change needs no undo here: en is a local copy, and the next frame
                // reads the enabled state from the provider again.
                if (!p->feature_enable(p->user_data, f.package_id, f.id, en ? 1 : 0)) mod_note_error(m);
            }
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s %s", T(en ? "Disable" : "Enable"), f.name);
            if (f.has_diagnostic) {
                ImGui::SameLine();
                ImGui::TextColored(v4(th->warn), "!");
                if (ImGui::IsItemHovered() && f.diagnostic[0]) ImGui::SetTooltip("%s", f.diagnostic);
            }
            channel_badge(f, th, true);
            ImGui::SameLine();
            char row[320];
            std::snprintf(row, sizeof row, "%s\n%s%s%s", f.name, f.package_name[0] ? f.package_name : f.package_id,
                          f.package_version[0] ? "  " : "", f.package_version);
            // Stores the provider index rather than the row position k, because filtering and
            // sorting make the two differ.
            if (ImGui::Selectable(row, m->mod_selected_feature == list[k].index, 0, ImVec2(0, 44)))
                m->mod_selected_feature = list[k].index;
            ImGui::PopID();
            ImGui::PopID();
        }
        ImGui::PopID();
        i = j;
    }
    // n also counts features that the search or the hidden flag filtered out, so it separates an
    // empty filter result from having no features installed.
    if (list.empty())
        ImGui::TextColored(v4(th->text_muted), "%s", T(n > 0 ? "No matching features." : "No mod features installed."));
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##mod_feature_detail", ImVec2(0, 0), true);
    draw_feature_detail(m, th, n);
    ImGui::EndChild();
}

// Reuses mod_text_matches by putting the option's label in the name field, and its description
// plus group in the description field, of a package copy. The id and author still belong to the
// package, so a query that matches either of those shows all of its options.
bool option_shown(const char* query, const RecompLauncherCModPackage& pkg, const RecompLauncherCModOption& o) {
    if (!query[0]) return true;
    RecompLauncherCModPackage copy = pkg;
    lm_copy(copy.name, sizeof copy.name, o.label);
    lm_copy(copy.description, sizeof copy.description, (std::string(o.description) + " " + o.group).c_str());
    return mod_text_matches(query, &copy);
}

// Option editor for providers without the feature callbacks; draw_packages_mode calls it only
// then. The search box filters these options as well as the package list.
void draw_package_options(LauncherModel* m, const LauncherTheme* th, const RecompLauncherCModPackage& pkg) {
    const RecompLauncherCModProvider* p = m->mod_provider;
    if (!p->option_get || pkg.option_count < 1) return;
    std::string group;
    for (int k = 0; k < pkg.option_count; ++k) {
        RecompLauncherCModOption o;
        std::memset(&o, 0, sizeof o);
        if (!p->option_get(p->user_data, pkg.id, k, &o) || !option_shown(m->mod_search, pkg, o)) continue;
        if (group != o.group) {
            group = o.group;
            ImGui::Spacing();
            ImGui::TextColored(v4(th->accent), "%s", group.empty() ? T("General") : group.c_str());
            ImGui::Separator();
        }
        ImGui::PushID(o.id);
        char out[128];
        // Starts out as the current value; an editor overwrites it only when it reports a change,
        // and only then is it sent to the provider.
        std::snprintf(out, sizeof out, "%s", o.value);
        bool changed = false;
        // Types 0, 1 and 3 are checkbox, choice list and text. Any other type falls through to the
        // integer editor.
        if (o.type == 0) {
            bool v = std::strcmp(o.value, "true") == 0;
            if (ImGui::Checkbox(o.label, &v)) {
                std::snprintf(out, sizeof out, "%s", v ? "true" : "false");
                changed = true;
            }
        } else if (o.type == 1) {
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(o.label);
            ImGui::SameLine(260);
            ImGui::SetNextItemWidth(230);
            // Falls back to the raw value, so a stored value that matches no choice is still
            // visible in the closed combo.
            std::string preview = o.value;
            std::vector<RecompLauncherCModChoice> cs;
            for (int c = 0; c < o.choice_count && p->choice_get; ++c) {
                RecompLauncherCModChoice ch;
                std::memset(&ch, 0, sizeof ch);
                if (!p->choice_get(p->user_data, pkg.id, o.id, c, &ch)) continue;
                cs.push_back(ch);
            }
            for (const auto& ch : cs)
                if (!std::strcmp(ch.value, o.value)) {
                    preview = ch.label[0] ? ch.label : ch.value;
                    break;
                }
            if (ImGui::BeginCombo("##choice", preview.c_str())) {
                for (const auto& ch : cs) {
                    const bool sel = !std::strcmp(ch.value, o.value);
                    if (ImGui::Selectable(ch.label[0] ? ch.label : ch.value, sel)) {
                        std::snprintf(out, sizeof out, "%s", ch.value);
                        changed = true;
                    }
                    if (sel) ImGui::SetItemDefaultFocus();
                }
                ImGui::EndCombo();
            }
        } else if (o.type == 3) {
            changed = draw_mod_text_option(&o, out);
        } else {
            changed = draw_mod_integer_option(&o, out);
        }
        if (ImGui::IsItemHovered() && o.description[0]) ImGui::SetTooltip("%s", o.description);
        // A missing set_option callback is treated like a refused change, so the user gets a
        // message instead of an edit that silently has no effect.
        if (changed && !(p->set_option && p->set_option(p->user_data, pkg.id, o.id, out))) mod_note_error(m);
        ImGui::PopID();
    }
}

// With feature callbacks present this view handles only versions, removal and package details,
// because enabling and options then belong to the features view. Without them it also shows the
// enabled state and the option editors.
void draw_packages_mode(LauncherModel* m, const LauncherTheme* th) {
    const RecompLauncherCModProvider* p = m->mod_provider;
    install_button(m, p);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300);
    ImGui::InputTextWithHint("##mod_search", T("Search mods and options..."), m->mod_search, sizeof m->mod_search);
    if (m->mod_status[0]) {
        ImGui::SameLine();
        ImGui::TextColored(v4(th->warn), "%s", m->mod_status);
    }
    ImGui::Spacing();
    if (!p->package_count || !p->package_get) return;
    const bool feats = has_features(p);
    const int count = p->package_count(p->user_data);
    ImGui::BeginChild("##mod_list", ImVec2(300, 0), true);
    int shown = 0;
    for (int k = 0; k < count; ++k) {
        RecompLauncherCModPackage pkg;
        std::memset(&pkg, 0, sizeof pkg);
        if (!p->package_get(p->user_data, k, &pkg) || !mod_text_matches(m->mod_search, &pkg)) continue;
        ++shown;
        ImGui::PushID(k);
        char row[320];
        if (feats) std::snprintf(row, sizeof row, "%s\n%s", pkg.name, pkg.version);
        else std::snprintf(row, sizeof row, "%s\n%s  %s", pkg.name, pkg.version, pkg.enabled ? "[enabled]" : "[disabled]");
        // k is the provider index, so the selection keeps its meaning when the search text
        // changes.
        if (ImGui::Selectable(row, m->mod_selected_package == k, 0, ImVec2(0, 52))) m->mod_selected_package = k;
        if (pkg.has_status) ImGui::TextColored(v4(th->warn), "%s", pkg.status_text);
        ImGui::PopID();
    }
    if (!shown) ImGui::TextColored(v4(th->text_muted), "%s", T("No matching packages."));
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##mod_detail", ImVec2(0, 0), true);
    RecompLauncherCModPackage pkg;
    std::memset(&pkg, 0, sizeof pkg);
    if (!p->package_get(p->user_data, m->mod_selected_package, &pkg)) {
        ImGui::TextColored(v4(th->text_muted), "%s", T("Install or select a package to configure it."));
        // ImGui requires EndChild for each BeginChild, so this early return has to close the pane
        // itself.
        ImGui::EndChild();
        return;
    }
    ImGui::TextColored(v4(th->eyebrow), "%s", pkg.name);
    ImGui::SameLine();
    ImGui::TextColored(v4(th->text_muted), "%s", pkg.version);
    if (pkg.author[0]) draw_linkified_mod_author(pkg.author, pkg.author_links, pkg.author_link_count, th);
    if (pkg.description[0]) ImGui::TextWrapped("%s", pkg.description);
    if (pkg.source_url[0]) {
        ImGui::TextColored(v4(th->text_muted), "%s", T("Source: "));
        ImGui::SameLine(0, 0);
        hyperlink(th, pkg.source_name[0] ? pkg.source_name : T("Project page"), pkg.source_url);
    }
    if (pkg.license[0]) ImGui::TextColored(v4(th->text_muted), T("License: %s"), pkg.license);
    ImGui::Spacing();
    if (!feats) {
        bool en = pkg.enabled != 0;
        if (ImGui::Checkbox(T("Enabled"), &en) && !(p->enable && p->enable(p->user_data, pkg.id, en ? 1 : 0)))
            mod_note_error(m);
    }
    // The version list appears only if there is a real choice, meaning more than one version, and
    // all three callbacks exist.
    if (p->version_count && p->version_get && p->select && p->version_count(p->user_data, pkg.id) > 1) {
        ImGui::SameLine();
        ImGui::SetNextItemWidth(170);
        if (ImGui::BeginCombo("##mod_version", pkg.version)) {
            const int vc = p->version_count(p->user_data, pkg.id);
            for (int v = 0; v < vc; ++v) {
                RecompLauncherCModVersion ver;
                std::memset(&ver, 0, sizeof ver);
                if (!p->version_get(p->user_data, pkg.id, v, &ver)) continue;
                const bool cur = !std::strcmp(ver.version, pkg.version);
                if (ImGui::Selectable(ver.version, cur) && !p->select(p->user_data, pkg.id, ver.version)) mod_note_error(m);
                if (cur) ImGui::SetItemDefaultFocus();
            }
            ImGui::EndCombo();
        }
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Select an installed version (rollback)"));
    }
    if (pkg.removable) {
        ImGui::SameLine();
        if (ImGui::Button(T("Remove"))) s_remove_open = true;
    }
    // OpenPopup is called here rather than in the button branch, so it uses the same ID scope as
    // BeginPopupModal and can reopen the dialog while the flag is set.
    if (s_remove_open && !ImGui::IsPopupOpen("Remove mod package?")) ImGui::OpenPopup("Remove mod package?");
    if (ImGui::BeginPopupModal("Remove mod package?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 28);
        ImGui::Text(T("Remove %s %s from this installation?"), pkg.name, pkg.version);
        ImGui::PopTextWrapPos();
        bool close = false;
        if (ImGui::Button(T("Cancel"), ImVec2(110, 0))) close = true;
        ImGui::SameLine();
        if (ImGui::Button(T("Remove"), ImVec2(110, 0))) {
            // The version is passed too, so the request names the exact version shown in the
            // dialog.
            if (p->remove && p->remove(p->user_data, pkg.id, pkg.version)) {
                // Removing the last entry would leave the index past the end, so it moves back by
                // one: 3 becomes 2, and 0 stays 0.
                if (m->mod_selected_package > 0) --m->mod_selected_package;
            } else {
                mod_note_error(m);
            }
            close = true;
        }
        if (close) {
            // Clear the flag together with closing; otherwise the next frame would see it set and
            // open the dialog again.
            s_remove_open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    ImGui::Separator();
    if (!feats) draw_package_options(m, th, pkg);
    ImGui::EndChild();
}

}  // namespace

// Shows the provider's own message, or a general one if the provider, its error callback or the
// text is missing. Call it right after the failed operation, since another provider call may
// replace the message.
void mod_note_error(LauncherModel* m) {
    const RecompLauncherCModProvider* p = m->mod_provider;
    const char* e = p && p->error ? p->error(p->user_data) : nullptr;
    status(m, e && *e ? e : T("The mod operation failed."));
}

// Case-insensitive substring search over name, id, author and description joined by spaces. A null
// or empty query matches everything. The query is one piece of text, not separate words, so "blue
// sky" does not match "sky blue".
bool mod_text_matches(const char* query, const RecompLauncherCModPackage* pkg) {
    if (!query || !*query) return true;
    const std::string text =
        lower(std::string(pkg->name) + " " + pkg->id + " " + pkg->author + " " + pkg->description);
    return text.find(lower(query)) != std::string::npos;
}

// The group must remain the first key, because draw_features_mode finds its groups as runs of
// adjacent items. Package id and feature id break ties, so features with equal names keep a steady
// order. strcmp compares bytes: ungrouped features come first, and uppercase sorts before
// lowercase.
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b) {
    if (int c = std::strcmp(a.feature.group, b.feature.group)) return c < 0;
    if (int c = std::strcmp(a.feature.name, b.feature.name)) return c < 0;
    if (int c = std::strcmp(a.feature.package_id, b.feature.package_id)) return c < 0;
    return std::strcmp(a.feature.id, b.feature.id) < 0;
}

// Besides building the filtered, sorted list, this corrects the selection against the full
// provider count: with 3 features, a selection of 5 becomes 2. The correction comes before
// filtering, so a search does not move the selection.
std::vector<ModFeatureListItem> mod_feature_list(LauncherModel* m) {
    std::vector<ModFeatureListItem> out;
    const RecompLauncherCModProvider* p = m->mod_provider;
    if (!p || !p->feature_count || !p->feature_get) return out;
    const int n = p->feature_count(p->user_data);
    if (n < 1) m->mod_selected_feature = 0;
    else if (m->mod_selected_feature >= n) m->mod_selected_feature = n - 1;
    const std::string query = lower(m->mod_search);
    for (int k = 0; k < n; ++k) {
        ModFeatureListItem item;
        // Remembered before sorting, because later provider lookups and the selection need the
        // provider's index.
        item.index = k;
        std::memset(&item.feature, 0, sizeof item.feature);
        if (!p->feature_get(p->user_data, k, &item.feature)) continue;
        const RecompLauncherCModFeature& f = item.feature;
        // A hidden feature still appears while it is enabled, so the user can see it and switch it
        // off.
        if (f.hidden && !f.enabled) continue;
        if (!query.empty()) {
            std::string text = std::string(f.name) + " " + f.id + " " + f.group + " " + f.author + " " + f.description +
                               " " + f.package_name + " " + f.package_id + " " + f.diagnostic;
            // Adds the badge wording to the searched text, so typing "experimental" or "developer"
            // finds those features.
            if (f.channel == 1) text += " EXPERIMENTAL";
            if (f.channel == 2) text += " DEVELOPER";
            if (lower(text).find(query) == std::string::npos) continue;
        }
        out.push_back(item);
    }
    std::stable_sort(out.begin(), out.end(), mod_feature_less);
    return out;
}

// All or nothing: if one feature refuses the change, those already switched are put back. It works
// on every feature the provider reports, including hidden ones and those the search box filters
// out.
void set_all_mod_features(LauncherModel* m, bool on) {
    const RecompLauncherCModProvider* p = m->mod_provider;
    if (!p || !p->feature_count || !p->feature_get || !p->feature_enable) return;
    const int n = p->feature_count(p->user_data);
    // The snapshot is completed before anything changes, so a failed read leaves the provider
    // untouched and a rollback knows the original states. A negative count gives an empty
    // snapshot.
    std::vector<RecompLauncherCModFeature> snap(size_t(std::max(n, 0)));
    for (int k = 0; k < n; ++k) {
        std::memset(&snap[size_t(k)], 0, sizeof snap[0]);
        if (!p->feature_get(p->user_data, k, &snap[size_t(k)])) {
            mod_note_error(m);
            return;
        }
    }
    // Indices of features this call really switched. Features already in the wanted state are
    // skipped, so a rollback leaves them alone.
    std::vector<size_t> changed;
    for (size_t k = 0; k < snap.size(); ++k) {
        const RecompLauncherCModFeature& f = snap[k];
        if ((f.enabled != 0) == on) continue;
        if (p->feature_enable(p->user_data, f.package_id, f.id, on ? 1 : 0)) {
            changed.push_back(k);
            continue;
        }
        // Copy the error text before rolling back, because the rollback calls may overwrite it in
        // the provider.
        std::string kept;
        if (p->error)
            if (const char* e = p->error(p->user_data); e && *e) kept = e;
        // Undo in reverse order, restoring the snapshot values. With A off, B on and C off,
        // enabling all switches A, skips B, and on a refusal from C sets A back to off.
        for (auto it = changed.rbegin(); it != changed.rend(); ++it)
            p->feature_enable(p->user_data, snap[*it].package_id, snap[*it].id, snap[*it].enabled);
        if (!kept.empty()) status(m, kept.c_str());
        else mod_note_error(m);
        return;
    }
    status(m, T(on ? "All mod features enabled. Changes apply on PLAY." : "All mod features disabled. Changes apply on PLAY."));
}

// Returns min unless the whole string is a decimal number in the 64-bit range: "42" gives 42,
// while "", "12x" and an overflowing number give min. The result is not limited to the option's
// range; the caller does that. value must not be null.
int64_t mod_integer_parse(const char* value, int64_t min) {
    // strtoll does not reset errno on success, so an old ERANGE would make a good number look
    // overflowed.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(value, &end, 10);
    if (errno == ERANGE || end == value || *end) return min;
    return v;
}

// Limits v to the range, then rounds down to a step counted from min, not from zero. With min 5,
// max 100 and step 10, 999 is cut to 100; its offset 95 leaves remainder 5, so the result is 95.
// Rounding down towards min cannot leave the range. A step below 2 counts as 1.
int64_t mod_integer_commit(int64_t v, int64_t min, int64_t max, int64_t step) {
    const int64_t s = step >= 2 ? step : 1;
    if (v > max) v = max;
    if (v < min) v = min;
    // Wrapping arithmetic: the distance from min can exceed the signed range.
    const uint64_t off = uint64_t(v) - uint64_t(min);
    return int64_t(uint64_t(v) - off % uint64_t(s));
}

// Returns true only when an edit is finished, with the text in out, which must hold at least 128
// bytes. Unfinished typing stays in s_edits and does not reach the provider.
bool draw_mod_integer_option(const RecompLauncherCModOption* o, char* out) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(o->label);
    ImGui::SameLine(260);
    ImGui::SetNextItemWidth(230);
    if (!s_edits) s_edits = new std::map<ImGuiID, ModIntegerEditState>();
    const ImGuiID id = ImGui::GetID("##integer");
    auto [it, created] = s_edits->try_emplace(id);
    ModIntegerEditState& e = it->second;
    // Reload on first sight or when the provider's text has changed. The created test matters for
    // an empty value: it equals the new entry's empty source, and without the test the field would
    // show 0 instead of min.
    if (created || e.source != o->value) {
        int64_t v = mod_integer_parse(o->value, o->min);
        if (v > o->max) v = o->max;
        if (v < o->min) v = o->min;
        e.value = v;
        e.source = o->value;
    }
    const int64_t s = o->step >= 2 ? o->step : 1;
    const int64_t before = e.value;
    ImGui::InputScalar("##integer", ImGuiDataType_S64, &e.value, &s, &s, "%lld");
    const bool ended = ImGui::IsItemDeactivatedAfterEdit();
    // Catches a change made without the field staying active, which the deactivation test alone
    // could miss.
    const bool stepped = e.value != before && !ImGui::IsItemActive();
    if (!ended && !stepped) return false;
    e.value = mod_integer_commit(e.value, o->min, o->max, o->step);
    std::snprintf(out, 128, "%lld", static_cast<long long>(e.value));
    // Record what is about to be sent. If the provider stores it, the next frame finds equal text
    // and keeps the value; if it refuses, the old text differs and the field returns to it.
    e.source = out;
    return true;
}

// Returns true once, when an edited field loses focus, and writes the text to out, which must hold
// at least 128 bytes. Keystrokes before that stay local.
bool draw_mod_text_option(const RecompLauncherCModOption* o, char* out) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(o->label);
    ImGui::SameLine(260);
    ImGui::SetNextItemWidth(230);
    const ImGuiID id = ImGui::GetID("##text");
    // The owner is skipped so that the stored value does not overwrite what the user is typing.
    if (s_owner != id) std::snprintf(s_edit, sizeof s_edit, "%s", o->value);
    ImGui::InputText("##text", s_edit, sizeof s_edit);
    // Ownership starts after the draw, when the buffer has already been loaded from this field's
    // value in the same frame.
    if (ImGui::IsItemActivated()) s_owner = id;
    bool changed = false;
    if (ImGui::IsItemDeactivatedAfterEdit()) {
        std::snprintf(out, 128, "%s", s_edit);
        changed = true;
    }
    // Released only after the text has been copied to out. From the next draw on, the field shows
    // the provider's value again, which also drops a refused edit.
    if (ImGui::IsItemDeactivated() && s_owner == id) s_owner = 0;
    return changed;
}

// Counterpart of the loop body in draw_package_options, with feature-level callbacks and support
// for disabled options. feature_set_option is called without a null check, so this may only run
// once has_features has held.
void draw_mod_feature_option(LauncherModel* m, const RecompLauncherCModFeature* f, const RecompLauncherCModOption* o) {
    const RecompLauncherCModProvider* p = m->mod_provider;
    ImGui::PushID(o->id);
    char work[128];
    std::snprintf(work, sizeof work, "%s", o->value);
    bool changed = false;
    ImGui::BeginDisabled(o->disabled != 0);
    if (o->type == 3) {
        changed = draw_mod_text_option(o, work);
    } else if (o->type == 1) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(o->label);
        ImGui::SameLine(260);
        ImGui::SetNextItemWidth(230);
        std::vector<RecompLauncherCModChoice> cs;
        for (int c = 0; c < o->choice_count && p->feature_choice_get; ++c) {
            RecompLauncherCModChoice ch;
            std::memset(&ch, 0, sizeof ch);
            if (p->feature_choice_get(p->user_data, f->package_id, f->id, o->id, c, &ch)) cs.push_back(ch);
        }
        // As with package options, a value that matches no choice is shown as it is stored.
        std::string preview = o->value;
        for (const auto& ch : cs)
            if (!std::strcmp(ch.value, o->value)) {
                preview = ch.label[0] ? ch.label : ch.value;
                break;
            }
        if (ImGui::BeginCombo("##choice", preview.c_str())) {
            for (const auto& ch : cs) {
                const bool sel = !std::strcmp(ch.value, o->value);
                if (ImGui::Selectable(ch.label[0] ? ch.label : ch.value, sel)) {
                    std::snprintf(work, sizeof work, "%s", ch.value);
                    changed = true;
                }
                if (sel) ImGui::SetItemDefaultFocus();
            }
            ImGui::EndCombo();
        }
    } else if (o->type == 0) {
        bool v = std::strcmp(o->value, "true") == 0;
        if (ImGui::Checkbox(o->label, &v)) {
            std::snprintf(work, sizeof work, "%s", v ? "true" : "false");
            changed = true;
        }
    } else {
        changed = draw_mod_integer_option(o, work);
    }
    ImGui::EndDisabled();
    if (!o->disabled && o->description[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", o->description);
    // Also tests disabled here, so a disabled option is not written even if an editor reports a
    // change.
    if (changed && !o->disabled && !p->feature_set_option(p->user_data, f->package_id, f->id, o->id, work))
        mod_note_error(m);
    ImGui::PopID();
}

// Splits the author text into plain pieces (link -1) and pieces that carry an index into links.
// Joined together, the pieces give the original text. "Red & Blue" with links for "Red" and "Blue"
// becomes "Red" (0), " & " (-1), "Blue" (1). A null author gives no pieces; null links give one
// plain piece. Only the first eight links are considered.
std::vector<AuthorPiece> mod_author_pieces(const char* author, const RecompLauncherCModAuthorLink* links, int count) {
    std::vector<AuthorPiece> out;
    const std::string text = author ? author : "";
    size_t n = 0;
    while (n < text.size()) {
        size_t best = std::string::npos;
        int which = -1;
        for (int i = 0; links && i < count && i < 8; ++i) {
            // An empty label must be skipped: it would match at n with length 0, so n would not
            // advance and the loop would not end.
            if (!links[i].label[0] || !links[i].url[0]) continue;
            const size_t at = text.find(links[i].label, n);
            // The earliest match wins. On a tie the strict comparison keeps the link listed first,
            // so "Red" listed before "Redwood" takes the first three letters of "Redwood".
            if (at != std::string::npos && (best == std::string::npos || at < best)) best = at, which = i;
        }
        if (which < 0) {
            out.push_back({text.substr(n), -1});
            break;
        }
        if (best > n) out.push_back({text.substr(n, best - n), -1});
        out.push_back({links[which].label, which});
        n = best + std::strlen(links[which].label);
    }
    return out;
}

// Each piece is placed with zero spacing, so the line reads as unbroken text. Piece indices refer
// to the links array passed in here, so it must be the same one given to mod_author_pieces.
void draw_linkified_mod_author(const char* author, const RecompLauncherCModAuthorLink* links, int count,
                               const LauncherTheme* th) {
    if (!author || !*author) return;
    ImGui::TextColored(v4(th->text_muted), "%s", T("by: "));
    for (const AuthorPiece& piece : mod_author_pieces(author, links, count)) {
        ImGui::SameLine(0, 0);
        if (piece.link < 0) ImGui::TextColored(v4(th->text_muted), "%s", piece.text.c_str());
        else hyperlink(th, piece.text.c_str(), links[piece.link].url);
    }
}

// Shows the feature's own summary text first, then the detailed entries if the provider has the
// optional diagnostic callbacks. The summary appears even when has_diagnostic is not set, only in
// the muted colour.
void draw_mod_feature_diagnostics(const RecompLauncherCModProvider* p, const LauncherTheme* th,
                                  const RecompLauncherCModFeature* f) {
    if (f->diagnostic[0]) {
        ImGui::Spacing();
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(v4(f->has_diagnostic ? th->warn : th->text_muted), "%s", f->diagnostic);
        ImGui::PopTextWrapPos();
    }
    if (!p->diagnostic_count || !p->diagnostic_get) return;
    const int n = p->diagnostic_count(p->user_data, f->package_id, f->id);
    if (n <= 0) return;
    ImGui::Spacing();
    ImGui::TextColored(v4(th->accent), "%s", T("Validation"));
    ImGui::Separator();
    for (int i = 0; i < n; ++i) {
        RecompLauncherCModDiagnostic d;
        std::memset(&d, 0, sizeof d);
        if (!p->diagnostic_get(p->user_data, f->package_id, f->id, i, &d)) continue;
        ImGui::PushID(i);
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(v4(d.severity == 2 ? th->warn : th->text_muted), "%s", d.message);
        ImGui::PopTextWrapPos();
        if (d.resource[0]) ImGui::TextColored(v4(th->text_muted), T("Resource: %s"), d.resource);
        // The middle %s is the separator, used only when a package is named: "pack / feat" with
        // one, "feat" without. A translation needs all three specifiers.
        if (d.other_feature[0])
            ImGui::TextColored(v4(th->text_muted), T("Also involved: %s%s%s"), d.other_package,
                               d.other_package[0] ? " / " : "", d.other_feature);
        ImGui::PopID();
    }
}

// Entry point for drawing the page; does nothing without a model or a provider.
void draw_mods(LauncherModel* m, const LauncherTheme* th) {
    if (!m || !m->mod_provider) return;
    const RecompLauncherCModProvider* p = m->mod_provider;
    if (has_features(p)) {
        if (ImGui::RadioButton(T("Features"), !m->mod_view_packages)) m->mod_view_packages = 0;
        ImGui::SameLine();
        if (ImGui::RadioButton(T("Installed packages"), m->mod_view_packages)) m->mod_view_packages = 1;
        ImGui::Spacing();
    } else {
        // Forces the packages view, so a choice left from a provider with features cannot lead
        // into draw_features_mode, which needs those callbacks.
        m->mod_view_packages = 1;
    }
    if (m->mod_view_packages) draw_packages_mode(m, th);
    else draw_features_mode(m, th);
}

// Drops unsaved text, the remove confirmation and the wait for an install pick. With
// s_install_pending cleared, install_button ignores a pick that arrives later, and with no owner
// the next text field loads its value afresh.
void mods_page_reset(void) {
    s_edit[0] = '\0';
    s_owner = 0;
    s_remove_open = false;
    s_install_pending = false;
}
