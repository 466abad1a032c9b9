// Drawing helpers the launcher's pages and panels share, and the built-in file picker.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher_imgui/launcher_ui.h"

inline ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
inline ImU32 col(const LauncherColor& c) { return ImGui::ColorConvertFloat4ToU32(v4(c)); }
inline ImU32 col(const LauncherColor& c, float alpha) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, alpha));
}
inline ImTextureID tex_id(const LauncherTexture& t) { return (ImTextureID)(intptr_t)t.id; }

// A child that grows with its content (this ImGui has no auto-resizing children: the height
// measured in the last frame is used). fill: take the remaining height instead.
void begin_auto_child(const char* id, float width, bool fill, bool border = true);
void end_auto_child();

void eyebrow(const LauncherTheme* th, const char* text);
void state_mark(bool ok, const LauncherTheme* th);
void kv_row(const char* key, const char* value, const LauncherTheme* th, bool with_mark, bool ok);
void row_label(const char* text, const LauncherTheme* th, float column_offset);
void image_fit_centered(const LauncherTexture& t, float box_w, float box_h, float avail_w);
const char* elide_left(const char* text, float width, char* out, size_t size);
bool neon_cta(const char* id, const char* label, ImVec2 size, bool enabled);
int settings_pad_label(int code, char* out, size_t size);
// "-" value "+" with a slot for the value; *delta becomes -5 or +5 on a press, else stays.
void stepper(const char* id, int value, const char* suffix, int* delta);
void draw_audio_controls(LauncherModel* m, const LauncherTheme* th);
void draw_controller_config_view(LauncherModel* m, const LauncherTheme* th);
void controller_page_reset(void);
void draw_source_selectables(LauncherModel* m, int player);

// The built-in file browser (launcher_browser.cpp). Kinds past the disc slot: a memory card to
// open, a new card to create (save mode), a shader, a mod package and a folder; the last two
// are handed to the page that asked through builtin_picker_take_result.
enum BuiltinPickerKind {
    kPickRom = 0,
    kPickBios = 1,
    kPickToolchainZip = 2,
    kPickDiscSlot = 3,
    kPickCardFile = 4,
    kPickNewCard = 5,
    kPickShader = 6,
    kPickModPackage = 7,
    kPickFolder = 8,
};
struct PickerEntry {
    std::string path;
    bool folder;
};
void request_file_picker(LauncherModel* m, int kind, const char* title, const char* const* patterns, int count,
                         const char* filter_label, bool in_wizard);
void builtin_picker_set_target(int slot);
void builtin_picker_set_disc_slot(int slot);
bool builtin_picker_open(void);
bool builtin_picker_inline(void);
const char* builtin_picker_error(void);
void builtin_picker_set_dir(const char* dir);
void builtin_picker_set_file(const char* file);
bool builtin_picker_matches(const char* path);
bool builtin_picker_matches_patterns(const char* const* patterns, int count, const char* path);
// The listing of a folder: folders first, then files passing the patterns, each by lower-cased
// name; `opened` tells whether the folder could be read at all.
std::vector<PickerEntry> builtin_picker_list(const char* dir, const char* const* patterns, int count,
                                             bool folders_only, bool* opened);
// "Use selected file": applies and closes when the choice is valid, else sets the kind's error.
bool builtin_picker_use_selected(LauncherModel* m);
void builtin_picker_cancel(void);
bool builtin_picker_take_result(int kind, std::string* path);
void builtin_picker_reset(void);
void draw_builtin_rom_picker_contents(LauncherModel* m, const LauncherTheme* th, bool own_dialog);
void draw_standalone_picker(LauncherModel* m, const LauncherTheme* th);
void setup_url_link(const LauncherTheme* th, const char* label, const char* url);
void draw_setup_progress_modal(LauncherModel* m, const LauncherTheme* th);
void draw_setup_disc_frame(LauncherModel* m, const LauncherTheme* th);
void draw_setup_wizard(LauncherModel* m, const LauncherTheme* th);
void draw_verdict_block(LauncherModel* m, const LauncherTheme* th, float width);
bool launcher_game_fill_h(void);
bool launcher_save_fill_h(void);
void widgets_reset(void);

// ---- the Mods page (launcher_mods_page.cpp) --------------------------------------------------
struct ModFeatureListItem {
    int index;  // the provider's index
    RecompLauncherCModFeature feature;
};
struct AuthorPiece {
    std::string text;
    int link;  // index into the links, -1 for plain text
};
void draw_mods(LauncherModel* m, const LauncherTheme* th);
void mod_note_error(LauncherModel* m);
bool mod_text_matches(const char* query, const RecompLauncherCModPackage* pkg);
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b);
// The Features list of this frame: kept features (hidden ones only when enabled; the search
// applied), stably sorted by group, name, package id and feature id. Clamps the selection.
std::vector<ModFeatureListItem> mod_feature_list(LauncherModel* m);
// Switches every feature on or off; on a failure every change made is undone.
void set_all_mod_features(LauncherModel* m, bool on);
int64_t mod_integer_parse(const char* value, int64_t min);
// Clamped to min..max (min wins) and put on the step grid that starts at min.
int64_t mod_integer_commit(int64_t v, int64_t min, int64_t max, int64_t step);
std::vector<AuthorPiece> mod_author_pieces(const char* author, const RecompLauncherCModAuthorLink* links, int count);
bool draw_mod_integer_option(const RecompLauncherCModOption* o, char* out);
bool draw_mod_text_option(const RecompLauncherCModOption* o, char* out);
void draw_mod_feature_option(LauncherModel* m, const RecompLauncherCModFeature* f, const RecompLauncherCModOption* o);
void draw_linkified_mod_author(const char* author, const RecompLauncherCModAuthorLink* links, int count,
                               const LauncherTheme* th);
void draw_mod_feature_diagnostics(const RecompLauncherCModProvider* p, const LauncherTheme* th,
                                  const RecompLauncherCModFeature* f);
void mods_page_reset(void);
