// The built-in file browser: the only file picker on this platform. A folder field with Up and
// Home, a filtered and sorted listing read again every frame, a file field and the apply button;
// opened by request_file_picker, drawn inline in the setup wizard or as its own dialog.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/launcher_imgui/launcher_widgets.h"

namespace fs = std::filesystem;

namespace {

// Text is looked up by its English wording. Some results are used as printf formats, so a
// translation has to keep the same % conversions in the same order.
const char* T(const char* s) { return launcher_i18n_text(s); }

// One value holds what the browser remembers between frames, so assigning a fresh RomPicker is a
// full reset. Folder, file and error are fixed char arrays; ImGui edits the first two in place.
struct RomPicker {
    bool picker_open = false, picker_inline = false, picker_focus_file = false;
    int picker_kind = kPickRom;
    int target = -1;  // the memory-card slot of a card pick
    char picker_title[96] = "Select game file";
    char picker_dir[1024] = "";
    char picker_file[1024] = "";
    char picker_error[256] = "";
    std::vector<std::string> picker_patterns;
    std::string picker_filter_label;
};
RomPicker g_rom_picker;
// Sits outside RomPicker so that it survives the reset in request_file_picker. -1 means no slot is
// waiting, and apply puts it back to -1 once a disc pick has used it.
int g_disc_slot_target = -1;
char g_pick_buf[512];

// What a mod-package or folder pick chose, for the page that asked (taken once).
int g_result_kind = -1;
// Has meaning while g_result_kind is not -1; the two are set and cleared together.
std::string g_result_path;

// Changes ASCII letters and leaves other bytes alone, so multi-byte UTF-8 names stay intact, but
// accented capitals are not folded.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The error_code overload reports failure as false instead of throwing, which matters because
// these checks run on half-typed paths. Symbolic links are followed.
bool is_regular(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}
bool is_folder(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

// Compares the file name, not the folder part, without regard to ASCII case. Just a leading star
// is understood: "*.bin" becomes the tail ".bin", so "/games/GAME.BIN" matches, while a star
// further along is compared as a plain character. An empty list accepts everything.
bool matches(const std::vector<std::string>& patterns, const std::string& path) {
    if (patterns.empty()) return true;
    const std::string name = lower(fs::path(path).filename().string());
    for (const std::string& raw : patterns) {
        const std::string p = lower(raw);
        // Handled before the tail test, since "*.*" would otherwise demand a name that literally
        // ends in ".*".
        if (p.empty() || p == "*" || p == "*.*") return true;
        if (p[0] == '*') {
            const std::string tail = p.substr(1);
            // The size test has to come first: with a name shorter than the tail the unsigned
            // subtraction would wrap and compare would throw.
            if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        } else if (p == name) {
            return true;
        }
    }
    return false;
}

void set_error(const char* text) { std::snprintf(g_rom_picker.picker_error, sizeof g_rom_picker.picker_error, "%s", text); }

// The file field and the error belong to the folder being left, so both are blanked along with the
// move.
void set_dir(const std::string& dir) {
    std::snprintf(g_rom_picker.picker_dir, sizeof g_rom_picker.picker_dir, "%s", dir.c_str());
    g_rom_picker.picker_file[0] = '\0';
    g_rom_picker.picker_error[0] = '\0';
}

bool is_save_kind(int kind) { return kind == kPickNewCard; }
bool is_folder_kind(int kind) { return kind == kPickFolder; }

// Returns the English text untranslated; the caller passes it through T. Game files and disc slots
// share the default wording.
const char* refusal(int kind) {
    switch (kind) {
        case kPickBios: return "Select an existing BIOS image (.bin / .rom).";
        case kPickToolchainZip: return "Select an existing toolchain .zip archive.";
        case kPickCardFile: return "Select an existing memory card (.mcd / .mcr / .mc).";
        case kPickNewCard: return "Name a new memory card (.mcd / .mcr / .mc) in an existing folder; it must not exist yet.";
        case kPickModPackage: return "Select an existing mod package.";
        case kPickFolder: return "Select an existing folder.";
        case kPickShader: return "Select an existing GLSL shader (.glsl / .glslp).";
        default: return "Select an existing file matching this game's file types.";
    }
}

// False when the model could not take the choice (a new card that cannot be written).
bool apply(LauncherModel* m, int kind, const std::string& path) {
    switch (kind) {
        case kPickDiscSlot:
            // A disc pick with no waiting slot is dropped, and the slot is used once so that a
            // later pick cannot land in it by accident.
            if (g_disc_slot_target >= 0) launcher_model_set_disc_path(m, g_disc_slot_target, path.c_str());
            g_disc_slot_target = -1;
            break;
        case kPickToolchainZip:
            lm_copy(m->toolchain_zip_path, sizeof m->toolchain_zip_path, path.c_str());
            m->job_error[0] = '\0';
            break;
        case kPickBios: launcher_model_request_bios_path(m, path.c_str()); break;
        case kPickCardFile:
            if (g_rom_picker.target >= 0) launcher_model_set_memcard_path(m, g_rom_picker.target, path.c_str());
            break;
        case kPickNewCard:
            // A nonzero result from the model is the one way apply fails;
            // builtin_picker_use_selected then keeps the browser open and shows an error.
            if (g_rom_picker.target >= 0 && launcher_model_new_memcard(m, g_rom_picker.target, path.c_str()) != 0)
                return false;
            break;
        case kPickShader: launcher_model_set_shader_path(m, path.c_str()); break;
        case kPickModPackage:
        case kPickFolder:
            // These two kinds leave the model untouched. The path is parked here until a page asks
            // builtin_picker_take_result for the same kind; a second pick before that replaces the
            // first.
            g_result_kind = kind;
            g_result_path = path;
            break;
        default: launcher_model_set_rom(m, path.c_str()); break;
    }
    return true;
}

}  // namespace

bool builtin_picker_matches(const char* path) { return matches(g_rom_picker.picker_patterns, path ? path : ""); }

// A null array or null entries count as no pattern, so a list made up of nulls accepts every path.
// A null path is treated as empty.
bool builtin_picker_matches_patterns(const char* const* patterns, int count, const char* path) {
    std::vector<std::string> p;
    for (int i = 0; patterns && i < count; ++i)
        if (patterns[i]) p.emplace_back(patterns[i]);
    return matches(p, path ? path : "");
}

// Returns folders plus the files that match, and reports through opened whether the folder could
// be read, so that a caller can tell an empty folder from a failed one. The opened pointer may be
// null.
std::vector<PickerEntry> builtin_picker_list(const char* dir, const char* const* patterns, int count,
                                             bool folders_only, bool* opened) {
    std::vector<std::string> pats;
    for (int i = 0; patterns && i < count; ++i)
        if (patterns[i]) pats.emplace_back(patterns[i]);
    std::vector<PickerEntry> out;
    std::error_code ec;
    fs::directory_iterator it(dir ? dir : "", fs::directory_options::skip_permission_denied, ec);
    if (opened) *opened = !ec;
    if (ec) return out;
    // Stepping with an error_code avoids an exception if the folder changes or fails midway; the
    // entries gathered so far are still sorted and returned.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // status follows symbolic links, so a link to a folder is listed as a folder. Dangling
        // links and entries that cannot be examined are skipped instead of ending the listing.
        const fs::file_status s = fs::status(it->path(), sec);
        if (sec || s.type() == fs::file_type::none || s.type() == fs::file_type::not_found) continue;
        const bool folder = s.type() == fs::file_type::directory;
        // Folders bypass the patterns, otherwise a "*.bin" filter would hide the way down to the
        // files.
        if (!folder && (folders_only || !matches(pats, it->path().string()))) continue;
        out.push_back({it->path().string(), folder});
    }
    // Folders first, then names without regard to ASCII case: a folder "z" with files "b.bin" and
    // "A.bin" gives z, A.bin, b.bin. Names that differ in case alone compare equal, so their order
    // is not fixed.
    std::sort(out.begin(), out.end(), [](const PickerEntry& a, const PickerEntry& b) {
        if (a.folder != b.folder) return a.folder;
        return lower(fs::path(a.path).filename().string()) < lower(fs::path(b.path).filename().string());
    });
    return out;
}

// Tries the desktop dialog first and finishes inside this call if that works. Otherwise it sets up
// g_rom_picker and returns; the choice then arrives in later frames through
// builtin_picker_use_selected.
void request_file_picker(LauncherModel* m, int kind, const char* title, const char* const* patterns, int count,
                         const char* filter_label, bool in_wizard) {
    if (launcher_native_file_picker_available()) {
        // 0 ends the request with nothing changed, 1 means g_pick_buf holds a path to apply at
        // once, and another value falls through to the built-in browser.
        const int r = launcher_try_pick_file(title, patterns, count, filter_label, g_pick_buf, sizeof g_pick_buf);
        if (r == 0) return;
        if (r == 1) {
            if (m) apply(m, kind, g_pick_buf);
            return;
        }
    }
    // Clears leftovers of an earlier pick, among them patterns, error text and the card slot,
    // before the new request is filled in.
    g_rom_picker = RomPicker{};
    RomPicker& r = g_rom_picker;
    r.picker_open = true;
    r.picker_inline = in_wizard;
    r.picker_kind = kind;
    const char* t = title && *title ? title
                    : kind == kPickBios ? "Select BIOS file"
                    : kind == kPickToolchainZip ? "Select toolchain zip"
                                                : "Select game file";
    std::snprintf(r.picker_title, sizeof r.picker_title, "%s", t);
    for (int i = 0; patterns && i < count; ++i)
        if (patterns[i]) r.picker_patterns.emplace_back(patterns[i]);
    if (filter_label) r.picker_filter_label = filter_label;
    // Start beside the current choice, else in the home folder, else the working folder.
    std::string start;
    if (m && kind == kPickBios) start = m->settings.bios_path;
    if (m && kind == kPickToolchainZip) start = m->toolchain_zip_path;
    if (m && kind == kPickRom) start = m->rom_path;
    // A remembered file that is gone is no use as a starting point, so the search moves on to the
    // home folder.
    if (!is_regular(start)) start.clear();
    std::error_code ec;
    if (!start.empty()) {
        // The file field gets the absolute path, so the current choice can be confirmed without
        // browsing and its row shows as selected when the listing spells the path the same way.
        std::snprintf(r.picker_file, sizeof r.picker_file, "%s", fs::absolute(start, ec).c_str());
        start = fs::absolute(start, ec).parent_path().string();
    } else if (const char* home = std::getenv("HOME")) {
        start = home;
    }
    // Also catches an unset HOME, where start is still empty, and a HOME that is not a folder.
    if (!is_folder(start)) start = fs::current_path(ec).string();
    // Written directly because set_dir would blank the file field that was just filled.
    std::snprintf(r.picker_dir, sizeof r.picker_dir, "%s", start.c_str());
    r.picker_focus_file = true;
}

// Opening the built-in browser puts the slot back to -1, so for that browser it has to be set
// after request_file_picker. While it is -1, apply leaves the card slots alone.
void builtin_picker_set_target(int slot) { g_rom_picker.target = slot; }
void builtin_picker_set_disc_slot(int slot) { g_disc_slot_target = slot; }
bool builtin_picker_open(void) { return g_rom_picker.picker_open; }
bool builtin_picker_inline(void) { return g_rom_picker.picker_open && g_rom_picker.picker_inline; }
const char* builtin_picker_error(void) { return g_rom_picker.picker_error; }
void builtin_picker_set_dir(const char* dir) { set_dir(dir ? dir : ""); }
void builtin_picker_set_file(const char* file) {
    std::snprintf(g_rom_picker.picker_file, sizeof g_rom_picker.picker_file, "%s", file ? file : "");
}

// Hands a parked result out once. A request for a different kind returns false and leaves the
// result waiting; a null path still consumes it.
bool builtin_picker_take_result(int kind, std::string* path) {
    if (g_result_kind != kind) return false;
    if (path) *path = g_result_path;
    g_result_kind = -1;
    g_result_path.clear();
    return true;
}

// Checks the file field by kind, hands the path to apply, and closes the browser if both succeed.
// On failure the browser stays open with an error and the typed text is kept for correction.
bool builtin_picker_use_selected(LauncherModel* m) {
    RomPicker& r = g_rom_picker;
    const int kind = r.picker_kind;
    std::string path = r.picker_file;
    // A bare name is taken from the folder shown.
    if (!path.empty() && !fs::path(path).is_absolute()) path = (fs::path(r.picker_dir) / path).string();
    bool ok;
    if (is_folder_kind(kind)) {
        // An empty field in folder mode means the folder being shown.
        if (path.empty()) path = r.picker_dir;
        ok = is_folder(path);
    } else if (is_save_kind(kind)) {
        // Save mode: an existing file is never replaced.
        std::error_code ec;
        // A new card needs a name that fits the patterns, no existing entry of that name, and a
        // parent folder that is already there, since no folder is created here.
        ok = !path.empty() && matches(r.picker_patterns, path) && !fs::exists(path, ec) &&
             is_folder(fs::path(path).parent_path().string());
    } else {
        ok = is_regular(path) && matches(r.picker_patterns, path);
    }
    if (!ok) {
        set_error(T(refusal(kind)));
        return false;
    }
    if (!apply(m, kind, path)) {
        set_error(T("That memory card could not be written."));
        return false;
    }
    r.picker_open = false;
    return true;
}

// Lowering the flag is enough: the next request resets the remaining fields before it opens.
void builtin_picker_cancel(void) { g_rom_picker.picker_open = false; }

// Draws into whatever window is current. own_dialog has to be true just when that window is a
// popup, because it decides whether finishing closes the current popup.
void draw_builtin_rom_picker_contents(LauncherModel* m, const LauncherTheme* th, bool own_dialog) {
    RomPicker& r = g_rom_picker;
    ImGui::TextColored(v4(th->accent), "%s", r.picker_title);
    ImGui::TextColored(v4(th->text_muted), "%s", T("Built-in browser (no desktop file-picker service required)"));
    if (!r.picker_filter_label.empty())
        ImGui::TextColored(v4(th->text_muted), T("Showing: %s"), r.picker_filter_label.c_str());
    ImGui::Dummy(ImVec2(0, 6));

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(T("Folder"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(500);
    // Typing changes picker_dir itself, so the listing below follows the text as it is typed.
    // Enter merely checks the folder and sets or clears the error.
    if (ImGui::InputText("##builtin_picker_directory", r.picker_dir, sizeof r.picker_dir,
                         ImGuiInputTextFlags_EnterReturnsTrue)) {
        if (is_folder(r.picker_dir)) r.picker_error[0] = '\0';
        else set_error(T("That folder does not exist or cannot be opened."));
    }
    if (ImGui::Button(T("Up"), ImVec2(82, 30))) {
        const std::string up = fs::path(r.picker_dir).parent_path().string();
        // A relative folder with a single part, such as "games", has an empty parent; the test
        // keeps the browser where it is.
        if (!up.empty()) set_dir(up);
    }
    ImGui::SameLine();
    if (ImGui::Button(T("Home"), ImVec2(82, 30)))
        if (const char* home = std::getenv("HOME")) set_dir(home);

    // Read again every frame: nothing is cached between frames.
    std::vector<const char*> pats;
    // Holds pointers into picker_patterns, so that vector must not change before the listing call
    // returns.
    for (const std::string& s : r.picker_patterns) pats.push_back(s.c_str());
    bool opened = false;
    const std::vector<PickerEntry> entries =
        builtin_picker_list(r.picker_dir, pats.data(), int(pats.size()), is_folder_kind(r.picker_kind), &opened);
    // An error already showing is more specific and is not overwritten.
    if (!opened && !r.picker_error[0]) set_error(T("Unable to open this folder."));

    ImGui::BeginChild("##builtin_picker_entries", ImVec2(0, 300), true);
    for (const PickerEntry& e : entries) {
        const std::string name = fs::path(e.path).filename().string();
        // ImGui does not display what follows "##" but uses it in the widget's ID, so the full
        // path tells rows apart without being shown.
        const std::string label = (e.folder ? std::string(T("[Folder] ")) + name : name) + "##" + e.path;
        const bool selected = !e.folder && e.path == r.picker_file;
        if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick)) {
            if (e.folder) {
                // entries is a separate list, so moving to another folder inside the loop is
                // harmless; the new listing appears in the next frame.
                set_dir(e.path);
            } else {
                std::snprintf(r.picker_file, sizeof r.picker_file, "%s", e.path.c_str());
                r.picker_error[0] = '\0';
            }
        }
    }
    ImGui::EndChild();

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(T(is_folder_kind(r.picker_kind) ? "Folder" : is_save_kind(r.picker_kind) ? "New file" : "File"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1);
    // The focus request applies to the next widget, so it has to come right before the file field.
    // Dropping the flag makes it happen once; otherwise the field would take the keyboard back in
    // every frame.
    if (r.picker_focus_file) {
        ImGui::SetKeyboardFocusHere();
        r.picker_focus_file = false;
    }
    ImGui::InputText("##builtin_picker_selected", r.picker_file, sizeof r.picker_file);
    if (r.picker_error[0]) ImGui::TextColored(v4(th->warn), "%s", r.picker_error);
    ImGui::Dummy(ImVec2(0, 6));

    bool done = false;
    const char* use = is_folder_kind(r.picker_kind) ? "Use this folder"
                      : is_save_kind(r.picker_kind) ? "Create card"
                                                    : "Use selected file";
    if (ImGui::Button(T(use), ImVec2(180, 34))) done = builtin_picker_use_selected(m);
    ImGui::SameLine();
    if (ImGui::Button(T("Cancel"), ImVec2(110, 34))) {
        builtin_picker_cancel();
        done = true;
    }
    if (done && own_dialog) ImGui::CloseCurrentPopup();
}

// Keeps the ImGui popup in step with picker_open: it opens the popup when a request is pending and
// closes it when the flag has dropped. Inline requests are left to the wizard.
void draw_standalone_picker(LauncherModel* m, const LauncherTheme* th) {
    RomPicker& r = g_rom_picker;
    static const char* const kNames[] = {"Select game file##builtin",     "Select BIOS file##builtin",
                                         "Select toolchain zip##builtin", "Select game file##builtin",
                                         "Select memory card##builtin",   "New memory card##builtin",
                                         "Select shader##builtin",        "Select mod package##builtin",
                                         "Select folder##builtin"};
    // The kind's number indexes kNames, so the table has to keep the order of the kinds. A number
    // outside it is clamped to the first or last name.
    const char* name = kNames[std::clamp(r.picker_kind, 0, int(sizeof kNames / sizeof kNames[0]) - 1)];
    if (r.picker_open && !r.picker_inline && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(720, 0));
    if (ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize)) {
        // builtin_picker_cancel may have been called from elsewhere while the popup was up, and a
        // popup has to be closed from inside its own Begin/End pair.
        if (!r.picker_open) ImGui::CloseCurrentPopup();
        else draw_builtin_rom_picker_contents(m, th, true);
        ImGui::EndPopup();
    }
}

// Besides the browser itself this drops a waiting disc slot and a result that no page has taken
// yet.
void builtin_picker_reset(void) {
    g_rom_picker = RomPicker{};
    g_disc_slot_target = -1;
    g_result_kind = -1;
    g_result_path.clear();
}
