// Settings page actions: cycles through fixed lists, toggles, clamped deltas and the labels the
// pages show. Labels that format a number share one static buffer per function.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "launcher/launcher_model.h"

namespace {

// The lower bound is tested first, so an empty range would give lo for a small v and hi otherwise.
// Callers that clamp to count - 1 therefore check that count is above zero beforehand.
int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The value after `v` in `list` (wrapping); `other` when v is not in it.
int next_in(int v, std::initializer_list<int> list, int other) {
    // The first match decides the successor, so the values in a list must be distinct: with {1, 2,
    // 1, 3} the search would stop at the first 1 each time and 3 would never be reached.
    const int* b = list.begin();
    const size_t n = list.size();
    for (size_t i = 0; i < n; ++i)
        if (b[i] == v) return b[(i + 1) % n];
    return other;
}

bool in_list(int v, std::initializer_list<int> list) {
    for (int x : list)
        if (x == v) return true;
    return false;
}

const char* fmt_int(char* buf, size_t size, const char* format, int v) {
    std::snprintf(buf, size, format, v);
    return buf;
}

// Either source is enough: a list of label texts supplied to the model, or a non-zero mask of
// built-in shapes. Where both exist, the functions below let the labels win.
bool has_aspect_choice(const LauncherModel* m) { return m->aspect_label_count > 0 || m->aspect_modes != 0; }

}  // namespace

void launcher_model_cycle_scale(LauncherModel* m) {
    if (m) m->settings.scale = next_in(m->settings.scale, {1, 2, 3, 4, 5, 6}, 1);
}
const char* launcher_model_scale_label(const LauncherModel* m) {
    static char buf[16];
    return fmt_int(buf, sizeof buf, "%dx", m && m->settings.scale >= 2 ? m->settings.scale : 1);
}

void launcher_model_cycle_window_size(LauncherModel* m) {
    // A width outside the list, such as 1000, goes to 1280, while 1920 wraps to 960. For a width
    // of zero or less the label shows 960, so 1280 is also the step the user expects next.
    if (m) m->settings.window_width = next_in(m->settings.window_width, {960, 1280, 1600, 1920}, 1280);
}
const char* launcher_model_window_size_label(const LauncherModel* m) {
    static char buf[48];
    const int w = m && m->settings.window_width > 0 ? m->settings.window_width : 960;
    const int aspect = m ? m->settings.aspect : 0;
    // The height is derived, not stored, and integer division drops the fraction. A width of 1280
    // gives 960 at 4:3, 720 at 16:9 and 548 at 21:9. An aspect index other than 1 or 2 is treated
    // as 4:3.
    const int h = aspect == 2 ? w * 9 / 21 : aspect == 1 ? w * 9 / 16 : w * 3 / 4;
    // The two escaped bytes are the UTF-8 multiplication sign. The space after them also ends the
    // hexadecimal escape, which would otherwise swallow a following hex digit.
    std::snprintf(buf, sizeof buf, "%d \xC3\x97 %d", w, h);
    return buf;
}

void launcher_model_cycle_freq(LauncherModel* m) {
    // The list is not in ascending order: 32040 is followed by 32000, then 44100 and 48000, and
    // then wraps. A rate that is not listed goes to 32000.
    if (m) m->settings.audio_rate = next_in(m->settings.audio_rate, {32040, 32000, 44100, 48000}, 32000);
}
const char* launcher_model_freq_label(const LauncherModel* m) {
    static char buf[24];
    return fmt_int(buf, sizeof buf, "%d Hz", m ? m->settings.audio_rate : 0);
}

void launcher_model_cycle_fullscreen(LauncherModel* m) {
    // The steps are 0, 1, 2 and back to 0, and a stored value outside that range also returns to
    // 0. The label clamps instead, so a stored 5 reads "Exclusive" until the next step.
    if (m) m->settings.fullscreen = m->settings.fullscreen >= 2 || m->settings.fullscreen < 0 ? 0 : m->settings.fullscreen + 1;
}
const char* launcher_model_fullscreen_label(const LauncherModel* m) {
    static const char* const kNames[3] = {"Off", "Borderless", "Exclusive"};
    return kNames[clampi(m ? m->settings.fullscreen : 0, 0, 2)];
}

void launcher_model_cycle_supersampling(LauncherModel* m) {
    if (!m) return;
    // Zero and negative values count as 1, matching the "1x" label, so the first step from 0 gives
    // 2 and not 1. Values above 4 read "4x" and wrap to 1 as 4 does.
    const int v = m->settings.supersampling <= 1 ? 1 : m->settings.supersampling;
    m->settings.supersampling = v >= 4 ? 1 : v + 1;
}
const char* launcher_model_supersampling_label(const LauncherModel* m) {
    static char buf[16];
    const int v = m ? m->settings.supersampling : 1;
    if (v <= 1) return "1x";
    return fmt_int(buf, sizeof buf, "%dx", v > 4 ? 4 : v);
}

void launcher_model_cycle_aa(LauncherModel* m) {
    if (!m) return;
    const int v = m->settings.antialiasing;
    // The sample count doubles from 2 to 8 and then returns to 0. An unlisted value such as 3 is
    // labelled "On" and goes to 0 on the next step.
    m->settings.antialiasing = v == 0 ? 2 : v == 2 ? 4 : v == 4 ? 8 : 0;
}
const char* launcher_model_aa_label(const LauncherModel* m) {
    switch (m ? m->settings.antialiasing : 0) {
        case 0: return "Off";
        case 2: return "2x";
        case 4: return "4x";
        case 8: return "8x";
        default: return "On";
    }
}

void launcher_model_cycle_fmv_filter(LauncherModel* m) {
    if (m && m->offers_fmv_filter) m->settings.fmv_filter = next_in(m->settings.fmv_filter, {1, 2, 3, 4}, 1);
}
const char* launcher_model_fmv_filter_label(const LauncherModel* m) {
    switch (m ? m->settings.fmv_filter : 0) {
        case 1: return "Nearest";
        case 2: return "Bilinear";
        case 3: return "Sharp";
        default: return "Bicubic";
    }
}

// Returns 1 when the step went back to the first entry, so a caller can tell that a full round is
// over. With three kinds, 0 to 1 and 1 to 2 return 0, and 2 to 0 returns 1. A null model also
// returns 0.
int launcher_model_cycle_screen_kind(LauncherModel* m) {
    if (!m) return 0;
    const int count = m->profile && m->profile->screen_kind_count > 0 ? m->profile->screen_kind_count : 4;
    const int next = m->settings.screen_model + 1;
    const bool wrapped = next >= count || next < 0;
    m->settings.screen_model = wrapped ? 0 : next;
    return wrapped ? 1 : 0;
}
const char* launcher_model_screen_kind_label(const LauncherModel* m) {
    static const char* const kNames[4] = {"Raw", "CRT", "Composite", "Trinitron"};
    // The count test must come before the clamp, because an empty list would make the upper bound
    // -1 and the index invalid. An index past the end shows the last kind.
    if (m && m->profile && m->profile->screen_kind_count > 0)
        return m->profile->screen_kinds[clampi(m->settings.screen_model, 0, m->profile->screen_kind_count - 1)];
    return kNames[clampi(m ? m->settings.screen_model : 0, 0, 3)];
}

int launcher_model_cycle_interp_fps(LauncherModel* m) {
    if (!m) return 0;
    // Zero is a real entry, shown as "Display refresh", and follows 240 in the cycle. An unlisted
    // rate such as 60 goes to 90.
    m->settings.frame_interpolation_fps = next_in(m->settings.frame_interpolation_fps, {0, 90, 120, 144, 165, 240}, 90);
    return m->settings.frame_interpolation_fps;
}
const char* launcher_model_interp_fps_label(const LauncherModel* m) {
    static char buf[16];
    const int v = m ? m->settings.frame_interpolation_fps : 0;
    if (v == 0) return "Display refresh";
    return fmt_int(buf, sizeof buf, "%d fps", v);
}

void launcher_model_cycle_rewind_depth(LauncherModel* m) {
    // The fallback of 100 belongs with the label below: an unlisted depth is displayed as 50, and
    // 100 is the entry after 50. Changing one without the other would make the displayed value
    // jump.
    if (m && m->offers_rewind) m->settings.rewind_depth = next_in(m->settings.rewind_depth, {50, 100, 150, 200}, 100);
}
const char* launcher_model_rewind_depth_label(const LauncherModel* m) {
    static char buf[16];
    const int v = m ? m->settings.rewind_depth : 50;
    return fmt_int(buf, sizeof buf, "%d", in_list(v, {50, 100, 150, 200}) ? v : 50);
}

void launcher_model_cycle_rewind_interval(LauncherModel* m) {
    // This pairs with the label in the same way: an unlisted interval reads as 15, so the step
    // from it goes to 30, the next entry.
    if (m && m->offers_rewind)
        m->settings.rewind_interval = next_in(m->settings.rewind_interval, {1, 4, 8, 12, 15, 30}, 30);
}
const char* launcher_model_rewind_interval_label(const LauncherModel* m) {
    static char buf[16];
    const int v = m ? m->settings.rewind_interval : 15;
    return fmt_int(buf, sizeof buf, "%d", in_list(v, {1, 4, 8, 12, 15, 30}) ? v : 15);
}

void launcher_model_cycle_vsync(LauncherModel* m) {
    // The stored values are 1 for on, 2 for off and 3 for adaptive. Zero is not in the list; it
    // reads "On" like 1, and so it also moves to 2.
    if (m && m->offers_vsync) m->settings.vsync = next_in(m->settings.vsync, {1, 2, 3}, 2);
}
const char* launcher_model_vsync_label(const LauncherModel* m) {
    const int v = m ? m->settings.vsync : 1;
    return v == 2 ? "Off" : v == 3 ? "Adaptive" : "On";
}

// Two flags encode three states, in the order nearest (both 0), linear (linear_filter set), sharp
// fractional (scaling_filter set) and back. Leaving the sharp state clears both flags; if
// linear_filter were left set from elsewhere, the next label would read "Linear" instead of
// "Nearest".
void launcher_model_cycle_scaling_filter(LauncherModel* m) {
    if (!m || !m->offers_scaling_filter) return;
    RecompLauncherCSettings& s = m->settings;
    if (s.scaling_filter) {
        s.scaling_filter = 0;
        s.linear_filter = 0;
    } else if (s.linear_filter) {
        s.linear_filter = 0;
        s.scaling_filter = 1;
    } else {
        s.linear_filter = 1;
    }
}
const char* launcher_model_scaling_filter_label(const LauncherModel* m) {
    if (m && m->settings.scaling_filter) return "Sharp fractional";
    if (m && m->settings.linear_filter) return "Linear";
    return "Nearest";
}

void launcher_model_cycle_language(LauncherModel* m) {
    // With no languages there is nothing to choose, and this test also keeps the label's clamp
    // from getting an upper bound of -1. An index left over from a longer list goes to 0 here,
    // while the label shows the last entry.
    if (!m || m->language_count <= 0) return;
    const int next = m->settings.language + 1;
    m->settings.language = next >= m->language_count || next < 0 ? 0 : next;
}
const char* launcher_model_language_label(const LauncherModel* m) {
    if (!m || m->language_count <= 0) return "";
    const char* n = m->language_names[clampi(m->settings.language, 0, m->language_count - 1)];
    return n ? n : "";
}

void launcher_model_cycle_display_layout(LauncherModel* m) {
    if (!m || m->display_layout_count <= 0) return;
    const int next = m->settings.display_layout + 1;
    m->settings.display_layout = next >= m->display_layout_count || next < 0 ? 0 : next;
}
const char* launcher_model_display_layout_label(const LauncherModel* m) {
    if (!m || m->display_layout_count <= 0) return "Default";
    const char* n = m->display_layouts[clampi(m->settings.display_layout, 0, m->display_layout_count - 1)];
    return n ? n : "Default";
}

void launcher_model_cycle_deadzone_pct(LauncherModel* m) {
    if (!m) return;
    // Dividing and multiplying by 5 rounds down to a step before 5 is added: 12 becomes 10 and
    // then 15. Out-of-range input is clamped first, so 63 counts as 50 and wraps to 0.
    int v = clampi(m->settings.deadzone_pct[0], 0, 50) / 5 * 5;
    v = v >= 50 ? 0 : v + 5;
    m->settings.deadzone_pct[0] = v;
    // Both entries get the same value because the label reads only the first one; a differing
    // second entry would not be visible.
    m->settings.deadzone_pct[1] = v;
}
const char* launcher_model_deadzone_pct_label(const LauncherModel* m) {
    static char buf[16];
    return fmt_int(buf, sizeof buf, "%d%%", clampi(m ? m->settings.deadzone_pct[0] : 0, 0, 50));
}

// Kind 0 is offered even for a null model or an empty mask. The search in
// launcher_model_cycle_aspect relies on this to find a valid shape. Kinds 1 and 2 test the mask
// values 2 and 4.
bool launcher_model_aspect_offered(const LauncherModel* m, int kind) {
    if (kind == 0) return true;
    if (!m) return false;
    if (kind == 1) return (m->aspect_modes & 2) != 0;
    if (kind == 2) return (m->aspect_modes & 4) != 0;
    return false;
}

void launcher_model_cycle_aspect(LauncherModel* m) {
    if (!m) return;
    // While the adaptive view is on and the window is fullscreen, the aspect is left as it is.
    if (m->settings.adaptive_view && m->settings.fullscreen) return;
    if (m->aspect_label_count > 0) {
        const int next = m->settings.aspect + 1;
        m->settings.aspect = next >= m->aspect_label_count || next < 0 ? 0 : next;
        return;
    }
    if (m->aspect_modes == 0) return;
    int a = m->settings.aspect;
    // Three steps visit each built-in shape once, and kind 0 is accepted at the latest. With a
    // mask of 4, the search from 0 skips 1 and stops at 2, and the next call goes back to 0.
    for (int i = 0; i < 3; ++i) {
        a = a >= 2 || a < 0 ? 0 : a + 1;
        if (launcher_model_aspect_offered(m, a)) break;
    }
    m->settings.aspect = a;
}
const char* launcher_model_aspect_label(const LauncherModel* m) {
    static const char* const kNames[3] = {"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"};
    if (m && m->aspect_label_count > 0) {
        const char* n = m->aspect_labels[clampi(m->settings.aspect, 0, m->aspect_label_count - 1)];
        return n ? n : "";
    }
    return kNames[clampi(m ? m->settings.aspect : 0, 0, 2)];
}

// Combines the fixed shapes and the adaptive view in one cycle. Without an aspect choice, and with
// both views offered, it runs Native, 16:9 fixed, Adaptive and back to Native. With an aspect
// choice it goes through the offered shapes, then Adaptive if offered, then the first shape.
void launcher_model_cycle_view_mode(LauncherModel* m) {
    if (!m) return;
    RecompLauncherCSettings& s = m->settings;
    // Adaptive is the last stop, so leaving it must also reset the fixed shape. The field to reset
    // depends on whether the model uses aspect or the plain widescreen flag.
    if (m->offers_adaptive_view && s.adaptive_view) {
        s.adaptive_view = 0;
        if (has_aspect_choice(m))
            s.aspect = 0;
        else
            s.widescreen = 0;
        return;
    }
    if (!has_aspect_choice(m)) {
        if (!s.widescreen && m->offers_widescreen) {
            s.widescreen = 1;
            return;
        }
        s.widescreen = 0;
        if (m->offers_adaptive_view) s.adaptive_view = 1;
        return;
    }
    if (m->aspect_label_count > 0) {
        if (s.aspect + 1 < m->aspect_label_count) {
            ++s.aspect;
            return;
        }
    } else {
        // The two tests run in order so that a shape that is not offered is skipped: with a mask
        // of 4, aspect 0 fails the first and goes straight to 2.
        if (s.aspect == 0 && launcher_model_aspect_offered(m, 1)) {
            s.aspect = 1;
            return;
        }
        if (s.aspect <= 1 && launcher_model_aspect_offered(m, 2)) {
            s.aspect = 2;
            return;
        }
    }
    // The aspect keeps its last value when the adaptive view is turned on; the next call resets it
    // through the branch at the top.
    if (m->offers_adaptive_view)
        s.adaptive_view = 1;
    else
        s.aspect = 0;
}
const char* launcher_model_view_mode_label(const LauncherModel* m) {
    if (!m) return "Native";
    // The adaptive flag must be tested first, because aspect can still hold the last fixed shape
    // while that view is on.
    if (m->settings.adaptive_view) return "Adaptive";
    if (m->aspect_label_count > 0) return launcher_model_aspect_label(m);
    if (!has_aspect_choice(m)) return m->settings.widescreen ? "16:9 fixed" : "Native";
    return launcher_model_aspect_label(m);
}

// ---- toggles ------------------------------------------------------------------------------

void launcher_model_toggle_filter(LauncherModel* m) {
    if (!m) return;
    m->settings.linear_filter = !m->settings.linear_filter;
    // The scaling filter label tests scaling_filter before linear_filter, so the sharp mode has to
    // go when linear is turned on, or the label would still read "Sharp fractional". Turning
    // linear off leaves scaling_filter alone.
    if (m->settings.linear_filter && m->offers_scaling_filter) m->settings.scaling_filter = 0;
}
void launcher_model_toggle_affine_filter(LauncherModel* m) {
    // The toggles that test an offers flag leave the stored value untouched when the feature is
    // not offered. The negation stores 0 or 1, so any other non-zero value becomes 0.
    if (m && m->offers_affine_filter) m->settings.affine_filter = !m->settings.affine_filter;
}
void launcher_model_toggle_frame_blend(LauncherModel* m) {
    if (m && m->offers_frame_blend) m->settings.frame_blend = !m->settings.frame_blend;
}
void launcher_model_toggle_widescreen(LauncherModel* m) {
    if (m && m->offers_widescreen) m->settings.widescreen = !m->settings.widescreen;
}
void launcher_model_toggle_adaptive_view(LauncherModel* m) {
    if (m && m->offers_adaptive_view) m->settings.adaptive_view = !m->settings.adaptive_view;
}
void launcher_model_toggle_texture_filter(LauncherModel* m) {
    if (m) m->settings.texture_filtering = !m->settings.texture_filtering;
}
const char* launcher_model_texture_filter_label(const LauncherModel* m) {
    return m && m->settings.texture_filtering ? "Bilinear" : "Nearest";
}
int launcher_model_toggle_geometry_correction(LauncherModel* m) {
    if (!m) return 0;
    // The assignment is also the result, so the caller gets the new state, 0 or 1. A null model
    // returns 0 too, the same as switched off.
    return m->settings.geometry_correction = !m->settings.geometry_correction;
}
// Geometry correction counts as inert while supersampling is below 2, so the stored 0 and 1 both
// qualify. The function only reports this and leaves both settings unchanged.
bool launcher_model_geometry_correction_inert(const LauncherModel* m) {
    return m && m->settings.geometry_correction && m->settings.supersampling < 2;
}
void launcher_model_toggle_perspective_texturing(LauncherModel* m) {
    if (m) m->settings.perspective_texturing = !m->settings.perspective_texturing;
}
int launcher_model_toggle_frame_interp(LauncherModel* m) {
    if (!m) return 0;
    return m->settings.frame_interpolation = !m->settings.frame_interpolation;
}
int launcher_model_toggle_spu_hq(LauncherModel* m) {
    if (!m) return 0;
    return m->settings.spu_hq = !m->settings.spu_hq;
}
void launcher_model_toggle_rewind_enabled(LauncherModel* m) {
    if (m && m->offers_rewind) m->settings.rewind = !m->settings.rewind;
}
void launcher_model_toggle_vsync(LauncherModel* m) {
    // A two-state switch over a three-state setting: Adaptive (3) goes to Off (2) and then to On
    // (1). Only launcher_model_cycle_vsync gets back to 3.
    if (m && m->offers_vsync) m->settings.vsync = m->settings.vsync == 2 ? 1 : 2;
}
int launcher_model_toggle_skip_fmv(LauncherModel* m) {
    if (!m) return 0;
    return m->settings.skip_fmv = !m->settings.skip_fmv;
}
int launcher_model_toggle_turbo_loads(LauncherModel* m) {
    if (!m) return 0;
    return m->settings.turbo_loads = !m->settings.turbo_loads;
}
void launcher_model_toggle_fullscreen(LauncherModel* m) {
    // Exclusive (2) turns off like Borderless, but the next toggle gives Borderless (1), since the
    // earlier mode is not remembered.
    if (m) m->settings.fullscreen = m->settings.fullscreen == 0 ? 1 : 0;
}
void launcher_model_toggle_renderer(LauncherModel* m) {
    if (!m) return;
    // A supplied renderer list is cycled with wrapping; without one the setting is a plain pair of
    // 0 and 1.
    if (m->renderer_count > 0) {
        const int next = m->settings.renderer + 1;
        m->settings.renderer = next >= m->renderer_count || next < 0 ? 0 : next;
    } else {
        m->settings.renderer = !m->settings.renderer;
    }
}
const char* launcher_model_renderer_label(const LauncherModel* m) {
    if (m && m->renderer_count > 0) {
        const char* n = m->renderer_labels[clampi(m->settings.renderer, 0, m->renderer_count - 1)];
        return n ? n : "";
    }
    // The profile's labels are used as a pair, so the array needs two entries. Any non-zero
    // renderer selects the second.
    if (m && m->profile && m->profile->renderer_labels) return m->profile->renderer_labels[m->settings.renderer ? 1 : 0];
    return m && m->settings.renderer ? "OpenGL" : "Software";
}

// ---- other actions ------------------------------------------------------------------------

void launcher_model_volume_delta(LauncherModel* m, int d) {
    if (m) m->settings.volume = clampi(m->settings.volume + d, 0, 100);
}

void launcher_model_ws_cells_delta(LauncherModel* m, int d) {
    if (!m || !m->profile || !m->profile->widescreen_cells) return;
    // Zero stands for "not set" and counts as 8, as in the label, so a first delta of 1 gives 9.
    // The lower bound of 1 means that this function never returns the setting to 0.
    const int v = m->settings.ws_cells == 0 ? 8 : m->settings.ws_cells;
    m->settings.ws_cells = clampi(v + d, 1, 16);
}
const char* launcher_model_ws_cells_label(const LauncherModel* m) {
    static char buf[16];
    const int v = m && m->settings.ws_cells ? m->settings.ws_cells : 8;
    return fmt_int(buf, sizeof buf, "%d cells", v);
}

void launcher_model_set_shader_path(LauncherModel* m, const char* path) {
    if (!m || !m->offers_shader_presets) return;
    lm_copy(m->settings.shader_path, sizeof m->settings.shader_path, path);
    // The copied text is tested, so an empty path leaves the output mode and renderer alone. A
    // non-empty one forces both; clearing the path later does not restore their earlier values.
    if (m->settings.shader_path[0]) {
        m->settings.output_mode = 2;
        m->settings.renderer = 1;
    }
}
void launcher_model_clear_shader_path(LauncherModel* m) {
    if (m) m->settings.shader_path[0] = 0;
}

void launcher_model_set_audio_device(LauncherModel* m, const char* name) {
    if (m) lm_copy(m->settings.audio_device, sizeof m->settings.audio_device, name);
}
const char* launcher_model_audio_device_label(const LauncherModel* m) {
    return m && m->settings.audio_device[0] ? m->settings.audio_device : "(system default)";
}

bool launcher_model_can_restore_defaults(const LauncherModel* m) { return m && m->has_default_settings; }
void launcher_model_request_restore_defaults(LauncherModel* m) {
    if (m && m->has_default_settings) m->restore_confirm_open = 1;
}
void launcher_model_restore_defaults(LauncherModel* m) {
    if (!m || !m->has_default_settings) return;
    // The whole settings record is replaced, including the shader path and audio device. The
    // rewind fields must be normalized after this, since the assignment would overwrite any
    // earlier correction.
    m->settings = m->default_settings;
    lm_normalize_rewind(&m->settings);
    m->restore_confirm_open = 0;
}
void launcher_model_cancel_restore_defaults(LauncherModel* m) {
    if (m) m->restore_confirm_open = 0;
}

// Only switching the skip on needs confirmation. Switching it off takes effect at once; otherwise
// the setting stays 0 until launcher_model_skip_confirm writes it, and cancelling just closes the
// prompt.
void launcher_model_request_skip_toggle(LauncherModel* m) {
    if (!m) return;
    if (m->settings.skip_launcher)
        m->settings.skip_launcher = 0;
    else
        m->skip_confirm_open = 1;
}
void launcher_model_skip_confirm(LauncherModel* m) {
    if (!m) return;
    m->settings.skip_launcher = 1;
    m->skip_confirm_open = 0;
}
void launcher_model_skip_cancel(LauncherModel* m) {
    if (m) m->skip_confirm_open = 0;
}
