/*
 * Turns requests from mods and from four built-in plug-ins into host settings for display, pacing,
 * loading, disc speed and controllers. Each psx_mod_set_ function checks its arguments first; a
 * rejected call prints to stderr, changes nothing and returns 0, while an accepted one stores into
 * globals and returns 1. The built-in activation functions read their package's options as text
 * and mostly go through those same setters, so the same limits apply to them. A static object
 * registers them at start-up, and mod_overrides_reset clears the override values before a new
 * round of activations.
 */
#include "host/mod_presentation.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/bios_disc.h"
#include "host/pacing.h"
#include "host/startup_config.h"
#include "host/widescreen.h"
#include "mods/runtime/mod_runtime.h"
#include "render/opengl/gl_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/gpu/pgxp.h"

// The maximum pair counts only while the flag is true: choosing a fixed aspect clears the flag and
// leaves the pair as it was.
bool g_ws_adaptive_view = false;
uint32_t g_ws_adaptive_max_num = 0;
uint32_t g_ws_adaptive_max_den = 0;
int g_frame_interpolation_blend = 0;
std::string g_bezel_path;
// Zero is a real setting for the load and disc values (uncapped loading stores a multiplier of 0),
// so "not set" has to be -1.
int32_t g_mod_load_wall_multiplier = -1;
int32_t g_mod_load_release_frames = -1;
int32_t g_mod_disc_speed_divisor = -1;
int32_t g_mod_disc_instant_rate = -1;
int32_t g_mod_controller_mode_override[2] = {-1, -1};

namespace {

// From 4:3 up to 32:9, both terms 1..99.
bool aspect_ok(uint32_t num, uint32_t den) {
    // Cross-multiplied to compare the ratios without rounding. 16:9 passes with 48 >= 36 and 288
    // >= 144; 5:4 fails the first test with 15 >= 16; 32:9 just passes the second with 288 >= 288.
    return num >= 1 && num <= 99 && den >= 1 && den <= 99 && uint64_t(num) * 3 >= uint64_t(den) * 4 &&
           uint64_t(den) * 32 >= uint64_t(num) * 9;
}

// A function-local static is built on first use, so a hook may be registered from another file's
// static initialiser whatever the initialisation order.
std::vector<void (*)(void)>& mod_frame_hooks() {
    static std::vector<void (*)(void)> hooks;
    return hooks;
}

// A number option: the default unless the text is a positive base-10 number and nothing else.
uint32_t number_option(const char* package, const char* feature, const char* option, uint32_t fallback) {
    char text[32];
    // A missing option and an empty one both give the fallback.
    if (!psx_mod_option_value(package, feature, option, text, sizeof text) || !text[0]) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // "8x" stops at the x and "0" is not positive, so both give the fallback. Text too long for a
    // long long is clamped by strtoll to its limit, which the upper bound then turns down.
    if (end == text || *end != '\0' || v <= 0 || v > 0xFFFFFFFFll) return fallback;
    return uint32_t(v);
}

// Only the exact lower-case text "true" counts; "1", "True" and a missing option are all false.
bool true_option(const char* package, const char* feature, const char* option) {
    char text[16];
    return psx_mod_option_value(package, feature, option, text, sizeof text) && std::string(text) == "true";
}

// "uncapped" wins over "multiplier". Since number_option turns a 0 into the default of 4,
// multiplier 0 reaches the setter only through "uncapped". A multiplier above 1024 is refused
// there and the override keeps its previous value.
void builtin_fast_loading_activate() {
    const char* p = "psx.enhancement.fast-loading";
    const char* f = "fast-loading";
    if (true_option(p, f, "uncapped"))
        psx_mod_set_load_acceleration(0, 0);
    else
        psx_mod_set_load_acceleration(number_option(p, f, "multiplier", 4), 0);
}

// Exactly one of the two arguments is non-zero, which is how psx_mod_set_disc_speed tells the
// modes apart: (0, budget) for instant, (divisor, 0) otherwise. The "multiplier" option is passed
// on as the divisor.
void builtin_cd_speed_activate() {
    const char* p = "psx.enhancement.cd-speed";
    const char* f = "cd-speed";
    if (true_option(p, f, "instant"))
        psx_mod_set_disc_speed(0, number_option(p, f, "instant_budget", 32));
    else
        psx_mod_set_disc_speed(number_option(p, f, "multiplier", 4), 0);
}

void builtin_pgxp_activate() {
    gte_geometry_correction_set(1);
    gpu_texture_correction_set(1);
    // Written in both cases, so an option that is not "true" also switches off a CPU mode set
    // earlier.
    pgxp_set_cpu_mode(true_option("psx.enhancement.pgxp", "pgxp", "cpu_mode") ? 1 : 0);
}

void builtin_bezel_activate() {
    char path[1024];
    // With no image selected the setter is not called, so neither the bezel path nor the renderer
    // choice changes.
    if (psx_mod_current_resource_path("artwork", path, sizeof path))
        psx_mod_set_bezel_artwork(path);
    else
        std::printf("kelvaroth: bezel artwork enabled with no image selected\n");
}

// Its constructor runs during static initialisation, so the plug-in registry has to accept
// registrations before main starts.
struct BuiltinRegistration {
    BuiltinRegistration() {
        kv::host::psx_register_builtin_speed_plugins();
        kv::host::psx_register_builtin_pgxp_plugin();
        kv::host::psx_register_builtin_bezel_plugin();
    }
} s_builtin_registration;

}  // namespace

namespace kv::host {

// These ids name the plug-ins and differ from the package ids ("psx.enhancement.fast-loading")
// that the activation functions use to look up options; the two must not be swapped.
void psx_register_builtin_speed_plugins() {
    KelvarothV4::mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
    KelvarothV4::mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}
void psx_register_builtin_pgxp_plugin() {
    KelvarothV4::mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate);
}
void psx_register_builtin_bezel_plugin() {
    KelvarothV4::mod_register_activation_plugin("psx.bezel", builtin_bezel_activate);
}

void mod_overrides_reset() {
    g_mod_load_wall_multiplier = -1;
    g_mod_load_release_frames = -1;
    g_mod_disc_speed_divisor = -1;
    g_mod_disc_instant_rate = -1;
    g_mod_controller_mode_override[0] = g_mod_controller_mode_override[1] = -1;
    g_mod_controller_policy[0] = g_mod_controller_policy[1] = {nullptr, 1, 0};
    // The blend has no "not set" value, so it returns to its default, the linear crossfade.
    g_frame_interpolation_blend = 0;
}

}  // namespace kv::host

extern "C" {

int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den) {
    if (!aspect_ok(num, den)) {
        std::fprintf(stderr, "kelvaroth: mod rejected invalid display aspect %u:%u\n", num, den);
        return 0;
    }
    g_video_aspect_num = int(num);
    g_video_aspect_den = int(den);
    // Fixed and adaptive exclude each other through this flag, so the setter called last decides.
    g_ws_adaptive_view = false;
    std::printf("kelvaroth: mod selected fixed display aspect %u:%u\n", num, den);
    return 1;
}

int psx_mod_set_adaptive_display_aspect(uint32_t num, uint32_t den) {
    if (!aspect_ok(num, den)) {
        std::fprintf(stderr, "kelvaroth: mod rejected invalid adaptive display aspect %u:%u\n", num, den);
        return 0;
    }
    // The current fixed aspect is left alone and serves as the starting value printed below;
    // num:den is only the upper end of the range.
    g_ws_adaptive_view = true;
    g_ws_adaptive_max_num = num;
    g_ws_adaptive_max_den = den;
    std::printf("kelvaroth: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
                g_video_aspect_num, g_video_aspect_den, num, den);
    return 1;
}

int psx_mod_set_native_vblank_rate(uint32_t fps) {
    if (fps != 0 && (fps < 60 || fps > 1000)) {
        std::fprintf(stderr, "kelvaroth: mod rejected invalid native VBlank rate %u FPS\n", fps);
        return 0;
    }
    const double period = fps ? 1000.0 / fps : 0.0;
    // The guest period and the host period are set together so that both run at the same rate.
    g_guest_frame_period_ms = period;
    g_frame_period_ms = period;
    // Waiting for the display could hold the rate below the one asked for. At exactly 60 the vsync
    // setting is left as it was.
    if (fps == 0 || fps > 60) g_video_vsync = 0;
    if (fps == 0)
        std::printf("kelvaroth: mod selected uncapped native guest VBlank pacing\n");
    else
        std::printf("kelvaroth: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", fps, period);
    return 1;
}

// Unlike psx_mod_set_native_vblank_rate this leaves both frame periods alone, so only the number
// of presents changes and not the speed of the game. A rate of 0 follows the display's refresh.
int psx_mod_set_frame_interpolation(uint32_t fps) {
    if (fps != 0 && (fps < 60 || fps > 1000)) {
        std::fprintf(stderr, "kelvaroth: mod rejected invalid interpolated frame rate %u FPS\n", fps);
        return 0;
    }
    g_video_renderer = 1;
    g_video_vsync = 0;
    g_frame_interpolation = true;
    g_frame_interpolation_fps = int(fps);
    if (fps)
        std::printf("kelvaroth: mod selected presentation-only temporal blending at %u presents/s; guest timing "
                    "remains stock (no motion vectors)\n",
                    fps);
    else
        std::printf("kelvaroth: mod selected display-refresh presentation-only temporal blending; guest timing "
                    "remains stock (no motion vectors)\n");
    return 1;
}

// Stores the mode only; interpolation itself is switched on by psx_mod_set_frame_interpolation.
int psx_mod_set_frame_interpolation_blend(uint32_t blend) {
    if (blend > 1) {
        std::fprintf(stderr, "kelvaroth: mod rejected invalid frame-interpolation blend %u\n", blend);
        return 0;
    }
    g_frame_interpolation_blend = int(blend);
    std::printf("kelvaroth: frame-interpolation blend = %s\n", blend ? "motion-adaptive clarity" : "linear crossfade");
    return 1;
}

int psx_mod_set_auto_skip_fmv(int32_t value) {
    // Other non-zero values are refused rather than taken as true.
    if (value != 0 && value != 1) {
        std::fprintf(stderr, "kelvaroth: mod rejected invalid auto-skip-FMV value %d\n", value);
        return 0;
    }
    g_auto_skip_fmv = value != 0;
    std::printf("kelvaroth: mod %s automatic FMV skipping\n", value ? "enabled" : "disabled");
    return 1;
}

int psx_mod_set_bezel_artwork(const char* path) {
    if (!path || !*path) {
        std::fprintf(stderr, "kelvaroth: mod rejected empty bezel artwork path\n");
        return 0;
    }
    // The std::string keeps its own copy, so the caller's buffer may go away;
    // builtin_bezel_activate passes a local array. The file itself is not opened or checked here.
    g_bezel_path = path;
    g_video_renderer = 1;
    std::printf("kelvaroth: mod selected bezel artwork %s\n", path);
    return 1;
}

// Both values are replaced by each accepted call, and 0 is allowed for either. The upper limits
// keep the casts to int32_t from ever producing -1.
int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames) {
    if (multiplier > 1024 || release_frames > 60) {
        std::fprintf(stderr, "kelvaroth: mod rejected load acceleration (multiplier %u, release frames %u)\n",
                     multiplier, release_frames);
        return 0;
    }
    g_mod_load_wall_multiplier = int32_t(multiplier);
    g_mod_load_release_frames = int32_t(release_frames);
    return 1;
}

// A divisor from 1 to 1024 selects paced reads and ignores the budget; instant mode needs divisor
// 0 and a budget from 1 to 256. So (4, 0) stores 4 and -1, (0, 32) stores 0 and 32, and (0, 0) is
// refused.
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget) {
    if (divisor >= 1 && divisor <= 1024) {
        g_mod_disc_speed_divisor = int32_t(divisor);
        // Drops the budget of an earlier instant call, so the two modes are never set together.
        g_mod_disc_instant_rate = -1;
        return 1;
    }
    if (divisor == 0 && instant_budget >= 1 && instant_budget <= 256) {
        g_mod_disc_speed_divisor = 0;
        g_mod_disc_instant_rate = int32_t(instant_budget);
        return 1;
    }
    std::fprintf(stderr, "kelvaroth: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
                 instant_budget);
    return 0;
}

// Players are numbered from 0. This setter cannot take an override back; mod_overrides_reset does
// that.
int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode) {
    if (player > 1 || (mode != 1 && mode != 2)) {
        std::fprintf(stderr, "kelvaroth: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
        return 0;
    }
    g_mod_controller_mode_override[player] = int32_t(mode);
    return 1;
}

int psx_smooth_60fps_set(int on) {
    g_smooth_60fps = on != 0;
    return g_smooth_60fps ? 1 : 0;
}

int psx_video_set_scanlines(int on, float strength) {
    g_video_scanlines = on != 0;
    // A strength outside 0 to 1, NaN included, keeps the current one while the on/off change still
    // applies, so a caller can pass -1 to switch without altering the strength.
    if (strength >= 0.0f && strength <= 1.0f) g_video_scanline_strength = strength;
    return gl_renderer_set_scanlines(g_video_scanlines ? 1 : 0, g_video_scanline_strength);
}

int psx_video_get_scanlines(float* strength) {
    if (strength) *strength = g_video_scanline_strength;
    return g_video_scanlines ? 1 : 0;
}

// Any pointer may be null when the caller does not want that value. The path is handed out
// uncopied and is never null, so it can be printed directly.
void debug_get_fmv_config(int* auto_skip, uint32_t* total_table, uint32_t* movie_id, uint32_t* no_xa_hold,
                          const char** config_path) {
    if (auto_skip) *auto_skip = g_auto_skip_fmv ? 1 : 0;
    if (total_table) *total_table = g_fmv_skip_total_table;
    if (movie_id) *movie_id = g_fmv_skip_movie_id;
    if (no_xa_hold) *no_xa_hold = g_fmv_skip_no_xa_hold;
    if (config_path) *config_path = g_active_config_path ? g_active_config_path : "(null)";
}

void mod_register_frame_hook(void (*hook)(void)) {
    // Null is ignored; a hook registered twice runs twice per call.
    if (hook) mod_frame_hooks().push_back(hook);
}

void mod_run_frame_hooks(void) {
    // A hook must not register another hook while it runs: push_back may move the vector's storage
    // and invalidate this loop.
    for (void (*hook)(void) : mod_frame_hooks()) hook();
}

}  // extern "C"
