// The runtime half of the game description: languages, runtime switches, disc speed and warm
// CD routes, video, audio and controller defaults and the timing table. Shipped in game.toml;
// the user's settings and the command line override parts of it at start-up.
#pragma once

#include <toml.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace KelvarothV4 {

// Renderer kinds, filters, screen models and vsync modes as stored in the records.
inline constexpr uint32_t kRendererSoftware = 0;
inline constexpr uint32_t kRendererOpenGL = 1;
inline constexpr uint32_t kRendererVulkan = 2;
inline constexpr uint32_t kTextureFilterNearest = 0;
inline constexpr uint32_t kTextureFilterBilinear = 1;
inline constexpr uint32_t kMovieFilterNearest = 0;
inline constexpr uint32_t kMovieFilterBilinear = 1;
inline constexpr uint32_t kMovieFilterSharp = 2;
inline constexpr uint32_t kMovieFilterBicubic = 3;
inline constexpr uint32_t kScreenModelRaw = 0;
inline constexpr uint32_t kScreenModelCrt = 1;
inline constexpr uint32_t kScreenModelComposite = 2;
inline constexpr uint32_t kScreenModelTrinitron = 3;
inline constexpr int32_t kVsyncOn = 1;
inline constexpr int32_t kVsyncOff = 0;
inline constexpr int32_t kVsyncAdaptive = -1;

struct RuntimeConfig {
    struct LanguageOption {
        std::string code;
        std::string label;
    };
    struct WarmCdRoute {
        uint32_t arm_lba = 0;
        std::vector<uint32_t> lbas;
        uint32_t instant_max_per_frame = 32;
    };

    bool has_debug_port = false;
    uint16_t debug_port = 0;
    std::string language = "en";
    std::vector<LanguageOption> languages;
    bool has_window_title = false;
    std::string window_title;
    bool has_controller = false;
    std::string controller;
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_disc_speed = false;
    std::string disc_speed;
    bool has_instant_max_per_frame = false;
    uint32_t instant_max_per_frame = 0;
    std::vector<WarmCdRoute> warm_cd_routes;
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hle_scheduler = true;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;
    bool turbo_loads = false;
    bool has_turbo_loads = false;
    bool offer_turbo_loads = false;
    bool has_offer_turbo_loads = false;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    bool has_overlay_autocompile_cmd = false;
    std::string overlay_autocompile_cmd;
    bool has_overlay_autocompile_cmd_tcc = false;
    std::string overlay_autocompile_cmd_tcc;
    std::string overlay_backend;
    bool has_overlay_region_floor = false;
    uint32_t overlay_region_floor = 0;
    std::vector<uint32_t> overlay_native_block;
    bool has_tovrane_timing = false;
    std::string tovrane_timing_mode = "stock";
    int32_t tovrane_extra_early = 0;
    int32_t tovrane_extra_late = 0;
    uint32_t supersampling = 1;
    int32_t window_width = 0;
    bool antialiasing = true;
    uint32_t texture_filtering = kTextureFilterNearest;
    uint32_t fmv_filter = kMovieFilterNearest;
    uint32_t renderer = kRendererOpenGL;
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool offer_vulkan = false;
    bool low_latency_input = true;
    int32_t vsync = kVsyncOn;
    bool frame_interpolation = false;
    int32_t frame_interpolation_fps = 0;
    bool offer_frame_interpolation = true;
    uint32_t crt_filter = kScreenModelRaw;
    bool scanlines = false;
    double scanline_strength = 0.5;
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    uint32_t fmv_skip_total_table = 0;
    uint32_t fmv_skip_movie_id = 0;
    uint32_t fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    uint32_t fmv_skip_no_xa_hold = 4;
    int32_t aspect_num = 4;
    int32_t aspect_den = 3;
    uint32_t buffer_ms = 180;
    bool spu_hq = false;
    bool has_pad_modes = false;
    int32_t p1_mode = 1;
    int32_t p2_mode = 1;
    bool has_p1_device = false;
    bool has_p2_device = false;
    std::string p1_device;
    std::string p2_device;
    bool lock_mode = false;
    bool lock_device = false;
    bool has_deadzone = false;
    uint32_t deadzone = 0;
    bool has_multitap_port = false;
    uint32_t multitap_port = 1;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool legacy_pad_config = false;
    bool has_anti_deadzone = false;
    uint32_t anti_deadzone = 0;
};

// Fills a RuntimeConfig from the parsed game.toml root table. Throws std::runtime_error for
// out-of-range values and bad words; the TOML library's own errors (wrong type) pass through.
RuntimeConfig parse_runtime_block(const toml::value& document,
                                  const std::filesystem::path& project_root);

// "W:H" with both sides 1..99 and a ratio from 4:3 to 32:9. On success writes both numbers
// and returns true; otherwise leaves them alone and returns false. Never throws.
bool parse_aspect_ratio(std::string_view text, int32_t* width, int32_t* height);

}  // namespace KelvarothV4
