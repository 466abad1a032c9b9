// Drawing helpers the launcher's pages and panels share, and the built-in file picker.
#pragma once

#include <imgui.h>

#include <cstddef>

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
void settings_pad_label(int code, char* out, size_t size);
void draw_source_selectables(LauncherModel* m, int player);

enum BuiltinPickerKind { kPickRom = 0, kPickBios = 1, kPickToolchainZip = 2, kPickDiscSlot = 3 };
void request_file_picker(LauncherModel* m, int kind, const char* title, const char* const* patterns, int count,
                         const char* filter_label, bool in_wizard);
void draw_builtin_rom_picker_contents(LauncherModel* m, const LauncherTheme* th, bool inside_popup);
void draw_standalone_picker(LauncherModel* m, const LauncherTheme* th);
bool launcher_game_fill_h(void);
bool launcher_save_fill_h(void);
void widgets_reset(void);
