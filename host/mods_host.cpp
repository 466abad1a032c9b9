/*
 * Connects the emulated machine to the mod runtime, which decides which disc is mounted and what
 * the plug-ins change. mods_startup hands the runtime its callbacks and opens the mods folder, so
 * it has to run before a commit. mods_commit applies the selection for each launch and, on the
 * first success, activates the plug-ins and folds the globals they set into the run's settings.
 * The disc rate getters read such globals too, with the configured value as fallback.
 */
#include "host/mods_host.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "config/switches.h"
#include "host/disc_boot.h"
#include "host/frame_loop.h"
#include "host/input/osd.h"
#include "host/mod_presentation.h"
#include "host/netplay_host.h"
#include "mods/runtime/mod_derived_disc.h"
#include "mods/runtime/mod_netplay.h"
#include "mods/runtime/mod_provider.h"
#include "mods/runtime/mod_runtime.h"
#include "platform/platform.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/memory.h"
#include "runtime/core/session_port.h"
#include "runtime/disc/disc_handle.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_services.h"

namespace fs = std::filesystem;

namespace kv::host {

namespace {

// Set by the first successful commit and not cleared afterwards, so a rematch does not activate
// the plug-ins a second time.
bool s_activated = false;

uint32_t display_width() {
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.width > 0 ? uint32_t(info.width) : 0;
}

uint32_t display_height() {
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.height > 0 ? uint32_t(info.height) : 0;
}

// Filled by position, so the order has to match the fields of ModGuestAccess. The runtime is given
// this table's address, so it has to outlive mods_startup.
const KelvarothV4::ModGuestAccess kGuest = {
    psx_read_byte,
    psx_read_half,
    psx_read_word,
    psx_write_byte,
    psx_write_half,
    psx_write_word,
    dirty_ram_mark_executable_range,
    psx_mod_memory_alloc,
    psx_mod_gpu_dma_memory_alloc,
    psx_ws_x_margin,
    display_width,
    display_height,
    [] { return fntrace_is_game_started(); },
    [](const char* text) { host_osd_push(text, 4000); },
    psx_mod_set_fixed_display_aspect,
    psx_mod_set_adaptive_display_aspect,
    psx_mod_set_frame_interpolation,
    psx_mod_set_frame_interpolation_blend,
};

// The executable the session boots, as the code guard takes it: the local EXE when there is
// one, else the disc's boot program.
std::string booted_executable(const fs::path& disc, const StartupState& st) {
    // A local EXE that cannot be read falls through to the disc. When both fail the result is
    // empty, without a message.
    std::string exe, err;
    if (!st.game_exe_path.empty() && platform_read_file(st.game_exe_path, exe, (2u << 20) + 2048, &err)) return exe;
    exe.clear();
    if (!disc.empty() && !read_disc_boot_exe(disc, exe, err)) exe.clear();
    return exe;
}

void patch_sector(uint32_t lba, int form, uint8_t* buffer, int size) {
    // Checked before the cast: a size of -1 would become 4294967295 bytes.
    if (size > 0) KelvarothV4::mod_runtime_patch_disc_sector(lba, form, buffer, uint32_t(size));
}

// What the plug-ins set replaces the user's settings for this run.
void apply_overrides(StartupState& st) {
    for (int port = 0; port < 2; ++port)
        if (g_mod_controller_mode_override[port] >= 0) st.pad_mode[port] = g_mod_controller_mode_override[port];
    // Zero is a real choice here (uncapped); a negative multiplier means unset. A multiplier of 4
    // with no release count gives 4x loads, 0 release frames in place of the 6 from mods_commit,
    // and the audio sink on. With 0 or 1 the sink goes off, whatever the configuration said.
    if (g_mod_load_wall_multiplier >= 0) {
        const int mult = g_mod_load_wall_multiplier;
        const int release = g_mod_load_release_frames >= 0 ? g_mod_load_release_frames : 0;
        g_turbo_loads_enabled = true;
        g_turbo_load_wall_multiplier = mult;
        g_turbo_load_release_frames = release;
        g_turbo_audio_sink_enabled = mult >= 2;
        if (mult == 0)
            std::printf("kelvaroth: mod selected uncapped load acceleration (%d release frames)\n", release);
        else
            std::printf("kelvaroth: mod selected %dx load acceleration (%d release frames)\n", mult, release);
    }
}

}  // namespace

void mods_startup(const fs::path& exe_dir, const StartupState& st) {
    // These callbacks are installed before the folder check, so they are in place even when the
    // function returns early without mods.
    KelvarothV4::mod_runtime_set_guest_access(&kGuest);
    KelvarothV4::mod_runtime_set_derived_disc_builder(KelvarothV4::derived_disc_build);
    iso_set_sector_patch(patch_sector);
    g_frame_hooks.mod_frame_hooks = mod_run_frame_hooks;
    std::string err;
    // The mods folder holds the selection the run commits; a program installed where it may
    // not write runs without mods rather than not at all.
    const fs::path mods_dir = exe_dir / "mods";
    std::error_code ec;
    if (!fs::is_directory(mods_dir, ec) && !fs::create_directories(mods_dir, ec)) {
        // create_directories can return false without an error code; not_a_directory then gives
        // the message a reason.
        std::fprintf(stderr, "kelvaroth: no mods this run: cannot create %s: %s\n", mods_dir.c_str(),
                     (ec ? ec : std::make_error_code(std::errc::not_a_directory)).message().c_str());
        return;
    }
    if (!KelvarothV4::mod_runtime_initialize(mods_dir, st.game_id, st.entry_pc, st.game_exe_path, &err))
        std::fprintf(stderr, "kelvaroth: mods unavailable: %s\n", err.c_str());
}

bool mods_commit(const fs::path& disc, StartupState& st, fs::path& mount) {
    // The launcher's PLAY commits through the provider table; a run without the window does the same.
    KelvarothV4::mod_runtime_set_booted_executable(booted_executable(disc, st));
    if (g_netplay_config.enabled) {
        // Every peer of a match runs the lobby's plan, never its own selection.
        std::string err;
        if (!KelvarothV4::mod_runtime_commit_for_netplay(disc, &err)) {
            std::fprintf(stderr, "kelvaroth: cannot apply netplay mods%s: %s\n", s_activated ? " for rematch" : "",
                         err.c_str());
            return false;
        }
    } else if (RecompLauncherCModProvider* provider = mod_runtime_launcher_provider();
               !provider->commit(provider->user_data, disc.string().c_str())) {
        const char* err = provider->error(provider->user_data);
        std::fprintf(stderr, "kelvaroth: %s with selected mods: %s\n", s_activated ? "cannot relaunch" : "cannot launch",
                     err && *err ? err : "The mod operation failed.");
        return false;
    }
    // Written only after the commit has succeeded, so on a false return the caller's mount is
    // unchanged.
    mount = disc;
    const fs::path& derived = KelvarothV4::mod_runtime_effective_disc_path();
    if (!derived.empty()) {
        std::printf("kelvaroth: stock disc remains %s; mounting private mod cache %s\n", disc.c_str(), derived.c_str());
        mount = derived;
    }
    // A rematch stops here: it gets a fresh commit and mount, but no second activation or round of
    // overrides.
    if (s_activated) return true;
    s_activated = true;
    // The order matters: base values first, then the plug-ins write theirs, then apply_overrides
    // reads them. A reset after the activation would wipe what the plug-ins asked for.
    mod_overrides_reset();
    g_turbo_audio_sink_enabled = g_turbo_audio_sink_config_enabled;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_load_release_frames = 6;
    g_turbo_loads_enabled = false;
    KelvarothV4::mod_runtime_activate_plugins();
    // Test switch: KV_TEST_ASPECT="W:H" sets the display aspect as a widescreen mod would.
    if (const char* v = kv::switch_text(kv::Switch::TestAspect)) {
        // "16:9" gives num 16 and den 9. "16" alone yields one number and is ignored with the
        // message.
        unsigned num = 0, den = 0;
        if (std::sscanf(v, "%u:%u", &num, &den) != 2)
            std::fprintf(stderr, "kelvaroth: KV_TEST_ASPECT %s is not an aspect W:H; ignored\n", v);
        else
            psx_mod_set_fixed_display_aspect(num, den);
    }
    // Test switch: KV_TEST_SKIP_FMV=1 turns the automatic movie skip on as a mod would.
    if (kv::switch_on(kv::Switch::TestSkipFmv)) psx_mod_set_auto_skip_fmv(1);
    apply_overrides(st);
    return true;
}

void mods_fill_session_port(SessionPort& port) {
    port.mod_on_dispatch = KelvarothV4::mod_runtime_on_dispatch;
    port.mod_function_entry = mod_runtime_function_entry;
    port.mod_on_vblank = KelvarothV4::mod_runtime_on_vblank;
    port.mod_on_savestate_loaded = KelvarothV4::mod_runtime_on_savestate_loaded;
}

int mods_disc_speed_divisor(int configured) {
    return g_mod_disc_speed_divisor >= 0 ? g_mod_disc_speed_divisor : configured;
}

int mods_disc_instant_rate(int configured) {
    // Unlike for the divisor, 0 is not an override here. A negative configured rate comes out as
    // 0.
    if (g_mod_disc_instant_rate > 0) return g_mod_disc_instant_rate;
    return configured > 0 ? configured : 0;
}

}  // namespace kv::host
