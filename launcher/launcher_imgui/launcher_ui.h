// The launcher window's view: the theme, the panel registry, the entry point and the frame
// loop, and the drawing routines the pages share. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/launcher_imgui/launcher_platform.h"
#include "launcher/launcher_model.h"
#include "launcher/recomp_launcher_c.h"

struct LauncherColor {
    float r, g, b, a;
};

struct LauncherTheme {
    LauncherColor bg, bg_mid, panel, panel_raised, control, control_hover, border, accent, accent_deep, on_accent,
        eyebrow, text, text_muted, ok, warn, focus, scanline;
    float gap_xs, gap_sm, gap_md, gap_lg, radius_sm, radius_lg, row_height, font_size, size_spare_a, size_spare_b,
        focus_thickness;
    int32_t scanlines;
};

extern const LauncherTheme* g_th;

// The theme a descriptor's system id selects ("ps..." the PlayStation one, else the fallback).
LauncherTheme launcher_theme_for(const char* system_id);

struct LauncherPanel {
    const char* name;
    int32_t view;
    int32_t zone;
    bool (*available)(const LauncherModel*);
    void (*draw)(LauncherModel*, const LauncherTheme*);
};

const LauncherPanel* launcher_panels_all(void);
const LauncherPanel* launcher_panel_find(const char* name);
bool launcher_panel_available(const LauncherPanel* panel, const LauncherModel* m);

extern "C" {
int recomp_launcher_run_window(const char* title, RecompLauncherCSettings* settings,
                               const RecompLauncherCDescriptor* desc, const char* reserved, const char* disc_path,
                               char* out_path, size_t out_size);
void recomp_launcher_set_preserve_sdl(int preserve);
// Starts the window's slow preparation (its font atlas) in the background; the next
// recomp_launcher_run_window takes it over.
void recomp_launcher_prepare(const char* system_id);
int recomp_launcher_relaunch_exe(char* buf, size_t size);
}
const char* launcher_backend_name(void);
int launcher_backend_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* th);

// Full path of a launcher asset: absolute paths unchanged, others next to the executable.
std::string asset(const char* relative);
const char* launcher_i18n_language(void);
const char* launcher_i18n_text(const char* text);

// ---- the view (launcher_views.cpp, launcher_panels.cpp) ------------------------------------
void draw_ui(LauncherModel* m, const LauncherTheme* th, int window_w, int unused);
// The capture router: one SDL event while a capture runs, and the per-frame pad checks.
union SDL_Event;
void launcher_capture_route_event(LauncherModel* m, const SDL_Event* e, const LauncherPad* pads, int pad_count);
void launcher_capture_frame_checks(LauncherModel* m, const LauncherPad* pads, int pad_count);
bool launcher_capture_in_progress(const LauncherModel* m);
const char* settings_pad_button_label(int button);

// Textures the frame loop loads and the views draw (zero id: the picture did not load).
extern LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark, g_cart[5], g_verdict_ok,
    g_verdict_warn, g_verdict_bad, g_verdict_none, g_memcard;
extern LauncherPad g_pads[8];
extern int g_pad_count;

// A line the footer shows in the warning colour for the whole run (null or empty: none); the
// host tells the player what it already knows will fail, such as a settings file it cannot write.
void launcher_set_host_notice(const char* text);

// Per-run resets of the view's file-level state (the mods error text and the picker).
void launcher_views_reset(void);
