#include "config/runtime_config.h"

#include "config/config_helpers.h"
#include "config/config_helpers_toml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace KelvarothV4 {

using config_detail::has_key;
using config_detail::lower_ascii;

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

int64_t int_key(const toml::value& t, const char* key) { return toml::find<int64_t>(t, key); }
bool bool_key(const toml::value& t, const char* key) { return toml::find<bool>(t, key); }
std::string str_key(const toml::value& t, const char* key) { return toml::find<std::string>(t, key); }

void read_bool(const toml::value& t, const char* key, bool& field) {
    if (has_key(t, key)) field = bool_key(t, key);
}

void read_warm_route(const std::string& label, const toml::value& v, RuntimeConfig& rc) {
    const toml::table& tab = v.as_table();
    if (!tab.count("arm_lba") || !tab.count("lbas")) fail(label + " arm_lba and lbas are required");
    int64_t arm = int_key(v, "arm_lba");
    if (arm < 0 || arm > 2147483647) fail(fmt::format("{} arm_lba out of range: {}", label, arm));
    std::vector<int64_t> lbas = toml::find<std::vector<int64_t>>(v, "lbas");
    if (lbas.empty() || lbas.size() > 64) fail(label + " lbas must contain 1..64 entries");
    RuntimeConfig::WarmCdRoute route;
    route.arm_lba = uint32_t(arm);
    for (int64_t lba : lbas) {
        if (lba < 0 || lba > 2147483647) fail(fmt::format("{} LBA out of range: {}", label, lba));
        route.lbas.push_back(uint32_t(lba));
    }
    if (tab.count("instant_max_per_frame")) {
        int64_t n = int_key(v, "instant_max_per_frame");
        if (n < 1 || n > 4096)
            fail(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", label, n));
        route.instant_max_per_frame = uint32_t(n);
    }
    for (const auto& r : rc.warm_cd_routes) {
        if (r.arm_lba == route.arm_lba && r.lbas.front() == route.lbas.front())
            fail(fmt::format("{} duplicates route arm {} / first LBA {}", label, route.arm_lba,
                             route.lbas.front()));
    }
    rc.warm_cd_routes.push_back(std::move(route));
}

void check_persist_dir(const std::string& text) {
    const char* field = "runtime.overlay_capture_persist_dir";
    if (text.find('\0') != std::string::npos) fail(fmt::format("{} must not contain a NUL byte", field));
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    if (!text.empty()) {
        bool absolute = is_sep(text[0]);
        if (text.size() >= 2 && text[1] == ':') {
            char c = text[0];
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_sep(c)) absolute = true;
        }
        if (absolute) fail(fmt::format("{} must be project-relative", field));
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && !is_sep(text[end])) ++end;
        if (text.compare(start, end - start, "..") == 0)
            fail(fmt::format("{} must stay inside the project", field));
        start = end + 1;
    }
}

void read_localization(const toml::value& t, RuntimeConfig& rc) {
    (void)t.as_table();
    if (has_key(t, "language")) rc.language = str_key(t, "language");
    if (has_key(t, "default")) rc.language = str_key(t, "default");
    if (has_key(t, "languages")) {
        const toml::value& langs = toml::find(t, "languages");
        if (!langs.is_array()) return;
        for (const toml::value& e : langs.as_array()) {
            (void)e.as_table();
            if (!has_key(e, "code")) continue;
            std::string code = str_key(e, "code");
            if (code.empty()) continue;
            std::string label = has_key(e, "label") ? str_key(e, "label") : code;
            rc.languages.push_back({std::move(code), std::move(label)});
        }
    }
}

void read_runtime(const toml::value& t, const std::filesystem::path& root, RuntimeConfig& rc) {
    (void)t.as_table();
    if (has_key(t, "language")) rc.language = str_key(t, "language");
    if (has_key(t, "debug_port")) {
        int64_t v = int_key(t, "debug_port");
        if (v < 0 || v > 65535) fail(fmt::format("[runtime] debug_port out of range (0..65535): {}", v));
        rc.debug_port = uint16_t(v);
        rc.has_debug_port = true;
    }
    if (has_key(t, "window_title")) {
        rc.window_title = str_key(t, "window_title");
        rc.has_window_title = true;
    }
    if (has_key(t, "controller")) {
        std::string c = lower_ascii(str_key(t, "controller"));
        if (c != "digital" && c != "dualshock")
            fail(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", c));
        rc.controller = std::move(c);
        rc.has_controller = true;
    }
    if (has_key(t, "memcard_dir")) {
        std::filesystem::path p = root / std::filesystem::path(str_key(t, "memcard_dir"));
        rc.memcard_dir = std::filesystem::absolute(p);
        rc.has_memcard_dir = true;
    }
    if (has_key(t, "disc_speed")) {
        rc.disc_speed = str_key(t, "disc_speed");
        rc.has_disc_speed = true;
    }
    if (has_key(t, "instant_max_per_frame")) {
        int64_t v = int_key(t, "instant_max_per_frame");
        if (v < 1 || v > 4096)
            fail(fmt::format("[runtime] instant_max_per_frame out of range (1..4096): {}", v));
        rc.instant_max_per_frame = uint32_t(v);
        rc.has_instant_max_per_frame = true;
    }
    if (has_key(t, "warm_cd_route")) {
        std::fputs("kelvaroth: warning: [runtime.warm_cd_route] is deprecated; use "
                   "[[runtime.warm_cd_routes]]\n",
                   stderr);
        read_warm_route("[runtime.warm_cd_route]", toml::find(t, "warm_cd_route"), rc);
    }
    if (has_key(t, "warm_cd_routes")) {
        const toml::value& routes = toml::find(t, "warm_cd_routes");
        if (!routes.is_array() || routes.as_array().empty() || routes.as_array().size() > 16)
            fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
        const toml::array& arr = routes.as_array();
        for (size_t i = 0; i < arr.size(); ++i) {
            if (!arr[i].is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
            read_warm_route(fmt::format("[[runtime.warm_cd_routes]] entry {}", i), arr[i], rc);
        }
    }
    read_bool(t, "fast_boot", rc.fast_boot);
    read_bool(t, "openbios", rc.openbios);
    read_bool(t, "bios_hle", rc.bios_hle);
    read_bool(t, "bios_hle_keep_intro", rc.bios_hle_keep_intro);
    read_bool(t, "hle_scheduler", rc.hle_scheduler);
    read_bool(t, "overlay_cache", rc.overlay_cache);
    read_bool(t, "overlay_capture_history", rc.overlay_capture_history);
    if (has_key(t, "overlay_capture_persist_dir")) {
        std::string dir = str_key(t, "overlay_capture_persist_dir");
        check_persist_dir(dir);
        rc.overlay_capture_persist_dir = std::move(dir);
    }
    if (has_key(t, "turbo_loads")) {
        rc.turbo_loads = bool_key(t, "turbo_loads");
        rc.has_turbo_loads = true;
    }
    if (has_key(t, "offer_turbo_loads")) {
        rc.offer_turbo_loads = bool_key(t, "offer_turbo_loads");
        rc.has_offer_turbo_loads = true;
    }
    read_bool(t, "turbo_audio_sink", rc.turbo_audio_sink);
    read_bool(t, "idle_skip", rc.idle_skip);
    if (has_key(t, "overlay_autocompile_cmd")) {
        rc.overlay_autocompile_cmd = str_key(t, "overlay_autocompile_cmd");
        rc.has_overlay_autocompile_cmd = !rc.overlay_autocompile_cmd.empty();
    }
    if (has_key(t, "overlay_autocompile_cmd_tcc")) {
        rc.overlay_autocompile_cmd_tcc = str_key(t, "overlay_autocompile_cmd_tcc");
        rc.has_overlay_autocompile_cmd_tcc = !rc.overlay_autocompile_cmd_tcc.empty();
    }
    if (has_key(t, "overlay_backend")) rc.overlay_backend = str_key(t, "overlay_backend");
    if (has_key(t, "overlay_region_floor")) {
        const toml::value& v = toml::find(t, "overlay_region_floor");
        const char* kRange =
            "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 "
            "prefix allowed): ";
        uint32_t floor = 0;
        if (v.is_string()) {
            floor = parse_hex(v.as_string().str, "runtime.overlay_region_floor");
        } else {
            int64_t n = v.as_integer();  // any other type: the library's type error
            if (n < 0 || n > 0xFFFFFFFFll) fail(fmt::format("{}{}", kRange, n));
            floor = uint32_t(n);
        }
        uint32_t masked = floor & 0x1FFF0000u;
        if (masked < 0x10000u || masked > 0x1F0000u) fail(fmt::format("{}0x{:08X}", kRange, floor));
        rc.overlay_region_floor = floor;
        rc.has_overlay_region_floor = true;
    }
    if (has_key(t, "overlay_native_block")) {
        for (const std::string& s : toml::find<std::vector<std::string>>(t, "overlay_native_block"))
            rc.overlay_native_block.push_back(parse_hex(s, "runtime.overlay_native_block"));
    }
}

void read_tovrane_timing(const toml::value& t, RuntimeConfig& rc) {
    (void)t.as_table();
    rc.has_tovrane_timing = true;
    if (has_key(t, "mode")) rc.tovrane_timing_mode = lower_ascii(str_key(t, "mode"));
    auto offset = [&](const char* key, int32_t& field) {
        if (!has_key(t, key)) return;
        int64_t v = int_key(t, key);
        if (v < 0 || v > 60) fail(fmt::format("[tovrane_timing] {} out of range (0..60): {}", key, v));
        field = int32_t(v);
    };
    offset("extra_early", rc.tovrane_extra_early);
    offset("extra_late", rc.tovrane_extra_late);
}

// Index of `word` in `words`, or -1.
int word_index(const std::string& word, std::initializer_list<const char*> words) {
    int i = 0;
    for (const char* w : words) {
        if (word == w) return i;
        ++i;
    }
    return -1;
}

void read_video(const toml::value& t, RuntimeConfig& rc) {
    (void)t.as_table();
    if (has_key(t, "supersampling")) {
        int64_t v = int_key(t, "supersampling");
        if (v < 1 || v > 4) fail(fmt::format("[video] supersampling out of range (1..4): {}", v));
        rc.supersampling = uint32_t(v);
    }
    if (has_key(t, "window_width")) {
        int64_t v = int_key(t, "window_width");
        if (v < 640 || v > 7680) fail(fmt::format("[video] window_width out of range (640..7680): {}", v));
        rc.window_width = int32_t(v);
    }
    read_bool(t, "antialiasing", rc.antialiasing);
    if (has_key(t, "texture_filtering")) {
        std::string s = str_key(t, "texture_filtering");
        int i = word_index(s, {"nearest", "bilinear"});
        if (i < 0) fail(fmt::format("[video] texture_filtering must be \"nearest\" or \"bilinear\": {}", s));
        rc.texture_filtering = uint32_t(i);
    }
    if (has_key(t, "fmv_filter")) {
        std::string s = str_key(t, "fmv_filter");
        int i = word_index(s, {"nearest", "bilinear", "sharp", "bicubic"});
        if (i < 0)
            fail(fmt::format(
                "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}", s));
        rc.fmv_filter = uint32_t(i);
    }
    if (has_key(t, "renderer")) {
        std::string s = str_key(t, "renderer");
        int i = word_index(s, {"software", "opengl", "vulkan"});
        if (i < 0)
            fail(fmt::format("[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}", s));
        rc.renderer = uint32_t(i);
    }
    read_bool(t, "offer_vulkan", rc.offer_vulkan);
    read_bool(t, "geometry_correction", rc.geometry_correction);
    read_bool(t, "perspective_texturing", rc.perspective_texturing);
    read_bool(t, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
    if (has_key(t, "pgxp_tolerance")) rc.pgxp_tolerance = toml::find<double>(t, "pgxp_tolerance");
    if (has_key(t, "crt_filter")) {
        std::string s = str_key(t, "crt_filter");
        int i = word_index(s, {"raw", "crt", "composite", "trinitron"});
        if (i < 0)
            fail(fmt::format("[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}", s));
        rc.crt_filter = uint32_t(i);
    }
    read_bool(t, "scanlines", rc.scanlines);
    if (has_key(t, "scanline_strength")) {
        double v = toml::find<double>(t, "scanline_strength");
        // NaN fails both comparisons; it is clamped to the lower bound.
        rc.scanline_strength = v > 1.0 ? 1.0 : (v >= 0.0 ? v : 0.0);
    }
    read_bool(t, "auto_skip_fmv", rc.auto_skip_fmv);
    read_bool(t, "offer_skip_fmv", rc.offer_skip_fmv);
    auto low32 = [&](const char* key, uint32_t& field) {
        if (has_key(t, key)) field = uint32_t(int_key(t, key));
    };
    low32("fmv_skip_total_table", rc.fmv_skip_total_table);
    low32("fmv_skip_movie_id", rc.fmv_skip_movie_id);
    low32("fmv_skip_end_total", rc.fmv_skip_end_total);
    read_bool(t, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
    if (has_key(t, "fmv_skip_no_xa_hold")) {
        rc.fmv_skip_no_xa_hold = uint32_t(int_key(t, "fmv_skip_no_xa_hold"));
        if (rc.fmv_skip_no_xa_hold < 4 || rc.fmv_skip_no_xa_hold > 3600)
            fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
    }
    read_bool(t, "low_latency_input", rc.low_latency_input);
    if (has_key(t, "vsync")) {
        std::string s = str_key(t, "vsync");
        if (s == "on" || s == "vsync")
            rc.vsync = kVsyncOn;
        else if (s == "off" || s == "immediate")
            rc.vsync = kVsyncOff;
        else if (s == "adaptive")
            rc.vsync = kVsyncAdaptive;
        else
            fail(fmt::format("[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", s));
    }
    read_bool(t, "frame_interpolation", rc.frame_interpolation);
    if (has_key(t, "frame_interpolation_fps")) {
        int32_t v = toml::find<int32_t>(t, "frame_interpolation_fps");
        if (v != 0 && v < 90) fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        rc.frame_interpolation_fps = v;
    }
    read_bool(t, "offer_frame_interpolation", rc.offer_frame_interpolation);
    if (has_key(t, "aspect_ratio")) {
        std::string s = str_key(t, "aspect_ratio");
        if (!parse_aspect_ratio(s, &rc.aspect_num, &rc.aspect_den))
            fail(fmt::format("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider "
                             "than 32:9 (e.g. \"4:3\", \"16:9\"): {}",
                             s));
    }
}

void read_audio(const toml::value& t, RuntimeConfig& rc) {
    (void)t.as_table();
    if (has_key(t, "buffer_ms")) {
        int64_t v = int_key(t, "buffer_ms");
        if (v < 30 || v > 500) fail(fmt::format("[audio] buffer_ms out of range (30..500): {}", v));
        rc.buffer_ms = uint32_t(v);
    }
    read_bool(t, "spu_hq", rc.spu_hq);
}

void read_controller(const toml::value& t, RuntimeConfig& rc) {
    (void)t.as_table();
    auto analog_flag = [&](const char* key, int32_t* a, int32_t* b) {
        if (!has_key(t, key)) return;
        int32_t m = bool_key(t, key) ? kPadModeAnalog : kPadModeDigital;
        if (a) *a = m;
        if (b) *b = m;
        rc.has_pad_modes = true;
    };
    auto mode_word = [&](const char* key, int32_t* a, int32_t* b) {
        if (!has_key(t, key)) return;
        int32_t m = pad_mode_from_string(str_key(t, key), kPadModeAnalog);
        if (a) *a = m;
        if (b) *b = m;
        rc.has_pad_modes = true;
    };
    analog_flag("default_analog", &rc.p1_mode, &rc.p2_mode);
    analog_flag("p1_analog", &rc.p1_mode, nullptr);
    analog_flag("p2_analog", &rc.p2_mode, nullptr);
    mode_word("default_mode", &rc.p1_mode, &rc.p2_mode);
    mode_word("p1_mode", &rc.p1_mode, nullptr);
    mode_word("p2_mode", &rc.p2_mode, nullptr);
    if (has_key(t, "p1_device")) {
        rc.p1_device = str_key(t, "p1_device");
        rc.has_p1_device = !rc.p1_device.empty();
    }
    if (has_key(t, "p2_device")) {
        rc.p2_device = str_key(t, "p2_device");
        rc.has_p2_device = !rc.p2_device.empty();
    }
    read_bool(t, "lock_mode", rc.lock_mode);
    read_bool(t, "lock_device", rc.lock_device);
    if (has_key(t, "deadzone")) {
        int64_t v = int_key(t, "deadzone");
        if (v < 0 || v > 32767) fail(fmt::format("[controller] deadzone out of range (0..32767): {}", v));
        rc.deadzone = uint32_t(v);
        rc.has_deadzone = true;
    }
    if (has_key(t, "multitap_port")) {
        int64_t v = int_key(t, "multitap_port");
        if (v != 1 && v != 2) fail(fmt::format("[controller] multitap_port must be 1 or 2, got {}", v));
        rc.multitap_port = uint32_t(v);
        rc.has_multitap_port = true;
    }
    if (has_key(t, "multitap_analog")) {
        rc.multitap_analog = bool_key(t, "multitap_analog");
        rc.has_multitap_analog = true;
    }
    read_bool(t, "legacy_pad_config", rc.legacy_pad_config);
    if (has_key(t, "anti_deadzone")) {
        int64_t v = int_key(t, "anti_deadzone");
        if (v < 0 || v > 32767)
            fail(fmt::format("[controller] anti_deadzone out of range (0..32767): {}", v));
        rc.anti_deadzone = uint32_t(v);
        rc.has_anti_deadzone = true;
    }
}

}  // namespace

RuntimeConfig parse_runtime_block(const toml::value& document,
                                  const std::filesystem::path& project_root) {
    RuntimeConfig rc;
    if (has_key(document, "localization")) read_localization(toml::find(document, "localization"), rc);
    if (has_key(document, "runtime")) read_runtime(toml::find(document, "runtime"), project_root, rc);
    if (has_key(document, "tovrane_timing")) read_tovrane_timing(toml::find(document, "tovrane_timing"), rc);
    if (has_key(document, "video")) read_video(toml::find(document, "video"), rc);
    if (has_key(document, "audio")) read_audio(toml::find(document, "audio"), rc);
    if (has_key(document, "controller")) read_controller(toml::find(document, "controller"), rc);
    return rc;
}

bool parse_aspect_ratio(std::string_view text, int32_t* width, int32_t* height) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    auto side = [](std::string_view part, int& out) {
        std::string s(part);
        try {
            size_t used = 0;
            out = std::stoi(s, &used, 10);
            return used == s.size();
        } catch (const std::exception&) {
            return false;
        }
    };
    int w = 0, h = 0;
    if (!side(text.substr(0, colon), w) || !side(text.substr(colon + 1), h)) return false;
    if (w < 1 || w > 99 || h < 1 || h > 99) return false;
    if (3 * w < 4 * h || 9 * w > 32 * h) return false;
    if (width) *width = w;
    if (height) *height = h;
    return true;
}

}  // namespace KelvarothV4
