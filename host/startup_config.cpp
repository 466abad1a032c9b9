#include "host/startup_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "config/codegen_hash.h"
#include "config/game_options.h"
#include "config/switches.h"
#include "host/bios_disc.h"
#include "host/input/hotkeys.h"
#include "host/input/pad_sampling.h"
#include "host/widescreen.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/memory.h"
#include "runtime/core/threads.h"
#include "runtime/spu/audio_out.h"

namespace fs = std::filesystem;

int g_video_scale = 1;
int g_video_win_w = 0;
bool g_video_win_w_explicit = false;
bool g_video_aa = true;
int g_video_texfilter = 0;
int g_video_fmv_filter = 0;
int g_video_renderer = 1;
bool g_video_geometry_correction = false;
bool g_video_perspective_texturing = false;
bool g_video_pgxp_cpu_mode = false;
float g_video_pgxp_tolerance = 0.5f;
int g_video_screen = 0;
bool g_video_scanlines = false;
float g_video_scanline_strength = 0.5f;
int g_video_aspect_num = 4;
int g_video_aspect_den = 3;
int g_low_latency_input = 1;
int g_video_vsync = 1;
bool g_frame_interpolation = false;
int g_frame_interpolation_fps = 0;
bool g_smooth_60fps = false;
bool g_auto_skip_fmv = false;
uint32_t g_fmv_skip_total_table = 0;
uint32_t g_fmv_skip_movie_id = 0;
uint32_t g_fmv_skip_end_total = 3;
uint32_t g_fmv_skip_no_xa = 0;
uint32_t g_fmv_skip_no_xa_hold = 4;
bool g_audio_spu_hq = false;
int g_fullscreen = 0;
bool g_rewind_enabled = false;
int g_rewind_depth = 50;
int g_rewind_interval = 15;
bool g_turbo_audio_sink_config_enabled = false;
bool g_turbo_audio_sink_enabled = false;
bool g_turbo_loads_enabled = false;
bool g_gl_fbo_present = false;
bool s_openbios_allowed = true;
int g_netplay_local_viewport = 0;
int g_netplay_local_viewport_aspect = 0;
bool g_ws_native_wide = true;
uint32_t g_ws_anchor_addr = 0;
bool g_ws_hud_sprt = false;
bool g_force_digital_pads = false;
std::map<std::string, std::string> g_disc_serials;
std::map<std::string, std::string> g_disc_netplay_fps;
KelvarothV4::NetplayDiscExpect g_netplay_disc_expect;

namespace kv::host {

namespace {

int clamp_players(uint32_t players) { return players < 1 ? 1 : players > 2 ? 2 : int(players); }

}  // namespace

std::string disc_stem_key(const fs::path& p) {
    std::string s = p.stem().string();
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool hotkey_code_valid(int code) {
    return code == 0 || (code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > 1000;
}

void apply_game_description(const KelvarothV4::GameConfig& g, StartupState& st) {
    const KelvarothV4::RuntimeConfig& r = g.runtime;
    st.has_game = true;
    st.game_name = g.name;
    st.game_id = g.id;
    st.region = g.region;
    st.players = g.players;
    g_offline_pad_count = clamp_players(g.players);
    st.has_expected_crc = g.has_disc_crc;
    st.expected_crc = g.disc_crc;
    st.expected_serial = g.disc_serials.empty() ? std::string() : g.disc_serials.front();

    g_netplay_local_viewport = g.local_viewport == "vertical_split" ? 1 : 0;
    g_netplay_local_viewport_aspect = g.local_viewport_aspect == "16:9"       ? 1
                                      : g.local_viewport_aspect == "21:9"     ? 2
                                      : g.local_viewport_aspect == "adaptive" ? 3
                                                                              : 0;

    st.disc_list = g.disc_paths;
    g_disc_serials.clear();
    for (size_t i = 0; i < g.disc_paths.size() && i < g.disc_serials.size(); ++i)
        if (!g.disc_serials[i].empty()) g_disc_serials[disc_stem_key(g.disc_paths[i])] = g.disc_serials[i];
    g_netplay_disc_expect = KelvarothV4::NetplayDiscExpect{};
    g_netplay_disc_expect.require_cue = g.require_cue;
    g_netplay_disc_expect.required_tracks = g.required_tracks;
    g_netplay_disc_expect.has_required_leadout = g.has_required_leadout_lba;
    g_netplay_disc_expect.required_leadout_lba = g.required_leadout_lba;
    g_netplay_disc_expect.required_disc_fp = g.required_disc_fp;
    g_disc_netplay_fps.clear();
    for (size_t i = 0; i < g.disc_paths.size() && i < g.required_disc_fps.size(); ++i)
        if (!g.required_disc_fps[i].empty()) g_disc_netplay_fps[disc_stem_key(g.disc_paths[i])] = g.required_disc_fps[i];
    if (!g.disc_paths.empty()) {
        // A disc named relative to the project that is not there may ship beside the program
        // (a built or installed tree): it stays relative, so that the disc choice looks for it
        // near the executable.
        fs::path d = g.disc_paths.front();
        std::error_code ec;
        if (!g.project_root.empty() && !fs::exists(d, ec)) {
            const fs::path rel = d.lexically_relative(g.project_root);
            if (!rel.empty() && *rel.begin() != "..") d = rel;
        }
        st.disc_path = d.string();
        st.disc_path_origin = g.config_path.string();
        st.disc_path_named = g.disc_paths.front().string();
    }

    if (r.has_memcard_dir) st.memcard_dir = r.memcard_dir;
    if (r.has_debug_port) st.debug_port = r.debug_port;
    if (r.has_window_title) st.window_title = r.window_title;
    st.language = r.language;

    st.has_disc_speed = r.has_disc_speed;
    if (r.has_disc_speed) st.disc_speed = r.disc_speed;
    if (r.has_instant_max_per_frame) st.instant_max_per_frame = r.instant_max_per_frame;
    st.warm_cd_routes = r.warm_cd_routes;

    if (r.has_turbo_loads || r.has_offer_turbo_loads)
        std::printf("kelvaroth: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless "
                    "the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                    r.has_turbo_loads ? "turbo_loads" : "",
                    r.has_turbo_loads && r.has_offer_turbo_loads ? " / " : "",
                    r.has_offer_turbo_loads ? "offer_turbo_loads" : "");
    if (r.turbo_audio_sink) {
        g_turbo_audio_sink_config_enabled = g_turbo_audio_sink_enabled = true;
        std::printf("kelvaroth: turbo_audio_sink enabled (opt-in)\n");
    }
    st.idle_skip = kv::switch_on_or(kv::Switch::IdleSkip, r.idle_skip) ? 1 : 0;
    g_idle_skip_enabled = st.idle_skip;
    std::printf("kelvaroth: idle_skip %s%s\n", st.idle_skip ? "enabled" : "disabled",
                kv::switch_is_set(kv::Switch::IdleSkip) ? " (environment override)" : "");

    psx_precise_slice_init_from_env();
    for (uint32_t a : g.event_horizon_sites) psx_vsync_query_hle_add_event_horizon_site(a);
    for (uint32_t a : g.event_horizon_extra_sites) psx_vsync_query_hle_add_extra_event_horizon_site(a);

    g_video_scale = int(r.supersampling);
    if (r.window_width > 0) {
        g_video_win_w = r.window_width;
        g_video_win_w_explicit = true;
    }
    g_video_aa = r.antialiasing;
    g_video_texfilter = int(r.texture_filtering);
    g_video_fmv_filter = int(r.fmv_filter);
    g_video_renderer = int(r.renderer);
    g_video_geometry_correction = r.geometry_correction;
    g_video_perspective_texturing = r.perspective_texturing;
    g_video_pgxp_cpu_mode = r.pgxp_cpu_mode;
    g_video_pgxp_tolerance = float(r.pgxp_tolerance);
    g_video_screen = int(r.crt_filter);
    g_video_scanlines = r.scanlines;
    g_video_scanline_strength = float(r.scanline_strength);
    g_video_aspect_num = r.aspect_num;
    g_video_aspect_den = r.aspect_den;
    g_low_latency_input = r.low_latency_input ? 1 : 0;
    g_video_vsync = r.vsync;
    g_frame_interpolation = r.frame_interpolation;
    g_frame_interpolation_fps = r.frame_interpolation_fps;
    g_fmv_skip_total_table = r.fmv_skip_total_table;
    g_fmv_skip_movie_id = r.fmv_skip_movie_id;
    if (r.fmv_skip_end_total != 0) g_fmv_skip_end_total = r.fmv_skip_end_total;
    g_fmv_skip_no_xa = r.fmv_skip_no_xa ? 1 : 0;
    g_fmv_skip_no_xa_hold = r.fmv_skip_no_xa_hold;

    g_ws_anchor_addr = g.sprite_anchor_addr;
    g_ws_hud_sprt = g.hud_sprt_squash;
    g_ws_native_wide = g.native_wide;
    apply_widescreen_config(g);
    st.offer_vulkan = g.offer_vulkan;

    g_audio_spu_hq = r.spu_hq;
    g_auto_skip_fmv = r.auto_skip_fmv;

    if (r.has_pad_modes) {
        st.pad_mode[0] = r.p1_mode;
        st.pad_mode[1] = r.p2_mode;
    }
    st.game_pad_mode[0] = st.pad_mode[0];
    st.game_pad_mode[1] = st.pad_mode[1];
    if (r.has_p1_device) st.device[0] = r.p1_device;
    if (r.has_p2_device) st.device[1] = r.p2_device;
    const int dz = r.has_deadzone ? int(r.deadzone) : 3277;
    st.deadzone[0] = st.deadzone[1] = dz;
    st.game_deadzone = r.has_deadzone ? dz : -1;
    st.lock_mode = r.lock_mode;
    st.lock_device = r.lock_device;
    if (r.has_multitap_analog) st.multitap_analog = r.multitap_analog;
    if (r.has_multitap_port) st.multitap_port = r.multitap_port;
    st.legacy_pad_config = r.legacy_pad_config;
    if (r.has_anti_deadzone) st.anti_deadzone = r.anti_deadzone;

    if (kv::switch_on(kv::Switch::GlForceCpuPresent))
        g_gl_fbo_present = true;

    st.game_exe_path = g.exe_path;
    st.fast_boot = r.fast_boot;
    st.bios_hle = r.bios_hle;
    st.keep_intro = r.bios_hle_keep_intro;
    st.entry_pc = g.entry_pc;
    st.load_address = g.load_address;
    s_openbios_allowed = r.openbios;
    st.hle_scheduler = r.hle_scheduler;
    psx_hle_scheduler_set_default(r.hle_scheduler ? 1 : 0);

    const uint32_t end = (g.load_address + g.text_size) & 0x1FFFFFFFu;
    if (end > 0x10000) st.overlay_region_floor = end;
    const uint32_t start = g.load_address & 0x1FFFFFFFu;
    if (start > 0x10000 && start < st.overlay_region_floor) st.text_image_lo = start;
    if (r.has_overlay_region_floor && (r.overlay_region_floor & 0x1FFFFFFFu) >= 0x10000)
        st.overlay_region_floor = r.overlay_region_floor & 0x1FFFFFFFu;
    if (kv::switch_is_set(kv::Switch::OverlayRegionFloor)) {
        const uint32_t v = uint32_t(kv::switch_int(kv::Switch::OverlayRegionFloor)) & 0x1FFFFFFFu;
        if (v >= 0x10000) st.overlay_region_floor = v;
    }
    g_overlay_region_floor = st.overlay_region_floor;
    g_text_image_lo = st.text_image_lo;
    std::printf("kelvaroth: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
                st.overlay_region_floor, st.text_image_lo);

    st.overlay_cache = r.overlay_cache;
    if (r.overlay_cache) st.codegen_hash = KelvarothV4::overlay_codegen_config_hash(g);
    st.overlay_native_block = r.overlay_native_block;
    st.overlay_backend = r.overlay_backend;
    st.overlay_autocompile_cmd = r.has_overlay_autocompile_cmd ? r.overlay_autocompile_cmd : std::string();
    st.overlay_autocompile_cmd_tcc = r.has_overlay_autocompile_cmd_tcc ? r.overlay_autocompile_cmd_tcc : std::string();
    st.overlay_capture_history = r.overlay_capture_history;
    st.overlay_capture_persist_dir = r.overlay_capture_persist_dir;
    st.project_root = g.project_root;

    std::printf("kelvaroth: loaded game config %s (%s, %s)\n", g.config_path.c_str(), g.name.c_str(), g.id.c_str());
}

void apply_settings_file(const fs::path& path, StartupOptions& opts, StartupState& st) {
    st.settings_path = path;
    KelvarothV4::UserSettings s = KelvarothV4::load_user_settings(path);
    if (s.syntax_error) {
        fs::path bad = path;
        bad += ".bad";
        std::error_code ec;
        fs::remove(bad, ec);
        ec.clear();
        fs::rename(path, bad, ec);
        std::string text =
            "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
            "paths, everything).\n\n";
        text += ec ? "The broken file was left at:\n" + path.string() : "The broken file was preserved as:\n" + bad.string();
        text += "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
                "settings.toml will be written).";
        host_message_box("Settings file ignored", text);
        s = KelvarothV4::UserSettings{};
    }
    for (const std::string& problem : s.problems)
        std::fprintf(stderr, "kelvaroth: %s: %s\n", path.c_str(), problem.c_str());
    apply_user_settings(s, opts, st);
}

void apply_user_settings(const KelvarothV4::UserSettings& s, StartupOptions& opts, StartupState& st) {
    if (s.has_skip_launcher && s.skip_launcher) st.skip_launcher = true;
    if (s.has_renderer) {
        st.settings_named_renderer = true;
        if (s.renderer == 2 && !st.offer_vulkan) {
            g_video_renderer = 1;
            std::fprintf(stderr,
                         "kelvaroth: %s: [video] renderer = \"vulkan\", but the game description does not offer "
                         "Vulkan ([video] offer_vulkan); using OpenGL.\n",
                         st.settings_path.c_str());
        } else {
            g_video_renderer = s.renderer;
        }
    }
    if (s.has_player_name && !s.player_name.empty()) st.player_name = s.player_name;
    if (s.has_lobby_url && !s.lobby_url.empty()) st.lobby_url = s.lobby_url;
    if (s.has_supersampling) g_video_scale = s.supersampling;
    if (s.has_window_width) {
        g_video_win_w = s.window_width;
        if (s.window_width > 0) g_video_win_w_explicit = true;
    }
    if (s.has_antialiasing) g_video_aa = s.antialiasing;
    if (s.has_texture_filtering) g_video_texfilter = s.texture_filtering;
    if (s.has_fmv_filter) g_video_fmv_filter = s.fmv_filter;
    if (s.has_geometry_correction) g_video_geometry_correction = s.geometry_correction;
    if (s.has_perspective_texturing) g_video_perspective_texturing = s.perspective_texturing;
    if (s.has_crt_filter) g_video_screen = s.crt_filter;
    if (s.has_scanlines) g_video_scanlines = s.scanlines;
    if (s.has_scanline_strength) g_video_scanline_strength = float(s.scanline_strength);
    if (s.has_auto_skip_fmv) g_auto_skip_fmv = s.auto_skip_fmv;
    if (s.has_turbo_loads && s.turbo_loads)
        std::printf("kelvaroth: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                    "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
    if (s.has_fast_boot) st.fast_boot = s.fast_boot;
    if (s.has_bios_hle) st.bios_hle = s.bios_hle;
    if (s.has_fullscreen) g_fullscreen = s.fullscreen;
    if (s.has_aspect_ratio) {
        g_video_aspect_num = s.aspect_num;
        g_video_aspect_den = s.aspect_den;
    }
    if (s.has_frequency) g_audio_freq = s.frequency;
    if (s.has_spu_hq) g_audio_spu_hq = s.spu_hq;
    if (s.has_rewind) g_rewind_enabled = s.rewind;
    if (s.has_rewind_depth) g_rewind_depth = s.rewind_depth;
    if (s.has_rewind_interval) g_rewind_interval = s.rewind_interval;
    auto hotkey = [](bool has, int v, int fallback, int& dst) {
        if (has) dst = hotkey_code_valid(v) ? v : fallback;
    };
    hotkey(s.has_rewind_pad, s.rewind_pad, 1272, g_hotkey_pad_rewind);
    hotkey(s.has_save_state_menu_pad, s.save_state_menu_pad, 2040, g_hotkey_pad_save_state_menu);
    hotkey(s.has_fast_forward_pad, s.fast_forward_pad, 1528, g_hotkey_pad_fast_forward);
    hotkey(s.has_fast_forward_toggle_pad, s.fast_forward_toggle_pad, 0, g_hotkey_pad_fast_forward_toggle);

    // BIOS and disc paths from the file yield to the command line.
    if (!opts.bios_from_cli && s.has_bios_path && !s.bios_path.empty()) {
        opts.bios_path = s.bios_path.string();
        opts.bios_explicit = true;
    }
    if (!opts.has_disc && s.has_disc_path && !s.disc_path.empty()) {
        st.disc_path = normalize_disc_path_for_launch(s.disc_path).string();
        st.disc_path_origin = st.settings_path.string();
        st.disc_path_named = s.disc_path.string();
    }
    const int n = int(st.disc_list.size());
    if (n > 0 && s.has_selected) st.selected_disc = std::clamp(s.selected, 1, n);
    if (!opts.has_disc && n >= 2) {
        if (s.has_selected) {
            const fs::path& chosen = st.disc_list[size_t(st.selected_disc - 1)];
            if (st.disc_path.empty() || disc_stem_key(st.disc_path) != disc_stem_key(chosen))
                st.disc_path = normalize_disc_path_for_launch(chosen).string();
        } else if (!st.disc_path.empty()) {
            for (int i = 0; i < n; ++i)
                if (disc_stem_key(st.disc_list[size_t(i)]) == disc_stem_key(st.disc_path)) {
                    st.selected_disc = i + 1;
                    break;
                }
        }
    }
    if (s.has_memcard_dir) st.memcard_dir = s.memcard_dir;
    if (s.has_card1) st.card1 = s.card1;
    if (s.has_card2) st.card2 = s.card2;
    st.card1_enabled = s.has_enable1 ? s.enable1 : true;
    st.card2_enabled = s.has_enable2 ? s.enable2 : true;
    st.multitap = s.has_multitap ? s.multitap : true;
    if (s.has_multitap_analog) st.multitap_analog = s.multitap_analog;
    if (s.has_language) st.language = s.language;
    for (int p = 0; p < 2; ++p) {
        if (s.has_device[p]) st.device[p] = s.device[p];
        if (s.has_pad_mode[p]) st.pad_mode[p] = s.pad_mode[p];
        if (s.has_pad_deadzone[p]) st.deadzone[p] = s.pad_deadzone[p];
    }
    if (s.has_deadzone) st.deadzone[0] = st.deadzone[1] = s.deadzone;
    g_offline_pad_count = clamp_players(st.players);
    if (s.has_low_latency_input) g_low_latency_input = s.low_latency_input ? 1 : 0;
    if (s.has_vsync) g_video_vsync = s.vsync;
    if (s.has_frame_interpolation) g_frame_interpolation = s.frame_interpolation;
    if (s.has_frame_interpolation_fps) g_frame_interpolation_fps = s.frame_interpolation_fps;
}

void apply_ownership_clamps(StartupState& st) {
    g_force_digital_pads = false;
    if (st.lock_mode) {
        st.pad_mode[0] = st.game_pad_mode[0];
        st.pad_mode[1] = st.game_pad_mode[1];
        if (st.pad_mode[0] == 2 && st.pad_mode[1] == 2) {
            g_force_digital_pads = true;
            st.multitap_analog = false;
        }
    }
    if (g_auto_skip_fmv) {
        std::printf("kelvaroth: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
        g_auto_skip_fmv = false;
    }
    if (g_turbo_loads_enabled) {
        std::printf("kelvaroth: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
        g_turbo_loads_enabled = false;
    }
    if (g_frame_interpolation || g_frame_interpolation_fps) {
        std::printf("kelvaroth: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
        g_frame_interpolation = false;
        g_frame_interpolation_fps = 0;
    }
    if (g_video_aspect_num * 3 != g_video_aspect_den * 4) {
        std::printf("kelvaroth: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n",
                    g_video_aspect_num, g_video_aspect_den);
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
    }
}

void apply_environment_overrides() {
    using kv::Switch;
    g_low_latency_input = kv::switch_int_or(Switch::LowLatencyInput, g_low_latency_input) != 0;
    g_video_vsync = int(kv::switch_int_or(Switch::Vsync, g_video_vsync));
    g_smooth_60fps = kv::switch_int_or(Switch::Smooth60fps, g_smooth_60fps) != 0;
    g_frame_interpolation = kv::switch_int_or(Switch::FrameInterpolation, g_frame_interpolation) != 0;
    if (kv::switch_is_set(Switch::FrameInterpolationFps)) {
        const int64_t fps = kv::switch_int(Switch::FrameInterpolationFps);
        if (fps == 0 || (fps >= 90 && fps <= 0x7FFFFFFF)) g_frame_interpolation_fps = int(fps);
    }
}

bool apply_memcard_dir_option(const StartupOptions& opts, const fs::path& exe_dir, StartupState& st) {
    if (opts.has_memcard_dir) {
        fs::path dir = is_absolute_path_text(opts.memcard_dir) ? fs::path(opts.memcard_dir) : exe_dir / opts.memcard_dir;
        dir = dir.lexically_normal();
        st.memcard_dir = dir;
        st.card1.clear();
        st.card2.clear();
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec || !fs::is_directory(dir)) {
            if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
            std::fprintf(stderr, "kelvaroth: cannot create --memcard-dir %s: %s\n", dir.c_str(), ec.message().c_str());
            return false;
        }
        std::printf("kelvaroth: CLI writable-state directory = %s\n", dir.c_str());
    }
    if (st.memcard_dir.empty()) st.memcard_dir = exe_dir;
    return true;
}

void load_game_options_for(const StartupState& st) {
    if (!st.has_game) return;
    try {
        const fs::path desc = st.game_path.parent_path() / "game_options.toml";
        const KelvarothV4::GameOptions opts = KelvarothV4::load_game_options(desc);
        const fs::path values = KelvarothV4::game_options_values_path(st.memcard_dir, st.game_id);
        std::vector<uint32_t> addrs;
        std::vector<int32_t> sizes, mins, maxs;
        std::vector<const char*> names;
        for (const KelvarothV4::GameOption& o : opts.options) {
            addrs.push_back(o.addr);
            sizes.push_back(o.size);
            names.push_back(o.name.c_str());
            mins.push_back(o.has_range ? int32_t(o.min) : INT32_MIN);
            maxs.push_back(o.has_range ? int32_t(o.max) : INT32_MAX);
        }
        game_options_set_guest_reader(psx_read_byte);
        const int n = game_options_configure(values.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(),
                                             maxs.data(), int(addrs.size()));
        std::printf("kelvaroth: game options persistence armed (%d field(s)) -> %s\n", n, values.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvaroth: game_options.toml ignored: %s\n", e.what());
    }
}

}  // namespace kv::host
