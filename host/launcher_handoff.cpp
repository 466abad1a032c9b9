/*
 * Opens the launcher window before the game starts, or again between a lobby's matches, and
 * carries the player's choices into the run. The path is a round trip: globals and StartupState
 * become a settings snapshot, the snapshot fills the launcher's record, the window edits the
 * record, and the record is folded back into the snapshot. The snapshot then updates the options,
 * the globals and settings.toml. For a rematch the disc, cards, language and player name first
 * return to their earlier values. choose_rematch_session_bios replaces the BIOS for one session
 * without writing any file.
 */
#include "host/launcher_handoff.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "config/game_config_upsert.h"
#include "config/switches.h"
#include "host/bios_disc.h"
#include "host/frontend.h"
#include "host/input/hotkeys.h"
#include "host/input/pad_sampling.h"
#include "host/launcher_adapter.h"
#include "host/netplay_host.h"
#include "host/netplay_lobby.h"
#include "host/session.h"
#include "launcher/launcher_imgui/launcher_debug.h"
#include "launcher/launcher_imgui/launcher_ui.h"
#include "launcher/launcher_model.h"
#include "mods/runtime/mod_provider.h"
#include "runtime/core/dispatch.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/audio_out.h"
#include "savestate/savestate_services.h"

namespace fs = std::filesystem;

namespace kv::host {

namespace {

constexpr const char* kSystemId = "psx";
// Indexed by the renderer number in the settings. The descriptor's count covers two names, or
// three when Vulkan is offered, and leaves out the empty last entry.
const char* const kPsxRendererLabels[] = {"Software", "OpenGL (Recommended)", "Vulkan", ""};
// Same order as shortcut_pad[0] to shortcut_pad[3] in the record; moving a label without its
// binding would put the wrong name on a shortcut.
const char* const kPsxHostShortcutLabels[] = {"Rewind", "Save states", "Fast-forward", "Fast-forward toggle"};

// Used on the way into the record and on the way out, so an invalid code is replaced by the
// default before it reaches the launcher or the settings file.
int valid_hotkey(int code, int fallback) { return hotkey_code_valid(code) ? code : fallback; }

// Gives the codes of PlayerInput::kind: 0 none, 1 keyboard, 2 gamepad. A name that is neither
// empty, "none" nor "keyboard" counts as a gamepad, so a particular device's identifier gives 2.
int input_kind(const std::string& device) {
    const std::string d = KelvarothV4::normalize_launcher_device(device);
    if (d.empty() || d == "none") return 0;
    return d == "keyboard" ? 1 : 2;
}

// Text that does not fit is cut and still terminated, so a path longer than its field arrives
// shortened.
void copy(char* dst, size_t cap, const std::string& s) { std::snprintf(dst, cap, "%s", s.c_str()); }

std::string weakly_canonical_or_absolute(const fs::path& p) {
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist. If it fails all the same, the
    // absolute form is used; the error_code overloads report filesystem errors without throwing.
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) c = fs::absolute(p, ec);
    return c.string();
}

}  // namespace

// The first rule that applies wins: a forced launcher, then the NoLauncher switch, then either of
// the two skip flags.
bool launcher_wanted(const StartupOptions& opts, const StartupState& st) {
    if (opts.force_launcher) return true;
    // Any non-null text counts, even an empty one.
    if (kv::switch_text(kv::Switch::NoLauncher) != nullptr) return false;
    return !(opts.skip_launcher || st.skip_launcher);
}

// Reads the running values back into a UserSettings. A has_ flag marks its field as set; names and
// paths that are empty leave theirs false, so an unset value is not passed on as a chosen one. A
// new setting needs its line here, in launcher_fill_settings and in launcher_apply_record to
// survive the round trip.
KelvarothV4::UserSettings launcher_settings_snapshot(const StartupState& st) {
    KelvarothV4::UserSettings u;
    u.has_renderer = true, u.renderer = g_video_renderer;
    u.has_supersampling = true, u.supersampling = g_video_scale;
    u.has_window_width = true, u.window_width = g_video_win_w;
    u.has_antialiasing = true, u.antialiasing = g_video_aa;
    u.has_texture_filtering = true, u.texture_filtering = g_video_texfilter;
    u.has_fmv_filter = true, u.fmv_filter = g_video_fmv_filter;
    u.has_geometry_correction = true, u.geometry_correction = g_video_geometry_correction;
    u.has_perspective_texturing = true, u.perspective_texturing = g_video_perspective_texturing;
    u.has_crt_filter = true, u.crt_filter = g_video_screen;
    u.has_scanlines = true, u.scanlines = g_video_scanlines;
    u.has_scanline_strength = true, u.scanline_strength = g_video_scanline_strength;
    u.has_fast_boot = true, u.fast_boot = st.fast_boot;
    u.has_bios_hle = true, u.bios_hle = st.bios_hle;
    u.has_fullscreen = true, u.fullscreen = g_fullscreen;
    u.has_low_latency_input = true, u.low_latency_input = g_low_latency_input != 0;
    u.has_vsync = true, u.vsync = g_video_vsync;
    u.has_frame_interpolation = true, u.frame_interpolation = g_frame_interpolation;
    u.has_frame_interpolation_fps = true, u.frame_interpolation_fps = g_frame_interpolation_fps;
    u.has_skip_launcher = true, u.skip_launcher = st.skip_launcher;
    u.has_player_name = !st.player_name.empty(), u.player_name = st.player_name;
    u.has_lobby_url = !st.lobby_url.empty(), u.lobby_url = st.lobby_url;
    u.has_aspect_ratio = true, u.aspect_num = g_video_aspect_num, u.aspect_den = g_video_aspect_den;
    u.has_rewind = true, u.rewind = g_rewind_enabled;
    u.has_rewind_depth = true, u.rewind_depth = g_rewind_depth;
    u.has_rewind_interval = true, u.rewind_interval = g_rewind_interval;
    u.has_rewind_pad = true, u.rewind_pad = valid_hotkey(g_hotkey_pad_rewind, 1272);
    u.has_save_state_menu_pad = true, u.save_state_menu_pad = valid_hotkey(g_hotkey_pad_save_state_menu, 2040);
    u.has_fast_forward_pad = true, u.fast_forward_pad = valid_hotkey(g_hotkey_pad_fast_forward, 1528);
    u.has_fast_forward_toggle_pad = true,
    u.fast_forward_toggle_pad = valid_hotkey(g_hotkey_pad_fast_forward_toggle, 0);
    u.has_spu_hq = true, u.spu_hq = g_audio_spu_hq;
    u.has_frequency = true, u.frequency = g_audio_freq;
    u.has_disc_path = !st.disc_path.empty(), u.disc_path = st.disc_path;
    // A selection means something only when there are at least two discs to choose from.
    if (st.disc_list.size() >= 2) u.has_selected = true, u.selected = st.selected_disc;
    u.has_memcard_dir = !st.memcard_dir.empty(), u.memcard_dir = st.memcard_dir;
    u.has_card1 = !st.card1.empty(), u.card1 = st.card1;
    u.has_card2 = !st.card2.empty(), u.card2 = st.card2;
    u.has_enable1 = true, u.enable1 = st.card1_enabled;
    u.has_enable2 = true, u.enable2 = st.card2_enabled;
    u.has_multitap = true, u.multitap = st.multitap;
    u.has_multitap_analog = true, u.multitap_analog = st.multitap_analog;
    u.has_language = true, u.language = st.language;
    for (int p = 0; p < 2; ++p) {
        u.has_device[p] = true, u.device[p] = st.device[p];
        u.has_pad_mode[p] = true, u.pad_mode[p] = st.pad_mode[p];
        u.has_pad_deadzone[p] = true, u.pad_deadzone[p] = st.deadzone[p];
    }
    return u;
}

// Translates settings into the record's units, such as percentages, list indexes and shifted
// filter numbers. launcher_apply_record undoes these conversions, so the two have to change
// together.
void launcher_fill_settings(const KelvarothV4::UserSettings& s, const StartupState& st, RecompLauncherCSettings& r) {
    std::memset(&r, 0, sizeof r);
    r.output_mode = 2;
    // Whole multiples of 320, from 1 to 4: a width of 960 gives 3, 1280 and above gives 4, and 500
    // gives 1.
    r.scale = g_video_win_w >= 1280 ? 4 : (g_video_win_w / 320 >= 2 ? g_video_win_w / 320 : 1);
    r.fullscreen = s.fullscreen;
    r.linear_filter = s.texture_filtering != 0;
    // Cross-multiplied so that equal ratios match without division: 32:18 also counts as 16:9,
    // since 32 * 9 and 18 * 16 are both 288.
    const bool wide = s.aspect_num * 9 == s.aspect_den * 16;
    r.widescreen = r.widescreen_copy = wide;
    r.reserved1 = 1;
    r.audio_rate = s.frequency;
    r.volume = host_volume_get();
    for (int p = 0; p < 2; ++p) {
        r.player_source[p] = input_kind(s.device[p]);
        // Adding 16383, half of the range, rounds to the nearest percent. 8000 becomes 24;
        // launcher_apply_record turns that into 7864, which shows as 24 again. Plain division
        // would give 23 for 7864, and the value would sink with each visit to the launcher.
        r.deadzone_pct[p] = (s.pad_deadzone[p] * 100 + 16383) / 32767;
        r.pad_mode[p] = s.pad_mode[p];
        const std::string d = s.device[p];
        // Only a particular device is copied. The general names leave the field empty, which
        // launcher_apply_record reads as no particular gamepad.
        if (r.player_source[p] == 2 && d != "auto" && d != "gamepad" && d != "controller")
            copy(r.player_device[p], sizeof r.player_device[p], d);
    }
    r.skip_launcher = s.skip_launcher;
    r.aspect = s.aspect_num * 9 == s.aspect_den * 21 ? 2 : wide ? 1 : 0;
    r.window_width = g_video_win_w;
    int renderer = s.renderer;
    // An unknown number, or Vulkan where it is not offered, falls back to OpenGL.
    if (renderer < 0 || renderer > (st.offer_vulkan ? 2 : 1)) renderer = 1;
    // Software shows only when settings.toml named it; a built-in default offers OpenGL.
    if (renderer == 0 && !st.settings_named_renderer) renderer = 1;
    r.renderer = renderer;
    r.supersampling = s.supersampling;
    r.antialiasing = s.antialiasing;
    r.texture_filtering = s.texture_filtering;
    r.screen_model = s.crt_filter;
    r.frame_interpolation = s.frame_interpolation;
    r.frame_interpolation_fps = s.frame_interpolation_fps;
    r.spu_hq = s.spu_hq;
    r.skip_fmv = s.auto_skip_fmv;
    r.turbo_loads = s.turbo_loads;
    // The record carries an index into st.languages; a language that is not in the list shows as
    // the first one.
    r.language = 0;
    for (size_t i = 0; i < st.languages.size(); ++i)
        if (st.languages[i] == s.language) r.language = int(i);
    copy(r.bios_path, sizeof r.bios_path, s.has_bios_path ? s.bios_path.string() : "");
    // The launcher is given a concrete file for each slot, so an unset card shows its default
    // path.
    const fs::path cards[2] = {s.has_card1 && !s.card1.empty() ? s.card1 : st.memcard_dir / "card1.mcd",
                               s.has_card2 && !s.card2.empty() ? s.card2 : st.memcard_dir / "card2.mcd"};
    for (int c = 0; c < 2; ++c) copy(r.memcard_path[c], sizeof r.memcard_path[c], cards[c].string());
    r.memcard_enabled[0] = s.enable1;
    r.memcard_enabled[1] = s.enable2;
    copy(r.player_name, sizeof r.player_name, s.player_name);
    r.geometry_correction = s.geometry_correction;
    r.perspective_texturing = s.perspective_texturing;
    r.multitap = s.multitap;
    r.multitap_analog = s.multitap_analog;
    r.shortcut_pad[0] = valid_hotkey(s.rewind_pad, 1272);
    r.shortcut_pad[1] = valid_hotkey(s.save_state_menu_pad, 2040);
    r.shortcut_pad[2] = valid_hotkey(s.fast_forward_pad, 1528);
    r.shortcut_pad[3] = valid_hotkey(s.fast_forward_toggle_pad, 0);
    // Values below 1 become the defaults 50 and 15; the way back applies the same limits.
    r.rewind_depth = s.rewind_depth < 1 ? 50 : s.rewind_depth;
    r.rewind_interval = s.rewind_interval < 1 ? 15 : s.rewind_interval;
    // The record counts the filters from 1: setting 0 to 3 becomes 1 to 4, and an out-of-range
    // setting becomes 1. launcher_apply_record subtracts the 1 again.
    r.fmv_filter = (s.fmv_filter >= 0 && s.fmv_filter <= 3) ? s.fmv_filter + 1 : 1;
    r.rewind = s.rewind;
    r.disc_index = st.selected_disc;
}

// Folds the edited record into s and marks what it takes as set. Fields the record has no part in,
// such as fast_boot, vsync or lobby_url, keep the value s came with, so s must already hold the
// snapshot.
void launcher_apply_record(const RecompLauncherCSettings& r, const StartupState& st, KelvarothV4::UserSettings& s) {
    // Marked as set even when empty, unlike in the snapshot, so a cleared name replaces the old
    // one.
    s.has_player_name = true, s.player_name = r.player_name;
    s.has_fullscreen = true, s.fullscreen = r.fullscreen;
    s.has_skip_launcher = true, s.skip_launcher = r.skip_launcher != 0;
    s.has_aspect_ratio = true;
    if (r.aspect == 2) s.aspect_num = 21, s.aspect_den = 9;
    else if (r.aspect == 1) s.aspect_num = 16, s.aspect_den = 9;
    else s.aspect_num = 4, s.aspect_den = 3;
    s.has_texture_filtering = true, s.texture_filtering = r.texture_filtering != 0;
    s.has_fmv_filter = true, s.fmv_filter = (r.fmv_filter >= 1 && r.fmv_filter <= 4) ? r.fmv_filter - 1 : 0;
    for (int p = 0; p < 2; ++p) {
        const int kind = r.player_source[p];
        // Starts from the stored device. For a gamepad without an identifier, a stored "auto" or
        // identifier stays, while an empty, "none" or "keyboard" entry becomes "gamepad", because
        // it no longer fits the chosen source.
        std::string dev = s.device[p];
        if (kind == 0) dev = "none";
        else if (kind == 1) dev = "keyboard";
        else if (r.player_device[p][0]) dev = r.player_device[p];
        else {
            const std::string n = KelvarothV4::normalize_launcher_device(dev);
            if (n.empty() || n == "none" || n == "keyboard") dev = "gamepad";
        }
        s.has_device[p] = true, s.device[p] = dev;
        int mode = r.pad_mode[p];
        // When the game locks the pad mode, its own mode replaces whatever the record holds.
        if (st.lock_mode) mode = st.game_pad_mode[p];
        s.has_pad_mode[p] = true, s.pad_mode[p] = mode;
        // Percent back to the stick range, rounded down: 24 gives 7864.
        s.has_pad_deadzone[p] = true, s.pad_deadzone[p] = r.deadzone_pct[p] * 32767 / 100;
    }
    s.has_window_width = true, s.window_width = r.window_width;
    s.has_renderer = true, s.renderer = r.renderer;
    s.has_supersampling = true, s.supersampling = r.supersampling;
    s.has_antialiasing = true, s.antialiasing = r.antialiasing != 0;
    s.has_geometry_correction = true, s.geometry_correction = r.geometry_correction != 0;
    s.has_perspective_texturing = true, s.perspective_texturing = r.perspective_texturing != 0;
    s.has_crt_filter = true, s.crt_filter = r.screen_model;
    s.has_frame_interpolation = true, s.frame_interpolation = r.frame_interpolation != 0;
    s.has_frame_interpolation_fps = true, s.frame_interpolation_fps = r.frame_interpolation_fps;
    s.has_frequency = true, s.frequency = r.audio_rate;
    s.has_spu_hq = true, s.spu_hq = r.spu_hq != 0;
    s.has_rewind = true, s.rewind = r.rewind != 0;
    s.has_rewind_depth = true, s.rewind_depth = r.rewind_depth < 1 ? 50 : r.rewind_depth;
    s.has_rewind_interval = true, s.rewind_interval = r.rewind_interval < 1 ? 15 : r.rewind_interval;
    s.has_rewind_pad = true, s.rewind_pad = valid_hotkey(r.shortcut_pad[0], 1272);
    s.has_save_state_menu_pad = true, s.save_state_menu_pad = valid_hotkey(r.shortcut_pad[1], 2040);
    s.has_fast_forward_pad = true, s.fast_forward_pad = valid_hotkey(r.shortcut_pad[2], 1528);
    s.has_fast_forward_toggle_pad = true, s.fast_forward_toggle_pad = valid_hotkey(r.shortcut_pad[3], 0);
    // Taken but never written: these are owned by mods now.
    s.auto_skip_fmv = r.skip_fmv != 0;
    s.has_auto_skip_fmv = false;
    s.has_turbo_loads = false;
    s.has_enable1 = true, s.enable1 = r.memcard_enabled[0] != 0;
    s.has_enable2 = true, s.enable2 = r.memcard_enabled[1] != 0;
    s.has_multitap = true, s.multitap = r.multitap != 0;
    // Forced digital pads switch this off whatever the player chose; run_launcher_handoff
    // therefore keeps the forced value out of the game's own config file.
    s.has_multitap_analog = true, s.multitap_analog = g_force_digital_pads ? false : r.multitap_analog != 0;
    // An empty path keeps the card that s already had.
    if (r.memcard_path[0][0]) s.has_card1 = true, s.card1 = r.memcard_path[0];
    if (r.memcard_path[1][0]) s.has_card2 = true, s.card2 = r.memcard_path[1];
    // An index outside the list leaves the language unchanged.
    if (r.language >= 0 && size_t(r.language) < st.languages.size()) s.has_language = true, s.language = st.languages[size_t(r.language)];
    // Disc numbers start at 1, so 0 means no selection and leaves the old one.
    if (st.disc_list.size() >= 2 && r.disc_index > 0) s.has_selected = true, s.selected = r.disc_index;
}

// Shows the window and applies its result to opts, st, the globals and the files. -1 tells the
// caller to go on starting the game, with or without choices made. 0 and 1 end the program: 0
// after a normal close, 1 for a relaunch or a launch record that cannot be used, and SDL has been
// shut down by then.
int run_launcher_handoff(StartupOptions& opts, StartupState& st, const char* argv0, const fs::path& exe_dir,
                         bool rematch) {
    // After a lobby's match the launcher always opens again: the player came from it.
    if (!rematch && !launcher_wanted(opts, st)) return -1;
    // A headless run has no use for a window unless the launcher was asked for explicitly.
    if (!rematch && !opts.force_launcher && g_headless) return -1;
    recomp_launcher_prepare(kSystemId);
    boot_timing_mark("host:before_sdl_init");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) return -1;
    boot_timing_mark("host:after_sdl_init");
    // The paths that end the program call SDL_Quit themselves; those that go on to the game leave
    // SDL initialised.
    recomp_launcher_set_preserve_sdl(1);

    KelvarothV4::UserSettings snap = launcher_settings_snapshot(st);
    // BIOS preselection.
    if (psx_bios_has_selectable()) {
        std::string bios;
        // A BIOS named in the options beats the one remembered in bios.cfg.
        if (opts.bios_explicit && !opts.bios_path.empty()) bios = opts.bios_path;
        else bios = read_cached_path(argv0, "bios.cfg");
        if (!bios.empty()) {
            const fs::path r = resolve_bios_path(bios, argv0);
            std::error_code ec;
            // A path that no longer leads to a file is dropped, so the launcher does not start
            // with a dead choice.
            bios = (!r.empty() && fs::exists(r, ec)) ? weakly_canonical_or_absolute(r) : std::string();
        }
        // Searches for a retail image only while bios.cfg does not exist. Once the file is there,
        // even naming an image that has gone, nothing is adopted on the player's behalf.
        if (bios.empty() && !fs::exists(sidecar_cfg_path(argv0, "bios.cfg")))
            if (const fs::path found = discover_retail_bios_near(argv0); !found.empty()) {
                bios = found.string();
                write_cached_path(argv0, "bios.cfg", bios);
                std::fprintf(stderr, "kelvaroth: setup adopted retail BIOS %s\n", bios.c_str());
            }
        snap.has_bios_path = !bios.empty();
        snap.bios_path = bios;
    }
    std::string disc_path = st.disc_path;
    // A relative path is looked up from the executable's side; if nothing is found, the text stays
    // as it was.
    if (!disc_path.empty() && !is_absolute_path_text(disc_path))
        if (const fs::path found = resolve_existing_runtime_path(disc_path, argv0); !found.empty())
            disc_path = normalize_disc_path_for_launch(found).string();
    // The disc named in the options wins over the stored one, but only if it exists.
    if (opts.has_disc && !opts.disc_path.empty()) {
        const fs::path d = normalize_disc_path_for_launch(opts.disc_path);
        std::error_code ec;
        if (fs::exists(d, ec)) disc_path = d.string();
    }
    const std::string title = (st.game_name.empty() ? std::string("PSX") : st.game_name) + " - Launcher";

    // The record, the descriptor and the strings below are static because the descriptor holds
    // bare pointers into them.
    static RecompLauncherCSettings rec;
    launcher_fill_settings(snap, st, rec);
    static RecompLauncherCDescriptor desc;
    // A rematch comes through here again with the same static descriptor, so what the last visit
    // set must go first.
    std::memset(&desc, 0, sizeof desc);
    static std::string s_game, s_region, s_icon, s_cfg, s_keys;
    static std::vector<std::string> s_lang;
    static std::vector<const char*> s_lang_ptr;
    s_game = st.game_name;
    s_region = !st.region.empty() ? st.region : region_label_from_serial(st.game_id);
    s_cfg = launcher_adapter_config_ini_path();
    s_keys = launcher_adapter_keybinds_path();
    s_icon = psx_window_icon_path(argv0);
    s_lang = st.languages;
    // Rebuilt after s_lang is assigned, since the old pointers may refer to strings that the
    // assignment replaced.
    s_lang_ptr.clear();
    for (const std::string& l : s_lang) s_lang_ptr.push_back(l.c_str());
    desc.title = s_game.empty() ? nullptr : s_game.c_str();
    desc.subtitle = s_region.empty() ? nullptr : s_region.c_str();
    desc.player_count = int(st.players);
    desc.system_label = "PLAYSTATION";
    desc.system_id = kSystemId;
    desc.config_ini_path = s_cfg.empty() ? nullptr : s_cfg.c_str();
    desc.keybinds_ini_path = s_keys.empty() ? nullptr : s_keys.c_str();
    desc.offers_pad_modes = 1;
    desc.offers_per_player_pad_mode = st.lock_mode ? 0 : 1;
    desc.default_pad_mode = st.game_pad_mode[0];
    desc.hide_controller_panel = 0;
    desc.aspect_modes = 1;  // the device-lock flag's slot stays as the record lays it out
    desc.offers_window_size = desc.offers_renderer = desc.offers_supersampling = desc.offers_antialiasing =
        desc.offers_texture_filtering = desc.offers_screen_model = 1;
    desc.offers_frame_interpolation = 1;
    desc.offers_spu_hq = 1;
    desc.offers_bios_choice = psx_bios_has_selectable() ? 1 : 0;
    desc.offers_deadzone = 1;
    desc.media_noun = "Disc";
    desc.language_names = s_lang_ptr.empty() ? nullptr : s_lang_ptr.data();
    desc.language_count = int(s_lang_ptr.size());
    desc.verify_disc = qe_disc_verify;
    desc.inspect_memcard = qe_memcard_inspect;
    desc.renderer_labels = kPsxRendererLabels;
    desc.renderer_count = 2 + (st.offer_vulkan ? 1 : 0);
    netplay_callbacks_install();
    netplay_lobby_set_game(st.game_name, int(st.players), exe_dir / "settings.toml");
    desc.netplay = &g_lnch_netplay_callbacks;
    desc.offers_netplay = 1;
    desc.verify_bios = qe_bios_verify;
    desc.mod_provider = mod_runtime_launcher_provider();
    desc.offers_perspective_texturing = desc.offers_rewind = desc.offers_vsync = 1;
    desc.offers_fmv_filter = 1;
    desc.offers_shortcut_binds = 1;
    desc.shortcut_labels = kPsxHostShortcutLabels;
    desc.shortcut_count = 4;
    desc.icon_path = s_icon.empty() ? nullptr : s_icon.c_str();
    static std::vector<RecompLauncherCDisc> s_discs;
    static std::vector<std::string> s_disc_paths;
    s_discs.clear();
    s_disc_paths.clear();
    if (st.disc_list.size() >= 2) {
        // All paths are stored before any c_str() is taken: a growing vector may move its strings,
        // and pointers taken earlier would dangle.
        for (const fs::path& d : st.disc_list) s_disc_paths.push_back(normalize_disc_path_for_launch(d).string());
        // Discs are numbered from 1, matching disc_index and the selected setting.
        for (size_t i = 0; i < s_disc_paths.size(); ++i)
            s_discs.push_back({int32_t(i + 1), nullptr, s_disc_paths[i].c_str()});
        desc.discs = s_discs.data();
        desc.disc_count = int(s_discs.size());
    }

    // Setup checks.
    bool bios_ready = false;
    RecompLauncherCBiosVerify bv{};
    if (rec.bios_path[0]) {
        // A BIOS that fails the check is removed from the record, and the block after this one
        // then tries the bundled choice.
        if (qe_bios_verify(rec.bios_path, &bv) && bv.ok) {
            const fs::path r = resolve_bios_path(rec.bios_path, argv0);
            std::error_code ec;
            if (!r.empty() && fs::exists(r, ec)) copy(rec.bios_path, sizeof rec.bios_path, weakly_canonical_or_absolute(r));
            bios_ready = true;
        } else {
            rec.bios_path[0] = '\0';
        }
    }
    if (!rec.bios_path[0]) {
        bv = RecompLauncherCBiosVerify{};
        // An empty path asks about running without a retail image; if that is possible, setup is
        // not needed on account of the BIOS.
        bios_ready = qe_bios_verify("", &bv) && bv.ok;
    }
    bool setup = true;
    if (!disc_path.empty()) {
        std::error_code ec;
        // A disc that is missing or not identified is cleared, so the window opens without one and
        // setup stays on. With a good disc, only an unready BIOS calls for setup.
        const DiscCheck c = fs::exists(disc_path, ec) ? validate_disc_image(disc_path, st.game_id) : DiscCheck{};
        if (c.identified && c.header_read)
            setup = !bios_ready;
        else
            disc_path.clear();
    }
    desc.start_setup = setup ? 1 : 0;
    // The first-run wizard is offered; the code-generation jobs are not installed here: this
    // build links the stand-in units, which the generation host counts as missing sources, so it
    // would demand a generate-and-rebuild on every start (they run through --setup-job).
    desc.offers_codegen = 1;
    desc.offers_bios_choice = 1;
    boot_timing_mark("host:setup_checks_done");

    // A settings file that cannot be written is said in the window before the player chooses.
    {
        const fs::path settings = exe_dir / "settings.toml";
        std::error_code ec;
        const bool existed = fs::exists(settings, ec);
        // Append mode tests for write access without cutting an existing file. It creates a
        // missing one, which is removed again so that the test leaves no empty settings file
        // behind.
        std::FILE* f = std::fopen(settings.c_str(), "ab");
        if (f) std::fclose(f);
        if (f && !existed) fs::remove(settings, ec);
        // Static, because only its pointer is handed to the launcher.
        static std::string notice;
        notice = f ? std::string() : "Settings cannot be saved: " + settings.string() + " is not writable (" +
                                         std::strerror(errno) + "); your choices apply to this run only.";
        launcher_set_host_notice(notice.c_str());
    }
    g_offline_pad_count = st.players > 1 ? 2 : 1;
    // Receives the chosen disc path; it stays empty when the window returns none.
    static char out[1024];
    std::memset(out, 0, sizeof out);
    boot_timing_mark("host:before_run_window");
    const int code = recomp_launcher_run_window(title.c_str(), &rec, &desc, exe_dir.string().c_str(),
                                                disc_path.empty() ? nullptr : disc_path.c_str(), out, sizeof out);
    boot_timing_mark("host:after_run_window");

    // Return codes of the window: 0 play, 1 closed, 3 relaunch after a rebuild. Anything else
    // means the window failed.
    if (code == 1) {
        std::printf("kelvaroth: launcher closed; exiting.\n");
        // The lobby is still joined during a rematch, so closing the launcher has to leave it.
        if (rematch) netplay_lobby_leave_and_disconnect();
        SDL_Quit();
        return 0;
    }
    if (code == 3) {
        std::printf("kelvaroth: relaunch after generate/rebuild\n");
        SDL_Quit();
        return 1;
    }
    // After a match a failed window ends the program, whereas on a first start the game simply
    // begins without the launcher.
    if (code != 0 && rematch) {
        std::printf("kelvaroth: the launcher window ended without a choice; exiting.\n");
        psx_lobby_disconnect();
        SDL_Quit();
        return 0;
    }
    if (code != 0) {
        std::printf("kelvaroth: the launcher window could not be opened; starting the game without it\n");
        return -1;
    }

    // A match the lobby started: its launch record becomes this run's netplay session. After a
    // lobby's match, playing without a launch is an offline run.
    if (rec.netplay_launch.valid && !netplay_config_from_launch(rec.netplay_launch, &g_netplay_config)) {
        SDL_Quit();
        return 1;
    }
    if (rematch && !rec.netplay_launch.valid) {
        // The config still describes the finished match, so it is reset and netplay turned off.
        psx_netplay_config_defaults(&g_netplay_config);
        g_netplay_config.enabled = 0;
    }
    g_netplay_from_lobby = rec.netplay_launch.valid != 0;
    g_netplay_lobby_session = g_netplay_from_lobby ? uint32_t(rec.netplay_launch.session_id) : 0;
    if (rec.netplay_launch.valid) lobby_print_launch(rec.netplay_launch);

    // Play: the record's choices become the settings of this run and of settings.toml.
    const KelvarothV4::UserSettings before = snap;
    if (out[0]) snap.has_disc_path = true, snap.disc_path = out;
    launcher_apply_record(rec, st, snap);
    // Between a lobby's matches the cards, the language and the player stay as the running
    // program has them (the next match must meet the same peers with the same saves).
    std::string rematch_disc;
    if (rematch) {
        // The chosen disc is read out before the lines below restore the old path; it comes back
        // as this run's disc only.
        rematch_disc = snap.has_disc_path ? snap.disc_path.string() : std::string();
        snap.has_disc_path = before.has_disc_path, snap.disc_path = before.disc_path;
        snap.has_language = before.has_language, snap.language = before.language;
        snap.has_player_name = before.has_player_name, snap.player_name = before.player_name;
        snap.has_skip_launcher = before.has_skip_launcher, snap.skip_launcher = before.skip_launcher;
        snap.has_memcard_dir = before.has_memcard_dir, snap.memcard_dir = before.memcard_dir;
        snap.has_card1 = before.has_card1, snap.card1 = before.card1;
        snap.has_card2 = before.has_card2, snap.card2 = before.card2;
        snap.has_enable1 = before.has_enable1, snap.enable1 = before.enable1;
        snap.has_enable2 = before.has_enable2, snap.enable2 = before.enable2;
    }
    // Volume is set directly, limited to 0 to 100, and is not part of the snapshot.
    host_volume_set(rec.volume);
    if (rec.bios_path[0] && psx_bios_has_selectable()) {
        const fs::path r = resolve_bios_path(rec.bios_path, argv0);
        std::error_code ec;
        snap.has_bios_path = true;
        // If the path cannot be resolved, the player's text is kept as it stands.
        snap.bios_path = (!r.empty() && fs::exists(r, ec)) ? weakly_canonical_or_absolute(r) : std::string(rec.bios_path);
    } else {
        // No path in the record, or no selectable BIOS in this build, means the OpenBIOS branch
        // further down.
        snap.has_bios_path = false;
        snap.bios_path.clear();
    }
    sio_set_multitap_analog(snap.multitap_analog ? 1 : 0);
    // Skipped with forced digital pads, where the snapshot holds the forced false and not the
    // player's choice.
    if (g_active_config_path && *g_active_config_path && !g_force_digital_pads)
        KelvarothV4::upsert_game_toml_controller_bool(g_active_config_path, "multitap_analog", snap.multitap_analog);

    if (snap.has_bios_path) {
        opts.bios_path = snap.bios_path.string();
        opts.bios_explicit = true;
        // Remembered for the next start, when the preselection reads bios.cfg back.
        write_cached_path(argv0, "bios.cfg", opts.bios_path);
    } else {
        // Empties the remembered path, so the next start does not preselect the retail image the
        // player has just given up.
        write_cached_path(argv0, "bios.cfg", "");
        opts.bios_path = "bios/openbios.bin";
        opts.bios_explicit = false;
    }
    if (!rematch_disc.empty()) {
        // This run's disc only: neither disc.cfg nor the settings file hears of it.
        opts.has_disc = true;
        opts.disc_path = normalize_disc_path_for_launch(rematch_disc).string();
    } else if (!rematch && snap.has_disc_path && !snap.disc_path.empty()) {
        const fs::path d = normalize_disc_path_for_launch(snap.disc_path);
        // The normalized form goes into the snapshot too, so disc.cfg, settings.toml and this run
        // name the same file.
        snap.disc_path = d;
        write_cached_path(argv0, "disc.cfg", d.string());
        opts.has_disc = true;
        opts.disc_path = d.string();
    }
    // The globals of this run follow the snapshot, through the same rules as the file.
    StartupOptions scratch = opts;
    // Works on a copy of the options, so whatever it changes there cannot replace the disc and
    // BIOS just chosen.
    apply_user_settings(snap, scratch, st);
    const fs::path settings = exe_dir / "settings.toml";
    // A failed write is reported but does not stop the run, because the choices have already been
    // applied above.
    if (!KelvarothV4::save_user_settings(settings, snap))
        std::fprintf(stderr,
                     "kelvaroth: ERROR: could not write %s; the game starts with the chosen settings, which are "
                     "kept for this run only\n",
                     settings.c_str());
    else
        std::printf("kelvaroth: launcher settings saved to %s\n", settings.c_str());
    return -1;
}

// Picks the BIOS that a lobby's next match agreed on. True means go on, perhaps with the BIOS
// unchanged; false means the required image is absent and SDL has been shut down, so the caller
// must not start the game.
bool choose_rematch_session_bios(StartupOptions& opts, const char* argv0) {
    if (!g_netplay_config.enabled) return true;
    // The lobby's token passes through the setter, which accepts only the two known names; without
    // a token here, the one set earlier stays in force.
    if (const PsxLobbyMatchCaps* caps = psx_lobby_match_caps(); caps && caps->session_bios[0])
        qe_np_set_session_bios_token(caps->session_bios);
    const std::string token = launcher_adapter_session_bios();
    std::string path;
    // Only a BIOS the player chose is offered to the resolver; the default path does not count as
    // a choice.
    const std::string selected = opts.bios_explicit ? opts.bios_path : std::string();
    // Without a token, or when the resolver returns false, the options stay as they are.
    if (token.empty() || !resolve_match_session_bios_path(selected, "", token, argv0, path)) return true;
    // Only this session follows the lobby: the player's preference in the files stays.
    if (!path.empty()) {
        opts.bios_path = path;
        opts.bios_explicit = true;
        std::printf("kelvaroth: rematch session BIOS = SCPH-1001 (%s; preference unchanged)\n", path.c_str());
        return true;
    }
    // The match requires the retail image and no path was found. Falling back to another BIOS
    // would break the agreement with the peers, so the run stops.
    if (token == "scph1001") {
        std::fprintf(stderr, "kelvaroth: rematch session BIOS scph1001 required but no validated dump \xE2\x80\x94 aborting\n");
        SDL_Quit();
        return false;
    }
    // Path empty and no retail demand: the bundled image is named explicitly where a choice
    // exists, otherwise the options are left alone.
    if (psx_bios_has_selectable()) {
        opts.bios_path = s_bundled_bios_rel;
        opts.bios_explicit = true;
    }
    std::printf("kelvaroth: rematch session BIOS = OpenBIOS (preference unchanged)\n");
    return true;
}

}  // namespace kv::host
