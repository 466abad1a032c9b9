// Start-up configuration: the game description, the user's settings file, the mod-owned
// clamps, the environment overrides, the memory-card folder and the game options, applied
// in that order to the host settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "config/user_settings.h"
#include "runtime/disc/disc_identity.h"
#include "host/cmdline.h"

// Host settings read by the presentation, sound, input and netplay parts.
extern int g_video_scale;
extern int g_video_win_w;
extern bool g_video_win_w_explicit;
extern bool g_video_aa;
extern int g_video_texfilter;
extern int g_video_fmv_filter;
extern int g_video_renderer;
extern bool g_video_geometry_correction;
extern bool g_video_perspective_texturing;
extern bool g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;
extern int g_video_screen;
extern bool g_video_scanlines;
extern float g_video_scanline_strength;
extern int g_video_aspect_num;
extern int g_video_aspect_den;
extern int g_low_latency_input;
extern int g_video_vsync;
extern bool g_frame_interpolation;
extern int g_frame_interpolation_fps;
extern bool g_smooth_60fps;
extern bool g_auto_skip_fmv;
extern uint32_t g_fmv_skip_total_table;
extern uint32_t g_fmv_skip_movie_id;
extern uint32_t g_fmv_skip_end_total;
extern uint32_t g_fmv_skip_no_xa;
extern uint32_t g_fmv_skip_no_xa_hold;
extern bool g_audio_spu_hq;
extern int g_fullscreen;
extern bool g_rewind_enabled;
extern int g_rewind_depth;
extern int g_rewind_interval;
extern bool g_turbo_audio_sink_config_enabled;
extern bool g_turbo_audio_sink_enabled;
extern bool g_turbo_loads_enabled;
extern bool g_gl_fbo_present;
extern bool s_openbios_allowed;
extern int g_netplay_local_viewport;
extern int g_netplay_local_viewport_aspect;
extern bool g_ws_native_wide;
extern uint32_t g_ws_anchor_addr;
extern bool g_ws_hud_sprt;
extern bool g_force_digital_pads;
extern std::map<std::string, std::string> g_disc_serials;
extern std::map<std::string, std::string> g_disc_netplay_fps;
// What netplay requires of the disc (the game description's netplay keys).
extern KelvarothV4::NetplayDiscExpect g_netplay_disc_expect;

namespace kv::host {

// What start-up keeps for the launcher, the BIOS and disc choice and bring-up.
struct StartupState {
    bool has_game = false;
    std::filesystem::path game_path;
    int debug_port = 0;  // [runtime] debug_port or --debug-port; 0: no debug server
    std::string game_name, game_id, region;
    uint32_t players = 1;
    std::filesystem::path project_root;
    std::filesystem::path game_exe_path;
    uint32_t entry_pc = 0;
    uint32_t load_address = 0;
    bool has_expected_crc = false;
    uint32_t expected_crc = 0;
    std::string expected_serial;
    std::vector<std::filesystem::path> disc_list;
    std::string disc_path;
    // The file that named disc_path, and the path as that file gave it.
    std::string disc_path_origin = "the configuration", disc_path_named;
    int selected_disc = 1;
    std::filesystem::path memcard_dir, card1, card2;
    bool card1_enabled = true, card2_enabled = true;
    bool multitap = true, multitap_analog = true;
    uint32_t multitap_port = 1;
    bool legacy_pad_config = false;
    uint32_t anti_deadzone = 0;
    int pad_mode[2] = {1, 1};
    int game_pad_mode[2] = {1, 1};
    bool lock_mode = false, lock_device = false;
    int deadzone[2] = {3277, 3277};
    int game_deadzone = -1;
    std::string device[2] = {"keyboard", "none"};
    std::string language = "en";
    bool skip_launcher = false;
    std::string player_name, lobby_url;
    bool fast_boot = false, bios_hle = true, keep_intro = false;
    bool hle_scheduler = true;
    std::string window_title = "Glimmerax Recompiled";
    bool has_disc_speed = false;
    std::string disc_speed;
    uint32_t instant_max_per_frame = 0;
    std::vector<KelvarothV4::RuntimeConfig::WarmCdRoute> warm_cd_routes;
    bool offer_vulkan = false;
    int idle_skip = -1;  // -1: not set
    uint32_t overlay_region_floor = 0x98000;
    uint32_t text_image_lo = 0x10000;
    bool overlay_cache = false;
    uint32_t codegen_hash = 0;
    std::vector<uint32_t> overlay_native_block;
    std::string overlay_backend, overlay_autocompile_cmd, overlay_autocompile_cmd_tcc;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;
    std::filesystem::path settings_path;
    bool settings_named_renderer = false;  // settings.toml gave [video] renderer
    std::vector<std::string> languages;    // the game's language codes, for the launcher
};

// Game description values (only with a game description). Messages go to standard output.
void apply_game_description(const KelvarothV4::GameConfig& g, StartupState& st);

// settings.toml next to the executable. A syntax error sets the file aside as ".bad" and
// the run goes on with defaults.
void apply_settings_file(const std::filesystem::path& path, StartupOptions& opts, StartupState& st);
void apply_user_settings(const KelvarothV4::UserSettings& s, StartupOptions& opts, StartupState& st);

// Mod-owned values are clamped back after the settings file; the pad lock of the game wins.
void apply_ownership_clamps(StartupState& st);

// PSX_LOW_LATENCY_INPUT, PSX_VSYNC, PSX_SMOOTH_60FPS, PSX_FRAME_INTERPOLATION(_FPS).
void apply_environment_overrides();

// --memcard-dir (created with its parents); else the memory-card folder defaults to the
// executable's. False (with the message written) when the folder cannot be created.
bool apply_memcard_dir_option(const StartupOptions& opts, const std::filesystem::path& exe_dir, StartupState& st);

// game_options.toml beside the game description arms the persistence of its values.
void load_game_options_for(const StartupState& st);

// Accepted gamepad hotkey codes: 0, 1..26, 100..111 or above 1000.
bool hotkey_code_valid(int code);

// Upper-cased file stem, the key of the disc maps.
std::string disc_stem_key(const std::filesystem::path& p);

}  // namespace kv::host
