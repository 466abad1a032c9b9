// settings.toml: the choices the user made in the launcher. Every value carries a presence
// flag; only flagged values override game.toml, and only flagged values are written back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>
#include "config/toml_guard.h"

namespace KelvarothV4 {

// [controller] key names, in player order.
inline constexpr std::array<const char*, 5> kDevKeys = {"p1_device", "p2_device", "p3_device",
                                                        "p4_device", "p5_device"};
inline constexpr std::array<const char*, 5> kAnalogKeys = {"p1_analog", "p2_analog", "p3_analog",
                                                           "p4_analog", "p5_analog"};
inline constexpr std::array<const char*, 5> kModeKeys = {"p1_mode", "p2_mode", "p3_mode", "p4_mode",
                                                         "p5_mode"};
inline constexpr std::array<const char*, 5> kDzKeys = {"p1_deadzone", "p2_deadzone", "p3_deadzone",
                                                       "p4_deadzone", "p5_deadzone"};

struct UserSettings {
    // The file exists but could not be parsed; nothing of it was used.
    bool syntax_error = false;
    // One line per entry that was not used: a value of the wrong type or outside its accepted
    // set, an unknown key or section ("[video] renderer: ..."). Never written back.
    std::vector<std::string> problems;

    bool has_renderer = false;
    int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
    bool has_supersampling = false;
    int32_t supersampling = 1;
    bool has_window_width = false;
    int32_t window_width = 1280;
    bool has_antialiasing = false;
    bool antialiasing = true;
    bool has_texture_filtering = false;
    int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear
    bool has_fmv_filter = false;
    int32_t fmv_filter = 0;  // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    bool has_geometry_correction = false;
    bool geometry_correction = false;
    bool has_perspective_texturing = false;
    bool perspective_texturing = false;
    bool has_crt_filter = false;
    int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool has_scanlines = false;
    bool scanlines = false;
    bool has_scanline_strength = false;
    double scanline_strength = 0.5;
    bool has_auto_skip_fmv = false;
    bool auto_skip_fmv = false;
    bool has_turbo_loads = false;  // read so start-up can report it as unused; never written
    bool turbo_loads = false;
    bool has_fast_boot = false;
    bool fast_boot = false;
    bool has_bios_hle = false;
    bool bios_hle = false;
    bool has_fullscreen = false;
    int32_t fullscreen = 0;
    bool has_low_latency_input = false;
    bool low_latency_input = true;
    bool has_vsync = false;
    int32_t vsync = 1;  // 1 on, 0 off, -1 adaptive
    bool has_frame_interpolation = false;
    bool frame_interpolation = false;
    bool has_frame_interpolation_fps = false;
    int32_t frame_interpolation_fps = 0;
    bool has_skip_launcher = false;
    bool skip_launcher = false;
    bool has_player_name = false;
    std::string player_name;
    bool has_lobby_url = false;
    std::string lobby_url;
    bool has_aspect_ratio = false;
    int32_t aspect_num = 4;
    int32_t aspect_den = 3;
    bool has_adaptive_view = false;
    bool adaptive_view = false;
    bool has_rewind = false;
    bool rewind = false;
    bool has_rewind_depth = false;
    int32_t rewind_depth = 50;
    bool has_rewind_interval = false;
    int32_t rewind_interval = 15;
    // Gamepad hotkey codes: 0 none, 1..26 button, 100..111 axis direction, 1000 + button mask.
    bool has_rewind_pad = false;
    int32_t rewind_pad = 1272;
    bool has_save_state_menu_pad = false;
    int32_t save_state_menu_pad = 2040;
    bool has_fast_forward_pad = false;
    int32_t fast_forward_pad = 1528;
    bool has_fast_forward_toggle_pad = false;
    int32_t fast_forward_toggle_pad = 0;
    bool has_spu_hq = false;
    bool spu_hq = false;
    bool has_frequency = false;
    int32_t frequency = 44100;
    bool has_bios_path = false;
    std::filesystem::path bios_path;
    bool has_disc_path = false;
    std::filesystem::path disc_path;
    bool has_selected = false;
    int32_t selected = 1;
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_card1 = false;
    std::filesystem::path card1;
    bool has_card2 = false;
    std::filesystem::path card2;
    bool has_enable1 = false;
    bool enable1 = true;
    bool has_enable2 = false;
    bool enable2 = true;
    std::array<bool, 5> has_device{};
    std::array<std::string, 5> device = {"keyboard", "none", "none", "none", "none"};
    std::array<bool, 5> has_pad_mode{};
    std::array<int32_t, 5> pad_mode = {1, 1, 1, 1, 1};
    std::array<bool, 5> has_pad_deadzone{};
    std::array<int32_t, 5> pad_deadzone = {3277, 3277, 3277, 3277, 3277};
    bool has_deadzone = false;
    int32_t deadzone = 3277;
    bool has_multitap = false;
    bool multitap = true;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool has_language = false;
    std::string language = "en";
    bool has_tovrane_timing_mode = false;
    std::string tovrane_timing_mode = "stock";
    bool has_tovrane_extra_early = false;
    int32_t tovrane_extra_early = 0;
    bool has_tovrane_extra_late = false;
    int32_t tovrane_extra_late = 0;

    friend bool operator==(const UserSettings&, const UserSettings&) = default;
};


// Reads settings.toml. A missing file (or empty path) gives the defaults; a file that cannot
// be parsed gives the defaults with syntax_error set. A value of the wrong type or outside
// its accepted set is skipped and named in `problems`, as are unknown keys. Never throws.
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes every flagged value. The file is replaced whole through a temporary file, so a
// failed save leaves the previous file as it was. Returns false when the file could not be
// written.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings);

}  // namespace KelvarothV4
